#pragma once
// One record in the feedback history: a raised card with the title and the
// record's number on its first line, the type, status and time below, then
// the start of the content, and the detail button at the bottom right.
//
// The texts are items on the card's own canvas; only the button is a window
// of its own. Made of labels, twenty records were a hundred and forty
// windows, and Tk gives every new window an input context of the X input
// method (three round trips to the server each) and a layout pass of its own:
// the history took most of its time waiting on the server.
#include <functional>
#include <string>
#include <vector>

#include "ui/themed/basic.hpp"

namespace kelvora::shell {

struct FeedbackCardLines {
  std::string title;    // drawn bold on the first line
  std::string number;   // "编号：…" at the right of the first line; "" for none
  std::string meta;     // type, status and time
  std::string summary;  // "" for none
};

class FeedbackHistoryCard : public ui::themed::Frame {
 public:
  // `open_detail` runs on the button; without it the card has no button.
  FeedbackHistoryCard(ui::themed::Widget& parent, const ui::themed::Options& options, FeedbackCardLines lines,
                      std::function<void()> open_detail);

  // The texts as drawn, one per line of the card (the summary wrapped).
  std::vector<std::string> shown_texts() const;

 protected:
  void draw() override;

 private:
  FeedbackCardLines lines_;
  ui::themed::Button* button_ = nullptr;
  int button_top_ = -1;
};

}  // namespace kelvora::shell

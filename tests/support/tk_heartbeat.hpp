#pragma once
// A Tk heartbeat for GUI tests that show the window stays live: a Tcl
// procedure counts into ::beats every 100 ms while the event loop runs. A
// UI thread held by a long step lets no beat through. GUI tests only.
#include <string>

#include "ui/tk/tk.hpp"

namespace kelvora::testing {

class TkHeartbeat {
 public:
  explicit TkHeartbeat(ui::tk::Tk& tk) : tk_(tk) {
    tk_.run({"set", "::beats", "0"});
    tk_.run({"proc", "::beat", "", "incr ::beats; after 100 ::beat"});
    tk_.run({"after", "100", "::beat"});
  }
  // Beats so far.
  int beats() const { return std::stoi(tk_.run({"set", "::beats"})); }

 private:
  ui::tk::Tk& tk_;
};

}  // namespace kelvora::testing

#pragma once
// Long messages (a network failure, a folder path) wrapped to the width their
// label really has, so that a narrow panel or dialog shows them whole on
// several lines instead of cutting them at its edge.
//
//   auto* status = frame->add<th::Label>({{"text", ""}, {"justify", "left"}});
//   status->pack({"-fill", "x"});
//   services::wrap_to_available_width(*status);
//
// UI thread only. The width followed is the label's parent's, less the given
// horizontal padding: the label's own width follows its text and would feed
// back into itself.
namespace kelvora::ui::themed {
class Label;
}
namespace kelvora::ui::tk {
class Tk;
}
#include <string>

namespace kelvora::services {

// Keeps the label's wraplength at its parent's width minus `padding` pixels
// (the label's own -padx on both sides, say), now and whenever the parent is
// resized. The binding lives as long as the label.
void wrap_to_available_width(ui::themed::Label& label, int padding = 0);

// Makes a fixed-size top-level window tall enough for what it asks for now
// (after a longer message appeared), keeping its width and position.
void grow_window_to_fit(ui::tk::Tk& tk, const std::string& window);

}  // namespace kelvora::services

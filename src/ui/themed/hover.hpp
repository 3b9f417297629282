#pragma once
// Pointer-over state of the themed controls, kept true across grabs and
// closing windows.
//
// A control shows its hover colours between the pointer's Enter and Leave.
// While a dialog holds a grab, Tk keeps the Leave of the control under the
// pointer from it, and when the grab ends Tk sends an Enter to where it last
// saw the pointer; a control clicked to open a dialog would keep its hover
// colours until the pointer passed over it again. So every control binds its
// hover through bind_hover(): the layer remembers which controls are hovered,
// and when a grab ends or a top-level window closes it gives each of them
// that the pointer is no longer over a real <Leave> event, which every
// binding of the control sees (the shell's own hover looks included).
//
// UI thread only.
#include <functional>
#include <string>

#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

// Binds <Enter>/<Leave> of `path` to `changed(true/false)` in `scope`.
void bind_hover(tk::Tk& tk, tk::Scope& scope, const std::string& path, std::function<void(bool)> changed);

// Gives every control still hovered that the pointer is not over a <Leave>
// (at once). Runs by itself after a grab ends or a top-level window closes.
void settle_hover(tk::Tk& tk);

// Whether the control at `path` shows its hover colours now. Bindings of
// its own that run after the control's (they are added later) ask this
// rather than trust the event: Tk's Enter at the end of a grab is believed
// only when the pointer is really there.
bool is_hovered(tk::Tk& tk, const std::string& path);

}  // namespace kelvora::ui::themed

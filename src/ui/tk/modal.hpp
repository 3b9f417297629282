#pragma once
// Modal windows on the Tk bridge: a nested wait for a window to go (the event
// loop keeps running inside it, as Tk's `tkwait window`) and an input grab
// taken as soon as the window can hold one. UI thread only.
#include <string>

namespace kelvora::ui::tk {

class Tk;
class Scope;

// Handles events until the window `path` no longer exists.
void wait_window(Tk& tk, const std::string& path);
// Grabs input for `path` once it is viewable (a grab on an unmapped window
// fails): tried now and then every 25 ms, at most `tries` more times, on
// timers of `scope` (cancelled with it).
void grab_when_viewable(Tk& tk, Scope& scope, const std::string& path, int tries = 20);

}  // namespace kelvora::ui::tk

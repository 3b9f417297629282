#pragma once
// Window names as the window manager reads them.
//
// Tk 8.6 copies a toplevel's title (and icon name) into the EWMH properties
// _NET_WM_NAME and _NET_WM_ICON_NAME byte for byte in Tcl's internal form, in
// which a character above U+FFFF (an emoji) is a pair of 3-byte surrogate
// halves. That is not UTF-8, and window managers show such a title as
// garbage or drop it. Tk writes the properties when a title is set and when a
// toplevel is first mapped, for our own windows and for the dialogs Tk builds
// itself (file dialogs, message boxes) alike. The repair therefore sits where
// all of them pass: each toplevel's wrapper as it is first mapped, the `wm`
// command (`wm title`, `wm iconname`) for windows already on screen, and the
// properties as they change; it writes the names again in standard UTF-8.
//
// UI thread only: the handler runs inside Tk's event dispatch.
typedef struct Tcl_Interp Tcl_Interp;

namespace kelvora::ui::tk {

class WindowNameRepair {
 public:
  // Watches every toplevel of the interpreter's display from now on; stands
  // in for the interpreter's `wm` command until destroyed, which must happen
  // before the interpreter is deleted.
  explicit WindowNameRepair(Tcl_Interp* interp);
  ~WindowNameRepair();
  WindowNameRepair(const WindowNameRepair&) = delete;
  WindowNameRepair& operator=(const WindowNameRepair&) = delete;

  struct Atoms;  // the display and the atoms the handler compares

 private:
  Atoms* atoms_ = nullptr;
};

}  // namespace kelvora::ui::tk

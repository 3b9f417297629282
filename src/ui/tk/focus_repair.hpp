#pragma once
// Keeps Tk's record of the display's focus window from outliving the window.
//
// Without a window manager (Xvfb, a bare X session) Tk takes the focus
// implicitly when the pointer enters one of its toplevels and gives it back
// when the pointer leaves. Tk 8.6 then forgets the focus for the application
// but keeps the display's own focus pointer, and destroying that toplevel
// later leaves the pointer on the freed window. The next `focus -force`
// (every dialog of the main window opens with one) reads the freed window
// and the process crashes once the memory has been reused. The repair clears
// that pointer while the window is being destroyed, before it is freed.
//
// UI thread only: the handler runs inside Tk's event dispatch. It reads Tk's
// private display record and is only installed when the running Tk is the
// release the program was built against.
typedef struct Tcl_Interp Tcl_Interp;

namespace kelvora::ui::tk {

class DisplayFocusRepair {
 public:
  // Watches the display of the interpreter's main window; must be destroyed
  // before the interpreter is deleted.
  explicit DisplayFocusRepair(Tcl_Interp* interp);
  ~DisplayFocusRepair();
  DisplayFocusRepair(const DisplayFocusRepair&) = delete;
  DisplayFocusRepair& operator=(const DisplayFocusRepair&) = delete;

  // Whether the repair is in place (false when the running Tk differs from
  // the one built against).
  bool active() const { return display_ != nullptr; }

 private:
  void* display_ = nullptr;  // Tk's display record
};

}  // namespace kelvora::ui::tk

#include "ui/tk/focus_repair.hpp"

#include <X11/Xlib.h>
#include <tk.h>
// Tk's own record of a display; from the same Tk release as tk.h.
#include <tkInt.h>
// Xlib defines Status as a macro; ours is kelvora::Status.
#undef Status

#include <cstring>

namespace kelvora::ui::tk {

namespace {

int on_event(ClientData client, XEvent* event) {
  if (event->type != DestroyNotify) return 0;
  auto* display = static_cast<TkDisplay*>(client);
  if (event->xany.display != display->display) return 0;
  // Tk sends DestroyNotify for each window it destroys while the window (and
  // any dying ancestor) is still allocated and marked dead: a focus pointer
  // left on a dying window is dropped here, before the memory is freed.
  TkWindow* focus = display->focusPtr;
  if (focus && (focus->flags & TK_ALREADY_DEAD)) display->focusPtr = nullptr;
  return 0;  // Tk still handles the event as before
}

}  // namespace

DisplayFocusRepair::DisplayFocusRepair(Tcl_Interp* interp) {
  Tk_Window main = interp ? Tk_MainWindow(interp) : nullptr;
  if (!main) return;
  // The private record's layout belongs to one Tk release.
  const char* running = Tcl_GetVar(interp, "tk_patchLevel", TCL_GLOBAL_ONLY);
  if (!running || std::strcmp(running, TK_PATCH_LEVEL) != 0) return;
  TkDisplay* display = reinterpret_cast<TkWindow*>(main)->dispPtr;
  if (!display || display->display != Tk_Display(main)) return;
  display_ = display;
  Tk_CreateGenericHandler(on_event, display_);
}

DisplayFocusRepair::~DisplayFocusRepair() {
  if (display_) Tk_DeleteGenericHandler(on_event, display_);
}

}  // namespace kelvora::ui::tk

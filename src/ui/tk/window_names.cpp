#include "ui/tk/window_names.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <tk.h>
// Xlib defines Status as a macro; ours is kelvora::Status.
#undef Status

#include <string_view>

#include "core/utf8.hpp"
#include "ui/tk/utf.hpp"

namespace kelvora::ui::tk {

struct WindowNameRepair::Atoms {
  Tcl_Interp* interp = nullptr;
  Tcl_CmdInfo wm{};  // Tk's own `wm` command, while ours stands in for it
  bool wm_replaced = false;
  Display* display = nullptr;
  Atom names[2] = {None, None};  // _NET_WM_NAME, _NET_WM_ICON_NAME
  Atom utf8 = None;
};

namespace {

int ignore_error(ClientData, XErrorEvent*) { return 0; }

// A surrogate half as Tcl writes it: ED A0..BF 80..BF. Only a whole one
// counts: from_tcl changes nothing else, and rewriting a name unchanged would
// bring its own change back to us, again and again.
bool holds_surrogate_halves(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Char c = decode_utf8_at(bytes, i, Surrogates::accept);
    if (c.valid && c.cp >= 0xD800 && c.cp <= 0xDFFF) return true;
    i += c.size;
  }
  return false;
}

void repair(Display* display, Window window, Atom property, Atom utf8) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The window may be gone by the time the event is read; Tk's handler keeps
  // the error from ending the process.
  Tk_ErrorHandler trap = Tk_CreateErrorHandler(display, -1, -1, -1, ignore_error, nullptr);
  if (XGetWindowProperty(display, window, property, 0, 1 << 16, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 8) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), count);
    if (holds_surrogate_halves(bytes)) {
      const std::string fixed = from_tcl(bytes);
      XChangeProperty(display, window, property, utf8, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(fixed.data()), static_cast<int>(fixed.size()));
      // Sent now: an event loop that never waits would hold it back.
      XFlush(display);
    }
  }
  if (data) XFree(data);
  Tk_DeleteErrorHandler(trap);
}

// Tk keeps a wrapper window around each toplevel, with no path name of its
// own; the window manager properties live there.
bool is_wrapper(Display* display, Window window) {
  Tk_Window w = Tk_IdToWindow(display, window);
  return w && !Tk_PathName(w);
}

// Later title changes of a mapped toplevel reach us as property changes.
void watch_properties(Display* display, Window window) {
  XWindowAttributes attributes;
  Tk_ErrorHandler trap = Tk_CreateErrorHandler(display, -1, -1, -1, ignore_error, nullptr);
  if (XGetWindowAttributes(display, window, &attributes) && !(attributes.your_event_mask & PropertyChangeMask))
    XSelectInput(display, window, attributes.your_event_mask | PropertyChangeMask);
  Tk_DeleteErrorHandler(trap);
}

void repair_names(const WindowNameRepair::Atoms& atoms, Window wrapper);

int on_event(ClientData client, XEvent* event) {
  const auto* atoms = static_cast<const WindowNameRepair::Atoms*>(client);
  if (event->xany.display != atoms->display) return 0;
  if (event->type == MapNotify && event->xmap.window == event->xmap.event &&
      is_wrapper(atoms->display, event->xmap.window)) {
    // Tk wrote the names just before it mapped the window.
    watch_properties(atoms->display, event->xmap.window);
    repair_names(*atoms, event->xmap.window);
  } else if (event->type == PropertyNotify && event->xproperty.state == PropertyNewValue) {
    for (Atom a : atoms->names)
      if (event->xproperty.atom == a) repair(atoms->display, event->xproperty.window, a, atoms->utf8);
  }
  return 0;  // Tk still handles the event as before
}

void repair_names(const WindowNameRepair::Atoms& atoms, Window wrapper) {
  for (Atom a : atoms.names) repair(atoms.display, wrapper, a, atoms.utf8);
}

// The wrapper of a mapped toplevel: the parent of its own window.
Window wrapper_of(Display* display, Tk_Window toplevel) {
  Window root = None, parent = None, *children = nullptr;
  unsigned int count = 0;
  Tk_ErrorHandler trap = Tk_CreateErrorHandler(display, -1, -1, -1, ignore_error, nullptr);
  const bool ok = XQueryTree(display, Tk_WindowId(toplevel), &root, &parent, &children, &count);
  Tk_DeleteErrorHandler(trap);
  if (children) XFree(children);
  return ok && parent != root && is_wrapper(display, parent) ? parent : None;
}

// `wm title` and `wm iconname` on a toplevel already on screen: Tk rewrites
// the names at once, and they are repaired right behind it.
int wm_command(ClientData client, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  auto* atoms = static_cast<WindowNameRepair::Atoms*>(client);
  const int rc = atoms->wm.objProc(atoms->wm.objClientData, interp, objc, objv);
  if (rc != TCL_OK || objc != 4) return rc;
  const std::string_view option = Tcl_GetString(objv[1]);
  if (option != "title" && option != "iconname") return rc;
  Tk_Window main = Tk_MainWindow(interp);
  Tk_Window top = main ? Tk_NameToWindow(interp, Tcl_GetString(objv[2]), main) : nullptr;
  if (!top || !Tk_IsTopLevel(top) || Tk_WindowId(top) == None) return rc;
  if (Window wrapper = wrapper_of(atoms->display, top)) repair_names(*atoms, wrapper);
  return rc;
}

}  // namespace

WindowNameRepair::WindowNameRepair(Tcl_Interp* interp) {
  Tk_Window main = interp ? Tk_MainWindow(interp) : nullptr;
  if (!main) return;
  atoms_ = new Atoms;
  atoms_->display = Tk_Display(main);
  atoms_->names[0] = Tk_InternAtom(main, "_NET_WM_NAME");
  atoms_->names[1] = Tk_InternAtom(main, "_NET_WM_ICON_NAME");
  atoms_->utf8 = Tk_InternAtom(main, "UTF8_STRING");
  Tk_CreateGenericHandler(on_event, atoms_);
  // Tk's scripts and ours alike set titles through the `wm` command.
  atoms_->interp = interp;
  if (Tcl_GetCommandInfo(interp, "::wm", &atoms_->wm) && atoms_->wm.isNativeObjectProc && atoms_->wm.objProc &&
      !atoms_->wm.deleteProc) {
    Tcl_CreateObjCommand(interp, "::wm", wm_command, atoms_, nullptr);
    atoms_->wm_replaced = true;
  }
}

WindowNameRepair::~WindowNameRepair() {
  if (!atoms_) return;
  Tk_DeleteGenericHandler(on_event, atoms_);
  // Tk's own command comes back before the interpreter goes.
  if (atoms_->wm_replaced)
    Tcl_CreateObjCommand(atoms_->interp, "::wm", atoms_->wm.objProc, atoms_->wm.objClientData, nullptr);
  delete atoms_;
}

}  // namespace kelvora::ui::tk

#include "ui/themed/hover.hpp"

#include <map>
#include <set>
#include <sstream>

namespace kelvora::ui::themed {

namespace {

struct HoverState {
  std::set<std::string> hovered;
  std::string settle_timer;
};

// Per interpreter: tests start several one after another on one thread.
HoverState& state_of(tk::Tk& tk) {
  static thread_local std::map<const tk::Tk*, HoverState> states;
  return states[&tk];
}

// Whether the pointer is over `path` (or a window inside it) now.
bool pointer_over(tk::Tk& tk, const std::string& path) {
  auto xy = tk.call({"winfo", "pointerxy", path});
  if (!xy) return false;
  std::istringstream in(xy.value());
  int x = -1, y = -1;
  if (!(in >> x >> y) || x < 0 || y < 0) return false;
  auto under = tk.call({"winfo", "containing", "-displayof", path, x, y});
  if (!under) return false;
  const std::string& w = under.value();
  return w == path || w.rfind(path + ".", 0) == 0;
}

void settle_soon(tk::Tk& tk) {
  HoverState& s = state_of(tk);
  if (!s.settle_timer.empty() && tk.global_scope().timer_pending(s.settle_timer)) return;
  tk::Tk* bridge = &tk;
  s.settle_timer = tk.global_scope().after_idle([bridge] { settle_hover(*bridge); });
}

// A top-level window that closes ends its grab; the controls it covered are
// looked at again once Tk has handled the close.
void watch_closing_windows(tk::Tk& tk) {
  static const char* kMarker = "::kelvora_hover_watch";
  if (tk.get_var(kMarker)) return;
  tk.set_var(kMarker, "1");
  tk::Tk* bridge = &tk;
  tk.global_scope().bind("Toplevel", "<Destroy>", [bridge] { settle_soon(*bridge); }, {}, true);
}

}  // namespace

void bind_hover(tk::Tk& tk, tk::Scope& scope, const std::string& path, std::function<void(bool)> changed) {
  watch_closing_windows(tk);
  tk::Tk* bridge = &tk;
  scope.bind(
      path, "<Enter>",
      [bridge, path, changed](const tk::Args& a) {
        if (!a.empty() && a[0] == "NotifyUngrab") {
          // Tk's guess of where the pointer is after a grab, not a pointer
          // that came here: believed only when the pointer is really here.
          settle_soon(*bridge);
          if (!pointer_over(*bridge, path)) return;
        }
        state_of(*bridge).hovered.insert(path);
        changed(true);
      },
      {"%m"});
  scope.bind(
      path, "<Leave>",
      [bridge, path, changed](const tk::Args& a) {
        if (!a.empty() && (a[0] == "NotifyGrab" || a[0] == "NotifyUngrab")) settle_soon(*bridge);
        state_of(*bridge).hovered.erase(path);
        changed(false);
      },
      {"%m"});
}

void settle_hover(tk::Tk& tk) {
  HoverState& s = state_of(tk);
  const std::vector<std::string> paths(s.hovered.begin(), s.hovered.end());
  for (const auto& path : paths) {
    if (tk.run({"winfo", "exists", path}) != "1") {
      s.hovered.erase(path);
      continue;
    }
    if (pointer_over(tk, path)) continue;
    // A real event, so that every binding of the control hears it; its own
    // binding forgets the control (a grab still held elsewhere keeps the
    // event away, and the next settle tries again).
    (void)tk.call({"event", "generate", path, "<Leave>"});
  }
}

bool is_hovered(tk::Tk& tk, const std::string& path) { return state_of(tk).hovered.count(path) != 0; }

}  // namespace kelvora::ui::themed

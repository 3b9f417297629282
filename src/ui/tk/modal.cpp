#include "ui/tk/modal.hpp"

#include "ui/tk/tk.hpp"

namespace kelvora::ui::tk {

void wait_window(Tk& tk, const std::string& path) {
  // Asked quietly: a main window closed meanwhile makes Tk refuse every
  // question ("application has been destroyed"), which only ends the wait.
  auto exists = [&] {
    auto answer = tk.call({"winfo", "exists", path});
    return answer && answer.value() == "1";
  };
  while (exists()) tk.do_one_event(true);
}

void grab_when_viewable(Tk& tk, Scope& scope, const std::string& path, int tries) {
  if (tk.run({"winfo", "exists", path}) != "1") return;
  if (tk.call({"grab", "set", path})) return;
  if (tries > 0) scope.after(25, [&tk, &scope, path, tries] { grab_when_viewable(tk, scope, path, tries - 1); });
}

}  // namespace kelvora::ui::tk

// Kelvora: start Tk on this (UI) thread and open the application window.
#include <cstdio>

#include "ui/tk/tk.hpp"

int main() {
  using namespace kelvora::ui::tk;
  auto tk = Tk::create();
  if (!tk) {
    std::fprintf(stderr, "%s\n", tk.error().c_str());
    return 1;
  }
  Tk& t = **tk;
  t.run({"wm", "title", ".", "Kelvora v4.2.6 - 图像创作与版权保护工具"});
  t.run({"wm", "geometry", ".", "960x640"});
  return t.mainloop();
}

#include "services/ui/label_wrap.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "ui/themed/basic.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::services {

namespace th = ui::themed;

namespace {

// The label's inner margins as the themed label draws them (padx, plus up to
// 6 px of its corner), so the wrapped text stays inside the parent.
int label_margin(th::Label& label) {
  const int padx = int(std::lround(label.cget("padx").number()));
  const int radius = int(std::lround(label.cget("corner_radius").number()));
  return 2 * (th::scaled(padx) + std::min(th::scaled(radius), 6));
}

void apply_width(th::Label& label, int parent_width, int padding) {
  if (!label.alive() || parent_width <= 1) return;  // not laid out yet
  const int available = parent_width - padding - label_margin(label) - 2;
  // wraplength is given in unscaled units; the label scales it when it draws.
  const double scaling = th::widget_scaling() > 0 ? th::widget_scaling() : 1.0;
  const int wrap = std::max(40, int(std::floor(available / scaling)));
  if (int(std::lround(label.cget("wraplength").number())) != wrap) label.configure({{"wraplength", wrap}});
}

}  // namespace

void wrap_to_available_width(th::Label& label, int padding) {
  th::Widget* parent = label.parent();
  if (!parent) return;
  const std::string parent_path = parent->path();
  label.scope().bind(
      parent_path, "<Configure>",
      [&label, padding](const ui::tk::Args& a) {
        if (a.empty()) return;
        try {
          apply_width(label, std::stoi(std::string(a[0])), padding);
        } catch (...) {
        }
      },
      {"%w"}, true);
  try {
    apply_width(label, std::stoi(label.tk().run({"winfo", "width", parent_path})), padding);
  } catch (...) {
  }
}

void grow_window_to_fit(ui::tk::Tk& tk, const std::string& window) {
  try {
    tk.run({"update", "idletasks"});
    const int wanted = std::stoi(tk.run({"winfo", "reqheight", window}));
    const int height = std::stoi(tk.run({"winfo", "height", window}));
    if (wanted <= height) return;
    const int width = std::stoi(tk.run({"winfo", "width", window}));
    const int x = std::stoi(tk.run({"winfo", "x", window}));
    const int y = std::stoi(tk.run({"winfo", "y", window}));
    tk.run({"wm", "geometry", window,
            std::to_string(width) + "x" + std::to_string(wanted) + "+" + std::to_string(x) + "+" + std::to_string(y)});
  } catch (...) {
  }
}

}  // namespace kelvora::services

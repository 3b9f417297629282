/*
 * Asks the user for a picture format and quality in a modal window and returns the choice. The
 * window is built first, then the function blocks until that window is destroyed, whichever way
 * this happens. Only the OK button fills the shared answer, so cancelling or closing the window
 * yields nullopt. The format lives in a Tcl variable shared by the radio buttons, while the
 * quality is read from the slider.
 */
#include "tools/collage/panel/save_options_dialog.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include "services/logging/logger.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/ui/window_placement.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/modal.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::collage {

namespace th = kelvora::ui::themed;
using services::ui_theme::themed_font;

namespace {

constexpr int kWidth = 900, kHeight = 800;

}  // namespace

std::optional<SaveOptions> show_save_options_dialog(ui::tk::Tk& tk, const std::string& parent,
                                                    const std::function<void(const SaveOptionsWidgets&)>& on_open) {
  const std::string owner = parent.empty() ? std::string(".") : parent;
  auto scope = std::make_shared<ui::tk::Scope>(tk);
  // Starts as nullopt and stays so unless OK runs. The OK command holds its own reference to it.
  auto answer = std::make_shared<std::optional<SaveOptions>>();
  static int dialogs = 0;
  // The counter gives each dialog its own variable name, ending in 1, 2 and so on, so two dialogs
  // open at once can't change each other's format.
  const std::string variable = "kelvora_collage_save_options_" + std::to_string(++dialogs);
  SaveOptionsWidgets w;
  std::shared_ptr<th::Window> host;
  try {
    host = th::Window::wrap(tk, owner);
    auto* win = host->add<th::Toplevel>({{"title", "保存选项"}});
    w.window = win->path();
    win->title("保存选项");
    tk.run({"wm", "resizable", w.window, 0, 0});
    tk.run({"wm", "transient", w.window, tk.run({"winfo", "toplevel", owner})});
    services::center_window(tk, w.window, kWidth, kHeight, tk.run({"winfo", "toplevel", owner}));
    // Set before the radio buttons exist, so PNG is the choice they start with.
    tk.set_var("::" + variable, "PNG");
    auto* body = win->add<th::Frame>({{"fg_color", "transparent"}});
    body->pack({"-fill", "both", "-expand", 1, "-padx", 40, "-pady", 30});
    body->add<th::Label>({{"text", "💾 保存拼图作品"}, {"font", themed_font(20, "bold")}})
        ->pack({"-pady", ui::tk::Word::list({"0", "24"})});
    body->add<th::Label>({{"text", "保存格式:"}, {"font", themed_font(14, "bold")}, {"anchor", "w"}})
        ->pack({"-fill", "x"});
    auto radio = [&](const char* text, const char* value) {
      auto* r = body->add<th::RadioButton>(
          {{"text", text}, {"value", value}, {"variable", variable}, {"font", themed_font(13)}});
      r->pack({"-anchor", "w", "-padx", 20, "-pady", 6});
      return r;
    };
    w.png = radio("PNG (无损)", "PNG");
    w.jpeg = radio("JPEG (小文件)", "JPG");
    w.webp = radio("WebP (现代)", "WEBP");
    body->add<th::Label>({{"text", "图片质量:"}, {"font", themed_font(14, "bold")}, {"anchor", "w"}})
        ->pack({"-fill", "x", "-pady", ui::tk::Word::list({"20", "6"})});
    // 40 steps over 60..100 make each step exactly 1, so the slider moves in whole quality values.
    w.quality = body->add<th::Slider>({{"from_", 60}, {"to", 100}, {"number_of_steps", 40}, {"width", 600}});
    w.quality->set(100);
    w.quality->pack({"-anchor", "w", "-padx", 20});
    auto* buttons = body->add<th::Frame>({{"fg_color", "transparent"}});
    buttons->pack({"-side", "bottom", "-pady", ui::tk::Word::list({"20", "0"})});
    const std::string window = w.window;
    th::Slider* slider = w.quality;
    w.ok = buttons->add<th::Button>({{"text", "确定"}, {"width", 120}, {"height", 38}, {"command", [&tk, answer, variable, slider, window] {
                                       // Both values are read before the window is destroyed,
                                       // because the slider goes with it. The cast drops any
                                       // fraction before the clamp: 87.9 gives 87.
                                       auto format = tk.get_var("::" + variable);
                                       *answer = SaveOptions{format ? *format : "PNG",
                                                             std::clamp(int(slider->get()), 60, 100)};
                                       tk.call({"destroy", window});
                                     }}});
    w.ok->pack({"-side", "left", "-padx", 10});
    w.cancel = buttons->add<th::Button>({{"text", "取消"}, {"width", 120}, {"height", 38}, {"command", [&tk, window] {
                                           tk.call({"destroy", window});
                                         }}});
    w.cancel->pack({"-side", "left", "-padx", 10});
    // The title bar's close button takes the same path as cancel: the window goes and the answer
    // stays empty.
    tk.run({"wm", "protocol", w.window, "WM_DELETE_WINDOW", scope->command([&tk, window] { tk.call({"destroy", window}); })});
    ui::tk::grab_when_viewable(tk, *scope, w.window);
  } catch (const std::exception& e) {
    services::warning(std::string("创建保存选项窗口失败: ") + e.what(), "自由拼图");
    if (!w.window.empty()) tk.call({"destroy", w.window});
    // A failed build returns default options, not nullopt, so the caller doesn't see it as a
    // cancel.
    return SaveOptions{};
  }
  // Runs before the wait, while the widgets exist; after the wait the pointers in `w` must not be
  // used.
  if (on_open) on_open(w);
  ui::tk::wait_window(tk, w.window);
  tk.call({"unset", "-nocomplain", "::" + variable});
  return *answer;
}

}  // namespace kelvora::collage

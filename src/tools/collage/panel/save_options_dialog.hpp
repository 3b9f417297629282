#pragma once
// The collage's save-options dialog ("保存选项"): format ("PNG", "JPG",
// "WEBP") and quality (60..100). The module carries it; no control opens it.
//
// UI thread. The call blocks in a nested event loop (the UI keeps running)
// until the window goes: "确定" gives the choice, "取消" or the close box
// nothing; a window that cannot be built gives PNG at 100.
#include <functional>
#include <optional>
#include <string>

namespace kelvora::ui::tk {
class Tk;
}
namespace kelvora::ui::themed {
class Button;
class RadioButton;
class Slider;
}  // namespace kelvora::ui::themed

namespace kelvora::collage {

struct SaveOptions {
  std::string format = "PNG";
  int quality = 100;
  bool operator==(const SaveOptions&) const = default;
};

// The dialog's parts, for whoever watches it (tests).
struct SaveOptionsWidgets {
  std::string window;
  ui::themed::RadioButton* png = nullptr;
  ui::themed::RadioButton* jpeg = nullptr;
  ui::themed::RadioButton* webp = nullptr;
  ui::themed::Slider* quality = nullptr;
  ui::themed::Button* ok = nullptr;
  ui::themed::Button* cancel = nullptr;
};

// `parent` is the Tk window it centres on (the main window); `on_open` is
// told the widgets once they stand, before the nested wait begins.
std::optional<SaveOptions> show_save_options_dialog(ui::tk::Tk& tk, const std::string& parent,
                                                    const std::function<void(const SaveOptionsWidgets&)>& on_open = {});

}  // namespace kelvora::collage

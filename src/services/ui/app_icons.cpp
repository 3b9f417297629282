/*
 * Puts the application icon on Tk windows and into image labels. The icon becomes a PNG photo kept
 * in the interpreter, is set on a window as its icon photo, and the window's wrapper then gets the
 * taskbar identity. IconUnifier adds a list of windows: once patch_window_constructors() has run,
 * a map event registers a top-level and its destroy event removes it. Without an icon the callers
 * get false, null or a text label, so the UI carries on.
 */
#include "services/ui/app_icons.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "imaging/codec.hpp"
#include "platform/display.hpp"
#include "services/logging/console_print.hpp"
#include "ui/themed/font.hpp"

namespace kelvora::services {

namespace {

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL,
// hence the extra byte. 5 bytes need 4 * 2 + 1 = 9, the call returns 8, and the resize drops the
// NUL; a negative result gives an empty string.
std::string base64(const std::vector<uint8_t>& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// The icon photo, made once per interpreter. It keeps its transparency: Tk
// hands window-manager icons over with alpha and never blends them on screen.
std::string icon_photo(ui::tk::Tk& tk, const IconManager& icons) {
  // The photo's name is kept in the interpreter itself, so a new bridge makes its own.
  if (auto name = tk.get_var("kelvora_icon_photo"); name && !name->empty()) {
    // The command fails when no image of that name exists, so a photo deleted in the meantime is
    // made anew.
    if (tk.call({"image", "inuse", *name})) return *name;
  }
  auto img = icons.icon_image();
  if (!img) return "";
  // Window managers show icons small; 64 px keeps the property modest.
  auto small = icons.icon_image(std::min(img->width(), 64), std::min(img->height(), 64));
  auto png = kelvora::imaging::encode_image(small ? *small : *img, kelvora::imaging::ImageFormat::PNG);
  if (!png) return "";
  auto name = tk.call({"image", "create", "photo", "-format", "png", "-data", base64(*png)});
  if (!name) return "";
  (void)tk.set_var("kelvora_icon_photo", *name);
  return *name;
}

// Idle tasks are flushed first so that pending window work is done before the id is read. Tk
// answers in hexadecimal: 0x1a is read as 26 in base 16. Zero stands for no usable window.
unsigned long frame_id(ui::tk::Tk& tk, const std::string& window) {
  tk.update_idletasks();
  auto id = tk.call({"winfo", "id", window});
  if (!id) return 0;
  try {
    return platform::toplevel_wrapper(std::stoul(*id, nullptr, 16));
  } catch (...) {
    return 0;
  }
}

}  // namespace

// The results of the Tk and taskbar calls are dropped, so true means that an icon was available
// and nothing threw, not that the window manager shows it. The -default flag also gives the photo
// to top-levels created later in this interpreter.
bool set_window_icon(ui::tk::Tk& tk, const std::string& window, const IconManager& icons) {
  try {
    if (!icons.is_icon_available()) return false;
#ifdef _WIN32
    (void)tk.call({"wm", "iconbitmap", window, icons.get_icon_path()->string()});
#endif
    // X11 takes no .ico as a bitmap; the photo below is the icon there.
    if (std::string photo = icon_photo(tk, icons); !photo.empty())
      (void)tk.call({"wm", "iconphoto", window, "-default", photo});
    tk.update_idletasks();
    (void)platform::set_taskbar_identity(frame_id(tk, window), APP_USER_MODEL_ID);
    return true;
  } catch (const std::exception& e) {
    console_print(std::string("设置窗口图标失败: ") + e.what());
    return false;
  }
}

std::shared_ptr<const ui::themed::ThemedImage> create_toolkit_image(int width, int height, const IconManager& icons) {
  try {
    auto img = icons.icon_image(width, height);
    if (!img) return nullptr;
    return ui::themed::ThemedImage::create(std::move(*img), {}, width, height);
  } catch (const std::exception& e) {
    console_print(std::string("创建图标图像失败: ") + e.what());
    return nullptr;
  }
}

ui::themed::Label* create_logo_label(ui::themed::Widget& parent, const std::string& text, int width, int height,
                                     const IconManager& icons) {
  ui::themed::Font bold;
  bold.size = 20;
  bold.weight = "bold";
  // With no image, or when building the image label throws, control falls through to a label with
  // the text alone in the same font.
  try {
    if (auto image = create_toolkit_image(width, height, icons))
      return parent.add<ui::themed::Label>(
          {{"image", image}, {"text", "  " + text}, {"compound", "left"}, {"font", bold}});
  } catch (const std::exception& e) {
    console_print(std::string("创建Logo标签失败: ") + e.what());
  }
  return parent.add<ui::themed::Label>({{"text", text}, {"font", bold}});
}

// A null manager is accepted: the apply calls then return false or 0, while windows are still
// tracked.
IconUnifier::IconUnifier(ui::tk::Tk& tk, const IconManager* icons)
    : tk_(tk), icons_(icons), scope_(std::make_unique<ui::tk::Scope>(tk)) {
  if (!icons_)
    console_print("⚠️ 图标管理器不可用");
  else if (icons_->is_icon_available())
    console_print("✅ 图标统一器初始化成功，图标文件: " + icons_->get_icon_path()->string());
  else
    console_print("⚠️ 图标文件不可用，将跳过图标设置");
}

bool IconUnifier::apply_icon_to_window(const std::string& window) {
  if (!icons_ || !icons_->is_icon_available()) return false;
  try {
    const bool ok = set_window_icon(tk_, window, *icons_);
    if (ok) {
      auto title = tk_.call({"wm", "title", window});
      console_print("✅ 图标已应用到窗口: " + (title && !title->empty() ? *title : std::string("Unknown")));
    }
    return ok;
  } catch (const std::exception& e) {
    console_print(std::string("⚠️ 为窗口应用图标失败: ") + e.what());
    return false;
  }
}

int IconUnifier::apply_icon_to_windows(const std::vector<std::string>& windows) {
  if (!icons_ || !icons_->is_icon_available()) return 0;
  int n = 0;
  for (const auto& w : windows) n += apply_icon_to_window(w) ? 1 : 0;
  console_print("✅ 批量图标应用完成: " + std::to_string(n) + "/" + std::to_string(windows.size()) + " 个窗口成功");
  return n;
}

// A window already in the list is left alone, so repeated map events do not apply the icon again.
// With auto-apply off the window is still tracked, and apply_to_all_monitored() can reach it
// later.
void IconUnifier::register_window(const std::string& window) {
  if (std::find(windows_.begin(), windows_.end(), window) != windows_.end()) return;
  windows_.push_back(window);
  if (auto_apply_) apply_icon_to_window(window);
  // <Destroy> also reaches a top-level's bindings for each of its children: only its own counts.
  auto& scope = window_scopes_[window];
  scope = std::make_unique<ui::tk::Scope>(tk_);
  (void)scope->bind(
      window, "<Destroy>",
      [this, window](const ui::tk::Args& a) {
        if (!a.empty() && a[0] == window) unregister_window(window);
      },
      {"%W"}, true);
}

void IconUnifier::unregister_window(const std::string& window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
  // May run inside that scope's own command, which finishes safely.
  window_scopes_.erase(window);
}

// Asks Tk about each window, so one whose destroy event was missed is dropped too. A failed query
// counts as gone.
void IconUnifier::cleanup() {
  std::vector<std::string> keep;
  for (const auto& w : windows_) {
    auto r = tk_.call({"winfo", "exists", w});
    if (r && *r == "1")
      keep.push_back(w);
    else
      window_scopes_.erase(w);
  }
  windows_ = std::move(keep);
}

int IconUnifier::apply_to_all_monitored() {
  cleanup();
  return apply_icon_to_windows(windows_);
}

void IconUnifier::enable_auto_apply() {
  auto_apply_ = true;
  console_print("✅ 自动图标应用已启用");
}

void IconUnifier::disable_auto_apply() {
  auto_apply_ = false;
  console_print("⚠️ 自动图标应用已禁用");
}

// Not a pure read: dead windows are dropped first so that the count is current. The path is looked
// up apart from availability and is null without a manager or a path.
nlohmann::ordered_json IconUnifier::get_status() {
  cleanup();
  nlohmann::ordered_json s;
  const bool available = icons_ && icons_->is_icon_available();
  s["icon_available"] = available;
  s["icon_path"] = icons_ && icons_->get_icon_path() ? nlohmann::ordered_json(icons_->get_icon_path()->string())
                                                     : nlohmann::ordered_json(nullptr);
  s["auto_apply_enabled"] = auto_apply_;
  s["monitored_windows_count"] = windows_.size();
  s["manager_available"] = icons_ != nullptr;
  return s;
}

void IconUnifier::print_status() {
  auto s = get_status();
  console_print("");
  console_print("📊 图标统一器状态:");
  console_print(std::string("   图标管理器: ") + (s["manager_available"].get<bool>() ? "✅ 可用" : "❌ 不可用"));
  console_print(std::string("   图标文件: ") + (s["icon_available"].get<bool>() ? "✅ 可用" : "❌ 不可用"));
  if (s["icon_path"].is_string()) console_print("   图标路径: " + s["icon_path"].get<std::string>());
  console_print(std::string("   自动应用: ") + (auto_apply_ ? "✅ 启用" : "❌ 禁用"));
  console_print("   监控窗口: " + std::to_string(windows_.size()) + " 个");
}

// Replaces no constructor: class bindings on Toplevel and on the root window's class catch windows
// as they are shown. The root's class is asked for because it can differ between applications.
bool IconUnifier::patch_window_constructors() {
  auto root_class = tk_.call({"winfo", "class", "."});
  if (!root_class) {
    console_print("⚠️ 窗口图标钩子安装失败: " + root_class.error());
    return false;
  }
  auto on_map = [this](const ui::tk::Args& a) {
    if (a.empty()) return;
    auto top = tk_.call({"winfo", "toplevel", a[0]});
    // Passes only a window that is its own top-level. Map also comes when a hidden window is shown
    // again, and register_window() ignores those repeats.
    if (top && *top == a[0]) register_window(a[0]);
  };
  for (const std::string& cls : {std::string("Toplevel"), *root_class}) {
    Status s = scope_->bind(cls, "<Map>", on_map, {"%W"}, true);
    if (!s) {
      console_print("⚠️ 窗口图标钩子安装失败: " + s.message);
      return false;
    }
  }
  console_print("✅ 窗口图标钩子已安装（Toplevel 与主窗口）");
  return true;
}

IconUnifier& get_icon_unifier(ui::tk::Tk& tk) {
  // One unifier per interpreter: a mark in the interpreter tells whether the
  // kept unifier belongs to it (a new bridge may reuse an old address).
  static std::unique_ptr<IconUnifier> unifier;
  static int generation = 0;
  auto mark = tk.get_var("kelvora_icon_unifier");
  // The first call finds no mark, builds a unifier and writes mark 1; later calls with that
  // interpreter match and reuse it. Another interpreter has no mark, so it gets a new unifier and
  // mark 2, and references returned earlier are no longer valid.
  if (!unifier || !mark || *mark != std::to_string(generation)) {
    unifier.reset();
    unifier = std::make_unique<IconUnifier>(tk, &get_icon_manager());
    (void)tk.set_var("kelvora_icon_unifier", std::to_string(++generation));
  }
  return *unifier;
}

}  // namespace kelvora::services

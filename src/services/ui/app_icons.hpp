#pragma once
// The application icon on windows, the logo label, and the registry of
// windows that carry the icon (so dialogs get it without asking). UI thread only.
//
//   services::set_window_icon(tk, ".");                    // also the default for later toplevels
//   auto* logo = services::create_logo_label(*sidebar);    // "  Kelvora" beside the icon
//   services::get_icon_unifier(tk).register_window(".dlg");
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "services/settings/icon_files.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/image.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::services {

// Puts the icon on a top-level window: `iconphoto -default` from the decoded
// icon (so later top-levels get it too) and the taskbar identity (X11
// WM_CLASS). True when an icon file exists, false otherwise.
bool set_window_icon(ui::tk::Tk& tk, const std::string& window, const IconManager& icons = get_icon_manager());

// The icon as a themed image of the given size (the same picture for both
// appearances), or nullptr without an icon.
std::shared_ptr<const ui::themed::ThemedImage> create_toolkit_image(int width = 24, int height = 24,
                                                                    const IconManager& icons = get_icon_manager());

// A themed label (not yet placed): the icon left of "  " + text in a bold
// 20 px font, or the text alone without an icon.
ui::themed::Label* create_logo_label(ui::themed::Widget& parent, const std::string& text = "Kelvora",
                                     int width = 24, int height = 24, const IconManager& icons = get_icon_manager());

class IconUnifier {
 public:
  IconUnifier(ui::tk::Tk& tk, const IconManager* icons);

  bool apply_icon_to_window(const std::string& window);
  int apply_icon_to_windows(const std::vector<std::string>& windows);
  // Listed at most once; with auto-apply on the icon is put on at once. The
  // window leaves the list when it is destroyed.
  void register_window(const std::string& window);
  void unregister_window(const std::string& window);
  int apply_to_all_monitored();
  void enable_auto_apply();
  void disable_auto_apply();
  bool auto_apply_enabled() const { return auto_apply_; }
  const std::vector<std::string>& monitored_windows() const { return windows_; }
  nlohmann::ordered_json get_status();
  void print_status();

  // Registers every top-level window (Toplevel class, and the root) when it is
  // first mapped: Tk class bindings stand in for a constructor hook.
  bool patch_window_constructors();

 private:
  void cleanup();
  ui::tk::Tk& tk_;
  const IconManager* icons_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::vector<std::string> windows_;
  // Each watched window's <Destroy> binding, in a scope of its own that goes
  // when the window is no longer watched: the unifier lives as long as the
  // interpreter, and every dialog ever opened would leave its command behind.
  std::map<std::string, std::unique_ptr<ui::tk::Scope>> window_scopes_;
  bool auto_apply_ = true;
};

// The unifier of the application's Tk bridge (created on first use).
IconUnifier& get_icon_unifier(ui::tk::Tk& tk);

}  // namespace kelvora::services

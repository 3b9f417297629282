#pragma once
// The font card a tool may put in its control panel: an option menu of the
// font library's families, the family count, and refresh / import / manage
// buttons. Choosing a family makes it the library's current family, then runs
// the tool's callback and asks for a new preview. UI thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "services/ui/font_dialogs.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/inputs.hpp"

namespace kelvora::services {
class FontManager;
}

namespace kelvora::tools {

struct FontSelectorContext {
  ui::themed::Widget* control_panel = nullptr;
  services::FontManager* fonts = nullptr;  // the process-wide library when null
  std::function<void()> update_preview;    // the tool's preview request
  services::DialogParent dialog_parent;    // owner of the import and manage dialogs
};

class FontSelector {
 public:
  // Builds the card ("🔤 " + title). The option menu shows the current family
  // when it is listed, else the first one; with no fonts the list is ["系统默认"].
  FontSelector(FontSelectorContext ctx, const std::string& title = "字体选择",
               std::function<void(const std::string&)> callback = nullptr);
  ~FontSelector();
  FontSelector(const FontSelector&) = delete;
  FontSelector& operator=(const FontSelector&) = delete;

  ui::themed::OptionMenu* font_optionmenu() const { return menu_; }
  ui::themed::Label* count_label() const { return count_; }
  ui::themed::Button* refresh_button() const { return refresh_; }
  ui::themed::Button* import_button() const { return import_; }
  ui::themed::Button* manage_button() const { return manage_; }

  // The library's set_font_family; on success the tool's callback, then a preview.
  void on_font_change(const std::string& font);
  // Re-reads the library's fonts into the menu.
  void refresh_fonts();
  // Puts the current list in the menu and selects `name` when it is listed.
  void select_font(const std::string& name);
  void import_fonts();
  void manage_fonts();

 private:
  services::FontManager& fonts() const;
  void set_values(const std::vector<std::string>& names);
  std::string count_text() const;

  FontSelectorContext ctx_;
  std::function<void(const std::string&)> callback_;
  ui::themed::OptionMenu* menu_ = nullptr;
  ui::themed::Label* count_ = nullptr;
  ui::themed::Button* refresh_ = nullptr;
  ui::themed::Button* import_ = nullptr;
  ui::themed::Button* manage_ = nullptr;
  std::shared_ptr<services::FontManagerWindow> manager_window_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace kelvora::tools

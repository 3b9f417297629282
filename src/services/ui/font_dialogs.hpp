#pragma once
// The font library in the user's hands: a file dialog that imports font files
// and reports in one summary box, and one font manager window that lists the
// imported fonts, deletes them, imports more and opens the font folder.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "services/fonts/font_manager.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/font.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::services {

inline const ui::FileTypes FONT_FILETYPES = {{"字体文件", {"*.ttf", "*.otf", "*.ttc"}},
                                             {"TrueType 字体", {"*.ttf"}},
                                             {"OpenType 字体", {"*.otf"}},
                                             {"TrueType 集合", {"*.ttc"}},
                                             {"所有文件", {"*.*"}}};

// Members of an effect module that may lead to a window, in the order tried.
inline const std::vector<std::string> WIDGET_ATTRS = {"control_panel", "function_frame", "design_frame",
                                                      "function_parent", "design_parent", "param_container"};

// Where a dialog belongs: a widget path, or the widget paths of an effect
// module's members (in WIDGET_ATTRS order). The main window "." is tried last.
struct DialogParent {
  std::string widget;
  std::vector<std::string> module_widgets;
};

using FontsChanged = std::function<void(const std::vector<std::string>& names)>;

// The themed font for the current family at `size`: the face's own family
// name (Tk would silently replace a display name such as "[CUSTOM] X"), or ""
// for the themed layer's default family.
ui::themed::Font get_toolkit_font(int size, const std::string& weight = "normal", FontManager* fonts = nullptr);

// What the dialogs use; tests replace the library and the folder opener.
struct FontDialogServices {
  FontManager* fonts = nullptr;  // FontManager::instance() when null
  // Opens a folder in the file manager (argument vector, never a shell).
  std::function<Status(const std::string& folder)> open_folder;
};
void set_font_dialog_services(FontDialogServices services);

// The owner window (a Tk toplevel path) for a parent, or "" when none exists.
std::string resolve_owner(ui::tk::Tk& tk, const DialogParent& parent);

// The summary of an import: its text and whether it is an error box.
std::pair<std::string, ui::MessageIcon> build_import_summary(
    const std::vector<std::pair<std::string, FontImportResult>>& outcome);

std::vector<std::string> import_fonts_via_dialog(ui::tk::Tk& tk, const DialogParent& parent = {},
                                                 FontsChanged on_changed = nullptr);

class FontManagerWindow : public std::enable_shared_from_this<FontManagerWindow> {
 public:
  ~FontManagerWindow();
  const std::string& path() const { return path_; }
  const std::string& owner() const { return owner_; }
  const std::string& count_label() const { return count_label_; }
  const std::string& list_frame() const { return list_frame_; }
  // The "删除" button of each row, in list order.
  const std::vector<std::pair<std::string, ui::themed::Button*>>& delete_buttons() const { return delete_buttons_; }
  std::string count_text() const;
  // The text shown when no font is imported ("" while there are rows).
  std::string empty_text() const;
  ui::themed::Button* import_button() const { return import_button_; }
  ui::themed::Button* folder_button() const { return folder_button_; }
  ui::themed::Button* close_button() const { return close_button_; }
  bool alive();
  void refresh_list();
  void delete_font(const std::string& name);
  void import_fonts();
  void open_folder();
  void close();

 private:
  friend std::shared_ptr<FontManagerWindow> open_font_manager_dialog(ui::tk::Tk&, const DialogParent&, FontsChanged);
  FontManagerWindow(ui::tk::Tk& tk, std::string owner, FontsChanged on_changed);
  void build();
  void notify();
  ui::tk::Tk* tk_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::string path_;
  std::string owner_;
  FontsChanged on_changed_;
  std::shared_ptr<ui::themed::Window> host_;       // the owner, as parent of the window
  ui::themed::Toplevel* top_ = nullptr;
  ui::themed::Label* count_widget_ = nullptr;
  ui::themed::Label* empty_label_ = nullptr;
  std::shared_ptr<ui::themed::Window> list_host_;  // the frame inside the scrolling canvas
  std::string count_label_;
  std::string list_frame_;
  std::string canvas_;
  std::vector<std::pair<std::string, ui::themed::Button*>> delete_buttons_;
  ui::themed::Button* import_button_ = nullptr;
  ui::themed::Button* folder_button_ = nullptr;
  ui::themed::Button* close_button_ = nullptr;
};

std::shared_ptr<FontManagerWindow> open_font_manager_dialog(ui::tk::Tk& tk, const DialogParent& parent = {},
                                                            FontsChanged on_changed = nullptr);

}  // namespace kelvora::services

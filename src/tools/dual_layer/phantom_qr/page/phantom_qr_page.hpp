#pragma once
// The dual-layer visual tool's widgets: the design area (two source previews,
// the three result previews, a note) in place of the framework's preview
// card, and the function column of five cards (QR generation, uploads,
// actions, settings, status) in place of its control panel.
//
// The page only shows: every control calls one of PageCommands (the module
// wires them to the presenter), and the presenter answers through the
// PhantomQrView operations. Pictures reach Tk opaque: a grey-plus-alpha
// preview is laid on its label's own colour first. UI thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/framework/delayed_progress.hpp"
#include "tools/framework/preview_labels.hpp"

namespace kelvora::ui::tk {
class Scope;
}
namespace kelvora::ui::themed {
class Widget;
class Frame;
class Label;
class Button;
class TextBox;
class OptionMenu;
class CheckBox;
class ScrollableFrame;
}  // namespace kelvora::ui::themed

namespace kelvora::phantom_qr {

// What the controls do.
struct PageCommands {
  std::function<void()> generate_qr;          // ⚡ 生成二维码
  std::function<void()> upload_background;    // 📤 上传背景图片
  std::function<void()> upload_qr;            // 📤 上传二维码/图片
  std::function<void()> generate_phantom_qr;  // 🎭 生成双层视觉图
  std::function<void()> save_result;          // 💾 保存结果
  std::function<void()> clear;                // 🧹 清空
  std::function<void()> content_changed;      // a key released (or the text changed) in the content box
  std::function<void(bool)> auto_resize_changed;  // ✨ 自动统一尺寸（居中对齐）
  std::function<void(const std::string&)> status_bar;  // the main window's status bar
};

class PhantomQrPage final : public dual_layer::PhantomQrView {
 public:
  // Builds the design area into `design_parent` and the function column into
  // `function_parent` (both gridded into row 0, column 0 of their parents).
  PhantomQrPage(ui::themed::Widget& design_parent, ui::themed::Widget& function_parent, PageCommands commands);
  ~PhantomQrPage() override;
  PhantomQrPage(const PhantomQrPage&) = delete;
  PhantomQrPage& operator=(const PhantomQrPage&) = delete;

  // ---- PhantomQrView ----
  std::string qr_content() const override;
  void set_char_count(const std::string& text) override;
  std::string level_text() const override;
  std::string box_size_text() const override;
  std::string border_text() const override;
  void show_preview(dual_layer::PreviewSlot slot, const imaging::Image& picture) override;
  void show_preview_text(dual_layer::PreviewSlot slot, const std::string& text) override;
  void set_status(const std::string& text) override;
  // Disables the controls that would start another job and, past a short
  // delay, shows the shared progress window until the job comes back.
  void set_busy(dual_layer::PhantomQrJob job, bool busy) override;

  // How long a job runs before its progress window shows (tests set 0).
  int progress_delay_ms = tools::DelayedProgress::kDefaultDelayMs;
  // The progress window shown now ("" when none).
  std::string progress_window() const { return progress_ ? progress_->window_path() : std::string(); }

  // The widgets (tests press and read them).
  struct Widgets {
    ui::themed::Frame* design_area = nullptr;
    ui::themed::ScrollableFrame* column = nullptr;
    ui::themed::TextBox* content = nullptr;
    ui::themed::Label* char_count = nullptr;
    ui::themed::Button* generate_qr = nullptr;
    ui::themed::OptionMenu* level = nullptr;
    ui::themed::OptionMenu* box_size = nullptr;
    ui::themed::OptionMenu* border = nullptr;
    ui::themed::Button* upload_background = nullptr;
    ui::themed::Button* upload_qr = nullptr;
    ui::themed::Button* generate_phantom_qr = nullptr;
    ui::themed::Button* save_result = nullptr;
    ui::themed::Button* clear = nullptr;
    ui::themed::CheckBox* auto_resize = nullptr;
    ui::themed::Label* auto_resize_hint = nullptr;
    ui::themed::Label* status = nullptr;
    tools::PreviewLabels<dual_layer::PreviewSlot> previews;
  };
  const Widgets& widgets() const { return w_; }
  // The picture a preview shows now (empty when it shows its text).
  const imaging::Image& shown_picture(dual_layer::PreviewSlot slot) const { return w_.previews.shown(slot); }

 private:
  void build_design_area(ui::themed::Widget& parent);
  void build_function_area(ui::themed::Widget& parent);
  void build_qr_card(ui::themed::Widget& column);
  void build_upload_card(ui::themed::Widget& column);
  void build_action_card(ui::themed::Widget& column);
  void build_settings_card(ui::themed::Widget& column);
  void build_status_card(ui::themed::Widget& column);
  // A section card of the column: rounded, bordered, with its title and an
  // optional coloured mark at the title's right end. Returns the card.
  ui::themed::Frame* section_card(ui::themed::Widget& column, const std::string& title, const char* mark_light,
                                  const char* mark_dark);

  PageCommands commands_;
  Widgets w_;
  std::unique_ptr<tools::DelayedProgress> progress_;
  std::unique_ptr<ui::tk::Scope> scope_;
};

}  // namespace kelvora::phantom_qr

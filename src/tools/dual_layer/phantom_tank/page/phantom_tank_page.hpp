#pragma once
// The dual-background module's widgets: the design area (the two input
// previews, the three result cards, a note, inside a bordered frame) in
// place of the framework's preview card, and the function column (uploads,
// actions, settings, status) in place of its control panel.
//
// The page only shows: every control calls one of PhantomTankCommands (the
// module wires them to the presenter), and the presenter answers through the
// PhantomTankView operations. Pictures reach Tk opaque: a grey-plus-alpha
// card is laid on its label's own colour first. UI thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tools/dual_layer/core/phantom_tank_presenter.hpp"
#include "tools/framework/delayed_progress.hpp"
#include "tools/framework/preview_labels.hpp"

namespace kelvora::ui::themed {
class Widget;
class Frame;
class Label;
class Button;
class CheckBox;
class ScrollableFrame;
}  // namespace kelvora::ui::themed

namespace kelvora::phantom_tank {

struct PhantomTankCommands {
  std::function<void()> upload_light;           // 📷 上传亮色图片
  std::function<void()> upload_dark;            // 🌙 上传暗色图片
  std::function<void()> generate;               // 🎭 生成双背景图像
  std::function<void()> save;                   // 💾 保存结果
  std::function<void()> clear;                  // 🗑️ 清空重置
  std::function<void(bool)> auto_resize_changed;  // 自动调整图片尺寸
  std::function<void(const std::string&)> status_bar;  // the main window's status bar
};

class PhantomTankPage final : public dual_layer::PhantomTankView {
 public:
  PhantomTankPage(ui::themed::Widget& design_parent, ui::themed::Widget& function_parent,
                  PhantomTankCommands commands);
  ~PhantomTankPage() override;
  PhantomTankPage(const PhantomTankPage&) = delete;
  PhantomTankPage& operator=(const PhantomTankPage&) = delete;

  // ---- PhantomTankView ----
  void show_preview(dual_layer::TankSlot slot, const imaging::Image& picture) override;
  void show_preview_text(dual_layer::TankSlot slot, const std::string& text) override;
  void set_button_text(dual_layer::TankButton button, const std::string& text) override;
  void set_button_enabled(dual_layer::TankButton button, bool enabled) override;
  void set_status_text(const std::string& text) override;
  void set_status_bar(const std::string& text) override;
  // Past a short delay, the shared progress window until the save comes back.
  void set_saving(bool saving) override;
  // The same while an uploaded picture is read.
  void set_loading(bool loading) override;
  // How long a save or a load runs before its progress window shows (tests set 0).
  int progress_delay_ms = tools::DelayedProgress::kDefaultDelayMs;
  std::string progress_window() const { return progress_ ? progress_->window_path() : std::string(); }

  struct Widgets {
    ui::themed::Frame* design_area = nullptr;
    ui::themed::ScrollableFrame* column = nullptr;
    ui::themed::Button* clear = nullptr;
    ui::themed::CheckBox* auto_resize = nullptr;
    ui::themed::Label* status = nullptr;
    std::map<dual_layer::TankButton, ui::themed::Button*> buttons;
    tools::PreviewLabels<dual_layer::TankSlot> previews;
  };
  const Widgets& widgets() const { return w_; }
  // The picture a preview shows now (empty when it shows its text).
  const imaging::Image& shown_picture(dual_layer::TankSlot slot) const { return w_.previews.shown(slot); }

 private:
  void build_design_area(ui::themed::Widget& parent);
  void build_function_area(ui::themed::Widget& parent);
  ui::themed::Frame* section(ui::themed::Widget& column, const std::string& title);

  PhantomTankCommands commands_;
  Widgets w_;
  // Past the delay, the shared progress window while `on` (none otherwise).
  void show_progress(bool on, const std::string& heading, const std::string& message);

  std::unique_ptr<tools::DelayedProgress> progress_;
};

}  // namespace kelvora::phantom_tank

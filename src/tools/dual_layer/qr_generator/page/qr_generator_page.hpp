#pragma once
// The QR code generator's widgets: the design area (the background and
// result previews side by side, the status line under them) in place of the
// framework's preview card, and the function column (content, parameters,
// background, the purple 📱 button, 💾) in place of its control panel.
//
// The page only shows: every control calls one of QrGeneratorCommands (the
// module wires them to the presenter), and the presenter answers through the
// QrGeneratorView operations. The status stays on the page; nothing here
// writes the main window's status bar. UI thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tools/dual_layer/core/qr_canvas.hpp"
#include "tools/dual_layer/core/qr_generator_presenter.hpp"
#include "tools/framework/delayed_progress.hpp"
#include "tools/framework/preview_labels.hpp"

namespace kelvora::ui::themed {
class Widget;
class Frame;
class Label;
class Button;
class TextBox;
class OptionMenu;
class Slider;
class ScrollableFrame;
}  // namespace kelvora::ui::themed

namespace kelvora::qr_generator {

struct QrGeneratorCommands {
  std::function<void()> upload_background;  // 📁 上传背景图片
  std::function<void()> generate_qr;        // 📱 生成二维码
  std::function<void()> export_result;      // 💾 保存结果
};

class QrGeneratorPage final : public dual_layer::QrGeneratorView {
 public:
  // Builds the design area into `design_parent` and the function column into
  // `function_parent` (both gridded into row 0, column 0 of their parents).
  QrGeneratorPage(ui::themed::Widget& design_parent, ui::themed::Widget& function_parent,
                  QrGeneratorCommands commands);
  ~QrGeneratorPage() override;
  QrGeneratorPage(const QrGeneratorPage&) = delete;
  QrGeneratorPage& operator=(const QrGeneratorPage&) = delete;

  // ---- QrGeneratorView ----
  std::string qr_content() const override;
  std::string level_text() const override;
  double box_size() const override;
  double border() const override;
  void show_preview(dual_layer::QrGeneratorSlot slot, const imaging::Image& picture) override;
  void show_preview_text(dual_layer::QrGeneratorSlot slot, const std::string& text) override;
  void set_status(const std::string& text) override;
  void set_generate_button(const std::string& text, bool enabled) override;
  void set_save_enabled(bool enabled) override;
  // Disables 📁 while a job runs and, past a short delay, shows the shared
  // progress window until it comes back.
  void set_busy(dual_layer::QrGeneratorJob job, bool busy) override;

  // How long a job runs before its progress window shows (tests set 0).
  int progress_delay_ms = tools::DelayedProgress::kDefaultDelayMs;
  // The progress window shown now ("" when none).
  std::string progress_window() const { return progress_ ? progress_->window_path() : std::string(); }

  // The widgets (tests press and read them).
  struct Widgets {
    ui::themed::Frame* design_area = nullptr;
    ui::themed::ScrollableFrame* column = nullptr;
    ui::themed::TextBox* content = nullptr;
    ui::themed::OptionMenu* level = nullptr;
    ui::themed::Slider* box_size = nullptr;
    ui::themed::Label* box_size_value = nullptr;
    ui::themed::Slider* border = nullptr;
    ui::themed::Label* border_value = nullptr;
    ui::themed::Button* upload_background = nullptr;
    ui::themed::Button* generate = nullptr;
    ui::themed::Button* save = nullptr;
    ui::themed::Label* status = nullptr;
    tools::PreviewLabels<dual_layer::QrGeneratorSlot> previews;
  };
  const Widgets& widgets() const { return w_; }
  // The picture a preview shows now (empty when it shows its text).
  const imaging::Image& shown_picture(dual_layer::QrGeneratorSlot slot) const { return w_.previews.shown(slot); }

 private:
  void build_design_area(ui::themed::Widget& parent);
  void build_function_area(ui::themed::Widget& parent);
  ui::themed::Frame* card(ui::themed::Widget& column, const std::string& title);
  // A whole-valued slider with its value label, in a row under its caption.
  ui::themed::Slider* slider_row(ui::themed::Widget& parent, const std::string& caption, int from, int to,
                                 int initial, ui::themed::Label** value_label);

  QrGeneratorCommands commands_;
  Widgets w_;
  std::unique_ptr<tools::DelayedProgress> progress_;
};

}  // namespace kelvora::qr_generator

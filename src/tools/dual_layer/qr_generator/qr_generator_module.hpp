#pragma once
// The QR code generator ("📱 二维码生成", key qr_generator): a QR code of the
// user's text or URL in the middle of the user's background darkened to 30 %,
// with a report on whether a phone will scan it. The module host knows the
// key; no sidebar button opens it.
//
// Three layers: the headless presenter (dual_layer/core: what each button
// does), this module (the framework's life cycle) and the page (page/: the
// widgets). The tool removes the framework's preview card and control panel
// and builds its own areas; with the card gone `canvas` is empty, so the
// framework's preview passes draw nothing, and generate_image only hands
// back the result held in its render snapshot: it never generates, never
// shows a box and never touches a widget (it may run on a pool worker).
//
// Threads: everything but generate_image runs on the UI thread, inside the
// button handlers (a generation blocks the window until it is done).
#include <memory>

#include "tools/dual_layer/core/qr_generator_presenter.hpp"
#include "tools/dual_layer/qr_generator/page/qr_generator_page.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/picture_pick.hpp"
#include "tools/framework/ui_route.hpp"

namespace kelvora::qr_generator {

class QRGeneratorModule : public tools::BaseAlgorithmModule {
 public:
  // `services`: the presenter's encoder, reader, image opener and clock
  // (defaults where empty); the dialogs are always the window's.
  QRGeneratorModule(const std::string& design_parent, const std::string& function_parent,
                    tools::ModuleHostWindow& window, dual_layer::QrGeneratorServices services = {});
  ~QRGeneratorModule() override;

  // The module host's factory for the key "qr_generator".
  static tools::ModuleFactory factory();
  // After the framework has built the interface (create<T> then this).
  void finish_construction();

  void create_controls() override;
  std::string get_title() const override;
  std::string get_description() const override;
  // The result held in the snapshot (nothing before the first generation).
  imaging::ImagePtr generate_image(const tools::RenderSnapshot& snapshot) override;
  std::any capture_render_state() override;
  void release_tool_resources() override;

  dual_layer::QrGeneratorPresenter* presenter() const { return presenter_.get(); }
  QrGeneratorPage* page() const { return page_.get(); }

 private:
  dual_layer::QrGeneratorServices services_;
  // The presenter's picked pictures (declared before it: it outlives the presenter).
  std::unique_ptr<tools::PictureLoader> picture_loader_;
  std::unique_ptr<QrGeneratorPage> page_;
  std::unique_ptr<dual_layer::QrGeneratorPresenter> presenter_;
  std::shared_ptr<tools::UiRoute> route_;
};

}  // namespace kelvora::qr_generator

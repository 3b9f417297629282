#pragma once
// The dual-layer visual tool ("🎭 双层视觉图", key phantom_qr): one grey-plus-
// alpha PNG that shows the user's background (lightened) on a white page and
// a scan-safe QR code on a black page.
//
// Three layers: the headless core and presenter (dual_layer/core: the
// arithmetic, the QR canvas, the scan guard, what each button does), this
// module (the framework's life cycle), and the page (page/: the widgets).
// The tool removes the framework's preview card and control panel and builds
// its own design area and column; with the card gone `canvas` is empty and
// the card's buttons are cleared, so the framework's preview passes draw
// nothing, and generate_image only hands back the result held in its render
// snapshot: it never generates and never runs a handler.
//
// Threads: everything but generate_image and the presenter's workers runs on
// the UI thread, inside the button handlers. A generation and the writing of
// a save run on the shared worker pool and come back through the module's
// ui_after by a route the module closes when it goes.
#include <memory>

#include "tools/dual_layer/core/phantom_qr_presenter.hpp"
#include "tools/dual_layer/phantom_qr/page/phantom_qr_page.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/picture_pick.hpp"
#include "tools/framework/ui_route.hpp"

namespace kelvora::phantom_qr {

class PhantomQRModule : public tools::BaseAlgorithmModule {
 public:
  // `services`: the presenter's encoder, reader, image opener, clock and save
  // folder (defaults where empty); the dialogs are always the window's.
  PhantomQRModule(const std::string& design_parent, const std::string& function_parent,
                  tools::ModuleHostWindow& window, dual_layer::PhantomQrServices services = {});
  ~PhantomQRModule() override;

  // The module host's factory for the key "phantom_qr".
  static tools::ModuleFactory factory();
  // After the framework has built the interface (create<T> then this).
  void finish_construction();

  void create_controls() override;
  std::string get_title() const override;
  std::string get_description() const override;
  // The result held in the snapshot (nothing before the first generation).
  imaging::ImagePtr generate_image(const tools::RenderSnapshot& snapshot) override;
  std::any capture_render_state() override;
  // The presenter and the page go before the frames do.
  void release_tool_resources() override;

  // ✨ 自动统一尺寸（居中对齐）: written into the configuration; the generation
  // fits the code to the background either way.
  void on_auto_resize_changed(bool on);

  dual_layer::PhantomQrPresenter* presenter() const { return presenter_.get(); }
  PhantomQrPage* page() const { return page_.get(); }

 private:
  std::shared_ptr<tools::UiRoute> route_;
  dual_layer::PhantomQrServices services_;
  // The presenter's picked pictures (declared before it: it outlives the presenter).
  std::unique_ptr<tools::PictureLoader> picture_loader_;
  std::unique_ptr<PhantomQrPage> page_;
  std::unique_ptr<dual_layer::PhantomQrPresenter> presenter_;
};

}  // namespace kelvora::phantom_qr

#pragma once
// The dual-background module ("🎭 双背景图像"): two uploaded pictures, one
// meant for a white page and one for a black page, made into one grey-plus-
// alpha picture, previewed three ways and saved. The module host knows no key
// for it; its factory exists for whoever hosts it.
//
// Three layers: the headless presenter (dual_layer/core: uploads, the
// debounced and pooled generation, save, clear), this module (the framework's
// life cycle and the routes to the UI thread) and the page (page/: the
// widgets). The tool removes the framework's preview card and control panel,
// so the framework's preview passes have no canvas to draw on.
//
// Threads: the handlers run on the UI thread. A debounced press runs through
// the module's ui_after; the generation runs on the shared worker pool on
// pictures taken on the UI thread, and its outcome returns through ui_after,
// which does nothing once the module is destroyed (the presenter's own
// liveness guards it as well). generate_image reads only its snapshot.
#include <memory>

#include "tools/dual_layer/core/phantom_tank_presenter.hpp"
#include "tools/dual_layer/phantom_tank/page/phantom_tank_page.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/picture_pick.hpp"
#include "tools/framework/ui_route.hpp"

namespace kelvora::phantom_tank {

// What a render snapshot holds of the module: the pictures, taken on the UI thread.
struct PhantomTankRenderState {
  imaging::ImagePtr result;
  imaging::ImagePtr light;
  imaging::ImagePtr dark;
};

class PhantomTankModule : public tools::BaseAlgorithmModule {
 public:
  // `services`: the presenter's image opener, clock, pool and UI routes
  // (the module's own where empty); the dialogs are always the window's.
  PhantomTankModule(const std::string& design_parent, const std::string& function_parent,
                    tools::ModuleHostWindow& window, dual_layer::PhantomTankServices services = {});
  ~PhantomTankModule() override;

  // A factory for a host that offers the module (the application's host does not).
  static tools::ModuleFactory factory();
  void finish_construction();

  void create_controls() override;
  std::string get_title() const override;
  std::string get_description() const override;
  // The held result; without one, with both pictures, a generation from the
  // snapshot's pictures (no widget touched); otherwise nothing.
  imaging::ImagePtr generate_image(const tools::RenderSnapshot& snapshot) override;
  std::any capture_render_state() override;
  void release_tool_resources() override;

  // Forgets the three pictures (the previews keep what they show).
  void cleanup();
  // Name, version and the formats read and written.
  tools::Json get_module_info() const;

  dual_layer::PhantomTankPresenter* presenter() const { return presenter_.get(); }
  PhantomTankPage* page() const { return page_.get(); }

 private:
  // The way from a worker to the module's ui_after, closed when the module goes.
  std::shared_ptr<tools::UiRoute> route_;
  dual_layer::PhantomTankServices services_;
  // The presenter's picked pictures (declared before it: it outlives the presenter).
  std::unique_ptr<tools::PictureLoader> picture_loader_;
  std::unique_ptr<PhantomTankPage> page_;
  std::unique_ptr<dual_layer::PhantomTankPresenter> presenter_;
};

}  // namespace kelvora::phantom_tank

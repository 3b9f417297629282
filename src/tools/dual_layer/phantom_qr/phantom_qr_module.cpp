/*
 * Joins the page, the presenter and the picture loader into one hosted module. create_controls
 * builds the page with commands that lead to the presenter, then completes the services and
 * creates the presenter on that page. Finished work returns to the UI thread through route_.
 * Rendering runs no algorithm here: the presenter's current result is captured as the render state
 * and handed back as the image. Teardown follows the opposite direction, with the route closed
 * first.
 */
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"

#include "services/text/compliance_copy.hpp"
#include "services/logging/logger.hpp"
#include "tools/dual_layer/module_pictures.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::phantom_qr {

namespace th = kelvora::ui::themed;

PhantomQRModule::PhantomQRModule(const std::string& design_parent, const std::string& function_parent,
                                 tools::ModuleHostWindow& window, dual_layer::PhantomQrServices services)
    : BaseAlgorithmModule(design_parent, function_parent, window), services_(std::move(services)) {
  config.replace(tools::Json{{"auto_resize", true},
                               {"preview_size", {dual_layer::kSourcePreviewSide, dual_layer::kSourcePreviewSide}}});
  // The dialogs are always the host window's, even if the caller supplied others; the save folder
  // is only filled in when it was left empty.
  services_.dialogs = &window.dialogs();
  if (!services_.save_folder) services_.save_folder = [] { return tools::desktop_folder(); };
}

// The route is null if create_controls returned early, and may already have been closed by
// release_tool_resources.
PhantomQRModule::~PhantomQRModule() {
  if (route_) route_->close();
}

tools::ModuleFactory PhantomQRModule::factory() {
  return [](const std::string& design, const std::string& function,
            tools::ModuleHostWindow& window) -> std::shared_ptr<tools::HostedModule> {
    auto m = BaseAlgorithmModule::create<PhantomQRModule>(design, function, window);
    m->finish_construction();
    return m;
  };
}

void PhantomQRModule::finish_construction() {
  services::log_module_action("初始化", "双层视觉图模块", "模块创建完成");
}

std::string PhantomQRModule::get_title() const { return "🎭 " + std::string(services::DUAL_LAYER_VISUAL); }

std::string PhantomQRModule::get_description() const { return "生成双层视觉效果，在不同背景下显示不同内容"; }

void PhantomQRModule::create_controls() {
  clear_framework_areas();
  if (!design_frame || !function_frame) return;
  // This needs the module to be owned by a shared_ptr, as the factory makes it. Otherwise the weak
  // pointer stays empty and every control silently does nothing.
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  // Every control acts through the presenter, which exists from here on.
  auto act = [this, weak](void (dual_layer::PhantomQrPresenter::*handler)()) {
    // Locking keeps the module alive for the length of the call. The presenter is tested at each
    // press because the page exists before it and can outlast it briefly during release.
    return [this, weak, handler] {
      auto self = weak.lock();
      if (!self || destroyed() || !presenter_) return;
      (presenter_.get()->*handler)();
    };
  };
  PageCommands commands;
  commands.generate_qr = act(&dual_layer::PhantomQrPresenter::generate_qr);
  commands.upload_background = act(&dual_layer::PhantomQrPresenter::upload_background);
  commands.upload_qr = act(&dual_layer::PhantomQrPresenter::upload_qr);
  commands.generate_phantom_qr = act(&dual_layer::PhantomQrPresenter::generate_phantom_qr);
  commands.save_result = act(&dual_layer::PhantomQrPresenter::save_result);
  commands.clear = act(&dual_layer::PhantomQrPresenter::clear);
  commands.content_changed = act(&dual_layer::PhantomQrPresenter::on_qr_content_changed);
  commands.auto_resize_changed = [this, weak](bool on) {
    if (auto self = weak.lock(); self && !destroyed()) on_auto_resize_changed(on);
  };
  commands.status_bar = [this, weak](const std::string& text) {
    if (auto self = weak.lock(); self && !destroyed()) get_main_window().update_status(text);
  };
  page_ = std::make_unique<PhantomQrPage>(*design_frame, *function_frame, std::move(commands));
  control_panel = page_->widgets().column;
  // A worker hands its outcome to the module's ui_after through a route the
  // module closes when it goes; it never holds the module itself.
  if (!route_) route_ = tools::UiRoute::open(*this);
  if (!services_.to_ui) services_.to_ui = [route = route_](std::function<void()> fn) { route->post(std::move(fn)); };
  // The loader service goes into this copy only, so services_ never keeps a function that refers
  // to a loader already released.
  dual_layer::PhantomQrServices services = services_;
  if (!services.load_picture) {
    if (!picture_loader_) picture_loader_ = std::make_unique<tools::PictureLoader>(*this, dual_layer::kPhantomQrLoadTaskId);
    services.load_picture = dual_layer::load_through(*picture_loader_, services.submit);
  }
  presenter_ = std::make_unique<dual_layer::PhantomQrPresenter>(*page_, std::move(services));
}

imaging::ImagePtr PhantomQRModule::generate_image(const tools::RenderSnapshot& snapshot) {
  // The type asked for must be exactly the one capture_render_state stores. With no such state the
  // result is a null image.
  const auto* held = snapshot.state<imaging::ImagePtr>();
  return held ? *held : nullptr;
}

std::any PhantomQRModule::capture_render_state() {
  return presenter_ ? presenter_->result_image() : imaging::ImagePtr();
}

void PhantomQRModule::release_tool_resources() {
  // With the route closed first, late outcomes find no way in. The presenter then goes before the
  // loader and the page, since it was given references to both.
  if (route_) route_->close();
  presenter_.reset();
  picture_loader_.reset();
  page_.reset();
}

void PhantomQRModule::on_auto_resize_changed(bool on) { config.set("auto_resize", on); }

}  // namespace kelvora::phantom_qr

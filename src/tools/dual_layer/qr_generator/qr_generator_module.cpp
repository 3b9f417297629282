/*
 * Connects the QR generator's page and presenter to the module framework. create_controls clears
 * the framework's own areas, builds the page, then builds the presenter on top of it; a button
 * press goes from the page through a guarded command to the presenter, which answers on the page.
 * For rendering, capture_render_state takes the presenter's result into the snapshot and
 * generate_image only reads it back, so no render reaches into the live presenter.
 */
#include "tools/dual_layer/qr_generator/qr_generator_module.hpp"

#include "services/logging/logger.hpp"
#include "tools/dual_layer/module_pictures.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::qr_generator {

QRGeneratorModule::QRGeneratorModule(const std::string& design_parent, const std::string& function_parent,
                                     tools::ModuleHostWindow& window, dual_layer::QrGeneratorServices services)
    : BaseAlgorithmModule(design_parent, function_parent, window), services_(std::move(services)) {
  services_.dialogs = &window.dialogs();
}

QRGeneratorModule::~QRGeneratorModule() {
  if (route_) route_->close();
}

tools::ModuleFactory QRGeneratorModule::factory() {
  return [](const std::string& design, const std::string& function,
            tools::ModuleHostWindow& window) -> std::shared_ptr<tools::HostedModule> {
    auto m = BaseAlgorithmModule::create<QRGeneratorModule>(design, function, window);
    m->finish_construction();
    return m;
  };
}

void QRGeneratorModule::finish_construction() { services::log_module_action("初始化", "二维码生成", "模块创建完成"); }

std::string QRGeneratorModule::get_title() const { return "📱 二维码生成"; }

std::string QRGeneratorModule::get_description() const { return "生成二维码并显示在暗色背景图上"; }

void QRGeneratorModule::create_controls() {
  clear_framework_areas();
  if (!design_frame || !function_frame) return;
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  // Every control acts through the presenter, which exists from here on.
  auto act = [this, weak](void (dual_layer::QrGeneratorPresenter::*handler)()) {
    // The presenter is looked up at press time, not captured, so commands made before it exists
    // still work, and a press after teardown does nothing.
    return [this, weak, handler] {
      auto self = weak.lock();
      if (!self || destroyed() || !presenter_) return;
      (presenter_.get()->*handler)();
    };
  };
  QrGeneratorCommands commands;
  commands.upload_background = act(&dual_layer::QrGeneratorPresenter::upload_background);
  commands.generate_qr = act(&dual_layer::QrGeneratorPresenter::generate_qr);
  commands.export_result = act(&dual_layer::QrGeneratorPresenter::export_result);
  page_ = std::make_unique<QrGeneratorPage>(*design_frame, *function_frame, std::move(commands));
  control_panel = page_->widgets().column;
  // A worker hands its outcome to the module's ui_after through a route the
  // module closes when it goes; it never holds the module itself.
  if (route_) route_->close();
  route_ = tools::UiRoute::open(*this);
  // Work on a copy: services given to the constructor win, and services_ stays as it was for a
  // later rebuild.
  dual_layer::QrGeneratorServices services = services_;
  if (!services.to_ui) services.to_ui = [route = route_](std::function<void()> fn) { route->post(std::move(fn)); };
  if (!services.load_picture) {
    // The loader is kept when the controls are built again.
    if (!picture_loader_)
      picture_loader_ = std::make_unique<tools::PictureLoader>(*this, dual_layer::kQrGeneratorLoadTaskId);
    services.load_picture = dual_layer::load_through(*picture_loader_, services.submit);
  }
  presenter_ = std::make_unique<dual_layer::QrGeneratorPresenter>(*page_, std::move(services));
}

imaging::ImagePtr QRGeneratorModule::generate_image(const tools::RenderSnapshot& snapshot) {
  const auto* held = snapshot.state<imaging::ImagePtr>();
  // A snapshot without an image pointer gives null, as does one taken before the first generation.
  return held ? *held : nullptr;
}

std::any QRGeneratorModule::capture_render_state() {
  return presenter_ ? presenter_->result_image() : imaging::ImagePtr();
}

void QRGeneratorModule::release_tool_resources() {
  // Close the route first so that late worker results are dropped, then release the presenter
  // before the loader and the page it uses.
  if (route_) route_->close();
  presenter_.reset();
  picture_loader_.reset();
  page_.reset();
}

}  // namespace kelvora::qr_generator

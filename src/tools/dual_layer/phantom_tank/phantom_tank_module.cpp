/*
 * Ties the dual-background presenter and page to the framework's module life cycle.
 * create_controls replaces the framework's areas, sets up the ways back to the UI thread, then
 * builds the page and, on top of it, the presenter. Button presses go from the page through
 * guarded callbacks to the presenter, while worker outcomes return through route_. Rendering works
 * apart from both: capture_render_state copies the picture pointers into a snapshot and
 * generate_image works from that. release_tool_resources takes everything down in the opposite
 * direction, closing the route first.
 */
#include "tools/dual_layer/phantom_tank/phantom_tank_module.hpp"

#include "services/text/compliance_copy.hpp"
#include "services/logging/logger.hpp"
#include "tools/dual_layer/module_pictures.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::phantom_tank {

PhantomTankModule::PhantomTankModule(const std::string& design_parent, const std::string& function_parent,
                                     tools::ModuleHostWindow& window, dual_layer::PhantomTankServices services)
    : BaseAlgorithmModule(design_parent, function_parent, window), services_(std::move(services)) {
  config.replace(tools::Json{
      {"auto_resize", true},
      {"preview_size", {dual_layer::kTankInputPreviewSide, dual_layer::kTankInputPreviewSide}}});
  // Overwrites any dialogs the caller supplied, whereas the save folder is filled in only when the
  // caller left it empty.
  services_.dialogs = &window.dialogs();
  if (!services_.save_folder) services_.save_folder = [] { return tools::desktop_folder(); };
}

// Covers a module that goes without release_tool_resources having run. route_ is still null if
// create_controls never got as far as opening it.
PhantomTankModule::~PhantomTankModule() {
  if (route_) route_->close();
}

tools::ModuleFactory PhantomTankModule::factory() {
  return [](const std::string& design, const std::string& function,
            tools::ModuleHostWindow& window) -> std::shared_ptr<tools::HostedModule> {
    // Two steps: the object is made through create, which hands back shared ownership, and only
    // then finished. create_controls depends on that ownership, since it calls weak_from_this().
    auto m = BaseAlgorithmModule::create<PhantomTankModule>(design, function, window);
    m->finish_construction();
    return m;
  };
}

void PhantomTankModule::finish_construction() {
  services::log_module_action("初始化", dual_layer::kPhantomTankLogTag, "模块创建完成");
}

std::string PhantomTankModule::get_title() const { return "🎭 " + std::string(services::DUAL_BACKGROUND_IMAGE); }

std::string PhantomTankModule::get_description() const { return "生成双图层视觉效果，在不同背景下显示不同图片"; }

void PhantomTankModule::create_controls() {
  clear_framework_areas();
  // Without both frames there is nothing to build on. page_ and presenter_ then stay null, which
  // is why the other methods test presenter_ before using it.
  if (!design_frame || !function_frame) return;
  // The callbacks hold a weak pointer, so a button or a timer does not keep the module alive.
  // alive() yields null both when the object is gone and when it still exists but is already
  // marked destroyed.
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  auto alive = [weak]() -> std::shared_ptr<PhantomTankModule> {
    auto self = std::static_pointer_cast<PhantomTankModule>(weak.lock());
    return self && !self->destroyed() ? self : nullptr;
  };
  // The debounced press and the worker's outcome reach the UI thread through
  // ui_after, which drops them once the module is destroyed.
  if (!services_.scheduler) {
    services_.scheduler = std::make_shared<services::CallbackScheduler>();
    services_.scheduler->set_ui_scheduler(
        [alive](std::function<void()> fn, int ms) -> std::optional<std::string> {
          auto self = alive();
          return self ? self->ui_after(ms, std::move(fn)) : std::nullopt;
        },
        [alive](const std::string& id) {
          if (auto self = alive()) self->ui_cancel(id);
        });
  }
  // A worker never takes a reference to the module (the last one let go
  // there would destroy it off the UI thread): it hands the outcome to the
  // module's ui_after through a route that the module closes when it is
  // destroyed, so the call either reaches a standing module or nothing.
  route_ = tools::UiRoute::open(*this);
  // The lambda owns a share of the route, not of the module, so posting remains possible after the
  // module has gone and the closed route drops the call.
  if (!services_.to_ui) services_.to_ui = [route = route_](std::function<void()> fn) { route->post(std::move(fn)); };

  // Turns a presenter method into a button callback. presenter_ is looked up at the press, as it
  // does not exist yet when the commands are made and is null again after release.
  auto act = [this, alive](void (dual_layer::PhantomTankPresenter::*handler)()) {
    return [this, alive, handler] {
      if (!alive() || !presenter_) return;
      (presenter_.get()->*handler)();
    };
  };
  PhantomTankCommands commands;
  commands.upload_light = act(&dual_layer::PhantomTankPresenter::upload_light);
  commands.upload_dark = act(&dual_layer::PhantomTankPresenter::upload_dark);
  commands.generate = act(&dual_layer::PhantomTankPresenter::press_generate);
  commands.save = act(&dual_layer::PhantomTankPresenter::save_result);
  commands.clear = act(&dual_layer::PhantomTankPresenter::clear);
  commands.auto_resize_changed = [this, alive](bool on) {
    if (alive()) config.set("auto_resize", on);
  };
  commands.status_bar = [this, alive](const std::string& text) {
    if (alive()) get_main_window().update_status(text);
  };
  page_ = std::make_unique<PhantomTankPage>(*design_frame, *function_frame, std::move(commands));
  control_panel = page_->widgets().column;
  // Works on a copy because the presenter takes its services by move and load_picture may be
  // filled in below. services_ stays as configured, so another create_controls can start from it.
  dual_layer::PhantomTankServices services = services_;
  if (!services.load_picture) {
    if (!picture_loader_)
      picture_loader_ = std::make_unique<tools::PictureLoader>(*this, dual_layer::kPhantomTankLoadTaskId);
    services.load_picture = dual_layer::load_through(*picture_loader_, services.submit);
  }
  // Last, because the presenter is given a reference to the page and may need the loader, so both
  // must already exist.
  presenter_ = std::make_unique<dual_layer::PhantomTankPresenter>(*page_, std::move(services));
}

imaging::ImagePtr PhantomTankModule::generate_image(const tools::RenderSnapshot& snapshot) {
  const auto* held = snapshot.state<PhantomTankRenderState>();
  if (!held) return nullptr;
  if (held->result) return held->result;
  if (!held->light || !held->dark) return nullptr;
  auto outcome = dual_layer::compute_phantom_tank(*held->light, *held->dark);
  return outcome.result;
}

// Before the controls are built or after release the state is empty; generate_image then finds no
// result and no inputs and returns nullptr.
std::any PhantomTankModule::capture_render_state() {
  if (!presenter_) return PhantomTankRenderState{};
  return PhantomTankRenderState{presenter_->result_image(), presenter_->light_image(), presenter_->dark_image()};
}

// Order matters: the closed route stops worker outcomes from coming in, then the presenter goes
// before the loader and the page it works with.
void PhantomTankModule::release_tool_resources() {
  if (route_) route_->close();
  presenter_.reset();
  picture_loader_.reset();
  page_.reset();
}

void PhantomTankModule::cleanup() {
  if (presenter_) presenter_->forget_pictures();
}

tools::Json PhantomTankModule::get_module_info() const {
  return tools::Json{{"name", "phantom_tank"},
                       {"version", "1.0.0"},
                       {"description", get_description()},
                       {"supported_formats",
                        {{"input", {"PNG", "JPEG", "BMP", "GIF", "TIFF"}}, {"output", {"PNG", "JPEG"}}}}};
}

}  // namespace kelvora::phantom_tank

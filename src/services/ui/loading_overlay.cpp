/*
 * Keeps one loading overlay over a parent widget and leaves the frame itself to a
 * LoadingOverlayManager built for each creation. A copy of the frame's path marks the overlay as
 * present; hiding clears it so that the next creation can go ahead. Either the caller or a named
 * timer ends the overlay, and teardown hides it before the timers are shut down.
 */
#include "services/ui/loading_overlay.hpp"

#include "services/logging/service_console.hpp"
#include "ui/tk/timer_host.hpp"

namespace kelvora::services {

LoadingOverlayController::LoadingOverlayController(ui::tk::Tk& tk, std::string parent, OverlayOptions options)
    : tk_(tk), parent_(std::move(parent)), options_(std::move(options)) {
  // Filled in before options_ is passed on to the overlay manager, so both run their timers on the
  // same host.
  if (!options_.timers) options_.timers = std::make_shared<ui::tk::TkTimerHost>(tk);
  timer_manager_ = std::make_unique<SafeTimerManager>(options_.timers);
}

LoadingOverlayController::~LoadingOverlayController() = default;

void LoadingOverlayController::create_overlay(int timeout_ms) {
  if (is_created_ || !overlay_.empty()) {
    console_print("[WARNING] 加载遮罩已存在，跳过创建");
    return;
  }
  console_print("[DEBUG] 开始创建加载遮罩...");
  is_created_ = true;
  overlay_manager_ = create_safe_loading_overlay(tk_, parent_, options_);
  overlay_manager_->create_overlay(3000);
  if (overlay_manager_->overlay().empty()) {
    console_print("[ERROR] 创建加载遮罩失败: overlay frame not built");
    // Takes back the flag set before the build; otherwise the guard at the top would refuse a
    // later attempt.
    is_created_ = false;
    return;
  }
  overlay_ = overlay_manager_->overlay();
  console_print("[DEBUG] 使用安全事件处理器创建遮罩");
  if (timeout_ms > 0) timer_manager_->schedule_once("auto_hide_overlay", timeout_ms, [this] { hide_overlay(); });
}

void LoadingOverlayController::hide_overlay() {
  if (is_hiding_ || overlay_.empty()) return;
  console_print("[DEBUG] 开始隐藏加载遮罩...");
  is_hiding_ = true;
  // Cancelled before the frame goes, so a hide by hand leaves no timeout that could later hit a
  // newer overlay.
  timer_manager_->cancel_timer("auto_hide_overlay");
  if (overlay_manager_) overlay_manager_->hide_overlay();
  overlay_.clear();
  is_created_ = false;
  is_hiding_ = false;
  (void)tk_.call({"focus", parent_});
  console_print("[DEBUG] 加载遮罩已隐藏");
}

void LoadingOverlayController::destroy() {
  if (!overlay_.empty()) hide_overlay();
  timer_manager_->destroy();
  console_print("[DEBUG] 加载遮罩控制器已销毁");
}

std::unique_ptr<LoadingOverlayController> create_loading_controller(ui::tk::Tk& tk, const std::string& parent,
                                                                    OverlayOptions options) {
  return std::make_unique<LoadingOverlayController>(tk, parent, std::move(options));
}

}  // namespace kelvora::services

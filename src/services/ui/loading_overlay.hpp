#pragma once
// Shows at most one loading overlay at a time over a parent widget and hides
// it on request or after a timeout. UI thread only.
#include <memory>
#include <string>

#include "services/threads/timer_manager.hpp"
#include "services/ui/safe_event_handler.hpp"

namespace kelvora::services {

class LoadingOverlayController {
 public:
  LoadingOverlayController(ui::tk::Tk& tk, std::string parent, OverlayOptions options = {});
  ~LoadingOverlayController();
  LoadingOverlayController(const LoadingOverlayController&) = delete;
  LoadingOverlayController& operator=(const LoadingOverlayController&) = delete;

  // The controller's timeout (the main window passes 1500); the overlay's
  // own auto-hide stays at its 3000 ms. 0: no controller auto-hide.
  void create_overlay(int timeout_ms = 2000);
  void hide_overlay();
  void destroy();

  const std::string& overlay() const { return overlay_; }
  bool is_created() const { return is_created_; }
  bool is_hiding() const { return is_hiding_; }
  SafeTimerManager& timer_manager() { return *timer_manager_; }
  LoadingOverlayManager* overlay_manager() { return overlay_manager_.get(); }

 private:
  ui::tk::Tk& tk_;
  std::string parent_;
  OverlayOptions options_;
  std::unique_ptr<SafeTimerManager> timer_manager_;
  std::string overlay_;
  bool is_created_ = false;
  bool is_hiding_ = false;
  std::shared_ptr<LoadingOverlayManager> overlay_manager_;
};

std::unique_ptr<LoadingOverlayController> create_loading_controller(ui::tk::Tk& tk, const std::string& parent,
                                                                    OverlayOptions options = {});

}  // namespace kelvora::services

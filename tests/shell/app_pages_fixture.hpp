#pragma once
// The whole application at the size it picks for the screen it is on, with
// its real updates side offline (announcement strip, about page, feedback
// form; every server a closed port of 127.0.0.1), for tests that walk every
// tool page of the sidebar as a user opens them.
#include <memory>
#include <string>
#include <vector>

#include "services/threads/async_processor.hpp"
#include "shell/app_road_fixture.hpp"
#include "shell/offline_update_services.hpp"
#include "support/event_loop_wait.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/themed/basic.hpp"

namespace kelvora::testing {

// The tool pages of the sidebar, in its order.
inline const std::vector<std::string>& sidebar_pages() {
  static const std::vector<std::string> pages = {"raster_interference", "text_fragment_mosaic", "text_3d_renderer",
                                                 "free_puzzle",         "phantom_qr",           "background_removal"};
  return pages;
}

class AppPagesTest : public AppRoadTest {
 protected:
  void TearDown() override {
    offline_ = {};
    AppRoadTest::TearDown();
  }

  // The application at the size it picks for the screen it is on, with its
  // real announcement strip, about page and feedback form (no network).
  void start_on_screen() {
    offline_ = make_offline_updates(dir_.path());
    start([this](shell::MainWindowOptions& o) {
      o.screen_size = nullptr;
      o.updates = offline_.updates;
    });
    // The fixture's fixed test size replaced by what the window picks itself.
    auto [w, h] = window_->compute_initial_window_size();
    tk().run({"wm", "geometry", ".", std::to_string(w) + "x" + std::to_string(h) + "+0+0"});
    settle();
  }

  // The pool idle, the window's resize handled, the tool's deferred controls
  // built, its timers run (the collage draws its canvas from one), and what
  // that queued run: the page as a user sees it.
  void settle() {
    auto tool = std::dynamic_pointer_cast<tools::BaseAlgorithmModule>(window_->current_module());
    pump_until(
        [&] {
          return services::async_processor().get_stats().pending_tasks == 0 && !window_->resize_timer &&
                 (!tool || (!tool->deferred_build_pending() && tool->pending_slots().empty()));
        },
        20.0);
    run_due_events(tk());
    tk().update();
  }

  // The page of `key` opened from the sidebar (kept when it is shown already).
  void open_page(const std::string& key) {
    ui::themed::Button* nav = nav_button(key);
    ASSERT_NE(nav, nullptr) << key;
    if (window_->current_module_name() != key) {
      click(nav);
      ASSERT_TRUE(pump_until([&] { return window_->current_module_name() == key; }, 60.0)) << key;
    }
    settle();
  }

  // Through the appearance menu's own handler, as the sidebar's menu runs it.
  void set_appearance(const char* label) {
    window_->change_appearance_mode_event(label);
    settle();
  }

  OfflineUpdates offline_;
};

}  // namespace kelvora::testing

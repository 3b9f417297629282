// The feedback history in the whole application under Xvfb when the service
// server cannot be reached or none is set: the dialog's status line says so
// in one Chinese sentence (never libcurl's text, never a refused bare path),
// on as many lines as it needs inside the dialog. No test leaves the machine:
// the server is a closed port on 127.0.0.1.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "services/updates/feedback_client.hpp"
#include "services/net/network_failure.hpp"
#include "services/updates/update_service.hpp"
#include "shell/app_road_fixture.hpp"
#include "shell/offline_update_services.hpp"
#include "shell/update_screens.hpp"
#include "support/loopback_server.hpp"
#include "support/tk_click.hpp"
#include "ui/themed/basic.hpp"

namespace kelvora::testing {
namespace {

class FeedbackOfflineTest : public AppRoadTest {
 protected:
  void TearDown() override {
    updates_.reset();
    AppRoadTest::TearDown();
  }

  void start_app() {
    auto offline = make_offline_updates(dir_.path(), [this] { return base_; });
    feedback_ = offline.feedback;
    feedback_->store_feedback_user_token("tok-1");
    updates_ = offline.updates;
    start([&](shell::MainWindowOptions& w) { w.updates = updates_; });
  }

  // "💬 意见反馈", then its history; the status line once the answer came.
  std::string open_history() {
    click(window_->sidebar_button("btn_feedback"));
    EXPECT_TRUE(pump_until([&] { return updates_->feedback_widgets().title.get() != nullptr; }));
    auto* history = window_->dialog_button("_feedback_history_button");
    EXPECT_NE(history, nullptr);
    if (!history) return "";
    click_when_viewable(tk(), history->path());
    EXPECT_TRUE(pump_until(
        [&] {
          auto* s = updates_->feedback_widgets().history_status.get();
          return s && text_of(s) != "正在加载反馈记录...";
        },
        30.0));
    return text_of(updates_->feedback_widgets().history_status.get());
  }

  void expect_whole_inside_its_dialog() {
    auto* status = updates_->feedback_widgets().history_status.get();
    ASSERT_NE(status, nullptr);
    tk().update_idletasks();
    const int asked = std::stoi(tk().run({"winfo", "reqwidth", status->path()}));
    const int room = std::stoi(tk().run({"winfo", "width", status->parent()->path()}));
    EXPECT_LE(asked, room) << text_of(status);
  }

  // Our callbacks standing in Tcl, pending timers left aside (a poll may be
  // waiting or not at any moment).
  int standing_callbacks() {
    return std::stoi(tk().run({"eval", R"TCL(
      set n [llength [info commands ::kelvora_cb*]]
      foreach id [after info] {
        if {[string match *kelvora_cb* [lindex [after info $id] 0]]} { incr n -1 }
      }
      set n)TCL"}));
  }

  // The form, its history, and the history closed as the window manager
  // closes a window.
  void open_and_close_both() {
    open_history();
    const std::string dialog = window_->active_dialog();
    ASSERT_FALSE(dialog.empty());
    tk().run({"eval", "eval [wm protocol " + dialog + " WM_DELETE_WINDOW]"});
    ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
    tk().update();
  }

  std::string base_ = unreachable_service_address();
  std::shared_ptr<services::FeedbackClient> feedback_;
  std::shared_ptr<shell::ShellUpdateServices> updates_;
};

TEST_F(FeedbackOfflineTest, TheHistorySaysInOneSentenceThatTheServerIsUnreachableOrNotSet) {
  start_app();
  EXPECT_EQ(open_history(), "加载反馈记录失败。\n\n" +
                                services::network_failure_text(services::NetworkFailure::Unreachable));
  expect_whole_inside_its_dialog();
  window_->close_active_dialog();

  base_.clear();  // no server set
  EXPECT_EQ(open_history(), "加载反馈记录失败。\n\n" +
                                services::network_failure_text(services::NetworkFailure::NotConfigured));
  expect_whole_inside_its_dialog();
}

// A long session opens the dialogs again and again: each one takes its
// callbacks (its close command, its buttons' hover bindings) with it.
TEST_F(FeedbackOfflineTest, OpeningAndClosingTheDialogsLeavesNoCallbacksBehind) {
  start_app();
  // The window's own delayed start-up steps add theirs first.
  ASSERT_TRUE(pump_until([&] { return window_->startup_settled(); }, 30));
  open_and_close_both();
  const int after_first = standing_callbacks();
  for (int i = 0; i < 4; ++i) open_and_close_both();
  EXPECT_EQ(standing_callbacks(), after_first);
}

}  // namespace
}  // namespace kelvora::testing

/*
 * Runs the window's announcement strip, the update dot on the about button, the version block of
 * the about page and the forced-update dialog. Fetches run as background tasks; version results
 * return to the UI thread through after(), while the fallback announcement waits in a box that the
 * UI thread polls. The window is kept as a weak pointer and locked again at each hop, so a late
 * result for a closed window is dropped. bind() has to come before work that needs the window link
 * or the command scope. The update remembered in badge_ serves both the dot and the about page.
 */
#include "shell/update_screens.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/version.hpp"
#include "services/threads/async_processor.hpp"
#include "services/logging/logger.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/appearance/ui_theme.hpp"
#include "services/net/url_policy.hpp"
#include "shell/announce_bar.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/modal.hpp"

namespace kelvora::shell {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using services::AboutVersionInfo;
using services::AnnounceResult;
using services::VersionInfo;
using ui::tk::Word;

namespace {
constexpr const char* kTag = "主窗口";
constexpr const char* kForcedFallbackText = "检测到可用的新版本，必须更新后才能继续使用。";
std::atomic<int> task_counter{0};

// The counter is shared by all names, so no two ids are alike: "VersionHintCheck#1" may be
// followed by "AboutVersionCheck#2".
std::string task_id(const char* name) { return std::string(name) + "#" + std::to_string(++task_counter); }

// Returns whether the task was accepted; an exception while starting it counts as a refusal, so
// callers have one failure path. Exceptions inside the work are swallowed, so work that must
// report a failure has to deliver it itself. The stop event is not looked at: once started, the
// work runs to its end.
bool start_task(const char* name, std::function<void()> work) {
  try {
    return services::background_manager().start_background_task(
        task_id(name), [work = std::move(work)](const services::StopEvent&) {
          try {
            work();
          } catch (...) {
          }
        });
  } catch (...) {
    return false;
  }
}

// A missing key, a null and a value that is not a string all read as empty, so a version sent as
// the number 3 is treated as absent.
std::string text_of(const VersionInfo& info, const char* key) {
  auto it = info.find(key);
  if (it == info.end() || it->is_null()) return "";
  if (it->is_string()) return services::trim_text(it->get<std::string>());
  return "";
}

bool flag_of(const VersionInfo& info, const char* key) {
  auto it = info.find(key);
  return it != info.end() && it->is_boolean() && it->get<bool>();
}

// Each colour is a light and dark pair. Other statuses, among them the "info" used while a check
// is running, fall through to grey.
th::Color status_color(const std::string& status) {
  if (status == "new") return th::Color("#16A34A", "#22C55E");
  if (status == "success") return th::Color(std::string(tok::PRIMARY.light), "#34D399");
  if (status == "error") return th::Color(std::string(tok::DANGER.light), std::string(tok::DANGER.dark));
  return th::Color("#6B7280", "#9CA3AF");
}

// Paths are kept as strings and can outlive their widgets, so they are checked here before use. An
// empty path is answered without asking Tk, and a Tcl error counts as "does not exist".
bool exists(ui::tk::Tk& tk, const std::string& path) {
  try {
    return !path.empty() && tk.run({"winfo", "exists", path}) == "1";
  } catch (...) {
    return false;
  }
}
}  // namespace

// What the start-up check of the service client sees of the window.
class ShellUpdateServices::WindowLink final : public services::UpdateWindow {
 public:
  // Both pointers are weak. The owner itself keeps this link in link_, so a strong pointer back
  // would form a cycle that frees neither.
  WindowLink(std::weak_ptr<MainWindow> window, std::weak_ptr<ShellUpdateServices> owner)
      : window_(std::move(window)), owner_(std::move(owner)) {}
  // True means the call was scheduled, not that it has run. False means it will not run: the
  // window is gone or closing, or no timer could be made.
  bool post_to_ui(std::function<void()> fn) override {
    auto w = window_.lock();
    if (!w || w->is_closing()) return false;
    return w->after(0, std::move(fn)).has_value();
  }
  // No window check here: the badge state is worth keeping without a window, and
  // set_about_update_badge tests for one before it touches widgets.
  void apply_optional_update_badge(const VersionInfo& info, bool success, bool preserve) override {
    if (auto o = owner_.lock()) o->apply_optional_update_badge(info, success, preserve);
  }
  void force_update(const VersionInfo& info) override {
    auto o = owner_.lock();
    auto w = window_.lock();
    if (o && w && !w->is_closing()) o->force_update(*w, info);
  }

 private:
  std::weak_ptr<MainWindow> window_;
  std::weak_ptr<ShellUpdateServices> owner_;
};

// The fallback line's one-slot hand-over: the fetch thread puts its result,
// the UI thread takes it once; a result put after that is dropped.
struct ShellUpdateServices::FallbackBox {
  // Owns what it points to. Every access is an exchange, so exactly one side ends up with the
  // pointer and frees it.
  std::atomic<AnnounceResult*> slot{nullptr};
  // Set after put(), so a poll that reads true also finds the slot filled.
  std::atomic<bool> done{false};
  // Frees a result that arrived after the last poll and was never taken.
  ~FallbackBox() { delete slot.exchange(nullptr); }
  void put(AnnounceResult r) { delete slot.exchange(new AnnounceResult(std::move(r))); }
  // Empties the slot: a second take without a new put gives nullopt.
  std::optional<AnnounceResult> take() {
    std::unique_ptr<AnnounceResult> r(slot.exchange(nullptr));
    if (!r) return std::nullopt;
    return *r;
  }
};

// Instances must be owned by a shared_ptr, because the timers and tasks below rely on
// weak_from_this() and shared_from_this().
std::shared_ptr<ShellUpdateServices> ShellUpdateServices::create(ShellUpdateOptions options) {
  return std::shared_ptr<ShellUpdateServices>(new ShellUpdateServices(std::move(options)));
}

ShellUpdateServices::ShellUpdateServices(ShellUpdateOptions options) : options_(std::move(options)) {}

ShellUpdateServices::~ShellUpdateServices() = default;

// An injected client wins; otherwise the shared one is looked up on first use and kept in
// options_, so the returned reference stays backed by this object.
services::UpdateServiceClient& ShellUpdateServices::client() {
  if (!options_.client) options_.client = services::get_update_service_client();
  return *options_.client;
}

services::AnnounceService& ShellUpdateServices::announce_service() {
  return options_.announce ? *options_.announce : services::get_announce_service();
}

// value_or tests for presence, not truth, so an injected false also overrides the detection.
bool ShellUpdateServices::packaged() const { return options_.packaged.value_or(services::is_packaged()); }

// An injected version comes first, then the built-in one, then a placeholder, so the result is
// never empty.
std::string ShellUpdateServices::current_display_version() const {
  if (!options_.display_version.empty()) return options_.display_version;
  const std::string v(DISPLAY_VERSION);
  return v.empty() ? "V0.0.0" : v;
}

// Repeating the call for the same window changes nothing, which lets the entry points call it
// freely and keeps the scope that holds the dialog's commands. The window must itself be owned by
// a shared_ptr, or the weak pointer taken here is empty.
void ShellUpdateServices::bind(MainWindow& window) {
  if (window_.lock().get() == &window) return;
  window_ = window.weak_from_this();
  link_ = std::make_shared<WindowLink>(window_, weak_from_this());
  scope_ = std::make_unique<ui::tk::Scope>(window.tk());
}

// ---------------------------------------------------------------- feed

AnnounceResult ShellUpdateServices::get_announce_content() {
  // Network work waits until no tool page is being built (at most 20 s).
  using C = std::chrono::steady_clock;
  // Only a worker thread sleeps here. On the UI thread the loop ends at once, since waiting would
  // block the very page build it waits for. A window that is gone counts as not busy. With 100 ms
  // between looks there are at most about 200 of them, after which the fetch goes ahead even if
  // the window is still busy.
  const auto deadline = C::now() + std::chrono::seconds(20);
  while (C::now() < deadline) {
    bool busy = false;
    if (auto w = window_.lock()) {
      if (w->is_main_thread()) break;
      busy = w->module_switch_in_progress() || !w->ui_built();
    }
    if (!busy) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // First source. A success whose text is blank after trimming is treated like a failure and moves
  // on to the next source.
  try {
    AnnounceResult r = announce_service().get_announce(kSoftwareId);
    const std::string text = services::trim_text(r.text);
    if (r.success && !text.empty()) return {true, text};
  } catch (...) {
  }
  // Second source. Its text is also handed to the announcement cache under the same key that the
  // fallback line peeks at; a failure to cache must not lose the text, hence the inner try.
  try {
    const std::string text = services::trim_text(client().get_announcement());
    if (!text.empty()) {
      try {
        announce_service().cache_announce_text(kSoftwareId, text);
      } catch (...) {
      }
      return {true, text};
    }
  } catch (...) {
  }
  // Failure still carries a text, so the caller has a line to show.
  return {false, std::string(services::DEFAULT_FALLBACK_TEXT)};
}

// Tries the full strip first and falls back to a plain label when the options ask for it or when
// the strip's constructor throws.
void ShellUpdateServices::build_announce_strip(MainWindow& window, const std::string& container) {
  bind(window);
  if (options_.strip_fails) {
    create_fallback_announce_bar(window, container);
    return;
  }
  std::shared_ptr<AnnounceBar> bar;
  try {
    AnnounceBarOptions o;
    o.height = 30;
    o.dpi_scale = options_.dpi_scale;
    // Captures the service weakly, as the fetch callback below does, so that the bar does not keep
    // it alive; once the service is gone there is simply no cached text.
    o.peek_cached = [self = weak_from_this()](std::string_view key) -> std::optional<std::string> {
      auto s = self.lock();
      if (!s) return std::nullopt;
      return s->announce_service().peek_cached_announce(key);
    };
    bar = std::make_shared<AnnounceBar>(window.tk(), container, o);
  } catch (const std::exception& e) {
    services::warning(std::string("公告栏创建失败: ") + e.what(), kTag);
    create_fallback_announce_bar(window, container);
    return;
  }
  bar->set_announce_callback([self = weak_from_this()]() -> AnnounceResult {
    auto s = self.lock();
    if (!s) return {false, std::string(services::DEFAULT_FALLBACK_TEXT)};
    return s->get_announce_content();
  });
  // The window holds the bar while strip_ only observes it, which is how announce_refresh notices
  // that the bar is gone.
  window.announce_bar = bar;
  strip_ = bar;
  // Cached text goes in before the first fetch, which starts only after strip_first_fetch_ms.
  bar->apply_cached_announce();
  std::weak_ptr<AnnounceBar> weak = bar;
  window.after(options_.strip_first_fetch_ms, [weak] {
    if (auto b = weak.lock()) b->update_announce_simple_async();
  });
}

// Uses a raw Tk label, so it does not depend on the strip class that has just failed. The
// container is emptied first: that removes whatever a failed strip left behind and frees the fixed
// child name for a repeated call.
void ShellUpdateServices::create_fallback_announce_bar(MainWindow& window, const std::string& container) {
  bind(window);
  auto& tk = window.tk();
  try {
    for (const auto& child : tk.split_list(tk.run({"winfo", "children", container})).value())
      tk.call({"destroy", child});
    fallback_label_ = container + ".fallback_announce";
    tk.run({"label", fallback_label_, "-text", "📢 " + std::string(services::DEFAULT_FALLBACK_TEXT), "-background",
            ui::themed::resolve(kAnnounceBackground), "-foreground", ui::themed::resolve(kAnnounceText), "-font",
            Word::list({"Microsoft YaHei", "11"}), "-anchor", "w", "-padx", 10});
    ui::themed::register_plain_color(tk, fallback_label_, "-background", kAnnounceBackground);
    ui::themed::register_plain_color(tk, fallback_label_, "-foreground", kAnnounceText);
    tk.run({"place", fallback_label_, "-x", 0, "-y", 0, "-relwidth", 1, "-relheight", 1});
    window.after(600, [self = weak_from_this(), weak = window.weak_from_this()] {
      auto s = self.lock();
      auto w = weak.lock();
      if (s && w) s->refresh_fallback_announce_bar(*w);
    });
  } catch (const std::exception& e) {
    // An empty path means "no fallback line"; main_interface_shown reads it that way when it
    // decides whether to start the periodic refresh.
    fallback_label_.clear();
    services::warning(std::string("备用公告栏创建失败: ") + e.what(), kTag);
  }
}

// Shows cached text at once, then starts a background fetch and polls for its result, so the UI
// thread never waits on the network.
void ShellUpdateServices::refresh_fallback_announce_bar(MainWindow& window) {
  auto& tk = window.tk();
  if (!exists(tk, fallback_label_)) return;
  // Checks the label again at each use and swallows Tcl errors, so it can also be called from the
  // catch block below.
  auto show = [&tk, label = fallback_label_](const std::string& text) {
    try {
      if (exists(tk, label)) tk.run({label, "configure", "-text", "📢 " + text});
    } catch (...) {
    }
  };
  try {
    std::optional<std::string> cached = announce_service().peek_cached_announce(kSoftwareId);
    if (!cached || cached->empty()) cached = announce_service().peek_cached_announce("");
    if (cached && !cached->empty()) show(*cached);
    // Shared by the task and the chain of polls; whichever lets go last frees it, so a slow fetch
    // can still write after polling has stopped.
    auto box = std::make_shared<FallbackBox>();
    const bool started = start_task("FallbackAnnounceFetch", [box, self = weak_from_this()] {
      // Starts out as the failure result, so the box is filled even when the service is gone or
      // the fetch throws.
      AnnounceResult r{false, std::string(services::DEFAULT_FALLBACK_TEXT)};
      try {
        if (auto s = self.lock()) r = s->get_announce_content();
      } catch (...) {
      }
      box->put(std::move(r));
      box->done = true;
    });
    // Sends a refused task through the same catch that shows the default text.
    if (!started) throw std::runtime_error("thread");
    poll_fallback(box, options_.fallback_attempts);
  } catch (...) {
    show(std::string(services::DEFAULT_FALLBACK_TEXT));
  }
}

// One call is one look at the box; unless it is ready, the next look is scheduled with one attempt
// fewer. With 3 attempts and an interval of 200 ms, the looks come at 0, 200, 400 and 600 ms, and
// the last one applies the default text if nothing has arrived.
void ShellUpdateServices::poll_fallback(std::shared_ptr<FallbackBox> box, int attempts) {
  auto w = window_.lock();
  if (!w) return;
  // Runs only inside this call, never from a timer, so capturing this is enough. An empty box and
  // a blank text both end in the default text.
  auto apply = [this, box] {
    auto window = window_.lock();
    if (!window) return;
    AnnounceResult r = box->take().value_or(AnnounceResult{false, std::string(services::DEFAULT_FALLBACK_TEXT)});
    std::string text = services::trim_text(r.text);
    if (text.empty()) text = std::string(services::DEFAULT_FALLBACK_TEXT);
    try {
      if (exists(window->tk(), fallback_label_)) window->tk().run({fallback_label_, "configure", "-text", "📢 " + text});
    } catch (...) {
    }
  };
  try {
    if (box->done || attempts <= 0) {
      apply();
      return;
    }
    w->after(options_.fallback_interval_ms, [self = weak_from_this(), box, attempts] {
      if (auto s = self.lock()) s->poll_fallback(box, attempts - 1);
    });
  } catch (...) {
    // If the next poll cannot be scheduled, nothing else would finish the line, so it is settled
    // now.
    apply();
  }
}

// Starts two chains of timers, the version hint check and the announcement refresh. The flag keeps
// a second call from adding a parallel refresh chain.
void ShellUpdateServices::start_announce_auto_update(MainWindow& window) {
  bind(window);
  if (announce_started_) return;
  announce_started_ = true;
  schedule_background_version_hint_check(window);
  window.announce_auto_update_after_id = window.after(options_.announce_first_ms, [self = weak_from_this()] {
    if (auto s = self.lock())
      if (auto w = s->window_.lock()) s->announce_refresh(*w);
  });
}

// One link of the refresh chain: it forgets the timer id that has just fired, refreshes the strip
// or else the fallback line, and schedules itself again.
void ShellUpdateServices::announce_refresh(MainWindow& window) {
  window.announce_auto_update_after_id.reset();
  // An exception from the bar's own update is swallowed inside and keeps the normal period; only
  // one from the rest of the block switches to the retry period.
  int next = options_.announce_period_ms;
  try {
    if (auto bar = strip_.lock(); bar && !bar->is_destroyed()) {
      try {
        bar->update_announce_simple_async();
      } catch (...) {
      }
    } else if (exists(window.tk(), fallback_label_)) {
      refresh_fallback_announce_bar(window);
    }
  } catch (...) {
    next = options_.announce_retry_ms;
  }
  // The chain ends here once the window no longer accepts callbacks.
  if (!window.can_run_after_callbacks()) return;
  window.announce_auto_update_after_id = window.after(next, [self = weak_from_this()] {
    if (auto s = self.lock())
      if (auto w = s->window_.lock()) s->announce_refresh(*w);
  });
}

// Call it after the strip has been built: the periodic refresh, and with it the version hint
// check, starts only if a strip or a fallback line exists.
void ShellUpdateServices::main_interface_shown(MainWindow& window) {
  bind(window);
  if (strip_.lock() || !fallback_label_.empty()) start_announce_auto_update(window);
  // Once per run (the client refuses a second start).
  client().bind_window(link_);
  // Comes after bind_window, so that whatever the checks find has a window to go to.
  client().startup_checks();
}

// ---------------------------------------------------------------- dot

void ShellUpdateServices::attach_about_update_badge(MainWindow& window, th::Button& about_button) {
  bind(window);
  auto& tk = window.tk();
  // A dot that is still alive is kept. If the button was destroyed along with it, the stored path
  // fails this test and a new dot is made.
  if (exists(tk, badge_label_)) return;
  try {
    auto* dot = about_button.add<th::Label>({{"text", "●"},
                                              {"text_color", tok::themed(tok::DANGER)},
                                              {"fg_color", "transparent"},
                                              {"font", th::default_font(14, "bold")},
                                              {"width", 10}});
    badge_label_ = dot->path();
    // The dot starts hidden; set_about_update_badge places it when there is something to show.
    tk.call({"place", "forget", badge_label_});
  } catch (...) {
    // With an empty path, later visibility changes skip the widget and only update the state.
    badge_label_.clear();
  }
}

void ShellUpdateServices::set_about_update_badge(bool visible) {
  // Recorded before the checks below, so the state is right even when there is no window or button
  // to draw on.
  badge_.visible = visible;
  auto w = window_.lock();
  if (!w) return;
  auto& tk = w->tk();
  try {
    auto* about = w->sidebar_button("btn_about");
    if (!exists(tk, badge_label_) || !about || !about->alive()) return;
    if (visible) {
      // Centres the dot 14 pixels in from the button's right edge and 9 down: on a button 160
      // pixels wide that is x = 146, y = 9. The raise that follows keeps the button's other
      // children from covering it.
      tk.call({"place", badge_label_, "-relx", 1.0, "-x", -14, "-y", 9, "-anchor", "center"});
      tk.call({"raise", badge_label_});
    } else {
      tk.call({"place", "forget", badge_label_});
    }
  } catch (...) {
  }
}

void ShellUpdateServices::apply_optional_update_badge(const VersionInfo& version_info, bool success,
                                                      bool preserve_on_failure) {
  // The old badge state goes in and the new one replaces it, including the remembered update that
  // the about page is later built from.
  badge_ = services::apply_optional_update_badge(badge_, version_info, success, preserve_on_failure);
  set_about_update_badge(badge_.visible);
}

// The bool says whether a check succeeded, not whether an update exists. The second value is an
// object on every path, so callers can look up keys without testing its type. Sources are tried in
// order: the client's cached result if the caller allows it, the client's live check, then the
// separate version check.
std::pair<bool, VersionInfo> ShellUpdateServices::fetch_version_update_info(const std::string& current_version,
                                                                            bool prefer_cached,
                                                                            double cache_max_age_sec) {
  bool server_configured = false;
  try {
    auto& c = client();
    // Read before the checks, so it is already known if one of them throws; the decision after
    // this block depends on it.
    server_configured = !c.settings().api_base_url.empty();
    std::optional<services::UpdateCheckResult> result;
    if (prefer_cached) result = c.get_cached_version_check_result(cache_max_age_sec);
    if (!result) result = c.check_version();
    if (result) return {true, result->version_info.is_object() ? result->version_info : VersionInfo::object()};
  } catch (...) {
  }
  // A configured server that could not be reached is a failed check, unless
  // a version address of its own is set: an outage must not put the dot out.
  if (server_configured && services::env_override(options_.environment, {"KLVR_VERSION_URL"}).empty())
    return {false, VersionInfo::object()};
  try {
    std::pair<bool, VersionInfo> r;
    if (options_.version_check) {
      r = options_.version_check(kSoftwareId, current_version);
    } else {
      // Only the environment is passed on; the other dependencies keep their defaults.
      services::VersionCheckDependencies deps;
      deps.environment = options_.environment;
      r = services::check_version_update(kSoftwareId, current_version, deps);
    }
    if (!r.second.is_object()) r.second = VersionInfo::object();
    return r;
  } catch (...) {
    return {false, VersionInfo::object()};
  }
}

// The flag allows one chain per instance, whichever caller comes first.
void ShellUpdateServices::schedule_background_version_hint_check(MainWindow& window) {
  bind(window);
  if (hint_started_) return;
  hint_started_ = true;
  arm_hint(window, options_.hint_initial_delay_ms);
}

void ShellUpdateServices::arm_hint(MainWindow& window, int delay_ms) {
  window.background_version_hint_after_id = window.after(delay_ms, [self = weak_from_this()] {
    if (auto s = self.lock())
      if (auto w = s->window_.lock()) s->run_hint_check(*w);
  });
}

// One link of the hint chain: timer, background fetch, back to the UI thread, then the next timer.
// As the next timer is armed only after the result has been delivered, two of these checks never
// overlap, and the interval counts from delivery rather than from the start of the check.
void ShellUpdateServices::run_hint_check(MainWindow& window) {
  window.background_version_hint_after_id.reset();
  if (!window.can_run_after_callbacks()) return;
  // A strong pointer on purpose: the service must stay alive until the task has finished with it.
  auto self = shared_from_this();
  const bool started = start_task("VersionHintCheck", [self] {
    // Accepts a cached result, with 300 seconds as the age limit, unlike the check started from
    // the about page.
    auto [ok, info] = self->fetch_version_update_info(self->current_display_version(), true, 300.0);
    auto w = self->window_.lock();
    if (!w || w->is_closing()) return;
    // Hops to the UI thread before any widget is touched. ok and info are copied through
    // init-captures because structured bindings cannot be captured by name before C++20.
    w->after(0, [self, ok = ok, info = info] {
      auto window = self->window_.lock();
      if (!window || window->is_closing()) return;
      try {
        self->apply_optional_update_badge(info, ok, true);
      } catch (...) {
      }
      if (window->can_run_after_callbacks()) self->arm_hint(*window, self->options_.hint_interval_ms);
    });
  });
  // A refused task never reaches the callback that re-arms the timer, so the chain has to be
  // continued from here.
  if (!started && window.can_run_after_callbacks()) arm_hint(window, options_.hint_interval_ms);
}

// ---------------------------------------------------------------- about page

std::string ShellUpdateServices::about_status_label() const {
  return about_status_label_ ? about_status_label_->path() : "";
}
std::string ShellUpdateServices::about_detail_label() const {
  return about_detail_label_ ? about_detail_label_->path() : "";
}

void ShellUpdateServices::render_about_version_section(MainWindow& window, th::Widget& body) {
  bind(window);
  // Labels and link of an earlier page are dropped first, so a failure further down leaves nothing
  // pointing at the old page.
  about_status_label_ = nullptr;
  about_detail_label_ = nullptr;
  about_download_url_.clear();
  // A remembered update is shown straight away without a new check; otherwise the section starts
  // with the initial text.
  const AboutVersionInfo info =
      badge_.remembered_update
          ? services::build_about_version_info(*badge_.remembered_update, current_display_version(), true,
                                               badge_.remembered_update)
          : services::initial_about_version_info();
  try {
    auto* frame = body.add<th::Frame>({{"fg_color", th::Color("#F3F4F6", "#2B2B2B")}});
    frame->pack({"-fill", "x", "-padx", 8, "-pady", Word::list({"8", "4"})});
    frame
        ->add<th::Label>({{"text", info.title.empty() ? std::string("版本状态") : info.title},
                          {"font", th::default_font(15, "bold")},
                          {"anchor", "w"}})
        ->pack({"-anchor", "w", "-padx", 10, "-pady", Word::list({"8", "2"})});
    auto* status = frame->add<th::Label>({{"text", info.message},
                                          {"font", th::default_font(13, "bold")},
                                          {"text_color", status_color(info.status)},
                                          {"anchor", "w"}});
    status->pack({"-anchor", "w", "-padx", 10, "-pady", 2});
    auto* detail = frame->add<th::Label>({{"text", info.detail},
                                          {"font", th::default_font(12)},
                                          {"anchor", "w"},
                                          {"justify", "left"},
                                          {"wraplength", 480}});
    detail->pack({"-anchor", "w", "-fill", "x", "-padx", 10, "-pady", Word::list({"2", "8"})});
    // Assigned only once both labels are complete, so the members are set together or not at all.
    // about_check_version_update uses the status label to tell whether the section can be updated
    // in place.
    about_status_label_ = status;
    about_detail_label_ = detail;
  } catch (...) {
  }
  if (!info.download_url.empty()) about_download_url_ = info.download_url;
  update_about_download_button(window, info);
}

// Sets the download button without a check: from the remembered update if there is one, otherwise
// from the link that render_about_version_section stored.
void ShellUpdateServices::about_page_opened(MainWindow& window) {
  AboutVersionInfo info;
  info.status = "info";
  info.download_url = about_download_url_;
  if (badge_.remembered_update)
    info = services::build_about_version_info(*badge_.remembered_update, current_display_version(), true,
                                              badge_.remembered_update);
  update_about_download_button(window, info);
}

// A link in info wins; a blank one falls back to the stored link. Passing nullopt therefore means
// "stored link, no status". A missing or destroyed button is ignored, so it may be called when no
// page is open.
void ShellUpdateServices::update_about_download_button(MainWindow& window,
                                                       const std::optional<AboutVersionInfo>& info) {
  try {
    auto* button = window.dialog_button("_about_download_button");
    if (!button || !button->alive()) return;
    std::string link = info ? info->download_url : "";
    if (services::trim_text(link).empty()) link = about_download_url_;
    const auto state = services::download_button_state(services::trim_text(link), info ? info->status : "");
    button->configure({{"state", state.enabled ? "normal" : "disabled"}, {"text", state.text}});
  } catch (...) {
  }
}

// Entering the state disables both buttons. Leaving it restores the check button directly, while
// the download button is worked out again from the stored link, because it may have to stay
// disabled.
void ShellUpdateServices::set_about_checking_state(MainWindow& window, bool checking) {
  try {
    if (auto* check = window.dialog_button("_about_check_update_button"); check && check->alive())
      check->configure({{"state", checking ? "disabled" : "normal"}, {"text", checking ? "检查中…" : "检查更新"}});
    if (checking) {
      if (auto* dl = window.dialog_button("_about_download_button"); dl && dl->alive())
        dl->configure({{"state", "disabled"}, {"text", "检查中…"}});
    } else {
      update_about_download_button(window, std::nullopt);
    }
  } catch (...) {
  }
}


// Each label is tested on its own, since the page may not be there when a result comes in.
void ShellUpdateServices::show_about_block(const AboutVersionInfo& info) {
  if (auto* status = about_status_label_.get())
    status->configure({{"text", info.message}, {"text_color", status_color(info.status)}});
  if (auto* detail = about_detail_label_.get()) detail->configure({{"text", info.detail}});
}

// Disables the buttons and shows the progress text on the UI thread, fetches on a task, then
// returns to the UI thread with the result.
void ShellUpdateServices::about_check_version_update(MainWindow& window) {
  bind(window);
  set_about_checking_state(window, true);
  AboutVersionInfo checking;
  checking.status = "info";
  checking.message = "正在检查更新，请稍候…";
  checking.detail = "正在连接服务器…";
  try {
    show_about_block(checking);
  } catch (...) {
  }
  auto self = shared_from_this();
  const bool started = start_task("AboutVersionCheck", [self] {
    // Read once, so the fetch and the text built from its result refer to the same version.
    const std::string current = self->current_display_version();
    // false rules out the client's cached result: the user has asked for a check now.
    auto [ok, info] = self->fetch_version_update_info(current, false);
    auto w = self->window_.lock();
    if (!w || w->is_closing()) return;
    w->after(0, [self, ok = ok, info = info, current] {
      auto window = self->window_.lock();
      if (!window || window->is_closing()) return;
      // Comes before the test for an open page, so the buttons are released on that early return
      // too.
      self->set_about_checking_state(*window, false);
      if (window->active_dialog().empty()) return;  // the page was closed: nothing changes
      // Built before the badge is updated, so it works with the update remembered before this
      // check.
      const AboutVersionInfo block =
          services::build_about_version_info(info, current, ok, self->badge_.remembered_update);
      self->apply_optional_update_badge(info, ok, true);
      // With the section's labels present the page is updated in place; otherwise the about dialog
      // is opened.
      if (self->about_status_label_) {
        self->show_about_block(block);
        self->about_download_url_ = block.download_url;
        self->update_about_download_button(*window, block);
      } else {
        window->open_about_dialog();
      }
    });
  });
  // Without a task no callback will come to release the buttons.
  if (!started) set_about_checking_state(window, false);
}

void ShellUpdateServices::about_open_download_url(MainWindow& window) {
  bind(window);
  if (!services::trim_text(about_download_url_).empty()) {
    open_download_url(window, about_download_url_, window.active_dialog());
    return;
  }
  window.show_message("暂无下载地址", "当前没有可用的新版本下载地址，请先检查更新或前往官网查看。", "info");
}

// A link that is_safe_external_url rejects is not opened, and the user is told so only if the
// dialog still exists. Otherwise the link goes to the browser and the dialog is closed.
void ShellUpdateServices::open_download_url(MainWindow& window, const std::string& url,
                                            const std::string& dialog_path) {
  auto& tk = window.tk();
  if (!services::is_safe_external_url(url, packaged())) {
    if (exists(tk, dialog_path))
      window.show_custom_messagebox("链接已被拦截",
                                    "出于安全考虑，已拒绝打开该链接。\n\n协议类型：" +
                                        services::external_url_scheme_text(url) + "\n仅允许 http / https 链接。",
                                    "error");
    return;
  }
  // Taken and captured by value, so the task can finish opening the link without reaching back to
  // the window.
  auto browser = window.browser_opener();
  const std::string link = services::trim_text(url);
  // Opening runs on a task so that a slow start of the browser does not stall the UI; if the task
  // is refused, the link is opened right here instead.
  if (!start_task("OpenDownloadUrl", [browser, link] { (void)browser->open(link); })) {
    try {
      (void)browser->open(link);
    } catch (...) {
    }
  }
  if (exists(tk, dialog_path)) {
    // The active dialog is closed through the window, which tracks it; a dialog with another path
    // is destroyed directly.
    if (dialog_path == window.active_dialog())
      window.close_active_dialog();
    else
      tk.call({"destroy", dialog_path});
  }
}

// ---------------------------------------------------------------- forced update

std::string ShellUpdateServices::forced_button(const std::string& caption) const {
  // The key is the visible caption, so changing a button's text changes its lookup key as well.
  auto it = forced_buttons_.find(caption);
  return it == forced_buttons_.end() ? "" : it->second;
}

// An exception from the closing work must not keep the application running, so quit is reached
// either way.
void ShellUpdateServices::exit_application(MainWindow& window) {
  try {
    window.on_closing();
  } catch (...) {
  }
  window.tk().quit(0);
}

// Builds the text and the link, then a topmost dialog in which downloading, the exit button and
// closing the window all end the application; only copying the link leaves it open. If the dialog
// cannot be built, a message box takes its place and the application ends after it.
void ShellUpdateServices::force_update(MainWindow& window, const VersionInfo& version_info) {
  std::vector<std::string> lines;
  const std::string latest = text_of(version_info, "latest_version");
  std::string current = text_of(version_info, "current_version");
  if (current.empty()) current = services::trim_text(client().version());
  if (!latest.empty()) lines.push_back("最新版本：" + latest);
  if (!current.empty()) lines.push_back("当前版本：" + current);
  std::string detail = text_of(version_info, "detail");
  if (detail.empty()) detail = text_of(version_info, "message");
  if (!detail.empty()) {
    // The blank line appears only between version lines and detail: latest "2.0", current "1.5"
    // and detail "x" give four lines, the third one empty. Without versions the detail stands
    // alone.
    if (!lines.empty()) lines.push_back("");
    lines.push_back(detail);
  }
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  text = services::trim_text(text);
  if (text.empty()) text = kForcedFallbackText;
  std::string link = text_of(version_info, "download_url");
  (void)flag_of;
  // A link found in the text wins over the download_url field, so the button opens the same
  // address that the user reads.
  const std::string found = services::extract_url(nlohmann::ordered_json(text));
  if (!found.empty()) link = services::trim_text(found);
  // If nothing is left after this, both link buttons are disabled and the message box used without
  // a dialog only informs instead of asking.
  link = services::sanitize_remote_download_url_for(link, packaged());

  bind(window);
  auto& tk = window.tk();
  try {
    auto* dlg = window.root_widget().add<th::Toplevel>({{"title", "发现新版本"}});
    const std::string path = dlg->path();
    forced_dialog_ = path;
    dlg->title("发现新版本");
    tk.call({"wm", "transient", path, "."});
    tk.call({"wm", "attributes", path, "-topmost", 1});
    // Starts as a size alone. The position is added only if all four numbers can be read, so a
    // failure leaves the placement to the window manager.
    std::string geometry = "520x260";
    try {
      const int mx = std::stoi(tk.run({"winfo", "rootx", "."})), my = std::stoi(tk.run({"winfo", "rooty", "."}));
      const int mw = std::stoi(tk.run({"winfo", "width", "."})), mh = std::stoi(tk.run({"winfo", "height", "."}));
      // Rounds down for negative values too, where plain division would round towards zero: a main
      // window 499 wide gives (499 - 520) / 2 = -11, not -10. For a window of 1000x700 at (100,
      // 50) the result is "520x260+340+270".
      auto floor_div = [](int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
      geometry += "+" + std::to_string(mx + floor_div(mw - 520, 2)) + "+" + std::to_string(my + floor_div(mh - 260, 2));
    } catch (...) {
    }
    tk.run({"wm", "geometry", path, geometry});
    // Holds the service weakly, since the command is kept by scope_, which belongs to that same
    // service.
    auto quit = [self = weak_from_this()] {
      auto s = self.lock();
      if (!s) return;
      if (auto w = s->window_.lock()) s->exit_application(*w);
    };
    // The close box does the same as the exit button, so the dialog cannot be dismissed to go on
    // working.
    tk.call({"wm", "protocol", path, "WM_DELETE_WINDOW", scope_->command(quit)});
    auto* frame = dlg->add<th::Frame>({});
    frame->pack({"-fill", "both", "-expand", 1, "-padx", 16, "-pady", 16});
    auto* label = frame->add<th::Label>({{"text", text}, {"anchor", "w"}, {"justify", "left"}, {"wraplength", 480}});
    label->pack({"-fill", "x"});
    forced_label_ = label->path();
    auto* row = frame->add<th::Frame>({{"fg_color", "transparent"}});
    row->pack({"-fill", "x", "-pady", Word::list({"12", "0"})});
    // Extra options go after the common ones; only the exit button uses them, for its colours.
    auto add = [&](const std::string& caption, std::function<void()> cmd, bool enabled, th::Options extra) {
      th::Options o = {{"text", caption}, {"command", std::move(cmd)}, {"state", enabled ? "normal" : "disabled"}};
      o.insert(o.end(), extra.begin(), extra.end());
      auto* b = row->add<th::Button>(o);
      b->pack({"-side", "left", "-padx", Word::list({"0", "10"})});
      forced_buttons_[caption] = b->path();
    };
    add(
        "复制链接",
        [self = weak_from_this(), link] {
          auto s = self.lock();
          auto w = s ? s->window_.lock() : nullptr;
          if (!w) return;
          bool copied = false;
          try {
            // Both steps must succeed before success is reported. The "--" ends the options, so a
            // link that starts with a dash is still taken as data.
            copied = w->tk().call({"clipboard", "clear"}).has_value() &&
                     w->tk().call({"clipboard", "append", "--", link}).has_value();
          } catch (...) {
          }
          if (copied)
            w->show_message("复制成功", "下载链接已复制到剪贴板", "info");
          else
            w->show_message("复制失败", "下载链接未能复制到剪贴板", "error");
        },
        !link.empty(), {});
    add(
        "立即下载",
        [self = weak_from_this(), link] {
          auto s = self.lock();
          auto w = s ? s->window_.lock() : nullptr;
          if (!w) return;
          // Opened directly rather than on a task, because the application ends in the next step;
          // a failure to open does not prevent that.
          try {
            (void)w->browser_opener()->open(link);
          } catch (...) {
          }
          s->exit_application(*w);
        },
        !link.empty(), {});
    add("退出程序", quit, true, {{"fg_color", th::Color("#ef4444", "#ef4444")}, {"hover_color", th::Color("#dc2626", "#dc2626")}});
    // Tk refuses a grab on a window that is not yet on screen, so the grab waits until the dialog
    // can be seen.
    ui::tk::grab_when_viewable(tk, *scope_, path);
    return;
  } catch (const std::exception& e) {
    services::warning(std::string("强制更新窗口创建失败: ") + e.what(), kTag);
  }
  // Without a dialog: ask or tell, then end in every case.
  try {
    if (!link.empty()) {
      if (window.show_custom_question("发现新版本", std::string(kForcedFallbackText) + "\n\n" + text +
                                                        "\n\n是否立即前往下载？")) {
        try {
          (void)window.browser_opener()->open(link);
        } catch (...) {
        }
      }
    } else {
      window.show_message("发现新版本", std::string(kForcedFallbackText) + "\n\n" + text, "error");
    }
  } catch (...) {
  }
  exit_application(window);
}

}  // namespace kelvora::shell

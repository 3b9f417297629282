// The preview pipeline of the module base: adaptive debounce, two rate gates
// with one re-armed retry, one background generation per module at a time
// with later requests collapsed into one follow-up, and the hand-back to the
// UI thread. A generation renders the snapshot taken when it was submitted
// and its image is cached under that snapshot's key.
#include <chrono>
#include <cmath>

#include "services/logging/console_print.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/framework/simple_preview.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {

// Collects what a generation needs, so that changes made on the UI thread while it runs do not
// alter its picture. A clean snapshot has no fast period and no display state, so prepare_display
// returns nothing for it.
RenderSnapshot BaseAlgorithmModule::make_snapshot(bool clean) {
  RenderSnapshot s = make_render_snapshot(config.snapshot());
  s.clean = clean;
  s.fast_until = clean ? 0.0 : fast_until_.load();
  s.uploaded_image = uploaded_image;
  s.generated_image_x = generated_image_x;
  s.generated_image_y = generated_image_y;
  s.tool_state = capture_render_state();
  s.state_key = capture_render_state_key();
  if (!clean) s.display_state = capture_display_state();
  return s;
}

// Without a preview component this is an empty value, which prepare_display takes to mean there is
// nothing to fit.
std::any BaseAlgorithmModule::capture_display_state() {
  if (!simple_preview) return {};
  return simple_preview->display_state();
}

// On the worker.
std::any BaseAlgorithmModule::prepare_display(const ImagePtr& final_image, const RenderSnapshot& snapshot) {
  // The pointer form of any_cast gives null for an empty or different value instead of throwing.
  const auto* state = std::any_cast<SimplePreviewComponent::DisplayState>(&snapshot.display_state);
  if (!state) return {};
  if (auto fit = SimplePreviewComponent::fit_for_display(final_image, *state)) return std::move(*fit);
  return {};
}

void BaseAlgorithmModule::display_prepared(ImagePtr final_image, const std::any& prepared) {
  // The fit is handed over before display_image, so that the component already has it when the
  // picture arrives.
  if (const auto* fit = std::any_cast<SimplePreviewComponent::DisplayFit>(&prepared); fit && simple_preview)
    simple_preview->accept_fit(*fit);
  display_image(std::move(final_image));
}

// Each call cancels the waiting timer, so a burst ends in one update. Calls under 0.1 s apart add
// 15 ms of extra delay up to 150; a slower call cuts the extra to 60%. With a base of 50 and no
// extra so far, three quick calls wait 65, 80 and 95 ms, and the next slow one 77.
void BaseAlgorithmModule::schedule_debounced_preview(int delay_ms) {
  try {
    // A detached window caps the base delay at 16 ms; the extra delay still comes on top.
    if (is_detached) delay_ms = std::min(delay_ms, 16);
    const double now = clock().now();
    const double delta = now - last_preview_trigger_ts_;
    last_preview_trigger_ts_ = now;
    if (delta < 0.1)
      debounce_extra_delay_ms_ = std::min(150, debounce_extra_delay_ms_ + 15);
    else
      debounce_extra_delay_ms_ = std::max(0, debounce_extra_delay_ms_ * 6 / 10);
    int effective = delay_ms + debounce_extra_delay_ms_;
    cancel_slot("debounce_timer");
    effective = std::max(0, std::min(300, effective));
    if (effective == 0) {
      // Posted without a slot, so a later cancel_slot does not recall this one.
      if (!ui_after(0, [this] { optimized_update_preview(); })) throw std::runtime_error("no UI route");
    } else {
      set_slot_timer("debounce_timer", effective, [this] { optimized_update_preview(); });
      // An empty slot after arming means no timer could be made; the throw leads to the fallback
      // below.
      if (!timer_slot("debounce_timer")) throw std::runtime_error("no UI route");
    }
    services::debug("防抖预览更新已调度（Tk after），延迟: " + std::to_string(effective) +
                        "ms (独立窗口: " + (is_detached ? "True" : "False") + ")",
                    class_name());
  } catch (const std::exception& first) {
    try {
      // Second attempt with the plain delay, without the adaptive extra. If that fails too, the
      // update runs directly in the caller.
      set_slot_timer("debounce_timer", delay_ms, [this] { optimized_update_preview(); });
      if (!timer_slot("debounce_timer")) throw std::runtime_error("no UI route");
      services::debug("使用后备延迟更新，延迟: " + std::to_string(delay_ms) + "ms", class_name());
    } catch (const std::exception& second) {
      services::warning(std::string("防抖预览调度失败，直接更新: ") + first.what() + ", " + second.what(),
                        class_name());
      optimized_update_preview();
    }
  }
}

void BaseAlgorithmModule::update_preview() {
  if (destroyed()) return;
  // Timer slots belong to the UI thread: from elsewhere, ask it to do this.
  if (ui::tk::Tk::current() == nullptr) {
    ui_after(0, [this] { update_preview(); });
    return;
  }
  std::lock_guard lk(lock_);
  try {
    // The update runs from the event loop rather than inside the caller, even at zero delay.
    set_slot_timer("update_timer", 0, [this] { optimized_update_preview(); });
    if (!timer_slot("update_timer")) throw std::runtime_error("no UI route");
  } catch (...) {
    services::warning("预览更新定时器设置失败", class_name());
    try {
      optimized_update_preview();
    } catch (...) {
      services::error("直接更新也失败", class_name());
    }
  }
}

// First rate gate: passes start at least 1/30 s apart, or 1/60 s when detached. A call arriving
// while a pass is active only leaves a mark, which is worked off once at the end.
// do_update_preview then applies its own, slower gate.
void BaseAlgorithmModule::optimized_update_preview() {
  // The timer that led here has fired, so its slot must no longer count as waiting work.
  timer_slot("update_timer").reset();
  try {
    if (is_preview_updating_) {
      pending_preview_update_ = true;
    } else {
      is_preview_updating_ = true;
      const double now = clock().now();
      bool refused = false;
      if (last_preview_update_time_) {
        const double interval = is_detached ? 1.0 / 60.0 : 1.0 / 30.0;
        const double since = now - *last_preview_update_time_;
        // Attached and 20 ms after the last pass, 13.3 ms remain, so the retry is armed for 14 ms
        // and nothing is drawn now.
        if (since < interval) {
          is_preview_updating_ = false;
          schedule_preview_retry(interval - since);
          refused = true;
        }
      }
      if (!refused) {
        // Taken before the work, so the interval runs from start to start.
        last_preview_update_time_ = now;
        do_update_preview();
      }
    }
  } catch (const std::exception& e) {
    services::warning(std::string("优化预览更新失败: ") + e.what(), class_name());
  }
  if (pending_preview_update_) {
    pending_preview_update_ = false;
    try {
      // Called straight away, but do_update_preview usually finds its own interval still running
      // and turns this into a retry.
      do_update_preview();
    } catch (...) {
    }
  }
  is_preview_updating_ = false;
}

// Covers each stage a request can wait in: an armed retry, a running or marked generation, a
// finished picture on its way to the UI thread, and the two timers.
bool BaseAlgorithmModule::preview_work_pending() const {
  if (preview_retry_scheduled_ || bg_gen_running_.load() || bg_gen_pending_.load() ||
      pictures_on_their_way_.load() > 0)
    return true;
  for (const auto& name : pending_slots())
    if (name == "debounce_timer" || name == "update_timer") return true;
  return false;
}

void BaseAlgorithmModule::schedule_preview_retry(double remaining_seconds) {
  // One retry is enough for many refused requests, because it takes its snapshot when it fires and
  // so sees the latest settings.
  if (preview_retry_scheduled_) return;
  if (design_parent.empty()) return;
  // Used when the remaining time is not a finite number.
  int delay = 50;
  // Whole milliseconds rounded down, plus 1; the small allowance keeps a
  // remainder like 0.04999999 (50 ms after float noise) from firing a hair
  // before the gate opens and costing a second round trip.
  if (std::isfinite(remaining_seconds))
    delay = std::max(1, static_cast<int>(std::floor(remaining_seconds * 1000.0 + 1e-6)) + 1);
  preview_retry_scheduled_ = true;
  auto id = ui_after(delay, [this] {
    // Cleared first, so that a pass refused again can arm the next retry.
    preview_retry_scheduled_ = false;
    try {
      update_preview();
    } catch (...) {
      services::warning("补排预览刷新失败", class_name());
    }
  });
  if (!id) {
    // Left set, the flag would block later retries, as no callback will come to clear it.
    preview_retry_scheduled_ = false;
    services::warning("补排预览定时器设置失败", class_name());
  }
}

// Second rate gate, then the actual pass: a cached picture is shown at once, otherwise a worker
// generates one, and if the pool refuses the task the picture is made here. The gate is 16 ms
// while dragging and 150 ms otherwise; a call 100 ms after the last pass is retried in 51 ms.
void BaseAlgorithmModule::do_update_preview() {
  const bool dragging = is_dragging_perspective || is_dragging_pattern || is_dragging;
  const double interval = dragging ? 0.016 : 0.15;
  const double now = clock().now();
  const double elapsed = now - last_update_time_;
  if (elapsed < interval) {
    schedule_preview_retry(interval - elapsed);
    return;
  }
  // Spent even if the pass ends early below, for example because the module is not visible.
  last_update_time_ = now;
  // Every way out of this pass ends it, except a hand-over to a worker,
  // whose pass ends when its result is back on the UI thread.
  bool handed_to_worker = false;
  struct PassEnd {
    BaseAlgorithmModule& m;
    // A reference, so the destructor sees the value set after the submit further down.
    const bool& handed;
    ~PassEnd() {
      if (!handed) ++m.preview_passes_finished_;
    }
  } pass_end{*this, handed_to_worker};
  try {
    if (!is_visible || canvas.empty()) return;
    if (config.empty()) {
      // This pass only fills in the defaults and ends without a picture.
      config.replace(default_module_config());
      return;
    }
    // The same snapshot serves lookup, generation, compositing and storing, so an image cannot be
    // cached under settings it was not made from.
    auto snapshot = std::make_shared<RenderSnapshot>(make_snapshot(false));
    try {
      if (auto cached = get_cached_image(*snapshot)) {
        // The cache holds images before the uploaded picture is combined with them, so that step
        // is repeated for a cached one.
        auto final_image = combine_with_uploaded_image(cached, *snapshot);
        // A new ticket makes this the latest picture; an older generation still running is then
        // refused when it arrives.
        if (final_image && take_display_turn(++display_tickets_)) {
          current_image = final_image;
          display_image(final_image);
        }
        return;
      }
    } catch (...) {
    }
    try {
      if (bg_gen_running_.load()) {
        // However many requests come while a generation runs, they leave one mark. The follow-up's
        // snapshot carries the fast period, which ends 0.2 s from now.
        bg_gen_pending_.store(true);
        fast_until_.store(now + 0.2);
        return;
      }
      bg_gen_running_.store(true);
      bg_gen_pending_.store(false);
      // Set while the snapshot is still writable; from `frozen` on it is shared as const with the
      // worker.
      snapshot->seq = ++bg_seq_;
      // Drawn at submission, so pictures rank by when they were asked for and not by when they
      // finish.
      const uint64_t ticket = ++display_tickets_;
      std::shared_ptr<const RenderSnapshot> frozen = snapshot;
      // The callbacks hold the module weakly, so waiting work does not keep it alive; each checks
      // again before using it.
      std::weak_ptr<BaseAlgorithmModule> self = weak_from_this();
      auto task = [self, frozen]() -> std::any {
        auto m = self.lock();
        if (!m || m->destroyed()) return ImagePtr();
        m->gen_seq_at_start_.store(frozen->seq);
        try {
          if (m->before_generate_for_test) m->before_generate_for_test(*frozen);
          return m->generate_image(*frozen);
        } catch (const std::exception& e) {
          services::warning(std::string("生成预览失败: ") + e.what(), m->class_name());
          // A failure becomes a null image, so that `done` still runs and the running flag is
          // cleared.
          return ImagePtr();
        }
      };
      auto done = [self, frozen, ticket](const std::any& result) {
        auto m = self.lock();
        if (!m || m->destroyed()) return;
        ImagePtr raw;
        if (auto p = std::any_cast<ImagePtr>(&result)) raw = *p;
        m->on_generation_done(raw, *frozen, ticket);
      };
      const bool accepted = pool().submit(preview_task_id(), task, done, services::LifeWatch(self));
      handed_to_worker = accepted;
      if (!accepted) {
        ImagePtr image;
        const auto t0 = std::chrono::steady_clock::now();
        try {
          image = generate_image(*snapshot);
        } catch (const std::exception& e) {
          services::warning(std::string("同步生成预览失败: ") + e.what(), class_name());
        }
        // No callback follows a refused task, so the flag is cleared here; otherwise later
        // requests would only mark themselves pending.
        bg_gen_running_.store(false);
        if (image) {
          const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          if (took > 0.5) {
            char buf[32];
            std::snprintf(buf, sizeof buf, "%.3fs", took);
            services::info("图像生成完成", class_name(), {{"time", buf}});
          }
          auto final_image = combine_with_uploaded_image(image, *snapshot);
          if (final_image) {
            try {
              // Stores the image before compositing. A failure to cache must not keep the picture
              // from being shown.
              cache_image(*snapshot, image);
            } catch (...) {
            }
            if (take_display_turn(ticket)) {
              current_image = final_image;
              display_image(final_image);
            }
          }
        }
      }
    } catch (...) {
    }
  } catch (const std::exception&) {
    services::error("预览更新失败", class_name());
    try {
      fallback_preview_update();
      services::warning("使用备用预览方式", class_name());
    } catch (...) {
      services::error("备用预览方式也失败", class_name());
    }
  }
}

// On the worker that ran the generation.
void BaseAlgorithmModule::on_generation_done(ImagePtr raw, const RenderSnapshot& snapshot, uint64_t ticket) {
  // A failed generation shows nothing, but its pass must still be counted and a waiting request
  // started.
  if (!raw) {
    // The UI thread decides "running, so mark pending" in two steps; clearing
    // the running flag and taking the pending mark here on the worker could
    // fall between them and lose that request. Both happen on the UI thread.
    if (!ui_after(0, [this] {
          bg_gen_running_.store(false);
          ++preview_passes_finished_;
          request_follow_up();
        }))
      bg_gen_running_.store(false);
    return;
  }
  // Counted before the lane is freed, so that no moment shows neither.
  ++pictures_on_their_way_;
  // Freed before compositing, so the next generation can start while this picture is being
  // finished; the tickets sort out the order of display.
  bg_gen_running_.store(false);
  ImagePtr final_image = raw;
  try {
    final_image = combine_with_uploaded_image(raw, snapshot);
  } catch (const std::exception& e) {
    services::warning(std::string("预览合成失败，改用未合成图像: ") + e.what(), class_name());
    final_image = raw;
  }
  // The costly part of showing the picture is made here too, so that the UI
  // thread only puts it on the canvas.
  auto prepared = std::make_shared<std::any>();
  try {
    *prepared = prepare_display(final_image, snapshot);
  } catch (const std::exception& e) {
    services::warning(std::string("预览显示准备失败: ") + e.what(), class_name());
  }
  // The UI callback runs after this call has returned, so it owns a copy instead of holding the
  // reference.
  auto frozen = std::make_shared<const RenderSnapshot>(snapshot);
  std::shared_ptr<const std::any> ready = std::move(prepared);
  if (!ui_after(0, [this, final_image, raw, frozen, ready, ticket] {
        struct Arrived {
          std::atomic<int>& count;
          ~Arrived() { --count; }  // after the display, also when it throws
        } arrived{pictures_on_their_way_};
        display_generated(final_image, raw, frozen, ready, ticket);
      }))
    --pictures_on_their_way_;  // no UI thread to show it any more
}

// Keeps older pictures from replacing newer ones. If ticket 5 came from the cache while 4 was
// generating, 4 is refused on arrival. Tickets up to obsolete_through_ticket_ are refused even
// when nothing newer has been shown.
bool BaseAlgorithmModule::take_display_turn(uint64_t ticket) {
  if (ticket < shown_ticket_ || ticket <= obsolete_through_ticket_) return false;
  shown_ticket_ = ticket;
  return true;
}

// On the UI thread.
void BaseAlgorithmModule::display_generated(ImagePtr final_image, ImagePtr raw,
                                            std::shared_ptr<const RenderSnapshot> snapshot,
                                            std::shared_ptr<const std::any> prepared, uint64_t ticket) {
  if (final_image) {
    // A late picture still serves its own settings from the cache.
    try {
      cache_image(*snapshot, raw);
    } catch (...) {
    }
  }
  if (final_image && take_display_turn(ticket)) {
    current_image = final_image;
    if (prepared)
      display_prepared(final_image, *prepared);
    else
      display_image(final_image);
  }
  // Counted also when the picture was refused or missing, since the pass handed to the worker ends
  // here.
  ++preview_passes_finished_;
  request_follow_up();
}

void BaseAlgorithmModule::request_follow_up() {
  // Reads and clears the mark in one step, so it starts a single follow-up. Going through
  // update_preview applies both rate gates and takes a new snapshot.
  if (bg_gen_pending_.exchange(false)) ui_after(1, [this] { update_preview(); });
}

void BaseAlgorithmModule::force_refresh_display() {
  services::debug("开始强制刷新显示", class_name());
  // Must come before the new pass: if the last ticket was 7, generations up to 7 are refused while
  // the pass below draws 8 and is accepted.
  obsolete_through_ticket_ = display_tickets_;
  try {
    cancel_slot("update_timer");
    // Cleared before the pass, which would otherwise show the cached picture again. The pass skips
    // the first rate gate, but do_update_preview's own gate can still turn it into a retry.
    clear_image_cache();
    services::debug("清除图像缓存", class_name());
    do_update_preview();
    if (!canvas.empty()) {
      // Lets Tk carry out pending redraws now without handling user events in between.
      tk().update_idletasks();
      services::debug("画布刷新完成", class_name());
    }
  } catch (...) {
    services::error("强制刷新失败", class_name());
  }
}

// Shows the error as an ordinary picture, so a resize keeps it. It takes no ticket, so the next
// picture that gets its turn replaces it.
void BaseAlgorithmModule::fallback_preview_update() {
  if (canvas.empty()) return;
  try {
    auto img = std::make_shared<const imaging::Image>(build_placeholder_image(
        "预览更新出错", "请检查参数设置，或重新加载模块", {}, "若持续出现，请把日志反馈给技术支持。", {760, 480}));
    current_image = img;
    display_image(img);
  } catch (const std::exception& e) {
    services::filtered_print(std::string("备用预览也失败: ") + e.what(), "ERROR");
  }
}

}  // namespace kelvora::tools

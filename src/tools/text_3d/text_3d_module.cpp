// The 3D text tool's life: construction with its default configuration, the
// coalescing status line, the render button, the render thread with its
// time-out retries, the one-entry cache, the intro and placeholder pictures,
// showing, single export and destroy.
#include "tools/text_3d/text_3d_module.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "platform/private_temp.hpp"
#include "services/threads/async_processor.hpp"
#include "core/failure.hpp"
#include "services/logging/logger.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "ui/themed/progress_window.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::text_3d {

namespace th = ui::themed;
using kelvora::Failure;

namespace {

constexpr const char* kTag = "Text3DRendererModule";
constexpr const char* kRenderingMessage = "正在渲染，请稍候… 请勿切换功能或进行其他操作";

// Cuts ASCII white space from both ends and leaves the inside alone; "  ab " gives a = 2 and a
// length of 3 - 2 + 1 = 2. Text made of nothing but white space comes back empty, which
// generate_with_retries treats as no text.
std::string trimmed(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const size_t a = s.find_first_not_of(ws);
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

}  // namespace

// The launcher's callback looks up `status` at each call rather than copying it, so
// hook_status_line can install the function after construction. It holds a plain `this`, so the
// object must stay at one address; the tool and its threads share it through a shared_ptr.
RenderShared::RenderShared(text_3d::LaunchSettings settings) : launcher(std::move(settings), [this](const std::string& t) {
  if (status && !closing) status(t);
}) {}

// Blocks the calling thread in two stages: first until the text has shown or the wait runs out,
// then for `seconds` more. It belongs on a worker thread, because the receipt is given by a
// callback on the UI thread, which would be blocked here.
void RenderShared::show_and_hold(const std::string& text, double seconds) {
  if (closing) return;
  struct Receipt {
    std::mutex mu;
    std::condition_variable cv;
    bool shown = false;
  };
  // Shared with the callback, which may still run after the wait below has given up and this
  // function has returned.
  auto receipt = std::make_shared<Receipt>();
  if (status_with_receipt) {
    status_with_receipt(text, [receipt] {
      {
        std::lock_guard lock(receipt->mu);
        receipt->shown = true;
      }
      receipt->cv.notify_all();
    });
    // In short slices, so that a closing tool is noticed soon.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(receipt_wait_seconds);
    std::unique_lock lock(receipt->mu);
    // The flag is tested under the lock, so a receipt given before the wait starts is not missed.
    // Nothing signals the condition when the tool closes, hence the 50 ms slices: `closing` is
    // seen at the next one.
    while (!receipt->shown && !closing && std::chrono::steady_clock::now() < give_up)
      receipt->cv.wait_for(lock, std::chrono::milliseconds(50));
  } else if (status) {
    status(text);
  }
  // Counted from the moment it showed, so that a slow UI turn does not eat into it.
  const double until = clock->now() + seconds;
  // Sleeps in steps of at most 0.05 s: a hold of 0.12 s takes about 0.05, 0.05 and 0.02. Closing
  // ends it after the current step.
  for (double left; !closing && (left = until - clock->now()) > 0;) clock->sleep_for(std::min(left, 0.05));
}

// Turns a configuration into a picture, real or placeholder. Time-outs are the one failure that is
// tried again; cancellation and other exceptions end the loop at once. With max_retries = 2 there
// are up to three attempts: the third time-out makes retries 3, which is over the limit.
imaging::Image generate_with_retries(const Text3DRenderConfig& source, RenderShared& shared,
                                     const IntroPalette& palette, int max_retries, bool* rendered) {
  // Cleared first, so that each placeholder return below leaves it false and the caller can tell a
  // card from a render.
  if (rendered) *rendered = false;
  auto say = [&](const std::string& t) {
    if (shared.status && !shared.closing) shared.status(t);
  };
  // A missing or non-string "text" counts as empty, so it gets the prompt card and no render is
  // launched.
  const std::string text =
      source.contains("text") && source["text"].is_string() ? trimmed(source["text"].get<std::string>()) : "";
  if (text.empty()) return make_fallback_image("请输入文字", palette);
  say(std::string("🎨 ") + kRenderingMessage);
  Text3DRenderConfig config = text_3d::build_preview_config(source);
  int retries = 0;
  while (true) {
    try {
      imaging::Image picture = shared.launcher.render_once(config, shared.warmup_done);
      // Set after a render has come back, so a first attempt that times out is repeated with the
      // flag still false.
      shared.warmup_done = true;
      if (rendered) *rendered = true;
      return picture;
    } catch (const text_3d::RenderTimeoutError&) {
      ++retries;
      if (retries > max_retries) return make_fallback_image("渲染超时，已自动取消", palette);
      // The next attempt says "🚀 启动渲染进程..." at once; without a pause the
      // line would take this text over within the same UI turn and the user
      // would never learn that the render is being retried.
      shared.show_and_hold(
          "⏱️ 渲染超时，重试 (" + std::to_string(retries) + "/" + std::to_string(max_retries) + ")...",
          shared.retry_status_seconds);
      // Built from the configuration that just timed out, not from the source, so a second retry
      // starts from the already reduced settings.
      config = text_3d::build_cheaper_retry_config(config);
    } catch (const text_3d::RenderCancelledError&) {
      // The tool is closing and stopped its own render: nothing went wrong.
      services::debug("渲染已取消", kTag);
      return make_fallback_image("渲染已取消", palette);
    } catch (const std::exception& e) {
      const Failure f = Failure::of(e);
      // Stopping the launcher during destroy can also surface as an ordinary exception. With
      // `closing` set it is logged as a debug line and answered like a cancellation instead of
      // being reported as an error.
      if (shared.closing) {
        services::debug(std::string("关闭时渲染结束: ") + e.what(), kTag);
        return make_fallback_image("渲染已取消", palette);
      }
      services::error(std::string("渲染异常: ") + e.what(), kTag);
      // The line break matters: make_fallback_image draws the first line as the heading, in the
      // danger colour because it contains "异常", and the rest below it in the muted colour.
      return make_fallback_image("渲染异常\n" + text_3d::render_error_detail(f.kind, f.text), palette);
    }
  }
}

// Must run on the UI thread, whose id is recorded here for the later thread checks. The shared
// state, the running flag and the export counter are separate shared objects, so a background
// thread can hold them without holding the tool.
Text3DRendererModule::Text3DRendererModule(const std::string& design, const std::string& function,
                                           tools::ModuleHostWindow& window, text_3d::LaunchSettings launch)
    : BaseAlgorithmModule(design, function, window),
      shared_(std::make_shared<RenderShared>(std::move(launch))),
      render_running_(std::make_shared<std::atomic<bool>>(false)),
      gif_exports_running_(std::make_shared<std::atomic<int>>(0)) {
  module_name = "text_3d_renderer";
  export_preview_only = true;
  config.replace(nlohmann::json(text_3d::default_tool_config()));
  ui_thread_id_ = std::this_thread::get_id();
  // The instance number keeps two open tools from replacing each other's pending status texts.
  status_update_id_ = "text3d_status_" + std::to_string(instance_number());
  // Separates three outcomes: a dialog error is thrown, an empty answer means no colour was chosen
  // and gives nullopt, and anything else is the colour.
  color_chooser = [this](const std::string& initial) -> std::optional<std::string> {
    auto r = get_main_window().dialogs().choose_color(
        {"选择文本颜色", initial, tk().run({"winfo", "toplevel", function_frame->path()})});
    if (!r) throw std::runtime_error(r.error());
    if (r.value().empty()) return std::nullopt;
    return r.value();
  };
  cleanup_temp_files();
}

// Covers a tool that goes away without destroy(). Threads that still hold the shared state see the
// flag and drop their results.
Text3DRendererModule::~Text3DRendererModule() { shared_->closing = true; }

tools::ModuleFactory Text3DRendererModule::factory() {
  return [](const std::string& d, const std::string& f, tools::ModuleHostWindow& w) {
    auto m = BaseAlgorithmModule::create<Text3DRendererModule>(d, f, w);
    return std::static_pointer_cast<tools::HostedModule>(m);
  };
}

// On the UI thread the text goes out directly; from another thread it goes through the coalescing
// queue, and is dropped if hook_status_line has not run yet.
void Text3DRendererModule::update_status(const std::string& message) {
  if (shared_->closing) return;
  if (std::this_thread::get_id() == ui_thread_id_) {
    get_main_window().update_status(message);
    return;
  }
  // Off the UI thread: only the latest text per UI turn goes out.
  if (shared_->status) shared_->status(message);
}

// Cannot be done in the constructor, where weak_from_this() is still empty. It has to run before a
// worker starts, since workers read these functions without a lock; a second call changes nothing.
void Text3DRendererModule::hook_status_line() {
  if (shared_->status) return;
  // The render and GIF threads report through this; it never touches the
  // tool off the UI thread (the queue runs the call there, while the tool lives).
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  // Weak, because the function is stored inside RenderShared itself; a strong pointer would form a
  // cycle and the state would never be freed.
  std::weak_ptr<RenderShared> weak_shared = shared_;
  const std::string id = status_update_id_;
  shared_->status = [weak, weak_shared, id](const std::string& message) {
    services::schedule_ui_update(
        id,
        [weak, weak_shared, message] {
          auto shared = weak_shared.lock();
          if (!shared || shared->closing) return;
          if (auto m = weak.lock()) m->get_main_window().update_status(message);
        },
        services::LifeWatch(weak));
  };
  // A held text goes under an id of its own: a coalesced text of another
  // thread cannot take its place before it has shown, and the sender, which
  // waits for the receipt, sends nothing under the first id meanwhile.
  shared_->status_with_receipt = [weak, weak_shared, id](const std::string& message, std::function<void()> shown) {
    services::schedule_ui_update(
        id + "_held",
        [weak, weak_shared, message, shown] {
          auto shared = weak_shared.lock();
          // No receipt is given while closing; the sender leaves its wait through its own check of
          // the flag.
          if (!shared || shared->closing) return;
          if (auto m = weak.lock()) m->get_main_window().update_status(message);
          if (shown) shown();
        },
        services::LifeWatch(weak));
  };
}

// Runs the call at once when already on the UI thread, so its effects are there on return; from
// elsewhere it is queued and runs later. `closing` is tested again at that point, because the tool
// may have been closed in between.
void Text3DRendererModule::run_on_ui_thread(std::function<void()> fn) {
  if (shared_->closing || !fn) return;
  if (std::this_thread::get_id() == ui_thread_id_) {
    fn();
    return;
  }
  auto shared = shared_;
  (void)ui_after(0, [shared, fn = std::move(fn)] {
    if (!shared->closing) fn();
  });
}

void Text3DRendererModule::set_cfg(const std::string& key, const nlohmann::json& value) { config.set(key, value); }

// Does nothing, so a debounced preview request does not start a render; that takes a press of the
// button, through on_render_click.
void Text3DRendererModule::schedule_debounced_preview(int) {}

// Renders on the calling thread and blocks it through the retries and their pauses. The result may
// be a placeholder, drawn in the default palette, and the caller is not told which it got.
tools::ImagePtr Text3DRendererModule::generate_image(const tools::RenderSnapshot& snapshot) {
  return std::make_shared<const imaging::Image>(generate_with_retries(Text3DRenderConfig(snapshot.cfg()), *shared_, IntroPalette{}));
}

// Copies the box into the configuration, trimmed, so "abc" and "abc " lead to the same render and
// the same cache key. Without a live box, or if reading it fails, the stored text stays as it was.
void Text3DRendererModule::sync_text_from_ui() {
  if (!w_.text_box || !w_.text_box->alive()) return;
  try {
    set_cfg("text", trimmed(w_.text_box->get()));
  } catch (...) {
  }
}

Text3DRenderConfig Text3DRendererModule::snapshot_render_config() {
  // Before the snapshot, or the render would use the text from the last synchronisation rather
  // than what is in the box now.
  sync_text_from_ui();
  return Text3DRenderConfig(config.snapshot());
}

void Text3DRendererModule::set_render_button_enabled(bool enabled) {
  auto* b = w_.render_button;
  if (!b || !b->alive()) return;
  try {
    // The state is read from the widget itself, so repeated calls with the same value leave both
    // state and caption alone.
    const bool now_enabled = b->cget("state").text() != "disabled";
    if (now_enabled == enabled) return;
    if (enabled) b->configure({{"state", "normal"}, {"text", "▶ 开始渲染3D文字"}});
    else b->configure({{"state", "disabled"}, {"text", "⏳ 正在渲染中…"}});
  } catch (...) {
  }
}

IntroPalette Text3DRendererModule::current_palette() const {
  try {
    return intro_palette_for(th::get_appearance_mode());
  } catch (...) {
    return IntroPalette{};
  }
}

imaging::Image Text3DRendererModule::generate_intro_image() {
  const std::string mode = th::get_appearance_mode();
  // One entry, keyed by appearance: switching from dark to light and back draws three times.
  // Copies go in and out, so a caller's changes to its picture do not reach the cached one.
  if (intro_cache_ && intro_cache_->first == mode) return intro_cache_->second.clone();
  imaging::Image img = make_intro_image(intro_palette_for(mode));
  intro_cache_.emplace(mode, img.clone());
  return img;
}

void Text3DRendererModule::show_on_card(const imaging::Image& picture) {
  if (!simple_preview) return;
  // The card shows it; it does not become the tool's picture.
  auto keep = current_image;
  simple_preview->display_image(std::make_shared<const imaging::Image>(picture.clone()));
  current_image = keep;
}

void Text3DRendererModule::display_preview_image(tools::ImagePtr image) {
  if (!image) return;
  try {
    // Together with shown_result_ this makes the image the tool's own picture: export_image stops
    // refusing and on_module_shown stops putting the intro over it.
    current_image = image;
    shown_result_ = true;
    if (simple_preview) simple_preview->display_image(image);
    else display_image(image);
    intro_active_ = false;
  } catch (...) {
  }
}

void Text3DRendererModule::on_render_click() {
  // While a render runs, a press just reports so; the button is freed later by on_render_result.
  if (render_running()) {
    set_render_button_enabled(false);
    update_status("⏳ 正在渲染中，请稍候…渲染完成后按钮会自动恢复");
    return;
  }
  set_render_button_enabled(true);
  try {
    if (canvas.empty() || !simple_preview) {
      try {
        recreate_design_frame();
      } catch (...) {
      }
    }
    update_status("🎨 开始渲染…");
    intro_active_ = false;
    sync_text_from_ui();
    // Opens update_preview for this one call. Each way out below closes it again, so preview calls
    // from the framework stay without effect.
    allow_auto_render_ = true;
    try {
      update_preview();
    } catch (...) {
      allow_auto_render_ = false;
      throw;
    }
    allow_auto_render_ = false;
  } catch (const std::exception& e) {
    update_status(std::string("渲染触发失败: ") + e.what());
    allow_auto_render_ = false;
    set_render_button_enabled(true);
  }
}

void Text3DRendererModule::update_preview() {
  // Only the render button renders; the framework's own preview calls do nothing.
  if (shared_->closing || !allow_auto_render_) return;
  try {
    const Text3DRenderConfig source = snapshot_render_config();
    // The key is taken from the preview configuration, the same one generate_with_retries derives
    // from this source. A change that build_preview_config does not carry over therefore still
    // hits the cache.
    const Text3DRenderConfig preview = text_3d::build_preview_config(source);
    const auto key = text_3d::render_cache_key(preview);
    // A configuration without a key is not looked up, and on_render_result does not store it
    // either.
    if (key && cache_key_ && *key == *cache_key_ && cache_image_) {
      display_preview_image(cache_image_);
      update_status("✅ 参数未变，已直接复用上次渲染结果");
      return;
    }
    // The waiting card appears only while no result has been shown; later renders leave the
    // previous picture visible until the new one arrives.
    if (!shown_result_ && simple_preview)
      show_on_card(make_fallback_image("正在渲染…\n请勿切换功能或进行其他操作", current_palette()));
    update_status(std::string("🎨 ") + kRenderingMessage);
    set_render_button_enabled(false);
    start_render(source, key);
  } catch (const std::exception& e) {
    set_render_button_enabled(true);
    update_status(std::string("预览失败: ") + e.what());
  }
}

// Called on the UI thread, where the palette is read and frozen. The worker gets copies and a weak
// pointer, draws and encodes on its own, and hands the result back through the UI queue. Throws if
// the thread does not start, and update_preview then frees the button.
void Text3DRendererModule::start_render(const Text3DRenderConfig& source, std::optional<std::string> key) {
  const IntroPalette palette = current_palette();
  auto shared = shared_;
  auto running = render_running_;
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  const std::string result_id = "text3d_result_" + std::to_string(instance_number());
  running->store(true);
  // Two names in turn: the previous render's thread may still be returning.
  const std::string task_id =
      "text3d_render_" + std::to_string(instance_number()) + "_" + std::to_string(renders_started_ % 2);
  const bool started = services::background_manager().start_background_task(
      task_id, [shared, running, weak, source, key, result_id, palette](const services::StopEvent&) {
        imaging::Image picture;
        bool rendered = false;
        try {
          picture = generate_with_retries(source, *shared, palette, 2, &rendered);
        } catch (...) {
          picture = make_fallback_image("渲染异常", palette);
        }
        // The picture crosses to the UI thread as PNG bytes.
        std::vector<uint8_t> png;
        // Tries the picture as it is, then converted to RGBA, then a plain white 640 x 360 image.
        // If all three fail the bytes stay empty and on_render_result shows the raw picture
        // instead.
        if (auto r = imaging::encode_image(picture, imaging::ImageFormat::PNG)) {
          png = std::move(r).value();
        } else if (auto r2 = imaging::encode_image(imaging::convert(picture, imaging::Mode::RGBA),
                                                   imaging::ImageFormat::PNG)) {
          png = std::move(r2).value();
        } else {
          auto white = imaging::Image::create(imaging::Mode::RGBA, 640, 360, cv::Scalar(255, 255, 255, 255));
          if (auto r3 = imaging::encode_image(white, imaging::ImageFormat::PNG)) png = std::move(r3).value();
        }
        if (shared->closing) return;
        // Moved only now, after the encoding attempts that still read it.
        auto raw = std::make_shared<const imaging::Image>(std::move(picture));
        services::schedule_ui_update(
            result_id,
            [weak, shared, png = std::move(png), raw, key, rendered]() mutable {
              if (shared->closing) return;
              auto base = weak.lock();
              // Null once the tool has been destroyed; the result is then dropped.
              auto self = std::dynamic_pointer_cast<Text3DRendererModule>(base);
              if (self) self->on_render_result(std::move(png), raw, key, rendered);
            },
            services::LifeWatch(weak));
      });
  if (!started) {
    running->store(false);
    throw std::runtime_error("渲染线程未能启动");
  }
  // Counted after a successful start, so the names run _0, _1, _0 and so on, and a failed start
  // leaves the next name unchanged.
  ++renders_started_;
}

// The end of a render, on the UI thread: frees the running flag, shows the picture, updates the
// cache and frees the button. Bytes that are missing or cannot be decoded fall back to `raw`.
void Text3DRendererModule::on_render_result(std::vector<uint8_t> png, tools::ImagePtr raw,
                                            std::optional<std::string> key, bool rendered) {
  render_running_->store(false);
  tools::ImagePtr shown = raw;
  if (!png.empty()) {
    if (auto decoded = imaging::decode_image(png)) {
      imaging::Image rgba =
          decoded->mode == imaging::Mode::RGBA ? std::move(decoded).value() : imaging::convert(*decoded, imaging::Mode::RGBA);
      shown = std::make_shared<const imaging::Image>(std::move(rgba));
    }
  }
  display_preview_image(shown);
  // Only a real render is kept: after a placeholder the same press renders again.
  if (key && !png.empty() && rendered) {
    // An earlier entry survives a placeholder, so going back to its settings after a failed render
    // still reuses its picture.
    cache_key_ = key;
    cache_image_ = shown;
  }
  set_render_button_enabled(true);
  update_status("✅ 渲染完成");
}

void Text3DRendererModule::hide_batch_button() {
  try {
    if (batch_export_button && batch_export_button->alive()) {
      // Both managers are told to let go, as Tk ignores a forget for a widget that manager does
      // not hold.
      batch_export_button->grid_forget();
      batch_export_button->pack_forget();
    }
    // The single export takes the whole row.
    if (export_button && export_button->alive() &&
        !tk().run({"grid", "info", export_button->path()}).empty())
      export_button->grid({"-row", 0, "-column", 0, "-columnspan", 2, "-padx", 10, "-sticky", "ew"});
  } catch (...) {
  }
}

void Text3DRendererModule::on_module_shown() {
  try {
    // After the host's own "switched to" line of the same turn.
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    (void)ui_after(0, [weak] {
      if (auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock())) m->update_status("🧊 3D文字渲染已就绪");
    });
  } catch (...) {
  }
  try {
    // The intro returns when the tool is shown again as long as no result has replaced it; a shown
    // result is left on the card.
    if ((!shown_result_ || intro_active_) && simple_preview) {
      show_on_card(generate_intro_image());
      intro_active_ = true;
    }
  } catch (...) {
  }
  if (simple_preview) {
    // The intro is drawn in the appearance's own colours: a switch while it
    // is shown draws it again.
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    simple_preview->on_canvas_background_changed = [weak] {
      auto m = std::dynamic_pointer_cast<Text3DRendererModule>(weak.lock());
      // After a result has been shown the handler does nothing, so an appearance switch does not
      // cover it with the intro.
      if (!m || !m->intro_active_) return;
      try {
        m->show_on_card(m->generate_intro_image());
      } catch (...) {
      }
    };
  }
  hide_batch_button();
}

void Text3DRendererModule::export_image() {
  // Before the first render there is nothing of the user's to save (the
  // card shows the intro or the rendering placeholder).
  if (!shown_result_) {
    current_image = nullptr;  // the card lends its intro; that is not the user's picture
    get_main_window().show_custom_messagebox("提示", "没有可导出的图像\n\n请先点击右侧“渲染预览”生成图像",
                                             "warning");
    return;
  }
  BaseAlgorithmModule::export_image();
}

void Text3DRendererModule::cleanup_temp_files() {
  try {
    const auto dir = shared_->launcher.temp_dir();
    // Files younger than an hour are kept, since a render still in progress may be using them.
    // Errors are swallowed so that cleaning up cannot stop construction or destroy().
    platform::sweep_old_files(dir, {"text3d_*.png", "text3d_*.log", "text3d_*.json"}, std::chrono::seconds(3600));
  } catch (...) {
  }
}

// The order matters: `closing` goes first, so that the render ended by shutdown() counts as
// cancelled and its late status texts and results are dropped. The base class comes last, because
// the unbinding before it still needs a working Tk.
void Text3DRendererModule::destroy() {
  shared_->closing = true;
  try {
    shared_->launcher.shutdown();
  } catch (...) {
  }
  cleanup_temp_files();
  try {
    if (hotkeys_bound_ && !hotkey_target_.empty()) {
      // Tk tells the two letter cases apart in a key sequence, so each shortcut has two bindings
      // to remove. Binding an empty script deletes the binding.
      for (const char* seq : {"<Control-Shift-g>", "<Control-Shift-G>", "<Control-Shift-v>", "<Control-Shift-V>"})
        (void)tk().call({"bind", hotkey_target_, seq, ""});
    }
  } catch (...) {
  }
  scope_.reset();
  BaseAlgorithmModule::destroy();
}

// A count rather than a flag, so that several exports can overlap and the answer stays true until
// the last has finished.
bool Text3DRendererModule::gif_export_running() const { return gif_exports_running_->load() > 0; }

}  // namespace kelvora::text_3d

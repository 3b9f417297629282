// Construction, life cycle, timer slots and the way back to the UI thread of
// the module base. The preview pipeline is in preview_pipeline.cpp, the cache
// in preview_cache.cpp, placeholders and display in placeholder_display.cpp,
// export in single_export.cpp.
#include "tools/framework/base_module.hpp"

#include "tools/framework/batch_export_binding.hpp"
#include "tools/framework/global_preview_optimizer.hpp"
#include "tools/framework/preview_choice.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "services/threads/call_marshaller.hpp"
#include "core/failure.hpp"
#include "services/fonts/font_manager.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/perf_logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::tools {

namespace {
// Numbers the modules from 1 across the process; preview_task_id uses the number to tell two
// modules of one class apart.
std::atomic<uint64_t> g_instances{0};

bool ends_with(const std::string& s, const std::string& tail) {
  // The length test must come first, because the unsigned subtraction would wrap for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The preview slots that pause_for_switch cancels, in its order.
const char* const kPreviewSlots[] = {"debounce_timer", "update_timer", "display_retry_after_id", "fast_refine_handle"};
}  // namespace

// Only stores paths and references. Widgets wait for initialize(), because building them calls
// virtual methods and weak_from_this(), and neither works for the finished type inside a base
// constructor. An empty function path means that both areas share the design parent.
BaseAlgorithmModule::BaseAlgorithmModule(std::string design_parent_path, std::string function_parent_path,
                                         ModuleHostWindow& window)
    : design_parent(std::move(design_parent_path)),
      function_parent(function_parent_path.empty() ? design_parent : std::move(function_parent_path)),
      window_(window),
      services_(framework_services()),
      instance_(++g_instances),
      host_marshalled_(window.posts_through_default_marshaller()) {}

BaseAlgorithmModule::~BaseAlgorithmModule() {
  // A module is destroyed on the UI thread; if its last reference goes on a
  // worker (a render that outlived the host's reference) without destroy()
  // having run, its widgets cannot be taken down from here: leave them to
  // the interpreter rather than touch Tk from the wrong thread.
  if (ui::tk::Tk::current() == nullptr) {
    // Moving the pointer into a heap shared_ptr that is not deleted keeps the reference count
    // above zero, so the widget destructors do not run on this thread. After destroy() these
    // pointers are already empty and nothing is kept.
    if (simple_preview) new std::shared_ptr<SimplePreviewComponent>(std::move(simple_preview));
    if (design_parent_widget_) new std::shared_ptr<ui::themed::Window>(std::move(design_parent_widget_));
    if (function_parent_widget_) new std::shared_ptr<ui::themed::Window>(std::move(function_parent_widget_));
  }
}

ui::tk::Tk& BaseAlgorithmModule::tk() const { return window_.tk(); }

std::string BaseAlgorithmModule::class_name() const { return kelvora::short_type_name(typeid(*this)); }

// The instance number makes the id unique, so cancelling it in destroy() cannot hit the render of
// another module of the same class.
std::string BaseAlgorithmModule::preview_task_id() const {
  return "preview_generate_" + class_name() + "_" + std::to_string(instance_);
}

// ---------------------------------------------------------------------------
// Construction

struct BaseAlgorithmModule::CacheProbe final : services::PerfProbe {
  explicit CacheProbe(std::string name) : name_(std::move(name)) {}
  std::string class_name() const override { return name_; }
  std::optional<long long> image_cache_len() const override { return entries.load(); }
  std::optional<double> cache_memory_bytes() const override { return static_cast<double>(bytes.load()); }
  // Copies of the cache figures, not a pointer to the cache: a reader on another thread needs
  // neither a lock nor a living module.
  std::atomic<long long> entries{0};
  std::atomic<long long> bytes{0};

 private:
  std::string name_;
};

void BaseAlgorithmModule::publish_cache_figures() {
  // There is no probe before initialize(), or when creating it failed.
  if (!perf_probe_) return;
  perf_probe_->entries.store(static_cast<long long>(cache_.size()));
  perf_probe_->bytes.store(cache_memory_);
}

// Runs once; later calls return at once. The object must already be owned by a shared_ptr, since
// the callbacks made while building take weak references to it.
void BaseAlgorithmModule::initialize() {
  if (initialized_) return;
  initialized_ = true;
  // The performance lines count the shared preview optimizer's cache; the
  // logging service cannot see the framework, so the first module tells it where.
  static std::once_flag preview_cache_source;
  // The source captures nothing, so it stays valid after the module that registered it is gone.
  std::call_once(preview_cache_source, [] {
    services::set_preview_cache_len_source(
        [] { return std::optional<long long>(static_cast<long long>(preview_optimizer().cache_size())); });
  });
  // Performance logging is optional: a failure leaves the id empty, destroy() then has nothing to
  // stop, and the interface is still built.
  try {
    perf_probe_ = std::make_shared<CacheProbe>(class_name());
    perf_logger_id_ = services::maybe_enable_from_env(perf_probe_);
  } catch (...) {
    perf_logger_id_.reset();
  }
  create_interface();
}

// Builds both areas in a fixed order: parent wrappers, frames, preview, then controls. The preview
// comes first so that create_controls finds canvas and the export buttons set, or can clear them
// away.
void BaseAlgorithmModule::create_interface() {
  auto& t = tk();
  design_parent_widget_ = ui::themed::Window::wrap(t, design_parent);
  // With a shared parent both members hold the same wrapper instead of wrapping one Tk widget
  // twice.
  function_parent_widget_ =
      function_parent == design_parent ? design_parent_widget_ : ui::themed::Window::wrap(t, function_parent);
  design_frame = design_parent_widget_->add<ui::themed::Frame>({{"fg_color", "transparent"}});
  t.run({"grid", "columnconfigure", design_frame->path(), 0, "-weight", 1});
  t.run({"grid", "rowconfigure", design_frame->path(), 0, "-weight", 1});
  function_frame = function_parent_widget_->add<ui::themed::Frame>({{"fg_color", "transparent"}});
  t.run({"grid", "columnconfigure", function_frame->path(), 0, "-weight", 1});
  t.run({"grid", "rowconfigure", function_frame->path(), 0, "-weight", 1});
  frame = design_frame;
  create_preview_area();
  create_control_panel();
  // A module starts hidden and show() grids it. This also cancels the "_timer" slots filled while
  // building, so the first preview is left to show().
  hide();
}

bool BaseAlgorithmModule::should_use_simple_preview() const {
  // An explicit setting wins, then the preview configuration is asked by module_name, or by the
  // lower-cased class name when that is empty.
  if (use_simple_preview) return *use_simple_preview;
  try {
    std::string name = module_name;
    if (name.empty()) {
      name = class_name();
      // The unsigned char parameter matters: tolower is undefined for negative char values.
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    }
    return preview_config::should_use_simple_preview(name);
  } catch (...) {
    return true;  // without a readable preview choice every tool gets the card
  }
}

void BaseAlgorithmModule::create_preview_area() {
  if (should_use_simple_preview())
    create_simple_preview_area();
  else
    create_complex_preview_area();
}

// By default the complex preview is the same card as the simple one.
void BaseAlgorithmModule::create_complex_preview_area() { create_simple_preview_area(); }

void BaseAlgorithmModule::create_simple_preview_area() {
  simple_preview = std::make_shared<SimplePreviewComponent>(*design_frame, get_title(), get_description());
  // The module owns the card, so a strong reference in the card's callback would form a cycle and
  // keep both alive.
  std::weak_ptr<BaseAlgorithmModule> self = weak_from_this();
  simple_preview->set_export_callback([self] {
    auto m = self.lock();
    if (!m || m->destroyed()) return false;
    m->export_image();
    return true;
  });
  simple_preview->set_parent_module(self);
  // From here on these are borrowed shortcuts into the card. Whoever destroys the card must clear
  // or replace them, as clear_framework_areas and destroy() do.
  canvas = simple_preview->canvas();
  preview_frame = simple_preview->preview_frame;
  export_button = simple_preview->export_button;
  batch_export_button = simple_preview->batch_export_button;
}

void BaseAlgorithmModule::create_control_panel() {
  // A new control panel starts without the batch panel (its settings go too).
  if (batch_binding_) batch_binding_->reset_for_new_control_panel();
  control_panel =
      function_frame->add<ui::themed::ScrollableFrame>({{"width", 280}, {"fg_color", "transparent"}});
  control_panel->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 0, "-pady", 2});
  // create_controls may discard the panel made just above and point control_panel at its own, as
  // the QR generator does, so code after this call must read the member again.
  create_controls();
  update_preview();
}

std::string BaseAlgorithmModule::design_frame_path() const { return design_frame ? design_frame->path() : ""; }
std::string BaseAlgorithmModule::function_frame_path() const {
  return function_frame ? function_frame->path() : "";
}

// ---------------------------------------------------------------------------
// Life cycle

void BaseAlgorithmModule::normalize_parent_layout(const std::string& parent_path, const std::string& manager) {
  // Tk refuses to let grid and pack manage children of the same container, so children under
  // another manager are taken off before show() grids its frame. They are only forgotten, not
  // destroyed, and children with no manager or one outside these three are left alone.
  auto& t = tk();
  auto kids = t.call({"winfo", "children", parent_path});
  if (!kids) return;
  auto list = t.split_list(kids.value());
  if (!list) return;
  for (const auto& child : list.value()) {
    auto mgr = t.call({"winfo", "manager", child});
    if (!mgr) continue;
    const std::string& m = mgr.value();
    if (m == "pack" || m == "grid" || m == "place") {
      if (m != manager) (void)t.call({m, "forget", child});
    }
  }
}

void BaseAlgorithmModule::show() {
  auto& t = tk();
  if (design_frame) {
    normalize_parent_layout(design_parent, "grid");
    // call() is used so that a failed grid comes back as a value; the frame is then rebuilt
    // instead of the whole show() failing.
    auto r = t.call({"grid", design_frame->path(), "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
    if (!r) {
      services::warning("设计框架显示失败，尝试重新创建: " + r.error(), class_name());
      recreate_design_frame();
    }
  }
  if (function_frame) {
    normalize_parent_layout(function_parent, "grid");
    auto r =
        t.call({"grid", function_frame->path(), "-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
    if (!r) {
      services::warning("功能框架显示失败，尝试重新创建: " + r.error(), class_name());
      recreate_function_frame();
    }
  }
  is_visible = true;
  on_module_shown();
  // The first preview is scheduled once per full hide: cleanup_timers clears the flag, while
  // hide_for_switch keeps it, so coming back from a plain switch schedules no new one.
  if (!initial_preview_scheduled_) {
    initial_preview_scheduled_ = true;
    if (!design_parent.empty()) ui_after(80, [this] { schedule_debounced_preview(0); });
  }
}

namespace {
void forget_widget(ui::tk::Tk& t, ui::themed::Widget* w) {
  if (!w || !w->alive()) return;
  // Ask Tk which manager holds the widget, since forget must go to that one.
  auto mgr = t.call({"winfo", "manager", w->path()});
  if (mgr && (mgr.value() == "pack" || mgr.value() == "grid" || mgr.value() == "place")) {
    (void)t.call({mgr.value(), "forget", w->path()});
    return;
  }
  // The manager is unknown or none of the three: try grid, and pack only if that call fails.
  if (!t.call({"grid", "forget", w->path()})) (void)t.call({"pack", "forget", w->path()});
}
}  // namespace

// The light hide: it takes the frames off the screen but keeps timers, caches and images, so the
// module can return as it was. Errors are swallowed and is_visible is cleared either way.
void BaseAlgorithmModule::hide_for_switch() {
  try {
    forget_widget(tk(), design_frame);
    forget_widget(tk(), function_frame);
  } catch (...) {
  }
  is_visible = false;
}

// The full hide. Through cleanup_timers it also drops the image cache, the uploaded image and the
// current image, so use hide_for_switch where the user's picture must survive.
void BaseAlgorithmModule::hide() {
  hide_for_switch();
  cleanup_timers();
}

// Tells whether the design parent still exists in Tk. Callers cancel timers only when it does, but
// empty their slots in both cases.
bool BaseAlgorithmModule::can_ask_parent() const {
  try {
    auto r = window_.tk().call({"winfo", "exists", design_parent});
    return r && r.value() == "1";
  } catch (...) {
    return false;
  }
}

void BaseAlgorithmModule::cancel_id(const TimerSlot& id) {
  if (!id) return;
  try {
    window_.cancel_after(*id);
  } catch (...) {
  }
}

// Stops only the slots in kPreviewSlots; a tool's other timers keep running, and the images stay.
void BaseAlgorithmModule::pause_for_switch() {
  const bool can = can_ask_parent();
  for (const char* name : kPreviewSlots) {
    auto it = slots_.find(name);
    if (it == slots_.end() || !it->second) continue;
    if (can) cancel_id(it->second);
    it->second.reset();
  }
}

void BaseAlgorithmModule::cleanup_timers() {
  try {
    // This cache is shared by the modules, so other tools lose their entries too. It has its own
    // try block so that a failure here does not skip the timers below.
    preview_optimizer().clear_cache();
  } catch (...) {
  }
  try {
    const bool can = can_ask_parent();
    // These two are handled by name because "display_retry_after_id" lacks the "_timer" ending
    // that the sweep below looks for. The count in the log covers only the sweep.
    for (const char* name : {"update_timer", "display_retry_after_id"}) {
      auto it = slots_.find(name);
      if (it == slots_.end() || !it->second) continue;
      if (can) cancel_id(it->second);
      it->second.reset();
    }
    int count = 0;
    for (auto& [name, slot] : slots_) {
      if (!ends_with(name, "_timer") || !slot) continue;
      if (can) cancel_id(slot);
      slot.reset();
      ++count;
    }
    if (count) services::debug("清理了 " + std::to_string(count) + " 个定时器", class_name());
    initial_preview_scheduled_ = false;
    clear_image_cache();
    if (uploaded_image) {
      // The local reference keeps the image alive while detach_image_references looks for the same
      // pointer elsewhere.
      auto img = std::move(uploaded_image);
      uploaded_image.reset();
      detach_image_references(img);
    }
    if (current_image) {
      auto img = std::move(current_image);
      current_image.reset();
      detach_image_references(img);
    }
  } catch (const std::exception& e) {
    services::debug(std::string("清理定时器失败: ") + e.what(), class_name());
  }
}

// Compares by pointer, so only references to this very image are dropped and a preview showing
// another one stays.
void BaseAlgorithmModule::detach_image_references(const ImagePtr& image) {
  if (!image) return;
  try {
    if (simple_preview) {
      if (simple_preview->current_image == image) simple_preview->current_image.reset();
      simple_preview->forget_image(image.get());
    }
  } catch (...) {
  }
  if (last_valid_preview == image) last_valid_preview.reset();
  if (cached_base_image == image) cached_base_image.reset();
}

void BaseAlgorithmModule::destroy() {
  // The exchange lets one caller through and raises the flag before any teardown, so guarded
  // callbacks that fire from now on return without running.
  if (destroyed_.exchange(true)) return;
  const std::string name = class_name();
  services::debug("开始销毁模块: " + name, name);
  // The batch is stopped first, while the widgets and images of the module still exist.
  if (batch_binding_) {
    try {
      batch_binding_->shutdown();  // a running batch stops and its thread ends
    } catch (...) {
    }
  }
  if (perf_logger_id_) {
    try {
      services::stop_module_perf_logger(*perf_logger_id_);
    } catch (...) {
    }
    perf_logger_id_.reset();
  }
  try {
    const bool can = can_ask_parent();
    if (!can) services::debug("父窗口已销毁，跳过部分清理操作: " + name, name);
    // Hiding asks Tk about the widgets, so it is skipped when the parent is gone; the members are
    // still released below.
    if (can) {
      try {
        hide();
      } catch (const std::exception& e) {
        services::debug(std::string("隐藏模块失败: ") + e.what(), name);
      }
    }
    // Unlike cleanup_timers this empties each slot whatever its name.
    for (auto& [slot_name, slot] : slots_) {
      if (slot && can) cancel_id(slot);
      slot.reset();
    }
    try {
      pool().cancel(preview_task_id());
    } catch (...) {
    }
    // The tool lets go of its own objects while the frames still exist, so a page is released
    // before the frame it was built in is destroyed.
    try {
      release_tool_resources();
    } catch (const std::exception& e) {
      services::debug(std::string("清理文本验证器失败: ") + e.what(), name);
    }
    if (simple_preview) {
      try {
        simple_preview->clear_preview();
      } catch (...) {
      }
    }
    for (auto** w : {&design_frame, &function_frame}) {
      if (*w) {
        try {
          // The frame may already have gone down with its parent, so it is destroyed only while
          // alive; the raw pointer is cleared either way.
          if ((*w)->alive()) (*w)->destroy();
        } catch (...) {
        }
        *w = nullptr;
      }
    }
    frame = nullptr;
    control_panel = nullptr;
    preview_frame = nullptr;
    export_button = nullptr;
    batch_export_button = nullptr;
    canvas.clear();
    if (simple_preview) simple_preview->destroy();
    simple_preview.reset();
    current_image.reset();
    uploaded_image.reset();
    last_valid_preview.reset();
    cached_base_image.reset();
    clear_image_cache();
    // The parent wrappers go after the frames, which were added through them.
    design_parent_widget_.reset();
    function_parent_widget_.reset();
    deferred_builders_.clear();
    services::debug("模块销毁完成: " + name, name);
  } catch (const std::exception& e) {
    services::warning(std::string("销毁模块时出错: ") + e.what(), name);
  }
}

// Replaces the design side when show() cannot grid it. The card goes before the frame that
// contains it, and create_preview_area then sets canvas and the export buttons anew. A failure is
// logged and not passed on.
void BaseAlgorithmModule::recreate_design_frame() {
  try {
    if (simple_preview) {
      simple_preview->destroy();
      simple_preview.reset();
    }
    if (design_frame && design_frame->alive()) design_frame->destroy();
    design_frame = design_parent_widget_->add<ui::themed::Frame>({{"fg_color", "transparent"}});
    tk().run({"grid", "columnconfigure", design_frame->path(), 0, "-weight", 1});
    tk().run({"grid", "rowconfigure", design_frame->path(), 0, "-weight", 1});
    frame = design_frame;
    create_preview_area();
    design_frame->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
  } catch (const std::exception& e) {
    services::error(std::string("重新创建设计框架失败: ") + e.what(), class_name());
  }
}

// For a tool that draws its own interface: called at the start of create_controls, before the tool
// adds widgets, because it destroys whatever the two frames contain. The frames themselves stay
// and serve as parents for the new widgets.
void BaseAlgorithmModule::clear_framework_areas() {
  if (simple_preview) {
    simple_preview->destroy();
    simple_preview.reset();
  }
  canvas.clear();
  preview_frame = nullptr;
  export_button = nullptr;
  batch_export_button = nullptr;
  control_panel = nullptr;
  for (ui::themed::Frame* f : {design_frame, function_frame}) {
    if (!f) continue;
    const auto children = f->children();  // a copy: destroy() edits the list
    for (const auto& child : children)
      if (child && child->alive()) child->destroy();
  }
}

void BaseAlgorithmModule::recreate_function_frame() {
  try {
    if (function_frame && function_frame->alive()) function_frame->destroy();
    function_frame = function_parent_widget_->add<ui::themed::Frame>({{"fg_color", "transparent"}});
    tk().run({"grid", "columnconfigure", function_frame->path(), 0, "-weight", 1});
    tk().run({"grid", "rowconfigure", function_frame->path(), 0, "-weight", 1});
    // The old panel went down with its frame, so the pointer must not outlast it.
    control_panel = nullptr;
    // This runs create_controls again, so a tool's create_controls must cope with being called
    // more than once.
    create_control_panel();
    function_frame->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 4, "-pady", 4});
  } catch (const std::exception& e) {
    services::error(std::string("重新创建功能框架失败: ") + e.what(), class_name());
  }
}

// ---------------------------------------------------------------------------
// The UI thread and timer slots

std::function<void()> BaseAlgorithmModule::guarded(std::function<void()> fn) {
  std::weak_ptr<BaseAlgorithmModule> self = weak_from_this();
  return [self, fn = std::move(fn)] {
    // The strong reference keeps the module alive until fn returns, which is why callbacks passed
    // to ui_after may capture a bare this. Standard exceptions are logged instead of reaching the
    // event loop.
    auto m = self.lock();
    if (!m || m->destroyed()) return;
    try {
      fn();
    } catch (const std::exception& e) {
      services::log_silent_failure(e, "tools/framework/base_module.cpp:_ui_after");
    }
  };
}

// Runs fn on the UI thread after ms and returns an id for ui_cancel, or nothing when no route took
// it. On the UI thread it tries the window, then Tk's global scope, then the marshaller; a worker
// of a marshalled host uses only the marshaller.
std::optional<std::string> BaseAlgorithmModule::ui_after(int ms, std::function<void()> fn) {
  auto g = guarded(std::move(fn));
  if (host_marshalled_ && std::this_thread::get_id() != ui_thread_) {
    // A worker: the host window may already be gone (a render that outlived
    // the window); the process-wide marshaller is shared, checked and stopped
    // when the window closes, so a late post is simply dropped.
    try {
      return services::post_to_ui(std::move(g), ms);
    } catch (...) {
    }
    return std::nullopt;
  }
  try {
    // A closing window runs no more timers; no other route stands in for it.
    if (window_.is_closing()) return std::nullopt;
    // g is passed by copy, because the routes below still need it when the window gives no id.
    if (auto id = window_.after(ms, g)) return id;
  } catch (...) {
  }
  if (ui::tk::Tk::current() != nullptr) {
    try {
      return tk().global_scope().after(std::max(0, ms), g);
    } catch (...) {
    }
  }
  try {
    return services::post_to_ui(g, ms);
  } catch (...) {
  }
  return std::nullopt;
}

void BaseAlgorithmModule::ui_cancel(const std::string& id) {
  if (host_marshalled_ && std::this_thread::get_id() != ui_thread_) {
    // A worker may cancel only marshalled ids; a Tk timer id is ignored here, since Tk belongs to
    // the UI thread.
    if (services::ThreadSafeCallMarshaller::is_marshalled_id(id))
      if (auto m = services::get_default_marshaller()) m->cancel(id);
    return;
  }
  try {
    // The id does not say whether the window issued it, so the window is asked first and then the
    // route that matches the id's form.
    window_.cancel_after(id);
  } catch (...) {
  }
  if (services::ThreadSafeCallMarshaller::is_marshalled_id(id)) {
    if (auto m = services::get_default_marshaller()) m->cancel(id);
  } else if (ui::tk::Tk::current() != nullptr) {
    try {
      tk().global_scope().after_cancel(id);
    } catch (...) {
    }
  }
}

// Creates an empty slot on first use; an empty slot means that no timer is pending.
BaseAlgorithmModule::TimerSlot& BaseAlgorithmModule::timer_slot(const std::string& name) { return slots_[name]; }

void BaseAlgorithmModule::cancel_slot(const std::string& name) {
  auto it = slots_.find(name);
  if (it == slots_.end() || !it->second) return;
  ui_cancel(*it->second);
  it->second.reset();
}

void BaseAlgorithmModule::set_slot_timer(const std::string& name, int ms, std::function<void()> fn) {
  // A slot holds one timer, so arming it again replaces the earlier one; this is what makes
  // repeated calls act as a debounce.
  cancel_slot(name);
  // The callback needs its own id, which is known only after ui_after returns, so both share this
  // box and it is filled afterwards.
  auto id = std::make_shared<std::optional<std::string>>();
  auto wrapped = [this, name, id, fn = std::move(fn)] {
    auto it = slots_.find(name);
    // Clear the slot only if it still holds this timer: if A was replaced by B and A fires anyway,
    // B stays recorded. Clearing comes before fn() so that fn can arm the same slot again.
    if (it != slots_.end() && it->second && *id && *it->second == **id) it->second.reset();
    fn();
  };
  auto got = ui_after(ms, std::move(wrapped));
  *id = got;
  // When no route took the timer this stores an empty value, and the slot reads as not pending.
  slots_[name] = got;
}

std::vector<std::string> BaseAlgorithmModule::pending_slots() const {
  std::vector<std::string> out;
  for (const auto& [name, slot] : slots_)
    if (slot) out.push_back(name);
  return out;
}

void BaseAlgorithmModule::register_deferred_builder(const std::string& name, std::function<void()> builder,
                                                    int delay_ms) {
  try {
    deferred_builders_.emplace_back(name, builder);
    // One timer serves the whole list: builders registered while it is pending join it, and their
    // own delay_ms is not used.
    if (!deferred_build_scheduled_) {
      deferred_build_scheduled_ = true;
      // The throw leads to the handler below, which runs the builder at once when it cannot be
      // scheduled.
      if (!ui_after(delay_ms, [this] { build_deferred_controls(); })) throw std::runtime_error("no UI route");
    }
  } catch (...) {
    try {
      if (builder) builder();
    } catch (...) {
    }
  }
}

void BaseAlgorithmModule::build_deferred_controls() {
  // The flag is cleared and the list moved out before any builder runs, so a builder that
  // registers another one starts a new round instead of changing the list being walked.
  deferred_build_scheduled_ = false;
  auto blocks = std::move(deferred_builders_);
  deferred_builders_.clear();
  for (auto& [name, builder] : blocks) {
    // Checked for each block, because an earlier builder may have taken the panel down; the
    // remaining blocks are then dropped.
    if (!control_panel || !control_panel->alive()) continue;
    try {
      builder();
    } catch (const std::exception& e) {
      services::log_silent_failure(e, "tools/framework/base_module.cpp:_build_deferred_controls:" + name);
    }
  }
}

bool BaseAlgorithmModule::deferred_build_pending() const {
  return deferred_build_scheduled_ || !deferred_builders_.empty();
}

// Returns null, after a warning, when the font manager has no font or throws, so callers must
// check the result.
services::TextFontPtr BaseAlgorithmModule::get_font(int size) const {
  try {
    if (auto f = services::FontManager::instance().get_font(size)) return f;
  } catch (...) {
  }
  services::warning("字体管理器获取字体失败，使用备用方案", class_name());
  return nullptr;
}

// The default lays nothing over an uploaded picture and hands the image back as it came.
ImagePtr BaseAlgorithmModule::combine_with_uploaded_image(ImagePtr image, const RenderSnapshot&) { return image; }

void BaseAlgorithmModule::toggle_batch_export() {
  try {
    // The binding is made on first use and kept, so later toggles act on the same one;
    // create_control_panel resets it and destroy() shuts it down.
    if (!batch_binding_) batch_binding_ = make_module_batch_binding(*this);
    batch_binding_->toggle_batch_export();
  } catch (...) {
  }
}

}  // namespace kelvora::tools

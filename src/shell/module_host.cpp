// The module host: creates each tool on first use through the registry of
// tool factories, keeps it, and switches between tools one switch at a time.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "services/text/compliance_copy.hpp"
#include "services/logging/logger.hpp"
#include "services/startup/numeric_setup.hpp"
#include "services/startup/startup_sequence.hpp"
#include "shell/main_window.hpp"
#include "tools/framework/base_module.hpp"

namespace kelvora::shell {

namespace {
constexpr const char* kTag = "主窗口";

// The numeric libraries are told to use one thread before a tool is created.
// Start-up has written these already; a write here happens only when a value
// differs, because writing the environment while other threads read it races.
void single_thread_numeric_environment() {
  static const std::pair<const char*, const char*> vars[] = {
      {"OPENBLAS_NUM_THREADS", "1"}, {"MKL_NUM_THREADS", "1"},         {"NUMEXPR_NUM_THREADS", "1"},
      {"OMP_NUM_THREADS", "1"},      {"NUMPY_DISABLE_THREADING", "1"}, {"KMP_DUPLICATE_LIB_OK", "TRUE"}};
  for (const auto& [k, v] : vars) {
    // An unset variable counts as different and is written too; the last argument 1 lets setenv
    // replace a value already there.
    const char* cur = std::getenv(k);
    if (!cur || std::string(cur) != v) ::setenv(k, v, 1);
  }
}
}  // namespace

// load_and_instantiate_module refuses a key outside this list before it looks at the factories, so
// a new tool needs its key here as well as a factory.
const std::vector<std::string>& MainWindow::module_keys() {
  static const std::vector<std::string> keys = {"raster_interference", "text_3d_renderer", "text_fragment_mosaic",
                                                "phantom_qr",          "qr_generator",     "background_removal",
                                                "free_puzzle"};
  return keys;
}

std::string MainWindow::get_module_display_name(const std::string& key) {
  return services::module_display_name(key);
}

// Null means either no entry or an entry emptied by dispose_cached_module; callers treat both as
// nothing cached.
std::shared_ptr<tools::HostedModule> MainWindow::cached_module(const std::string& key) const {
  for (const auto& [k, m] : modules)
    if (k == key) return m;
  return nullptr;
}

// The object can outlive its widgets, so Tk is asked whether both frames still exist. An empty
// path is skipped, and an exception counts as not usable, which makes the loader build a new tool.
bool MainWindow::is_module_instance_usable(const std::shared_ptr<tools::HostedModule>& module) const {
  if (!module) return false;
  try {
    for (const std::string& path : {module->design_frame_path(), module->function_frame_path()}) {
      if (path.empty()) continue;
      auto r = const_cast<ui::tk::Tk&>(tk_).call({"winfo", "exists", path});
      if (!r || *r != "1") return false;
    }
    return true;
  } catch (...) {
    return false;
  }
}

void MainWindow::dispose_cached_module(const std::string& key) {
  for (auto& [k, m] : modules) {
    if (k != key || !m) continue;
    // The slot is emptied before the clean-up runs, so a lookup made meanwhile finds nothing
    // instead of a half-destroyed tool; the local pointer keeps the object alive until destroy
    // returns.
    auto tool = std::move(m);
    m.reset();
    // Each step has its own try, so a throw from the timer clean-up does not skip destroy.
    try {
      tool->cleanup_timers();
    } catch (...) {
    }
    try {
      tool->destroy();
    } catch (...) {
    }
    return;
  }
}

// Returns the cached tool when its frames still exist and no rebuild is forced; otherwise disposes
// of it, then creates and caches a new one without showing it. A std::exception during creation is
// reported to the user here and becomes null, so callers must test the result.
std::shared_ptr<tools::HostedModule> MainWindow::load_and_instantiate_module(const std::string& key,
                                                                               bool force_recreate) {
  auto cached = cached_module(key);
  if (!force_recreate && cached && is_module_instance_usable(cached)) return cached;
  if (cached) dispose_cached_module(key);
  try {
    const std::string display = get_module_display_name(key);
    services::log_module_action("开始加载模块", key, "加载 " + display);
    single_thread_numeric_environment();
    if (!design_content_frame_ || !design_content_frame_->alive()) ensure_design_content_frame();
    const auto& keys = module_keys();
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      services::error("未知模块: " + key, kTag);
      update_status("未知模块: " + key);
      return nullptr;
    }
    if (!design_content_frame_ || !function_content_frame_) throw std::runtime_error("content frames missing");
    std::shared_ptr<tools::HostedModule> tool;
    auto& factories = tools::module_factories();
    // An entry holding an empty function is treated like a missing one and gets the placeholder;
    // find is used because operator[] would add an entry.
    if (auto it = factories.find(key); it != factories.end() && it->second) {
      tool = it->second(design_content_frame_->path(), function_content_frame_->path(), *this);
    } else {
      // No tool under this key yet: the framework's placeholder page.
      tool = tools::make_placeholder_module_factory(key, display)(design_content_frame_->path(),
                                                                   function_content_frame_->path(), *this);
    }
    // Thrown as ComponentMissing so that a null tool takes the import-failure branch below instead
    // of being cached.
    if (!tool) throw services::ComponentMissing("the tool's factory gave nothing");
    bool stored = false;
    // A slot emptied by dispose_cached_module is filled again, which keeps one entry per key.
    for (auto& [k, m] : modules)
      if (k == key) m = tool, stored = true;
    if (!stored) modules.emplace_back(key, tool);
    const std::string msg = "模块 " + display + " 加载成功";
    update_status(msg);
    services::log_module_action("模块加载成功", key, msg);
    return tool;
  } catch (const services::ComponentMissing& e) {
    const std::string msg = "模块 " + key + " 导入失败: " + e.what();
    services::error(msg, kTag, kelvora::Failure{"ImportError", e.what(), {}});
    update_status(msg);
    show_custom_messagebox("模块加载错误", "无法加载模块:\n" + msg, "error");
    return nullptr;
  } catch (const std::exception& e) {
    const std::string msg = "模块 " + key + " 加载异常: " + e.what();
    services::error(msg, kTag, kelvora::Failure{"Exception", e.what(), {}});
    update_status(msg);
    show_custom_messagebox("模块加载错误", "模块加载过程中出现异常:\n" + msg, "error");
    return nullptr;
  }
}

// A request that comes in during a switch is parked in pending_module_switch_ and started by the
// tail of the running one. Just one key is held, so the latest wins: if B and then C are asked for
// while A loads, C follows A and B is dropped.
void MainWindow::show_module(const std::string& key) {
  if (opt_.show_module) {
    opt_.show_module(key);
    return;
  }
  bool lock_taken = false;
  try {
    clear_startup_placeholder();
    if (default_module_warmup_job) {
      try {
        after_cancel(*default_module_warmup_job);
      } catch (...) {
      }
      default_module_warmup_job.reset();
    }
    if (current_tool && current_module_name_ == key) {
      update_nav_buttons(key);
      return;
    }
    if (module_switch_in_progress_.load()) {
      pending_module_switch_ = key;
      return;
    }
    module_switch_in_progress_ = true;
    // Tells the tail that this call set the flag. An exception thrown earlier arrives there with
    // false, and the flag of a switch still running is left alone.
    lock_taken = true;
    const auto started = std::chrono::steady_clock::now();
    // The body is a lambda called at once, so its early returns leave just the body and the tail
    // still clears the flag and starts a parked request.
    [&] {
      if (!ensure_design_content_frame()) {
        // Tries again in 200 ms; the key is captured by value because the caller's string may be
        // gone when the timer fires.
        after(200, startup_steps_.continuation([this, key] { show_module(key); }));
        return;
      }
      const std::string display = get_module_display_name(key);
      services::log_user_action("切换模块", "切换到 " + display);
      if (auto old = current_tool) {
        try {
          services::debug("暂停前一个模块的高频定时器", kTag);
          old->pause_for_switch();
          services::debug("切换隐藏前一个模块（无重清理）", kTag);
          old->hide_for_switch();
        } catch (const std::exception& e) {
          services::warning(std::string("隐藏模块失败: ") + e.what(), kTag);
        }
        // A tool the cache does not hold can never be shown again, and the
        // close disposes of cached tools only: it is disposed of now, or its
        // clean-up would never run.
        if (std::none_of(modules.begin(), modules.end(), [&](const auto& entry) { return entry.second == old; })) {
          try {
            old->cleanup_timers();
          } catch (const std::exception& e) {
            services::warning(std::string("清理前一个模块失败: ") + e.what(), kTag);
          }
          try {
            old->destroy();
          } catch (const std::exception& e) {
            services::warning(std::string("销毁前一个模块失败: ") + e.what(), kTag);
          }
        }
      }
      // Cleared before the new tool is loaded, so that after a failed load the old key is not
      // taken for the tool on show and choosing it again runs a full switch.
      current_tool.reset();
      current_module_name_.reset();
      if (!ensure_design_content_frame()) {
        services::error("无法创建模块容器", kTag);
        update_status("无法创建模块容器");
        return;
      }
      auto module = load_and_instantiate_module(key);
      if (!module) {
        services::error("模块 " + key + " 加载失败", kTag);
        update_status("模块 " + key + " 加载失败");
        return;
      }
      try {
        module->show();
        current_tool = module;
        current_module_name_ = key;
        const std::string msg = "已切换到 " + display;
        update_status(msg);
        services::log_module_action("模块切换成功", key, msg);
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.1f",
                      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count());
        services::debug(std::string("模块切换耗时: ") + buf + "ms (" + key + ")", kTag);
        update_nav_buttons(key);
      } catch (const std::exception& e) {
        const std::string msg = "显示模块 " + key + " 失败: " + e.what();
        services::error(msg, kTag);
        update_status(msg);
        // One second attempt with a new instance: the one that failed to show is disposed of
        // first, so the loader cannot hand it back. A throw from this attempt goes to say and ends
        // there.
        try {
          if (cached_module(key)) dispose_cached_module(key);
          if (ensure_design_content_frame()) {
            if (auto again = load_and_instantiate_module(key, true)) {
              again->show();
              current_tool = again;
              current_module_name_ = key;
              update_nav_buttons(key);
              update_status("已切换到 " + display);
            }
          }
        } catch (const std::exception& e2) {
          say(std::string("重试失败: ") + e2.what());
        }
      }
      try {
        set_interactive_enabled(true);
      } catch (...) {
      }
    }();
  } catch (const std::exception& e) {
    services::error(std::string("模块切换异常: ") + e.what(), kTag);
    update_status(std::string("模块切换失败: ") + e.what());
  }
  if (!lock_taken) return;
  // Cleared before a parked request is scheduled; with the flag still set, that request would only
  // park itself again.
  module_switch_in_progress_ = false;
  // A parked key equal to the tool now on show is dropped. If the switch left no current name, any
  // parked key differs from it and is started.
  if (pending_module_switch_ && pending_module_switch_ != current_module_name_) {
    const std::string next = *pending_module_switch_;
    pending_module_switch_.reset();
    after(20, startup_steps_.continuation([this, next] { show_module(next); }));
  } else {
    pending_module_switch_.reset();
  }
}

}  // namespace kelvora::shell

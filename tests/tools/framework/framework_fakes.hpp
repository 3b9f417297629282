#pragma once
// Fakes for tests of the module framework: a host window whose timers are a
// ManualTimerHost over a FakeClock, a worker pool whose tasks run only when
// the test says so, and a small tool that renders a flat colour from its
// configuration.
#include <gtest/gtest.h>

#include <any>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/call_marshaller.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/tk/tk.hpp"
#include "ui/tk_fixture.hpp"

namespace kelvora::testing {

class FakeHostWindow : public tools::ModuleHostWindow {
 public:
  FakeHostWindow(ui::tk::Tk& tk, std::shared_ptr<ManualTimerHost> timers) : tk_(tk), timers_(std::move(timers)) {}
  ui::tk::Tk& tk() override {
    note_thread();
    return tk_;
  }
  std::optional<std::string> after(int ms, std::function<void()> fn) override {
    note_thread();
    if (closing) return std::nullopt;
    return timers_->after(ms, std::move(fn));
  }
  std::optional<std::string> after_idle(std::function<void()> fn) override {
    note_thread();
    if (closing) return std::nullopt;
    return timers_->after_idle(std::move(fn));
  }
  void cancel_after(const std::string& id) override {
    note_thread();
    timers_->after_cancel(id);
  }
  bool is_closing() const override {
    note_thread();
    return closing;
  }
  bool posts_through_default_marshaller() const override { return marshalled; }
  // Set before a tool is made: the window then stands for the application's,
  // whose posts from workers go through the process-wide marshaller.
  bool marshalled = false;
  // Calls that reached the window from a thread other than the one that made
  // it: a real window may be gone by then.
  mutable std::atomic<int> calls_off_ui_thread{0};
  void update_status(const std::string& text) override { statuses.push_back(text); }
  std::string show_custom_messagebox(const std::string& title, const std::string& text, const std::string& icon,
                                     const std::vector<std::string>&) override {
    std::lock_guard lk(mu);
    boxes.push_back({title, text, icon});
    return "确定";
  }
  ui::dialogs::DialogService& dialogs() override { return scripted; }

  struct Box {
    std::string title, text, icon;
  };
  std::vector<Box> box_list() {
    std::lock_guard lk(mu);
    return boxes;
  }
  std::atomic<bool> closing{false};
  std::vector<std::string> statuses;
  ui::ScriptedDialogService scripted;

 private:
  void note_thread() const {
    if (std::this_thread::get_id() != made_on_) ++calls_off_ui_thread;
  }
  const std::thread::id made_on_ = std::this_thread::get_id();
  ui::tk::Tk& tk_;
  std::shared_ptr<ManualTimerHost> timers_;
  std::mutex mu;
  std::vector<Box> boxes;
};

// Tasks wait until the test runs them; a submission supersedes a waiting
// task of the same key, as the real pool does.
class FakePool : public tools::WorkerPool {
 public:
  struct Job {
    std::string id;
    Task fn;
    Callback cb;
    services::LifeWatch owner;
    std::optional<std::any> result;
  };
  bool submit(const std::string& id, Task fn, Callback cb, services::LifeWatch owner) override {
    if (refuse) return false;
    std::erase_if(jobs, [&](const Job& j) { return j.id == id && !j.result; });
    jobs.push_back({id, std::move(fn), std::move(cb), std::move(owner), std::nullopt});
    ++submitted;
    return true;
  }
  bool cancel(const std::string& id) override {
    cancelled.push_back(id);
    return std::erase_if(jobs, [&](const Job& j) { return j.id == id && !j.result; }) > 0;
  }
  // Runs the first job's task (as a worker would start it); true when there was one.
  bool start_next() {
    for (auto& j : jobs)
      if (!j.result) {
        auto pin = j.owner.pin();
        if (!pin) {
          j.result = std::any();
          j.cb = nullptr;
          return true;
        }
        j.result = j.fn();
        return true;
      }
    return false;
  }
  // Delivers the first started job's completion and forgets it.
  bool finish_next() {
    for (auto it = jobs.begin(); it != jobs.end(); ++it)
      if (it->result) {
        Job j = std::move(*it);
        jobs.erase(it);
        if (j.cb && j.owner.alive()) j.cb(*j.result);
        return true;
      }
    return false;
  }
  void run_all() {
    while (start_next() && finish_next()) {
    }
  }
  size_t waiting() const {
    size_t n = 0;
    for (const auto& j : jobs) n += !j.result;
    return n;
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.id);
    return out;
  }
  bool refuse = false;
  int submitted = 0;
  std::vector<Job> jobs;
  std::vector<std::string> cancelled;
};

// A tool that renders a flat image whose red channel is its "value".
class FlatTool : public tools::BaseAlgorithmModule {
 public:
  FlatTool(const std::string& d, const std::string& f, tools::ModuleHostWindow& w, bool with_config = true,
           imaging::Mode mode = imaging::Mode::RGB)
      : BaseAlgorithmModule(d, f, w), mode_(mode) {
    if (with_config) config = tools::Json{{"value", 10}, {"size", 64}};
  }
  void create_controls() override { ++controls_built; }
  std::string get_title() const override { return "测试工具"; }
  std::string get_description() const override { return "纯色图像"; }
  tools::ImagePtr generate_image(const tools::RenderSnapshot& s) override {
    ++generated;
    rendered.push_back(s.cfg());
    if (fail_render) throw std::runtime_error("渲染失败");
    if (return_nothing) return nullptr;
    const int v = s.cfg().value("value", 0);
    const int size = s.cfg().value("size", 64);
    return std::make_shared<const imaging::Image>(
        imaging::Image::create(mode_, size, size * 3 / 4, cv::Scalar(v, 100, 200, 255)));
  }
  std::atomic<int> generated{0};
  int controls_built = 0;
  bool fail_render = false, return_nothing = false;
  std::vector<tools::Json> rendered;

 private:
  imaging::Mode mode_;
};

// One Tk, a fake clock and timer host, a fake pool, a fake window, and the
// two content frames of a main window.
// One Tk, a fake clock and timer host, a real worker pool of its own, a fake
// window and the two content frames of a main window: for the tests whose
// workers really run beside the UI thread (also under ThreadSanitizer).
class RealPoolTest : public TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    clock_ = std::make_shared<FakeClock>();
    timers_ = std::make_shared<ManualTimerHost>(clock_);
    processor_ = std::make_unique<services::AsyncImageProcessor>(workers_, clock_);
    old_ = tools::set_framework_services({clock_, std::make_shared<tools::AsyncWorkerPool>(*processor_)});
    window_ = std::make_unique<FakeHostWindow>(tk(), timers_);
    tk().run({"frame", ".design"});
    tk().run({"frame", ".function"});
    tk().run({"pack", ".design", ".function", "-side", "left", "-fill", "both", "-expand", 1});
    tk().run({"wm", "geometry", ".", "600x400"});
    tk().update();
  }
  void TearDown() override {
    services::set_default_marshaller(nullptr);
    processor_->shutdown(true);
    tools::set_framework_services(old_);
    window_.reset();
    TkTest::TearDown();
  }

  int workers_ = 2;
  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<ManualTimerHost> timers_;
  std::unique_ptr<services::AsyncImageProcessor> processor_;
  tools::FrameworkServices old_;
  std::unique_ptr<FakeHostWindow> window_;
};

class FrameworkTest : public TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    clock_ = std::make_shared<FakeClock>();
    timers_ = std::make_shared<ManualTimerHost>(clock_);
    pool_ = std::make_shared<FakePool>();
    old_ = tools::set_framework_services({clock_, pool_});
    window_ = std::make_unique<FakeHostWindow>(tk(), timers_);
    tk().run({"wm", "geometry", ".", "1000x700+0+0"});
    tk().run({"frame", ".design"});
    tk().run({"frame", ".function"});
    tk().run({"grid", ".design", "-row", 0, "-column", 0, "-sticky", "nsew"});
    tk().run({"grid", ".function", "-row", 0, "-column", 1, "-sticky", "nsew"});
    tk().run({"grid", "columnconfigure", ".", 0, "-weight", 1});
    tk().run({"grid", "rowconfigure", ".", 0, "-weight", 1});
    tk().run({"grid", "columnconfigure", ".design", 0, "-weight", 1});
    tk().run({"grid", "rowconfigure", ".design", 0, "-weight", 1});
    tk().run({"grid", "rowconfigure", ".function", 0, "-weight", 1});
    tk().update();
  }
  void TearDown() override {
    for (auto& m : modules_)
      if (m) m->destroy();
    modules_.clear();
    tools::set_framework_services(old_);
    window_.reset();
    TkTest::TearDown();
  }
  template <class T = FlatTool, class... A>
  std::shared_ptr<T> make_tool(A&&... args) {
    auto m = tools::BaseAlgorithmModule::create<T>(".design", ".function", *window_, std::forward<A>(args)...);
    modules_.push_back(m);
    return m;
  }
  // Moves fake time on, firing due timers, and lets Tk draw.
  void advance(int ms) {
    timers_->advance(ms);
    tk().update();
  }
  // Waits in real time (a generous bound) for what a real thread brings
  // about, firing the window's due timers and letting Tk draw meanwhile.
  bool wait_until(const std::function<bool()>& done, double seconds = 60.0) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return false;
      advance(0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Shows the tool and runs its first preview to the end.
  void show_and_render(const std::shared_ptr<tools::BaseAlgorithmModule>& m) {
    m->show();
    tk().update();
    advance(80);
    advance(0);
    pool_->run_all();
    advance(0);
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<ManualTimerHost> timers_;
  std::shared_ptr<FakePool> pool_;
  std::unique_ptr<FakeHostWindow> window_;
  tools::FrameworkServices old_;
  std::vector<std::shared_ptr<tools::BaseAlgorithmModule>> modules_;
};

}  // namespace kelvora::testing

#pragma once
// A screen for the recorder's tests: frames of a known size whose content
// depends on the grab number (a moving bar on a screen-like background), an
// optional grab that fails, and an optional gate that holds every grab until
// the test opens it.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <string>

#include <opencv2/imgproc.hpp>

#include "core/clock.hpp"
#include "platform/screen_capture.hpp"

namespace kelvora::testing {

// Waits in real time for the capture thread to reach a condition.
inline bool wait_for(const std::function<bool()>& done, double seconds = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A clock that moves only when the test moves it: a sleep yields for a
// moment of real time and moves nothing, so a capture takes a frame only when
// the test has let its due time come, however slowly the machine runs.
class HeldClock final : public Clock {
 public:
  double now() const override { return now_.load(); }
  double wall_time() const override { return 1.7e9 + now_.load(); }
  void sleep_for(double) override {
    ++sleeps_;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void advance(double seconds) { now_ = now_.load() + seconds; }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::atomic<double> now_{500.0};
  std::atomic<int> sleeps_{0};
};

inline imaging::Image screen_like_frame(int w, int h, int n) {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGB, w, h, cv::Scalar(236, 240, 244));
  // A title bar, some text-like lines and a bar that moves with n.
  cv::rectangle(img.mat, cv::Rect(0, 0, w, std::max(1, h / 12)), cv::Scalar(40, 60, 120), cv::FILLED);
  for (int y = h / 6; y < h - 10; y += std::max(4, h / 20))
    cv::rectangle(img.mat, cv::Rect(w / 10, y, w / 2 + (y * 7) % (w / 3 + 1), 2), cv::Scalar(90, 90, 90), cv::FILLED);
  const int bx = (n * 7) % std::max(1, w - w / 8);
  cv::rectangle(img.mat, cv::Rect(bx, h / 2, std::max(1, w / 8), std::max(1, h / 10)),
                cv::Scalar((n * 40) % 256, 180, 255 - (n * 25) % 256), cv::FILLED);
  return img;
}

class FakeScreen : public platform::ScreenSource {
 public:
  FakeScreen(int w, int h) : w_(w), h_(h) {}
  Result<platform::ScreenRect> virtual_screen() override {
    return Result<platform::ScreenRect>::ok({0, 0, w_, h_});
  }
  Result<std::unique_ptr<platform::ScreenSession>> open_session() override {
    ++sessions;
    return Result<std::unique_ptr<platform::ScreenSession>>::ok(std::make_unique<Session>(*this));
  }

  std::atomic<int> grabs{0};
  std::atomic<int> sessions{0};  // capture sessions opened
  std::atomic<int> fail_at{-1};  // the grab number (0-based) that fails

  // While closed, grabs wait (a recording that never ends by itself).
  void close_gate() {
    std::lock_guard lk(mu_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lk(mu_);
      gate_open_ = true;
    }
    cv_.notify_all();
  }

 private:
  class Session : public platform::ScreenSession {
   public:
    explicit Session(FakeScreen& s) : s_(s) {}
    Result<imaging::Image> grab(const platform::ScreenRect& r) override {
      {
        std::unique_lock lk(s_.mu_);
        s_.cv_.wait(lk, [&] { return s_.gate_open_; });
      }
      const int n = s_.grabs++;
      if (n == s_.fail_at.load()) return Result<imaging::Image>::fail("grab failed");
      if (!platform::rect_inside(r, {0, 0, s_.w_, s_.h_})) return Result<imaging::Image>::fail("off screen");
      imaging::Image whole = screen_like_frame(s_.w_, s_.h_, n);
      return Result<imaging::Image>::ok(imaging::Image::wrap(imaging::Mode::RGB, whole.mat(cv::Rect(r.x, r.y, r.width, r.height)).clone()));
    }
    std::string method() const override { return "fake"; }

   private:
    FakeScreen& s_;
  };
  int w_, h_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = true;
};

}  // namespace kelvora::testing

#pragma once
// Shared set-up for GUI tests: a fresh Tk bridge per test (under Xvfb), plus
// helpers to read pixels back and keep screenshots for a person.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "imaging/image.hpp"
#include "support/temp_dir.hpp"
#include "ui/tk/capture.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::testing {

class TkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = ui::tk::Tk::create();
    ASSERT_TRUE(r) << r.error();
    tk_ = std::move(r).value();
  }
  void TearDown() override { tk_.reset(); }
  ui::tk::Tk& tk() { return *tk_; }

  // Shows a plain toplevel-free layout: packs `path` into "." and waits until mapped.
  void show(const std::string& path) {
    tk().run({"pack", path});
    tk().update();
  }
  imaging::Image capture(const std::string& path) {
    auto r = ui::tk::capture_window(tk(), path);
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(r).value() : imaging::Image{};
  }
  // Saves a screenshot into build/artifacts for a person to look at.
  void keep(const imaging::Image& img, const std::string& name) {
    auto s = ui::tk::write_png(img, artifacts_dir() / name);
    EXPECT_TRUE(s) << s.message;
  }
  std::unique_ptr<ui::tk::Tk> tk_;
};

// The RGB pixel at (x, y) of an RGB image, as "#rrggbb".
inline std::string pixel_hex(const imaging::Image& img, int x, int y) {
  const uint8_t* p = img.mat.ptr<uint8_t>(y) + x * img.channels();
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", p[0], p[1], p[2]);
  return buf;
}

}  // namespace kelvora::testing

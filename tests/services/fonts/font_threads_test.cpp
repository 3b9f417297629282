// Fonts are handed to the preview worker and batch threads at once; the
// face under each font must never be used by two threads together.
#include <gtest/gtest.h>

#include <thread>

#include "services/fonts/font_manager.hpp"
#include "services/logging/service_console.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora::services;
namespace fs = std::filesystem;

TEST(FontThreads, EightThreadsRenderWithOneFont) {
  kelvora::testing::TempDir root;
  fs::create_directories(root / "ziyuan_wenjian/fonts/english");
  fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", root / "ziyuan_wenjian/fonts/english/Sans.ttf");
  // The printer is shared by the whole process, so the old one is kept and put back after the
  // threads have ended.
  auto old = set_console_printer([](const std::string&) {});
  FontManagerOptions o;
  o.platform = "Linux";
  o.system_fonts = std::vector<SystemFont>{};
  o.root_dir = root.path();
  o.working_dir = root.path();
  o.config_file = root / "user_config.json";
  FontManager m(o);
  const std::string text = "Kelvora 水印 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Drawn before any thread starts, so it is a single-threaded result to compare with.
  auto reference = m.get_font(32)->render_text(text);
  ASSERT_GT(reference.width(), 100);

  // One counter per thread needs no lock, and the checks on them run after the joins.
  std::vector<int> mismatches(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        auto font = m.get_font(32);
        auto img = font->render_text(text);
        // Sizes are compared first because cv::norm needs two images of the same size.
        if (img.width() != reference.width() || img.height() != reference.height() ||
            cv::norm(img.mat, reference.mat, cv::NORM_INF) != 0)
          ++mismatches[i];
        if (k % 5 == 0) m.get_font(16 + i);  // other sizes fill the cache meanwhile
      }
    });
  }
  // Clears the cache while the workers draw: a font already handed out must stay usable after the
  // cache drops it, and the next request must give an equal picture.
  for (int k = 0; k < 5; ++k) {
    m.get_available_fonts();
    m.clear_cache();
  }
  for (auto& t : threads) t.join();
  set_console_printer(old);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(mismatches[i], 0) << "thread " << i;
}

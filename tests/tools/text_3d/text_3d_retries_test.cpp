// The 3D text tool's render with time-out retries, over a fake worker
// program that never finishes in time: the retry statuses, the cheaper
// settings of each attempt, the time-out card; and the empty text.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "support/temp_dir.hpp"
#include "tools/text_3d/core/job_settings.hpp"
#include "tools/text_3d/text_3d_module.hpp"

using namespace kelvora;
using namespace kelvora::text_3d;
namespace fs = std::filesystem;

namespace {

struct Rig {
  kelvora::testing::TempDir tmp, scripts;
  std::mutex mu;
  std::vector<std::string> statuses;
  std::vector<std::string> configs;  // each attempt's configuration file, as the worker saw it

  std::shared_ptr<RenderShared> shared() {
    const fs::path seen = scripts / "seen";
    const fs::path worker = scripts / "worker";
    std::ofstream(worker) << "#!/bin/sh\ncat \"$1\" >> " << seen.string() << "\necho '----' >> " << seen.string()
                          << "\nexec sleep 30\n";
    ::chmod(worker.c_str(), 0755);
    text_3d::LaunchSettings s;
    s.order = text_3d::LaunchOrder::worker_program_first;
    s.worker_program = worker;
    s.temp_dir = tmp.path();
    s.timeout_seconds = 0.3;
    auto shared = std::make_shared<RenderShared>(s);
    shared->status = [this](const std::string& t) {
      std::lock_guard<std::mutex> lock(mu);
      statuses.push_back(t);
    };
    return shared;
  }
};

// The card's head colour marks a failure: count its pixels.
int danger_pixels(const imaging::Image& img, const IntroPalette& p) {
  const cv::Scalar d = tools::rgb_of(p.danger);
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      const auto v = img.mat.at<cv::Vec3b>(y, x);
      n += std::abs(v[0] - d[0]) < 8 && std::abs(v[1] - d[1]) < 8 && std::abs(v[2] - d[2]) < 8;
    }
  return n;
}

}  // namespace

TEST(Text3DRetries, ThreeTimeOutsEndInTheTimeOutCardOnCheaperSettings) {
  Rig rig;
  auto shared = rig.shared();
  const IntroPalette palette;
  const auto source = text_3d::default_tool_config();
  bool rendered = true;
  const auto card = generate_with_retries(source, *shared, palette, 2, &rendered);
  EXPECT_FALSE(rendered);  // a placeholder never enters the cache
  EXPECT_EQ(card.width(), 640);
  EXPECT_EQ(card.height(), 360);
  EXPECT_GT(danger_pixels(card, palette), 20);  // "渲染超时…" is a failure head
  const std::vector<std::string> expected = {"🎨 正在渲染，请稍候… 请勿切换功能或进行其他操作",
                                             "🚀 启动渲染进程...",
                                             "⏱️ 渲染超时，重试 (1/2)...",
                                             "🚀 启动渲染进程...",
                                             "⏱️ 渲染超时，重试 (2/2)...",
                                             "🚀 启动渲染进程..."};
  EXPECT_EQ(rig.statuses, expected);
  EXPECT_FALSE(shared->warmup_done);
  // The three attempts' settings, as the worker read them: 160/115/96 dpi,
  // font 160/136/115, depth 400/312/243.
  const std::string seen = kelvora::testing::read_file_text(rig.scripts / "seen");
  std::vector<nlohmann::json> attempts;
  size_t start = 0;
  for (size_t cut; (cut = seen.find("----\n", start)) != std::string::npos; start = cut + 5)
    attempts.push_back(nlohmann::json::parse(seen.substr(start, cut - start)));
  ASSERT_EQ(attempts.size(), 3u);
  const int dpi[] = {160, 115, 96}, font[] = {160, 136, 115}, depth[] = {400, 312, 243};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(attempts[i]["dpi"].get<int>(), dpi[i]);
    EXPECT_EQ(attempts[i]["font_size"].get<int>(), font[i]);
    EXPECT_EQ(attempts[i]["extrude_depth"].get<int>(), depth[i]);
  }
  // Nothing left behind: no configuration, no picture, no log.
  EXPECT_TRUE(fs::is_empty(rig.tmp.path()));
}

TEST(Text3DRetries, BlankTextGivesTheInputCardWithoutStartingAnything) {
  Rig rig;
  auto shared = rig.shared();
  auto source = text_3d::default_tool_config();
  source["text"] = "  \n\t ";
  const IntroPalette palette;
  const auto card = generate_with_retries(source, *shared, palette);
  EXPECT_EQ(card.width(), 640);
  EXPECT_EQ(danger_pixels(card, palette), 0);  // a prompt, not a failure
  EXPECT_TRUE(rig.statuses.empty());
  EXPECT_FALSE(fs::exists(rig.scripts / "seen"));
}

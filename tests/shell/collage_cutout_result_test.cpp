// The free collage in the whole application: what the user is told when the
// cut-out service hands back nothing usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/collage_app_fixture.hpp"

namespace kelvora::testing {
namespace {

// A cut-out service that answers with a fixed result.
class FixedCutout final : public services::CutoutService {
 public:
  explicit FixedCutout(services::CutoutResult r) : result_(std::move(r)) {}
  services::CutoutResult remove_background_image(imaging::ImagePtr, std::string_view) override { return result_; }
  services::CutoutBytesResult remove_background_bytes(std::span<const uint8_t> data, std::string_view) override {
    return {std::vector<uint8_t>(data.begin(), data.end()), false, "not used"};
  }

 private:
  services::CutoutResult result_;
};

class CollageCutoutResultTest : public CollageAppTest {
 protected:
  void add_material() {
    upload(cw().material_button, {write_picture("m.png", disc_on_white(200, 100)).string()});
    ASSERT_EQ(model().layers.size(), 1u);
    ASSERT_TRUE(pump_until([&] { return tool_->pending_slots().empty(); }));
  }
};

TEST_F(CollageCutoutResultTest, NothingUsableBackIsReportedAsNoValidPicture) {
  open_collage();
  add_material();
  const auto [cx, cy] = layer_centre("layer_001");
  struct Row {
    const char* name;
    services::CutoutResult result;
  };
  const Row rows[] = {
      {"no picture, no reason", services::CutoutResult{}},
      {"the input back, no reason", services::CutoutResult{model().layers[0].original_image, false, ""}},
      {"said cut out, no picture", services::CutoutResult{nullptr, true, ""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    services::set_cutout_service(std::make_shared<FixedCutout>(r.result));
    const auto kept = model().layers[0].original_image;
    const size_t entries = model().history.size();
    dialogs_->yes_no_answers.push_back(true);
    const size_t messages = dialogs_->messages().size();
    ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
    ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > messages; }));
    EXPECT_EQ(last_message_title(), "错误");
    EXPECT_EQ(last_message(), "智能抠图失败:\n抠图未返回有效图像");
    EXPECT_EQ(model().layers[0].original_image, kept);
    EXPECT_EQ(model().history.size(), entries);
    ASSERT_TRUE(pump_until([&] { return !tool_->cutout_running(); }));
  }
  // A refusal with a reason still shows that reason.
  services::set_cutout_service(std::make_shared<FixedCutout>(
      services::CutoutResult{model().layers[0].original_image, false, "抠图已跳过：本地模型 u2net 未就绪"}));
  dialogs_->yes_no_answers.push_back(true);
  const size_t messages = dialogs_->messages().size();
  ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
  ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > messages; }));
  EXPECT_EQ(last_message(), "智能抠图失败:\n抠图已跳过：本地模型 u2net 未就绪");
}

}  // namespace
}  // namespace kelvora::testing

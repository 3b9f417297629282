// The free collage in the whole application: what the user is told when the
// cut-out service hands back nothing usable, and which of its open dialogs
// let several files be chosen (seen at the toolkit's own file dialog).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/collage_app_fixture.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::testing {
namespace {

// A cut-out service that answers with a fixed result.
class FixedCutout final : public background_removal::CutoutService {
 public:
  // The stored result comes back whatever picture is passed in, which allows combinations
  // FakeCutoutService does not produce, such as cut_out true without a picture.
  explicit FixedCutout(background_removal::CutoutResult r) : result_(std::move(r)) {}
  background_removal::CutoutResult remove_background_image(imaging::ImagePtr, std::string_view) override { return result_; }
  background_removal::CutoutBytesResult remove_background_bytes(std::span<const uint8_t> data, std::string_view) override {
    return {std::vector<uint8_t>(data.begin(), data.end()), false, "not used"};
  }

 private:
  background_removal::CutoutResult result_;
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
  // Read once for all the runs below: none of them may change the layer, so the same point keeps
  // hitting it.
  const auto [cx, cy] = layer_centre("layer_001");
  struct Row {
    const char* name;
    background_removal::CutoutResult result;
  };
  // Three results without a reason: an empty one, the layer's own picture with cut_out false, and
  // cut_out true with a null picture. All must end in the same general message.
  const Row rows[] = {
      {"no picture, no reason", background_removal::CutoutResult{}},
      {"the input back, no reason", background_removal::CutoutResult{model().layers[0].original_image, false, ""}},
      {"said cut out, no picture", background_removal::CutoutResult{nullptr, true, ""}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    background_removal::set_cutout_service(std::make_shared<FixedCutout>(r.result));
    const auto kept = model().layers[0].original_image;
    const size_t entries = model().history.size();
    dialogs_->yes_no_answers.push_back(true);
    // Taken before the entry is invoked, so the wait ends only on a new box: with 2 messages
    // already recorded, it needs a third.
    const size_t messages = dialogs_->messages().size();
    ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
    ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > messages; }));
    EXPECT_EQ(last_message_title(), "错误");
    EXPECT_EQ(last_message(), "智能抠图失败:\n抠图未返回有效图像");
    // Compares pointers, not pixels: the layer must still hold the very same picture object, and
    // the history must not have grown.
    EXPECT_EQ(model().layers[0].original_image, kept);
    EXPECT_EQ(model().history.size(), entries);
    // The box alone does not show that the cut-out has ended, so the row waits for that too before
    // the next one swaps the service and starts again.
    ASSERT_TRUE(pump_until([&] { return !tool_->cutout_running(); }));
  }
  // A refusal with a reason still shows that reason.
  background_removal::set_cutout_service(std::make_shared<FixedCutout>(
      background_removal::CutoutResult{model().layers[0].original_image, false, "抠图已跳过：本地模型 u2net 未就绪"}));
  dialogs_->yes_no_answers.push_back(true);
  const size_t messages = dialogs_->messages().size();
  ASSERT_TRUE(invoke_menu_entry(cx, cy, "✂️ 智能抠图"));
  ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > messages; }));
  EXPECT_EQ(last_message(), "智能抠图失败:\n抠图已跳过：本地模型 u2net 未就绪");
}

TEST_F(CollageCutoutResultTest, OnlyTheBatchDialogOffersSeveralFiles) {
  open_collage();
  // The toolkit's file dialog stands in for a person: it records how it was
  // asked and answers with a cancel.
  tk().run({"set", "::kelvora_open_requests", ""});
  // lappend adds the whole argument list as one element, so each dialog request stays one item, to
  // be split again below. The empty return value is what Tk gives for a cancelled dialog.
  tk().run({"proc", "::tk_getOpenFile", "args", "lappend ::kelvora_open_requests $args; return {}"});
  auto requests = [&] { return tk().split_list(tk().run({"set", "::kelvora_open_requests"})).value(); };
  // The real Tk service replaces the scripted one here, otherwise the clicks would never reach the
  // procedure defined above.
  auto scripted = ui::set_dialog_service(std::make_shared<ui::TkDialogService>());
  struct Row {
    const char* name;
    ui::themed::Button* button;
    const char* title;
    bool multiple;
  };
  const Row rows[] = {
      {"background", cw().background_button, "选择背景图片", false},
      {"one material", cw().material_button, "选择素材图片", false},
      {"several materials", cw().batch_button, "选择多个素材图片", true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    click(r.button);
    // Each click must add a request: the third row, with i = 2, waits for more than 2 entries and
    // then reads item 2.
    ASSERT_TRUE(pump_until([&] { return requests().size() > i; }));
    const std::string words = requests()[i];
    const std::vector<std::string> args = tk().split_list(words).value();
    std::string title;
    bool multiple = false;
    // Options come as name and value pairs, hence the step of 2; the k + 1 bound keeps an odd last
    // word from being read as a name without a value. A request without -multiple counts as single
    // choice.
    for (size_t k = 0; k + 1 < args.size(); k += 2) {
      if (args[k] == "-title") title = args[k + 1];
      if (args[k] == "-multiple") multiple = args[k + 1] == "1";
    }
    EXPECT_EQ(title, r.title) << words;
    EXPECT_EQ(multiple, r.multiple) << words;
  }
  // The scripted service goes back into the slot before the test ends. The checks after it confirm
  // that three cancelled dialogs left neither a layer nor a background.
  ui::set_dialog_service(scripted);
  EXPECT_TRUE(model().layers.empty());
  EXPECT_FALSE(model().background_image);
}

}  // namespace
}  // namespace kelvora::testing

// Pictures a user picks, in the whole application under Xvfb.
//
// A 4000 × 3000 photo picked in the text fragment tool, as the collage's
// background, as a material and three times over as a batch of materials,
// and in the background remover, with a Tcl
// heartbeat running: the click comes back before the picture (it is decoded
// on a worker), the window keeps beating, the progress window with its text
// comes up, and the picture is shown afterwards (the collage's header then
// gives the background's own size). A second pick while one loads replaces
// it. And the same bad file (0 bytes, text named .jpg, a header of 30000 ×
// 30000) gives the same Chinese words in every tool that opens it (the
// designer's upload file check says it in the check's own words).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "imaging/codec.hpp"
#include "services/files/failure_words.hpp"
#include "services/files/picture_open_hook.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/claimed_png.hpp"
#include "support/tcl_heartbeat.hpp"
#include "support/worker_hold.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "tools/dual_layer/phantom_qr/phantom_qr_module.hpp"
#include "tools/framework/picture_pick.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace fs = std::filesystem;

namespace {

enum class Pick { TextFragment, CollageBackground, CollageMaterial, CollageBatch, BackgroundRemover, Designer, DualLayer };

struct PickCase {
  const char* name;
  Pick pick;
};

void PrintTo(const PickCase& c, std::ostream* os) { *os << c.name; }

class PicturePickTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    text_fragment_.reset();
    collage_.reset();
    remover_.reset();
    dual_layer_.reset();
    AppRoadTest::TearDown();
  }

  // Opens the tool the pick belongs to and sets its progress window to show at once.
  void open(Pick pick) {
    ASSERT_NO_FATAL_FAILURE(start());
    switch (pick) {
      case Pick::TextFragment:
        click(nav_button("text_fragment_mosaic"));
        ASSERT_TRUE(pump_until([&] {
          text_fragment_ = shown_tool<text_fragment::TextFragmentMosaicModule>();
          return text_fragment_ && text_fragment_->current_image && !text_fragment_->canvas.empty();
        }, 60.0));
        text_fragment_->picture_progress_delay_ms = 0;
        break;
      case Pick::CollageBackground:
      case Pick::CollageMaterial:
      case Pick::CollageBatch:
        click(nav_button("free_puzzle"));
        ASSERT_TRUE(pump_until([&] { return (collage_ = shown_tool<collage::FreePuzzleModule>()) != nullptr; }, 60.0));
        ASSERT_TRUE(pump_until([&] { return collage_->panel() != nullptr; }, 60.0));
        collage_->picture_progress_delay_ms = 0;
        break;
      case Pick::BackgroundRemover:
        click_when_shown(nav_button("background_removal"));
        ASSERT_TRUE(pump_until([&] {
          remover_ = shown_tool<background_removal::BackgroundRemovalModule>();
          return remover_ && remover_->preview_kind() == "welcome";
        }, 60.0));
        remover_->picture_progress_delay_ms = 0;
        break;
      case Pick::Designer:
        ASSERT_TRUE(pump_until([&] {
          auto d = shown_tool<designer::RasterInterferenceModule>();
          return d && d->current_image && d->panel();
        }, 60.0));
        break;
      case Pick::DualLayer:
        window_->show_module("phantom_qr");
        ASSERT_TRUE(pump_until([&] {
          dual_layer_ = shown_tool<phantom_qr::PhantomQRModule>();
          return dual_layer_ && dual_layer_->page();
        }, 60.0));
        break;
    }
  }

  const ui::themed::Widget* button(Pick pick) {
    switch (pick) {
      case Pick::TextFragment: return text_fragment_->widgets().upload_button;
      case Pick::CollageBackground: return collage_->panel()->widgets().background_button;
      case Pick::CollageMaterial: return collage_->panel()->widgets().material_button;
      case Pick::CollageBatch: return collage_->panel()->widgets().batch_button;
      case Pick::BackgroundRemover: return remover_->widgets().btn_single;
      case Pick::Designer: return shown_tool<designer::RasterInterferenceModule>()->panel()->widgets().upload_button;
      case Pick::DualLayer: return dual_layer_->page()->widgets().upload_background;
    }
    return nullptr;
  }

  bool loading(Pick pick) {
    switch (pick) {
      case Pick::TextFragment: return text_fragment_->backdrop_loading();
      case Pick::CollageBackground:
      case Pick::CollageMaterial:
      case Pick::CollageBatch: return collage_->picture_loading();
      case Pick::BackgroundRemover: return remover_->picture_loading();
      case Pick::Designer: return shown_tool<designer::RasterInterferenceModule>()->photo_upload_running();
      case Pick::DualLayer: return dual_layer_->presenter()->busy();
    }
    return false;
  }

  // The words the user was given last: the last box, or the remover's status line.
  std::string last_words(Pick pick) {
    if (pick == Pick::BackgroundRemover) return text_of(remover_->widgets().status_label);
    const auto boxes = dialogs_->messages();
    return boxes.empty() ? std::string() : boxes.back().message.message;
  }

  // The batch form gets the file three times over (three materials).
  void pick_file(Pick pick, const fs::path& file) {
    if (pick == Pick::CollageBatch)
      dialogs_->file_answers.push_back({file.string(), file.string(), file.string()});
    else
      dialogs_->file_answers.push_back({file.string()});
    click(button(pick));
  }

  // Whether a progress window with this text (its title and heading) is up.
  bool progress_seen(const std::string& text) {
    auto tops = tk().split_list(tk().run({"winfo", "children", "."}));
    if (!tops) return false;
    for (const auto& top : tops.value()) {
      auto title = tk().call({"wm", "title", top});
      if (title && *title == text && tk().run({"winfo", "viewable", top}) == "1") return true;
    }
    return false;
  }

  fs::path write_large_photo(const std::string& name) {
    const fs::path file = dir_ / name;
    imaging::EncodeOptions fast;
    fast.png_compression = 1;
    EXPECT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(4000, 3000), file, fast));
    return file;
  }

  std::shared_ptr<text_fragment::TextFragmentMosaicModule> text_fragment_;
  std::shared_ptr<collage::FreePuzzleModule> collage_;
  std::shared_ptr<background_removal::BackgroundRemovalModule> remover_;
  std::shared_ptr<phantom_qr::PhantomQRModule> dual_layer_;
};

// ---------------------------------------------------------------- a large pick

class LargePickTest : public PicturePickTest, public ::testing::WithParamInterface<PickCase> {};

const PickCase kLargeCases[] = {
    {"TextFragment", Pick::TextFragment},
    {"CollageBackground", Pick::CollageBackground},
    {"CollageMaterial", Pick::CollageMaterial},
    {"CollageBatch", Pick::CollageBatch},
    {"BackgroundRemover", Pick::BackgroundRemover},
};

}  // namespace

TEST_P(LargePickTest, TheWindowBeatsWhileALargePictureLoadsAndItIsShownAfter) {
  const PickCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open(c.pick));
  const fs::path file = write_large_photo("large_pick.png");
  const size_t layers_before = collage_ ? collage_->model().layers.size() : 0;

  // The worker is held before it opens the file until the test has seen the
  // window beat and the progress text: a fast machine would otherwise finish
  // the load before there is anything to see.
  kelvora::testing::WorkerHold hold([] { services::set_picture_open_hook_for_test(nullptr); });
  services::set_picture_open_hook_for_test([&](const auto&) { hold.hold(); });

  kelvora::testing::TclHeartbeat heartbeat(tk());
  pump_for(0.25);
  heartbeat.restart_gap();
  const int ticks_before = heartbeat.ticks();
  pick_file(c.pick, file);
  EXPECT_FALSE(hold.reached_on_ui_thread()) << "the picture was opened on the UI thread";
  ASSERT_TRUE(loading(c.pick));
  bool progress = false;
  // While the worker holds the picture: the window beats and says it is loading.
  EXPECT_TRUE(pump_until(
      [&] {
        progress = progress || progress_seen("⏳ 正在载入…");
        return hold.held() && progress && heartbeat.ticks() - ticks_before >= 3;
      },
      60.0));
  hold.release();
  ASSERT_TRUE(pump_until([&] { return !loading(c.pick); }, 120.0));
  // What the arrival started (a preview of the new picture) is part of the pick.
  ASSERT_TRUE(kelvora::testing::event_loop_until_pool_idle(tk(), 120.0));
  const int ticks_in_flight = heartbeat.ticks() - ticks_before;
  // The wall gap is printed for a person to read: on a loaded machine it
  // measures the machine as much as the tool. The UI thread's own CPU time
  // between two ticks measures the tool.
  const double cpu_gap = heartbeat.largest_cpu_gap_ms();
  std::printf("heartbeat during a 4000x3000 pick in %s: %d ticks, largest gap %d ms, largest UI-thread CPU gap %.1f ms\n",
              c.name, ticks_in_flight, heartbeat.largest_gap_ms(), cpu_gap);
  EXPECT_GE(ticks_in_flight, 3) << "the UI thread was blocked while the picture loaded";
  if (kelvora::testing::kUiCpuBudgetHeld) {
    EXPECT_LE(cpu_gap, kelvora::testing::kUiCpuBudgetMs) << "the UI thread worked too long in one stretch";
  }
  EXPECT_TRUE(progress) << "no progress text while the picture loaded";
  EXPECT_TRUE(dialogs_->messages().empty());

  // The picture is there and shown.
  switch (c.pick) {
    case Pick::TextFragment:
      ASSERT_TRUE(text_fragment_->uploaded_image);
      EXPECT_EQ(text_fragment_->uploaded_image_path, file.string());
      EXPECT_EQ(text_fragment_->config.snapshot()["use_uploaded_image"], true);
      // The canvas takes the backdrop's size (the budget keeps its proportions).
      EXPECT_EQ(text_fragment_->config.snapshot()["canvas_width"], text_fragment_->uploaded_image->width());
      EXPECT_EQ(text_fragment_->config.snapshot()["canvas_height"], text_fragment_->uploaded_image->height());
      break;
    case Pick::CollageBackground:
      ASSERT_TRUE(collage_->model().background_image);
      EXPECT_EQ(collage_->model().background_image->width(), 4000);
      EXPECT_EQ(collage_->model().background_image->height(), 3000);
      // The header gives the background's own size, not the empty canvas's.
      EXPECT_EQ(text_of(collage_->panel()->widgets().canvas_size), "📐 4000×3000px");
      break;
    case Pick::CollageMaterial:
      EXPECT_EQ(collage_->model().layers.size(), layers_before + 1);
      break;
    case Pick::CollageBatch:
      EXPECT_EQ(collage_->model().layers.size(), layers_before + 3);
      EXPECT_EQ(collage_->model().history.back().action, "批量添加3个素材");
      break;
    case Pick::BackgroundRemover:
      ASSERT_TRUE(remover_->current_image);
      EXPECT_EQ(remover_->current_image->width(), 4000);
      EXPECT_TRUE(pump_until([&] { return remover_->preview_kind() == "original"; }, 30.0));
      break;
    default:
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(FivePicks, LargePickTest, ::testing::ValuesIn(kLargeCases),
                         [](const ::testing::TestParamInfo<PickCase>& info) { return info.param.name; });

// A second pick while the first still loads: the second is what arrives,
// the first one's picture is dropped. The collage header follows the
// background and goes back to the canvas's size when it is deleted.
TEST_F(PicturePickTest, ASecondPickReplacesTheFirstAndTheHeaderFollowsTheBackground) {
  ASSERT_NO_FATAL_FAILURE(open(Pick::CollageBackground));
  const auto& w = collage_->panel()->widgets();
  EXPECT_EQ(text_of(w.canvas_size), "📐 1200×800px");
  const fs::path first = write_large_photo("first.png");
  const fs::path second = dir_ / "second.png";
  ASSERT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(640, 480), second));

  pick_file(Pick::CollageBackground, first);
  ASSERT_TRUE(collage_->picture_loading());
  pick_file(Pick::CollageBackground, second);
  ASSERT_TRUE(pump_until([&] { return !collage_->picture_loading(); }, 120.0));
  ASSERT_TRUE(collage_->model().background_image);
  EXPECT_EQ(collage_->model().background_image->width(), 640);
  EXPECT_EQ(collage_->model().background_name, "second.png");
  EXPECT_EQ(text_of(w.canvas_size), "📐 640×480px");
  // Quiet period: the first load's result must never arrive later.
  pump_for(1.0);
  EXPECT_EQ(collage_->model().background_image->width(), 640);
  EXPECT_TRUE(dialogs_->messages().empty());

  dialogs_->yes_no_answers.push_back(true);  // "确定要删除背景图吗？"
  click(w.background_delete);
  ASSERT_TRUE(pump_until([&] { return collage_->model().background_image == nullptr; }));
  EXPECT_EQ(text_of(w.canvas_size), "📐 1200×800px");
}

// In every tool that loads its picture on a worker while its button stays
// live, a second pick while the first still loads is what arrives: the first
// one's picture is dropped and never shows up later.
namespace {

class SecondPickTest : public PicturePickTest, public ::testing::WithParamInterface<PickCase> {
 protected:
  // The width of the picture the tool holds now (0 for none).
  int held_width(Pick pick) {
    switch (pick) {
      case Pick::TextFragment:
        return text_fragment_->uploaded_image ? text_fragment_->uploaded_image->width() : 0;
      case Pick::BackgroundRemover: return remover_->current_image ? remover_->current_image->width() : 0;
      default: return 0;
    }
  }
};

const PickCase kSecondPickCases[] = {
    {"TextFragment", Pick::TextFragment},
    {"BackgroundRemover", Pick::BackgroundRemover},
};

}  // namespace

TEST_P(SecondPickTest, TheSecondPickIsWhatArrives) {
  const PickCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open(c.pick));
  const fs::path first = write_large_photo("first.png");
  const fs::path second = dir_ / "second.png";
  ASSERT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(640, 480), second));

  pick_file(c.pick, first);
  ASSERT_TRUE(loading(c.pick));
  pick_file(c.pick, second);
  ASSERT_TRUE(pump_until([&] { return !loading(c.pick); }, 120.0));
  EXPECT_EQ(held_width(c.pick), 640);
  // Quiet period once the pool is idle: the first load's result never arrives later.
  ASSERT_TRUE(kelvora::testing::event_loop_until_pool_idle(tk(), 120.0));
  pump_for(0.5);
  EXPECT_EQ(held_width(c.pick), 640);
  EXPECT_TRUE(dialogs_->messages().empty());
}

INSTANTIATE_TEST_SUITE_P(TwoTools, SecondPickTest, ::testing::ValuesIn(kSecondPickCases),
                         [](const ::testing::TestParamInfo<PickCase>& info) { return info.param.name; });

// ---------------------------------------------------------------- the same words

namespace {

class SameWordsTest : public PicturePickTest, public ::testing::WithParamInterface<PickCase> {};

const PickCase kWordCases[] = {
    {"Designer", Pick::Designer},
    {"TextFragment", Pick::TextFragment},
    {"CollageBackground", Pick::CollageBackground},
    {"CollageMaterial", Pick::CollageMaterial},
    {"BackgroundRemover", Pick::BackgroundRemover},
    {"DualLayer", Pick::DualLayer},
};

}  // namespace

TEST_P(SameWordsTest, TheSameBadFileGivesTheSameWords) {
  const PickCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(open(c.pick));
  struct BadFile {
    const char* name;
    std::function<void(const fs::path&)> write;
    services::FileFailure kind;
    std::string file_check;  // what the designer's upload file check says instead
  };
  const BadFile files[] = {
      {"empty.png", [](const fs::path& f) { std::ofstream(f, std::ios::binary); }, services::FileFailure::Empty,
       "无法打开图像文件，请检查文件格式"},
      {"notes.jpg", [](const fs::path& f) { std::ofstream(f) << "meeting notes, not a photo"; },
       services::FileFailure::NotAPicture, "无法打开图像文件，请检查文件格式"},
      {"huge.png", [](const fs::path& f) { kelvora::testing::write_claimed_png(f, 30000, 30000); },
       services::FileFailure::TooLarge, "图像单边尺寸过大（30000×30000，单边上限 20000 像素）\n\n请先缩小图片后再使用。"},
  };
  for (const auto& bad : files) {
    SCOPED_TRACE(bad.name);
    const fs::path file = dir_ / bad.name;
    bad.write(file);
    const std::string words = c.pick == Pick::Designer ? bad.file_check : services::failure_words(bad.kind);
    pick_file(c.pick, file);
    ASSERT_TRUE(pump_until([&] { return !loading(c.pick) && last_words(c.pick).find(words) != std::string::npos; },
                           60.0))
        << last_words(c.pick);
    const std::string said = last_words(c.pick);
    // Nothing technical next to the words.
    for (const char* internal : {"DecompressionBomb", "empty", "recognised", "Error"})
      EXPECT_EQ(said.find(internal), std::string::npos) << said;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTool, SameWordsTest, ::testing::ValuesIn(kWordCases),
                         [](const ::testing::TestParamInfo<PickCase>& info) { return info.param.name; });

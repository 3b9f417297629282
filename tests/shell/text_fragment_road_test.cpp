// The text fragment tool walked as a user walks it in the whole application
// under Xvfb: pick it on the sidebar, read the controls' states, switch the
// render mode, paste text, fold the core card, load two backdrops and remove
// one, try a file that is no picture, pick a colour, export a PNG, switch to
// another tool and back. Events go to the real widgets; results are read back
// from the widgets, the configuration and the files; pictures of the main
// window go to the artifacts folder for a person to look at. A second walk
// exports with the enhancement's costly layers on under "快速预览(降耗)".
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/random.hpp"
#include "imaging/codec.hpp"
#include "imaging/convert.hpp"
#include "services/threads/async_processor.hpp"
#include "shell/app_road_fixture.hpp"
#include "tools/framework/simple_preview.hpp"
#include "tools/text_fragment/core/render_pipeline.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"
#include "ui/themed/theme.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
namespace tf = kelvora::text_fragment;

namespace {

// The whole application (scripted dialogs, boxes answered), then the text
// fragment tool picked on the sidebar.
class TextFragmentRoadTest : public kelvora::testing::AppRoadTest {
 protected:
  void TearDown() override {
    tool_.reset();
    AppRoadTest::TearDown();
  }

  // Nothing is waiting: no preview request, no render on the pool.
  bool idle() {
    for (const auto& s : tool_->pending_slots())
      if (s == "debounce_timer" || s == "update_timer" || s.find("preview_timer") != std::string::npos) return false;
    // The framework's own pass counts too: a request that came too soon
    // after the last pass waits for its retry, which is no timer of the tool.
    return services::async_processor().get_stats().pending_tasks == 0 && !tool_->bg_gen_running() &&
           !tool_->preview_work_pending();
  }
  // Waits for a rendered picture after `adopted` and for the tool to be idle.
  bool settled_after(int adopted, double seconds = 30.0) {
    return pump_until([&] { return tool_->pictures_adopted() > adopted && idle(); }, seconds);
  }
  tf::Config cfg() { return tool_->config.snapshot(); }
  std::pair<int, int> canvas() {
    const auto c = cfg();
    return {c["canvas_width"].get<int>(), c["canvas_height"].get<int>()};
  }
  std::filesystem::path write_photo(const std::string& name, int w, int h) {
    const auto path = dir_.path() / name;
    EXPECT_TRUE(imaging::write_image_file(kelvora::testing::make_photo(w, h), path));
    return path;
  }

  // The whole application, then the tool picked on the sidebar and its first picture settled.
  void open_tool() {
    start();
    click(nav_button("text_fragment_mosaic"));
    ASSERT_TRUE(pump_until([&] {
      tool_ = shown_tool<tf::TextFragmentMosaicModule>();
      return tool_ && tool_->current_image;
    }));
    ASSERT_TRUE(settled_after(0));
  }
  // A press on the slider at `fraction` of its track, then the release.
  void slide(th::Slider* slider, double fraction) {
    ASSERT_TRUE(wait_until_shown(slider));
    const int width = std::stoi(tk().run({"winfo", "width", slider->path()}));
    const int height = std::stoi(tk().run({"winfo", "height", slider->path()}));
    const int x = static_cast<int>(width * fraction);
    tk().run({"event", "generate", slider->path(), "<ButtonPress-1>", "-x", x, "-y", height / 2});
    tk().run({"event", "generate", slider->path(), "<ButtonRelease-1>", "-x", x, "-y", height / 2});
  }
  // The first widget of type T under `root` that `match` accepts.
  template <class T>
  static T* find_widget(const th::Widget& root, const std::function<bool(T&)>& match) {
    for (const auto& c : root.children()) {
      if (!c || !c->alive()) continue;
      if (auto* t = dynamic_cast<T*>(c.get()); t && match(*t)) return t;
      if (auto* found = find_widget<T>(*c, match)) return found;
    }
    return nullptr;
  }
  // What the preview draws for the tool's present state with the generator
  // `rng`: its text stage (after the fragment layers, warped onto the
  // quad), laid through its own alpha over the transparency of an export.
  imaging::Image fast_stage_as_exported(Random rng) {
    tf::RenderInput input;
    input.config = cfg();
    input.text_x = tool_->text_x;
    input.text_y = tool_->text_y;
    input.show_handles = tool_->show_perspective_handles;
    input.quad = tool_->perspective_points;
    input.backdrop = tool_->uploaded_image;
    tf::FontCache fonts;
    const tf::PreviewResult preview = tf::render_preview(input, fonts, rng);
    const auto [w, h] = canvas();
    const imaging::Image& stage = *preview.products.last_text_layer;
    EXPECT_TRUE(preview.products.last_text_is_advanced);
    EXPECT_EQ(stage.mat.size(), cv::Size(w, h));
    imaging::Image placed = imaging::Image::create(imaging::Mode::RGBA, w, h);
    imaging::masked_paste(placed, stage, 0, 0);
    return imaging::alpha_composite(imaging::Image::create(imaging::Mode::RGBA, w, h), placed);
  }
  static int pixels_differing(const imaging::Image& a, const imaging::Image& b) {
    if (a.mat.size() != b.mat.size() || a.mode != b.mode) return -1;
    cv::Mat diff = a.mat != b.mat;
    return cv::countNonZero(diff.reshape(1));
  }

  std::shared_ptr<tf::TextFragmentMosaicModule> tool_;
};

}  // namespace

TEST_F(TextFragmentRoadTest, FromTheSidebarThroughTheCoreCardToExportAndBack) {
  ASSERT_NO_FATAL_FAILURE(open_tool());
  ASSERT_EQ(tool_->current_image->width(), 1200);
  ASSERT_EQ(tool_->current_image->height(), 800);
  EXPECT_EQ(tool_->current_image->mode, imaging::Mode::RGB);
  // The first picture: the grid with the orange text, and a quad around it.
  EXPECT_EQ(tool_->current_image->mat.at<cv::Vec3b>(5, 5), cv::Vec3b(240, 240, 240));
  EXPECT_TRUE(tool_->perspective_points.has_value());
  screenshot("text_fragment_main_window_light");

  const auto& w = tool_->widgets();
  struct ModeCase {
    size_t row;
    const char* mode;
    bool fragments, micro, mapping;
  } modes[] = {{0, "碎片拼接", true, false, false},
               {3, "笔画小字填充", false, true, false},
               {1, "纹理映射", false, true, true},
               {2, "单层明暗字", false, true, true},
               {0, "碎片拼接", true, false, false}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.mode);
    if (cfg()["render_mode"] != m.mode) {
      const int adopted = tool_->pictures_adopted();
      choose(w.render_mode_menu, m.row);
      ASSERT_EQ(cfg()["render_mode"], m.mode);
      ASSERT_TRUE(settled_after(adopted));
    }
    auto enabled = [&](const th::Widget* x) { return state_of(x) == "normal"; };
    EXPECT_EQ(enabled(w.fragment_switch), m.fragments);
    EXPECT_EQ(enabled(w.micro_textbox), m.micro);
    EXPECT_EQ(enabled(w.micro_text_size_slider), m.micro);
    EXPECT_EQ(enabled(w.micro_text_spacing_slider), m.micro);
    EXPECT_EQ(enabled(w.mapping_strength_slider), m.mapping);
    EXPECT_TRUE(enabled(w.text_size_slider));
  }

  // Pasted text with Windows line ends is stored with line feeds; the quad
  // is fitted afresh around the new text.
  {
    const int adopted = tool_->pictures_adopted();
    const std::string box = w.text_textbox->text_path();
    tk().run({box, "delete", "1.0", "end"});
    tk().run({"clipboard", "clear"});
    tk().run({"clipboard", "append", "--", "Kel\r\nvora"});
    tk().run({"focus", "-force", box});
    tk().run({"event", "generate", box, "<<Paste>>"});
    ASSERT_TRUE(pump_until([&] { return cfg()["text"] == "Kel\nvora"; })) << cfg()["text"];
    EXPECT_FALSE(tool_->perspective_points.has_value());
    ASSERT_TRUE(settled_after(adopted));
    EXPECT_TRUE(tool_->perspective_points.has_value());
  }

  // Folding the core card keeps its values and asks for nothing.
  {
    const int renders = tool_->renders_started();
    click(tool_->core_card.button());
    EXPECT_TRUE(tool_->core_card.collapsed());
    EXPECT_EQ(tool_->core_card.button()->cget("text").text(), "+");
    EXPECT_TRUE(idle());
    click(tool_->core_card.button());
    EXPECT_EQ(tool_->core_card.button()->cget("text").text(), "\u2212");
    EXPECT_TRUE(idle());
    EXPECT_EQ(tool_->renders_started(), renders);
    EXPECT_EQ(w.text_textbox->get(), "Kel\r\nvora");
  }

  // Two backdrops, then removal: back to the first backdrop's size.
  {
    dialogs_->file_answers = {{write_photo("wide.png", 1920, 1080).string()}, {write_photo("box.png", 700, 600).string()}};
    int adopted = tool_->pictures_adopted();
    click(w.upload_button);
    ASSERT_TRUE(pump_until([&] { return canvas() == std::make_pair(794, 446); }));
    ASSERT_TRUE(settled_after(adopted));
    EXPECT_EQ(tool_->current_image->width(), 794);
    EXPECT_NE(tool_->current_image->mat.at<cv::Vec3b>(3, 3), cv::Vec3b(240, 240, 240));  // the photo, not the grid
    adopted = tool_->pictures_adopted();
    click(w.upload_button);
    ASSERT_TRUE(pump_until([&] { return canvas() == std::make_pair(643, 551); }));
    ASSERT_TRUE(settled_after(adopted));
    adopted = tool_->pictures_adopted();
    click(w.clear_bg_button);
    EXPECT_EQ(canvas(), std::make_pair(794, 446));
    EXPECT_EQ(cfg()["use_uploaded_image"], false);
    ASSERT_TRUE(settled_after(adopted));
    EXPECT_EQ(tool_->current_image->mat.at<cv::Vec3b>(3, 3), cv::Vec3b(240, 240, 240));
  }

  // A file that is no picture: the error box, and the size stays.
  {
    const auto bad = dir_.path() / "notes.png";
    { std::ofstream(bad) << "not a picture"; }
    dialogs_->file_answers = {{bad.string()}};
    const size_t boxes = dialogs_->messages().size();
    click(w.upload_button);
    // The file is read on a worker: the box comes when the answer does.
    ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() == boxes + 1; }));
    const auto box = dialogs_->messages().back().message;
    EXPECT_EQ(box.title, "错误");
    EXPECT_EQ(box.message.rfind("无法加载图片: ", 0), 0u) << box.message;
    EXPECT_EQ(canvas(), std::make_pair(794, 446));
    EXPECT_EQ(cfg()["prev_canvas_width"], 794);  // as the second upload left it
  }

  // A colour from the colour dialog reaches the button and the text.
  {
    dialogs_->color_answers = {"#1e90ff"};
    const int adopted = tool_->pictures_adopted();
    click(w.color_button);
    EXPECT_EQ(cfg()["text_color"], "#1E90FF");
    EXPECT_EQ(dialogs_->records.back().color.title, "选择文字颜色");
    EXPECT_EQ(dialogs_->records.back().color.initial_color, "#FF6B35");
    ASSERT_TRUE(settled_after(adopted));
  }

  // Export to PNG: transparent corners in the fragment mode, white in texture mapping.
  struct ExportCase {
    size_t row;
    const char* file;
    cv::Vec4b corner;
  } exports[] = {{0, "fragments.png", {0, 0, 0, 0}}, {1, "mapping.png", {255, 255, 255, 255}}};
  for (const auto& e : exports) {
    SCOPED_TRACE(e.file);
    if (e.row != 0) {
      const int adopted = tool_->pictures_adopted();
      choose(w.render_mode_menu, e.row);
      ASSERT_TRUE(settled_after(adopted));
    }
    const auto out = dir_.path() / e.file;
    dialogs_->save_answers = {out.string()};
    click(tool_->simple_preview->export_button);
    const size_t answered = boxes_.size();
    ASSERT_TRUE(pump_until([&] { return boxes_.size() > answered; }));
    EXPECT_EQ(boxes_.back(), "成功");
    auto saved = imaging::decode_image_file(out);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->mode, imaging::Mode::RGBA);
    EXPECT_EQ(saved->width(), 794);
    EXPECT_EQ(saved->mat.at<cv::Vec4b>(0, 0), e.corner);
    EXPECT_EQ(saved->mat.at<cv::Vec4b>(445, 793), e.corner);
  }

  // Another tool and back: the kept picture at once, without a render.
  {
    const auto shown = tool_->current_image;
    click(nav_button("raster_interference"));
    ASSERT_TRUE(pump_until([&] { return window_->current_module() != tool_; }));
    EXPECT_TRUE(tool_->pending_slots().empty());
    const int renders = tool_->renders_started();
    click(nav_button("text_fragment_mosaic"));
    ASSERT_TRUE(pump_until([&] { return window_->current_module() == tool_; }));
    EXPECT_EQ(tool_->current_image, shown);
    EXPECT_EQ(tool_->renders_started(), renders);
  }
  th::set_appearance_mode("dark");
  ASSERT_TRUE(pump_until([&] { return idle(); }));
  screenshot("text_fragment_main_window_dark");

  // Destroyed, the tool keeps no timer.
  tool_->destroy();
  EXPECT_TRUE(tool_->pending_slots().empty());
}

// With "快速预览(降耗)" on (its default), the picture written by "单张导出"
// and by a batch item is the one the preview draws: no particle layer, no
// local shuffle, no motion blur. Random draws are pinned so that the two
// renders can be compared pixel for pixel: the single export renders on the
// UI thread, whose generator the test seeds just before the click; a batch
// without randomisation renders on a thread started for it, whose generator
// starts from the engine's default seed.
TEST_F(TextFragmentRoadTest, WithFastPreviewTheExportAndABatchItemAreWhatThePreviewDraws) {
  ASSERT_NO_FATAL_FAILURE(open_tool());
  const auto& w = tool_->widgets();
  ASSERT_TRUE(w.fast_preview_switch->is_on());

  // The enhancement with the three costly layers switched on by their controls.
  int adopted = tool_->pictures_adopted();
  click(w.enhance_switch);
  ASSERT_EQ(cfg()["enhance_enabled"], true);
  choose(w.texture_mode_menu, 1);
  ASSERT_EQ(cfg()["unified_texture_mode"], "颗粒");
  slide(w.unified_sliders.at("unified_texture_strength"), 0.9);
  slide(w.unified_sliders.at("unified_break_strength"), 0.7);
  slide(w.unified_sliders.at("unified_direction_strength"), 0.7);
  ASSERT_GT(cfg()["unified_texture_strength"].get<double>(), 0.5);
  ASSERT_GT(cfg()["unified_break_strength"].get<double>(), 0.25);
  ASSERT_GT(cfg()["unified_direction_strength"].get<double>(), 0.35);
  ASSERT_TRUE(settled_after(adopted));
  ASSERT_TRUE(tool_->perspective_points.has_value());
  const auto [width, height] = canvas();

  // "单张导出".
  {
    const auto out = dir_.path() / "fast.png";
    dialogs_->save_answers = {out.string()};
    const size_t answered = boxes_.size();
    seed_thread_random(4242);
    click(tool_->simple_preview->export_button);
    ASSERT_TRUE(pump_until([&] { return boxes_.size() > answered; }));
    ASSERT_EQ(boxes_.back(), "成功");
    auto saved = imaging::decode_image_file(out);
    ASSERT_TRUE(saved) << saved.error();
    ASSERT_EQ(saved->mode, imaging::Mode::RGBA);
    EXPECT_EQ(pixels_differing(*saved, fast_stage_as_exported(Random(4242))), 0);
  }

  // One batch item, without randomisation.
  {
    const auto chosen = dir_.path() / "batch";
    std::filesystem::create_directories(chosen);
    dialogs_->directory_answers.push_back(chosen.string());
    click(tool_->simple_preview->batch_export_button, 10, 10);
    th::Button* start_batch = nullptr;
    ASSERT_TRUE(pump_until([&] { return (start_batch = find_button(*tool_->control_panel, "开始批量导出")); }));
    auto* randomize = find_widget<th::CheckBox>(
        *tool_->control_panel, [](th::CheckBox& b) { return b.cget("text").text() == "启用参数随机化"; });
    ASSERT_NE(randomize, nullptr);
    if (randomize->is_checked()) click(randomize);
    ASSERT_FALSE(randomize->is_checked());
    auto* count = find_widget<th::Entry>(*tool_->control_panel, [](th::Entry& e) { return e.get() == "10"; });
    ASSERT_NE(count, nullptr);
    ASSERT_TRUE(type_into(count->entry_path(), "1", [&] { return count->get(); }));
    tk().run({"event", "generate", count->entry_path(), "<Return>"});
    const size_t messages = dialogs_->messages().size();
    click(start_batch, 10, 10);
    ASSERT_TRUE(pump_until([&] { return dialogs_->messages().size() > messages; }, 120.0));
    const auto box = dialogs_->messages().back().message;
    ASSERT_EQ(box.title, "批量导出完成") << box.message;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(chosen))
      if (entry.is_regular_file()) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u) << box.message;
    auto item = imaging::decode_image_file(files.front());
    ASSERT_TRUE(item) << item.error();
    ASSERT_EQ(item->mat.size(), cv::Size(width, height));
    EXPECT_EQ(pixels_differing(*item, fast_stage_as_exported(Random())), 0);
  }
}

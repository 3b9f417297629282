/*
 * Puts fakes in place of the cut-out service and the model prompt, so tests can drive the real
 * collage window. SetUp installs them and TearDown puts the former ones back. In between,
 * open_collage has to run first, because it sets tool_, which the upload, menu, mouse and layer
 * helpers go through. Those helpers queue dialog answers or send Tk events, and tests then read
 * the model, canvas and messages. The fake service shares counters, a mode and a latch across
 * threads through atomics and one mutex.
 */
#include "shell/collage_app_fixture.hpp"

#include <cmath>
#include <cstdlib>

#include "imaging/codec.hpp"
#include "imaging/convert.hpp"

namespace kelvora::testing {

namespace th = kelvora::ui::themed;

// Counts the call and stores the mode before anything can block, so a test can read both while a
// latched call waits. The behaviour is read once, so changing it during the wait affects only
// later calls.
background_removal::CutoutResult FakeCutoutService::remove_background_image(imaging::ImagePtr image,
                                                                  std::string_view mode_name) {
  ++calls_;
  {
    std::lock_guard lock(mu_);
    mode_ = std::string(mode_name);
  }
  const Behaviour b = behaviour.load();
  if (b == Behaviour::Latched) {
    std::unique_lock lock(mu_);
    waiting_ = true;
    // The wait gives up the mutex, so release() and last_mode() can still take it. released_ is
    // never set back: after one release(), later latched calls pass straight through.
    cv_.wait(lock, [this] { return released_; });
    waiting_ = false;
  }
  background_removal::CutoutResult result;
  if (b == Behaviour::Fail) {
    result.image = image;
    result.reason = failure_reason;
  } else {
    imaging::Image rgba = imaging::convert(*image, imaging::Mode::RGBA);
    // All three colour channels must exceed 235: a pixel of 250, 250, 250 gets alpha 0, while 235,
    // 250, 250 keeps its alpha.
    for (int y = 0; y < rgba.height(); ++y) {
      auto* row = rgba.mat.ptr<cv::Vec4b>(y);
      for (int x = 0; x < rgba.width(); ++x)
        if (row[x][0] > 235 && row[x][1] > 235 && row[x][2] > 235) row[x][3] = 0;
    }
    result.image = std::make_shared<const imaging::Image>(std::move(rgba));
    result.cut_out = true;
  }
  ++returned_;
  return result;
}

background_removal::CutoutBytesResult FakeCutoutService::remove_background_bytes(std::span<const uint8_t> data,
                                                                      std::string_view) {
  return {std::vector<uint8_t>(data.begin(), data.end()), false, "not used"};
}

void FakeCutoutService::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::string FakeCutoutService::last_mode() const {
  std::lock_guard lock(mu_);
  return mode_;
}

// The radius is 0.35 of the shorter side: 200 by 100 gives radius 35 around (100, 50), coloured
// 150, 110, 40 at the centre. The third channel stays at 40, so the fake service clears the
// surround but no disc pixel.
imaging::Image disc_on_white(int w, int h) {
  imaging::Image img = imaging::Image::create(imaging::Mode::RGB, w, h, cv::Scalar(250, 250, 250));
  for (int y = 0; y < h; ++y) {
    auto* row = img.mat.ptr<cv::Vec3b>(y);
    for (int x = 0; x < w; ++x)
      if (std::hypot(x - w / 2.0, y - h / 2.0) < 0.35 * std::min(w, h))
        row[x] = cv::Vec3b(uint8_t(200 - 100.0 * x / w), uint8_t(60 + 100.0 * y / h), 40);
  }
  return img;
}

void CollageAppTest::SetUp() {
  AppRoadTest::SetUp();
  previous_cutout_ = background_removal::set_cutout_service(cutout_);
  // The callback holds `this`, so it must not stay installed once the fixture is gone.
  previous_prompt_ = background_removal::set_model_prompt(
      [this](ui::tk::Tk&, const std::string&, const std::string&, const std::string& feature) {
        prompt_features_.push_back(feature);
        return prompt_answer_;
      });
}

// The order matters: the latch opens first so a waiting worker can return, then the tool reference
// is dropped and the base fixture torn down. The fakes leave last, so they stay installed
// throughout the shutdown.
void CollageAppTest::TearDown() {
  cutout_->release();  // a test that failed half-way leaves no worker waiting
  tool_.reset();
  AppRoadTest::TearDown();
  background_removal::set_model_prompt(previous_prompt_);
  background_removal::set_cutout_service(previous_cutout_);
}

void CollageAppTest::open_collage() {
  ASSERT_NO_FATAL_FAILURE(start());
  th::Button* button = nav_button("free_puzzle");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(text_of(button), "🧩 自由拼图");
  click(button);
  ASSERT_TRUE(pump_until([&] { return window_->status_label_text() == "已切换到 自由拼图"; }));
  tool_ = shown_tool<collage::FreePuzzleModule>();
  ASSERT_TRUE(tool_);
  ASSERT_TRUE(pump_until([&] { return tool_->full_redraw_count() > 0 && tool_->pending_slots().empty(); }));
}

std::filesystem::path CollageAppTest::write_picture(const std::string& name, const imaging::Image& img) {
  const auto file = dir_ / name;
  imaging::EncodeOptions fast;
  fast.png_compression = 1;
  EXPECT_TRUE(imaging::write_image_file(img, file, fast));
  return file;
}

void CollageAppTest::upload(th::Widget* button, const std::vector<std::string>& files) {
  dialogs_->file_answers.push_back(files);
  click(button);
  // A pick (one file or a batch) is loaded on a worker: its result is awaited.
  EXPECT_TRUE(pump_until([&] { return !tool_->picture_loading(); }, 60.0));
}

std::string CollageAppTest::last_message_title() {
  const auto boxes = dialogs_->messages();
  return boxes.empty() ? std::string() : boxes.back().message.title;
}

std::string CollageAppTest::last_message() {
  const auto boxes = dialogs_->messages();
  return boxes.empty() ? std::string() : boxes.back().message.message;
}

// Gives -1 when the reply is not a valid Tcl list, which keeps that apart from 0 for no match.
int CollageAppTest::canvas_items(const std::string& tag) {
  auto items = tk().split_list(tk().run({cw().canvas, "find", "withtag", tag}));
  return items ? int(items->size()) : -1;
}

void CollageAppTest::press(double x, double y) {
  tk().run({"event", "generate", cw().canvas, "<ButtonPress-1>", "-x", int(x), "-y", int(y)});
  tk().update_idletasks();
}

void CollageAppTest::motion(double x, double y) {
  tk().run({"event", "generate", cw().canvas, "<B1-Motion>", "-x", int(x), "-y", int(y), "-state", 256});
  tk().update_idletasks();
}

void CollageAppTest::release(double x, double y) {
  tk().run({"event", "generate", cw().canvas, "<ButtonRelease-1>", "-x", int(x), "-y", int(y)});
  tk().update_idletasks();
}

bool CollageAppTest::invoke_menu_entry(double x, double y, const std::string& label) {
  tk().run({"event", "generate", cw().canvas, "<ButtonPress-3>", "-x", int(x), "-y", int(y), "-rootx", 300, "-rooty",
            300});
  tk().update_idletasks();
  const std::string menu = tool_->context_menu();
  if (menu.empty()) return false;
  const std::string last = tk().run({menu, "index", "end"});
  int found = -1;
  for (int i = 0; i <= std::atoi(last.c_str()); ++i) {
    // The type is checked first because separators have no -label and entrycget would fail on
    // them. If a label occurs twice, the last entry wins.
    auto type = tk().call({menu, "type", i});
    if (type && *type == "command" && tk().run({menu, "entrycget", i, "-label"}) == label) found = i;
  }
  // The menu is closed before its entry runs, and also when nothing matched, so it does not stay
  // open over what follows.
  tk().run({menu, "unpost"});
  (void)tk().call({"grab", "release", menu});
  if (found < 0) return false;
  tk().run({menu, "invoke", found});
  return true;
}

// An unknown id or a layer not yet drawn gives (0, 0). A box of 100, 50, 300, 150 gives (200,
// 100).
std::pair<double, double> CollageAppTest::layer_centre(const std::string& id) {
  const auto* layer = model().find(id);
  if (!layer || !layer->last_bbox) return {0, 0};
  const auto& b = *layer->last_bbox;
  return {(b[0] + b[2]) / 2, (b[1] + b[3]) / 2};
}

}  // namespace kelvora::testing

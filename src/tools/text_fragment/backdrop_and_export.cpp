// The text colour, the uploaded backdrop (memory budget, the output size it
// sets and the one its removal restores).
#include <exception>

#include "imaging/convert.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "tools/framework/background_budget.hpp"
#include "tools/text_fragment/text_fragment_mosaic_module.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::text_fragment {

namespace {
constexpr const char* kTag = "文字错觉拼接";
}

void TextFragmentMosaicModule::show_error(const std::string& text) {
  (void)dialogs().show_message({"错误", text, ui::MessageIcon::Error, ""});
}

void TextFragmentMosaicModule::choose_color() {
  const std::string current = text(config.snapshot(), "text_color", kDefaultTextColor);
  auto chosen = dialogs().choose_color({"选择文字颜色", current, ""});
  if (!chosen || chosen->empty()) return;
  std::string hex = *chosen;
  for (auto& ch : hex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  config.set("text_color", hex);
  if (w_.color_button) w_.color_button->configure({{"fg_color", hex}});
  drop_text_layer();
  set_slot_timer("color_preview_timer", 100, [this] { schedule_debounced_preview(0); });
}

void TextFragmentMosaicModule::upload_background_image() {
  ui::FileRequest request;
  request.title = "选择背景图片";
  request.filetypes = {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.tiff"}}, {"所有文件", {"*.*"}}};
  request.multiple = false;  // one file: a typed name with blanks stays one name
  auto chosen = dialogs().open_files(request);
  if (!chosen || chosen->empty() || chosen->front().empty()) return;
  load_background_file(chosen->front());
}

void TextFragmentMosaicModule::load_background_file(const std::string& path) {
  // Decoded, made RGBA and reduced to the memory budget on a worker: a large
  // photo must not stop the window.
  auto prepare = [](imaging::Image picture) {
    imaging::Image rgba =
        picture.mode == imaging::Mode::RGBA ? std::move(picture) : imaging::convert(picture, imaging::Mode::RGBA);
    return tools::smart_compress_background(rgba, tools::kBackgroundBudgetMb, kTag);
  };
  if (!backdrop_loader_) backdrop_loader_ = std::make_unique<tools::PictureLoader>(*this, "text_fragment_backdrop");
  backdrop_loader_->progress_delay_ms = picture_progress_delay_ms;
  backdrop_loader_->load(path, prepare, [this](const tools::PickedPicture& picked) { backdrop_arrived(picked); });
}

bool TextFragmentMosaicModule::backdrop_loading() const { return backdrop_loader_ && backdrop_loader_->loading(); }

void TextFragmentMosaicModule::backdrop_arrived(const tools::PickedPicture& picked) {
  if (!picked.picture) {
    services::error("无法加载图片", kTag, std::nullopt,
                    {{"path", picked.path.string()}, {"detail", picked.failure_detail}});
    show_error("无法加载图片: " + picked.failure_words);
    return;
  }
  try {
    const auto backdrop = picked.picture;
    // The size in force before this upload, kept only once the file has
    // opened: a failed upload must not lose what a removal restores.
    const Config cfg = config.snapshot();
    const auto [old_w, old_h] = canvas_size(cfg);
    config.set("prev_canvas_width", old_w);
    config.set("prev_canvas_height", old_h);
    uploaded_image = backdrop;
    uploaded_image_path = picked.path.string();
    config.set("use_uploaded_image", true);
    config.set("canvas_width", backdrop->width());
    config.set("canvas_height", backdrop->height());
    after_backdrop_change(old_w, old_h);
  } catch (const std::exception& e) {
    show_error(std::string("无法加载图片: ") + e.what());
  }
}

void TextFragmentMosaicModule::remove_background_image() {
  if (backdrop_loader_) backdrop_loader_->drop();  // a backdrop still loading is not wanted any more
  try {
    const Config cfg = config.snapshot();
    const auto [old_w, old_h] = canvas_size(cfg);
    config.set("use_uploaded_image", false);
    config.set("canvas_width", static_cast<int>(num(cfg, "prev_canvas_width", 1200)));
    config.set("canvas_height", static_cast<int>(num(cfg, "prev_canvas_height", 800)));
    uploaded_image.reset();
    uploaded_image_path.clear();
    after_backdrop_change(old_w, old_h);
  } catch (const std::exception& e) {
    services::warning(std::string("移除背景图失败: ") + e.what(), kTag);
  }
}

void TextFragmentMosaicModule::after_backdrop_change(int old_w, int old_h) {
  drop_background();
  clear_image_cache();
  adjust_perspective_points_for_new_canvas(old_w, old_h);
  set_slot_timer("backdrop_bind_timer", 200, [this] { setup_canvas_events(); });
  set_slot_timer("backdrop_preview_timer", 300, [this] { schedule_debounced_preview(0); });
}

}  // namespace kelvora::text_fragment

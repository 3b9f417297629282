// Loading the user's photo (the designer switches to embedded mode) and
// removing it again (back to standalone mode), the text sizes taken before the
// first photo and given back after the last, and the recent-photos list.
// The decode and the memory-budget reduction of an upload run on the shared
// picture loader's worker, which reads only the path (prepare_photo);
// everything else runs on the UI thread. The photo is the designer's only copy: renders hold their
// own reference to the photo they started with, so replacing or dropping it
// here never pulls it from under a running preview.
#include "tools/designer/raster_interference_module.hpp"

#include "services/settings/data_paths.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "services/logging/silent_failures.hpp"
#include "tools/designer/panel/panel_rules.hpp"
#include "tools/designer/core/photo_support.hpp"
#include "tools/framework/background_budget.hpp"
#include "tools/framework/image_upload.hpp"
#include "ui/dialogs/dialog_service.hpp"

#include <any>
#include <filesystem>
#include <stdexcept>

namespace kelvora::designer {

namespace {

const ui::FileTypes& photo_file_types() {
  static const ui::FileTypes types = {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.gif", "*.bmp", "*.tiff", "*.webp"}},
                                      {"PNG文件", {"*.png"}},
                                      {"JPEG文件", {"*.jpg", "*.jpeg"}},
                                      {"GIF文件", {"*.gif"}},
                                      {"BMP文件", {"*.bmp"}},
                                      {"TIFF文件", {"*.tiff"}},
                                      {"WebP文件", {"*.webp"}},
                                      {"所有文件", {"*.*"}}};
  return types;
}

std::optional<double> number_at(const Config& c, const char* key) {
  if (!c.is_object() || !c.contains(key)) return std::nullopt;
  return raster::as_number(c.at(key));
}

}  // namespace

// ---------------------------------------------------------------- upload

void RasterInterferenceModule::upload_image() {
  if (photo_upload_running()) return;
  if (panel_) panel_->set_upload_busy(true);
  ui::FileRequest request;
  request.title = "🖼️ 选择要上传的图片文件";
  request.parent = dialog_parent();
  request.filetypes = photo_file_types();
  request.initial_dir = (services::user_home_dir() / "Desktop").string();
  request.multiple = false;  // one file: a typed name with blanks stays one name
  auto chosen = dialogs().open_files(request);
  if (!chosen) services::warning("文件对话框打开失败: " + chosen.error(), LOG_TAG);
  if (!chosen || chosen.value().empty() || chosen.value().front().empty()) {
    // Cancelled: only the button and the dot go back.
    if (panel_) panel_->set_upload_busy(false);
    return;
  }
  start_photo_upload(chosen.value().front());
}

bool RasterInterferenceModule::begin_photo_upload(const std::string& path) {
  if (panel_) panel_->set_upload_busy(true);
  // The framework's file test shows its own message; nothing has changed yet.
  if (!tools::validate_image_file(path, dialogs(), LOG_TAG)) {
    if (panel_) panel_->set_upload_busy(false);
    return false;
  }
  if (before_photo_decode_for_test) before_photo_decode_for_test(path);
  return true;
}

imaging::Image RasterInterferenceModule::prepare_photo(imaging::Image photo) {
  // The loader read the file once: its header was judged against the limits,
  // the same bytes were decoded and the decoded size judged again, so a file
  // replaced after the file test cannot slip a larger picture in.
  services::info("图像加载成功", LOG_TAG,
                 {{"size", std::to_string(photo.width()) + "x" + std::to_string(photo.height())},
                  {"mode", imaging::mode_name(photo.mode)}});
  return tools::smart_compress_background(photo, tools::kBackgroundBudgetMb, LOG_TAG);
}

tools::PictureLoader& RasterInterferenceModule::photo_loader() {
  if (!photo_loader_) {
    photo_loader_ = std::make_unique<tools::PictureLoader>(*this, "designer_photo_upload", "🖼️ 正在加载图片");
    photo_loader_->progress_options.title = "加载图片";
    photo_loader_->progress_options.note = "正在读取并优化图片，请稍候...";
  }
  return *photo_loader_;
}

bool RasterInterferenceModule::start_photo_upload(const std::string& path) {
  if (photo_upload_running()) return false;
  if (!begin_photo_upload(path)) return false;
  if (panel_) panel_->set_clear_enabled(false);
  tools::PictureLoader& loader = photo_loader();
  loader.progress_delay_ms = upload_progress_delay_ms;
  loader.progress_options.transient_for = dialog_parent();
  // The photo comes back through the module's route, which closes with the
  // module; a load the user let go (a clear meanwhile) is dropped.
  loader.load(path, prepare_photo, [this, path](const tools::PickedPicture& picked) {
    if (panel_) panel_->set_clear_enabled(true);
    finish_photo_upload(path, picked);
  });
  return true;
}

std::string RasterInterferenceModule::upload_progress_window() const {
  return photo_loader_ ? photo_loader_->progress_window() : std::string();
}

bool RasterInterferenceModule::finish_photo_upload(const std::string& path, const tools::PickedPicture& picked) {
  try {
    if (!picked.picture) {
      services::warning("图像无法打开", LOG_TAG, {{"detail", picked.failure_detail}});
      throw std::runtime_error(picked.failure_words);
    }
    // The old photo and everything made from it go before the new one is used.
    if (uploaded_image) services::debug("关闭旧的上传图像", LOG_TAG);
    uploaded_image.reset();
    clear_image_cache();
    clear_pattern_cache();
    cached_base_image.reset();
    force_memory_cleanup();
    ultra_memory_cleanup();

    const auto photo = picked.picture;
    uploaded_image = photo;
    BaseAlgorithmModule::uploaded_image_path = path;

    // Remembered before the remaining steps: a photo that fails later stays in the list.
    remember_recent_image(path);

    if (!config_flag(designer_config(), "use_uploaded_image", false)) capture_pre_upload_text_config();
    designer_config()["use_uploaded_image"] = true;

    // Same-texture text on, outline off, through the switch's own callback.
    try {
      if (panel_ && panel_->widgets().pattern_line_embed_switch) panel_->widgets().pattern_line_embed_switch->select();
      designer_config()["pattern_line_embed_enabled"] = true;
      designer_config()["outline_enabled"] = false;
      if (panel_) panel_->on_pattern_line_embed_change();
    } catch (const std::exception&) {
      // The upload goes on with the switches as they are.
    }

    update_mode_strategy();
    if (mode_strategy_) mode_strategy_->setup_ui_controls();
    if (panel_) {
      panel_->ensure_correct_colors_after_upload();
      panel_->update_bg_switch_state();
      panel_->show_visual_effect_controls();
      panel_->set_upload_busy(false);
      panel_->update_ui_for_upload_state(true);
      panel_->configure_canvas_size_slider_bounds();
    }

    const int pw = photo->width(), ph = photo->height();
    const PatternRegion region = default_pattern_region(pw, ph);
    if (panel_) {
      const RegionSliderRanges ranges = region_slider_ranges(pw, ph, region);
      panel_->set_rect_holder_ranges(ranges.width_min, ranges.width_max, ranges.height_min, ranges.height_max,
                                     ranges.x_max, ranges.y_max);
      panel_->set_rect_holders(region.x, region.y, region.width, region.height);
    }
    pattern_rect = designer::PatternRect{region.x, region.y, region.width, region.height};

    if (panel_) {
      panel_->set_text_size_manually_adjusted(false);
      panel_->apply_auto_text_size_for_pattern(region.width, region.height, true);
    } else {
      const double size = designer::auto_text_size_for_pattern(region.width, region.height);
      for (const char* k : {"text_size", "line1_size", "line2_size", "line3_size"}) designer_config()[k] = size;
    }

    try {
      if (panel_ && panel_->perspective_switch_on()) {
        warp.perspective_mode = true;
        const double x0 = region.x, y0 = region.y, x1 = region.x + region.width, y1 = region.y + region.height;
        warp.perspective_points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
        warp.arc_control_points.clear();
        for (int i = 0; i < 4; ++i) {
          const auto& a = warp.perspective_points[i];
          const auto& b = warp.perspective_points[(i + 1) % 4];
          warp.arc_control_points.push_back({(a.x + b.x) / 2, (a.y + b.y) / 2});
        }
        warp.arc_strength = {0.0, 0.0, 0.0, 0.0};
        panel_->auto_place_perspective_controls();
      } else {
        warp.perspective_mode = false;
        warp.perspective_points.clear();
        warp.arc_control_points.clear();
      }
    } catch (const std::exception& e) {
      warn(std::string("操作失败: ") + e.what());
    }

    designer_config()["canvas_width"] = region.width;
    designer_config()["canvas_height"] = region.height;
    if (panel_) {
      panel_->set_canvas_size(region.width, region.height);
      panel_->sync_canvas_size_labels();
    }
    toggle_canvas_size_controls(true);

    bind_canvas_events();

    sync_framework_config();
    force_refresh_display();
    update_preview();
    return true;
  } catch (const std::exception& e) {
    upload_failed(e.what());
    return false;
  }
}

void RasterInterferenceModule::upload_failed(const std::string& error) {
  services::error("图片加载失败", LOG_TAG, std::nullopt, {{"error", error}});
  if (panel_) panel_->set_upload_busy(false);
  ui::MessageRequest box;
  box.title = "错误";
  box.message = "图片加载失败:\n" + error;
  box.icon = ui::MessageIcon::Error;
  box.parent = dialog_parent();
  if (auto shown = dialogs().show_message(box); !shown) warn("错误框显示失败: " + shown.message);
  clear_uploaded_image();
}

// ---------------------------------------------------------------- clear

void RasterInterferenceModule::clear_uploaded_image() {
  if (photo_upload_running()) {
    // A load under way is let go: its photo is dropped when it arrives.
    photo_loader_->drop();
    if (panel_) {
      panel_->set_upload_busy(false);
      panel_->set_clear_enabled(true);
    }
  }
  if (uploaded_image) services::debug("关闭上传图像", LOG_TAG);
  uploaded_image.reset();
  BaseAlgorithmModule::uploaded_image_path.clear();

  designer_config()["use_uploaded_image"] = false;
  designer_config()["bg_texture_embed_enabled"] = false;
  try {
    if (panel_) panel_->reset_bg_cut_switch();
  } catch (const std::exception& e) {
    services::log_silent_failure(e, "tools/designer/photo_upload.cpp:clear.bg_cut");
  }

  restore_pre_upload_text_config();

  if (panel_) {
    panel_->hide_visual_effect_controls();
    panel_->reset_visual_effect_parameters();
  }

  if (panel_) panel_->set_perspective_switch(false);
  warp.perspective_mode = false;
  warp.perspective_points.clear();
  warp.arc_control_points.clear();
  warp.arc_strength = {0.0, 0.0, 0.0, 0.0};

  try {
    designer_config()["canvas_width"] = 1200;
    designer_config()["canvas_height"] = 800;
    if (panel_) {
      panel_->configure_canvas_size_slider_bounds();
      panel_->set_canvas_size(1200, 800);
    }
  } catch (const std::exception& e) {
    warn(std::string("操作失败: ") + e.what());
  }

  // The display and drag caches were made for the photo.
  cached_base_image.reset();
  ultra_memory_cleanup();

  if (panel_) panel_->ensure_correct_colors_without_upload();
  update_mode_strategy();
  if (mode_strategy_) mode_strategy_->setup_ui_controls();
  if (panel_) panel_->update_bg_switch_state();

  pattern_rect.reset();
  warp.perspective_points.clear();
  is_dragging_perspective = false;
  dragging_point_index.reset();

  unbind_canvas_events();
  clear_image_cache();
  sync_framework_config();
  force_refresh_display();
  update_preview();

  if (panel_) panel_->update_ui_for_upload_state(false);
  services::debug("上传图像清理完成", LOG_TAG);
}

// ---------------------------------------------------------------- text snapshot

void RasterInterferenceModule::capture_pre_upload_text_config() {
  const Config& c = designer_config();
  PreUploadTextConfig text;
  text.text_size = number_at(c, "text_size").value_or(AUTO_TEXT_BASE_SIZE);
  text.line1_size = number_at(c, "line1_size").value_or(text.text_size);
  text.line2_size = number_at(c, "line2_size").value_or(text.text_size);
  text.line3_size = number_at(c, "line3_size").value_or(text.text_size);
  text.multi_line_sizes = config_flag(c, "multi_line_sizes", false);
  pre_upload_text_config_ = text;

  PreUploadEmbedState embed;
  embed.pattern_line_embed_enabled = config_flag(c, "pattern_line_embed_enabled", true);
  embed.outline_enabled = config_flag(c, "outline_enabled", false);
  embed.hide_strength = number_at(c, "hide_strength").value_or(1.0);
  pre_upload_embed_state_ = embed;
}

void RasterInterferenceModule::restore_pre_upload_text_config() {
  Config& c = designer_config();
  if (pre_upload_text_config_) {
    c["text_size"] = pre_upload_text_config_->text_size;
    c["line1_size"] = pre_upload_text_config_->line1_size;
    c["line2_size"] = pre_upload_text_config_->line2_size;
    c["line3_size"] = pre_upload_text_config_->line3_size;
    c["multi_line_sizes"] = pre_upload_text_config_->multi_line_sizes;
  } else {
    for (const char* k : {"text_size", "line1_size", "line2_size", "line3_size"}) c[k] = AUTO_TEXT_BASE_SIZE;
  }
  if (panel_) {
    panel_->show_text_sizes_from_config();
    panel_->set_text_size_manually_adjusted(false);
  }
  pre_upload_text_config_.reset();

  if (!pre_upload_embed_state_) return;
  const PreUploadEmbedState embed = *pre_upload_embed_state_;
  try {
    c["pattern_line_embed_enabled"] = embed.pattern_line_embed_enabled;
    c["outline_enabled"] = embed.outline_enabled;
    if (panel_) panel_->sync_text_effect_switches();
  } catch (const std::exception& e) {
    services::log_silent_failure(e, "tools/designer/photo_upload.cpp:restore.embed");
  }
  if (panel_)
    panel_->apply_hide_strength(embed.hide_strength);
  else
    c["hide_strength"] = embed.hide_strength;
  pre_upload_embed_state_.reset();
}

// ---------------------------------------------------------------- recent photos

std::optional<std::filesystem::path> RasterInterferenceModule::recent_store_path() const {
  if (recent_store_overridden_) return recent_store_file_;
  return RecentImages::default_path();
}

void RasterInterferenceModule::set_recent_store_path(std::optional<std::filesystem::path> file) {
  recent_store_overridden_ = true;
  recent_store_file_ = std::move(file);
  recent_image_paths_ = RecentImages(recent_store_file_);
}

void RasterInterferenceModule::remember_recent_image(const std::string& path) {
  try {
    recent_image_paths_.remember(path);
  } catch (const std::exception& e) {
    services::debug(std::string("保存最近图片列表失败: ") + e.what(), LOG_TAG);
  }
}

}  // namespace kelvora::designer

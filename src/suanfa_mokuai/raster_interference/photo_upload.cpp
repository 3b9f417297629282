// Loading the user's photo (the designer switches to embedded mode) and
// removing it again (back to standalone mode). UI thread only.
#include "suanfa_mokuai/raster_interference/raster_interference_module.hpp"

#include "gongju_mokuai/image_limits.hpp"
#include "gongju_mokuai/logger.hpp"
#include "suanfa_mokuai/raster_interference/photo_support.hpp"
#include "ui/dialogs/dialog_service.hpp"

#include <cstdlib>
#include <filesystem>

namespace kelvora::raster_interference {

// Only the first chosen file is used, and a cancelled dialog changes nothing. Without HOME the
// request carries no starting folder.
void RasterInterferenceModule::upload_image() {
  ui::FileRequest request;
  request.title = "🖼️ 选择要上传的图片文件";
  request.parent = dialog_parent();
  request.filetypes = {{"图片文件", "*.png *.jpg *.jpeg *.gif *.bmp *.tiff *.webp"},
                       {"PNG文件", "*.png"},
                       {"JPEG文件", "*.jpg *.jpeg"},
                       {"GIF文件", "*.gif"},
                       {"BMP文件", "*.bmp"},
                       {"TIFF文件", "*.tiff"},
                       {"WebP文件", "*.webp"},
                       {"所有文件", "*.*"}};
  if (const char* home = std::getenv("HOME")) request.initial_dir = (std::filesystem::path(home) / "Desktop").string();
  auto chosen = dialogs().open_files(request);
  if (!chosen || chosen.value().empty() || chosen.value().front().empty()) return;
  upload_image_file(chosen.value().front());
}

// Returns true only once the photo is in place and the preview has been asked for. A file that
// cannot be opened is reported before any state changes, so the former photo stays. An exception
// after that point goes through clear_uploaded_image() and leaves the designer in standalone mode.
bool RasterInterferenceModule::upload_image_file(const std::string& path) {
  auto opened = services::safe_open_image(path, true);
  if (!opened.image) {
    get_main_window().show_custom_messagebox("错误", opened.message, "error");
    return false;
  }
  try {
    clear_image_cache();
    clear_pattern_cache();
    // From here on the possibly reduced photo counts, not the file's own size; the region and
    // slider bounds below follow from it.
    const imaging::Image photo = raster_interference::smart_compress_background(*opened.image);
    uploaded_image = std::make_shared<const imaging::Image>(photo);
    BaseAlgorithmModule::uploaded_image_path = path;
    raster_interference::RecentImages recent(raster_interference::RecentImages::default_path());
    recent.remember(path);
    // The flags are written before update_mode_strategy(), so the strategy is updated with the
    // embedded settings already in the configuration.
    designer_config()["use_uploaded_image"] = true;
    designer_config()["pattern_line_embed_enabled"] = true;
    designer_config()["outline_enabled"] = false;
    update_mode_strategy();
    if (mode_strategy_) mode_strategy_->setup_ui_controls();
    if (panel_) {
      panel_->ensure_correct_colors_after_upload();
      panel_->update_bg_switch_state();
      panel_->update_ui_for_upload_state(true);
      panel_->configure_canvas_size_slider_bounds();
    }
    const auto region = raster_interference::default_pattern_region(photo.width(), photo.height());
    // The same rectangle goes to pattern_rect, to the panel's holders and, as width and height, to
    // the canvas size, so these must change together.
    pattern_rect = raster::PatternRect{region.x, region.y, region.width, region.height};
    if (panel_) {
      panel_->set_rect_holders(region.x, region.y, region.width, region.height);
      // The mark of a manual text size is cleared before the automatic size is applied to the new
      // region.
      panel_->set_text_size_manually_adjusted(false);
      panel_->apply_auto_text_size_for_pattern(region.width, region.height, true);
    }
    // Warp points set for the former picture do not carry over to the new region.
    warp.perspective_mode = false;
    warp.perspective_points.clear();
    warp.arc_control_points.clear();
    // In embedded mode the canvas size is the pattern region's size, not the photo's.
    designer_config()["canvas_width"] = region.width;
    designer_config()["canvas_height"] = region.height;
    if (panel_) panel_->set_canvas_size(region.width, region.height);
    sync_framework_config();
    force_refresh_display();
    update_preview();
    return true;
  } catch (const std::exception& e) {
    get_main_window().show_custom_messagebox("错误", std::string("图片加载失败:\n") + e.what(), "error");
    clear_uploaded_image();
    return false;
  }
}

// Serves both the removal of a photo and the failure path of upload_image_file(), so it must cope
// with an upload that stopped halfway. It resets the photo, the warp, the region and the caches
// and returns to a 1200 x 800 canvas.
void RasterInterferenceModule::clear_uploaded_image() {
  uploaded_image.reset();
  BaseAlgorithmModule::uploaded_image_path.clear();
  designer_config()["use_uploaded_image"] = false;
  designer_config()["bg_texture_embed_enabled"] = false;
  warp = raster::WarpGeometry{};
  designer_config()["canvas_width"] = 1200;
  designer_config()["canvas_height"] = 800;
  pattern_rect.reset();
  is_dragging_perspective = false;
  drag_cache.reset();
  update_mode_strategy();
  if (mode_strategy_) mode_strategy_->setup_ui_controls();
  if (panel_) {
    // A failing panel call is only reported, so the configuration sync and the redraw below still
    // take place.
    try {
      panel_->ensure_correct_colors_without_upload();
      panel_->hide_visual_effect_controls();
      panel_->reset_visual_effect_parameters();
      panel_->configure_canvas_size_slider_bounds();
      // Repeats the 1200 x 800 written to the configuration above; the two must stay equal.
      panel_->set_canvas_size(1200, 800);
      panel_->update_bg_switch_state();
      panel_->update_ui_for_upload_state(false);
    } catch (const std::exception& e) {
      warn(std::string("操作失败: ") + e.what());
    }
  }
  sync_framework_config();
  clear_image_cache();
  force_refresh_display();
  update_preview();
}

}  // namespace kelvora::raster_interference

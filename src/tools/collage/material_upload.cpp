// The background and material uploads of the core card: the file dialogs,
// opening under the decode limits, sizing and placing a new material, and
// the history entries they record. A picture picked alone is decoded and
// sized on a worker (tools::PictureLoader) and placed when it arrives; a
// batch is decoded and sized on one worker and placed when all have arrived.
#include <exception>
#include <filesystem>

#include "imaging/resample.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/dialogs/dialog_service.hpp"

namespace kelvora::collage {

using imaging::Image;

namespace {

constexpr const char* kLogTag = "自由拼图";
// The line under a material the opener refused, after a blank line.
constexpr const char* kShrinkToAdd = "请先缩小图片后再添加。";

ui::FileTypes image_file_types() {
  return {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif", "*.tiff"}},
          {"PNG文件", {"*.png"}},
          {"JPEG文件", {"*.jpg", "*.jpeg"}},
          {"所有文件", {"*.*"}}};
}

// Only the batch dialog lets several files be chosen at once.
std::vector<std::string> choose_files(const std::string& title, bool multiple = false) {
  ui::FileRequest request;
  request.title = title;
  request.filetypes = image_file_types();
  request.multiple = multiple;
  auto chosen = ui::dialog_service().open_files(request);
  if (!chosen) return {};
  return chosen.value();
}

std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

}  // namespace

void FreePuzzleModule::upload_background() {
  const auto files = choose_files("选择背景图片");
  if (files.empty()) return;
  // Decoded on a worker: a 4000 x 3000 photo must not stop the window. Its
  // picture for the canvas as it is now is scaled there too; the canvas
  // takes it when it has not changed meanwhile.
  if (!background_loader_) background_loader_ = std::make_unique<tools::PictureLoader>(*this, "collage_background");
  background_loader_->progress_delay_ms = picture_progress_delay_ms;
  const auto [cw, ch] = drawing_canvas_size();
  const std::string mode = model_.bg_fit_mode;
  auto display = [cw, ch, mode](const Image& picture) { return *make_background_display(picture, cw, ch, mode).picture; };
  background_loader_->load(
      files.front(), nullptr,
      [this, cw, ch, mode](const tools::PickedPicture& picked) { background_arrived(picked, cw, ch, mode); },
      imaging::ImageOrientation::AsStored, display);
}

void FreePuzzleModule::background_arrived(const tools::PickedPicture& picked, int shown_cw, int shown_ch,
                                          const std::string& shown_mode) {
  const std::string path = picked.path.string();
  if (!picked.picture) {
    services::error("加载背景图失败", kLogTag, std::nullopt, {{"path", path}, {"detail", picked.failure_detail}});
    show_message("错误", "加载背景图失败: " + picked.failure_words, ui::MessageIcon::Error);
    return;
  }
  model_.save_history_baseline();
  try {
    model_.background_image = picked.picture;
    model_.background_name = file_name_of(path);
    invalidate_preview_caches(false, true, false);
    if (picked.preview) background_cache_.put(picked.picture, shown_cw, shown_ch, shown_mode, picked.preview);
    sync_background_widgets();
    update_canvas();
    save_state("上传背景图");
    services::log_user_action("上传背景图", file_name_of(path));
  } catch (const std::exception& e) {
    show_message("错误", std::string("加载背景图失败: ") + e.what(), ui::MessageIcon::Error);
  }
}

bool FreePuzzleModule::picture_loading() const {
  return (background_loader_ && background_loader_->loading()) || (material_loader_ && material_loader_->loading());
}

void FreePuzzleModule::delete_background() {
  if (background_loader_) background_loader_->drop();  // a background still loading is not wanted any more
  if (!model_.background_image) {
    show_message("提示", "当前没有背景图", ui::MessageIcon::Info);
    return;
  }
  if (!ask("确认删除", "确定要删除背景图吗？\n\n删除后将恢复为纯色画布")) return;
  try {
    model_.save_history_baseline();
    model_.background_image.reset();
    model_.background_name.clear();
    invalidate_preview_caches(false, true, false);
    sync_background_widgets();
    update_canvas();
    save_state("删除背景图");
  } catch (const std::exception& e) {
    show_message("错误", std::string("删除背景图失败: ") + e.what(), ui::MessageIcon::Error);
  }
}

tools::PreparePicture FreePuzzleModule::material_sizing() {
  // The sizing rule's inputs are read here, on the UI thread; the worker
  // decodes and resizes with them.
  std::optional<ContentArea> area;
  if (model_.background_image) area = content_bounds(true);
  const int default_size = config.value<int>("default_material_size", 300);
  const double scale = config.value<double>("material_scale_factor", 1.0);
  return [area, default_size, scale](Image picture) {
    const MaterialSize size = material_size(picture.width(), picture.height(), area, default_size, scale);
    if (!size.resample) return picture;
    return imaging::resize(picture, size.width, size.height, imaging::Filter::Lanczos);
  };
}

tools::PictureLoader& FreePuzzleModule::material_loader() {
  if (!material_loader_) material_loader_ = std::make_unique<tools::PictureLoader>(*this, "collage_material");
  material_loader_->progress_delay_ms = picture_progress_delay_ms;
  return *material_loader_;
}

void FreePuzzleModule::upload_material() {
  const auto files = choose_files("选择素材图片");
  if (files.empty()) return;
  if (model_.full()) {
    show_message("警告", "最多只能添加" + std::to_string(model_.max_layers) + "个图层", ui::MessageIcon::Warning);
    return;
  }
  material_loader().load(files.front(), material_sizing(),
                         [this](const tools::PickedPicture& picked) { material_arrived(picked); });
}

void FreePuzzleModule::material_arrived(const tools::PickedPicture& picked) {
  if (!picked.picture) {
    services::error("加载素材失败", kLogTag, std::nullopt,
                    {{"path", picked.path.string()}, {"detail", picked.failure_detail}});
    // A file the opener refused says its reason and the hint to shrink; a
    // picture that failed after it was opened says what failed.
    show_message("错误",
                 picked.refusal != imaging::PictureFailure::None ? picked.failure_words + "\n\n" + kShrinkToAdd
                                                                 : "加载素材失败: " + picked.failure_words,
                 ui::MessageIcon::Error);
    return;
  }
  if (model_.full()) {
    show_message("警告", "最多只能添加" + std::to_string(model_.max_layers) + "个图层", ui::MessageIcon::Warning);
    return;
  }
  try {
    place_material(picked.path.string(), *picked.picture, false);
  } catch (const std::exception& e) {
    show_message("错误", std::string("加载素材失败: ") + e.what(), ui::MessageIcon::Error);
  }
}

void FreePuzzleModule::batch_upload_materials() {
  const auto files = choose_files("选择多个素材图片", true);
  if (files.empty()) return;
  // All of them decoded and sized on one worker, in the dialog's order, and
  // placed together when they arrive: several large photos must not stop the
  // window either.
  std::vector<std::filesystem::path> paths(files.begin(), files.end());
  material_loader().load_many(paths, material_sizing(),
                              [this](const std::vector<tools::PickedPicture>& picked) { batch_arrived(picked); });
}

void FreePuzzleModule::batch_arrived(const std::vector<tools::PickedPicture>& picked) {
  model_.save_history_baseline();
  try {
    // A full collage or a file that could not be opened is skipped without a message.
    for (const auto& one : picked) {
      if (!one.picture) {
        services::warning("加载素材失败", kLogTag, {{"path", one.path.string()}, {"detail", one.failure_detail}});
        continue;
      }
      if (model_.full()) continue;
      try {
        place_material(one.path.string(), *one.picture, true);
      } catch (const std::exception& e) {
        services::warning(std::string("加载素材失败: ") + e.what(), kLogTag);
      }
    }
  } catch (const std::exception& e) {
    services::error(std::string("批量添加素材失败: ") + e.what(), kLogTag);
  }
  save_state("批量添加" + std::to_string(picked.size()) + "个素材");
  update_canvas();
  refresh_panels();
}

Image FreePuzzleModule::resize_material_image(const Image& picture) {
  try {
    std::optional<ContentArea> area;
    if (model_.background_image) area = content_bounds(true);
    const MaterialSize size = material_size(picture.width(), picture.height(), area,
                                            config.value<int>("default_material_size", 300),
                                            config.value<double>("material_scale_factor", 1.0));
    if (!size.resample) return picture;
    return imaging::resize(picture, size.width, size.height, imaging::Filter::Lanczos);
  } catch (const std::exception& e) {
    services::warning(std::string("调整素材尺寸失败: ") + e.what(), kLogTag);
    return picture;
  }
}

bool FreePuzzleModule::place_material(const std::string& file_path, Image sized, bool quiet) {
  {
    const std::string id = model_.next_layer_id();
    const auto [x, y] = initial_material_position(sized.width(), sized.height(), int(model_.layers.size()),
                                                  content_bounds(true));
    if (!quiet) model_.save_history_baseline();
    const int w = sized.width(), h = sized.height();
    PuzzleLayer layer(id, std::make_shared<const Image>(std::move(sized)), Point{x, y});
    // The current effect settings; a value that cannot be read leaves the
    // layer's own default for the rest.
    try {
      layer.overlay_blend_mode = config.value<std::string>("overlay_blend_mode", kBlendNormal);
      layer.edge_fade_radius = int(config.value<double>("edge_fade_radius", 0));
      layer.corner_radius = int(config.value<double>("corner_radius", 1));
      layer.blend_strength = config.value<double>("blend_strength", 1.0);
    } catch (const std::exception&) {
    }
    layer.perspective_enabled = true;
    init_layer_perspective_points(layer, w, h);
    model_.add_layer(std::move(layer));
    if (!quiet) {
      update_canvas();
      refresh_panels();
      save_state("添加素材");
      services::log_user_action("添加素材", file_name_of(file_path));
    }
    return true;
  }
}

}  // namespace kelvora::collage

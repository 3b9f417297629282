/*
 * Builds the cut-out page's control panel, takes the user's choice of pictures, mode and output,
 * and draws the preview canvas. A chosen path goes through load_image() to a worker, comes back in
 * image_arrived() as the original picture with a fitted copy, and is drawn by
 * update_preview_display(). That function shows the original, the result or the welcome screen,
 * depending on preview_mode_ and on which pictures exist. Delayed redraws go through
 * request_preview_retry(), which keeps at most one waiting. Timers and bindings belong to scope_,
 * and background work has to be joined before the page's members go.
 */
#include "tools/background_removal/background_removal_module.hpp"

#include <algorithm>

#include "imaging/display_thumbnail.hpp"
#include "imaging/resample.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "services/ui/label_wrap.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/background_removal/core/removal_plan.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/font.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/photo.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::background_removal {

namespace th = ui::themed;
namespace tok = services::ui_theme;
namespace fs = std::filesystem;

namespace {
constexpr const char* kTag = "智能抠图";

th::Font font(int size, bool bold = false) { return th::Font{"", size, bold ? "bold" : "normal"}; }
th::Color pair(const char* light, const char* dark) { return th::Color(light, dark); }

// A mode that is not chosen: a quiet grey that still reads as a button to
// press (the dark one stays clear of the grey of a disabled button).
const th::Color kModeIdleFill("#E5E7EB", "#4B5563");
const th::Color kModeIdleHover("#D1D5DB", "#374151");
const th::Color kModeIdleText("#374151", "#E5E7EB");
// Canvas items take a single colour, so the light and dark pair is resolved for the appearance at
// the time of the call. The result does not follow a later change; the caller has to ask again on
// the next draw.
std::string picked(const tok::ColorPair& p) { return std::string(tok::pick(p, th::get_appearance_mode())); }

// Lets a shared_ptr point at an object it does not own. process_wide() uses it for the model store
// and the engine, which must not be deleted when the last page lets go of them.
struct NoDelete {
  template <class T>
  void operator()(T*) const {}
};
}  // namespace

RemovalBackend RemovalBackend::process_wide() {
  RemovalBackend b;
  b.store = std::shared_ptr<background_removal::ModelStore>(&background_removal::model_store(), NoDelete{});
  b.engine = std::shared_ptr<background_removal::MattingEngine>(&background_removal::matting_engine(), NoDelete{});
  b.clock = system_clock();
  return b;
}

// Sets up names and the scope only. What needs a shared_ptr to this object waits for
// finish_construction().
BackgroundRemovalModule::BackgroundRemovalModule(const std::string& design_parent, const std::string& function_parent,
                                                 tools::ModuleHostWindow& window, RemovalBackend backend)
    : BaseAlgorithmModule(design_parent, function_parent, window), backend_(std::move(backend)) {
  module_name = "智能抠图";
  use_simple_preview = true;
  scope_ = std::make_unique<ui::tk::Scope>(window.tk());
  // Tk image names are global to the interpreter, so the instance number keeps two open pages from
  // drawing into each other's pictures. The task ids below are made distinct in the same way.
  preview_photo_ = "kelvora_removal_preview_" + std::to_string(instance_number());
  welcome_photo_ = "kelvora_removal_welcome_" + std::to_string(instance_number());
  run_task_id_ = "background_removal_run_" + std::to_string(instance_number());
  model_check_task_id_ = "background_removal_model_check_" + std::to_string(instance_number());
}

// The loader goes first and the background work is joined while the members it may use still
// exist. destroy() makes the same three joins, so each of them has to accept being called again.
BackgroundRemovalModule::~BackgroundRemovalModule() {
  picture_loader_.reset();
  join_run();
  join_download();
  join_model_check();
}

// The backend is captured by value, so the factory can be called repeatedly and each page gets its
// own copy of the handles to the same store and engine.
tools::ModuleFactory BackgroundRemovalModule::factory(RemovalBackend backend) {
  return [backend](const std::string& design, const std::string& function,
                   tools::ModuleHostWindow& window) -> std::shared_ptr<tools::HostedModule> {
    auto m = BaseAlgorithmModule::create<BackgroundRemovalModule>(design, function, window, backend);
    // A separate step because weak_from_this() gives a usable pointer only after a shared_ptr owns
    // the object, which is not yet so inside the constructor.
    m->finish_construction();
    return m;
  };
}

void BackgroundRemovalModule::finish_construction() {
  if (simple_preview) {
    // The card's canvas changed colour: the welcome screen and the picture
    // (composited onto that colour) are drawn again.
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    // The weak pointer is locked before any member is touched through this, so a late call on a
    // page that is gone does nothing.
    simple_preview->on_canvas_background_changed = [this, weak] {
      if (auto alive = weak.lock(); alive && !destroyed()) request_preview_retry(0);
    };
  }
  // Two triggers lead to the first welcome screen: the canvas reporting a size, and a timer in
  // case that has already happened. If both come close together, request_preview_retry() merges
  // them into one draw.
  if (!canvas.empty()) {
    (void)scope_->bind(canvas, "<Configure>", [this] { on_canvas_ready_for_welcome(); }, {}, true);
    scope_->after(100, [this] { show_initial_welcome(); });
  }
  services::info(module_name + "模块初始化完成", kTag);
}

std::string BackgroundRemovalModule::get_description() const {
  return "💡 提示：抠图速度取决于电脑性能（CPU/显卡/内存），配置越高速度越快，建议使用极速模式";
}

// Falls back from current_result_ to the loaded picture and then to a drawn 1200 x 760
// placeholder, so the returned pointer is never null.
tools::ImagePtr BackgroundRemovalModule::generate_image(const tools::RenderSnapshot&) {
  // Asked only by framework callers that want the page's picture; the page
  // draws its own preview.
  if (current_result_) return current_result_;
  if (current_image) return current_image;
  return std::make_shared<const imaging::Image>(render_placeholder_image(
      {"智能抠图", "选择图片后自动识别人像/物体并抠出透明背景",
       {"选择单图或批量图片", "选择极速 / 通用 / 高质量模式", "点击开始智能抠图，完成后保存透明结果"},
       "仅用于合法合规的图片处理与创作。"},
      1200, 760, tools::PlaceholderPalette{}));
}

void BackgroundRemovalModule::on_module_shown() {
  hide_preview_export_area();
  // A model file copied into the folder while the page was away is found here.
  refresh_model_status();
  request_preview_retry(20);
}

// The order matters. Background work is joined first, the waiting redraw is cancelled while scope_
// still exists, and the scope is released only after the base class has finished. The Tk images
// are deleted last, by name.
void BackgroundRemovalModule::destroy() {
  join_run();
  join_download();
  join_model_check();
  cancel_model_load_notice();
  if (preview_retry_id_) scope_->after_cancel(*preview_retry_id_);
  preview_retry_id_.reset();
  // Releases the fitted copy and the hold it has on its source picture.
  display_copy_ = {};
  BaseAlgorithmModule::destroy();
  scope_.reset();
  auto& t = get_main_window().tk();
  // Either image may never have been created, so the outcome of these calls is not examined.
  t.call({"image", "delete", preview_photo_});
  t.call({"image", "delete", welcome_photo_});
}

// ---------------------------------------------------------------- controls

th::Frame* BackgroundRemovalModule::add_card(th::Frame& panel, const std::string& title, const th::Color& dot,
                                              bool first) {
  auto* card = panel.add<th::Frame>(
      {{"corner_radius", 8}, {"border_width", 2}, {"border_color", pair("#6b7280", "#9ca3af")}});
  // Only the first card has space above it. The others rely on the 12 px below the card before
  // them, so the gap between cards is 12 and not a sum of two.
  card->pack({"-fill", "x", "-padx", 6, "-pady", first ? ui::tk::Word::list({"8", "12"}) : ui::tk::Word::list({"0", "12"})});
  auto* row = card->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-padx", 10, "-pady", ui::tk::Word::list({"8", "4"})});
  row->add<th::Label>({{"text", title}, {"font", font(16, true)}, {"text_color", pair("#475569", "#94a3b8")}})
      ->pack({"-side", "left"});
  row->add<th::Label>({{"text", "●"}, {"font", font(16)}, {"text_color", dot}})->pack({"-side", "right"});
  return card;
}

// Replaces whatever the function frame holds with the page's own scrollable panel. The cards are
// built in a fixed order, because build_control_card() shows the mode that build_mode_card() has
// selected.
void BackgroundRemovalModule::create_controls() {
  if (!function_frame) return;
  // The page's own panel replaces the framework's.
  std::vector<th::Widget*> old;
  // The children are collected first, because destroying a widget while walking its parent's child
  // list could change that list during the loop.
  for (const auto& c : function_frame->children()) old.push_back(c.get());
  for (auto* child : old) child->destroy();
  auto* panel = function_frame->add<th::ScrollableFrame>({{"fg_color", "transparent"},
                                                          {"scrollbar_button_color", pair("#CBD5E1", "#334155")},
                                                          {"scrollbar_button_hover_color", pair("#94A3B8", "#475569")}});
  panel->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 8, "-pady", 8});
  control_panel = panel;
  build_image_card(panel->content());
  build_mode_card(panel->content());
  build_format_card(panel->content());
  build_control_card(panel->content());
  // Comes last, when the widgets of the cards exist.
  refresh_model_status();
}

void BackgroundRemovalModule::build_image_card(th::Frame& panel) {
  auto* card = add_card(panel, "🪄 智能抠图", tok::themed(tok::PRIMARY), true);
  const th::Color heading = pair("#374151", "#d1d5db"), grey = tok::themed(tok::TEXT_MUTED);
  // The card's three buttons share this shape and differ in text, colours and command. The lambda
  // captures the card by reference, which holds because it is used only inside this function.
  auto button = [&](const std::string& text, const tok::ColorPair& face, const tok::ColorPair& hover,
                    std::function<void()> command) {
    auto* b = card->add<th::Button>({{"text", text},
                                     {"height", 40},
                                     {"corner_radius", 6},
                                     {"font", font(12, true)},
                                     {"fg_color", tok::themed(face)},
                                     {"hover_color", tok::themed(hover)},
                                     {"command", std::move(command)}});
    b->pack({"-fill", "x", "-padx", 10, "-pady", 3});
    return b;
  };
  card->add<th::Label>({{"text", "📁 图片选择"}, {"font", font(13, true)}, {"text_color", heading}})
      ->pack({"-anchor", "w", "-padx", 10});
  w_.btn_single = button("📷 选择图片", tok::PRIMARY, tok::PRIMARY_HOVER, [this] { select_single_image(); });
  w_.btn_batch = button("🗂️ 批量处理", tok::PRIMARY, tok::PRIMARY_HOVER, [this] { select_batch_folder(); });
  w_.file_info_label = card->add<th::Label>({{"text", "未选择图片"}, {"font", font(10)}, {"text_color", grey}});
  w_.file_info_label->pack({"-anchor", "w", "-padx", 10, "-pady", ui::tk::Word::list({"2", "6"})});
  card->add<th::Label>({{"text", "📁 输出设置"}, {"font", font(13, true)}, {"text_color", heading}})
      ->pack({"-anchor", "w", "-padx", 10});
  w_.btn_output = button("📁 选择输出目录", tok::INFO, tok::INFO_HOVER, [this] { select_output_dir(); });
  w_.output_info_label =
      card->add<th::Label>({{"text", "默认保存到源文件同级目录"}, {"font", font(10)}, {"text_color", grey}});
  w_.output_info_label->pack({"-anchor", "w", "-padx", 10, "-pady", ui::tk::Word::list({"2", "10"})});
}

void BackgroundRemovalModule::build_mode_card(th::Frame& panel) {
  auto* card = add_card(panel, "🎯 抠图模式", pair("#6b7280", "#9ca3af"), false);
  auto* grid = card->add<th::Frame>({{"fg_color", "transparent"}});
  grid->pack({"-fill", "x", "-padx", 10});
  auto& t = get_main_window().tk();
  // The shared uniform group keeps both columns equally wide, however long the descriptions are.
  t.run({"grid", "columnconfigure", grid->path(), 0, "-weight", 1, "-uniform", "mode"});
  t.run({"grid", "columnconfigure", grid->path(), 1, "-weight", 1, "-uniform", "mode"});
  const auto& modes = background_removal::matting_models();
  for (size_t i = 0; i < modes.size(); ++i) {
    const auto& m = modes[i];
    auto* cell = grid->add<th::Frame>({{"fg_color", "transparent"}});
    // Fills two columns row by row: the third mode, index 2, lands in row 1, column 0.
    cell->grid({"-row", int(i / 2), "-column", int(i % 2), "-padx", 5, "-pady", 5, "-sticky", "nsew"});
    // The command keeps its own copy of the mode name and does not depend on the loop variable.
    auto* b = cell->add<th::Button>({{"text", m.icon + " " + m.name},
                                     {"height", 50},
                                     {"font", font(12, true)},
                                     {"fg_color", kModeIdleFill},
                                     {"hover_color", kModeIdleHover},
                                     {"text_color", kModeIdleText},
                                     {"command", [this, name = m.name] { select_preset_mode(name); }}});
    b->pack({"-fill", "x"});
    cell->add<th::Label>(
          {{"text", m.description}, {"font", font(9)}, {"text_color", tok::themed(tok::TEXT_MUTED)}, {"wraplength", 90}})
        ->pack({"-pady", ui::tk::Word::list({"2", "0"})});
    // Keyed by mode name, which is how select_preset_mode() finds the button to highlight.
    w_.preset_buttons[m.name] = b;
  }
  auto* hint = grid->add<th::Label>({{"text", "💡 提示：抠图速度取决于电脑性能（CPU/GPU），极速模式处理最快"},
                                     {"font", font(11)},
                                     {"text_color", th::Color(picked(tok::ACCENT), "#fbbf24")},
                                     {"wraplength", 220}});
  // The row after the last mode, with an odd count rounded up: three modes fill rows 0 and 1, so
  // the hint goes to row 2, and four modes give row 2 as well.
  hint->grid({"-row", int((modes.size() + 1) / 2), "-column", 0, "-columnspan", 2, "-pady", 5});
  services::wrap_to_available_width(*hint);
  // Runs before build_control_card() has created the status and mode labels, which is why
  // update_status() tests its widgets for null.
  select_preset_mode("极速");
  create_model_download_controls(*card);
}

void BackgroundRemovalModule::build_format_card(th::Frame& panel) {
  auto* card = add_card(panel, "⚙️ 输出设置", pair("#6b7280", "#9ca3af"), false);
  auto* row = card->add<th::Frame>({{"fg_color", "transparent"}});
  row->pack({"-fill", "x", "-padx", 10});
  row->add<th::Label>({{"text", "输出格式:"}, {"font", font(12)}, {"text_color", pair("#374151", "#d1d5db")}})
      ->pack({"-side", "left"});
  // The choice is kept twice, as text in format_ and as a flag in webp_, and both are changed here
  // together.
  w_.format_menu = row->add<th::OptionMenu>({{"values", std::vector<std::string>{"PNG", "WEBP"}},
                                             {"width", 100},
                                             {"height", 32},
                                             {"command", [this](const std::string& v) {
                                                format_ = v;
                                                webp_.store(v == "WEBP");
                                              }}});
  w_.format_menu->set("PNG");
  w_.format_menu->pack({"-side", "right"});
  // Wrapped to the card's width: a narrow panel shows the hint on two lines.
  auto* hint = card->add<th::Label>({{"text", "💡 PNG格式支持透明背景，WEBP格式文件更小"},
                                     {"font", font(10)},
                                     {"text_color", tok::themed(tok::TEXT_MUTED)},
                                     {"justify", "left"},
                                     {"anchor", "w"}});
  hint->pack({"-fill", "x", "-padx", 10, "-pady", ui::tk::Word::list({"4", "10"})});
  services::wrap_to_available_width(*hint, 20);
}

void BackgroundRemovalModule::build_control_card(th::Frame& panel) {
  auto* card = add_card(panel, "🚀 操作控制", tok::themed(tok::INFO), false);
  w_.btn_process = card->add<th::Button>({{"text", "🚀 开始智能抠图"},
                                          {"height", 45},
                                          {"font", font(14, true)},
                                          {"fg_color", tok::themed(tok::PRIMARY)},
                                          {"hover_color", tok::themed(tok::PRIMARY_HOVER)},
                                          {"command", [this] { start_processing(); }}});
  w_.btn_process->pack({"-fill", "x", "-padx", 10, "-pady", 3});
  // Stop and save start disabled, since there is no run to stop and no result to save yet.
  w_.btn_stop = card->add<th::Button>({{"text", "⏹ 停止"},
                                       {"height", 35},
                                       {"font", font(12)},
                                       {"fg_color", tok::themed(tok::DANGER)},
                                       {"hover_color", tok::themed(tok::DANGER_HOVER)},
                                       {"state", "disabled"},
                                       {"command", [this] { stop_processing(); }}});
  w_.btn_stop->pack({"-fill", "x", "-padx", 10, "-pady", 3});
  w_.btn_save = card->add<th::Button>({{"text", "💾 保存结果"},
                                       {"height", 40},
                                       {"corner_radius", 6},
                                       {"font", font(12, true)},
                                       {"fg_color", tok::themed(tok::INFO)},
                                       {"hover_color", tok::themed(tok::INFO_HOVER)},
                                       {"state", "disabled"},
                                       {"command", [this] { save_result(); }}});
  w_.btn_save->pack({"-fill", "x", "-padx", 10, "-pady", 3});
  w_.progress = card->add<th::ProgressBar>({});
  w_.progress->set(0.0);
  w_.progress->pack({"-fill", "x", "-padx", 10, "-pady", 6});
  w_.status_label = card->add<th::Label>(
      {{"text", "就绪 - 请选择图片和抠图模式开始处理"}, {"font", font(11)}, {"text_color", pair("gray60", "gray40")}, {"wraplength", 220}});
  w_.status_label->pack({"-anchor", "w", "-padx", 10});
  // The status line carries failures (a download without a network): wrapped
  // inside the card, never cut at its edge.
  services::wrap_to_available_width(*w_.status_label, 20);
  // current_model_ already holds the mode chosen while the mode card was built, so the label
  // starts with the right name.
  const auto& mode = background_removal::matting_mode(current_model_);
  w_.current_mode_label = card->add<th::Label>(
      {{"text", "当前模式: " + mode.icon + " " + mode.name}, {"font", font(10, true)}, {"text_color", tok::themed(tok::PRIMARY)}});
  w_.current_mode_label->pack({"-anchor", "w", "-padx", 10, "-pady", 2});
  w_.process_tip_label = card->add<th::Label>(
      {{"text", "💡 提示：选择合适的预选模式可显著提升抠图效果"}, {"font", font(9)}, {"text_color", "gray50"}, {"wraplength", 220}});
  w_.process_tip_label->pack({"-anchor", "w", "-padx", 10, "-pady", ui::tk::Word::list({"0", "10"})});
  services::wrap_to_available_width(*w_.process_tip_label, 20);
}

// ---------------------------------------------------------------- choices

void BackgroundRemovalModule::select_single_image() {
  ui::FileRequest req;
  req.title = "选择图片";
  req.filetypes = {{"图像文件", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.webp", "*.tiff"}}, {"所有文件", {"*.*"}}};
  req.multiple = false;  // one file: a typed name with blanks stays one name
  auto chosen = get_main_window().dialogs().open_files(req);
  if (!chosen || chosen->empty()) return;
  const fs::path path = chosen->front();
  // A single picture is kept as a batch of one and replaces any earlier batch.
  batch_files_ = {path};
  std::error_code ec;
  // The error_code form does not throw. On failure it returns the largest value of its type, so ec
  // decides and the text shows a size of 0 instead.
  const uint64_t size = fs::file_size(path, ec);
  const std::string text = "已选择: " + path.filename().string() + " (" + megabytes_text(ec ? 0 : size) + "MB)";
  update_status(text);
  w_.file_info_label->configure({{"text", text}});
  services::log_user_action("选择单张图片", path.string());
  // Last: the picture arrives from a worker, and a picture that cannot be
  // opened says so over the selection text.
  load_image(path);
}

void BackgroundRemovalModule::select_batch_folder() {
  ui::FileRequest req;
  req.title = "选择文件夹";
  auto chosen = get_main_window().dialogs().choose_directory(req);
  if (!chosen || chosen->empty()) return;
  auto files = find_images(*chosen);
  // A cancelled dialog or a folder without usable pictures leaves the earlier choice as it was.
  if (files.empty()) {
    update_status("所选文件夹中没有找到支持的图片格式");
    return;
  }
  batch_files_ = files;
  uint64_t total = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto s = fs::file_size(f, ec);
    // A file whose size cannot be read is left out of the total but still counted and kept in the
    // batch.
    if (!ec) total += s;
  }
  const std::string n = std::to_string(files.size());
  update_status("已选择 " + n + " 张图片 (总计 " + megabytes_text(total) + "MB)");
  w_.file_info_label->configure({{"text", "批量处理: " + n + " 张图片"}});
  services::log_user_action("选择批量文件夹", *chosen + " - " + n + "张图片");
  // Only the first picture of the batch is loaded for the preview.
  load_image(files.front());
}

void BackgroundRemovalModule::set_output_dir_label(const fs::path& folder) {
  if (w_.output_info_label) w_.output_info_label->configure({{"text", "输出到: " + shorten_path(folder.string())}});
}

void BackgroundRemovalModule::select_output_dir() {
  ui::FileRequest req;
  req.title = "选择输出目录";
  auto chosen = get_main_window().dialogs().choose_directory(req);
  if (!chosen || chosen->empty()) return;
  // One choice sets the folder for single pictures and for batches alike.
  output_dir_ = *chosen;
  batch_output_dir_ = *chosen;
  update_status("输出目录: " + *chosen);
  set_output_dir_label(output_dir_);
  services::log_user_action("设置输出目录", *chosen);
}

void BackgroundRemovalModule::load_image(const fs::path& path) {
  // The fitted copy the canvas shows is made on the worker too, for the
  // canvas as it is now; a canvas resized meanwhile is fitted again on draw.
  const auto [cw, ch] = canvas_size();
  // Leaves 10 px free on each side, so an 800 px canvas gives a bound of 780. A canvas not laid
  // out yet would give a negative bound, which is raised to 1.
  const int bw = std::max(1, cw - 20), bh = std::max(1, ch - 20);
  // Created with the first picture and kept for later ones; the delay is copied again before each
  // load, so a changed setting takes effect.
  if (!picture_loader_) picture_loader_ = std::make_unique<tools::PictureLoader>(*this, "background_removal_input");
  picture_loader_->progress_delay_ms = picture_progress_delay_ms;
  // The bounds travel by value to both callbacks, so image_arrived() can file the fitted copy
  // under the size it was made for. The fitting callback uses only its argument and those two
  // numbers and touches no page state.
  picture_loader_->load(
      path, nullptr, [this, bw, bh](const tools::PickedPicture& picked) { image_arrived(picked, bw, bh); },
      imaging::ImageOrientation::Upright, [bw, bh](const imaging::Image& image) {
        return imaging::display_thumbnail(image, bw, bh);
      });
}

bool BackgroundRemovalModule::picture_loading() const { return picture_loader_ && picture_loader_->loading(); }

// Receives the loader's outcome. A failure is logged and shown in the status line, and the picture
// loaded before it stays in place.
void BackgroundRemovalModule::image_arrived(const tools::PickedPicture& picked, int bound_w, int bound_h) {
  if (!picked.picture) {
    const std::string message = "加载图片失败: " + picked.failure_words;
    services::error(message, kTag, std::nullopt, {{"detail", picked.failure_detail}});
    update_status(message);
    return;
  }
  const auto image = picked.picture;
  current_image = image;
  // Switches back to the original view, so the preview does not stay on the result of an earlier
  // picture.
  preview_mode_ = "原图";
  // The picture is never changed once loaded: the preview holds the same one,
  // with the fitted copy the worker made for it.
  original_image_ = image;
  // display_single_image() compares the source pointer and the bounds, so the draw below can use
  // this copy without scaling again as long as the canvas has kept its size.
  if (picked.preview) display_copy_ = {image, bound_w, bound_h, *picked.preview};
  update_preview_display();
  // Never a hash here: a model not yet verified is checked by the panel's worker.
  std::optional<bool> ready;
  // The answer has three states: ready, not ready, or undecided without a hash. An exception
  // counts as ready, so a failed query does not lock the start button.
  try {
    ready = backend_.store->readiness_without_hashing(current_model_key());
  } catch (...) {
    ready = true;
  }
  if (ready.value_or(false)) {
    // During a run the button is left alone, so a picture arriving then cannot make a second start
    // possible.
    if (!busy_.load() && w_.btn_process) w_.btn_process->configure({{"state", "normal"}});
  } else {
    // Only a definite "not ready" disables the button. An undecided answer leaves its state as it
    // is, and both cases refresh the model status.
    if (ready && w_.btn_process) w_.btn_process->configure({{"state", "disabled"}});
    refresh_model_status();
  }
  request_preview_retry(50);
}

// Makes one mode current for the page: its name, its index, the highlighted button and the status
// text. From the first lookup on, the name returned by matting_mode() is used, not the argument.
void BackgroundRemovalModule::select_preset_mode(const std::string& mode_name) {
  const auto& modes = background_removal::matting_models();
  const auto& mode = background_removal::matting_mode(mode_name);
  current_model_ = mode.name;
  // The position in the model list is stored next to the name; without a match the former index
  // stays.
  for (size_t i = 0; i < modes.size(); ++i)
    if (modes[i].name == mode.name) mode_index_.store(int(i));
  // Each button is recoloured, not just the new one, so the highlight of the former mode goes
  // away.
  for (auto& [name, button] : w_.preset_buttons) {
    if (name == mode.name)
      button->configure({{"fg_color", tok::themed(tok::PRIMARY)},
                         {"hover_color", tok::themed(tok::PRIMARY_HOVER)},
                         {"text_color", "white"}});
    else
      button->configure({{"fg_color", kModeIdleFill}, {"hover_color", kModeIdleHover}, {"text_color", kModeIdleText}});
  }
  const bool known = mode.model == "u2net";
  update_status("已选择: " + mode.name + " - " + mode.description + " (质量: " + (known ? "高" : "未知") +
                ", 速度: " + (known ? "中等" : "未知") + ")");
  services::log_user_action("选择抠图模式", mode.name);
  // The label is still null when the mode card makes its first selection, and the refresh is then
  // left to the end of create_controls().
  if (w_.model_status_label) refresh_model_status();
}

// Writes the message and also renews the current mode line, so callers that change the mode need
// no second call. Either label may be missing while the panel is being built. A mode that is not
// in the list gets the wrench icon.
void BackgroundRemovalModule::update_status(const std::string& message) {
  if (w_.status_label) w_.status_label->configure({{"text", message}});
  if (w_.current_mode_label) {
    const auto& modes = background_removal::matting_models();
    auto it = std::find_if(modes.begin(), modes.end(), [&](const auto& m) { return m.name == current_model_; });
    const std::string icon = it == modes.end() ? "🔧" : it->icon;
    w_.current_mode_label->configure({{"text", "当前模式: " + icon + " " + current_model_}});
  }
}

void BackgroundRemovalModule::update_progress(double value) {
  // Clamped before it is recorded, so the history holds the values the bar shows: 1.2 is kept as
  // 1.0. The history grows even when there is no bar.
  value = std::clamp(value, 0.0, 1.0);
  progress_history_.push_back(value);
  if (w_.progress) w_.progress->set(value);
}

// current_model_ holds the mode's display name, while the store is asked by model key; this
// translates one into the other.
std::string BackgroundRemovalModule::current_model_key() const {
  return background_removal::matting_mode(current_model_).model;
}

// ---------------------------------------------------------------- preview

void BackgroundRemovalModule::hide_preview_export_area() {
  try {
    if (simple_preview) simple_preview->hide_export_area();
  } catch (...) {
  }
}

void BackgroundRemovalModule::show_initial_welcome() {
  try {
    hide_preview_export_area();
    // Once a picture exists its own draw takes care of the canvas, so the welcome screen is
    // requested only while there is neither an original nor a result.
    if (!original_image_ && !result_image_) request_preview_retry(40);
  } catch (const std::exception& e) {
    services::error(std::string("显示初始欢迎界面失败: ") + e.what(), kTag);
  }
}

void BackgroundRemovalModule::on_canvas_ready_for_welcome() {
  if (!original_image_ && !result_image_) request_preview_retry(30);
}

// Gives 0 x 0 when Tk does not answer. Tk reports 1 x 1 for a window it has not laid out, so
// callers treat anything up to 1 as "not ready yet".
std::pair<int, int> BackgroundRemovalModule::canvas_size() const {
  auto& t = get_main_window().tk();
  auto w = t.call({"winfo", "width", canvas}), h = t.call({"winfo", "height", canvas});
  if (!w || !h) return {0, 0};
  return {std::atoi(w->c_str()), std::atoi(h->c_str())};
}

std::string BackgroundRemovalModule::canvas_background() const {
  auto bg = get_main_window().tk().call({canvas, "cget", "-background"});
  return bg ? *bg : std::string("#FFFFFF");
}

// Stores a picture as the result or, for any other type, as the original, and redraws. It leaves
// preview_mode_ alone, so a stored result appears only if the result view is selected.
void BackgroundRemovalModule::display_image(tools::ImagePtr image, const std::string& image_type) {
  if (canvas.empty() || !image) return;
  const auto [cw, ch] = canvas_size();
  if (cw <= 1 || ch <= 1) {
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    // Tries again every 100 ms until the canvas has a size. The lambda holds the picture itself,
    // so it stays alive in the meantime, and the weak pointer ends the chain once the page is
    // gone.
    scope_->after(100, [this, weak, image, image_type] {
      if (auto alive = weak.lock(); alive && !destroyed()) display_image(image, image_type);
    });
    return;
  }
  // Private copies: the preview never shares a picture another holder may drop.
  auto copy = std::make_shared<const imaging::Image>(*image);
  if (image_type == "result")
    result_image_ = copy;
  else
    original_image_ = copy;
  update_preview_display();
}

// Schedules one redraw. While one is waiting further requests are dropped, even with a shorter
// delay: after a request for 50 ms, one for 20 ms does not bring the draw forward. That is enough
// because the draw reads the state at the time it runs.
void BackgroundRemovalModule::request_preview_retry(int delay_ms) {
  if (canvas.empty() || preview_retry_id_ || !scope_) return;
  preview_retry_id_ = scope_->after(delay_ms, [this] {
    // Cleared before drawing, because update_preview_display() may find the canvas still without a
    // size and ask for another retry, which a set id would block.
    preview_retry_id_.reset();
    try {
      update_preview_display();
    } catch (...) {
    }
  });
}

// Draws whichever view fits the current state. The selected mode counts only if its picture
// exists; otherwise the welcome screen appears. An exception is logged and does not reach the
// caller.
void BackgroundRemovalModule::update_preview_display() {
  if (canvas.empty()) return;
  try {
    auto& t = get_main_window().tk();
    const auto [cw, ch] = canvas_size();
    if (cw <= 1 || ch <= 1) {
      request_preview_retry();
      return;
    }
    Signature sig;
    tools::ImagePtr chosen;
    if (preview_mode_ == "原图" && original_image_) {
      chosen = original_image_;
      sig = {"original", cw, ch, chosen.get()};
    } else if (preview_mode_ == "结果" && result_image_) {
      chosen = result_image_;
      sig = {"result", cw, ch, chosen.get()};
    } else {
      // The appearance belongs to the signature because the welcome colours depend on it. An
      // unchanged signature skips the draw only if the canvas still has items, so a canvas emptied
      // elsewhere is filled again. Pictures are always redrawn, normally from the kept copy.
      sig = {"welcome", cw, ch, nullptr, th::get_appearance_mode()};
      auto items = t.call({canvas, "find", "all"});
      if (sig == preview_signature_ && items && !items->empty()) return;
    }
    t.run({canvas, "delete", "all"});
    if (chosen)
      display_single_image(chosen);
    else
      display_welcome_screen(cw, ch);
    // Recorded only after the drawing has returned, so an exception leaves the former signature in
    // place.
    preview_signature_ = sig;
  } catch (const std::exception& e) {
    services::error(std::string("更新预览显示失败: ") + e.what(), kTag);
  }
}

void BackgroundRemovalModule::display_single_image(const tools::ImagePtr& image) {
  auto& t = get_main_window().tk();
  const auto [cw, ch] = canvas_size();
  // Never enlarged, at least 10 px free at each side; a large cut-out is
  // averaged down by a whole factor before Lanczos (tens of milliseconds for
  // 12 MP, not hundreds), and kept for the next draw at the same size.
  const int bw = std::max(1, cw - 20), bh = std::max(1, ch - 20);
  // The kept copy holds its source by shared pointer, so comparing pointers is reliable: the
  // address cannot be taken by another picture in the meantime. A new picture or a changed bound
  // makes a new copy.
  if (display_copy_.source != image || display_copy_.bound_w != bw || display_copy_.bound_h != bh)
    display_copy_ = {image, bw, bh, imaging::display_thumbnail(*image, bw, bh)};
  const imaging::Image& shown = display_copy_.shown;
  // The photo is put on the canvas's own colour, so transparent parts look like the canvas. A
  // colour that cannot be read as hex falls back to white.
  auto bg = ui::tk::parse_hex_colour(canvas_background());
  auto put = ui::tk::put_photo(t, preview_photo_, shown, bg ? *bg : ui::tk::Rgb{255, 255, 255});
  if (!put) {
    services::error("显示图片失败: " + put.message, kTag);
    return;
  }
  t.run({canvas, "create", "image", cw / 2, ch / 2, "-image", preview_photo_, "-anchor", "center", "-tags",
         "removal_preview"});
}

// Draws the surface, the headings, three feature chips and, if there is room, an information box.
// Positions are relative to the canvas centre, and later items lie on top of earlier ones, so the
// surface must come first.
void BackgroundRemovalModule::display_welcome_screen(int width, int height) {
  auto& t = get_main_window().tk();
  const std::string surface = tools::placeholder_surface_color();
  // Surfaces are kept by size and colour, so going back to an earlier size or appearance finds its
  // picture again.
  auto it = welcome_bg_cache_.find({width, height, surface});
  if (it == welcome_bg_cache_.end()) {
    // Each canvas size while the window is being resized adds a full-size picture, so the cache is
    // emptied when it holds six. This happens before the insertion, so the iterator taken below
    // stays valid.
    if (welcome_bg_cache_.size() >= 6) welcome_bg_cache_.clear();
    auto c = ui::tk::parse_hex_colour(surface);
    const ui::tk::Rgb rgb = c ? *c : ui::tk::Rgb{0x1C, 0x1D, 0x1F};
    it = welcome_bg_cache_
             .emplace(std::make_tuple(width, height, surface),
                      imaging::Image::create(imaging::Mode::RGB, width, height, cv::Scalar(rgb.r, rgb.g, rgb.b)))
             .first;
  }
  (void)ui::tk::put_photo(t, welcome_photo_, it->second, {0, 0, 0});
  t.run({canvas, "create", "image", 0, 0, "-image", welcome_photo_, "-anchor", "nw", "-tags", "welcome_surface"});
  const int cx = width / 2, cy = height / 2;
  const std::string yahei = th::resolve_font_family("Microsoft YaHei UI");
  const std::string emoji = th::resolve_font_family("Segoe UI Emoji");
  // Builds the font as a Tcl list, so a family name with blanks stays one element and is not split
  // into size and style words.
  auto f = [&](const std::string& family, int size, bool bold = false) {
    std::vector<std::string> font_words{family, std::to_string(size)};
    if (bold) font_words.push_back("bold");
    return ui::tk::Word::list(font_words);
  };
  const std::string primary_text = picked(tok::PRIMARY_TEXT), muted = picked(tok::TEXT_MUTED), text = picked(tok::TEXT);
  // Tk draws the emoji's outline glyph in the item's colour (black unless
  // given), which would vanish on the dark canvas.
  t.run({canvas, "create", "text", cx, cy - 120, "-text", "✂️", "-fill", primary_text, "-font", f(emoji, 64), "-anchor",
         "center"});
  t.run({canvas, "create", "text", cx, cy - 22, "-text", "智能抠图 AI Matting", "-fill", primary_text, "-font",
         f(yahei, 28, true), "-anchor", "center"});
  t.run({canvas, "create", "text", cx, cy + 22, "-text", "点击右侧按钮选择图片，开始AI自动抠图", "-fill", muted, "-font",
         f(yahei, 14), "-anchor", "center"});
  const char* chips[] = {"🚀 极速处理", "🎯 精准抠图", "💎 高质量输出"};
  for (int i = 0; i < 3; ++i) {
    // The chips are 100 px wide with centres 130 px apart, which leaves gaps of 30: with cx at 400
    // the centres are 220, 350 and 480.
    const int x = cx - 180 + 130 * i, y = cy + 80;
    t.run({canvas, "create", "rectangle", x - 50, y - 15, x + 50, y + 15, "-fill", picked(tok::PRIMARY_SOFT),
           "-outline", picked(tok::BORDER), "-width", 1, "-tags", "feature_bg"});
    t.run({canvas, "create", "text", x, y, "-text", chips[i], "-fill", primary_text, "-font", f(yahei, 11, true),
           "-anchor", "center"});
  }
  // The box wants 150 px but stops 25 px above the lower edge. At a height of 600 it runs from 420
  // to 570 and is drawn; at 450 it would run from 345 to 425, only 80 px, and is left out.
  const int top = cy + 120, bottom = std::min(height - 25, top + 150);
  // The last line of text is centred 98 px below the top, so 110 px is enough to hold it.
  if (bottom - top >= 110) {
    // At most 640 px wide, and at least 20 px away from each side of a narrow canvas.
    const int left = std::max(20, cx - 320), right = std::min(width - 20, cx + 320);
    t.run({canvas, "create", "rectangle", left, top, right, bottom, "-fill", picked(tok::SURFACE), "-outline",
           picked(tok::BORDER), "-width", 1});
    const int x = left + 16;
    t.run({canvas, "create", "text", x, top + 18, "-text", "📌 功能介绍", "-fill", text, "-font", f(yahei, 12, true),
           "-anchor", "w"});
    t.run({canvas, "create", "text", x, top + 42, "-text",
           "1) 选择单图/批量图片  2) 选择极速/通用/高质量  3) 点击开始智能抠图  4) 保存透明结果", "-fill", muted, "-font",
           f(yahei, 10), "-anchor", "w"});
    t.run({canvas, "create", "text", x, top + 74, "-text", "🛡 监督说明", "-fill", text, "-font", f(yahei, 12, true),
           "-anchor", "w"});
    t.run({canvas, "create", "text", x, top + 98, "-text",
           "仅用于合法合规图片处理与创作，请勿用于违法违规场景；处理速度受CPU/显卡/内存影响。", "-fill", muted, "-font",
           f(yahei, 10), "-anchor", "w"});
  }
}

}  // namespace kelvora::background_removal

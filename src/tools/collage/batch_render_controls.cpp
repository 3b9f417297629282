// The batch panel of the collage and its start button. Nothing on the page
// opens the panel; whoever builds it (a test) gets the whole facility: three
// folder rows, the start button and its status line. A batch runs on the
// module's save job behind the shared progress window, from a private copy of
// the collage taken at the click; each written file is reported back to the
// status line through ui_after, and the final box follows on the UI thread.
#include <exception>
#include <filesystem>

#include "services/logging/logger.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/text/utf8_text.hpp"
#include "tools/collage/core/batch_render.hpp"
#include "tools/collage/free_puzzle_module.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::collage {

namespace th = kelvora::ui::themed;
namespace tok = kelvora::services::ui_theme;
using tok::themed;
using tok::themed_font;

namespace {
constexpr const char* kLogTag = "自由拼图";
// Shared by the panel's construction and finish_batch_render, so the button gets back exactly its
// first text after a batch.
constexpr const char* kStartText = "📦 开始批量作图";
}  // namespace

// Shows the end of a long path, where folders differ most. Length is counted in decoded
// characters, not bytes, so a cut cannot split a Chinese character. A path of 40 characters
// becomes "..." plus its last 31, 34 in all; one of exactly 34 is shown whole.
void FreePuzzleModule::set_path_label(th::Label* label, const std::string& path) {
  // The panel may not exist, in which case the chosen folder is still stored by the caller and
  // only the display is skipped.
  if (!label) return;
  const std::u32string text = services::decode_utf8(path);
  std::string shown = path.empty() ? std::string("未选择") : path;
  if (text.size() > 34) shown = "..." + services::encode_utf8(text.substr(text.size() - 31));
  label->configure({{"text", shown}});
}

void FreePuzzleModule::create_batch_render_controls(th::Widget& parent) {
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  // Turns a member function into a button command that does nothing once the page is gone or
  // destroyed. The locked pointer also keeps the page alive while the handler runs.
  auto act = [this, weak](void (FreePuzzleModule::*handler)()) {
    return [this, weak, handler] {
      if (auto self = weak.lock(); self && !destroyed()) (this->*handler)();
    };
  };
  auto* box = parent.add<th::Frame>({{"fg_color", "transparent"}});
  box->pack({"-fill", "x", "-padx", 12, "-pady", 8});
  box->add<th::Label>({{"text", "📦 批量作图"}, {"font", themed_font(13, "bold")}, {"anchor", "w"}})
      ->pack({"-fill", "x"});
  box->add<th::Label>({{"text", "支持批量替换背景图和素材图层。素材目录可按 1/2/3 或 layer_001/layer_002 建文件夹。"},
                       {"font", themed_font(10)},
                       {"text_color", th::Color("gray40", "gray60")},
                       {"anchor", "w"},
                       {"justify", "left"},
                       {"wraplength", 300}})
      ->pack({"-fill", "x", "-pady", 4});
  // Builds one folder row and gives back two widgets: the path label as the return value and the
  // button through the last parameter. The lambda captures locals by reference and is used only
  // while this function runs.
  auto row = [&](const char* title, const char* button_text, std::function<void()> command, const tok::ColorPair& colour,
                 const tok::ColorPair& hover, th::Button** button) {
    auto* line = box->add<th::Frame>({{"fg_color", "transparent"}});
    line->pack({"-fill", "x", "-pady", 3});
    line->add<th::Label>({{"text", title}, {"font", themed_font(11, "bold")}, {"width", 80}, {"anchor", "w"}})
        ->pack({"-side", "left"});
    *button = line->add<th::Button>({{"text", button_text},
                                     {"width", 100},
                                     {"height", 30},
                                     {"fg_color", themed(colour)},
                                     {"hover_color", themed(hover)},
                                     {"command", std::move(command)}});
    (*button)->pack({"-side", "left", "-padx", 4});
    auto* label = line->add<th::Label>({{"text", "未选择"}, {"font", themed_font(10)}, {"anchor", "w"}});
    label->pack({"-side", "left", "-fill", "x", "-expand", 1});
    return label;
  };
  batch_.background_path = row("背景文件夹", "📁 选择背景", act(&FreePuzzleModule::select_batch_background_dir), tok::INFO,
                               tok::INFO_HOVER, &batch_.background_button);
  batch_.material_path = row("素材根目录", "🗂️ 选择素材", act(&FreePuzzleModule::select_batch_material_root_dir),
                             tok::PRIMARY, tok::PRIMARY_HOVER, &batch_.material_button);
  batch_.output_path = row("输出目录", "💾 输出位置", act(&FreePuzzleModule::select_batch_output_dir), tok::NEUTRAL,
                           tok::NEUTRAL_HOVER, &batch_.output_button);
  auto* start = box->add<th::Frame>({{"fg_color", "transparent"}});
  start->pack({"-fill", "x", "-pady", 6});
  batch_.start_button = start->add<th::Button>({{"text", kStartText},
                                                {"height", 34},
                                                {"fg_color", themed(tok::ACCENT)},
                                                {"hover_color", themed(tok::ACCENT_HOVER)},
                                                {"command", act(&FreePuzzleModule::start_batch_render)}});
  batch_.start_button->pack({"-side", "left"});
  batch_.status = start->add<th::Label>({{"text", "就绪"}, {"font", themed_font(10)}});
  batch_.status->pack({"-side", "left", "-padx", 8});
  // The panel may go while a batch runs (its window closed): the progress the
  // batch posts back and its end then find no widgets to touch.
  const std::string box_path = box->path();
  // Without a scope no handler is bound.
  if (scope_)
    (void)scope_->bind(
        box_path, "<Destroy>",
        [this, box_path](const ui::tk::Args& a) {
          // The path is compared because a destroy event can also be reported for another widget.
          // Emptying batch_ turns its pointers null, which the checks in the progress step,
          // finish_batch_render and set_path_label rely on.
          if (!a.empty() && a[0] == box_path) batch_ = {};
        },
        {"%W"}, true);
}

namespace {
// A cancelled dialog gives an empty string, which the three callers take as "keep the folder
// chosen before".
std::string choose_folder(const std::string& title) {
  auto chosen = ui::dialog_service().choose_directory({title, "", {}, "", "", ""});
  return chosen ? *chosen : std::string();
}
}  // namespace

void FreePuzzleModule::select_batch_background_dir() {
  const std::string folder = choose_folder("选择背景图文件夹");
  if (folder.empty()) return;
  // The member is what the batch reads; the label is only a shortened view of it and must not be
  // used as the source of the path.
  batch_background_dir = folder;
  set_path_label(batch_.background_path, folder);
}

void FreePuzzleModule::select_batch_material_root_dir() {
  const std::string folder = choose_folder("选择素材根目录");
  if (folder.empty()) return;
  batch_material_root_dir = folder;
  set_path_label(batch_.material_path, folder);
}

// Called by its button and also by start_batch_render when no output folder is set yet.
void FreePuzzleModule::select_batch_output_dir() {
  const std::string folder = choose_folder("选择批量作图输出目录");
  if (folder.empty()) return;
  batch_output_dir = folder;
  set_path_label(batch_.output_path, folder);
}

// Checks, asks and collects on the UI thread, then hands a self-contained job to the save job.
// Each early return comes before batch_rendering_ is set, so a refused start leaves nothing to
// undo.
void FreePuzzleModule::start_batch_render() {
  if (batch_rendering_) {
    show_message("提示", "批量作图正在执行，请稍候", ui::MessageIcon::Info);
    return;
  }
  if (save_job_.running()) return;  // a save holds the job; its button is disabled
  // Either a layer or a background is enough as a template; only a completely empty collage is
  // refused.
  if (model_.layers.empty() && !model_.background_image) {
    show_message("警告", "当前没有模板内容，无法批量作图", ui::MessageIcon::Warning);
    return;
  }
  if (batch_output_dir.empty()) select_batch_output_dir();
  // Still empty after the question means the user cancelled, so the start is dropped without a
  // message.
  if (batch_output_dir.empty()) return;
  BatchRequest request;
  request.background_files = collect_image_files(batch_background_dir);
  if (!batch_material_root_dir.empty()) request.materials = build_batch_material_map(batch_material_root_dir, model_.layers);
  // Zero passes means there is nothing to replace. Checking here avoids opening the progress
  // window for an empty batch.
  if (batch_pass_count(request) == 0) {
    show_message("提示",
                 "没有找到可批量替换的图片。\n\n请至少选择一个背景图文件夹，或选择素材根目录并在其中放入 1/2/3 等子文件夹。",
                 ui::MessageIcon::Warning);
    return;
  }
  request.output_dir = batch_output_dir;
  // The batch takes the format and quality of the export panel as they are at the click; without a
  // panel it uses PNG and 100.
  request.format = panel_ ? panel_->export_format() : std::string("PNG");
  request.quality = panel_ ? panel_->export_quality() : 100;
  // The canvas size is read now and carried in the request, so the job does not ask the page's
  // widgets from its own thread.
  const auto [cw, ch] = preview_canvas_size();
  request.canvas_width = cw;
  request.canvas_height = ch;
  // The batch works on a private copy of the collage (pictures are shared and
  // immutable): the live one is never the template, so the user may go on
  // editing and nothing needs restoring.
  CollageModel template_copy;
  // Only layers, background and fit mode are taken over; the other members of the copy keep their
  // default values.
  template_copy.layers = model_.layers;
  template_copy.background_image = model_.background_image;
  template_copy.bg_fit_mode = model_.bg_fit_mode;
  const int total = batch_pass_count(request);
  // The job owns copies of the request and the template. It returns the closing step instead of
  // calling it, so the widgets are touched on the UI thread. It is mutable because captured copies
  // would otherwise be const inside it.
  auto job = [this, request, template_copy]() mutable -> tools::ProgressJob::Finish {
    // Local to the job, so the masks of the batch are not shared with the live page and go away
    // with the run.
    MaskCache masks{96};
    BatchOutcome outcome;
    try {
      outcome = run_batch_passes(template_copy, request, masks, [this](int written, int all) {
        (void)ui_after(0, [this, written, all] {
          if (batch_.status)
            batch_.status->configure({{"text", "已生成 " + std::to_string(written) + "/" + std::to_string(all)}});
        });
      });
    } catch (const std::exception& e) {
      // A throwing pass becomes a failed outcome, so finish_batch_render still runs, releases the
      // controls and shows the error.
      outcome.ok = false;
      outcome.error = e.what();
    }
    return [this, outcome, folder = request.output_dir.string()] { finish_batch_render(outcome, folder); };
  };
  try {
    // A false return means the job did not start; the function leaves with batch_rendering_ still
    // false, so a later click can try again.
    if (!start_save_job("批量作图", "📦 正在批量作图", "共 " + std::to_string(total) + " 张图片", std::move(job))) return;
  } catch (const std::exception& e) {
    services::error(std::string("批量作图失败: ") + e.what(), kLogTag);
    show_message("错误", std::string("批量作图失败: ") + e.what(), ui::MessageIcon::Error);
    return;
  }
  // Set only after a successful start. Set earlier, a failed start would block later batches,
  // since only finish_batch_render clears it.
  batch_rendering_ = true;
  if (batch_.start_button) batch_.start_button->configure({{"text", "批量作图中..."}});
}

// Closing step of both outcomes. Flag, save controls and texts are put back before a box is shown,
// so the page is ready again whatever the box does.
void FreePuzzleModule::finish_batch_render(const BatchOutcome& outcome, const std::string& output_dir) {
  batch_rendering_ = false;
  set_save_controls_enabled(true);
  if (batch_.start_button) batch_.start_button->configure({{"text", kStartText}});
  if (batch_.status) batch_.status->configure({{"text", "就绪"}});
  // The number of written pictures is told only on success; a failed batch shows its error text,
  // although the status line may have counted some files before.
  if (outcome.ok) {
    show_message("批量作图完成",
                 "已成功生成 " + std::to_string(outcome.written) + " 张图片。\n\n输出目录：" + output_dir,
                 ui::MessageIcon::Info);
  } else {
    services::error("批量作图失败: " + outcome.error, kLogTag);
    show_message("错误", "批量作图失败: " + outcome.error, ui::MessageIcon::Error);
  }
}

}  // namespace kelvora::collage

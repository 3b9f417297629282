/*
 * Builds the batch panel inside a tool's control panel, keeps its settings, and starts and stops
 * the export engine. The controller creates the component on the first show and keeps it when the
 * panel is hidden, so the settings and a batch that is still ending outlive the widgets. The
 * widget pointers are plain pointers that are nulled when the panel goes, which is why code that
 * can run later tests them first. Engine callbacks arrive through the host's UI poster and reach
 * the component through a weak pointer, so late ones do nothing.
 */
#include "services/ui/theme_colors.hpp"
#include "tools/framework/batch_export_panel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "services/logging/service_console.hpp"
#include "services/appearance/ui_theme.hpp"
#include "tools/framework/host_api.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/timer_host.hpp"

namespace kelvora::tools {

namespace fs = std::filesystem;
namespace th = ui::themed;
namespace tok = services::ui_theme;

namespace {


std::string two_decimals(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Without HOME this gives "./Desktop", relative to the working directory.
fs::path desktop_dir() {
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : ".") / "Desktop";
}

}  // namespace

// ---------------------------------------------------------------- component

std::shared_ptr<BatchExportComponent> BatchExportComponent::create(BatchHost& host, std::shared_ptr<Clock> clock,
                                                                   std::optional<uint32_t> variation_seed) {
  // The component has to be owned by a shared_ptr: its bindings, button commands and engine
  // callbacks all start from weak_from_this(), which would be empty for an object owned in another
  // way.
  return std::shared_ptr<BatchExportComponent>(new BatchExportComponent(host, std::move(clock), variation_seed));
}

BatchExportComponent::BatchExportComponent(BatchHost& host, std::shared_ptr<Clock> clock,
                                           std::optional<uint32_t> seed)
    : host_(host), clock_(std::move(clock)), engine_(seed) {}

// The thread is stopped and joined while the members still exist. Weak pointers to this object
// have already expired by now, so progress or completion calls still in the queue find nobody and
// change no widget.
BatchExportComponent::~BatchExportComponent() {
  engine_.stop();
  engine_.join();
  scope_.reset();
}

// Only lets go: it nulls the pointers and drops the bindings but destroys no widget. settings_ is
// left alone, so the next panel opens with the same values.
void BatchExportComponent::forget_panel() {
  panel_ = nullptr;
  count_entry = nullptr;
  count_status_label = nullptr;
  randomization_checkbox = nullptr;
  strength_slider = nullptr;
  strength_value_label = nullptr;
  progress_frame = nullptr;
  progress_bar = nullptr;
  progress_label = nullptr;
  start_button = nullptr;
  stop_button = nullptr;
  preview_button = nullptr;
  scope_.reset();
}

void BatchExportComponent::destroy_panel() {
  // The pointer is saved and the panel forgotten before the widgets are destroyed, so whatever
  // runs during the destruction already sees null pointers instead of half-destroyed widgets.
  th::Frame* p = panel_;
  forget_panel();
  if (p) p->destroy();
}

th::Frame* BatchExportComponent::create_batch_export_controls(th::Widget& parent_frame) {
  // A second call replaces the old panel instead of stacking another below it; the new widgets are
  // filled from settings_.
  if (panel_) destroy_panel();
  auto& tk = parent_frame.tk();
  const th::Color label_color("#374151", "#e5e7eb");
  auto* outer = parent_frame.add<th::Frame>(
      {{"corner_radius", 6}, {"border_width", 2}, {"border_color", tok::themed(tok::ACCENT)}});
  outer->pack({"-fill", "x", "-padx", 6, "-pady", 4});
  panel_ = outer;
  scope_ = std::make_unique<ui::tk::Scope>(tk);
  // The panel dies with the control panel too: forget its widgets then.
  std::weak_ptr<BatchExportComponent> weak = weak_from_this();
  // %W delivers the path of the destroyed widget, and the comparison with outer keeps a late event
  // of an old panel from wiping the pointers of a newer one. The pointers are nulled one by one
  // instead of through forget_panel(), because that would also reset scope_, the object this
  // running handler is bound through.
  scope_->bind(outer->path(), "<Destroy>", [weak, outer](const ui::tk::Args& a) {
    auto self = weak.lock();
    if (self && !a.empty() && a[0] == outer->path() && self->panel_ == outer) {
      self->panel_ = nullptr;
      self->count_entry = nullptr;
      self->count_status_label = nullptr;
      self->randomization_checkbox = nullptr;
      self->strength_slider = nullptr;
      self->strength_value_label = nullptr;
      self->progress_frame = nullptr;
      self->progress_bar = nullptr;
      self->progress_label = nullptr;
      self->start_button = nullptr;
      self->stop_button = nullptr;
      self->preview_button = nullptr;
    }
  }, {"%W"});

  // Adds a full-width transparent row. Tk's -pady takes either one number for both sides or a
  // single two-element list, so {4} means 4 above and below, while the list "10 6" means 10 above
  // and 6 below; passed as two separate words, the second would be read as an option.
  auto row = [&](ui::tk::Words pady) {
    auto* r = outer->add<th::Frame>({{"fg_color", th::Color::transparent()}});
    ui::tk::Words args{"-fill", "x", "-padx", 12, "-pady"};
    args.insert(args.end(), pady.begin(), pady.end());
    r->pack(args);
    return r;
  };

  auto* title = row({ui::tk::Word::list({"10", "6"})});
  title->add<th::Label>({{"text", "批量导出"}, {"font", tok::themed_font(13, "bold")}, {"text_color", tok::themed(tok::ACCENT)}})
      ->pack({"-side", "left"});

  auto* count_row = row({4});
  count_row->add<th::Label>({{"text", "导出数量:"}, {"font", tok::themed_font(11, "bold")}, {"text_color", label_color}})
      ->pack({"-side", "left"});
  count_entry = count_row->add<th::Entry>({{"width", 70},
                                           {"height", 28},
                                           {"font", tok::themed_font(12, "bold")},
                                           {"corner_radius", 8},
                                           {"border_width", 2},
                                           {"border_color", tok::themed(tok::ACCENT)},
                                           {"fg_color", th::Color("#ffffff", "#2b2b2b")},
                                           {"text_color", th::Color("#1f2937", "#f9fafb")}});
  count_entry->pack({"-side", "left", "-padx", ui::tk::Word::list({"8", "6"})});
  tk.run({count_entry->entry_path(), "configure", "-justify", "center"});
  count_entry->insert(0, std::to_string(settings_.count));
  count_row->add<th::Label>({{"text", "张"}, {"font", tok::themed_font(11)}, {"text_color", th::Color("#6b7280", "#9ca3af")}})
      ->pack({"-side", "left", "-padx", ui::tk::Word::list({"0", "4"})});
  count_status_label = count_row->add<th::Label>(
      {{"text", "✓"}, {"font", tok::themed_font(11, "bold")}, {"text_color", tok::themed(tok::PRIMARY)}, {"width", 16}});
  count_status_label->pack({"-side", "left"});
  // Typing only changes the mark and the border colour. The count is stored on Return or when the
  // entry loses the focus, so a half-typed number such as the "1" of "150" never becomes the
  // setting.
  scope_->bind(count_entry->entry_path(), "<KeyRelease>", [weak] {
    if (auto self = weak.lock()) self->live_count_check();
  }, {}, true);
  scope_->bind(count_entry->entry_path(), "<Return>", [weak] {
    if (auto self = weak.lock()) self->confirm_count();
  }, {}, true);
  scope_->bind(count_entry->entry_path(), "<FocusOut>", [weak] {
    if (auto self = weak.lock()) self->confirm_count();
  }, {}, true);

  auto* rand_row = row({4});
  randomization_checkbox = rand_row->add<th::CheckBox>({{"text", "启用参数随机化"}, {"font", tok::themed_font(11)}});
  randomization_checkbox->configure({{"command", [weak] {
                                       auto self = weak.lock();
                                       if (self && self->randomization_checkbox)
                                         self->settings_.enable_randomization =
                                             self->randomization_checkbox->is_checked();
                                     }}});
  if (settings_.enable_randomization) randomization_checkbox->select();
  randomization_checkbox->pack({"-side", "left"});

  auto* strength_row = row({4});
  strength_row->add<th::Label>({{"text", "随机强度:"}, {"font", tok::themed_font(11)}})->pack({"-side", "left"});
  // 49 steps over a range of 0.49 make one step exactly 0.01, which matches the two decimals shown
  // beside the slider.
  strength_slider = strength_row->add<th::Slider>({{"from_", 0.01}, {"to", 0.5}, {"number_of_steps", 49}, {"width", 120}});
  strength_slider->set(settings_.randomization_strength);
  strength_slider->pack({"-side", "left", "-padx", ui::tk::Word::list({"8", "4"})});
  strength_value_label = strength_row->add<th::Label>(
      {{"text", two_decimals(settings_.randomization_strength)}, {"font", tok::themed_font(11)}, {"width", 40}});
  strength_value_label->pack({"-side", "left"});
  // Attached after set() above, so filling in the stored strength cannot trigger it. Rounding
  // removes floating-point residue from the slider position: 0.27999 becomes 28 / 100 = 0.28, so
  // the stored value and the label agree.
  strength_slider->configure({{"command", [weak](double v) {
                                 auto self = weak.lock();
                                 if (!self) return;
                                 self->settings_.randomization_strength = std::round(v * 100.0) / 100.0;
                                 if (self->strength_value_label)
                                   self->strength_value_label->configure(
                                       {{"text", two_decimals(self->settings_.randomization_strength)}});
                               }}});

  progress_frame = row({4});
  progress_bar = progress_frame->add<th::ProgressBar>({{"width", 200}, {"height", 16}});
  progress_bar->set(0);
  progress_label = progress_frame->add<th::Label>({{"text", "0/0"}, {"font", tok::themed_font(10)}, {"width", 50}});
  // The label is placed first so that a narrow column shortens the bar, not the count.
  progress_label->pack({"-side", "right"});
  progress_bar->pack({"-side", "left", "-fill", "x", "-expand", 1, "-padx", ui::tk::Word::list({"0", "8"})});

  auto* buttons = row({ui::tk::Word::list({"6", "10"})});
  start_button = buttons->add<th::Button>({{"text", "开始批量导出"},
                                           {"height", 32},
                                           {"font", tok::themed_font(12, "bold")},
                                           {"fg_color", tok::themed(tok::ACCENT)},
                                           {"hover_color", tok::themed(tok::ACCENT_HOVER)},
                                           {"command", [weak] {
                                              if (auto self = weak.lock()) self->start_batch_export();
                                            }}});
  stop_button = buttons->add<th::Button>({{"text", "停止"},
                                          {"height", 32},
                                          {"width", 50},
                                          {"font", tok::themed_font(12, "bold")},
                                          {"fg_color", tok::themed(tok::DANGER)},
                                          {"hover_color", tok::themed(tok::DANGER_HOVER)},
                                          {"state", "disabled"},
                                          {"command", [weak] {
                                             if (auto self = weak.lock()) self->stop_batch_export();
                                           }}});
  preview_button = buttons->add<th::Button>({{"text", "预览差异"},
                                             {"height", 32},
                                             {"width", 100},
                                             {"font", tok::themed_font(12)},
                                             {"fg_color", tok::themed(tok::NEUTRAL)},
                                             {"hover_color", tok::themed(tok::NEUTRAL_HOVER)},
                                             {"command", [weak] {
                                                if (auto self = weak.lock()) self->preview_variations();
                                              }}});
  // Gridded so that a column narrower than the three buttons shortens the
  // start button instead of pushing the stop button out of sight.
  start_button->grid({"-row", 0, "-column", 0, "-sticky", "w", "-padx", ui::tk::Word::list({"0", "8"})});
  stop_button->grid({"-row", 0, "-column", 1, "-sticky", "w"});
  preview_button->grid({"-row", 0, "-column", 2, "-sticky", "e"});
  // Columns 0 and 2 share spare or missing width equally; column 1 keeps the default weight of 0,
  // so the stop button holds its size.
  tk.run({"grid", "columnconfigure", buttons->path(), 0, "-weight", 1});
  tk.run({"grid", "columnconfigure", buttons->path(), 2, "-weight", 1});
  // A panel opened while a batch still runs shows it running.
  if (engine_.is_exporting() || engine_.busy()) {
    start_button->configure({{"state", "disabled"}, {"text", "导出中..."}});
    // After a stop request the engine can be busy without exporting. The start button is then
    // disabled because the thread has not ended, and the stop button stays disabled because there
    // is nothing more to ask for.
    if (engine_.is_exporting()) stop_button->configure({{"state", "normal"}});
  }
  return outer;
}

// Gives feedback while typing and never writes settings_. An empty entry changes only the mark and
// leaves the border colour as it was, since the user may be about to type a new number.
void BatchExportComponent::live_count_check() {
  if (!count_entry || !count_status_label) return;
  switch (count_mark(count_entry->get())) {
    case CountMark::Empty:
      count_status_label->configure({{"text", "⚠"}, {"text_color", tok::themed(tok::ACCENT)}});
      break;
    case CountMark::Valid:
      count_status_label->configure({{"text", "✓"}, {"text_color", tok::themed(tok::PRIMARY)}});
      count_entry->configure({{"border_color", tok::themed(tok::ACCENT)}});
      break;
    case CountMark::Invalid:
      count_status_label->configure({{"text", "✗"}, {"text_color", tok::themed(tok::DANGER)}});
      count_entry->configure({{"border_color", tok::themed(tok::DANGER)}});
      break;
  }
}

// Makes the entry and settings_.count agree again. With 10 stored, "25" is accepted and stored,
// "1500" or "abc" puts 10 back with a warning mark, and an entry of blanks puts 10 back without a
// new mark. Running it twice, as when Return is followed by a loss of focus, gives the same
// result.
void BatchExportComponent::confirm_count() {
  if (!count_entry || !count_status_label) return;
  const std::string text = count_entry->get();
  auto show_stored = [this] {
    count_entry->delete_text(0, "end");
    count_entry->insert(0, std::to_string(settings_.count));
  };
  if (services::trim_blanks(text).empty()) {
    show_stored();
    return;
  }
  if (auto n = parse_count(text)) {
    settings_.count = *n;
    count_status_label->configure({{"text", "✓"}, {"text_color", tok::themed(tok::PRIMARY)}});
    count_entry->configure({{"border_color", tok::themed(tok::ACCENT)}});
    return;
  }
  show_stored();
  count_status_label->configure({{"text", "⚠"}, {"text_color", tok::themed(tok::ACCENT)}});
  count_entry->configure({{"border_color", tok::themed(tok::ACCENT)}});
}

// Works in the opposite direction to confirm_count(): the stored count overwrites whatever the
// entry holds. A widget error is logged and does not reach the caller.
void BatchExportComponent::sync_count_inputs() {
  try {
    if (!count_entry) return;
    count_entry->delete_text(0, "end");
    count_entry->insert(0, std::to_string(settings_.count));
    if (count_status_label) count_status_label->configure({{"text", "✓"}, {"text_color", tok::themed(tok::PRIMARY)}});
  } catch (const std::exception& e) {
    services::console_print(std::string("同步数量输入框失败: ") + e.what());
  }
}

// Goes through permission, snapshot, folder choice, folder creation and engine start in that
// order, and returns at the first step that fails or is cancelled. The controls change only after
// the folder exists, so the earlier exits have nothing to undo.
void BatchExportComponent::start_batch_export() {
  if (engine_.is_exporting() || engine_.busy()) return;
  bool allowed = false;
  try {
    allowed = host_.check_export_permission();
  } catch (...) {
    // A check that throws counts as a refusal, so nothing is exported without a clear yes.
    allowed = false;
  }
  if (!allowed) return;
  // The snapshot is taken right after the check: what was checked is what is exported.
  BatchSnapshot snapshot;
  try {
    snapshot = host_.take_batch_snapshot();
  } catch (...) {
    return;
  }
  auto& dialogs = host_.batch_dialogs();
  auto chosen = dialogs.choose_directory({"选择批量导出保存目录", host_.batch_window_path(), {}, desktop_dir().string()});
  // Cancelling the chooser ends the attempt before any folder is created; the snapshot is simply
  // dropped.
  if (!chosen || chosen->empty()) return;
  const fs::path folder = batch_folder_path(*chosen, clock_->wall_time());
  std::error_code ec;
  // The error_code form reports failure in ec instead of throwing, and a folder that already
  // exists is not an error.
  fs::create_directories(folder, ec);
  if (ec || !fs::is_directory(folder)) {
    // Said, not swallowed: a batch that silently does nothing looks like a hang.
    (void)dialogs.show_message({"错误", "无法创建批量导出文件夹:\n" + folder.string() + "\n" + ec.message(),
                                ui::MessageIcon::Error, host_.batch_window_path()});
    return;
  }
  // The last confirmed count, not the text in the entry. The engine gets the same value through
  // settings_, so the label and its progress reports share one total.
  const int total = settings_.count;
  if (start_button) start_button->configure({{"state", "disabled"}, {"text", "导出中..."}});
  if (stop_button) stop_button->configure({{"state", "normal"}});
  if (progress_bar) progress_bar->set(0);
  if (progress_label) progress_label->configure({{"text", "0/" + std::to_string(total)}});
  std::weak_ptr<BatchExportComponent> weak = weak_from_this();
  BatchCallbacks callbacks{[weak](int i, int n) {
                             if (auto self = weak.lock()) self->update_progress_ui(i, n);
                           },
                           [weak](const BatchOutcome& o) {
                             if (auto self = weak.lock()) self->finish_export(o);
                           }};
  // The engine copies settings_ into its job, so later changes in the panel do not reach a running
  // batch. It can still refuse, for instance when no thread can be created; the two buttons then
  // go back to their idle state. The other inputs are disabled only once the start has succeeded.
  if (!engine_.start(folder, settings_, std::move(snapshot), host_.batch_renderer(), host_.ui_poster(),
                     std::move(callbacks))) {
    if (start_button) start_button->configure({{"state", "normal"}, {"text", "开始批量导出"}});
    if (stop_button) stop_button->configure({{"state", "disabled"}});
    return;
  }
  set_settings_enabled(false);
}

void BatchExportComponent::set_settings_enabled(bool enabled) {
  const char* state = enabled ? "normal" : "disabled";
  // The start and stop buttons are left out because they follow the state of the batch on their
  // own. The try sits inside the loop so that one failing widget does not keep the rest in the
  // wrong state.
  for (th::Widget* w : std::initializer_list<th::Widget*>{count_entry, randomization_checkbox, strength_slider,
                                                          preview_button}) {
    try {
      if (w && w->alive()) w->configure({{"state", state}});
    } catch (const std::exception& e) {
      services::console_print(std::string("批量导出控件状态更新失败: ") + e.what());
    }
  }
}

// Only a request: the image in hand is still finished. The start button therefore stays disabled
// until finish_export() runs, while the stop button goes grey at once.
void BatchExportComponent::stop_batch_export() {
  engine_.stop();
  if (stop_button) stop_button->configure({{"state", "disabled"}});
}

void BatchExportComponent::update_progress_ui(int i, int total) {
  // Maps the image number to the bar's 0 to 1 range, so 3 of 12 gives 0.25; a total of 0 gives an
  // empty bar instead of a division by zero.
  if (progress_bar) progress_bar->set(total > 0 ? double(i) / total : 0.0);
  if (progress_label) progress_label->configure({{"text", std::to_string(i) + "/" + std::to_string(total)}});
}

// Also runs after a stop, and then reports fewer images than planned, such as 4/10. The controls
// are restored before the message is shown. If the panel has been hidden meanwhile, the null
// checks skip the widgets and the user still gets the message.
void BatchExportComponent::finish_export(const BatchOutcome& o) {
  if (start_button) start_button->configure({{"state", "normal"}, {"text", "开始批量导出"}});
  set_settings_enabled(true);
  if (stop_button) stop_button->configure({{"state", "disabled"}});
  auto& dialogs = host_.batch_dialogs();
  if (o.error) {
    (void)dialogs.show_message({"批量导出失败", "导出过程中发生错误:\n" + *o.error, ui::MessageIcon::Error,
                                host_.batch_window_path()});
  } else {
    (void)dialogs.show_message({"批量导出完成",
                                "成功导出 " + std::to_string(o.successes) + "/" + std::to_string(o.total) +
                                    " 张图片\n保存位置: " + o.folder.string(),
                                ui::MessageIcon::Info, host_.batch_window_path()});
  }
}

// Opens a window with a text summary of the stored settings; no image is rendered and no variation
// is drawn, so the engine's generator does not move.
void BatchExportComponent::preview_variations() {
  ui::tk::Tk* tk = ui::tk::Tk::current();
  try {
    if (!tk) throw std::runtime_error("no toolkit");
    std::string parent = host_.batch_window_path();
    // "." is the path of Tk's root window.
    if (parent.empty()) parent = ".";
    // A themed window, so it takes the application's colours and follows
    // the appearance like every other window.
    auto host = std::find_if(info_hosts_.begin(), info_hosts_.end(), [&](const auto& h) { return h->path() == parent; });
    // A wrapper is kept per parent path and used again, so repeated previews from one window add
    // their windows to the same wrapper. last_info_label() searches these wrappers.
    if (host == info_hosts_.end()) host = info_hosts_.insert(info_hosts_.end(), th::Window::wrap(*tk, parent));
    auto* window = (*host)->add<th::Toplevel>({{"title", "批量导出预览 - 参数差异效果"}});
    const std::string path = window->path();
    window->title("批量导出预览 - 参数差异效果");
    window->geometry("800x300");
    const std::string text = "将生成 " + std::to_string(settings_.count) + " 张图片\n随机化: " +
                             (settings_.enable_randomization ? "启用" : "禁用") + "\n随机强度: " +
                             two_decimals(settings_.randomization_strength);
    window->add<th::Label>({{"text", text}, {"font", tok::themed_font(14)}})->pack({"-expand", 1, "-pady", 20});
    last_info_window = path;
  } catch (const std::exception& e) {
    services::console_print(std::string("预览参数变化失败: ") + e.what());
    (void)host_.batch_dialogs().show_message(
        {"预览失败", std::string("无法打开预览窗口: ") + e.what(), ui::MessageIcon::Error, ""});
  }
}

// Walks from the wrapped parents to the window opened last and returns its first live label, or
// null when no preview was opened or its window is closed. The caller does not own the result.
th::Label* BatchExportComponent::last_info_label() const {
  for (const auto& host : info_hosts_)
    for (const auto& window : host->children())
      if (window && window->alive() && window->path() == last_info_window)
        for (const auto& child : window->children())
          if (auto* label = dynamic_cast<th::Label*>(child.get()); label && label->alive()) return label;
  return nullptr;
}

// ---------------------------------------------------------------- controller

BatchPanelController::BatchPanelController(BatchHost& host, Hooks hooks, std::shared_ptr<Clock> clock,
                                           std::optional<uint32_t> variation_seed)
    : host_(host), hooks_(std::move(hooks)), clock_(std::move(clock)), seed_(variation_seed) {}

// Stops and joins here instead of leaving it to the component's destructor, because a callback in
// progress may hold another owner of the component. The thread has thus ended before the
// controller's members go away.
BatchPanelController::~BatchPanelController() {
  if (component_) {
    component_->stop_batch_export();
    component_->join();
  }
  scope_.reset();
}

// Releases the component too, unlike hide_batch_export(), so the next show starts with default
// settings. If this was the last owner, the component's destructor waits here for the image in
// hand.
void BatchPanelController::reset_for_new_control_panel() {
  if (component_) {
    component_->stop_batch_export();
    component_->destroy_panel();
  }
  component_.reset();
  visible_ = false;
}

// Exceptions end here and do not reach the button's caller. visible_ decides the direction and is
// set only after the panel has been built, so a failed show is tried again on the next click.
void BatchPanelController::toggle_batch_export() {
  try {
    if (!visible_) {
      ensure_function_area_visible();
      show_batch_export();
    } else {
      hide_batch_export();
    }
  } catch (...) {
  }
}

// Failure is ignored on purpose of the flow: the panel is built next in either case, whether or
// not the column could be brought into view.
void BatchPanelController::ensure_function_area_visible() {
  try {
    ModuleHostWindow* w = hooks_.main_window ? hooks_.main_window() : nullptr;
    if (w && !w->is_function_area_visible()) w->show_function_area();
  } catch (...) {
  }
}

void BatchPanelController::show_batch_export() {
  try {
    // The component survives a hide, so it is created only on the first show or after a reset. A
    // missing control panel becomes an exception, which takes it to the same error message as
    // other failures.
    if (!component_) component_ = BatchExportComponent::create(host_, clock_, seed_);
    th::ScrollableFrame* cp = hooks_.control_panel ? hooks_.control_panel() : nullptr;
    if (!cp) throw std::runtime_error("控制面板不存在");
    component_->create_batch_export_controls(*cp);
    if (hooks_.set_button_text) hooks_.set_button_text("隐藏批量导出");
    visible_ = true;
    scroll_to_batch_export();
  } catch (const std::exception& e) {
    (void)host_.batch_dialogs().show_message({"错误", std::string("无法显示批量导出界面:\n") + e.what(),
                                              ui::MessageIcon::Error, host_.batch_window_path()});
  }
}

// The batch is asked to stop but not waited for, so the UI does not block; the component lives on
// and still reports the outcome. Removing the panel and resetting the button text are guarded
// separately, so a failure in one skips neither the other nor the change of visible_.
void BatchPanelController::hide_batch_export() {
  try {
    if (component_) {
      if (component_->is_exporting()) component_->stop_batch_export();
      component_->destroy_panel();
    }
  } catch (...) {
  }
  try {
    if (hooks_.set_button_text) hooks_.set_button_text("批量导出");
  } catch (...) {
  }
  visible_ = false;
}

void BatchPanelController::scroll_to_batch_export() {
  th::ScrollableFrame* cp = hooks_.control_panel ? hooks_.control_panel() : nullptr;
  if (!cp) return;
  // The timer host is made on first use from the control panel's interpreter, unless the hooks
  // already supplied one. perform_scroll_to_batch_export() relies on it being set.
  if (!hooks_.timers) hooks_.timers = std::make_shared<ui::tk::TkTimerHost>(cp->tk());
  // The timer captures this, which may be gone when it fires; the weak copy of alive_ has expired
  // by then and the call is skipped.
  std::weak_ptr<int> alive = alive_;
  hooks_.timers->after(100, [this, alive] {
    if (!alive.expired()) perform_scroll_to_batch_export();
  });
}

// The fraction is the part of the scroll region left above the visible area, so 0 shows the top. A
// Tk error is thrown, which lets the caller fall through to its next way, and last_fraction_
// records only moves that worked.
void BatchPanelController::move_view(double fraction) {
  th::ScrollableFrame* cp = hooks_.control_panel ? hooks_.control_panel() : nullptr;
  if (!cp) return;
  auto r = cp->tk().call({cp->canvas_path(), "yview", "moveto", fraction});
  if (!r) throw std::runtime_error(r.error());
  last_fraction_ = fraction;
}

void BatchPanelController::perform_scroll_to_batch_export() {
  th::ScrollableFrame* cp = hooks_.control_panel ? hooks_.control_panel() : nullptr;
  if (!cp) return;
  auto& tk = cp->tk();
  th::Frame* panel = component_ ? component_->panel() : nullptr;
  try {
    if (!panel) {
      move_view(0.8);
      return;
    }
    // Tk computes geometry when idle, so without this the position of a panel just packed would be
    // out of date.
    tk.update_idletasks();
    // First way: the panel's place in the scroll region.
    try {
      auto region = tk.call({cp->canvas_path(), "cget", "-scrollregion"});
      auto parts = region ? tk.split_list(*region) : Result<std::vector<std::string>>::fail("");
      if (parts && parts->size() == 4) {
        // The scroll region lists x1, y1, x2, y2, so items 1 and 3 give its height. With "0 0 300
        // 1200" a panel at y = 600 gives 0.5, while one at 1100 would give about 0.92 and is held
        // at 0.8. Text that is not a number makes stod throw, which leads to the second way.
        const double y1 = std::stod((*parts)[1]), y2 = std::stod((*parts)[3]);
        if (y2 - y1 > 0) {
          const double y = std::stod(tk.run({"winfo", "y", panel->path()}));
          move_view(std::clamp(y / (y2 - y1), 0.0, 0.8));
          return;
        }
      }
    } catch (...) {
    }
    // Second way: bring it up and show the lower part of the column.
    try {
      tk.run({"raise", panel->path()});
      tk.update_idletasks();
      move_view(0.6);
      return;
    } catch (...) {
    }
    // Third way: to the end, then a little back.
    move_view(1.0);
    std::weak_ptr<int> alive = alive_;
    // The pause lets the jump to the end take effect before the view moves back. The callback runs
    // after this function has returned, outside its try blocks, so it needs its own lifetime check
    // and its own catch.
    hooks_.timers->after(50, [this, alive] {
      if (alive.expired()) return;
      try {
        move_view(0.7);
      } catch (...) {
      }
    });
  } catch (...) {
  }
}

}  // namespace kelvora::tools

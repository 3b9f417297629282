// The feedback form, the history of the user's feedback and one record's
// detail: one-at-a-time dialogs of the main window. Network work runs on
// background threads through the feedback client; results come back through
// the window's `after` and are dropped when their dialog is gone.
#include <atomic>

#include "platform/display.hpp"
#include "platform/version.hpp"
#include "services/threads/async_processor.hpp"
#include "services/ui/label_wrap.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/appearance/ui_theme.hpp"
#include "services/text/utf8_text.hpp"
#include "shell/feedback_history_card.hpp"
#include "shell/update_screens.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::shell {

namespace th = ui::themed;
namespace tok = services::ui_theme;
using nlohmann::ordered_json;
using ui::tk::Word;

namespace {
// Shared by all feedback tasks to keep their names distinct: the first is "FeedbackSubmit#1", say,
// and the next "FeedbackHistory#2". Atomic, so two threads can't draw the same number.
std::atomic<int> feedback_tasks{0};

// Runs work on a background thread. False means that it was not started, whether the manager
// declined or threw, so callers need no handler of their own. The stop event is not passed on:
// work runs to its end and must check for itself whether the window still exists.
bool start_feedback_task(const char* name, std::function<void()> work) {
  try {
    return services::background_manager().start_background_task(
        std::string(name) + "#" + std::to_string(++feedback_tasks),
        [work = std::move(work)](const services::StopEvent&) { work(); });
  } catch (...) {
    return false;
  }
}

// Pairs of the label shown in the menu and the value sent to the server. The first pair is the
// menu's initial choice and agrees with the default type in submit_feedback(); keep both in step
// when reordering.
const std::vector<std::pair<std::string, std::string>>& feedback_types() {
  static const std::vector<std::pair<std::string, std::string>> types = {
      {"建议 (suggestion)", "suggestion"},
      {"问题反馈 (bug)", "bug"},
      {"功能请求 (feature)", "feature"},
      {"其他 (other)", "other"},
  };
  return types;
}

// Small grey texts (ids, dates, hints): the muted text colour, which reads
// on the dialog's cards in both appearances (grey names such as gray45 fall
// below 4.5:1 on the light cards).
const th::Color kGrey = tok::themed(tok::TEXT_MUTED);

// The text box opens with the prompt as its text. It goes away when the user
// first puts the cursor in the box (typing then starts on an empty box) and
// comes back when the box is left empty.
void show_content_prompt(th::TextBox& box) {
  const std::string prompt(services::kFeedbackContentPrompt);
  box.insert("1.0", prompt);
  // The handlers are bound in the box's own scope and keep a plain pointer to it, so they must not
  // be moved to a scope that outlives the box.
  th::TextBox* b = &box;
  // The box is emptied only while it holds exactly the prompt, apart from surrounding white space.
  // Text the user has typed stays when the cursor returns to it.
  box.scope().bind(box.text_path(), "<FocusIn>", [b, prompt] {
    if (services::trim_text(b->get()) == prompt) b->delete_text("1.0", "end");
  }, {}, true);
  box.scope().bind(box.text_path(), "<FocusOut>", [b, prompt] {
    if (services::trim_text(b->get()).empty()) {
      b->delete_text("1.0", "end");
      b->insert("1.0", prompt);
    }
  }, {}, true);
}

// Counts Unicode characters, not bytes: 90 Chinese characters of three bytes each are 270 bytes of
// UTF-8, and a cut by bytes could split one of them. Text of n characters or fewer comes back
// unchanged with *cut false.
std::string first_chars(const std::string& text, size_t n, bool* cut) {
  const std::u32string u = services::decode_utf8(text);
  *cut = u.size() > n;
  if (!*cut) return text;
  return services::encode_utf8(u.substr(0, n));
}

std::string or_default(const std::string& v, const char* fallback) { return v.empty() ? fallback : v; }

// A failed load's status line: the heading, then the client's error text.
std::string failure_text(const char* heading, const services::FeedbackResult& r) {
  std::string text = heading;
  if (r.second.is_object() && r.second.contains("error")) {
    const auto& e = r.second["error"];
    // A string is added as it is, while another JSON value is written out as JSON: {"error":
    // "timeout"} adds timeout, and {"error": {"code": 5}} adds {"code":5}. Without an error field
    // the heading stands alone.
    text += "\n\n" + (e.is_string() ? e.get<std::string>() : e.dump());
  }
  return text;
}

// A loading dialog's body: the status line (it says "loading" until the
// answer comes, then the failure or nothing) above the frame the answer fills.
void add_status_and_area(th::Widget& body, const char* loading, ui::themed::WidgetRef<th::Label>& status,
                         ui::themed::WidgetRef<th::Frame>& area) {
  auto* line = body.add<th::Label>({{"text", loading}, {"anchor", "w"}, {"justify", "left"}});
  line->pack({"-fill", "x", "-padx", 8, "-pady", 4});
  // A failure (a network sentence, a server's message) is shown whole on
  // several lines, never cut at the dialog's edge.
  services::wrap_to_available_width(*line, 16);
  // Both widgets are kept as references whose get() the result handlers test for null before they
  // write, since the answer comes much later than this call.
  status = line;
  auto* frame = body.add<th::Frame>({{"fg_color", "transparent"}});
  frame->pack({"-fill", "both", "-expand", 1, "-padx", 4, "-pady", 4});
  area = frame;
}
}  // namespace

void ShellUpdateServices::load_into_dialog(
    const char* task, const std::string& dialog,
    std::function<services::FeedbackResult(services::FeedbackClient&)> load,
    std::function<void(ShellUpdateServices&, const services::FeedbackResult&)> show) {
  // The task holds a shared pointer, so this object lives until the answer has been handled, even
  // if its other owners let go of it first.
  auto self = shared_from_this();
  // load runs on the background thread and must not touch widgets; show runs later through the
  // window's after and may. The dialog's path travels along to tie the answer to the dialog that
  // asked for it.
  start_feedback_task(task, [self, dialog, load = std::move(load), show = std::move(show)] {
    services::FeedbackResult r;
    try {
      r = load(self->feedback());
    } catch (const std::exception& e) {
      // An exception becomes an ordinary failed result, so show puts its text in the status line
      // and the dialog doesn't stay at "loading".
      r = {false, {{"error", e.what()}}};
    }
    // The window is held weakly and locked just for the hand-over, so a slow request doesn't keep
    // a closed window alive. It is locked again in the callback because it may begin to close in
    // between.
    auto w = self->window_.lock();
    if (!w || w->is_closing()) return;
    w->after(0, [self, r, dialog, show] {
      auto window = self->window_.lock();
      // The dialog was closed (or replaced) meanwhile: nobody waits for this answer.
      if (!window || window->is_closing() || window->active_dialog() != dialog) return;
      show(*self, r);
    });
  });
}

// A client given in the options replaces the shared one. Background tasks call this too.
services::FeedbackClient& ShellUpdateServices::feedback() {
  if (!options_.feedback) return services::feedback_client();
  return *options_.feedback;
}

void ShellUpdateServices::open_feedback_dialog(MainWindow& window) {
  bind(window);
  // Each form starts without screenshots and without references to the widgets of an earlier one;
  // the body builder below fills fb_ again.
  screenshots_.clear();
  fb_ = FeedbackWidgets{};
  std::vector<MainWindow::DialogButton> buttons;
  buttons.push_back({"查看记录",
                     [self = shared_from_this()] {
                       auto owner = self;  // the dialog closing below destroys this function
                       if (auto w = owner->window_.lock()) owner->open_feedback_history_dialog(*w);
                     },
                     tok::themed(tok::INFO),
                     tok::themed(tok::INFO_HOVER), "_feedback_history_button"});
  // submit_feedback() and handle_feedback_result() find this button by its ref name to disable and
  // enable it, so the name has to match there.
  buttons.push_back({"提交反馈", [this, &window] { submit_feedback(window); }, tok::themed(tok::PRIMARY),
                     tok::themed(tok::PRIMARY_HOVER), "_feedback_submit_button"});
  window.open_unified_dialog(
      "意见反馈",
      [this, &window](th::Widget& body) {
        body.add<th::Label>({{"text", "感谢您使用Kelvora！我们重视您的每一条反馈。"},
                             {"font", th::default_font(13)},
                             {"text_color", th::Color("#1f2937", "#f9fafb")},
                             {"anchor", "w"}})
            ->pack({"-fill", "x", "-padx", 8, "-pady", Word::list({"4", "10"})});
        // Makes a row with a caption of fixed width, so the inputs of all rows start at the same
        // place; the caller adds its input to the returned frame.
        auto row = [&body](const std::string& caption) {
          auto* r = body.add<th::Frame>({{"fg_color", "transparent"}});
          r->pack({"-fill", "x", "-padx", 8, "-pady", 4});
          r->add<th::Label>({{"text", caption}, {"width", 80}, {"anchor", "w"}})->pack({"-side", "left"});
          return r;
        };
        std::vector<std::string> labels;
        // The menu holds labels only. submit_feedback() looks the chosen label up in the same
        // table to get its value.
        for (const auto& [label, value] : feedback_types()) labels.push_back(label);
        auto* type = row("反馈类型：")->add<th::OptionMenu>({{"values", th::Value(labels)}, {"width", 200}});
        type->set(labels.front());
        type->pack({"-side", "left"});
        fb_.type = type;
        auto* title = row("标题：")->add<th::Entry>({{"width", 400}, {"placeholder_text", "请输入标题（5-200字）"}});
        title->pack({"-side", "left"});
        fb_.title = title;
        body.add<th::Label>({{"text", "详细内容："}, {"anchor", "w"}})->pack({"-fill", "x", "-padx", 8, "-pady", 4});
        // In the entries' field colours and border: the text box's own fill
        // is the dialog's in the dark appearance, where the box vanished.
        auto* content = body.add<th::TextBox>({{"height", 200},
                                               {"font", th::default_font(12)},
                                               {"fg_color", th::theme_color("Entry", "fg_color")},
                                               {"border_color", th::theme_color("Entry", "border_color")},
                                               {"border_width", 2}});
        content->pack({"-fill", "x", "-padx", 8, "-pady", 4});
        show_content_prompt(*content);
        // The prompt is real text in the box, so the content read at submission goes through
        // feedback_content_text() and is not used raw.
        fb_.content = content;
        auto* contact =
            row("联系方式：")->add<th::Entry>({{"width", 400}, {"placeholder_text", "QQ/微信/邮箱（可选，方便我们联系您）"}});
        contact->pack({"-side", "left"});
        fb_.contact = contact;
        auto* shots = row("截图上传：");
        shots
            ->add<th::Button>({{"text", "📎 选择图片（最多5张）"},
                               {"width", 150},
                               {"height", 28},
                               {"fg_color", tok::themed(tok::NEUTRAL)},
                               {"hover_color", th::Color("#059669", "#047857")},
                               {"command", [this, &window] { select_screenshots(window); }}})
            ->pack({"-side", "left"});
        auto* label = shots->add<th::Label>(
            {{"text", "未选择图片"}, {"font", th::default_font(11)}, {"text_color", tok::themed(tok::TEXT_MUTED)}});
        label->pack({"-side", "left", "-padx", 8});
        fb_.screenshot_label = label;
        body.add<th::Label>({{"text", "提示：我们会认真阅读每一条反馈，并尽快处理。"},
                             {"font", th::default_font(11)},
                             {"text_color", tok::themed(tok::TEXT_MUTED)},
                             {"anchor", "w"}})
            ->pack({"-fill", "x", "-padx", 8, "-pady", Word::list({"10", "4"})});
      },
      buttons, 600, 650);
  // The path is this form's identity: an answer to a submission from another form is recognised by
  // its different path. Lowering submitting_ lets the new form send even if a request of an
  // earlier form is still running.
  feedback_form_ = window.active_dialog();
  submitting_ = false;
}

void ShellUpdateServices::select_screenshots(MainWindow& window) {
  ui::FileRequest req;
  req.title = "选择截图（最多5张）";
  req.parent = feedback_form_;
  req.filetypes = {{"图片文件", {"*.png", "*.jpg", "*.jpeg", "*.bmp", "*.gif"}}};
  auto chosen = window.dialogs().open_files(req);
  // Cancelling, a failed file dialog and an empty choice all keep the earlier selection and its
  // label.
  if (!chosen || chosen.value().empty()) return;
  std::vector<std::string> files = chosen.value();
  // Too many files are not refused as a whole: with 7 chosen, the user is warned and the first 5
  // are kept.
  if (files.size() > 5) {
    window.show_message("提示", "最多只能选择5张图片", "warning");
    files.resize(5);
  }
  // A new choice replaces the earlier one; the files are not added up.
  screenshots_ = files;
  if (auto* l = fb_.screenshot_label.get())
    l->configure({{"text", "已选择 " + std::to_string(files.size()) + " 张图片"}, {"text_color", tok::themed(tok::PRIMARY)}});
}

// Checks the form, sends it from a background task and lets handle_feedback_result() finish on the
// window's side. submitting_ stays raised from the start of the task until its answer is taken, a
// new form is opened or an error is caught here.
void ShellUpdateServices::submit_feedback(MainWindow& window) {
  if (submitting_) return;  // one submission at a time: a second press sent a duplicate
  try {
    // The label chosen in the menu is translated back to its value. With no menu, or a label that
    // is not in the table, the type remains "suggestion".
    std::string type = "suggestion";
    if (auto* m = fb_.type.get())
      for (const auto& [label, value] : feedback_types())
        if (label == m->get()) type = value;
    // A widget that is gone reads as empty text, which then goes through the same input check as
    // what the user typed.
    const std::string title = services::trim_text(fb_.title ? fb_.title->get() : "");
    const std::string content = services::feedback_content_text(fb_.content ? fb_.content->get() : "");
    // Checked before submitting_ is raised or the button disabled, so the user can correct the
    // input and press again at once.
    if (const std::string problem = services::feedback_input_problem(title, content); !problem.empty()) {
      window.show_message("提示", problem, "warning");
      return;
    }
    ordered_json data = {{"feedback_type", type}, {"title", title}, {"content", content}};
    const std::string version(DISPLAY_VERSION);
    data["app_version"] = version.empty() ? "未知版本" : version;
    data["device_info"] = platform::device_info();
    const std::string contact = services::trim_text(fb_.contact ? fb_.contact->get() : "");
    // The contact is optional: the field is left out of the request and not sent empty.
    if (!contact.empty()) data["contact_info"] = contact;
    window.show_status_message("正在提交反馈...", "info");
    // The task gets its own copy of the list, so choosing other images during the upload doesn't
    // affect the request under way.
    std::vector<std::filesystem::path> files(screenshots_.begin(), screenshots_.end());
    // Raised before the task starts, so a further press returns at the top of this function; the
    // disabled button shows the same state to the user.
    submitting_ = true;
    if (auto* b = window.dialog_button("_feedback_submit_button")) b->configure({{"state", "disabled"}});
    auto self = shared_from_this();
    // A copy, because feedback_form_ changes when another form or the history is opened, and the
    // answer must be matched with the form that sent it.
    const std::string form = feedback_form_;
    const bool started = start_feedback_task("FeedbackSubmit", [self, data, files, form] {
      services::FeedbackResult r;
      // The client reports here how many screenshots could not be uploaded; the success message
      // takes the number into account, as the feedback itself may have been accepted.
      int failed = 0;
      try {
        r = self->feedback().call_feedback_api(data, files, &failed);
      } catch (const std::exception& e) {
        r = {false, {{"error", e.what()}}};
      }
      auto w = self->window_.lock();
      if (!w || w->is_closing()) return;
      w->after(0, [self, r, failed, form] {
        auto window = self->window_.lock();
        if (!window || window->is_closing()) return;
        // Another form or the history has taken over. submitting_ must not be touched here, since
        // it may now belong to a newer form's submission.
        if (self->feedback_form_ != form) return;
        // Lowered before the check for the window, so the state is correct even when the user
        // closed the form while waiting.
        self->submitting_ = false;
        // The form is gone: nobody waits for this answer.
        if (window->tk().run({"winfo", "exists", form}) != "1") return;
        self->handle_feedback_result(*window, r.first, r.second, failed);
      });
    });
    if (!started) {
      // No callback will come to lower the flag. The exception leads to the handler below, which
      // reports the problem like any other error.
      submitting_ = false;
      throw std::runtime_error("无法启动提交线程");
    }
  } catch (const std::exception& e) {
    // Whatever failed, the form becomes usable again with its text in place, so the user can
    // retry.
    submitting_ = false;
    if (auto* b = window.dialog_button("_feedback_submit_button")) b->configure({{"state", "normal"}});
    window.show_message("错误", std::string("提交反馈时发生错误：") + e.what(), "error");
    window.show_status_message(std::string("❌ 反馈提交失败: ") + e.what(), "error");
  }
}

// Shows the outcome of a submission. On failure the form stays open with the button enabled again
// for another try; on success it is closed after the message has been answered.
void ShellUpdateServices::handle_feedback_result(MainWindow& window, bool success, const ordered_json& result,
                                                 int failed_uploads) {
  try {
    if (auto* b = window.dialog_button("_feedback_submit_button")) b->configure({{"state", "normal"}});
    if (success) {
      // Copied before the message box opens: show_message() returns only after the answer, and
      // feedback_form_ can change in the meantime.
      const std::string form = feedback_form_;
      window.show_message("提交成功", services::feedback_result_text(true, result, failed_uploads), "success");
      // Close only the form itself (the history may have been opened meanwhile).
      if (!form.empty() && window.active_dialog() == form) window.close_active_dialog();
      window.show_status_message("✅ 反馈提交成功", "success");
    } else {
      window.show_message("提交失败", services::feedback_result_text(false, result), "error");
      window.show_status_message("❌ 反馈提交失败", "error");
    }
  } catch (...) {
  }
}

void ShellUpdateServices::open_feedback_history_dialog(MainWindow& window) {
  bind(window);
  // open_unified_dialog() would merely raise a dialog that is still open, so the form has to be
  // closed before the history can appear.
  if (!window.active_dialog().empty()) window.close_active_dialog();
  // With no current form, the answer to a submission still under way fails the path comparison in
  // submit_feedback() and is dropped.
  feedback_form_.clear();
  // The history opens from a timer, so the click handler of the form that was just closed has
  // returned by then. The window is locked anew because it can close during the delay.
  window.after(10, [self = shared_from_this()] {
    auto w = self->window_.lock();
    if (!w || w->is_closing()) return;
    MainWindow& window = *w;
    window.open_unified_dialog(
        "反馈记录",
        [self](th::Widget& body) {
          body.add<th::Label>({{"text", "这里会显示当前反馈凭证下的历史记录，方便继续跟进处理进度。"},
                               {"font", th::default_font(12)},
                               {"text_color", kGrey},
                               {"anchor", "w"},
                               {"wraplength", 640}})
              ->pack({"-fill", "x", "-padx", 8, "-pady", 4});
          add_status_and_area(body, "正在加载反馈记录...", self->fb_.history_status, self->fb_.history_list);
        },
        {}, 720, 620);
    // The dialog exists by now, so active_dialog() gives its path; asked for earlier, it would be
    // empty and the answer could not be matched.
    self->load_into_dialog("FeedbackHistory", window.active_dialog(),
                           [](services::FeedbackClient& c) { return c.call_feedback_list_api(1, 20); },
                           [](ShellUpdateServices& s, const services::FeedbackResult& r) {
                             s.show_feedback_history_result(r);
                           });
  });
}

void ShellUpdateServices::show_feedback_history_result(const services::FeedbackResult& r) {
  auto self = shared_from_this();
  auto* status = fb_.history_status.get();
  auto* list = fb_.history_list.get();
  // Without both widgets there is no place for the answer, so it is dropped.
  if (!status || !list) return;
  // A failed load and an empty history are both told in the status line, and the area for the
  // cards stays empty.
  if (!r.first) {
    status->configure({{"text", failure_text("加载反馈记录失败。", r)}});
    return;
  }
  const auto records = services::FeedbackClient::normalize_feedback_list_data(r.second);
  if (records.empty()) {
    status->configure({{"text", "暂无反馈记录。请先提交一次反馈，系统会为你保存查询凭证。"}});
    return;
  }
  status->configure({{"text", "共获取到 " + std::to_string(records.size()) + " 条反馈记录。"}});
  using F = services::FeedbackClient;
  for (const auto& rec : records) {
    // The id decides what a card offers: without one it has neither a number line nor a way to
    // open the detail, because the detail request needs the id.
    const std::string id = F::record_field(rec, "feedback_id", true);
    FeedbackCardLines lines;
    lines.title = or_default(F::record_field(rec, "title", true), "未命名反馈");
    if (!id.empty()) lines.number = "编号：" + id;
    lines.meta = "类型：" + or_default(F::record_field(rec, "feedback_type", true), "other") + "  |  状态：" +
                 or_default(F::record_field(rec, "status_text", true), "待处理");
    if (const std::string t = F::record_field(rec, "created_at", true); !t.empty()) lines.meta += "  |  提交时间：" + t;
    if (const std::string c = F::record_field(rec, "content", true); !c.empty()) {
      bool cut = false;
      // Content of 120 characters shows its first 90 and "..."; content of exactly 90 is shown
      // whole without the dots.
      lines.summary = first_chars(c, 90, &cut);
      if (cut) lines.summary += "...";
    }
    // Stays empty for a record without an id, and the card receives it in that state.
    std::function<void()> open_detail;
    if (!id.empty())
      open_detail = [self, id] {
        // Closing the dialog destroys this button and this function with
        // it: work on copies from here on.
        auto owner = self;
        const std::string record = id;
        auto w = owner->window_.lock();
        if (!w) return;
        // The timer fires after the history has been closed below. If the detail were opened
        // directly while the history is still there, open_unified_dialog() would just raise the
        // history.
        w->after(10, [owner, record] {
          if (auto w2 = owner->window_.lock()) owner->open_feedback_detail_dialog(*w2, record);
        });
        w->close_active_dialog();
      };
    // The lines and the function are moved into the card, as both are made afresh for each record.
    // The card is added to the area frame and so goes away with the dialog.
    list->add<FeedbackHistoryCard>({{"fg_color", tok::themed(tok::SURFACE_RAISED)}, {"corner_radius", 8}},
                                   std::move(lines), std::move(open_detail))
        ->pack({"-fill", "x", "-padx", 4, "-pady", 4});
  }
}

// Opens the dialog with its loading line at once and starts the request afterwards. An open dialog
// must have been closed before this call, as the history card's action does.
void ShellUpdateServices::open_feedback_detail_dialog(MainWindow& window, const std::string& feedback_id) {
  bind(window);
  auto self = shared_from_this();
  window.open_unified_dialog(
      "反馈详情 #" + feedback_id,
      [self](th::Widget& body) {
        add_status_and_area(body, "正在加载反馈详情...", self->fb_.detail_status, self->fb_.detail_area);
      },
      {}, 760, 640);
  // The id is copied into both functions because they run after this call has returned, when the
  // caller's string may be gone.
  load_into_dialog("FeedbackDetail", window.active_dialog(),
                   [feedback_id](services::FeedbackClient& c) { return c.call_feedback_detail_api(feedback_id); },
                   [feedback_id](ShellUpdateServices& s, const services::FeedbackResult& r) {
                     s.show_feedback_detail_result(feedback_id, r);
                   });
}

void ShellUpdateServices::show_feedback_detail_result(const std::string& feedback_id,
                                                      const services::FeedbackResult& r) {
  auto* status = fb_.detail_status.get();
  auto* area = fb_.detail_area.get();
  if (!status || !area) return;
  if (!r.first) {
    status->configure({{"text", failure_text("加载反馈详情失败。", r)}});
    return;
  }
  // A successful call doesn't by itself guarantee a record, so the shape is checked before fields
  // are read from it.
  if (!r.second.is_object()) {
    status->configure({{"text", "反馈详情格式异常。"}});
    return;
  }
  using F = services::FeedbackClient;
  const auto& rec = r.second;
  status->configure({{"text", "反馈编号：" + feedback_id}});
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"标题：", or_default(F::record_field(rec, "title"), "未命名反馈")},
      {"类型：", or_default(F::record_field(rec, "feedback_type"), "other")},
      {"状态：", or_default(F::record_field(rec, "status_text"), "待处理")},
      {"提交时间：", or_default(F::record_field(rec, "created_at"), "-")},
      {"联系方式：", or_default(F::record_field(rec, "contact_info"), "-")},
  };
  for (const auto& [caption, value] : rows) {
    auto* row = area->add<th::Frame>({{"fg_color", "transparent"}});
    row->pack({"-fill", "x", "-padx", 8, "-pady", 2});
    // Anchored at the top, so the caption stays beside the first line when a long value wraps.
    row->add<th::Label>({{"text", caption}, {"width", 80}, {"anchor", "w"}})->pack({"-side", "left", "-anchor", "n"});
    row->add<th::Label>({{"text", value}, {"anchor", "w"}, {"justify", "left"}, {"wraplength", 560}})
        ->pack({"-side", "left", "-fill", "x"});
  }
  for (const auto& [heading, field] :
       std::vector<std::pair<std::string, std::string>>{{"反馈内容：", "content"}, {"处理回复：", "reply"}}) {
    // An empty field loses its heading too: feedback that has no reply yet shows the content
    // section alone.
    const std::string text = F::record_field(rec, field);
    if (text.empty()) continue;
    area->add<th::Label>({{"text", heading}, {"font", th::default_font(13, "bold")}, {"anchor", "w"}})
        ->pack({"-fill", "x", "-padx", 8, "-pady", Word::list({"10", "2"})});
    area->add<th::Label>({{"text", text}, {"anchor", "w"}, {"justify", "left"}, {"wraplength", 600}})
        ->pack({"-fill", "x", "-padx", 8});
  }
}

}  // namespace kelvora::shell

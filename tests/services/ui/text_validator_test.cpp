// The live text validator on a real Tk text widget under Xvfb: typed keys,
// pastes and deletions are sent as events and the text is read back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "services/logging/service_console.hpp"
#include "services/ui/text_input_validator.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/tk_fixture.hpp"

using namespace kelvora::services;
using kelvora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Puts a plain Tk text widget named .t on screen and records what the validator reports. A test
// normally calls attach(), edits .t by events or commands, then compares the text, violations_ and
// the dialogs shown.
class TextValidator : public kelvora::testing::TkTest {
 protected:
  void SetUp() override {
    TkTest::SetUp();
    old_printer_ = set_console_printer([this](const std::string& l) { console_.push_back(l); });
    // Both words are in one high-risk category. As the tests show, either word alone passes and
    // only the two together are blocked, which lets a test go from allowed to blocked with one
    // edit.
    std::ofstream(rules_dir_ / "rules.json") << R"JSON({
      "blocked_keywords": {"gambling": ["casino", "poker"]},
      "detection_rules": {"case_insensitive": true, "domain_check_enabled": true,
                          "high_risk_categories": ["gambling"]}})JSON";
    filter_ = std::make_unique<ContentFilter>(rules_dir_ / "rules.json");
    tk().run({"text", ".t", "-width", 40, "-height", 4});
    show(".t");
  }
  void TearDown() override {
    // The validator goes first, while the interpreter and its widget still exist for it to detach
    // from.
    validator_.reset();
    TkTest::TearDown();
    set_console_printer(old_printer_);
  }
  void attach(const std::string& initial) {
    // Inserted before the validator exists, so the starting text is not checked and becomes the
    // last valid content even if it would be blocked.
    tk().run({".t", "insert", "1.0", initial});
    TextValidatorOptions o;
    o.on_violation = [this](const std::string& text, const std::string& reason) {
      violations_.emplace_back(text, reason);
    };
    o.on_restore = [this] { ++restores_; };
    // A raw pointer, as is the one to dialogs_. Both objects are fixture members and outlive the
    // validator, which TearDown resets.
    o.content_filter = filter_.get();
    o.dialogs = &dialogs_;
    validator_ = TextInputValidator::create(tk(), ".t", o);
  }
  // A Tk text always ends in a newline of its own, and "end-1c" leaves that one out.
  std::string text() { return tk().run({".t", "get", "1.0", "end-1c"}); }
  // Key events go to the focus window. Other test programs share the display
  // and may take the focus for a moment, so a key that did not arrive (the
  // text unchanged and no violation) is sent again.
  void type(const std::string& keysym) {
    const std::string before = text();
    // A blocked key leaves the text as it was but adds a violation, so the text alone cannot show
    // that the key arrived. It follows that type() fits only keys that change the text or get
    // blocked.
    const size_t violations_before = violations_.size();
    for (int attempt = 0; attempt < 10; ++attempt) {
      for (int i = 0; i < 100 && tk().run({"focus"}) != ".t"; ++i) {
        tk().run({"focus", "-force", ".t"});
        tk().update();
        // Without a script, "after" just sleeps. The inner loop thus waits up to about a second
        // for the focus in each of the ten attempts.
        if (tk().run({"focus"}) != ".t") tk().run({"after", 10});
      }
      tk().run({"event", "generate", ".t", "<KeyPress>", "-keysym", keysym});
      tk().run({"event", "generate", ".t", "<KeyRelease>", "-keysym", keysym});
      tk().update();
      if (text() != before || violations_.size() != violations_before) return;
    }
    ADD_FAILURE() << "the key " << keysym << " never arrived";
  }

  TempDir rules_dir_;
  std::unique_ptr<ContentFilter> filter_;
  kelvora::ui::ScriptedDialogService dialogs_;
  std::shared_ptr<TextInputValidator> validator_;
  std::vector<std::pair<std::string, std::string>> violations_;
  int restores_ = 0;
  std::vector<std::string> console_;
  ConsolePrinter old_printer_;
};

// Runs a block with KELVORA_AUDIT_TRACE set and the working folder in a temporary folder.
class AuditScope {
 public:
  // A null value removes the variable. The log is looked for under the current folder, so each
  // scope starts with no log of its own.
  explicit AuditScope(const char* value) {
    old_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    if (value)
      setenv("KELVORA_AUDIT_TRACE", value, 1);
    else
      unsetenv("KELVORA_AUDIT_TRACE");
  }
  // The old folder is restored before dir_ is destroyed, because members go only after this body
  // has run. The folder being removed is then no longer the current one.
  ~AuditScope() {
    unsetenv("KELVORA_AUDIT_TRACE");
    fs::current_path(old_cwd_);
  }
  // Reads the file afresh on each call, so a later call also sees lines added since.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "logs" / "audit_input.log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool log_exists() const { return fs::exists(dir_ / "logs" / "audit_input.log"); }

 private:
  TempDir dir_;
  fs::path old_cwd_;
};

// The message without its time stamp "[YYYY-mm-dd HH:MM:SS.mmm] ".
std::string body(const std::string& line) { return line.size() > 26 ? line.substr(26) : line; }

}  // namespace

TEST_F(TextValidator, TypedCharacterThatBlocksIsUndone) {
  attach("casino poke");
  EXPECT_TRUE(validator_->proxy_installed());
  // The proxy takes over the command .t, and the widget's own command lives on as .t_orig.
  EXPECT_EQ(tk().run({"info", "commands", ".t_orig"}), ".t_orig");
  tk().run({".t", "mark", "set", "insert", "end"});
  // The text held one keyword and the start of another. The "r" completes "poker", which brings
  // both together.
  type("r");
  EXPECT_EQ(text(), "casino poke");
  EXPECT_EQ(tk().run({".t", "index", "insert"}), "1.11") << "the cursor is at the end";
  ASSERT_EQ(violations_.size(), 1u);
  // The callback gets the rejected text, although the widget already shows the old one again.
  EXPECT_EQ(violations_[0], std::make_pair(std::string("casino poker"), std::string("包含赌博博彩相关内容")));
  EXPECT_EQ(restores_, 1);
  auto boxes = dialogs_.messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].message.title, "内容违规警告");
  EXPECT_EQ(boxes[0].message.icon, kelvora::ui::MessageIcon::Warning);
  EXPECT_EQ(boxes[0].message.message,
            "输入内容违规\n\n违规原因：包含赌博博彩相关内容\n\n违规关键词：casino, poker\n\n风险评分：12.00\n\n"
            "请修改输入内容后重试。");

  // A harmless key afterwards is kept.
  type("s");
  // "s" makes the word "pokes", which is not a keyword, so the text passes and becomes the new
  // state to fall back to.
  EXPECT_EQ(text(), "casino pokes");
  EXPECT_EQ(validator_->last_valid_content(), "casino pokes");
}

TEST_F(TextValidator, PasteThatBlocksLeavesTextAsBefore) {
  attach("poker ");
  tk().run({"clipboard", "clear"});
  // The paste contains only one keyword and is blocked because of the "poker" already there. The
  // whole paste is undone, including the harmless "big".
  tk().run({"clipboard", "append", "big casino"});
  tk().run({".t", "mark", "set", "insert", "end"});
  tk().run({"focus", "-force", ".t"});
  tk().run({"event", "generate", ".t", "<<Paste>>"});
  tk().update();
  EXPECT_EQ(text(), "poker ");
  EXPECT_EQ(violations_.size(), 1u);
  EXPECT_EQ(dialogs_.messages().size(), 1u);
}

TEST_F(TextValidator, DeletingEverythingPasses) {
  attach("casino");
  // With everything selected, one BackSpace empties the widget. Empty text passes, so nothing is
  // restored.
  tk().run({".t", "tag", "add", "sel", "1.0", "end"});
  type("BackSpace");
  EXPECT_EQ(text(), "");
  EXPECT_EQ(validator_->last_valid_content(), "");
  EXPECT_TRUE(violations_.empty());
  EXPECT_TRUE(dialogs_.records.empty());
  // Deleting a selection when nothing is selected raises nothing through the proxy.
  auto r = tk().call({".t", "delete", "sel.first", "sel.last"});
  EXPECT_TRUE(r) << r.error();
}

TEST_F(TextValidator, ProgramEditsAreCheckedToo) {
  attach("");
  struct Case { std::vector<std::string> words; std::string after; size_t violations; };
  // The cases build on each other and the violation counts are running totals, so their order
  // matters. Replacing "poker" with "casino" passes since one keyword remains, and putting "poker
  // " in front is then the second violation.
  const Case cases[] = {
      {{"insert", "end", "poker"}, "poker", 0},
      {{"insert", "end", " casino"}, "poker", 1},
      {{"replace", "1.0", "1.5", "casino"}, "casino", 1},
      {{"insert", "1.0", "poker "}, "casino", 2},
  };
  for (const auto& c : cases) {
    kelvora::ui::tk::Words w{".t"};
    for (const auto& s : c.words) w.emplace_back(s);
    tk().run(w);
    EXPECT_EQ(text(), c.after) << c.words[0];
    EXPECT_EQ(violations_.size(), c.violations) << c.words[0];
  }
}

TEST_F(TextValidator, AuditTraceOnlyWithTheSwitch) {
  {
    AuditScope audit("yes");
    attach("casino poke");
    tk().run({".t", "mark", "set", "insert", "end"});
    type("r");
    auto lines = audit.lines();
    ASSERT_GE(lines.size(), 2u);
    // Only the last two lines are compared, since earlier steps may have written lines of their
    // own. A blocked edit logs the check first and the restore after it.
    std::vector<std::string> tail(lines.end() - 2, lines.end());
    EXPECT_EQ(body(tail[0]), "check content blocked=True text='casino poker'") << tail[0];
    EXPECT_EQ(body(tail[1]), "blocked and restored reason=包含赌博博彩相关内容") << tail[1];
    EXPECT_EQ(lines[0].front(), '[');
    // The bracket at 0 is followed by 23 characters of date and time down to the milliseconds,
    // which puts the closing bracket at index 24.
    EXPECT_EQ(lines[0][24], ']') << "milliseconds after the seconds";

    // An event that leaves a passed text unchanged does not check again.
    type("s");
    size_t count = audit.lines().size();
    // Sent directly and not through type(), which would report a failure because this key changes
    // nothing.
    tk().run({"event", "generate", ".t", "<KeyRelease>", "-keysym", "Shift_L"});
    tk().run({"event", "generate", ".t", "<Button-1>", "-x", 2, "-y", 2});
    tk().update();
    EXPECT_EQ(audit.lines().size(), count);

    tk().run({".t", "delete", "sel.first", "sel.last"});
    // Searching from position 0 tests for a prefix, as the error text after "err=" comes from Tk.
    EXPECT_EQ(body(audit.lines().back()).rfind("ignored benign tk sel error: op=delete err=", 0), 0u);
    // The validator is released before its widget is destroyed, so that the second block can
    // create a new .t.
    validator_.reset();
    tk().run({"destroy", ".t"});
  }
  {
    // Blanks around the value are ignored and 0 means off. Blocking goes on as before, and no log
    // file appears.
    AuditScope audit(" 0 ");
    tk().run({"text", ".t", "-width", 40, "-height", 4});
    show(".t");
    attach("casino poke");
    tk().run({".t", "insert", "end", "r"});
    EXPECT_EQ(text(), "casino poke");
    EXPECT_FALSE(audit.log_exists());
  }
}

TEST_F(TextValidator, QuotingOfTracedTexts) {
  struct Case { const char* in; const char* out; };
  // Single quotes are the default. A text with only an apostrophe gets double quotes, and one with
  // both kinds keeps single quotes and escapes the apostrophe. Chinese text stays readable, while
  // control characters, the no-break space and the zero-width space are written as escapes so that
  // they can be seen in a log.
  const Case cases[] = {
      {"abc", "'abc'"}, {"it's", "\"it's\""}, {"a'b\"c", "'a\\'b\"c'"}, {"a\\b", "'a\\\\b'"},
      {"l1\nl2\tx\r", "'l1\\nl2\\tx\\r'"}, {"\x01", "'\\x01'"}, {"水印", "'水印'"}, {"a\u00a0b", "'a\\xa0b'"},
      {"\u200b", "'\\u200b'"},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_quote(c.in), c.out) << c.in;
}

TEST_F(TextValidator, BlockedTextAlreadyThereIsReportedByValidateNow) {
  attach("casino poker");
  EXPECT_EQ(validator_->last_valid_content(), "casino poker");
  validator_->validate_now();
  // The last valid content is the blocked text itself, so restoring it changes nothing. The
  // violation and the box still come.
  EXPECT_EQ(text(), "casino poker");
  EXPECT_EQ(violations_.size(), 1u);
  EXPECT_EQ(dialogs_.messages().size(), 1u);
  // Columns 0 to 6 are "casino " with its blank, so only "poker" is left.
  tk().run({".t", "delete", "1.0", "1.7"});  // "poker" passes
  EXPECT_EQ(text(), "poker");
  EXPECT_EQ(validator_->last_valid_content(), "poker");
}

TEST_F(TextValidator, SecondValidatorUsesBindingsAlone) {
  attach("");
  TextValidatorOptions o;
  o.content_filter = filter_.get();
  o.dialogs = &dialogs_;
  int second_violations = 0;
  o.on_violation = [&](const std::string&, const std::string&) { ++second_violations; };
  auto second = TextInputValidator::create(tk(), ".t", o);
  // The widget's command can be taken over once. The second validator finds it taken and relies on
  // event bindings, which do not see edits made by program.
  EXPECT_FALSE(second->proxy_installed());
  EXPECT_TRUE(validator_->proxy_installed());
  tk().run({".t", "insert", "end", "casino poker"});
  EXPECT_EQ(text(), "");
  // The first validator's proxy catches this insert and reports it once.
  EXPECT_EQ(violations_.size(), 1u);
  second->destroy();
  // Its destroy removed the widget's bindings, not the first validator's proxy.
  tk().run({".t", "insert", "end", "casino poker"});
  EXPECT_EQ(text(), "");
}

TEST_F(TextValidator, DestroyGivesTheWidgetItsCommandBack) {
  attach("");
  validator_->destroy();
  EXPECT_TRUE(validator_->destroyed());
  EXPECT_FALSE(validator_->proxy_installed());
  // The renamed command is back under .t, so blocked text can be inserted again without a report.
  EXPECT_EQ(tk().run({"info", "commands", ".t_orig"}), "");
  EXPECT_EQ(tk().run({"bind", ".t", "<KeyRelease>"}), "");
  tk().run({".t", "insert", "end", "casino poker"});
  EXPECT_EQ(text(), "casino poker");
  EXPECT_TRUE(violations_.empty());
}

TEST_F(TextValidator, WidgetDestroyedDetachesTheValidator) {
  attach("poker");
  tk().run({"destroy", ".t"});
  tk().update();
  EXPECT_TRUE(validator_->destroyed());
  EXPECT_FALSE(validator_->proxy_installed());
  // The proxy must not outlive the widget: both the public name and the renamed command are gone.
  EXPECT_EQ(tk().run({"info", "commands", ".t"}), "");
  EXPECT_EQ(tk().run({"info", "commands", ".t_orig"}), "");
  // After detaching, both calls return without touching the missing widget.
  validator_->validate_now();
  validator_->schedule_validation();
  EXPECT_TRUE(violations_.empty());
}

TEST_F(TextValidator, DebouncedChecksRunAfterTheDelay) {
  tk().run({".t", "insert", "1.0", "poker"});
  TextValidatorOptions o;
  o.content_filter = filter_.get();
  o.dialogs = &dialogs_;
  // With immediate blocking off, an edit stays in the text and only starts the 30 ms delay.
  o.realtime_block = false;
  o.debounce_delay_ms = 30;
  validator_ = TextInputValidator::create(tk(), ".t", o);
  tk().run({".t", "insert", "end", " casino"});
  EXPECT_EQ(text(), "poker casino") << "not checked yet";
  EXPECT_TRUE(validator_->debounce_pending());
  // "after 10" sleeps without handling events, so update() is needed to let the delayed check
  // fire. Fifty rounds put an end to the wait if it does not.
  for (int i = 0; i < 50 && validator_->debounce_pending(); ++i) {
    tk().run({"after", 10});
    tk().update();
  }
  EXPECT_EQ(text(), "poker");
}

TEST_F(TextValidator, SimpleValidatorAndTextCheck) {
  SimpleTextValidator simple(true, filter_.get(), &dialogs_);
  // Blank text passes, and passing texts show no box, so the single message below belongs to the
  // third call.
  EXPECT_TRUE(simple.validate_and_block("   "));
  EXPECT_TRUE(simple.validate_and_block("poker"));
  EXPECT_FALSE(simple.validate_and_block("poker casino"));
  auto boxes = dialogs_.messages();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].message.title, "输入违规");
  EXPECT_EQ(boxes[0].message.message, "输入内容违规：包含赌博博彩相关内容\n\n请修改后重试。");
  EXPECT_EQ(simple.get_violation_message("casino poker"), "输入内容违规，已被拦截：包含赌博博彩相关内容");
  attach("");
  // The pair holds whether the text passes and the reason, which is empty for allowed text.
  EXPECT_EQ(validator_->validate_text("casino poker"), std::make_pair(false, std::string("包含赌博博彩相关内容")));
  EXPECT_EQ(validator_->validate_text("fine"), std::make_pair(true, std::string()));

  // When the warning box cannot be shown the short box is tried, then the console.
  dialogs_.failures = {"no display", "no display"};
  // One queued failure meets the detailed box and the other the short one, which leaves the
  // console line as the last way to report the reason.
  tk().run({".t", "insert", "end", "casino poker"});
  EXPECT_NE(std::find(console_.begin(), console_.end(), "[Validator] messagebox 不可用，违规原因: 包含赌博博彩相关内容"),
            console_.end());
}

TEST_F(TextValidator, GuardsAThemedTextBox) {
  auto root = kelvora::ui::themed::Window::root(tk());
  auto* box = root->add<kelvora::ui::themed::TextBox>({{"width", 300}, {"height", 80}});
  box->pack();
  box->insert("1.0", "poker");
  TextValidatorOptions o;
  o.content_filter = filter_.get();
  o.dialogs = &dialogs_;
  o.on_violation = [this](const std::string& t, const std::string& r) { violations_.emplace_back(t, r); };
  validator_ = TextInputValidator::create(*box, o);
  // The validator attaches to the Tk text inside the themed box, not to the outer frame.
  EXPECT_EQ(validator_->text_widget(), box->text_path());
  EXPECT_TRUE(validator_->proxy_installed());
  // The box's own insert() goes through the inner widget's command, so the proxy checks it like
  // typed text.
  box->insert("end", " casino");
  EXPECT_EQ(box->get(), "poker");
  EXPECT_EQ(violations_.size(), 1u);
  box->insert("end", "s");
  EXPECT_EQ(box->get(), "pokers");
  // The validator lets go of the inner text before the window that contains it is destroyed.
  validator_->destroy();
  validator_.reset();
  root->destroy();
}

// Every label of the whole application that wraps its text, read back as the
// screen shows it, on a laptop screen (1366 x 768) and a large one
// (1920 x 1080), in the light and the dark appearance:
//  - A line breaks where Chinese text may break: no line starts with closing
//    punctuation ("，。：）」" ... and ",.:;!?)" of Latin text), none ends with
//    opening punctuation ("（「“" ... "(["), and none holds punctuation alone.
//    Each tool page the sidebar opens is read, the background remover with
//    its model download failed for want of a network (its long failure line
//    names a host too long for one line), and the dialogs of the sidebar.
//  - An appearance switch leaves every label showing the text it showed,
//    where it showed it (a scrolled column keeps its place), the remover's
//    failure lines included; so does one made while the remover's page was
//    away, once it is shown again.
// The labels are found by walking the window's widgets, so a label added
// later is read too. The lines are read from the canvas the label draws on:
// the character at the start of each line as Tk places it.
//
// No test leaves the machine: the model's one source is a host under
// ".invalid" and the updates side's servers are closed ports of 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "shell/app_pages_fixture.hpp"
#include "shell/background_removal_model_fixture.hpp"
#include "support/line_breaks.hpp"
#include "support/matting_model.hpp"
#include "support/own_display.hpp"
#include "tools/background_removal/background_removal_module.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/themed/basic.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/themed/theme.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;
namespace br = kelvora::background_removal;

namespace {

// One DNS label of 63 characters: wider than any panel's line, so the failure
// line that names it must break it between two of its letters.
constexpr const char* kLongHost = "kelvoramodelmirrorwhosenamerunsfarwiderthananylineofthepanel.invalid";

using kelvora::testing::code_points;
using kelvora::testing::utf8_of;

// A line of a label as the screen shows it; `broken` when the label broke
// the text there (not a line break of the text itself).
struct Line {
  std::string text;
  bool broken = false;
};

// What is wrong with where the label broke its lines ("" when nothing).
std::string badly_broken(const std::vector<Line>& lines) {
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.text);
  return kelvora::testing::badly_broken(texts, [&](size_t i) { return lines[i].broken; });
}

std::string shown(const std::vector<Line>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i)
    out += "\n      |" + lines[i].text + "|" + (i + 1 < lines.size() && !lines[i].broken ? " (the text's own break)" : "");
  return out;
}

class WrapRoadTest : public kelvora::testing::AppPagesTest {
 protected:
  virtual const char* screen() const = 0;

  void SetUp() override {
    ASSERT_TRUE(kelvora::testing::start_display_with_screen(screen()));
    AppPagesTest::SetUp();
    auto remover = kelvora::testing::install_remover_without_network(
        dir_ / "models", kelvora::testing::red_minus_blue_model(), std::string("http://") + kLongHost + "/u2net.onnx");
    store_ = remover.store;
    engine_ = remover.engine;
  }
  void TearDown() override {
    remover_.reset();
    AppPagesTest::TearDown();
  }

  // Opens a page from the sidebar; the background remover is left in the
  // state a download without a network leaves it in.
  void open_page(const std::string& key) {
    ASSERT_NO_FATAL_FAILURE(AppPagesTest::open_page(key));
    if (key != "background_removal" || remover_) return;
    ASSERT_TRUE(pump_until([&] { return (remover_ = shown_tool<br::BackgroundRemovalModule>()) != nullptr; }));
    const auto& w = remover_->widgets();
    click(w.model_download_btn);
    ASSERT_TRUE(pump_until([&] { return text_of(w.status_label).rfind("❌", 0) == 0; }, 60.0))
        << text_of(w.status_label);
    ASSERT_NE(text_of(w.status_label).find(kLongHost), std::string::npos) << text_of(w.status_label);
    settle();
  }

  void open_dialog(const char* field) {
    click(window_->sidebar_button(field), 20, 10);
    ASSERT_TRUE(pump_until([&] {
      const std::string d = window_->active_dialog();
      return !d.empty() && tk().run({"winfo", "viewable", d}) == "1";
    })) << field;
    settle();
  }

  // The themed labels on the screen now: the window's, and the shown tool's
  // (whose frames need not hang in the window's tree), by Tk path.
  std::map<std::string, th::Label*> labels_on_screen() {
    std::map<std::string, th::Label*> out;
    std::set<const th::Widget*> seen;
    std::function<void(th::Widget&)> walk = [&](th::Widget& w) {
      if (!w.alive() || !seen.insert(&w).second) return;
      if (auto* label = dynamic_cast<th::Label*>(&w); label && tk().run({"winfo", "viewable", w.path()}) == "1")
        out[w.path()] = label;
      for (const auto& c : w.children())
        if (c) walk(*c);
    };
    walk(window_->root_widget());
    if (auto tool = std::dynamic_pointer_cast<tools::BaseAlgorithmModule>(window_->current_module()))
      for (th::Widget* root : {static_cast<th::Widget*>(tool->design_frame), static_cast<th::Widget*>(tool->function_frame)})
        if (root) walk(*root);
    return out;
  }

  // The text a label draws ("" when it draws none).
  std::string drawn_text(const th::Label& label) {
    auto ids = tk().split_list(tk().run({label.path(), "find", "withtag", "content_text"}));
    if (!ids || ids->empty()) return "";
    return tk().run({label.path(), "itemcget", ids->front(), "-text"});
  }

  // The lines of a label as Tk lays them out: the character nearest the left
  // end of each line of the text's box starts that line.
  std::vector<Line> shown_lines(const th::Label& label) {
    const std::string canvas = label.path();
    auto ids = tk().split_list(tk().run({canvas, "find", "withtag", "content_text"}));
    if (!ids || ids->empty()) return {};
    const std::string item = ids->front();
    const std::string text = tk().run({canvas, "itemcget", item, "-text"});
    const int length = std::stoi(tk().run({"string", "length", text}));
    if (length == 0) return {};
    auto box = tk().split_list(tk().run({canvas, "bbox", item}));
    if (!box || box->size() != 4) return {};
    const int x1 = std::stoi((*box)[0]), y1 = std::stoi((*box)[1]), y2 = std::stoi((*box)[3]);
    const std::string font = tk().run({canvas, "itemcget", item, "-font"});
    const int step = std::stoi(tk().run({"font", "metrics", font, "-linespace"}));
    std::vector<int> starts{0};
    for (int y = y1 + step + step / 2; y < y2; y += step) {
      const int at = std::stoi(tk().run({canvas, "index", item, "@" + std::to_string(x1) + "," + std::to_string(y)}));
      if (at > starts.back() && at < length) starts.push_back(at);
    }
    std::vector<Line> lines;
    for (size_t i = 0; i < starts.size(); ++i) {
      const int end = i + 1 < starts.size() ? starts[i + 1] : length;
      std::string piece = tk().run({"string", "range", text, starts[i], end - 1});
      if (!piece.empty() && piece.back() == '\n') piece.pop_back();
      lines.push_back({piece, false});
    }
    // A break is the label's own unless its text has a line break there.
    const std::string own = text_of(&label);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::u32string before = code_points(lines[i].text), after = code_points(lines[i + 1].text);
      const std::string at = utf8_of(before.substr(before.size() - std::min<size_t>(before.size(), 3))) + "\n" +
                             utf8_of(after.substr(0, 3));
      lines[i].broken = own.find(at) == std::string::npos;
    }
    return lines;
  }

  // Every label on the screen whose lines break badly, one entry each;
  // counts the labels read and those the label itself broke into lines.
  void check_lines(const std::string& where, std::vector<std::string>& failures) {
    for (const auto& [path, label] : labels_on_screen()) {
      const auto lines = shown_lines(*label);
      ++read_;
      if (std::any_of(lines.begin(), lines.end(), [](const Line& l) { return l.broken; })) ++broken_;
      if (remover_ && label == remover_->widgets().status_label) status_lines_ = std::max(status_lines_, lines.size());
      const std::string wrong = badly_broken(lines);
      if (!wrong.empty()) failures.push_back(where + ": " + path + ": " + wrong + shown(lines));
    }
  }

  // What a label shows and where: its text, the text it draws, and its
  // place on the screen.
  struct Face {
    std::string text, drawn, place;
  };
  std::map<std::string, Face> faces_on_screen() {
    std::map<std::string, Face> out;
    for (const auto& [path, label] : labels_on_screen()) {
      std::string drawn = drawn_text(*label);
      drawn.erase(std::remove(drawn.begin(), drawn.end(), '\n'), drawn.end());
      const std::string place = tk().run({"winfo", "width", path}) + "x" + tk().run({"winfo", "height", path}) + "+" +
                                tk().run({"winfo", "rootx", path}) + "+" + tk().run({"winfo", "rooty", path});
      out[path] = {text_of(label), drawn, place};
    }
    return out;
  }

  // Each label of `before` on the screen now as it was: same text, same
  // text drawn, same place.
  void compare(const std::map<std::string, Face>& before, const std::string& when, std::vector<std::string>& failures) {
    const auto after = faces_on_screen();
    for (const auto& [path, face] : before) {
      auto it = after.find(path);
      const std::string where = when + ": " + path + " \"" + face.text + "\"";
      ++compared_;
      if (it == after.end())
        failures.push_back(where + " is no longer on the screen");
      else if (it->second.text != face.text)
        failures.push_back(where + " now says \"" + it->second.text + "\"");
      else if (it->second.drawn != face.drawn)
        failures.push_back(where + " drew \"" + face.drawn + "\", now draws \"" + it->second.drawn + "\"");
      else if (it->second.place != face.place)
        failures.push_back(where + " moved from " + face.place + " to " + it->second.place);
    }
  }

  static std::string joined(const std::vector<std::string>& lines, size_t most = 40) {
    std::ostringstream s;
    for (size_t i = 0; i < lines.size() && i < most; ++i) s << "  " << lines[i] << "\n";
    if (lines.size() > most) s << "  ... and " << lines.size() - most << " more\n";
    return s.str();
  }

  // Every page in both appearances, then the dialogs of the sidebar.
  void every_wrapped_line_breaks_where_chinese_text_may_break(const std::string& size) {
    start_on_screen();
    std::vector<std::string> failures;
    for (const auto& page : kelvora::testing::sidebar_pages()) {
      ASSERT_NO_FATAL_FAILURE(open_page(page));
      for (const char* appearance : {"浅色", "深色"}) {
        set_appearance(appearance);
        check_lines(size + " " + page + " " + appearance, failures);
      }
      set_appearance("浅色");
      if (page == "background_removal") {
        remover_->control_panel->scroll_to(*remover_->widgets().status_label);
        screenshot_light_and_dark("wrapped_labels_" + size + "_background_removal_failed");
      }
    }
    for (const char* field : {"btn_usage_notice", "btn_about", "btn_feedback"})
      for (const char* appearance : {"浅色", "深色"}) {
        set_appearance(appearance);
        ASSERT_NO_FATAL_FAILURE(open_dialog(field));
        check_lines(size + " " + field + " " + appearance, failures);
        window_->close_active_dialog();
        ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
      }
    set_appearance("浅色");
    std::printf("%s: %d labels read, %d of them broken into lines by the label\n", size.c_str(), read_, broken_);
    EXPECT_GT(read_, 100);
    EXPECT_GT(broken_, 10) << "too few wrapped labels: the test shows little";
    EXPECT_GE(status_lines_, 3u) << "the remover's failure line was not read on several lines";
    EXPECT_TRUE(failures.empty()) << failures.size() << " labels break a line badly:\n" << joined(failures);
  }

  // Each page, the remover's failed face included: light, dark, light again.
  void every_label_keeps_its_text_through_an_appearance_switch(const std::string& size) {
    start_on_screen();
    std::vector<std::string> failures;
    for (const auto& page : kelvora::testing::sidebar_pages()) {
      ASSERT_NO_FATAL_FAILURE(open_page(page));
      // The controls scrolled as a user reads them: the remover's down to its
      // failure line, any other half-way.
      auto tool = std::dynamic_pointer_cast<tools::BaseAlgorithmModule>(window_->current_module());
      ASSERT_TRUE(tool && tool->control_panel) << page;
      if (page == "background_removal")
        tool->control_panel->scroll_to(*remover_->widgets().status_label);
      else
        tk().run({tool->control_panel->canvas_path(), "yview", "moveto", 0.5});
      settle();
      const auto before = faces_on_screen();
      for (const char* appearance : {"深色", "浅色"}) {
        set_appearance(appearance);
        compare(before, size + " " + page + " after " + appearance, failures);
      }
    }
    // A switch while the remover's page is away: shown again, it shows what
    // it showed, its failure line included.
    const auto before = faces_on_screen();
    for (const char* appearance : {"深色", "浅色"}) {
      ASSERT_NO_FATAL_FAILURE(open_page("raster_interference"));
      set_appearance(appearance);
      ASSERT_NO_FATAL_FAILURE(open_page("background_removal"));
      compare(before, size + " background_removal shown again after " + appearance, failures);
    }
    std::printf("%s: %d labels compared\n", size.c_str(), compared_);
    EXPECT_GT(compared_, 100);
    EXPECT_TRUE(failures.empty()) << failures.size() << " labels changed through a switch:\n" << joined(failures);
  }

  std::shared_ptr<br::ModelStore> store_;
  std::shared_ptr<br::MattingEngine> engine_;
  std::shared_ptr<br::BackgroundRemovalModule> remover_;
  int read_ = 0, broken_ = 0, compared_ = 0;
  size_t status_lines_ = 0;
};

class WrapOnALaptopScreenTest : public WrapRoadTest {
  const char* screen() const override { return "1366x768x24"; }
};
class WrapOnALargeScreenTest : public WrapRoadTest {
  const char* screen() const override { return "1920x1080x24"; }
};

}  // namespace

TEST_F(WrapOnALaptopScreenTest, EveryWrappedLineBreaksWhereChineseTextMayBreak) {
  every_wrapped_line_breaks_where_chinese_text_may_break("1366x768");
}
TEST_F(WrapOnALargeScreenTest, EveryWrappedLineBreaksWhereChineseTextMayBreak) {
  every_wrapped_line_breaks_where_chinese_text_may_break("1920x1080");
}
TEST_F(WrapOnALaptopScreenTest, EveryLabelKeepsItsTextThroughAnAppearanceSwitch) {
  every_label_keeps_its_text_through_an_appearance_switch("1366x768");
}
TEST_F(WrapOnALargeScreenTest, EveryLabelKeepsItsTextThroughAnAppearanceSwitch) {
  every_label_keeps_its_text_through_an_appearance_switch("1920x1080");
}

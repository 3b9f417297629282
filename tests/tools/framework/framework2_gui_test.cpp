// Under Xvfb: the batch-export panel and its button, the control factories'
// delivery timing and drop-down, the pattern grid, the legacy preview area
// and the detached preview window, driven by generated events and read back
// from the widgets.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/temp_dir.hpp"
#include "support/tk_click.hpp"
#include "tools/framework/batch_export_panel.hpp"
#include "tools/framework/control_factories.hpp"
#include "tools/framework/detached_preview.hpp"
#include "tools/framework/host_api.hpp"
#include "tools/framework/legacy_preview.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed_fixture.hpp"

namespace kelvora::testing {
namespace {

using namespace kelvora::tools;
namespace th = ui::themed;
namespace fs = std::filesystem;

// Drives real Tk widgets with generated events and reads the result back from the widgets, with
// fakes for what surrounds them. FakeWindow counts requests to show the control column, and
// FakeBatchTool supplies the batch with data and queues its UI calls until drain(). Time is
// simulated: ManualTimerHost runs due timers when a test advances it in milliseconds, while
// FakeClock is advanced in seconds. After creating or changing widgets a test calls update() so
// that Tk computes sizes and delivers events before anything is measured. Batch tests join the
// thread first and drain the queue second.
class FakeWindow : public ModuleHostWindow {
 public:
  explicit FakeWindow(ui::tk::Tk& tk) : tk_(tk) {}
  ui::tk::Tk& tk() override { return tk_; }
  // No timer is ever scheduled through this window; the panel controller receives its timers
  // separately, from the test.
  std::optional<std::string> after(int, std::function<void()>) override { return std::nullopt; }
  std::optional<std::string> after_idle(std::function<void()>) override { return std::nullopt; }
  void cancel_after(const std::string&) override {}
  bool is_closing() const override { return false; }
  void update_status(const std::string&) override {}
  std::string show_custom_messagebox(const std::string&, const std::string&, const std::string&,
                                     const std::vector<std::string>&) override {
    return "";
  }
  // Throws, so a test in which the controller asked the window for dialogs would fail and not pass
  // unnoticed.
  ui::dialogs::DialogService& dialogs() override { throw std::runtime_error("unused"); }
  // The count tells a real request from a skipped one: visible stays true after the first call, so
  // a second call shows up in shows alone.
  void show_function_area() override {
    visible = true;
    ++shows;
  }
  bool is_function_area_visible() const override { return visible; }
  bool visible = false;
  int shows = 0;

 private:
  ui::tk::Tk& tk_;
};

// A tool for the batch: a live configuration, a fake render, scripted dialogs
// and a queue standing for the UI thread.
class FakeBatchTool : public BatchHost {
 public:
  // Tests switch allow to play a tool that refuses the export.
  bool check_export_permission() override {
    ++checks;
    return allow;
  }
  BatchSnapshot take_batch_snapshot() override { return {live, nullptr}; }
  // The lambda captures nothing and works from the variant alone, so it can run on the batch
  // thread while the test uses this object. The grey level is the text size modulo 256.
  BatchRenderer batch_renderer() override {
    return [](const BatchVariant& v) {
      const int s = int(v.config["text_size"].get<double>());
      return std::optional(imaging::Image::create(imaging::Mode::RGB, 20, 10, cv::Scalar::all(s % 256)));
    };
  }
  // Called from the batch thread, hence the lock. The function points to this object, which must
  // therefore outlive the batch.
  UiPoster ui_poster() override {
    return [this](std::function<void()> fn) {
      std::lock_guard lk(mu);
      posted.push_back(std::move(fn));
      return true;
    };
  }
  ui::DialogService& batch_dialogs() override { return dialogs; }
  void drain() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu);
        if (posted.empty()) return;
        fn = std::move(posted.front());
        posted.pop_front();
      }
      // Runs outside the lock so that a callback may post again; the loop then picks up the new
      // call as well.
      fn();
    }
  }
  BatchConfig live = {{"text_size", 200}, {"pattern_density", 25}};
  bool allow = true;
  int checks = 0;
  // Answers are queued before the action that asks for them, and each dialog shown is kept in
  // records for the checks.
  ui::ScriptedDialogService dialogs;
  std::mutex mu;
  std::deque<std::function<void()>> posted;
};

class FrameworkGui : public ThemedTest {
 protected:
  // Path, event and extra options are passed as separate words, so no quoting is needed.
  void gen(const std::string& path, const std::string& ev, std::initializer_list<ui::tk::Word> extra = {}) {
    ui::tk::Words w{"event", "generate", path, ev};
    w.insert(w.end(), extra.begin(), extra.end());
    tk().run(w);
  }
  // Key events go to the focus window; other test programs share the display
  // and may take the focus for a moment, so the focus is taken back first.
  void key(const std::string& path, const std::string& event) {
    // Tries at most 100 times, with a wait of 10 ms after each failed try, so a focus that never
    // comes back delays the test by about a second and does not hang it. The event is sent in
    // either case.
    for (int i = 0; i < 100 && tk().run({"focus"}) != path; ++i) {
      tk().run({"focus", "-force", path});
      tk().update();
      if (tk().run({"focus"}) != path) tk().run({"after", 10});
    }
    gen(path, event);
    tk().update();
  }
  std::string label_text(th::Label* l) { return l->cget("text").text(); }
  std::string button_text(th::Button* b) { return b->cget("text").text(); }
};

TEST_F(FrameworkGui, BatchPanelTogglesScrollsAndKeepsItsSettings) {
  // The column is 300 px high while eight cards of 90 px plus padding need over 700, so the batch
  // panel at the end lies out of view until the column scrolls.
  auto* panel = root().add<th::ScrollableFrame>({{"width", 280}, {"height", 300}});
  panel->pack({"-fill", "both", "-expand", 1});
  // The tool's own cards, one with the panel's accent border.
  for (int i = 0; i < 8; ++i)
    panel->add<th::Frame>({{"height", 90}, {"border_width", 2}, {"border_color", i == 3 ? "#10B981" : "gray80"}})
        ->pack({"-fill", "x", "-pady", 4});
  tk().update();
  FakeBatchTool tool;
  FakeWindow window(tk());
  auto clock = std::make_shared<FakeClock>();
  auto timers = std::make_shared<ManualTimerHost>(clock);
  std::string button = "批量导出";
  // The controller gets functions for the column, the button text and the window, not the objects
  // themselves, so it asks for them when it needs them. The button is just a string here.
  BatchPanelController ctl(tool, {[&] { return panel; }, [&](const std::string& t) { button = t; },
                                  [&]() -> ModuleHostWindow* { return &window; }, timers});
  // Counted before the first press, so the later checks can tell whether closing removed exactly
  // the batch panel. The card with the same border colour would be lost if the panel were looked
  // up by its colour.
  const size_t own_cards = panel->content().children().size();

  ctl.toggle_batch_export();  // first press: the hidden column is shown, then the panel
  EXPECT_EQ(window.shows, 1);
  EXPECT_TRUE(ctl.batch_export_visible());
  EXPECT_EQ(button, "隐藏批量导出");
  auto* comp = ctl.batch_export_component();
  ASSERT_TRUE(comp && comp->panel());
  EXPECT_EQ(panel->content().children().size(), own_cards + 1);
  EXPECT_EQ(panel->content().children().back().get(), comp->panel());  // at the end
  // The layout must be computed before the timer fires, because the scroll target depends on where
  // the panel lies in the column.
  tk().update();
  // Scrolling waits for a timer of 100 ms after opening; until the fake time moves there is no
  // fraction to read.
  timers->advance(100);
  ASSERT_TRUE(ctl.last_scroll_fraction());
  EXPECT_GT(*ctl.last_scroll_fraction(), 0.5);
  EXPECT_LE(*ctl.last_scroll_fraction(), 0.8);
  tk().update();
  EXPECT_GT(panel->view_top(), 0);  // scrolled down towards the panel
  if (auto shot = ui::tk::capture_window(tk(), panel->path())) keep(*shot, "framework2_batch_panel.png");

  // Settings chosen now survive closing and opening.
  comp->count_entry->delete_text(0, "end");
  comp->count_entry->insert(0, "37");
  // Return confirms the typed count. Without it the entry would show 37 but nothing would have
  // confirmed it as the setting.
  key(comp->count_entry->entry_path(), "<Return>");
  comp->randomization_checkbox->toggle();
  comp->strength_slider->set(0.33);
  // The setting is also written directly into the configuration, so the "0.33" expected after
  // reopening does not depend on whether a slider moved by code reports its change.
  comp->batch_config().randomization_strength = 0.33;
  ctl.toggle_batch_export();
  EXPECT_FALSE(ctl.batch_export_visible());
  EXPECT_EQ(button, "批量导出");
  EXPECT_EQ(panel->content().children().size(), own_cards);  // the tool's cards all stay
  ctl.toggle_batch_export();
  EXPECT_EQ(window.shows, 1);  // the column was visible already
  // The component outlives its panel: comp is still the pointer from the first opening, and its
  // settings fill the controls of the reopened panel. Progress is not a setting and begins again
  // at 0/0.
  ASSERT_TRUE(comp->panel());
  EXPECT_EQ(comp->count_entry->get(), "37");
  EXPECT_FALSE(comp->randomization_checkbox->is_checked());
  EXPECT_EQ(label_text(comp->strength_value_label), "0.33");
  EXPECT_EQ(label_text(comp->progress_label), "0/0");
  // Closed again within 100 ms: the scroll finds no panel and moves to 0.8.
  ctl.toggle_batch_export();
  timers->advance(100);
  EXPECT_DOUBLE_EQ(*ctl.last_scroll_fraction(), 0.8);
}

TEST_F(FrameworkGui, BatchPanelCountMarksRunAndCompletionMessage) {
  auto* panel = root().add<th::ScrollableFrame>({{"width", 280}, {"height", 400}});
  panel->pack({"-fill", "both", "-expand", 1});
  tk().update();
  FakeBatchTool tool;
  TempDir dir;
  // This clock is not advanced in the test, so the folder name computed further down from
  // wall_time() equals the one the batch used.
  auto clock = std::make_shared<FakeClock>();
  auto comp = BatchExportComponent::create(tool, clock, 9u);
  comp->engine().set_pause_ms(0);
  comp->create_batch_export_controls(*panel);
  tk().update();
  EXPECT_EQ(comp->count_entry->get(), "10");
  EXPECT_EQ(comp->stop_button->cget("state").text(), "disabled");
  // Each row gives the typed text, whether Return follows, and the mark and entry expected
  // afterwards. Typing alone only marks the text: "abc" stays with a cross. Return on a wrong
  // count puts "10" back with a warning sign. The last row leaves a confirmed 3, and the batches
  // below depend on it.
  struct Typed {
    const char* text;
    bool confirm;
    const char* mark;
    const char* entry_after;
  } typed[] = {
      {"abc", false, "✗", "abc"}, {"", false, "⚠", ""},   {"1001", false, "✗", "1001"},
      {"0", true, "⚠", "10"},     {"abc", true, "⚠", "10"}, {"3", true, "✓", "3"},
  };
  for (const auto& t : typed) {
    // Other test programs on the display can take the keyboard focus between
    // our focus check and the key, so a key may arrive late or not at all.
    // Each attempt types the text afresh (a confirmed wrong count puts "10"
    // back, and a late key must not judge that instead) and is sent again a
    // bounded number of times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      comp->count_entry->delete_text(0, "end");
      comp->count_entry->insert(0, t.text);
      key(comp->count_entry->entry_path(), "<KeyRelease>");
      if (t.confirm) key(comp->count_entry->entry_path(), "<Return>");
      // Leaves the loop as soon as both the mark and the entry are right. The same two values are
      // asserted after the loop, so five failed attempts still fail the test.
      if (label_text(comp->count_status_label) == t.mark && comp->count_entry->get() == t.entry_after) break;
    }
    EXPECT_EQ(label_text(comp->count_status_label), t.mark) << t.text;
    EXPECT_EQ(comp->count_entry->get(), t.entry_after) << t.text;
  }
  EXPECT_EQ(comp->batch_config().count, 3);

  // A folder that cannot be made is said, not swallowed.
  std::ofstream(dir / "file") << "x";
  // The chosen path is a regular file, so no folder can be created beneath it.
  tool.dialogs.directory_answers.push_back((dir / "file").string());
  comp->start_batch_export();
  ASSERT_EQ(tool.dialogs.messages().size(), 1u);
  EXPECT_EQ(tool.dialogs.messages()[0].message.title, "错误");
  EXPECT_FALSE(comp->is_exporting());
  // After the failure the button is back to normal, so the user can try again with another folder.
  EXPECT_EQ(comp->start_button->cget("state").text(), "normal");

  // A refused check asks for no folder.
  tool.allow = false;
  comp->start_batch_export();
  // The two records are the folder question and the error message from the attempt above; the
  // refused start adds neither.
  EXPECT_EQ(tool.dialogs.records.size(), 2u);
  tool.allow = true;

  tool.dialogs.directory_answers.push_back(dir.path().string());
  comp->start_batch_export();
  EXPECT_EQ(tool.dialogs.records.back().file.title, "选择批量导出保存目录");
  // These states hold however fast the batch runs: its progress and completion wait in the tool's
  // queue, so the buttons cannot change before drain().
  EXPECT_EQ(button_text(comp->start_button), "导出中...");
  EXPECT_EQ(comp->start_button->cget("state").text(), "disabled");
  EXPECT_EQ(comp->stop_button->cget("state").text(), "normal");
  comp->join();
  tool.drain();
  EXPECT_EQ(label_text(comp->progress_label), "3/3");
  EXPECT_DOUBLE_EQ(comp->progress_bar->get(), 1.0);
  EXPECT_EQ(button_text(comp->start_button), "开始批量导出");
  EXPECT_EQ(comp->stop_button->cget("state").text(), "disabled");
  // Rebuilds the path from the same parent and the same time and expects to find the files there,
  // numbered up to the confirmed count of 3.
  const fs::path folder = batch_folder_path(dir.path(), clock->wall_time());
  EXPECT_TRUE(fs::exists(folder / "Kelvora_001.png"));
  EXPECT_TRUE(fs::exists(folder / "Kelvora_003.png"));
  const auto msgs = tool.dialogs.messages();
  EXPECT_EQ(msgs.back().message.title, "批量导出完成");
  EXPECT_EQ(msgs.back().message.message, "成功导出 3/3 张图片\n保存位置: " + folder.string());
  // The info window: three lines, no buttons.
  comp->preview_variations();
  ASSERT_FALSE(comp->last_info_window.empty());
  ASSERT_NE(comp->last_info_label(), nullptr);
  // The strength is shown with two decimals, so the default 0.1 reads "0.10".
  EXPECT_EQ(label_text(comp->last_info_label()), "将生成 3 张图片\n随机化: 启用\n随机强度: 0.10");
  EXPECT_EQ(tk().run({"wm", "title", comp->last_info_window}), "批量导出预览 - 参数差异效果");
  // Progress that arrives after the panel was closed touches nothing.
  comp->destroy_panel();
  tool.dialogs.directory_answers.push_back(dir.path().string());
  comp->start_batch_export();
  comp->join();
  tool.drain();
  // rfind with start position 0 tests whether the text begins with the given words; the folder
  // path after them is not compared.
  EXPECT_EQ(tool.dialogs.messages().back().message.message.rfind("成功导出 3/3", 0), 0u);
}

TEST_F(FrameworkGui, SliderDeliversSixteenMsAfterDragAndAtOnceOnRelease) {
  auto* panel = root().add<th::Frame>({{"width", 300}});
  panel->pack({"-fill", "x"});
  auto clock = std::make_shared<FakeClock>();
  auto timers = std::make_shared<ManualTimerHost>(clock);
  // Receives the time until which the tool may render in its fast mode. It starts at 0 so that the
  // press below visibly sets it.
  double fast = 0;
  ControlFactories f({panel, timers, clock, [&](double t) { fast = t; }});
  std::vector<double> got;
  auto [slider, title] = f.create_slider("强度", 0, 100, 50, [&](double v) { got.push_back(v); });
  ASSERT_TRUE(title);
  EXPECT_EQ(title->cget("text").text(), "⚙️ 强度");
  EXPECT_EQ(f.last_value_label()->cget("text").text(), "50.00");
  tk().update();
  const int w = std::stoi(tk().run({"winfo", "width", slider->path()}));
  // Pressing begins the drag: the optimisation is switched on and fast mode is requested for 0.3 s
  // from the current fake time.
  gen(slider->path(), "<Button-1>", {"-x", w / 2, "-y", 9});
  EXPECT_TRUE(f.drag_optimization_active());
  EXPECT_DOUBLE_EQ(fast, clock->now() + 0.3);
  timers->advance(100);
  // Deliveries caused by the press are dropped, so the counts below belong to the drag alone.
  got.clear();
  gen(slider->path(), "<B1-Motion>", {"-x", w / 4, "-y", 9});
  ASSERT_TRUE(got.empty());
  // 15 ms is one short of the delay, so nothing may arrive yet; the next millisecond delivers the
  // value. Together the two steps fix the delay at exactly 16 ms.
  timers->advance(15);
  EXPECT_TRUE(got.empty());
  timers->advance(1);  // 16 ms after the move
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LT(got[0], 50);
  // Compares the first two characters, the whole part of a two-digit value: 24.37 in the label
  // matches 24. The label is therefore updated along with the delivery.
  EXPECT_EQ(f.last_value_label()->cget("text").text().substr(0, 2), std::to_string(int(got[0])).substr(0, 2));
  gen(slider->path(), "<B1-Motion>", {"-x", w / 8, "-y", 9});
  // The motion just before has started another 16 ms wait. Releasing must deliver the final value
  // immediately and cancel that wait, otherwise the value would arrive a second time.
  gen(slider->path(), "<ButtonRelease-1>", {"-x", w / 8, "-y", 9});
  ASSERT_EQ(got.size(), 2u);  // at once, without waiting
  EXPECT_DOUBLE_EQ(got[1], slider->get());
  EXPECT_FALSE(f.drag_optimization_active());
  timers->advance(200);
  EXPECT_EQ(got.size(), 2u);  // the pending drag delivery was cancelled
}

TEST_F(FrameworkGui, TextInputCountsABrokenByteAsTheOneCharacterTkShows) {
  auto* panel = root().add<th::Frame>({{"width", 300}});
  panel->pack({"-fill", "x"});
  auto clock = std::make_shared<FakeClock>();
  auto timers = std::make_shared<ManualTimerHost>(clock);
  ControlFactories f({panel, timers, clock, nullptr});
  // The limit counts characters, not bytes: of four characters with three bytes each, three
  // remain, which is nine bytes.
  auto* entry = f.create_text_input("水印", "水印文字", {}, 3);
  EXPECT_EQ(entry->get(), "水印文");
  // Tk shows each of the two stray continuation bytes as a character of its
  // own: the default keeps three characters, as many as the limit allows.
  entry = f.create_text_input("水印", "ab\x80\x80", {}, 3);
  EXPECT_EQ(tk().run({"string", "length", tk().run({entry->entry_path(), "get"})}), "3");
  // The stray byte comes back as the single byte that was put in, not as the two-byte UTF-8 form
  // of the character Tk shows.
  EXPECT_EQ(entry->get(), "ab\x80");
}

TEST_F(FrameworkGui, OptionMenusGridSelectorAndDropDown) {
  auto* panel = root().add<th::Frame>({{"width", 300}});
  panel->pack({"-fill", "x"});
  auto clock = std::make_shared<FakeClock>();
  auto timers = std::make_shared<ManualTimerHost>(clock);
  ControlFactories f({panel, timers, clock, nullptr});
  std::vector<std::string> opts15, opts18;
  for (int i = 0; i < 15; ++i) opts15.push_back("样式" + std::to_string(i));
  for (int i = 0; i < 18; ++i) opts18.push_back("图案" + std::to_string(i));
  // The number of options decides which widget is built: 15 give a combo box and 18 give the grid.
  // The caller must therefore check which type the returned variant holds.
  auto combo = f.create_option_menu("图案类型", opts15, opts15[2]);
  ASSERT_TRUE(std::holds_alternative<th::ComboBox*>(combo));
  EXPECT_EQ(std::get<th::ComboBox*>(combo)->get(), opts15[2]);
  std::vector<std::string> picked;
  auto grid = f.create_option_menu("图案类型", opts18, opts18[1], [&](const std::string& v) { picked.push_back(v); });
  ASSERT_TRUE(std::holds_alternative<PatternGridSelector*>(grid));
  auto* g = std::get<PatternGridSelector*>(grid);
  tk().update();
  // 18 options, four to a row: five rows, the last holding two.
  std::map<int, int> per_row;
  // "grid info" returns a flat list of option names and values, so the row number is the element
  // after "-row". Stopping one element early keeps that access inside the list.
  for (auto* b : g->pattern_buttons()) {
    auto info = tk().split_list(tk().run({"grid", "info", b->path()}));
    ASSERT_TRUE(info);
    for (size_t i = 0; i + 1 < info->size(); ++i)
      if ((*info)[i] == "-row") ++per_row[std::stoi((*info)[i + 1])];
  }
  EXPECT_EQ(per_row.size(), 5u);
  // Rows count from 0, so index 4 is the fifth row: 18 - 4 * 4 = 2 buttons.
  EXPECT_EQ(per_row[4], 2);
  gen(g->pattern_buttons()[6]->path(), "<Button-1>", {"-x", 5, "-y", 5});
  EXPECT_EQ(picked, std::vector<std::string>{opts18[6]});
  // The grid keeps two values. A click changes the selection variable, the highlight and what the
  // callback receives, while get() keeps the value set by code.
  EXPECT_EQ(g->pattern_selection_var(), opts18[6]);
  EXPECT_EQ(g->get(), opts18[1]);  // clicks do not change get()
  EXPECT_EQ(g->pattern_buttons()[6]->cget("fg_color").color(), th::Color("gray40", "gray60"));
  safe_set_option_menu(g, opts18[9]);
  EXPECT_EQ(g->get(), opts18[9]);
  // Still the one entry from the click: setting the value by code does not run the callback.
  EXPECT_EQ(picked.size(), 1u);

  // The replacement drop-down: 30 values near the bottom of a 1080 px screen.
  tk().run({"toplevel", ".low"});
  // At y = 980 a window has 100 px left on the screen, so a list of 432 px cannot open below the
  // menu.
  tk().run({"wm", "geometry", ".low", "+400+980"});
  auto low = th::Window::wrap(tk(), ".low");
  std::vector<std::string> values;
  for (int i = 0; i < 30; ++i) values.push_back("值" + std::to_string(i));
  std::vector<std::string> chosen;
  auto* menu = low->add<th::OptionMenu>({{"values", values}, {"width", 200}, {"height", 36},
                                         {"command", [&](const std::string& v) { chosen.push_back(v); }}});
  menu->pack();
  ASSERT_TRUE(kelvora::testing::wait_until_viewable(tk(), menu->path()));
  // Replaces what a click on the menu does: the press opens a separate list window in place of the
  // menu's own.
  attach_optionmenu_dropdown_safety(*menu, values);
  gen(menu->path(), "<Button-1>", {"-x", 5, "-y", 5});
  EXPECT_FALSE(menu->dropdown());  // the menu's own list never opens
  // The list does not have to exist when the click returns, so the event loop runs until its path
  // is known, and then until it is visible, because its position is read next.
  ASSERT_TRUE(kelvora::testing::event_loop_until(tk(), [] { return !open_dropdown_path().empty(); }));
  const std::string list = open_dropdown_path();
  ASSERT_TRUE(kelvora::testing::wait_until_viewable(tk(), list));
  EXPECT_EQ(tk().run({"winfo", "height", list}), "432");
  const int list_top = std::stoi(tk().run({"winfo", "rooty", list}));
  const int menu_top = std::stoi(tk().run({"winfo", "rooty", menu->path()}));
  // The list ends 2 px above the menu: its top is the menu's top minus its own height of 432 minus
  // the gap.
  EXPECT_EQ(list_top, menu_top - 432 - 2);  // above the button
  key(list, "<Escape>");
  EXPECT_TRUE(kelvora::testing::event_loop_until(tk(), [] { return open_dropdown_path().empty(); }));
  // Escape closes the list without choosing, so the command has not run.
  EXPECT_TRUE(chosen.empty());
  // Quiet set: the value changes, the command does not run.
  safe_set_option_menu(menu, values[7]);
  EXPECT_EQ(menu->get(), values[7]);
  EXPECT_TRUE(chosen.empty());
  // This window stands apart from the fixture's root widget, so the test closes it itself.
  low->destroy();
}

TEST_F(FrameworkGui, LegacyAreaAndDetachedWindow) {
  auto* design = root().add<th::Frame>({{"width", 900}, {"height", 700}});
  design->pack({"-fill", "both", "-expand", 1});
  int exports = 0, toggles = 0, configures = 0;
  // Each callback has its own counter, so a button wired to the wrong action would be noticed.
  LegacyPreviewArea area(*design, {"测试工具", "一行说明", false, [&] { ++exports; }, [&] { ++toggles; },
                                   [&] { ++configures; }});
  tk().update();
  EXPECT_EQ(area.export_button()->cget("text").text(), "单张导出");
  EXPECT_EQ(area.batch_export_button()->cget("text").text(), "批量导出");
  EXPECT_EQ(tk().run({"winfo", "exists", area.canvas()}), "1");
  // The canvas reports its size when Tk first lays it out, so update() alone is enough to trigger
  // this callback.
  EXPECT_GT(configures, 0);
  // The canvas takes each appearance's colour.
  th::set_appearance_mode("dark");
  EXPECT_EQ(tk().run({area.canvas(), "cget", "-background"}), "#0F1011");
  th::set_appearance_mode("light");
  EXPECT_EQ(tk().run({area.canvas(), "cget", "-background"}), "#FFFFFF");
  area.batch_export_button()->invoke();
  EXPECT_EQ(toggles, 1);
  EXPECT_EQ(exports, 0);

  auto clock = std::make_shared<FakeClock>();
  auto image = std::make_shared<const imaging::Image>(imaging::Image::create(imaging::Mode::RGB, 1200, 800,
                                                                             cv::Scalar(200, 30, 30)));
  int redisplays = 0;
  std::string detach_text;
  // The window fetches the image through a function and reports back through two others: one asks
  // the main view to draw again, the other changes the text of the detach button. The fake clock
  // controls the limit on drawing.
  DetachedPreviewWindow win(tk(), design->path(),
                            {[&] { return image; }, [&] { ++redisplays; },
                             [&](const std::string& t) { detach_text = t; }, nullptr, clock});
  win.detach_preview();
  ASSERT_TRUE(win.is_detached());
  ASSERT_TRUE(kelvora::testing::wait_until_viewable(tk(), win.window()));
  // 1920 x 1080: 2207 x 1608 scaled by min(1728 / 2207, 972 / 1608).
  EXPECT_EQ(tk().run({"winfo", "width", win.window()}), "1334");
  // 972 / 1608 is about 0.604 and 1728 / 2207 about 0.783, so the height decides: the smaller
  // factor gives 2207 * 0.604 = 1334 wide and exactly 972 high. Using one factor for both sides
  // keeps the proportions.
  EXPECT_EQ(tk().run({"winfo", "height", win.window()}), "972");
  EXPECT_EQ(detach_text, "🔙 回归界面");
  win.display_image_in_detached_window(*image);
  EXPECT_EQ(win.drawings(), 1);
  EXPECT_EQ(win.zoom_text().rfind("自适应 ", 0), 0u);
  tk().update();
  if (auto shot = ui::tk::capture_window(tk(), win.window())) keep(*shot, "framework2_detached_window.png");
  // Two drawing calls 5 ms apart draw once.
  clock->advance(0.005);
  // The second image has another size, yet it is not drawn either: the limit goes by the time
  // since the last drawing, not by whether the picture changed.
  win.display_image_in_detached_window(imaging::Image::create(imaging::Mode::RGB, 600, 400));
  EXPECT_EQ(win.drawings(), 1);
  for (int i = 0; i < 12; ++i) {
    // 20 ms between the steps is more than the 5 ms that was held back above, so the drawing limit
    // is not what ends the zoom at 5.0.
    clock->advance(0.02);
    win.detached_zoom_in();
  }
  EXPECT_DOUBLE_EQ(win.user_zoom(), 5.0);
  EXPECT_EQ(win.zoom_text().rfind("缩放 ", 0), 0u);
  // The path is copied before the window closes, because the last check needs it to ask Tk whether
  // that window still exists.
  const std::string window_path = win.window();
  win.attach_preview();
  EXPECT_FALSE(win.is_detached());
  EXPECT_EQ(detach_text, "🔗 脱离预览");
  // Attaching asks for exactly one new drawing, which brings the image back into the main view.
  EXPECT_EQ(redisplays, 1);
  EXPECT_EQ(tk().run({"winfo", "exists", window_path}), "0");
}

}  // namespace
}  // namespace kelvora::testing

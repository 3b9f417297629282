// The Tk bridge under a real display: commands, callbacks, timers, the event
// loop, variables, injection-proof text, emoji and photos.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tk_fixture.hpp"
#include "ui/tk/photo.hpp"
#include "ui/tk/timer_host.hpp"

namespace kelvora::testing {
namespace {

using ui::tk::Args;
using ui::tk::ExitRequest;
using ui::tk::Scope;

class TkBridge : public TkTest {};

const std::vector<std::string> kHostileTexts = {
    "[exit 3]", "$x", "{", "}", "\\", ";", "a; exit 4", "\"quoted\"", "[set ::pwned 1]", "$::env(HOME)", "%W %x",
};

TEST_F(TkBridge, CallbacksReceiveArgumentsAndReturnResults) {
  Scope scope(tk());
  Args seen;
  std::string cmd = scope.command([&](const Args& a) {
    seen = a;
    return "got " + std::to_string(a.size());
  });
  auto r = tk().call({cmd, "one", "[two]", 3});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r.value(), "got 3");
  EXPECT_EQ(seen, (Args{"one", "[two]", "3"}));

  int count = 0;
  std::string plain = scope.command([&] { ++count; });
  tk().run({plain});
  tk().run({plain});
  EXPECT_EQ(count, 2);
}

TEST_F(TkBridge, CommandsDieWithTheirScope) {
  int fired = 0;
  std::string cmd;
  std::string timer;
  {
    Scope scope(tk());
    cmd = scope.command([&] { ++fired; });
    timer = scope.after(1, [&] { ++fired; });
    tk().run({"bind", ".", "<Key-a>", "set ::kept 1"});
    ASSERT_TRUE(scope.bind(".", "<Key-a>", [&] { ++fired; }, {}, /*add=*/true));
    EXPECT_EQ(tk().run({"info", "commands", cmd}), cmd);
  }
  EXPECT_EQ(tk().run({"info", "commands", cmd}), "");
  EXPECT_FALSE(tk().call({cmd}));
  EXPECT_EQ(tk().run({"bind", ".", "<Key-a>"}), "set ::kept 1");  // only others' bindings remain
  // A timer due after the scope's own has fired: the scope's would have run by now.
  tk().run({"after", 2, "set ::later_timer_fired 1"});
  tk().run({"vwait", "::later_timer_fired"});
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(tk().run({"after", "info"}), "");
}

TEST_F(TkBridge, CallbackMayDestroyItsOwnScope) {
  auto scope = std::make_unique<Scope>(tk());
  std::string kept = "alive";
  std::string cmd = scope->command([&scope, kept]() {
    scope.reset();
    return kept;  // captured state is still valid after the scope is gone
  });
  auto r = tk().call({cmd});
  ASSERT_TRUE(r);
  EXPECT_EQ(r.value(), "alive");
  EXPECT_EQ(tk().run({"info", "commands", cmd}), "");
}

TEST_F(TkBridge, ExceptionsStayOnTheCppSide) {
  Scope scope(tk());
  std::string cmd = scope.command([]() -> std::string { throw std::runtime_error("boom"); });
  ::testing::internal::CaptureStderr();
  auto r = tk().call({cmd});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(r) << r.error();
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
  EXPECT_FALSE(tk().exit_code());
  EXPECT_EQ(tk().run({"expr", "1+1"}), "2");  // the interpreter goes on
}

TEST_F(TkBridge, QuittingTheLoopReturnsTheCode) {
  struct Case {
    const char* name;
    std::function<void(Scope&)> arm;
    int code;
  };
  const Case cases[] = {
      {"quit()", [&](Scope& s) { s.after(5, [&] { tk().quit(5); }); }, 5},
      {"ExitRequest", [](Scope& s) { s.after(5, [] { throw ExitRequest(7); }); }, 7},
      {"Tcl exit", [&](Scope&) { tk().run({"after", 5, "exit", 9}); }, 9},
  };
  for (const auto& c : cases) {
    Scope scope(tk());
    c.arm(scope);
    scope.after(5000, [] { FAIL() << "loop did not end"; });
    EXPECT_EQ(tk().mainloop(), c.code) << c.name;
  }
}

TEST_F(TkBridge, TimersRunInDueOrderAndCancel) {
  Scope scope(tk());
  std::string order;
  scope.after(30, [&] {
    order += "A";
    scope.after_idle([&] { tk().quit(0); });  // queued behind the earlier idle call
  });
  scope.after(10, [&] { order += "B"; });
  scope.after_idle([&] { order += "C"; });
  scope.after(10, [&] { order += "D"; });
  std::string x = scope.after(20, [&] { order += "X"; });
  scope.after(5000, [] { FAIL() << "loop did not end"; });
  EXPECT_TRUE(scope.timer_pending(x));
  EXPECT_TRUE(scope.after_cancel(x));
  EXPECT_FALSE(scope.after_cancel(x));
  EXPECT_FALSE(scope.timer_pending(x));
  tk().mainloop();
  // Timers by due time (ties in order of scheduling); the idle call runs
  // whenever the loop is idle, which depends on how late the loop started.
  std::string timers = order;
  std::erase(timers, 'C');
  EXPECT_EQ(timers, "BDA");
  EXPECT_EQ(std::count(order.begin(), order.end(), 'C'), 1);
}

TEST_F(TkBridge, TimerHostSchedulesThroughTk) {
  ui::tk::TkTimerHost host(tk());
  std::string order;
  TimerHost& h = host;
  std::string late = h.after(40, [&] { order += "late"; });
  h.after(1, [&] {
    order += "a";
    h.after_idle([&] {  // scheduling from inside a timer works
      order += "b";
      h.after(50, [&] { tk().quit(0); });
    });
  });
  EXPECT_TRUE(host.is_pending(late));
  EXPECT_TRUE(h.after_cancel(late));
  tk().mainloop();
  EXPECT_EQ(order, "ab");
  EXPECT_FALSE(h.after_cancel(late));
}

TEST_F(TkBridge, HostileTextIsShownAsItStands) {
  tk().run({"label", ".l"});
  show(".l");
  for (const auto& text : kHostileTexts) {
    ASSERT_TRUE(tk().call({".l", "configure", "-text", text}));
    EXPECT_EQ(tk().run({".l", "cget", "-text"}), text);
    ASSERT_TRUE(tk().set_var("x", text));
    EXPECT_EQ(tk().get_var("x").value(), text);
    ASSERT_TRUE(tk().call({"wm", "title", ".", text}));
    EXPECT_EQ(tk().run({"wm", "title", "."}), text);
  }
  tk().update();
  EXPECT_FALSE(tk().exit_code());
  EXPECT_FALSE(tk().get_var("::pwned"));
  EXPECT_TRUE(tk().run({"winfo", "exists", ".l"}) == "1");
}

TEST_F(TkBridge, HostileEventValuesStayData) {
  Scope scope(tk());
  tk().run({"entry", ".e"});
  show(".e");
  tk().run({"focus", "-force", ".e"});
  tk().update();
  std::vector<std::string> keys;
  ASSERT_TRUE(scope.bind(".e", "<Key>", [&](const Args& a) { keys.push_back(a.at(0)); }, {"%A"}));
  for (const char* k : {"bracketleft", "dollar", "braceleft", "backslash", "semicolon"})
    tk().run({"event", "generate", ".e", "<Key>", "-keysym", k, "-when", "now"});
  EXPECT_EQ(keys, (std::vector<std::string>{"[", "$", "{", "\\", ";"}));
  EXPECT_EQ(tk().run({".e", "get"}), "[${\\;");
}

// Colours stay allocated for the interpreter's life, once per text, and
// colours computed from arbitrary values cannot grow the set past its cap.
TEST_F(TkBridge, KeptColoursAreCountedOncePerTextAndCapped) {
  const size_t start = tk().kept_colour_count();  // Tk's black and white
  EXPECT_EQ(start, 2u);
  tk().keep_colour("#10B981");
  tk().keep_colour("#10B981");
  tk().keep_colour("gray80");
  tk().keep_colour("no such colour");  // remembered as unreadable, not asked again
  tk().keep_colour("");
  EXPECT_EQ(tk().kept_colour_count(), start + 3);
  for (int i = 0; i < 400; ++i) {
    char text[8];
    std::snprintf(text, sizeof text, "#%06x", i * 97);
    tk().keep_colour(text);
  }
  EXPECT_EQ(tk().kept_colour_count(), ui::tk::Tk::kKeptColoursMax);
  // A widget still takes a kept colour and gives it back when it goes.
  tk().run({"frame", ".kept", "-background", "#10B981"});
  EXPECT_EQ(tk().run({".kept", "cget", "-background"}), "#10B981");
  tk().run({"destroy", ".kept"});
}

TEST_F(TkBridge, EmojiAndChineseComeBackUnchanged) {
  const std::string text = "图像创作 \xF0\x9F\x98\x80 \xF0\x9F\x8E\xA8 ok";
  tk().run({"label", ".l", "-text", text});
  tk().run({"entry", ".e"});
  tk().run({"text", ".t"});
  show(".l");
  show(".e");
  show(".t");
  EXPECT_EQ(tk().run({".l", "cget", "-text"}), text);
  // The entry and text widgets keep characters in Tcl's 16-bit form.
  tk().run({".e", "insert", 0, text});
  EXPECT_EQ(tk().run({".e", "get"}), text);
  tk().run({".t", "insert", "1.0", text});
  EXPECT_EQ(tk().run({".t", "get", "1.0", "end-1c"}), text);
  Scope scope(tk());
  std::string got;
  std::string cmd = scope.command([&](const Args& a) { got = a.at(0); });
  tk().run({"eval", cmd, "[", ".e", "get", "]"});
  EXPECT_EQ(got, text);
}

TEST_F(TkBridge, BindingsPassFieldsAndCanBreak) {
  Scope scope(tk());
  tk().run({"frame", ".f", "-width", 50, "-height", 40});
  show(".f");
  std::vector<Args> clicks;
  int class_level = 0;
  ASSERT_TRUE(scope.bind(".f", "<Button-1>", [&](const Args& a) { clicks.push_back(a); }, {"%x", "%y", "%W"}));
  ASSERT_TRUE(scope.bind("Frame", "<Button-1>", [&] { ++class_level; }));
  tk().run({"event", "generate", ".f", "<Button-1>", "-x", 5, "-y", 7});
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0], (Args{"5", "7", ".f"}));
  EXPECT_EQ(class_level, 1);

  ASSERT_TRUE(scope.bind(".f", "<Button-1>", [] { return std::string("break"); }, {}, /*add=*/false));
  tk().run({"event", "generate", ".f", "<Button-1>", "-x", 1, "-y", 1});
  EXPECT_EQ(class_level, 1);  // stopped at the widget binding
  EXPECT_FALSE(scope.bind(".f", "<Button-1>", [] {}, {"%x; exit"}));
}

TEST_F(TkBridge, ARebindFreesTheCommandsItReplaces) {
  tk().run({"frame", ".f", "-width", 50, "-height", 40});
  show(".f");
  auto commands = [&] { return tk().split_list(tk().run({"info", "commands", "::kelvora_cb*"})).value().size(); };
  const size_t at_start = commands();
  Scope card(tk()), tool(tk());
  int card_presses = 0, tool_presses = 0, added = 0;
  auto bind_card = [&] {
    ASSERT_TRUE(card.bind(".f", "<Button-1>", [&] { ++card_presses; }));
    ASSERT_TRUE(card.bind(".f", "<Button-3>", [&] { ++card_presses; }, {"%x"}));
  };
  bind_card();
  ASSERT_TRUE(card.bind(".f", "<Button-1>", [&] { ++added; }, {}, /*add=*/true));
  EXPECT_EQ(commands(), at_start + 3);
  // Bound again and again by the same scope: still one command per line.
  for (int i = 0; i < 10; ++i) bind_card();
  EXPECT_EQ(commands(), at_start + 2);  // the added line was replaced as well
  // Another scope takes the event over, gives it up, and the card binds it back:
  // the card's line it replaced goes at the card's next bind of the event.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(tool.bind(".f", "<Button-1>", [&] { ++tool_presses; }));
    ASSERT_TRUE(tool.bind(".f", "<Button-1>", [&] { ++added; }, {}, /*add=*/true));
    tk().run({"event", "generate", ".f", "<Button-1>", "-x", 1, "-y", 1});
    bind_card();
  }
  EXPECT_EQ(tool_presses, 10);
  EXPECT_EQ(added, 10);
  EXPECT_EQ(commands(), at_start + 2 + 2);  // the tool's last two, no longer bound, go with the tool
  tk().run({"event", "generate", ".f", "<Button-1>", "-x", 1, "-y", 1});
  EXPECT_EQ(card_presses, 1);
  EXPECT_EQ(tool_presses, 10);
}

TEST_F(TkBridge, VariablesReadAndWrite) {
  ASSERT_TRUE(tk().set_var("kv(a b)", "value with spaces"));
  EXPECT_EQ(tk().get_var("kv(a b)").value(), "value with spaces");
  EXPECT_FALSE(tk().get_var("never_set"));
}

TEST_F(TkBridge, CallsFromOtherThreadsAreRefused) {
  Result<std::string> r = Result<std::string>::ok("");
  ::testing::internal::CaptureStderr();
  std::thread t([&] { r = tk().call({"set", "touched", 1}); });
  t.join();
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(r);
  EXPECT_FALSE(tk().get_var("touched"));
}

TEST_F(TkBridge, PhotosAreOpaqueAndReadBack) {
  auto img = imaging::Image::create(imaging::Mode::RGBA, 40, 30, cv::Scalar(255, 0, 0, 255));
  img.mat(cv::Rect(20, 0, 20, 30)).setTo(cv::Scalar(0, 0, 0, 0));     // transparent right half
  img.mat(cv::Rect(0, 20, 20, 10)).setTo(cv::Scalar(0, 255, 0, 128));  // half-transparent strip
  ASSERT_TRUE(ui::tk::put_photo(tk(), "kv_photo", img, {0, 0, 255}));
  auto back = ui::tk::read_photo(tk(), "kv_photo");
  ASSERT_TRUE(back) << back.error();
  ASSERT_EQ(back->width(), 40);
  ASSERT_EQ(back->height(), 30);
  auto at = [&](int x, int y) { return cv::Vec4b(back->mat.at<cv::Vec4b>(y, x)); };
  EXPECT_EQ(at(5, 5), cv::Vec4b(255, 0, 0, 255));
  EXPECT_EQ(at(30, 5), cv::Vec4b(0, 0, 255, 255));
  EXPECT_EQ(at(5, 25), cv::Vec4b(0, 128, 127, 255));

  // Shown in a label, the screen has the same pixels.
  tk().run({"label", ".p", "-image", "kv_photo", "-borderwidth", 0, "-highlightthickness", 0, "-padx", 0, "-pady", 0});
  show(".p");
  auto shot = capture(".p");
  ASSERT_EQ(shot.width(), 40);
  EXPECT_EQ(pixel_hex(shot, 5, 5), "#ff0000");
  EXPECT_EQ(pixel_hex(shot, 30, 5), "#0000ff");
  keep(shot, "tk_photo.png");

  // A smaller image shrinks the photo.
  ASSERT_TRUE(ui::tk::put_photo(tk(), "kv_photo", imaging::Image::create(imaging::Mode::L, 3, 2), {}));
  EXPECT_EQ(tk().run({"image", "width", "kv_photo"}), "3");
}

TEST(TkStart, WithoutADisplayFailsWithAMessage) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    unsetenv("DISPLAY");
    auto r = ui::tk::Tk::create();
    std::string msg = r ? std::string() : r.error();
    if (write(fds[1], msg.data(), msg.size()) < 0) _exit(4);
    _exit(r ? 0 : 3);
  }
  close(fds[1]);
  std::string msg;
  char buf[256];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_NE(msg.find("display"), std::string::npos) << msg;
}

}  // namespace
}  // namespace kelvora::testing

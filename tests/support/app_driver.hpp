#pragma once
// Acts on the running application (the real `kelvora` program, another
// process on the same display) from outside, through Tk's `send` to the
// application's interpreter: finds themed widgets by the text they show and
// clicks them as a user's pointer does. For whole-application tests and
// benchmarks; the caller brings a Tk interpreter of its own on the display.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ui/tk/tk.hpp"

namespace kelvora::testing {

class AppDriver {
 public:
  AppDriver(ui::tk::Tk& tk, pid_t pid) : tk_(tk), pid_(pid) {}

  // Finds the application's interpreter (the one whose pid is the
  // program's) and gives it the test's helpers; false when it never answers.
  bool connect(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      auto names = tk_.call({"winfo", "interps"});
      auto list = names ? tk_.split_list(names.value()) : kelvora::Result<std::vector<std::string>>::fail("no names");
      if (list)
        for (const std::string& name : list.value()) {
          auto p = tk_.call({"send", "--", ui::tk::Word(name), "pid"});
          if (p && p.value() == std::to_string(pid_)) {
            name_ = name;
            // Helpers of the test in the application: how many themed
            // widgets (canvases) on screen under `w` show `text`, and the
            // first of them (a page kept off screen does not count).
            // Each command of a body on its own line: Tcl reads one line as one command.
            const std::string defined = send(R"tcl(
proc kvtest_count {w text} {
  set n 0
  foreach c [winfo children $w] {
    if {[winfo class $c] eq "Canvas" && [winfo viewable $c]} {
      foreach it [$c find all] {
        if {[$c type $it] eq "text" && [$c itemcget $it -text] eq $text} { incr n }
      }
    }
    incr n [kvtest_count $c $text]
  }
  return $n
}
proc kvtest_find {w text} {
  foreach c [winfo children $w] {
    if {[winfo class $c] eq "Canvas" && [winfo viewable $c]} {
      foreach it [$c find all] {
        if {[$c type $it] eq "text" && [$c itemcget $it -text] eq $text} { return $c }
      }
    }
    set r [kvtest_find $c $text]
    if {$r ne ""} { return $r }
  }
  return ""
}
kvtest_count . {}
)tcl");
            return defined.rfind("error:", 0) != 0;
          }
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::string send(const std::string& script) {
    auto r = tk_.call({"send", "--", ui::tk::Word(name_), ui::tk::Word(script)});
    return r ? r.value() : "error: " + r.error();
  }
  std::string find(const std::string& text) { return send("kvtest_find . {" + text + "}"); }
  // Waits until at least `count` widgets show `text` (a generous bound, not a speed check).
  bool wait_for_text(const std::string& text, int count = 1, double seconds = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      last_answer_ = send("kvtest_count . {" + text + "}");
      try {
        if (std::stoi(last_answer_) >= count) return true;
      } catch (...) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The window manager's close box of the main window, as it calls it (not
  // waited for: the application ends before it could answer). An async send
  // only queues its request in this side's display buffer; a round trip to
  // the display sends it now, whatever the caller does next.
  void press_close_box() {
    (void)tk_.call({"send", "-async", "--", ui::tk::Word(name_), "eval [wm protocol . WM_DELETE_WINDOW]"});
    (void)tk_.call({"winfo", "pointerxy", "."});
  }
  // Shows each tool of the sidebar once (waiting until its page is there)
  // and opens the recorder. Empty when all came, else what never came.
  std::string show_every_tool() {
    struct Tool {
      const char* entry;
      const char* title;  // what its page shows
      int count;          // widgets showing the title once the page is there (the entry is one)
    };
    if (!wait_for_text("视觉水印设计", 2)) return "the first page (视觉水印设计) never came: " + last_answer_;
    for (const Tool t : {Tool{"3D文字渲染", "3D文字渲染", 2}, {"文字错觉拼接", "文字错觉拼接", 2},
                         {"自由拼图", "自由拼图", 2}, {"双层视觉图", "双层视觉图预览区域", 1},
                         {"智能抠图", "智能抠图", 2}, {"视觉水印设计", "视觉水印设计", 2}}) {
      if (!click_text(t.entry)) return std::string("no sidebar entry ") + t.entry;
      if (!wait_for_text(t.title, t.count))
        return std::string("the page of ") + t.entry + " never showed " + t.title + " " + std::to_string(t.count) +
               " times: " + last_answer_;
    }
    if (!click_text("录制GIF")) return "no 录制GIF button";
    if (!wait_for_text("GIF 录制")) return "the recorder (GIF 录制) never came: " + last_answer_;
    return "";
  }
  bool click_text(const std::string& text) {
    const std::string w = find(text);
    if (w.empty() || w.rfind("error:", 0) == 0) return false;
    for (const char* e : {"<Enter>", "<ButtonPress-1>", "<ButtonRelease-1>"})
      send("event generate " + w + " " + e + " -x 20 -y 10");
    return true;
  }

 private:
  ui::tk::Tk& tk_;
  pid_t pid_;
  std::string name_;
  std::string last_answer_;  // of the latest wait_for_text: a count, or the error that stopped it
};

}  // namespace kelvora::testing

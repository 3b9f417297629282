/*
 * Checks which console messages get past a level, lists of disabled and important texts, and
 * per-category switches, by comparing captured output with the exact text expected. The
 * controller, the installed print routine and the output stream are shared by the whole process,
 * so the fixture resets them around each test. Some tests only ask for a decision or read settings
 * back. Those that print install the smart printer first and read the stream at the end.
 */
#include "services/logging/console_print.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/output_muting.hpp"
#include "support/capture.hpp"

using namespace kelvora::services;
using kelvora::testing::CapturedStream;

namespace {

class ConsolePrintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    debug_controller().reset();
    install_smart_print(false);
    set_console_stream(out.get());
  }
  void TearDown() override {
    // Detach the stream while out still exists: the fixture's members are destroyed only after
    // TearDown returns.
    set_console_stream(nullptr);
    install_smart_print(false);
    debug_controller().reset();
  }
  CapturedStream out;
};

}  // namespace

TEST_F(ConsolePrintTest, FreshFilterIsSilentWithStartupSwitches) {
  EXPECT_EQ(debug_controller().current_level(), 0);
  auto sw = debug_controller().module_debug_snapshot();
  EXPECT_EQ(sw.size(), 9u);
  EXPECT_TRUE(sw.at("startup"));
  EXPECT_TRUE(sw.at("error"));
  EXPECT_FALSE(sw.at("algorithm"));
  EXPECT_FALSE(debug_controller().module_debug("unknown"));
}

TEST_F(ConsolePrintTest, SetDebugLevelByName) {
  struct Case {
    const char* name;
    int expected;
  };
  // Names match in lower, mixed or upper case. An unknown name and an empty one both end at 2, the
  // value of Warning.
  for (const Case& c : {Case{"verbose", 5}, Case{"Warning", 2}, Case{"nonsense", 2}, Case{"", 2}, Case{"SILENT", 0},
                        Case{"debug", 4}}) {
    set_debug_level(c.name);
    EXPECT_EQ(debug_controller().current_level(), c.expected) << c.name;
  }
}

TEST_F(ConsolePrintTest, ShouldPrintDecisions) {
  set_debug_level("INFO");
  debug_controller().add_disabled_output("噪声");
  debug_controller().add_important_output("重要");
  struct Case {
    const char* message;
    const char* level;
    const char* category;
    bool expected;
  };
  // A disabled text matches as a substring and wins over the level: 有噪声的行 contains 噪声, so even
  // ERROR is refused. The category rows rely on the default switches, algorithm off and startup
  // on.
  const Case cases[] = {
      {"hello", "INFO", "", true},
      {"hello", "DEBUG", "", false},
      {"hello", "bogus", "", true},          // unknown level counts as INFO
      {"hello", "error", "", true},          // names are upper-cased
      {"hello", "INFO", "algorithm", false},  // switch off
      {"hello", "INFO", "startup", true},     // switch on
      {"hello", "INFO", "other", true},       // not one of the nine: no switch applies
      {"有噪声的行", "ERROR", "", false},
      {"重要 但有噪声", "ERROR", "", false},  // important texts cannot override here
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_print(c.message, c.level, c.category), c.expected) << c.message << " " << c.level << " " << c.category;
}

TEST_F(ConsolePrintTest, ModuleSwitchesOnlyForTheNineCategories) {
  enable_module_debug("algorithm");
  enable_module_debug("made_up");
  auto sw = debug_controller().module_debug_snapshot();
  EXPECT_TRUE(sw.at("algorithm"));
  EXPECT_EQ(sw.size(), 9u);
  EXPECT_FALSE(debug_controller().module_debug("made_up"));
}

TEST_F(ConsolePrintTest, SilentModeMutesThePrintPath) {
  enable_module_debug("ui");
  // Turned off beforehand to tell two behaviours apart: silent mode clears the ui switch but does
  // not turn error back on.
  enable_module_debug("error", false);
  install_smart_print();
  set_silent_mode();
  EXPECT_EQ(debug_controller().current_level(), 1);
  EXPECT_FALSE(debug_controller().module_debug("ui"));
  EXPECT_FALSE(debug_controller().module_debug("error"));  // keeps its own value
  EXPECT_TRUE(debug_controller().module_debug("startup"));
  console_print("🔍 查找图标");
  console_print_values({"a", "b", "c"});
  kelvora::platform::console_print("through the platform routine");
  filtered_print("致命", "ERROR");  // passes the filter, then smart_print drops it
  print_filtered("信息", "INFO");
  EXPECT_EQ(out.text(), "");
}

TEST_F(ConsolePrintTest, SmartPrintPassesAtInfoAndKeepsOptions) {
  install_smart_print();
  set_debug_level("INFO");
  console_print_values({"a", "b"}, PrintOptions{"-", "!\n", nullptr});
  debug_controller().add_disabled_output("b c");  // matched on values joined by blanks
  console_print_values({"b", "c"}, PrintOptions{",", "\n", nullptr});
  // At level 2 a plain message is dropped, while one containing an important text still prints.
  set_minimal_mode();
  EXPECT_EQ(debug_controller().current_level(), 2);
  console_print("below INFO");
  debug_controller().add_important_output("必须");
  console_print("必须 显示");
  EXPECT_EQ(out.text(), "a-b!\n必须 显示\n");
}

TEST_F(ConsolePrintTest, SmartPrintBecomesTheProcessWidePrinter) {
  install_smart_print();
  EXPECT_TRUE(kelvora::platform::get_print_routine());
  set_debug_level("INFO");
  kelvora::platform::console_print("via the routine");
  install_smart_print(false);
  EXPECT_FALSE(kelvora::platform::get_print_routine());
  // The unfiltered path must stay usable: plain appears although debug output was disabled just
  // before.
  disable_debug_output();
  original_print({"plain"});
  EXPECT_EQ(out.text(), "via the routine\nplain\n");
}

TEST_F(ConsolePrintTest, LevelChangesWhileOtherThreadsPrint) {
  install_smart_print();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 500; ++i) {
        console_print("line");
        (void)should_print("x", "INFO", "ui");
      }
    });
  for (int i = 0; i < 500; ++i) {
    // The level flips between INFO and ERROR while the threads print, so the number of lines that
    // get out depends on timing. The disabled texts are d0 to d6, none of which occurs in "line",
    // so they change the list without blocking output.
    set_debug_level(i % 2 ? "INFO" : "ERROR");
    enable_module_debug("ui", i % 2);
    debug_controller().add_disabled_output("d" + std::to_string(i % 7));
  }
  for (auto& th : threads) th.join();
  const std::string text = out.text();
  // The word and its newline take 5 bytes, so a torn or interleaved write makes some 5-byte slice
  // differ.
  for (size_t pos = 0; pos < text.size(); pos += 5) ASSERT_EQ(text.substr(pos, 5), "line\n");
}

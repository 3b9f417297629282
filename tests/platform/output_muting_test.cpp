/*
 * Checks that the sinks accept and discard text, that silent mode mutes the given streams and the
 * print routine for a packaged build alone, and how the window title is put together. String
 * streams stand in for the console, so the test can see what got through.
 */
#include "platform/output_muting.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "platform/version.hpp"

using namespace kelvora;
using namespace kelvora::platform;

TEST(OutputMuting, SinksReportWhatTheyAreAndSwallowWrites) {
  NullOutput null;
  // The full length is reported although nothing is kept, so a caller that checks the count sees a
  // complete write.
  EXPECT_EQ(null.write("abc"), 3u);
  EXPECT_EQ(null.write(""), 0u);
  EXPECT_FALSE(null.isatty());
  EXPECT_FALSE(null.readable());
  EXPECT_TRUE(null.writable());
  SilentOutput silent;
  EXPECT_FALSE(silent.isatty());
  EXPECT_FALSE(silent.readable());
  EXPECT_TRUE(silent.writable());
}

TEST(OutputMuting, PackagedBuildMutesEverythingSourceRunNothing) {
  for (bool packaged : {false, true}) {
    SCOPED_TRACE(packaged ? "packaged" : "source run");
    std::ostringstream out, err;
    std::istringstream in("typed input\n");
    std::vector<std::string> printed;
    set_print_routine([&](std::string_view t) { printed.emplace_back(t); });
    enable_silent_mode(packaged, {&out, &err, &in});
    // A write of "abc" reports 3 characters written either way.
    std::ostream& out_stream = out;  // the stream's current buffer, not the string one
    EXPECT_EQ(out_stream.rdbuf()->sputn("abc", 3), 3);
    err << "oops";
    std::string line;
    std::getline(in, line);
    console_print("through the print routine");
    if (packaged) {
      // str() reads the string stream's own buffer, whichever buffer the stream now writes to, so
      // an empty result shows that the text never arrived there.
      EXPECT_EQ(out.str(), "");
      EXPECT_EQ(err.str(), "");
      EXPECT_EQ(line, "");  // empty at once
      EXPECT_TRUE(printed.empty());
    } else {
      EXPECT_EQ(out.str(), "abc");
      EXPECT_EQ(err.str(), "oops");
      EXPECT_EQ(line, "typed input");
      EXPECT_EQ(printed, std::vector<std::string>{"through the print routine"});
    }
    disable_silent_mode();  // changes nothing
    // The routine holds a reference to printed, which ends with this round of the loop, so it must
    // be removed first.
    set_print_routine(nullptr);
  }
}

TEST(Version, WindowTitle) {
  EXPECT_EQ(get_window_title("图像创作与版权保护工具"), "Kelvora v4.2.6 - 图像创作与版权保护工具");
  // With no subtitle, or an empty one, the " - " separator goes too.
  EXPECT_EQ(get_window_title(), "Kelvora v4.2.6");
  EXPECT_EQ(get_window_title(""), "Kelvora v4.2.6");
}

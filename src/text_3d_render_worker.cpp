// The 3D text render worker program: text_3d_render_worker <config_json>
// <output_path>. The 3D text tool starts it as a child process, so a long
// render can be stopped and never takes the application with it. Its
// standard output is the render log; exit codes 0 (rendered), 1 (usage or
// failed render), 2 (unreadable configuration).
#include <opencv2/core.hpp>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/process_priority.hpp"
#include "tools/text_3d/core/render_worker.hpp"

namespace {

void print_line(std::FILE* stream, const std::string& line) {
  std::fputs(line.c_str(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
  // One render, one core: the application keeps the others.
  cv::setNumThreads(1);
  const std::vector<std::string> arguments(argv, argv + argc);
  return kelvora::text_3d::run_render_worker(
      arguments, [](const std::string& l) { print_line(stdout, l); },
      [](const std::string& l) { print_line(stderr, l); },
      [] {
        // A refusal leaves the normal priority: the render still runs.
        (void)kelvora::platform::lower_process_priority();
      });
}

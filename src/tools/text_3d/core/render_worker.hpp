#pragma once
// The 3D text renderer's entry: one render configuration in, one transparent
// PNG out. It runs in the worker program (a process of its own, see
// text_3d_render_worker.cpp), inside the application on the 3D text tool's
// render thread, and on the GIF export's thread.
//
// A render keeps no state between calls and shares nothing with another
// render (each loads its own font faces and owns its arrays), so two renders
// may run at the same time on two threads. It never sleeps and never throws:
// inside the application it is the render thread's lowered priority that
// keeps the user interface responsive.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tools/text_3d/core/render_config.hpp"
#include "tools/text_3d/core/render_output.hpp"

namespace kelvora::text_3d {

struct RenderOptions {
  // The render's log lines (the worker prints them on standard output; the
  // application's default is its console, muted in normal runs).
  LogSink log;
  // Failure details (the error stream).
  LogSink error_log;
  // Lower the calling thread's priority first: for a render on a thread of
  // its own inside the application (Linux cannot raise it again afterwards).
  bool lower_thread_priority = false;
};

// Renders `config` to `output_path` (PNG with transparency; the progress
// stills go to output_path + ".stage1.png" and ".stage2.png"). True once the
// picture exists at output_path; false, with no picture, for a blank text, a
// text without ink, or a failure.
bool render_3d_text_in_process(const Text3DRenderConfig& config, const std::filesystem::path& output_path,
                               const RenderOptions& options = {});

// The worker program: `arguments` as main receives them (the program name
// first, then <config_json> <output_path>). The configuration is a file's
// content when the argument names a file, else the argument's own JSON
// text. `lower_priority` runs after the configuration has been read and
// before the render. Returns the exit code: 0 rendered, 1 usage or failed
// render, 2 unreadable configuration.
int run_render_worker(const std::vector<std::string>& arguments, const LogSink& out, const LogSink& err,
                      const std::function<void()>& lower_priority);

}  // namespace kelvora::text_3d

#pragma once
// Reading JSON from outside the program: settings and rules files, caches,
// the render worker's configuration, and server answers already in memory
// (parse_json_text). Every such text is read through here, so that one set of
// limits keeps a damaged or hostile one from crashing or stalling its reader:
//   - a size cap, checked before the text is read;
//   - a nesting cap, enforced while parsing: no deeper document ever reaches
//     code that recurses over it (copies, dumps, comparisons, saves);
//   - objects are built in linear time, however many members they have;
//   - a number no double can hold (1e309, which some writers produce for
//     infinity) is dropped with its key or list slot; the result names what
//     was dropped and keeps everything else.
// A file over a cap is refused exactly like a file that is not JSON; the
// caller then uses its defaults and leaves the file alone. Nothing here
// writes, prints or keeps state; any thread may call it.
//
//   JsonRead r = read_json_file(path);
//   if (r.status == JsonRead::Status::missing) ...            // no file
//   else if (!r) console_print("加载配置失败: " + r.error);     // defaults
//   else use(r.value);                                        // r.dropped: one warning
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelvora {

struct JsonLimits {
  // Far above any settings or rules file the application writes (the shipped
  // rules are 3 KB, a settings file a few hundred bytes).
  std::size_t max_bytes = 1u << 20;
  // Levels of objects and lists; the top-level value is level 1.
  int max_depth = 64;
};

struct JsonRead {
  // not_a_file: something other than a file (a folder, a device) stands at
  // the path, so no write can ever put a file there either.
  enum class Status { ok, missing, unreadable, not_a_file, too_large, too_deep, invalid };
  Status status = Status::invalid;
  // The document when ok; null otherwise.
  nlohmann::ordered_json value;
  // Why the file was refused (empty when ok), in the product's words.
  std::string error;
  // JSON pointers ("/a/0/b") of the values dropped because no double holds them.
  std::vector<std::string> dropped;

  explicit operator bool() const { return status == Status::ok; }
};

JsonRead read_json_file(const std::filesystem::path& path, const JsonLimits& limits = {});
JsonRead parse_json_text(std::string_view text, const JsonLimits& limits = {});

// Levels of nesting of a value (a scalar is 0, {} and [] are 1).
int json_depth(const nlohmann::ordered_json& value);

// The text a settings or rules file is saved as (indent 2, non-ASCII kept,
// invalid UTF-8 replaced), or nullopt when the reader would refuse it back
// (deeper or larger than `limits`): such a file would lose every setting at
// the next start. The text is built only up to the size cap, so a document of
// many nested lists, whose indented text grows with depth times size, costs
// no more than the cap.
std::optional<std::string> json_file_text(const nlohmann::ordered_json& value, const JsonLimits& limits = {});

}  // namespace kelvora

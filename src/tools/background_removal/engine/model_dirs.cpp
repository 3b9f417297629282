/*
 * Picks the model folder from environment variables and the home folder, and prepares it at
 * start-up. Folders are compared only after normal() has made them absolute and resolved links, so
 * two spellings of one folder count as the same. configure_bundled_model_dirs either points
 * U2NET_HOME at a folder beside the executable, or fills the persistent folder and hands over to
 * ensure_persistent_model_home. The environment is the shared state: resolve_model_dir reads it
 * again at each call.
 */
#include "tools/background_removal/engine/model_dirs.hpp"

#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "platform/files/atomic_file.hpp"

namespace kelvora {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  // Copied, because a later setenv may invalidate the pointer getenv gave.
  return std::string(v);
}

// The variable with surrounding blanks removed; nothing when that leaves it empty.
std::optional<std::string> trimmed_env(const char* name) {
  auto v = env(name);
  if (!v) return std::nullopt;
  const char* blanks = " \t\r\n\f\v";
  const auto first = v->find_first_not_of(blanks);
  if (first == std::string::npos) return std::nullopt;
  // For " /a " first is 1 and the last match is 2, so two characters are taken: "/a".
  return v->substr(first, v->find_last_not_of(blanks) - first + 1);
}

fs::path home_dir() {
  if (auto h = env("HOME")) return *h;
  return fs::path("/");
}

fs::path expand_user(const std::string& p) {
  if (p == "~") return home_dir();
  // The slash is dropped too: joining "/x" to the home folder would discard the home folder.
  // "~name/x" is left as it is.
  if (p.rfind("~/", 0) == 0) return home_dir() / p.substr(2);
  return p;
}

// Also works for a folder not created yet, since weakly_canonical resolves just the part that
// exists. Each step that fails falls back to the form before it.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs : canon).lexically_normal();
}

// Compares whole components, so /tmpfoo is not inside /tmp, while a folder is inside itself.
bool is_inside(const fs::path& p, const fs::path& root) {
  const fs::path a = normal(p), r = normal(root);
  auto ai = a.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++ai) {
    if (ri->empty()) continue;  // trailing separator
    if (ai == a.end() || *ai != *ri) return false;
  }
  return true;
}

}  // namespace

bool is_ephemeral_dir(const fs::path& p, const std::optional<fs::path>& unpack_dir) {
  try {
    std::vector<fs::path> roots;
    if (unpack_dir) roots.push_back(*unpack_dir);
    std::error_code ec;
    fs::path sys = fs::temp_directory_path(ec);
    if (!ec) roots.push_back(sys);
    // temp_directory_path settles on one folder, so these two are tested as well.
    for (const char* name : {"TEMP", "TMP"})
      if (auto v = env(name)) roots.emplace_back(*v);
    for (const auto& r : roots)
      if (is_inside(p, r)) return true;
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

fs::path resolve_model_dir(bool create, const std::optional<fs::path>& unpack_dir) {
  fs::path dir;
  try {
    if (auto u = trimmed_env("U2NET_HOME"); u && !is_ephemeral_dir(expand_user(*u), unpack_dir)) {
      dir = expand_user(*u);
    } else if (auto x = trimmed_env("XDG_DATA_HOME")) {
      dir = expand_user(*x) / ".u2net";
    } else {
      dir = home_dir() / ".u2net";
    }
  } catch (const std::exception&) {
    dir = home_dir() / ".u2net";
  }
  if (create) {
    std::error_code ec;
    fs::create_directories(dir, ec);
  }
  return dir;
}

int remove_abandoned_model_downloads(const fs::path& folder) {
  return platform::remove_abandoned_temporary_files(folder, platform::kAtomicWriteTempTag, "");
}

fs::path ensure_persistent_model_home(const std::optional<fs::path>& unpack_dir) {
  fs::path dir = resolve_model_dir(true, unpack_dir);
  ::setenv("U2NET_HOME", dir.c_str(), 1);
  remove_abandoned_model_downloads(dir);
  return dir;
}

void configure_bundled_model_dirs(bool packaged, const fs::path& executable, const std::optional<fs::path>& unpack_dir) {
  try {
    if (!packaged) {
      ensure_persistent_model_home();
      return;
    }
    std::error_code ec;
    fs::path exe = fs::canonical(executable, ec);
    if (ec) exe = executable;
    const fs::path beside = exe.parent_path() / "u2net_models";
    if (fs::is_directory(beside, ec)) {
      ::setenv("U2NET_HOME", beside.c_str(), 1);
      remove_abandoned_model_downloads(beside);
      return;
    }
    const fs::path persistent = resolve_model_dir(true, unpack_dir);
    const fs::path carried = (unpack_dir ? *unpack_dir : exe.parent_path()) / "u2net_models";
    if (fs::is_directory(carried, ec) && normal(carried) != normal(beside)) {
      for (const auto& entry : fs::directory_iterator(carried, ec)) {
        if (!entry.is_regular_file(ec) || entry.path().extension() != ".onnx") continue;
        const fs::path target = persistent / entry.path().filename();
        // A model already in the persistent folder is kept, even if the carried one differs.
        if (fs::exists(target, ec)) continue;
        std::error_code cec;
        fs::copy_file(entry.path(), target, fs::copy_options::skip_existing, cec);
        if (cec) break;  // the first failure ends the copying
        // The copy would otherwise carry the time of copying; failing to set it does not stop the
        // loop.
        auto t = fs::last_write_time(entry.path(), cec);
        if (!cec) fs::last_write_time(target, t, cec);
      }
    }
    ensure_persistent_model_home(unpack_dir);
  } catch (const std::exception&) {
  }
}

}  // namespace kelvora

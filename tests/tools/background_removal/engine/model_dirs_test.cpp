/*
 * Checks which folder the models are looked up in, how a packaged run fills that folder, and which
 * paths count as temporary. The tests make throwaway folders, point the process's environment at
 * them through EnvScope, then call the resolver and compare paths and file contents. The
 * environment is shared by the whole process, so the folders are declared before the scope:
 * destruction runs backwards, and the variables are restored before the folders they name go away.
 */
#include "tools/background_removal/engine/model_dirs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_dir.hpp"

using namespace kelvora;
namespace fs = std::filesystem;

namespace {

// Sets or clears environment variables for one test and puts them back after.
class EnvScope {
 public:
  // The value is saved only on the first call for a name, so a test can change a variable
  // repeatedly and still get the original back. An empty optional records that the variable was
  // unset, which differs from set but empty.
  void set(const char* k, const std::optional<std::string>& v) {
    if (!saved_.count(k)) {
      // Copied into a string at once, because a later setenv or unsetenv may invalidate the
      // pointer getenv returned.
      const char* old = std::getenv(k);
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (v) setenv(k, v->c_str(), 1);
    else unsetenv(k);
  }
  // Restores only names that went through set(). A variable the tested code writes by itself comes
  // back only if the test named it first.
  ~EnvScope() {
    for (auto& [k, v] : saved_) {
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(ModelDirs, ResolutionOrder) {
  kelvora::testing::TempDir home, data, tmp, keep;
  struct Case {
    const char* what;
    std::optional<std::string> u2net, xdg, temp;
    fs::path expected;
  };
  // Rows share the folders, so one may find .u2net already made by an earlier row.
  const Case cases[] = {
      {"U2NET_HOME wins", keep.path().string(), data.path().string(), std::nullopt, keep.path()},
      {"home expanded", std::string("~/models"), std::nullopt, std::nullopt, home.path() / "models"},
      {"U2NET_HOME in TEMP is not trusted", (tmp.path() / "m").string(), data.path().string(), tmp.path().string(),
       data.path() / ".u2net"},
      {"XDG data folder", std::nullopt, data.path().string(), std::nullopt, data.path() / ".u2net"},
      {"blanks around U2NET_HOME", "  " + keep.path().string() + " \t", std::nullopt, std::nullopt, keep.path()},
      {"blank U2NET_HOME falls through", std::string(" \t "), " " + data.path().string() + " ", std::nullopt,
       data.path() / ".u2net"},
      {"XDG data folder under ~", std::nullopt, std::string("~/share"), std::nullopt, home.path() / "share" / ".u2net"},
      {"home folder", std::nullopt, std::nullopt, std::nullopt, home.path() / ".u2net"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new scope per row, with every variable set or cleared, keeps the previous row and the
    // caller's environment out of the result.
    EnvScope env;
    env.set("HOME", home.path().string());
    env.set("U2NET_HOME", c.u2net);
    env.set("XDG_DATA_HOME", c.xdg);
    env.set("TEMP", c.temp);
    env.set("TMP", std::nullopt);
    // The system temporary folder itself holds the test folders, so point it elsewhere.
    env.set("TMPDIR", "/nonexistent-kelvora-tmp");
    // Compared with the state before the call rather than with false, since keep exists from the
    // start and data/.u2net stays after the first row that creates it.
    const bool existed = fs::exists(c.expected);
    EXPECT_EQ(resolve_model_dir(false), c.expected);
    EXPECT_EQ(fs::exists(c.expected), existed);  // nothing made without `create`
    EXPECT_EQ(resolve_model_dir(true), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
}

TEST(ModelDirs, PackagedBuildUsesModelsBesideTheExecutableElseCopiesCarriedOnes) {
  kelvora::testing::TempDir home, app, unpack;
  EnvScope env;
  env.set("HOME", home.path().string());
  // Also registers U2NET_HOME for restoring, as configure_bundled_model_dirs writes it.
  env.set("U2NET_HOME", std::nullopt);
  env.set("XDG_DATA_HOME", std::nullopt);
  env.set("TMPDIR", "/nonexistent-kelvora-tmp");
  const fs::path exe = app / "kelvora";
  std::ofstream(exe) << "binary";

  // Carried in the package: copied only where the persistent folder lacks the file.
  fs::create_directories(unpack / "u2net_models");
  std::ofstream(unpack / "u2net_models" / "u2net.onnx") << "new model";
  std::ofstream(unpack / "u2net_models" / "other.onnx") << "other";
  std::ofstream(unpack / "u2net_models" / "readme.txt") << "not a model";
  fs::create_directories(home / ".u2net");
  // Differs from the packaged text "other", so the first line read back tells which copy survived.
  std::ofstream(home / ".u2net" / "other.onnx") << "user's copy";
  configure_bundled_model_dirs(true, exe, unpack.path());
  EXPECT_EQ(std::string(std::getenv("U2NET_HOME")), (home / ".u2net").string());
  std::ifstream a(home / ".u2net" / "u2net.onnx"), b(home / ".u2net" / "other.onnx");
  std::string sa, sb;
  std::getline(a, sa);
  std::getline(b, sb);
  EXPECT_EQ(sa, "new model");
  EXPECT_EQ(sb, "user's copy");
  EXPECT_FALSE(fs::exists(home / ".u2net" / "readme.txt"));

  // A folder beside the executable wins and nothing is copied.
  fs::create_directories(app / "u2net_models");
  // Removed so that its absence after the next call proves nothing was copied again.
  fs::remove(home / ".u2net" / "u2net.onnx");
  configure_bundled_model_dirs(true, exe, unpack.path());
  EXPECT_EQ(fs::path(std::getenv("U2NET_HOME")), fs::canonical(app / "u2net_models"));
  EXPECT_FALSE(fs::exists(home / ".u2net" / "u2net.onnx"));

  // Source run: the persistent folder.
  env.set("U2NET_HOME", std::nullopt);
  // The folder beside the executable still exists here, so this also shows that a source run
  // passes it over.
  configure_bundled_model_dirs(false, exe);
  EXPECT_EQ(std::string(std::getenv("U2NET_HOME")), (home / ".u2net").string());
}

TEST(ModelDirs, EphemeralFolders) {
  kelvora::testing::TempDir sys, temp, unpack, keep;
  EnvScope env;
  // Set after the folders are made: with the temporary folder moved to sys, keep no longer lies
  // below it and can stand for a lasting place.
  env.set("TMPDIR", sys.path().string());
  env.set("TEMP", temp.path().string());
  env.set("TMP", std::string(""));
  fs::create_directories(keep / "real");
  // The two links cross over: link-out sits in TEMP but leads to keep/real, link-in sits in keep
  // but leads to TEMP. Judging by spelling alone would get both wrong.
  fs::create_symlink(keep / "real", temp / "link-out");
  fs::create_symlink(temp.path(), keep / "link-in");
  struct Case {
    const char* what;
    fs::path path;
    bool ephemeral;
  };
  // Several paths, such as temp/a/b and keep/link-in/m, don't exist, so the answer can't depend on
  // the whole path being there. The row with "x" appended shares every character of TEMP but is a
  // sibling, so whole path components must match.
  const Case cases[] = {
      {"the system temporary folder itself", sys.path(), true},
      {"below TEMP", temp / "a" / "b", true},
      {"below the unpack folder", unpack / "m", true},
      {"a kept folder", keep / "m", false},
      {"a name that only starts like TEMP", fs::path(temp.path().string() + "x"), false},
      {"a link out of TEMP is resolved", temp / "link-out", false},
      {"a link into TEMP is resolved", keep / "link-in" / "m", true},
      {"a relative path is made absolute", fs::relative(temp / "r", fs::current_path()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_ephemeral_dir(c.path, unpack.path()), c.ephemeral);
  }
}

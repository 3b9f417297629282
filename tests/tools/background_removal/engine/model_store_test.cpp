/*
 * Checks which download addresses a model gets and in what order, when a file on disk counts as
 * ready, where the model folder lies, and the texts shown for sizes, speeds and sources. Stores
 * are built from a ModelStoreSetup that setup_for fills, with a map standing in for the process
 * environment. The file tests write bytes into a temporary folder first, then ask is_model_ready
 * and read_verified_model, which must agree. The folder test changes the real process environment
 * instead and puts it back at its end.
 */
#include "tools/background_removal/engine/model_store.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <limits>

#include "core/digest.hpp"
#include "tools/background_removal/engine/model_dirs.hpp"
#include "support/temp_dir.hpp"

using namespace kelvora;
using namespace kelvora::services;
using namespace kelvora::background_removal;
using kelvora::testing::read_file_text;
using kelvora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// The content depends on n and seed alone, so a digest computed from the string in a test also
// fits the file written from it.
std::string bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 2654435761u + seed) >> 13);
  return s;
}

// The stream is a temporary, so it is flushed and closed at the end of the statement and a store
// can read the whole file right after. Opening for output truncates an existing file, and binary
// mode keeps the bytes as they are.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

using Environment = std::map<std::string, std::string>;

ModelStoreSetup setup_for(const fs::path& dir, ModelTable models, Environment env = {}) {
  ModelStoreSetup setup;
  setup.model_dir = dir;
  setup.models = std::move(models);
  setup.packaged = false;
  // The closure owns the map, so lookups stay valid after this function has returned. A name that
  // is not in the map reads as unset (nullopt), which differs from a variable set to blanks.
  setup.environment = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return setup;
}

}  // namespace

TEST(ModelStore, TheU2netEntryAndItsSources) {
  const ModelEntry& e = default_models().at("u2net");
  EXPECT_EQ(e.fname, "u2net.onnx");
  EXPECT_EQ(e.size, 175997641u);
  EXPECT_EQ(e.md5, "60024c5c889badc19c04ad937298a77b");
  // Only the publisher's address is known; the mirror and proxy slots are blank settings.
  EXPECT_EQ(e.sources, std::vector<std::string>{"https://github.com/danielgatis/rembg/releases/download/v0.0.0/u2net.onnx"});
  const ModelSourceSettings all{"https://hub/m.onnx", "https://p1/", "https://p2/", "https://rel/u2net.onnx"};
  EXPECT_EQ(background_removal::builtin_sources(all), (std::vector<std::string>{"https://hub/m.onnx", "https://p1/https://rel/u2net.onnx",
                                                            "https://p2/https://rel/u2net.onnx",
                                                            "https://rel/u2net.onnx"}));
}

TEST(ModelStore, SourcesFromTheTableAndTheEnvironment) {
  const std::vector<std::string> builtins = {"https://b1/m", "https://b2/m", "https://b3/m", "https://b4/m"};
  struct Case {
    const char* what;
    Environment env;
    bool packaged;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"built-ins only", {}, false, builtins},
      {"the same https address twice and one ftp item",
       {{"KLVR_U2NET_SOURCES", " https://x/m ,;https://x/m;\t ftp://f/m , "}},
       false,
       {"https://x/m", "https://x/m", "https://b1/m", "https://b2/m", "https://b3/m", "https://b4/m"}},
      {"an extra equal to a built-in is dropped, the built-in keeps its place",
       {{"KLVR_U2NET_SOURCES", "https://b3/m http://h/m"}},
       false,
       {"http://h/m", "https://b1/m", "https://b2/m", "https://b3/m", "https://b4/m"}},
      {"blanks fall through to KLVR_MODEL_SOURCES",
       {{"KLVR_U2NET_SOURCES", "  \t "}, {"KLVR_MODEL_SOURCES", "https://y/m"}},
       false,
       {"https://y/m", "https://b1/m", "https://b2/m", "https://b3/m", "https://b4/m"}},
      {"the first set variable wins",
       {{"KLVR_U2NET_SOURCES", "https://u/m"}, {"KLVR_MODEL_SOURCES", "https://y/m"}},
       false,
       {"https://u/m", "https://b1/m", "https://b2/m", "https://b3/m", "https://b4/m"}},
      {"case as written", {{"KLVR_U2NET_SOURCES", "HTTPS://u/m"}}, false, builtins},
      {"packaged build: https only",
       {{"KLVR_U2NET_SOURCES", "http://h/m,https://s/m"}},
       true,
       {"https://s/m", "https://b1/m", "https://b2/m", "https://b3/m", "https://b4/m"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto setup = setup_for(dir.path(), {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx", .sources = builtins}}}, c.env);
    // Overrides the false that setup_for sets; it must happen before the setup is moved into the
    // store.
    setup.packaged = c.packaged;
    const ModelStore store(std::move(setup));
    // The blanks around the key are deliberate: the lookup has to find the entry without them.
    EXPECT_EQ(store.sources_for(" u2net "), c.expected);
    // With false as second argument the environment is left out, so the built-ins come back
    // unchanged in every case.
    EXPECT_EQ(store.sources_for("u2net", false), builtins);
  }
}

TEST(ModelStore, ReadinessHashesOnlyPlausibleFilesAndNeverTrustsTheRecord) {
  TempDir dir;
  const std::string model = bytes(1024, 1);
  const std::string short_by_one = model.substr(0, 1017);  // int(1024 * 0.995) = 1018 bytes is the least
  std::string changed = model;
  // One flipped bit keeps the size at 1024, so the size test passes and only the digest can tell
  // the files apart.
  changed[500] ^= 1;

  struct Case {
    const char* what;
    std::optional<std::string> file;  // nothing: no file
    std::string md5;                  // the entry's digest
    bool stale_record;                // a record of an earlier success lies beside the file
    bool ready;
  };
  const Case cases[] = {
      {"the model", model, digest::md5_hex(model), false, true},
      {"no file", std::nullopt, digest::md5_hex(model), false, false},
      // The entry's digest is the short file's own: only a size test before hashing refuses it.
      {"one byte below 99.5 %: not hashed", short_by_one, digest::md5_hex(short_by_one), false, false},
      {"at 99.5 % and matching", model.substr(0, 1018), digest::md5_hex(model.substr(0, 1018)), false, true},
      {"one byte changed", changed, digest::md5_hex(model), false, false},
      {"a stale record never makes ready", changed, digest::md5_hex(model), true, false},
      {"no digest: the size decides", model, "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty folder; otherwise the record written by an earlier success
    // would still be there when a later case expects none.
    fs::remove_all(dir / "m");
    fs::create_directories(dir / "m");
    const fs::path path = dir / "m" / "u2net.onnx";
    const fs::path record = dir / "m" / "u2net.onnx.verify.json";
    if (c.file) write(path, *c.file);
    if (c.stale_record) {
      // This record agrees with the entry's digest and with the changed file's size of 1024, so a
      // store that relied on those two fields would wrongly answer ready.
      nlohmann::ordered_json j{{"md5", digest::md5_hex(model)}, {"size", 1024}, {"mtime", 1.0}};
      write(record, j.dump());
    }
    // The entry's size stays 1024 in all cases, also for the shorter files: 1024 * 0.995 = 1018.88
    // is cut to 1018, so 1018 bytes go on to the digest and 1017 do not.
    const ModelStore store(setup_for(dir / "m", {{"u2net", ModelEntry{.fname = "u2net.onnx", .size = 1024, .md5 = c.md5}}}));
    EXPECT_EQ(store.is_model_ready("u2net"), c.ready);
    // A record is expected only where a digest was really compared. The case without a digest is
    // ready too, but goes to the branch below, which requires that no record was written.
    if (c.ready && !c.md5.empty()) {
      // The record of the success: md5, size, mtime in this order, compact.
      const auto j = nlohmann::ordered_json::parse(read_file_text(record));
      ASSERT_EQ(j.size(), 3u);
      // ordered_json keeps the keys in the order of the file, so begin() is the key that was
      // written first.
      EXPECT_EQ(j.begin().key(), "md5");
      EXPECT_EQ(j["md5"], c.md5);
      EXPECT_EQ(j["size"], c.file->size());
      EXPECT_TRUE(j["mtime"].is_number_float());
      EXPECT_EQ(read_file_text(record).find('\n'), std::string::npos);
    } else if (!c.stale_record) {
      EXPECT_FALSE(fs::exists(record));
    }
    // What the engine loads is checked on the very bytes it reads.
    EXPECT_EQ(store.read_verified_model("u2net").has_value(), c.ready);
  }
}

// The md5 and size fit the file in both runs, so the sha256 alone decides, both for readiness and
// for the verified read.
TEST(ModelStore, ASecondDigestIsCheckedWhenSet) {
  TempDir dir;
  const std::string model = bytes(2048, 2);
  write(dir / "m.onnx", model);
  const std::string sha = digest::sha256_hex(std::string_view(model));
  for (const auto& [sha256, ready] : std::vector<std::pair<std::string, bool>>{{sha, true}, {std::string(64, '0'), false}}) {
    const ModelStore store(setup_for(
        dir.path(), {{"m", ModelEntry{.fname = "m.onnx", .size = 2048, .md5 = digest::md5_hex(model), .sha256 = sha256}}}));
    EXPECT_EQ(store.is_model_ready("m"), ready);
    EXPECT_EQ(store.read_verified_model("m").has_value(), ready);
  }
}

// U2NET_HOME points below TMPDIR here, so resolve_model_dir has to pass over it and fall back to
// ".u2net" under XDG_DATA_HOME.
TEST(ModelStore, AnEphemeralU2netHomeIsNotTheModelFolder) {
  TempDir tmp, data;
  const char* keys[] = {"U2NET_HOME", "XDG_DATA_HOME", "TMPDIR"};
  std::map<std::string, std::optional<std::string>> saved;
  // The values are copied into strings because a later setenv may invalidate the pointer getenv
  // returned. Nullopt marks a variable that was not set at all.
  for (const char* k : keys) saved[k] = std::getenv(k) ? std::optional<std::string>(std::getenv(k)) : std::nullopt;
  setenv("TMPDIR", tmp.path().c_str(), 1);
  setenv("U2NET_HOME", (tmp / "models").c_str(), 1);
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  const ModelStore store(setup_for(resolve_model_dir(false), default_models()));
  EXPECT_EQ(store.model_path("u2net"), data / ".u2net" / "u2net.onnx");
  // An unknown key gives an empty path, not the bare model folder.
  EXPECT_EQ(store.model_path("missing"), fs::path());
  // Variables that were unset before are removed again instead of being left empty. The checks
  // above are EXPECTs, which do not leave the test on failure, so this line is still reached.
  for (const auto& [k, v] : saved) v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
}

// The label rounds to whole megabytes while human_size keeps one decimal: 175997641 / 1048576 is
// about 167.84, hence "168 MB" and "167.8 MB". A whole value drops the decimal, as 81920 / 1024 =
// 80 gives "80 KB". Zero is a valid size, "0 B", but as a speed it shows "-". source_label keeps
// the host with its port, and returns text without slashes unchanged.
TEST(ModelStore, Texts) {
  // NaN compares false with every number, so a plain "<= 0" test would let it through; that is why
  // it has cases of its own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string got, expected;
  };
  // The size label comes from the table's entry, so no model file has to exist for it.
  const ModelStore store(setup_for("/nonexistent", default_models()));
  const Case cases[] = {
      {store.model_size_label("u2net"), "168 MB"},
      {store.model_size_label("missing"), "未知"},
      {background_removal::human_size(175997641), "167.8 MB"},
      {background_removal::human_size(0), "0 B"},
      {background_removal::human_size(81920), "80 KB"},
      {background_removal::human_size(nan), "-"},
      {background_removal::human_speed(0), "-"},
      {background_removal::human_speed(-5), "-"},
      {background_removal::human_speed(nan), "-"},
      {background_removal::human_speed(1023), "1023 B/s"},
      {background_removal::human_speed(81920), "80 KB/s"},
      {background_removal::human_speed(1.5 * 1048576), "1.5 MB/s"},
      {background_removal::source_label("https://127.0.0.1:8443/a/b"), "127.0.0.1:8443"},
      {background_removal::source_label("https://host"), "host"},
      {background_removal::source_label("no-slashes"), "no-slashes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

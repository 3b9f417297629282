/*
 * Keeps the font library: display names with their files, the chosen family, and a cache of loaded
 * fonts by family and size. scan_locked builds the list from the platform's known fonts and the
 * font folders, and load_font_config_locked then takes the family from the saved settings or picks
 * a default. A mutex guards this state; methods ending in _locked do not lock and expect the
 * caller to hold it. Import and removal change the font folder first, then drop the remembered
 * scan and loaded fonts and scan again.
 */
#include "services/fonts/font_manager.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>
#include <set>

#include "core/digest.hpp"
#include "core/json_file.hpp"
#include "platform/files/atomic_file.hpp"
#include "services/settings/data_paths.hpp"
#include "services/logging/service_console.hpp"
#include "services/logging/silent_failures.hpp"
#include "services/settings/setting_notices.hpp"
#include "services/settings/user_config.hpp"

namespace kelvora::services {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kImportContext = "src/services/fonts/font_manager.cpp:import_font";

#if defined(_WIN32) || defined(__APPLE__)
// Decides two things: whether path_key folds case, and whether the scan accepts an extension
// written in capitals.
constexpr bool kCaseInsensitiveFs = true;
#else
constexpr bool kCaseInsensitiveFs = false;
#endif

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged.
std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Works on the path's text, so the file need not exist and symbolic links are not followed. When
// no absolute path can be made, the input is normalised as it stands.
fs::path normal_abs(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) a = p;
  return a.lexically_normal();
}

// Path text for comparison: trailing separators dropped, case folded where the
// file system ignores case.
std::string path_key(const fs::path& p) {
  std::string s = normal_abs(p).string();
  while (s.size() > 1 && (s.back() == '/' || s.back() == '\\')) s.pop_back();
  return kCaseInsensitiveFs ? lower_ascii(s) : s;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_key(a) == path_key(b); }

// True for the folder itself as well. The prefix must end at a separator: for the folder
// /a/custom, /a/custom/x.ttf is inside and /a/custom2/x.ttf is not.
bool path_inside(const fs::path& p, const fs::path& dir) {
  std::string pk = path_key(p), dk = path_key(dir);
  if (pk == dk) return true;
  if (pk.size() <= dk.size() || pk.compare(0, dk.size(), dk) != 0) return false;
  char sep = pk[dk.size()];
  // path_key leaves a trailing slash only on the root "/", where the next character already
  // belongs to a name.
  return sep == '/' || sep == '\\' || dk.back() == '/';
}

std::string trim_blank(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

void erase_all(std::string& s, const std::string& what) {
  // Each search starts again at the front, so a match formed by a removal goes too. what must not
  // be empty: an empty text is found at 0 forever.
  for (size_t pos; (pos = s.find(what)) != std::string::npos;) s.erase(pos, what.size());
}

// nullopt means the digest could not be made; import_font takes that as no match.
std::optional<std::string> sha256_of(const fs::path& file) {
  digest::FileDigestRequest request;
  request.md5 = false;
  request.sha256 = true;
  auto d = digest::digest_file(file, request);
  if (!d.ok) return std::nullopt;
  return d.sha256;
}

// scan_locked only compares these counts for equality, so their unit and epoch do not matter. 0
// stands for a time that cannot be read.
long long mtime_of(const fs::path& dir) {
  std::error_code ec;
  auto t = fs::last_write_time(dir, ec);
  if (ec) return 0;
  return static_cast<long long>(t.time_since_epoch().count());
}

// The stem of an imported file with characters that no file system takes
// replaced, blanks and dots trimmed.
std::string sanitize_stem(const std::string& stem) {
  constexpr std::string_view bad = "\\/:*?\"<>|\r\n\t";
  std::string out;
  bool in_run = false;
  for (char c : stem) {
    if (bad.find(c) != std::string::npos) {
      // A run of bad characters gives a single underscore: "a?*b" becomes "a_b".
      if (!in_run) out += '_';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  size_t b = out.find_first_not_of(" .");
  // Nothing but blanks and dots is left, as for the stem "...", and the file still needs a name.
  if (b == std::string::npos) return "imported_font";
  size_t e = out.find_last_not_of(" .");
  return out.substr(b, e - b + 1);
}

// Used in packaged builds when get_app_data_dir throws; other builds do not call it, hence
// maybe_unused.
[[maybe_unused]] fs::path default_app_data_dir() {
#ifdef _WIN32
  const char* appdata = std::getenv("APPDATA");
  fs::path base = (appdata && *appdata) ? fs::path(appdata) : fs::path(std::getenv("USERPROFILE") ? std::getenv("USERPROFILE") : ".");
  return base / "Kelvora";
#else
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".kelvora";
#endif
}

}  // namespace

std::string current_platform_name() {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#elif defined(__linux__)
  return "Linux";
#else
  return "Unknown";
#endif
}

// These are candidates: scan_locked lists only those whose file exists. An unknown platform gives
// an empty list and leaves the library to the font folders.
std::vector<SystemFont> font_families(const std::string& platform) {
  if (platform == "Windows")
    return {{"微软雅黑", "C:/Windows/Fonts/msyh.ttc"},
            {"黑体", "C:/Windows/Fonts/simhei.ttf"},
            {"宋体", "C:/Windows/Fonts/simsun.ttc"},
            {"楷体", "C:/Windows/Fonts/simkai.ttf"}};
  if (platform == "Darwin")
    return {{"Helvetica", "/System/Library/Fonts/Helvetica.ttc"},
            {"Arial", "/System/Library/Fonts/Arial.ttf"},
            {"Times", "/System/Library/Fonts/Times.ttc"},
            {"Courier", "/System/Library/Fonts/Courier.ttc"},
            {"PingFang SC", "/System/Library/Fonts/PingFang.ttc"}};
  if (platform == "Linux")
    return {{"DejaVu Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
            {"Liberation Sans", "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf"},
            {"Ubuntu", "/usr/share/fonts/truetype/ubuntu/Ubuntu-Regular.ttf"},
            {"Noto Sans CJK", "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc"}};
  return {};
}

// set_default_font_locked looks these names up in the library, so they must match the names in
// font_families exactly. A platform other than Windows and Darwin gets the last list.
std::vector<std::string> preferred_default_families(const std::string& platform) {
  if (platform == "Windows") return {"微软雅黑", "黑体", "宋体", "楷体"};
  if (platform == "Darwin") return {"PingFang SC", "Helvetica", "Arial"};
  return {"Noto Sans CJK", "DejaVu Sans", "Liberation Sans"};
}

// ---------------------------------------------------------------------------

namespace {
std::shared_ptr<FontSettingsStore>& default_store_slot() {
  static std::shared_ptr<FontSettingsStore> store;
  return store;
}
}  // namespace

namespace {
// The user settings file of the application as the library's store.
class UserConfigStore final : public FontSettingsStore {
 public:
  json load() override { return get_embedded_config_manager().load_user_config(); }
  bool save(const json& doc, std::string* error) override {
    if (get_embedded_config_manager().save_user_config(doc)) return true;
    if (error) *error = "无法写入用户配置文件";
    return false;
  }
  fs::path path() const override { return get_embedded_config_manager().get_user_config_path().value_or(fs::path()); }
};
}  // namespace

FontManager& FontManager::instance() {
  // Initialisation of a local static runs once even when threads arrive together, so they all get
  // the same manager.
  static FontManager* manager = [] {
    FontManagerOptions o;
    o.settings = default_store_slot() ? default_store_slot() : std::make_shared<UserConfigStore>();
    o.silent_failure = [](const std::string& context, const std::string& kind, const std::string& text) {
      log_silent_failure(Failure{kind, text, {}}, context);
    };
    return new FontManager(std::move(o));  // lives until the process ends
  }();
  return *manager;
}

// Fills in options left unset and keeps what the caller gave. The order matters: root_dir is
// settled before fallback_font is built on it, and working_dir before a relative config_file is.
FontManager::FontManager(FontManagerOptions options) : opt_(std::move(options)) {
  if (opt_.root_dir.empty()) opt_.root_dir = program_root_dir();
  if (opt_.working_dir.empty()) {
    std::error_code ec;
    opt_.working_dir = fs::current_path(ec);
  }
  // A list that is set but empty is kept and gives a library without system fonts, while an empty
  // preferred_families is replaced by the platform's defaults.
  if (!opt_.system_fonts) opt_.system_fonts = font_families(opt_.platform);
  if (opt_.preferred_families.empty()) opt_.preferred_families = preferred_default_families(opt_.platform);
  if (opt_.fallback_font.empty()) opt_.fallback_font = opt_.root_dir / kFallbackFontFile;
  if (opt_.config_file.is_relative()) opt_.config_file = opt_.working_dir / opt_.config_file;
}

FontManager::~FontManager() = default;

std::optional<fs::path> FontManager::resource_dir(const std::string& relative) {
  try {
    // The first folder that exists wins: the unpack folder, then the working folder, then the
    // program root.
    std::vector<fs::path> candidates;
    if (opt_.unpack_dir) candidates.push_back(*opt_.unpack_dir / relative);
    candidates.push_back(normal_abs(opt_.working_dir / relative));
    candidates.push_back(opt_.root_dir / relative);
    for (const auto& c : candidates) {
      std::error_code ec;
      if (fs::is_directory(c, ec)) return c;
    }
  } catch (const std::exception& e) {
    console_print("获取资源路径失败 " + relative + ": " + e.what());
  }
  return std::nullopt;
}

// With create false the path comes back whether or not the folder exists, so font_dirs checks that
// itself. nullopt means the path could not be worked out or the folder could not be created.
std::optional<fs::path> FontManager::user_font_dir_locked(bool create) {
  try {
    fs::path dir;
    if (opt_.user_font_dir) {
      dir = *opt_.user_font_dir;
    } else {
#ifdef KELVORA_PACKAGED
      try {
        dir = get_app_data_dir() / "fonts" / "custom";
      } catch (const std::exception&) {
        dir = default_app_data_dir() / "fonts" / "custom";
      }
#else
      dir = opt_.root_dir / "ziyuan_wenjian" / "fonts" / "custom";
#endif
    }
    if (create) fs::create_directories(dir);
    return dir;
  } catch (const std::exception& e) {
    console_print(std::string("获取用户字体目录失败: ") + e.what());
    return std::nullopt;
  }
}

std::optional<fs::path> FontManager::get_user_font_dir(bool create) {
  std::lock_guard lk(mu_);
  return user_font_dir_locked(create);
}

// Decides by path alone, so it also answers for a file already deleted. A failure gives false,
// which makes remove_font refuse the file rather than delete it.
bool FontManager::is_user_font_locked(const fs::path& path) {
  try {
    if (path.empty()) return false;
    auto dir = user_font_dir_locked(false);
    if (!dir) return false;
    return path_inside(path, *dir);
  } catch (...) {
    return false;
  }
}

bool FontManager::is_user_font(const fs::path& path) {
  std::lock_guard lk(mu_);
  return is_user_font_locked(path);
}

// The order is a priority: in scan_locked the first file with a display name keeps it. The user's
// folder comes last, unless a folder from CUSTOM_FONT_DIRS is the same one.
std::vector<fs::path> FontManager::font_dirs() {
  std::vector<fs::path> out;
  auto add = [&](const fs::path& p) {
    for (const auto& o : out)
      if (normal_abs(o).string() == normal_abs(p).string()) return;
    out.push_back(p);
  };
  for (const auto rel : CUSTOM_FONT_DIRS)
    if (auto d = resource_dir(std::string(rel))) add(*d);
  std::error_code ec;
  if (auto u = user_font_dir_locked(false); u && fs::is_directory(*u, ec)) add(*u);
  return out;
}

std::string FontManager::display_name(const fs::path& file, const fs::path& folder) {
  std::string folder_text = folder.string();
  std::string prefix;
  if (is_user_font_locked(file) || folder_text.find("custom") != std::string::npos)
    prefix = "[CUSTOM] ";
  else if (folder_text.find("chinese") != std::string::npos)
    prefix = "[CN] ";
  else if (folder_text.find("english") != std::string::npos)
    prefix = "[EN] ";
  else
    prefix = "[FONT] ";
  std::string stem = file.stem().string();
  for (const char* s : {"-Regular", "-Bold", "-Light", "_Regular", "_Bold", "_Light"}) erase_all(stem, s);
  return prefix + stem;
}

void FontManager::scan_locked() {
  const auto dirs = font_dirs();
  auto user_dir = user_font_dir_locked(false);
  // What an import killed midway left (its extension keeps it out of the list).
  if (user_dir) platform::remove_abandoned_temporary_files(*user_dir, kImportTempTag, kImportTempSuffix);
  // The signature is the platform, the folders and their modification times. Adding, removing or
  // renaming a file normally changes its folder's time and so leads to a new scan. Abandoned
  // temporary files are removed before the times are read; otherwise that removal would itself
  // make the next signature differ.
  std::vector<std::string> names{opt_.platform};
  std::vector<long long> times;
  for (const auto& d : dirs) {
    names.push_back(d.string());
    times.push_back(mtime_of(d));
  }
  names.push_back(user_dir ? user_dir->string() : "");
  auto signature = std::make_pair(names, times);
  if (last_signature_ && *last_signature_ == signature && last_scan_ && !last_scan_->empty()) {
    library_ = *last_scan_;
    return;
  }

  library_.clear();
  std::error_code ec;
  // System fonts go in first, so they keep their name against a file from a folder, and the first
  // of them is the default when no preferred family is found.
  for (const auto& sf : *opt_.system_fonts)
    if (fs::exists(sf.path, ec)) library_.emplace_back(sf.name, sf.path);

  try {
    for (const auto& dir : dirs) {
      if (!fs::is_directory(dir, ec)) {
        console_print("字体目录不存在: " + dir.string());
        continue;
      }
      console_print("扫描字体目录: " + dir.string());
      // One pass per extension, so among files of a folder that share a display name a .ttf wins
      // over an .otf, and that over a .ttc. Within a pass the order is that of the directory
      // listing, which is unspecified.
      for (const char* pattern : {"*.ttf", "*.otf", "*.ttc"}) {
        // Skips the asterisk: "*.ttf" gives ".ttf". Where case counts, X.TTF is not matched;
        // import_font writes its extension in lower case, so imported files are.
        const std::string ext = pattern + 1;
        std::vector<fs::path> files;
        // A folder that cannot be opened gives no entries. An error while stepping through it
        // throws to the outer catch, which ends the folder scan and keeps the fonts added so far.
        for (const auto& entry : fs::directory_iterator(dir, ec)) {
          std::string e = entry.path().extension().string();
          if (kCaseInsensitiveFs) e = lower_ascii(e);
          std::error_code fe;
          if (e == ext && entry.is_regular_file(fe)) files.push_back(entry.path());
        }
        console_print("在 " + dir.string() + " 中找到 " + std::to_string(files.size()) + " 个 " + pattern + " 文件");
        for (const auto& f : files) {
          try {
            std::string name = display_name(f, dir);
            bool taken = std::any_of(library_.begin(), library_.end(), [&](auto& e) { return e.first == name; });
            if (!taken) {
              library_.emplace_back(name, f.string());
              console_print("添加字体: " + name + " -> " + f.string());
            }
          } catch (const std::exception& e) {
            console_print("扫描字体文件失败 " + f.string() + ": " + e.what());
          }
        }
      }
    }
  } catch (const std::exception& e) {
    console_print(std::string("扫描自定义字体失败: ") + e.what());
  }
  // The placeholder keeps the list from staying empty, so an empty library_ tells callers that a
  // scan is still due. Its file is empty, which get_font, get_toolkit_family and remove_font test
  // before they use it.
  if (library_.empty()) library_.emplace_back(kSystemDefaultFont, "");
  last_signature_ = signature;
  last_scan_ = library_;
}

// The pointer leads into library_ and holds only until the list is next rebuilt. nullptr means an
// unknown name; an empty text means the placeholder.
const std::string* FontManager::file_of_locked(const std::string& name) const {
  for (const auto& [n, f] : library_)
    if (n == name) return &f;
  return nullptr;
}

bool FontManager::has_family_locked(const std::string& name) const { return file_of_locked(name) != nullptr; }

// Loaded fonts go too, because after a change on disk a name may stand for another file. library_
// keeps its old entries until the scan that each caller runs next.
void FontManager::invalidate_locked() {
  last_signature_.reset();
  last_scan_.reset();
  cache_.clear();
}

// A preferred family found in the library replaces even an existing choice. Without one, an
// existing choice stays, and only a missing one becomes the first entry.
void FontManager::set_default_font_locked() {
  for (const auto& p : opt_.preferred_families)
    if (has_family_locked(p)) {
      current_ = p;
      return;
    }
  if (!current_ && !library_.empty()) current_ = library_.front().first;
}

// A saved name that the library lacks is ignored, and an earlier choice then stays. A failed read
// is printed and not passed on, so start-up still ends with a family.
void FontManager::load_font_config_locked() {
  try {
    json doc = json::object();
    if (opt_.settings) {
      doc = opt_.settings->load();
    } else if (fs::exists(opt_.config_file)) {
      JsonRead read = read_json_file(opt_.config_file);
      if (!read) throw std::runtime_error(read.error);
      doc = std::move(read.value);
    }
    if (doc.is_object()) {
      auto it = doc.find("font_family");
      if (it != doc.end() && it->is_string() && has_family_locked(it->get<std::string>()))
        current_ = it->get<std::string>();
    }
  } catch (const std::exception& e) {
    console_print(std::string("加载字体配置失败: ") + e.what());
  }
  if (!current_) set_default_font_locked();
}

// Reads the stored document and changes only font_family, so the other settings in it survive.
// With config_file, a file that cannot be read ends the save before anything is written. Failures
// are printed, not returned: the choice then holds for this run only.
void FontManager::save_font_config_locked() {
  try {
    if (opt_.settings) {
      json doc = opt_.settings->load();
      if (!doc.is_object()) doc = json::object();
      doc["font_family"] = current_ ? json(*current_) : json(nullptr);
      std::string err;
      if (!opt_.settings->save(doc, &err)) throw std::runtime_error(err);
      return;
    }
    json doc = json::object();
    if (fs::exists(opt_.config_file)) {
      JsonRead read = read_json_file(opt_.config_file);
      if (!read) throw std::runtime_error(read.error);
      doc = std::move(read.value);
      if (!doc.is_object()) doc = json::object();
    }
    doc["font_family"] = current_ ? json(*current_) : json(nullptr);
    // A failed save leaves the old file and no temporary file behind.
    errno = 0;
    if (const Status written = platform::write_file_atomically(opt_.config_file, doc.dump(2, ' ', false)); !written) {
      // errno was cleared just before the write, so a value here does not stem from an earlier
      // call.
      report_setting_not_kept("字体设置", opt_.config_file, errno, written.message);
      throw std::runtime_error(written.message);
    }
  } catch (const std::exception& e) {
    console_print(std::string("保存字体配置失败: ") + e.what());
  }
}

// The scan must come first, because a saved family is accepted only when the library already has
// it.
void FontManager::initialize_locked() {
  scan_locked();
  load_font_config_locked();
  initialized_ = true;
}

void FontManager::initialize() {
  std::lock_guard lk(mu_);
  initialize_locked();
}

// Scans without reading the settings, so current_ may still be unset afterwards; get_font_map, by
// contrast, runs the full initialisation.
std::vector<std::string> FontManager::get_available_fonts() {
  std::lock_guard lk(mu_);
  if (library_.empty()) scan_locked();
  std::vector<std::string> out;
  for (const auto& e : library_) out.push_back(e.first);
  return out;
}

std::vector<std::pair<std::string, std::string>> FontManager::get_font_map() {
  std::lock_guard lk(mu_);
  if (library_.empty()) initialize_locked();
  return library_;
}

std::string FontManager::get_current_font_family() {
  std::lock_guard lk(mu_);
  if (!current_) initialize_locked();
  return current_.value_or(kSystemDefaultFont);
}

// No name means picking the default again. An unknown name returns false before anything is saved.
// True says that the choice was taken, not that it reached the settings file.
bool FontManager::set_font_family(const std::optional<std::string>& name) {
  std::lock_guard lk(mu_);
  if (!initialized_) initialize_locked();
  if (!name) {
    set_default_font_locked();
  } else if (has_family_locked(*name)) {
    current_ = *name;
  } else {
    return false;
  }
  cache_.clear();
  save_font_config_locked();
  return true;
}

TextFontPtr FontManager::fallback_font_locked(int size) {
  std::string err;
  return TextFont::load(opt_.fallback_font, size, &err);
}

TextFontPtr FontManager::get_font(int size) {
  std::lock_guard lk(mu_);
  // After this current_ has a value: the scan leaves at least one entry, and the default falls
  // back on the first. The dereference below relies on it.
  if (!current_) initialize_locked();
  auto key = std::make_pair(*current_, size);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  TextFontPtr font;
  const std::string* file = file_of_locked(*current_);
  if (file && !file->empty()) {
    std::string err;
    font = TextFont::load(*file, size, &err);
    if (!font) console_print("加载字体失败 " + *file + ": " + err);
  }
  if (!font) font = fallback_font_locked(size);
  // A fallback is stored under the chosen family's key, so a file that failed to load is not tried
  // again at this size until the cache is cleared. When the fallback fails too, the null pointer
  // is remembered and returned in the same way.
  cache_[key] = font;
  return font;
}

std::optional<std::string> FontManager::get_toolkit_family() {
  fs::path file;
  {
    std::lock_guard lk(mu_);
    if (!current_) initialize_locked();
    const std::string* f = file_of_locked(*current_);
    std::error_code ec;
    if (!f || f->empty() || !fs::exists(*f, ec)) return std::nullopt;
    // Copied because f leads into library_, which another thread may rebuild once the lock is
    // released. Loading and registering below then run without holding up other callers.
    file = *f;
  }
  std::string err;
  // The font is loaded only for its family name, so the size has no bearing on the result.
  auto font = TextFont::load(file, 12, &err);
  if (!font || font->family_name().empty()) return std::nullopt;
  // Files outside the system's font folders are unknown to fontconfig, and
  // through it to the toolkit, until they are added to its configuration.
  // Never destroyed: a render on a worker may still ask at a program's exit.
  static auto* reg_mu = new std::mutex;
  static auto* registered = new std::set<std::string>;
  std::lock_guard lk(*reg_mu);
  // insert reports true only the first time a path is seen, so a file is added to fontconfig once
  // per process, whichever manager asks. The lock also keeps these additions one at a time.
  if (registered->insert(path_key(file)).second)
    FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(file.c_str()));
  return font->family_name();
}

void FontManager::clear_cache() {
  std::lock_guard lk(mu_);
  cache_.clear();
}

// Dropping the signature forces a real scan even when the folder times are unchanged. The current
// family and the loaded fonts stay as they are.
std::vector<std::string> FontManager::refresh_fonts() {
  std::lock_guard lk(mu_);
  library_.clear();
  last_signature_.reset();
  last_scan_.reset();
  scan_locked();
  console_print("字体刷新完成，共找到 " + std::to_string(library_.size()) + " 个字体");
  std::vector<std::string> out;
  for (const auto& e : library_) out.push_back(e.first);
  return out;
}

// Counts what the last scan left and does not scan itself, so before the first scan the counts
// rest on an empty list. Names from the font folders carry a tag given by display_name, and that
// tag separates custom from system fonts here.
FontInfo FontManager::get_font_info() {
  std::lock_guard lk(mu_);
  FontInfo info;
  info.total = static_cast<int>(library_.size());
  for (const auto& [name, file] : library_) {
    bool custom = false;
    for (const char* tag : {"[CN]", "[EN]", "[CUSTOM]", "[FONT]"})
      if (name.find(tag) != std::string::npos) custom = true;
    (custom ? info.custom : info.system)++;
  }
  return info;
}

void FontManager::save_font_config() {
  std::lock_guard lk(mu_);
  save_font_config_locked();
}

// Goes by the user's folder, not by the "[CUSTOM]" tag, which display_name also gives to files in
// other folders with "custom" in their path.
std::vector<ImportedFontEntry> FontManager::get_imported_fonts() {
  std::lock_guard lk(mu_);
  if (library_.empty()) initialize_locked();
  std::vector<ImportedFontEntry> out;
  for (const auto& [name, file] : library_)
    if (!file.empty() && is_user_font_locked(file)) out.push_back({name, file, fs::path(file).filename().string()});
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

// Copies in blocks of 65536 bytes. The last, short read puts the stream in a failed state but
// still delivers its bytes: 70000 bytes are written as 65536 and 4464, then the loop ends. bad()
// afterwards tells a read error from the ordinary end of the file.
Status FontManager::copy_font_bytes(const fs::path& src, std::FILE* out) const {
  std::ifstream in(src, std::ios::binary);
  if (!in) return Status::failure("无法读取字体文件 " + src.string());
  std::vector<char> chunk(1 << 16);
  std::uintmax_t copied = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) break;
    if (std::fwrite(chunk.data(), 1, n, out) != n) return Status::failure("写入字体文件失败");
    copied += n;
    if (opt_.import_copy_progress) opt_.import_copy_progress(copied);
  }
  if (in.bad()) return Status::failure("无法读取字体文件 " + src.string());
  return Status::success();
}

// Simple checks on the path come before loading the font, comparing digests and copying. The lock
// is taken only in short stretches, not around the load, the digests or the copy, so other threads
// can go on using fonts meanwhile. get_imported_fonts takes the lock itself and is therefore
// called without it.
FontImportResult FontManager::import_font(const std::string& path_in) {
  FontImportResult r;
  auto fail = [&](std::string m) {
    r.success = false;
    r.message = std::move(m);
    return r;
  };
  try {
    std::string text = trim_blank(path_in);
    // Takes off double quotes around a path. A text of nothing but quotes becomes empty and is
    // refused next.
    size_t b = text.find_first_not_of('"');
    text = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of('"') - b + 1);
    if (text.empty()) return fail("未选择字体文件");
    const fs::path src(text);
    std::error_code ec;
    if (!fs::is_regular_file(src, ec)) return fail("字体文件不存在");
    std::string ext = lower_ascii(src.extension().string());
    if (std::find(SUPPORTED_FONT_EXTENSIONS.begin(), SUPPORTED_FONT_EXTENSIONS.end(), ext) ==
        SUPPORTED_FONT_EXTENSIONS.end())
      return fail("不支持的字体格式：" + (ext.empty() ? std::string("未知") : ext) + "（仅支持 .ttf / .otf / .ttc）");
    std::uintmax_t size = fs::file_size(src, ec);
    // An unknown size does not stop the import: it is reported, the size limit is not applied, and
    // the comparison with earlier imports is skipped, since ec is still set there.
    if (ec) {
      if (opt_.silent_failure) opt_.silent_failure(kImportContext, "OSError", ec.message());
    } else if (size > MAX_FONT_FILE_SIZE) {
      return fail("字体文件过大（超过 " + std::to_string(MAX_FONT_FILE_SIZE / 1048576) + "MB）");
    }
    std::string err;
    if (!TextFont::load_checked(src, 20, &err)) return fail("字体文件无效或已损坏，无法加载");

    // The same font imported before (sizes first, the digest at most once).
    if (!ec) {
      std::optional<std::string> digest;
      for (const auto& entry : get_imported_fonts()) {
        std::error_code se;
        if (fs::file_size(entry.path, se) != size || se) continue;
        if (!digest) {
          digest = sha256_of(src);
          // A source that cannot be digested ends the comparison, and the import goes on as for a
          // new font.
          if (!digest) break;
        }
        auto other = sha256_of(entry.path);
        if (other && *other == *digest) {
          r.success = true;
          r.name = entry.name;
          r.path = entry.path;
          r.message = "该字体已在字库中";
          return r;
        }
      }
    }

    std::optional<fs::path> dir;
    {
      // The folder is created only now, so a file refused by the checks above leaves no empty
      // folder behind.
      std::lock_guard lk(mu_);
      dir = user_font_dir_locked(true);
    }
    if (!dir) return fail("无法创建字体目录");

    const std::string stem = sanitize_stem(src.stem().string());
    fs::path target = *dir / (stem + ext);
    // symlink_status makes a dangling symbolic link count as taken, where a plain exists would
    // follow it and call the name free. With Song.ttf and Song (2).ttf present, the target becomes
    // Song (3).ttf.
    for (int n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
      target = *dir / (stem + " (" + std::to_string(n) + ")" + ext);
    // Tests the finished path whatever sanitize_stem returned: the file must lie directly in the
    // font folder, not above or below it.
    if (!same_path(normal_abs(target).parent_path(), *dir)) return fail("导入失败：目标路径不在字体目录内");

    // The copy goes to a hidden temporary file in the font folder and is
    // renamed into place whole: an import killed midway leaves no font file,
    // only a temporary one that the next scan removes.
    if (const Status copied = platform::write_file_atomically_with(
            target, [&](std::FILE* out) { return copy_font_bytes(src, out); },
            platform::process_temporary_prefix(kImportTempTag), kImportTempSuffix);
        !copied)
      return fail("导入失败：" + copied.message);
    // The source's permissions and time are carried over where possible. Errors go into keep and
    // are not looked at, because the font is already in place.
    std::error_code keep;
    fs::permissions(target, fs::status(src, keep).permissions(), fs::perm_options::replace, keep);
    fs::last_write_time(target, fs::last_write_time(src, keep), keep);

    std::lock_guard lk(mu_);
    invalidate_locked();
    scan_locked();
    // The scan decides the display name, so the new file is found by its path. When another file
    // already holds that display name, the new one is not listed and the result below gives its
    // file name instead.
    for (const auto& [name, file] : library_)
      if (!file.empty() && same_path(file, target)) {
        r.success = true;
        r.name = name;
        r.path = file;
        r.message = "导入成功";
        return r;
      }
    r.success = true;
    r.name = target.filename().string();
    r.path = target.string();
    r.message = "导入成功，但未能在字体列表中定位";
    return r;
  } catch (const std::exception& e) {
    return fail(std::string("导入失败：") + e.what());
  }
}

// The results follow the order of the paths, and a refused font does not stop those after it.
std::vector<FontImportResult> FontManager::import_fonts(const std::vector<std::string>& paths) {
  std::vector<FontImportResult> out;
  for (const auto& p : paths) out.push_back(import_font(p));
  return out;
}

// Holds the lock from the look-up to the new scan, so no other thread can rebuild the list and
// change what the name stands for in between.
FontRemoveResult FontManager::remove_font(const std::string& name) {
  std::lock_guard lk(mu_);
  try {
    if (library_.empty()) initialize_locked();
    const std::string* file = file_of_locked(name);
    if (!file || file->empty()) return {false, "未找到该字体"};
    const fs::path path = *file;
    if (!is_user_font_locked(path)) return {false, "内置字体与系统字体不可删除，仅能删除自己导入的字体"};
    std::error_code ec;
    // A symbolic link is removed itself, never what it points at.
    if (!fs::exists(fs::symlink_status(path, ec))) {
      invalidate_locked();
      scan_locked();
      return {false, "字体文件已不存在，已刷新列表"};
    }
    // Throws when the file cannot be removed, so the catch below answers while the list and the
    // choice are still as they were.
    fs::remove(normal_abs(path));
    invalidate_locked();
    scan_locked();
    // Comes after the scan, so the new default is picked from a list without the deleted file.
    // current_ is reset first, since set_default_font_locked would keep the old name when no
    // preferred family is present.
    if (current_ && *current_ == name) {
      current_.reset();
      set_default_font_locked();
      save_font_config_locked();
    }
    return {true, "已删除字体：" + name};
  } catch (const std::exception& e) {
    return {false, std::string("删除失败：") + e.what()};
  }
}

}  // namespace kelvora::services

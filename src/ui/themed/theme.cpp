/*
 * Holds the current theme, appearance and scaling for one thread and turns theme entries into
 * concrete colours and sizes for widgets. The requested mode is reduced to light or dark by
 * refresh_system_appearance(), and a real change then runs the listeners and recolours the plain
 * Tk widgets registered here. Theme values are looked up in the loaded theme first and in the
 * built-in green one second, and resolve() picks the shade for the appearance shown. Tk's own
 * dialogs are coloured separately by style_toolkit_dialogs(), which uses the appearance at the
 * time of the call and so has to be called again after a switch, while file choosers also recolour
 * themselves each time they are mapped.
 */
#include "ui/themed/theme.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "core/json_file.hpp"
#include "core/numeric.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

namespace {

// The casts to unsigned char matter: std::isspace and std::tolower are undefined for negative
// values, which bytes of UTF-8 text can be where char is signed. " Dark " becomes "dark", and a
// text of blanks only becomes empty.
std::string lower_trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && sp(static_cast<unsigned char>(s[i]))) ++i;
  s.erase(0, i);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The layer's own green default.
const char* kGreenTheme = R"json({
  "format": "kelvora-theme-1",
  "name": "green",
  "Window": {"fg_color": ["#EBEEF1", "#1A1B1E"]},
  "Frame": {"fg_color": ["#DDE2E7", "#26282B"], "top_fg_color": ["#D0D6DC", "#2E3034"],
            "border_color": ["#B9C0C8", "#4A4E55"], "corner_radius": 6, "border_width": 0},
  "Label": {"fg_color": "transparent", "text_color": ["#14171A", "#EEF0F2"], "corner_radius": 0},
  "Button": {"fg_color": ["#2E9E68", "#1F7A4E"], "hover_color": ["#24835A", "#186140"],
             "border_color": ["#3E454C", "#949AA0"], "text_color": ["#FFFFFF", "#F2F4F6"],
             "text_color_disabled": ["#A4ABB2", "#6E747B"], "fg_color_disabled": ["#C5CBD2", "#3A3D42"],
             "corner_radius": 6, "border_width": 0},
  "Slider": {"fg_color": ["#B9C0C8", "#4A4E55"], "progress_color": ["#8D949B", "#A7ADB3"],
             "button_color": ["#2E9E68", "#2E9E68"], "button_hover_color": ["#24835A", "#24835A"],
             "progress_color_disabled": ["#CDD2D8", "#5A5F66"], "button_color_disabled": ["#A4ABB2", "#6E747B"],
             "corner_radius": 1000, "button_corner_radius": 1000, "border_width": 6},
  "Switch": {"fg_color": ["#B9C0C8", "#4A4E55"], "progress_color": ["#2E9E68", "#2E9E68"],
             "button_color": ["#F5F7F9", "#D5DAE0"], "button_hover_color": ["#FFFFFF", "#F2F4F6"],
             "text_color": ["#14171A", "#EEF0F2"], "text_color_disabled": ["#A4ABB2", "#6E747B"],
             "progress_color_disabled": ["#A4ABB2", "#5A5F66"], "button_color_disabled": ["#E3E7EC", "#8D949B"],
             "corner_radius": 1000, "border_width": 3},
  "CheckBox": {"fg_color": ["#2E9E68", "#2E9E68"], "border_color": ["#3E454C", "#949AA0"],
               "hover_color": ["#24835A", "#24835A"], "checkmark_color": ["#F5F7F9", "#E6E8EA"],
               "text_color": ["#14171A", "#EEF0F2"], "text_color_disabled": ["#A4ABB2", "#6E747B"],
               "fg_color_disabled": ["#A4ABB2", "#5A5F66"], "border_color_disabled": ["#C5CBD2", "#3A3D42"],
               "corner_radius": 6, "border_width": 3},
  "RadioButton": {"fg_color": ["#2E9E68", "#2E9E68"], "border_color": ["#3E454C", "#949AA0"],
                  "hover_color": ["#24835A", "#24835A"], "text_color": ["#14171A", "#EEF0F2"],
                  "text_color_disabled": ["#A4ABB2", "#6E747B"], "fg_color_disabled": ["#A4ABB2", "#5A5F66"],
                  "border_color_disabled": ["#C5CBD2", "#3A3D42"], "corner_radius": 1000,
                  "border_width_checked": 6, "border_width_unchecked": 3},
  "OptionMenu": {"fg_color": ["#2E9E68", "#1F7A4E"], "button_color": ["#24835A", "#186140"],
                 "button_hover_color": ["#1C6A48", "#124B31"], "text_color": ["#FFFFFF", "#F2F4F6"],
                 "text_color_disabled": ["#A4ABB2", "#6E747B"], "fg_color_disabled": ["#C5CBD2", "#3A3D42"],
                 "button_color_disabled": ["#B9C0C8", "#45484E"], "corner_radius": 6},
  "ComboBox": {"fg_color": ["#F5F7F9", "#33363A"], "border_color": ["#B9C0C8", "#565B62"],
               "button_color": ["#B9C0C8", "#565B62"], "button_hover_color": ["#8D949B", "#70767D"],
               "text_color": ["#14171A", "#EEF0F2"], "text_color_disabled": ["#A4ABB2", "#6E747B"],
               "fg_color_disabled": ["#E3E7EC", "#2B2D31"], "button_color_disabled": ["#D0D6DC", "#3A3D42"],
               "corner_radius": 6, "border_width": 2},
  "DropdownMenu": {"fg_color": ["#F5F7F9", "#2B2D31"], "hover_color": ["#D5DAE0", "#3E4147"],
                   "text_color": ["#14171A", "#EEF0F2"]},
  "Entry": {"fg_color": ["#F5F7F9", "#33363A"], "border_color": ["#B9C0C8", "#565B62"],
            "text_color": ["#14171A", "#EEF0F2"], "placeholder_text_color": ["#8D949B", "#8D949B"],
            "text_color_disabled": ["#A4ABB2", "#6E747B"], "fg_color_disabled": ["#E3E7EC", "#2B2D31"],
            "corner_radius": 6, "border_width": 2},
  "TextBox": {"fg_color": ["#F5F7F9", "#26282B"], "border_color": ["#B9C0C8", "#565B62"],
              "text_color": ["#14171A", "#EEF0F2"], "scrollbar_button_color": ["#B9C0C8", "#565B62"],
              "scrollbar_button_hover_color": ["#8D949B", "#70767D"], "text_color_disabled": ["#A4ABB2", "#6E747B"],
              "fg_color_disabled": ["#E3E7EC", "#1F2023"], "corner_radius": 6, "border_width": 0},
  "ProgressBar": {"fg_color": ["#B9C0C8", "#4A4E55"], "progress_color": ["#2E9E68", "#2E9E68"],
                  "border_color": ["#8D949B", "#8D949B"], "corner_radius": 1000, "border_width": 0},
  "ScrollableFrame": {"label_fg_color": ["#D0D6DC", "#2E3034"],
                      "scrollbar_button_color": ["#B9C0C8", "#565B62"],
                      "scrollbar_button_hover_color": ["#8D949B", "#70767D"]},
  "Font": {"family": "Noto Sans CJK SC", "size": 13, "weight": "normal"}
})json";

// One option of a plain Tk widget that has to follow the appearance. The Tk pointer is not owned
// and is compared with the current interpreter before it is used; the path may outlive its widget
// until the next switch drops the entry.
struct PlainColor {
  tk::Tk* tk;
  std::string path;
  std::string option;
  Color color;
};

// mode is what was asked for and may be System; shown is what it came to, so it is just light or
// dark. Listener ids come from a counter and are not handed out again after removal, and the map
// runs listeners in the order they were added.
struct ThemeState {
  AppearanceMode mode = AppearanceMode::Light;
  Appearance shown = Appearance::Light;
  nlohmann::json theme = nlohmann::json::parse(kGreenTheme);
  std::string theme_name = "green";
  double scaling = 1.0;
  std::map<int, AppearanceListener> listeners;
  int next_listener = 0;
  std::vector<PlainColor> plain;
};

// Thread-local, so each thread starts with the green theme in light mode. A setting made on
// another thread has no effect on the widgets of the UI thread.
ThemeState& state() {
  static thread_local ThemeState s;
  return s;
}

// A string gives a one-value colour and an array of exactly two strings a pair. Anything else,
// such as a number, null or an array of three, gives transparent rather than an error.
Color color_from_json(const nlohmann::json& v) {
  if (v.is_string()) return Color(v.get<std::string>());
  if (v.is_array() && v.size() == 2 && v[0].is_string() && v[1].is_string())
    return Color(v[0].get<std::string>(), v[1].get<std::string>());
  return Color::transparent();
}

// The fallback works per option, not per section: a theme whose "Button" holds just "fg_color"
// still gets "hover_color" from the green theme. An entry that is present but null counts as found
// and hides the green value. The pointer leads into the theme itself, so it must not be kept
// across a theme change.
const nlohmann::json* lookup(const std::string& kind, const std::string& option) {
  for (const nlohmann::json* t : std::initializer_list<const nlohmann::json*>{&state().theme, &builtin_green_theme()}) {
    auto k = t->find(kind);
    if (k == t->end() || !k->is_object()) continue;
    auto o = k->find(option);
    if (o != k->end()) return &*o;
  }
  return nullptr;
}

// Does nothing when the appearance is unchanged, so listeners run on real switches only. The new
// value is stored before they are called, because they redraw through resolve(), which reads it.
void apply_appearance(Appearance a) {
  auto& s = state();
  if (s.shown == a) return;
  s.shown = a;
  // Copy first: a listener may add or remove listeners.
  std::vector<AppearanceListener> fns;
  // With the copy, a listener removed by an earlier one still runs in this round, and one added
  // now waits for the next switch.
  for (auto& [id, fn] : s.listeners) fns.push_back(fn);
  for (auto& fn : fns) fn();
  std::vector<PlainColor> keep;
  for (auto& p : s.plain) {
    // An entry of another interpreter is dropped without touching its pointer, which may no longer
    // lead to a live object.
    if (p.tk != tk::Tk::current()) continue;
    // Widgets are not unregistered when they are destroyed; this check is where their entries
    // leave the list, and it keeps configure from being sent to a path that is gone.
    if (p.tk->run({"winfo", "exists", p.path}) != "1") continue;
    p.tk->run({p.path, "configure", p.option, resolve(p.color)});
    keep.push_back(p);
  }
  s.plain = std::move(keep);
}

}  // namespace

// A non-empty GTK_THEME decides alone: "Some-Theme:dark" gives true, and "Some-Theme" gives false
// even if the settings file asks for dark. Without it, one matching line in the file is enough,
// and a later "gtk-application-prefer-dark-theme=0" does not take back a dark theme name.
bool desktop_prefers_dark(const DesktopSettings& s) {
  std::string env = lower_trim(s.gtk_theme_env);
  if (!env.empty()) return env.find("dark") != std::string::npos;
  std::istringstream in(s.gtk3_settings_ini);
  std::string line;
  bool dark = false;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Section headers such as "[Settings]", and blank lines, have no "=" and are passed over. Both
    // halves are trimmed and lowered below, so "gtk-theme-name = Some-Dark" matches too.
    if (eq == std::string::npos) continue;
    std::string key = lower_trim(line.substr(0, eq));
    std::string val = lower_trim(line.substr(eq + 1));
    if (key == "gtk-application-prefer-dark-theme" && (val == "1" || val == "true")) dark = true;
    if (key == "gtk-theme-name" && val.find("dark") != std::string::npos) dark = true;
  }
  return dark;
}

// Only gathers the raw texts and leaves the decision to desktop_prefers_dark(), which can
// therefore be run on any input.
DesktopSettings read_desktop_settings() {
  DesktopSettings s;
  if (const char* e = std::getenv("GTK_THEME")) s.gtk_theme_env = e;
  std::filesystem::path dir;
  // An empty variable counts as unset, as it does for HOME below. With neither set, dir stays
  // empty and no file is looked for.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    dir = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    dir = std::filesystem::path(h) / ".config";
  if (!dir.empty()) {
    std::ifstream f(dir / "gtk-3.0" / "settings.ini");
    std::stringstream ss;
    // A file that could not be opened adds nothing, so the text stays empty, which reads as no
    // wish for dark.
    ss << f.rdbuf();
    s.gtk3_settings_ini = ss.str();
  }
  return s;
}

// Case and surrounding blanks don't matter. An unknown word returns false before anything is
// changed, so both the mode and the appearance shown stay as they were.
bool set_appearance_mode(const std::string& mode) {
  std::string m = lower_trim(mode);
  auto& s = state();
  if (m == "light")
    s.mode = AppearanceMode::Light;
  else if (m == "dark")
    s.mode = AppearanceMode::Dark;
  else if (m == "system")
    s.mode = AppearanceMode::System;
  else
    return false;
  refresh_system_appearance();
  return true;
}

// In System mode the desktop settings are read afresh on each call, so a change made there shows
// after the next call. In the other two modes the desktop is not consulted.
void refresh_system_appearance() {
  auto& s = state();
  Appearance a = s.mode == AppearanceMode::Dark ? Appearance::Dark : Appearance::Light;
  if (s.mode == AppearanceMode::System)
    a = desktop_prefers_dark(read_desktop_settings()) ? Appearance::Dark : Appearance::Light;
  apply_appearance(a);
}

AppearanceMode appearance_mode() { return state().mode; }
// This and appearance() report what is shown, so in System mode they give light or dark, while
// appearance_mode() still gives System.
std::string get_appearance_mode() { return state().shown == Appearance::Dark ? "Dark" : "Light"; }
Appearance appearance() { return state().shown; }

// Parsed once and shared by all threads, unlike the state above; that works because it is handed
// out as const.
const nlohmann::json& builtin_green_theme() {
  static const nlohmann::json j = nlohmann::json::parse(kGreenTheme);
  return j;
}

// The checks all come before the state is touched, so a file that fails leaves the current theme
// and its name in place. On success no listener is called: widgets take the new values when they
// next look them up.
Status load_color_theme_file(const std::filesystem::path& file) {
  JsonRead read = read_json_file(file);
  if (read.status == JsonRead::Status::missing || read.status == JsonRead::Status::unreadable ||
      read.status == JsonRead::Status::not_a_file)
    return Status::failure("cannot open colour theme " + file.string());
  if (!read || !read.value.is_object()) return Status::failure("not a JSON colour theme: " + file.string());
  // Capped in size and depth by the reader, so this copy is cheap.
  nlohmann::json j(read.value);
  // Only names that are sections in the green theme must be objects: "Button": "red" is refused,
  // while "name", which is text there, and unknown keys pass. contains() comes first because
  // indexing a const JSON object with a missing key is undefined.
  for (auto& [kind, section] : j.items())
    if (builtin_green_theme().contains(kind) && builtin_green_theme()[kind].is_object() && !section.is_object())
      return Status::failure("colour theme section " + kind + " is not an object: " + file.string());
  state().theme = std::move(j);
  state().theme_name = file.string();
  return Status::success();
}

// The comparison is exact, so "Green" is taken as a file path. For a loaded file the theme name is
// its path.
Status set_default_color_theme(const std::string& name_or_path) {
  if (name_or_path == "green") {
    state().theme = builtin_green_theme();
    state().theme_name = "green";
    return Status::success();
  }
  return load_color_theme_file(name_or_path);
}

const std::string& color_theme_name() { return state().theme_name; }

Color theme_color(const std::string& kind, const std::string& option) {
  const nlohmann::json* v = lookup(kind, option);
  return v ? color_from_json(*v) : Color::transparent();
}

// Only a JSON number counts: "6" in quotes gives the fallback. As lookup() tries the green theme
// too, the fallback is for entries neither theme has or that hold another type.
double theme_number(const std::string& kind, const std::string& option, double fallback) {
  const nlohmann::json* v = lookup(kind, option);
  return v && v->is_number() ? v->get<double>() : fallback;
}

std::string theme_text(const std::string& kind, const std::string& option, const std::string& fallback) {
  const nlohmann::json* v = lookup(kind, option);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

// Both bounds are exclusive, and a factor outside them, or NaN, which fails both comparisons, is
// ignored and the old scaling kept.
void set_widget_scaling(double factor) {
  if (factor > 0.1 && factor < 10) state().scaling = factor;
}
double widget_scaling() { return state().scaling; }
int scaled(double size) {
  // Sizes may come from a theme file: clamped before they become ints.
  constexpr int kLimit = 1 << 20;
  // The half is added away from zero, so both signs round alike: at a scaling of 1.5, 13 gives
  // 19.5 + 0.5 = 20 and -13 gives -20. The limit is 1048576 in either direction.
  return numeric::clamp_to_int(size * state().scaling + (size >= 0 ? 0.5 : -0.5), -kLimit, kLimit);
}

// Transparent comes back as an empty string, so a caller that needs a real colour must supply one,
// for instance from the surface behind it.
std::string resolve(const Color& c) {
  if (c.is_transparent()) return std::string();
  const std::string& shown = c.pick(state().shown);
  // Widgets of this layer come and go (lists refilled, dialogs reopened);
  // their colours stay allocated so a rebuild costs no server round trips.
  if (tk::Tk* t = tk::Tk::current()) t->keep_colour(shown);
  return shown;
}

// The option is set before the entry is stored, so a configure that throws leaves nothing
// registered. Entries are not merged: registering the same path and option twice keeps both, and
// the later colour wins at each switch because they are applied in order.
void register_plain_color(tk::Tk& tk, const std::string& path, const std::string& option, const Color& c) {
  tk.run({path, "configure", option, resolve(c)});
  state().plain.push_back({&tk, path, option, c});
}

namespace {

// The colours Tk's own dialogs are drawn with in one appearance.
struct ToolkitLook {
  // Both looks below are filled by position, so a field added or moved here needs the same change
  // in each of them.
  const char *background, *foreground, *field, *active, *select, *select_text, *disabled, *trough;
};

// Light: Tk's own defaults (what its dialogs always looked like). Dark:
// the layer's dark surfaces, with text that reads on them.
const ToolkitLook& toolkit_look() {
  static constexpr ToolkitLook kLight{"#d9d9d9", "#000000", "#ffffff", "#ececec",
                                      "#4a6984", "#ffffff", "#a3a3a3", "#c3c3c3"};
  static constexpr ToolkitLook kDark{"#26282B", "#EEF0F2", "#33363A", "#3E4147",
                                     "#1F7A4E", "#FFFFFF", "#8D949B", "#4A4E55"};
  return appearance() == Appearance::Dark ? kDark : kLight;
}

// A failed call or an unreadable list counts as no children, so a window that vanishes during the
// walk simply ends that branch. The reply is a Tcl list and must be split as one, since a name
// with blanks arrives in braces.
std::vector<std::string> tk_children(tk::Tk& tk, const std::string& path) {
  auto listed = tk.call({"winfo", "children", path});
  if (!listed) return {};
  auto split = tk.split_list(listed.value());
  return split ? split.value() : std::vector<std::string>{};
}

// The names in a chooser's file list that are not selected, in the list's
// text colour. (Tk paints a name it deselects black whatever the field.)
void colour_file_names(tk::Tk& tk, const std::string& canvas, const std::string& colour) {
  auto items = tk.call({canvas, "find", "withtag", "text"});
  auto split = items ? tk.split_list(items.value()) : Result<std::vector<std::string>>::fail("");
  if (!split) return;
  for (const auto& item : split.value()) {
    auto tags = tk.call({canvas, "gettags", item});
    auto list = tags ? tk.split_list(tags.value()) : Result<std::vector<std::string>>::fail("");
    // Selected names are left alone, since they are drawn on the selection colour and not on the
    // field. An item whose tags can't be read is coloured like an unselected one.
    if (list && std::find(list->begin(), list->end(), "selectionText") != list->end()) continue;
    (void)tk.call({canvas, "itemconfigure", item, "-fill", colour});
  }
}

// A file or folder chooser of Tk's, built now or kept from an earlier use in
// the colours of that time, in the current appearance: its classic parts
// (the window, its menus, the file list, which Tk builds on a fixed white
// field) and the colour the list gives the names it adds from now on.
void colour_file_chooser(tk::Tk& tk, const std::string& dialog) {
  const ToolkitLook& l = toolkit_look();
  std::vector<std::string> todo = {dialog};
  // An explicit stack walks the whole window tree. The order does not matter, because each window
  // is coloured by its own class, and windows of other classes are passed through to reach their
  // children.
  while (!todo.empty()) {
    const std::string path = todo.back();
    todo.pop_back();
    auto cls = tk.call({"winfo", "class", path});
    if (!cls) continue;
    if (cls.value() == "TkFDialog" || cls.value() == "TkChooseDir") {
      (void)tk.call({path, "configure", "-background", l.background});
    } else if (cls.value() == "Menu") {
      (void)tk.call({path, "configure", "-background", l.background, "-foreground", l.foreground,
                     "-activebackground", l.active, "-activeforeground", l.foreground, "-selectcolor",
                     l.foreground});
    } else if (cls.value() == "Canvas") {
      (void)tk.call({path, "configure", "-background", l.field});
      colour_file_names(tk, path, l.foreground);
      // The list holding the canvas (an object of Tk's, a window or two
      // above it) keeps the colour for the names it adds.
      std::string list = path;
      // The last part of the path is cut before each test, so the canvas itself is not tried. For
      // ".a.b.c" the candidates are ".a.b" and then ".a", where the search stops because no dot
      // follows the first.
      do {
        list = list.substr(0, list.rfind('.'));
        auto is_object = tk.call({"info", "object", "isa", "object", list});
        if (is_object && is_object.value() == "1") break;
      } while (list.find('.', 1) != std::string::npos);
      // Fails when no window above was an object; the names already there have been coloured by
      // then, and only the colour for later ones is skipped.
      auto ns = tk.call({"info", "object", "namespace", list});
      if (!ns) continue;
      (void)tk.call({"set", ns.value() + "::fill", l.foreground});
      (void)tk.global_scope().bind(list, "<<ListboxSelect>>", [&tk, path] {
        // Tk repaints the names after it announces the change.
        tk.global_scope().after_idle([&tk, path] {
          // The idle callback runs later, when the chooser may be gone, so the path is checked
          // again. The look is fetched anew too, instead of captured, as the appearance may have
          // changed since the binding was made.
          if (tk.run({"winfo", "exists", path}) == "1") colour_file_names(tk, path, toolkit_look().foreground);
        });
      });
    }
    for (auto& child : tk_children(tk, path)) todo.push_back(std::move(child));
  }
}

}  // namespace

// Results of the Tk calls are dropped on purpose: a style or option that can't be set leaves that
// part in its old colours and the rest still applies.
void style_toolkit_dialogs(tk::Tk& tk) {
  const ToolkitLook& l = toolkit_look();
  (void)tk.call({"ttk::style", "configure", ".", "-background", l.background, "-foreground", l.foreground,
                 "-fieldbackground", l.field, "-selectbackground", l.select, "-selectforeground", l.select_text,
                 "-insertcolor", l.foreground, "-troughcolor", l.trough});
  (void)tk.call({"ttk::style", "map", ".", "-background",
                 tk::Word::list({"disabled", l.background, "active", l.active}), "-foreground",
                 tk::Word::list({"disabled", l.disabled})});
  // The entry kinds carry a white field of their own in Tk's themes, which
  // "." does not reach: the file name was light text on white in the dark.
  for (const char* kind : {"TEntry", "TCombobox", "TSpinbox"})
    (void)tk.call({"ttk::style", "configure", kind, "-fieldbackground", l.field, "-foreground", l.foreground,
                   "-insertcolor", l.foreground});
  (void)tk.call({"ttk::style", "map", "TEntry", "-fieldbackground", tk::Word::list({"readonly", l.background})});
  // Option database entries are read when a widget is created, so they reach dialogs built after
  // this call; choosers that already exist are covered by the map binding further down.
  for (const char* cls : {"TkFDialog", "TkChooseDir", "Dialog"}) {
    const std::string at = std::string("*") + cls;
    // The leading "*" matches at any depth: "*TkFDialog" with "*Menu.background" reaches each menu
    // inside such a dialog, while ".background" sets the dialog window itself. The "interactive"
    // priority ranks above the user's own defaults files.
    for (const auto& [option, value] :
         std::initializer_list<std::pair<const char*, const char*>>{{".background", l.background},
                                                                     {"*Menu.background", l.background},
                                                                     {"*Menu.foreground", l.foreground},
                                                                     {"*Menu.activeBackground", l.active},
                                                                     {"*Menu.activeForeground", l.foreground},
                                                                     {"*Menu.selectColor", l.foreground},
                                                                     {"*Canvas.foreground", l.foreground}})
      (void)tk.call({"option", "add", at + option, value, "interactive"});
  }
  // A chooser is built once and shown again withdrawn and mapped at each
  // use; its list is built on a fixed white field. Each time it is mapped it
  // takes the colours of the appearance of that moment.
  for (const char* cls : {"TkFDialog", "TkChooseDir"}) {
    // Repeated calls find the binding of the first one and leave it, so handlers don't pile up.
    // Nothing is lost by that, as the handler looks up the colours when it runs.
    auto bound = tk.call({"bind", cls, "<Map>"});
    if (bound && !bound.value().empty()) continue;
    (void)tk.global_scope().bind(
        cls, "<Map>",
        [&tk](const tk::Args& a) {
          // The argument is the path of the window just mapped, where the walk starts.
          if (!a.empty()) colour_file_chooser(tk, a[0]);
        },
        {"%W"});
  }
}

// The listener is not called on registration, so the caller applies the current appearance itself.
// Ids start at 1, which leaves 0 free to mean none.
int add_appearance_listener(AppearanceListener fn) {
  int id = ++state().next_listener;
  state().listeners[id] = std::move(fn);
  return id;
}

// An id that is unknown or already removed is ignored, so removing twice does no harm.
void remove_appearance_listener(int id) { state().listeners.erase(id); }

size_t appearance_listener_count() { return state().listeners.size(); }

}  // namespace kelvora::ui::themed

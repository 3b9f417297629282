// The whole application as it looks: every tool page opened from the sidebar,
// in the light and the dark appearance, read back from Tk.
//  - Contrast: every text shown, on every page and in the help dialogs and
//    the feedback form, reaches 4.5:1 against what lies behind it (3:1 for
//    text of 18 px and more). The colours are the ones the screen shows:
//    a canvas text's fill against the topmost filled shape under it (or the
//    canvas background, or the pixels of a picture under it), a plain
//    widget's foreground against its background, colour names resolved by Tk.
//    A disabled control's greyed text is exempt, as it is for the web's rules.
//    The feedback form is the application's own (with the updates side on a
//    closed port), its prompt in its text box.
//  - No enabled button wears the disabled look (the theme's disabled fill,
//    told apart by the eye, or its disabled text colour), and the form's
//    fields stand apart from the form, in both appearances.
//  - A laptop screen of 1366 x 768 (an X server of that size, the window at
//    the size the application picks for it, then maximised): every sidebar
//    entry and every widget of every tool page lies inside the window and
//    inside the parts of the window that hold it, once scrolled into view,
//    and no text runs past the edge of the widget that draws it.
//  - Pictures of every page at 1366 x 768 and 1920 x 1080, light and dark,
//    in the artifacts folder, for a person to look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "services/threads/async_processor.hpp"
#include "support/own_display.hpp"
#include "shell/app_pages_fixture.hpp"
#include "tools/framework/base_module.hpp"
#include "ui/themed/color.hpp"
#include "ui/themed/inputs.hpp"
#include "ui/themed/scrollable.hpp"
#include "ui/themed/theme.hpp"
#include "ui/themed/themed.hpp"

using namespace kelvora;
namespace th = kelvora::ui::themed;

namespace {

const std::vector<std::string>& kPages = kelvora::testing::sidebar_pages();

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool inside(const Rect& o, int slack = 1) const {
    return x >= o.x - slack && y >= o.y - slack && x + w <= o.x + o.w + slack && y + h <= o.y + o.h + slack;
  }
  std::string text() const {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
  }
};

class LookTest : public kelvora::testing::AppPagesTest {
 protected:
  bool viewable(const std::string& path) { return tk().run({"winfo", "viewable", path}) == "1"; }

  Rect rect_of(const std::string& path) {
    return {std::stoi(tk().run({"winfo", "rootx", path})), std::stoi(tk().run({"winfo", "rooty", path})),
            std::stoi(tk().run({"winfo", "width", path})), std::stoi(tk().run({"winfo", "height", path}))};
  }

  std::vector<std::string> children_of(const std::string& path) {
    auto list = tk().split_list(tk().run({"winfo", "children", path}));
    return list ? *list : std::vector<std::string>{};
  }

  // The themed widgets of the window by Tk path.
  void index_themed() {
    themed_.clear();
    std::function<void(th::Widget&)> add = [&](th::Widget& w) {
      themed_[w.path()] = &w;
      for (const auto& c : w.children())
        if (c) add(*c);
    };
    add(window_->root_widget());
  }

  // A themed widget on this Tk path or above it is disabled. (A tool's own
  // widgets need not hang in the window's tree of themed widgets: a text in
  // the theme's disabled text colour is taken as a disabled control's too.)
  bool under_disabled_control(const std::string& path) {
    for (std::string p = path; !p.empty() && p != ".";) {
      auto it = themed_.find(p);
      if (it != themed_.end() && it->second->has_option("state") && it->second->cget("state").text() == "disabled")
        return true;
      const auto dot = p.rfind('.');
      if (dot == std::string::npos || dot == 0) break;
      p = p.substr(0, dot);
    }
    return false;
  }

  bool is_disabled_text(const std::string& colour) {
    auto c = th::to_rgb(colour);
    for (const char* kind : {"Button", "Label", "OptionMenu", "CheckBox", "Switch", "RadioButton"}) {
      auto d = th::to_rgb(th::resolve(th::theme_color(kind, "text_color_disabled")));
      if (c && d && c.value() == d.value()) return true;
    }
    return false;
  }

  int font_pixels(const std::string& font) {
    auto size = tk().call({"font", "actual", font, "-size"});
    if (!size) return 0;
    const int n = std::stoi(size.value());
    return n < 0 ? -n : static_cast<int>(std::lround(n * 96.0 / 72.0));
  }

  static std::string trimmed(const std::string& s) {
    const auto a = s.find_first_not_of(" \t\n");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t\n") - a + 1);
  }

  // One text as shown and what it is read against.
  struct ShownText {
    std::string where;  // widget path (and canvas item)
    std::string text, fg, bg;
    int pixels = 0;
  };

  // What lies behind a canvas text item, as the screen shows it: the topmost
  // filled shape under its centre, else the canvas background; over a
  // picture, the picture's own pixels under the text's box (its corners,
  // edge middles and centre, each a colour the text must read on).
  std::vector<std::string> canvas_background(const std::string& canvas, const std::string& item) {
    auto box = tk().split_list(tk().run({canvas, "bbox", item}));
    if (!box || box->size() != 4) return {};
    const int x1 = std::stoi((*box)[0]), y1 = std::stoi((*box)[1]), x2 = std::stoi((*box)[2]),
              y2 = std::stoi((*box)[3]);
    const int cx = (x1 + x2) / 2, cy = (y1 + y2) / 2;
    auto under = tk().split_list(tk().run({canvas, "find", "overlapping", cx, cy, cx, cy}));
    if (!under) return {};
    auto self = std::find(under->begin(), under->end(), item);
    for (auto it = std::make_reverse_iterator(self); it != under->rend(); ++it) {
      const std::string type = tk().run({canvas, "type", *it});
      if (tk().run({canvas, "itemcget", *it, "-state"}) == "hidden") continue;
      if (type == "bitmap") return {};
      if (type == "image") return picture_under(canvas, *it, x1, y1, x2, y2);
      if (type == "rectangle" || type == "polygon" || type == "oval" || type == "arc") {
        const std::string fill = tk().run({canvas, "itemcget", *it, "-fill"});
        if (!fill.empty()) return {fill};
      }
    }
    return {tk().run({canvas, "cget", "-background"})};
  }

  // Pixels of the picture item `image` under the box (x1, y1)-(x2, y2), as "#rrggbb".
  std::vector<std::string> picture_under(const std::string& canvas, const std::string& image, int x1, int y1, int x2,
                                         int y2) {
    const std::string photo = tk().run({canvas, "itemcget", image, "-image"});
    if (photo.empty() || tk().run({"image", "type", photo}) != "photo") return {};
    auto at = tk().split_list(tk().run({canvas, "bbox", image}));
    if (!at || at->size() != 4) return {};
    const int ix = std::stoi((*at)[0]), iy = std::stoi((*at)[1]);
    const int iw = std::stoi(tk().run({"image", "width", photo})), ih = std::stoi(tk().run({"image", "height", photo}));
    std::vector<std::string> out;
    for (int px : {x1 + 1, (x1 + x2) / 2, x2 - 2})
      for (int py : {y1 + 1, (y1 + y2) / 2, y2 - 2}) {
        const int u = px - ix, v = py - iy;
        if (u < 0 || v < 0 || u >= iw || v >= ih) continue;
        auto rgb = tk().split_list(tk().run({photo, "get", u, v}));
        if (!rgb || rgb->size() < 3) continue;
        char hex[8];
        std::snprintf(hex, sizeof hex, "#%02x%02x%02x", std::stoi((*rgb)[0]), std::stoi((*rgb)[1]),
                      std::stoi((*rgb)[2]));
        out.push_back(hex);
      }
    return out;
  }

  void collect_texts(const std::string& path, std::vector<ShownText>& out) {
    if (!viewable(path)) return;
    const std::string cls = tk().run({"winfo", "class", path});
    if (!under_disabled_control(path)) {
      if (cls == "Canvas") {
        auto items = tk().split_list(tk().run({path, "find", "all"}));
        for (const auto& item : items ? *items : std::vector<std::string>{}) {
          if (tk().run({path, "type", item}) != "text") continue;
          if (tk().run({path, "itemcget", item, "-state"}) == "hidden") continue;
          const std::string text = trimmed(tk().run({path, "itemcget", item, "-text"}));
          const std::string fill = tk().run({path, "itemcget", item, "-fill"});
          if (text.empty() || fill.empty() || is_disabled_text(fill)) continue;
          for (const auto& bg : canvas_background(path, item))
            out.push_back({path + " item " + item, text, fill, bg,
                           font_pixels(tk().run({path, "itemcget", item, "-font"}))});
        }
      } else if (cls == "Label" || cls == "Button" || cls == "Checkbutton" || cls == "Radiobutton" ||
                 cls == "Menubutton" || cls == "Message" || cls == "Entry" || cls == "Text" || cls == "Spinbox") {
        std::string text;
        if (cls == "Entry" || cls == "Spinbox")
          text = tk().run({path, "get"});
        else if (cls == "Text")
          text = tk().run({path, "get", "1.0", "end"});
        else
          text = tk().run({path, "cget", "-text"});
        auto state = tk().call({path, "cget", "-state"});
        const bool off = state && state.value() == "disabled";
        if (!trimmed(text).empty() && !off)
          out.push_back({path, trimmed(text), tk().run({path, "cget", "-foreground"}),
                         tk().run({path, "cget", "-background"}), font_pixels(tk().run({path, "cget", "-font"}))});
      }
    }
    for (const auto& child : children_of(path)) collect_texts(child, out);
  }

  // Every text of the window that does not reach its ratio, one line each.
  std::vector<std::string> contrast_failures(const std::string& page, const std::string& appearance) {
    std::vector<ShownText> texts;
    index_themed();
    collect_texts(".", texts);
    EXPECT_GT(texts.size(), 10u) << page << " " << appearance << ": too few texts found";
    std::vector<std::string> failures;
    std::set<std::string> seen;  // one line per text, its worst background
    for (const auto& t : texts) {
      if (seen.count(t.where)) continue;
      auto fg = th::to_rgb(t.fg);
      auto bg = th::to_rgb(t.bg);
      if (!fg || !bg) {
        failures.push_back(page + " " + appearance + ": " + t.where + " colours unreadable: " + t.fg + " on " + t.bg);
        continue;
      }
      const double ratio = th::contrast_ratio(fg.value(), bg.value());
      const double need = th::required_contrast(t.pixels);
      if (ratio + 1e-9 < need) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.2f:1 (needs %.1f:1 at %d px)", ratio, need, t.pixels);
        failures.push_back(page + " " + appearance + ": " + t.where + " \"" + t.text.substr(0, 40) + "\" " + t.fg +
                           " on " + t.bg + " = " + buf);
        seen.insert(t.where);
      }
    }
    return failures;
  }

  // Scrolls every scrolled view that holds `path` (a themed scrollable
  // frame: a canvas ".c" carrying its content window ".c.content") so that
  // the widget is in the middle of the view, as far as the view goes.
  void scroll_into_view(const std::string& path) {
    const std::string mark = ".c.content";
    for (size_t at = path.rfind(mark); at != std::string::npos; at = at ? path.rfind(mark, at - 1) : std::string::npos) {
      const std::string content = path.substr(0, at + mark.size());
      if (content.size() < path.size() && path[content.size()] != '.') continue;
      const std::string canvas = path.substr(0, at + 2);
      tk().update();
      const Rect v = rect_of(canvas), c = rect_of(content), r = rect_of(path);
      if (c.h <= 0 || c.h <= v.h) continue;
      const int y = r.y - c.y;
      const int top = std::clamp(y - (v.h - r.h) / 2, 0, c.h - v.h);
      tk().run({canvas, "yview", "moveto", std::to_string(double(top) / c.h)});
      if (at == 0) break;
    }
    tk().update();
  }

  // The controls of the window (Tk windows without windows of their own:
  // buttons, labels, sliders, entries...) that do not lie inside the window
  // and every window that holds them, once scrolled into view; and themed
  // widgets whose text or picture runs past their edge.
  void collect_unfit(const std::string& path, const Rect& window, std::vector<std::string>& out) {
    if (!viewable(path)) return;
    const auto children = children_of(path);
    for (const auto& child : children) collect_unfit(child, window, out);
    if (!children.empty() || path == ".") return;
    const std::string cls = tk().run({"winfo", "class", path});
    if (cls == "Toplevel" || cls == "Menu") return;
    scroll_into_view(path);
    ++visited_;
    const Rect r = rect_of(path);
    if (r.w <= 1 || r.h <= 1) return;
    std::string what = cls + " " + path;
    if (auto it = themed_.find(path); it != themed_.end()) what += " \"" + text_of(it->second) + "\"";
    if (cls == "Canvas") {
      auto texts = tk().split_list(tk().run({path, "find", "withtag", "content_text"}));
      if (texts && !texts->empty()) what += " \"" + tk().run({path, "itemcget", texts->front(), "-text"}) + "\"";
    }
    if (!r.inside(window)) out.push_back(what + " at " + r.text() + " outside the window " + window.text());
    // Cut by a window that holds it (a grid cell smaller than the widget,
    // a scrolled view).
    for (std::string p = tk().run({"winfo", "parent", path}); !p.empty() && p != ".";
         p = tk().run({"winfo", "parent", p})) {
      if (tk().run({"winfo", "class", p}) == "Toplevel") break;
      const Rect holder = rect_of(p);
      if (!r.inside(holder)) {
        out.push_back(what + " at " + r.text() + " cut by " + p + " at " + holder.text());
        break;
      }
    }
    // What a themed widget draws (its text and pictures) lies inside it: a
    // widget given less room than its content needs cuts it.
    if (cls == "Canvas") {
      auto items = tk().split_list(tk().run({path, "find", "withtag", "content"}));
      for (const auto& item : items ? *items : std::vector<std::string>{}) {
        auto box = tk().split_list(tk().run({path, "bbox", item}));
        if (!box || box->size() != 4) continue;
        const Rect t{std::stoi((*box)[0]), std::stoi((*box)[1]), std::stoi((*box)[2]) - std::stoi((*box)[0]),
                     std::stoi((*box)[3]) - std::stoi((*box)[1])};
        // Tk's text bbox holds a pixel or two of padding around the glyphs.
        if (!t.inside(Rect{0, 0, r.w, r.h}, 3))
          out.push_back(what + ": its " + tk().run({path, "type", item}) + " at " + t.text() +
                        " runs past its widget " + r.text());
      }
    }
  }

  std::vector<std::string> unfit_widgets(const std::string& where) {
    tk().update();
    index_themed();
    const Rect window = rect_of(".");
    std::vector<std::string> out;
    collect_unfit(".", window, out);
    for (auto& line : out) line = where + ": " + line;
    return out;
  }

  // A colour as the eye compares colours: CIE L*a*b* (D65).
  struct Lab {
    double l, a, b;
  };
  static Lab lab_of(ui::tk::Rgb c) {
    auto linear = [](uint8_t v) {
      const double x = v / 255.0;
      return x <= 0.04045 ? x / 12.92 : std::pow((x + 0.055) / 1.055, 2.4);
    };
    const double r = linear(c.r), g = linear(c.g), b = linear(c.b);
    const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047, y = 0.2126 * r + 0.7152 * g + 0.0722 * b,
                 z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
    auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
    return {116.0 * f(y) - 16.0, 500.0 * (f(x) - f(y)), 200.0 * (f(y) - f(z))};
  }
  static double colour_difference(ui::tk::Rgb p, ui::tk::Rgb q) {
    const Lab a = lab_of(p), b = lab_of(q);
    return std::sqrt((a.l - b.l) * (a.l - b.l) + (a.a - b.a) * (a.a - b.a) + (a.b - b.b) * (a.b - b.b));
  }

  // Every enabled themed button on the screen (the window's and the shown
  // tool's) that wears the colours the theme gives a disabled one, one line
  // each: a filled shape (one that stands apart from what lies behind it)
  // that the eye cannot tell from the disabled fill, or text in the
  // disabled text colour. (A flat entry, with no fill of its own or a faint
  // tint of its surface as in the sidebar, shows itself by its text alone.)
  std::vector<std::string> buttons_looking_disabled(const std::string& where, int* seen) {
    index_themed();
    if (auto tool = std::dynamic_pointer_cast<tools::BaseAlgorithmModule>(window_->current_module())) {
      std::function<void(th::Widget&)> add = [&](th::Widget& w) {
        themed_[w.path()] = &w;
        for (const auto& c : w.children())
          if (c) add(*c);
      };
      for (th::Widget* root : {static_cast<th::Widget*>(tool->design_frame), static_cast<th::Widget*>(tool->function_frame)})
        if (root) add(*root);
    }
    std::vector<std::string> out;
    for (const auto& [path, widget] : themed_) {
      auto* button = dynamic_cast<th::Button*>(widget);
      if (!button || !viewable(path) || under_disabled_control(path)) continue;
      ++*seen;
      std::string fill;
      auto ids = tk().split_list(tk().run({path, "find", "withtag", "box"}));
      for (const auto& id : ids ? ids.value() : std::vector<std::string>{})  // the inner rectangles come last
        if (tk().run({path, "type", id}) == "rectangle") fill = tk().run({path, "itemcget", id, "-fill"});
      const std::string text = tk().run({path, "itemcget", "content_text", "-fill"});
      const std::string behind = tk().run({path, "cget", "-background"});
      auto drawn_text = th::to_rgb(text);
      auto off_text = th::to_rgb(th::resolve(button->cget("text_color_disabled").color()));
      const std::string name = where + ": " + path + " \"" + text_of(button) + "\"";
      if (drawn_text && off_text && drawn_text.value() == off_text.value())
        out.push_back(name + " text in the disabled colour " + text);
      auto drawn_fill = th::to_rgb(fill), under = th::to_rgb(behind);
      if (fill.empty() || !drawn_fill || !under) continue;  // no shape of its own
      if (colour_difference(drawn_fill.value(), under.value()) < kFlatTint) continue;
      const std::string off = th::resolve(button->cget("fg_color_disabled").color());
      auto off_fill = th::to_rgb(off);
      if (!off_fill) continue;
      const double apart = colour_difference(drawn_fill.value(), off_fill.value());
      if (apart < kToldApart) {
        char buf[128];
        std::snprintf(buf, sizeof buf, " fill %s on %s only %.1f from the disabled %s", fill.c_str(), behind.c_str(),
                      apart, off.c_str());
        out.push_back(name + buf);
      }
    }
    return out;
  }
  // Below this difference (CIE76) from what lies behind it, a fill is a
  // tint of its surface, not a shape of its own.
  static constexpr double kFlatTint = 8.0;
  // Two fills this far apart (CIE76) are told apart at a glance, side by
  // side or not; 2.3 is the least difference an eye sees at all.
  static constexpr double kToldApart = 10.0;

  // Opens the feedback form from the sidebar as a user does; fails unless
  // it is the application's own form, its text box holding its prompt.
  void open_feedback_form() {
    click(window_->sidebar_button("btn_feedback"), 20, 10);
    ASSERT_TRUE(pump_until([&] {
      const std::string d = window_->active_dialog();
      return !d.empty() && viewable(d);
    }));
    settle();
    const auto& form = offline_.updates->feedback_widgets();
    ASSERT_NE(form.title.get(), nullptr);
    ASSERT_NE(form.content.get(), nullptr);
    ASSERT_NE(form.contact.get(), nullptr);
    EXPECT_EQ(trimmed(form.content->get()), std::string(services::kFeedbackContentPrompt));
    ASSERT_NE(window_->dialog_button("_feedback_submit_button"), nullptr);
  }

  std::map<std::string, th::Widget*> themed_;
  int visited_ = 0;

  static std::string joined(const std::vector<std::string>& lines, size_t most = 60) {
    std::ostringstream s;
    for (size_t i = 0; i < lines.size() && i < most; ++i) s << "  " << lines[i] << "\n";
    if (lines.size() > most) s << "  ... and " << lines.size() - most << " more\n";
    return s.str();
  }
};

// On the display every GUI test uses.
class ContrastTest : public LookTest {};

// On a laptop screen.
class SmallScreenTest : public LookTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kelvora::testing::start_display_with_screen("1366x768x24"));
    LookTest::SetUp();
  }
};

}  // namespace

TEST_F(ContrastTest, EveryTextOfEveryPageReadsInBothAppearances) {
  start_on_screen();
  std::vector<std::string> failures;
  for (const auto& page : kPages) {
    ASSERT_NO_FATAL_FAILURE(open_page(page));
    set_appearance("浅色");
    for (auto& f : contrast_failures(page, "light")) failures.push_back(f);
    set_appearance("深色");
    for (auto& f : contrast_failures(page, "dark")) failures.push_back(f);
    set_appearance("浅色");
  }
  EXPECT_TRUE(failures.empty()) << failures.size() << " texts below their contrast:\n" << joined(failures);
}

// The dialogs of the sidebar's help entries and the feedback form, each over
// the page it opens on, in both appearances.
TEST_F(ContrastTest, EveryTextOfTheDialogsReadsInBothAppearances) {
  start_on_screen();
  std::vector<std::string> failures;
  for (const char* field : {"btn_usage_notice", "btn_about", "btn_feedback"}) {
    for (const char* appearance : {"浅色", "深色"}) {
      set_appearance(appearance);
      if (std::string(field) == "btn_feedback") {
        ASSERT_NO_FATAL_FAILURE(open_feedback_form());
      } else {
        click(window_->sidebar_button(field), 20, 10);
        ASSERT_TRUE(pump_until([&] {
          const std::string d = window_->active_dialog();
          return !d.empty() && viewable(d);
        })) << field;
        settle();
      }
      for (auto& f : contrast_failures(field, appearance == std::string("浅色") ? "light" : "dark"))
        failures.push_back(f);
      if (std::string(field) == "btn_feedback")
        screenshot(std::string("look_1920x1080_feedback_form_") + (appearance == std::string("浅色") ? "light" : "dark"),
                   window_->active_dialog());
      window_->close_active_dialog();
      ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
    }
  }
  set_appearance("浅色");
  EXPECT_TRUE(failures.empty()) << failures.size() << " texts below their contrast:\n" << joined(failures);
}

// An enabled button never looks like a disabled one, on any page or in the
// feedback form, in either appearance.
TEST_F(ContrastTest, NoEnabledButtonWearsTheDisabledLook) {
  start_on_screen();
  std::vector<std::string> failures;
  int seen = 0;
  for (const auto& page : kPages) {
    ASSERT_NO_FATAL_FAILURE(open_page(page));
    for (const char* appearance : {"浅色", "深色"}) {
      set_appearance(appearance);
      for (auto& f : buttons_looking_disabled(page + " " + appearance, &seen)) failures.push_back(f);
    }
    set_appearance("浅色");
  }
  for (const char* appearance : {"浅色", "深色"}) {
    set_appearance(appearance);
    ASSERT_NO_FATAL_FAILURE(open_feedback_form());
    for (auto& f : buttons_looking_disabled(std::string("feedback form ") + appearance, &seen)) failures.push_back(f);
    window_->close_active_dialog();
    ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
  }
  set_appearance("浅色");
  EXPECT_GT(seen, 40);
  EXPECT_TRUE(failures.empty()) << failures.size() << " enabled buttons look disabled:\n" << joined(failures, 100);
}

// The feedback form's fields (title, text, contact) are seen as fields in
// both appearances: each one's field or its border stands apart from the
// form behind it.
TEST_F(ContrastTest, TheFeedbackFormsFieldsStandOutInBothAppearances) {
  start_on_screen();
  for (const char* appearance : {"浅色", "深色"}) {
    SCOPED_TRACE(appearance);
    set_appearance(appearance);
    ASSERT_NO_FATAL_FAILURE(open_feedback_form());
    const auto& form = offline_.updates->feedback_widgets();
    const std::pair<th::Widget*, std::string> fields[] = {{form.title.get(), form.title->entry_path()},
                                                          {form.content.get(), form.content->text_path()},
                                                          {form.contact.get(), form.contact->entry_path()}};
    for (const auto& [field, inner] : fields) {
      const std::string behind = tk().run({field->path(), "cget", "-background"});
      const std::string fill = tk().run({inner, "cget", "-background"});
      // The box's rectangles: its border's come first, when it has one.
      std::string edge = fill;
      auto ids = tk().split_list(tk().run({field->path(), "find", "withtag", "box"}));
      for (const auto& id : ids ? ids.value() : std::vector<std::string>{})
        if (tk().run({field->path(), "type", id}) == "rectangle") {
          edge = tk().run({field->path(), "itemcget", id, "-fill"});
          break;
        }
      auto under = th::to_rgb(behind), inside = th::to_rgb(fill), border = th::to_rgb(edge);
      ASSERT_TRUE(under && inside && border) << behind << " " << fill << " " << edge;
      const double apart = std::max(colour_difference(inside.value(), under.value()),
                                    colour_difference(border.value(), under.value()));
      EXPECT_GE(apart, kFlatTint) << field->path() << ": field " << fill << ", edge " << edge << " on " << behind;
    }
    window_->close_active_dialog();
    ASSERT_TRUE(pump_until([&] { return window_->active_dialog().empty(); }));
  }
  set_appearance("浅色");
}

TEST_F(SmallScreenTest, EverySidebarEntryAndEveryControlLiesInsideTheWindow) {
  start_on_screen();
  ASSERT_EQ(tk().run({"winfo", "screenwidth", "."}), "1366");
  std::vector<std::string> failures;
  for (const char* size : {"default", "maximised"}) {
    if (std::string(size) == "maximised") {
      tk().run({"wm", "geometry", ".", "1366x768+0+0"});
      settle();
    }
    for (const auto& page : kPages) {
      ASSERT_NO_FATAL_FAILURE(open_page(page));
      for (auto& f : unfit_widgets(std::string(size) + " " + page)) failures.push_back(f);
    }
  }
  // The sidebar by name too: each entry reachable and on the screen.
  for (const auto& [key, button] : window_->nav_buttons()) {
    scroll_into_view(button->path());
    EXPECT_TRUE(rect_of(button->path()).inside(rect_of("."))) << key;
  }
  EXPECT_GT(visited_, 200);
  EXPECT_TRUE(failures.empty()) << failures.size() << " widgets cut or outside:\n" << joined(failures, 400);
}

TEST_F(SmallScreenTest, PicturesOfEveryPage) {
  start_on_screen();
  for (const auto& page : kPages) {
    ASSERT_NO_FATAL_FAILURE(open_page(page));
    screenshot_light_and_dark("look_1366x768_" + page);
  }
  ASSERT_NO_FATAL_FAILURE(open_feedback_form());
  screenshot_light_and_dark("look_1366x768_feedback_form", window_->active_dialog());
}

TEST_F(ContrastTest, PicturesOfEveryPageAt1920x1080) {
  start_on_screen();
  for (const auto& page : kPages) {
    ASSERT_NO_FATAL_FAILURE(open_page(page));
    screenshot_light_and_dark("look_1920x1080_" + page);
  }
}

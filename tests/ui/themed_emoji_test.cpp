// Emoji in the texts of themed widgets, drawn for real: every symbol the
// interface's texts use shows as a picture or an outline glyph, never as the
// missing-glyph box; variation selectors and the colour emoji font never
// reach Tk; pictures are made once and kept.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "themed_fixture.hpp"
#include "ui/themed/controls.hpp"
#include "ui/themed/emoji.hpp"
#include "ui/themed/emoji_render.hpp"
#include "ui/themed/emoji_text.hpp"
#include "ui/themed/font.hpp"
#include "ui/tk/photo.hpp"

namespace kelvora::testing {
namespace {

using namespace ui::themed;
namespace em = ui::themed::emoji;
namespace tk = ui::tk;

// ------------------------------------------------------------ the interface's symbols

std::u32string code_points(const std::string& s) {
  std::u32string out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  for (size_t at = 0; at < s.size();) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(p + at, static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
    if (n <= 0) {
      ++at;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    at += static_cast<size_t>(n);
  }
  return out;
}

std::string utf8(char32_t cp) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// The string literals of one C++ source (comments and character literals skipped).
std::vector<std::string> string_literals(const std::string& src) {
  std::vector<std::string> out;
  for (size_t i = 0; i < src.size(); ++i) {
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) break;
      ++i;
    } else if (src[i] == '\'' && i > 0 && !std::isalnum(static_cast<unsigned char>(src[i - 1]))) {
      for (++i; i < src.size() && src[i] != '\''; ++i)
        if (src[i] == '\\') ++i;
    } else if (src[i] == '"') {
      std::string lit;
      for (++i; i < src.size() && src[i] != '"' && src[i] != '\n'; ++i) {
        if (src[i] != '\\' || i + 1 >= src.size()) {
          lit.push_back(src[i]);
          continue;
        }
        const char kind = src[++i];
        // Escapes that spell characters: \xNN (one byte), \uNNNN, \UNNNNNNNN.
        const size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : kind == 'U' ? 8 : 0;
        if (digits && i + digits < src.size()) {
          const auto value = std::stoul(src.substr(i + 1, digits), nullptr, 16);
          lit += kind == 'x' ? std::string(1, static_cast<char>(value)) : utf8(static_cast<char32_t>(value));
          i += digits;
        } else {
          lit.push_back(kind == 'n' ? '\n' : kind);
        }
      }
      out.push_back(lit);
    }
  }
  return out;
}

// Every symbol the source's texts use: characters of the emoji planes, every
// other "symbol, other" or pictographic character (emoji, dingbats, marks such
// as ✓ and ●) and whatever a text follows with U+FE0F (ℹ️), each with U+FE0F
// where the text writes one after it. Found afresh on each run,
// so a symbol added to any text is covered.
std::set<std::string> interface_symbols() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(source_dir() / "src")) {
    const auto ext = e.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    for (const auto& lit : string_literals(ss.str())) {
      const std::u32string cps = code_points(lit);
      for (size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        const auto* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
        const bool selected = i + 1 < cps.size() && cps[i + 1] == 0xFE0F;
        const bool symbol = prop->category == UTF8PROC_CATEGORY_SO ||
                            prop->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
        if (!(cp >= 0x1F000 || symbol || selected) || em::is_variation_selector(cp)) continue;
        out.insert(utf8(cp) + (selected ? "\xEF\xB8\x8F" : ""));
      }
    }
  }
  return out;
}

// ------------------------------------------------------------ reading what is shown

// Pixels that differ clearly from the background: the ink of a glyph or picture.
cv::Mat ink_mask(const imaging::Image& shot, cv::Rect r, tk::Rgb bg) {
  r &= cv::Rect(0, 0, shot.width(), shot.height());
  cv::Mat mask(r.height, r.width, CV_8U, cv::Scalar(0));
  for (int y = 0; y < r.height; ++y)
    for (int x = 0; x < r.width; ++x) {
      const uint8_t* p = shot.mat.ptr<uint8_t>(r.y + y) + 3 * (r.x + x);
      mask.at<uint8_t>(y, x) = std::abs(p[0] - bg.r) + std::abs(p[1] - bg.g) + std::abs(p[2] - bg.b) > 90 ? 1 : 0;
    }
  return mask;
}

// Overlap of two ink masks compared on a common 24 x 24 grid.
double overlap(const cv::Mat& a, const cv::Mat& b) {
  cv::Mat ra, rb;
  cv::resize(a, ra, cv::Size(24, 24), 0, 0, cv::INTER_NEAREST);
  cv::resize(b, rb, cv::Size(24, 24), 0, 0, cv::INTER_NEAREST);
  const double both = cv::countNonZero(ra & rb), either = cv::countNonZero(ra | rb);
  return either == 0 ? 1.0 : both / either;
}

class ThemedEmoji : public ThemedTest {
 protected:
  static constexpr const char* kBackground = "#f4f6f8";

  Label* label(const std::string& text, int size = 20) {
    auto* l = root().add<Label>({{"text", text},
                                 {"font", default_font(size)},
                                 {"fg_color", kBackground},
                                 {"text_color", "#14171a"},
                                 {"anchor", "w"}});
    l->pack({"-anchor", "w"});
    return l;
  }
  std::string text_item(Widget* w) { return tk().run({w->path(), "itemcget", "content_text", "-text"}); }
  std::string image_item(Widget* w) {
    return tk().run({w->path(), "find", "withtag", "content_image"}).empty()
               ? ""
               : tk().run({w->path(), "itemcget", "content_image", "-image"});
  }
  cv::Rect bbox(Widget* w, const std::string& tag) {
    auto b = tk().split_list(tk().run({w->path(), "bbox", tag}));
    if (!b || b->size() != 4) return {};
    const int x0 = std::stoi((*b)[0]), y0 = std::stoi((*b)[1]);
    return {x0, y0, std::stoi((*b)[2]) - x0, std::stoi((*b)[3]) - y0};
  }
  // Where the label's first symbol is drawn: its picture, or the first
  // character of its text.
  cv::Rect first_symbol(Label* l) {
    if (!image_item(l).empty()) return bbox(l, "content_image");
    cv::Rect r = bbox(l, "content_text");
    const std::string text = text_item(l);
    const std::u32string cps = code_points(text);
    const std::string font = tk().run({l->path(), "itemcget", "content_text", "-font"});
    r.width = std::stoi(tk().run({"font", "measure", font, cps.empty() ? "" : utf8(cps[0])}));
    return r;
  }
  cv::Mat first_symbol_ink(Label* l) {
    tk().update();
    auto shot = capture(l->path());
    return ink_mask(shot, first_symbol(l), tk::parse_hex_colour(kBackground).value());
  }
};

// The interface's symbols, each as the opening of a label and in the middle
// of a text.
TEST_F(ThemedEmoji, EverySymbolOfTheInterfaceTextsShowsAndNeverAsTheBox) {
  const auto symbols = interface_symbols();
  // The sidebar's tools are among them, so the scan does find the texts.
  for (const char* s : {"🧊", "🧩", "🪄", "🖼", "🎭", "🎥", "ℹ️"}) EXPECT_TRUE(symbols.count(s)) << s;
  ASSERT_GE(symbols.size(), 40u);

  // The missing-glyph box, as Tk draws it for a character no font has.
  auto* box_label = label("\xCD\xB8 文字");  // U+0378, unassigned
  const cv::Mat box = first_symbol_ink(box_label);
  ASSERT_GT(cv::countNonZero(box), 10) << "the box itself must show";
  const std::string colour_family = [&] {
    auto* probe = label("🧩 x");
    const std::string font = tk().run({probe->path(), "itemcget", "content_text", "-font"});
    return tk().run({"font", "actual", font, "-family", "--", "🧩"});
  }();
  // What Tk would take for an emoji only the colour font has, if it were handed one.
  ASSERT_EQ(colour_family, "Noto Color Emoji");
  ASSERT_FALSE(em::colour_font_file().empty()) << "fonts-noto-color-emoji is not installed";

  for (const std::string& s : symbols) {
    SCOPED_TRACE(s);
    auto* lead = label(s + " 文字");
    auto* middle = label("文字 " + s + " 文字");
    for (Label* l : {lead, middle}) {
      const std::string shown = text_item(l);
      EXPECT_EQ(shown.find("\xEF\xB8\x8F"), std::string::npos) << "U+FE0F reached Tk";
      EXPECT_EQ(shown.find("\xEF\xB8\x8E"), std::string::npos) << "U+FE0E reached Tk";
      // Whatever symbol Tk is handed, it draws from a font that is not the colour font.
      const std::string font = tk().run({l->path(), "itemcget", "content_text", "-font"});
      for (char32_t cp : code_points(shown)) {
        if (cp < 0x2000 || (cp >= 0x3000 && cp <= 0x9FFF)) continue;
        EXPECT_NE(tk().run({"font", "actual", font, "-family", "--", utf8(cp)}), colour_family)
            << "Tk was handed the colour font for U+" << std::hex << static_cast<uint32_t>(cp);
      }
    }
    // The opening symbol shows, as a picture or a glyph, and is not the box.
    const cv::Mat ink = first_symbol_ink(lead);
    const double coverage = cv::countNonZero(ink) / std::max(1.0, static_cast<double>(ink.total()));
    EXPECT_GT(coverage, 0.04) << "nothing drawn";
    EXPECT_LT(overlap(ink, box), 0.6) << "drawn like the missing-glyph box";
    if (!image_item(lead).empty()) {
      auto pixels = tk::read_photo(tk(), image_item(lead));
      ASSERT_TRUE(pixels);
      cv::Scalar mean, dev;
      cv::meanStdDev(pixels->mat, mean, dev);
      EXPECT_GT(dev[0] + dev[1] + dev[2], 20) << "a flat picture";
    }
    lead->destroy();
    middle->destroy();
  }
}

// The picture decision and what Tk is left with, per kind of text.
TEST_F(ThemedEmoji, LeadingEmojiBecomesAPictureAndTheRestIsCleanText) {
  struct Case {
    const char* text;
    bool picture;
    const char* tk_text;
  };
  const Case cases[] = {
      {"🧩 自由拼图", true, "自由拼图"},                    // no outline font has it
      {"🖼 视觉水印设计", true, "视觉水印设计"},            // emoji plane, no selector
      {"🖼️ 视觉水印设计", true, "视觉水印设计"},            // with U+FE0F
      {"🗑️", true, ""},                                     // a picture alone
      {"✅ 通过", true, "通过"},                             // emoji by default
      {"⚠ 注意", false, "⚠ 注意"},                          // a text symbol keeps the text colour
      {"⚠️ 注意", true, "注意"},                             // unless U+FE0F asks for the picture
      {"注意 ⚠️", false, "注意 ⚠"},                          // in the middle: the outline glyph
      {"📁 a.png | 📏 10×6", true, "a.png | 📏 10×6"},      // the middle one has an outline glyph
      {"文字 🧩 拼图", false, "文字 拼图"},                  // no outline glyph: left out with its blank
      {"拼图 🧩", false, "拼图"},
      {"\xEF\xB8\x8F孤立", false, "孤立"},                   // a stray selector
      {"✓ 完成", false, "✓ 完成"},                           // not an emoji
      {"plain", false, "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto* l = label(c.text, 13);
    EXPECT_EQ(l->cget("text").text(), c.text);  // the option keeps what the caller set
    EXPECT_EQ(text_item(l), c.tk_text);
    EXPECT_EQ(!image_item(l).empty(), c.picture);
    l->destroy();
  }
}

TEST(EmojiClusters, FindsWholeEmojiAndTheirLook) {
  struct Case {
    const char* text;
    size_t count;
    char32_t base;
    size_t begin, end;
    bool picture;
  };
  const Case cases[] = {
      {"🖼️ 视觉", 1, 0x1F5BC, 0, 7, true},
      {"⚙︎ 常用", 1, 0x2699, 0, 6, false},  // U+FE0E: the text look
      {"1️⃣ 第一", 1, '1', 0, 7, true},
      {"🇨🇳", 1, 0x1F1E8, 0, 8, true},
      {"👍🏽好", 1, 0x1F44D, 0, 8, true},
      {"👨‍👩‍👧 家", 1, 0x1F468, 0, 18, true},
      {"文字 📏 1000", 1, 0x1F4CF, 7, 11, true},
      {"# 标题 12", 0, 0, 0, 0, false},
      {"✓ ● ▲ →", 0, 0, 0, 0, false},
      {"\xF0\x9F\xA7", 0, 0, 0, 0, false},  // cut off
      {"", 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = em::find_clusters(c.text);
    ASSERT_EQ(found.size(), c.count);
    if (!c.count) continue;
    EXPECT_EQ(found[0].base, c.base);
    EXPECT_EQ(found[0].begin, c.begin);
    EXPECT_EQ(found[0].end, c.end);
    EXPECT_EQ(em::wants_picture(found[0]), c.picture);
  }
}

// Pictures are made once per emoji, size and background: redraws, hovering
// and switching the appearance back and forth add no Tk images.
TEST_F(ThemedEmoji, PicturesAreKeptAndMatchTheFillInEachAppearance) {
  auto* b = root().add<Button>({{"text", "🧊 3D文字渲染"},
                                {"fg_color", Color("#e8f8f1", "#1d3a2f")},
                                {"hover_color", Color("#10b981", "#059669")}});
  b->pack();
  tk().update();
  const std::string light_photo = image_item(b);
  ASSERT_FALSE(light_photo.empty());
  auto corner = [&](const std::string& photo) {
    auto px = tk::read_photo(tk(), photo);
    EXPECT_TRUE(px);
    return px ? pixel_hex(*px, 0, 0) : std::string();
  };
  EXPECT_EQ(corner(light_photo), "#e8f8f1");
  set_appearance_mode("dark");
  tk().update();
  EXPECT_EQ(corner(image_item(b)), "#1d3a2f");
  set_appearance_mode("light");
  tk().update();
  EXPECT_EQ(image_item(b), light_photo);

  auto images = [&] { return tk().split_list(tk().run({"image", "names"}))->size(); };
  for (int i = 0; i < 2; ++i) {  // every look once
    tk().run({"event", "generate", b->path(), "<Enter>"});
    tk().run({"event", "generate", b->path(), "<Leave>"});
    set_appearance_mode(i ? "light" : "dark");
  }
  tk().update();
  const size_t before = images();
  for (int i = 0; i < 20; ++i) {
    tk().run({"event", "generate", b->path(), "<Enter>"});
    tk().run({"event", "generate", b->path(), "<Leave>"});
    b->configure({{"text", i % 2 ? "🧊 3D文字渲染" : "🧩 自由拼图"}});
    set_appearance_mode(i % 2 ? "light" : "dark");
  }
  // Two emoji in four looks each, then nothing more.
  tk().update();
  EXPECT_LE(images(), before + 4);
  const size_t settled = images();
  for (int i = 0; i < 20; ++i) {
    b->configure({{"text", i % 2 ? "🧊 3D文字渲染" : "🧩 自由拼图"}});
    set_appearance_mode(i % 2 ? "light" : "dark");
  }
  EXPECT_EQ(images(), settled);
}

// A picture scales with the font: the label's em size, as the colour font
// draws it (its glyphs are about 1.2 em wide).
TEST_F(ThemedEmoji, PictureFollowsTheFontSize) {
  for (int size : {11, 13, 20, 32}) {
    SCOPED_TRACE(size);
    auto* l = label("🎨 颜色", size);
    tk().update();
    const cv::Rect r = bbox(l, "content_image");
    EXPECT_GE(r.height, size);
    EXPECT_LE(r.height, size * 3 / 2);
    // Beside the text, vertically centred on its line.
    const cv::Rect t = bbox(l, "content_text");
    EXPECT_LT(r.x + r.width, t.x);
    EXPECT_NEAR(r.y + r.height / 2.0, t.y + t.height / 2.0, 2.0);
    l->destroy();
  }
  // Beside several lines, the picture belongs to the first one.
  auto* l = label("💡 第一行\n第二行\n第三行", 13);
  tk().update();
  const cv::Rect r = bbox(l, "content_image"), t = bbox(l, "content_text");
  EXPECT_LT(r.y + r.height / 2, t.y + t.height / 3);
}

// Plain Tk labels and buttons take the same picture through -image.
TEST_F(ThemedEmoji, PlainTkWidgetsShowThePictureBesideTheText) {
  tk::Words cmd = {"label", ".plain", "-background", "#e0e0e0"};
  em::add_text_options(tk(), cmd, "🔙 回归界面", "TkDefaultFont", "#e0e0e0");
  tk().run(cmd);
  EXPECT_EQ(tk().run({".plain", "cget", "-compound"}), "left");
  EXPECT_EQ(tk().run({".plain", "cget", "-text"}), " 回归界面");
  EXPECT_FALSE(tk().run({".plain", "cget", "-image"}).empty());
  tk::Words plain = {"label", ".plain2"};
  em::add_text_options(tk(), plain, "暂无公告", "TkDefaultFont", "#e0e0e0");
  tk().run(plain);
  EXPECT_EQ(tk().run({".plain2", "cget", "-image"}), "");
  EXPECT_EQ(tk().run({".plain2", "cget", "-text"}), "暂无公告");
}

}  // namespace
}  // namespace kelvora::testing

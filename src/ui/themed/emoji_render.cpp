#include "ui/themed/emoji_render.hpp"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "imaging/resample.hpp"

namespace kelvora::ui::themed::emoji {

namespace {

// ------------------------------------------------------------ Tk's fallback walk

// One font of a sorted list: its characters and whether Xft may be handed it.
struct SortedFont {
  FcCharSet* charset = nullptr;  // owned by the font set
  bool safe = false;             // an outline font that is not a colour font
};

struct FallbackCache {
  std::mutex mu;
  std::map<std::pair<std::string, bool>, std::vector<SortedFont>> lists;  // kept with their sets
  std::vector<FcFontSet*> sets;
  std::map<std::tuple<std::string, bool, char32_t>, bool> answers;
};

FallbackCache& fallback_cache() {
  static FallbackCache c;
  return c;
}

// The fonts in the order Tk tries them for `family`: the same pattern Tk
// builds for a font (family, weight, roman slant), substituted and sorted.
std::vector<SortedFont> sorted_fonts(const std::string& family, bool bold, std::vector<FcFontSet*>& keep) {
  std::vector<SortedFont> out;
  if (!FcInit()) return out;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_MEDIUM);
  FcPatternAddInteger(pat, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res;
  FcFontSet* set = FcFontSort(nullptr, pat, FcTrue, nullptr, &res);
  FcPatternDestroy(pat);
  if (!set) return out;
  keep.push_back(set);
  for (int i = 0; i < set->nfont; ++i) {
    SortedFont f;
    FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &f.charset);
    FcBool outline = FcFalse, colour = FcFalse;
    FcPatternGetBool(set->fonts[i], FC_OUTLINE, 0, &outline);
    FcPatternGetBool(set->fonts[i], FC_COLOR, 0, &colour);
    f.safe = outline && !colour;
    out.push_back(f);
  }
  return out;
}

// ------------------------------------------------------------ the colour font

struct ColourFont {
  std::mutex mu;
  bool tried = false;
  std::string file;
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  hb_font_t* font = nullptr;
  std::map<std::pair<std::string, int>, imaging::ImagePtr> pictures;

  ~ColourFont() {
    if (font) hb_font_destroy(font);
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

ColourFont& colour_font() {
  static ColourFont f;
  return f;
}

// The installed colour font: Noto Color Emoji when fontconfig lists it, else
// the first colour font found.
std::pair<std::string, int> find_colour_font() {
  std::pair<std::string, int> best{"", 0};
  if (!FcInit()) return best;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddBool(pat, FC_COLOR, FcTrue);
  FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(nullptr, pat, os);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  if (!set) return best;
  for (int i = 0; i < set->nfont; ++i) {
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    int index = 0;
    if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
    FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family);
    const bool noto = family && std::string(reinterpret_cast<const char*>(family)) == "Noto Color Emoji";
    if (best.first.empty() || noto) best = {reinterpret_cast<const char*>(file), index};
    if (noto) break;
  }
  FcFontSetDestroy(set);
  return best;
}

// Opens the colour font once (the caller holds the lock).
bool open_colour_font(ColourFont& f) {
  if (f.tried) return f.face != nullptr;
  f.tried = true;
  auto [file, index] = find_colour_font();
  if (file.empty() || FT_Init_FreeType(&f.lib) != 0) return false;
  if (FT_New_Face(f.lib, file.c_str(), index, &f.face) != 0) {
    f.face = nullptr;
    return false;
  }
  if (!FT_HAS_COLOR(f.face)) {
    FT_Done_Face(f.face);
    f.face = nullptr;
    return false;
  }
  // Bitmap colour fonts carry fixed strikes: take the largest, which
  // shrinks best. Scalable colour fonts are drawn at 128 pixels per em.
  if (f.face->num_fixed_sizes > 0) {
    int pick = 0;
    for (int i = 1; i < f.face->num_fixed_sizes; ++i)
      if (f.face->available_sizes[i].y_ppem > f.face->available_sizes[pick].y_ppem) pick = i;
    if (FT_Select_Size(f.face, pick) != 0) return false;
  } else if (FT_Set_Pixel_Sizes(f.face, 0, 128) != 0) {
    return false;
  }
  f.font = hb_ft_font_create_referenced(f.face);
  f.file = file;
  return true;
}

// The one glyph the font draws for the cluster (0 when it has none): joined
// sequences are ligatures of the font, found by shaping.
unsigned glyph_of(ColourFont& f, std::string_view cluster) {
  hb_buffer_t* buf = hb_buffer_create();
  hb_buffer_add_utf8(buf, cluster.data(), static_cast<int>(cluster.size()), 0, static_cast<int>(cluster.size()));
  hb_buffer_guess_segment_properties(buf);
  hb_shape(f.font, buf, nullptr, 0);
  unsigned n = 0;
  hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buf, &n);
  // A sequence the font does not join shows its first part.
  unsigned glyph = n > 0 ? info[0].codepoint : 0;
  hb_buffer_destroy(buf);
  return glyph;
}

// The glyph's colour bitmap as straight-alpha RGBA (empty when not colour).
imaging::Image colour_bitmap(ColourFont& f, unsigned glyph) {
  if (FT_Load_Glyph(f.face, glyph, FT_LOAD_COLOR) != 0) return {};
  if (f.face->glyph->format != FT_GLYPH_FORMAT_BITMAP &&
      FT_Render_Glyph(f.face->glyph, FT_RENDER_MODE_NORMAL) != 0)
    return {};
  const FT_Bitmap& bm = f.face->glyph->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || bm.width == 0 || bm.rows == 0) return {};
  auto img = imaging::Image::create(imaging::Mode::RGBA, static_cast<int>(bm.width), static_cast<int>(bm.rows));
  for (unsigned y = 0; y < bm.rows; ++y) {
    const uint8_t* s = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
    uint8_t* d = img.mat.ptr<uint8_t>(static_cast<int>(y));
    for (unsigned x = 0; x < bm.width; ++x, s += 4, d += 4) {
      const int a = s[3];
      // FreeType's colour bitmaps are premultiplied BGRA.
      for (int c = 0; c < 3; ++c) d[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (s[2 - c] * 255 + a / 2) / a));
      d[3] = static_cast<uint8_t>(a);
    }
  }
  return img;
}

}  // namespace

bool tk_reaches_outline_glyph(const std::string& family, bool bold, char32_t cp) {
  auto& c = fallback_cache();
  std::lock_guard lk(c.mu);
  const auto key = std::make_tuple(family, bold, cp);
  if (auto it = c.answers.find(key); it != c.answers.end()) return it->second;
  auto list = c.lists.find({family, bold});
  if (list == c.lists.end()) list = c.lists.emplace(std::make_pair(family, bold), sorted_fonts(family, bold, c.sets)).first;
  bool answer = false;
  for (const SortedFont& f : list->second)
    if (f.charset && FcCharSetHasChar(f.charset, static_cast<FcChar32>(cp))) {
      answer = f.safe;
      break;
    }
  c.answers[key] = answer;
  return answer;
}

imaging::ImagePtr colour_picture(std::string_view cluster, int px) {
  if (cluster.empty() || px <= 0) return nullptr;
  auto& f = colour_font();
  std::lock_guard lk(f.mu);
  const auto key = std::make_pair(std::string(cluster), px);
  if (auto it = f.pictures.find(key); it != f.pictures.end()) return it->second;
  imaging::ImagePtr out;
  if (open_colour_font(f)) {
    if (const unsigned glyph = glyph_of(f, cluster)) {
      imaging::Image big = colour_bitmap(f, glyph);
      if (!big.empty()) {
        const double ppem = std::max<double>(1, f.face->size->metrics.y_ppem);
        const int w = std::max(1, static_cast<int>(std::lround(big.width() * px / ppem)));
        const int h = std::max(1, static_cast<int>(std::lround(big.height() * px / ppem)));
        out = std::make_shared<const imaging::Image>(imaging::resize(big, w, h, imaging::Filter::Lanczos));
      }
    }
  }
  // Interface texts use a few dozen emoji at a few sizes; a bound keeps texts
  // from elsewhere (file names, typed text) from growing the cache forever.
  if (f.pictures.size() >= 1024) f.pictures.clear();
  f.pictures[key] = out;
  return out;
}

std::string colour_font_file() {
  auto& f = colour_font();
  std::lock_guard lk(f.mu);
  open_colour_font(f);
  return f.file;
}

}  // namespace kelvora::ui::themed::emoji

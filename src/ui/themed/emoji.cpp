/*
 * Splits a text into what Tk can show: an optional colour picture for a leading emoji, and the
 * remaining text with unsuitable emoji taken out. Plain ASCII returns early, before any font is
 * looked up. Otherwise the font's facts are fetched once, the leading cluster may become a photo,
 * and the rest goes through clean(). Fonts, photos and the way back from photo name to emoji live
 * in one store attached to the interpreter.
 */
#include "ui/themed/emoji.hpp"

#include <cmath>
#include <map>

#include "core/utf8.hpp"
#include "ui/themed/color.hpp"
#include "ui/themed/emoji_render.hpp"
#include "ui/themed/emoji_text.hpp"
#include "ui/tk/photo.hpp"
#include "ui/tk/utf.hpp"

namespace kelvora::ui::themed::emoji {

namespace {

// What the emoji code needs of a Tk font.
struct FontInfo {
  std::string family;
  bool bold = false;
  int px = 13;          // pixels per em
  int line_height = 0;  // pixels
};

// Kept with the interpreter (photos belong to it) and freed with it.
struct InterpStore {
  // References to entries of these maps are handed out; they stay valid while others are added,
  // because std::map does not move its elements and nothing here erases any.
  std::map<std::string, FontInfo> fonts;
  struct Photo {
    std::string name;  // "" when the colour font has no picture for the emoji
    int w = 0, h = 0;
  };
  std::map<std::string, Photo> photos;
  std::map<std::string, std::string> emoji_of;  // photo name -> emoji
};

constexpr const char* kStoreKey = "kelvora_emoji";

void free_store(ClientData data, Tcl_Interp*) { delete static_cast<InterpStore*>(data); }

InterpStore& store_of(tk::Tk& tk) {
  auto* s = static_cast<InterpStore*>(Tcl_GetAssocData(tk.interp(), kStoreKey, nullptr));
  if (!s) {
    s = new InterpStore;
    // Tcl calls free_store with this pointer when the interpreter is deleted, so nothing else may
    // delete the store or use it after that.
    Tcl_SetAssocData(tk.interp(), kStoreKey, free_store, s);
  }
  return *s;
}

const FontInfo& font_info(tk::Tk& tk, InterpStore& store, const std::string& font) {
  if (auto it = store.fonts.find(font); it != store.fonts.end()) return it->second;
  FontInfo f;
  double size = 0;
  if (auto parts = tk.split_list(tk.run({"font", "actual", font}))) {
    // The reply is a flat list of option and value pairs, hence the step of 2.
    for (size_t i = 0; i + 1 < parts->size(); i += 2) {
      const std::string& k = (*parts)[i];
      const std::string& v = (*parts)[i + 1];
      if (k == "-family") f.family = v;
      else if (k == "-weight") f.bold = v == "bold";
      else if (k == "-size") size = std::atof(v.c_str());
    }
  }
  // Tk gives a negative size in pixels and a positive one in points. So -13 means 13 pixels, and
  // 10 points at a scaling of 1.333 pixels per point also round to 13. A size of 0 keeps the
  // default.
  if (size < 0) {
    f.px = static_cast<int>(std::lround(-size));
  } else if (size > 0) {  // points
    const double per_point = std::atof(tk.run({"tk", "scaling"}).c_str());
    f.px = static_cast<int>(std::lround(size * (per_point > 0 ? per_point : 96.0 / 72.0)));
  }
  f.px = std::max(1, f.px);
  f.line_height = std::atoi(tk.run({"font", "metrics", font, "-linespace"}).c_str());
  return store.fonts.emplace(font, f).first->second;
}

std::string clean(std::string_view text, const FontInfo& f) {
  if (tk::is_plain_ascii(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  for (const Cluster& c : find_clusters(text)) {
    // Relies on the clusters coming in text order without overlap, so that c.begin is never before
    // at.
    out.append(text.substr(at, c.begin - at));
    at = c.end;
    if (tk_reaches_outline_glyph(f.family, f.bold, c.base)) {
      // When the emoji has no outline glyph, "Save", blank, emoji, blank, "now" becomes "Save now"
      // by skipping the blank after it. With the emoji at the end, the blank before it goes
      // instead, leaving "Save".
      out.append(text.substr(c.begin, utf8_size(c.base)));  // the base alone: no marks
    } else if (at < text.size() && text[at] == ' ') {
      ++at;  // left out with the blank after it
    } else if (!out.empty() && out.back() == ' ') {
      out.pop_back();  // or the one before it
    }
  }
  out.append(text.substr(at));
  // Runs over the whole result, because the stretches copied between clusters may hold selectors
  // too.
  return without_variation_selectors(out);
}

const InterpStore::Photo& photo_for(tk::Tk& tk, InterpStore& store, std::string_view cluster, int px,
                                    const std::string& background) {
  std::string key(cluster);
  key += '\x1f' + std::to_string(px) + '\x1f' + background;
  if (auto it = store.photos.find(key); it != store.photos.end()) return it->second;
  InterpStore::Photo p;
  auto bg = to_rgb(background);
  if (auto picture = colour_picture(cluster, px); picture && bg) {
    // Each miss adds one entry and none is removed, so the count gives a fresh name: with two
    // entries stored, the next is kv_emoji_3.
    const std::string name = "kv_emoji_" + std::to_string(store.photos.size() + 1);
    if (tk::put_photo(tk, name, *picture, bg.value())) {
      p = {name, picture->width(), picture->height()};
      store.emoji_of[name] = std::string(cluster);
    }
  }
  // Failures are stored as well, with an empty name, so a missing picture or unreadable background
  // is not tried again on each redraw.
  return store.photos.emplace(std::move(key), p).first->second;
}

}  // namespace

Shown shown(tk::Tk& tk, std::string_view text, const std::string& font, const std::string& background) {
  Shown out;
  if (tk::is_plain_ascii(text)) {
    out.text = std::string(text);
    return out;
  }
  InterpStore& store = store_of(tk);
  const FontInfo& f = font_info(tk, store, font);
  out.line_height = f.line_height;
  Cluster c;
  // The order of the tests matters: c is filled by leading_cluster() before the later ones read
  // it.
  if (!background.empty() && leading_cluster(text, c) &&
      (wants_picture(c) || !tk_reaches_outline_glyph(f.family, f.bold, c.base))) {
    const auto& photo = photo_for(tk, store, text.substr(c.begin, c.end - c.begin), f.px, background);
    // Without a photo, control falls through to the end, where the whole text is cleaned and the
    // leading emoji is treated like any other.
    if (!photo.name.empty()) {
      std::string_view rest = text.substr(c.end);
      // The gap stands in for the blank after the emoji.
      if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      out.text = clean(rest, f);
      out.photo = photo.name;
      out.image_w = photo.w;
      out.image_h = photo.h;
      // At 13 pixels per em the gap is 3.9, rounded to 4; small fonts still get 2.
      out.gap = std::max(2, static_cast<int>(std::lround(f.px * 0.3)));
      return out;
    }
  }
  out.text = clean(text, f);
  return out;
}

std::string text_for_tk(tk::Tk& tk, std::string_view text, const std::string& font) {
  if (tk::is_plain_ascii(text)) return std::string(text);
  InterpStore& store = store_of(tk);
  return clean(text, font_info(tk, store, font));
}

std::string emoji_of_photo(tk::Tk& tk, const std::string& photo) {
  const InterpStore& store = store_of(tk);
  auto it = store.emoji_of.find(photo);
  return it == store.emoji_of.end() ? std::string() : it->second;
}

void add_text_options(tk::Tk& tk, tk::Words& command, std::string_view text, const std::string& font,
                      const std::string& background) {
  Shown s = shown(tk, text, font, background);
  // An empty -image is passed too, which clears an earlier picture when the command configures an
  // existing widget. With a picture, -compound is needed because Tk would otherwise show the image
  // in place of the text.
  command.insert(command.end(), {"-text", s.photo.empty() ? s.text : " " + s.text, "-image", s.photo});
  // (A plain widget puts its text right against the image: the blank keeps them apart.)
  if (!s.photo.empty()) command.insert(command.end(), {"-compound", "left"});
}

}  // namespace kelvora::ui::themed::emoji

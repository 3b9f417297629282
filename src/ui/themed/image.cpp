/*
 * Turns a light and dark picture pair into Tk photos at the scaled size. A photo is made on first
 * request and then found again by variant, background and pixel size, so a change of appearance or
 * scaling leads to another photo. The cache belongs to one interpreter at a time.
 */
#include "ui/themed/image.hpp"

#include "imaging/resample.hpp"
#include "ui/themed/theme.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

std::shared_ptr<const ThemedImage> ThemedImage::create(imaging::Image light, imaging::Image dark, int width,
                                                       int height) {
  static int counter = 0;
  auto img = std::shared_ptr<ThemedImage>(new ThemedImage());
  img->light_ = std::move(light);
  img->dark_ = std::move(dark);
  img->w_ = width > 0 ? width : img->light_.width();
  img->h_ = height > 0 ? height : img->light_.height();
  img->id_ = ++counter;
  return img;
}

ThemedImage::~ThemedImage() {
  // The stored pointer may outlive its interpreter, so it is compared with the current one before
  // it is used.
  if (tk_ && tk::Tk::current() == tk_)
    for (auto& [k, name] : photos_) tk_->call({"image", "delete", name});
}

int ThemedImage::width() const { return scaled(w_); }
int ThemedImage::height() const { return scaled(h_); }

std::string ThemedImage::photo(tk::Tk& tk, const std::string& background) const {
  const bool dark = appearance() == Appearance::Dark && !dark_.empty();
  const int w = std::max(1, width()), h = std::max(1, height());
  std::string key = std::string(dark ? "d" : "l") + background + "_" + std::to_string(w) + "x" + std::to_string(h);
  // Photo names mean nothing in another interpreter, so the cache starts again.
  if (tk_ != &tk) {
    photos_.clear();
    tk_ = &tk;
  }
  if (auto it = photos_.find(key); it != photos_.end()) return it->second;
  const imaging::Image& src = dark ? dark_ : light_;
  imaging::Image sized = src;
  // The image core's resampler (antialiased Lanczos, alpha premultiplied),
  // as every other picture of the interface is scaled.
  if (!src.empty() && (src.width() != w || src.height() != h)) sized = imaging::resize(src, w, h, imaging::Filter::Lanczos);
  // Entries are never removed singly, so the count gives a fresh suffix: _0, then _1.
  std::string name = "kv_img_" + std::to_string(id_) + "_" + std::to_string(photos_.size());
  auto bg = to_rgb(background);
  tk::put_photo(tk, name, sized, bg ? bg.value() : tk::Rgb{});
  photos_[key] = name;
  return name;
}

}  // namespace kelvora::ui::themed

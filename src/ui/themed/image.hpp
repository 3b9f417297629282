#pragma once
// An image for themed widgets: a light and a dark variant shown at a given
// size (before scaling). Shown on a widget it is made opaque against the
// widget's fill, so Tk never blends it. A size other than the picture's own
// is reached with the image core's Lanczos resampler.
#include <map>
#include <memory>
#include <string>

#include "imaging/image.hpp"
#include "ui/themed/color.hpp"

namespace kelvora::ui::tk {
class Tk;
}

namespace kelvora::ui::themed {

class ThemedImage {
 public:
  // `dark` may be empty (the light image serves both). Size 0 = the image's own.
  static std::shared_ptr<const ThemedImage> create(imaging::Image light, imaging::Image dark = {}, int width = 0,
                                                   int height = 0);
  ~ThemedImage();
  int width() const;   // scaled
  int height() const;  // scaled
  // A Tk photo with the variant of the current appearance, on `background`.
  std::string photo(tk::Tk& tk, const std::string& background) const;

 private:
  ThemedImage() = default;
  imaging::Image light_, dark_;
  int w_ = 0, h_ = 0;
  int id_ = 0;
  mutable std::map<std::string, std::string> photos_;  // key -> photo name
  mutable tk::Tk* tk_ = nullptr;
};

}  // namespace kelvora::ui::themed

#include "ui/themed/color.hpp"

#include <map>

#include "ui/tk/tk.hpp"

namespace kelvora::ui::themed {

Result<tk::Rgb> to_rgb(const std::string& colour) {
  if (!colour.empty() && colour[0] == '#') return tk::parse_hex_colour(colour);
  static thread_local std::map<std::string, tk::Rgb> named;
  if (auto it = named.find(colour); it != named.end()) return Result<tk::Rgb>::ok(it->second);
  tk::Tk* t = tk::Tk::current();
  if (!t) return Result<tk::Rgb>::fail("no Tk to resolve colour " + colour);
  auto r = t->call({"winfo", "rgb", ".", colour});
  if (!r) return Result<tk::Rgb>::fail(r.error());
  auto parts = t->split_list(r.value());
  if (!parts || parts->size() != 3) return Result<tk::Rgb>::fail("bad colour " + colour);
  tk::Rgb c{static_cast<uint8_t>(std::stoi((*parts)[0]) >> 8), static_cast<uint8_t>(std::stoi((*parts)[1]) >> 8),
            static_cast<uint8_t>(std::stoi((*parts)[2]) >> 8)};
  named[colour] = c;
  return Result<tk::Rgb>::ok(c);
}

}  // namespace kelvora::ui::themed

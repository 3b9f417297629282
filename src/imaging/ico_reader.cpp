/*
 * Turns the bytes of an icon file into one RGBA picture. The directory is read and bounds-checked
 * first, its entries are ranked by area and then by colour depth, and they are decoded in that
 * order until one succeeds. PNG entries go through the general image opener, bitmap entries
 * through the shared DIB reader, and both paths apply the image size limits.
 */
#include "imaging/ico_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "imaging/convert.hpp"
#include "imaging/dib_reader.hpp"
#include "imaging/image_limits.hpp"

namespace kelvora::imaging {

namespace {

using Bytes = std::span<const uint8_t>;

// Neither reader checks bounds, so callers must first make sure that `at` and the bytes after it
// lie inside the span.
uint16_t u16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(Bytes b, size_t at) {
  // Each byte is widened before the shift: as a plain int, a top byte of 0x80 or more would run
  // into the sign bit.
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
}  // namespace

Result<std::vector<IcoEntry>> read_ico_directory(Bytes bytes) {
  using R = Result<std::vector<IcoEntry>>;
  if (bytes.size() < 6) return R::fail("图标文件不完整");
  if (u16(bytes, 0) != 0 || u16(bytes, 2) != 1) return R::fail("不是图标文件");
  const size_t count = u16(bytes, 4);
  if (count == 0) return R::fail("图标文件不含图像");
  // Bounds the count by the entries that fit after the 6-byte header, so the loop can index
  // freely: 22 bytes allow (22 - 6) / 16 = 1 entry.
  if (count > (bytes.size() - 6) / 16) return R::fail("图标目录不完整");
  std::vector<IcoEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 6 + i * 16;
    IcoEntry e;
    e.width = bytes[at] == 0 ? 256 : bytes[at];
    e.height = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
    e.bits_per_pixel = u16(bytes, at + 6);
    e.size = u32(bytes, at + 8);
    e.offset = u32(bytes, at + 12);
    // The offset is compared with the file size before the subtraction, which would otherwise wrap
    // around. In a 100-byte file, offset 90 passes with size 10 and fails with size 11. Data may
    // not start inside the directory, and one bad entry rejects the whole file.
    if (e.size == 0 || e.offset < 6 + count * 16 || e.offset > bytes.size() || e.size > bytes.size() - e.offset)
      return R::fail("图标目录项 " + std::to_string(i + 1) + " 超出文件范围");
    static const uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    e.png = e.size >= 8 && std::memcmp(bytes.data() + e.offset, kPng, 8) == 0;
    entries.push_back(e);
  }
  return R::ok(std::move(entries));
}

Result<imaging::Image> decode_ico_entry(Bytes bytes, const IcoEntry& entry) {
  using R = Result<imaging::Image>;
  // Checked again because the entry comes from the caller and need not belong to these bytes.
  if (entry.offset > bytes.size() || entry.size > bytes.size() - entry.offset) return R::fail("图标目录项超出文件范围");
  Bytes data = bytes.subspan(entry.offset, entry.size);
  if (entry.png) {
    SafeOpenResult opened = safe_open_image_bytes(data);
    if (!opened.image) return R::fail(opened.detail);
    imaging::Image img = std::move(*opened.image);
    // Icons are shown with their transparency: every PNG mode becomes RGBA.
    if (img.mode != imaging::Mode::RGBA) img = imaging::convert(img, imaging::Mode::RGBA);
    return R::ok(std::move(img));
  }
  // A bitmap: the shared DIB reader with the icon's rules (the height counts
  // the mask's rows too, the AND mask gives the transparency where the pixels
  // carry no alpha). The bitmap's own size wins over the directory's, within
  // 256 a side and the decode limits.
  const DibOptions options = DibOptions::icon();
  // The header is read on its own first, so an oversized bitmap is refused before its pixels are
  // decoded.
  auto info = read_dib_header(data, options);
  if (!info) return R::fail("图标位图无效: " + info.error());
  SizeCheck check = validate_image_size(info->width, info->height);
  if (!check.ok) return R::fail(check.message);
  auto img = decode_dib(data, options);
  if (!img) return R::fail("图标位图无效: " + img.error());
  return img;
}

Result<imaging::Image> decode_ico(Bytes bytes) {
  using R = Result<imaging::Image>;
  auto dir = read_ico_directory(bytes);
  if (!dir) return R::fail(dir.error());
  std::vector<IcoEntry> order = *dir;
  // Area decides first, so 48x48 (2304) precedes 32x32 (1024) whatever their depths. Full ties
  // keep their directory order.
  std::stable_sort(order.begin(), order.end(), [](const IcoEntry& a, const IcoEntry& b) {
    if (a.width * a.height != b.width * b.height) return a.width * a.height > b.width * b.height;
    return a.bits_per_pixel > b.bits_per_pixel;
  });
  // If nothing decodes, the error reported is that of the best-ranked entry that gave one.
  std::string first_error;
  for (const auto& e : order) {
    auto img = decode_ico_entry(bytes, e);
    if (img) return img;
    if (first_error.empty()) first_error = img.error();
  }
  return R::fail(first_error);
}

}  // namespace kelvora::imaging

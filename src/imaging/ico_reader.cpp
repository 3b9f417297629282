#include "imaging/ico_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "imaging/convert.hpp"
#include "imaging/image_limits.hpp"

namespace kelvora::imaging {

namespace {

using Bytes = std::span<const uint8_t>;

uint16_t u16(Bytes b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t u32(Bytes b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
int32_t s32(Bytes b, size_t at) {
  uint32_t v = u32(b, at);
  int32_t r;
  std::memcpy(&r, &v, sizeof r);
  return r;
}

// Bytes of one row of `bits`-per-pixel pixels, padded to 4 bytes.
uint64_t row_stride(uint64_t width, int bits) { return ((width * static_cast<uint64_t>(bits) + 31) / 32) * 4; }

Result<imaging::Image> decode_dib(Bytes data, const IcoEntry& entry) {
  using R = Result<imaging::Image>;
  if (data.size() < 40) return R::fail("图标位图头不完整");
  const uint32_t header_size = u32(data, 0);
  if (header_size < 40 || header_size > data.size()) return R::fail("图标位图头无效");
  const int32_t width = s32(data, 4);
  const int32_t stored_height = s32(data, 8);
  const int bits = u16(data, 14);
  const uint32_t compression = u32(data, 16);
  uint32_t colors_used = u32(data, 32);
  // The stored height counts the colour rows and the transparency mask rows.
  if (width <= 0 || width > 256 || stored_height <= 0 || stored_height % 2 != 0 || stored_height / 2 > 256)
    return R::fail("图标位图尺寸无效");
  const int height = stored_height / 2;
  if (width != entry.width || height != entry.height) {
    // Some writers store a different size in the directory; the bitmap's own wins,
    // within the same bounds.
  }
  if (compression != 0) return R::fail("图标位图压缩方式不受支持");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return R::fail("图标位图色深不受支持");

  size_t pos = header_size;
  std::vector<uint8_t> palette;  // BGRA quads
  if (bits <= 8) {
    const uint32_t max_colors = 1u << bits;
    if (colors_used == 0 || colors_used > max_colors) colors_used = max_colors;
    const uint64_t need = uint64_t(colors_used) * 4;
    if (need > data.size() - pos) return R::fail("图标调色板不完整");
    palette.assign(data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(pos + need));
    pos += static_cast<size_t>(need);
  }
  const uint64_t xor_stride = row_stride(static_cast<uint64_t>(width), bits);
  const uint64_t and_stride = row_stride(static_cast<uint64_t>(width), 1);
  const uint64_t xor_size = xor_stride * static_cast<uint64_t>(height);
  const uint64_t and_size = and_stride * static_cast<uint64_t>(height);
  if (xor_size > data.size() - pos) return R::fail("图标像素数据不完整");
  const size_t xor_at = pos;
  // The mask may be missing in 32-bit icons that carry alpha; then all pixels are shown.
  const bool has_mask = and_size <= data.size() - pos - static_cast<size_t>(xor_size);
  const size_t and_at = pos + static_cast<size_t>(xor_size);

  imaging::Image img = imaging::Image::create(imaging::Mode::RGBA, width, height);
  bool any_alpha = false;
  for (int y = 0; y < height; ++y) {
    const size_t row = xor_at + static_cast<size_t>(xor_stride) * static_cast<size_t>(height - 1 - y);  // bottom-up
    uint8_t* out = img.mat.ptr<uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      uint8_t r = 0, g = 0, b = 0, a = 255;
      if (bits == 32 || bits == 24) {
        const size_t p = row + static_cast<size_t>(x) * static_cast<size_t>(bits / 8);
        b = data[p];
        g = data[p + 1];
        r = data[p + 2];
        if (bits == 32) {
          a = data[p + 3];
          any_alpha = any_alpha || a != 0;
        }
      } else {
        const size_t bit = static_cast<size_t>(x) * static_cast<size_t>(bits);
        const uint8_t byte = data[row + bit / 8];
        const int shift = 8 - bits - static_cast<int>(bit % 8);
        const size_t index = (byte >> shift) & ((1u << bits) - 1);
        if (index * 4 + 3 >= palette.size()) return R::fail("图标调色板索引越界");
        b = palette[index * 4];
        g = palette[index * 4 + 1];
        r = palette[index * 4 + 2];
      }
      out[x * 4] = r;
      out[x * 4 + 1] = g;
      out[x * 4 + 2] = b;
      out[x * 4 + 3] = a;
    }
  }
  // Without usable alpha, the 1-bit mask says which pixels are transparent.
  if (bits != 32 || !any_alpha) {
    for (int y = 0; y < height; ++y) {
      uint8_t* out = img.mat.ptr<uint8_t>(y);
      const size_t row = and_at + static_cast<size_t>(and_stride) * static_cast<size_t>(height - 1 - y);
      for (int x = 0; x < width; ++x) {
        bool transparent = false;
        if (has_mask) transparent = (data[row + static_cast<size_t>(x) / 8] >> (7 - x % 8)) & 1;
        out[x * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return R::ok(std::move(img));
}

}  // namespace

Result<std::vector<IcoEntry>> read_ico_directory(Bytes bytes) {
  using R = Result<std::vector<IcoEntry>>;
  if (bytes.size() < 6) return R::fail("图标文件不完整");
  if (u16(bytes, 0) != 0 || u16(bytes, 2) != 1) return R::fail("不是图标文件");
  const size_t count = u16(bytes, 4);
  if (count == 0) return R::fail("图标文件不含图像");
  if (count > (bytes.size() - 6) / 16) return R::fail("图标目录不完整");
  std::vector<IcoEntry> entries;
  for (size_t i = 0; i < count; ++i) {
    const size_t at = 6 + i * 16;
    IcoEntry e;
    e.width = bytes[at] == 0 ? 256 : bytes[at];
    e.height = bytes[at + 1] == 0 ? 256 : bytes[at + 1];
    e.bit_count = u16(bytes, at + 6);
    e.size = u32(bytes, at + 8);
    e.offset = u32(bytes, at + 12);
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
  if (entry.offset > bytes.size() || entry.size > bytes.size() - entry.offset) return R::fail("图标目录项超出文件范围");
  Bytes data = bytes.subspan(entry.offset, entry.size);
  if (entry.png) {
    SafeOpenResult opened = safe_open_image_bytes(data);
    if (!opened.image) return R::fail(opened.message);
    imaging::Image img = std::move(*opened.image);
    // Icons are shown with their transparency: every PNG mode becomes RGBA.
    if (img.mode != imaging::Mode::RGBA) img = imaging::convert(img, imaging::Mode::RGBA);
    return R::ok(std::move(img));
  }
  return decode_dib(data, entry);
}

Result<imaging::Image> decode_ico(Bytes bytes) {
  using R = Result<imaging::Image>;
  auto dir = read_ico_directory(bytes);
  if (!dir) return R::fail(dir.error());
  std::vector<IcoEntry> order = *dir;
  std::stable_sort(order.begin(), order.end(), [](const IcoEntry& a, const IcoEntry& b) {
    if (a.width * a.height != b.width * b.height) return a.width * a.height > b.width * b.height;
    return a.bit_count > b.bit_count;
  });
  std::string first_error;
  for (const auto& e : order) {
    auto img = decode_ico_entry(bytes, e);
    if (img) return img;
    if (first_error.empty()) first_error = img.error();
  }
  return R::fail(first_error);
}

}  // namespace kelvora::imaging

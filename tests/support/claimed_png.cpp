/*
 * Builds a PNG in memory, each chunk with a correct length and checksum, so that only the missing
 * pixel data is wrong, and writes it out in one go.
 */
#include "support/claimed_png.hpp"

#include <zlib.h>

#include <fstream>
#include <vector>

namespace kelvora::testing {

void write_claimed_png(const std::filesystem::path& file, uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto be32 = [&bytes](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(uint8_t(v >> s));
  };
  auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
    be32(uint32_t(data.size()));
    // The checksum covers the type and the data but not the length, so it starts here.
    const size_t start = bytes.size();
    bytes.insert(bytes.end(), type, type + 4);
    bytes.insert(bytes.end(), data.begin(), data.end());
    be32(uint32_t(crc32(0, bytes.data() + start, uInt(bytes.size() - start))));
  };
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(v >> s));
  // Eight bits per channel, RGB, not interlaced: at width 100 a row would need 301 bytes, its
  // filter byte included.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk("IHDR", ihdr);
  // One deflate stream of a single byte: far short of the rows the header claims.
  chunk("IDAT", {0x78, 0x9c, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01});
  chunk("IEND", {});
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

}  // namespace kelvora::testing

#pragma once
// A PNG file whose header claims a size its data does not hold (one short
// data chunk, no pixel rows): what the decode limits must refuse from the
// header alone.
#include <cstdint>
#include <filesystem>

namespace kelvora::testing {

void write_claimed_png(const std::filesystem::path& file, uint32_t width, uint32_t height);

}  // namespace kelvora::testing

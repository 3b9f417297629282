#pragma once
// JPEG bytes with an EXIF block that holds only the orientation tag, as
// cameras write it (tests of upright opening).
#include <cstdint>
#include <vector>

namespace kelvora::testing {

std::vector<uint8_t> with_exif_orientation(const std::vector<uint8_t>& jpeg, uint16_t orientation);

}  // namespace kelvora::testing

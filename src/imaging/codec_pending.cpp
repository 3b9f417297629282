// Formats still to come: each answers with a clear error for now.
#include "imaging/codec_internal.hpp"

namespace kelvora::imaging::detail {
#define KELVORA_PENDING(name, label)                                                              \
  Result<ImageHeader> name##_header(Bytes) { return Result<ImageHeader>::fail(label ": not supported yet"); } \
  Result<Image> name##_decode(Bytes, const ImageHeader&) { return Result<Image>::fail(label ": not supported yet"); } \
  Result<Buffer> name##_encode(const Image&, const EncodeOptions&) { return Result<Buffer>::fail(label ": not supported yet"); }
KELVORA_PENDING(gif, "GIF")
KELVORA_PENDING(bmp, "BMP")
KELVORA_PENDING(tiff, "TIFF")
KELVORA_PENDING(webp, "WebP")
}  // namespace kelvora::imaging::detail

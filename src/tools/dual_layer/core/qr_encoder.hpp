#pragma once
// The QR encoder every tool uses: text in, a black-on-white code out.
//
// The version is always the smallest that holds the content at the asked
// error-correction level; the content is encoded as UTF-8 with the encoder's
// own choice of segments (digits, letters and digits, bytes). The picture is
// 8-bit grey holding only 0 (dark module) and 255 (light module and quiet
// zone), (modules + 2 x border) x box_size pixels a side.
//
// Tools take the encoder as `const QrEncoder&` (or a pointer that may be
// empty where "no encoder" must be shown to the user), so tests can put a
// fake in its place. The libqrencode encoder keeps no state and may be used
// from any thread.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "imaging/image.hpp"

namespace kelvora::dual_layer {

// The four error-correction levels of QR Code, weakest first.
enum class QrErrorLevel { L, M, Q, H };

// "L", "M", "Q" or "H".
const char* qr_level_letter(QrErrorLevel level);

struct QrCodeImage {
  imaging::Image image;  // mode L, values 0 and 255 only
  int modules = 0;       // modules per side of the symbol (21 for version 1, four more per version)
  int version = 0;       // 1..40
};

// "内容过长：{n} 字节超出{L}级纠错的二维码容量": the user's message when content does
// not fit version 40 at that level.
std::string qr_content_too_long_message(std::size_t content_bytes, QrErrorLevel level);

class QrEncoder {
 public:
  virtual ~QrEncoder() = default;
  // The code of `content` with `box_size` pixels per module (at least 1) and
  // `border` quiet-zone modules on each side (at least 0). Fails with a
  // message for the user: content too long for the level, empty content,
  // content holding a NUL character, a box size or border out of range.
  virtual Result<QrCodeImage> encode(const std::string& content, QrErrorLevel level, int box_size,
                                     int border) const = 0;
  // The module count the content needs at `level` (the symbol alone, without
  // drawing it at a useful size). Fails as encode does.
  virtual Result<int> module_count(const std::string& content, QrErrorLevel level) const;
};

// The encoder on libqrencode.
const QrEncoder& qr_encoder();

}  // namespace kelvora::dual_layer

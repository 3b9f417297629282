#include "tools/dual_layer/core/qr_encoder.hpp"

#include <qrencode.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace kelvora::dual_layer {

namespace {

// Box sizes far beyond any screen or print use would only make huge pictures.
constexpr int kMaxBoxSize = 1000;
constexpr int kMaxBorder = 100;

QRecLevel to_qrencode(QrErrorLevel level) {
  switch (level) {
    case QrErrorLevel::L: return QR_ECLEVEL_L;
    case QrErrorLevel::M: return QR_ECLEVEL_M;
    case QrErrorLevel::Q: return QR_ECLEVEL_Q;
    case QrErrorLevel::H: break;
  }
  return QR_ECLEVEL_H;
}

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

// The symbol of the content, or the user's message why there is none.
Result<QrPtr> encode_symbol(const std::string& content, QrErrorLevel level) {
  if (content.empty()) return Result<QrPtr>::fail("二维码内容为空");
  // The encoder reads a C string: a NUL inside the text would silently cut it short.
  if (content.find('\0') != std::string::npos) return Result<QrPtr>::fail("二维码内容包含空字符，无法编码");
  errno = 0;
  // Version 0: the smallest that holds the content; 8-bit hint with case kept,
  // so the encoder picks digit, letter and byte segments itself.
  QrPtr code(QRcode_encodeString(content.c_str(), 0, to_qrencode(level), QR_MODE_8, 1));
  if (code) return Result<QrPtr>::ok(std::move(code));
  const int err = errno;
  if (err == ERANGE) return Result<QrPtr>::fail(qr_content_too_long_message(content.size(), level));
  if (err == ENOMEM) return Result<QrPtr>::fail("生成二维码时内存不足");
  return Result<QrPtr>::fail(std::string("二维码编码失败: ") + std::strerror(err ? err : EINVAL));
}

class LibQrEncoder final : public QrEncoder {
 public:
  Result<QrCodeImage> encode(const std::string& content, QrErrorLevel level, int box_size,
                             int border) const override {
    if (box_size < 1 || box_size > kMaxBoxSize)
      return Result<QrCodeImage>::fail("二维码单元格尺寸无效: " + std::to_string(box_size));
    if (border < 0 || border > kMaxBorder)
      return Result<QrCodeImage>::fail("二维码边框无效: " + std::to_string(border));
    auto symbol = encode_symbol(content, level);
    if (!symbol) return Result<QrCodeImage>::fail(symbol.error());
    const QRcode& code = **symbol;
    const int modules = code.width;
    const int side = (modules + 2 * border) * box_size;
    QrCodeImage out;
    out.modules = modules;
    out.version = code.version;
    out.image = imaging::Image::create(imaging::Mode::L, side, side, cv::Scalar(255));
    for (int my = 0; my < modules; ++my) {
      const unsigned char* cells = code.data + static_cast<size_t>(my) * modules;
      const int y0 = (my + border) * box_size;
      uint8_t* first = out.image.mat.ptr<uint8_t>(y0);
      for (int mx = 0; mx < modules; ++mx)
        if (cells[mx] & 1) std::memset(first + (mx + border) * box_size, 0, box_size);
      // The other rows of the module row are the same pixels.
      for (int r = 1; r < box_size; ++r) std::memcpy(out.image.mat.ptr<uint8_t>(y0 + r), first, side);
    }
    return Result<QrCodeImage>::ok(std::move(out));
  }

  Result<int> module_count(const std::string& content, QrErrorLevel level) const override {
    auto symbol = encode_symbol(content, level);
    if (!symbol) return Result<int>::fail(symbol.error());
    return Result<int>::ok((*symbol)->width);
  }
};

}  // namespace

const char* qr_level_letter(QrErrorLevel level) {
  switch (level) {
    case QrErrorLevel::L: return "L";
    case QrErrorLevel::M: return "M";
    case QrErrorLevel::Q: return "Q";
    case QrErrorLevel::H: break;
  }
  return "H";
}

std::string qr_content_too_long_message(std::size_t content_bytes, QrErrorLevel level) {
  return "内容过长：" + std::to_string(content_bytes) + " 字节超出" + qr_level_letter(level) + "级纠错的二维码容量";
}

Result<int> QrEncoder::module_count(const std::string& content, QrErrorLevel level) const {
  auto code = encode(content, level, 1, 0);
  if (!code) return Result<int>::fail(code.error());
  return Result<int>::ok(code->modules);
}

const QrEncoder& qr_encoder() {
  static const LibQrEncoder encoder;
  return encoder;
}

}  // namespace kelvora::dual_layer

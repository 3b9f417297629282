#pragma once
// The QR side of the dual-layer visual tool: a code that survives scaling
// (pure black and white with a real quiet zone), fitted onto a white canvas of
// exactly the background's size at 78 % of its shorter side, and the status
// lines that turn the scan guard's answers into words for the user.
//
// No state; any thread (the tool calls them on the UI thread).
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "imaging/image.hpp"
#include "tools/dual_layer/core/qr_encoder.hpp"
#include "tools/dual_layer/core/qr_scan_guard.hpp"

namespace kelvora::dual_layer {

// The generation record of a code: what it was made with.
struct QrSpec {
  dual_layer::QrErrorLevel level = dual_layer::QrErrorLevel::H;
  int box_size = 12;  // pixels per module, 8..20
  int border = 4;     // quiet-zone modules per side, 4..8
  int modules = 0;    // modules per side of the symbol
  bool operator==(const QrSpec&) const = default;
};

// A value as an integer (through a real number, truncated), `fallback` when it
// is not a finite number, then clamped to minimum..maximum.
int safe_int(double value, int fallback, int minimum, int maximum);
// The same for a text: a real number with optional blanks around it.
int safe_int(std::string_view text, int fallback, int minimum, int maximum);

// The level a menu text names: the first of L, M, Q, H whose letter in
// parentheses ("(Q)") occurs in it; H when none does.
dual_layer::QrErrorLevel qr_level_from_menu_text(std::string_view level_text);

// The level menu's entries, weakest first, and its default.
inline constexpr const char* kQrLevelMenu[] = {"低 (L)", "中 (M)", "高 (Q)", "最高 (H)"};
inline constexpr const char* kDefaultQrLevelText = "最高 (H)";

struct ScanSafeQr {
  imaging::Image image;  // 8-bit grey, only 0 and 255
  QrSpec spec;
};
// The code of `content` at the menu's level, box size safe_int(box, 12, 8, 20)
// and border safe_int(border, 4, 4, 8). An encoder failure (content too long
// for the level) comes back as the error, with the encoder's message.
Result<ScanSafeQr> build_scan_safe_qr_image(const dual_layer::QrEncoder& encoder, const std::string& content,
                                            std::string_view level_text = kDefaultQrLevelText,
                                            std::string_view box_size = "12", std::string_view border = "4");

// The shared default of the canvas ratio: the code gets 78 % of the shorter side.
inline constexpr double kQrCanvasRatio = 0.78;
// A white 8-bit grey canvas of width x height with the QR picture centred on
// it: contrast stretched (darkest to 0, lightest to 255), thresholded at 160,
// scaled with nearest-neighbour sampling to the target side. Empty for an
// empty QR picture.
imaging::Image compose_qr_canvas_for_background(const imaging::Image& qr_image, int width, int height,
                                                double target_ratio = kQrCanvasRatio);
// The target side of the code on a background of width x height.
int qr_canvas_target_side(int width, int height, double target_ratio = kQrCanvasRatio);

// What the status lines know of the QR picture in use.
struct QrSourceInfo {
  bool generated = false;       // made from typed content (else an uploaded picture)
  std::string content;          // the content the code was made from; "" for an upload
  std::optional<QrSpec> spec;   // the generation record; nothing for an upload
};

// The closing advice of the size line: resizing the code does nothing here.
inline constexpr const char* kCanvasTailHint = "注：双层图会把二维码固定缩放到背景短边的 78%，调大二维码尺寸无效";

// "扫码尺寸检查通过：每个模块约 {px} 像素", or "⚠️ 可能扫不出：" and the advice;
// "" when the canvas shows no code.
std::string scan_size_message(const imaging::Image& qr_canvas, const QrSourceInfo& source,
                              const dual_layer::QrEncoder* encoder = &dual_layer::qr_encoder());
// The pre-check line from reading the result over black; "" without a reader.
std::string build_scan_precheck_message(const imaging::Image& dark_preview, const QrSourceInfo& source,
                                        const QrReaderMaker& reader = default_qr_reader());

}  // namespace kelvora::dual_layer

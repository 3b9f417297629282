#pragma once
// Writing the collage's final picture: the file formats the save offers
// ("PNG", "JPG") and the batch adds ("WEBP"), the default file name, and the
// text of the success box. The picture itself is composed by
// compose_final_image (composition.hpp).
//
// Every write goes through a temporary file beside the target that is renamed
// over it, so a failed write leaves an existing file as it was and no partial
// file behind. The bytes follow the chosen format, not the name's extension.
// Pure functions; any thread.
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "imaging/image.hpp"
#include "tools/collage/core/layer_effects.hpp"
#include "tools/collage/core/puzzle_layer.hpp"

namespace kelvora::collage {

inline constexpr const char* kFormatPng = "PNG";
inline constexpr const char* kFormatJpeg = "JPG";
inline constexpr const char* kFormatWebp = "WEBP";

// PNG: level 9 (smallest file). JPG: onto opaque white through the alpha,
// then JPEG at `quality` with optimised coding. WEBP: `quality`, method 6.
// Any other format: the encoder the file name asks for (PNG settings apply).
Status save_image_by_format(const imaging::Image& picture, const std::filesystem::path& path,
                            const std::string& format, int quality);

// Composes the final picture (background's full size; the mapping of the
// background's fit on a cw x ch canvas) and writes it: the file's size in
// bytes, or the reason it failed (composition or writing).
Result<std::uintmax_t> save_collage(std::vector<PuzzleLayer>& layers, const imaging::ImagePtr& background,
                                    const std::string& fit_mode, int cw, int ch, MaskCache& masks,
                                    const std::filesystem::path& path, const std::string& format, int quality);

// "png" / "jpg" / "webp": the format in lower case.
std::string format_extension(const std::string& format);

// "自由拼图_" + local time "%Y%m%d_%H%M%S" + "." + the extension.
std::string default_save_name(const std::string& format, std::time_t when);

// The size in MB with two decimals: 1,572,864 bytes -> "1.50".
std::string size_in_mb(std::uintmax_t bytes);

// The lines of the "保存成功" box: "拼图作品已保存！", a blank line, the
// format, the quality ("无损" for PNG, else q and "%"), the size and the path.
std::string save_success_text(const std::string& format, int quality, std::uintmax_t bytes,
                              const std::string& path);

}  // namespace kelvora::collage

#pragma once
// One Chinese wording of file and picture failures for every tool: a short
// sentence that says what went wrong and what to do. The layers below (the
// atomic writer, the image reader) report an errno or a failure kind and keep
// their technical detail in English for the log; the words are made here,
// once, so the same file gives the same sentence in every box and status line.
// Where a picture is refused for its size, the reader's own reason (with the
// size and the limit) is the user's text, and the safe opener's message wraps
// the sentence of any other kind (picture_open_message).
//
//   if (!written) {
//     services::error("保存失败", TAG, std::nullopt, {{"detail", written.message}});  // the log
//     show_box("保存失败:\n" + services::failure_words(written));                    // the user
//   }
//
// Stateless; any thread.
#include <string>

#include "core/result.hpp"
#include "imaging/image_limits.hpp"

namespace kelvora::services {

enum class FileFailure {
  NoSpace,       // the disk or the user's quota is full
  ReadOnly,      // the folder or its file system is read-only
  NotFound,      // the file or a folder on its path is gone
  NoPermission,  // the user may not read or write there
  Empty,         // a file of 0 bytes
  NotAPicture,   // no image format recognised in the bytes
  TooLarge,      // beyond the decode limits (a decompression bomb too)
  Damaged,       // a picture whose data is truncated or corrupt
  OutOfMemory,   // not enough memory to go on
  Other,         // anything else the system reports
};

// The kind of an errno value (ENOSPC and EDQUOT are NoSpace, EROFS ReadOnly,
// ENOENT and ENOTDIR NotFound, EACCES and EPERM NoPermission, ENOMEM
// OutOfMemory; anything else, 0 included, Other).
FileFailure file_failure_from_errno(int error_number);

// The user's sentence for a kind.
std::string failure_words(FileFailure kind);
std::string failure_words_for_errno(int error_number);
// A failed Status by its errno (Other when it kept none).
std::string failure_words(const Status& status);

// A picture the image reader refused: the kind it reported (a decompression
// bomb is TooLarge to the user; a read that failed goes by its errno).
FileFailure file_failure_of(imaging::PictureFailure failure, int error_number = 0);
// The sentence for the kind alone, without the reader's own wording around it.
std::string picture_failure_words(const imaging::SafeOpenResult& opened);

// What the safe opener says to the user when it gives no picture, the words
// every tool shows after its own lead ("加载背景失败:\n", "无法加载图片: "):
//   a size over the limits    its reason, with the size and the limit in force
//                             ("图像单边尺寸过大（20001×10，单边上限 20000 像素）")
//   a decompression bomb      "图像疑似解压炸弹，已拒绝处理（" + the too-large sentence + "）"
//   anything else             "无法打开图像文件: " + the sentence of its kind
std::string picture_open_message(const imaging::SafeOpenResult& opened);

}  // namespace kelvora::services

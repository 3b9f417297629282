/*
 * Turns low-level failure reports into fixed Chinese sentences for the user, in two steps: the
 * cause is reduced to a FileFailure, and the FileFailure picks the sentence. Errno values and
 * Status objects enter through file_failure_from_errno, refused pictures through file_failure_of,
 * and both end in the same sentence table. picture_open_message sits on top: it puts a lead before
 * the sentence or gives the reader's own reason instead. Nothing is kept between calls.
 */
#include "services/files/failure_words.hpp"

#include <cerrno>

namespace kelvora::services {

FileFailure file_failure_from_errno(int error_number) {
  switch (error_number) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
    case EFBIG:
      return FileFailure::NoSpace;
    case EROFS:
      return FileFailure::ReadOnly;
    case ENOENT:
    case ENOTDIR:
      return FileFailure::NotFound;
    case EACCES:
    case EPERM:
      return FileFailure::NoPermission;
    case ENOMEM:
      return FileFailure::OutOfMemory;
    default:
      return FileFailure::Other;
  }
}

std::string failure_words(FileFailure kind) {
  switch (kind) {
    case FileFailure::NoSpace: return "磁盘已满，请清理磁盘空间或换一个位置保存";
    case FileFailure::ReadOnly: return "文件夹只读，请换一个可以写入的文件夹";
    case FileFailure::NotFound: return "找不到文件或文件夹，请确认它仍在原处";
    case FileFailure::NoPermission: return "没有访问权限，请检查文件权限或换一个文件夹";
    case FileFailure::Empty: return "文件是空的（0 字节），请选择一个完整的图片文件";
    case FileFailure::NotAPicture: return "这不是可识别的图片，请选择 PNG、JPEG、BMP、GIF、TIFF 或 WebP 图片";
    case FileFailure::TooLarge: return "图片尺寸过大，请先缩小图片后再试";
    case FileFailure::Damaged: return "图片文件已损坏或不完整，请换一个文件或重新保存后再试";
    case FileFailure::OutOfMemory: return "内存不足，请关闭其他程序或先缩小图片后再试";
    case FileFailure::Other: break;
  }
  // Other and a value outside the enum both end here. The switch has no default, so a compiler
  // that checks enum switches can point at a new kind without a sentence.
  return "文件读写失败，请检查文件和所在文件夹后重试";
}

std::string failure_words_for_errno(int error_number) { return failure_words(file_failure_from_errno(error_number)); }

std::string failure_words(const Status& status) { return failure_words_for_errno(status.error_number); }

FileFailure file_failure_of(imaging::PictureFailure failure, int error_number) {
  using imaging::PictureFailure;
  switch (failure) {
    case PictureFailure::NotFound: return FileFailure::NotFound;
    case PictureFailure::NoPermission: return FileFailure::NoPermission;
    // The one kind decided by the errno: with EACCES it becomes NoPermission, with EIO it becomes
    // Other.
    case PictureFailure::Unreadable: return file_failure_from_errno(error_number);
    case PictureFailure::Empty: return FileFailure::Empty;
    case PictureFailure::NotAPicture: return FileFailure::NotAPicture;
    case PictureFailure::TooLarge:
    case PictureFailure::DecompressionBomb: return FileFailure::TooLarge;
    case PictureFailure::OutOfMemory: return FileFailure::OutOfMemory;
    case PictureFailure::Damaged:
    // None ends here too and would read as Damaged, so ask only about a picture that was refused.
    case PictureFailure::None: break;
  }
  return FileFailure::Damaged;
}

std::string picture_failure_words(const imaging::SafeOpenResult& opened) {
  return failure_words(file_failure_of(opened.failure, opened.error_number));
}

std::string picture_open_message(const imaging::SafeOpenResult& opened) {
  using imaging::PictureFailure;
  // With an empty size_reason, TooLarge goes on to the last line and gets its general sentence
  // behind the lead.
  if (opened.failure == PictureFailure::TooLarge && !opened.size_reason.empty()) return opened.size_reason;
  if (opened.failure == PictureFailure::DecompressionBomb)
    return "图像疑似解压炸弹，已拒绝处理（" + failure_words(FileFailure::TooLarge) + "）";
  return "无法打开图像文件: " + picture_failure_words(opened);
}

}  // namespace kelvora::services

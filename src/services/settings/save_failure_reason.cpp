/*
 * Maps an errno value to a sentence for the user, grouping errors that call for the same action.
 * Callers should save errno right after the failing call, since later library calls can overwrite
 * it.
 */
#include "services/settings/save_failure_reason.hpp"

#include <cerrno>

namespace kelvora::services {

std::string save_failure_reason(int error_number) {
  switch (error_number) {
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return "磁盘已满，请清理出空间后再试";
    case EROFS:
      return "文件夹只读，无法写入";
    case EACCES:
    case EPERM:
      return "没有写入该文件夹的权限";
    case ENOENT:
    case ENOTDIR:
      return "文件夹不存在或已被移走";
    case EISDIR:
      return "同名的文件夹占用了文件名";
    case EIO:
      return "磁盘读写出错，请检查磁盘";
    case ENAMETOOLONG:
      return "路径过长";
    case EMFILE:
    case ENFILE:
    case ENOMEM:
      return "系统资源不足，请关闭一些程序后再试";
    // Takes 0 and any code not listed above, so the result is never empty.
    default:
      return "文件无法写入";
  }
}

}  // namespace kelvora::services

/*
 * Makes a folder unwritable by narrowing its mode first and then clearing two bits in the calling
 * thread's effective capabilities through the raw system calls. The constructor saves the
 * effective words before changing them, and the destructor writes them back, then restores the
 * mode. Capabilities belong to a thread, so both must run on the same one.
 */
#include "support/read_only_folder.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <system_error>

namespace kelvora::testing {

namespace {
bool read_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}
bool write_caps(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}
}  // namespace

ReadOnlyFolder::ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec, ec);
  if (ec) return;
  // Version 3 of the interface splits the capabilities over two 32-bit words; both bits cleared
  // below lie in the first.
  __user_cap_data_struct caps[2]{};
  if (!read_caps(caps)) return;
  saved_effective_[0] = caps[0].effective;
  saved_effective_[1] = caps[1].effective;
  const unsigned dac = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  if ((caps[0].effective & dac) == 0) {
    enforced_ = true;  // nothing to give up: the rights already hold
    return;
  }
  caps[0].effective &= ~dac;
  dropped_ = write_caps(caps);
  enforced_ = dropped_;
}

ReadOnlyFolder::~ReadOnlyFolder() {
  if (dropped_) {
    __user_cap_data_struct caps[2]{};
    if (read_caps(caps)) {
      // The permitted set was left alone, which is what lets the thread raise these bits again.
      caps[0].effective = saved_effective_[0];
      caps[1].effective = saved_effective_[1];
      write_caps(caps);
    }
  }
  std::error_code ec;
  std::filesystem::permissions(folder_, std::filesystem::perms::owner_all, ec);
}

}  // namespace kelvora::testing

#pragma once
// A folder nobody may write into, also when the tests run as root: the
// folder's rights become read and search only, and the calling thread gives
// up its power to override file rights (CAP_DAC_OVERRIDE) until the object
// goes. Everything is put back by the destructor.
#include <filesystem>

namespace kelvora::testing {

class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder);
  ~ReadOnlyFolder();
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;
  // False when the thread could not give the power up (writes might pass).
  bool enforced() const { return enforced_; }

 private:
  std::filesystem::path folder_;
  bool enforced_ = false;
  bool dropped_ = false;
  unsigned saved_effective_[2] = {0, 0};
};

}  // namespace kelvora::testing

#pragma once
// A lock across processes on a lock file (flock): one holder at a time in the
// whole machine, whichever process or open file asks. The kernel drops it
// however its holder ends (a kill -9 too), so a lock is never left behind;
// the lock file itself stays (removing it would let a late waiter lock a file
// that no longer has a name while a newcomer locks a new one).
//
//   FileLock lock;
//   if (lock.try_lock(folder / "model.lock") == FileLock::Outcome::busy) {
//     say that another holder works;
//     lock.lock(path, [&](auto pause) { return cancel.wait_for(pause); });  // true: give up
//   }
//
// Threads: one thread uses a FileLock. Two FileLocks of one process exclude
// each other as two processes do (each opens the file on its own).
#include <chrono>
#include <filesystem>
#include <functional>

namespace kelvora::platform {

class FileLock {
 public:
  enum class Outcome {
    locked,       // held now, until unlock or destruction
    busy,         // another holder has it
    unavailable,  // the lock file cannot be opened or locked (error_number says why)
    given_up,     // the wait was ended by the caller
  };

  FileLock() = default;
  ~FileLock() { unlock(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens (creating it with `mode` when missing; a link there is refused) and
  // locks the file without waiting. A file this user may only read is locked
  // through a read-only open.
  Outcome try_lock(const std::filesystem::path& path, unsigned mode = 0644);
  // Waits until the lock is held: between two tries `pause` is asked to wait
  // the given time and answers true to give up (for example a cancel event's
  // timed wait), which ends the wait with given_up. An flock() that blocks
  // could not be ended by a cancel; the tries are cheap (one system call).
  Outcome lock(const std::filesystem::path& path, const std::function<bool(std::chrono::milliseconds)>& pause,
               unsigned mode = 0644);
  // Safe to call repeatedly and without a lock held.
  void unlock();
  bool held() const { return fd_ >= 0; }
  // The open lock file while held (for a holder that records something in it).
  int descriptor() const { return fd_; }
  // The errno behind the last `unavailable`.
  int error_number() const { return error_number_; }

 private:
  int fd_ = -1;
  int error_number_ = 0;
};

}  // namespace kelvora::platform

// Lowering really changes the scheduler's nice value, of the caller only.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "platform/process_priority.hpp"

namespace {

int nice_of_thread(pid_t tid) { return getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }
pid_t this_thread_id() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Each case runs on a fresh thread: a lowered thread cannot be raised again,
// and the test process must keep its own priority.
struct PriorityCase {
  const char* name;
  bool (*lower)();
};

TEST(ProcessPriority, RaisesTheCallersNiceValueByEightAndLeavesOtherThreadsAlone) {
  const PriorityCase cases[] = {{"process", kelvora::platform::lower_process_priority},
                                {"thread", kelvora::platform::lower_current_thread_priority}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int main_before = nice_of_thread(this_thread_id());
    int before = 0, after = 0, child_of_lowered = 0;
    bool ok = false;
    std::thread worker([&] {
      before = nice_of_thread(this_thread_id());
      ok = c.lower();
      after = nice_of_thread(this_thread_id());
      // A thread started by the lowered one inherits its value.
      std::thread([&] { child_of_lowered = nice_of_thread(this_thread_id()); }).join();
    });
    worker.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(after, std::min(19, before + kelvora::platform::kLoweredNiceIncrement));
    EXPECT_EQ(child_of_lowered, after);
    EXPECT_EQ(nice_of_thread(this_thread_id()), main_before);
  }
}

}  // namespace

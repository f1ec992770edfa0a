#include "base/usable_cores.h"

#include <gtest/gtest.h>
#include <sched.h>

namespace base {
namespace {

// Restores the thread's affinity mask when the test ends, whatever it asserted.
class AffinityGuard {
 public:
  AffinityGuard() { sched_getaffinity(0, sizeof saved_, &saved_); }
  ~AffinityGuard() { sched_setaffinity(0, sizeof saved_, &saved_); }
  const cpu_set_t& saved() const { return saved_; }

 private:
  cpu_set_t saved_{};
};

TEST(UsableCoresTest, FollowsTheAffinityMask) {
  AffinityGuard guard;
  const unsigned all = UsableCores();
  EXPECT_GE(all, 1u);
  EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&guard.saved())));

  // Narrowed to its first allowed core, the process may use that one core only.
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &guard.saved())) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(UsableCores(), 1u);
}

}  // namespace
}  // namespace base

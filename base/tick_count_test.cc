/*
 * Brackets one TickCount() reading between two direct boot-clock readings, cut to 32 bits the same
 * way, so the test needs no exact value.
 */
#include "base/tick_count.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdint>

namespace base {
namespace {

TEST(TickCountTest, IsBootTimeInMillisecondsTruncatedTo32Bits) {
  timespec boot{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  const std::uint32_t before = static_cast<std::uint32_t>(boot.tv_sec * 1000 + boot.tv_nsec / 1000000);
  // Back to unsigned, so that the subtractions below wrap modulo 2^32.
  const std::uint32_t tick = static_cast<std::uint32_t>(TickCount());
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  const std::uint32_t after = static_cast<std::uint32_t>(boot.tv_sec * 1000 + boot.tv_nsec / 1000000);
  // Unsigned differences stay right across the 32-bit wrap.
  EXPECT_LE(tick - before, after - before);
}

}  // namespace
}  // namespace base

#include "base/tick_count.h"

#include <time.h>

namespace base {

std::int32_t TickCount() {
  timespec now{};
  // Boot time counts the time spent suspended too, as an uptime tick count does.
  if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t milliseconds =
      static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(milliseconds));
}

}  // namespace base

#pragma once
#include <cstdint>

namespace base {

// Milliseconds since boot, as an unsigned 32-bit value taken as signed.
std::int32_t TickCount();

}  // namespace base

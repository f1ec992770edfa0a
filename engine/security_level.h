#pragma once
#include <cstdint>

namespace engine {

// Score threshold for a security level; levels are clamped to 1..9, and level L
// targets a false match rate of 10^-(L+1) per comparison. See docs/security-levels.md.
float ThresholdForLevel(std::int32_t level);

}  // namespace engine

#include "engine/security_level.h"

#include <algorithm>

namespace engine {
namespace {

constexpr std::int32_t kLowestLevel = 1;
constexpr std::int32_t kHighestLevel = 9;

}  // namespace

// MatchScore is the calibrated -log10 of a comparison's false match rate
// (engine/matcher_calibration.h), so level L's threshold, a false match rate of
// 10^-(L+1), is the score L + 1. How the calibration was obtained and how far it is
// trusted: docs/security-levels.md.
float ThresholdForLevel(std::int32_t level) {
  return static_cast<float>(std::clamp(level, kLowestLevel, kHighestLevel) + 1);
}

}  // namespace engine

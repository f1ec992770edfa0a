#include "engine/security_level.h"

#include <algorithm>
#include <array>

namespace engine {
namespace {

// MatchScore thresholds for levels 1..9, i.e. false match rates 1e-2 .. 1e-10 per
// comparison, calibrated on impostor comparisons of real prints; how, and where
// the table is extrapolated beyond the data: docs/security-levels.md.
constexpr std::array<float, 9> kThresholds = {
    0.1839f, 0.2302f, 0.2766f, 0.3229f, 0.3693f, 0.4156f, 0.4620f, 0.5083f, 0.5547f,
};

}  // namespace

float ThresholdForLevel(std::int32_t level) {
  const std::int32_t clamped = std::clamp<std::int32_t>(level, 1, static_cast<std::int32_t>(kThresholds.size()));
  return kThresholds[static_cast<std::size_t>(clamped - 1)];
}

}  // namespace engine

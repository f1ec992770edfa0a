#include "engine/security_level.h"

#include <algorithm>
#include <array>

namespace engine {
namespace {

// MatchScore thresholds for levels 1..9, i.e. false match rates 1e-2 .. 1e-10 per
// comparison, calibrated on impostor comparisons of real prints; how, and where
// the table is extrapolated beyond the data: docs/security-levels.md.
constexpr std::array<float, 9> kThresholds = {
    0.1552f, 0.1888f, 0.2224f, 0.2560f, 0.2896f, 0.3232f, 0.3568f, 0.3904f, 0.4240f,
};

}  // namespace

float ThresholdForLevel(std::int32_t level) {
  const std::int32_t clamped = std::clamp<std::int32_t>(level, 1, static_cast<std::int32_t>(kThresholds.size()));
  return kThresholds[static_cast<std::size_t>(clamped - 1)];
}

}  // namespace engine

#pragma once
// Error rates of a matcher from its scores on known genuine (same finger) and
// impostor (different fingers) comparisons. A comparison counts as a match when
// its score is at or above the threshold.
#include <cstddef>
#include <span>
#include <vector>

namespace engine {

// Equal error rate in percent: where the false match rate and the false non-match
// rate cross as the threshold sweeps the scores (the mean of the two rates at the
// closest pair of thresholds when they never meet exactly). 0 when the sets separate.
double EqualErrorRatePercent(std::span<const float> genuine, std::span<const float> impostor);

struct OperatingPoint {
  float threshold = 0;              // match when score >= threshold
  double fnmr_percent = 0;          // genuine scores below the threshold
  double fmr_percent = 0;           // impostor scores at or above it, as measured
  std::size_t false_matches = 0;    // impostor scores at or above it
  // Fewer than 1/fmr impostors: the only honest operating point is the one that
  // lets no impostor through, so the FNMR is "at zero false matches".
  bool at_zero_false_matches = false;
};

// The operating point for a target false match rate (a fraction, e.g. 1e-3): the
// threshold lies just above the (k+1)-th highest impostor score, k = floor(fmr * impostors),
// so at most k impostors pass.
OperatingPoint FnmrAtFmr(std::span<const float> genuine, std::span<const float> impostor, double fmr);

struct DetPoint {
  float threshold = 0;
  double fmr = 0;   // fraction
  double fnmr = 0;  // fraction
};

// The detection error trade-off: one point per distinct score used as threshold,
// in increasing threshold order (FMR falling, FNMR rising), ending with the point
// above every score (FMR 0).
std::vector<DetPoint> DetCurve(std::span<const float> genuine, std::span<const float> impostor);

}  // namespace engine

/*
 * Measures how well match scores separate genuine comparisons from impostor ones. Both score lists
 * are copied and sorted, so error rates at a threshold come from binary searches. A score equal to
 * the threshold counts as a match throughout. The equal error rate is read off the full curve,
 * while the operating point is picked directly from the sorted impostor scores. Scores must not be
 * NaN, which would break the sort order.
 */
#include "engine/score_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace engine {
namespace {

std::vector<float> Sorted(std::span<const float> scores) {
  std::vector<float> sorted(scores.begin(), scores.end());
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

// Scores of an ascending list that lie below the threshold.
std::size_t CountBelow(const std::vector<float>& ascending, float threshold) {
  return static_cast<std::size_t>(std::lower_bound(ascending.begin(), ascending.end(), threshold) -
                                  ascending.begin());
}

double Fraction(std::size_t part, std::size_t whole) {
  // An empty list gives a rate of 0 instead of a division by zero.
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

std::vector<DetPoint> DetCurve(std::span<const float> genuine, std::span<const float> impostor) {
  const std::vector<float> gen = Sorted(genuine);
  const std::vector<float> imp = Sorted(impostor);
  std::vector<float> thresholds(gen);
  thresholds.insert(thresholds.end(), imp.begin(), imp.end());
  std::sort(thresholds.begin(), thresholds.end());
  thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());
  if (!thresholds.empty()) {
    // At the highest score itself something still matches; one float step above it nothing does,
    // so the curve ends at FMR 0.
    thresholds.push_back(std::nextafter(thresholds.back(), std::numeric_limits<float>::infinity()));
  }
  std::vector<DetPoint> curve;
  curve.reserve(thresholds.size());
  for (float t : thresholds) {
    curve.push_back({t, Fraction(imp.size() - CountBelow(imp, t), imp.size()),
                     Fraction(CountBelow(gen, t), gen.size())});
  }
  return curve;
}

double EqualErrorRatePercent(std::span<const float> genuine, std::span<const float> impostor) {
  if (genuine.empty() || impostor.empty()) return 0;
  const std::vector<DetPoint> curve = DetCurve(genuine, impostor);
  // FMR falls and FNMR rises along the curve; find the first point where they cross.
  std::size_t high = 0;
  while (high < curve.size() && curve[high].fnmr < curve[high].fmr) ++high;
  if (high == curve.size()) high = curve.size() - 1;  // cannot happen: the last point has FMR 0
  const DetPoint& after = curve[high];
  // Half the sum of two fractions, times 100: rates of 0.5 and 0.5 give 50 percent.
  if (high == 0 || after.fnmr == after.fmr) return 50.0 * (after.fnmr + after.fmr);
  const DetPoint& before = curve[high - 1];
  // The two thresholds either side of the crossing: take the one whose rates are
  // closer together in sum, and report the middle of its two rates.
  if (before.fnmr + before.fmr <= after.fnmr + after.fmr) return 50.0 * (before.fnmr + before.fmr);
  return 50.0 * (after.fmr + after.fnmr);
}

// `fmr` is a fraction, whereas the rates returned are percentages.
OperatingPoint FnmrAtFmr(std::span<const float> genuine, std::span<const float> impostor, double fmr) {
  const std::vector<float> gen = Sorted(genuine);
  const std::vector<float> imp = Sorted(impostor);
  OperatingPoint point;
  const double allowed = fmr * static_cast<double>(imp.size());
  point.at_zero_false_matches = allowed < 1.0;
  // The small addition absorbs rounding: 0.29 * 100 comes out just under 29 and would otherwise
  // floor to 28.
  const std::size_t k = static_cast<std::size_t>(std::floor(allowed + 1e-9));
  // Also covers an empty impostor list, which would make the index below wrap around.
  if (k >= imp.size()) {
    point.threshold = -std::numeric_limits<float>::infinity();
  } else {
    // With impostors 0.1 to 0.5 in steps of 0.1 and `k` 2, this is 0.3; the threshold just above
    // it lets 0.4 and 0.5 through. Ties with this score are all rejected, so fewer than `k` may
    // match.
    const float kth_highest = imp[imp.size() - 1 - k];
    point.threshold = std::nextafter(kth_highest, std::numeric_limits<float>::infinity());
  }
  point.false_matches = imp.size() - CountBelow(imp, point.threshold);
  point.fmr_percent = 100.0 * Fraction(point.false_matches, imp.size());
  point.fnmr_percent = 100.0 * Fraction(CountBelow(gen, point.threshold), gen.size());
  return point;
}

}  // namespace engine

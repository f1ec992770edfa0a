#include "engine/matcher_calibration.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/matcher_stages.h"

namespace engine::matching {

// Fitted on all six development sets by bench/accuracy_bench (the capture area and the
// saturation held at round values, the capture area the one that served the records of
// two extractors alike; the dispersion and the alignments from the impostors' tail);
// the leave-one-set-out fits and what they give are in docs/security-levels.md.
const CalibrationModel kCalibration = {0.1, 30, 0.319, 1.397};

namespace {

// Beyond this the score says nothing more (and the series below needs no more terms).
constexpr double kMostEvidence = 30;

// ln Gamma(x) for x > 0 (Lanczos, g = 7, nine terms: relative error about 1e-15).
// Written here because std::lgamma sets the global signgam, a data race when the
// gallery's worker threads score at once.
double LogGamma(double x) {
  static constexpr double kCoefficients[] = {0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
                                             771.32342877765313,   -176.61502916214059,   12.507343278686905,
                                             -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};
  if (x < 0.5) {  // reflection: Gamma(x) Gamma(1 - x) = pi / sin(pi x)
    return std::log(std::numbers::pi / std::sin(std::numbers::pi * x)) - LogGamma(1 - x);
  }
  x -= 1;
  double sum = kCoefficients[0];
  for (int i = 1; i < 9; ++i) sum += kCoefficients[i] / (x + i);
  const double t = x + 7.5;
  return 0.5 * std::log(2 * std::numbers::pi) + (x + 0.5) * std::log(t) - t + std::log(sum);
}

}  // namespace

double Log10PoissonTail(double k, double mean) {
  if (!(k > 0)) return 0;
  if (!(mean > 0)) return kMostEvidence;
  if (mean < k + 1) {
    // P(k, mean) = mean^k e^-mean / Gamma(k + 1) * sum_n mean^n / ((k + 1) ... (k + n)).
    double term = 1, sum = 1;
    for (int n = 1; n < 1000 && term > sum * 1e-10; ++n) {
      term *= mean / (k + n);
      sum += term;
    }
    const double log_p = -mean + k * std::log(mean) - LogGamma(k + 1) + std::log(sum);
    return std::min(kMostEvidence, -log_p / std::numbers::ln10);
  }
  // Q(k, mean) by its continued fraction (Lentz); P = 1 - Q is near 1 here.
  constexpr double kTiny = 1e-300;
  double b = mean + 1 - k, c = 1 / kTiny, d = 1 / b, h = d;
  for (int i = 1; i < 1000; ++i) {
    const double an = -i * (i - k);
    b += 2;
    d = an * d + b;
    if (std::abs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::abs(c) < kTiny) c = kTiny;
    d = 1 / d;
    const double step = d * c;
    h *= step;
    if (std::abs(step - 1) < 1e-10) break;
  }
  const double q = std::exp(-mean + k * std::log(mean) - LogGamma(k)) * h;
  const double p = 1 - q;
  return p > 0 ? std::min(kMostEvidence, -std::log10(p)) : kMostEvidence;
}

CommonArea CommonAreaOf(const Evidence& e) {
  CommonArea common;
  // Each print's share of its own area that the other covers, by the share of its
  // minutiae that lie in the other's area; the common area is their geometric mean.
  const double area_a = e.a_count > 0 ? e.a_area * e.a_count_in / e.a_count : 0;
  const double area_b = e.b_count > 0 ? e.b_area * e.b_count_in / e.b_count : 0;
  common.area = std::sqrt(area_a * area_b);
  const double counted = std::sqrt(static_cast<double>(e.a_count_in) * e.b_count_in);
  common.density = common.area > 0 ? counted / common.area : 0;
  // The alignment's own seed pair is no evidence: the count and the weight are what
  // lies beyond it.
  const double in_both =
      std::sqrt(std::max<double>(e.a_in_b, kLeastCommonCount) * std::max<double>(e.b_in_a, kLeastCommonCount));
  common.count = std::max(kLeastCommonCount, in_both - kSeedPairs);
  common.share = std::max(0.0, e.weight - kSeedPairs) / common.count;
  return common;
}

double ChanceEvidence(const Evidence& e, const CalibrationModel& model) {
  if (!(e.weight > 0)) return 0;
  const CommonArea common = CommonAreaOf(e);
  // Where both prints carry types, a share q of chance pairings joins an ending with
  // a bifurcation and counts kTypeMismatchWeight (m) of its value: the chance share
  // shrinks by 1 - (1 - m) q, and a pairing's weight, spread as E[w^2] / E[w], by
  // (1 - (1 - m^2) q) / (1 - (1 - m) q). Both are 1 for prints without types.
  const double q = e.chance_type_mismatch;
  const double m = kTypeMismatchWeight;
  const double mean_factor = 1 - (1 - m) * q;
  const double dispersion = model.dispersion * (1 - (1 - m * m) * q) / mean_factor;
  const double chance_share = (1 - std::exp(-model.capture_mm2 * common.density)) * mean_factor;
  if (!(common.share > chance_share)) return 0;
  const double effective = common.count / (1 + common.count / model.saturation);
  return Log10PoissonTail(common.share * effective / dispersion, chance_share * effective / dispersion);
}

double SearchedEvidence(const Evidence& e, const CalibrationModel& model) {
  return ChanceEvidence(e, model) - e.extra_log10_alignments;
}

double CalibratedScore(const Evidence& e, const CalibrationModel& model) {
  return std::max(0.0, SearchedEvidence(e, model) - model.log10_alignments);
}

BestAlignment BestCalibrated(std::span<const Evidence> alignments, const CalibrationModel& model) {
  BestAlignment best;
  for (std::size_t k = 0; k < alignments.size(); ++k) {
    const double score = CalibratedScore(alignments[k], model);
    if (best.index < 0 || score > best.score) best = {static_cast<int>(k), score};
  }
  return best;
}

}  // namespace engine::matching

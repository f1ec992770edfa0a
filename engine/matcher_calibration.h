#pragma once
// The matcher's calibration: what the evidence of one alignment of two prints (the
// paired weight, the minutiae of each print in the common area, the area) says as a
// false match rate. Private to engine/ and its benchmarks; docs/security-levels.md
// explains the model and how its four constants were obtained.
//
// Chance model. Under a wrong alignment a minutia of one print finds a partner in the
// other by chance with a probability that grows with the other's minutiae density in
// the common area (more minutiae per mm^2, more chance partners within the pairing
// tolerance): the expected share of paired weight is p0 = 1 - exp(-capture * density),
// capture being the effective area (mm^2) in which a chance partner is taken. The
// paired weight of n minutiae then behaves as a scaled Poisson count: weight /
// dispersion ~ Poisson(p0 * n_eff / dispersion). The chance share's spread has two
// parts: each minutia's own luck, which narrows as 1/n, and the alignment's, which
// all its minutiae share (a slightly better placement pairs many at once) and which no
// count narrows; so n_eff = n / (1 + n / saturation): about n for prints of few
// minutiae in common, about `saturation` for prints of many. Where both prints give
// minutia types, a chance partner's type follows its print's mix of types, so a known
// share of chance pairings joins an ending with a bifurcation and counts less: the
// chance share and the spread of a pairing's weight follow from it (no constant).
// The evidence is -log10 of the probability that chance pairs at least the weight
// seen; the matcher tries many alignments, so the false match rate of a comparison is
// about alignments x that probability, and the score is
//     -log10(false match rate) = evidence - log10(alignments).
// A score of L + 1 is level L's threshold (false match rate 10^-(L+1)).
#include <span>

namespace engine::matching {

struct Evidence;

struct CalibrationModel {
  double capture_mm2;   // effective capture area of a chance partner
  double saturation;    // common count at which the alignment's shared spread equals the minutiae's own
  double dispersion;    // weight units per chance pairing (variance over mean)
  double log10_alignments;  // log10 of the effective number of alignments tried
};

// The model in use, fitted on the development data (bench/accuracy_bench). It serves
// comparisons with and without quality weights alike: fitted on the records with
// their qualities removed it came out no better (docs/security-levels.md).
extern const CalibrationModel kCalibration;

// Fewest minutiae each print is taken to have in a common area, so that an absurdly
// small overlap cannot make a large share.
constexpr double kLeastCommonCount = 1;

// Every alignment is built on a pair of minutiae made to coincide, so that pair is
// paired whatever the prints: the evidence is in the pairs beyond it, among the common
// minutiae beyond it. (Not fitted. Counting it as chance would let prints of few
// minutiae, where that one pair is a large share, score far above what chance gives
// them: cut to their 14 surest minutiae, impostors of the development sets reached
// level 1 up to 11 times as often as its rate.)
constexpr double kSeedPairs = 1;

// The estimated common area (mm^2), the density in it (minutiae per mm^2), the
// weighted common count beyond the seed pair and the share of it that paired, of one
// alignment.
struct CommonArea {
  double area = 0, density = 0, count = 0, share = 0;
};
CommonArea CommonAreaOf(const Evidence& e);

// -log10 of the chance probability of the evidence (0 when the paired share is no
// more than chance gives), before the alignments' multiplicity.
double ChanceEvidence(const Evidence& e, const CalibrationModel& model);
// The same, less what the search that found the alignment cost beyond the first
// look's (Evidence::extra_log10_alignments): what the model's multiplicity is taken
// from, and what its fit sees.
double SearchedEvidence(const Evidence& e, const CalibrationModel& model);

// -log10 of the false match rate of a comparison whose best alignment gives this
// evidence, at least 0.
double CalibratedScore(const Evidence& e, const CalibrationModel& model);

// Of a comparison's alignments, the one whose calibrated score is highest (the first
// of equals), and that score; index -1 and score 0 for none.
struct BestAlignment {
  int index = -1;
  double score = 0;
};
BestAlignment BestCalibrated(std::span<const Evidence> alignments, const CalibrationModel& model);

// -log10 P(X >= k) for X ~ Poisson(mean), continued to real k > 0 (the regularised
// lower incomplete gamma function P(k, mean)).
double Log10PoissonTail(double k, double mean);

}  // namespace engine::matching

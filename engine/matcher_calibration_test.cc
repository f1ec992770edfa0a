#include "engine/matcher_calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/matcher_stages.h"

namespace engine::matching {
namespace {

// The evidence of an alignment in which `paired` of the common minutiae pair up (at
// full value), with `common` minutiae of each print in a common area of `area` mm^2.
Evidence Alignment(float paired, float common, float area) {
  Evidence e;
  e.weight = paired;
  e.pairs = paired;
  e.a_in_b = e.b_in_a = e.a_count_in = e.b_count_in = common;
  e.a_count = e.b_count = common;
  e.a_area = e.b_area = area;
  return e;
}

double ScoreOf(const Evidence& e) { return CalibratedScore(e, kCalibration); }

TEST(MatcherCalibration, MorePairedWeightIsMoreEvidence) {
  for (const float common : {8.0f, 25.0f, 60.0f}) {
    double previous = -1;
    for (float paired = 0; paired <= common; paired += common / 16) {
      const double score = ScoreOf(Alignment(paired, common, 150));
      EXPECT_GE(score, previous) << paired << " of " << common;
      EXPECT_TRUE(std::isfinite(score));
      previous = score;
    }
    EXPECT_GT(previous, 0) << "everything paired is evidence, " << common << " minutiae";
  }
}

TEST(MatcherCalibration, TheBestAlignmentIsTheFirstOfTheHighestScores) {
  const Evidence weak = Alignment(10, 30, 120), strong = Alignment(24, 30, 120);
  const std::vector<Evidence> alignments{weak, strong, strong};
  const BestAlignment best = BestCalibrated(alignments, kCalibration);
  EXPECT_EQ(best.index, 1);
  EXPECT_EQ(best.score, ScoreOf(strong));
  EXPECT_GT(best.score, ScoreOf(weak));
  const BestAlignment none = BestCalibrated({}, kCalibration);
  EXPECT_EQ(none.index, -1);
  EXPECT_EQ(none.score, 0);
}

TEST(MatcherCalibration, TheSameShareOfMoreMinutiaeIsMoreEvidence) {
  // 40 % paired: chance does this easily with a handful of minutiae, rarely with many.
  double previous = -1;
  for (const float common : {5.0f, 10.0f, 20.0f, 40.0f, 80.0f}) {
    const double score = ScoreOf(Alignment(0.4f * common, common, common * 4));  // one minutia per 4 mm^2
    EXPECT_GT(score, previous) << common << " minutiae";
    previous = score;
  }
}

TEST(MatcherCalibration, MoreMinutiaeInCommonCountForLessOnceTheyAreMany) {
  // 40 % paired, one minutia per 4 mm^2. Chance pairings of a few minutiae are about
  // independent, so twice as many is much stronger evidence; among many, what the
  // alignment shares (a slightly better placement pairs many at once) dominates, so
  // twice as many adds less.
  auto evidence = [](float common) { return ChanceEvidence(Alignment(0.4f * common, common, common * 4), kCalibration); };
  const double few = evidence(24) / evidence(12);
  const double many = evidence(80) / evidence(40);
  EXPECT_GT(evidence(80), evidence(40));
  EXPECT_LT(evidence(80), 25) << "below the score's ceiling, where ratios say nothing";
  EXPECT_GT(few, many * 1.1) << few << " against " << many;
}

TEST(MatcherCalibration, DenserMinutiaeMakeChancePairingsLikelier) {
  // The same pairs in smaller and smaller areas: more minutiae within each one's
  // tolerance by chance, so less evidence (as prints whose coordinates were squeezed).
  double previous = 1e9;
  for (const float area : {400.0f, 200.0f, 100.0f, 50.0f}) {
    const double score = ScoreOf(Alignment(12, 30, area));
    EXPECT_LE(score, previous) << area << " mm^2";
    previous = score;
  }
  EXPECT_LT(ScoreOf(Alignment(12, 30, 50)), ScoreOf(Alignment(12, 30, 400)));
}

TEST(MatcherCalibration, SymmetricInTheTwoPrints) {
  Evidence e = Alignment(14, 30, 180);
  e.a_in_b = 28, e.a_count_in = 28, e.a_count = 40, e.a_area = 220;
  Evidence swapped = e;
  std::swap(swapped.a_in_b, swapped.b_in_a);
  std::swap(swapped.a_count_in, swapped.b_count_in);
  std::swap(swapped.a_count, swapped.b_count);
  std::swap(swapped.a_area, swapped.b_area);
  EXPECT_EQ(ScoreOf(e), ScoreOf(swapped));
}

TEST(MatcherCalibration, TypedPrintsPairByChanceForLess) {
  // Where both prints give minutia types, a share of chance pairings joins an ending
  // with a bifurcation and counts for less: the same paired weight is more evidence,
  // the more often chance would mix the types. Without types the model is as it was.
  const Evidence untyped = Alignment(12, 30, 150);
  double previous = ChanceEvidence(untyped, kCalibration);
  EXPECT_GT(previous, 0);
  for (const float mixed : {0.0f, 0.2f, 0.4f, 0.5f, 0.8f, 1.0f}) {
    Evidence typed = untyped;
    typed.chance_type_mismatch = mixed;
    const double evidence = ChanceEvidence(typed, kCalibration);
    if (mixed == 0) {
      EXPECT_EQ(evidence, previous);
    } else {
      EXPECT_GT(evidence, previous) << mixed;
    }
    previous = evidence;
  }
}

TEST(MatcherCalibration, NoPairsOrChanceLevelSharesAreNoEvidence) {
  EXPECT_EQ(ScoreOf(Alignment(0, 30, 150)), 0);
  EXPECT_EQ(ScoreOf(Evidence{}), 0);
  EXPECT_EQ(ScoreOf(Alignment(0.1f, 30, 150)), 0);
}

TEST(MatcherCalibration, TheSeedPairAloneIsNoEvidence) {
  // Every alignment pairs the two minutiae it was built on, so one pair of full value
  // says nothing, in a corner of two prints or among many minutiae.
  for (const float common : {2.0f, 3.0f, 10.0f, 40.0f}) {
    EXPECT_EQ(ScoreOf(Alignment(1, common, common * 4)), 0) << common << " minutiae";
  }
  // Two of two common minutiae is one chance pair beyond the seed; twenty of twenty is
  // nineteen.
  EXPECT_LT(ScoreOf(Alignment(2, 2, 8)), ScoreOf(Alignment(20, 20, 80)));
}

TEST(MatcherCalibration, PoissonTailAgreesWithItsClosedForms) {
  // P(X >= 1) = 1 - e^-mean; P(X >= 2) = 1 - e^-mean (1 + mean).
  for (const double mean : {0.01, 0.5, 2.0, 9.0}) {
    EXPECT_NEAR(Log10PoissonTail(1, mean), -std::log10(1 - std::exp(-mean)), 1e-6) << mean;
    EXPECT_NEAR(Log10PoissonTail(2, mean), -std::log10(1 - std::exp(-mean) * (1 + mean)), 1e-6) << mean;
  }
  EXPECT_EQ(Log10PoissonTail(0, 3), 0);
  EXPECT_GT(Log10PoissonTail(40, 1), Log10PoissonTail(20, 1));
}

}  // namespace
}  // namespace engine::matching

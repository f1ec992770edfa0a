/*
 * Checks the error-rate functions on score sets small enough to work out by hand. The expectations
 * rest on one convention, that a score equal to the threshold is a match, which decides the cases
 * with tied scores. Equal error rates come first, then the operating point for a target rate, then
 * the curve's end points and ordering. The last test passes empty sets to the three functions.
 */
#include "engine/score_statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace engine {
namespace {

// A threshold of 0.7 accepts the lowest genuine score and still rejects the top impostor at 0.69,
// so both rates are 0 there.
TEST(EqualErrorRate, SeparatedScoresGiveZero) {
  const std::vector<float> genuine = {0.8f, 0.9f, 0.7f};
  const std::vector<float> impostor = {0.1f, 0.2f, 0.69f};
  EXPECT_EQ(EqualErrorRatePercent(genuine, impostor), 0.0);
}

TEST(EqualErrorRate, RatesCrossingExactly) {
  // Threshold 0.5: one genuine of four below (25%), one impostor of four at or above (25%).
  const std::vector<float> genuine = {0.4f, 0.6f, 0.7f, 0.8f};
  const std::vector<float> impostor = {0.1f, 0.2f, 0.3f, 0.5f};
  EXPECT_DOUBLE_EQ(EqualErrorRatePercent(genuine, impostor), 25.0);
}

TEST(EqualErrorRate, RatesThatNeverMeetTakeTheMiddle) {
  // At 0.5: FNMR 0, FMR 50%; at 0.6: FNMR 50%, FMR 0. Both sums are 50: middle 25%.
  const std::vector<float> genuine = {0.5f, 0.9f};
  const std::vector<float> impostor = {0.1f, 0.5f};
  EXPECT_DOUBLE_EQ(EqualErrorRatePercent(genuine, impostor), 25.0);
}

// At 0.3, two of four genuine scores lie below (50%) and two of four impostors at or above (50%).
TEST(EqualErrorRate, IdenticalDistributionsGiveFifty) {
  const std::vector<float> scores = {0.1f, 0.2f, 0.3f, 0.4f};
  EXPECT_DOUBLE_EQ(EqualErrorRatePercent(scores, scores), 50.0);
}

TEST(FnmrAtFmr, ThresholdLiesAboveTheAllowedImpostors) {
  std::vector<float> impostor;
  for (int i = 0; i < 1000; ++i) impostor.push_back(static_cast<float>(i) / 1000);  // 0.000 .. 0.999
  const std::vector<float> genuine = {0.9975f, 0.9985f, 0.5f, 1.5f};
  // FMR 0.2%: two impostors may pass (0.999, 0.998); the threshold is just above 0.997.
  const OperatingPoint point = FnmrAtFmr(genuine, impostor, 2e-3);
  EXPECT_FALSE(point.at_zero_false_matches);
  EXPECT_GT(point.threshold, 0.997f);
  // A threshold above 0.9975 would also reject that genuine score and double the FNMR to 50%.
  EXPECT_LT(point.threshold, 0.9975f);
  EXPECT_EQ(point.false_matches, 2u);
  EXPECT_NEAR(point.fmr_percent, 0.2, 1e-9);
  EXPECT_DOUBLE_EQ(point.fnmr_percent, 25.0);  // only 0.5 is rejected
}

TEST(FnmrAtFmr, TooFewImpostorsMeansZeroFalseMatches) {
  const std::vector<float> impostor = {0.1f, 0.3f, 0.3f};
  const std::vector<float> genuine = {0.3f, 0.31f};
  // floor(1e-4 * 3) is 0, so no impostor may pass and the threshold goes just above 0.3.
  const OperatingPoint point = FnmrAtFmr(genuine, impostor, 1e-4);
  EXPECT_TRUE(point.at_zero_false_matches);
  EXPECT_EQ(point.false_matches, 0u);
  EXPECT_DOUBLE_EQ(point.fnmr_percent, 50.0);  // a genuine score tied with the top impostor is rejected
}

TEST(DetCurve, RunsFromAcceptAllToRejectAll) {
  const std::vector<float> genuine = {0.6f, 0.8f};
  const std::vector<float> impostor = {0.2f, 0.6f};
  const std::vector<DetPoint> curve = DetCurve(genuine, impostor);
  ASSERT_EQ(curve.size(), 4u);  // 0.2, 0.6, 0.8 and one above them all
  EXPECT_EQ(curve.front().fmr, 1.0);
  EXPECT_EQ(curve.front().fnmr, 0.0);
  EXPECT_EQ(curve[1].fmr, 0.5);
  EXPECT_EQ(curve[1].fnmr, 0.0);
  EXPECT_EQ(curve.back().fmr, 0.0);
  EXPECT_EQ(curve.back().fnmr, 1.0);
  // Thresholds rise strictly because 0.6, present in both sets, yields a single point; the rates
  // may stay level, as the FNMR does at 0 for the first two points.
  for (std::size_t i = 1; i < curve.size(); ++i) {
    EXPECT_GT(curve[i].threshold, curve[i - 1].threshold);
    EXPECT_LE(curve[i].fmr, curve[i - 1].fmr);
    EXPECT_GE(curve[i].fnmr, curve[i - 1].fnmr);
  }
}

TEST(ScoreStatistics, EmptyInputsGiveNoNonsense) {
  const std::vector<float> none;
  const std::vector<float> some = {0.5f};
  EXPECT_EQ(EqualErrorRatePercent(none, some), 0.0);
  EXPECT_TRUE(DetCurve(none, none).empty());
  const OperatingPoint point = FnmrAtFmr(some, none, 1e-3);
  EXPECT_EQ(point.false_matches, 0u);
  EXPECT_FALSE(std::isnan(point.fnmr_percent));
}

}  // namespace
}  // namespace engine

#include "engine/matcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/testing/named_cases.h"
#include "engine/fir_text.h"
#include "engine/testing/fixture_prints.h"
#include "engine/testing/moved_view.h"
#include "engine/match_template.h"
#include "engine/matcher_calibration.h"
#include "engine/matcher_stages.h"
#include "engine/security_level.h"

namespace engine {
namespace {

using base::testing_support::PrintTo;
using testing_support::Moved;

constexpr float kPi = 3.14159265f;

// A plausible synthetic print: minutiae spread over a 14 x 16 mm area at least
// 0.7 mm apart, directions following a smooth ridge flow around a core.
FingerView SyntheticView(std::uint32_t seed, int count = 45) {
  std::mt19937 random(seed);
  auto uniform = [&random](float low, float high) {
    return low + (high - low) * static_cast<float>(random() >> 8) / static_cast<float>(1u << 24);
  };
  FingerView view;
  view.width_mm = 20;
  view.height_mm = 22;
  const float core_x = uniform(8, 12), core_y = uniform(8, 12);
  while (static_cast<int>(view.minutiae.size()) < count) {
    const float x = uniform(3, 17), y = uniform(3, 19);
    bool crowded = false;
    for (const Minutia& m : view.minutiae) {
      crowded = crowded || std::hypot(m.x_mm - x, m.y_mm - y) < 0.7f;
    }
    if (crowded) continue;
    float angle = 0.5f * std::atan2(-(y - core_y), x - core_x) + kPi / 2 + ((random() & 1) ? kPi : 0.0f);
    angle = std::fmod(angle + 4 * kPi, 2 * kPi);
    view.minutiae.push_back({x, y, angle, 0, 0});
  }
  return view;
}

// Rotations within a quarter turn either way are what the matcher allows (see
// docs/matcher.md); real prints do not come upside down.
struct MoveCase {
  std::string name;
  float degrees, dx, dy;
};

class MatcherMoveTest : public testing::TestWithParam<MoveCase> {};

TEST_P(MatcherMoveTest, MovedPrintStillMatchesAtTheStrictestLevel) {
  const MoveCase& move = GetParam();
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const FingerView view = SyntheticView(seed);
    const MatchTemplate original = PrepareTemplate(view);
    const MatchTemplate moved = PrepareTemplate(Moved(view, move.degrees, 10, 11, move.dx, move.dy));
    EXPECT_GE(MatchScore(original, moved), ThresholdForLevel(9)) << "seed " << seed;
    EXPECT_GE(MatchScore(moved, original), ThresholdForLevel(9)) << "seed " << seed;
  }
}

const MoveCase kMoves[] = {
    {"Unmoved", 0, 0, 0},         {"Shifted", 0, 4.5f, -3},        {"Turned30", 30, 0, 0},
    {"TurnedBack45", -45, 2, 1},  {"Turned75", 75, -1, 3},
    {"Turned10Shifted", 10, -6, -5},
};
INSTANTIATE_TEST_SUITE_P(Moves, MatcherMoveTest, testing::ValuesIn(kMoves),
                         base::testing_support::CaseName());

// Synthetic prints are not real ones (their minutiae are placed more evenly), so
// their chance pairings are held to a few times the loosest level's rate, and to no
// match at all at a strict level.
TEST(Matcher, DifferentSyntheticPrintsRarelyReachTheLoosestLevel) {
  std::vector<MatchTemplate> templates;
  for (std::uint32_t seed = 10; seed < 50; ++seed) templates.push_back(PrepareTemplate(SyntheticView(seed)));
  int pairs = 0, loose_matches = 0;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    for (std::size_t j = i + 1; j < templates.size(); ++j) {
      const float score = MatchScore(templates[i], templates[j]);
      ++pairs;
      loose_matches += score >= ThresholdForLevel(1);
      EXPECT_LT(score, ThresholdForLevel(3)) << i << " vs " << j;
    }
  }
  EXPECT_LE(loose_matches, pairs / 20) << "of " << pairs;
}

TEST(Matcher, ScoreDoesNotDependOnTheOrder) {
  const MatchTemplate a = PrepareTemplate(SyntheticView(21));
  const MatchTemplate b = PrepareTemplate(Moved(SyntheticView(21), 20, 10, 10, 1, 1));
  const MatchTemplate c = PrepareTemplate(SyntheticView(22));
  EXPECT_EQ(MatchScore(a, b), MatchScore(b, a));
  EXPECT_EQ(MatchScore(a, c), MatchScore(c, a));
}

struct DegenerateCase {
  std::string name;
  std::vector<Minutia> minutiae;
};

class MatcherDegenerateTest : public testing::TestWithParam<DegenerateCase> {};

TEST_P(MatcherDegenerateTest, GivesAFiniteScoreThatMatchesNoRealPrint) {
  FingerView view;
  view.minutiae = GetParam().minutiae;
  const MatchTemplate odd = PrepareTemplate(view);
  const MatchTemplate normal = PrepareTemplate(SyntheticView(5));
  for (const float score : {MatchScore(odd, normal), MatchScore(normal, odd)}) {
    EXPECT_TRUE(std::isfinite(score));
    EXPECT_GE(score, 0.0f);
    EXPECT_LT(score, ThresholdForLevel(5));
  }
  const float self = MatchScore(odd, odd);
  EXPECT_TRUE(std::isfinite(self));
  EXPECT_GE(self, 0.0f);
}

std::vector<Minutia> Repeated(Minutia m, int count) { return std::vector<Minutia>(count, m); }

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();
const DegenerateCase kDegenerate[] = {
    {"NoMinutiae", {}},
    {"OneMinutia", {{5, 5, 1, 0, 0}}},
    {"TwoMinutiae", {{5, 5, 1, 0, 0}, {5.5f, 5, 2, 0, 0}}},
    {"AllAtOnePoint", Repeated({7, 7, 0.5f, 0, 0}, 40)},
    {"AllAtOnePointAnyDirection",
     {{7, 7, 0, 0, 0}, {7, 7, 1, 0, 0}, {7, 7, 2, 0, 0}, {7, 7, 3, 0, 0}, {7, 7, 4, 0, 0}, {7, 7, 5, 0, 0}}},
    {"OnOneLine", {{1, 1, 0, 0, 0}, {2, 1, 0, 0, 0}, {3, 1, 0, 0, 0}, {4, 1, 0, 0, 0}, {5, 1, 0, 0, 0}}},
    {"NotFinite", {{kNaN, 1, 0, 0, 0}, {1, kInf, 0, 0, 0}, {1, 1, kNaN, 0, 0}, {-kInf, 2, 1, 0, 0}}},
    {"FarOutside", {{-1e30f, 1e30f, 100, 0, 0}, {1e30f, -1e30f, -100, 0, 0}, {0, 0, 1e9f, 0, 0}}},
};
INSTANTIATE_TEST_SUITE_P(Views, MatcherDegenerateTest, testing::ValuesIn(kDegenerate),
                         base::testing_support::CaseName());

// Real prints: two impressions of one finger and one of another, from each of four
// sets (see testdata/matcher/README.md).
const char* const kRealPrints[] = {
    "fvc2002db1b_102_1", "fvc2002db1b_102_2", "fvc2002db1b_101_2", "fvc2002db2b_101_1",
    "fvc2002db2b_101_2", "fvc2002db2b_103_1", "fvc2004db2b_102_1", "fvc2004db2b_102_2",
    "fvc2004db2b_103_2", "fvc2004db3b_103_1", "fvc2004db3b_103_2", "fvc2004db3b_101_2",
};


// Same set and finger: the name up to the impression number.
bool SameFinger(const std::string& a, const std::string& b) { return a.substr(0, a.size() - 2) == b.substr(0, b.size() - 2); }

// Other extractors give no minutia qualities: the decisions must hold without them,
// and between a record with qualities and one without (the fixtures' genuine pairs
// stand next to each other in the list, so every other print drops them).
enum class QualitiesKept { kAll, kNone, kEveryOther };

class MatcherOnRealPrints : public testing::TestWithParam<QualitiesKept> {};

TEST_P(MatcherOnRealPrints, SameFingerMatchesAndOthersDoNotAtLevelFive) {
  std::vector<MatchTemplate> templates;
  for (std::size_t i = 0; i < std::size(kRealPrints); ++i) {
    FingerView view = testing_support::ReadFixturePrint(kRealPrints[i]);
    if (GetParam() == QualitiesKept::kNone || (GetParam() == QualitiesKept::kEveryOther && i % 2 == 1)) {
      for (Minutia& m : view.minutiae) m.quality = 0;
    }
    templates.push_back(PrepareTemplate(view));
  }
  const float threshold = ThresholdForLevel(5);
  int genuine = 0;
  for (std::size_t i = 0; i < templates.size(); ++i) {
    for (std::size_t j = i + 1; j < templates.size(); ++j) {
      const float forward = MatchScore(templates[i], templates[j]);
      const float backward = MatchScore(templates[j], templates[i]);
      EXPECT_EQ(forward, backward) << kRealPrints[i] << " / " << kRealPrints[j];
      if (SameFinger(kRealPrints[i], kRealPrints[j])) {
        ++genuine;
        EXPECT_GE(forward, threshold) << kRealPrints[i] << " / " << kRealPrints[j];
      } else {
        EXPECT_LT(forward, threshold) << kRealPrints[i] << " / " << kRealPrints[j];
      }
    }
  }
  EXPECT_EQ(genuine, 4);  // the fixture list holds one genuine pair per set
}

INSTANTIATE_TEST_SUITE_P(Qualities, MatcherOnRealPrints,
                         testing::Values(QualitiesKept::kAll, QualitiesKept::kNone, QualitiesKept::kEveryOther),
                         [](const testing::TestParamInfo<QualitiesKept>& info) {
                           return std::string(info.param == QualitiesKept::kAll    ? "AsRecorded"
                                              : info.param == QualitiesKept::kNone ? "Dropped"
                                                                                   : "DroppedFromEveryOther");
                         });

TEST(MatcherOnRealPrint, MovedCopyMatchesItsOriginalAtTheStrictestLevel) {
  const FingerView view = testing_support::ReadFixturePrint("fvc2004db3b_103_1");
  const MatchTemplate original = PrepareTemplate(view);
  for (const float degrees : {-60.0f, -20.0f, 35.0f, 70.0f}) {
    const MatchTemplate moved = PrepareTemplate(Moved(view, degrees, 7, 12, 3, -2));
    EXPECT_GE(MatchScore(original, moved), ThresholdForLevel(9)) << degrees << " degrees";
  }
}

TEST(MatcherOnRealPrint, ResolutionDoesNotMatter) {
  // The same print from a sensor of another resolution arrives with the same
  // millimetre coordinates (the decoder divides by the resolution), rounded to that
  // sensor's pixels; here 1000 dpi.
  FingerView view = testing_support::ReadFixturePrint("fvc2002db2b_101_1");
  const MatchTemplate original = PrepareTemplate(view);
  for (Minutia& m : view.minutiae) {
    m.x_mm = std::round(m.x_mm * 39.37f) / 39.37f;
    m.y_mm = std::round(m.y_mm * 39.37f) / 39.37f;
  }
  EXPECT_GE(MatchScore(original, PrepareTemplate(view)), ThresholdForLevel(9));
}

// A minutia's weight follows where it lies: those on the print's edge and those
// crowding a neighbour count less than the interior ones with room around them. The
// weights average 1; qualities, where given, weigh too.
TEST(Matcher, PlacementWeighsTheMinutiae) {
  FingerView view;
  // A 6 mm square of corners (on the hull), its centre, two more interior minutiae
  // with room around them and a pair 0.3 mm apart (a broken ridge's two ends).
  for (const auto& [x, y] : {std::pair{0.0f, 0.0f}, {6.0f, 0.0f}, {0.0f, 6.0f}, {6.0f, 6.0f}, {3.0f, 3.0f},
                            {1.5f, 4.5f}, {4.5f, 1.5f}, {4.5f, 4.35f}, {4.5f, 4.65f}}) {
    view.minutiae.push_back({x, y, 0.5f, 1, 0});
  }
  const MatchTemplate without_qualities = PrepareTemplate(view);
  const std::vector<matching::Point>& points = without_qualities.parts().points;
  ASSERT_EQ(points.size(), view.minutiae.size());
  double total = 0;
  for (const matching::Point& p : points) total += p.weight;
  EXPECT_NEAR(total / points.size(), 1.0, 1e-5);
  const float interior = points[4].weight;
  EXPECT_FLOAT_EQ(points[5].weight, interior);
  EXPECT_FLOAT_EQ(points[6].weight, interior);
  for (const int on_the_edge : {0, 1, 2, 3}) EXPECT_LT(points[on_the_edge].weight, interior / 2) << on_the_edge;
  for (const int crowded : {7, 8}) EXPECT_LT(points[crowded].weight, interior / 2) << crowded;
  for (const matching::Point& p : points) EXPECT_FLOAT_EQ(p.root_weight * p.root_weight, p.weight);

  // The same with qualities: 60 (counting fully) everywhere but on one of the two
  // like interior minutiae, 20 there.
  for (Minutia& m : view.minutiae) m.quality = 60;
  view.minutiae[6].quality = 20;
  const MatchTemplate with_qualities = PrepareTemplate(view);
  const std::vector<matching::Point>& weighed = with_qualities.parts().points;
  EXPECT_EQ(with_qualities.parts().weights, matching::TemplateParts::Weights::kQualities);
  EXPECT_FLOAT_EQ(weighed[6].weight, weighed[5].weight * 20 / 50);
  // Against a record without qualities, each side counts by its placement alone.
  for (std::size_t i = 0; i < points.size(); ++i) EXPECT_FLOAT_EQ(with_qualities.parts().placement[i], points[i].weight);
  EXPECT_LT(weighed[0].weight, weighed[5].weight / 2);
  EXPECT_LT(weighed[7].weight, weighed[5].weight / 2);
}

TEST(MatcherOnRealPrints, ConstantQualitiesWeighNothing) {
  // One quality on every minutia says nothing about any of them: all 0, all 5 and
  // all 60 must give the same scores, so the same decisions at every level.
  std::vector<std::vector<MatchTemplate>> by_quality;
  for (const std::uint8_t quality : {0, 5, 60}) {
    by_quality.emplace_back();
    for (const char* name : kRealPrints) {
      FingerView view = testing_support::ReadFixturePrint(name);
      for (Minutia& m : view.minutiae) m.quality = quality;
      by_quality.back().push_back(PrepareTemplate(view));
    }
  }
  for (std::size_t i = 0; i < std::size(kRealPrints); ++i) {
    for (std::size_t j = i + 1; j < std::size(kRealPrints); ++j) {
      const float unweighted = MatchScore(by_quality[0][i], by_quality[0][j]);
      EXPECT_EQ(MatchScore(by_quality[1][i], by_quality[1][j]), unweighted) << kRealPrints[i] << " / " << kRealPrints[j];
      EXPECT_EQ(MatchScore(by_quality[2][i], by_quality[2][j]), unweighted) << kRealPrints[i] << " / " << kRealPrints[j];
    }
  }
}

TEST(MatcherOnRealPrints, TypesCountOnlyWhereBothRecordsGiveThem) {
  FingerView a = testing_support::ReadFixturePrint("fvc2004db3b_103_1"), b = testing_support::ReadFixturePrint("fvc2004db3b_103_2");
  const float untyped = MatchScore(PrepareTemplate(a), PrepareTemplate(b));
  ASSERT_LT(untyped, 25) << "below the score's ceiling, where scores compare";
  for (std::size_t i = 0; i < a.minutiae.size(); ++i) a.minutiae[i].type = static_cast<std::uint8_t>(1 + i % 2);
  EXPECT_EQ(MatchScore(PrepareTemplate(a), PrepareTemplate(b)), untyped);  // b has none
  for (Minutia& m : b.minutiae) m.type = 1;
  FingerView all_endings = a;
  for (Minutia& m : all_endings.minutiae) m.type = 1;
  // Records of one type only: no pairing, true or chance, mixes two types.
  EXPECT_EQ(MatchScore(PrepareTemplate(all_endings), PrepareTemplate(b)), untyped);
  // Half of a's types now disagree with b's: less evidence than full agreement.
  EXPECT_LT(MatchScore(PrepareTemplate(a), PrepareTemplate(b)), MatchScore(PrepareTemplate(all_endings), PrepareTemplate(b)));
}

TEST(MatcherOnRealPrint, TypesTheTruePairsShareAreEvidence) {
  // A partial, jittered copy of a print against the print: the true pairs share their
  // types, while a chance partner would mix an ending with a bifurcation about half
  // the time. Typed alike, the copy scores higher than untyped; typed at random in
  // each record (types that say nothing), it keeps its level.
  const FingerView view = testing_support::ReadFixturePrint("fvc2002db1b_102_1");
  std::mt19937 random(7);
  std::normal_distribution<float> jitter(0, 0.15f);
  FingerView copy;
  for (std::size_t i = 0; i < view.minutiae.size(); i += 2) {
    Minutia m = view.minutiae[i];
    m.x_mm += jitter(random), m.y_mm += jitter(random);
    copy.minutiae.push_back(m);
  }
  copy.width_mm = view.width_mm, copy.height_mm = view.height_mm;
  copy = Moved(copy, 15, 8, 10, 1, -1);
  const float untyped = MatchScore(PrepareTemplate(view), PrepareTemplate(copy));
  ASSERT_GE(untyped, ThresholdForLevel(5));
  ASSERT_LT(untyped, 25) << "below the score's ceiling, where scores compare";
  FingerView typed = view, typed_copy = copy;
  for (std::size_t i = 0; i < typed.minutiae.size(); ++i) typed.minutiae[i].type = (random() & 1) ? 1 : 2;
  for (std::size_t i = 0; i < typed_copy.minutiae.size(); ++i) typed_copy.minutiae[i].type = typed.minutiae[2 * i].type;
  EXPECT_GT(MatchScore(PrepareTemplate(typed), PrepareTemplate(typed_copy)), untyped);
  for (Minutia& m : typed_copy.minutiae) m.type = (random() & 1) ? 1 : 2;
  EXPECT_GE(MatchScore(PrepareTemplate(typed), PrepareTemplate(typed_copy)), ThresholdForLevel(5));
}

TEST(MatcherOnRealPrint, MostTrustedMinutiaeLeaveOutTheLeastWeighed) {
  // Spurious minutiae at the least quality, then every minutia of the print at full
  // quality; each spurious one a fifth of a millimetre from one of the print's, so
  // that it weighs far less than any of the print's own.
  FingerView view = testing_support::ReadFixturePrint("fvc2002db1b_102_1");
  for (Minutia& m : view.minutiae) m.quality = 100;
  const std::size_t own = view.minutiae.size();
  FingerView spurious = view;
  spurious.minutiae.clear();
  for (std::size_t i = 0; i < 6; ++i) {
    Minutia m = view.minutiae[i * 5];
    m.x_mm += 0.2f, m.quality = 0;
    spurious.minutiae.push_back(m);
  }
  spurious.minutiae.insert(spurious.minutiae.end(), view.minutiae.begin(), view.minutiae.end());
  const MatchTemplate prepared = PrepareTemplate(spurious);

  const FingerView trusted = MostTrustedMinutiae(prepared, own);
  ASSERT_EQ(trusted.minutiae.size(), own);
  for (std::size_t i = 0; i < own; ++i) {
    EXPECT_EQ(trusted.minutiae[i].x_mm, view.minutiae[i].x_mm) << i;
    EXPECT_EQ(trusted.minutiae[i].y_mm, view.minutiae[i].y_mm) << i;
    EXPECT_FLOAT_EQ(trusted.minutiae[i].angle_rad, view.minutiae[i].angle_rad) << i;
  }
  // Fewer kept: a part of them, in the view's order.
  const FingerView fewer = MostTrustedMinutiae(prepared, 20);
  ASSERT_EQ(fewer.minutiae.size(), 20u);
  std::size_t at = 0;
  for (const Minutia& m : fewer.minutiae) {
    while (at < own && view.minutiae[at].x_mm != m.x_mm) ++at;
    ASSERT_LT(at, own) << "kept out of order, or a spurious minutia kept";
    ++at;
  }
  // Asked for more than there are: all of them.
  EXPECT_EQ(MostTrustedMinutiae(prepared, 1000).minutiae.size(), spurious.minutiae.size());
}

TEST(Matcher, EmptyTemplateMatchesNothing) {
  const MatchTemplate empty;
  const MatchTemplate normal = PrepareTemplate(SyntheticView(7));
  EXPECT_EQ(MatchScore(empty, normal), 0.0f);
  EXPECT_EQ(MatchScore(normal, empty), 0.0f);
  EXPECT_EQ(empty.minutia_count(), 0u);
  EXPECT_EQ(normal.minutia_count(), 45u);
}

// The view with y stretched k times against x, as a resize into a frame of another
// aspect gives it (directions as they are).
FingerView Stretched(FingerView view, float k) {
  for (Minutia& m : view.minutiae) m.y_mm *= k;
  view.height_mm *= k;
  return view;
}

// Records of one sensor resized into a frame of another aspect (y stretched by k
// against x): a finger that turned between two captures is then no longer related
// by a rotation. A real pair, its second print turned further, keeps most of the
// score it has when neither is resized.
struct UnevenCase {
  std::string name;
  const char* first;
  const char* second;
  float degrees, k;
};

class MatcherUnevenTest : public testing::TestWithParam<UnevenCase> {};

TEST_P(MatcherUnevenTest, TurnedPairResizedUnevenlyKeepsMostOfItsScore) {
  const UnevenCase& c = GetParam();
  auto score = [&c](float k) {
    const FingerView a = Stretched(testing_support::ReadFixturePrint(c.first), k);
    const FingerView b = Stretched(Moved(testing_support::ReadFixturePrint(c.second), c.degrees, 8, 10, 0, 0), k);
    return MatchScore(PrepareTemplate(a), PrepareTemplate(b));
  };
  const float even = score(1);
  ASSERT_GE(even, ThresholdForLevel(9));
  EXPECT_GE(score(c.k), 0.75f * even);
}

const UnevenCase kUnevenCases[] = {
    {"Turned15Stretched17", "fvc2004db2b_102_1", "fvc2004db2b_102_2", 15, 1.7f},
    {"TurnedBack25Stretched14", "fvc2004db2b_102_1", "fvc2004db2b_102_2", -25, 1.4f},
    {"OtherFingerTurned15Stretched14", "fvc2002db2b_101_1", "fvc2002db2b_101_2", 15, 1.4f},
    {"ThirdFingerTurned15Stretched14", "fvc2002db1b_102_1", "fvc2002db1b_102_2", 15, 1.4f},
};

INSTANTIATE_TEST_SUITE_P(FixturePairs, MatcherUnevenTest, testing::ValuesIn(kUnevenCases),
                         base::testing_support::CaseName());

TEST(MatcherSecondLook, ResizedTemplateIsTheTemplateOfTheResizedView) {
  FingerView view = testing_support::ReadFixturePrint("fvc2002db1b_102_1");
  for (std::size_t i = 0; i < view.minutiae.size(); ++i) view.minutiae[i].quality = static_cast<std::uint8_t>(20 + i % 60);
  const matching::TemplateParts again = matching::Resized(PrepareTemplate(view).parts(), 1, 1.6f);
  const MatchTemplate expected = PrepareTemplate(Stretched(view, 1.6f));
  const matching::TemplateParts& want = expected.parts();
  EXPECT_EQ(again.content_key, want.content_key);
  ASSERT_EQ(again.points.size(), want.points.size());
  for (std::size_t i = 0; i < want.points.size(); ++i) {
    EXPECT_EQ(again.points[i].x, want.points[i].x) << i;
    EXPECT_EQ(again.points[i].y, want.points[i].y) << i;
    EXPECT_EQ(again.points[i].weight, want.points[i].weight) << i << ": the qualities go along";
  }
  EXPECT_EQ(again.fine, want.fine);
  EXPECT_EQ(again.seed_points, want.seed_points);
}

// A print and its copy turned 30 degrees about a point, both then stretched in y by k:
// under the rigid turn about that point, the factor tried that pairs best is k
// itself; unstretched, none pairs a tenth more than the turn.
TEST(MatcherSecondLook, BestUnevennessFindsTheStretchOfATurnedPair) {
  const FingerView view = testing_support::ReadFixturePrint("fvc2004db2b_102_1");
  constexpr float kDegrees = 30, kCx = 10, kCy = 12;
  for (const float k : {1.0f, 1.4f, 1.6f, 1 / 1.6f, 1.8f}) {
    const MatchTemplate a = PrepareTemplate(Stretched(view, k));
    const MatchTemplate b = PrepareTemplate(Stretched(Moved(view, kDegrees, kCx, kCy, 0, 0), k));
    // The matcher's frame has y upward; the turn's centre lands on itself.
    const float turn = kDegrees * kPi / 180;
    const matching::Vec centre{kCx, -kCy * k};
    const matching::Alignment rigid = matching::MakeAlignment(centre, centre, turn);
    matching::Scratch scratch;
    scratch.fine.Start(a.parts().point_of_cylinder.size() * b.parts().point_of_cylinder.size());
    EXPECT_FLOAT_EQ(matching::BestUnevenness(a.parts(), b.parts(), rigid, scratch), k) << "k " << k;
  }
}

// Real pairs, the second print turned, both resized unevenly, so far that the first
// look keeps only a part of the pair's score (cases chosen so: at other turns and
// factors the first look keeps most of it, and the second is not needed). The second
// look is taken and finds clearly more, and the pair is recognised at level 5.
class MatcherSecondLookTest : public testing::TestWithParam<UnevenCase> {};

TEST_P(MatcherSecondLookTest, FindsMoreInATurnedUnevenlyResizedPair) {
  const UnevenCase& c = GetParam();
  const FingerView a = Stretched(testing_support::ReadFixturePrint(c.first), c.k);
  const FingerView b = Stretched(Moved(testing_support::ReadFixturePrint(c.second), c.degrees, 8, 10, 0, 0), c.k);
  const MatchTemplate pa = PrepareTemplate(a), pb = PrepareTemplate(b);
  std::array<matching::Evidence, matching::kEvaluatedAlignments> evidence;
  const int count = matching::Evaluate(pa.parts(), pb.parts(), evidence);
  double first_look = 0, second_look = 0;
  for (int i = 0; i < count; ++i) {
    const double score = matching::CalibratedScore(evidence[i], matching::kCalibration);
    double& look = evidence[i].extra_log10_alignments > 0 ? second_look : first_look;
    look = std::max(look, score);
  }
  EXPECT_LT(first_look, ThresholdForLevel(9)) << "the case no longer needs a second look";
  EXPECT_GT(second_look, first_look + 2) << "the second look finds clearly more";
  EXPECT_GE(MatchScore(pa, pb), ThresholdForLevel(5));
  EXPECT_EQ(MatchScore(pa, pb), MatchScore(pb, pa));
}

const UnevenCase kSecondLookCases[] = {
    {"Turned20Stretched17", "fvc2004db2b_102_1", "fvc2004db2b_102_2", 20, 1.7f},
    {"Turned30Stretched14", "fvc2004db2b_102_1", "fvc2004db2b_102_2", 30, 1.4f},
    {"OtherFingerTurned20Stretched14", "fvc2002db2b_101_1", "fvc2002db2b_101_2", 20, 1.4f},
    {"OtherFingerTurned30Squeezed07", "fvc2002db2b_101_1", "fvc2002db2b_101_2", 30, 0.7f},
    {"ThirdFingerTurned30Stretched14", "fvc2002db1b_102_1", "fvc2002db1b_102_2", 30, 1.4f},
    {"ThirdFingerTurnedBack30Stretched17", "fvc2002db1b_102_1", "fvc2002db1b_102_2", -30, 1.7f},
};

INSTANTIATE_TEST_SUITE_P(FixturePairs, MatcherSecondLookTest, testing::ValuesIn(kSecondLookCases),
                         base::testing_support::CaseName());

}  // namespace
}  // namespace engine

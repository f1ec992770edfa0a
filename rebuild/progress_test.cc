#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "rebuild/journal_replay.h"

namespace rebuild {
namespace {

struct RunCase {
  std::string name;
  std::int64_t count;
  std::vector<int> expected;  // the position shown before each entry, in order
};

void PrintTo(const RunCase& run, std::ostream* out) { *out << run.name; }

const RunCase kRuns[] = {
    {"OneEntry", 1, {0}},
    {"ThreeEntries", 3, {0, 33, 67}},
    {"EightEntries", 8, {0, 12, 25, 38, 50, 62, 75, 88}},
};

class ProgressRunTest : public testing::TestWithParam<RunCase> {};

TEST_P(ProgressRunTest, ShowsTheShareOfEntriesBefore) {
  const RunCase& run = GetParam();
  std::vector<int> shown;
  for (std::int64_t i = 0; i < run.count; ++i) shown.push_back(ProgressPosition(i, run.count));
  EXPECT_EQ(shown, run.expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, ProgressRunTest, testing::ValuesIn(kRuns),
                         [](const auto& info) { return info.param.name; });

// Single positions where the rounding rule shows. The expected values were worked out
// with exact rational arithmetic that rounds to a 64-bit significand after the division
// and after the multiplication, then rounds half to even; the "double" and "exact"
// notes say what a careless implementation would show instead.
struct PointCase {
  std::string name;
  std::int64_t index;
  std::int64_t count;
  int expected;
};

void PrintTo(const PointCase& point, std::ostream* out) { *out << point.name; }

const PointCase kPoints[] = {
    {"HalfwayGoesDownToEven_1of8", 1, 8, 12},
    {"HalfwayGoesUpToEven_3of8", 3, 8, 38},
    {"HalfOfOneGoesToZero_1of200", 1, 200, 0},
    {"OneAndAHalfGoesToTwo_3of200", 3, 200, 2},
    {"LastOf199StaysBelow100_198of200", 198, 200, 99},
    {"LastOf200Reaches100_199of200", 199, 200, 100},
    {"LastOf100000Reaches100", 99999, 100000, 100},
    {"ExtendedNotDouble_23of40", 23, 40, 58},     // double: 57
    {"ExtendedNotDouble_109of200", 109, 200, 54},  // double: 55
    {"ExtendedNotExact_59of200", 59, 200, 29},     // exact and double: 30
    {"FirstIsZero_0of100000", 0, 100000, 0},
    {"NoEntries", 0, 0, 0},
};

class ProgressPointTest : public testing::TestWithParam<PointCase> {};

TEST_P(ProgressPointTest, RoundsInExtendedPrecisionHalfToEven) {
  const PointCase& point = GetParam();
  EXPECT_EQ(ProgressPosition(point.index, point.count), point.expected);
}

INSTANTIATE_TEST_SUITE_P(Points, ProgressPointTest, testing::ValuesIn(kPoints),
                         [](const auto& info) { return info.param.name; });

TEST(ProgressTest, TwoHundredEntriesClimbToOneHundredWithoutGoingBack) {
  int previous = -1;
  for (std::int64_t i = 0; i < 200; ++i) {
    const int position = ProgressPosition(i, 200);
    EXPECT_GE(position, previous) << "entry " << i;
    EXPECT_LE(position, 100) << "entry " << i;
    previous = position;
  }
  EXPECT_EQ(previous, 100);
}

}  // namespace
}  // namespace rebuild

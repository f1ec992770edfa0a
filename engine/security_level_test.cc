/*
 * Checks ThresholdForLevel mostly by comparing levels with one another, so the tests do not fix
 * the threshold values themselves.
 */
#include "engine/security_level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace engine {
namespace {

TEST(ThresholdForLevel, StricterWithEveryLevel) {
  for (std::int32_t level = 2; level <= 9; ++level) {
    EXPECT_GT(ThresholdForLevel(level), ThresholdForLevel(level - 1)) << "level " << level;
  }
  EXPECT_GT(ThresholdForLevel(1), 0.0f);
}

TEST(ThresholdForLevel, LevelsOutsideTheRangeAreClamped) {
  EXPECT_EQ(ThresholdForLevel(0), ThresholdForLevel(1));
  EXPECT_EQ(ThresholdForLevel(-7), ThresholdForLevel(1));
  EXPECT_EQ(ThresholdForLevel(std::numeric_limits<std::int32_t>::min()), ThresholdForLevel(1));
  EXPECT_EQ(ThresholdForLevel(10), ThresholdForLevel(9));
  // Clamping has to come before the + 1: adding 1 to the largest int32 first would overflow.
  EXPECT_EQ(ThresholdForLevel(std::numeric_limits<std::int32_t>::max()), ThresholdForLevel(9));
}

}  // namespace
}  // namespace engine

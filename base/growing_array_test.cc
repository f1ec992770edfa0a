#include "base/growing_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace base {
namespace {

constexpr std::size_t kMappedFrom = GrowingArray<std::uint32_t>::kMappedFromBytes / sizeof(std::uint32_t);

// Checks `array` against `expected` value by value.
void ExpectSame(const GrowingArray<std::uint32_t>& array, const std::vector<std::uint32_t>& expected) {
  ASSERT_EQ(array.size(), expected.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) differing += array[i] != expected[i];
  EXPECT_EQ(differing, 0u);
}

TEST(GrowingArrayTest, BehavesLikeAVectorFromTheHeapOntoAMappingAndBack) {
  GrowingArray<std::uint32_t> array{7};
  std::vector<std::uint32_t> expected{7};
  // Values one by one and in runs, well past the size where the array moves to a
  // mapping and grows there by remapping.
  std::vector<std::uint32_t> run(1000);
  std::iota(run.begin(), run.end(), 5u);
  while (expected.size() < 5 * kMappedFrom) {
    array.push_back(static_cast<std::uint32_t>(expected.size()));
    expected.push_back(static_cast<std::uint32_t>(expected.size()));
    array.append(run);
    expected.insert(expected.end(), run.begin(), run.end());
  }
  ExpectSame(array, expected);
  EXPECT_GE(array.capacity(), array.size());

  // resize zeroes what it adds, also where the values were written before.
  array.resize(10);
  array.resize(20);
  expected.resize(10);
  expected.resize(20);
  ExpectSame(array, expected);

  // Back onto the heap, and moved.
  array.shrink_to_fit();
  EXPECT_EQ(array.capacity(), 20u);
  GrowingArray<std::uint32_t> moved = std::move(array);
  EXPECT_TRUE(array.empty());
  ExpectSame(moved, expected);
  moved.clear();
  moved.shrink_to_fit();
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_EQ(moved.memory_bytes(), 0u);
}

TEST(GrowingArrayTest, CountsOnAMappingOnlyThePagesItHasUsed) {
  GrowingArray<std::uint32_t> array;
  array.reserve(40 * kMappedFrom);  // address space, not memory
  array.resize_for_overwrite(kMappedFrom);
  EXPECT_LT(array.memory_bytes(), 2 * GrowingArray<std::uint32_t>::kMappedFromBytes);
  EXPECT_GE(array.memory_bytes(), array.size() * sizeof(std::uint32_t));
  array.clear();  // the pages stay
  EXPECT_GE(array.memory_bytes(), kMappedFrom * sizeof(std::uint32_t));
}

}  // namespace
}  // namespace base

#include "base/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

namespace base {
namespace {

bool AlignedToHugePage(const void* data) { return reinterpret_cast<std::uintptr_t>(data) % kHugePageBytes == 0; }

TEST(HugePagesTest, BlocksAreAlignedZeroedAndWritable) {
  for (const std::size_t bytes : {std::size_t{1}, kHugePageBytes - 1, kHugePageBytes, 5 * kHugePageBytes + 3}) {
    auto* block = static_cast<unsigned char*>(MapHugePageBlock(bytes));
    EXPECT_TRUE(AlignedToHugePage(block)) << bytes;
    EXPECT_EQ(block[0], 0) << bytes;
    EXPECT_EQ(block[bytes - 1], 0) << bytes;
    block[0] = 1;
    block[bytes - 1] = 2;
    UnmapHugePageBlock(block, bytes);
  }
}

TEST(HugePagesTest, VectorKeepsItsValuesAsItGrowsFromTheHeapOntoBlocks) {
  HugePageVector<std::uint32_t> values;
  const std::size_t count = 3 * HugePageAllocator<std::uint32_t>::kBlockFromBytes / sizeof(std::uint32_t);
  for (std::uint32_t i = 0; i < count; ++i) values.push_back(i * 7u);
  EXPECT_TRUE(AlignedToHugePage(values.data()));
  std::uint64_t expected = 0;
  for (std::uint32_t i = 0; i < count; ++i) expected += i * 7u;
  EXPECT_EQ(std::accumulate(values.begin(), values.end(), std::uint64_t{0}), expected);

  // Shrunk onto the heap again, and copied: each allocation is freed as it was made.
  values.resize(10);
  values.shrink_to_fit();
  const HugePageVector<std::uint32_t> copy = values;
  EXPECT_EQ(copy.back(), 63u);
}

TEST(HugePagesTest, AdviceOnSmallOrUnalignedRangesIsHarmless) {
  std::vector<char> small(100, 'x');
  AdviseHugePages(small.data(), small.size());
  std::vector<char> large(9 * kHugePageBytes + 17, 'y');
  AdviseHugePages(large.data() + 1, large.size() - 1);
  EXPECT_EQ(small[99], 'x');
  EXPECT_EQ(large.back(), 'y');
}

}  // namespace
}  // namespace base

/*
 * Maps blocks of several sizes, remaps one larger and smaller, and advises ordinary vectors,
 * checking the bytes after each step. A block carries no size of its own, so every remap and unmap
 * must be given the byte count the block has at that moment.
 */
#include "base/huge_pages.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace base {
namespace {

bool AlignedToHugePage(const void* data) { return reinterpret_cast<std::uintptr_t>(data) % kHugePageBytes == 0; }

TEST(HugePagesTest, BlocksAreAlignedZeroedAndWritable) {
  // The first three sizes take one huge page each, the last rounds up to six.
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

TEST(HugePagesTest, RemappedBlocksKeepTheirContentsAndZeroTheRest) {
  const std::size_t small = 3 * kHugePageBytes + 5;
  auto* block = static_cast<unsigned char*>(MapHugePageBlock(small));
  for (std::size_t i = 0; i < small; ++i) block[i] = static_cast<unsigned char>(i * 31);
  // Grown several times: in place or moved, the first bytes stay and the new ones are zero.
  std::size_t size = small;
  // The block goes from four huge pages (3 and 5 bytes, rounded up) to 8 and then 41.
  for (const std::size_t bigger : {8 * kHugePageBytes, 40 * kHugePageBytes + 1}) {
    block = static_cast<unsigned char*>(RemapHugePageBlock(block, size, bigger));
    size = bigger;
    EXPECT_TRUE(AlignedToHugePage(block));
    EXPECT_EQ(block[bigger - 1], 0);
  }
  std::size_t same = 0;
  for (std::size_t i = 0; i < small; ++i) same += block[i] == static_cast<unsigned char>(i * 31);
  EXPECT_EQ(same, small);
  block = static_cast<unsigned char*>(RemapHugePageBlock(block, size, small));
  EXPECT_EQ(block[small - 1], static_cast<unsigned char>((small - 1) * 31));
  UnmapHugePageBlock(block, small);
}

TEST(HugePagesTest, AdviceOnSmallOrUnalignedRangesIsHarmless) {
  std::vector<char> small(100, 'x');
  AdviseHugePages(small.data(), small.size());
  std::vector<char> large(9 * kHugePageBytes + 17, 'y');
  // One byte past the start is no page boundary, which madvise would refuse, so this needs the
  // rounding inwards.
  AdviseHugePages(large.data() + 1, large.size() - 1);
  EXPECT_EQ(small[99], 'x');
  EXPECT_EQ(large.back(), 'y');
}

}  // namespace
}  // namespace base

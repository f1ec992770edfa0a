#include "base/byte_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(ByteArenaTest, CopiesStayIntactAsBlocksFillAndGoWithClear) {
  ByteArena arena;
  EXPECT_TRUE(arena.Copy("").empty());
  EXPECT_EQ(arena.reserved_bytes(), 0u);

  // Enough strings of odd sizes to fill more than one block, and one longer than a
  // block, which gets its own.
  std::vector<std::string> originals;
  std::vector<std::string_view> copies;
  for (int i = 0; originals.size() < 70000; ++i) {
    originals.push_back(std::string(1000 + i % 977, static_cast<char>('a' + i % 26)));
    copies.push_back(arena.Copy(originals.back()));
  }
  originals.push_back(std::string(std::size_t{70} << 20, 'z'));
  copies.push_back(arena.Copy(originals.back()));
  originals.push_back("after the long one");
  copies.push_back(arena.Copy(originals.back()));
  EXPECT_GE(arena.reserved_bytes(), std::size_t{70} << 20);
  for (std::size_t i = 0; i < originals.size(); ++i) ASSERT_EQ(copies[i], originals[i]) << i;

  ByteArena moved = std::move(arena);
  EXPECT_EQ(copies.front(), originals.front());
  moved.Clear();
  EXPECT_EQ(moved.reserved_bytes(), 0u);
  EXPECT_EQ(moved.Copy("again"), "again");
}

}  // namespace
}  // namespace base

/*
 * Hands out space from the last block by advancing one offset. A string that does not fit in the
 * rest starts a new block, and the old tail stays unused.
 */
#include "base/byte_arena.h"

#include <algorithm>
#include <cstring>

#include "base/huge_pages.h"

namespace base {
namespace {

constexpr std::size_t kBlockBytes = std::size_t{64} << 20;

}  // namespace

void ByteArena::Unmap::operator()(char* block) const { UnmapHugePageBlock(block, bytes); }

std::string_view ByteArena::Copy(std::string_view bytes) {
  if (bytes.empty()) return {};
  // With 10 bytes left, a 10-byte string still fits and an 11-byte one opens a block.
  if (blocks_.empty() || blocks_.back().get_deleter().bytes - used_in_last_ < bytes.size()) {
    // A string longer than a block gets one of its own.
    const std::size_t size = std::max(kBlockBytes, bytes.size());
    blocks_.emplace_back(static_cast<char*>(MapHugePageBlock(size)), Unmap{size});
    used_in_last_ = 0;
  }
  char* copy = blocks_.back().get() + used_in_last_;
  std::memcpy(copy, bytes.data(), bytes.size());
  used_in_last_ += bytes.size();
  return {copy, bytes.size()};
}

void ByteArena::Clear() {
  blocks_.clear();
  // The offset belongs to the last block, so it goes back to zero with the blocks.
  used_in_last_ = 0;
}

std::size_t ByteArena::reserved_bytes() const {
  std::size_t bytes = 0;
  for (const Block& block : blocks_) bytes += block.get_deleter().bytes;
  return bytes;
}

}  // namespace base

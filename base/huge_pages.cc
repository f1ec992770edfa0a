#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace base {

void AdviseHugePages(void* data, std::size_t bytes) {
  if (bytes < 4 * kHugePageBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = WholeHugePages(begin);  // the first huge page boundary from begin on
  const std::uintptr_t end = (begin + bytes) & ~(kHugePageBytes - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

namespace {

// Address space for `size` bytes (whole huge pages) at an address aligned to a huge
// page: mapped with a huge page to spare, then trimmed, as the kernel aligns anonymous
// mappings to pages only.
void* MapAligned(std::size_t size) {
  void* mapped = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = WholeHugePages(begin);
  if (aligned > begin) ::munmap(mapped, aligned - begin);
  const std::uintptr_t tail = begin + size + kHugePageBytes - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

void* MapHugePageBlock(std::size_t bytes) {
  const std::size_t size = WholeHugePages(bytes);
  if (size < bytes) throw std::bad_alloc();
  void* block = MapAligned(size);
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

void* RemapHugePageBlock(void* block, std::size_t old_bytes, std::size_t new_bytes) {
  const std::size_t old_size = WholeHugePages(old_bytes);
  const std::size_t new_size = WholeHugePages(new_bytes);
  if (new_size < new_bytes) throw std::bad_alloc();
  if (new_size == old_size) return block;
  if (new_size < old_size) {
    ::munmap(static_cast<char*>(block) + new_size, old_size - new_size);
    return block;
  }
  // In place where the addresses after it are free; otherwise moved to an aligned
  // address, where its huge pages move whole.
  void* grown = ::mremap(block, old_size, new_size, 0);
  if (grown == MAP_FAILED) {
    void* target = MapAligned(new_size);
    grown = ::mremap(block, old_size, new_size, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (grown == MAP_FAILED) {
      ::munmap(target, new_size);
      throw std::bad_alloc();
    }
  }
  ::madvise(grown, new_size, MADV_HUGEPAGE);
  return grown;
}

void UnmapHugePageBlock(void* block, std::size_t bytes) { ::munmap(block, WholeHugePages(bytes)); }

}  // namespace base

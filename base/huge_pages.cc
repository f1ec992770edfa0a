#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace base {
namespace {

std::size_t WholeHugePages(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

}  // namespace

void AdviseHugePages(void* data, std::size_t bytes) {
  if (bytes < 4 * kHugePageBytes) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  const std::uintptr_t end = (begin + bytes) & ~(kHugePageBytes - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

void* MapHugePageBlock(std::size_t bytes) {
  const std::size_t size = WholeHugePages(bytes);
  if (size < bytes) throw std::bad_alloc();
  // Mapped with a huge page to spare, then trimmed to an aligned block: the kernel
  // aligns anonymous mappings to pages only.
  void* mapped = ::mmap(nullptr, size + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (begin + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  if (aligned > begin) ::munmap(mapped, aligned - begin);
  const std::uintptr_t tail = begin + size + kHugePageBytes - (aligned + size);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void UnmapHugePageBlock(void* block, std::size_t bytes) { ::munmap(block, WholeHugePages(bytes)); }

}  // namespace base

#pragma once
// Large arrays on huge pages. Where the kernel offers transparent huge pages on
// request only, every first touch of a 4 KiB page of a fresh array is a page fault of
// its own (on a virtual machine, a costly exit to the hypervisor), and reads at random
// places of a large array miss the TLB nearly every time. Asking for huge pages before
// the array is touched turns 512 faults into one and covers 2 MiB per TLB entry.
// Advice only: nothing changes where the kernel declines it.
#include <cstddef>
#include <new>
#include <vector>

namespace base {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the kernel to back the whole huge pages inside [data, data + bytes) by huge
// pages; does nothing for less than a few of them.
void AdviseHugePages(void* data, std::size_t bytes);

// Storage for at least `bytes` (rounded up to whole huge pages) on its own mapping,
// aligned to a huge page and advised as above; zero-filled. Throws std::bad_alloc.
void* MapHugePageBlock(std::size_t bytes);
void UnmapHugePageBlock(void* block, std::size_t bytes);

// An allocator for arrays that grow large: from a few MiB on, each allocation is a
// block of its own as above (so the copy made when a vector grows lands on huge pages
// too, and a freed array goes back to the system at once); below, the usual heap.
template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;
  static constexpr std::size_t kBlockFromBytes = 4 * kHugePageBytes;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>&) {}  // NOLINT: allocators convert implicitly

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kBlockFromBytes) return static_cast<T*>(::operator new(bytes, std::align_val_t{alignof(T)}));
    return static_cast<T*>(MapHugePageBlock(bytes));
  }
  void deallocate(T* values, std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes < kBlockFromBytes) {
      ::operator delete(values, std::align_val_t{alignof(T)});
    } else {
      UnmapHugePageBlock(values, bytes);
    }
  }
  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
};

template <typename T>
using HugePageVector = std::vector<T, HugePageAllocator<T>>;

}  // namespace base

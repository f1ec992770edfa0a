#pragma once
// Large arrays on huge pages. Where the kernel offers transparent huge pages on
// request only, every first touch of a 4 KiB page of a fresh array is a page fault of
// its own (on a virtual machine, a costly exit to the hypervisor), and reads at random
// places of a large array miss the TLB nearly every time. Asking for huge pages before
// the array is touched turns 512 faults into one and covers 2 MiB per TLB entry.
// Advice only: nothing changes where the kernel declines it.
#include <cstddef>

namespace base {

inline constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;

// Advises the kernel to back the whole huge pages inside [data, data + bytes) by huge
// pages; does nothing for less than a few of them.
void AdviseHugePages(void* data, std::size_t bytes);

inline std::size_t WholeHugePages(std::size_t bytes) { return (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1); }

// Storage for at least `bytes` (rounded up to whole huge pages) on its own mapping,
// aligned to a huge page and advised as above; zero-filled. Throws std::bad_alloc.
void* MapHugePageBlock(std::size_t bytes);
// Such a block resized to hold `new_bytes`, its contents kept (moved with their page
// tables, not copied), possibly at another address; new bytes are zero. Throws
// std::bad_alloc, leaving the block as it was.
void* RemapHugePageBlock(void* block, std::size_t old_bytes, std::size_t new_bytes);
void UnmapHugePageBlock(void* block, std::size_t bytes);

}  // namespace base

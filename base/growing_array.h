#pragma once
// An array of plain values that grows without copying once it is large: past a few
// MiB it lives on a mapping of its own, on huge pages (see huge_pages.h), which grows
// by moving page tables (mremap) instead of copying the values into fresh memory.
// Where every first touch of a page is costly (a virtual machine), a vector grown by
// copying pays for its final size several times over; this pays once. Capacity on
// the mapping doubles, which costs address space only: pages never touched are never
// resident. Below that size it is a plain heap block, grown by a quarter at a time.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "base/huge_pages.h"

namespace base {

template <typename T>
class GrowingArray {
  static_assert(std::is_trivially_copyable_v<T> && alignof(T) <= alignof(std::max_align_t));

 public:
  using value_type = T;
  static constexpr std::size_t kMappedFromBytes = 4 * kHugePageBytes;

  GrowingArray() = default;
  GrowingArray(std::initializer_list<T> values) { append(std::span<const T>(values.begin(), values.size())); }
  GrowingArray(GrowingArray&& other) noexcept { swap(other); }
  GrowingArray& operator=(GrowingArray&& other) noexcept {
    GrowingArray(std::move(other)).swap(*this);
    return *this;
  }
  GrowingArray(const GrowingArray&) = delete;
  GrowingArray& operator=(const GrowingArray&) = delete;
  ~GrowingArray() { Free(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::size_t capacity() const { return capacity_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  operator std::span<const T>() const { return {data_, size_}; }  // NOLINT: reads as a span

  void reserve(std::size_t count) {
    if (count > capacity_) Reallocate(count);
  }
  void push_back(const T& value) {
    if (size_ == capacity_) Grow(size_ + 1);
    data_[size_++] = value;
    NoteTouched();
  }
  void append(std::span<const T> values) {
    if (values.empty()) return;
    if (capacity_ - size_ < values.size()) Grow(size_ + values.size());
    std::memcpy(data_ + size_, values.data(), values.size_bytes());
    size_ += values.size();
    NoteTouched();
  }
  // New values are value-initialised (zero).
  void resize(std::size_t count) {
    const std::size_t old_size = size_;
    resize_for_overwrite(count);
    if (count > old_size) std::fill(data_ + old_size, data_ + count, T{});
  }
  // New values are left unspecified, for a caller that writes every one of them.
  void resize_for_overwrite(std::size_t count) {
    reserve(count);
    size_ = count;
    NoteTouched();
  }
  void clear() { size_ = 0; }
  void shrink_to_fit() {
    if (size_ < capacity_) Reallocate(size_);
  }
  void swap(GrowingArray& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapped_, other.mapped_);
    std::swap(touched_, other.touched_);
  }

  // The bytes it may hold resident: its capacity on the heap; on a mapping, the whole
  // huge pages up to the largest size it has had there.
  std::size_t memory_bytes() const {
    if (!mapped_) return capacity_ * sizeof(T);
    return std::min(capacity_ * sizeof(T), WholeHugePages(touched_ * sizeof(T)));
  }

 private:
  void NoteTouched() { touched_ = std::max(touched_, size_); }
  // On the heap by a quarter (what is reserved there is memory); on a mapping by
  // doubling (what is reserved there is address space).
  void Grow(std::size_t needed) {
    const std::size_t more = mapped_ ? capacity_ : std::max<std::size_t>(capacity_ / 4, 8);
    Reallocate(std::max(needed, capacity_ + more));
  }

  void Reallocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (count != 0 && bytes / sizeof(T) != count) throw std::bad_alloc();
    const std::size_t kept = std::min(size_, count);
    if (count == 0) {
      Free();
      data_ = nullptr;
      capacity_ = 0;
      mapped_ = false;
    } else if (bytes >= kMappedFromBytes) {
      void* block = mapped_ ? RemapHugePageBlock(data_, capacity_ * sizeof(T), bytes) : MapHugePageBlock(bytes);
      if (!mapped_) {
        if (kept != 0) std::memcpy(block, data_, kept * sizeof(T));
        std::free(data_);
        touched_ = kept;
      }
      data_ = static_cast<T*>(block);
      capacity_ = WholeHugePages(bytes) / sizeof(T);
      mapped_ = true;
    } else if (mapped_) {
      auto* block = static_cast<T*>(std::malloc(bytes));
      if (block == nullptr) throw std::bad_alloc();
      if (kept != 0) std::memcpy(block, data_, kept * sizeof(T));
      UnmapHugePageBlock(data_, capacity_ * sizeof(T));
      data_ = block;
      capacity_ = count;
      mapped_ = false;
    } else {
      void* block = std::realloc(data_, bytes);
      if (block == nullptr) throw std::bad_alloc();
      data_ = static_cast<T*>(block);
      capacity_ = count;
    }
    size_ = kept;
    touched_ = std::min(touched_, capacity_);
  }

  void Free() {
    if (mapped_) {
      UnmapHugePageBlock(data_, capacity_ * sizeof(T));
    } else {
      std::free(data_);
    }
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
  std::size_t touched_ = 0;  // on a mapping: the largest size since it was made
};

}  // namespace base

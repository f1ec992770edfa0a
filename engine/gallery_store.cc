#include "engine/gallery_store.h"

#include <algorithm>

namespace engine {
namespace {

// Makes room for `more` elements, growing by a quarter rather than the library's
// doubling: these arrays are most of the gallery's memory, and doubling leaves a
// quarter of it unused on average. Still amortised constant time per element.
template <typename T>
void Reserve(std::vector<T>& values, std::size_t more) {
  const std::size_t needed = values.size() + more;
  if (needed > values.capacity()) values.reserve(std::max(needed, values.capacity() + values.capacity() / 4));
}

}  // namespace

void GalleryStore::ReserveMore(std::size_t slots, std::size_t minutiae, std::size_t triangles) {
  ids_.reserve(ids_.size() + slots);
  alive_.reserve(alive_.size() + slots);
  headers_.reserve(headers_.size() + slots);
  first_minutia_.reserve(first_minutia_.size() + slots);
  first_triangle_.reserve(first_triangle_.size() + slots);
  for (auto* values : {&x_mm_, &y_mm_, &angle_rad_}) values->reserve(values->size() + minutiae);
  for (auto* values : {&type_, &quality_}) values->reserve(values->size() + minutiae);
  triangle_keys_.reserve(triangle_keys_.size() + triangles);
  frame_vertices_.reserve(frame_vertices_.size() + triangles);
}

GalleryStore::Slot GalleryStore::Append(std::uint32_t id, const FingerView& view, const EnrolledTriangles& triangles) {
  auto slot = static_cast<Slot>(ids_.size());
  Reserve(ids_, 1);
  Reserve(alive_, 1);
  Reserve(headers_, 1);
  Reserve(first_minutia_, 1);
  const std::size_t count = view.minutiae.size();
  Reserve(x_mm_, count);
  Reserve(y_mm_, count);
  Reserve(angle_rad_, count);
  Reserve(type_, count);
  Reserve(quality_, count);
  ids_.push_back(id);
  alive_.push_back(1);
  headers_.push_back({view.width_mm, view.height_mm, view.finger_position, view.view_number, view.impression_type,
                      view.finger_quality});
  for (const Minutia& m : view.minutiae) {
    x_mm_.push_back(m.x_mm);
    y_mm_.push_back(m.y_mm);
    angle_rad_.push_back(m.angle_rad);
    type_.push_back(m.type);
    quality_.push_back(m.quality);
  }
  first_minutia_.push_back(static_cast<std::uint32_t>(x_mm_.size()));
  Reserve(first_triangle_, 1);
  Reserve(triangle_keys_, triangles.keys.size());
  Reserve(frame_vertices_, triangles.frame_vertices.size());
  triangle_keys_.insert(triangle_keys_.end(), triangles.keys.begin(), triangles.keys.end());
  frame_vertices_.insert(frame_vertices_.end(), triangles.frame_vertices.begin(), triangles.frame_vertices.end());
  first_triangle_.push_back(static_cast<std::uint32_t>(triangle_keys_.size()));
  return slot;
}

void GalleryStore::Kill(Slot slot) {
  if (alive_[slot]) {
    alive_[slot] = 0;
    ++dead_count_;
  }
}

namespace {

// Moves the elements [begin, end) of `values` to `to` (not after begin).
template <typename T>
void MoveDown(std::vector<T>& values, std::size_t begin, std::size_t end, std::size_t to) {
  std::copy(values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end),
            values.begin() + static_cast<std::ptrdiff_t>(to));
}

template <typename T>
void Shrink(std::vector<T>& values, std::size_t size) {
  values.resize(size);
  values.shrink_to_fit();
}

}  // namespace

std::vector<GalleryStore::Slot> GalleryStore::Compact() {
  std::vector<Slot> renumbered(ids_.size(), kNoSlot);
  Slot next = 0;
  std::size_t next_minutia = 0;
  std::size_t next_triangle = 0;
  for (Slot slot = 0; slot < ids_.size(); ++slot) {
    if (!alive_[slot]) continue;
    const std::uint32_t begin = first_minutia_[slot];
    const std::uint32_t end = first_minutia_[slot + 1];
    ids_[next] = ids_[slot];
    headers_[next] = headers_[slot];
    alive_[next] = 1;
    first_minutia_[next] = static_cast<std::uint32_t>(next_minutia);
    MoveDown(x_mm_, begin, end, next_minutia);
    MoveDown(y_mm_, begin, end, next_minutia);
    MoveDown(angle_rad_, begin, end, next_minutia);
    MoveDown(type_, begin, end, next_minutia);
    MoveDown(quality_, begin, end, next_minutia);
    next_minutia += end - begin;
    const std::uint32_t first = first_triangle_[slot];
    const std::uint32_t last = first_triangle_[slot + 1];
    first_triangle_[next] = static_cast<std::uint32_t>(next_triangle);
    MoveDown(triangle_keys_, first, last, next_triangle);
    MoveDown(frame_vertices_, first, last, next_triangle);
    next_triangle += last - first;
    renumbered[slot] = next++;
  }
  first_minutia_[next] = static_cast<std::uint32_t>(next_minutia);
  first_triangle_[next] = static_cast<std::uint32_t>(next_triangle);
  Shrink(ids_, next);
  Shrink(alive_, next);
  Shrink(headers_, next);
  Shrink(first_minutia_, next + 1);
  Shrink(x_mm_, next_minutia);
  Shrink(y_mm_, next_minutia);
  Shrink(angle_rad_, next_minutia);
  Shrink(type_, next_minutia);
  Shrink(quality_, next_minutia);
  Shrink(first_triangle_, next + 1);
  Shrink(triangle_keys_, next_triangle);
  Shrink(frame_vertices_, next_triangle);
  dead_count_ = 0;
  return renumbered;
}

void GalleryStore::Clear() { *this = GalleryStore(); }

FingerView GalleryStore::View(Slot slot) const {
  const Header& header = headers_[slot];
  FingerView view;
  view.width_mm = header.width_mm;
  view.height_mm = header.height_mm;
  view.finger_position = header.finger_position;
  view.view_number = header.view_number;
  view.impression_type = header.impression_type;
  view.finger_quality = header.finger_quality;
  view.minutiae.reserve(first_minutia_[slot + 1] - first_minutia_[slot]);
  for (std::uint32_t i = first_minutia_[slot]; i < first_minutia_[slot + 1]; ++i) {
    view.minutiae.push_back({x_mm_[i], y_mm_[i], angle_rad_[i], type_[i], quality_[i]});
  }
  return view;
}

StoredTriangles GalleryStore::Triangles(Slot slot) const {
  const std::uint32_t first = first_triangle_[slot];
  const std::uint32_t count = first_triangle_[slot + 1] - first;
  const std::uint32_t minutia = first_minutia_[slot];
  const std::uint32_t minutiae = first_minutia_[slot + 1] - minutia;
  return {{triangle_keys_.data() + first, count},
          {frame_vertices_.data() + first, count},
          {x_mm_.data() + minutia, minutiae},
          {y_mm_.data() + minutia, minutiae},
          {angle_rad_.data() + minutia, minutiae}};
}

std::span<const std::uint32_t> GalleryStore::TriangleKeys(Slot slot) const {
  return {triangle_keys_.data() + first_triangle_[slot], first_triangle_[slot + 1] - first_triangle_[slot]};
}

std::size_t GalleryStore::MemoryBytes() const {
  return ids_.capacity() * sizeof(std::uint32_t) + alive_.capacity() + headers_.capacity() * sizeof(Header) +
         first_minutia_.capacity() * sizeof(std::uint32_t) +
         (x_mm_.capacity() + y_mm_.capacity() + angle_rad_.capacity()) * sizeof(float) + type_.capacity() +
         quality_.capacity() + first_triangle_.capacity() * sizeof(std::uint32_t) +
         triangle_keys_.capacity() * sizeof(std::uint32_t) + frame_vertices_.capacity() * sizeof(std::uint32_t);
}

}  // namespace engine

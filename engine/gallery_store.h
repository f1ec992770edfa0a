#pragma once
// Compact storage of enrolled views for the gallery: one slot per view, fields as flat
// arrays (14 bytes per minutia), and the view's index triangles for the pose check
// (8 bytes per triangle). A view is rebuilt as a FingerView only when it is to be
// matched; its values are kept exactly, so the matcher scores the rebuilt view as it
// would the original. Removal marks the slot dead; Compact drops dead slots keeping
// the order of the living ones.
// Not thread-safe for writes; concurrent reads (View, id, alive) are fine.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/finger_record.h"
#include "engine/gallery_index.h"

namespace engine {

class GalleryStore {
 public:
  using Slot = std::uint32_t;

  Slot Append(std::uint32_t id, const FingerView& view, const EnrolledTriangles& triangles);
  // Makes room for this many more slots, minutiae and triangles at once (a load), so
  // the arrays are not copied again and again as they grow.
  void ReserveMore(std::size_t slots, std::size_t minutiae, std::size_t triangles);
  void Kill(Slot slot);
  // Drops the dead slots; returns the new slot of every old one (kNoSlot for the dead).
  std::vector<Slot> Compact();
  void Clear();

  std::size_t slot_count() const { return ids_.size(); }
  std::size_t dead_count() const { return dead_count_; }
  bool alive(Slot slot) const { return alive_[slot] != 0; }
  std::uint32_t id(Slot slot) const { return ids_[slot]; }
  FingerView View(Slot slot) const;
  StoredTriangles Triangles(Slot slot) const;
  std::span<const std::uint32_t> TriangleKeys(Slot slot) const;
  std::size_t MemoryBytes() const;

  static constexpr Slot kNoSlot = 0xFFFFFFFFu;

 private:
  struct Header {
    float width_mm;
    float height_mm;
    std::uint8_t finger_position;
    std::uint8_t view_number;
    std::uint8_t impression_type;
    std::uint8_t finger_quality;
  };

  std::vector<std::uint32_t> ids_;
  std::vector<std::uint8_t> alive_;
  std::vector<Header> headers_;
  std::vector<std::uint32_t> first_minutia_{0};  // slot_count() + 1 offsets into the minutia arrays
  // One entry per minutia of every slot, slot after slot.
  std::vector<float> x_mm_;
  std::vector<float> y_mm_;
  std::vector<float> angle_rad_;
  std::vector<std::uint8_t> type_;
  std::vector<std::uint8_t> quality_;
  // One entry per triangle of every slot, slot after slot.
  std::vector<std::uint32_t> first_triangle_{0};  // slot_count() + 1 offsets
  std::vector<std::uint32_t> triangle_keys_;
  std::vector<std::uint32_t> frame_vertices_;
  std::size_t dead_count_ = 0;
};

}  // namespace engine

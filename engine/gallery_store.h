#pragma once
// Compact storage of enrolled views for the gallery: one slot per view, fields as flat
// arrays, and the view's index triangles for the pose check (6 bytes per triangle:
// its key in 24 bits, StoredKey, and its three vertices as bytes). Minutiae are kept
// in the database file's units (8 bytes each: position in 0.01 mm, angle in 1/65536
// of a turn, type and quality), which hold the views a load or an enrolment through
// the engine gives exactly; a view whose values those units cannot hold keeps them as
// floats apart. A
// view is rebuilt as a FingerView only when it is to be matched, and the rebuilt view
// is bit for bit the one added, so the matcher scores it as it would the original.
// Removal marks the slot dead; Compact drops dead slots keeping the order of the
// living ones.
// Not thread-safe for writes; concurrent reads (View, Triangles, id, alive) are fine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/growing_array.h"
#include "engine/finger_record.h"
#include "engine/gallery_index.h"

namespace engine {

class GalleryStore {
 public:
  using Slot = std::uint32_t;

  // A view in the store's form, made apart from the store (on any thread: a load
  // packs its views on all cores), so that appending it only copies it in.
  struct PackedView;
  static PackedView Pack(const FingerView& view, const EnrolledTriangles& triangles);
  // The same into `packed`, whose buffers it reuses.
  static void Pack(const FingerView& view, const EnrolledTriangles& triangles, PackedView& packed);
  Slot Append(std::uint32_t id, const PackedView& view);
  // Pack and Append.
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

  // A slot's triangle keys and minutiae unpacked as the pose check reads them, the
  // minutiae exactly the values View gives.
  struct Unpacked {
    std::vector<std::uint32_t> keys;
    std::vector<float> x_mm;
    std::vector<float> y_mm;
    std::vector<float> angle_rad;
  };
  // The slot's triangles and minutiae, unpacked into `buffer`, which must outlive the
  // answer's use.
  StoredTriangles Triangles(Slot slot, Unpacked& buffer) const;
  // Asks the caches for what Triangles(slot) will read, so that the fetches overlap
  // the reading of the view before it.
  void PrefetchTriangles(Slot slot) const;
  std::size_t MemoryBytes() const;

  // A slot's triangles as the database file keeps them: per triangle its stored key
  // (3 bytes, low byte first), its three vertices (a byte each) and the direction code
  // of its index entry (a byte). Empty when the slot keeps no triangles.
  std::string TrianglesBlob(Slot slot) const;
  // The triangles such a blob holds, checked against the view (CheckedTriangles);
  // nothing when they cannot be its own.
  static std::optional<EnrolledTriangles> TrianglesOfBlob(std::string_view blob, const FingerView& view);
  // The same into `triangles`, whose buffers it reuses; false for nothing.
  static bool TrianglesOfBlob(std::string_view blob, const FingerView& view, EnrolledTriangles& triangles);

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
  struct PackedMinutia {
    std::uint16_t x;      // 0.01 mm
    std::uint16_t y;      // 0.01 mm
    std::uint16_t angle;  // 1/65536 of a turn
    std::uint8_t type;
    std::uint8_t quality;
  };
  static_assert(sizeof(PackedMinutia) == 8);
  struct PackedKey {
    std::uint8_t low;
    std::uint8_t middle;
    std::uint8_t high;
  };
  static_assert(sizeof(PackedKey) == 3);


 public:
  struct PackedView {
    Header header{};
    std::vector<PackedMinutia> minutiae;
    std::vector<Minutia> loose;  // the minutiae as given, when the packed form cannot hold them exactly
    bool exact = true;
    std::vector<PackedKey> keys;
    std::vector<TriangleVertices> vertices;
  };

 private:
  // Triangles without their keys (for what needs the vertices and positions only).
  StoredTriangles TrianglesWithoutKeys(Slot slot, Unpacked& buffer) const;
  std::size_t first_minutia(Slot slot) const { return first_minutia_[slot]; }
  std::size_t minutia_count(Slot slot) const { return first_minutia_[slot + 1] - first_minutia_[slot]; }

  // The arrays of every slot: most of the gallery's memory, grown without copying.
  base::GrowingArray<std::uint32_t> ids_;
  base::GrowingArray<std::uint8_t> alive_;
  base::GrowingArray<Header> headers_;
  base::GrowingArray<std::uint32_t> first_minutia_{0};  // slot_count() + 1 offsets into minutiae_
  base::GrowingArray<PackedMinutia> minutiae_;          // every slot's, slot after slot
  // The minutiae of the slots whose values the packed form cannot hold exactly (views
  // made in other units than the database file's; their packed entries are unused).
  std::unordered_map<Slot, std::vector<Minutia>> loose_;
  base::GrowingArray<std::uint32_t> first_triangle_{0};  // slot_count() + 1 offsets
  base::GrowingArray<PackedKey> triangle_keys_;          // every slot's, slot after slot
  base::GrowingArray<TriangleVertices> triangle_vertices_;
  std::size_t dead_count_ = 0;
};

}  // namespace engine

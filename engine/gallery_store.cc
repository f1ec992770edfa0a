/*
 * Keeps the enrolled views of a gallery in parallel arrays indexed by slot, with minutiae packed
 * to 16-bit units and triangle keys to 3 bytes. A view goes through Pack and then Append, which
 * gives it the next slot; View and Triangles unpack it again with the same bits it came in with.
 * That holds because a view with a value the units can't reproduce is also kept as floats in
 * loose_, which readers consult before the packed minutiae. Kill only marks a slot, and Compact
 * later closes the gaps and renumbers the rest. The blob functions turn a slot's triangles into
 * bytes and back, with checks on the way in.
 */
#include "engine/gallery_store.h"

#include <algorithm>
#include <bit>
#include <numbers>
#include <optional>

#include "engine/view_blob.h"

namespace engine {
namespace {

// Compares bit patterns, not values, so -0.0f and 0.0f count as different and a NaN equals itself.
bool SameBits(float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); }

// The units that give back exactly `value` through `to_float`, when some do: the
// nearest units to value * units_per_value, checked.
template <typename ToFloat>
std::optional<std::uint16_t> ExactUnits(float value, float units_per_value, const ToFloat& to_float) {
  // Adding a half before the cut to an integer rounds to the nearest unit: 1.23 mm at 100 units
  // per mm gives 123.5, so 123.
  const float scaled = value * units_per_value + 0.5f;
  // Written as a negated range test so that NaN is refused too. The range must be checked before
  // the cast, which is undefined for a float outside 16 bits.
  if (!(scaled >= 0.0f && scaled < 65536.0f)) return std::nullopt;
  const auto units = static_cast<std::uint16_t>(scaled);
  // Rounding alone loses detail: 1.234 mm also lands on 123 units, but those don't convert back to
  // 1.234, so it has no exact form.
  if (!SameBits(to_float(units), value)) return std::nullopt;
  return units;
}

}  // namespace

// The arguments are counts to add on top of the present sizes, not totals.
void GalleryStore::ReserveMore(std::size_t slots, std::size_t minutiae, std::size_t triangles) {
  ids_.reserve(ids_.size() + slots);
  alive_.reserve(alive_.size() + slots);
  headers_.reserve(headers_.size() + slots);
  first_minutia_.reserve(first_minutia_.size() + slots);
  first_triangle_.reserve(first_triangle_.size() + slots);
  minutiae_.reserve(minutiae_.size() + minutiae);
  triangle_keys_.reserve(triangle_keys_.size() + triangles);
  triangle_vertices_.reserve(triangle_vertices_.size() + triangles);
}

GalleryStore::PackedView GalleryStore::Pack(const FingerView& view, const EnrolledTriangles& triangles) {
  PackedView packed;
  Pack(view, triangles, packed);
  return packed;
}

// Fills `packed` in place, so a caller packing many views can pass the same object and reuse its
// vectors' memory. Everything from an earlier view is cleared or overwritten.
void GalleryStore::Pack(const FingerView& view, const EnrolledTriangles& triangles, PackedView& packed) {
  packed.minutiae.clear();
  packed.loose.clear();
  packed.exact = true;
  packed.keys.clear();
  packed.header = {view.width_mm, view.height_mm, view.finger_position, view.view_number, view.impression_type,
                   view.finger_quality};
  constexpr float kUnitsPerMm = 100.0f;
  // A full turn is 65536 units, so pi becomes 32768. An angle of exactly 2 pi scales to 65536,
  // which is out of range, and so makes the view inexact.
  constexpr float kUnitsPerRadian = static_cast<float>(65536.0 / (2 * std::numbers::pi));
  packed.minutiae.reserve(view.minutiae.size());
  for (const Minutia& m : view.minutiae) {
    const std::optional<std::uint16_t> x = ExactUnits(m.x_mm, kUnitsPerMm, BlobUnitsToMm);
    const std::optional<std::uint16_t> y = ExactUnits(m.y_mm, kUnitsPerMm, BlobUnitsToMm);
    const std::optional<std::uint16_t> angle = ExactUnits(m.angle_rad, kUnitsPerRadian, BlobUnitsToRadians);
    // One value without exact units makes the whole view inexact, not just its minutia.
    packed.exact = packed.exact && x && y && angle;
    // Values without exact units are stored as 0. The entry is still added, so the packed count
    // equals the view's minutia count and the offsets stay right for loose views too.
    packed.minutiae.push_back({x.value_or(0), y.value_or(0), angle.value_or(0), m.type, m.quality});
  }
  if (!packed.exact) packed.loose = view.minutiae;
  packed.keys.reserve(triangles.keys.size());
  for (const std::uint32_t key : triangles.keys) {
    // StoredKey throws for a key that has no 24-bit form, so the three bytes below hold the whole
    // result.
    const std::uint32_t stored = StoredKey(key);
    packed.keys.push_back({static_cast<std::uint8_t>(stored), static_cast<std::uint8_t>(stored >> 8),
                           static_cast<std::uint8_t>(stored >> 16)});
  }
  packed.vertices.assign(triangles.frame_vertices.begin(), triangles.frame_vertices.end());
}

namespace {
// A stored key in 3 bytes (as PackedKey), the vertices, the direction code.
constexpr std::size_t kTriangleBlobBytes = 3 + sizeof(TriangleVertices) + 1;
}  // namespace

// Writes each triangle as its key, low byte first, then its three vertices and its direction code.
// The codes aren't kept in the store but worked out here from the minutiae, which needs no
// unpacked keys.
std::string GalleryStore::TrianglesBlob(Slot slot) const {
  // Kept per thread: a save of a journal's rebuild writes a million views' triangles.
  thread_local Unpacked buffer;
  const std::vector<std::uint8_t> codes = TriangleDirectionCodes(TrianglesWithoutKeys(slot, buffer));
  const std::uint32_t first = first_triangle_[slot];
  std::string blob(codes.size() * kTriangleBlobBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  for (std::size_t t = 0; t < codes.size(); ++t, out += kTriangleBlobBytes) {
    const PackedKey& key = triangle_keys_[first + t];
    const TriangleVertices& vertices = triangle_vertices_[first + t];
    out[0] = key.low;
    out[1] = key.middle;
    out[2] = key.high;
    out[3] = vertices.first;
    out[4] = vertices.second;
    out[5] = vertices.third;
    out[6] = codes[t];
  }
  return blob;
}

std::optional<EnrolledTriangles> GalleryStore::TrianglesOfBlob(std::string_view blob, const FingerView& view) {
  EnrolledTriangles triangles;
  if (!TrianglesOfBlob(blob, view, triangles)) return std::nullopt;
  return triangles;
}

// Returns false for a blob that isn't a whole number of records; otherwise the result is that of
// CheckedTriangles, which gets the fields together with the view. An empty blob passes the size
// test and is handed on as zero triangles.
bool GalleryStore::TrianglesOfBlob(std::string_view blob, const FingerView& view, EnrolledTriangles& triangles) {
  if (blob.size() % kTriangleBlobBytes != 0) return false;
  const std::size_t count = blob.size() / kTriangleBlobBytes;
  // Kept per thread: a load reads a million views' triangles.
  struct TriangleFields {
    std::vector<std::uint32_t> keys;
    std::vector<TriangleVertices> vertices;
    std::vector<std::uint8_t> codes;
  };
  thread_local TriangleFields fields;
  std::vector<std::uint32_t>& keys = fields.keys;
  std::vector<TriangleVertices>& vertices = fields.vertices;
  std::vector<std::uint8_t>& codes = fields.codes;
  // The vectors still hold an earlier call's values; resizing is enough because the loop
  // overwrites every element.
  keys.resize(count);
  vertices.resize(count);
  codes.resize(count);
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  for (std::size_t t = 0; t < count; ++t, bytes += kTriangleBlobBytes) {
    // The reverse of the byte order in TrianglesBlob: bytes 1, 2, 3 give 0x030201. The key stays
    // in its stored 24-bit form here.
    keys[t] = std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16;
    vertices[t] = {bytes[3], bytes[4], bytes[5]};
    codes[t] = bytes[6];
  }
  return CheckedTriangles(keys, vertices, codes, view, triangles);
}

GalleryStore::Slot GalleryStore::Append(std::uint32_t id, const FingerView& view, const EnrolledTriangles& triangles) {
  // Packing comes first, so a key refused by StoredKey throws before the store has changed.
  return Append(id, Pack(view, triangles));
}

GalleryStore::Slot GalleryStore::Append(std::uint32_t id, const PackedView& view) {
  auto slot = static_cast<Slot>(ids_.size());
  ids_.push_back(id);
  alive_.push_back(1);
  headers_.push_back(view.header);
  minutiae_.append(view.minutiae);
  if (!view.exact) loose_.emplace(slot, view.loose);
  // Pushed after the minutiae are appended, so it is this slot's end and the next slot's start.
  // With 100 minutiae held and 40 added, it is 140. The triangle offsets below work the same way.
  first_minutia_.push_back(static_cast<std::uint32_t>(minutiae_.size()));
  triangle_keys_.append(view.keys);
  triangle_vertices_.append(view.vertices);
  first_triangle_.push_back(static_cast<std::uint32_t>(triangle_keys_.size()));
  return slot;
}

// Killing a dead slot again does nothing, so dead_count_ counts it once. The float copy is freed
// at once, while the array entries stay until Compact, since removing them would shift later
// slots.
void GalleryStore::Kill(Slot slot) {
  if (alive_[slot]) {
    alive_[slot] = 0;
    ++dead_count_;
    loose_.erase(slot);
  }
}

namespace {

// Moves the elements [begin, end) of `values` to `to` (not after begin).
template <typename T>
void MoveDown(base::GrowingArray<T>& values, std::size_t begin, std::size_t end, std::size_t to) {
  // Copies front to back, so the ranges may overlap when the target lies before the source.
  std::copy(values.begin() + static_cast<std::ptrdiff_t>(begin), values.begin() + static_cast<std::ptrdiff_t>(end),
            values.begin() + static_cast<std::ptrdiff_t>(to));
}

template <typename T>
void Shrink(base::GrowingArray<T>& values, std::size_t size) {
  values.resize(size);
  values.shrink_to_fit();
}

}  // namespace

// Moves the live slots down in place, keeping their order, and returns the new number for each old
// slot, kNoSlot for dead ones. Slots held elsewhere must be translated through it. With slot 1 of
// three dead and minutia offsets 0, 10, 25, 40, the offsets become 0, 10, 25 and the result is 0,
// kNoSlot, 1.
std::vector<GalleryStore::Slot> GalleryStore::Compact() {
  std::vector<Slot> renumbered(ids_.size(), kNoSlot);
  // Collected in a separate map, since renumbering within loose_ could collide with a slot not yet
  // visited.
  std::unordered_map<Slot, std::vector<Minutia>> loose;
  Slot next = 0;
  std::size_t next_minutia = 0;
  std::size_t next_triangle = 0;
  for (Slot slot = 0; slot < ids_.size(); ++slot) {
    if (!alive_[slot]) continue;
    const std::uint32_t begin = first_minutia_[slot];
    // Still the old offset: `next` never exceeds `slot`, so the writes below haven't reached slot
    // + 1.
    const std::uint32_t end = first_minutia_[slot + 1];
    ids_[next] = ids_[slot];
    headers_[next] = headers_[slot];
    alive_[next] = 1;
    first_minutia_[next] = static_cast<std::uint32_t>(next_minutia);
    MoveDown(minutiae_, begin, end, next_minutia);
    next_minutia += end - begin;
    if (auto found = loose_.find(slot); found != loose_.end()) loose.emplace(next, std::move(found->second));
    const std::uint32_t first = first_triangle_[slot];
    const std::uint32_t last = first_triangle_[slot + 1];
    first_triangle_[next] = static_cast<std::uint32_t>(next_triangle);
    MoveDown(triangle_keys_, first, last, next_triangle);
    MoveDown(triangle_vertices_, first, last, next_triangle);
    next_triangle += last - first;
    renumbered[slot] = next++;
  }
  // The offset arrays have one entry more than there are slots; this closes the last live slot's
  // range.
  first_minutia_[next] = static_cast<std::uint32_t>(next_minutia);
  first_triangle_[next] = static_cast<std::uint32_t>(next_triangle);
  Shrink(ids_, next);
  Shrink(alive_, next);
  Shrink(headers_, next);
  Shrink(first_minutia_, next + 1);
  Shrink(minutiae_, next_minutia);
  loose_ = std::move(loose);
  Shrink(first_triangle_, next + 1);
  Shrink(triangle_keys_, next_triangle);
  Shrink(triangle_vertices_, next_triangle);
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
  // Must come before the packed minutiae, which hold zeros where a value had no exact units.
  if (auto found = loose_.find(slot); found != loose_.end()) {
    view.minutiae = found->second;
    return view;
  }
  view.minutiae.reserve(minutia_count(slot));
  for (std::size_t i = first_minutia(slot); i < first_minutia(slot + 1); ++i) {
    const PackedMinutia& m = minutiae_[i];
    view.minutiae.push_back(
        {BlobUnitsToMm(m.x), BlobUnitsToMm(m.y), BlobUnitsToRadians(m.angle), m.type, m.quality});
  }
  return view;
}

// The coordinates and keys are unpacked into `buffer`, so it must outlive the result and not be
// reused meanwhile; the vertices are read straight from the store's array.
StoredTriangles GalleryStore::Triangles(Slot slot, Unpacked& buffer) const {
  StoredTriangles triangles = TrianglesWithoutKeys(slot, buffer);
  const std::uint32_t first = first_triangle_[slot];
  buffer.keys.resize(triangles.frame_vertices.size());
  for (std::uint32_t t = 0; t < buffer.keys.size(); ++t) {
    const PackedKey& key = triangle_keys_[first + t];
    buffer.keys[t] = std::uint32_t{key.low} | std::uint32_t{key.middle} << 8 | std::uint32_t{key.high} << 16;
  }
  // Turns the 24-bit forms back into full keys in place, so it must run before the keys are handed
  // out.
  KeysOfStored(buffer.keys);
  triangles.keys = buffer.keys;
  return triangles;
}

// Only hints to the processor, one per 64 bytes: 150 bytes are fetched at offsets 0, 64 and 128.
// Results are the same without it.
void GalleryStore::PrefetchTriangles(Slot slot) const {
  constexpr std::size_t kLine = 64;
  auto fetch = [](const void* begin, std::size_t bytes) {
    const auto* at = static_cast<const char*>(begin);
    for (std::size_t offset = 0; offset < bytes; offset += kLine) __builtin_prefetch(at + offset);
  };
  const std::uint32_t first = first_triangle_[slot];
  const std::uint32_t triangles = first_triangle_[slot + 1] - first;
  fetch(minutiae_.data() + first_minutia(slot), minutia_count(slot) * sizeof(PackedMinutia));
  fetch(triangle_keys_.data() + first, triangles * sizeof(PackedKey));
  fetch(triangle_vertices_.data() + first, triangles * sizeof(TriangleVertices));
}

// Leaves `keys` empty, for callers that need only the geometry; Triangles adds them on top.
StoredTriangles GalleryStore::TrianglesWithoutKeys(Slot slot, Unpacked& buffer) const {
  const std::size_t count = minutia_count(slot);
  buffer.x_mm.resize(count);
  buffer.y_mm.resize(count);
  buffer.angle_rad.resize(count);
  // Nearly every gallery has no loose views: the look-up is skipped then.
  if (auto found = loose_.empty() ? loose_.end() : loose_.find(slot); found != loose_.end()) {
    for (std::size_t i = 0; i < count; ++i) {
      buffer.x_mm[i] = found->second[i].x_mm;
      buffer.y_mm[i] = found->second[i].y_mm;
      buffer.angle_rad[i] = found->second[i].angle_rad;
    }
  } else {
    const PackedMinutia* packed = minutiae_.data() + first_minutia(slot);
    for (std::size_t i = 0; i < count; ++i) {
      buffer.x_mm[i] = BlobUnitsToMm(packed[i].x);
      buffer.y_mm[i] = BlobUnitsToMm(packed[i].y);
      buffer.angle_rad[i] = BlobUnitsToRadians(packed[i].angle);
    }
  }
  const std::uint32_t first = first_triangle_[slot];
  const std::uint32_t triangles = first_triangle_[slot + 1] - first;
  return {{},
          {triangle_vertices_.data() + first, triangles},
          buffer.x_mm,
          buffer.y_mm,
          buffer.angle_rad};
}

std::size_t GalleryStore::MemoryBytes() const {
  // An unordered_map node holds the pair and a next pointer, plus one bucket pointer.
  std::size_t loose = loose_.bucket_count() * sizeof(void*);
  for (const auto& [slot, minutiae] : loose_) {
    // Counts capacity rather than size, since unused room in the vector is held too.
    loose += sizeof(std::pair<const Slot, std::vector<Minutia>>) + sizeof(void*) +
             minutiae.capacity() * sizeof(Minutia);
  }
  return ids_.memory_bytes() + alive_.memory_bytes() + headers_.memory_bytes() + first_minutia_.memory_bytes() +
         minutiae_.memory_bytes() + loose + first_triangle_.memory_bytes() + triangle_keys_.memory_bytes() +
         triangle_vertices_.memory_bytes();
}

}  // namespace engine

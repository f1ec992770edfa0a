#pragma once
// The matcher's own form of one finger view: the minutiae in a right-handed frame
// (millimetres, y upward, angles counter-clockwise) and one Minutia Cylinder-Code
// descriptor per minutia, as bit planes. Built by PrepareTemplate, read by
// MatchScore; immutable afterwards, so one template may be matched from many
// threads at once. See docs/matcher.md.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/matcher.h"

namespace engine {

class MatchTemplate {
 public:
  MatchTemplate() = default;  // the empty template: matches nothing

  // Minutiae kept from the view (those with finite values).
  std::size_t minutia_count() const { return points_.size(); }
  // Heap bytes held, for memory figures of galleries.
  std::size_t MemoryBytes() const;

 private:
  friend struct MatcherAccess;  // the matcher's internals, in matcher.cc

  struct Point {
    float x = 0;      // mm
    float y = 0;      // mm, growing upward
    float angle = 0;  // [0, 2*pi)
  };
  std::vector<Point> points_;
  // Minutiae whose cylinder is valid (enough of it lies on the print), in order.
  std::vector<std::uint16_t> cylinder_minutia_;
  // Per valid cylinder: its cell-validity words, then its value bit planes.
  std::vector<std::uint64_t> cylinder_bits_;
  // Orders the two sides of a comparison so that a score never depends on which
  // template came first.
  std::uint64_t content_key_ = 0;
};

}  // namespace engine

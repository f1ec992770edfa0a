#pragma once
// The matcher's own form of one finger view: the minutiae in a right-handed frame
// (millimetres, y upward, angles counter-clockwise), their convex hull, and one
// Minutia Cylinder-Code descriptor per minutia as bit planes, in a fine and a
// coarse resolution. Built by PrepareTemplate, read by MatchScore; immutable
// afterwards, so one template may be matched from many threads at once.
// See docs/matcher.md.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/matcher.h"

namespace engine {
namespace matching {

struct Point {
  float x = 0;      // mm
  float y = 0;      // mm, growing upward
  float angle = 0;  // [0, 2*pi)
  float ux = 1, uy = 0;  // the direction as a unit vector
  float weight = 1;  // the quality's weight times the placement's (placement alone without qualities)
  float root_weight = 1;
  std::uint8_t type = 0;  // 1 ridge ending, 2 bifurcation, 0 unknown
};

struct Edge {  // inside where nx * x + ny * y + c >= 0, (nx, ny) of unit length
  float nx = 0, ny = 0, c = 0;
};

// The layout of a prepared template, written by the building stages
// (engine/matcher_build.cc) and read by the scoring stages (engine/matcher_score.cc).
struct TemplateParts {
  std::vector<Point> points;
  std::vector<Edge> hull;  // the minutiae's convex hull
  // The points binned in square cells (row by row from the lowest corner), for
  // finding the points near a position: grid_start[cell] .. grid_start[cell + 1]
  // index grid_points.
  float grid_x0 = 0, grid_y0 = 0, grid_cell = 1;
  int grid_columns = 0, grid_rows = 0;
  std::vector<std::uint16_t> grid_start;
  std::vector<std::uint16_t> grid_points;
  // The print's area (hull grown by a margin) as a bit raster, row by row from the
  // lowest corner.
  float area_x0 = 0, area_y0 = 0, area_cell = 1;
  int area_columns = 0, area_rows = 0;
  std::vector<std::uint64_t> area;
  float area_mm2 = 0;  // the raster's set cells
  // For each point, the index of its cylinder, or -1 when too little of the
  // cylinder lies on the print.
  std::vector<std::int16_t> cylinder_of_point;
  // Per cylinder: the point it belongs to; its words at full resolution (cell
  // validity, then the direction planes) and at coarse resolution (likewise).
  std::vector<std::uint16_t> point_of_cylinder;
  std::vector<std::uint64_t> fine;
  std::vector<std::uint64_t> coarse;
  std::vector<std::uint16_t> coarse_bits;  // set bits of each coarse cylinder's planes
  std::vector<float> cylinder_ux, cylinder_uy;  // each cylinder's minutia direction
  std::vector<std::uint16_t> seed_cylinders;     // the cylinders that may seed an alignment
  std::vector<std::uint16_t> seed_points;        // and their points
  // Orders the two sides of a comparison so that a score never depends on which
  // template came first.
  std::uint64_t content_key = 0;
  // What the points' weights come from: qualities and placement, or placement alone.
  // A comparison of two kinds weighs both sides by `placement`: each point's
  // placement weight alone, relative to their mean.
  enum class Weights : std::uint8_t { kQualities, kPlacement };
  Weights weights = Weights::kPlacement;
  std::vector<float> placement;
  // Shares of the points typed as ridge endings and as bifurcations (both 0 for a
  // record without types): how often a chance partner in this print is of each type.
  float ending_share = 0, bifurcation_share = 0;
  // Each point's quality as the record gives it, so that the template can be prepared
  // again from its points (Resized).
  std::vector<std::uint8_t> qualities;
};

}  // namespace matching

class MatchTemplate {
 public:
  MatchTemplate() = default;  // the empty template: matches nothing
  explicit MatchTemplate(matching::TemplateParts parts) : parts_(std::move(parts)) {}

  // Minutiae kept from the view (those with finite values).
  std::size_t minutia_count() const { return parts_.points.size(); }
  // Heap bytes held, for memory figures of galleries.
  std::size_t MemoryBytes() const;

  // The layout, for the matcher's stages (engine/matcher_stages.h).
  const matching::TemplateParts& parts() const { return parts_; }

 private:
  matching::TemplateParts parts_;
};

}  // namespace engine

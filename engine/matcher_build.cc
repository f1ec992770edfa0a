// Building a matcher template from one view: the minutiae in the matcher's frame,
// their hull, a grid for finding neighbours, one Minutia Cylinder-Code descriptor per
// minutia (R. Cappelli, M. Ferrara, D. Maltoni, "Minutia Cylinder-Code: a new
// representation and matching technique for fingerprint recognition", IEEE TPAMI
// 32(12), 2010) in its bit-plane form, the seed cylinders and the area raster.
// Descriptors do not change under rotation or translation and degrade gracefully
// with missing or spurious neighbours. Parameters and their reasons: docs/matcher.md.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>

#include "engine/matcher.h"
#include "engine/matcher_stages.h"

namespace engine {
namespace matching {
namespace {

using geometry::AngleDifference;

// FNV-1a, 64 bits: its published offset basis and prime. The content key only has
// to order two templates the same way every time, so any well-mixing hash serves.
constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

std::uint64_t MixHash(std::uint64_t hash, std::uint32_t value) {
  hash ^= value;
  return hash * kFnvPrime;
}

float Cross(Vec o, Vec a, Vec b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// A smooth function of one variable, tabulated at even steps over [0, end] and read by
// linear interpolation. A template's cylinders ask the two below tens of thousands of
// times, and the library's erf and exp were two fifths of its building; steps of a few
// ten-thousandths keep the interpolation within about 1e-8 of the function, far inside
// the rounding that a cell's sum may differ by from the definition's.
template <int kSteps>
class Tabulated {
 public:
  template <typename Function>
  Tabulated(float end, const Function& function) : step_per_unit_(kSteps / end) {
    for (int i = 0; i <= kSteps + 1; ++i) values_[i] = static_cast<float>(function(end * i / kSteps));
  }
  // Arguments from 0 to end; beyond it, the value at end.
  float operator()(float x) const {
    const float at = std::min(x * step_per_unit_, static_cast<float>(kSteps));
    const auto i = static_cast<int>(at);
    const float fraction = at - static_cast<float>(i);
    return values_[i] + fraction * (values_[i + 1] - values_[i]);
  }

 private:
  float step_per_unit_;
  std::array<float, kSteps + 2> values_;
};

// Share of a normal distribution (sigma kSigmaDirection) centred on `offset` (within
// half a turn of 0) that falls into a direction cell of width kDirectionCellWidth
// centred on 0. The share is even in the offset.
const Tabulated<16384> kDirectionalShare(kPi, [](double x) {
  const double scale = 1.0 / (kSigmaDirection * std::sqrt(2.0));
  return 0.5 * (std::erf((x + kDirectionCellWidth / 2.0) * scale) - std::erf((x - kDirectionCellWidth / 2.0) * scale));
});
inline float DirectionalContribution(float offset) { return kDirectionalShare(std::abs(offset)); }

// exp(-x) for x from 0 to 4.5 (the spatial Gaussian within 3 sigma).
const Tabulated<16384> kSpatialFactor(4.5f, [](double t) { return std::exp(-t); });
inline float SpatialFactor(float x) { return kSpatialFactor(x); }

// The mean of value(item) over the items, 1 for none.
template <typename Items, typename Value>
float MeanOf(const Items& items, Value value) {
  double total = 0;
  for (const auto& item : items) total += value(item);
  return items.empty() ? 1.0f : static_cast<float>(total / static_cast<double>(items.size()));
}

// Weights divided by their mean, so the overlap counts stay minutiae counts and no
// scale of the weights moves a score.
void RelativeWeights(std::vector<Point>& points) {
  const float mean = MeanOf(points, [](const Point& p) { return p.weight; });
  for (Point& p : points) {
    p.weight /= mean;
    p.root_weight = std::sqrt(p.weight);
  }
}

}  // namespace

void TakePoints(const FingerView& view, TemplateParts& t) {
  for (const Minutia& m : view.minutiae) {
    if (!std::isfinite(m.x_mm) || !std::isfinite(m.y_mm) || !std::isfinite(m.angle_rad)) continue;
    // Far beyond any sensor: such values only come from broken records, and
    // would turn the geometry below into infinities.
    if (std::abs(m.x_mm) > 1e4f || std::abs(m.y_mm) > 1e4f) continue;
    if (t.points.size() >= 0x7FFF) break;
    const float angle = geometry::WrapAngle(m.angle_rad);
    const float weight = std::clamp(m.quality / kFullQuality, kLeastQualityWeight, 1.0f);
    const std::uint8_t type = m.type == 1 || m.type == 2 ? m.type : 0;
    t.points.push_back({m.x_mm, -m.y_mm, angle, std::cos(angle), std::sin(angle), weight, 1, type});
    t.qualities.push_back(m.quality);
  }
  // Qualities say something only where they differ: a record whose minutiae all have
  // one quality (0 where the extractor gives none) is matched as one without them.
  // Weights are relative to the record's mean, so the common-area counts stay
  // minutiae counts and an extractor's quality scale does not move the score.
  const bool has_qualities = std::any_of(t.points.begin(), t.points.end(),
                                         [&t](const Point& p) { return p.weight != t.points.front().weight; });
  t.weights = has_qualities ? TemplateParts::Weights::kQualities : TemplateParts::Weights::kPlacement;
  if (has_qualities) {
    RelativeWeights(t.points);
  } else {
    for (Point& p : t.points) p.weight = p.root_weight = 1;  // until WeighByPlacement
  }
  if (!t.points.empty()) {
    const auto typed = [&t](std::uint8_t type) {
      const auto count = std::count_if(t.points.begin(), t.points.end(), [type](const Point& p) { return p.type == type; });
      return static_cast<float>(count) / static_cast<float>(t.points.size());
    };
    t.ending_share = typed(1);
    t.bifurcation_share = typed(2);
  }
  std::uint64_t hash = kFnvOffsetBasis;
  for (const Point& p : t.points) {
    for (float f : {p.x, p.y, p.angle}) hash = MixHash(hash, std::bit_cast<std::uint32_t>(f));
  }
  // The count first, so that the smaller template is the first side of a comparison.
  t.content_key = (std::uint64_t{t.points.size()} << 48) ^ (hash >> 16);
}

// Andrew's monotone chain.
std::vector<Vec> ConvexHull(std::vector<Vec> points) {
  std::sort(points.begin(), points.end(), [](Vec a, Vec b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  points.erase(std::unique(points.begin(), points.end(), [](Vec a, Vec b) { return a.x == b.x && a.y == b.y; }),
               points.end());
  if (points.size() < 3) return points;
  std::vector<Vec> hull(2 * points.size());
  std::size_t k = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    while (k >= 2 && Cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  for (std::size_t i = points.size() - 1, lower = k + 1; i-- > 0;) {
    while (k >= lower && Cross(hull[k - 2], hull[k - 1], points[i]) <= 0) --k;
    hull[k++] = points[i];
  }
  hull.resize(k - 1);
  return hull;
}

// n.p + c >= 0 inside, n of unit length, so n.p + c is the distance inside the
// edge's line.
std::vector<Edge> HullEdges(const std::vector<Vec>& hull) {
  std::vector<Edge> edges;
  const std::size_t n = hull.size();
  if (n == 1) {
    // A lone point: the square around it, so that its neighbourhood counts.
    const Vec p = hull[0];
    return {{1, 0, -p.x}, {-1, 0, p.x}, {0, 1, -p.y}, {0, -1, p.y}};
  }
  for (std::size_t i = 0; i < n; ++i) {
    const Vec a = hull[i], b = hull[(i + 1) % n];
    const float dx = b.x - a.x, dy = b.y - a.y, length = std::sqrt(dx * dx + dy * dy);
    if (!(length > 0)) continue;
    const float nx = -dy / length, ny = dx / length;  // left of a->b is inside
    edges.push_back({nx, ny, -(nx * a.x + ny * a.y)});
  }
  if (n == 2 && !edges.empty()) {
    // A segment: its two sides, and caps across its ends.
    const Edge side = edges.front();
    const float tx = side.ny, ty = -side.nx;  // along a->b
    const Vec a = hull[0], b = hull[1];
    edges = {side, {-side.nx, -side.ny, -side.c}, {tx, ty, -(tx * a.x + ty * a.y)}, {-tx, -ty, tx * b.x + ty * b.y}};
  }
  return edges;
}

bool WithinEdges(const std::vector<Edge>& edges, Vec p, float offset) {
  for (const Edge& e : edges) {
    if (e.nx * p.x + e.ny * p.y + e.c < -offset) return false;
  }
  return true;
}

bool NearHull(const std::vector<Edge>& edges, Vec p, float offset) { return !edges.empty() && WithinEdges(edges, p, offset); }

void BuildGrid(TemplateParts& t) {
  if (t.points.empty()) return;
  const geometry::Box box = geometry::BoundingBox(t.points);
  // Cells as large as the widest pairing reach, so a search looks at 3 x 3 cells;
  // larger only for absurdly spread records, to bound the grid's size.
  t.grid_cell = std::max({kMaxPairDistance, (box.x1 - box.x0) / kMaxGridSide, (box.y1 - box.y0) / kMaxGridSide});
  t.grid_x0 = box.x0;
  t.grid_y0 = box.y0;
  t.grid_columns = std::min(kMaxGridSide, static_cast<int>((box.x1 - box.x0) / t.grid_cell)) + 1;
  t.grid_rows = std::min(kMaxGridSide, static_cast<int>((box.y1 - box.y0) / t.grid_cell)) + 1;
  const std::size_t cells = static_cast<std::size_t>(t.grid_columns) * t.grid_rows;
  std::vector<std::uint16_t> cell_of(t.points.size());
  std::vector<std::uint16_t> counts(cells + 1, 0);
  for (std::size_t i = 0; i < t.points.size(); ++i) {
    const int column = std::min(t.grid_columns - 1, static_cast<int>((t.points[i].x - box.x0) / t.grid_cell));
    const int row = std::min(t.grid_rows - 1, static_cast<int>((t.points[i].y - box.y0) / t.grid_cell));
    cell_of[i] = static_cast<std::uint16_t>(row * t.grid_columns + column);
    ++counts[cell_of[i] + 1];
  }
  for (std::size_t c = 1; c <= cells; ++c) counts[c] = static_cast<std::uint16_t>(counts[c] + counts[c - 1]);
  t.grid_start = counts;
  t.grid_points.resize(t.points.size());
  for (std::size_t i = 0; i < t.points.size(); ++i) t.grid_points[counts[cell_of[i]]++] = static_cast<std::uint16_t>(i);
}

void WeighByPlacement(TemplateParts& t) {
  if (t.points.empty()) return;
  const bool qualities = t.weights == TemplateParts::Weights::kQualities;
  static_assert(kTrustedSpacing <= kMaxPairDistance, "the nearest neighbour is looked for in the cells around");
  for (std::size_t i = 0; i < t.points.size(); ++i) {
    Point& p = t.points[i];
    float edge = kTrustedEdgeDistance;
    for (const Edge& e : t.hull) edge = std::min(edge, e.nx * p.x + e.ny * p.y + e.c);
    float nearest2 = kTrustedSpacing * kTrustedSpacing;
    const int column = std::min(t.grid_columns - 1, static_cast<int>((p.x - t.grid_x0) / t.grid_cell));
    const int row = std::min(t.grid_rows - 1, static_cast<int>((p.y - t.grid_y0) / t.grid_cell));
    for (int r = std::max(row - 1, 0); r <= std::min(row + 1, t.grid_rows - 1); ++r) {
      const int first = t.grid_start[r * t.grid_columns + std::max(column - 1, 0)];
      const int end = t.grid_start[r * t.grid_columns + std::min(column + 1, t.grid_columns - 1) + 1];
      for (int at = first; at < end; ++at) {
        const std::size_t j = t.grid_points[at];
        if (j == i) continue;
        const float dx = t.points[j].x - p.x, dy = t.points[j].y - p.y;
        nearest2 = std::min(nearest2, dx * dx + dy * dy);
      }
    }
    const float spacing = std::sqrt(nearest2);
    const float placement =
        std::max(kLeastQualityWeight, std::max(edge, 0.0f) / kTrustedEdgeDistance * (spacing / kTrustedSpacing));
    t.placement.push_back(placement);
    p.weight = qualities ? p.weight * placement : placement;
  }
  RelativeWeights(t.points);
  const float mean = MeanOf(t.placement, [](float w) { return w; });
  for (float& w : t.placement) w /= mean;
}

// Slack (mm) for the rounding of a cell's position when an edge is judged too far
// from a cylinder for any of its cells to fall outside it.
constexpr float kEdgeMargin = 0.01f;

bool FineCylinder(const std::vector<Point>& points, std::size_t m, const std::vector<Edge>& hull,
                  std::array<std::uint64_t, kFineWords>& words) {
  if (hull.empty()) return false;  // no cell lies on a print without an area
  const Point& centre = points[m];
  const float reach = kRadius + 3 * kSigmaSpatial;
  const float spatial_limit2 = 9 * kSigmaSpatial * kSigmaSpatial;
  const float inverse_two_sigma2 = 1 / (2 * kSigmaSpatial * kSigmaSpatial);
  const float c = std::cos(centre.angle), s = std::sin(centre.angle);
  // Each neighbour, in the cylinder's own frame (u along the minutia's direction),
  // adds to the cells within 3 sigma of it only: its box of cells is walked, not
  // every cell of the disc. Sums are taken neighbour by neighbour in index order, as
  // a walk over the cells would take them.
  // Each cell's sums padded to 8 planes (the last two stay 0) and held as two vectors
  // of four (the compiler's vector types, which the baseline instruction set holds
  // whole), so that a neighbour's additions to a cell, and the cell's comparisons with
  // the threshold, are two vector operations rather than six scalar ones; each
  // plane's sum is taken as before, to the bit.
  constexpr int kPaddedPlanes = 8;
  static_assert(kDirectionCells <= kPaddedPlanes);
  using Quad = float __attribute__((vector_size(4 * sizeof(float))));
  using QuadMask = std::int32_t __attribute__((vector_size(4 * sizeof(std::int32_t))));
  struct Planes {
    Quad low, high;  // planes 0-3 and 4-7
  };
  static_assert(kPaddedPlanes == 8);
  thread_local std::array<Planes, kCellsPerPlane> sums;
  std::array<std::uint8_t, kCellsPerPlane> valid{};
  words.fill(0);
  // Only the hull's edges that some cell of the disc could fall outside of need
  // testing: those within the disc's radius (and a rounding margin) of the centre.
  thread_local std::vector<Edge> near_edges;
  near_edges.clear();
  for (const Edge& e : hull) {
    const float inside = e.nx * centre.x + e.ny * centre.y + e.c;
    if (inside - kRadius - kEdgeMargin < -kHullOffset) near_edges.push_back(e);
  }
  int valid_cells = 0;
  sums.fill(Planes{});  // every cell, as the additions below reach cells off the print too
  for (int j = 0; j < kSpatialCells; ++j) {
    const float v = geometry::CentredCellCentre(j, kSpatialCells, kCellSize);
    for (int i = 0; i < kSpatialCells; ++i) {
      const float u = geometry::CentredCellCentre(i, kSpatialCells, kCellSize);
      if (u * u + v * v > kRadius * kRadius) continue;
      const Vec cell{centre.x + u * c - v * s, centre.y + u * s + v * c};
      if (!WithinEdges(near_edges, cell, kHullOffset)) continue;
      ++valid_cells;
      const int bit = j * kSpatialCells + i;
      valid[bit] = 1;
      words[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  // Too much of it off the print: left out, so its neighbours need no look.
  if (valid_cells < kMinValidCellFraction * kFineCellsInDisc) return false;

  int neighbour_count = 0;
  for (std::size_t n = 0; n < points.size(); ++n) {
    if (n == m) continue;
    const Point& other = points[n];
    const float dx = other.x - centre.x, dy = other.y - centre.y;
    if (dx * dx + dy * dy > reach * reach) continue;
    ++neighbour_count;
    const float nu = dx * c + dy * s, nv = dy * c - dx * s;
    const float relative = AngleDifference(centre.angle, other.angle);
    std::array<float, kPaddedPlanes> shares{};
    for (int k = 0; k < kDirectionCells; ++k) {
      // AngleDifference for two angles within half a turn of 0, whose difference needs
      // at most one turn added or taken: by selection, as whether it does is a coin toss.
      const float cell_angle = -kPi + (k + 0.5f) * kDirectionCellWidth;
      float offset = cell_angle - relative;
      offset += offset < -kPi ? kTwoPi : 0.0f;
      offset -= offset >= kPi ? kTwoPi : 0.0f;
      shares[k] = DirectionalContribution(offset);
    }
    // Built whole from plain floats: GCC's undefined-behaviour instrumentation wrote a
    // lane picked by a conditional (`(k < 4 ? low : high)[k % 4]`) into a copy.
    const Planes directional{Quad{shares[0], shares[1], shares[2], shares[3]},
                             Quad{shares[4], shares[5], shares[6], shares[7]}};
    // The spatial Gaussian of a cell is the product of one factor per axis, and the
    // cells lie on a grid in the cylinder's frame: 2 x 16 exponentials a neighbour.
    std::array<float, kSpatialCells> across, along;
    int i0 = kSpatialCells, i1 = -1, j0 = kSpatialCells, j1 = -1;
    for (int i = 0; i < kSpatialCells; ++i) {
      const float du = geometry::CentredCellCentre(i, kSpatialCells, kCellSize) - nu;
      const float dv = geometry::CentredCellCentre(i, kSpatialCells, kCellSize) - nv;
      if (du * du <= spatial_limit2) {
        across[i] = SpatialFactor(du * du * inverse_two_sigma2);
        i0 = std::min(i0, i);
        i1 = i;
      }
      if (dv * dv <= spatial_limit2) {
        along[i] = SpatialFactor(dv * dv * inverse_two_sigma2);
        j0 = std::min(j0, i);
        j1 = i;
      }
    }
    for (int j = j0; j <= j1; ++j) {
      const float dv = geometry::CentredCellCentre(j, kSpatialCells, kCellSize) - nv;
      // The row's cells within 3 sigma are one run (du grows with i): found from both
      // ends, so the additions below take no branch. Cells off the print take
      // additions too; their bits are never set.
      auto outside = [&](int i) {
        const float du = geometry::CentredCellCentre(i, kSpatialCells, kCellSize) - nu;
        return du * du + dv * dv > spatial_limit2;
      };
      int first = i0, last = i1;
      while (first <= last && outside(first)) ++first;
      while (last >= first && outside(last)) --last;
      const float row = along[j];
      for (int i = first; i <= last; ++i) {
        const float spatial = across[i] * row;
        Planes& cell = sums[j * kSpatialCells + i];
        cell.low += spatial * directional.low;
        cell.high += spatial * directional.high;
      }
    }
  }
  if (neighbour_count < kMinNeighbours) return false;

  // The bits a cell at a time: its planes' comparisons (contiguous sums) make one byte,
  // and each eight cells' bytes, a square of 8 x 8 bits, are transposed into a byte of
  // each plane. (A cell off the print has its byte cleared.)
  static_assert(kCellsPerPlane % 64 == 0);
  for (int w = 0; w < kWordsPerPlane; ++w) {
    for (int group = 0; group < 8; ++group) {
      std::uint64_t square = 0;
      for (int b = 0; b < 8; ++b) {
        const int bit = w * 64 + group * 8 + b;
        // Each plane's comparison gives all ones or zero: kept as its plane's bit.
        const QuadMask passed = ((sums[bit].low > kBitThreshold) & QuadMask{1, 2, 4, 8}) |
                                ((sums[bit].high > kBitThreshold) & QuadMask{16, 32, 64, 128});
        const auto planes = static_cast<std::uint64_t>(passed[0] | passed[1] | passed[2] | passed[3]);
        square |= (valid[bit] != 0 ? planes : 0) << (8 * b);
      }
      // Byte b bit k to byte k bit b.
      std::uint64_t t = (square ^ (square >> 7)) & 0x00AA00AA00AA00AAull;
      square ^= t ^ (t << 7);
      t = (square ^ (square >> 14)) & 0x0000CCCC0000CCCCull;
      square ^= t ^ (t << 14);
      t = (square ^ (square >> 28)) & 0x00000000F0F0F0F0ull;
      square ^= t ^ (t << 28);
      for (int k = 0; k < kDirectionCells; ++k) {
        words[(1 + k) * kWordsPerPlane + w] |= ((square >> (8 * k)) & 0xFFu) << (8 * group);
      }
    }
  }
  return true;
}

std::array<std::uint64_t, kCoarseWords> Coarsen(const std::array<std::uint64_t, kFineWords>& fine) {
  static_assert(kSpatialCells == 16 && kCoarseSpatialCells == 8, "rows of 16 fine bits, 8 coarse ones");
  // Row `row` (16 bits) of fine plane `plane`.
  auto fine_row = [&fine](int plane, int row) {
    const int bit = row * kSpatialCells;
    return static_cast<std::uint32_t>(fine[plane * kWordsPerPlane + bit / 64] >> (bit % 64)) & 0xFFFFu;
  };
  // Each pair of neighbouring bits of a 16-bit row ORed into one bit of 8.
  auto merge_pairs = [](std::uint32_t row) {
    row = (row | (row >> 1)) & 0x5555u;
    row = (row | (row >> 1)) & 0x3333u;
    row = (row | (row >> 2)) & 0x0F0Fu;
    return (row | (row >> 4)) & 0x00FFu;
  };
  std::array<std::uint64_t, kCoarseWords> coarse{};
  for (int j = 0; j < kCoarseSpatialCells; ++j) {
    for (int coarse_plane = 0; coarse_plane < kCoarseWords; ++coarse_plane) {
      // The validity plane alone, or the two direction planes merged into this one.
      const int first = coarse_plane == 0 ? 0 : 2 * coarse_plane - 1;
      const int last = coarse_plane == 0 ? 0 : first + 1;
      std::uint32_t rows = 0;
      for (int plane = first; plane <= last; ++plane) rows |= fine_row(plane, 2 * j) | fine_row(plane, 2 * j + 1);
      coarse[coarse_plane] |= std::uint64_t{merge_pairs(rows)} << (j * kCoarseSpatialCells);
    }
  }
  return coarse;
}

void BuildCylinders(TemplateParts& t) {
  t.cylinder_of_point.assign(t.points.size(), -1);
  std::array<std::uint64_t, kFineWords> fine;
  for (std::size_t m = 0; m < t.points.size(); ++m) {
    if (!FineCylinder(t.points, m, t.hull, fine)) continue;
    t.cylinder_of_point[m] = static_cast<std::int16_t>(t.point_of_cylinder.size());
    t.point_of_cylinder.push_back(static_cast<std::uint16_t>(m));
    t.fine.insert(t.fine.end(), fine.begin(), fine.end());
    const std::array<std::uint64_t, kCoarseWords> coarse = Coarsen(fine);
    t.coarse.insert(t.coarse.end(), coarse.begin(), coarse.end());
    int bits = 0;
    for (int k = 1; k < kCoarseWords; ++k) bits += std::popcount(coarse[k]);
    t.coarse_bits.push_back(static_cast<std::uint16_t>(bits));
    t.cylinder_ux.push_back(t.points[m].ux);
    t.cylinder_uy.push_back(t.points[m].uy);
  }
}

// The kSeedCylinders of the most trusted minutiae (by quality where given), the
// fullest cylinders first among equals. A genuine comparison needs only a few true
// seeds, and the search for them costs the product of the two lists' lengths.
void ChooseSeedCylinders(TemplateParts& t) {
  const std::size_t n = t.point_of_cylinder.size();
  std::vector<int> valid_cells(n);
  for (std::size_t c = 0; c < n; ++c) {
    for (int w = 0; w < kWordsPerPlane; ++w) valid_cells[c] += std::popcount(t.fine[c * kFineWords + w]);
  }
  t.seed_cylinders.resize(n);
  for (std::size_t c = 0; c < n; ++c) t.seed_cylinders[c] = static_cast<std::uint16_t>(c);
  std::stable_sort(t.seed_cylinders.begin(), t.seed_cylinders.end(), [&](std::uint16_t l, std::uint16_t r) {
    const float wl = t.points[t.point_of_cylinder[l]].weight, wr = t.points[t.point_of_cylinder[r]].weight;
    return wl > wr || (wl == wr && valid_cells[l] > valid_cells[r]);
  });
  if (t.seed_cylinders.size() > std::size_t{kSeedCylinders}) t.seed_cylinders.resize(kSeedCylinders);
  for (std::uint16_t c : t.seed_cylinders) t.seed_points.push_back(t.point_of_cylinder[c]);
}

// Rasterises the print's area (its hull grown by kOverlapMargin) so that the overlap
// test of a comparison is one look-up per point.
void BuildArea(TemplateParts& t) {
  if (t.hull.empty()) return;
  geometry::Box box = geometry::BoundingBox(t.points);
  box.x0 -= kOverlapMargin, box.y0 -= kOverlapMargin, box.x1 += kOverlapMargin, box.y1 += kOverlapMargin;
  t.area_cell = std::max({kAreaCell, (box.x1 - box.x0) / kMaxAreaSide, (box.y1 - box.y0) / kMaxAreaSide});
  t.area_x0 = box.x0;
  t.area_y0 = box.y0;
  t.area_columns = std::min(kMaxAreaSide, static_cast<int>((box.x1 - box.x0) / t.area_cell) + 1);
  t.area_rows = std::min(kMaxAreaSide, static_cast<int>((box.y1 - box.y0) / t.area_cell) + 1);
  t.area.assign((static_cast<std::size_t>(t.area_columns) * t.area_rows + 63) / 64, 0);
  for (int row = 0; row < t.area_rows; ++row) {
    for (int column = 0; column < t.area_columns; ++column) {
      const Vec centre{geometry::CellCentre(box.x0, column, t.area_cell), geometry::CellCentre(box.y0, row, t.area_cell)};
      if (!NearHull(t.hull, centre, kOverlapMargin)) continue;
      const std::size_t bit = static_cast<std::size_t>(row) * t.area_columns + column;
      t.area[bit / 64] |= std::uint64_t{1} << (bit % 64);
      t.area_mm2 += t.area_cell * t.area_cell;
    }
  }
}

}  // namespace matching

MatchTemplate PrepareTemplate(const FingerView& view) {
  matching::TemplateParts t;
  matching::TakePoints(view, t);
  std::vector<matching::Vec> positions;
  positions.reserve(t.points.size());
  for (const matching::Point& p : t.points) positions.push_back({p.x, p.y});
  t.hull = matching::HullEdges(matching::ConvexHull(positions));
  matching::BuildGrid(t);
  matching::WeighByPlacement(t);
  matching::BuildCylinders(t);
  matching::ChooseSeedCylinders(t);
  matching::BuildArea(t);
  // Galleries hold many templates: give back what the growing vectors reserved.
  t.fine.shrink_to_fit();
  t.coarse.shrink_to_fit();
  t.coarse_bits.shrink_to_fit();
  t.cylinder_ux.shrink_to_fit();
  t.cylinder_uy.shrink_to_fit();
  t.point_of_cylinder.shrink_to_fit();
  t.seed_points.shrink_to_fit();
  t.points.shrink_to_fit();
  t.placement.shrink_to_fit();
  t.qualities.shrink_to_fit();
  return MatchTemplate(std::move(t));
}

namespace matching {

TemplateParts Resized(const TemplateParts& t, float x_factor, float y_factor) {
  FingerView view;
  view.minutiae.reserve(t.points.size());
  for (std::size_t i = 0; i < t.points.size(); ++i) {
    Minutia m;
    m.x_mm = t.points[i].x * x_factor;
    m.y_mm = -t.points[i].y * y_factor;  // the view's y grows downward
    m.angle_rad = t.points[i].angle;
    m.type = t.points[i].type;
    m.quality = t.qualities[i];
    view.minutiae.push_back(m);
  }
  return PrepareTemplate(view).parts();
}

}  // namespace matching

FingerView MostTrustedMinutiae(const MatchTemplate& prepared, std::size_t count) {
  const std::vector<matching::Point>& points = prepared.parts().points;
  std::vector<std::size_t> order(points.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (count < order.size()) {
    std::stable_sort(order.begin(), order.end(),
                     [&points](std::size_t a, std::size_t b) { return points[a].weight > points[b].weight; });
    order.resize(count);
    std::sort(order.begin(), order.end());
  }
  FingerView view;
  for (std::size_t i : order) {
    Minutia m;
    m.x_mm = points[i].x;
    m.y_mm = -points[i].y;  // the view's y grows downward
    m.angle_rad = points[i].angle;
    view.minutiae.push_back(m);
  }
  return view;
}

std::size_t MatchTemplate::MemoryBytes() const {
  const matching::TemplateParts& t = parts_;
  return t.points.capacity() * sizeof(matching::Point) + t.hull.capacity() * sizeof(matching::Edge) +
         (t.grid_start.capacity() + t.grid_points.capacity()) * sizeof(std::uint16_t) +
         t.cylinder_of_point.capacity() * sizeof(std::int16_t) +
         t.point_of_cylinder.capacity() * sizeof(std::uint16_t) +
         (t.fine.capacity() + t.coarse.capacity()) * sizeof(std::uint64_t) +
         t.coarse_bits.capacity() * sizeof(std::uint16_t) +
         (t.cylinder_ux.capacity() + t.cylinder_uy.capacity()) * sizeof(float) +
         (t.seed_cylinders.capacity() + t.seed_points.capacity()) * sizeof(std::uint16_t) +
         t.area.capacity() * sizeof(std::uint64_t) + t.placement.capacity() * sizeof(float) + t.qualities.capacity();
}

}  // namespace engine

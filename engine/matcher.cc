// Minutiae matching in two stages.
//
// Local: every minutia gets a Minutia Cylinder-Code descriptor (R. Cappelli,
// M. Ferrara, D. Maltoni, "Minutia Cylinder-Code: a new representation and matching
// technique for fingerprint recognition", IEEE TPAMI 32(12), 2010) in its bit-plane
// form: the neighbourhood within a radius, in the minutia's own frame, as cells of
// position and relative direction. Descriptors do not change under rotation or
// translation and degrade gracefully with missing or spurious neighbours.
//
// Global: the most similar descriptor pairs (at a coarse resolution, which is
// cheap) are seeds; each seed aligns the two prints, and minutiae that then lie
// close together with similar directions are paired greedily, one to one, each pair
// weighted by its fine descriptor similarity. The tolerance grows with the distance
// from the seed, for skin distortion (the alignment-then-pairing scheme of X. Jiang,
// W.-Y. Yau, "Fingerprint minutiae matching based on the local and global
// structures", ICPR 2000). The score normalises the paired weight by the minutiae
// of each print that lie in the other's area, so partial prints compare fairly.
// Parameters and their reasons: docs/matcher.md.
#include "engine/matcher.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "engine/match_template.h"

namespace engine {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 2 * kPi;
// The published cylinder parameters are in pixels at 500 dpi; the matcher works in mm.
constexpr float kMmPerPixel = 25.4f / 500;

// Cylinder geometry.
constexpr int kSpatialCells = 16;   // cells along each side of the cylinder's square base
constexpr int kDirectionCells = 6;  // direction planes
constexpr float kRadius = 70 * kMmPerPixel;
constexpr float kCellSize = 2 * kRadius / kSpatialCells;
constexpr float kSigmaSpatial = 28.0f / 3 * kMmPerPixel;
constexpr float kSigmaDirection = 2 * kPi / 9;
constexpr float kDirectionCellWidth = kTwoPi / kDirectionCells;
// Cells farther than this from the minutiae's convex hull lie off the print.
constexpr float kHullOffset = 50 * kMmPerPixel;
constexpr float kMinValidCellFraction = 0.75f;
constexpr int kMinNeighbours = 2;
// A cell's bit is set when its contribution exceeds 0.01 of the normalised spatial
// Gaussian in pixel units; expressed for the unnormalised one used here.
constexpr float kBitThreshold = 0.01f * (28.0f / 3) * 2.5066283f;
// The coarse cylinder merges 2 x 2 cells and pairs of direction planes.
constexpr int kCoarseSpatialCells = kSpatialCells / 2;
constexpr int kCoarseDirectionCells = kDirectionCells / 2;

// Comparing two cylinders: their minutiae may differ in direction by at most a
// quarter turn (the prints' rotation), and enough cells must be valid in both.
constexpr float kMaxRotation = kPi / 2;
constexpr float kMinMatchableFraction = 0.6f;

// Global pairing.
// Where qualities are given, a minutia of quality kFullQuality or more counts fully,
// one below in proportion, down to kLeastQualityWeight: extractors give their
// doubtful (often spurious) minutiae low qualities.
constexpr float kFullQuality = 50;
constexpr float kLeastQualityWeight = 0.2f;
constexpr float kUnweightedScale = 0.93f;

constexpr int kSeedCylinders = 32;
constexpr int kSeedCandidates = 28;
constexpr int kSeeds = 6;
constexpr float kPairDistance = 0.4f;        // mm, at the seed
constexpr float kPairDistanceGrowth = 0.06f;  // mm per mm from the seed
constexpr float kMaxPairDistance = 1.2f;      // mm
constexpr float kMaxPairAngle = kPi / 6;
// Weight of a pair whose descriptors cannot be compared (one lies on the border).
constexpr float kUndescribedWeight = 0.35f;
// Descriptor similarity counts for this much of a described pair's weight.
constexpr float kDescribedBase = 0.2f;
// A minutia within this distance of the other print's hull is in the common area.
constexpr float kOverlapMargin = 1.0f;
// Fewest minutiae a common area is taken to hold: a tiny overlap proves little.
constexpr float kMinOverlap = 16;
// Seeds whose raw pairing is best get the (dearer) overlap normalisation.
constexpr int kNormalisedSeeds = 2;
// The raster of a print's area: cells of this size (mm), at most this many a side.
constexpr float kAreaCell = 0.5f;
constexpr int kMaxAreaSide = 128;
// Bound on the columns and rows of a template's point grid.
constexpr int kMaxGridSide = 64;
// Least-squares refits of a good alignment to its own pairs.
constexpr int kRefinements = 1;

constexpr int kCellsPerPlane = kSpatialCells * kSpatialCells;
constexpr int kWordsPerPlane = (kCellsPerPlane + 63) / 64;
constexpr int kFineWords = kWordsPerPlane * (1 + kDirectionCells);
constexpr int kCoarseCells = kCoarseSpatialCells * kCoarseSpatialCells;
static_assert(kCoarseCells == 64, "a coarse plane is one word");
constexpr int kCoarseWords = 1 + kCoarseDirectionCells;

struct Vec {
  float x, y;
};

int CellsInDisc(int cells_per_side) {
  const float cell = 2 * kRadius / cells_per_side;
  int count = 0;
  for (int j = 0; j < cells_per_side; ++j) {
    for (int i = 0; i < cells_per_side; ++i) {
      const float u = (i + 0.5f - cells_per_side / 2.0f) * cell;
      const float v = (j + 0.5f - cells_per_side / 2.0f) * cell;
      if (u * u + v * v <= kRadius * kRadius) ++count;
    }
  }
  return count;
}
const int kFineCellsInDisc = CellsInDisc(kSpatialCells);
const int kMinFineMatchable = static_cast<int>(std::ceil(kMinMatchableFraction * kFineCellsInDisc));
// Coarse cells touching the disc: a coarse cell is valid when any of its fine cells is.
const int kMinCoarseMatchable = [] {
  int count = 0;
  for (int j = 0; j < kCoarseSpatialCells; ++j) {
    for (int i = 0; i < kCoarseSpatialCells; ++i) {
      bool touches = false;
      for (int fj = 2 * j; fj < 2 * j + 2; ++fj) {
        for (int fi = 2 * i; fi < 2 * i + 2; ++fi) {
          const float u = (fi + 0.5f - kSpatialCells / 2.0f) * kCellSize;
          const float v = (fj + 0.5f - kSpatialCells / 2.0f) * kCellSize;
          touches = touches || u * u + v * v <= kRadius * kRadius;
        }
      }
      count += touches;
    }
  }
  return static_cast<int>(std::ceil(kMinMatchableFraction * count));
}();

// Difference of two angles in [-pi, pi), for angles within a few turns of each other.
float AngleDifference(float a, float b) {
  float d = a - b;
  while (d < -kPi) d += kTwoPi;
  while (d >= kPi) d -= kTwoPi;
  return d;
}

float Cross(Vec o, Vec a, Vec b) { return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x); }

// Convex hull, counter-clockwise, without repeated points (Andrew's monotone chain).
std::vector<Vec> ConvexHull(std::vector<Vec> points) {
  std::sort(points.begin(), points.end(),
            [](Vec a, Vec b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
  points.erase(std::unique(points.begin(), points.end(),
                           [](Vec a, Vec b) { return a.x == b.x && a.y == b.y; }),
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

// A convex hull as the half-planes of its edges: n.p + c >= 0 inside, n of unit
// length, so n.p + c is the distance inside the edge's line.
std::vector<MatchTemplate::Edge> HullEdges(const std::vector<Vec>& hull) {
  std::vector<MatchTemplate::Edge> edges;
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
    const MatchTemplate::Edge side = edges.front();
    const float tx = side.ny, ty = -side.nx;  // along a->b
    const Vec a = hull[0], b = hull[1];
    edges = {side, {-side.nx, -side.ny, -side.c}, {tx, ty, -(tx * a.x + ty * a.y)}, {-tx, -ty, tx * b.x + ty * b.y}};
  }
  return edges;
}

// Whether a point lies inside the hull, or outside it by at most `offset` across
// each edge (the hull grown with mitred corners).
bool NearHull(const std::vector<MatchTemplate::Edge>& edges, Vec p, float offset) {
  if (edges.empty()) return false;
  for (const MatchTemplate::Edge& e : edges) {
    if (e.nx * p.x + e.ny * p.y + e.c < -offset) return false;
  }
  return true;
}

// Share of a normal distribution (sigma kSigmaDirection) centred on `offset` that
// falls into a direction cell of width kDirectionCellWidth centred on 0.
float DirectionalContribution(float offset) {
  const float scale = 1.0f / (kSigmaDirection * std::sqrt(2.0f));
  return 0.5f * (std::erf((offset + kDirectionCellWidth / 2) * scale) -
                 std::erf((offset - kDirectionCellWidth / 2) * scale));
}

std::uint64_t MixHash(std::uint64_t hash, std::uint32_t value) {
  hash ^= value;
  return hash * 0x100000001B3ull;
}

// The comparison of two cylinders: 1 - |a xor b| / (|a| + |b|) over the cells valid
// in both (norms as square roots of bit counts), or a negative value when too few
// cells are valid in both for the comparison to mean anything.
[[gnu::always_inline]] inline float CylinderSimilarity(const std::uint64_t* a, const std::uint64_t* b) {
  std::array<std::uint64_t, kWordsPerPlane> common;
  int matchable = 0;
  for (int w = 0; w < kWordsPerPlane; ++w) {
    common[w] = a[w] & b[w];
    matchable += std::popcount(common[w]);
  }
  if (matchable < kMinFineMatchable) return -1;
  int count_a = 0, count_b = 0, count_both = 0;
  for (int k = 1; k <= kDirectionCells; ++k) {
    for (int w = 0; w < kWordsPerPlane; ++w) {
      const std::uint64_t va = a[k * kWordsPerPlane + w], vb = b[k * kWordsPerPlane + w];
      count_a += std::popcount(va & common[w]);
      count_b += std::popcount(vb & common[w]);
      count_both += std::popcount(va & vb);
    }
  }
  if (count_a + count_b == 0) return 0;
  const float norm = std::sqrt(static_cast<float>(count_a)) + std::sqrt(static_cast<float>(count_b));
  return 1.0f - std::sqrt(static_cast<float>(count_a + count_b - 2 * count_both)) / norm;
}

// Matching is nearly all population counts: let CPUs that have the instruction use
// it, without requiring it of every CPU the program runs on.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define FP_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define FP_POPCOUNT_CLONES
#endif

struct Seed {
  float similarity;
  std::uint16_t a, b;  // point indices
};

struct Candidate {
  float value;
  std::uint16_t a, b;
};

// Fine similarities of cylinder pairs, each worked out at most once per comparison.
// An entry is current when its stamp is the comparison's, so that starting a
// comparison clears nothing.
class SimilarityMemo {
 public:
  void Start(std::size_t size) {
    if (++stamp_ == 0) {
      std::fill(stamps_.begin(), stamps_.end(), 0);
      stamp_ = 1;
    }
    if (stamps_.size() < size) {
      stamps_.resize(size, 0);
      values_.resize(size);
    }
  }
  const float* Find(std::size_t key) const { return stamps_[key] == stamp_ ? &values_[key] : nullptr; }
  void Store(std::size_t key, float value) {
    stamps_[key] = stamp_;
    values_[key] = value;
  }

 private:
  std::vector<std::uint32_t> stamps_;
  std::vector<float> values_;
  std::uint32_t stamp_ = 0;
};

// Thread-local working memory of one comparison, so that matching allocates nothing
// once warmed up.
struct Scratch {
  SimilarityMemo fine;
  std::vector<Vec> moved, kept_moved;
  std::vector<Candidate> candidates;
  std::vector<Candidate> pairs;
  std::vector<float> best;
  std::vector<std::uint8_t> used_a, used_b;
};

}  // namespace

struct MatcherAccess {
  using Point = MatchTemplate::Point;

  static MatchTemplate Prepare(const FingerView& view) {
    MatchTemplate t;
    const bool has_qualities =
        std::any_of(view.minutiae.begin(), view.minutiae.end(), [](const Minutia& m) { return m.quality > 0; });
    t.has_qualities_ = has_qualities;
    for (const Minutia& m : view.minutiae) {
      if (!std::isfinite(m.x_mm) || !std::isfinite(m.y_mm) || !std::isfinite(m.angle_rad)) continue;
      // Far beyond any sensor: such values only come from broken records, and
      // would turn the geometry below into infinities.
      if (std::abs(m.x_mm) > 1e4f || std::abs(m.y_mm) > 1e4f) continue;
      if (t.points_.size() >= 0x7FFF) break;
      float angle = std::fmod(m.angle_rad, kTwoPi);
      if (angle < 0) angle += kTwoPi;
      if (angle >= kTwoPi) angle = 0;
      const float weight =
          has_qualities ? std::clamp(m.quality / kFullQuality, kLeastQualityWeight, 1.0f) : 1.0f;
      t.points_.push_back({m.x_mm, -m.y_mm, angle, std::cos(angle), std::sin(angle), weight, std::sqrt(weight)});
    }
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const Point& p : t.points_) {
      for (float f : {p.x, p.y, p.angle}) hash = MixHash(hash, std::bit_cast<std::uint32_t>(f));
    }
    t.content_key_ = (std::uint64_t{t.points_.size()} << 48) ^ (hash >> 16);

    std::vector<Vec> positions;
    positions.reserve(t.points_.size());
    for (const Point& p : t.points_) positions.push_back({p.x, p.y});
    t.hull_ = HullEdges(ConvexHull(positions));

    BuildGrid(t);

    t.cylinder_of_point_.assign(t.points_.size(), -1);
    std::array<std::uint64_t, kFineWords> fine;
    for (std::size_t m = 0; m < t.points_.size(); ++m) {
      if (!FineCylinder(t.points_, m, t.hull_, fine)) continue;
      t.cylinder_of_point_[m] = static_cast<std::int16_t>(t.point_of_cylinder_.size());
      t.point_of_cylinder_.push_back(static_cast<std::uint16_t>(m));
      t.fine_.insert(t.fine_.end(), fine.begin(), fine.end());
      const std::array<std::uint64_t, kCoarseWords> coarse = Coarsen(fine);
      t.coarse_.insert(t.coarse_.end(), coarse.begin(), coarse.end());
      int bits = 0;
      for (int k = 1; k < kCoarseWords; ++k) bits += std::popcount(coarse[k]);
      t.coarse_bits_.push_back(static_cast<std::uint16_t>(bits));
      t.cylinder_ux_.push_back(t.points_[m].ux);
      t.cylinder_uy_.push_back(t.points_[m].uy);
    }
    ChooseSeedCylinders(t);
    BuildArea(t);
    // Galleries hold many templates: give back what the growing vectors reserved.
    t.fine_.shrink_to_fit();
    t.coarse_.shrink_to_fit();
    t.coarse_bits_.shrink_to_fit();
    t.cylinder_ux_.shrink_to_fit();
    t.cylinder_uy_.shrink_to_fit();
    t.point_of_cylinder_.shrink_to_fit();
    t.seed_points_.shrink_to_fit();
    t.points_.shrink_to_fit();
    return t;
  }

  // Rasterises the print's area (its hull grown by kOverlapMargin) so that the
  // overlap test of a comparison is one look-up per point.
  static void BuildArea(MatchTemplate& t) {
    if (t.hull_.empty()) return;
    float x0 = t.points_[0].x, x1 = x0, y0 = t.points_[0].y, y1 = y0;
    for (const Point& p : t.points_) {
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    x0 -= kOverlapMargin, y0 -= kOverlapMargin, x1 += kOverlapMargin, y1 += kOverlapMargin;
    t.area_cell_ = std::max({kAreaCell, (x1 - x0) / kMaxAreaSide, (y1 - y0) / kMaxAreaSide});
    t.area_x0_ = x0;
    t.area_y0_ = y0;
    t.area_columns_ = std::min(kMaxAreaSide, static_cast<int>((x1 - x0) / t.area_cell_) + 1);
    t.area_rows_ = std::min(kMaxAreaSide, static_cast<int>((y1 - y0) / t.area_cell_) + 1);
    t.area_.assign((static_cast<std::size_t>(t.area_columns_) * t.area_rows_ + 63) / 64, 0);
    for (int row = 0; row < t.area_rows_; ++row) {
      for (int column = 0; column < t.area_columns_; ++column) {
        const Vec centre{x0 + (column + 0.5f) * t.area_cell_, y0 + (row + 0.5f) * t.area_cell_};
        if (!NearHull(t.hull_, centre, kOverlapMargin)) continue;
        const std::size_t bit = static_cast<std::size_t>(row) * t.area_columns_ + column;
        t.area_[bit / 64] |= std::uint64_t{1} << (bit % 64);
      }
    }
  }

  static bool InArea(const MatchTemplate& t, Vec p) {
    const float column = (p.x - t.area_x0_) / t.area_cell_, row = (p.y - t.area_y0_) / t.area_cell_;
    if (!(column >= 0 && row >= 0 && column < static_cast<float>(t.area_columns_) &&
          row < static_cast<float>(t.area_rows_))) {
      return false;
    }
    const std::size_t bit = static_cast<std::size_t>(row) * t.area_columns_ + static_cast<std::size_t>(column);
    return (t.area_[bit / 64] >> (bit % 64)) & 1;
  }

  // The cylinders that may seed an alignment: the kSeedCylinders of the most
  // trusted minutiae (by quality where given), the fullest cylinders first among
  // equals. A genuine comparison needs only a few true seeds, and the search for
  // them costs the product of the two lists' lengths.
  static void ChooseSeedCylinders(MatchTemplate& t) {
    const std::size_t n = t.point_of_cylinder_.size();
    std::vector<int> valid_cells(n);
    for (std::size_t c = 0; c < n; ++c) {
      for (int w = 0; w < kWordsPerPlane; ++w) valid_cells[c] += std::popcount(t.fine_[c * kFineWords + w]);
    }
    t.seed_cylinders_.resize(n);
    for (std::size_t c = 0; c < n; ++c) t.seed_cylinders_[c] = static_cast<std::uint16_t>(c);
    std::stable_sort(t.seed_cylinders_.begin(), t.seed_cylinders_.end(), [&](std::uint16_t l, std::uint16_t r) {
      const float wl = t.points_[t.point_of_cylinder_[l]].weight, wr = t.points_[t.point_of_cylinder_[r]].weight;
      return wl > wr || (wl == wr && valid_cells[l] > valid_cells[r]);
    });
    if (t.seed_cylinders_.size() > std::size_t{kSeedCylinders}) t.seed_cylinders_.resize(kSeedCylinders);
    for (std::uint16_t c : t.seed_cylinders_) t.seed_points_.push_back(t.point_of_cylinder_[c]);
  }

  static void BuildGrid(MatchTemplate& t) {
    if (t.points_.empty()) return;
    float x0 = t.points_[0].x, x1 = x0, y0 = t.points_[0].y, y1 = y0;
    for (const Point& p : t.points_) {
      x0 = std::min(x0, p.x), x1 = std::max(x1, p.x), y0 = std::min(y0, p.y), y1 = std::max(y1, p.y);
    }
    // Cells as large as the widest pairing reach, so a search looks at 3 x 3 cells;
    // larger only for absurdly spread records, to bound the grid's size.
    t.grid_cell_ = std::max({kMaxPairDistance, (x1 - x0) / kMaxGridSide, (y1 - y0) / kMaxGridSide});
    t.grid_x0_ = x0;
    t.grid_y0_ = y0;
    t.grid_columns_ = std::min(kMaxGridSide, static_cast<int>((x1 - x0) / t.grid_cell_)) + 1;
    t.grid_rows_ = std::min(kMaxGridSide, static_cast<int>((y1 - y0) / t.grid_cell_)) + 1;
    const std::size_t cells = static_cast<std::size_t>(t.grid_columns_) * t.grid_rows_;
    std::vector<std::uint16_t> cell_of(t.points_.size());
    std::vector<std::uint16_t> counts(cells + 1, 0);
    for (std::size_t i = 0; i < t.points_.size(); ++i) {
      const int column = std::min(t.grid_columns_ - 1, static_cast<int>((t.points_[i].x - x0) / t.grid_cell_));
      const int row = std::min(t.grid_rows_ - 1, static_cast<int>((t.points_[i].y - y0) / t.grid_cell_));
      cell_of[i] = static_cast<std::uint16_t>(row * t.grid_columns_ + column);
      ++counts[cell_of[i] + 1];
    }
    for (std::size_t c = 1; c <= cells; ++c) counts[c] = static_cast<std::uint16_t>(counts[c] + counts[c - 1]);
    t.grid_start_ = counts;
    t.grid_points_.resize(t.points_.size());
    for (std::size_t i = 0; i < t.points_.size(); ++i) t.grid_points_[counts[cell_of[i]]++] = static_cast<std::uint16_t>(i);
  }

  // The cylinder of one minutia, or false when it lies too much off the print or
  // has too few neighbours to say anything.
  static bool FineCylinder(const std::vector<Point>& points, std::size_t m,
                           const std::vector<MatchTemplate::Edge>& hull,
                           std::array<std::uint64_t, kFineWords>& words) {
    const Point& centre = points[m];
    const float reach = kRadius + 3 * kSigmaSpatial;
    const float spatial_limit2 = 9 * kSigmaSpatial * kSigmaSpatial;
    struct Neighbour {
      Vec at;
      std::array<float, kDirectionCells> directional;
    };
    std::vector<Neighbour> neighbours;
    for (std::size_t n = 0; n < points.size(); ++n) {
      if (n == m) continue;
      const Point& other = points[n];
      const float dx = other.x - centre.x, dy = other.y - centre.y;
      if (dx * dx + dy * dy > reach * reach) continue;
      Neighbour nb{{other.x, other.y}, {}};
      const float relative = AngleDifference(centre.angle, other.angle);
      for (int k = 0; k < kDirectionCells; ++k) {
        const float cell_angle = -kPi + (k + 0.5f) * kDirectionCellWidth;
        nb.directional[k] = DirectionalContribution(AngleDifference(cell_angle, relative));
      }
      neighbours.push_back(nb);
    }
    if (static_cast<int>(neighbours.size()) < kMinNeighbours) return false;

    words.fill(0);
    const float c = std::cos(centre.angle), s = std::sin(centre.angle);
    int valid_cells = 0;
    for (int j = 0; j < kSpatialCells; ++j) {
      for (int i = 0; i < kSpatialCells; ++i) {
        const float u = (i + 0.5f - kSpatialCells / 2.0f) * kCellSize;
        const float v = (j + 0.5f - kSpatialCells / 2.0f) * kCellSize;
        if (u * u + v * v > kRadius * kRadius) continue;
        const Vec cell{centre.x + u * c - v * s, centre.y + u * s + v * c};
        if (!NearHull(hull, cell, kHullOffset)) continue;
        ++valid_cells;
        const int bit = j * kSpatialCells + i;
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        words[bit / 64] |= mask;
        std::array<float, kDirectionCells> sum{};
        for (const Neighbour& nb : neighbours) {
          const float dx = nb.at.x - cell.x, dy = nb.at.y - cell.y;
          const float d2 = dx * dx + dy * dy;
          if (d2 > spatial_limit2) continue;
          const float spatial = std::exp(-d2 / (2 * kSigmaSpatial * kSigmaSpatial));
          for (int k = 0; k < kDirectionCells; ++k) sum[k] += spatial * nb.directional[k];
        }
        for (int k = 0; k < kDirectionCells; ++k) {
          if (sum[k] > kBitThreshold) words[(1 + k) * kWordsPerPlane + bit / 64] |= mask;
        }
      }
    }
    return valid_cells >= kMinValidCellFraction * kFineCellsInDisc;
  }

  static std::array<std::uint64_t, kCoarseWords> Coarsen(const std::array<std::uint64_t, kFineWords>& fine) {
    std::array<std::uint64_t, kCoarseWords> coarse{};
    auto fine_bit = [&fine](int plane, int i, int j) {
      const int bit = j * kSpatialCells + i;
      return (fine[plane * kWordsPerPlane + bit / 64] >> (bit % 64)) & 1;
    };
    for (int j = 0; j < kCoarseSpatialCells; ++j) {
      for (int i = 0; i < kCoarseSpatialCells; ++i) {
        const int bit = j * kCoarseSpatialCells + i;
        for (int plane = 0; plane <= kDirectionCells; ++plane) {
          std::uint64_t any = 0;
          for (int dj = 0; dj < 2; ++dj) {
            for (int di = 0; di < 2; ++di) any |= fine_bit(plane, 2 * i + di, 2 * j + dj);
          }
          const int coarse_plane = plane == 0 ? 0 : 1 + (plane - 1) / 2;
          coarse[coarse_plane] |= any << bit;
        }
      }
    }
    return coarse;
  }

  // The pairs of cylinders most alike: the kSeedCandidates best at coarse
  // resolution, of which the kSeeds best at full resolution, best first.
  FP_POPCOUNT_CLONES static int FindSeeds(const MatchTemplate& a, const MatchTemplate& b,
                                          std::array<Seed, kSeeds>& seeds, SimilarityMemo& memo) {
    std::array<Seed, kSeedCandidates> coarse;
    int count = 0;
    const float min_alignment = std::cos(kMaxRotation);
    const std::size_t nb = b.point_of_cylinder_.size();
    float least_kept = 0;  // the similarity a pair must beat to be kept
    auto worse_first = [](const Seed& l, const Seed& r) {
      return l.similarity > r.similarity || (l.similarity == r.similarity && (l.a < r.a || (l.a == r.a && l.b < r.b)));
    };
    for (const std::uint16_t i : a.seed_cylinders_) {
      const Point& pa = a.points_[a.point_of_cylinder_[i]];
      const std::uint64_t* ca = &a.coarse_[i * kCoarseWords];
      const int bits_a = a.coarse_bits_[i];
      for (const std::uint16_t j : b.seed_cylinders_) {
        if (pa.ux * b.cylinder_ux_[j] + pa.uy * b.cylinder_uy_[j] < min_alignment) continue;
        const std::uint64_t* cb = &b.coarse_[j * kCoarseWords];
        if (std::popcount(ca[0] & cb[0]) < kMinCoarseMatchable) continue;
        // The rough similarity 2 |a and b| / (|a| + |b|), each cylinder's bits
        // counted whole, valid in the other or not; worked out only when it can win.
        int both = 0;
        for (int k = 1; k <= kCoarseDirectionCells; ++k) both += std::popcount(ca[k] & cb[k]);
        const int total = bits_a + b.coarse_bits_[j];
        if (both == 0 || 2.0f * static_cast<float>(both) <= least_kept * static_cast<float>(total)) continue;
        // The best so far as a heap with the least at the front.
        const Seed found{2.0f * static_cast<float>(both) / static_cast<float>(total), i, j};
        if (count == kSeedCandidates) {
          std::pop_heap(coarse.begin(), coarse.end(), worse_first);
          coarse.back() = found;
        } else {
          coarse[count++] = found;
        }
        std::push_heap(coarse.begin(), coarse.begin() + count, worse_first);
        if (count == kSeedCandidates) least_kept = coarse.front().similarity;
      }
    }
    int seed_count = 0;
    for (int k = 0; k < count; ++k) {
      const int ca = coarse[k].a, cb = coarse[k].b;
      const float similarity = FineSimilarity(a, b, ca, cb);
      memo.Store(static_cast<std::size_t>(ca) * nb + cb, similarity);
      if (similarity <= 0) continue;
      KeepBest(seeds, seed_count, {similarity, a.point_of_cylinder_[ca], b.point_of_cylinder_[cb]});
    }
    return seed_count;
  }

  // Inserts into a list kept in decreasing order of similarity, at most N long.
  template <std::size_t N>
  static void KeepBest(std::array<Seed, N>& best, int& count, const Seed& seed) {
    constexpr int kCapacity = static_cast<int>(N);
    if (count == kCapacity && seed.similarity <= best[kCapacity - 1].similarity) return;
    int at = count < kCapacity ? count++ : kCapacity - 1;
    while (at > 0 && best[at - 1].similarity < seed.similarity) {
      best[at] = best[at - 1];
      --at;
    }
    best[at] = seed;
  }

  FP_POPCOUNT_CLONES static float FineSimilarity(const MatchTemplate& a, const MatchTemplate& b, int ca, int cb) {
    return CylinderSimilarity(&a.fine_[ca * kFineWords], &b.fine_[cb * kFineWords]);
  }

  // The weight of pairing point i of a with point j of b.
  static float PairWeight(const MatchTemplate& a, const MatchTemplate& b, std::size_t i, std::size_t j,
                          SimilarityMemo& memo) {
    const int ca = a.cylinder_of_point_[i], cb = b.cylinder_of_point_[j];
    if (ca < 0 || cb < 0) return kUndescribedWeight;
    const std::size_t key = static_cast<std::size_t>(ca) * b.point_of_cylinder_.size() + cb;
    const float* known = memo.Find(key);
    const float similarity = known ? *known : FineSimilarity(a, b, ca, cb);
    if (!known) memo.Store(key, similarity);
    if (similarity < 0) return kUndescribedWeight;
    return kDescribedBase + (1 - kDescribedBase) * similarity;
  }

  // A rigid motion of a's frame onto b's: p -> to + R(turn) (p - from). The pairing
  // tolerance grows with the distance from `from`, where the motion fits best.
  struct Alignment {
    Vec from, to;
    float turn, c, s;
  };

  static Alignment MakeAlignment(Vec from, Vec to, float turn) {
    return {from, to, turn, std::cos(turn), std::sin(turn)};
  }

  static Alignment FromSeed(const MatchTemplate& a, const MatchTemplate& b, const Seed& seed) {
    const Point& sa = a.points_[seed.a];
    const Point& sb = b.points_[seed.b];
    return MakeAlignment({sa.x, sa.y}, {sb.x, sb.y}, AngleDifference(sb.angle, sa.angle));
  }

  // The least-squares rigid motion of the paired points (weighted by their pair
  // values), as the refined alignment.
  static Alignment Refit(const MatchTemplate& a, const MatchTemplate& b, const std::vector<Candidate>& pairs,
                         const Alignment& previous) {
    float total = 0;
    Vec ca{0, 0}, cb{0, 0};
    for (const Candidate& p : pairs) {
      total += p.value;
      ca.x += p.value * a.points_[p.a].x;
      ca.y += p.value * a.points_[p.a].y;
      cb.x += p.value * b.points_[p.b].x;
      cb.y += p.value * b.points_[p.b].y;
    }
    if (pairs.size() < 3 || !(total > 0)) return previous;
    ca = {ca.x / total, ca.y / total};
    cb = {cb.x / total, cb.y / total};
    float dot = 0, cross = 0;
    for (const Candidate& p : pairs) {
      const float ax = a.points_[p.a].x - ca.x, ay = a.points_[p.a].y - ca.y;
      const float bx = b.points_[p.b].x - cb.x, by = b.points_[p.b].y - cb.y;
      dot += p.value * (ax * bx + ay * by);
      cross += p.value * (ax * by - ay * bx);
    }
    const float turn = std::atan2(cross, dot);
    if (std::abs(AngleDifference(turn, previous.turn)) > kMaxPairAngle) return previous;
    return MakeAlignment(ca, cb, turn);
  }

  // Calls visit(i, j, value) for every point i of a that, moved by the alignment
  // onto b, lies near enough to a point j of b in position and direction; leaves
  // the moved points in scratch.moved. In full, for all of a's points with pair
  // values weighed by the descriptors; else for its seed points only, weighed by
  // closeness (and quality) alone.
  template <bool kFull, typename Visit>
  static void ForEachCandidate(const MatchTemplate& a, const MatchTemplate& b, const Alignment& al, Scratch& scratch,
                               Visit visit) {
    scratch.moved.resize(a.points_.size());
    Vec* const moved = scratch.moved.data();
    const float min_alignment = std::cos(kMaxPairAngle);
    const bool weighted = a.has_qualities_ && b.has_qualities_;
    // Local copies: the stores into `moved` would otherwise make the compiler reload
    // every one of these for each point.
    const Alignment m = al;
    const float inverse_cell = 1 / b.grid_cell_, x0 = b.grid_x0_, y0 = b.grid_y0_;
    const int columns = b.grid_columns_, rows = b.grid_rows_;
    const std::uint16_t* const start = b.grid_start_.data();
    const std::uint16_t* const binned = b.grid_points_.data();
    const Point* const others = b.points_.data();
    const std::size_t count = kFull ? a.points_.size() : a.seed_points_.size();
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t i = kFull ? k : a.seed_points_[k];
      const Point& p = a.points_[i];
      const float dx = p.x - m.from.x, dy = p.y - m.from.y;
      const Vec q{m.to.x + dx * m.c - dy * m.s, m.to.y + dx * m.s + dy * m.c};
      moved[i] = q;
      const float reach =
          std::min(kMaxPairDistance, kPairDistance + kPairDistanceGrowth * std::sqrt(dx * dx + dy * dy));
      const int column0 = GridIndex(q.x - reach - x0, inverse_cell, columns);
      const int column1 = GridIndex(q.x + reach - x0, inverse_cell, columns);
      const int row0 = GridIndex(q.y - reach - y0, inverse_cell, rows);
      const int row1 = GridIndex(q.y + reach - y0, inverse_cell, rows);
      if (column1 < 0 || column0 == columns || row1 < 0 || row0 == rows) continue;  // beside the grid
      const float ux = p.ux * m.c - p.uy * m.s, uy = p.ux * m.s + p.uy * m.c;
      const float reach2 = reach * reach;
      const int first_column = std::max(column0, 0), last_column = std::min(column1, columns - 1);
      const int last_row = std::min(row1, rows - 1);
      for (int row = std::max(row0, 0); row <= last_row; ++row) {
        const int cell0 = row * columns;
        const int end = start[cell0 + last_column + 1];
        for (int at = start[cell0 + first_column]; at < end; ++at) {
          const std::size_t j = binned[at];
          const Point& o = others[j];
          const float ex = o.x - q.x, ey = o.y - q.y;
          const float d2 = ex * ex + ey * ey;
          if (d2 > reach2 || ux * o.ux + uy * o.uy < min_alignment) continue;
          const float closeness = 1 - 0.5f * d2 / reach2;
          const float value = (weighted ? p.root_weight * o.root_weight : 1.0f) * closeness;
          visit(i, j, kFull ? value * PairWeight(a, b, i, j, scratch.fine) : value);
        }
      }
    }
  }

  // The column (or row) of a grid holding an offset from the grid's corner: -1
  // before the first, `count` after the last.
  static int GridIndex(float offset, float inverse_cell, int count) {
    const float index = offset * inverse_cell;
    if (!(index >= 0)) return -1;  // (truncation below is then the floor)
    return index >= static_cast<float>(count) ? count : static_cast<int>(index);
  }

  // A quick estimate of what Pair would give: each of a's seed points (its most
  // trusted) with its best candidate, without descriptors or the one-to-one rule.
  // Good enough to rank alignments.
  static float QuickValue(const MatchTemplate& a, const MatchTemplate& b, const Alignment& al, Scratch& scratch) {
    std::vector<float>& best = scratch.best;
    best.assign(a.points_.size(), 0.0f);
    ForEachCandidate<false>(a, b, al, scratch, [&best](std::size_t i, std::size_t, float value) {
      best[i] = std::max(best[i], value);
    });
    float total = 0;
    for (float value : best) total += value;
    return total;
  }

  // Pairs the minutiae of a, moved by the alignment onto b, with those of b, greedily
  // one to one from the most valuable pair down. Leaves the moved points and the
  // chosen pairs in scratch; gives the summed value of the pairs.
  static float Pair(const MatchTemplate& a, const MatchTemplate& b, const Alignment& al, Scratch& scratch) {
    std::vector<Candidate>& candidates = scratch.candidates;
    candidates.clear();
    ForEachCandidate<true>(a, b, al, scratch, [&candidates](std::size_t i, std::size_t j, float value) {
      candidates.push_back({value, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j)});
    });
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& l, const Candidate& r) {
      return l.value > r.value || (l.value == r.value && (l.a < r.a || (l.a == r.a && l.b < r.b)));
    });
    scratch.used_a.assign(a.points_.size(), 0);
    scratch.used_b.assign(b.points_.size(), 0);
    scratch.pairs.clear();
    float total = 0;
    for (const Candidate& candidate : candidates) {
      if (scratch.used_a[candidate.a] || scratch.used_b[candidate.b]) continue;
      scratch.used_a[candidate.a] = scratch.used_b[candidate.b] = 1;
      scratch.pairs.push_back(candidate);
      total += candidate.value;
    }
    return total;
  }

  // Minutiae of each print that lie in the other's area under the alignment
  // (scratch.moved holds a's points moved onto b by Pair): of a, of b.
  static std::pair<float, float> Overlap(const MatchTemplate& a, const MatchTemplate& b, const Alignment& al,
                                         const Scratch& scratch) {
    const bool weighted = a.has_qualities_ && b.has_qualities_;
    float a_in_b = 0;
    for (std::size_t i = 0; i < a.points_.size(); ++i) {
      if (InArea(b, scratch.moved[i])) a_in_b += weighted ? a.points_[i].weight : 1.0f;
    }
    float b_in_a = 0;
    for (const Point& p : b.points_) {
      const float dx = p.x - al.to.x, dy = p.y - al.to.y;
      const Vec back{al.from.x + dx * al.c + dy * al.s, al.from.y - dx * al.s + dy * al.c};
      if (InArea(a, back)) b_in_a += weighted ? p.weight : 1.0f;
    }
    return {a_in_b, b_in_a};
  }

  static float Score(const MatchTemplate& first, const MatchTemplate& second) {
    const bool swap = first.content_key_ > second.content_key_;
    const MatchTemplate& a = swap ? second : first;
    const MatchTemplate& b = swap ? first : second;
    if (a.point_of_cylinder_.empty() || b.point_of_cylinder_.empty()) return 0;

    thread_local Scratch scratch;
    scratch.fine.Start(a.point_of_cylinder_.size() * b.point_of_cylinder_.size());
    std::array<Seed, kSeeds> seeds;
    const int seed_count = FindSeeds(a, b, seeds, scratch.fine);
    if (seed_count == 0) return 0;

    std::array<float, kSeeds> raw;
    for (int s = 0; s < seed_count; ++s) raw[s] = QuickValue(a, b, FromSeed(a, b, seeds[s]), scratch);
    // The seeds by decreasing raw value (earlier first among equals): a handful, so
    // an insertion sort.
    std::array<int, kSeeds> order;
    for (int s = 0; s < seed_count; ++s) {
      int at = s;
      while (at > 0 && raw[order[at - 1]] < raw[s]) {
        order[at] = order[at - 1];
        --at;
      }
      order[at] = s;
    }

    float best = 0;
    for (int k = 0; k < std::min(seed_count, kNormalisedSeeds); ++k) {
      Alignment alignment = FromSeed(a, b, seeds[order[k]]);
      float weight = Pair(a, b, alignment, scratch);
      for (int round = 0; round < kRefinements; ++round) {
        const Alignment refined = Refit(a, b, scratch.pairs, alignment);
        scratch.kept_moved.swap(scratch.moved);
        const float refined_weight = Pair(a, b, refined, scratch);
        if (refined_weight <= weight) {
          scratch.kept_moved.swap(scratch.moved);  // back to the better alignment's points
          break;
        }
        alignment = refined;
        weight = refined_weight;
      }
      const auto [a_in_b, b_in_a] = Overlap(a, b, alignment, scratch);
      // The paired weight over the geometric mean of the minutiae in the common area:
      // about the share of them that pair up, in [0, 1].
      const float normaliser = std::sqrt(std::max(a_in_b, kMinOverlap) * std::max(b_in_a, kMinOverlap));
      best = std::max(best, weight / normaliser);
    }
    // Without qualities, chance pairings of spurious minutiae lift impostor scores a
    // little: the scale puts that mode's impostor tail where the weighted mode's lies,
    // so one threshold table serves both (docs/security-levels.md).
    if (!(a.has_qualities_ && b.has_qualities_)) best *= kUnweightedScale;
    return std::min(best, 1.0f);
  }
};

std::size_t MatchTemplate::MemoryBytes() const {
  return points_.capacity() * sizeof(Point) + hull_.capacity() * sizeof(Edge) +
         (grid_start_.capacity() + grid_points_.capacity()) * sizeof(std::uint16_t) +
         cylinder_of_point_.capacity() * sizeof(std::int16_t) +
         point_of_cylinder_.capacity() * sizeof(std::uint16_t) +
         (fine_.capacity() + coarse_.capacity()) * sizeof(std::uint64_t) +
         coarse_bits_.capacity() * sizeof(std::uint16_t) +
         (cylinder_ux_.capacity() + cylinder_uy_.capacity()) * sizeof(float) +
         (seed_cylinders_.capacity() + seed_points_.capacity()) * sizeof(std::uint16_t) + area_.capacity() * sizeof(std::uint64_t);
}

MatchTemplate PrepareTemplate(const FingerView& view) { return MatcherAccess::Prepare(view); }

float MatchScore(const MatchTemplate& a, const MatchTemplate& b) { return MatcherAccess::Score(a, b); }

}  // namespace engine

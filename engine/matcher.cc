// Minutia Cylinder-Code matching (R. Cappelli, M. Ferrara, D. Maltoni, "Minutia
// Cylinder-Code: a new representation and matching technique for fingerprint
// recognition", IEEE TPAMI 32(12), 2010), bit-plane form, with a local similarity
// matrix consolidated by greedy one-to-one pairing and relaxation of the pairs'
// geometric compatibility. Parameters and their reasons: docs/matcher.md.
#include "engine/matcher.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "engine/match_template.h"

namespace engine {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kTwoPi = 2 * kPi;
// The published parameters are in pixels at 500 dpi; the matcher works in mm.
constexpr float kMmPerPixel = 25.4f / 500;

// Cylinder geometry.
constexpr int kSpatialCells = 16;    // cells along each side of the cylinder's square base
constexpr int kDirectionCells = 6;   // direction planes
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

// Comparing two cylinders.
constexpr float kMaxDirectionDifference = kPi / 2;
constexpr float kMinMatchableFraction = 0.6f;

// Consolidation.
constexpr int kMinFinalPairs = 4;
constexpr int kMaxFinalPairs = 12;
constexpr float kFinalPairsMid = 20;
constexpr float kFinalPairsSlope = 0.4f;
constexpr int kMaxRelaxedPairs = 48;
constexpr int kRelaxationRounds = 5;
constexpr float kRelaxationWeight = 0.5f;
constexpr float kDistanceMid = 5 * kMmPerPixel;
constexpr float kDistanceSlope = -8.0f / 5 / kMmPerPixel;
constexpr float kAngleMid = kPi / 12;
constexpr float kAngleSlope = -30;

constexpr int kCellsPerPlane = kSpatialCells * kSpatialCells;
constexpr int kWordsPerPlane = (kCellsPerPlane + 63) / 64;
constexpr int kWordsPerCylinder = kWordsPerPlane * (1 + kDirectionCells);

int CellsInDisc() {
  int count = 0;
  for (int j = 0; j < kSpatialCells; ++j) {
    for (int i = 0; i < kSpatialCells; ++i) {
      const float u = (i + 0.5f - kSpatialCells / 2.0f) * kCellSize;
      const float v = (j + 0.5f - kSpatialCells / 2.0f) * kCellSize;
      if (u * u + v * v <= kRadius * kRadius) ++count;
    }
  }
  return count;
}
const int kCellsInDisc = CellsInDisc();

// Difference of two angles in [-pi, pi).
float AngleDifference(float a, float b) {
  float d = a - b;
  while (d < -kPi) d += kTwoPi;
  while (d >= kPi) d -= kTwoPi;
  return d;
}

float Sigmoid(float value, float mid, float slope) {
  return 1.0f / (1.0f + std::exp(-slope * (value - mid)));
}

struct Vec {
  float x, y;
};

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

float SegmentDistanceSquared(Vec p, Vec a, Vec b) {
  const float dx = b.x - a.x, dy = b.y - a.y;
  const float length2 = dx * dx + dy * dy;
  float t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0;
  t = std::clamp(t, 0.0f, 1.0f);
  const float ex = a.x + t * dx - p.x, ey = a.y + t * dy - p.y;
  return ex * ex + ey * ey;
}

// Whether a point lies inside the hull or within the offset of it.
bool NearHull(const std::vector<Vec>& hull, Vec p) {
  if (hull.empty()) return false;
  if (hull.size() >= 3) {
    bool inside = true;
    for (std::size_t i = 0; i < hull.size() && inside; ++i) {
      inside = Cross(hull[i], hull[(i + 1) % hull.size()], p) >= 0;
    }
    if (inside) return true;
  }
  const float limit = kHullOffset * kHullOffset;
  for (std::size_t i = 0; i < hull.size(); ++i) {
    if (SegmentDistanceSquared(p, hull[i], hull[(i + 1) % hull.size()]) <= limit) return true;
  }
  return false;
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

// The local similarity matrix is nearly all population counts: let CPUs that have
// the instruction use it, without requiring it of every CPU the program runs on.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define FP_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define FP_POPCOUNT_CLONES
#endif

// Thread-local working memory of one comparison, so that matching allocates nothing
// once warmed up.
struct Scratch {
  std::vector<float> similarity;
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint8_t> used_a, used_b;
  std::vector<float> compatibility;
  std::vector<float> relaxed, next, efficiency;
  std::vector<int> order;
};

}  // namespace

struct MatcherAccess {
  using Point = MatchTemplate::Point;

  static MatchTemplate Prepare(const FingerView& view) {
    MatchTemplate t;
    for (const Minutia& m : view.minutiae) {
      if (!std::isfinite(m.x_mm) || !std::isfinite(m.y_mm) || !std::isfinite(m.angle_rad)) continue;
      if (t.points_.size() >= 0xFFFF) break;
      float angle = std::fmod(m.angle_rad, kTwoPi);
      if (angle < 0) angle += kTwoPi;
      t.points_.push_back({m.x_mm, -m.y_mm, angle});
    }
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const Point& p : t.points_) {
      for (float f : {p.x, p.y, p.angle}) hash = MixHash(hash, std::bit_cast<std::uint32_t>(f));
    }
    t.content_key_ = (std::uint64_t{t.points_.size()} << 48) ^ (hash >> 16);

    std::vector<Vec> positions;
    positions.reserve(t.points_.size());
    for (const Point& p : t.points_) positions.push_back({p.x, p.y});
    const std::vector<Vec> hull = ConvexHull(positions);

    const float reach = kRadius + 3 * kSigmaSpatial;
    const float spatial_limit2 = 9 * kSigmaSpatial * kSigmaSpatial;
    struct Neighbour {
      Vec at;
      std::array<float, kDirectionCells> directional;
    };
    std::vector<Neighbour> neighbours;
    std::array<std::uint64_t, kWordsPerCylinder> words;
    for (std::size_t m = 0; m < t.points_.size(); ++m) {
      const Point& centre = t.points_[m];
      neighbours.clear();
      for (std::size_t n = 0; n < t.points_.size(); ++n) {
        if (n == m) continue;
        const Point& other = t.points_[n];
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
      if (static_cast<int>(neighbours.size()) < kMinNeighbours) continue;

      words.fill(0);
      const float c = std::cos(centre.angle), s = std::sin(centre.angle);
      int valid_cells = 0;
      for (int j = 0; j < kSpatialCells; ++j) {
        for (int i = 0; i < kSpatialCells; ++i) {
          const float u = (i + 0.5f - kSpatialCells / 2.0f) * kCellSize;
          const float v = (j + 0.5f - kSpatialCells / 2.0f) * kCellSize;
          if (u * u + v * v > kRadius * kRadius) continue;
          const Vec cell{centre.x + u * c - v * s, centre.y + u * s + v * c};
          if (!NearHull(hull, cell)) continue;
          ++valid_cells;
          const int bit = j * kSpatialCells + i;
          words[bit / 64] |= std::uint64_t{1} << (bit % 64);
          std::array<float, kDirectionCells> sum{};
          for (const Neighbour& nb : neighbours) {
            const float dx = nb.at.x - cell.x, dy = nb.at.y - cell.y;
            const float d2 = dx * dx + dy * dy;
            if (d2 > spatial_limit2) continue;
            const float spatial = std::exp(-d2 / (2 * kSigmaSpatial * kSigmaSpatial));
            for (int k = 0; k < kDirectionCells; ++k) sum[k] += spatial * nb.directional[k];
          }
          for (int k = 0; k < kDirectionCells; ++k) {
            if (sum[k] > kBitThreshold) {
              words[(1 + k) * kWordsPerPlane + bit / 64] |= std::uint64_t{1} << (bit % 64);
            }
          }
        }
      }
      if (valid_cells < kMinValidCellFraction * kCellsInDisc) continue;
      t.cylinder_minutia_.push_back(static_cast<std::uint16_t>(m));
      t.cylinder_bits_.insert(t.cylinder_bits_.end(), words.begin(), words.end());
    }
    return t;
  }

  // Similarity of every pair of cylinders (0 for pairs that cannot correspond),
  // and the list of the pairs above 0, as indices i * |b| + j.
  FP_POPCOUNT_CLONES static void LocalSimilarities(const MatchTemplate& a, const MatchTemplate& b,
                                                   std::vector<float>& lsm, std::vector<std::uint32_t>& candidates) {
    const std::size_t na = a.cylinder_minutia_.size(), nb = b.cylinder_minutia_.size();
    lsm.assign(na * nb, 0.0f);
    candidates.clear();
    const int min_matchable = static_cast<int>(std::ceil(kMinMatchableFraction * kCellsInDisc));
    for (std::size_t i = 0; i < na; ++i) {
      const Point& pa = a.points_[a.cylinder_minutia_[i]];
      const std::uint64_t* ca = &a.cylinder_bits_[i * kWordsPerCylinder];
      for (std::size_t j = 0; j < nb; ++j) {
        const Point& pb = b.points_[b.cylinder_minutia_[j]];
        if (std::abs(AngleDifference(pa.angle, pb.angle)) > kMaxDirectionDifference) continue;
        const std::uint64_t* cb = &b.cylinder_bits_[j * kWordsPerCylinder];
        std::array<std::uint64_t, kWordsPerPlane> common;
        int matchable = 0;
        for (int w = 0; w < kWordsPerPlane; ++w) {
          common[w] = ca[w] & cb[w];
          matchable += std::popcount(common[w]);
        }
        if (matchable < min_matchable) continue;
        int count_a = 0, count_b = 0, count_both = 0;
        for (int k = 0; k < kDirectionCells; ++k) {
          const std::uint64_t* va = ca + (1 + k) * kWordsPerPlane;
          const std::uint64_t* vb = cb + (1 + k) * kWordsPerPlane;
          for (int w = 0; w < kWordsPerPlane; ++w) {
            count_a += std::popcount(va[w] & common[w]);
            count_b += std::popcount(vb[w] & common[w]);
            count_both += std::popcount(va[w] & vb[w]);
          }
        }
        if (count_a + count_b == 0) continue;
        const float norm = std::sqrt(float(count_a)) + std::sqrt(float(count_b));
        const float similarity = 1.0f - std::sqrt(float(count_a + count_b - 2 * count_both)) / norm;
        if (similarity <= 0) continue;
        lsm[i * nb + j] = similarity;
        candidates.push_back(static_cast<std::uint32_t>(i * nb + j));
      }
    }
  }

  static float Score(const MatchTemplate& first, const MatchTemplate& second) {
    const bool swap = first.content_key_ > second.content_key_;
    const MatchTemplate& a = swap ? second : first;
    const MatchTemplate& b = swap ? first : second;
    const std::size_t na = a.cylinder_minutia_.size(), nb = b.cylinder_minutia_.size();
    if (na == 0 || nb == 0) return 0;

    thread_local Scratch scratch;
    std::vector<float>& lsm = scratch.similarity;
    std::vector<std::uint32_t>& candidates = scratch.candidates;
    LocalSimilarities(a, b, lsm, candidates);
    if (candidates.empty()) return 0;

    // Greedy one-to-one pairing from the most similar cylinder pairs down.
    const int wanted = static_cast<int>(std::min<std::size_t>({na, nb, std::size_t{kMaxRelaxedPairs}}));
    auto by_similarity = [&lsm](std::uint32_t x, std::uint32_t y) {
      return lsm[x] > lsm[y] || (lsm[x] == lsm[y] && x < y);
    };
    std::size_t considered = std::min<std::size_t>(candidates.size(), 4 * static_cast<std::size_t>(wanted));
    std::vector<std::uint8_t>& used_a = scratch.used_a;
    std::vector<std::uint8_t>& used_b = scratch.used_b;
    struct Pair {
      int a, b;
    };
    std::array<Pair, kMaxRelaxedPairs> pairs;
    int pair_count = 0;
    for (;;) {
      if (considered < candidates.size()) {
        std::nth_element(candidates.begin(), candidates.begin() + considered, candidates.end(), by_similarity);
      }
      std::sort(candidates.begin(), candidates.begin() + considered, by_similarity);
      used_a.assign(na, 0);
      used_b.assign(nb, 0);
      pair_count = 0;
      for (std::size_t c = 0; c < considered && pair_count < wanted; ++c) {
        const int i = static_cast<int>(candidates[c] / nb), j = static_cast<int>(candidates[c] % nb);
        if (used_a[i] || used_b[j]) continue;
        used_a[i] = used_b[j] = 1;
        pairs[pair_count++] = {i, j};
      }
      if (pair_count == wanted || considered == candidates.size()) break;
      considered = std::min(candidates.size(), considered * 4);
    }

    const int n = pair_count;
    std::vector<float>& rho = scratch.compatibility;
    rho.assign(static_cast<std::size_t>(n) * n, 0.0f);
    for (int t = 0; t < n; ++t) {
      const Point& at = a.points_[a.cylinder_minutia_[pairs[t].a]];
      const Point& bt = b.points_[b.cylinder_minutia_[pairs[t].b]];
      for (int k = t + 1; k < n; ++k) {
        const Point& ak = a.points_[a.cylinder_minutia_[pairs[k].a]];
        const Point& bk = b.points_[b.cylinder_minutia_[pairs[k].b]];
        const float dxa = ak.x - at.x, dya = ak.y - at.y, dxb = bk.x - bt.x, dyb = bk.y - bt.y;
        const float d1 = std::abs(std::sqrt(dxa * dxa + dya * dya) - std::sqrt(dxb * dxb + dyb * dyb));
        const float d2 = std::abs(AngleDifference(AngleDifference(at.angle, ak.angle),
                                                  AngleDifference(bt.angle, bk.angle)));
        const float ra = AngleDifference(at.angle, std::atan2(dya, dxa));
        const float rb = AngleDifference(bt.angle, std::atan2(dyb, dxb));
        const float d3 = std::abs(AngleDifference(ra, rb));
        const float value = Sigmoid(d1, kDistanceMid, kDistanceSlope) * Sigmoid(d2, kAngleMid, kAngleSlope) *
                            Sigmoid(d3, kAngleMid, kAngleSlope);
        rho[t * n + k] = rho[k * n + t] = value;
      }
    }
    std::vector<float>& lambda = scratch.relaxed;
    std::vector<float>& next = scratch.next;
    lambda.resize(n);
    next.resize(n);
    for (int t = 0; t < n; ++t) lambda[t] = lsm[pairs[t].a * nb + pairs[t].b];
    const float spread = n > 1 ? (1 - kRelaxationWeight) / (n - 1) : 0;
    for (int round = 0; round < kRelaxationRounds; ++round) {
      for (int t = 0; t < n; ++t) {
        float support = 0;
        for (int k = 0; k < n; ++k) support += rho[t * n + k] * lambda[k];
        next[t] = kRelaxationWeight * lambda[t] + spread * support;
      }
      lambda.swap(next);
    }
    std::vector<int>& order = scratch.order;
    order.resize(n);
    std::iota(order.begin(), order.end(), 0);
    std::vector<float>& efficiency = scratch.efficiency;
    efficiency.resize(n);
    for (int t = 0; t < n; ++t) efficiency[t] = lambda[t] / lsm[pairs[t].a * nb + pairs[t].b];
    const float smaller = static_cast<float>(std::min(a.points_.size(), b.points_.size()));
    const int final_pairs = std::min(
        n, kMinFinalPairs + static_cast<int>(std::lround(Sigmoid(smaller, kFinalPairsMid, kFinalPairsSlope) *
                                                         (kMaxFinalPairs - kMinFinalPairs))));
    std::partial_sort(order.begin(), order.begin() + final_pairs, order.end(), [&](int x, int y) {
      return efficiency[x] > efficiency[y] || (efficiency[x] == efficiency[y] && x < y);
    });
    float sum = 0;
    for (int f = 0; f < final_pairs; ++f) sum += lambda[order[f]];
    return sum / static_cast<float>(std::max(final_pairs, kMinFinalPairs));
  }
};

std::size_t MatchTemplate::MemoryBytes() const {
  return points_.capacity() * sizeof(Point) + cylinder_minutia_.capacity() * sizeof(std::uint16_t) +
         cylinder_bits_.capacity() * sizeof(std::uint64_t);
}

MatchTemplate PrepareTemplate(const FingerView& view) { return MatcherAccess::Prepare(view); }

float MatchScore(const MatchTemplate& a, const MatchTemplate& b) { return MatcherAccess::Score(a, b); }

}  // namespace engine

#include "engine/gallery_index.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/huge_pages.h"
#include "engine/geometry.h"
#include "engine/matcher.h"

namespace engine {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2 * kPi;

// Which triangles: each minutia with pairs of its nearest neighbours. The query takes
// more neighbours than enrolment, so a triangle survives a missed or spurious minutia
// nearby on the query side; enrolment keeps fewer, as its entries cost memory.
constexpr std::size_t kEnrolNeighbours = 4;
constexpr std::size_t kQueryNeighbours = 6;
constexpr float kMinSideMm = 0.3f;   // closer minutiae are extraction noise as often as not
constexpr float kMaxSideMm = 9.0f;   // longer sides bend too much with skin distortion
// Vertices are packed as bytes: a view's triangles use its first 256 minutiae (the
// record formats hold at most 255).
constexpr std::size_t kMostVertices = 256;

// Bins. Side lengths in steps of kSideBinMm (the last bin open-ended: 24 bins reach
// past 7 mm, and longer sides are rare below kMaxSideMm), directions against the
// centroid in twelfths of a turn (30 degrees: three times the typical direction error
// of an extractor, so most values sit well inside their bin).
constexpr float kSideBinMm = 0.3f;
constexpr int kSideBins = 24;
constexpr int kDirectionBins = 12;
// A query value this close to a bin edge (in bins) looks up the bin across it too.
constexpr float kSideSlack = 0.4f;
constexpr float kDirectionSlack = 0.4f;
// Triangles flatter than this (twice the area over the longest side squared) may
// turn over between impressions: the query tries both handednesses.
constexpr float kFlatTriangle = 0.06f;

// 2^22 buckets, so that few buckets mix keys even at 1,000,000 views (whose
// triangles use millions of distinct keys): a mixed bucket gives chance votes and a
// blurred rarity weight. With 2^20 the index kept 94% of the real mates at 1,000,000
// views among its best 4,000, with 2^22 98%. The offsets take 16 MiB, the heads of
// the recent additions' chains 48 MiB while there are any.
constexpr int kBucketBits = 22;
constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
// A build sorts its entries by bucket in two passes, the first by parts of this many
// consecutive buckets: 2^12 buckets take a part's counters 16 KiB, and at 1,000,000
// views its entries about 800 KiB.
constexpr int kBucketBitsInPart = 12;
constexpr std::size_t kBucketsPerPart = std::size_t{1} << kBucketBitsInPart;
constexpr std::size_t kParts = kBuckets / kBucketsPerPart;

// Knuth's multiplicative hashing: 2^32 divided by the golden ratio, made odd.
// Multiplying by it spreads keys that differ in their low fields over the high bits,
// which are the ones kept.
constexpr std::uint32_t kFibonacciMultiplier = 0x9E3779B1u;

constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;  // above every packed key (< 2^26)

// Index entries carry the direction of their triangle's longest side in 32 steps
// (11.25 degrees), so that a vote knows the rotation it implies; votes are kept per
// view in kTurnBins rotations of 22.5 degrees, each vote counted in the two nearest.
// A mate's votes agree on one rotation, chance votes spread over all of them.
constexpr int kDirectionCodeBits = 5;
constexpr int kDirectionCodes = 1 << kDirectionCodeBits;
constexpr std::uint32_t kDirectionCodeMask = kDirectionCodes - 1;
static_assert(TriangleIndex::kTurnBins * 2 == kDirectionCodes);
// Votes count 4 per e-fold of a bucket's rarity: fine enough to order views, small
// enough that a view's sum fits 16 bits in practice (the sums saturate beyond).
constexpr double kVoteWeightScale = 4;

// The helpers of derivation below are forced inline: they are small and run a few
// hundred times per view, at every enrolment and for every view of a load.
struct Point {
  float x;
  float y;  // upward, so that positions and minutia angles share one right-handed frame
  float angle;
  std::uint16_t source;  // index of the minutia in its view
};

// The view's usable minutiae as points, into `points` (whose capacity is kept from
// call to call: derivation runs per view, at enrolment and on every load).
void Points(const FingerView& view, std::vector<Point>& points) {
  points.clear();
  for (std::size_t i = 0; i < view.minutiae.size() && i < kMostVertices; ++i) {
    const Minutia& m = view.minutiae[i];
    if (std::isfinite(m.x_mm) && std::isfinite(m.y_mm) && std::isfinite(m.angle_rad)) {
      points.push_back({m.x_mm, -m.y_mm, m.angle_rad, static_cast<std::uint16_t>(i)});
    }
  }
}

[[gnu::always_inline]] inline float SquaredDistance(const Point& a, const Point& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return dx * dx + dy * dy;
}
float Distance(const Point& a, const Point& b) { return std::sqrt(SquaredDistance(a, b)); }

// The nearest `neighbours` points of each point in reach (kMinSideMm to kMaxSideMm),
// nearest first; of equally distant points the lower index counts as nearer, so the
// answer does not depend on the order points are looked at. The points are visited in
// order of x from each point outward, and a side stops once its x distance alone
// exceeds the farthest neighbour kept: typically a fifth of the points are looked at.
class NearestNeighbours {
 public:
  static constexpr std::size_t kMost = std::max(kEnrolNeighbours, kQueryNeighbours);

  void Prepare(const std::vector<Point>& points) {
    const auto n = static_cast<std::uint32_t>(points.size());
    by_x_.resize(n);
    rank_.resize(n);
    sorted_x_.resize(n);
    sorted_y_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) by_x_[i] = i;
    std::sort(by_x_.begin(), by_x_.end(), [&](std::uint32_t a, std::uint32_t b) {
      return points[a].x != points[b].x ? points[a].x < points[b].x : a < b;
    });
    for (std::uint32_t r = 0; r < n; ++r) {
      rank_[by_x_[r]] = r;
      sorted_x_[r] = points[by_x_[r]].x;
      sorted_y_[r] = points[by_x_[r]].y;
    }
  }

  // The neighbours of point i, nearest first (at most `neighbours` <= kMost).
  std::span<const std::uint32_t> Of(std::uint32_t i, std::size_t neighbours) {
    constexpr float kMin2 = kMinSideMm * kMinSideMm;
    constexpr float kMax2 = kMaxSideMm * kMaxSideMm;
    const std::uint32_t rank = rank_[i];
    const float x = sorted_x_[rank], y = sorted_y_[rank];
    std::size_t keep = 0;
    // A point must come within this (equal: with a lower index than the farthest kept).
    float worst = kMax2;
    // The point at place r of by_x_, whose x distance squared is dx2. Inlined into
    // both scans below: it is most of the work.
    auto consider = [&](std::uint32_t r, float dx2) __attribute__((always_inline)) {
      const float dy = sorted_y_[r] - y;
      const float d = dx2 + dy * dy;
      if (d > worst || d < kMin2) return;
      const std::uint32_t j = by_x_[r];
      auto nearer = [&](std::size_t k) { return distance_[k] > d || (distance_[k] == d && index_[k] > j); };
      if (keep == neighbours && !nearer(keep - 1)) return;
      std::size_t at = keep < neighbours ? keep++ : keep - 1;
      while (at > 0 && nearer(at - 1)) {
        distance_[at] = distance_[at - 1];
        index_[at] = index_[at - 1];
        --at;
      }
      distance_[at] = d;
      index_[at] = j;
      if (keep == neighbours) worst = distance_[keep - 1];
    };
    // Squares of x distances never exceed the squared distance they are part of.
    for (std::uint32_t r = rank; r-- > 0;) {
      const float dx = sorted_x_[r] - x;
      if (dx * dx > worst) break;
      consider(r, dx * dx);
    }
    for (std::uint32_t r = rank + 1; r < sorted_x_.size(); ++r) {
      const float dx = sorted_x_[r] - x;
      if (dx * dx > worst) break;
      consider(r, dx * dx);
    }
    return {index_.data(), keep};
  }

 private:
  std::vector<std::uint32_t> by_x_;  // point indices by x
  std::vector<std::uint32_t> rank_;  // per point: its place in by_x_
  std::vector<float> sorted_x_;      // the points' coordinates in by_x_ order
  std::vector<float> sorted_y_;
  std::array<float, kMost> distance_{};
  std::array<std::uint32_t, kMost> index_{};
};

// Sorts values by keys below 2^key_bits in passes of kDigitBits each, lowest first,
// and stably. A view's few hundred triangles (and a query's tens of thousands of keyed
// frames) sort several times faster so than by comparisons, whose outcomes the branch
// predictor cannot guess. Wider digits take fewer passes over many values, at the cost
// of a larger table of counts to clear and sum per pass. `scratch` is a buffer of the
// same size.
template <int kDigitBits = 8, typename Values, typename KeyOf>
void SortByKeyBelow(int key_bits, Values& values, Values& scratch, const KeyOf& key_of) {
  constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
  constexpr std::uint32_t kDigitMask = kDigits - 1;
  // Every place of the scratch is written before it is read.
  if constexpr (requires { scratch.resize_for_overwrite(values.size()); }) {
    scratch.resize_for_overwrite(values.size());
  } else {
    scratch.resize(values.size());
  }
  for (int shift = 0; shift < key_bits; shift += kDigitBits) {
    std::array<std::uint32_t, kDigits + 1> start{};
    for (const auto& value : values) ++start[((key_of(value) >> shift) & kDigitMask) + 1];
    for (std::size_t digit = 1; digit < start.size(); ++digit) start[digit] += start[digit - 1];
    for (const auto& value : values) scratch[start[(key_of(value) >> shift) & kDigitMask]++] = value;
    values.swap(scratch);
  }
}

template <typename Values, typename KeyOf>
void SortBelow2To24(Values& values, Values& scratch, const KeyOf& key_of) {
  SortByKeyBelow(24, values, scratch, key_of);
}

void SortBelow2To24(std::vector<std::uint32_t>& values, std::vector<std::uint32_t>& scratch) {
  SortBelow2To24(values, scratch, [](std::uint32_t value) { return value; });
}

// Vertex triples (i < j < l packed as i << 16 | j << 8 | l), each once, into
// `triangles`, sorted.
void Triangles(const std::vector<Point>& points, std::size_t neighbours, NearestNeighbours& nearest,
               std::vector<std::uint32_t>& triangles, std::vector<std::uint32_t>& sort_scratch) {
  constexpr float kMin2 = kMinSideMm * kMinSideMm;
  const auto n = static_cast<std::uint32_t>(points.size());
  triangles.clear();
  nearest.Prepare(points);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::span<const std::uint32_t> near = nearest.Of(i, neighbours);
    for (std::size_t a = 0; a < near.size(); ++a) {
      for (std::size_t b = a + 1; b < near.size(); ++b) {
        // The third side must not be too short either.
        if (SquaredDistance(points[near[a]], points[near[b]]) < kMin2) continue;
        std::uint32_t v0 = i, v1 = near[a], v2 = near[b];
        if (v0 > v1) std::swap(v0, v1);
        if (v1 > v2) std::swap(v1, v2);
        if (v0 > v1) std::swap(v0, v1);
        triangles.push_back(v0 << 16 | v1 << 8 | v2);
      }
    }
  }
  SortBelow2To24(triangles, sort_scratch);
  triangles.erase(std::unique(triangles.begin(), triangles.end()), triangles.end());
}

// One of two floats by a mask of the bits rather than a branch: in derivation the
// quadrant of a direction, and whether an angle needs wrapping, are coin tosses that
// a branch predictor misses half the time. Exactly one of the values, bit for bit.
[[gnu::always_inline]] inline float Select(bool condition, float if_true, float if_false) {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(condition);
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(if_true) & mask) |
                              (std::bit_cast<std::uint32_t>(if_false) & ~mask));
}

// atan2 to within 0.005 rad (a quarter of a degree), several times faster than the
// library's: the bins it feeds are 15 to 30 degrees wide. The polynomial is the
// first-order correction of atan on [0, 1] (pi/4 z + 0.273 z (1 - z)).
[[gnu::always_inline]] inline float FastAtan2(float y, float x) {
  const float ax = std::abs(x);
  const float ay = std::abs(y);
  const float big = std::max(ax, ay);
  if (big == 0) return 0;
  const float z = std::min(ax, ay) / big;
  float a = z * (kPi / 4 + 0.273f * (1 - z));
  a = Select(ay > ax, kPi / 2 - a, a);
  a = Select(x < 0, kPi - a, a);
  return Select(y < 0, -a, a);
}

// The bin of a value without slack (enrolment's case). Cyclic values wrap around; the
// others clamp.
[[gnu::always_inline]] inline int OwnBin(float value, int count, bool cyclic) {
  if (value >= 0) {
    // Cyclic values come in [0, count) already, up to rounding at the top.
    const int bin = static_cast<int>(value);
    return bin < count ? bin : (cyclic ? bin - count : count - 1);
  }
  const int bin = static_cast<int>(std::floor(value));
  return cyclic ? ((bin % count) + count) % count : std::clamp(bin, 0, count - 1);
}

// The bins a value may fall in: its own, plus the neighbour across a near edge when
// `slack` is positive.
int Bins(float value, int count, bool cyclic, float slack, std::array<int, 2>& out) {
  out[0] = OwnBin(value, count, cyclic);
  if (slack <= 0) return 1;
  const int bin = static_cast<int>(std::floor(value));
  const float frac = value - static_cast<float>(bin);
  const int other = frac < slack ? bin - 1 : (frac > 1 - slack ? bin + 1 : bin);
  const int placed = cyclic ? ((other % count) + count) % count : std::clamp(other, 0, count - 1);
  if (other == bin || placed == out[0]) return 1;
  out[1] = placed;
  return 2;
}

// An angle in [0, 2 pi), exactly as geometry::WrapAngle gives it, without its fmod for
// the angles derivation meets (within a turn of the range): subtracting a turn from an
// angle between one and two turns is exact (the operands are within a factor of two).
// (Within the turn below and the turn above the range, a negative angle gains a turn
// and a sum that rounds up to a full turn becomes 0; an angle of a turn or more loses
// one. Both steps by Select.)
[[gnu::always_inline]] inline float WrapNearAngle(float angle) {
  if (!(angle > -kTwoPi && angle < 2 * kTwoPi)) return geometry::WrapAngle(angle);
  const float raised = Select(angle < 0, angle + kTwoPi, angle);
  return Select(raised >= kTwoPi, raised - kTwoPi, raised);
}

// How far apart two angles of [0, 2 pi) lie, the shorter way round: in [0, pi].
[[gnu::always_inline]] inline float TurnApart(float a, float b) {
  const float turn = std::abs(a - b);
  return std::min(turn, kTwoPi - turn);
}

[[gnu::always_inline]] inline std::uint32_t BucketOf(std::uint32_t key) {
  return (key * kFibonacciMultiplier) >> (32 - kBucketBits);
}

// Where a triangle sits in its print: its centroid and the direction of its longest
// side (from the second vertex to the third, for one vertex order) as a unit vector,
// the steadiest parts of a triangle under position noise. Two triangles with the
// same key give, through their frames, the rotation and translation that would carry
// one print onto the other.
struct Frame {
  float x;
  float y;
  float ux;
  float uy;
};

[[gnu::always_inline]] inline Frame FrameOf(const Point& a, const Point& b, const Point& c) {
  const float dx = c.x - b.x;
  const float dy = c.y - b.y;
  const float length = std::sqrt(dx * dx + dy * dy);  // at least kMinSideMm
  return {(a.x + b.x + c.x) / 3, (a.y + b.y + c.y) / 3, dx / length, dy / length};
}

// The direction of a frame in 32 steps of a turn, rounded down.
[[gnu::always_inline]] inline std::uint32_t DirectionCode(float ux, float uy) {
  const float turns = WrapNearAngle(FastAtan2(uy, ux)) / kTwoPi;
  return static_cast<std::uint32_t>(turns * kDirectionCodes) & kDirectionCodeMask;
}

// One vertex order (a, b, c) of a triangle, with the length of the side opposite each
// vertex.
struct TriangleOrder {
  const Point* a;
  const Point* b;
  const Point* c;
  float opposite_a;
  float opposite_b;
  float opposite_c;
};

// What a key is made of, before binning: the three side lengths in bins, each
// vertex's direction against the line to the centroid in bins, and the handedness.
struct KeyMeasures {
  float sides[3];
  float directions[3];
  bool right_handed;
};

[[gnu::always_inline]] inline KeyMeasures Measure(const TriangleOrder& t) {
  const Point& a = *t.a;
  const Point& b = *t.b;
  const Point& c = *t.c;
  KeyMeasures m;
  m.sides[0] = t.opposite_a / kSideBinMm;
  m.sides[1] = t.opposite_b / kSideBinMm;
  m.sides[2] = t.opposite_c / kSideBinMm;
  const float gx = (a.x + b.x + c.x) / 3;
  const float gy = (a.y + b.y + c.y) / 3;
  const Point* vertex[3] = {&a, &b, &c};
  for (int v = 0; v < 3; ++v) {
    const float towards_centroid = FastAtan2(gy - vertex[v]->y, gx - vertex[v]->x);
    m.directions[v] = WrapNearAngle(vertex[v]->angle - towards_centroid) * (kDirectionBins / kTwoPi);
  }
  m.right_handed = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x) > 0;
  return m;
}

// Side bins, then direction bins, then the handedness bit.
std::uint32_t PackKey(const std::array<std::uint32_t, 6>& bins, std::uint32_t hand) {
  std::uint32_t key = bins[0];
  key = key * kSideBins + bins[1];
  key = key * kSideBins + bins[2];
  for (int d = 3; d < 6; ++d) key = key * kDirectionBins + bins[d];
  return key * 2 + hand;
}

// Keys below the three side bins: the direction bins and the handedness.
constexpr std::uint32_t kKeysPerSideTriple = kDirectionBins * kDirectionBins * kDirectionBins * 2;
constexpr auto kSideBinCount = static_cast<std::uint32_t>(kSideBins);
// Every packed key is below 2^kKeyBits.
constexpr int kKeyBits = 26;
static_assert(kSideBinCount * kSideBinCount * kSideBinCount * kKeysPerSideTriple <= std::uint32_t{1} << kKeyBits);

// Ordered triples of side bins (first >= second >= third) numbered in order: the
// triples whose first bin is below s0 number s0 (s0 + 1) (s0 + 2) / 6, and so on.
constexpr std::uint32_t OrderedTripleNumber(std::uint32_t s0, std::uint32_t s1, std::uint32_t s2) {
  return s0 * (s0 + 1) * (s0 + 2) / 6 + s1 * (s1 + 1) / 2 + s2;
}
constexpr std::uint32_t kOrderedTriples = OrderedTripleNumber(kSideBinCount, 0, 0);
static_assert(kOrderedTriples * kKeysPerSideTriple <= std::uint32_t{1} << 24);

// Per ordered triple number, the triple's part of a key (s0 * 24^2 + s1 * 24 + s2).
constexpr std::array<std::uint16_t, kOrderedTriples> MakeSideTriples() {
  std::array<std::uint16_t, kOrderedTriples> triples{};
  for (std::uint32_t s0 = 0; s0 < kSideBinCount; ++s0) {
    for (std::uint32_t s1 = 0; s1 <= s0; ++s1) {
      for (std::uint32_t s2 = 0; s2 <= s1; ++s2) {
        triples[OrderedTripleNumber(s0, s1, s2)] =
            static_cast<std::uint16_t>((s0 * kSideBinCount + s1) * kSideBinCount + s2);
      }
    }
  }
  return triples;
}
constexpr std::array<std::uint16_t, kOrderedTriples> kSideTriples = MakeSideTriples();

// The reverse: per triple's part of a key, its ordered triple number, or kNotOrdered
// (a look-up, as a load packs a few hundred million keys).
constexpr std::uint16_t kNotOrdered = 0xFFFF;
constexpr std::uint32_t kSideTripleParts = kSideBinCount * kSideBinCount * kSideBinCount;
constexpr std::array<std::uint16_t, kSideTripleParts> MakeOrderedTripleNumbers() {
  std::array<std::uint16_t, kSideTripleParts> numbers{};
  for (std::uint16_t& number : numbers) number = kNotOrdered;
  for (std::uint32_t t = 0; t < kOrderedTriples; ++t) numbers[kSideTriples[t]] = static_cast<std::uint16_t>(t);
  return numbers;
}
constexpr std::array<std::uint16_t, kSideTripleParts> kOrderedTripleNumbers = MakeOrderedTripleNumbers();

// Enrolment's one key of a vertex order.
std::uint32_t EnrolmentKey(const TriangleOrder& t) {
  const KeyMeasures m = Measure(t);
  std::array<std::uint32_t, 6> bins;
  for (int s = 0; s < 3; ++s) bins[s] = static_cast<std::uint32_t>(OwnBin(m.sides[s], kSideBins, false));
  for (int d = 0; d < 3; ++d) bins[3 + d] = static_cast<std::uint32_t>(OwnBin(m.directions[d], kDirectionBins, true));
  return PackKey(bins, m.right_handed ? 1 : 0);
}

// Appends a query's keys of one vertex order: every combination of the bins near the
// measured values.
void QueryKeys(const TriangleOrder& t, bool both_hands, std::vector<std::uint32_t>& keys) {
  const KeyMeasures m = Measure(t);
  std::array<std::array<int, 2>, 6> bins;
  std::array<int, 6> counts;
  for (int s = 0; s < 3; ++s) counts[s] = Bins(m.sides[s], kSideBins, false, kSideSlack, bins[s]);
  for (int d = 0; d < 3; ++d) counts[3 + d] = Bins(m.directions[d], kDirectionBins, true, kDirectionSlack, bins[3 + d]);
  const std::array<std::uint32_t, 2> hands = {m.right_handed ? 1u : 0u, m.right_handed ? 0u : 1u};
  const int hand_count = both_hands ? 2 : 1;

  // Every combination of the candidate bins, one field after the other.
  const int combinations = hand_count * counts[0] * counts[1] * counts[2] * counts[3] * counts[4] * counts[5];
  for (int combination = 0; combination < combinations; ++combination) {
    int rest = combination;
    std::array<std::uint32_t, 6> picked;
    for (int field = 0; field < 6; ++field) {
      // Each field has one or two bins: its choice is one bit of the combination.
      const int choice = rest & (counts[field] - 1);
      rest >>= counts[field] - 1;
      picked[field] = static_cast<std::uint32_t>(bins[field][choice]);
    }
    keys.push_back(PackKey(picked, hands[rest]));
  }
}

// Calls order_keys(order, both_hands) for the vertex orders of one triangle that get
// keys. Enrolment takes the one order by opposite side, longest first (ties: the
// earlier vertex first); a query also takes the orders that swap two sides of nearly
// equal length, since measurement noise may swap them, and both handednesses of a
// nearly flat triangle.
template <typename OrderKeys>
void TriangleOrders(const Point& p0, const Point& p1, const Point& p2, bool query, const OrderKeys& order_keys) {
  const Point* p[3] = {&p0, &p1, &p2};
  const float opposite[3] = {Distance(p1, p2), Distance(p0, p2), Distance(p0, p1)};
  auto before = [&](int a, int b) { return opposite[a] != opposite[b] ? opposite[a] > opposite[b] : a < b; };
  std::array<int, 3> order = {0, 1, 2};
  if (before(order[1], order[0])) std::swap(order[0], order[1]);
  if (before(order[2], order[1])) std::swap(order[1], order[2]);
  if (before(order[1], order[0])) std::swap(order[0], order[1]);
  auto vertex_order = [&](int a, int b, int c) {
    return TriangleOrder{p[a], p[b], p[c], opposite[a], opposite[b], opposite[c]};
  };
  if (!query) {
    order_keys(vertex_order(order[0], order[1], order[2]), false);
    return;
  }
  const float longest = opposite[order[0]];
  const bool flat = std::abs((p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x)) <
                    kFlatTriangle * longest * longest;
  order_keys(vertex_order(order[0], order[1], order[2]), flat);
  const float swap_within = kSideSlack * 2 * kSideBinMm;
  if (opposite[order[0]] - opposite[order[1]] < swap_within) {
    order_keys(vertex_order(order[1], order[0], order[2]), flat);
  }
  if (opposite[order[1]] - opposite[order[2]] < swap_within) {
    order_keys(vertex_order(order[0], order[2], order[1]), flat);
  }
}

// Pose agreement: every pair of triangles with equal keys proposes a rotation and a
// translation; the answer is the most proposals that fall together, in cells of
// 1/kPoseTurnBins of a turn and kPoseShiftMm, each proposal counted in the 2 x 2 x 2
// cells nearest to it so that agreeing proposals across a cell edge still meet.
constexpr int kPoseTurnBins = 24;
constexpr float kPoseShiftMm = 1.5f;
constexpr std::size_t kMaxProposals = 160;
static_assert(kMaxProposals <= 0xFF, "a query's groups keep up to 255 frames");
// Shift cells are packed in 11 bits each, offset by half their range so that shifts
// of either sign (up to 768 mm, far beyond any print) stay positive.
constexpr int kShiftCellBits = 11;
constexpr std::uint32_t kShiftCellMask = (1u << kShiftCellBits) - 1;
constexpr float kShiftCellOffset = 1 << (kShiftCellBits - 1);
// Open-addressed counts of the cells one candidate's proposals touch: a power of two,
// over twice the 8 cells of each of the most proposals.
constexpr std::size_t kPoseTableBits = 13;
constexpr std::size_t kPoseTableSize = std::size_t{1} << kPoseTableBits;
static_assert(kPoseTableSize > 2 * 8 * kMaxProposals);
constexpr std::uint32_t kNoCell = 0xFFFFFFFFu;  // turn cells stay below 24 << 22

// The pose check's answer: the most cells agreeing on a placement is a weak figure
// (a handful of shared triangles agree by chance), so the few best-supported
// placements are tried on the minutiae themselves: the candidate's minutiae, moved
// by the placement, that land near a query minutia of like direction, each query
// minutia taken once. A mate that shares only one or two triangles with the query
// still pairs a good part of its minutiae; a chance placement pairs few.
constexpr int kPlacementsTried = 2;
// The best-supported cells the placements are chosen from: one cluster of proposals
// fills up to 8 of them.
constexpr std::size_t kCellsRanked = 16;
constexpr float kPairedDistanceMm = 1.0f;  // about two ridge periods: skin distortion and position noise
constexpr float kPairedTurn = kPi / 6;     // 30 degrees: direction noise of extractors with margin
// The query's minutiae binned in square cells of the pairing distance, so a look-up
// visits the 3 x 3 cells around a position.
constexpr float kPairCellMm = kPairedDistanceMm;

// Per-thread counting table for the pose check, emptied after each candidate by
// clearing only the places it used.
struct PoseCells {
  // Per place: the cell, how many proposals it counted, and their sums (the turn as
  // an offset from the cell's lower edge), for the mean placement of the cell. One
  // record a place, so that a probe and its counting read one line.
  struct Place {
    std::uint32_t cell = kNoCell;
    int count = 0;
    float turn = 0;
    float dx = 0;
    float dy = 0;
  };
  std::vector<Place> places = std::vector<Place>(kPoseTableSize);
  std::vector<std::uint32_t> used;
  std::vector<std::uint32_t> paired_stamp;  // per query minutia: the pairing pass that took it
  std::uint32_t stamp = 0;

  void Count(std::uint32_t cell, float turn_offset, float dx, float dy) {
    std::size_t at = (cell * kFibonacciMultiplier) >> (32 - kPoseTableBits);
    while (places[at].cell != cell && places[at].cell != kNoCell) at = (at + 1) & (kPoseTableSize - 1);
    Place& place = places[at];
    if (place.cell == kNoCell) {
      place.cell = cell;
      used.push_back(static_cast<std::uint32_t>(at));
    }
    ++place.count;
    place.turn += turn_offset;
    place.dx += dx;
    place.dy += dy;
  }
  void Reset() {
    for (std::uint32_t at : used) places[at] = Place{};
    used.clear();
  }
};

// New entries go to per-bucket lists beside the table, merged into it once they are
// a quarter of it (or this many, for a small table) when the gallery is next read:
// merging costs a pass over the table, so a fixed share keeps the cost per added entry
// constant (about four moves). Additions in a row (a load, a journal rebuild) merge
// only once the lists match the table, so each entry moves about twice. The floor is
// low because a search reads the recent lists chunk by chunk, a cache miss a bucket:
// with a floor of 2^18 entries a 1,000-user gallery lived in them, and gathering its
// lists was a third of a search.
constexpr std::size_t kLeastAddedBeforeMerge = std::size_t{1} << 14;
constexpr std::size_t kAddedShareOfTableWhenRead = 4;

// Sizes `values` to `count` zeros, asking the kernel first to back large arrays by huge
// pages where it offers them: the index's large arrays (the bucket offsets, the heads
// of recent additions, the build's counters; the table itself is a GrowingArray, on
// huge pages too) are read and written at random places, and with 4 KiB pages nearly
// every such access also misses the TLB (a table of a million views spans some
// 200,000 pages). Advice only: nothing changes where the kernel declines it.
template <typename Value>
void ZeroedOnHugePages(std::vector<Value>& values, std::size_t count) {
  values.clear();
  values.reserve(count);
  base::AdviseHugePages(values.data(), values.capacity() * sizeof(Value));
  values.resize(count);
}

// An addition waiting to be filed: its bucket above its entry, so that sorting by the
// high half files it.
std::uint64_t Unfiled(std::uint32_t bucket, std::uint32_t entry) { return std::uint64_t{bucket} << 32 | entry; }
std::uint32_t BucketOfUnfiled(std::uint64_t unfiled) { return static_cast<std::uint32_t>(unfiled >> 32); }
std::uint32_t EntryOfUnfiled(std::uint64_t unfiled) { return static_cast<std::uint32_t>(unfiled); }

// An index entry's content before the slot is added: the triangle's bucket and the
// direction code of its frame.
std::uint32_t PostingOf(std::uint32_t key, std::uint32_t direction_code) {
  return BucketOf(key) << kDirectionCodeBits | direction_code;
}
std::uint32_t PostingOf(std::uint32_t key, const Frame& frame) { return PostingOf(key, DirectionCode(frame.ux, frame.uy)); }

// Drops the repeats of values, keeping the first of each where it is. A view's
// entries are a few hundred and repeat rarely; an open-addressed set of the values
// seen costs a fraction of sorting them. The set's places carry the number of the call
// that filled them, so a call finds the places of earlier calls free without anyone
// emptying them.
class RepeatFilter {
 public:
  void DropRepeats(std::vector<std::uint32_t>& values) {
    int bits = 6;
    while ((std::size_t{1} << bits) < 2 * values.size()) ++bits;
    if (places_.size() < (std::size_t{1} << bits)) {
      places_.assign(std::size_t{1} << bits, 0);  // a larger set serves by its first places
      call_ = 0;
    }
    if (++call_ == 0) {  // after 2^32 calls the numbers come round again
      std::fill(places_.begin(), places_.end(), 0);
      call_ = 1;
    }
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    const std::uint64_t this_call = std::uint64_t{call_} << 32;
    std::size_t kept = 0;
    for (const std::uint32_t value : values) {
      const std::uint64_t mine = this_call | value;
      std::size_t at = (value * kFibonacciMultiplier) >> (32 - bits);
      while (places_[at] != mine && (places_[at] >> 32) == call_) at = (at + 1) & mask;
      if (places_[at] == mine) continue;
      places_[at] = mine;
      values[kept++] = value;
    }
    values.resize(kept);
  }

 private:
  std::vector<std::uint64_t> places_;  // the call's number above the value; 0 before any call
  std::uint32_t call_ = 0;
};

// The place of the first of the sorted `entries` at or above `value`, looked for from a
// guess of it: steps that double away from the guess bracket it, and a binary search
// ends within the bracket. A good guess reads a line or two where a binary search of
// a long list would miss the cache at nearly every step.
std::size_t FirstAtLeast(std::span<const std::uint32_t> entries, std::uint64_t value, std::size_t guess) {
  const std::size_t size = entries.size();
  guess = std::min(guess, size);
  // Everything before `low` is below value; everything from `high` on is not.
  std::size_t low = 0;
  std::size_t high = size;
  if (guess < size && entries[guess] < value) {
    low = guess + 1;
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t probe = guess + step;
      if (probe >= size) break;
      if (entries[probe] >= value) {
        high = probe;
        break;
      }
      low = probe + 1;
    }
  } else {
    high = guess;
    for (std::size_t step = 1; step <= guess; step *= 2) {
      const std::size_t probe = guess - step;
      if (entries[probe] < value) {
        low = probe + 1;
        break;
      }
      high = probe;
    }
  }
  return static_cast<std::size_t>(std::lower_bound(entries.begin() + static_cast<std::ptrdiff_t>(low),
                                                   entries.begin() + static_cast<std::ptrdiff_t>(high), value) -
                                  entries.begin());
}

// What deriving one view's triangles needs besides its result, kept per thread so
// that enrolments and loads do not allocate it again for every view.
struct DerivationScratch {
  std::vector<Point> points;
  NearestNeighbours nearest;
  std::vector<std::uint32_t> triangles;
  std::vector<std::uint32_t> sort_scratch;
  RepeatFilter repeats;
  // CheckedTriangles' copy of a view's coordinates (a load checks a million views).
  std::vector<float> checked_x;
  std::vector<float> checked_y;
};

DerivationScratch& ThreadScratch() {
  thread_local DerivationScratch scratch;
  return scratch;
}

}  // namespace

EnrolledTriangles EnrolmentTriangles(const FingerView& view) {
  DerivationScratch& scratch = ThreadScratch();
  const std::vector<Point>& points = scratch.points;
  Points(view, scratch.points);
  Triangles(points, kEnrolNeighbours, scratch.nearest, scratch.triangles, scratch.sort_scratch);
  EnrolledTriangles triangles;
  triangles.keys.reserve(scratch.triangles.size());
  triangles.frame_vertices.reserve(scratch.triangles.size());
  triangles.postings.reserve(scratch.triangles.size());
  for (std::uint32_t t : scratch.triangles) {
    TriangleOrders(points[t >> 16], points[(t >> 8) & 0xFF], points[t & 0xFF], false,
                   [&](const TriangleOrder& order, bool) {
                     const std::uint32_t key = EnrolmentKey(order);
                     triangles.keys.push_back(key);
                     triangles.frame_vertices.push_back({static_cast<std::uint8_t>(order.a->source),
                                                         static_cast<std::uint8_t>(order.b->source),
                                                         static_cast<std::uint8_t>(order.c->source)});
                     triangles.postings.push_back(PostingOf(key, FrameOf(*order.a, *order.b, *order.c)));
                   });
  }
  scratch.repeats.DropRepeats(triangles.postings);
  return triangles;
}

namespace {

// Index entries from each triangle's key and direction code, without repeats, into
// `postings`.
void PostingsOf(std::span<const std::uint32_t> keys, std::span<const std::uint8_t> codes,
                std::vector<std::uint32_t>& postings) {
  postings.resize(keys.size());
  for (std::size_t t = 0; t < keys.size(); ++t) postings[t] = BucketOf(keys[t]) << kDirectionCodeBits | codes[t];
  ThreadScratch().repeats.DropRepeats(postings);
}

}  // namespace

std::vector<std::uint8_t> TriangleDirectionCodes(const StoredTriangles& view) {
  std::vector<std::uint8_t> codes(view.frame_vertices.size());
  for (std::size_t t = 0; t < codes.size(); ++t) {
    const TriangleVertices vertices = view.frame_vertices[t];
    auto vertex = [&](std::uint32_t i) { return Point{view.x_mm[i], -view.y_mm[i], 0, 0}; };
    const Frame frame = FrameOf(vertex(vertices.first), vertex(vertices.second), vertex(vertices.third));
    codes[t] = static_cast<std::uint8_t>(DirectionCode(frame.ux, frame.uy));
  }
  return codes;
}

std::vector<std::uint32_t> IndexPostings(const StoredTriangles& view) {
  std::vector<std::uint32_t> postings;
  PostingsOf(view.keys, TriangleDirectionCodes(view), postings);
  return postings;
}

std::optional<EnrolledTriangles> CheckedTriangles(std::span<const std::uint32_t> stored_keys,
                                                  std::span<const TriangleVertices> vertices,
                                                  std::span<const std::uint8_t> direction_codes,
                                                  const FingerView& view) {
  EnrolledTriangles triangles;
  if (!CheckedTriangles(stored_keys, vertices, direction_codes, view, triangles)) return std::nullopt;
  return triangles;
}

bool CheckedTriangles(std::span<const std::uint32_t> stored_keys, std::span<const TriangleVertices> vertices,
                      std::span<const std::uint8_t> direction_codes, const FingerView& view,
                      EnrolledTriangles& triangles) {
  if (stored_keys.size() != vertices.size() || direction_codes.size() != vertices.size()) return false;
  constexpr float kMin2 = kMinSideMm * kMinSideMm;
  const std::size_t usable = std::min(view.minutiae.size(), kMostVertices);
  DerivationScratch& scratch = ThreadScratch();
  std::vector<float>& x = scratch.checked_x;
  std::vector<float>& y = scratch.checked_y;
  x.resize(usable);
  y.resize(usable);
  for (std::size_t i = 0; i < usable; ++i) {
    x[i] = view.minutiae[i].x_mm;
    y[i] = view.minutiae[i].y_mm;
    if (!std::isfinite(x[i]) || !std::isfinite(y[i]) || !std::isfinite(view.minutiae[i].angle_rad)) return false;
  }
  auto long_enough = [&](std::uint8_t a, std::uint8_t b) {
    const float dx = x[a] - x[b];
    const float dy = y[a] - y[b];
    return dx * dx + dy * dy >= kMin2;
  };
  triangles.keys.clear();
  triangles.keys.reserve(stored_keys.size());
  for (std::size_t t = 0; t < stored_keys.size(); ++t) {
    const TriangleVertices v = vertices[t];
    if (stored_keys[t] >= kOrderedTriples * kKeysPerSideTriple || direction_codes[t] >= kDirectionCodes ||
        v.first >= usable || v.second >= usable ||
        v.third >= usable || !long_enough(v.first, v.second) || !long_enough(v.second, v.third) ||
        !long_enough(v.first, v.third)) {
      return false;
    }
    triangles.keys.push_back(KeyOfStored(stored_keys[t]));
  }
  triangles.frame_vertices.assign(vertices.begin(), vertices.end());
  PostingsOf(triangles.keys, direction_codes, triangles.postings);
  return true;
}

std::uint32_t StoredKey(std::uint32_t enrolment_key) {
  const std::uint32_t sides = enrolment_key / kKeysPerSideTriple;
  const std::uint16_t triple = sides < kSideTripleParts ? kOrderedTripleNumbers[sides] : kNotOrdered;
  if (triple == kNotOrdered) throw std::logic_error("not an enrolment key");
  return std::uint32_t{triple} * kKeysPerSideTriple + enrolment_key % kKeysPerSideTriple;
}

std::uint32_t KeyOfStored(std::uint32_t stored_key) {
  return std::uint32_t{kSideTriples[stored_key / kKeysPerSideTriple]} * kKeysPerSideTriple +
         stored_key % kKeysPerSideTriple;
}

void KeysOfStored(std::span<std::uint32_t> keys) {
  for (std::uint32_t& key : keys) key = KeyOfStored(key);
}

struct TriangleQuery::Data {
  std::vector<std::uint32_t> buckets;
  std::vector<std::uint32_t> directions;  // per bucket: a bit for each direction code of its triangles
  // The query's frames grouped by key, and an open-addressed table from a key to its
  // group: the pose check looks up every triangle of every candidate that passes the
  // bucket filter, about 30 a view, each likely a miss in the caches. So the table is
  // kept small: 8 bytes a group, filled to two thirds (some 300 KB for a query's
  // ~23,000 keys). A group's size is kept up to 255 frames, more than the pose check
  // ever reads of one view.
  std::vector<Frame> frames;
  struct Group {
    std::uint32_t key = kNoKey;
    std::uint32_t begin_and_size = 0;  // first frame << 8 | frames, at most 255
    std::uint32_t begin() const { return begin_and_size >> 8; }
    std::uint32_t end() const { return begin() + (begin_and_size & 0xFF); }
  };
  static constexpr std::size_t kMostFrames = std::size_t{1} << 24;
  std::vector<Group> groups;
  // A key's hash in kKeyBits bits: multiplicative, by 2^26 over the golden ratio (odd,
  // so that the hash is one to one on the keys). The query's frames are sorted by it,
  // so that the groups are filed in the order of their places (AddGroup): filing each
  // from its own place, probing runs of taken places, was a fifth of the query's
  // preparation.
  static std::uint32_t KeyHash(std::uint32_t key) {
    constexpr std::uint32_t kGoldenMultiplier = 0x278DDE7u;
    return (key * kGoldenMultiplier) & ((std::uint32_t{1} << kKeyBits) - 1);
  }
  std::size_t GroupPlace(std::uint32_t key) const {
    // The hash scaled to the table's size (which need not be a power of two).
    return static_cast<std::size_t>((std::uint64_t{KeyHash(key)} * groups.size()) >> kKeyBits);
  }
  std::size_t NextPlace(std::size_t at) const { return at + 1 == groups.size() ? 0 : at + 1; }
  // A bit per group of buckets (those alike in their low kFilterBits bits), set for
  // the query's buckets: most triangles of a candidate share no key with the query, and
  // this small table turns them away before the larger group table is read. At 64 KiB
  // it stays in a core's cache during the pose check, and a query's ~23,000 buckets
  // set about 4% of it; a bit per bucket would take 512 KiB, to clear for every query.
  static constexpr int kFilterBits = 19;
  static constexpr std::uint32_t kFilterMask = (std::uint32_t{1} << kFilterBits) - 1;
  std::vector<std::uint64_t> bucket_bits = std::vector<std::uint64_t>((std::size_t{1} << kFilterBits) / 64, 0);
  void MarkBucket(std::uint32_t bucket) {
    const std::uint32_t bit = bucket & kFilterMask;
    bucket_bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  // Empty again, with the capacity of every table kept.
  void Clear() {
    buckets.clear();
    directions.clear();
    frames.clear();
    groups.clear();
    std::fill(bucket_bits.begin(), bucket_bits.end(), 0);
    points.clear();
    grid_start.clear();
    grid_points.clear();
    near_start.clear();
    near_points.clear();
  }
  bool MayHold(std::uint32_t key) const {
    const std::uint32_t bit = BucketOf(key) & kFilterMask;
    return (bucket_bits[bit >> 6] >> (bit & 63) & 1) != 0;
  }
  // The query's minutiae in square cells of kPairCellMm, row by row.
  std::vector<Point> points;
  float grid_x0 = 0, grid_y0 = 0;
  int grid_columns = 0, grid_rows = 0;
  std::vector<std::uint32_t> grid_start;  // cell count + 1 offsets into grid_points
  std::vector<std::uint16_t> grid_points;
  // Per cell, the minutiae of the 3 x 3 cells around it, in the order a scan of those
  // cells row by row meets them: a position's candidates for pairing in one list, read
  // some 150 times per pose-checked view.
  struct NearPoint {
    float x;
    float y;
    float angle;
    std::uint32_t index;  // into points
  };
  std::vector<std::uint32_t> near_start;  // cell count + 1 offsets into near_points
  std::vector<NearPoint> near_points;

  void BuildGrid() {
    if (points.empty()) return;
    float x1 = points[0].x, y1 = points[0].y;
    grid_x0 = x1;
    grid_y0 = y1;
    for (const Point& p : points) {
      grid_x0 = std::min(grid_x0, p.x);
      grid_y0 = std::min(grid_y0, p.y);
      x1 = std::max(x1, p.x);
      y1 = std::max(y1, p.y);
    }
    // Positions beyond a sensor's size are clamped into the edge cells.
    constexpr int kMostCells = 256;
    grid_columns = std::clamp(static_cast<int>((x1 - grid_x0) / kPairCellMm) + 1, 1, kMostCells);
    grid_rows = std::clamp(static_cast<int>((y1 - grid_y0) / kPairCellMm) + 1, 1, kMostCells);
    grid_start.assign(static_cast<std::size_t>(grid_columns * grid_rows) + 1, 0);
    for (const Point& p : points) ++grid_start[CellOf(p.x, p.y) + 1];
    for (std::size_t i = 1; i < grid_start.size(); ++i) grid_start[i] += grid_start[i - 1];
    grid_points.resize(points.size());
    std::vector<std::uint32_t> fill(grid_start.begin(), grid_start.end() - 1);
    for (std::size_t i = 0; i < points.size(); ++i) {
      grid_points[fill[CellOf(points[i].x, points[i].y)]++] = static_cast<std::uint16_t>(i);
    }
    near_start.clear();
    near_points.clear();
    for (int r0 = 0; r0 < grid_rows; ++r0) {
      for (int c0 = 0; c0 < grid_columns; ++c0) {
        near_start.push_back(static_cast<std::uint32_t>(near_points.size()));
        for (int r = std::max(0, r0 - 1); r <= std::min(grid_rows - 1, r0 + 1); ++r) {
          for (int c = std::max(0, c0 - 1); c <= std::min(grid_columns - 1, c0 + 1); ++c) {
            const std::size_t cell = static_cast<std::size_t>(r * grid_columns + c);
            for (std::uint32_t i = grid_start[cell]; i < grid_start[cell + 1]; ++i) {
              const Point& p = points[grid_points[i]];
              near_points.push_back({p.x, p.y, geometry::WrapAngle(p.angle), grid_points[i]});
            }
          }
        }
      }
    }
    near_start.push_back(static_cast<std::uint32_t>(near_points.size()));
  }
  // For positions from a cell before the grid on (every minutia of the query, and any
  // PairedUnder looks up), truncation then clamping gives the cell rounding down would.
  int Column(float x) const { return std::clamp(static_cast<int>((x - grid_x0) / kPairCellMm), 0, grid_columns - 1); }
  int Row(float y) const { return std::clamp(static_cast<int>((y - grid_y0) / kPairCellMm), 0, grid_rows - 1); }
  std::size_t CellOf(float x, float y) const { return static_cast<std::size_t>(Row(y) * grid_columns + Column(x)); }

  // How many of a candidate's minutiae, moved by the placement (turn, then shift),
  // lie within the pairing distance and turn of a query minutia, each query minutia
  // taken once (the nearest free one).
  int PairedUnder(const StoredTriangles& candidate, float turn, float dx, float dy, PoseCells& table) const {
    if (points.empty()) return 0;
    const float c = std::cos(turn);
    const float s = std::sin(turn);
    ++table.stamp;
    const float last_column = static_cast<float>(grid_columns) + 1;
    const float last_row = static_cast<float>(grid_rows) + 1;
    int paired = 0;
    for (std::size_t m = 0; m < candidate.x_mm.size(); ++m) {
      const float cx = candidate.x_mm[m];
      const float cy = -candidate.y_mm[m];
      const float x = c * cx - s * cy + dx;
      const float y = s * cx + c * cy + dy;
      const float column = (x - grid_x0) / kPairCellMm;
      const float row = (y - grid_y0) / kPairCellMm;
      const float angle = candidate.angle_rad[m] + turn;
      // Far outside the grid, or not a number: nothing to pair with.
      if (!(column >= -1 && row >= -1 && column <= last_column && row <= last_row) || !std::isfinite(angle)) {
        continue;
      }
      const std::size_t cell = CellOf(x, y);
      // Both angles in [0, 2 pi): their difference is within a turn either way. Whether
      // a point is near, alike and free are coin tosses to a branch predictor, so the
      // loop decides by selection.
      const float wrapped = WrapNearAngle(angle);
      float nearest = kPairedDistanceMm * kPairedDistanceMm;
      int taken = -1;
      for (std::uint32_t i = near_start[cell]; i < near_start[cell + 1]; ++i) {
        const NearPoint& p = near_points[i];
        const float d2 = (p.x - x) * (p.x - x) + (p.y - y) * (p.y - y);
        const bool pairs = (d2 <= nearest) & (TurnApart(p.angle, wrapped) <= kPairedTurn) &
                           (table.paired_stamp[p.index] != table.stamp);
        nearest = Select(pairs, d2, nearest);
        taken = pairs ? static_cast<int>(p.index) : taken;
      }
      if (taken < 0) continue;
      table.paired_stamp[static_cast<std::size_t>(taken)] = table.stamp;
      ++paired;
    }
    return paired;
  }

  void PrefetchGroup(std::uint32_t key) const { __builtin_prefetch(&groups[GroupPlace(key)]); }
  const Group* Find(std::uint32_t key) const {
    for (std::size_t at = GroupPlace(key);; at = NextPlace(at)) {
      if (groups[at].key == key) return &groups[at];
      if (groups[at].key == kNoKey) return nullptr;
    }
  }
  // Files the key's group of `size` frames from `begin` (kept up to 255, see above).
  // Keys come in the order of their places, so every place from this key's own up to
  // the end of the last filing (`filed_end`) is taken: the search for a free place
  // starts past both, and the table is the one filing each key from its own place
  // would give. (Once the filings have wrapped round the table's end, the few keys left
  // probe from their own places, as before.)
  void AddGroup(std::uint32_t key, std::size_t begin, std::size_t size, std::size_t& filed_end) {
    std::size_t at = std::max(GroupPlace(key), filed_end);
    if (at == groups.size()) at = 0;
    while (groups[at].key != kNoKey) at = NextPlace(at);
    groups[at] = {key, static_cast<std::uint32_t>(begin << 8 | std::min<std::size_t>(size, 0xFF))};
    filed_end = at + 1;
  }
};

namespace {

// The working lists of a query's construction, kept likewise.
struct QueryScratch {
  std::vector<Frame> frames;
  std::vector<std::uint8_t> frame_codes;  // each frame's direction code
  std::vector<std::uint32_t> keys;
  std::vector<std::uint64_t> keyed_frames;  // key << 32 | frame
  std::vector<std::uint64_t> keyed_scratch;
  std::vector<std::uint32_t> postings;
  std::vector<std::uint32_t> posting_scratch;
};
thread_local QueryScratch query_scratch;

}  // namespace

// A query's tables take about 1 MB, and its working lists as much, written anew for
// every search: kept from one query of a thread to its next, they are written into
// memory already mapped and warm, instead of memory the allocator fetches from the
// kernel and gives back (page faults took a tenth of a 1,000-user search).
std::unique_ptr<TriangleQuery::Data>& TriangleQuery::SpareData() {
  thread_local std::unique_ptr<Data> spare;
  return spare;
}

TriangleQuery::TriangleQuery(const FingerView& query) {
  if (std::unique_ptr<Data>& spare = SpareData()) {
    data_ = std::move(spare);
    data_->Clear();
  } else {
    data_ = std::make_unique<Data>();
  }
  Points(query, data_->points);
  data_->BuildGrid();
  const std::vector<Point>& points = data_->points;
  std::vector<Frame>& frames = query_scratch.frames;
  std::vector<std::uint32_t>& keys = query_scratch.keys;
  std::vector<std::uint64_t>& keyed_frames = query_scratch.keyed_frames;
  std::vector<std::uint8_t>& frame_codes = query_scratch.frame_codes;
  frames.clear();
  frame_codes.clear();
  keyed_frames.clear();
  DerivationScratch& scratch = ThreadScratch();
  Triangles(points, kQueryNeighbours, scratch.nearest, scratch.triangles, scratch.sort_scratch);
  for (std::uint32_t t : scratch.triangles) {
    TriangleOrders(points[t >> 16], points[(t >> 8) & 0xFF], points[t & 0xFF], true,
                   [&](const TriangleOrder& order, bool both_hands) {
                     const auto frame = static_cast<std::uint32_t>(frames.size());
                     frames.push_back(FrameOf(*order.a, *order.b, *order.c));
                     frame_codes.push_back(static_cast<std::uint8_t>(DirectionCode(frames.back().ux, frames.back().uy)));
                     keys.clear();
                     QueryKeys(order, both_hands, keys);
                     for (std::uint32_t key : keys) keyed_frames.push_back(std::uint64_t{key} << 32 | frame);
                   });
  }
  // By the key's hash (so by key, the hash being one to one), and within a key in the
  // order the frames were made (a stable sort of frame numbers that grow). Tens of
  // thousands of keyed frames: two passes of 13 bits.
  SortByKeyBelow<(kKeyBits + 1) / 2>(kKeyBits, keyed_frames, query_scratch.keyed_scratch,
                                     [](std::uint64_t k) { return Data::KeyHash(static_cast<std::uint32_t>(k >> 32)); });
  keys.clear();
  for (std::uint64_t k : keyed_frames) keys.push_back(static_cast<std::uint32_t>(k >> 32));
  // The buckets to look up, each with the directions its triangles take.
  std::vector<std::uint32_t>& postings = query_scratch.postings;
  postings.clear();
  for (std::uint64_t k : keyed_frames) {
    postings.push_back(PostingOf(static_cast<std::uint32_t>(k >> 32), frame_codes[static_cast<std::uint32_t>(k)]));
  }
  // Grouped by bucket, the buckets in order (within one, the order does not matter:
  // their direction bits are gathered).
  SortByKeyBelow<(kBucketBits + 1) / 2>(kBucketBits, postings, query_scratch.posting_scratch,
                                        [](std::uint32_t posting) { return posting >> kDirectionCodeBits; });
  for (std::uint32_t posting : postings) {
    const std::uint32_t bucket = posting >> kDirectionCodeBits;
    if (data_->buckets.empty() || data_->buckets.back() != bucket) {
      data_->buckets.push_back(bucket);
      data_->directions.push_back(0);
    }
    data_->directions.back() |= 1u << (posting & kDirectionCodeMask);
  }
  for (std::uint32_t bucket : data_->buckets) data_->MarkBucket(bucket);

  std::size_t distinct = 0;
  for (std::size_t i = 0; i < keyed_frames.size(); ++i) distinct += i == 0 || keys[i] != keys[i - 1];
  if (keyed_frames.size() >= Data::kMostFrames) throw std::length_error("query with too many triangles");
  data_->groups.assign(distinct + distinct / 2 + 1, Data::Group{});
  std::size_t filed_end = 0;
  for (std::size_t i = 0; i < keyed_frames.size();) {
    std::size_t end = i;
    while (end < keyed_frames.size() && keys[end] == keys[i]) {
      data_->frames.push_back(frames[static_cast<std::uint32_t>(keyed_frames[end])]);
      ++end;
    }
    data_->AddGroup(keys[i], i, end - i, filed_end);
    i = end;
  }
}

TriangleQuery::~TriangleQuery() {
  if (std::unique_ptr<Data>& spare = SpareData(); !spare) spare = std::move(data_);
}

const std::vector<std::uint32_t>& TriangleQuery::buckets() const { return data_->buckets; }
const std::vector<std::uint32_t>& TriangleQuery::bucket_directions() const { return data_->directions; }

TriangleQuery::PoseFit TriangleQuery::PoseAgreement(const StoredTriangles& candidate) const {
  thread_local PoseCells table;
  const Data& q = *data_;
  constexpr float kTurnCell = kTwoPi / kPoseTurnBins;
  // The key table and the frames are larger than a core's nearest caches: the
  // look-ups are made in passes, each asking the caches for what the next will read,
  // so that their misses overlap (the triangles keep their order).
  thread_local std::vector<std::uint32_t> maybe;
  thread_local std::vector<std::pair<std::uint32_t, const Data::Group*>> shared;
  shared.clear();
  // The filter passes about one triangle in eight, at random: the pass writes every
  // triangle's number and keeps it by moving on, rather than by a branch.
  maybe.resize(candidate.keys.size());
  std::size_t maybe_count = 0;
  for (std::uint32_t t = 0; t < candidate.keys.size(); ++t) {
    maybe[maybe_count] = t;
    maybe_count += q.MayHold(candidate.keys[t]) ? 1 : 0;
  }
  for (std::size_t i = 0; i < maybe_count; ++i) q.PrefetchGroup(candidate.keys[maybe[i]]);
  for (std::size_t i = 0; i < maybe_count; ++i) {
    const std::uint32_t t = maybe[i];
    const Data::Group* group = q.Find(candidate.keys[t]);
    if (group == nullptr) continue;
    __builtin_prefetch(&q.frames[group->begin()]);
    shared.emplace_back(t, group);
  }
  std::size_t proposals = 0;
  for (std::size_t k = 0; k < shared.size() && proposals < kMaxProposals; ++k) {
    const auto [t, group] = shared[k];
    // The stored triangle's frame, in the frame convention (y upward).
    const TriangleVertices vertices = candidate.frame_vertices[t];
    auto vertex = [&](std::uint32_t i) { return Point{candidate.x_mm[i], -candidate.y_mm[i], 0, 0}; };
    const Frame mine = FrameOf(vertex(vertices.first), vertex(vertices.second), vertex(vertices.third));
    for (std::uint32_t f = group->begin(); f < group->end() && proposals < kMaxProposals; ++f) {
      const Frame& theirs = q.frames[f];
      // The rotation carrying my frame's direction onto theirs, and the shift that
      // then carries my centroid onto theirs.
      const float c = mine.ux * theirs.ux + mine.uy * theirs.uy;
      const float s = mine.ux * theirs.uy - mine.uy * theirs.ux;
      const float turn = WrapNearAngle(FastAtan2(s, c));
      // A placement the matcher would not accept proposes nothing.
      if (TurnApart(turn, 0) > kMostMatchedTurnRad) continue;
      ++proposals;
      const float dx = theirs.x - (c * mine.x - s * mine.y);
      const float dy = theirs.y - (s * mine.x + c * mine.y);
      // Offsets keep the shifts positive before they are cut into cells.
      const float pose[3] = {turn / kTurnCell, dx / kPoseShiftMm + kShiftCellOffset, dy / kPoseShiftMm + kShiftCellOffset};
      int low[3];
      int high[3];
      for (int d = 0; d < 3; ++d) {
        low[d] = static_cast<int>(std::floor(pose[d]));
        high[d] = pose[d] - static_cast<float>(low[d]) < 0.5f ? low[d] - 1 : low[d] + 1;
      }
      // The two turn cells, wrapped, and each one's offset of the turn.
      std::uint32_t turn_cells[2];
      float turn_offsets[2];
      for (int side = 0; side < 2; ++side) {
        const int r = side ? high[0] : low[0];
        turn_cells[side] = static_cast<std::uint32_t>(((r % kPoseTurnBins) + kPoseTurnBins) % kPoseTurnBins)
                           << (2 * kShiftCellBits);
        turn_offsets[side] = turn - static_cast<float>(r) * kTurnCell;
      }
      for (int corner = 0; corner < 8; ++corner) {
        auto x = static_cast<std::uint32_t>(corner & 2 ? high[1] : low[1]) & kShiftCellMask;
        auto y = static_cast<std::uint32_t>(corner & 4 ? high[2] : low[2]) & kShiftCellMask;
        table.Count(turn_cells[corner & 1] | x << kShiftCellBits | y, turn_offsets[corner & 1], dx, dy);
      }
    }
  }
  // The placements tried: the best-supported cells, most proposals first (ties: the
  // lower cell number, so the answer does not depend on the table's layout), each the
  // mean of the proposals it counted, passing over a cell whose placement lies within
  // half a cell of one already tried. A cluster of proposals fills a block of
  // neighbouring cells with nearly one mean, and without the rule its cells were the
  // placements tried while a second cluster, a proposal fewer, was not.
  struct Placement {
    float turn = 0;
    float dx = 0;
    float dy = 0;
  };
  auto placement_of = [&](std::uint32_t at) {
    const PoseCells::Place& sum = table.places[at];
    const auto members = static_cast<float>(sum.count);
    // A cell's proposals may lie a cell either side of it across the wrap of the
    // turn: the mean is brought into [0, 2 pi) so that placements compare directly.
    return Placement{WrapNearAngle(static_cast<float>(sum.cell >> (2 * kShiftCellBits)) * kTurnCell +
                                   sum.turn / members),
                     sum.dx / members, sum.dy / members};
  };
  auto near = [&](const Placement& a, const Placement& b) {
    return TurnApart(a.turn, b.turn) < kTurnCell / 2 && std::abs(a.dx - b.dx) < kPoseShiftMm / 2 &&
           std::abs(a.dy - b.dy) < kPoseShiftMm / 2;
  };
  // A cell's rank in one word: its proposals, then its cell number flipped (ties go to
  // the lower cell), then its place in the table; 0 ranks below every used cell.
  auto rank_of = [&](std::uint32_t at) {
    constexpr int kCellBits = 5 + 2 * kShiftCellBits;
    static_assert(kCellBits + kPoseTableBits + 8 <= 64 && kMaxProposals < 0xFF);
    const PoseCells::Place& place = table.places[at];
    const std::uint64_t flipped_cell = (std::uint64_t{1} << kCellBits) - 1 - place.cell;
    return std::uint64_t(place.count) << (kCellBits + kPoseTableBits) | flipped_cell << kPoseTableBits | at;
  };
  constexpr std::uint64_t kPlaceMask = kPoseTableSize - 1;
  std::array<std::uint64_t, kCellsRanked> ranked{};
  for (std::uint32_t at : table.used) {
    const std::uint64_t rank = rank_of(at);
    if (rank <= ranked.back()) continue;
    std::size_t place = ranked.size() - 1;
    for (; place > 0 && ranked[place - 1] < rank; --place) ranked[place] = ranked[place - 1];
    ranked[place] = rank;
  }
  std::array<Placement, kPlacementsTried> tried;
  int tried_count = 0;
  for (const std::uint64_t rank : ranked) {
    if (rank == 0 || tried_count == kPlacementsTried) break;
    const Placement placement = placement_of(static_cast<std::uint32_t>(rank & kPlaceMask));
    if (std::any_of(tried.begin(), tried.begin() + tried_count, [&](const Placement& t) { return near(t, placement); })) {
      continue;
    }
    tried[tried_count++] = placement;
  }
  const int agreeing = ranked.front() == 0 ? 0 : table.places[ranked.front() & kPlaceMask].count;
  // Each placement tried on the minutiae.
  if (table.paired_stamp.size() < q.points.size()) table.paired_stamp.assign(q.points.size(), 0);
  int most_paired = 0;
  for (int p = 0; p < tried_count; ++p) {
    most_paired = std::max(most_paired, q.PairedUnder(candidate, tried[p].turn, tried[p].dx, tried[p].dy, table));
  }
  table.Reset();
  return {most_paired, agreeing};
}

void TriangleIndex::Add(Slot slot, const std::vector<std::uint32_t>& postings) {
  if (slot > kMostSlots) throw std::length_error("gallery index full");
  if (view_entries_.size() <= slot) view_entries_.resize(slot + 1, 0);
  view_entries_[slot] = static_cast<std::uint16_t>(std::min<std::size_t>(postings.size(), 0xFFFF));
  for (std::uint32_t posting : postings) {
    unfiled_.push_back(Unfiled(posting >> kDirectionCodeBits, slot << kDirectionCodeBits | (posting & kDirectionCodeMask)));
  }
  added_count_ += postings.size();
  if (occupied_.empty()) occupied_.assign(kBuckets / 64, 0);
  for (std::uint32_t posting : postings) {
    const std::uint32_t bucket = posting >> kDirectionCodeBits;
    occupied_[bucket >> 6] |= std::uint64_t{1} << (bucket & 63);
  }
  if (added_count_ >= std::max(kLeastAddedBeforeMerge, entries_.size())) MergeAdded();
}

void TriangleIndex::MergeIfDue() {
  if (added_count_ >= std::max(kLeastAddedBeforeMerge, entries_.size() / kAddedShareOfTableWhenRead)) {
    MergeAdded();
  } else {
    FileAdditions();
  }
}

base::GrowingArray<std::uint64_t> TriangleIndex::SortedUnfiled() {
  base::GrowingArray<std::uint64_t> sorted = std::move(unfiled_);
  base::GrowingArray<std::uint64_t> scratch;
  SortBelow2To24(sorted, scratch, BucketOfUnfiled);
  unfiled_ = {};
  return sorted;
}

void TriangleIndex::FileAdditions() {
  if (unfiled_.empty()) return;
  // By bucket, the heads are read in order and each bucket's chunks are mostly new
  // and side by side.
  for (const std::uint64_t unfiled : SortedUnfiled()) {
    added_.Append(BucketOfUnfiled(unfiled), EntryOfUnfiled(unfiled));
  }
}

void TriangleIndex::MarkOccupied() {
  occupied_.assign(kBuckets / 64, 0);
  for (std::size_t b = 0; b < kBuckets; ++b) {
    const bool in_table = !bucket_start_.empty() && bucket_start_[b + 1] != bucket_start_[b];
    const bool added = added_.size_of(static_cast<std::uint32_t>(b)) != 0;
    if (in_table || added) occupied_[b >> 6] |= std::uint64_t{1} << (b & 63);
  }
}

void TriangleIndex::Build(std::size_t slot_count, const PostingsOf& postings_of, unsigned workers) {
  Clear();
  if (slot_count > std::size_t{kMostSlots} + 1) throw std::length_error("gallery index full");
  view_entries_.resize(slot_count);
  // Two passes that each touch little memory at a time. Scattering every entry straight
  // to its bucket's place would touch a random line of the table and of 16 MiB of
  // counters per entry (at 1,000,000 views, 200 million misses). Instead the buckets
  // are grouped in parts of consecutive buckets, and the first pass writes each entry
  // into its part's region of the table, which is where the part's buckets will lie:
  // a worker writes to a few thousand places that advance in step, which the caches
  // hold. The second pass sorts each part's region by bucket, within a buffer that
  // fits the second-level cache.
  // Each worker takes a range of slots, and within a part its entries follow those of
  // the lower ranges, slot after slot; the sort within a part keeps that order, so
  // every bucket lists its slots in order. A worker takes at least this many slots (a
  // thread costs about as much as indexing a few dozen).
  constexpr std::size_t kLeastSlotsPerWorker = 100;
  workers = static_cast<unsigned>(std::clamp<std::size_t>(slot_count / kLeastSlotsPerWorker, 1, std::max(workers, 1u)));
  auto slots_of = [&](unsigned worker) {
    return std::pair{slot_count * worker / workers, slot_count * (worker + 1) / workers};
  };
  auto on_every_worker = [&](const auto& work) {
    std::vector<std::jthread> helpers;
    for (unsigned worker = 1; worker < workers; ++worker) helpers.emplace_back(work, worker);
    work(0u);
  };
  auto part_of = [](std::uint32_t posting) { return posting >> (kDirectionCodeBits + kBucketBitsInPart); };
  // Where each worker's next entry of each part goes, worker by worker: counted first.
  std::vector<std::uint32_t> place(std::size_t{workers} * kParts, 0);
  on_every_worker([&](unsigned worker) {
    const auto [first, end] = slots_of(worker);
    std::uint32_t* const counts = place.data() + std::size_t{worker} * kParts;
    for (std::size_t slot = first; slot < end; ++slot) {
      const std::span<const std::uint32_t> postings = postings_of(static_cast<Slot>(slot));
      view_entries_[slot] = static_cast<std::uint16_t>(std::min<std::size_t>(postings.size(), 0xFFFF));
      for (const std::uint32_t posting : postings) ++counts[part_of(posting)];
    }
  });
  std::vector<std::uint32_t> part_start(kParts + 1);
  std::uint64_t total = 0;
  for (std::size_t part = 0; part < kParts; ++part) {
    part_start[part] = static_cast<std::uint32_t>(total);
    for (unsigned worker = 0; worker < workers; ++worker) {
      std::uint32_t& counted = place[std::size_t{worker} * kParts + part];
      total += std::exchange(counted, static_cast<std::uint32_t>(total));
    }
  }
  if (total > 0xFFFFFFFFu) throw std::length_error("gallery index full");
  part_start[kParts] = static_cast<std::uint32_t>(total);
  entries_.clear();
  entries_.resize(total);
  // Beside each entry of the first pass, its bucket within its part.
  std::vector<std::uint16_t> bucket_in_part;
  ZeroedOnHugePages(bucket_in_part, total);
  on_every_worker([&](unsigned worker) {
    const auto [first, end] = slots_of(worker);
    std::uint32_t* const next = place.data() + std::size_t{worker} * kParts;
    for (std::size_t slot = first; slot < end; ++slot) {
      const std::span<const std::uint32_t> postings = postings_of(static_cast<Slot>(slot));
      for (const std::uint32_t posting : postings) {
        const std::uint32_t at = next[part_of(posting)]++;
        entries_[at] = static_cast<std::uint32_t>(slot) << kDirectionCodeBits | (posting & kDirectionCodeMask);
        bucket_in_part[at] = static_cast<std::uint16_t>((posting >> kDirectionCodeBits) & (kBucketsPerPart - 1));
      }
    }
  });
  std::vector<std::uint32_t> start;
  ZeroedOnHugePages(start, kBuckets + 1);
  std::atomic<std::size_t> next_part{0};
  on_every_worker([&](unsigned) {
    std::vector<std::uint32_t> unsorted;
    std::array<std::uint32_t, kBucketsPerPart + 1> offsets;
    for (std::size_t part; (part = next_part.fetch_add(1, std::memory_order_relaxed)) < kParts;) {
      const std::uint32_t begin = part_start[part];
      const std::uint32_t size = part_start[part + 1] - begin;
      unsorted.assign(entries_.begin() + begin, entries_.begin() + begin + size);
      const std::uint16_t* const buckets = bucket_in_part.data() + begin;
      offsets.fill(0);
      for (std::uint32_t i = 0; i < size; ++i) ++offsets[buckets[i] + 1];
      std::uint32_t* const bucket_start = start.data() + part * kBucketsPerPart;
      for (std::size_t b = 0; b < kBucketsPerPart; ++b) {
        offsets[b + 1] += offsets[b];
        bucket_start[b] = begin + offsets[b];
      }
      std::uint32_t* const region = entries_.data() + begin;
      for (std::uint32_t i = 0; i < size; ++i) region[offsets[buckets[i]]++] = unsorted[i];
    }
  });
  start[kBuckets] = static_cast<std::uint32_t>(total);
  bucket_start_ = std::move(start);
  MarkOccupied();
}

void TriangleIndex::AddedLists::Append(std::uint32_t bucket, std::uint32_t entry) {
  if (heads_.empty()) ZeroedOnHugePages(heads_, kBuckets);
  Head& head = heads_[bucket];
  if (head.size == 0) touched_.push_back(bucket);
  lowest_ = std::min(lowest_, entry);
  const std::uint32_t place = head.size++ % Chunk::kEntries;
  if (place == 0) {
    chunks_.push_back(Chunk{});
    const auto chunk = static_cast<std::uint32_t>(chunks_.size());
    (head.first == 0 ? head.first : chunks_[head.last - 1].next) = chunk;
    head.last = chunk;
  }
  chunks_[head.last - 1].entries[place] = entry;
}

template <typename Visit>
void TriangleIndex::AddedLists::ForEach(std::uint32_t bucket, const Visit& visit) const {
  std::uint32_t left = size_of(bucket);
  for (std::uint32_t chunk = left == 0 ? 0 : heads_[bucket].first; left != 0; chunk = chunks_[chunk - 1].next) {
    const std::uint32_t count = std::min(left, Chunk::kEntries);
    for (std::uint32_t i = 0; i < count; ++i) visit(chunks_[chunk - 1].entries[i]);
    left -= count;
  }
}

std::size_t TriangleIndex::AddedLists::MemoryBytes() const {
  return heads_.capacity() * sizeof(Head) + touched_.capacity() * sizeof(std::uint32_t) +
         chunks_.capacity() * sizeof(Chunk);
}

void TriangleIndex::AddedLists::Empty() {
  for (const std::uint32_t bucket : touched_) heads_[bucket] = Head{};
  touched_.clear();
  lowest_ = kNoEntry;
  chunks_.clear();
  chunks_.shrink_to_fit();
}

void TriangleIndex::MergeAdded() {
  // Only the buckets that received entries change shape: the table's runs between
  // them move by whole blocks and the offsets shift by a running count, so a merge
  // costs the table and the additions, plus one plain pass over the offsets.
  // The additions come from two places: the filed lists (older) and those not filed
  // (newer), each walked bucket by bucket.
  std::vector<std::uint32_t> touched = added_.touched();
  std::vector<std::uint32_t> scratch;
  SortBelow2To24(touched, scratch);  // millions of them after a long run of additions
  const base::GrowingArray<std::uint64_t> unfiled = SortedUnfiled();
  if (bucket_start_.empty()) ZeroedOnHugePages(bucket_start_, kBuckets + 1);

  // In place, from the highest bucket down: the table grows at its end (its mapping
  // grows without a copy), and each run of old entries moves up by the additions of
  // the buckets below it, which are then written beneath it. A new table per merge
  // would be fresh memory each time, a page fault per 4 KiB where faults are dear.
  // Within a bucket the table's entries come first, then the filed additions, then the
  // unfiled ones: slots grow with enrolment order, so every bucket stays sorted by slot.
  const std::size_t old_size = entries_.size();
  entries_.resize_for_overwrite(old_size + added_count_);
  std::uint32_t* const entries = entries_.data();
  std::size_t out = entries_.size();  // entries at [out, size) are merged
  std::size_t moved_from = old_size;  // old entries at [moved_from, old_size) are moved
  auto touched_left = touched.end();
  auto unfiled_left = unfiled.end();
  while (touched_left != touched.begin() || unfiled_left != unfiled.begin()) {
    const std::uint32_t bucket =
        std::max(touched_left != touched.begin() ? *(touched_left - 1) : 0u,
                 unfiled_left != unfiled.begin() ? BucketOfUnfiled(*(unfiled_left - 1)) : 0u);
    const std::uint32_t end_of_bucket = bucket_start_[bucket + 1];
    out -= moved_from - end_of_bucket;
    std::memmove(entries + out, entries + end_of_bucket, (moved_from - end_of_bucket) * sizeof(std::uint32_t));
    moved_from = end_of_bucket;
    auto unfiled_first = unfiled_left;
    while (unfiled_first != unfiled.begin() && BucketOfUnfiled(*(unfiled_first - 1)) == bucket) --unfiled_first;
    out -= static_cast<std::size_t>(unfiled_left - unfiled_first);
    std::uint32_t* write = entries + out;
    for (auto it = unfiled_first; it != unfiled_left; ++it) *write++ = EntryOfUnfiled(*it);
    unfiled_left = unfiled_first;
    if (touched_left != touched.begin() && *(touched_left - 1) == bucket) {
      out -= added_.size_of(bucket);
      write = entries + out;
      added_.ForEach(bucket, [&](std::uint32_t entry) { *write++ = entry; });
      --touched_left;
    }
  }
  // The entries below the lowest changed bucket stay where they were.
  if (out != moved_from) throw std::logic_error("gallery index merge out of step");

  // The offsets, from the lowest bucket up: each shifts by the additions below it.
  std::uint32_t shift = 0;
  std::size_t next_bucket = 0;  // the first bucket whose offset is not yet shifted
  auto next_touched = touched.begin();
  auto next_unfiled = unfiled.begin();
  while (next_touched != touched.end() || next_unfiled != unfiled.end()) {
    const std::uint32_t bucket =
        std::min(next_touched != touched.end() ? *next_touched : std::uint32_t{kBuckets},
                 next_unfiled != unfiled.end() ? BucketOfUnfiled(*next_unfiled) : std::uint32_t{kBuckets});
    for (; next_bucket <= bucket; ++next_bucket) bucket_start_[next_bucket] += shift;
    if (next_touched != touched.end() && *next_touched == bucket) {
      shift += added_.size_of(bucket);
      ++next_touched;
    }
    for (; next_unfiled != unfiled.end() && BucketOfUnfiled(*next_unfiled) == bucket; ++next_unfiled) ++shift;
  }
  for (; next_bucket <= kBuckets; ++next_bucket) bucket_start_[next_bucket] += shift;
  // The heads stay for the next additions (clearing 48 MiB at every merge would cost
  // a small gallery's enrolments more than the merge); the chunks go.
  added_.Empty();
  added_count_ = 0;
}

void TriangleIndex::Renumber(const std::vector<Slot>& renumbered, Slot no_slot) {
  // An entry's slot moves; its direction code stays.
  auto moved = [&](std::uint32_t entry) -> std::optional<std::uint32_t> {
    const Slot slot = renumbered[entry >> kDirectionCodeBits];
    if (slot == no_slot) return std::nullopt;
    return slot << kDirectionCodeBits | (entry & kDirectionCodeMask);
  };
  FileAdditions();
  AddedLists added;
  added_count_ = 0;
  for (std::uint32_t b = 0; b < kBuckets; ++b) {
    added_.ForEach(b, [&](std::uint32_t entry) {
      if (auto kept = moved(entry)) {
        added.Append(b, *kept);
        ++added_count_;
      }
    });
  }
  added_ = std::move(added);
  std::vector<std::uint16_t> view_entries;
  for (Slot old = 0; old < view_entries_.size() && old < renumbered.size(); ++old) {
    if (renumbered[old] == no_slot) continue;
    if (view_entries.size() <= renumbered[old]) view_entries.resize(renumbered[old] + 1, 0);
    view_entries[renumbered[old]] = view_entries_[old];
  }
  view_entries_ = std::move(view_entries);
  if (bucket_start_.empty()) return;
  std::size_t out = 0;
  std::uint32_t begin = 0;
  for (std::size_t b = 0; b + 1 < bucket_start_.size(); ++b) {
    std::uint32_t end = bucket_start_[b + 1];
    for (std::uint32_t i = begin; i < end; ++i) {
      if (auto kept = moved(entries_[i])) entries_[out++] = *kept;
    }
    begin = end;
    bucket_start_[b + 1] = static_cast<std::uint32_t>(out);
  }
  entries_.resize(out);
  entries_.shrink_to_fit();
  MarkOccupied();
}

void TriangleIndex::Clear() { *this = TriangleIndex(); }

TriangleIndex::VoteList::VoteList(std::span<const std::uint32_t> entries, std::uint32_t query_directions,
                                  std::uint32_t weight)
    : next_(entries.data()),
      left_and_weight_(static_cast<std::uint32_t>(entries.size()) | weight << 24),
      query_directions_(query_directions) {
  if (entries.size() > kMostEntries || weight > kMostWeight) throw std::length_error("vote list too long or heavy");
}

namespace {

// A bucket's entries as lists of at most VoteList::kMostEntries each (a longer one
// is read as consecutive lists: its entries are sorted by slot, so each is still
// voted for in its own block).
void AddVoteLists(std::vector<TriangleIndex::VoteList>& lists, std::span<const std::uint32_t> entries,
                  std::uint32_t query_directions, std::uint32_t weight) {
  while (!entries.empty()) {
    const std::size_t size = std::min(entries.size(), TriangleIndex::VoteList::kMostEntries);
    lists.emplace_back(entries.first(size), query_directions, weight);
    entries = entries.subspan(size);
  }
}

}  // namespace

void TriangleIndex::VoteLists(const TriangleQuery& query, std::size_t view_count, Slot first_slot, Slot end_slot,
                              std::vector<std::uint32_t>& recent, std::vector<VoteList>& lists,
                              std::size_t most_holders) const {
  thread_local std::vector<QueryBucket> held;
  held.clear();
  ReadQueryBuckets(query, 0, query.buckets().size(), held);
  VoteLists(query, held, view_count, first_slot, end_slot, recent, lists, most_holders);
}

void TriangleIndex::ReadQueryBuckets(const TriangleQuery& query, std::size_t from, std::size_t to,
                                     std::vector<QueryBucket>& held) const {
  if (!unfiled_.empty()) throw std::logic_error("gallery index read before its additions were filed");
  const std::vector<std::uint32_t>& buckets = query.buckets();
  // The loads of this pass wait on nothing before them, so that their misses overlap
  // (fetching them ahead in the pass that builds the lists left it waiting on them
  // nonetheless).
  for (std::size_t q = from; q < std::min(to, buckets.size()); ++q) {
    const std::uint32_t bucket = buckets[q];
    if (occupied_.empty() || (occupied_[bucket >> 6] >> (bucket & 63) & 1) == 0) continue;
    const std::uint32_t recent_count = added_.size_of(bucket);
    held.push_back(bucket_start_.empty()
                       ? QueryBucket{static_cast<std::uint32_t>(q), 0, 0, recent_count}
                       : QueryBucket{static_cast<std::uint32_t>(q), bucket_start_[bucket], bucket_start_[bucket + 1],
                                     recent_count});
  }
}

void TriangleIndex::VoteLists(const TriangleQuery& query, std::span<const QueryBucket> query_buckets,
                              std::size_t view_count, Slot first_slot, Slot end_slot, std::vector<std::uint32_t>& recent,
                              std::vector<VoteList>& lists, std::size_t most_holders) const {
  if (!unfiled_.empty()) throw std::logic_error("gallery index read before its additions were filed");
  const std::vector<std::uint32_t>& buckets = query.buckets();
  const std::vector<std::uint32_t>& directions = query.bucket_directions();
  const double views = static_cast<double>(std::max<std::size_t>(view_count, 1));
  const std::uint64_t first_entry = std::uint64_t{first_slot} << kDirectionCodeBits;
  const std::uint64_t end_entry = std::uint64_t{end_slot} << kDirectionCodeBits;
  // Recent additions hold the newest slots, so a range below all of them (typically
  // the first worker's) skips their chains altogether.
  const bool recent_in_range = added_.lowest() < end_entry;
  // The recent additions' entries are copied out of their chunks into one buffer,
  // which may move as it grows: their lists learn where they lie once it is whole.
  thread_local std::vector<std::pair<std::size_t, std::size_t>> recent_lists;  // list, offset in `recent`
  recent_lists.clear();
  recent.clear();
  lists.clear();
  lists.reserve(query_buckets.size());
  // A list's first entry of the range is looked for where the range begins among the
  // slots, as a bucket's entries spread evenly over them.
  const double share_before =
      view_entries_.empty() ? 0.0 : static_cast<double>(first_slot) / static_cast<double>(view_entries_.size());
  auto guess = [&](std::size_t entries) { return static_cast<std::size_t>(share_before * static_cast<double>(entries)); };
  // The query's buckets lie far apart in the offsets, and their entries farther:
  // the entries are fetched ahead where the range's entries begin; so are the recent
  // additions' heads and chains when the range reaches them.
  // Under a cap, the buckets it keeps are copied out (the look-ahead below steps
  // through the buckets voted in); without one, all are read where they are.
  thread_local std::vector<QueryBucket> capped;
  std::span<const QueryBucket> held_buckets = query_buckets;
  if (most_holders != SIZE_MAX) {
    capped.clear();
    for (const QueryBucket& held : query_buckets) {
      if (std::size_t{held.end - held.begin} + held.recent <= most_holders) capped.push_back(held);
    }
    held_buckets = capped;
  }
  constexpr std::size_t kOffsetsAhead = 16, kEntriesAhead = 8;
  for (std::size_t k = 0; k < held_buckets.size(); ++k) {
    if (k + kEntriesAhead < held_buckets.size()) {
      const QueryBucket& ahead = held_buckets[k + kEntriesAhead];
      if (ahead.end != ahead.begin) __builtin_prefetch(entries_.data() + ahead.begin + guess(ahead.end - ahead.begin));
    }
    if (recent_in_range) {
      if (k + kOffsetsAhead < held_buckets.size()) added_.Prefetch(buckets[held_buckets[k + kOffsetsAhead].q]);
      if (k + kEntriesAhead < held_buckets.size()) added_.PrefetchFirstChunk(buckets[held_buckets[k + kEntriesAhead].q]);
    }
    const std::uint32_t q = held_buckets[k].q;
    const std::uint32_t bucket = buckets[q];
    const std::span<const std::uint32_t> table =
        std::span<const std::uint32_t>(entries_).subspan(held_buckets[k].begin, held_buckets[k].end - held_buckets[k].begin);
    const std::size_t holders = 1 + table.size() + held_buckets[k].recent;
    // At most 4 ln(2^27) + 1, about 76: well within a list's weight.
    const auto weight = static_cast<std::uint32_t>(
        std::max(1.0, kVoteWeightScale * std::log(views / static_cast<double>(holders)) + 1));
    // Entries are sorted by slot (the recent ones were added in slot order): skip to
    // the first slot asked for.
    const std::size_t from = first_slot == 0 ? 0 : FirstAtLeast(table, first_entry, guess(table.size()));
    AddVoteLists(lists, table.subspan(from), directions[q], weight);
    if (!recent_in_range) continue;
    const std::size_t recent_from = recent.size();
    added_.ForEach(bucket, [&](std::uint32_t entry) {
      if (entry >= first_entry && entry < end_entry) recent.push_back(entry);
    });
    const std::size_t first_list = lists.size();
    AddVoteLists(lists, std::span<const std::uint32_t>(recent).subspan(recent_from), directions[q], weight);
    for (std::size_t list = first_list; list < lists.size(); ++list) {
      recent_lists.emplace_back(list, static_cast<std::size_t>(lists[list].next_ - recent.data()));
    }
  }
  for (const auto& [list, offset] : recent_lists) lists[list].next_ = recent.data() + offset;
}

std::uint32_t TriangleIndex::TurnBinsWithin(float most_turn_rad) {
  // Bin k holds the votes of rotations of 2k - 1 to 2k + 2 direction codes (Vote below),
  // so it stands for a turn of 2k + 1/2 codes; a rotation of d codes votes in the two
  // bins whose turns lie within 1.5 codes of it.
  std::uint32_t bins = 0;
  for (int k = 0; k < kTurnBins; ++k) {
    const float turn = WrapNearAngle((2 * k + 0.5f) * kTwoPi / kDirectionCodes);
    if (TurnApart(turn, 0) <= most_turn_rad) bins |= 1u << k;
  }
  return bins;
}

void TriangleIndex::Vote(std::vector<VoteList>& lists, Slot first_slot, Slot end_slot, std::uint16_t* votes) {
  const std::uint64_t end_entry = std::uint64_t{end_slot} << kDirectionCodeBits;
  auto add = [](std::uint16_t& counter, std::uint32_t weight) {
    counter = static_cast<std::uint16_t>(std::min<std::uint32_t>(0xFFFF, counter + weight));
  };
  // A rotation of d codes votes in rotations d / 2 and the nearer one beside it: for d
  // from 1 to 30 the neighbouring counters k and k + 1 with k = (d - 1) / 2, added
  // to as one 32-bit word (in whichever order the machine keeps its halves, each gains
  // the weight); for d = 0 and 31, the last and the first. Counters saturate at
  // 0xFFFF: the rare add that would pass it takes them one at a time.
  auto add_to_neighbours = [&](std::uint16_t* pair, std::uint32_t weight) {
    std::uint32_t word;
    std::memcpy(&word, pair, sizeof word);
    if ((word & 0xFFFF) + weight > 0xFFFF || (word >> 16) + weight > 0xFFFF) {
      add(pair[0], weight);
      add(pair[1], weight);
      return;
    }
    word += weight * 0x10001u;
    std::memcpy(pair, &word, sizeof word);
  };
  // One vote of `weight` for the entry's view, in the rotations its direction code
  // and each of the query's direction codes in the bucket imply.
  auto vote = [&](std::uint32_t entry, std::uint32_t query_directions, std::uint32_t weight) {
    std::uint16_t* view_votes = &votes[static_cast<std::size_t>((entry >> kDirectionCodeBits) - first_slot) * kTurnBins];
    const std::uint32_t code = entry & kDirectionCodeMask;
    // Turn the query's codes so that bit d stands for a rotation of d codes.
    const std::uint32_t turned = code == 0 ? query_directions : (query_directions >> code | query_directions << (kDirectionCodes - code));
    for (std::uint32_t bits = turned; bits != 0; bits &= bits - 1) {
      const int d = std::countr_zero(bits);
      if (d == 0 || d == kDirectionCodes - 1) {
        add(view_votes[kTurnBins - 1], weight);
        add(view_votes[0], weight);
      } else {
        add_to_neighbours(&view_votes[(d - 1) >> 1], weight);
      }
    }
  };
  // Each list is read a few entries a block, so its next entries are rarely in the
  // cache: they are fetched ahead, a few lists before their turn.
  constexpr std::size_t kFetchAhead = 16;
  for (std::size_t k = 0; k < lists.size(); ++k) {
    if (k + kFetchAhead < lists.size()) __builtin_prefetch(lists[k + kFetchAhead].next_);
    VoteList& list = lists[k];
    const std::uint32_t left = list.left_and_weight_ & VoteList::kMostEntries;
    const std::uint32_t weight = list.weight();
    std::uint32_t taken = 0;
    while (taken < left && list.next_[taken] < end_entry) {
      vote(list.next_[taken], list.query_directions_, weight);
      ++taken;
    }
    list.next_ += taken;
    list.left_and_weight_ -= taken;
  }
}

std::size_t TriangleIndex::MemoryBytes() const {
  return bucket_start_.capacity() * sizeof(std::uint32_t) + entries_.memory_bytes() +
         added_.MemoryBytes() + unfiled_.memory_bytes() +
         view_entries_.capacity() * sizeof(std::uint16_t) + occupied_.capacity() * sizeof(std::uint64_t);
}

}  // namespace engine

#include "engine/gallery_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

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

// Bins. Side lengths in steps of kSideBinMm (the last bin open-ended), directions
// against the centroid in twelfths of a turn.
constexpr float kSideBinMm = 0.3f;
constexpr int kSideBins = 24;
constexpr int kDirectionBins = 12;
// A query value this close to a bin edge (in bins) looks up the bin across it too.
constexpr float kSideSlack = 0.25f;
constexpr float kDirectionSlack = 0.25f;
// Triangles flatter than this (twice the area over the longest side squared) may
// turn over between impressions: the query tries both handednesses.
constexpr float kFlatTriangle = 0.06f;

constexpr int kBucketBits = 20;

struct Point {
  float x;
  float y;  // upward, so that positions and minutia angles share one right-handed frame
  float angle;
};

std::vector<Point> Points(const FingerView& view) {
  std::vector<Point> points;
  points.reserve(view.minutiae.size());
  for (const Minutia& m : view.minutiae) {
    if (std::isfinite(m.x_mm) && std::isfinite(m.y_mm) && std::isfinite(m.angle_rad)) {
      points.push_back({m.x_mm, -m.y_mm, m.angle_rad});
    }
  }
  return points;
}

float Distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// Vertex triples (i < j < l packed as i << 16 | j << 8 | l), each once.
std::vector<std::uint32_t> Triangles(const std::vector<Point>& points, std::size_t neighbours) {
  const std::size_t n = std::min<std::size_t>(points.size(), 256);
  std::vector<std::uint32_t> triangles;
  std::vector<std::pair<float, std::uint32_t>> near;
  for (std::uint32_t i = 0; i < n; ++i) {
    near.clear();
    for (std::uint32_t j = 0; j < n; ++j) {
      float d = Distance(points[i], points[j]);
      if (j != i && d >= kMinSideMm && d <= kMaxSideMm) near.push_back({d, j});
    }
    std::size_t keep = std::min(neighbours, near.size());
    std::partial_sort(near.begin(), near.begin() + static_cast<std::ptrdiff_t>(keep), near.end());
    for (std::size_t a = 0; a < keep; ++a) {
      for (std::size_t b = a + 1; b < keep; ++b) {
        std::array<std::uint32_t, 3> v = {i, near[a].second, near[b].second};
        std::sort(v.begin(), v.end());
        if (Distance(points[v[0]], points[v[1]]) < kMinSideMm || Distance(points[v[0]], points[v[2]]) < kMinSideMm ||
            Distance(points[v[1]], points[v[2]]) < kMinSideMm) {
          continue;
        }
        triangles.push_back(v[0] << 16 | v[1] << 8 | v[2]);
      }
    }
  }
  std::sort(triangles.begin(), triangles.end());
  triangles.erase(std::unique(triangles.begin(), triangles.end()), triangles.end());
  return triangles;
}

float WrapTurn(float a) {
  a = std::fmod(a, kTwoPi);
  return a < 0 ? a + kTwoPi : a;
}

// The bins a value may fall in: its own, plus the neighbour across a near edge when
// `slack` is positive. Cyclic values wrap around; the others clamp.
int Bins(float value, int count, bool cyclic, float slack, std::array<int, 2>& out) {
  int bin = static_cast<int>(std::floor(value));
  float frac = value - static_cast<float>(bin);
  auto place = [&](int b) {
    if (cyclic) return ((b % count) + count) % count;
    return std::clamp(b, 0, count - 1);
  };
  out[0] = place(bin);
  int other = frac < slack ? bin - 1 : (frac > 1 - slack ? bin + 1 : bin);
  if (other == bin || place(other) == out[0]) return 1;
  out[1] = place(other);
  return 2;
}

std::uint32_t BucketOf(std::uint32_t key) {
  // Fibonacci hashing spreads the packed fields over the buckets.
  return (key * 0x9E3779B1u) >> (32 - kBucketBits);
}

// Emits the buckets of one vertex order (a, b, c) of a triangle.
void OrderBuckets(const Point& a, const Point& b, const Point& c, float slack_scale, bool both_hands,
                  std::vector<std::uint32_t>& out) {
  const float sides[3] = {Distance(b, c) / kSideBinMm, Distance(a, c) / kSideBinMm, Distance(a, b) / kSideBinMm};
  const float gx = (a.x + b.x + c.x) / 3;
  const float gy = (a.y + b.y + c.y) / 3;
  const Point* vertex[3] = {&a, &b, &c};
  float directions[3];
  for (int v = 0; v < 3; ++v) {
    float towards_centroid = std::atan2(gy - vertex[v]->y, gx - vertex[v]->x);
    directions[v] = WrapTurn(vertex[v]->angle - towards_centroid) * (kDirectionBins / kTwoPi);
  }
  const float cross = (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);

  std::array<std::array<int, 2>, 6> bins;
  std::array<int, 6> counts;
  for (int s = 0; s < 3; ++s) counts[s] = Bins(sides[s], kSideBins, false, kSideSlack * slack_scale, bins[s]);
  for (int d = 0; d < 3; ++d) {
    counts[3 + d] = Bins(directions[d], kDirectionBins, true, kDirectionSlack * slack_scale, bins[3 + d]);
  }
  std::array<int, 2> hands = {cross > 0 ? 1 : 0, cross > 0 ? 0 : 1};
  int hand_count = both_hands ? 2 : 1;

  // Every combination of the candidate bins, one field after the other.
  const int combinations = hand_count * counts[0] * counts[1] * counts[2] * counts[3] * counts[4] * counts[5];
  for (int combination = 0; combination < combinations; ++combination) {
    int rest = combination;
    auto pick = [&](int field) {
      int choice = rest % counts[field];
      rest /= counts[field];
      return static_cast<std::uint32_t>(bins[field][choice]);
    };
    std::uint32_t key = pick(0);
    key = key * kSideBins + pick(1);
    key = key * kSideBins + pick(2);
    for (int d = 3; d < 6; ++d) key = key * kDirectionBins + pick(d);
    key = key * 2 + static_cast<std::uint32_t>(hands[rest]);
    out.push_back(BucketOf(key));
  }
}

// Buckets of one triangle. Enrolment takes the one vertex order by opposite side,
// longest first; a query also takes the orders that swap two sides of nearly equal
// length, since measurement noise may swap them.
void TriangleBuckets(const Point& p0, const Point& p1, const Point& p2, bool query,
                     std::vector<std::uint32_t>& out) {
  const Point* p[3] = {&p0, &p1, &p2};
  float opposite[3] = {Distance(p1, p2), Distance(p0, p2), Distance(p0, p1)};
  std::array<int, 3> order = {0, 1, 2};
  std::sort(order.begin(), order.end(), [&](int a, int b) {
    if (opposite[a] != opposite[b]) return opposite[a] > opposite[b];
    return a < b;
  });
  float slack = query ? 1.0f : 0.0f;
  float longest = opposite[order[0]];
  bool flat = query && std::abs((p1.x - p0.x) * (p2.y - p0.y) - (p1.y - p0.y) * (p2.x - p0.x)) <
                           kFlatTriangle * longest * longest;
  OrderBuckets(*p[order[0]], *p[order[1]], *p[order[2]], slack, flat, out);
  if (!query) return;
  const float swap_within = kSideSlack * 2 * kSideBinMm;
  if (opposite[order[0]] - opposite[order[1]] < swap_within) {
    OrderBuckets(*p[order[1]], *p[order[0]], *p[order[2]], slack, flat, out);
  }
  if (opposite[order[1]] - opposite[order[2]] < swap_within) {
    OrderBuckets(*p[order[0]], *p[order[2]], *p[order[1]], slack, flat, out);
  }
}

std::vector<std::uint32_t> Buckets(const FingerView& view, bool query) {
  const std::vector<Point> points = Points(view);
  std::vector<std::uint32_t> buckets;
  for (std::uint32_t t : Triangles(points, query ? kQueryNeighbours : kEnrolNeighbours)) {
    TriangleBuckets(points[t >> 16], points[(t >> 8) & 0xFF], points[t & 0xFF], query, buckets);
  }
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  return buckets;
}

constexpr std::size_t kFreshLimit = 16384;      // unsorted newest entries
constexpr std::size_t kTailLimit = 1u << 18;    // sorted entries outside the table, at least

std::uint64_t TailEntry(std::uint32_t bucket, std::uint32_t slot) {
  return static_cast<std::uint64_t>(bucket) << 32 | slot;
}

}  // namespace

std::vector<std::uint32_t> EnrolmentBuckets(const FingerView& view) { return Buckets(view, false); }
std::vector<std::uint32_t> QueryBuckets(const FingerView& view) { return Buckets(view, true); }

void TriangleIndex::Add(Slot slot, const std::vector<std::uint32_t>& buckets) {
  for (std::uint32_t bucket : buckets) fresh_.push_back(TailEntry(bucket, slot));
  if (fresh_.size() < kFreshLimit) return;
  std::sort(fresh_.begin(), fresh_.end());
  std::size_t old_size = tail_.size();
  tail_.insert(tail_.end(), fresh_.begin(), fresh_.end());
  std::inplace_merge(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(old_size), tail_.end());
  fresh_.clear();
  if (tail_.size() >= std::max(kTailLimit, entries_.size() / 32)) MergeTail();
}

void TriangleIndex::MergeTail() {
  constexpr std::size_t kBuckets = std::size_t{1} << kBucketBits;
  std::vector<std::uint32_t> start(kBuckets + 1, 0);
  for (std::size_t b = 0; b < kBuckets && !bucket_start_.empty(); ++b) {
    start[b + 1] = bucket_start_[b + 1] - bucket_start_[b];
  }
  for (std::uint64_t e : tail_) ++start[(e >> 32) + 1];
  for (std::size_t b = 0; b < kBuckets; ++b) start[b + 1] += start[b];
  std::vector<Slot> merged(start[kBuckets]);
  // Within a bucket the old entries come first; slots grow with enrolment order, and
  // the tail holds newer slots only, so every bucket stays sorted by slot.
  std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
  for (std::size_t b = 0; b < kBuckets && !bucket_start_.empty(); ++b) {
    for (std::uint32_t i = bucket_start_[b]; i < bucket_start_[b + 1]; ++i) merged[fill[b]++] = entries_[i];
  }
  for (std::uint64_t e : tail_) merged[fill[e >> 32]++] = static_cast<Slot>(e);
  bucket_start_ = std::move(start);
  entries_ = std::move(merged);
  tail_.clear();
  tail_.shrink_to_fit();
}

void TriangleIndex::Renumber(const std::vector<Slot>& renumbered, Slot no_slot) {
  auto keep_and_map = [&](std::vector<std::uint64_t>& list) {
    std::size_t out = 0;
    for (std::uint64_t e : list) {
      Slot slot = renumbered[static_cast<Slot>(e)];
      if (slot != no_slot) list[out++] = TailEntry(static_cast<std::uint32_t>(e >> 32), slot);
    }
    list.resize(out);
  };
  keep_and_map(fresh_);
  keep_and_map(tail_);  // the renumbering keeps order, so the tail stays sorted
  if (bucket_start_.empty()) return;
  std::size_t out = 0;
  std::uint32_t begin = 0;
  for (std::size_t b = 0; b + 1 < bucket_start_.size(); ++b) {
    std::uint32_t end = bucket_start_[b + 1];
    for (std::uint32_t i = begin; i < end; ++i) {
      Slot slot = renumbered[entries_[i]];
      if (slot != no_slot) entries_[out++] = slot;
    }
    begin = end;
    bucket_start_[b + 1] = static_cast<std::uint32_t>(out);
  }
  entries_.resize(out);
  entries_.shrink_to_fit();
}

void TriangleIndex::Clear() { *this = TriangleIndex(); }

void TriangleIndex::Vote(const std::vector<std::uint32_t>& query_buckets, std::vector<std::uint16_t>& votes) const {
  auto vote = [&](Slot slot) {
    if (votes[slot] != 0xFFFF) ++votes[slot];
  };
  for (std::uint32_t bucket : query_buckets) {
    if (!bucket_start_.empty()) {
      for (std::uint32_t i = bucket_start_[bucket]; i < bucket_start_[bucket + 1]; ++i) vote(entries_[i]);
    }
    auto first = std::lower_bound(tail_.begin(), tail_.end(), TailEntry(bucket, 0));
    for (auto it = first; it != tail_.end() && (*it >> 32) == bucket; ++it) vote(static_cast<Slot>(*it));
  }
  for (std::uint64_t e : fresh_) {
    if (std::binary_search(query_buckets.begin(), query_buckets.end(), static_cast<std::uint32_t>(e >> 32))) {
      vote(static_cast<Slot>(e));
    }
  }
}

std::size_t TriangleIndex::MemoryBytes() const {
  return bucket_start_.capacity() * sizeof(std::uint32_t) + entries_.capacity() * sizeof(Slot) +
         tail_.capacity() * sizeof(std::uint64_t) + fresh_.capacity() * sizeof(std::uint64_t);
}

}  // namespace engine

#include "engine/gallery_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "engine/geometry.h"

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

float SquaredDistance(const Point& a, const Point& b) {
  const float dx = a.x - b.x;
  const float dy = a.y - b.y;
  return dx * dx + dy * dy;
}
float Distance(const Point& a, const Point& b) { return std::sqrt(SquaredDistance(a, b)); }

// Vertex triples (i < j < l packed as i << 16 | j << 8 | l), each once.
std::vector<std::uint32_t> Triangles(const std::vector<Point>& points, std::size_t neighbours) {
  const std::size_t n = std::min<std::size_t>(points.size(), 256);
  std::vector<std::uint32_t> triangles;
  constexpr float kMin2 = kMinSideMm * kMinSideMm;
  constexpr float kMax2 = kMaxSideMm * kMaxSideMm;
  constexpr std::size_t kMostNeighbours = std::max(kEnrolNeighbours, kQueryNeighbours);
  std::array<std::pair<float, std::uint32_t>, kMostNeighbours + 1> near;
  for (std::uint32_t i = 0; i < n; ++i) {
    // The nearest `neighbours`, kept sorted by insertion: cheaper than sorting all.
    std::size_t keep = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
      const float d2 = SquaredDistance(points[i], points[j]);
      if (j == i || d2 < kMin2 || d2 > kMax2) continue;
      if (keep == neighbours && d2 >= near[keep - 1].first) continue;
      std::size_t at = keep < neighbours ? keep++ : keep - 1;
      while (at > 0 && near[at - 1].first > d2) {
        near[at] = near[at - 1];
        --at;
      }
      near[at] = {d2, j};
    }
    for (std::size_t a = 0; a < keep; ++a) {
      for (std::size_t b = a + 1; b < keep; ++b) {
        // The third side must not be too short either.
        if (SquaredDistance(points[near[a].second], points[near[b].second]) < kMin2) continue;
        std::array<std::uint32_t, 3> v = {i, near[a].second, near[b].second};
        std::sort(v.begin(), v.end());
        triangles.push_back(v[0] << 16 | v[1] << 8 | v[2]);
      }
    }
  }
  std::sort(triangles.begin(), triangles.end());
  triangles.erase(std::unique(triangles.begin(), triangles.end()), triangles.end());
  return triangles;
}

// atan2 to within 0.005 rad (a quarter of a degree), several times faster than the
// library's: the bins it feeds are 15 to 30 degrees wide.
float FastAtan2(float y, float x) {
  const float ax = std::abs(x);
  const float ay = std::abs(y);
  const float big = std::max(ax, ay);
  if (big == 0) return 0;
  const float z = std::min(ax, ay) / big;
  float a = z * (kPi / 4 + 0.273f * (1 - z));
  if (ay > ax) a = kPi / 2 - a;
  if (x < 0) a = kPi - a;
  return y < 0 ? -a : a;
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

// Where a triangle sits in its print: its first vertex and the direction to its
// second, for one vertex order. Two triangles with the same key give, through their
// frames, the rotation and translation that would carry one print onto the other.
struct Frame {
  float x;
  float y;
  float direction;
};

struct KeyedTriangle {
  std::uint32_t key;
  std::uint32_t frame;  // index into the frames of the view
};

struct ViewTriangles {
  std::vector<KeyedTriangle> keys;
  std::vector<Frame> frames;
};

// Keys of one vertex order (a, b, c) of a triangle, all with the same frame.
void OrderKeys(const Point& a, const Point& b, const Point& c, float slack_scale, bool both_hands,
               ViewTriangles& out) {
  const auto frame = static_cast<std::uint32_t>(out.frames.size());
  out.frames.push_back({a.x, a.y, FastAtan2(b.y - a.y, b.x - a.x)});
  const float sides[3] = {Distance(b, c) / kSideBinMm, Distance(a, c) / kSideBinMm, Distance(a, b) / kSideBinMm};
  const float gx = (a.x + b.x + c.x) / 3;
  const float gy = (a.y + b.y + c.y) / 3;
  const Point* vertex[3] = {&a, &b, &c};
  float directions[3];
  for (int v = 0; v < 3; ++v) {
    float towards_centroid = FastAtan2(gy - vertex[v]->y, gx - vertex[v]->x);
    directions[v] = geometry::WrapAngle(vertex[v]->angle - towards_centroid) * (kDirectionBins / kTwoPi);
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
      // Each field has one or two bins: its choice is one bit of the combination.
      int choice = rest & (counts[field] - 1);
      rest >>= counts[field] - 1;
      return static_cast<std::uint32_t>(bins[field][choice]);
    };
    std::uint32_t key = pick(0);
    key = key * kSideBins + pick(1);
    key = key * kSideBins + pick(2);
    for (int d = 3; d < 6; ++d) key = key * kDirectionBins + pick(d);
    key = key * 2 + static_cast<std::uint32_t>(hands[rest]);
    out.keys.push_back({key, frame});
  }
}

// Keys of one triangle. Enrolment takes the one vertex order by opposite side,
// longest first; a query also takes the orders that swap two sides of nearly equal
// length, since measurement noise may swap them.
void TriangleKeys(const Point& p0, const Point& p1, const Point& p2, bool query, ViewTriangles& out) {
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
  OrderKeys(*p[order[0]], *p[order[1]], *p[order[2]], slack, flat, out);
  if (!query) return;
  const float swap_within = kSideSlack * 2 * kSideBinMm;
  if (opposite[order[0]] - opposite[order[1]] < swap_within) {
    OrderKeys(*p[order[1]], *p[order[0]], *p[order[2]], slack, flat, out);
  }
  if (opposite[order[1]] - opposite[order[2]] < swap_within) {
    OrderKeys(*p[order[0]], *p[order[2]], *p[order[1]], slack, flat, out);
  }
}

ViewTriangles KeyTriangles(const FingerView& view, bool query) {
  const std::vector<Point> points = Points(view);
  ViewTriangles triangles;
  for (std::uint32_t t : Triangles(points, query ? kQueryNeighbours : kEnrolNeighbours)) {
    TriangleKeys(points[t >> 16], points[(t >> 8) & 0xFF], points[t & 0xFF], query, triangles);
  }
  return triangles;
}

std::vector<std::uint32_t> UniqueBuckets(const std::vector<KeyedTriangle>& keys) {
  std::vector<std::uint32_t> buckets;
  buckets.reserve(keys.size());
  for (const KeyedTriangle& k : keys) buckets.push_back(BucketOf(k.key));
  std::sort(buckets.begin(), buckets.end());
  buckets.erase(std::unique(buckets.begin(), buckets.end()), buckets.end());
  return buckets;
}

// Pose agreement: every pair of triangles with equal keys proposes a rotation and a
// translation; the answer is the most proposals that fall together, in cells of
// 1/kPoseTurnBins of a turn and kPoseShiftMm, each proposal counted in the 2 x 2 x 2
// cells nearest to it so that agreeing proposals across a cell edge still meet.
constexpr int kPoseTurnBins = 24;
constexpr float kPoseShiftMm = 1.5f;
constexpr std::size_t kMaxProposals = 480;
constexpr std::size_t kPoseTableSize = 8192;  // power of two, well above 8 cells per proposal

constexpr std::size_t kFreshLimit = 16384;      // unsorted newest entries
constexpr std::size_t kTailLimit = 1u << 18;    // sorted entries outside the table, at least

std::uint64_t TailEntry(std::uint32_t bucket, std::uint32_t slot) {
  return static_cast<std::uint64_t>(bucket) << 32 | slot;
}

}  // namespace

std::vector<std::uint32_t> EnrolmentBuckets(const FingerView& view) {
  return UniqueBuckets(KeyTriangles(view, false).keys);
}

struct TriangleQuery::Data {
  std::vector<std::uint32_t> buckets;
  std::vector<std::uint64_t> keyed_frames;  // key << 32 | frame, sorted
  std::vector<Frame> frames;
};

TriangleQuery::TriangleQuery(const FingerView& query) : data_(std::make_unique<Data>()) {
  ViewTriangles triangles = KeyTriangles(query, true);
  data_->buckets = UniqueBuckets(triangles.keys);
  data_->keyed_frames.reserve(triangles.keys.size());
  for (const KeyedTriangle& k : triangles.keys) {
    data_->keyed_frames.push_back(static_cast<std::uint64_t>(k.key) << 32 | k.frame);
  }
  std::sort(data_->keyed_frames.begin(), data_->keyed_frames.end());
  data_->frames = std::move(triangles.frames);
}

TriangleQuery::~TriangleQuery() = default;

const std::vector<std::uint32_t>& TriangleQuery::buckets() const { return data_->buckets; }

int TriangleQuery::PoseAgreement(const FingerView& candidate) const {
  const ViewTriangles triangles = KeyTriangles(candidate, false);
  std::vector<std::uint32_t> cells(kPoseTableSize, 0xFFFFFFFFu);
  std::vector<std::uint16_t> counts(kPoseTableSize, 0);
  int best = 0;
  std::size_t proposals = 0;
  auto count = [&](std::uint32_t cell) {
    std::size_t at = (cell * 0x9E3779B1u) >> 19 & (kPoseTableSize - 1);
    while (cells[at] != cell && cells[at] != 0xFFFFFFFFu) at = (at + 1) & (kPoseTableSize - 1);
    cells[at] = cell;
    best = std::max(best, static_cast<int>(++counts[at]));
  };
  const auto& keyed = data_->keyed_frames;
  for (const KeyedTriangle& k : triangles.keys) {
    const Frame& mine = triangles.frames[k.frame];
    auto it = std::lower_bound(keyed.begin(), keyed.end(), static_cast<std::uint64_t>(k.key) << 32);
    for (; it != keyed.end() && (*it >> 32) == k.key && proposals < kMaxProposals; ++it, ++proposals) {
      const Frame& theirs = data_->frames[static_cast<std::uint32_t>(*it)];
      const float turn = geometry::WrapAngle(theirs.direction - mine.direction);
      const float c = std::cos(turn);
      const float s = std::sin(turn);
      // Offsets keep the shifts positive before they are cut into cells.
      const float pose[3] = {turn * (kPoseTurnBins / kTwoPi),
                             (theirs.x - (c * mine.x - s * mine.y)) / kPoseShiftMm + 512.0f,
                             (theirs.y - (s * mine.x + c * mine.y)) / kPoseShiftMm + 512.0f};
      int low[3];
      int high[3];
      for (int d = 0; d < 3; ++d) {
        low[d] = static_cast<int>(std::floor(pose[d]));
        high[d] = pose[d] - static_cast<float>(low[d]) < 0.5f ? low[d] - 1 : low[d] + 1;
      }
      for (int corner = 0; corner < 8; ++corner) {
        int r = corner & 1 ? high[0] : low[0];
        r = ((r % kPoseTurnBins) + kPoseTurnBins) % kPoseTurnBins;
        auto x = static_cast<std::uint32_t>(corner & 2 ? high[1] : low[1]) & 0x7FF;
        auto y = static_cast<std::uint32_t>(corner & 4 ? high[2] : low[2]) & 0x7FF;
        count(static_cast<std::uint32_t>(r) << 22 | x << 11 | y);
      }
    }
  }
  return best;
}


void TriangleIndex::Add(Slot slot, const std::vector<std::uint32_t>& buckets) {
  if (view_buckets_.size() <= slot) view_buckets_.resize(slot + 1, 0);
  view_buckets_[slot] = static_cast<std::uint16_t>(std::min<std::size_t>(buckets.size(), 0xFFFF));
  for (std::uint32_t bucket : buckets) fresh_.push_back(TailEntry(bucket, slot));
  if (fresh_.size() < kFreshLimit) return;
  std::sort(fresh_.begin(), fresh_.end());
  std::size_t old_size = tail_.size();
  tail_.insert(tail_.end(), fresh_.begin(), fresh_.end());
  std::inplace_merge(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(old_size), tail_.end());
  fresh_.clear();
  if (tail_.size() >= std::max(kTailLimit, entries_.size() / 64)) MergeTail();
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
  std::vector<std::uint16_t> view_buckets;
  for (Slot old = 0; old < view_buckets_.size() && old < renumbered.size(); ++old) {
    if (renumbered[old] == no_slot) continue;
    if (view_buckets.size() <= renumbered[old]) view_buckets.resize(renumbered[old] + 1, 0);
    view_buckets[renumbered[old]] = view_buckets_[old];
  }
  view_buckets_ = std::move(view_buckets);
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

void TriangleIndex::Vote(const std::vector<std::uint32_t>& query_buckets, std::size_t view_count,
                         std::vector<std::uint32_t>& votes) const {
  const double views = static_cast<double>(std::max<std::size_t>(view_count, 1));
  std::vector<std::uint32_t> weights(query_buckets.size());
  for (std::size_t q = 0; q < query_buckets.size(); ++q) {
    const std::uint32_t bucket = query_buckets[q];
    std::size_t holders = 1;
    if (!bucket_start_.empty()) holders += bucket_start_[bucket + 1] - bucket_start_[bucket];
    auto first = std::lower_bound(tail_.begin(), tail_.end(), TailEntry(bucket, 0));
    auto last = std::lower_bound(first, tail_.end(), TailEntry(bucket + 1, 0));
    holders += static_cast<std::size_t>(last - first);
    weights[q] = static_cast<std::uint32_t>(std::max(1.0, 16 * std::log(views / static_cast<double>(holders)) + 1));
    if (!bucket_start_.empty()) {
      for (std::uint32_t i = bucket_start_[bucket]; i < bucket_start_[bucket + 1]; ++i) votes[entries_[i]] += weights[q];
    }
    for (auto it = first; it != last; ++it) votes[static_cast<Slot>(*it)] += weights[q];
  }
  for (std::uint64_t e : fresh_) {
    auto found = std::lower_bound(query_buckets.begin(), query_buckets.end(), static_cast<std::uint32_t>(e >> 32));
    if (found != query_buckets.end() && *found == static_cast<std::uint32_t>(e >> 32)) {
      votes[static_cast<Slot>(e)] += weights[static_cast<std::size_t>(found - query_buckets.begin())];
    }
  }
}

std::size_t TriangleIndex::MemoryBytes() const {
  return bucket_start_.capacity() * sizeof(std::uint32_t) + entries_.capacity() * sizeof(Slot) +
         tail_.capacity() * sizeof(std::uint64_t) + fresh_.capacity() * sizeof(std::uint64_t) +
         view_buckets_.capacity() * sizeof(std::uint16_t);
}

}  // namespace engine

// Scoring two matcher templates. The most similar descriptor pairs (at a coarse
// resolution, which is cheap) are seeds; each seed aligns the two prints, and
// minutiae that then lie close together with similar directions are paired greedily,
// one to one, each pair weighted by its fine descriptor similarity. The tolerance
// grows with the distance from the seed, for skin distortion (the
// alignment-then-pairing scheme of X. Jiang, W.-Y. Yau, "Fingerprint minutiae
// matching based on the local and global structures", ICPR 2000). The score
// normalises the paired weight by the minutiae of each print that lie in the
// other's area, so partial prints compare fairly. Parameters and their reasons:
// docs/matcher.md.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <optional>
#include <span>

#include "engine/matcher.h"
#include "engine/matcher_calibration.h"
#include "engine/matcher_stages.h"

// Matching is nearly all population counts: let CPUs that have the instruction use
// it, without requiring it of every CPU the program runs on. (Not under the thread
// sanitizer, whose runtime is not up yet when the loader runs the clones' resolvers.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define FP_POPCOUNT_CLONES __attribute__((target_clones("popcnt", "default")))
#else
#define FP_POPCOUNT_CLONES
#endif

namespace engine {
namespace matching {
namespace {

using geometry::AngleDifference;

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

// Inserts into a list kept in decreasing order of similarity, at most N long.
template <std::size_t N>
void KeepBest(std::array<Seed, N>& best, int& count, const Seed& seed) {
  constexpr int kCapacity = static_cast<int>(N);
  if (count == kCapacity && seed.similarity <= best[kCapacity - 1].similarity) return;
  int at = count < kCapacity ? count++ : kCapacity - 1;
  while (at > 0 && best[at - 1].similarity < seed.similarity) {
    best[at] = best[at - 1];
    --at;
  }
  best[at] = seed;
}

FP_POPCOUNT_CLONES float FineSimilarity(const TemplateParts& a, const TemplateParts& b, int ca, int cb) {
  return CylinderSimilarity(&a.fine[ca * kFineWords], &b.fine[cb * kFineWords]);
}

// The weight of pairing point i of a with point j of b.
float PairWeight(const TemplateParts& a, const TemplateParts& b, std::size_t i, std::size_t j, SimilarityMemo& memo) {
  const int ca = a.cylinder_of_point[i], cb = b.cylinder_of_point[j];
  if (ca < 0 || cb < 0) return kUndescribedWeight;
  const std::size_t key = static_cast<std::size_t>(ca) * b.point_of_cylinder.size() + cb;
  const float* known = memo.Find(key);
  const float similarity = known ? *known : FineSimilarity(a, b, ca, cb);
  if (!known) memo.Store(key, similarity);
  if (similarity < 0) return kUndescribedWeight;
  return kDescribedBase + (1 - kDescribedBase) * similarity;
}

// The column (or row) of a grid holding an offset from the grid's corner: -1
// before the first, `count` after the last.
int GridIndex(float offset, float inverse_cell, int count) {
  const float index = offset * inverse_cell;
  if (!(index >= 0)) return -1;  // (truncation below is then the floor)
  return index >= static_cast<float>(count) ? count : static_cast<int>(index);
}

// Calls visit(i, j, value) for every point i of a that, moved by the alignment onto
// b, lies near enough to a point j of b in position and direction; leaves the moved
// points in scratch.moved. In full, for all of a's points with pair values weighed
// by the descriptors; else for its seed points only, weighed by closeness (and
// quality) alone.
template <bool kFull, typename Visit>
void ForEachCandidate(const TemplateParts& a, const TemplateParts& b, const Alignment& al, Scratch& scratch,
                      Visit visit) {
  scratch.moved.resize(a.points.size());
  Vec* const moved = scratch.moved.data();
  const float min_alignment = std::cos(kMaxPairAngle);
  const bool same_weights = a.weights == b.weights;
  const float* const a_placement = a.placement.data();
  const float* const b_placement = b.placement.data();
  // Local copies: the stores into `moved` would otherwise make the compiler reload
  // every one of these for each point.
  const Alignment m = al;
  const float inverse_cell = 1 / b.grid_cell, x0 = b.grid_x0, y0 = b.grid_y0;
  const int columns = b.grid_columns, rows = b.grid_rows;
  const std::uint16_t* const start = b.grid_start.data();
  const std::uint16_t* const binned = b.grid_points.data();
  const Point* const others = b.points.data();
  const std::size_t count = kFull ? a.points.size() : a.seed_points.size();
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = kFull ? k : a.seed_points[k];
    const Point& p = a.points[i];
    const float dx = p.x - m.from.x, dy = p.y - m.from.y;
    const Vec q{m.to.x + dx * m.xx + dy * m.xy, m.to.y + dx * m.yx + dy * m.yy};
    moved[i] = q;
    const float reach = std::min(kMaxPairDistance, kPairDistance + kPairDistanceGrowth * std::sqrt(dx * dx + dy * dy));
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
        const float typed = p.type != 0 && o.type != 0 && p.type != o.type ? kTypeMismatchWeight : 1.0f;
        const float weight =
            same_weights ? p.root_weight * o.root_weight : std::sqrt(a_placement[i] * b_placement[j]);
        const float value = weight * closeness * typed;
        visit(i, j, kFull ? value * PairWeight(a, b, i, j, scratch.fine) : value);
      }
    }
  }
}

}  // namespace

Alignment MakeAlignment(Vec from, Vec to, float turn) {
  const float c = std::cos(turn), s = std::sin(turn);
  return {from, to, turn, c, s, c, -s, s, c};
}

void SimilarityMemo::Start(std::size_t size) {
  if (++stamp_ == 0) {
    std::fill(stamps_.begin(), stamps_.end(), 0);
    stamp_ = 1;
  }
  if (stamps_.size() < size) {
    stamps_.resize(size, 0);
    values_.resize(size);
  }
}

FP_POPCOUNT_CLONES int FindSeeds(const TemplateParts& a, const TemplateParts& b, std::array<Seed, kSeeds>& seeds,
                                 SimilarityMemo& memo) {
  std::array<Seed, kSeedCandidates> coarse;
  int count = 0;
  const float min_alignment = std::cos(kMaxRotation);
  const std::size_t nb = b.point_of_cylinder.size();
  float least_kept = 0;  // the similarity a pair must beat to be kept
  auto worse_first = [](const Seed& l, const Seed& r) {
    return l.similarity > r.similarity || (l.similarity == r.similarity && (l.a < r.a || (l.a == r.a && l.b < r.b)));
  };
  for (const std::uint16_t i : a.seed_cylinders) {
    const Point& pa = a.points[a.point_of_cylinder[i]];
    const std::uint64_t* ca = &a.coarse[i * kCoarseWords];
    const int bits_a = a.coarse_bits[i];
    for (const std::uint16_t j : b.seed_cylinders) {
      if (pa.ux * b.cylinder_ux[j] + pa.uy * b.cylinder_uy[j] < min_alignment) continue;
      const std::uint64_t* cb = &b.coarse[j * kCoarseWords];
      if (std::popcount(ca[0] & cb[0]) < kMinCoarseMatchable) continue;
      // The rough similarity 2 |a and b| / (|a| + |b|), each cylinder's bits
      // counted whole, valid in the other or not; worked out only when it can win.
      int both = 0;
      for (int k = 1; k <= kCoarseDirectionCells; ++k) both += std::popcount(ca[k] & cb[k]);
      const int total = bits_a + b.coarse_bits[j];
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
    KeepBest(seeds, seed_count, {similarity, a.point_of_cylinder[ca], b.point_of_cylinder[cb]});
  }
  return seed_count;
}

Alignment FromSeed(const TemplateParts& a, const TemplateParts& b, const Seed& seed) {
  const Point& sa = a.points[seed.a];
  const Point& sb = b.points[seed.b];
  return MakeAlignment({sa.x, sa.y}, {sb.x, sb.y}, AngleDifference(sb.angle, sa.angle));
}

// The centres of the paired points of a and of b, weighted by the pair values;
// false when the pairs carry no value.
bool PairCentres(const TemplateParts& a, const TemplateParts& b, const std::vector<Candidate>& pairs, Vec& ca,
                 Vec& cb) {
  float total = 0;
  ca = {0, 0}, cb = {0, 0};
  for (const Candidate& p : pairs) {
    total += p.value;
    ca.x += p.value * a.points[p.a].x;
    ca.y += p.value * a.points[p.a].y;
    cb.x += p.value * b.points[p.b].x;
    cb.y += p.value * b.points[p.b].y;
  }
  if (!(total > 0)) return false;
  ca = {ca.x / total, ca.y / total};
  cb = {cb.x / total, cb.y / total};
  return true;
}

// Weighted by the pair values.
Alignment Refit(const TemplateParts& a, const TemplateParts& b, const std::vector<Candidate>& pairs,
                const Alignment& previous) {
  Vec ca, cb;
  if (pairs.size() < 3 || !PairCentres(a, b, pairs, ca, cb)) return previous;
  float dot = 0, cross = 0;
  for (const Candidate& p : pairs) {
    const float ax = a.points[p.a].x - ca.x, ay = a.points[p.a].y - ca.y;
    const float bx = b.points[p.b].x - cb.x, by = b.points[p.b].y - cb.y;
    dot += p.value * (ax * bx + ay * by);
    cross += p.value * (ax * by - ay * bx);
  }
  const float turn = std::atan2(cross, dot);
  if (std::abs(AngleDifference(turn, previous.turn)) > kMaxPairAngle) return previous;
  return MakeAlignment(ca, cb, turn);
}

std::optional<Alignment> RefitUneven(const TemplateParts& a, const TemplateParts& b,
                                     const std::vector<Candidate>& pairs, const Alignment& previous) {
  Vec ca, cb;
  if (pairs.size() < static_cast<std::size_t>(kUnevenPairs) || std::abs(previous.turn) < kLeastUnevenTurn ||
      !PairCentres(a, b, pairs, ca, cb)) {
    return std::nullopt;
  }
  // D R D^-1 = [[cos, -sin / k], [k sin, cos]]: its diagonal terms are equal. The
  // least squares of L = [[d, q], [r, d]] over b - cb = L (a - ca), in (d, q, r):
  double sxx = 0, syy = 0, sxy = 0, v_d = 0, v_q = 0, v_r = 0;
  for (const Candidate& p : pairs) {
    const double w = p.value;
    const double ax = a.points[p.a].x - ca.x, ay = a.points[p.a].y - ca.y;
    const double bx = b.points[p.b].x - cb.x, by = b.points[p.b].y - cb.y;
    sxx += w * ax * ax, syy += w * ay * ay, sxy += w * ax * ay;
    v_d += w * (bx * ax + by * ay), v_q += w * bx * ay, v_r += w * by * ax;
  }
  // The normal equations [[sxx + syy, sxy, sxy], [sxy, syy, 0], [sxy, 0, sxx]] (d q r)
  // = (v_d v_q v_r), q and r eliminated by the last two rows.
  if (!(syy > 1e-6) || !(sxx > 1e-6)) return std::nullopt;
  const double pivot = sxx + syy - sxy * sxy / syy - sxy * sxy / sxx;
  if (!(std::abs(pivot) > 1e-9)) return std::nullopt;
  double d = (v_d - sxy * v_q / syy - sxy * v_r / sxx) / pivot;
  double q = (v_q - sxy * d) / syy, r = (v_r - sxy * d) / sxx;
  // Of that family when q r = -sin^2 <= 0, once scaled to determinant 1 (a common
  // scale is no unevenness); then k^2 = -r / q.
  const double determinant = d * d - q * r;
  if (!(determinant > 0) || q * r > 0) return std::nullopt;
  const double norm = std::sqrt(determinant);
  d /= norm, q /= norm, r /= norm;
  const double sine_squared = -q * r;
  if (sine_squared > 0) {
    const double k = std::sqrt(-r / q);
    if (k > kMaxUnevenness || k < 1 / kMaxUnevenness) return std::nullopt;
  }
  const double sine = r >= 0 ? std::sqrt(sine_squared) : -std::sqrt(sine_squared);
  const float turn = static_cast<float>(std::atan2(sine, d));
  if (std::abs(AngleDifference(turn, previous.turn)) > kMaxPairAngle) return std::nullopt;
  Alignment out = MakeAlignment(ca, cb, turn);
  out.xx = out.yy = static_cast<float>(d);
  out.xy = static_cast<float>(q);
  out.yx = static_cast<float>(r);
  return out;
}

// Each of a's seed points (its most trusted) with its best candidate, without
// descriptors or the one-to-one rule.
float QuickValue(const TemplateParts& a, const TemplateParts& b, const Alignment& al, Scratch& scratch) {
  std::vector<float>& best = scratch.best;
  best.assign(a.points.size(), 0.0f);
  ForEachCandidate<false>(a, b, al, scratch,
                          [&best](std::size_t i, std::size_t, float value) { best[i] = std::max(best[i], value); });
  float total = 0;
  for (float value : best) total += value;
  return total;
}

float Pair(const TemplateParts& a, const TemplateParts& b, const Alignment& al, Scratch& scratch) {
  std::vector<Candidate>& candidates = scratch.candidates;
  candidates.clear();
  ForEachCandidate<true>(a, b, al, scratch, [&candidates](std::size_t i, std::size_t j, float value) {
    candidates.push_back({value, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(j)});
  });
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& l, const Candidate& r) {
    return l.value > r.value || (l.value == r.value && (l.a < r.a || (l.a == r.a && l.b < r.b)));
  });
  scratch.used_a.assign(a.points.size(), 0);
  scratch.used_b.assign(b.points.size(), 0);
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

Evidence Overlap(const TemplateParts& a, const TemplateParts& b, const Alignment& al, const Scratch& scratch) {
  const bool same_weights = a.weights == b.weights;
  Evidence e;
  // L's inverse takes b's points back onto a.
  const float det = al.xx * al.yy - al.xy * al.yx;
  const float ixx = al.yy / det, ixy = -al.xy / det, iyx = -al.yx / det, iyy = al.xx / det;
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    if (!InArea(b, scratch.moved[i])) continue;
    e.a_in_b += same_weights ? a.points[i].weight : a.placement[i];
    e.a_count_in += 1;
  }
  for (std::size_t j = 0; j < b.points.size(); ++j) {
    const Point& p = b.points[j];
    const float dx = p.x - al.to.x, dy = p.y - al.to.y;
    const Vec back{al.from.x + dx * ixx + dy * ixy, al.from.y + dx * iyx + dy * iyy};
    if (!InArea(a, back)) continue;
    e.b_in_a += same_weights ? p.weight : b.placement[j];
    e.b_count_in += 1;
  }
  e.pairs = static_cast<float>(scratch.pairs.size());
  return e;
}

namespace {

// Each thread's scratch memory for its comparisons.
Scratch& ThreadScratch() {
  thread_local Scratch scratch;
  return scratch;
}

// One look: the evidence of the kNormalisedSeeds best alignments of a and b (a the
// first of the comparison's fixed order) into `out`, their pairs into `pairs` and the
// alignments into `alignments` where given; gives their number.
int Look(const TemplateParts& a, const TemplateParts& b, bool swap, Evidence* out, PointPairs* pairs,
         Alignment* alignments) {
  if (a.point_of_cylinder.empty() || b.point_of_cylinder.empty()) return 0;
  Scratch& scratch = ThreadScratch();
  scratch.fine.Start(a.point_of_cylinder.size() * b.point_of_cylinder.size());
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

  const int kept = std::min(seed_count, kNormalisedSeeds);
  // A chance partner's type follows its print's mix of types, whatever the other's.
  const float chance_type_mismatch = a.ending_share * b.bifurcation_share + a.bifurcation_share * b.ending_share;
  for (int k = 0; k < kept; ++k) {
    Alignment alignment = FromSeed(a, b, seeds[order[k]]);
    float weight = Pair(a, b, alignment, scratch);
    // Pairs again under a refitted alignment; keeps it, its points and its pairs when
    // they are worth more than `gain` times the current ones, else goes back to the
    // better alignment's.
    auto improves = [&](const Alignment& refitted, float gain = 1) {
      scratch.kept_moved.swap(scratch.moved);
      scratch.kept_pairs.swap(scratch.pairs);
      const float refitted_weight = Pair(a, b, refitted, scratch);
      if (refitted_weight <= weight * gain) {
        scratch.kept_moved.swap(scratch.moved);
        scratch.kept_pairs.swap(scratch.pairs);
        return false;
      }
      alignment = refitted;
      weight = refitted_weight;
      return true;
    };
    for (int round = 0; round < kRefinements; ++round) {
      if (!improves(Refit(a, b, scratch.pairs, alignment))) break;
    }
    if (const auto uneven = RefitUneven(a, b, scratch.pairs, alignment)) improves(*uneven, kUnevenGain);
    Evidence& e = out[k];
    e = Overlap(a, b, alignment, scratch);
    e.weight = weight;
    e.a_count = static_cast<float>(a.points.size());
    e.b_count = static_cast<float>(b.points.size());
    e.a_area = a.area_mm2;
    e.b_area = b.area_mm2;
    e.chance_type_mismatch = chance_type_mismatch;
    if (pairs) {
      pairs[k].clear();
      for (const Candidate& c : scratch.pairs) pairs[k].emplace_back(swap ? c.b : c.a, swap ? c.a : c.b);
    }
    if (alignments) alignments[k] = alignment;
  }
  return kept;
}

}  // namespace

float BestUnevenness(const TemplateParts& a, const TemplateParts& b, const Alignment& al, Scratch& scratch) {
  float best = 1;
  float best_weight = Pair(a, b, al, scratch) * kUnevenGain;
  // The turn the pairs' directions show (their mean difference, weighed by value): a
  // resize moves places, not directions, so this is the finger's turn, where the fit
  // of the places is bent by the shear.
  float turn = al.turn;
  if (!scratch.pairs.empty()) {
    double along = 0, across = 0;
    for (const Candidate& p : scratch.pairs) {
      const float difference = AngleDifference(b.points[p.b].angle, a.points[p.a].angle);
      along += p.value * std::cos(difference), across += p.value * std::sin(difference);
    }
    turn = static_cast<float>(std::atan2(across, along));
  }
  for (const float k : kUnevennessTried) {
    // D R D^-1 = [[cos, -sin / k], [k sin, cos]], about the alignment's own centre.
    Alignment uneven = MakeAlignment(al.from, al.to, turn);
    uneven.xy = -uneven.s / k;
    uneven.yx = uneven.s * k;
    const float weight = Pair(a, b, uneven, scratch);
    if (weight > best_weight) best_weight = weight, best = k;
  }
  return best;
}

int Evaluate(const TemplateParts& first, const TemplateParts& second, std::array<Evidence, kEvaluatedAlignments>& out,
             std::array<PointPairs, kEvaluatedAlignments>* pairs) {
  const bool swap = first.content_key > second.content_key;
  const TemplateParts& a = swap ? second : first;
  const TemplateParts& b = swap ? first : second;
  std::array<Alignment, kNormalisedSeeds> alignments;
  int count = Look(a, b, swap, out.data(), pairs ? pairs->data() : nullptr, alignments.data());
  const BestAlignment best = BestCalibrated(std::span(out).first(count), kCalibration);
  if (best.index < 0 || best.score < kSecondLookFloor || best.score >= kSecondLookCap) return count;
  const Alignment& aligned = alignments[best.index];
  if (std::abs(aligned.turn) < kLeastUnevenTurn) return count;
  // An alignment the uneven refit has kept measured its factor itself (its off-diagonal
  // terms -sin / k and k sin); a rigid one has them equal and opposite.
  const bool refitted = aligned.xy * aligned.yx < 0 && (aligned.xy != -aligned.s || aligned.yx != aligned.s);
  const float k = refitted ? std::sqrt(-aligned.yx / aligned.xy) : BestUnevenness(a, b, aligned, ThreadScratch());
  if (!(std::abs(std::log(k)) >= kLeastUnevennessLooked)) return count;
  // y was stretched k times against x: stretch x k times where k > 1, else y 1 / k
  // times, the same for both prints.
  const float x_factor = std::max(k, 1.0f), y_factor = std::max(1 / k, 1.0f);
  const TemplateParts first_again = Resized(first, x_factor, y_factor);
  const TemplateParts second_again = Resized(second, x_factor, y_factor);
  // The resized templates keep the points in their order, so pairs still name the
  // comparison's own points; their content keys are new, so they are put in order
  // again.
  const bool swap_again = first_again.content_key > second_again.content_key;
  const int added = Look(swap_again ? second_again : first_again, swap_again ? first_again : second_again, swap_again,
                         out.data() + count, pairs ? pairs->data() + count : nullptr, nullptr);
  for (int i = count; i < count + added; ++i) out[i].extra_log10_alignments = static_cast<float>(kSecondLookCost);
  return count + added;
}

float Score(const TemplateParts& first, const TemplateParts& second) {
  std::array<Evidence, kEvaluatedAlignments> evidence;
  const int count = Evaluate(first, second, evidence);
  return static_cast<float>(BestCalibrated(std::span(evidence).first(count), kCalibration).score);
}

}  // namespace matching

float MatchScore(const MatchTemplate& a, const MatchTemplate& b) { return matching::Score(a.parts(), b.parts()); }

}  // namespace engine

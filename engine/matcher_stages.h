#pragma once
// The matcher's stages, private to engine/: building a template from a view
// (engine/matcher_build.cc) and scoring two templates (engine/matcher_score.cc).
// Each stage is a free function over the template layout of engine/match_template.h,
// so it can be tested and measured alone. Parameters and their reasons:
// docs/matcher.md.
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/finger_record.h"
#include "engine/geometry.h"
#include "engine/matcher.h"
#include "engine/match_template.h"
#include "engine/security_level.h"

namespace engine::matching {

using geometry::kPi;
using geometry::kTwoPi;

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
// sqrt(2 pi): the normalising factor of a Gaussian of unit sigma.
constexpr float kSqrtTwoPi = 2.5066283f;
// A cell's bit is set when its contribution exceeds 0.01 of the normalised spatial
// Gaussian in pixel units (sigma 28/3 px); expressed for the unnormalised one used here.
constexpr float kBitThreshold = 0.01f * (28.0f / 3) * kSqrtTwoPi;
// The coarse cylinder merges 2 x 2 cells and pairs of direction planes.
constexpr int kCoarseSpatialCells = kSpatialCells / 2;
constexpr int kCoarseDirectionCells = kDirectionCells / 2;

// Comparing two cylinders: their minutiae may differ in direction by at most a
// quarter turn (the prints' rotation), and enough cells must be valid in both.
constexpr float kMaxRotation = kMostMatchedTurnRad;
constexpr float kMinMatchableFraction = 0.6f;

// Global pairing.
// Where qualities are given, a minutia of quality kFullQuality or more counts fully,
// one below in proportion, down to kLeastQualityWeight: extractors give their
// doubtful (often spurious) minutiae low qualities.
constexpr float kFullQuality = 50;
constexpr float kLeastQualityWeight = 0.2f;
// A minutia's placement weighs too (alone where the record gives no qualities): the
// extractors' spurious minutiae crowd along the print's edge (where ridges end at the
// print's border) and in pairs and clusters (broken ridges, scars, noise). A minutia
// counts fully from kTrustedEdgeDistance inside the hull of the print's minutiae and
// kTrustedSpacing from its nearest neighbour, in proportion to each below them, down
// to kLeastQualityWeight. The spacing is at most the grid's cell, so the nearest
// neighbour within it lies in the 3 x 3 cells around.
constexpr float kTrustedEdgeDistance = 0.5f;  // mm, a ridge period
constexpr float kTrustedSpacing = 1.2f;       // mm, some two and a half ridge periods

constexpr int kSeedCylinders = 32;
constexpr int kSeedCandidates = 28;
constexpr int kSeeds = 6;
constexpr float kPairDistance = 0.4f;        // mm, at the seed
constexpr float kPairDistanceGrowth = 0.06f;  // mm per mm from the seed
constexpr float kMaxPairDistance = 1.2f;      // mm
constexpr float kMaxPairAngle = kPi / 6;
// Weight of a pair whose descriptors cannot be compared (one lies on the border).
constexpr float kUndescribedWeight = 0.35f;
// Where both records give minutia types, a pair of an ending with a bifurcation
// counts this much: extractors confuse the two for a minority of true pairs, while
// about half of all chance pairs differ in type. The chance model takes the lower
// value of chance pairings into account (engine/matcher_calibration.h). The
// development records carry no types: with types given them as true to the pairing
// as 0.5 to 0.9 (bench/accuracy_data.h), 0.7 did better than 0.3, 0.5 and 0.6 at every
// fidelity tried and about as well as 0.8 (docs/security-levels.md).
constexpr float kTypeMismatchWeight = 0.7f;
// Descriptor similarity counts for this much of a described pair's weight.
constexpr float kDescribedBase = 0.2f;
// A minutia within this distance of the other print's hull is in the common area.
constexpr float kOverlapMargin = 1.0f;
// Seeds whose raw pairing is best get the (dearer) overlap count and calibration.
constexpr int kNormalisedSeeds = 2;
// The raster of a print's area: cells of this size (mm), at most this many a side.
constexpr float kAreaCell = 0.5f;
constexpr int kMaxAreaSide = 128;
// Bound on the columns and rows of a template's point grid.
constexpr int kMaxGridSide = 64;
// Least-squares refits of a good alignment to its own pairs.
constexpr int kRefinements = 1;
// The uneven refit (RefitUneven): records of one sensor resized into a frame of
// another aspect differ from x to y by up to 1.77 (640 x 480 into 300 x 400). It
// needs kUnevenPairs pairs, and a turn of at least kLeastUnevenTurn: below it even
// the strongest unevenness allowed moves points less than the pairing tolerance, so
// a fit would only follow the noise of the pairs.
// Its map has one free parameter more than a rotation, so it is kept only when it
// pairs kUnevenGain times the value: a chance alignment gains a pair or two from the
// freedom, a turned pair of unevenly resized prints many.
constexpr float kMaxUnevenness = 1.8f;
constexpr int kUnevenPairs = 6;
constexpr float kLeastUnevenTurn = 0.1f;  // radians
constexpr float kUnevenGain = 1.1f;
// The second look (Evaluate). A turned pair of unevenly resized prints loses more
// than its alignment: each cylinder is drawn in its minutia's own frame, and the
// resize shears those frames differently in the two prints, so seeds go unfound and
// pairs lose their descriptor weight, which no refit gives back. So where the best
// alignment turns by at least kLeastUnevenTurn, its factor is found: the uneven
// refit's, where the refit was kept, else the best of kUnevennessTried
// (BestUnevenness) where it pairs kUnevenGain times the value of the alignment as it
// is; then both prints are prepared again with that factor taken out (the shorter
// axis stretched, so that the density of minutiae does not grow) and matched afresh.
// The second look's alignments come from a search as wide as the first's, made under
// the best of the factors tried, so they are charged kSecondLookCost more:
// log10 of two searches and eight factors. It is spent only where the first look
// reaches kSecondLookFloor, the threshold of the lowest security level (a prepared
// template costs some eight comparisons, so the look must be rare among impostor
// comparisons), and stays below kSecondLookCap, the threshold of the highest.
constexpr std::array<float, 8> kUnevennessTried = {1.2f, 1.4f, 1.6f, 1.8f, 1 / 1.2f, 1 / 1.4f, 1 / 1.6f, 1 / 1.8f};
constexpr double kSecondLookCost = 1.2;
// Where the uneven refit found the factor, it is taken when it lies beyond half way to
// the nearest factor tried (|ln k| >= ln 1.1): below, the cylinders are hardly sheared.
inline const double kLeastUnevennessLooked = std::log(1.1);
inline const double kSecondLookFloor = ThresholdForLevel(1);
inline const double kSecondLookCap = ThresholdForLevel(9);

constexpr int kCellsPerPlane = kSpatialCells * kSpatialCells;
constexpr int kWordsPerPlane = (kCellsPerPlane + 63) / 64;
constexpr int kFineWords = kWordsPerPlane * (1 + kDirectionCells);
constexpr int kCoarseCells = kCoarseSpatialCells * kCoarseSpatialCells;
static_assert(kCoarseCells == 64, "a coarse plane is one word");
constexpr int kCoarseWords = 1 + kCoarseDirectionCells;

constexpr int CeilToInt(float value) {
  const int truncated = static_cast<int>(value);
  return static_cast<float>(truncated) < value ? truncated + 1 : truncated;
}

// Cells of a cylinder's square base whose centre lies in its disc; a coarse cell
// counts when any of its 2 x 2 fine cells does.
constexpr int CellsInDisc(int cells_per_side, int merged) {
  const float cell = 2 * kRadius / cells_per_side;
  int count = 0;
  for (int j = 0; j < cells_per_side; ++j) {
    for (int i = 0; i < cells_per_side; ++i) {
      bool touches = false;
      for (int fj = merged * j; fj < merged * j + merged; ++fj) {
        for (int fi = merged * i; fi < merged * i + merged; ++fi) {
          const float u = geometry::CentredCellCentre(fi, cells_per_side * merged, cell / merged);
          const float v = geometry::CentredCellCentre(fj, cells_per_side * merged, cell / merged);
          touches = touches || u * u + v * v <= kRadius * kRadius;
        }
      }
      count += touches;
    }
  }
  return count;
}
constexpr int kFineCellsInDisc = CellsInDisc(kSpatialCells, 1);
// The fewest cells valid in both cylinders (fine, coarse) for a comparison to mean
// anything.
constexpr int kMinFineMatchable = CeilToInt(kMinMatchableFraction * kFineCellsInDisc);
constexpr int kMinCoarseMatchable = CeilToInt(kMinMatchableFraction * CellsInDisc(kCoarseSpatialCells, 2));

struct Vec {
  float x, y;
};

// ---- Building a template (engine/matcher_build.cc) ----

// The minutiae of a view in the matcher's frame, with their quality weights; sets
// weights and content_key.
void TakePoints(const FingerView& view, TemplateParts& t);
// Convex hull, counter-clockwise, without repeated points.
std::vector<Vec> ConvexHull(std::vector<Vec> points);
// A convex hull as the half-planes of its edges.
std::vector<Edge> HullEdges(const std::vector<Vec>& hull);
// Whether a point lies inside the hull, or outside it by at most `offset` across
// each edge (the hull grown with mitred corners).
bool NearHull(const std::vector<Edge>& edges, Vec p, float offset);
// Whether a point lies inside every edge's half-plane grown by `offset` (true for no
// edges at all).
bool WithinEdges(const std::vector<Edge>& edges, Vec p, float offset);
void BuildGrid(TemplateParts& t);
// After the template's hull and grid: each minutia's weight times (without
// qualities: replaced by) its placement's, from its distance to the hull and to its
// nearest neighbour; relative to their mean.
void WeighByPlacement(TemplateParts& t);
// The cylinder of one minutia, or false when it lies too much off the print or
// has too few neighbours to say anything.
bool FineCylinder(const std::vector<Point>& points, std::size_t m, const std::vector<Edge>& hull,
                  std::array<std::uint64_t, kFineWords>& words);
std::array<std::uint64_t, kCoarseWords> Coarsen(const std::array<std::uint64_t, kFineWords>& fine);
void BuildCylinders(TemplateParts& t);
void ChooseSeedCylinders(TemplateParts& t);
void BuildArea(TemplateParts& t);

// Whether a position lies in the print's area raster.
inline bool InArea(const TemplateParts& t, Vec p) {
  const float column = (p.x - t.area_x0) / t.area_cell, row = (p.y - t.area_y0) / t.area_cell;
  if (!(column >= 0 && row >= 0 && column < static_cast<float>(t.area_columns) &&
        row < static_cast<float>(t.area_rows))) {
    return false;
  }
  const std::size_t bit = static_cast<std::size_t>(row) * t.area_columns + static_cast<std::size_t>(column);
  return (t.area[bit / 64] >> (bit % 64)) & 1;
}

// ---- Scoring two templates (engine/matcher_score.cc) ----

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
  void Start(std::size_t size);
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

// Working memory of one comparison, kept per thread so that matching allocates
// nothing once warmed up.
struct Scratch {
  SimilarityMemo fine;
  std::vector<Vec> moved, kept_moved;
  std::vector<Candidate> candidates;
  std::vector<Candidate> pairs, kept_pairs;
  std::vector<float> best;
  std::vector<std::uint8_t> used_a, used_b;
};

// A motion of a's frame onto b's: a point p lands at to + L (p - from), a direction
// turns by `turn` (c, s its cosine and sine). L is the rotation by `turn` unless the
// uneven refit found the prints resized by different factors in x and y. The pairing
// tolerance grows with the distance from `from`, where the motion fits best.
struct Alignment {
  Vec from, to;
  float turn, c, s;
  float xx, xy, yx, yy;  // L by rows
};
// The rigid alignment that turns by `turn` about `from` and carries it onto `to`.
Alignment MakeAlignment(Vec from, Vec to, float turn);

// The pairs of cylinders most alike: the kSeedCandidates best at coarse resolution,
// of which the kSeeds best at full resolution, best first. Gives their number.
int FindSeeds(const TemplateParts& a, const TemplateParts& b, std::array<Seed, kSeeds>& seeds, SimilarityMemo& memo);
Alignment FromSeed(const TemplateParts& a, const TemplateParts& b, const Seed& seed);
// A quick estimate of what Pair would give, good enough to rank alignments.
float QuickValue(const TemplateParts& a, const TemplateParts& b, const Alignment& al, Scratch& scratch);
// Pairs the minutiae of a, moved by the alignment onto b, with those of b, greedily
// one to one from the most valuable pair down. Leaves the moved points and the
// chosen pairs in scratch; gives the summed value of the pairs.
float Pair(const TemplateParts& a, const TemplateParts& b, const Alignment& al, Scratch& scratch);
// The least-squares rigid motion of the paired points, or `previous` when it
// cannot be fitted or turns too far.
Alignment Refit(const TemplateParts& a, const TemplateParts& b, const std::vector<Candidate>& pairs,
                const Alignment& previous);
// The least-squares map of the paired points among those that relate two prints
// resampled by one unknown uneven factor (x and y by different amounts, as when
// images of one sensor are resized into a frame of another aspect): L = D R D^-1 for
// a rotation R and D = diag(1, k), k within kMaxUnevenness of 1 either way. Gives
// nothing when there are too few pairs, the turn is too small, or no such map fits.
std::optional<Alignment> RefitUneven(const TemplateParts& a, const TemplateParts& b,
                                     const std::vector<Candidate>& pairs, const Alignment& previous);
// What one alignment of two prints shows, for the score.
struct Evidence {
  float weight = 0;            // summed value of the pairs
  float pairs = 0;             // their number
  float a_in_b = 0, b_in_a = 0;          // minutiae of each print in the other's area, weighted
  float a_count_in = 0, b_count_in = 0;  // the same, counted
  float a_count = 0, b_count = 0;        // all minutiae of each print
  float a_area = 0, b_area = 0;          // area of each print, mm^2
  // Share of chance pairings that join a ridge ending with a bifurcation (0 unless
  // both prints carry types).
  float chance_type_mismatch = 0;
  // What the search that found the alignment costs beyond the first look's
  // (kSecondLookCost for the second look's alignments).
  float extra_log10_alignments = 0;
};
// Minutiae of each print that lie in the other's area under the alignment
// (scratch.moved holds a's points moved onto b by Pair).
Evidence Overlap(const TemplateParts& a, const TemplateParts& b, const Alignment& al, const Scratch& scratch);
// Of the unevenness factors of kUnevennessTried, the one whose map D R D^-1 about the
// alignment's centre (R the turn the directions of the alignment's pairs show,
// D = diag(1, k)) pairs the most value, if that is at least kUnevenGain times what the
// alignment pairs; else 1. scratch.fine must be started for a and b, as the
// comparison's first look leaves it.
float BestUnevenness(const TemplateParts& a, const TemplateParts& b, const Alignment& al, Scratch& scratch);
// The template of the same minutiae with their positions scaled by x_factor and
// y_factor (directions as they are).
TemplateParts Resized(const TemplateParts& t, float x_factor, float y_factor);
// The evidence of the kNormalisedSeeds best alignments, and of as many again from the
// second look where it is taken; gives their number. With `pairs`, also each
// alignment's pairs as (point of first, point of second).
constexpr int kEvaluatedAlignments = 2 * kNormalisedSeeds;
using PointPairs = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
int Evaluate(const TemplateParts& first, const TemplateParts& second, std::array<Evidence, kEvaluatedAlignments>& out,
             std::array<PointPairs, kEvaluatedAlignments>* pairs = nullptr);
float Score(const TemplateParts& first, const TemplateParts& second);

}  // namespace engine::matching

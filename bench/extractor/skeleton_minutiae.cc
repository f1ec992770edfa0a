// Minutiae on the ridge skeleton: the crossing number finds them, tracing the skeleton
// from each tells which are false (Ratha, Chen & Jain 1995; Tico & Kuosmanen 2000)
// and which way each points.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "bench/extractor/extractor_stages.h"
#include "engine/geometry.h"

namespace extractor::stages {
namespace {

using engine::geometry::kPi;

// Lengths in local ridge periods (about 9 pixels at 500 dpi).
// How far each branch is followed; the rules below look no farther.
constexpr float kTraceReach = 2.5f;
// The direction is read where the branch is this far from the minutia: far enough to
// be past the pixel steps of the skeleton, near enough to stay on a curved ridge.
constexpr float kDirectionReach = 1.4f;
// Ridges end where the print ends: no minutia is trusted this close to its edge. Less
// than a period, as the mask reaches a little past the last ridge; half a period let
// the ends of the synthetic prints' ridges through.
constexpr float kEdgeMargin = 0.8f;
// An ending that meets a junction within this (a spur), a junction that meets another
// (a bridge between two ridges, or a small lake), and a ridge shorter than twice this
// between two endings (a fragment) are noise of the binarisation.
constexpr float kSpurLength = 1.5f;
constexpr float kFragmentLength = 2.5f;
// Two endings closer than this that face each other are one ridge broken in two.
constexpr float kBrokenRidgeGap = 1.6f;
constexpr float kFacingTolerance = kPi / 4;
// Minutiae with this many others within the radius are a noisy patch, not detail.
constexpr float kClusterRadius = 1.0f;
constexpr int kClusterNeighbours = 2;
// Quality: the ridges' clarity, lowered near the print's edge.
constexpr float kFullQualityDepth = 3.0f;  // periods inside the edge

struct Point {
  int x = 0, y = 0;
};

bool Set(const Grid<std::uint8_t>& skeleton, int x, int y) { return skeleton.contains(x, y) && skeleton.at(x, y); }

int CrossingNumber(const Grid<std::uint8_t>& skeleton, int x, int y) {
  int changes = 0;
  for (int i = 0; i < 8; ++i) {
    changes += Set(skeleton, x + kRingX[i], y + kRingY[i]) != Set(skeleton, x + kRingX[(i + 1) % 8], y + kRingY[(i + 1) % 8]);
  }
  return changes / 2;
}

enum class BranchEnd { kOpen, kEnding, kJunction };

struct Branch {
  std::vector<Point> path;  // from the first pixel off the minutia outwards
  BranchEnd end = BranchEnd::kOpen;
};

struct Candidate {
  Point at;
  MinutiaType type = MinutiaType::kRidgeEnding;
  std::vector<Branch> branches;  // one for an ending, three for a bifurcation
  float body = 0;  // image-coordinate angle towards the ridge (ending) or the fork (bifurcation)
  float period = 9;
  bool removed = false;
};

// Follows the skeleton from `start` for at most `reach` pixels, never entering a
// pixel of `blocked` (the minutia and its other branches).
Branch Trace(const Grid<std::uint8_t>& skeleton, Point start, std::vector<Point> blocked, int reach) {
  Branch branch;
  auto is_blocked = [&](int x, int y) {
    return std::any_of(blocked.begin(), blocked.end(), [&](Point p) { return p.x == x && p.y == y; });
  };
  Point current = start;
  blocked.push_back(start);
  branch.path.push_back(start);
  while (static_cast<int>(branch.path.size()) < reach) {
    // The first pixels may still touch the starting junction's own pixels.
    if (branch.path.size() > 2 && CrossingNumber(skeleton, current.x, current.y) >= 3) {
      branch.end = BranchEnd::kJunction;
      return branch;
    }
    int chosen = -1;
    for (int i = 0; i < 8; ++i) {
      int nx = current.x + kRingX[i], ny = current.y + kRingY[i];
      if (!Set(skeleton, nx, ny) || is_blocked(nx, ny)) continue;
      if (chosen < 0 || (i % 2 == 0 && chosen % 2 == 1)) chosen = i;
    }
    if (chosen < 0) {
      branch.end = BranchEnd::kEnding;
      return branch;
    }
    // Only the recent pixels can be met again on a one-pixel line.
    if (blocked.size() > 16) blocked.erase(blocked.begin() + 9);
    current = {current.x + kRingX[chosen], current.y + kRingY[chosen]};
    blocked.push_back(current);
    branch.path.push_back(current);
  }
  return branch;
}

float BranchAngle(const Point& from, const Branch& branch, int reach) {
  const Point& to = branch.path[std::min<std::size_t>(branch.path.size(), reach) - 1];
  return std::atan2(static_cast<float>(to.y - from.y), static_cast<float>(to.x - from.x));
}

// The unsigned angle between two directions, 0 to pi.
float AngleBetween(float a, float b) { return std::abs(engine::geometry::AngleDifference(a, b)); }

std::vector<Candidate> FindCandidates(const SkeletonInputs& in) {
  const Grid<std::uint8_t>& skeleton = in.skeleton;
  std::vector<Candidate> candidates;
  for (int y = 0; y < skeleton.height; ++y) {
    for (int x = 0; x < skeleton.width; ++x) {
      if (!skeleton.at(x, y)) continue;
      int crossing = CrossingNumber(skeleton, x, y);
      if (crossing != 1 && crossing != 3) continue;
      Candidate c;
      c.at = {x, y};
      c.type = crossing == 1 ? MinutiaType::kRidgeEnding : MinutiaType::kBifurcation;
      c.period = in.period.at(x, y);
      int reach = static_cast<int>(std::lround(kTraceReach * c.period));

      // The branches leave through the runs of set pixels round the ring; each starts
      // at the run's pixel that leads on beyond the ring.
      std::vector<Point> ring_pixels{{x, y}};
      std::vector<std::vector<Point>> runs;
      int first_clear = 0;
      while (first_clear < 8 && Set(skeleton, x + kRingX[first_clear], y + kRingY[first_clear])) ++first_clear;
      for (int k = 1; k <= 8; ++k) {
        int i = (first_clear + k) % 8;
        Point p{x + kRingX[i], y + kRingY[i]};
        if (!Set(skeleton, p.x, p.y)) continue;
        ring_pixels.push_back(p);
        int previous = (i + 7) % 8;
        if (runs.empty() || !Set(skeleton, x + kRingX[previous], y + kRingY[previous])) runs.emplace_back();
        runs.back().push_back(p);
      }
      for (const std::vector<Point>& run : runs) {
        Point start = run.front();
        for (const Point& p : run) {
          bool leads_on = false;
          for (int i = 0; i < 8; ++i) {
            int nx = p.x + kRingX[i], ny = p.y + kRingY[i];
            if (std::abs(nx - x) > 1 || std::abs(ny - y) > 1) leads_on = leads_on || Set(skeleton, nx, ny);
          }
          if (leads_on) {
            start = p;
            break;
          }
        }
        std::vector<Point> blocked;
        for (const Point& p : ring_pixels) if (p.x != start.x || p.y != start.y) blocked.push_back(p);
        c.branches.push_back(Trace(skeleton, start, blocked, reach));
      }
      if (static_cast<int>(c.branches.size()) != crossing) continue;

      int direction_reach = std::max(2, static_cast<int>(std::lround(kDirectionReach * c.period)));
      if (c.type == MinutiaType::kRidgeEnding) {
        c.body = BranchAngle(c.at, c.branches[0], direction_reach);
      } else {
        // The fork lies opposite the branch that stands most apart from the other two.
        std::array<float, 3> angles;
        for (int i = 0; i < 3; ++i) angles[i] = BranchAngle(c.at, c.branches[i], direction_reach);
        int single = 0;
        float widest = -1;
        for (int i = 0; i < 3; ++i) {
          float apart = std::min(AngleBetween(angles[i], angles[(i + 1) % 3]), AngleBetween(angles[i], angles[(i + 2) % 3]));
          if (apart > widest) {
            widest = apart;
            single = i;
          }
        }
        c.body = angles[single] + kPi;
      }
      // The smoothed orientation field is steadier than a few skeleton pixels; the
      // trace only tells which of its two senses is meant, unless the ridge bends so
      // sharply here that the two disagree.
      float field = in.orientation.angle.at(x, y);
      float sense = AngleBetween(field, c.body) <= kPi / 2 ? field : field + kPi;
      if (AngleBetween(sense, c.body) < kPi / 6) c.body = sense;
      candidates.push_back(std::move(c));
    }
  }
  return candidates;
}

// The candidate whose position is within a pixel or two of `p`, if any.
Candidate* CandidateNear(std::vector<Candidate>& candidates, Point p, MinutiaType type) {
  for (Candidate& c : candidates) {
    if (c.type == type && std::abs(c.at.x - p.x) <= 2 && std::abs(c.at.y - p.y) <= 2) return &c;
  }
  return nullptr;
}

float Distance(Point a, Point b) { return std::hypot(static_cast<float>(a.x - b.x), static_cast<float>(a.y - b.y)); }

void RemoveFalseMinutiae(std::vector<Candidate>& candidates, const SkeletonInputs& in) {
  // Every rule reads the candidates as found, so the order of the rules does not
  // matter; each marks what it finds false.
  std::vector<bool> removed(candidates.size(), false);
  auto mark = [&](const Candidate* c) { if (c) removed[c - candidates.data()] = true; };

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    Candidate& c = candidates[i];
    if (in.distance_inside.at(c.at.x, c.at.y) < kEdgeMargin * c.period) removed[i] = true;
    for (const Branch& branch : c.branches) {
      float length = static_cast<float>(branch.path.size());
      const Point& end = branch.path.back();
      if (branch.end == BranchEnd::kJunction && length <= kSpurLength * c.period) {
        // A spur (ending to junction) or a bridge (junction to junction).
        removed[i] = true;
        mark(CandidateNear(candidates, end, MinutiaType::kBifurcation));
      }
      if (c.type == MinutiaType::kRidgeEnding && branch.end == BranchEnd::kEnding &&
          length <= kFragmentLength * c.period) {
        removed[i] = true;
        mark(CandidateNear(candidates, end, MinutiaType::kRidgeEnding));
      }
    }
  }

  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& a = candidates[i];
    int neighbours = 0;
    for (std::size_t j = 0; j < candidates.size(); ++j) {
      if (i == j) continue;
      const Candidate& b = candidates[j];
      float gap = Distance(a.at, b.at);
      if (gap <= kClusterRadius * a.period) ++neighbours;
      if (j < i || a.type != MinutiaType::kRidgeEnding || b.type != MinutiaType::kRidgeEnding) continue;
      if (gap > kBrokenRidgeGap * a.period) continue;
      // Facing: each lies beyond the other's end, so the line between them continues
      // both ridges (each ridge body points away from the other ending).
      float a_to_b = std::atan2(static_cast<float>(b.at.y - a.at.y), static_cast<float>(b.at.x - a.at.x));
      bool facing = gap < 2 || (AngleBetween(a_to_b, a.body + kPi) < kFacingTolerance &&
                                AngleBetween(a_to_b, b.body) < kFacingTolerance);
      if (facing) {
        removed[i] = true;
        removed[j] = true;
      }
    }
    if (neighbours >= kClusterNeighbours) removed[i] = true;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) candidates[i].removed = removed[i];
}

// The same bifurcation can show as two touching junction pixels; keep the first.
void MergeTouchingJunctions(std::vector<Candidate>& candidates) {
  std::vector<Candidate> kept;
  for (Candidate& c : candidates) {
    bool touches = c.type == MinutiaType::kBifurcation &&
                   std::any_of(kept.begin(), kept.end(), [&](const Candidate& k) {
                     return k.type == MinutiaType::kBifurcation && Distance(k.at, c.at) < 2.5f;
                   });
    if (!touches) kept.push_back(std::move(c));
  }
  candidates = std::move(kept);
}

}  // namespace

std::vector<Minutia> SkeletonMinutiae(const SkeletonInputs& inputs) {
  std::vector<Candidate> candidates = FindCandidates(inputs);
  MergeTouchingJunctions(candidates);
  RemoveFalseMinutiae(candidates, inputs);

  std::vector<Minutia> minutiae;
  for (const Candidate& c : candidates) {
    if (c.removed) continue;
    Minutia m;
    m.x = c.at.x;
    m.y = c.at.y;
    m.type = c.type;
    // ISO points from the minutia along the ridge it ends (for a bifurcation, along
    // the valley it ends, which runs between the fork's two branches); its angles turn
    // counter-clockwise as the image is viewed, against the image's downward rows.
    float iso = -c.body;
    iso = std::fmod(iso, 2 * kPi);
    if (iso < 0) iso += 2 * kPi;
    m.direction = iso;
    float depth = std::min(1.0f, inputs.distance_inside.at(c.at.x, c.at.y) / (kFullQualityDepth * c.period));
    m.quality = static_cast<int>(std::lround(100 * std::clamp(inputs.clarity.at(c.at.x, c.at.y) * depth, 0.0f, 1.0f)));
    minutiae.push_back(m);
  }
  return minutiae;
}

}  // namespace extractor::stages

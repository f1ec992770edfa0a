// From grey levels to a one-pixel skeleton of the ridges: oriented Gabor filtering
// (Hong, Wan & Jain 1998), small-blob cleaning, thinning (Zhang & Suen 1984).
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <utility>

#include "bench/extractor/extractor_stages.h"
#include "engine/geometry.h"

namespace extractor::stages {
namespace {

using engine::geometry::kPi;

// The filter bank: 32 directions (5.6 degrees apart, finer than the field is exact)
// and periods in half-pixel steps.
constexpr int kDirections = 32;
constexpr float kPeriodStep = 0.5f;
// Envelope widths as shares of the local period. Across the ridges about 0.45 of a
// period (Hong et al. give 4 pixels for periods near 9) keeps one ridge and its two
// valleys in view; along them a little more, to bridge pores and short breaks without
// bending sharply curved ridges straight.
constexpr float kSigmaAcrossShare = 0.45f;
constexpr float kSigmaAlongShare = 0.55f;
constexpr float kKernelReachInSigmas = 2.5f;
// Ridge blobs and valley holes smaller than this share of a squared period are noise:
// a real ridge fragment is at least a period or two long and half a period wide.
constexpr float kLeastBlobShare = 0.4f;

struct Kernel {
  int radius = 0;
  std::vector<float> weights;  // (2 radius + 1)^2, row-major
};

Kernel GaborKernel(float theta, float period) {
  float sigma_across = kSigmaAcrossShare * period, sigma_along = kSigmaAlongShare * period;
  Kernel kernel;
  kernel.radius = static_cast<int>(std::ceil(kKernelReachInSigmas * std::max(sigma_across, sigma_along)));
  int side = 2 * kernel.radius + 1;
  kernel.weights.resize(side * side);
  std::vector<float> envelope(side * side);
  float tx = std::cos(theta), ty = std::sin(theta);
  double wave_sum = 0, envelope_sum = 0;
  for (int dy = -kernel.radius; dy <= kernel.radius; ++dy) {
    for (int dx = -kernel.radius; dx <= kernel.radius; ++dx) {
      float along = dx * tx + dy * ty;
      float across = -dx * ty + dy * tx;
      float e = std::exp(-0.5f * (across * across / (sigma_across * sigma_across) +
                                  along * along / (sigma_along * sigma_along)));
      int i = (dy + kernel.radius) * side + dx + kernel.radius;
      envelope[i] = e;
      kernel.weights[i] = e * std::cos(2 * kPi * across / period);
      wave_sum += kernel.weights[i];
      envelope_sum += e;
    }
  }
  // No response to a flat patch, whatever its grey level.
  float offset = static_cast<float>(wave_sum / envelope_sum);
  for (int i = 0; i < side * side; ++i) kernel.weights[i] -= offset * envelope[i];
  return kernel;
}

// Grey levels with the local mean removed and the local deviation set to one, so the
// filter sees pale and dark patches alike.
Grid<float> LocallyNormalised(const Grid<float>& grey, float window) {
  LocalStatistics statistics = LocalMeanAndDeviation(grey, window);
  Grid<float> out(grey.width, grey.height);
  for (std::size_t i = 0; i < grey.values.size(); ++i) {
    out.values[i] = (grey.values[i] - statistics.mean.values[i]) / (statistics.deviation.values[i] + 1.0f);
  }
  return out;
}

// Sets to `replacement` every 8-connected run of `value` smaller than `least` pixels.
void RemoveSmallBlobs(Grid<std::uint8_t>& grid, std::uint8_t value, std::uint8_t replacement, int least) {
  Grid<std::uint8_t> seen(grid.width, grid.height, 0);
  std::vector<std::pair<int, int>> blob;
  for (int y = 0; y < grid.height; ++y) {
    for (int x = 0; x < grid.width; ++x) {
      if (grid.at(x, y) != value || seen.at(x, y)) continue;
      blob.assign(1, {x, y});
      seen.at(x, y) = 1;
      for (std::size_t next = 0; next < blob.size(); ++next) {
        auto [cx, cy] = blob[next];
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            int nx = cx + dx, ny = cy + dy;
            if (grid.contains(nx, ny) && grid.at(nx, ny) == value && !seen.at(nx, ny)) {
              seen.at(nx, ny) = 1;
              blob.push_back({nx, ny});
            }
          }
        }
      }
      if (static_cast<int>(blob.size()) < least) {
        for (auto [bx, by] : blob) grid.at(bx, by) = replacement;
      }
    }
  }
}

std::array<std::uint8_t, 8> Ring(const Grid<std::uint8_t>& grid, int x, int y) {
  std::array<std::uint8_t, 8> ring{};
  for (int i = 0; i < 8; ++i) {
    int nx = x + kRingX[i], ny = y + kRingY[i];
    ring[i] = grid.contains(nx, ny) && grid.at(nx, ny) ? 1 : 0;
  }
  return ring;
}

// A pixel whose removal changes no connection: Yokoi's 8-connectivity number of its
// ring is one (the set neighbours form one group, and some 4-neighbour is clear).
bool IsSimple(const std::array<std::uint8_t, 8>& ring) {
  int connectivity = 0;
  for (int k = 0; k < 8; k += 2) {
    int side = 1 - ring[k], corner = 1 - ring[k + 1], next_side = 1 - ring[(k + 2) % 8];
    connectivity += side - side * corner * next_side;
  }
  return connectivity == 1;
}

}  // namespace

Grid<std::uint8_t> EnhancedRidges(const Grid<float>& grey, const OrientationField& orientation,
                                  const Grid<float>& period, const Grid<std::uint8_t>& mask) {
  std::vector<float> inside;
  for (std::size_t i = 0; i < mask.values.size(); ++i) if (mask.values[i]) inside.push_back(period.values[i]);
  float typical_period = inside.empty() ? 9 : Percentile(inside, 0.5f);
  Grid<float> normalised = LocallyNormalised(grey, typical_period);

  std::map<std::pair<int, int>, Kernel> bank;
  Grid<std::uint8_t> ridges(grey.width, grey.height, 0);
  for (int y = 0; y < grey.height; ++y) {
    for (int x = 0; x < grey.width; ++x) {
      if (!mask.at(x, y)) continue;
      int direction = static_cast<int>(std::lround(orientation.angle.at(x, y) / kPi * kDirections)) % kDirections;
      int period_index = static_cast<int>(std::lround(period.at(x, y) / kPeriodStep));
      auto key = std::make_pair(direction, period_index);
      auto found = bank.find(key);
      if (found == bank.end()) {
        found = bank.emplace(key, GaborKernel(direction * kPi / kDirections, period_index * kPeriodStep)).first;
      }
      const Kernel& kernel = found->second;
      int side = 2 * kernel.radius + 1;
      float response = 0;
      for (int dy = -kernel.radius; dy <= kernel.radius; ++dy) {
        int sy = std::clamp(y + dy, 0, grey.height - 1);
        const float* row = &normalised.values[static_cast<std::size_t>(sy) * grey.width];
        const float* weights = &kernel.weights[(dy + kernel.radius) * side + kernel.radius];
        for (int dx = -kernel.radius; dx <= kernel.radius; ++dx) {
          response += weights[dx] * row[std::clamp(x + dx, 0, grey.width - 1)];
        }
      }
      // The filter peaks on bright lines; ridges are dark.
      ridges.at(x, y) = response < 0 ? 1 : 0;
    }
  }
  int least = static_cast<int>(kLeastBlobShare * typical_period * typical_period);
  RemoveSmallBlobs(ridges, 1, 0, least);
  RemoveSmallBlobs(ridges, 0, 1, least);
  for (std::size_t i = 0; i < ridges.values.size(); ++i) if (!mask.values[i]) ridges.values[i] = 0;
  return ridges;
}

Grid<std::uint8_t> Skeleton(Grid<std::uint8_t> ridges) {
  // Zhang & Suen: two sub-iterations peel the south-east and north-west boundaries in
  // turn, so lines thin towards their middle.
  std::vector<std::size_t> peel;
  for (bool changed = true; changed;) {
    changed = false;
    for (int pass = 0; pass < 2; ++pass) {
      peel.clear();
      for (int y = 0; y < ridges.height; ++y) {
        for (int x = 0; x < ridges.width; ++x) {
          if (!ridges.at(x, y)) continue;
          auto p = Ring(ridges, x, y);  // p[0] = P2 (north), clockwise to p[7] = P9
          int neighbours = 0, transitions = 0;
          for (int i = 0; i < 8; ++i) {
            neighbours += p[i];
            transitions += !p[i] && p[(i + 1) % 8];
          }
          if (neighbours < 2 || neighbours > 6 || transitions != 1) continue;
          bool first = pass == 0 ? !(p[0] && p[2] && p[4]) && !(p[2] && p[4] && p[6])
                                 : !(p[0] && p[2] && p[6]) && !(p[0] && p[4] && p[6]);
          if (first) peel.push_back(static_cast<std::size_t>(y) * ridges.width + x);
        }
      }
      for (std::size_t i : peel) ridges.values[i] = 0;
      changed = changed || !peel.empty();
    }
  }
  // Zhang & Suen leave steps two pixels thick where a line turns a corner; removing
  // every simple pixel that is not a line's end leaves lines exactly one pixel wide,
  // which the crossing number needs.
  for (bool changed = true; changed;) {
    changed = false;
    for (int y = 0; y < ridges.height; ++y) {
      for (int x = 0; x < ridges.width; ++x) {
        if (!ridges.at(x, y)) continue;
        auto ring = Ring(ridges, x, y);
        int neighbours = 0;
        for (std::uint8_t r : ring) neighbours += r;
        if (neighbours >= 2 && IsSimple(ring)) {
          ridges.at(x, y) = 0;
          changed = true;
        }
      }
    }
  }
  return ridges;
}

}  // namespace extractor::stages

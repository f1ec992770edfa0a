#pragma once
// The extractor's stages (minutiae_extractor.h), private to bench/extractor/. Each is
// a free function with its inputs and outputs in its signature, so it can be tested
// and looked at alone: segmentation, orientation, ridge period, enhancement and
// thinning (ridge_image.cc), then minutiae on the skeleton (skeleton_minutiae.cc).
// Directions inside the stages are in image coordinates (x right, y down); only the
// last step turns them into the ISO convention.
#include <cstdint>
#include <vector>

#include "bench/extractor/minutiae_extractor.h"

namespace extractor::stages {

template <typename T>
struct Grid {
  int width = 0;
  int height = 0;
  std::vector<T> values;

  Grid() = default;
  Grid(int w, int h, T fill = T{}) : width(w), height(h), values(static_cast<std::size_t>(w) * h, fill) {}
  T& at(int x, int y) { return values[static_cast<std::size_t>(y) * width + x]; }
  const T& at(int x, int y) const { return values[static_cast<std::size_t>(y) * width + x]; }
  bool contains(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
};

// Lengths that follow the ridge period, in pixels at the image's resolution.
struct Scale {
  float period = 9;  // the expected ridge period, where the print gives none
  float min_period = 5;
  float max_period = 16;
};
Scale ScaleForResolution(double pixels_per_cm);

Grid<float> GaussianBlur(const Grid<float>& plane, float sigma);

// The grey level's local mean and its deviation about that mean, both over a Gaussian
// window of `window` pixels.
struct LocalStatistics {
  Grid<float> mean;
  Grid<float> deviation;
};
LocalStatistics LocalMeanAndDeviation(const Grid<float>& grey, float window);

// The value below which `share` (0..1) of `values` lie; 0 for none.
float Percentile(std::vector<float> values, float share);

// The eight neighbours in ring order, starting north, clockwise as the image is viewed.
inline constexpr int kRingX[8] = {0, 1, 1, 1, 0, -1, -1, -1};
inline constexpr int kRingY[8] = {-1, -1, 0, 1, 1, 1, 0, -1};

// Foreground (1) where the grey level varies as ridges make it vary: one region,
// without holes, smoothed at the scale of a few ridge periods.
Grid<std::uint8_t> ForegroundMask(const Grid<float>& grey, const Scale& scale);

// Distance of each pixel to the nearest background pixel or the image's edge.
Grid<float> DistanceInside(const Grid<std::uint8_t>& mask);

struct OrientationField {
  Grid<float> angle;      // ridge direction in [0, pi), image coordinates
  Grid<float> coherence;  // 0 (no direction) .. 1 (parallel ridges)
};
OrientationField RidgeOrientation(const Grid<float>& grey, const Scale& scale);

// Local ridge period in pixels at every pixel, from the grey profile across the
// ridges, filled in from the neighbours (and at last the scale's default) where the
// profile shows none.
Grid<float> RidgePeriod(const Grid<float>& grey, const OrientationField& orientation,
                        const Grid<std::uint8_t>& mask, const Scale& scale);

// Ridges (1) and valleys (0) inside the mask after oriented Gabor filtering; outside
// the mask everything is valley.
Grid<std::uint8_t> EnhancedRidges(const Grid<float>& grey, const OrientationField& orientation,
                                  const Grid<float>& period, const Grid<std::uint8_t>& mask);

// The ridges thinned to 8-connected lines one pixel wide, with their topology kept.
Grid<std::uint8_t> Skeleton(Grid<std::uint8_t> ridges);

// Clarity of the ridges around a pixel, 0..1, from orientation coherence and contrast.
Grid<float> RidgeClarity(const Grid<float>& grey, const OrientationField& orientation,
                         const Grid<std::uint8_t>& mask, const Scale& scale);

struct SkeletonInputs {
  const Grid<std::uint8_t>& skeleton;
  const Grid<float>& distance_inside;
  const OrientationField& orientation;
  const Grid<float>& period;
  const Grid<float>& clarity;
};
// Minutiae on the skeleton after the false ones are removed, directions in the ISO
// convention.
std::vector<Minutia> SkeletonMinutiae(const SkeletonInputs& inputs);

}  // namespace extractor::stages

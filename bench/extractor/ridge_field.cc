// The print's region, its ridge orientation and its ridge period: the fields the
// enhancement is tuned by (Hong, Wan & Jain 1998; Bazen & Gerez 2002).
#include <algorithm>
#include <cmath>
#include <utility>

#include "bench/extractor/extractor_stages.h"
#include "engine/geometry.h"

namespace extractor::stages {
namespace {

using engine::geometry::kPi;

// Ridge periods at 500 dpi (197 px/cm): about 9 pixels in most prints, rarely below 5
// or above 15 (children's fingers and dry skin at the two ends).
constexpr double kReferencePixelsPerCm = 197;
constexpr float kReferencePeriod = 9;
constexpr float kReferenceMinPeriod = 5;
constexpr float kReferenceMaxPeriod = 15;

// A pixel is foreground where the ridges' local deviation exceeds this share of the
// image's high (95th percentile) one: ridges swing the grey level across most of its
// range, the sensor's empty surface barely moves it. A fifth keeps the pale ridges at
// the sides of the capacitive prints, which a third cut off. The floor keeps a blank
// or nearly blank image empty.
constexpr float kForegroundShareOfContrast = 0.2f;
constexpr float kLeastForegroundDeviation = 4;  // grey levels

template <typename T>
T Clamped(const Grid<T>& grid, int x, int y) {
  return grid.at(std::clamp(x, 0, grid.width - 1), std::clamp(y, 0, grid.height - 1));
}

float Bilinear(const Grid<float>& grid, float x, float y) {
  int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  float fx = x - x0, fy = y - y0;
  float top = Clamped(grid, x0, y0) * (1 - fx) + Clamped(grid, x0 + 1, y0) * fx;
  float bottom = Clamped(grid, x0, y0 + 1) * (1 - fx) + Clamped(grid, x0 + 1, y0 + 1) * fx;
  return top * (1 - fy) + bottom * fy;
}

// The 8-connected components of the pixels equal to `value`, as a label per pixel
// (0 for the other pixels) and the size of each label (index 0 unused).
std::pair<Grid<int>, std::vector<int>> Components(const Grid<std::uint8_t>& grid, std::uint8_t value) {
  Grid<int> labels(grid.width, grid.height, 0);
  std::vector<int> sizes{0};
  std::vector<std::pair<int, int>> stack;
  for (int y = 0; y < grid.height; ++y) {
    for (int x = 0; x < grid.width; ++x) {
      if (grid.at(x, y) != value || labels.at(x, y) != 0) continue;
      int label = static_cast<int>(sizes.size());
      sizes.push_back(0);
      stack.assign(1, {x, y});
      labels.at(x, y) = label;
      while (!stack.empty()) {
        auto [cx, cy] = stack.back();
        stack.pop_back();
        ++sizes[label];
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            int nx = cx + dx, ny = cy + dy;
            if (grid.contains(nx, ny) && grid.at(nx, ny) == value && labels.at(nx, ny) == 0) {
              labels.at(nx, ny) = label;
              stack.push_back({nx, ny});
            }
          }
        }
      }
    }
  }
  return {std::move(labels), std::move(sizes)};
}

}  // namespace

Scale ScaleForResolution(double pixels_per_cm) {
  float factor = static_cast<float>(pixels_per_cm / kReferencePixelsPerCm);
  return Scale{kReferencePeriod * factor, kReferenceMinPeriod * factor, kReferenceMaxPeriod * factor};
}

Grid<float> GaussianBlur(const Grid<float>& plane, float sigma) {
  int radius = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
  std::vector<float> kernel(2 * radius + 1);
  float sum = 0;
  for (int i = -radius; i <= radius; ++i) sum += kernel[i + radius] = std::exp(-0.5f * i * i / (sigma * sigma));
  for (float& k : kernel) k /= sum;

  Grid<float> across(plane.width, plane.height);
  for (int y = 0; y < plane.height; ++y) {
    for (int x = 0; x < plane.width; ++x) {
      float total = 0;
      for (int i = -radius; i <= radius; ++i) total += kernel[i + radius] * Clamped(plane, x + i, y);
      across.at(x, y) = total;
    }
  }
  Grid<float> out(plane.width, plane.height);
  for (int y = 0; y < plane.height; ++y) {
    for (int x = 0; x < plane.width; ++x) {
      float total = 0;
      for (int i = -radius; i <= radius; ++i) total += kernel[i + radius] * Clamped(across, x, y + i);
      out.at(x, y) = total;
    }
  }
  return out;
}

float Percentile(std::vector<float> values, float share) {
  if (values.empty()) return 0;
  auto nth = values.begin() + static_cast<std::ptrdiff_t>(share * (values.size() - 1));
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

LocalStatistics LocalMeanAndDeviation(const Grid<float>& grey, float window) {
  LocalStatistics statistics{GaussianBlur(grey, window), Grid<float>(grey.width, grey.height)};
  for (std::size_t i = 0; i < grey.values.size(); ++i) {
    float d = grey.values[i] - statistics.mean.values[i];
    statistics.deviation.values[i] = d * d;
  }
  statistics.deviation = GaussianBlur(statistics.deviation, window);
  for (float& v : statistics.deviation.values) v = std::sqrt(v);
  return statistics;
}

Grid<std::uint8_t> ForegroundMask(const Grid<float>& grey, const Scale& scale) {
  // The deviation of the ridges alone: the grey level less its mean over half a
  // period, which removes the step at the print's border (it would otherwise count as
  // contrast a window's width beyond the print) but keeps the ridges.
  Grid<float> deviation = LocalMeanAndDeviation(grey, scale.period / 2).deviation;
  float threshold = std::max(kLeastForegroundDeviation,
                             kForegroundShareOfContrast * Percentile(deviation.values, 0.95f));

  // Opening and closing at once: the thresholded map blurred over about two ridge
  // periods and cut at one half drops specks and fills gaps smaller than that.
  Grid<float> raw(grey.width, grey.height);
  for (std::size_t i = 0; i < raw.values.size(); ++i) raw.values[i] = deviation.values[i] > threshold ? 1.0f : 0.0f;
  Grid<float> smooth = GaussianBlur(raw, scale.period);
  Grid<std::uint8_t> mask(grey.width, grey.height);
  for (std::size_t i = 0; i < mask.values.size(); ++i) mask.values[i] = smooth.values[i] > 0.5f ? 1 : 0;

  // One print: the largest region, with the holes inside it filled.
  auto [labels, sizes] = Components(mask, 1);
  int largest = 0;
  for (int label = 1; label < static_cast<int>(sizes.size()); ++label) {
    if (largest == 0 || sizes[label] > sizes[largest]) largest = label;
  }
  for (std::size_t i = 0; i < mask.values.size(); ++i) mask.values[i] = largest != 0 && labels.values[i] == largest;
  auto [holes, hole_sizes] = Components(mask, 0);
  std::vector<bool> reaches_edge(hole_sizes.size(), false);
  for (int x = 0; x < mask.width; ++x) {
    reaches_edge[holes.at(x, 0)] = true;
    reaches_edge[holes.at(x, mask.height - 1)] = true;
  }
  for (int y = 0; y < mask.height; ++y) {
    reaches_edge[holes.at(0, y)] = true;
    reaches_edge[holes.at(mask.width - 1, y)] = true;
  }
  for (std::size_t i = 0; i < mask.values.size(); ++i) {
    if (holes.values[i] != 0 && !reaches_edge[holes.values[i]]) mask.values[i] = 1;
  }
  return mask;
}

Grid<float> DistanceInside(const Grid<std::uint8_t>& mask) {
  // Two-pass chamfer distance (steps 1 and sqrt 2); outside the image counts as
  // background, so a print that fills the frame ends at the frame.
  constexpr float kDiagonal = 1.41421356f;
  Grid<float> distance(mask.width, mask.height);
  auto get = [&](int x, int y) { return distance.contains(x, y) ? distance.at(x, y) : 0.0f; };
  for (int y = 0; y < mask.height; ++y) {
    for (int x = 0; x < mask.width; ++x) {
      if (!mask.at(x, y)) continue;
      distance.at(x, y) = std::min({get(x - 1, y) + 1, get(x, y - 1) + 1, get(x - 1, y - 1) + kDiagonal,
                                    get(x + 1, y - 1) + kDiagonal});
    }
  }
  for (int y = mask.height - 1; y >= 0; --y) {
    for (int x = mask.width - 1; x >= 0; --x) {
      if (!mask.at(x, y)) continue;
      distance.at(x, y) = std::min({distance.at(x, y), get(x + 1, y) + 1, get(x, y + 1) + 1,
                                    get(x + 1, y + 1) + kDiagonal, get(x - 1, y + 1) + kDiagonal});
    }
  }
  return distance;
}

OrientationField RidgeOrientation(const Grid<float>& grey, const Scale& scale) {
  Grid<float> smooth = GaussianBlur(grey, 1.0f);
  Grid<float> gxx(grey.width, grey.height), gyy(grey.width, grey.height), gxy(grey.width, grey.height);
  for (int y = 0; y < grey.height; ++y) {
    for (int x = 0; x < grey.width; ++x) {
      auto p = [&](int dx, int dy) { return Clamped(smooth, x + dx, y + dy); };
      float gx = (p(1, -1) + 2 * p(1, 0) + p(1, 1)) - (p(-1, -1) + 2 * p(-1, 0) + p(-1, 1));
      float gy = (p(-1, 1) + 2 * p(0, 1) + p(1, 1)) - (p(-1, -1) + 2 * p(0, -1) + p(1, -1));
      gxx.at(x, y) = gx * gx;
      gyy.at(x, y) = gy * gy;
      gxy.at(x, y) = gx * gy;
    }
  }
  // Least squares over a window of about two ridge periods (Bazen & Gerez): the
  // doubled gradient angle is averaged, so opposite gradients on the two flanks of a
  // ridge reinforce instead of cancelling.
  float window = 0.8f * scale.period;
  gxx = GaussianBlur(gxx, window);
  gyy = GaussianBlur(gyy, window);
  gxy = GaussianBlur(gxy, window);

  OrientationField field{Grid<float>(grey.width, grey.height), Grid<float>(grey.width, grey.height)};
  Grid<float> cos2(grey.width, grey.height), sin2(grey.width, grey.height);
  for (std::size_t i = 0; i < gxx.values.size(); ++i) {
    float difference = gxx.values[i] - gyy.values[i];
    float twice_cross = 2 * gxy.values[i];
    float energy = gxx.values[i] + gyy.values[i];
    float strength = std::sqrt(difference * difference + twice_cross * twice_cross);
    field.coherence.values[i] = energy > 1e-6f ? strength / energy : 0;
    // The ridge runs across the gradient: its doubled angle is the gradient's plus pi.
    cos2.values[i] = -difference;
    sin2.values[i] = -twice_cross;
  }
  // A second, wider averaging of the doubled angles, weighted by their strength,
  // carries the direction over scars and smudges from the clear ridges around them.
  cos2 = GaussianBlur(cos2, scale.period);
  sin2 = GaussianBlur(sin2, scale.period);
  for (std::size_t i = 0; i < cos2.values.size(); ++i) {
    float angle = 0.5f * std::atan2(sin2.values[i], cos2.values[i]);
    field.angle.values[i] = angle < 0 ? angle + kPi : angle;
  }
  return field;
}

Grid<float> RidgePeriod(const Grid<float>& grey, const OrientationField& orientation,
                        const Grid<std::uint8_t>& mask, const Scale& scale) {
  // Blocks of about one and a half periods; each reads a window four periods across
  // the ridges and one and a half along them (the x-signature of Hong et al.).
  int step = std::max(4, static_cast<int>(std::lround(1.5f * scale.period)));
  int across = static_cast<int>(std::lround(4 * scale.period));
  int along = static_cast<int>(std::lround(1.5f * scale.period));
  int columns = (grey.width + step - 1) / step, rows = (grey.height + step - 1) / step;
  Grid<float> blocks(columns, rows, 0);  // 0: no estimate yet

  std::vector<float> signature(across);
  for (int by = 0; by < rows; ++by) {
    for (int bx = 0; bx < columns; ++bx) {
      int cx = std::min(bx * step + step / 2, grey.width - 1), cy = std::min(by * step + step / 2, grey.height - 1);
      if (!mask.at(cx, cy)) continue;
      float theta = orientation.angle.at(cx, cy);
      float tx = std::cos(theta), ty = std::sin(theta), nx = -ty, ny = tx;
      for (int k = 0; k < across; ++k) {
        float u = k - across / 2.0f;
        float total = 0;
        for (int v = -along / 2; v <= along / 2; ++v) total += Bilinear(grey, cx + u * nx + v * tx, cy + u * ny + v * ty);
        signature[k] = total;
      }
      std::vector<float> smoothed(across);
      for (int k = 0; k < across; ++k) {
        smoothed[k] = (2 * signature[k] + signature[std::max(0, k - 1)] + signature[std::min(across - 1, k + 1)]) / 4;
      }
      // Spacing of the extremes: minima are ridges, maxima valleys; both count.
      std::vector<int> minima, maxima;
      for (int k = 1; k + 1 < across; ++k) {
        if (smoothed[k] < smoothed[k - 1] && smoothed[k] <= smoothed[k + 1]) minima.push_back(k);
        if (smoothed[k] > smoothed[k - 1] && smoothed[k] >= smoothed[k + 1]) maxima.push_back(k);
      }
      float total_span = 0;
      int gaps = 0;
      for (const std::vector<int>* extremes : {&minima, &maxima}) {
        if (extremes->size() < 2) continue;
        total_span += static_cast<float>(extremes->back() - extremes->front());
        gaps += static_cast<int>(extremes->size()) - 1;
      }
      if (gaps < 2) continue;
      float period = total_span / gaps;
      if (period >= scale.min_period && period <= scale.max_period) blocks.at(bx, by) = period;
    }
  }

  // Blocks without an estimate take the mean of their estimated neighbours, ring by
  // ring; a print with no estimate at all takes the default period.
  std::vector<float> known;
  for (float p : blocks.values) if (p > 0) known.push_back(p);
  float fallback = known.empty() ? scale.period : Percentile(known, 0.5f);
  for (bool changed = true; changed;) {
    changed = false;
    Grid<float> next = blocks;
    for (int by = 0; by < rows; ++by) {
      for (int bx = 0; bx < columns; ++bx) {
        if (blocks.at(bx, by) > 0) continue;
        float total = 0;
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy) {
          for (int dx = -1; dx <= 1; ++dx) {
            if (blocks.contains(bx + dx, by + dy) && blocks.at(bx + dx, by + dy) > 0) {
              total += blocks.at(bx + dx, by + dy);
              ++count;
            }
          }
        }
        if (count > 0) {
          next.at(bx, by) = total / count;
          changed = true;
        }
      }
    }
    blocks = std::move(next);
  }
  for (float& p : blocks.values) if (p <= 0) p = fallback;
  blocks = GaussianBlur(blocks, 1.0f);

  Grid<float> period(grey.width, grey.height);
  for (int y = 0; y < grey.height; ++y) {
    for (int x = 0; x < grey.width; ++x) {
      period.at(x, y) = Bilinear(blocks, (x - step / 2.0f) / step, (y - step / 2.0f) / step);
    }
  }
  return period;
}

Grid<float> RidgeClarity(const Grid<float>& grey, const OrientationField& orientation,
                         const Grid<std::uint8_t>& mask, const Scale& scale) {
  Grid<float> deviation = LocalMeanAndDeviation(grey, scale.period).deviation;
  std::vector<float> inside;
  for (std::size_t i = 0; i < mask.values.size(); ++i) if (mask.values[i]) inside.push_back(deviation.values[i]);
  // Contrast counts against the print's own typical contrast, so a pale but clean
  // print is not marked down everywhere.
  float typical = std::max(1.0f, Percentile(inside, 0.5f));
  Grid<float> coherence = GaussianBlur(orientation.coherence, scale.period);
  Grid<float> clarity(grey.width, grey.height);
  for (std::size_t i = 0; i < clarity.values.size(); ++i) {
    float contrast = std::min(1.0f, deviation.values[i] / typical);
    clarity.values[i] = mask.values[i] ? coherence.values[i] * contrast : 0;
  }
  return clarity;
}

}  // namespace extractor::stages

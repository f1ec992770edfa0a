#pragma once
// Plane geometry shared by the matcher, the gallery's index, the database file's view
// coding and the synthetic fingers: angles and their wrapping, square cells and their
// centres, bounding boxes. Angles are radians, counter-clockwise.
#include <algorithm>
#include <cmath>
#include <numbers>

namespace engine::geometry {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2 * kPi;

// An angle in [0, 2 pi) from any finite one (fmod is exact, so this is the angle
// itself for one already in range).
template <typename T>
T WrapAngle(T angle) {
  constexpr T kTurn = 2 * std::numbers::pi_v<T>;
  T wrapped = std::fmod(angle, kTurn);
  if (wrapped < 0) wrapped += kTurn;
  // A tiny negative angle rounds up to a whole turn when the turn is added.
  return wrapped >= kTurn ? T{0} : wrapped;
}

// Difference a - b in [-pi, pi), for angles within a few turns of each other.
inline float AngleDifference(float a, float b) {
  float d = a - b;
  while (d < -kPi) d += kTwoPi;
  while (d >= kPi) d -= kTwoPi;
  return d;
}

// The centre of cell `index` of `cells` cells of size `cell` laid across a span that
// is centred on 0 (a descriptor's square around its minutia).
constexpr float CentredCellCentre(int index, int cells, float cell) { return (index + 0.5f - cells / 2.0f) * cell; }

// The centre of cell `index` of a grid whose first cell starts at `origin`.
constexpr float CellCentre(float origin, int index, float cell) { return origin + (index + 0.5f) * cell; }

struct Box {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The smallest box holding every point (anything with x and y); the empty box at the
// origin for no points.
template <typename Points>
Box BoundingBox(const Points& points) {
  auto it = std::begin(points);
  if (it == std::end(points)) return {};
  Box box{it->x, it->y, it->x, it->y};
  for (; it != std::end(points); ++it) {
    box.x0 = std::min(box.x0, it->x), box.x1 = std::max(box.x1, it->x);
    box.y0 = std::min(box.y0, it->y), box.y1 = std::max(box.y1, it->y);
  }
  return box;
}

}  // namespace engine::geometry

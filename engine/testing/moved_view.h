#pragma once
// Test support: a view moved rigidly, as a finger placed again turned and shifted.
#include <cmath>
#include <numbers>

#include "engine/finger_record.h"

namespace engine::testing_support {

// The same print turned counter-clockwise (as viewed) by `degrees` about (cx, cy),
// then shifted by (dx, dy); positions in mm.
inline FingerView Moved(const FingerView& view, float degrees, float cx, float cy, float dx, float dy) {
  constexpr float kPi = std::numbers::pi_v<float>;
  const float a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a);
  FingerView moved = view;
  for (Minutia& m : moved.minutiae) {
    const float x = m.x_mm - cx, y_up = -(m.y_mm - cy);
    m.x_mm = cx + x * c - y_up * s + dx;
    m.y_mm = cy - (x * s + y_up * c) + dy;
    m.angle_rad = std::fmod(m.angle_rad + a + 4 * kPi, 2 * kPi);
  }
  return moved;
}

}  // namespace engine::testing_support

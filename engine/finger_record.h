#pragma once
// A finger minutiae record as the engine sees it, whatever standard format it came
// in: coordinates normalised to millimetres by the record's resolution, so templates
// from sensors of other resolutions compare directly.
#include <cstdint>
#include <vector>

namespace engine {

struct Minutia {
  float x_mm = 0;       // from the left edge of the image
  float y_mm = 0;       // from the top edge, growing downward
  float angle_rad = 0;  // [0, 2*pi), counter-clockwise as the image is viewed (ISO/ANSI convention)
  std::uint8_t type = 0;     // 0 other/unknown, 1 ridge ending, 2 bifurcation
  std::uint8_t quality = 0;  // 0..100; 0 where the extractor gives none
};

struct FingerView {
  float width_mm = 0;
  float height_mm = 0;
  std::uint8_t finger_position = 0;
  std::uint8_t view_number = 0;
  std::uint8_t impression_type = 0;
  std::uint8_t finger_quality = 0;
  std::vector<Minutia> minutiae;
};

// One record may hold several views; all of them are enrolled under one user ID.
struct FingerRecord {
  std::vector<FingerView> views;
};

}  // namespace engine

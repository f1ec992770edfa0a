#pragma once
// Synthetic finger views for benchmarks: a population of made-up fingers, each with
// as many impressions as wanted, shaped like the real dev records (minutiae counts,
// spacing, ridge-flow-consistent directions, sensor window sizes, ISO quantisation).
// Everything is a pure function of its seeds, so two runs (or two threads) building the
// same finger or impression get the same result. See docs/synthetic-templates.md.
//
// Thread-safety: all functions are pure; call them from any thread.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/finger_record.h"

namespace bench {

// A capture device shape: the window of the image in millimetres and its grid.
struct SensorShape {
  std::string_view name;
  float width_mm;
  float height_mm;
  float pixels_per_mm;
};
// The six sensors of the dev sets (image sizes and resolutions from their records).
const std::vector<SensorShape>& DevSensorShapes();

// One made-up finger: its whole pad's minutiae in the finger's own frame (millimetres,
// origin at the pad centre, y growing upward, angles counter-clockwise from +x), plus
// what an impression needs to know about it.
struct SyntheticFinger {
  std::uint64_t seed = 0;  // the finger's own seed; impressions mix it with theirs
  std::vector<engine::Minutia> minutiae;
  float pad_half_width_mm = 0;
  float pad_half_height_mm = 0;
  std::uint32_t sensor = 0;  // index into DevSensorShapes(); all impressions use it
  enum class Pattern : std::uint8_t { kArch, kLeftLoop, kRightLoop, kWhorl };
  Pattern pattern = Pattern::kArch;
  // Singular points of the ridge-flow model (finger frame); arches have none.
  std::vector<std::pair<float, float>> cores;
  std::vector<std::pair<float, float>> deltas;
  // Slow waves added to the model's orientation so no two fingers flow alike:
  // {amplitude_rad, kx, ky, phase} per wave.
  std::vector<std::array<float, 4>> flow_waves;
  // Ridge orientation (modulo pi) at a point of the finger frame.
  float RidgeOrientation(float x_mm, float y_mm) const;
};

SyntheticFinger MakeSyntheticFinger(std::uint64_t finger_seed);

// How far one impression departs from the finger. The defaults give impressions of the
// difficulty of the easier dev sets; scale them up for the harder ones.
struct ImpressionNoise {
  float rotation_sd_rad = 0.17f;     // about 10 degrees, clamped to 3 standard deviations
  float shift_sd_mm = 2.0f;          // pad centre against the window centre
  float distortion_mm = 0.25f;       // peak of the smooth non-linear displacement
  float missing_min = 0.08f;         // share of captured minutiae the extractor misses,
  float missing_max = 0.25f;         //   drawn per impression in [min, max]
  float spurious_min = 0.05f;        // spurious minutiae as a share of the kept ones
  float spurious_max = 0.20f;
  float position_sd_mm = 0.06f;
  float angle_sd_rad = 0.10f;        // about 6 degrees
  float contact_min = 0.75f;         // share of the pad's half-axes in contact
  bool keep_types = false;           // false: every type 0, as the dev records have
};

// One impression (an extractor's view) of the finger, in image coordinates as a decoded
// record gives them: millimetres from the top-left corner, y downward, ISO angles
// quantised to 256 steps, positions to the sensor's pixel grid.
engine::FingerView MakeSyntheticImpression(const SyntheticFinger& finger,
                                           std::uint64_t impression_seed,
                                           const ImpressionNoise& noise = {});

// Shorthand for a background population: impression `impression` of finger `finger`,
// where `population` selects an independent population.
engine::FingerView SyntheticView(std::uint64_t population, std::uint32_t finger,
                                 std::uint32_t impression, const ImpressionNoise& noise = {});

// An impression of the finger as a client would send it: an ISO 19794-2:2005 record at
// its sensor's resolution, as FIR text.
std::string SyntheticFirText(const SyntheticFinger& finger, std::uint64_t impression_seed);

}  // namespace bench

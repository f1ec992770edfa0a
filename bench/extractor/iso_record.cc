/*
 * Turns extracted minutiae into a single-view ISO record, fitting each value to its stored field,
 * and passes it through the engine's two encoders.
 */
#include "bench/extractor/iso_record.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/fir_text.h"

namespace extractor {

std::string MinutiaeFirText(std::span<const Minutia> minutiae, const engine::RecordView& frame, bool with_qualities) {
  engine::RecordView view;
  view.width = frame.width;
  view.height = frame.height;
  view.x_resolution = frame.x_resolution;
  view.y_resolution = frame.y_resolution;
  int quality_sum = 0;
  for (const Minutia& m : minutiae) {
    engine::RecordMinutia out;
    out.x = static_cast<std::uint16_t>(std::clamp(m.x, 0, 0x3FFF));
    out.y = static_cast<std::uint16_t>(std::clamp(m.y, 0, 0x3FFF));
    // A full turn is 256 steps, so pi/2 becomes 64. A direction just below 2 pi can round up to
    // 256, which the mask wraps to 0.
    out.angle = static_cast<std::uint8_t>(std::lround(m.direction * 256 / (2 * std::numbers::pi)) & 0xFF);
    out.type = m.type == MinutiaType::kRidgeEnding ? 1 : 2;
    out.quality = with_qualities ? static_cast<std::uint8_t>(std::clamp(m.quality, 0, 100)) : 0;
    quality_sum += out.quality;
    view.minutiae.push_back(out);
  }
  // Avoids dividing by zero when there are no minutiae. Qualities 90, 41 and 0 sum to 131, and
  // 43.67 rounds to 44.
  if (!minutiae.empty()) {
    view.finger_quality = static_cast<std::uint8_t>(std::lround(static_cast<double>(quality_sum) / minutiae.size()));
  }
  engine::MinutiaeRecord record;
  record.format = engine::RecordFormat::kIso2005;
  record.views.push_back(std::move(view));
  return engine::EncodeFirText(engine::EncodeIso2005Record(record));
}

}  // namespace extractor

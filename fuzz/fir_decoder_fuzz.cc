// Feeds arbitrary bytes to the FIR decoder twice: as FIR text (8-bit, and UTF-16 when
// the length allows), and as a raw record behind base64url text. Beyond not crashing,
// it checks what every accepted record promises: normalised values in range, the
// same verdict from the text and the record paths, and an ISO 2005 re-encoding that
// decodes to the same minutiae.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "engine/fir_text.h"
#include "engine/minutiae_record.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

void CheckNormalised(const engine::FingerRecord& record) {
  Require(!record.views.empty());
  for (const engine::FingerView& view : record.views) {
    Require(!view.minutiae.empty());
    Require(view.width_mm > 0 && view.height_mm > 0);
    Require(view.finger_quality <= 100);
    for (const engine::Minutia& m : view.minutiae) {
      Require(m.x_mm >= 0 && m.x_mm <= view.width_mm);
      Require(m.y_mm >= 0 && m.y_mm <= view.height_mm);
      Require(m.angle_rad >= 0 && m.angle_rad < 2 * std::numbers::pi_v<float>);
      Require(m.type <= 2 && m.quality <= 100);
    }
  }
}

void CheckRecord(std::string_view bytes) {
  const std::optional<engine::MinutiaeRecord> parsed = engine::ParseMinutiaeRecord(bytes);
  const std::optional<engine::FingerRecord> decoded = engine::DecodeFirText(engine::EncodeFirText(bytes));
  Require(parsed.has_value() == decoded.has_value());
  if (!decoded) return;
  CheckNormalised(*decoded);
  std::string iso;
  try {
    iso = engine::EncodeIso2005Record(*parsed);
  } catch (const base::Error&) {
    return;  // not every record fits the 2005 layout (views of different images)
  }
  const std::optional<engine::MinutiaeRecord> again = engine::ParseMinutiaeRecord(iso);
  Require(again.has_value() && again->views.size() == parsed->views.size());
  for (std::size_t v = 0; v < parsed->views.size(); ++v) {
    Require(again->views[v].minutiae.size() == parsed->views[v].minutiae.size());
    for (std::size_t i = 0; i < parsed->views[v].minutiae.size(); ++i) {
      Require(again->views[v].minutiae[i].x == parsed->views[v].minutiae[i].x);
      Require(again->views[v].minutiae[i].y == parsed->views[v].minutiae[i].y);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto record = engine::DecodeFirText(bytes)) CheckNormalised(*record);
  if (size % 2 == 0) {
    std::u16string wide(size / 2, u'\0');
    std::memcpy(wide.data(), data, size);
    if (const auto record = engine::DecodeFirText(std::u16string_view(wide))) CheckNormalised(*record);
  }
  CheckRecord(bytes);
  return 0;
}

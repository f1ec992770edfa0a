#pragma once
// The stored form of one view's minutiae, as the database file keeps it (see
// docs/database-format.md). Coordinates are kept to 0.01 mm and angles to 1/65536 of
// a turn, finer than any sensor's pixel; decoding an encoded view and encoding it
// again gives the same bytes.
//
// Thread-safety: pure functions.
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>

#include "engine/finger_record.h"

namespace engine {

std::string EncodeViewBlob(const FingerView& view);

// The blob's units, and the values a decoded blob holds for them: positions in 0.01 mm
// (saturating, negative and NaN as 0), angles in 1/65536 of a turn. Whoever keeps
// views in these units (the gallery does) rebuilds them exactly as a decode would.
// The decoders are inline: a search unpacks every candidate's minutiae with them.
inline constexpr float kBlobUnitsPerMm = 100.0f;
inline constexpr double kBlobAngleUnitsPerTurn = 65536.0;
std::uint16_t MmToBlobUnits(float mm);
inline float BlobUnitsToMm(std::uint16_t units) { return units / kBlobUnitsPerMm; }
std::uint16_t RadiansToBlobUnits(float radians);
inline float BlobUnitsToRadians(std::uint16_t units) {
  return static_cast<float>(units * (2 * std::numbers::pi / kBlobAngleUnitsPerTurn));
}
// Whether the bytes are a view blob of a known version (every such blob decodes).
bool IsViewBlob(std::string_view blob);
// Nothing when the bytes are not a view blob of a known version.
std::optional<FingerView> DecodeViewBlob(std::string_view blob);
// The part of a valid blob that holds the minutiae (count and list): two views are
// the same template exactly when these bytes are equal.
std::string_view ViewBlobMinutiae(std::string_view blob);
// A 64-bit digest of those bytes (FNV-1a), the same in every build: files keep it
// beside what they derived from a view, to tell whose it is.
std::uint64_t ViewBlobMinutiaeDigest(std::string_view blob);

}  // namespace engine

/*
 * Converts a finger view to a compact binary blob and back. Encoding turns millimetres and radians
 * into 16-bit units, saturating or wrapping what does not fit, and writes a fixed header followed
 * by equal-sized minutiae. Decoding first has IsViewBlob check version and length, and the
 * unchecked byte readers rely on that. The minutiae can also be viewed or digested in place,
 * without decoding.
 */
#include "engine/view_blob.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "engine/geometry.h"

namespace engine {
namespace {

// Version 1 of the blob (docs/database-format.md).
constexpr std::uint8_t kBlobVersion = 1;
// The minutia count sits in the last two header bytes, at offset 10; the encoder, the decoder and
// ViewBlobMinutiae depend on that place.
constexpr std::size_t kBlobHeaderSize = 12;
constexpr std::size_t kBlobMinutiaSize = 8;

// Writes a little-endian 16-bit value at `at`; returns the place after it.
char* PutU16(char* at, std::uint16_t value) {
  at[0] = static_cast<char>(value & 0xFF);
  at[1] = static_cast<char>(value >> 8);
  return at + 2;
}

std::uint16_t GetU16(std::string_view bytes, std::size_t at) {
  // Going through uint8_t matters where char is signed: a byte of 0xFF would otherwise widen to -1
  // and spoil the high bits.
  return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8);
}

std::uint8_t GetU8(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint8_t>(bytes[at]);
}

}  // namespace

std::uint16_t MmToBlobUnits(float mm) {
  if (!(mm > 0)) return 0;  // negative and NaN alike
  const float units = std::round(mm * kBlobUnitsPerMm);
  // Saturates before the cast, because converting an out-of-range float to an integer is
  // undefined; infinity ends up at 65535 too.
  return units >= 65535.0f ? 65535 : static_cast<std::uint16_t>(units);
}

std::uint16_t RadiansToBlobUnits(float radians) {
  if (!std::isfinite(radians)) return 0;
  const double turns = geometry::WrapAngle(static_cast<double>(radians)) / (2 * std::numbers::pi);
  const auto units = static_cast<std::int64_t>(std::llround(turns * kBlobAngleUnitsPerTurn));
  // An angle just under a full turn can round up to 65536, which wraps to 0, the same direction.
  return static_cast<std::uint16_t>(units % 65536);
}

std::string EncodeViewBlob(const FingerView& view) {
  // The count field has 16 bits, so minutiae past 65535 are dropped.
  const std::size_t count = std::min<std::size_t>(view.minutiae.size(), 65535);
  std::string blob(kBlobHeaderSize + kBlobMinutiaSize * count, '\0');
  char* at = blob.data();
  *at++ = static_cast<char>(kBlobVersion);
  *at++ = static_cast<char>(view.finger_position);
  *at++ = static_cast<char>(view.view_number);
  *at++ = static_cast<char>(view.impression_type);
  *at++ = static_cast<char>(view.finger_quality);
  *at++ = 0;  // reserved
  at = PutU16(at, MmToBlobUnits(view.width_mm));
  at = PutU16(at, MmToBlobUnits(view.height_mm));
  at = PutU16(at, static_cast<std::uint16_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const Minutia& minutia = view.minutiae[i];
    at = PutU16(at, MmToBlobUnits(minutia.x_mm));
    at = PutU16(at, MmToBlobUnits(minutia.y_mm));
    at = PutU16(at, RadiansToBlobUnits(minutia.angle_rad));
    *at++ = static_cast<char>(minutia.type);
    *at++ = static_cast<char>(minutia.quality);
  }
  return blob;
}

bool IsViewBlob(std::string_view blob) {
  // The size test comes first so that the reads at 0 and 10 stay in bounds. The length must match
  // exactly: a count of 2 needs 12 + 8 * 2 = 28 bytes, and trailing bytes are rejected.
  return blob.size() >= kBlobHeaderSize && GetU8(blob, 0) == kBlobVersion &&
         blob.size() == kBlobHeaderSize + kBlobMinutiaSize * GetU16(blob, 10);
}

std::optional<FingerView> DecodeViewBlob(std::string_view blob) {
  if (!IsViewBlob(blob)) return std::nullopt;
  const std::size_t count = GetU16(blob, 10);
  FingerView view;
  view.finger_position = GetU8(blob, 1);
  view.view_number = GetU8(blob, 2);
  view.impression_type = GetU8(blob, 3);
  view.finger_quality = GetU8(blob, 4);
  view.width_mm = BlobUnitsToMm(GetU16(blob, 6));
  view.height_mm = BlobUnitsToMm(GetU16(blob, 8));
  view.minutiae.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kBlobHeaderSize + kBlobMinutiaSize * i;
    Minutia& minutia = view.minutiae[i];
    minutia.x_mm = BlobUnitsToMm(GetU16(blob, at));
    minutia.y_mm = BlobUnitsToMm(GetU16(blob, at + 2));
    minutia.angle_rad = BlobUnitsToRadians(GetU16(blob, at + 4));
    minutia.type = GetU8(blob, at + 6);
    minutia.quality = GetU8(blob, at + 7);
  }
  return view;
}

std::string_view ViewBlobMinutiae(std::string_view blob) {
  // Starts two bytes before the header's end, so the count is included but finger position,
  // quality and image size are not. The result points into the caller's bytes.
  return blob.size() < kBlobHeaderSize ? std::string_view() : blob.substr(kBlobHeaderSize - 2);
}

// Blobs that differ only in the header fields before the count share a digest. Input shorter than
// a header yields the starting value, and the multiplication wraps modulo 2^64.
std::uint64_t ViewBlobMinutiaeDigest(std::string_view blob) {
  std::uint64_t digest = 0xCBF29CE484222325u;  // FNV-1a's 64-bit offset basis and prime
  for (const char byte : ViewBlobMinutiae(blob)) digest = (digest ^ static_cast<std::uint8_t>(byte)) * 0x100000001B3u;
  return digest;
}

}  // namespace engine

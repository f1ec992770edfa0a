#pragma once
// Standard finger minutiae records as they are stored: ISO/IEC 19794-2:2005,
// ISO/IEC 19794-2:2011 and ANSI INCITS 378-2004, with pixel coordinates and each
// format's own angle unit. The byte layouts, how the formats are told apart and what
// makes a record invalid are written down in docs/fir-format.md.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/finger_record.h"

namespace engine {

// Records above this size are refused, whatever their format says.
inline constexpr std::size_t kMaxRecordBytes = 64 * 1024;

enum class RecordFormat { kIso2005, kIso2011, kAnsi2004 };

// A readable name of the format, e.g. "ISO/IEC 19794-2:2005".
std::string_view RecordFormatName(RecordFormat format);

struct RecordMinutia {
  std::uint16_t x = 0;       // pixels from the left edge
  std::uint16_t y = 0;       // pixels from the top edge
  std::uint8_t angle = 0;    // ISO: 360/256 degree steps; ANSI: 2 degree steps (0..179)
  std::uint8_t type = 0;     // the two type bits: 0 other, 1 ridge ending, 2 bifurcation, 3 reserved
  std::uint8_t quality = 0;  // as stored; the 2011 record may use 254/255 (none/failed)
};

struct RecordView {
  std::uint16_t width = 0;  // image size in pixels
  std::uint16_t height = 0;
  std::uint16_t x_resolution = 0;  // pixels per centimetre
  std::uint16_t y_resolution = 0;
  std::uint8_t finger_position = 0;
  std::uint8_t view_number = 0;
  std::uint8_t impression_type = 0;
  std::uint8_t finger_quality = 0;
  std::vector<RecordMinutia> minutiae;
  std::uint16_t extended_data_length = 0;  // bytes skipped after the minutiae
};

struct MinutiaeRecord {
  RecordFormat format = RecordFormat::kIso2005;
  std::vector<RecordView> views;
};

// The record held in `bytes`, or nothing when the bytes are not exactly one valid
// record (every length field must agree with the others and with the byte count).
// Never throws, never reads outside `bytes`.
std::optional<MinutiaeRecord> ParseMinutiaeRecord(std::string_view bytes);

// The engine's view of a parsed record: millimetres, radians, qualities 0..100.
FingerRecord NormaliseRecord(const MinutiaeRecord& record);

// An ISO/IEC 19794-2:2005 record. Every view must share the first view's image size
// and resolution (that format stores them once per record); angles are converted to
// 256 steps when the record holds another format. Throws base::Error when the record
// cannot be written in that format (no views, a size or count out of its range).
std::string EncodeIso2005Record(const MinutiaeRecord& record);

// The same from the engine's view, at `resolution` pixels per centimetre: positions
// are rounded to whole pixels and angles to 256 steps.
std::string EncodeIso2005Record(const FingerRecord& record, std::uint16_t resolution);

}  // namespace engine

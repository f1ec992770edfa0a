#include "engine/minutiae_record.h"

#include <cmath>
#include <numbers>

#include "base/error.h"
#include "engine/geometry.h"

namespace engine {
namespace {

constexpr std::string_view kMagic{"FMR\0", 4};
constexpr std::string_view kVersion20{" 20\0", 4};
constexpr std::string_view kVersion30{"030\0", 4};

// Big-endian reads that never pass the end: a read beyond it yields 0 and marks the
// reader failed, so a parser checks `ok()` once per step instead of before every field.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  bool ok() const { return ok_; }
  std::size_t position() const { return position_; }
  std::size_t remaining() const { return bytes_.size() - position_; }
  bool at_end() const { return ok_ && position_ == bytes_.size(); }

  std::uint32_t Read(std::size_t width) {
    if (!ok_ || remaining() < width) {
      ok_ = false;
      return 0;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8) | static_cast<unsigned char>(bytes_[position_ + i]);
    }
    position_ += width;
    return value;
  }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Read(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Read(2)); }
  std::uint32_t U32() { return Read(4); }

  void Skip(std::size_t count) {
    if (!ok_ || remaining() < count) {
      ok_ = false;
      return;
    }
    position_ += count;
  }

  // The next `count` bytes as a reader of their own; this reader moves past them.
  ByteReader Take(std::size_t count) {
    if (!ok_ || remaining() < count) {
      ok_ = false;
      return ByteReader(std::string_view());
    }
    ByteReader part(bytes_.substr(position_, count));
    position_ += count;
    return part;
  }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  bool ok_ = true;
};

// Minutiae of one view: `count` entries of `field_length` bytes (5 leaves the quality
// out), each inside the view's image. Fails on any entry out of range.
bool ReadMinutiae(ByteReader& reader, std::size_t count, std::size_t field_length, std::uint8_t max_angle,
                  RecordView& view) {
  view.minutiae.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint16_t type_and_x = reader.U16();
    const std::uint16_t y = reader.U16();
    RecordMinutia minutia;
    minutia.type = static_cast<std::uint8_t>(type_and_x >> 14);
    minutia.x = type_and_x & 0x3FFF;
    minutia.y = y & 0x3FFF;
    minutia.angle = reader.U8();
    if (field_length == 6) minutia.quality = reader.U8();
    if (!reader.ok()) return false;
    if (minutia.x >= view.width || minutia.y >= view.height) return false;
    if (minutia.angle > max_angle) return false;
    view.minutiae.push_back(minutia);
  }
  return true;
}

// The extended data block closing each view: its length, then that many bytes, which
// are skipped (they hold ridge counts, cores and deltas this engine does not use).
bool SkipExtendedData(ByteReader& reader, RecordView& view) {
  view.extended_data_length = reader.U16();
  reader.Skip(view.extended_data_length);
  return reader.ok();
}

bool HasValidImage(const RecordView& view) { return view.x_resolution != 0 && view.y_resolution != 0; }

// ISO/IEC 19794-2:2005 and ANSI INCITS 378-2004 differ only in the record header:
// ISO holds a 4-byte record length; ANSI a 2-byte length (or 0 and then a 4-byte one)
// followed by a 4-byte product identifier. Both end the header with the capture
// equipment, image size, resolution and view count, and share the view layout.
// `header_size` is where the views start, so the common fields sit just before it.
std::optional<MinutiaeRecord> ParseVersion20(std::string_view bytes, RecordFormat format,
                                             std::size_t header_size) {
  ByteReader reader(bytes);
  reader.Skip(header_size - 12);  // magic, version, length fields, product identifier
  reader.Skip(2);                 // capture equipment
  RecordView image;
  image.width = reader.U16();
  image.height = reader.U16();
  image.x_resolution = reader.U16();
  image.y_resolution = reader.U16();
  const std::uint8_t view_count = reader.U8();
  reader.Skip(1);  // reserved
  if (!reader.ok() || view_count == 0 || !HasValidImage(image)) return std::nullopt;

  const std::uint8_t max_angle = format == RecordFormat::kAnsi2004 ? 179 : 255;
  MinutiaeRecord record;
  record.format = format;
  for (std::uint8_t v = 0; v < view_count; ++v) {
    RecordView view = image;
    view.finger_position = reader.U8();
    const std::uint8_t view_and_impression = reader.U8();
    view.view_number = view_and_impression >> 4;
    view.impression_type = view_and_impression & 0x0F;
    view.finger_quality = reader.U8();
    const std::uint8_t minutia_count = reader.U8();
    if (!reader.ok() || minutia_count == 0) return std::nullopt;
    if (!ReadMinutiae(reader, minutia_count, 6, max_angle, view)) return std::nullopt;
    if (!SkipExtendedData(reader, view)) return std::nullopt;
    record.views.push_back(std::move(view));
  }
  if (!reader.at_end()) return std::nullopt;
  return record;
}

std::uint32_t BigEndianAt(std::string_view bytes, std::size_t offset, std::size_t width) {
  ByteReader reader(bytes);
  reader.Skip(offset);
  return reader.Read(width);
}

// Both 2005-era formats carry the same magic and version, so the layout is chosen by
// which one's record length field equals the byte count. For records within the size
// limit at most one can: ISO's 4-byte length starts with two zero bytes and then holds
// the count; ANSI's holds the count in its first two bytes, or has zeros there and the
// count in the four bytes that follow (where ISO's field ends in the count itself).
std::optional<MinutiaeRecord> ParseVersion20(std::string_view bytes) {
  const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
  if (bytes.size() >= 24 && BigEndianAt(bytes, 8, 4) == size) {
    if (auto record = ParseVersion20(bytes, RecordFormat::kIso2005, 24)) return record;
  }
  if (bytes.size() >= 26 && BigEndianAt(bytes, 8, 2) == size) {
    return ParseVersion20(bytes, RecordFormat::kAnsi2004, 26);
  }
  if (bytes.size() >= 30 && BigEndianAt(bytes, 8, 2) == 0 && BigEndianAt(bytes, 10, 4) == size) {
    return ParseVersion20(bytes, RecordFormat::kAnsi2004, 30);
  }
  return std::nullopt;
}

// One finger representation of an ISO/IEC 19794-2:2011 record, the whole of `reader`
// (its own length field already read).
bool ParseRepresentation2011(ByteReader& reader, bool certified, RecordView& view) {
  reader.Skip(9);  // capture date and time
  reader.Skip(1);  // capture device technology
  reader.Skip(2);  // capture device vendor
  reader.Skip(2);  // capture device type
  const std::uint8_t quality_blocks = reader.U8();
  for (std::uint8_t q = 0; q < quality_blocks; ++q) {
    const std::uint8_t score = reader.U8();
    reader.Skip(4);  // quality algorithm vendor and identifier
    if (q == 0 && score <= 100) view.finger_quality = score;
  }
  if (certified) {
    const std::uint8_t certification_blocks = reader.U8();
    reader.Skip(3 * std::size_t{certification_blocks});
  }
  view.finger_position = reader.U8();
  view.view_number = reader.U8();
  view.x_resolution = reader.U16();
  view.y_resolution = reader.U16();
  view.impression_type = reader.U8();
  view.width = reader.U16();
  view.height = reader.U16();
  const std::uint8_t field_length = reader.U8() >> 4;  // low half: ridge ending placement
  const std::uint8_t minutia_count = reader.U8();
  if (!reader.ok() || !HasValidImage(view) || minutia_count == 0) return false;
  if (field_length != 5 && field_length != 6) return false;
  if (!ReadMinutiae(reader, minutia_count, field_length, 255, view)) return false;
  if (!SkipExtendedData(reader, view)) return false;
  return reader.at_end();
}

std::optional<MinutiaeRecord> ParseVersion30(std::string_view bytes) {
  ByteReader reader(bytes);
  reader.Skip(8);
  const std::uint32_t record_length = reader.U32();
  const std::uint16_t representation_count = reader.U16();
  const std::uint8_t certification_flag = reader.U8();
  if (!reader.ok() || record_length != bytes.size() || representation_count == 0 || certification_flag > 1) {
    return std::nullopt;
  }
  MinutiaeRecord record;
  record.format = RecordFormat::kIso2011;
  for (std::uint16_t r = 0; r < representation_count; ++r) {
    const std::uint32_t representation_length = reader.U32();  // counts its own 4 bytes
    if (!reader.ok() || representation_length < 4) return std::nullopt;
    ByteReader representation = reader.Take(representation_length - 4);
    if (!reader.ok()) return std::nullopt;
    RecordView view;
    if (!ParseRepresentation2011(representation, certification_flag == 1, view)) {
      return std::nullopt;
    }
    record.views.push_back(std::move(view));
  }
  if (!reader.at_end()) return std::nullopt;
  return record;
}

float Millimetres(std::uint32_t pixels, std::uint16_t pixels_per_cm) {
  return static_cast<float>(pixels * 10.0 / pixels_per_cm);
}

// The angle as stored, in radians: measured on the record's pixel grid.
double GridRadians(const RecordMinutia& minutia, RecordFormat format) {
  const double steps_per_turn = format == RecordFormat::kAnsi2004 ? 180.0 : 256.0;
  return minutia.angle * (2 * std::numbers::pi / steps_per_turn);
}

// The direction on the finger. Where the pixels are not square (x and y resolutions
// differ), a direction's two parts scale as the coordinates do, so the angle on the
// finger differs from the stored one except along the axes.
float FingerRadians(const RecordMinutia& minutia, RecordFormat format, const RecordView& view) {
  const double on_grid = GridRadians(minutia, format);
  if (view.x_resolution == view.y_resolution) return static_cast<float>(on_grid);
  const double on_finger =
      std::atan2(std::sin(on_grid) / view.y_resolution, std::cos(on_grid) / view.x_resolution);
  return geometry::WrapAngle(static_cast<float>(on_finger));
}

std::uint8_t IsoAngle(double radians) {
  const double steps = std::round(radians * 256.0 / (2 * std::numbers::pi));
  const long wrapped = static_cast<long>(steps) % 256;
  return static_cast<std::uint8_t>(wrapped < 0 ? wrapped + 256 : wrapped);
}

void Put(std::string& out, std::uint32_t value, std::size_t width) {
  for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint16_t Pixels(float millimetres, std::uint16_t pixels_per_cm) {
  const double pixels = std::round(static_cast<double>(millimetres) * pixels_per_cm / 10.0);
  if (!(pixels >= 0 && pixels <= 0x3FFF)) {
    throw base::Error("a position is outside the range of the record");
  }
  return static_cast<std::uint16_t>(pixels);
}

}  // namespace

std::string_view RecordFormatName(RecordFormat format) {
  switch (format) {
    case RecordFormat::kIso2005:
      return "ISO/IEC 19794-2:2005";
    case RecordFormat::kIso2011:
      return "ISO/IEC 19794-2:2011";
    case RecordFormat::kAnsi2004:
      return "ANSI INCITS 378-2004";
  }
  return "unknown";
}

std::optional<MinutiaeRecord> ParseMinutiaeRecord(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.size() > kMaxRecordBytes) return std::nullopt;
  if (bytes.substr(0, 4) != kMagic) return std::nullopt;
  const std::string_view version = bytes.substr(4, 4);
  if (version == kVersion20) return ParseVersion20(bytes);
  if (version == kVersion30) return ParseVersion30(bytes);
  return std::nullopt;
}

FingerRecord NormaliseRecord(const MinutiaeRecord& record) {
  FingerRecord result;
  result.views.reserve(record.views.size());
  for (const RecordView& view : record.views) {
    FingerView out;
    out.width_mm = Millimetres(view.width, view.x_resolution);
    out.height_mm = Millimetres(view.height, view.y_resolution);
    out.finger_position = view.finger_position;
    out.view_number = view.view_number;
    out.impression_type = view.impression_type;
    out.finger_quality = view.finger_quality <= 100 ? view.finger_quality : 0;
    out.minutiae.reserve(view.minutiae.size());
    for (const RecordMinutia& minutia : view.minutiae) {
      Minutia m;
      m.x_mm = Millimetres(minutia.x, view.x_resolution);
      m.y_mm = Millimetres(minutia.y, view.y_resolution);
      m.angle_rad = FingerRadians(minutia, record.format, view);
      m.type = minutia.type == 1 || minutia.type == 2 ? minutia.type : 0;
      m.quality = minutia.quality <= 100 ? minutia.quality : 0;
      out.minutiae.push_back(m);
    }
    result.views.push_back(std::move(out));
  }
  return result;
}

std::string EncodeIso2005Record(const MinutiaeRecord& record) {
  if (record.views.empty() || record.views.size() > 255) {
    throw base::Error("a record holds 1 to 255 views");
  }
  const RecordView& image = record.views.front();
  std::size_t length = 24;
  for (const RecordView& view : record.views) {
    if (view.width != image.width || view.height != image.height || view.x_resolution != image.x_resolution ||
        view.y_resolution != image.y_resolution) {
      throw base::Error("every view of the record must share one image size and resolution");
    }
    if (view.minutiae.empty() || view.minutiae.size() > 255) {
      throw base::Error("a view holds 1 to 255 minutiae");
    }
    if (view.view_number > 15 || view.impression_type > 15) {
      throw base::Error("view number and impression type are 0 to 15");
    }
    length += 4 + 6 * view.minutiae.size() + 2;
  }
  if (length > kMaxRecordBytes) throw base::Error("the record would exceed 64 KiB");
  if (image.x_resolution == 0 || image.y_resolution == 0) {
    throw base::Error("the resolution must not be 0");
  }

  std::string out;
  out.reserve(length);
  out.append(kMagic);
  out.append(kVersion20);
  Put(out, static_cast<std::uint32_t>(length), 4);
  Put(out, 0, 2);  // capture equipment: unreported
  Put(out, image.width, 2);
  Put(out, image.height, 2);
  Put(out, image.x_resolution, 2);
  Put(out, image.y_resolution, 2);
  Put(out, static_cast<std::uint32_t>(record.views.size()), 1);
  Put(out, 0, 1);
  for (const RecordView& view : record.views) {
    Put(out, view.finger_position, 1);
    Put(out, (view.view_number << 4) | view.impression_type, 1);
    Put(out, view.finger_quality, 1);
    Put(out, static_cast<std::uint32_t>(view.minutiae.size()), 1);
    for (const RecordMinutia& m : view.minutiae) {
      if (m.x >= view.width || m.y >= view.height || m.type > 3) {
        throw base::Error("a minutia lies outside the image");
      }
      const std::uint8_t angle =
          record.format == RecordFormat::kAnsi2004 ? IsoAngle(GridRadians(m, record.format)) : m.angle;
      Put(out, (std::uint32_t{m.type} << 14) | m.x, 2);
      Put(out, m.y, 2);
      Put(out, angle, 1);
      Put(out, m.quality, 1);
    }
    Put(out, 0, 2);  // extended data is not carried over
  }
  return out;
}

std::string EncodeIso2005Record(const FingerRecord& record, std::uint16_t resolution) {
  if (resolution == 0) throw base::Error("the resolution must not be 0");
  MinutiaeRecord out;
  out.format = RecordFormat::kIso2005;
  for (const FingerView& view : record.views) {
    RecordView v;
    v.width = Pixels(view.width_mm, resolution);
    v.height = Pixels(view.height_mm, resolution);
    v.x_resolution = resolution;
    v.y_resolution = resolution;
    v.finger_position = view.finger_position;
    v.view_number = view.view_number;
    v.impression_type = view.impression_type;
    v.finger_quality = view.finger_quality;
    for (const Minutia& m : view.minutiae) {
      RecordMinutia rm;
      rm.x = Pixels(m.x_mm, resolution);
      rm.y = Pixels(m.y_mm, resolution);
      rm.angle = IsoAngle(m.angle_rad);
      rm.type = m.type <= 2 ? m.type : 0;
      rm.quality = m.quality <= 100 ? m.quality : 100;
      v.minutiae.push_back(rm);
    }
    out.views.push_back(std::move(v));
  }
  return EncodeIso2005Record(out);
}

}  // namespace engine

/*
 * Converts minutiae records to an editable text listing and back. Parsing splits each line into
 * words, lets the first word select an image line, a view line or a minutia, and reads numbers
 * through range-checked helpers that throw on the first bad word. The current image size and the
 * last view added carry over from line to line, so their order matters. Printing writes the same
 * syntax and puts derived facts in comment lines, which parsing skips.
 */
#include "tools/minutiae_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>
#include <vector>

#include "base/error.h"

namespace tools {
namespace {

std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

[[noreturn]] void Fail(std::size_t line_number, const std::string& what) {
  throw base::Error("line " + std::to_string(line_number) + ": " + what);
}

// The end check refuses trailing text such as "12x", and from_chars itself reports overflow. A
// minus sign parses, so negative values are caught by the range test. The final cast is unchecked:
// max must fit in Int.
template <typename Int>
Int ReadInt(const std::string& word, std::size_t line_number, long max) {
  long value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size() || value < 0 || value > max) {
    Fail(line_number, "'" + word + "' is not a number from 0 to " + std::to_string(max));
  }
  return static_cast<Int>(value);
}

double ReadDegrees(const std::string& word, std::size_t line_number) {
  double value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  // from_chars accepts "inf" and "nan", which have no step to round to. Negative angles and those
  // beyond a full turn pass, since IsoSteps wraps them.
  if (error != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) {
    Fail(line_number, "'" + word + "' is not an angle in degrees");
  }
  return value;
}

// Rounds to the nearest of 256 steps of 1.40625 degrees and wraps into 0..255. 359.5 rounds to
// step 256 and wraps to 0; -90 gives -64, which fmod leaves negative, so adding 256 makes it 192.
std::uint8_t IsoSteps(double degrees) {
  const double turn = std::fmod(std::round(degrees * 256.0 / 360.0), 256.0);
  return static_cast<std::uint8_t>(turn < 0 ? turn + 256 : turn);
}

// Degrees with as many decimals as the stored unit needs and no trailing zeros.
std::string Degrees(double degrees) {
  char buffer[32];
  // Five decimals hold any multiple of 1.40625 exactly. The decimal point stops the zero
  // stripping, so "90.00000" ends as "90", not "9".
  std::snprintf(buffer, sizeof buffer, "%.5f", degrees);
  std::string text = buffer;
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

// Resolution is in pixels per cm, hence the factor 10: 300 pixels at 197 give 15.23 mm.
std::string Millimetres(std::uint32_t pixels, std::uint16_t resolution) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.2f", pixels * 10.0 / resolution);
  return buffer;
}

}  // namespace

engine::MinutiaeRecord ParseMinutiaeListing(std::istream& in, std::optional<ImageGeometry> image) {
  engine::MinutiaeRecord record;
  record.format = engine::RecordFormat::kIso2005;
  bool view_open = false;
  std::size_t line_number = 0;
  // Reads image by reference, so a new view takes the size of the latest image line while views
  // already added keep theirs.
  auto apply_image = [&](engine::RecordView& view) {
    if (!image) Fail(line_number, "no image size and resolution given before the first view");
    view.width = image->width;
    view.height = image->height;
    view.x_resolution = image->x_resolution;
    view.y_resolution = image->y_resolution;
  };
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    const std::vector<std::string> words = Words(line);
    if (words.empty() || words[0][0] == '#') continue;
    if (words[0] == "image") {
      if (words.size() != 4 && words.size() != 5) Fail(line_number, "image W H XRES [YRES]");
      ImageGeometry geometry;
      geometry.width = ReadInt<std::uint16_t>(words[1], line_number, 0x3FFF);
      geometry.height = ReadInt<std::uint16_t>(words[2], line_number, 0x3FFF);
      geometry.x_resolution = ReadInt<std::uint16_t>(words[3], line_number, 0xFFFF);
      geometry.y_resolution =
          words.size() == 5 ? ReadInt<std::uint16_t>(words[4], line_number, 0xFFFF) : geometry.x_resolution;
      image = geometry;
      continue;
    }
    if (words[0] == "view") {
      if (words.size() > 5) Fail(line_number, "view [POS [NUMBER [IMPRESSION [QUALITY]]]]");
      engine::RecordView view;
      apply_image(view);
      if (words.size() > 1) view.finger_position = ReadInt<std::uint8_t>(words[1], line_number, 255);
      if (words.size() > 2) view.view_number = ReadInt<std::uint8_t>(words[2], line_number, 15);
      if (words.size() > 3) view.impression_type = ReadInt<std::uint8_t>(words[3], line_number, 15);
      if (words.size() > 4) view.finger_quality = ReadInt<std::uint8_t>(words[4], line_number, 100);
      record.views.push_back(view);
      view_open = true;
      continue;
    }
    if (words.size() != 5) Fail(line_number, "expected X Y ANGLE TYPE QUALITY");
    // A minutia before any view line opens a view with default fields.
    if (!view_open) {
      engine::RecordView view;
      apply_image(view);
      record.views.push_back(view);
      view_open = true;
    }
    engine::RecordView& view = record.views.back();
    engine::RecordMinutia minutia;
    minutia.x = ReadInt<std::uint16_t>(words[0], line_number, 0x3FFF);
    minutia.y = ReadInt<std::uint16_t>(words[1], line_number, 0x3FFF);
    minutia.angle = IsoSteps(ReadDegrees(words[2], line_number));
    minutia.type = ReadInt<std::uint8_t>(words[3], line_number, 2);
    minutia.quality = ReadInt<std::uint8_t>(words[4], line_number, 100);
    // Coordinates count from 0, so a view 300 pixels wide takes x from 0 to 299.
    if (minutia.x >= view.width || minutia.y >= view.height) {
      Fail(line_number, "the minutia lies outside the image");
    }
    view.minutiae.push_back(minutia);
  }
  if (record.views.empty()) throw base::Error("the listing holds no minutiae");
  return record;
}

void PrintMinutiaeListing(const engine::MinutiaeRecord& record, std::size_t record_bytes, std::ostream& out) {
  // Parsing always yields an ISO record, so a listing printed from an ANSI one is rounded to the
  // coarser or finer ISO grid when read back: 2 degrees becomes step 1, which prints as 1.40625.
  const double degrees_per_step = record.format == engine::RecordFormat::kAnsi2004 ? 2.0 : 360.0 / 256.0;
  out << "# format " << engine::RecordFormatName(record.format) << "\n";
  out << "# record-bytes " << record_bytes << "\n";
  out << "# views " << record.views.size() << "\n";
  for (const engine::RecordView& view : record.views) {
    out << "image " << view.width << ' ' << view.height << ' ' << view.x_resolution << ' '
        << view.y_resolution << "\n";
    out << "# " << Millimetres(view.width, view.x_resolution) << " x "
        << Millimetres(view.height, view.y_resolution) << " mm; finger position, view number, "
        << "impression type, finger quality:\n";
    // The int conversions make byte-sized fields print as numbers, as a uint8_t would stream as a
    // character.
    out << "view " << int{view.finger_position} << ' ' << int{view.view_number} << ' '
        << int{view.impression_type} << ' ' << int{view.finger_quality} << "\n";
    out << "# " << view.minutiae.size() << " minutiae: x y angle(degrees) type quality";
    if (view.extended_data_length != 0) {
      out << "; " << view.extended_data_length << " bytes of extended data skipped";
    }
    out << "\n";
    for (const engine::RecordMinutia& m : view.minutiae) {
      out << m.x << ' ' << m.y << ' ' << Degrees(m.angle * degrees_per_step) << ' ' << int{m.type} << ' '
          << int{m.quality} << "\n";
    }
  }
}

}  // namespace tools

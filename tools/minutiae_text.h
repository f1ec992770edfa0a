#pragma once
// The readable minutiae listing of fir-tool: what `decode` prints and `encode` reads,
// so a listing can be edited by hand and encoded again. One item a line:
//
//   # comment                        ignored, as are blank lines
//   image W H XRES [YRES]            image size in pixels, resolution in pixels per cm
//   view [POS [NUMBER [IMPRESSION [QUALITY]]]]   starts a view (finger position, ...)
//   X Y ANGLE TYPE QUALITY           one minutia
//
// X and Y are pixels from the top-left corner (Y downward), ANGLE is degrees
// counter-clockwise as the image is viewed, in the ISO/ANSI direction, TYPE 0 other,
// 1 ridge ending, 2 bifurcation, QUALITY 0..100. See docs/fir-format.md.
#include <istream>
#include <optional>
#include <ostream>
#include <string>

#include "engine/minutiae_record.h"

namespace tools {

struct ImageGeometry {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t x_resolution = 0;
  std::uint16_t y_resolution = 0;
};

// The views of a listing, as an ISO/IEC 19794-2:2005 record would hold them. `image`
// applies until the listing's first "image" line. Throws base::Error naming the line
// that is not understood.
engine::MinutiaeRecord ParseMinutiaeListing(std::istream& in, std::optional<ImageGeometry> image);

// The listing of a record: the record's header fields as comments, then an image
// line, a view line and one line per minutia for every view.
void PrintMinutiaeListing(const engine::MinutiaeRecord& record, std::size_t record_bytes, std::ostream& out);

}  // namespace tools

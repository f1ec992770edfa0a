#pragma once
// The bench's own minutiae extractor: a grey fingerprint image in, its ridge endings and
// bifurcations out. It exists so the matcher can be measured on records made by a
// second extractor; nothing in the server uses it. The pipeline and its parameters
// are described in docs/extractor.md.
//
// Pure functions: any thread may call them, several at once.
#include <cstdint>
#include <vector>

namespace extractor {

// 8-bit grey, row-major, top row first; 0 is black and ridges are dark.
struct GreyImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

enum class MinutiaType { kRidgeEnding, kBifurcation };

struct Minutia {
  int x = 0;  // pixels from the left edge
  int y = 0;  // pixels from the top edge
  // Radians in [0, 2 pi), counter-clockwise from +x as the image is viewed, pointing
  // as the ISO/IEC 19794-2 records of the development set do: from a ridge ending
  // along its ridge, from a bifurcation along the valley between its two branches.
  double direction = 0;
  MinutiaType type = MinutiaType::kRidgeEnding;
  int quality = 0;  // 0..100, from the ridges' clarity around the minutia
};

// The minutiae of the print in `image`, scanned at `pixels_per_cm` (which sets the
// expected ridge period). An image with no print gives none. Throws base::Error when
// the image's pixel count disagrees with its size or the resolution is not positive.
std::vector<Minutia> ExtractMinutiae(const GreyImage& image, double pixels_per_cm);

}  // namespace extractor

/*
 * Decodes one greyscale TIFF through libtiff into a tightly packed GreyImage, checking the tags
 * before allocating pixels and throwing base::Error on failure.
 */
#include "bench/extractor/tiff_image.h"

#include <tiffio.h>

#include <cstdint>
#include <memory>

#include "base/error.h"

namespace extractor {
namespace {

// Lets unique_ptr close the handle on every way out, including the throws; a null handle is never
// passed here.
struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

}  // namespace

GreyImage ReadGreyTiff(const std::string& path) {
  // libtiff prints its complaints to stderr by default; ours travel as exceptions.
  TIFFSetErrorHandler(nullptr);
  // Both handlers are process-wide, so later libtiff calls elsewhere stay silent too.
  TIFFSetWarningHandler(nullptr);
  std::unique_ptr<TIFF, TiffCloser> tiff(TIFFOpen(path.c_str(), "r"));
  if (!tiff) throw base::Error("cannot open the TIFF image " + path);

  std::uint32_t width = 0, height = 0;
  std::uint16_t bits = 0, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
  if (!TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height)) {
    throw base::Error("the TIFF image " + path + " gives no size");
  }
  // A missing tag yields the TIFF default of 1 bit, which the check below rejects.
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  // If the tag is absent, the black-is-zero initial value stands.
  TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  if (bits != 8 || samples != 1 ||
      (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE)) {
    throw base::Error("the TIFF image " + path + " is not 8-bit grey");
  }
  // The cap bounds the buffer at 16384 * 16384 = 268,435,456 bytes and keeps the int casts
  // lossless.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) {
    throw base::Error("the TIFF image " + path + " has an unreadable size");
  }

  GreyImage image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.pixels.resize(static_cast<std::size_t>(width) * height);
  for (std::uint32_t row = 0; row < height; ++row) {
    // One 8-bit sample per pixel makes a scanline exactly width bytes, so row 2 starts at 2 *
    // width.
    if (TIFFReadScanline(tiff.get(), image.pixels.data() + static_cast<std::size_t>(row) * width, row) < 0) {
      throw base::Error("the TIFF image " + path + " is cut short");
    }
  }
  if (photometric == PHOTOMETRIC_MINISWHITE) {
    // For example, 0 becomes 255 and 200 becomes 55.
    for (std::uint8_t& pixel : image.pixels) pixel = static_cast<std::uint8_t>(255 - pixel);
  }
  return image;
}

}  // namespace extractor

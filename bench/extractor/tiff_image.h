#pragma once
// Reading the development images: TIFF in strips (not tiles), one 8-bit grey
// sample per pixel. A white-is-zero image is inverted, so ridges are dark either way.
#include <string>

#include "bench/extractor/minutiae_extractor.h"

namespace extractor {

// The image in the file at `path`. Throws base::Error when it cannot be read or is
// not 8-bit single-sample grey.
GreyImage ReadGreyTiff(const std::string& path);

}  // namespace extractor

/*
 * Validates the image, then runs the extraction stages over one float copy of its pixels. The mask
 * and orientation come first because the period, enhancement and clarity stages read them.
 */
#include "bench/extractor/minutiae_extractor.h"

#include <string>

#include "base/error.h"
#include "bench/extractor/extractor_stages.h"

namespace extractor {

std::vector<Minutia> ExtractMinutiae(const GreyImage& image, double pixels_per_cm) {
  // The sizes are tested for being positive first, so the cast and product below never see a
  // negative width or height.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height) {
    throw base::Error("the image's pixels do not fill its " + std::to_string(image.width) + " x " +
                      std::to_string(image.height) + " size");
  }
  // Written as a negated comparison so that NaN is refused as well.
  if (!(pixels_per_cm > 0)) throw base::Error("the image's resolution must be positive");

  using namespace stages;
  Scale scale = ScaleForResolution(pixels_per_cm);
  Grid<float> grey(image.width, image.height);
  for (std::size_t i = 0; i < grey.values.size(); ++i) grey.values[i] = image.pixels[i];

  Grid<std::uint8_t> mask = ForegroundMask(grey, scale);
  OrientationField orientation = RidgeOrientation(grey, scale);
  Grid<float> period = RidgePeriod(grey, orientation, mask, scale);
  Grid<std::uint8_t> skeleton = Skeleton(EnhancedRidges(grey, orientation, period, mask));
  Grid<float> distance_inside = DistanceInside(mask);
  Grid<float> clarity = RidgeClarity(grey, orientation, mask, scale);
  // The braces build a struct of references, which the local grids outlive for the length of the
  // call.
  return SkeletonMinutiae({skeleton, distance_inside, orientation, period, clarity});
}

}  // namespace extractor

// Feeds arbitrary bytes to the check a load makes of the triangles a database file
// kept for a view: the first byte picks how many minutiae the view has, the rest is
// the triangles blob. Beyond not crashing, triangles it accepts must point into the
// view and serve the pose check as derived ones would (a placement can pair at most
// every minutia).
#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/finger_record.h"
#include "engine/gallery_index.h"
#include "engine/gallery_store.h"
#include "engine/testing/minutia_columns.h"

namespace {

void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// A fixed view of `count` minutiae spread over a 15 x 20 mm print (with two at one
// place, so that a triangle of no length can be asked for).
engine::FingerView ViewOf(std::size_t count) {
  engine::FingerView view;
  view.width_mm = 15;
  view.height_mm = 20;
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1103515245u + 12345u;
    return static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
  };
  for (std::size_t i = 0; i < count; ++i) {
    const float x = i == 1 ? view.minutiae[0].x_mm : 15 * next();
    const float y = i == 1 ? view.minutiae[0].y_mm : 20 * next();
    view.minutiae.push_back(engine::Minutia{x, y, 6.28f * next(), 1, 50});
  }
  return view;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const engine::FingerView view = ViewOf(data[0]);
  const std::string_view blob(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<engine::EnrolledTriangles> triangles = engine::GalleryStore::TrianglesOfBlob(blob, view);
  if (!triangles) return 0;
  Require(triangles->keys.size() * 7 == blob.size());
  Require(triangles->postings.size() <= triangles->keys.size());
  const engine::testing_support::MinutiaColumns columns(view);
  for (const engine::TriangleVertices& v : triangles->frame_vertices) {
    Require(v.first < view.minutiae.size() && v.second < view.minutiae.size() && v.third < view.minutiae.size());
  }
  static const engine::TriangleQuery query(ViewOf(60));
  const engine::TriangleQuery::PoseFit fit = query.PoseAgreement(columns.With(*triangles));
  Require(fit.paired >= 0 && fit.paired <= static_cast<int>(view.minutiae.size()));
  Require(fit.agreeing >= 0 && (fit.agreeing > 0 || fit.paired == 0));
  return 0;
}

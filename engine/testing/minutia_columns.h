#pragma once
// Test and bench support: a view's minutiae laid out as the columns the gallery's
// stored triangles refer to (as the gallery unpacks a candidate), for calling the
// pose check and the index's derivations on a view outside a gallery.
#include <vector>

#include "engine/finger_record.h"
#include "engine/gallery_index.h"

namespace engine::testing_support {

struct MinutiaColumns {
  explicit MinutiaColumns(const FingerView& view) {
    for (const Minutia& m : view.minutiae) {
      x.push_back(m.x_mm);
      y.push_back(m.y_mm);
      angle.push_back(m.angle_rad);
    }
  }
  // The columns must outlive what this returns.
  StoredTriangles With(const EnrolledTriangles& triangles) const {
    return {triangles.keys, triangles.frame_vertices, x, y, angle};
  }
  std::vector<float> x, y, angle;
};

}  // namespace engine::testing_support

// The template's cylinders against the descriptor's definition, worked out the
// plain way: every cell of the disc, every neighbour, in double precision. The
// building stage takes short cuts (neighbours scatter into the cells near them, the
// spatial Gaussian as a product of one factor per axis, only the hull edges near a
// cylinder tested, coarse planes merged word by word); none may change a bit except
// where a cell's sum lies within rounding of the threshold.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/fir_text.h"
#include "engine/testing/fixture_prints.h"
#include "engine/match_template.h"
#include "engine/matcher.h"
#include "engine/matcher_stages.h"

namespace engine::matching {
namespace {


// What the definition gives for one cell of one cylinder.
struct ReferenceCell {
  bool valid = false;
  bool valid_is_close = false;  // the cell centre lies within rounding of the hull's margin
  std::array<double, kDirectionCells> sums{};
};

double ReferenceDirectional(double offset) {
  const double scale = 1.0 / (kSigmaDirection * std::sqrt(2.0));
  return 0.5 * (std::erf((offset + kDirectionCellWidth / 2.0) * scale) -
                std::erf((offset - kDirectionCellWidth / 2.0) * scale));
}

double Wrapped(double angle) {  // to [-pi, pi)
  return angle - 2 * std::numbers::pi * std::floor((angle + std::numbers::pi) / (2 * std::numbers::pi));
}

ReferenceCell Reference(const TemplateParts& t, std::size_t m, int i, int j) {
  ReferenceCell cell;
  const Point& centre = t.points[m];
  const double u = (i + 0.5 - kSpatialCells / 2.0) * kCellSize, v = (j + 0.5 - kSpatialCells / 2.0) * kCellSize;
  if (u * u + v * v > double{kRadius} * kRadius) return cell;
  const double c = std::cos(double{centre.angle}), s = std::sin(double{centre.angle});
  const double x = centre.x + u * c - v * s, y = centre.y + u * s + v * c;
  cell.valid = !t.hull.empty();
  for (const Edge& e : t.hull) {
    const double inside = e.nx * x + e.ny * y + e.c + kHullOffset;
    cell.valid = cell.valid && inside >= 0;
    cell.valid_is_close = cell.valid_is_close || std::abs(inside) < 1e-4;
  }
  const double reach = kRadius + 3.0 * kSigmaSpatial;
  for (std::size_t n = 0; n < t.points.size(); ++n) {
    const Point& other = t.points[n];
    const double to_x = other.x - centre.x, to_y = other.y - centre.y;
    if (n == m || to_x * to_x + to_y * to_y > reach * reach) continue;
    const double d2 = (other.x - x) * (other.x - x) + (other.y - y) * (other.y - y);
    if (d2 > 9.0 * kSigmaSpatial * kSigmaSpatial) continue;
    const double spatial = std::exp(-d2 / (2.0 * kSigmaSpatial * kSigmaSpatial));
    const double relative = Wrapped(double{centre.angle} - other.angle);
    for (int k = 0; k < kDirectionCells; ++k) {
      const double cell_angle = -std::numbers::pi + (k + 0.5) * kDirectionCellWidth;
      cell.sums[k] += spatial * ReferenceDirectional(Wrapped(cell_angle - relative));
    }
  }
  return cell;
}

bool Bit(const std::uint64_t* words, int plane, int bit) {
  return (words[plane * kWordsPerPlane + bit / 64] >> (bit % 64)) & 1;
}

class CylinderDefinitionTest : public testing::TestWithParam<std::string> {};

TEST_P(CylinderDefinitionTest, EveryBitIsTheDefinitionsOwn) {
  const MatchTemplate prepared = PrepareTemplate(testing_support::ReadFixturePrint(GetParam()));
  const TemplateParts& t = prepared.parts();
  ASSERT_GT(t.point_of_cylinder.size(), 10u);
  int compared = 0;
  for (std::size_t cylinder = 0; cylinder < t.point_of_cylinder.size(); ++cylinder) {
    const std::size_t m = t.point_of_cylinder[cylinder];
    const std::uint64_t* words = &t.fine[cylinder * kFineWords];
    for (int j = 0; j < kSpatialCells; ++j) {
      for (int i = 0; i < kSpatialCells; ++i) {
        const ReferenceCell cell = Reference(t, m, i, j);
        const int bit = j * kSpatialCells + i;
        if (cell.valid_is_close) continue;
        ASSERT_EQ(Bit(words, 0, bit), cell.valid) << "validity, cylinder " << cylinder << " cell " << i << "," << j;
        if (!cell.valid) continue;
        for (int k = 0; k < kDirectionCells; ++k) {
          if (std::abs(cell.sums[k] - kBitThreshold) < 1e-4 * kBitThreshold) continue;
          ASSERT_EQ(Bit(words, 1 + k, bit), cell.sums[k] > kBitThreshold)
              << "plane " << k << ", cylinder " << cylinder << " cell " << i << "," << j;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 1000);
}

TEST_P(CylinderDefinitionTest, CoarseCellsMergeTheirFineCells) {
  const MatchTemplate prepared = PrepareTemplate(testing_support::ReadFixturePrint(GetParam()));
  const TemplateParts& t = prepared.parts();
  for (std::size_t cylinder = 0; cylinder < t.point_of_cylinder.size(); ++cylinder) {
    const std::uint64_t* fine = &t.fine[cylinder * kFineWords];
    const std::uint64_t* coarse = &t.coarse[cylinder * kCoarseWords];
    for (int coarse_plane = 0; coarse_plane < kCoarseWords; ++coarse_plane) {
      for (int j = 0; j < kCoarseSpatialCells; ++j) {
        for (int i = 0; i < kCoarseSpatialCells; ++i) {
          bool any = false;
          for (int plane = 0; plane <= kDirectionCells; ++plane) {
            const int merged_into = plane == 0 ? 0 : 1 + (plane - 1) / 2;
            if (merged_into != coarse_plane) continue;
            for (int fj = 2 * j; fj < 2 * j + 2; ++fj) {
              for (int fi = 2 * i; fi < 2 * i + 2; ++fi) any = any || Bit(fine, plane, fj * kSpatialCells + fi);
            }
          }
          const int bit = j * kCoarseSpatialCells + i;
          ASSERT_EQ(((coarse[coarse_plane] >> bit) & 1) != 0, any)
              << "coarse plane " << coarse_plane << ", cylinder " << cylinder << " cell " << i << "," << j;
        }
      }
    }
  }
}

// A dense print, a sparse one and one of another resolution (testdata/matcher/README.md).
INSTANTIATE_TEST_SUITE_P(RealPrints, CylinderDefinitionTest,
                         testing::Values("fvc2002db1b_102_1", "fvc2002db2b_101_1", "fvc2004db3b_103_1"),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace engine::matching

/*
 * Puts views into one GalleryStore and reads them back through View and Triangles, expecting the
 * exact bits that went in, before and after a compaction. The cases cover values at the limits of
 * the packed units, values outside them and a view with no minutiae. Views are appended in the
 * order of the case list, so a case's index is also its slot until Compact renumbers the slots. A
 * second check compares the memory of the same views held packed and held as floats.
 */
#include "engine/gallery_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/testing/file_units.h"
#include "engine/testing/synthetic_templates.h"

namespace engine {
namespace {

using testing_support::InFileUnits;

// Floats are compared by bit pattern because == would reject a NaN that came back intact and
// accept 0.0 in place of -0.0; the cases hold both values.
std::uint32_t Bits(float value) { return std::bit_cast<std::uint32_t>(value); }

void ExpectSameBits(const FingerView& got, const FingerView& want, const std::string& name) {
  EXPECT_EQ(Bits(got.width_mm), Bits(want.width_mm)) << name;
  EXPECT_EQ(Bits(got.height_mm), Bits(want.height_mm)) << name;
  EXPECT_EQ(got.finger_position, want.finger_position) << name;
  EXPECT_EQ(got.view_number, want.view_number) << name;
  EXPECT_EQ(got.impression_type, want.impression_type) << name;
  EXPECT_EQ(got.finger_quality, want.finger_quality) << name;
  // A differing count ends this helper here, since the loop below indexes both lists by the size
  // of one.
  ASSERT_EQ(got.minutiae.size(), want.minutiae.size()) << name;
  for (std::size_t i = 0; i < got.minutiae.size(); ++i) {
    EXPECT_EQ(Bits(got.minutiae[i].x_mm), Bits(want.minutiae[i].x_mm)) << name << ", minutia " << i;
    EXPECT_EQ(Bits(got.minutiae[i].y_mm), Bits(want.minutiae[i].y_mm)) << name << ", minutia " << i;
    EXPECT_EQ(Bits(got.minutiae[i].angle_rad), Bits(want.minutiae[i].angle_rad)) << name << ", minutia " << i;
    EXPECT_EQ(got.minutiae[i].type, want.minutiae[i].type) << name << ", minutia " << i;
    EXPECT_EQ(got.minutiae[i].quality, want.minutiae[i].quality) << name << ", minutia " << i;
  }
}

// The extremes of the file's units: both ends of positions and angles.
FingerView UnitExtremes() {
  FingerView view;
  // 655.35 mm is 65535 units of 0.01 mm, the most a 16-bit position can hold.
  view.width_mm = 655.35f;
  view.height_mm = 0;
  view.finger_position = 3;
  view.view_number = 1;
  view.impression_type = 2;
  view.finger_quality = 77;
  // 6.28309 rad is about 65535 of the 65536 steps of a turn, the last step before the angle wraps
  // to 0.
  view.minutiae = {{0, 0, 0, 0, 0}, {655.35f, 655.35f, 6.28309f, 2, 100}, {12.34f, 0.01f, 3.14159f, 1, 255}};
  return InFileUnits(view);
}

// Values the file's units cannot hold, which must still come back as they went in.
FingerView Unpackable() {
  FingerView view = UnitExtremes();
  // -0.0 equals 0 but has other bits, -1.5 lies below an unsigned position, and NaN has no angle
  // step.
  view.minutiae.push_back({-0.0f, -1.5f, std::numeric_limits<float>::quiet_NaN(), 1, 1});
  // 1e6 mm would need 100000000 units, far past 65535, and 3.333333 falls between the steps 3.33
  // and 3.34.
  view.minutiae.push_back({1e6f, 3.333333f, -0.25f, 2, 2});
  return view;
}

TEST(GalleryStoreTest, ViewsComeBackBitForBit) {
  struct Case {
    std::string name;
    FingerView view;
  };
  std::vector<Case> cases = {{"extremes of the file's units", UnitExtremes()},
                             {"values beyond the file's units", Unpackable()},
                             {"no minutiae", FingerView{}}};
  // Four fingers, each as made and in the file's units, bring the list to 11 cases, slots 0 to 10.
  for (std::uint32_t finger = 0; finger < 4; ++finger) {
    const FingerView view = bench::SyntheticView(5, finger, 0);
    cases.push_back({"synthetic view " + std::to_string(finger), view});
    cases.push_back({"synthetic view in the file's units " + std::to_string(finger), InFileUnits(view)});
  }
  GalleryStore store;
  std::vector<EnrolledTriangles> triangles;
  for (const Case& c : cases) {
    triangles.push_back(EnrolmentTriangles(c.view));
    // Every view gets ID 0: the store tells views apart by slot, not by ID.
    store.Append(0, c.view, triangles.back());
  }
  for (std::size_t slot = 0; slot < cases.size(); ++slot) {
    ExpectSameBits(store.View(static_cast<GalleryStore::Slot>(slot)), cases[slot].view, cases[slot].name);
    // The pose check's copy of the minutiae holds the same values.
    GalleryStore::Unpacked buffer;
    const StoredTriangles read = store.Triangles(static_cast<GalleryStore::Slot>(slot), buffer);
    // And the triangles, their keys packed into 24 bits, as derived.
    EXPECT_TRUE(std::equal(read.keys.begin(), read.keys.end(), triangles[slot].keys.begin(), triangles[slot].keys.end()))
        << cases[slot].name;
    ASSERT_EQ(read.frame_vertices.size(), triangles[slot].frame_vertices.size()) << cases[slot].name;
    for (std::size_t t = 0; t < read.frame_vertices.size(); ++t) {
      EXPECT_EQ(read.frame_vertices[t].first, triangles[slot].frame_vertices[t].first) << cases[slot].name;
      EXPECT_EQ(read.frame_vertices[t].second, triangles[slot].frame_vertices[t].second) << cases[slot].name;
      EXPECT_EQ(read.frame_vertices[t].third, triangles[slot].frame_vertices[t].third) << cases[slot].name;
    }
    ASSERT_EQ(read.x_mm.size(), cases[slot].view.minutiae.size()) << cases[slot].name;
    for (std::size_t i = 0; i < read.x_mm.size(); ++i) {
      EXPECT_EQ(Bits(read.x_mm[i]), Bits(cases[slot].view.minutiae[i].x_mm)) << cases[slot].name;
      EXPECT_EQ(Bits(read.y_mm[i]), Bits(cases[slot].view.minutiae[i].y_mm)) << cases[slot].name;
      EXPECT_EQ(Bits(read.angle_rad[i]), Bits(cases[slot].view.minutiae[i].angle_rad)) << cases[slot].name;
    }
  }
  // A compaction moves the living views, those kept apart among them.
  store.Kill(0);
  // With slot 0 dead and the order kept, old slot 1 becomes slot 0, so the view kept as floats
  // must be found under its new number. The loop starts at 1 because the dead slot maps to
  // kNoSlot.
  const std::vector<GalleryStore::Slot> renumbered = store.Compact();
  for (std::size_t slot = 1; slot < cases.size(); ++slot) {
    ExpectSameBits(store.View(renumbered[slot]), cases[slot].view, cases[slot].name + " after a compaction");
  }
}

// Both stores get the same 50 views without triangles, so their sizes differ only by how the
// minutiae are kept. For 2000 minutiae the packed limit would be (16000 + 1250) * 5 / 4 = 21562
// bytes.
TEST(GalleryStoreTest, ViewsInTheFilesUnitsTakeEightBytesPerMinutia) {
  GalleryStore packed;
  GalleryStore loose;
  std::size_t minutiae = 0;
  for (std::uint32_t finger = 0; finger < 50; ++finger) {
    const FingerView view = bench::SyntheticView(6, finger, 0);
    packed.Append(finger, InFileUnits(view), EnrolledTriangles{});
    loose.Append(finger, view, EnrolledTriangles{});
    minutiae += view.minutiae.size();
  }
  // A slot costs 25 bytes besides (ID, alive flag, header, two offsets); arrays grow by
  // a quarter at a time.
  EXPECT_LE(packed.MemoryBytes(), (minutiae * 8 + 50 * 25) * 5 / 4);
  // A view kept as floats still has its unused packed entries, so its float copy comes on top:
  // three floats are 12 bytes, and type and quality push each minutia past that.
  EXPECT_GT(loose.MemoryBytes(), packed.MemoryBytes() + minutiae * 12);
}

}  // namespace
}  // namespace engine

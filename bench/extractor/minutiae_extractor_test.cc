#include "bench/extractor/minutiae_extractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "bench/extractor/iso_record.h"
#include "engine/fir_text.h"
#include "engine/minutiae_record.h"

namespace extractor {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kPixelsPerCm = 197;  // 500 dpi
constexpr double kPeriod = 9;         // pixels, a usual ridge period at 500 dpi
constexpr int kSize = 300;
constexpr int kMargin = 40;  // blank sensor surface round the print

// An image of a square print on a blank surface. `ridge` gives, per pixel of the
// print, how ridge-like it is: 1 the middle of a ridge, -1 the middle of a valley.
GreyImage SyntheticPrint(const std::function<double(double x, double y)>& ridge) {
  GreyImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize, 235)};
  for (int y = kMargin; y < kSize - kMargin; ++y) {
    for (int x = kMargin; x < kSize - kMargin; ++x) {
      image.pixels[y * kSize + x] = static_cast<std::uint8_t>(std::lround(128 - 100 * ridge(x, y)));
    }
  }
  return image;
}

// Ridges along x, centred on rows y0 + k period.
double Horizontal(double y, double y0) { return std::cos(2 * kPi * (y - y0) / kPeriod); }

double DegreesBetween(double a, double b) {
  double d = std::fmod(std::fabs(a - b), 2 * kPi);
  return (d > kPi ? 2 * kPi - d : d) * 180 / kPi;
}

// One minutia at the image's centre (150, 150), drawn as a spiral phase in horizontal
// ridges (Larkin & Fletcher, "A coherent framework for fingerprint analysis", 2007):
// the phase turns once round the point, so one side holds one ridge more than the
// other, and the ridges bend smoothly into it as on a finger. With `offset` 0 the
// extra ridge ends at the point (a ridge ending whose ridge runs towards +x); with pi
// the extra valley does (a bifurcation whose branches open towards +x). The pattern
// is then turned by `turn` counter-clockwise as the image is viewed, so ISO puts the
// minutia's direction at `turn`.
double SpiralMinutia(double x, double y, double offset, double turn) {
  double dx = x - 150, up = 150 - y;  // y up, as the image is viewed
  double along = std::cos(turn) * dx + std::sin(turn) * up;
  double across_up = -std::sin(turn) * dx + std::cos(turn) * up;
  return std::cos(2 * kPi * -across_up / kPeriod + std::atan2(-across_up, along) + offset);
}

struct DetailCase {
  std::string name;
  MinutiaType type;
  double offset;
  double degrees;
};

const DetailCase kDetails[] = {
    {"RidgeEndingAt0", MinutiaType::kRidgeEnding, 0, 0},
    {"RidgeEndingAt90", MinutiaType::kRidgeEnding, 0, 90},
    {"RidgeEndingAt200", MinutiaType::kRidgeEnding, 0, 200},
    {"BifurcationAt0", MinutiaType::kBifurcation, kPi, 0},
    {"BifurcationAt135", MinutiaType::kBifurcation, kPi, 135},
    {"BifurcationAt300", MinutiaType::kBifurcation, kPi, 300},
};

void PrintTo(const DetailCase& c, std::ostream* os) { *os << c.name; }

class DetailTest : public testing::TestWithParam<DetailCase> {};

// One drawn minutia gives one, of its type, where it was drawn, pointing as ISO has
// it: from an ending along its ridge, from a bifurcation along the valley between its
// branches.
TEST_P(DetailTest, GivesOneMinutiaWithTheIsoDirection) {
  const DetailCase& c = GetParam();
  double turn = c.degrees * kPi / 180;
  GreyImage image = SyntheticPrint([&](double x, double y) { return SpiralMinutia(x, y, c.offset, turn); });
  std::vector<Minutia> minutiae = ExtractMinutiae(image, kPixelsPerCm);
  ASSERT_EQ(minutiae.size(), 1u);
  const Minutia& m = minutiae[0];
  EXPECT_EQ(m.type, c.type);
  EXPECT_LT(std::hypot(m.x - 150, m.y - 150), 5) << m.x << ", " << m.y;
  EXPECT_LT(DegreesBetween(m.direction, turn), 15) << m.direction * 180 / kPi << " degrees";
  EXPECT_GT(m.quality, 50) << "clean synthetic ridges";
}

INSTANTIATE_TEST_SUITE_P(Extractor, DetailTest, testing::ValuesIn(kDetails),
                         [](const testing::TestParamInfo<DetailCase>& info) { return info.param.name; });

struct CleanCase {
  std::string name;
  std::function<double(double, double)> ridge;
};

const CleanCase kClean[] = {
    {"Horizontal", [](double, double y) { return Horizontal(y, 0); }},
    {"Oblique",
     [](double x, double y) {
       double across = -x * std::sin(kPi / 6) + y * std::cos(kPi / 6);
       return std::cos(2 * kPi * across / kPeriod);
     }},
    {"Wavy", [](double x, double y) { return Horizontal(y + 12 * std::sin(2 * kPi * x / 160), 0); }},
};

void PrintTo(const CleanCase& c, std::ostream* os) { *os << c.name; }

class CleanRidgesTest : public testing::TestWithParam<CleanCase> {};

// Ridges that only end at the print's edge hold no minutiae: the edge's endings are
// not details of the finger.
TEST_P(CleanRidgesTest, GiveNoMinutiae) {
  std::vector<Minutia> minutiae = ExtractMinutiae(SyntheticPrint(GetParam().ridge), kPixelsPerCm);
  for (const Minutia& m : minutiae) ADD_FAILURE() << "minutia at " << m.x << ", " << m.y;
}

INSTANTIATE_TEST_SUITE_P(Extractor, CleanRidgesTest, testing::ValuesIn(kClean),
                         [](const testing::TestParamInfo<CleanCase>& info) { return info.param.name; });

TEST(ExtractorTest, BlankImageGivesNoMinutiae) {
  GreyImage blank{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize, 235)};
  EXPECT_TRUE(ExtractMinutiae(blank, kPixelsPerCm).empty());
  // Sensor noise of a grey level or two is not a print either.
  for (std::size_t i = 0; i < blank.pixels.size(); ++i) blank.pixels[i] = static_cast<std::uint8_t>(234 + (i * 7919) % 3);
  EXPECT_TRUE(ExtractMinutiae(blank, kPixelsPerCm).empty());
}

TEST(ExtractorTest, ImageWhosePixelsDoNotFillItsSizeIsRefused) {
  GreyImage image{kSize, kSize, std::vector<std::uint8_t>(kSize * kSize - 1, 235)};
  EXPECT_THROW(ExtractMinutiae(image, kPixelsPerCm), base::Error);
  image.pixels.push_back(235);
  EXPECT_THROW(ExtractMinutiae(image, 0), base::Error);
}

// The written record reads back through the engine's decoder with every field as
// given: the frame's size and resolution, the types, the directions in 256 steps.
TEST(ExtractorTest, RecordReadsBackThroughTheEngine) {
  engine::RecordView frame;
  frame.width = 296;
  frame.height = 560;
  frame.x_resolution = frame.y_resolution = 224;
  frame.minutiae.push_back({});  // the frame's own minutiae are not written
  const std::vector<Minutia> minutiae = {
      {10, 20, 0.0, MinutiaType::kRidgeEnding, 90},
      {295, 559, kPi / 2, MinutiaType::kBifurcation, 41},
      {150, 0, 2 * kPi - 0.001, MinutiaType::kRidgeEnding, 0},
  };
  for (bool with_qualities : {true, false}) {
    SCOPED_TRACE(with_qualities ? "with qualities" : "without qualities");
    std::string text = MinutiaeFirText(minutiae, frame, with_qualities);
    std::optional<std::string> bytes = engine::DecodeFirBytes(text);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(engine::EncodeFirText(*bytes), text) << "base64url without padding";
    std::optional<engine::MinutiaeRecord> record = engine::ParseMinutiaeRecord(*bytes);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->format, engine::RecordFormat::kIso2005);
    ASSERT_EQ(record->views.size(), 1u);
    const engine::RecordView& view = record->views[0];
    EXPECT_EQ(view.width, 296);
    EXPECT_EQ(view.height, 560);
    EXPECT_EQ(view.x_resolution, 224);
    EXPECT_EQ(view.y_resolution, 224);
    EXPECT_EQ(view.finger_quality, with_qualities ? 44 : 0);  // (90 + 41 + 0) / 3, rounded
    ASSERT_EQ(view.minutiae.size(), 3u);
    const std::uint8_t angles[] = {0, 64, 0};
    const std::uint8_t types[] = {1, 2, 1};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(view.minutiae[i].x, minutiae[i].x);
      EXPECT_EQ(view.minutiae[i].y, minutiae[i].y);
      EXPECT_EQ(view.minutiae[i].angle, angles[i]);
      EXPECT_EQ(view.minutiae[i].type, types[i]);
      EXPECT_EQ(view.minutiae[i].quality, with_qualities ? minutiae[i].quality : 0);
    }
  }
  EXPECT_THROW(MinutiaeFirText({}, frame, true), base::Error) << "a view holds at least one minutia";
}

}  // namespace
}  // namespace extractor

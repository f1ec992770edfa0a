/*
 * Tests the way from FIR text through record bytes to normalised views, and back again. Records
 * are mostly built by RecordBuilder, spoiled or varied by a table entry, encoded to text and
 * decoded, so that one table drives the same check over several formats. Other tables vary the
 * text around one sound record, or name fixture files with their expected contents. The last tests
 * write ISO 2005 records from parsed and from normalised ones and check what the encoder refuses.
 */
#include "engine/fir_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <numbers>
#include <sstream>

#include "base/error.h"
#include "base/testing/named_cases.h"
#include "engine/fir_text_test_builder.h"
#include "engine/minutiae_record.h"

namespace engine {
namespace {

using testing::RecordBuilder;
using testing::SampleView;
using testing::TestMinutia;
using testing::TestView;
using base::testing_support::PrintTo;

constexpr double kPi = std::numbers::pi;

// ---------------------------------------------------------------------------
// Which records are valid, for every format: one table of changes to a sound record.

enum FormatMask : unsigned { kIso05 = 1, kAnsi = 2, kIso11 = 4, kAll = 7 };

// A value outside the enum falls through to 0, which shares no bit with any case and so selects
// none.
unsigned MaskOf(RecordFormat format) {
  switch (format) {
    case RecordFormat::kIso2005:
      return kIso05;
    case RecordFormat::kAnsi2004:
      return kAnsi;
    case RecordFormat::kIso2011:
      return kIso11;
  }
  return 0;
}

struct ValidityCase {
  const char* name;
  unsigned formats;
  // Runs on the builder before the record is built. Null leaves the sound record as it is.
  std::function<void(RecordBuilder&)> change;
  // Edits the finished bytes, so the lengths written in them do not follow. A case that wants them
  // to agree sets record_length_delta as well, as TrailingByteLengthFollows does.
  std::function<void(std::string&)> change_bytes;  // applied to the built record
  bool valid;
};

// Measures the record without extended data and fills the difference, which takes one byte of
// record for each byte of data. The length form is set first because it changes the measured size.
// The size asked for must not lie below that of the bare record, as the unsigned subtraction would
// wrap to a huge count.
void SetRecordSize(RecordBuilder& b, std::size_t size) {
  b.ansi_long_length = true;  // a record this large needs ANSI's long length form
  b.views[0].extended_data.clear();
  b.views[0].extended_data.assign(size - b.Build().size(), '\x5A');
}

// Each entry changes a record of one view with three minutiae, and most changes spoil one thing,
// so that a refusal points to a single rule. Entries with a valid neighbour mark a limit from both
// sides, as AtSizeLimit and OverSizeLimit do with one byte between them. The mask names the
// formats in which the change makes sense: Angle179 and AngleOutOfRange, for instance, apply to
// ANSI alone, where the stored angle ends at 179.
const ValidityCase kValidityCases[] = {
    {"Sound", kAll, nullptr, nullptr, true},
    {"TwoViews", kAll, [](RecordBuilder& b) { b.AddView(SampleView(5)); }, nullptr, true},
    {"OneMinutia", kAll, [](RecordBuilder& b) { b.views[0] = SampleView(1); }, nullptr, true},
    {"MostMinutiae", kAll, [](RecordBuilder& b) { b.views[0] = SampleView(255); }, nullptr, true},
    {"MinutiaOnLastPixel", kAll,
     [](RecordBuilder& b) {
       // The image is 300 by 400 pixels and counted from 0, so 299 and 399 are the last column and
       // row. MinutiaXOnWidth and MinutiaYOnHeight below take the next value, 300 and 400, and
       // must be refused.
       b.views[0].minutiae[0] = {299, 399, 0, 0, 0};
     },
     nullptr, true},
    {"ExtendedDataSkipped", kAll, [](RecordBuilder& b) { b.views[0].extended_data = "\x00\x01\x00\x08xxxx"; },
     nullptr, true},
    {"AtSizeLimit", kAll, [](RecordBuilder& b) { SetRecordSize(b, kMaxRecordBytes); }, nullptr, true},

    {"OverSizeLimit", kAll, [](RecordBuilder& b) { SetRecordSize(b, kMaxRecordBytes + 1); }, nullptr, false},
    {"RecordLengthOneMore", kAll, [](RecordBuilder& b) { b.record_length_delta = 1; }, nullptr, false},
    {"RecordLengthOneLess", kAll, [](RecordBuilder& b) { b.record_length_delta = -1; }, nullptr, false},
    {"ViewCountOneMore", kAll, [](RecordBuilder& b) { b.view_count_delta = 1; }, nullptr, false},
    {"ViewCountOneLess", kAll,
     [](RecordBuilder& b) {
       b.AddView(SampleView(2));
       // Two views are present and one is stated, which leaves the bytes of the second unaccounted
       // for.
       b.view_count_delta = -1;
     },
     nullptr, false},
    {"NoViews", kAll, [](RecordBuilder& b) { b.views.clear(); }, nullptr, false},
    {"MinutiaCountOneMore", kAll, [](RecordBuilder& b) { b.views[0].minutia_count_delta = 1; }, nullptr,
     false},
    {"MinutiaCountOneLess", kAll, [](RecordBuilder& b) { b.views[0].minutia_count_delta = -1; }, nullptr,
     false},
    {"MinutiaCountLiesInLastView", kAll,
     [](RecordBuilder& b) {
       b.AddView(SampleView(4));
       // The first view is sound, so the parser must still check the count of a later one.
       b.views[1].minutia_count_delta = -1;
     },
     nullptr, false},
    {"ZeroMinutiae", kAll, [](RecordBuilder& b) { b.views[0].minutiae.clear(); }, nullptr, false},
    {"ExtendedLengthOneMore", kAll,
     [](RecordBuilder& b) {
       b.views[0].extended_data = "abcd";
       // Four bytes are present and five stated, so the view claims one byte more than the record
       // holds.
       b.views[0].extended_length_delta = 1;
     },
     nullptr, false},
    {"ExtendedLengthOneLess", kAll,
     [](RecordBuilder& b) {
       b.views[0].extended_data = "abcd";
       b.views[0].extended_length_delta = -1;
     },
     nullptr, false},
    {"ExtendedLengthAndRecordLengthBothLie", kAll,
     [](RecordBuilder& b) {
       // The two stated lengths grow by the same 40 and still agree with each other. Only a
       // comparison with the bytes really there can refuse this record.
       b.views[0].extended_length_delta = 40;
       b.record_length_delta = 40;
     },
     nullptr, false},
    {"ExtendedLengthLiesInFirstOfTwoViews", kAll,
     [](RecordBuilder& b) {
       b.AddView(SampleView(2));
       // The total length stays true here. The first view claims six bytes that belong to the
       // second, whose start is then sought in the wrong place.
       b.views[0].extended_length_delta = 6;
     },
     nullptr, false},
    {"MinutiaXOnWidth", kAll, [](RecordBuilder& b) { b.views[0].minutiae[1].x = 300; }, nullptr, false},
    {"MinutiaYOnHeight", kAll, [](RecordBuilder& b) { b.views[0].minutiae[1].y = 400; }, nullptr, false},
    {"MinutiaFarOutside", kAll, [](RecordBuilder& b) { b.views[0].minutiae[2].x = 0x3FFF; }, nullptr, false},
    {"ZeroWidth", kAll, [](RecordBuilder& b) { b.width = 0; }, nullptr, false},
    {"ZeroXResolution", kAll, [](RecordBuilder& b) { b.x_resolution = 0; }, nullptr, false},
    {"ZeroYResolution", kAll, [](RecordBuilder& b) { b.y_resolution = 0; }, nullptr, false},
    {"LastByteMissing", kAll, nullptr, [](std::string& r) { r.pop_back(); }, false},
    {"LastByteMissingLengthFollows", kAll, [](RecordBuilder& b) { b.record_length_delta = -1; },
     [](std::string& r) { r.pop_back(); }, false},
    {"TrailingByte", kAll, nullptr, [](std::string& r) { r.push_back('\0'); }, false},
    {"TrailingByteLengthFollows", kAll, [](RecordBuilder& b) { b.record_length_delta = 1; },
     [](std::string& r) { r.push_back('\0'); }, false},
    {"HeaderOnly", kAll, nullptr, [](std::string& r) { r.resize(12); }, false},
    {"BadMagic", kAll, nullptr, [](std::string& r) { r[2] = 'X'; }, false},
    {"BadVersion", kAll, nullptr, [](std::string& r) { r[5] = '1'; }, false},

    {"Angle255", kIso05 | kIso11, [](RecordBuilder& b) { b.views[0].minutiae[0].angle = 255; }, nullptr,
     true},
    {"Angle179", kAnsi, [](RecordBuilder& b) { b.views[0].minutiae[0].angle = 179; }, nullptr, true},
    {"AngleOutOfRange", kAnsi, [](RecordBuilder& b) { b.views[0].minutiae[0].angle = 180; }, nullptr, false},
    {"LongLengthForm", kAnsi, [](RecordBuilder& b) { b.ansi_long_length = true; }, nullptr, true},
    {"LongLengthFormLies", kAnsi,
     [](RecordBuilder& b) {
       b.ansi_long_length = true;
       b.record_length_delta = 2;
     },
     nullptr, false},
    {"CertificationBlocks", kIso11, [](RecordBuilder& b) { b.certification_flag = 1; }, nullptr, true},
    {"CertificationFlagUnknown", kIso11, [](RecordBuilder& b) { b.certification_flag = 2; }, nullptr, false},
    {"NoQualityBlocks", kIso11, [](RecordBuilder& b) { b.quality_blocks = 0; }, nullptr, true},
    {"MinutiaeWithoutQuality", kIso11, [](RecordBuilder& b) { b.field_length = 5; }, nullptr, true},
    {"MinutiaFieldLengthUnknown", kIso11, [](RecordBuilder& b) { b.field_length = 4; }, nullptr, false},
    {"RepresentationLengthOneMore", kIso11,
     [](RecordBuilder& b) { b.views[0].representation_length_delta = 1; }, nullptr, false},
    {"RepresentationLengthOneLess", kIso11,
     [](RecordBuilder& b) { b.views[0].representation_length_delta = -1; }, nullptr, false},
    {"RepresentationLengthBelowItsOwnField", kIso11,
     [](RecordBuilder& b) { b.views[0].representation_length_delta = -1000; }, nullptr, false},
    {"RepresentationsOfTwoImages", kIso11,
     [](RecordBuilder& b) {
       TestView other = SampleView(2);
       // An ISO 2011 representation carries its own image size and resolution, so views of
       // different images may share a record. The ISO 2005 encoder cannot write such a mix, which
       // RefusesWhatTheFormatCannotHold checks.
       other.width = 1000;
       other.x_resolution = 500;
       b.AddView(other);
     },
     nullptr, true},
};

struct ValidityParam {
  RecordFormat format;
  // Points into kValidityCases, which has static storage and so outlives every parameter.
  const ValidityCase* test;
};

// Pairs each format with the cases whose mask includes it: Sound yields three parameters, Angle179
// one.
std::vector<ValidityParam> ValidityParams() {
  std::vector<ValidityParam> params;
  for (RecordFormat format : {RecordFormat::kIso2005, RecordFormat::kAnsi2004, RecordFormat::kIso2011}) {
    for (const ValidityCase& test : kValidityCases) {
      if (test.formats & MaskOf(format)) params.push_back({format, &test});
    }
  }
  return params;
}

std::string ShortName(RecordFormat format) {
  switch (format) {
    case RecordFormat::kIso2005:
      return "Iso2005";
    case RecordFormat::kAnsi2004:
      return "Ansi2004";
    case RecordFormat::kIso2011:
      return "Iso2011";
  }
  return "";
}

// GoogleTest requires unique names of letters, digits and underscores. A case runs under several
// formats, so the format comes first, as in Iso2005_Sound.
std::string ValidityName(const ValidityParam& param) { return ShortName(param.format) + "_" + param.test->name; }
// Found by GoogleTest through the parameter's namespace, so that a failure shows the case name and
// not the raw bytes of the struct.
void PrintTo(const ValidityParam& param, std::ostream* out) { *out << ValidityName(param); }

class RecordValidityTest : public ::testing::TestWithParam<ValidityParam> {};

TEST_P(RecordValidityTest, DecodesExactlyTheSoundRecords) {
  const ValidityParam& param = GetParam();
  RecordBuilder builder(param.format);
  builder.AddView(SampleView(3));
  // The order matters: the builder is changed before Build computes the lengths, and the bytes are
  // changed after it.
  if (param.test->change) param.test->change(builder);
  std::string bytes = builder.Build();
  if (param.test->change_bytes) param.test->change_bytes(bytes);

  const std::optional<MinutiaeRecord> record = ParseMinutiaeRecord(bytes);
  // The same bytes also go through text and back, so both entry points must give the same verdict
  // on them.
  const std::optional<FingerRecord> decoded = DecodeFirText(EncodeFirText(bytes));
  EXPECT_EQ(record.has_value(), param.test->valid);
  EXPECT_EQ(decoded.has_value(), param.test->valid);
  // The expectations above let the test go on after a failure. This condition keeps it from
  // reading an empty optional, or from comparing the views of a record that should have been
  // refused.
  if (record && param.test->valid) {
    EXPECT_EQ(record->format, param.format) << "told apart from the other layouts";
    EXPECT_EQ(record->views.size(), builder.views.size());
    ASSERT_TRUE(decoded);
    for (std::size_t v = 0; v < builder.views.size(); ++v) {
      EXPECT_EQ(decoded->views[v].minutiae.size(), builder.views[v].minutiae.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, RecordValidityTest, ::testing::ValuesIn(ValidityParams()),
                         [](const ::testing::TestParamInfo<ValidityParam>& info) { return ValidityName(info.param); });

// ---------------------------------------------------------------------------
// Normalisation: millimetres by each view's resolution, radians by each format's unit.

struct AngleCase {
  const char* name;
  RecordFormat format;
  // In the unit of the format: ISO divides the turn into 256 steps of 1.40625 degrees, ANSI into
  // 180 steps of 2 degrees. The last values are thus 255 * 1.40625 = 358.59375 and 179 * 2 = 358.
  std::uint8_t stored;
  double degrees;
};

const AngleCase kAngleCases[] = {
    {"Iso2005Zero", RecordFormat::kIso2005, 0, 0},
    {"Iso2005Quarter", RecordFormat::kIso2005, 64, 90},
    {"Iso2005Half", RecordFormat::kIso2005, 128, 180},
    {"Iso2005Last", RecordFormat::kIso2005, 255, 358.59375},
    {"Iso2011Quarter", RecordFormat::kIso2011, 64, 90},
    {"Iso2011ThreeQuarters", RecordFormat::kIso2011, 192, 270},
    {"AnsiQuarter", RecordFormat::kAnsi2004, 45, 90},
    {"AnsiHalf", RecordFormat::kAnsi2004, 90, 180},
    {"AnsiLast", RecordFormat::kAnsi2004, 179, 358},
};

class AngleTest : public ::testing::TestWithParam<AngleCase> {};

TEST_P(AngleTest, BecomesRadiansInOneTurn) {
  RecordBuilder builder(GetParam().format);
  TestView view;
  // The fields are x, y, angle, type and quality. Both axes need the same resolution for this
  // test, since normalisation would otherwise turn the direction as well as convert its unit.
  view.minutiae = {{10, 10, GetParam().stored, 1, 50}};
  builder.AddView(view);
  const auto decoded = DecodeFirText(EncodeFirText(builder.Build()));
  ASSERT_TRUE(decoded);
  const float angle = decoded->views[0].minutiae[0].angle_rad;
  EXPECT_NEAR(angle, GetParam().degrees * kPi / 180, 1e-5);
  EXPECT_GE(angle, 0);
  // The end of the range is open: a full turn has to read as 0, and the cases with the largest
  // stored angle come closest to it.
  EXPECT_LT(angle, 2 * kPi);
}

INSTANTIATE_TEST_SUITE_P(Formats, AngleTest, ::testing::ValuesIn(kAngleCases),
                         base::testing_support::CaseName());

TEST(FirNormaliseTest, ScalesEachAxisByItsResolution) {
  for (RecordFormat format : {RecordFormat::kIso2005, RecordFormat::kAnsi2004, RecordFormat::kIso2011}) {
    SCOPED_TRACE(ShortName(format));
    RecordBuilder builder(format);
    builder.width = 1000;
    builder.height = 600;
    builder.x_resolution = 500;  // 0.02 mm a pixel
    builder.y_resolution = 200;  // 0.05 mm a pixel
    TestView view;
    // 250 pixels across at 0.02 mm and 100 down at 0.05 mm both come to 5 mm. Had the resolutions
    // been swapped, they would give 12.5 and 2 mm. The second point lies on the last pixel and
    // gives 19.98 and 29.95 mm, just inside the image of 20 by 30.
    view.minutiae = {{250, 100, 0, 1, 77}, {999, 599, 0, 2, 0}};
    builder.AddView(view);
    const auto decoded = DecodeFirText(EncodeFirText(builder.Build()));
    ASSERT_TRUE(decoded);
    const FingerView& v = decoded->views[0];
    EXPECT_FLOAT_EQ(v.width_mm, 20.0f);
    EXPECT_FLOAT_EQ(v.height_mm, 30.0f);
    EXPECT_FLOAT_EQ(v.minutiae[0].x_mm, 5.0f);
    EXPECT_FLOAT_EQ(v.minutiae[0].y_mm, 5.0f);
    EXPECT_FLOAT_EQ(v.minutiae[1].x_mm, 19.98f);
    EXPECT_FLOAT_EQ(v.minutiae[1].y_mm, 29.95f);
  }
}

// With pixels 2.5 times as tall as wide, a direction measured on the pixel grid lies
// steeper on the finger; along the axes it stays.
TEST(FirNormaliseTest, TurnsDirectionsByTheAspectOfThePixels) {
  RecordBuilder builder(RecordFormat::kIso2005);
  builder.x_resolution = 500;  // 0.02 mm a pixel
  builder.y_resolution = 200;  // 0.05 mm a pixel
  TestView view;
  // 0, 45, 90, 135 and 180 degrees on the grid (256 steps a turn).
  view.minutiae = {{10, 10, 0, 1, 50}, {20, 20, 32, 1, 50}, {30, 30, 64, 1, 50}, {40, 40, 96, 1, 50}, {50, 50, 128, 1, 50}};
  builder.AddView(view);
  const auto decoded = DecodeFirText(EncodeFirText(builder.Build()));
  ASSERT_TRUE(decoded);
  const auto& m = decoded->views[0].minutiae;
  // The stored 32 steps are 45 degrees on the grid. In millimetres the rise is 0.05 for a run of
  // 0.02, so the direction becomes atan(2.5), about 68.2 degrees.
  const float steep = std::atan2(0.05f, 0.02f);  // one pixel right and one up, in mm
  EXPECT_NEAR(m[0].angle_rad, 0, 1e-5);
  EXPECT_NEAR(m[1].angle_rad, steep, 1e-5);
  EXPECT_NEAR(m[2].angle_rad, kPi / 2, 1e-5);
  // 135 degrees is the mirror image of 45 and must stay so: 180 - 68.2 = 111.8 degrees. An
  // arctangent that ignored the quadrant would put it on the other side.
  EXPECT_NEAR(m[3].angle_rad, kPi - steep, 1e-5);
  EXPECT_NEAR(m[4].angle_rad, kPi, 1e-5);
}

TEST(FirNormaliseTest, KeepsKnownTypesAndQualitiesOnly) {
  for (RecordFormat format : {RecordFormat::kIso2005, RecordFormat::kAnsi2004, RecordFormat::kIso2011}) {
    SCOPED_TRACE(ShortName(format));
    RecordBuilder builder(format);
    TestView view;
    view.finger_position = 7;
    view.view_number = 3;
    view.impression_type = 2;
    view.finger_quality = 88;
    // The first three minutiae cover the known types and both ends of the quality range, 0 and
    // 100. The fourth has type 3 and quality 254, which must both read as 0 without making the
    // record invalid.
    view.minutiae = {{1, 1, 0, 0, 0}, {2, 2, 0, 1, 100}, {3, 3, 0, 2, 55}, {4, 4, 0, 3, 254}};
    builder.AddView(view);
    const auto decoded = DecodeFirText(EncodeFirText(builder.Build()));
    ASSERT_TRUE(decoded);
    const FingerView& v = decoded->views[0];
    EXPECT_EQ(v.finger_position, 7);
    EXPECT_EQ(v.view_number, 3);
    EXPECT_EQ(v.impression_type, 2);
    EXPECT_EQ(v.finger_quality, 88);
    const std::uint8_t types[] = {0, 1, 2, 0};         // the reserved type reads as "other"
    const std::uint8_t qualities[] = {0, 100, 55, 0};  // out of 0..100: not reported
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(v.minutiae[i].type, types[i]) << i;
      EXPECT_EQ(v.minutiae[i].quality, qualities[i]) << i;
    }
  }
}

TEST(FirNormaliseTest, Iso2011MinutiaeWithoutQualityReadAsNotReported) {
  RecordBuilder builder(RecordFormat::kIso2011);
  // A field of five bytes has no room for the quality, so each minutia is one byte shorter than in
  // the default layout.
  builder.field_length = 5;
  builder.quality_blocks = 0;
  builder.AddView(SampleView(4));
  const auto decoded = DecodeFirText(EncodeFirText(builder.Build()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->views[0].finger_quality, 0);
  for (const Minutia& m : decoded->views[0].minutiae) EXPECT_EQ(m.quality, 0);
  // The fourth minutia stands at x = 31 pixels, which is 31 * 10 / 197, about 1.57 mm. A parser
  // that stepped by six bytes would be three bytes off by then and read another position.
  EXPECT_FLOAT_EQ(decoded->views[0].minutiae[3].x_mm, (10 + 21) * 10.0f / 197);
}

TEST(FirMultiViewTest, ReturnsEveryViewInRecordOrder) {
  for (RecordFormat format : {RecordFormat::kIso2005, RecordFormat::kAnsi2004, RecordFormat::kIso2011}) {
    SCOPED_TRACE(ShortName(format));
    RecordBuilder builder(format);
    for (std::uint8_t finger = 1; finger <= 3; ++finger) {
      // The views have 4, 8 and 12 minutiae and 1, 2 and 3 extended bytes. Different sizes make a
      // view that is skipped, repeated or swapped show up in the counts, and each view is found
      // only if the extended data before it was passed over exactly.
      TestView view = SampleView(finger * 4);
      view.finger_position = finger;
      view.extended_data = std::string(finger, 'e');
      builder.AddView(view);
    }
    const auto decoded = DecodeFirText(EncodeFirText(builder.Build()));
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->views.size(), 3u);
    for (std::uint8_t i = 0; i < 3; ++i) {
      EXPECT_EQ(decoded->views[i].finger_position, i + 1);
      EXPECT_EQ(decoded->views[i].minutiae.size(), 4u * (i + 1));
    }
  }
}

// ---------------------------------------------------------------------------
// The text around the record.

// A record whose text holds both characters that differ between the alphabets.
std::string AlphabetRecord() {
  RecordBuilder builder(RecordFormat::kIso2005);
  TestView view = SampleView(2);
  // The first three bytes are four groups of 111110 and the next three are four groups of 111111,
  // the values 62 and 63 on which the alphabets differ. The length is given explicitly because the
  // zero byte at the end would otherwise be lost.
  view.extended_data = std::string("\xFB\xEF\xBE\xFF\xFF\xFF\xFB\xEF\xBE\x00", 10);
  builder.AddView(view);
  return builder.Build();
}

std::string ToStandardAlphabet(std::string text) {
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return text;
}

std::string Padded(std::string text) {
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

std::string Replace(std::string text, char from, char to) {
  for (char& c : text) {
    if (c == from) c = to;
  }
  return text;
}

struct TextCase {
  const char* name;
  // Receives the unpadded base64url text of AlphabetRecord and returns the text to decode.
  std::function<std::string(const std::string& url_text)> make;
  // Whether the text must decode to that very record, not merely to some bytes.
  bool valid;
};

// The refused entries fail at different steps. PaddingTooLong loses two of its six equals signs
// and the rest are no digits; PaddingShort keeps one sign, but its length is no multiple of four.
// OnlyLineEnds and OnlyPadding leave no digits, or signs that are none. PaddingThenLineEndThenText
// shows that dropping the line end does not excuse an equals sign inside the text.
// OneCharacterMore is sound base64, and only the record parser refuses its extra byte.
const TextCase kTextCases[] = {
    {"Url", [](const std::string& t) { return t; }, true},
    {"UrlPadded", [](const std::string& t) { return Padded(t); }, true},
    {"Standard", [](const std::string& t) { return ToStandardAlphabet(t); }, true},
    {"StandardPadded", [](const std::string& t) { return Padded(ToStandardAlphabet(t)); }, true},
    {"BlankForPlus", [](const std::string& t) { return Replace(ToStandardAlphabet(t), '+', ' '); }, true},
    {"BlankForMinus", [](const std::string& t) { return Replace(t, '-', ' '); }, true},
    {"AlphabetsMixed", [](const std::string& t) { return Replace(t, '_', '/'); }, true},
    {"PaddingTooLong", [](const std::string& t) { return Padded(t) + "===="; }, false},
    {"PaddingShort", [](const std::string& t) { return Padded(t).substr(0, Padded(t).size() - 1); }, false},
    {"PaddingInside", [](const std::string& t) { return t.substr(0, 8) + "=" + t.substr(8); }, false},
    {"Asterisk", [](const std::string& t) { return t.substr(0, 8) + "*" + t.substr(8); }, false},
    {"PercentEscape", [](const std::string& t) { return "%2B" + t; }, false},
    {"TrailingNewline", [](const std::string& t) { return t + "\n"; }, true},
    {"TrailingCrLfAfterPadding", [](const std::string& t) { return Padded(t) + "\r\n"; }, true},
    {"LeadingLineEndAndTab", [](const std::string& t) { return "\r\n\t" + t; }, true},
    {"WrappedIntoLines", [](const std::string& t) { return t.substr(0, 8) + "\r\n" + t.substr(8, 8) + "\n" + t.substr(16); }, true},
    {"TabInside", [](const std::string& t) { return t.substr(0, 8) + "\t" + t.substr(8); }, true},
    {"FormFeedAndVerticalTab", [](const std::string& t) { return t.substr(0, 8) + "\f\v" + t.substr(8); }, true},
    {"PaddingThenLineEndThenText", [](const std::string& t) { return Padded(t) + "\nA"; }, false},
    {"OnlyLineEnds", [](const std::string&) { return std::string("\r\n\r\n"); }, false},
    {"NulInside", [](const std::string& t) { return t.substr(0, 8) + std::string(1, '\0') + t.substr(8); },
     false},
    {"HighByte", [](const std::string& t) { return t + "\xE9"; }, false},
    {"OneCharacterMore", [](const std::string& t) { return t + "A"; }, false},
    {"LastCharacterMissing", [](const std::string& t) { return t.substr(0, t.size() - 1); }, false},
    {"Empty", [](const std::string&) { return std::string(); }, false},
    {"OnlyPadding", [](const std::string&) { return std::string("===="); }, false},
    {"Garbage", [](const std::string&) { return std::string("hello world, this is no fingerprint"); }, false},
};

class FirTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(FirTextTest, AcceptsEitherAlphabetAndNothingElse) {
  const std::string record = AlphabetRecord();
  const std::string url_text = EncodeFirText(record);
  // Without both characters in the text, the cases that swap alphabets would equal the plain one
  // and prove nothing.
  ASSERT_NE(url_text.find('-'), std::string::npos);
  ASSERT_NE(url_text.find('_'), std::string::npos);
  // With a remainder of 2, one character less leaves a remainder of 1, which no number of bytes
  // encodes to, and one more gives 3 and so an extra byte. LastCharacterMissing and
  // OneCharacterMore count on this.
  ASSERT_EQ(url_text.size() % 4, 2u) << "the record must need two padding characters";

  const std::string text = GetParam().make(url_text);
  const std::optional<std::string> bytes = DecodeFirBytes(text);
  EXPECT_EQ(DecodeFirText(text).has_value(), GetParam().valid);
  // The bytes are compared for valid cases only, since a refused text can still be sound base64,
  // as OneCharacterMore is.
  if (GetParam().valid) {
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, record);
  }
  // The wide form is the same text in UTF-16.
  const std::u16string wide(text.begin(), text.end());
  EXPECT_EQ(DecodeFirText(wide).has_value(), GetParam().valid);
  // The one-line form kept in files reads as the same record, valid or not.
  const std::string storable = StorableFirText(text);
  EXPECT_EQ(storable.find_first_of(" \t\r\n\v\f"), std::string::npos);
  // Compares the optionals themselves, so a text that was refused must also be refused in its
  // stored form.
  EXPECT_EQ(DecodeFirBytes(storable), bytes);
}

INSTANTIATE_TEST_SUITE_P(Variants, FirTextTest, ::testing::ValuesIn(kTextCases),
                         base::testing_support::CaseName());

TEST(FirTextWideTest, RefusesCharactersBeyondAscii) {
  const std::string text = EncodeFirText(AlphabetRecord());
  std::u16string wide(text.begin(), text.end());
  ASSERT_TRUE(DecodeFirText(wide));
  // Cutting the character to one byte before the range check would turn it into a valid digit.
  wide[5] = u'\u0141';  // its low byte is 'A'
  EXPECT_FALSE(DecodeFirText(wide));
}

TEST(FirTextEncodeTest, MatchesTheRfcExamples) {
  // RFC 4648 section 10, without padding, plus bytes that use the url alphabet.
  EXPECT_EQ(EncodeFirText(""), "");
  // The byte 0x66 is 011001 10; filled up with zeros it gives the values 25 and 32, which are Z
  // and g.
  EXPECT_EQ(EncodeFirText("f"), "Zg");
  EXPECT_EQ(EncodeFirText("fo"), "Zm8");
  EXPECT_EQ(EncodeFirText("foo"), "Zm9v");
  EXPECT_EQ(EncodeFirText("foobar"), "Zm9vYmFy");
  // The 16 bits split into 62, 63 and 1111, the last filled up to 60, which is the digit 8.
  EXPECT_EQ(EncodeFirText("\xFB\xFF"), "-_8");
  // Six digits hold 36 bits, which are four bytes, and the last four bits are dropped.
  EXPECT_EQ(DecodeFirBytes("Zm9vYg"), "foob");
  EXPECT_EQ(DecodeFirBytes("Zm9vYg=="), "foob");
  EXPECT_EQ(DecodeFirBytes("+/8"), "\xFB\xFF");
}

TEST(FirTextLimitTest, RefusesTextBeyondTheRecordLimitBeforeDecoding) {
  EXPECT_FALSE(DecodeFirBytes(std::string(1'000'000, 'A')));
  // Four digits make three bytes, so 87380 / 4 * 3 = 65535. Bytes that are all zero form no
  // record, but this function looks at the encoding alone.
  EXPECT_TRUE(DecodeFirBytes(std::string(87380, 'A')));  // 65535 bytes
}

// ---------------------------------------------------------------------------
// Real records of the development data, and the encoders.

std::string ReadFixture(const std::string& name) {
  // Binary mode keeps line ends as they are in the file, since EncodesBackToTheSameText compares
  // the text exactly.
  std::ifstream in(std::string(FP_SOURCE_DIR) + "/engine/testdata/fir/" + name, std::ios::binary);
  std::stringstream content;
  // A file that could not be opened leaves the content empty, which the tests then report as a
  // failure.
  content << in.rdbuf();
  return content.str();
}

struct FixtureCase {
  const char* file;
  // The table writes these as pixels * 10 / resolution: 388 pixels at 197 a centimetre are about
  // 19.7 mm.
  float width_mm, height_mm;
  std::size_t minutia_count;
  TestMinutia first, last;  // as stored, in pixels and 256 steps
  // Pixels per centimetre, the same on both axes.
  std::uint16_t resolution;
};

// Expected values come from decoding the same files with an independent script.
const FixtureCase kFixtures[] = {
    {"fvc2002db1b_101_1.fir",
     388 * 10.0f / 197,
     374 * 10.0f / 197,
     33,
     {100, 203, 48, 0, 12},
     {327, 149, 96, 0, 13},
     197},
    {"fvc2002db2b_102_4.fir",
     296 * 10.0f / 224,
     560 * 10.0f / 224,
     37,
     {28, 352, 72, 0, 93},
     {276, 409, 152, 0, 6},
     224},
    {"fvc2004db3b_103_8.fir",
     300 * 10.0f / 202,
     480 * 10.0f / 202,
     84,
     {37, 143, 48, 0, 15},
     {288, 336, 16, 0, 7},
     202},
};

void ExpectMinutia(const Minutia& m, const TestMinutia& stored, std::uint16_t resolution) {
  EXPECT_FLOAT_EQ(m.x_mm, stored.x * 10.0f / resolution);
  EXPECT_FLOAT_EQ(m.y_mm, stored.y * 10.0f / resolution);
  // The stored angle counts 256 steps a turn: 48 steps are 67.5 degrees, about 1.178 radians.
  EXPECT_NEAR(m.angle_rad, stored.angle * 2 * kPi / 256, 1e-6);
  EXPECT_EQ(m.type, stored.type);
  EXPECT_EQ(m.quality, stored.quality);
}

// A fixture case is named by its file, without the extension.
std::string FixtureName(const FixtureCase& c) {
  const std::string name = c.file;
  // Cuts at the first dot, as GoogleTest accepts no dot in a test name: fvc2002db1b_101_1.fir
  // becomes fvc2002db1b_101_1.
  return name.substr(0, name.find('.'));
}
void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.file; }

class FirFixtureTest : public ::testing::TestWithParam<FixtureCase> {};

TEST_P(FirFixtureTest, DecodesTheDevelopmentRecord) {
  const FixtureCase& c = GetParam();
  const std::string text = ReadFixture(c.file);
  ASSERT_FALSE(text.empty()) << c.file;
  const auto decoded = DecodeFirText(text);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->views.size(), 1u);
  const FingerView& view = decoded->views[0];
  EXPECT_FLOAT_EQ(view.width_mm, c.width_mm);
  EXPECT_FLOAT_EQ(view.height_mm, c.height_mm);
  ASSERT_EQ(view.minutiae.size(), c.minutia_count);
  // The first and the last minutia together with the count show that the parser kept its step
  // through the whole list.
  ExpectMinutia(view.minutiae.front(), c.first, c.resolution);
  ExpectMinutia(view.minutiae.back(), c.last, c.resolution);
}

TEST_P(FirFixtureTest, EncodesBackToTheSameText) {
  const FixtureCase& c = GetParam();
  const std::string text = ReadFixture(c.file);
  const auto bytes = DecodeFirBytes(text);
  ASSERT_TRUE(bytes);
  // Holds only for a fixture stored as base64url without padding or a line end, which is the form
  // the encoder writes.
  EXPECT_EQ(EncodeFirText(*bytes), text);
  const auto parsed = ParseMinutiaeRecord(*bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->format, RecordFormat::kIso2005);
  EXPECT_EQ(EncodeIso2005Record(*parsed), *bytes);
  // Through millimetres and radians and back, nothing is lost at the record's resolution.
  EXPECT_EQ(EncodeIso2005Record(NormaliseRecord(*parsed), c.resolution), *bytes);
}

INSTANTIATE_TEST_SUITE_P(Dev, FirFixtureTest, ::testing::ValuesIn(kFixtures),
                         [](const auto& info) { return FixtureName(info.param); });

TEST(FirEncodeTest, WritesOtherFormatsAsIso2005) {
  for (RecordFormat format : {RecordFormat::kAnsi2004, RecordFormat::kIso2011}) {
    SCOPED_TRACE(ShortName(format));
    RecordBuilder builder(format);
    TestView view;
    view.minutiae = {{10, 20, 90, 1, 30}, {299, 399, 45, 2, 40}};  // ANSI 90 = 180 degrees
    builder.AddView(view);
    builder.AddView(SampleView(3));
    const auto parsed = ParseMinutiaeRecord(builder.Build());
    ASSERT_TRUE(parsed);
    const std::string iso = EncodeIso2005Record(*parsed);
    const auto reparsed = ParseMinutiaeRecord(iso);
    ASSERT_TRUE(reparsed);
    EXPECT_EQ(reparsed->format, RecordFormat::kIso2005);
    ASSERT_EQ(reparsed->views.size(), 2u);
    const RecordMinutia& m = reparsed->views[0].minutiae[0];
    EXPECT_EQ(m.x, 10);
    EXPECT_EQ(m.y, 20);
    // ANSI counts 2 degrees a step, so 90 is half a turn and becomes 128 of 256. ISO 2011 shares
    // the unit of ISO 2005 and keeps its 90.
    EXPECT_EQ(m.angle, format == RecordFormat::kAnsi2004 ? 128 : 90);
    EXPECT_EQ(m.type, 1);
    EXPECT_EQ(m.quality, 30);
  }
}

TEST(FirEncodeTest, RefusesWhatTheFormatCannotHold) {
  MinutiaeRecord none;
  EXPECT_THROW(EncodeIso2005Record(none), base::Error);

  RecordBuilder builder(RecordFormat::kIso2011);
  builder.AddView(SampleView(2));
  TestView other = SampleView(2);
  // An ISO 2005 record has one resolution for all its views, so the second view cannot be written
  // truthfully next to the first. The parser accepts the ISO 2011 record, and the refusal comes
  // from the encoder.
  other.x_resolution = 500;
  builder.AddView(other);
  const auto two_images = ParseMinutiaeRecord(builder.Build());
  ASSERT_TRUE(two_images);
  EXPECT_THROW(EncodeIso2005Record(*two_images), base::Error);

  FingerRecord empty_view;
  // The view gets a plausible image size below but no minutiae, so their absence is what the
  // encoder must refuse, just as the parser refuses ZeroMinutiae.
  empty_view.views.resize(1);
  empty_view.views[0].width_mm = 10;
  empty_view.views[0].height_mm = 10;
  EXPECT_THROW(EncodeIso2005Record(empty_view, 197), base::Error);

  FingerRecord outside;
  outside.views.resize(1);
  outside.views[0].width_mm = 10;
  outside.views[0].height_mm = 10;
  // At 197 pixels a centimetre, -1 mm lies about 20 pixels left of the image, a position an
  // unsigned coordinate cannot hold.
  outside.views[0].minutiae.push_back({-1.0f, 2.0f, 0, 0, 0});
  EXPECT_THROW(EncodeIso2005Record(outside, 197), base::Error);
}

}  // namespace
}  // namespace engine

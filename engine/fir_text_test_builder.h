/*
 * Collects views in a builder and serialises them on Build, which encodes every view first,
 * through View20 or View2011, and only then the header, since the header states the total length.
 * Both encoders share Minutiae for the minutia list and the extended data behind it, and all
 * numbers go through Put, most significant byte first. The builder's fields are read only when
 * Build runs, so they may be set before or after AddView, and the same builder can be altered and
 * built again.
 */
#pragma once
// Builds standard minutiae records byte by byte for tests, independently of the
// parser: every length field is computed here and can be made to lie on purpose.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/minutiae_record.h"

namespace engine::testing {

struct TestMinutia {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint8_t angle = 0;
  std::uint8_t type = 0;
  std::uint8_t quality = 0;
};

struct TestView {
  std::uint8_t finger_position = 1;
  std::uint8_t view_number = 0;
  std::uint8_t impression_type = 0;
  std::uint8_t finger_quality = 60;
  std::vector<TestMinutia> minutiae;
  std::string extended_data;
  // Written to the record in place of the true values when non-zero.
  int minutia_count_delta = 0;
  // Added to the stated byte count only: -1 with four bytes of data states 3, yet all four are
  // still written.
  int extended_length_delta = 0;
  int representation_length_delta = 0;  // 2011 only
  // 2011 only: each representation has its own image; 0 takes the record's.
  std::uint16_t width = 0, height = 0, x_resolution = 0, y_resolution = 0;
};

class RecordBuilder {
 public:
  explicit RecordBuilder(RecordFormat format) : format(format) {}

  RecordFormat format;
  std::uint16_t width = 300;
  std::uint16_t height = 400;
  std::uint16_t x_resolution = 197;
  std::uint16_t y_resolution = 197;
  std::vector<TestView> views;
  int record_length_delta = 0;
  int view_count_delta = 0;
  bool ansi_long_length = false;        // ANSI: the 6-byte length form even when short fits
  std::uint8_t certification_flag = 0;  // 2011
  std::uint8_t field_length = 6;        // 2011: 5 leaves the minutia quality out
  std::uint8_t quality_blocks = 1;      // 2011

  RecordBuilder& AddView(TestView view) {
    views.push_back(std::move(view));
    return *this;
  }

  std::string Build() const {
    std::string body;
    for (const TestView& view : views)
      body += format == RecordFormat::kIso2011 ? View2011(view) : View20(view);
    // The explicit length keeps the zero byte, which a plain C string would drop.
    std::string out("FMR\0", 4);
    // A negative delta wraps in unsigned arithmetic, but the low bytes Put keeps are right: 2
    // views with -1 give 1.
    const std::size_t view_count = views.size() + view_count_delta;
    switch (format) {
      case RecordFormat::kIso2005: {
        out.append(" 20\0", 4);
        // The 24 is this header's own size: 12 bytes up to and including the length, 2 zeros, 8 of
        // image fields, the view count and a last zero.
        Put(out, 24 + body.size() + record_length_delta, 4);
        Put(out, 0, 2);
        ImageFields(out);
        Put(out, view_count, 1);
        Put(out, 0, 1);
        break;
      }
      case RecordFormat::kAnsi2004: {
        out.append(" 20\0", 4);
        // A body of 65509 bytes still fits the short form (26 + 65509 = 65535); one more needs the
        // long form, whose header is 4 bytes larger. The delta plays no part in the choice.
        const bool long_form = ansi_long_length || 26 + body.size() > 0xFFFF;
        if (long_form) {
          Put(out, 0, 2);
          Put(out, 30 + body.size() + record_length_delta, 4);
        } else {
          Put(out, 26 + body.size() + record_length_delta, 2);
        }
        Put(out, 0x12345678, 4);  // product identifier
        Put(out, 0, 2);
        ImageFields(out);
        Put(out, view_count, 1);
        Put(out, 0, 1);
        break;
      }
      case RecordFormat::kIso2011: {
        out.append("030\0", 4);
        Put(out, 15 + body.size() + record_length_delta, 4);
        Put(out, view_count, 2);
        Put(out, certification_flag, 1);
        break;
      }
    }
    return out + body;
  }

  static void Put(std::string& out, std::uint64_t value, std::size_t width) {
    // The index is tested before it is decremented, so the unsigned loop ends after byte 0. Bytes
    // above the width are dropped.
    for (std::size_t i = width; i-- > 0;) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }

 private:
  void ImageFields(std::string& out) const {
    Put(out, width, 2);
    Put(out, height, 2);
    Put(out, x_resolution, 2);
    Put(out, y_resolution, 2);
  }

  std::string Minutiae(const TestView& view, bool with_quality) const {
    std::string out;
    for (const TestMinutia& m : view.minutiae) {
      // Type takes the top two bits and x the lower 14, so x must stay below 16384: type 1 at x 10
      // gives 0x400A.
      Put(out, (std::uint32_t{m.type} << 14) | m.x, 2);
      Put(out, m.y, 2);
      Put(out, m.angle, 1);
      if (with_quality) Put(out, m.quality, 1);
    }
    // Written even when there is no extended data, as a length of 0.
    Put(out, view.extended_data.size() + view.extended_length_delta, 2);
    return out + view.extended_data;
  }

  std::string View20(const TestView& view) const {
    std::string out;
    Put(out, view.finger_position, 1);
    Put(out, (view.view_number << 4) | view.impression_type, 1);
    Put(out, view.finger_quality, 1);
    Put(out, view.minutiae.size() + view.minutia_count_delta, 1);
    return out + Minutiae(view, true);
  }

  std::string View2011(const TestView& view) const {
    std::string out;
    out.append(9, '\0');  // capture date and time
    Put(out, 0, 1);       // device technology
    Put(out, 0, 2);       // vendor
    Put(out, 0, 2);       // device type
    Put(out, quality_blocks, 1);
    for (int q = 0; q < quality_blocks; ++q) {
      Put(out, view.finger_quality, 1);
      Put(out, 0x0101, 2);
      Put(out, 0x0202, 2);
    }
    // Only the value 1 adds this 4-byte block; the header carries whatever value is set.
    if (certification_flag == 1) {
      Put(out, 1, 1);
      Put(out, 0x0303, 2);
      Put(out, 1, 1);
    }
    Put(out, view.finger_position, 1);
    Put(out, view.view_number, 1);
    Put(out, view.x_resolution ? view.x_resolution : x_resolution, 2);
    Put(out, view.y_resolution ? view.y_resolution : y_resolution, 2);
    Put(out, view.impression_type, 1);
    Put(out, view.width ? view.width : width, 2);
    Put(out, view.height ? view.height : height, 2);
    // The length goes in the high four bits: 6 gives 0x61, 5 gives 0x51.
    Put(out, (field_length << 4) | 1, 1);
    Put(out, view.minutiae.size() + view.minutia_count_delta, 1);
    out += Minutiae(view, field_length == 6);
    std::string framed;
    // The length counts its own 4 bytes, so it can be written only once the rest is complete.
    Put(framed, out.size() + 4 + view.representation_length_delta, 4);
    return framed + out;
  }
};

// A view of `count` minutiae spread over a 300 x 400 image.
inline TestView SampleView(std::size_t count = 3) {
  TestView view;
  for (std::size_t i = 0; i < count; ++i) {
    // The remainders keep x within 10 to 283 and y within 20 to 389, inside the image for any
    // count; at i = 40, x is back at 10 while y is 90.
    view.minutiae.push_back({static_cast<std::uint16_t>(10 + 7 * i % 280),
                             static_cast<std::uint16_t>(20 + 11 * i % 370),
                             static_cast<std::uint8_t>(5 * i % 180), static_cast<std::uint8_t>(i % 3),
                             static_cast<std::uint8_t>(40 + i % 60)});
  }
  return view;
}

}  // namespace engine::testing

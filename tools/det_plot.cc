/*
 * Draws error rate curves into an RGB pixel buffer in memory, then encodes the buffer as a PNG
 * with libpng. FmrX and FnmrY turn rates into pixel positions, and both the grid and the curves go
 * through them, so a change of scale moves them together. Drawing order matters, since later
 * strokes overwrite earlier ones: grid and labels, then the frame, then the curves with their key.
 * The output file is opened after the whole picture is drawn.
 */
#include "tools/det_plot.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "base/error.h"

namespace tools {
namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 400;
// The plot area runs from x 64 to 500 and from y 20 to 356: 436 pixels wide and 336 high.
constexpr int kLeft = 64, kRight = kWidth - 20, kTop = 20, kBottom = kHeight - 44;
// Powers of ten at the low ends of the axes. They must be negative whole numbers, as the mappings
// divide by them and the grid loops cast them to int.
constexpr double kMinFmrDecade = -5, kMinFnmrDecade = -3;

struct Colour {
  std::uint8_t r, g, b;
};
constexpr Colour kBlack{0, 0, 0}, kGrid{215, 215, 215}, kCurve{20, 70, 200};

class Canvas {
 public:
  Canvas() : pixels_(kWidth * kHeight * 3, 255) {}

  void Set(int x, int y, Colour c) {
    // Clipping here lets lines, thick strokes and text run over the edge without checks of their
    // own.
    if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
    std::uint8_t* p = &pixels_[(y * kWidth + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }

  // Walks in whole pixels and keeps the deviation from the ideal line in `error`, so no fractions
  // are needed. Both ends are drawn: (0,0) to (3,1) gives (0,0), (1,0), (2,1), (3,1). A thickness
  // above 1 grows the stroke right and down from each point, not evenly about it.
  void Line(int x0, int y0, int x1, int y1, Colour c, int thickness = 1) {
    const int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
    const int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    for (int error = dx + dy;;) {
      for (int t = 0; t < thickness; ++t) {
        for (int u = 0; u < thickness; ++u) Set(x0 + t, y0 + u, c);
      }
      if (x0 == x1 && y0 == y1) break;
      // Taken before either step, because both tests must see the same error; a diagonal move is
      // both steps in one turn.
      const int twice = 2 * error;
      if (twice >= dy) {
        error += dy;
        x0 += sx;
      }
      if (twice <= dx) {
        error += dx;
        y0 += sy;
      }
    }
  }

  // Text in a 5 x 7 pixel font holding only what the axes need.
  void Text(int x, int y, const std::string& text, Colour c) {
    for (char ch : text) {
      if (const std::uint8_t* glyph = Glyph(ch)) {
        for (int row = 0; row < 7; ++row) {
          for (int col = 0; col < 5; ++col) {
            if (glyph[row] & (0x10 >> col)) Set(x + col, y + row, c);
          }
        }
      }
      // A character without a glyph still takes its six pixels, so widths computed as 6 times the
      // length hold.
      x += 6;
    }
  }

  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

 private:
  static const std::uint8_t* Glyph(char ch) {
    // The order must be that of kGlyphs: a new character needs its seven rows at the same index.
    static const char kChars[] = "0123456789e-FMNR";
    static const std::uint8_t kGlyphs[][7] = {
        {14, 17, 19, 21, 25, 17, 14}, {4, 12, 4, 4, 4, 4, 14},      {14, 17, 1, 2, 4, 8, 31},
        {31, 2, 4, 2, 1, 17, 14},     {2, 6, 10, 18, 31, 2, 2},     {31, 16, 30, 1, 1, 17, 14},
        {6, 8, 16, 30, 17, 17, 14},   {31, 1, 2, 4, 8, 8, 8},       {14, 17, 17, 14, 17, 17, 14},
        {14, 17, 17, 15, 1, 2, 12},   {0, 0, 14, 17, 31, 16, 14},   {0, 0, 0, 31, 0, 0, 0},
        {31, 16, 16, 30, 16, 16, 16}, {17, 27, 21, 21, 17, 17, 17}, {17, 17, 25, 21, 19, 17, 17},
        {30, 17, 17, 30, 20, 18, 17},
    };
    for (std::size_t i = 0; kChars[i] != '\0'; ++i) {
      if (kChars[i] == ch) return kGlyphs[i];
    }
    return nullptr;
  }

  std::vector<std::uint8_t> pixels_;
};

int FmrX(double fmr) {
  // The logarithm of 0 is not finite, so 0 takes the axis minimum directly. A rate of 1e-3 gives
  // (-3 + 5) / 5 * 436 = 174.4, rounded to 174, and so x 238.
  const double decade = fmr > 0 ? std::max(std::log10(fmr), kMinFmrDecade) : kMinFmrDecade;
  return kLeft + static_cast<int>(std::lround((decade - kMinFmrDecade) / -kMinFmrDecade * (kRight - kLeft)));
}

int FnmrY(double fnmr) {
  const double decade = fnmr > 0 ? std::max(std::log10(fnmr), kMinFnmrDecade) : kMinFnmrDecade;
  // Pixel rows count downward, hence the subtraction: 0.1 gives (-1 + 3) / 3 * 336 = 224 and so y
  // 132.
  return kBottom -
         static_cast<int>(std::lround((decade - kMinFnmrDecade) / -kMinFnmrDecade * (kBottom - kTop)));
}

std::string DecadeLabel(int decade) { return decade == 0 ? "1" : "1e" + std::to_string(decade); }

void WritePng(const Canvas& canvas, const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) throw base::Error("cannot write " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    throw base::Error("cannot write " + path);
  }
  // Built before setjmp, since a jump back must not skip the destructor of an object created after
  // it.
  std::vector<png_bytep> rows(kHeight);
  for (int y = 0; y < kHeight; ++y) {
    rows[y] = const_cast<png_bytep>(&canvas.pixels()[y * kWidth * 3]);
  }
  if (setjmp(png_jmpbuf(png))) {  // libpng reports its failures by jumping back here
    png_destroy_write_struct(&png, &info);
    throw base::Error("cannot write " + path);
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // The deleter drops the result of fclose, so buffered bytes that cannot be written have to be
  // noticed here.
  if (std::fflush(file.get()) != 0) throw base::Error("cannot write " + path);
}

}  // namespace

// Curve colours, told apart also in grey print by their lightness; the eighth and
// later curves take them again.
constexpr Colour kCurveColours[] = {kCurve,          {200, 40, 30},  {30, 150, 60},  {230, 140, 0},
                                    {120, 50, 170},  {0, 160, 170},  {110, 110, 110}};

void WriteDetPlot(std::span<const std::vector<engine::DetPoint>> curves, const std::string& path) {
  Canvas canvas;
  for (int decade = static_cast<int>(kMinFmrDecade); decade <= 0; ++decade) {
    const int x = FmrX(std::pow(10.0, decade));
    canvas.Line(x, kTop, x, kBottom, kGrid);
    canvas.Line(x, kBottom, x, kBottom + 4, kBlack);
    const std::string label = DecadeLabel(decade);
    // Three pixels a character is half the text width, which centres the label under its tick.
    canvas.Text(x - 3 * static_cast<int>(label.size()), kBottom + 8, label, kBlack);
  }
  for (int decade = static_cast<int>(kMinFnmrDecade); decade <= 0; ++decade) {
    const int y = FnmrY(std::pow(10.0, decade));
    canvas.Line(kLeft, y, kRight, y, kGrid);
    canvas.Line(kLeft - 4, y, kLeft, y, kBlack);
    const std::string label = DecadeLabel(decade);
    canvas.Text(kLeft - 8 - 6 * static_cast<int>(label.size()), y - 3, label, kBlack);
  }
  canvas.Line(kLeft, kTop, kLeft, kBottom, kBlack);
  canvas.Line(kLeft, kBottom, kRight, kBottom, kBlack);
  canvas.Line(kLeft, kTop, kRight, kTop, kBlack);
  canvas.Line(kRight, kTop, kRight, kBottom, kBlack);
  canvas.Text((kLeft + kRight) / 2 - 9, kHeight - 14, "FMR", kBlack);
  canvas.Text(4, kTop, "FNMR", kBlack);
  for (std::size_t c = 0; c < curves.size(); ++c) {
    const std::vector<engine::DetPoint>& curve = curves[c];
    const Colour colour = kCurveColours[c % std::size(kCurveColours)];
    for (std::size_t i = 1; i < curve.size(); ++i) {
      canvas.Line(FmrX(curve[i - 1].fmr), FnmrY(curve[i - 1].fnmr), FmrX(curve[i].fmr), FnmrY(curve[i].fnmr),
                  colour, 2);
    }
    // One point makes no segment, so it is drawn as a 3 by 3 dot.
    if (curve.size() == 1) {
      canvas.Line(FmrX(curve[0].fmr), FnmrY(curve[0].fnmr), FmrX(curve[0].fmr), FnmrY(curve[0].fnmr), colour, 3);
    }
    if (curves.size() > 1) {  // the key: a stroke of the colour and the curve's number
      const int y = kTop + 8 + 12 * static_cast<int>(c);
      canvas.Line(kRight - 48, y + 3, kRight - 30, y + 3, colour, 2);
      canvas.Text(kRight - 24, y, std::to_string(c + 1), kBlack);
    }
  }
  WritePng(canvas, path);
}

void WriteDetPlot(std::span<const engine::DetPoint> curve, const std::string& path) {
  const std::vector<std::vector<engine::DetPoint>> one = {std::vector<engine::DetPoint>(curve.begin(), curve.end())};
  WriteDetPlot(one, path);
}

}  // namespace tools

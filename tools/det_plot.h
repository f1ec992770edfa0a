#pragma once
// A detection error trade-off plot as a small PNG: false match rate across (log scale,
// 1e-5 to 1), false non-match rate upward (log scale, 1e-3 to 1), rates of 0 drawn on
// the lowest line of their axis.
#include <span>
#include <string>
#include <vector>

#include "engine/score_statistics.h"

namespace tools {

// Throws base::Error when the file cannot be written.
void WriteDetPlot(std::span<const engine::DetPoint> curve, const std::string& path);

// Several curves in one plot, each in its own colour and numbered 1, 2, ... in the
// key at the top right (the caller says which number is which).
void WriteDetPlot(std::span<const std::vector<engine::DetPoint>> curves, const std::string& path);

}  // namespace tools

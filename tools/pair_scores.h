#pragma once
// Scores of record pairs, as fir-tool's `match` and `scores` compute them: every view
// of each record is prepared once, and two records score the best of their view pairs
// (a record's views are enrolled one by one, and a query matches the best of them).
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "engine/match_template.h"

namespace tools {

struct PreparedRecord {
  std::vector<engine::MatchTemplate> views;
};

// Throws base::Error when the text is not a valid FIR.
PreparedRecord PrepareFirText(std::string_view fir_text);

float RecordScore(const PreparedRecord& a, const PreparedRecord& b);

// The whole content of a file ("-" for standard input). Throws base::Error when the
// file cannot be read.
std::string ReadInputFile(const std::string& path);

// The FIR text of a file ("-" for standard input), without a final line end.
std::string ReadFirFile(const std::string& path);

struct Pair {
  std::string type;  // genuine, impostor, impostor_all, ...
  std::string a;
  std::string b;
};

// The rows of a pairs list: a header line "type,a,b", then one "type,a,b" row a line.
// Throws base::Error on a row it cannot read.
std::vector<Pair> ReadPairs(const std::string& path);

// The score of every pair, in the list's order. Each distinct file of `data_folder`
// is read and prepared once; both stages run on `threads` threads.
std::vector<float> ScorePairs(const std::vector<Pair>& pairs, const std::string& data_folder,
                              std::size_t threads);

}  // namespace tools

// Accuracy of the 1:1 matcher on the development sets, beside the peer figures
// measured on the same records (see the data folder's README.md).
// Usage: accuracy_bench <data folder>   e.g. .../fingerprints/dev
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/accuracy_data.h"
#include "engine/match_template.h"
#include "engine/matcher.h"
#include "engine/score_statistics.h"

namespace {

struct PeerFigures {
  double eer, fnmr_1e3, fnmr_1e4;
};
// NIST Bozorth3 on these exact records, in percent.
const std::map<std::string, PeerFigures> kPeer = {
    {"fvc2002db1b", {4.2, 5.9, 5.9}},   {"fvc2002db2b", {0.0, 0.0, 0.0}},   {"fvc2002db3b", {3.2, 5.9, 5.9}},
    {"fvc2004db1b", {9.0, 23.8, 23.8}}, {"fvc2004db2b", {4.5, 9.5, 9.5}},   {"fvc2004db3b", {10.6, 20.2, 20.2}},
    {"pooled", {5.5, 19.1, 20.2}},
};

std::string Rate(const engine::OperatingPoint& point) {
  char text[32];
  std::snprintf(text, sizeof text, "%5.1f%s", point.fnmr_percent, point.at_zero_false_matches ? "*" : " ");
  return text;
}

void PrintRow(const std::string& name, const std::vector<float>& genuine, const std::vector<float>& impostor) {
  const double eer = engine::EqualErrorRatePercent(genuine, impostor);
  const auto at_1e3 = engine::FnmrAtFmr(genuine, impostor, 1e-3);
  const auto at_1e4 = engine::FnmrAtFmr(genuine, impostor, 1e-4);
  std::printf("%-12s %5zu %5zu  %5.2f %s %s", name.c_str(), genuine.size(), impostor.size(), eer,
              Rate(at_1e3).c_str(), Rate(at_1e4).c_str());
  const auto peer = kPeer.find(name);
  if (peer != kPeer.end()) {
    std::printf("   | %5.1f %5.1f %5.1f", peer->second.eer, peer->second.fnmr_1e3, peer->second.fnmr_1e4);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data folder>\n", argv[0]);
    return 2;
  }
  const std::vector<bench::DevSet> sets = bench::LoadDevSets(argv[1]);

  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<engine::MatchTemplate>> templates;
  std::size_t template_count = 0;
  const auto prepare_start = Clock::now();
  for (const bench::DevSet& set : sets) {
    templates.emplace_back();
    for (const bench::DevRecord& record : set.records) templates.back().push_back(engine::PrepareTemplate(record.view));
    template_count += set.records.size();
  }
  const double prepare_seconds = std::chrono::duration<double>(Clock::now() - prepare_start).count();

  std::printf("%-12s %5s %5s  %5s %6s %6s   | %s\n", "set", "gen", "imp", "EER", "@1e-3", "@1e-4",
              "Bozorth3: EER @1e-3 @1e-4");
  std::vector<float> pooled_genuine, pooled_impostor;
  std::size_t comparisons = 0;
  const auto match_start = Clock::now();
  for (std::size_t s = 0; s < sets.size(); ++s) {
    std::vector<float> genuine, impostor;
    for (const auto& [a, b] : sets[s].genuine) genuine.push_back(engine::MatchScore(templates[s][a], templates[s][b]));
    for (const auto& [a, b] : sets[s].impostor) impostor.push_back(engine::MatchScore(templates[s][a], templates[s][b]));
    comparisons += genuine.size() + impostor.size();
    PrintRow(sets[s].name, genuine, impostor);
    pooled_genuine.insert(pooled_genuine.end(), genuine.begin(), genuine.end());
    pooled_impostor.insert(pooled_impostor.end(), impostor.begin(), impostor.end());
  }
  const double match_seconds = std::chrono::duration<double>(Clock::now() - match_start).count();
  PrintRow("pooled", pooled_genuine, pooled_impostor);
  std::printf("(FNMR in percent; * = fewer impostors than 1/FMR, so at zero false matches)\n");
  std::printf("rough timing (wall clock, shared machine): prepare %.3f ms/template, %.0f comparisons/s\n",
              1e3 * prepare_seconds / static_cast<double>(template_count),
              static_cast<double>(comparisons) / match_seconds);
  return 0;
}

// Accuracy of the 1:1 matcher on the development sets, beside the peer figures
// measured on the same records (see the data folder's README.md).
// Then the calibration of the security levels: every comparison between different
// fingers of all sets (across sets too) as impostors, the upper tail of their scores
// fitted with an exponential, and the threshold for each level's false match rate,
// printed as the table that engine/security_level.cc holds (docs/security-levels.md).
// Usage: accuracy_bench <data folder>   e.g. .../fingerprints/dev
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench/accuracy_data.h"
#include "engine/match_template.h"
#include "engine/matcher.h"
#include "engine/score_statistics.h"
#include "engine/security_level.h"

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

// Shares of the impostor scores whose tails are fitted; the steepest-falling (largest
// scale) fit is the one used, as the cautious choice.
constexpr double kTailShares[] = {0.10, 0.03, 0.01};
// An empirical quantile is trusted where at least this many impostors lie above it.
constexpr double kMinExceedances = 5;

// The exponential tail model: P(score >= t) = share * exp(-(t - start) / scale) for
// t >= start; for a tail share, start is the score where that tail begins and scale
// is the mean excess over it (the maximum-likelihood exponential).
struct TailFit {
  double start = 0, scale = 0, share = 0;
  double Threshold(double fmr) const { return start + scale * std::log(share / fmr); }
};

TailFit FitTail(const std::vector<float>& descending, double tail_share) {
  const std::size_t tail = std::max<std::size_t>(2, static_cast<std::size_t>(tail_share * descending.size()));
  TailFit fit;
  fit.start = descending[tail];
  double excess = 0;
  for (std::size_t i = 0; i < tail; ++i) excess += descending[i] - fit.start;
  fit.scale = excess / static_cast<double>(tail);
  fit.share = static_cast<double>(tail) / static_cast<double>(descending.size());
  return fit;
}

void Calibrate(const std::vector<bench::DevSet>& sets, const std::vector<std::vector<engine::MatchTemplate>>& templates,
               const std::vector<float>& genuine) {
  std::vector<float> impostor;
  for (std::size_t s = 0; s < sets.size(); ++s) {
    for (std::size_t i = 0; i < sets[s].records.size(); ++i) {
      for (std::size_t t = s; t < sets.size(); ++t) {
        for (std::size_t j = t == s ? i + 1 : 0; j < sets[t].records.size(); ++j) {
          if (t == s && sets[s].records[i].finger == sets[t].records[j].finger) continue;
          impostor.push_back(engine::MatchScore(templates[s][i], templates[t][j]));
        }
      }
    }
  }
  std::vector<float> descending(impostor);
  std::sort(descending.begin(), descending.end(), std::greater<float>());
  std::printf("\ncalibration: %zu impostor comparisons (different fingers, all sets), highest %.4f\n",
              impostor.size(), descending.front());
  double scale = 0;
  for (double share : kTailShares) {
    const TailFit tail = FitTail(descending, share);
    std::printf("exponential tail of the top %4.1f%%: above %.4f, mean excess %.4f\n", 100 * share, tail.start,
                tail.scale);
    scale = std::max(scale, tail.scale);
  }
  // Beyond the data the thresholds continue from the deepest trusted empirical
  // quantile with the steepest scale.
  TailFit fit;
  fit.scale = scale;
  for (int level = 1; level <= 9; ++level) {
    const double fmr = std::pow(10.0, -(level + 1));
    const double exceedances = fmr * static_cast<double>(impostor.size());
    if (exceedances < kMinExceedances) break;
    fit.start = descending[static_cast<std::size_t>(exceedances)];
    fit.share = fmr;
  }
  std::printf("%-5s %-7s %-10s %-10s %-9s %-7s %s\n", "level", "FMR", "empirical", "fitted", "table", "in use",
              "FNMR% (dev genuine, at table)");
  for (int level = 1; level <= 9; ++level) {
    const double fmr = std::pow(10.0, -(level + 1));
    const double exceedances = fmr * static_cast<double>(impostor.size());
    char empirical[16] = "-";
    double chosen = fit.Threshold(fmr);
    if (exceedances >= kMinExceedances) {
      const float quantile = descending[static_cast<std::size_t>(exceedances)];
      std::snprintf(empirical, sizeof empirical, "%.4f", quantile);
      chosen = std::max(chosen, static_cast<double>(quantile));  // the fit may not undercut the data
    }
    const float in_use = engine::ThresholdForLevel(level);
    const double rejected = static_cast<double>(
        std::count_if(genuine.begin(), genuine.end(), [chosen](float g) { return g < chosen; }));
    std::printf("%-5d %-7.0e %-10s %-10.4f %-9.4f %-7.4f %5.1f%s\n", level, fmr, empirical, fit.Threshold(fmr), chosen,
                in_use, 100 * rejected / static_cast<double>(genuine.size()),
                exceedances >= kMinExceedances ? "" : "  (extrapolated)");
  }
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
  Calibrate(sets, templates, pooled_genuine);
  return 0;
}

// Speed of the 1:1 matcher on real templates: preparation of one template, and one
// comparison of prepared templates between impressions of the same finger
// (genuine) and of different fingers (impostor). Single-threaded: the figures are
// per core. The machine is usually shared, so repeat and compare medians
// (--benchmark_repetitions=5 --benchmark_report_aggregates_only=true).
// Usage: matcher_bench <data folder> [benchmark flags]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "bench/accuracy_data.h"
#include "engine/match_template.h"
#include "engine/matcher.h"

namespace {

std::vector<bench::DevSet> g_sets;
std::vector<std::vector<engine::MatchTemplate>> g_templates;

void PrepareAll() {
  for (const bench::DevSet& set : g_sets) {
    g_templates.emplace_back();
    for (const bench::DevRecord& record : set.records) g_templates.back().push_back(engine::PrepareTemplate(record.view));
  }
}

void BM_PrepareTemplate(benchmark::State& state) {
  std::size_t set = 0, record = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::PrepareTemplate(g_sets[set].records[record].view));
    if (++record == g_sets[set].records.size()) {
      record = 0;
      set = (set + 1) % g_sets.size();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Cycles through every listed pair of every set, so the figure is a mean over the data.
void MatchPairs(benchmark::State& state, std::vector<std::pair<int, int>> bench::DevSet::*pairs) {
  std::size_t set = 0, pair = 0;
  for (auto _ : state) {
    const auto& [a, b] = (g_sets[set].*pairs)[pair];
    benchmark::DoNotOptimize(engine::MatchScore(g_templates[set][a], g_templates[set][b]));
    if (++pair == (g_sets[set].*pairs).size()) {
      pair = 0;
      set = (set + 1) % g_sets.size();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MatchGenuine(benchmark::State& state) { MatchPairs(state, &bench::DevSet::genuine); }
void BM_MatchImpostor(benchmark::State& state) { MatchPairs(state, &bench::DevSet::impostor); }

BENCHMARK(BM_PrepareTemplate)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchGenuine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MatchImpostor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <data folder> [benchmark flags]\n", argv[0]);
    return 2;
  }
  g_sets = bench::LoadDevSets(argv[1]);
  PrepareAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Stage 1 of the gallery's search alone: the triangle index over synthetic galleries
// of 100,000 and 1,000,000 views, and what one query costs it on one thread: the
// query's preparation, and for each half of the views (as the gallery splits them
// between two cores) gathering its buckets' lists and sweeping them in blocks of the
// gallery's size. The second argument is the share of the views (percent) enrolled one
// by one after a load of the others: their entries wait in the index's recent
// additions until a merge (at most a quarter of the table), and a search reads them
// there. Impostor queries are synthetic fingers nobody enrolled, genuine ones second
// impressions of enrolled fingers; the population is index_search_bench's, so the
// figures line up with its IdentifyUser ones.
//
//   stage1_bench [benchmark flags]
//
// Counters per query: buckets looked up, lists the first half reads (a bucket with
// recent additions has two), entries read, votes cast (an entry casts one per
// direction code of the query's triangles in its bucket). BM_QueryOnly times the
// query's preparation (prep_ms) and gathering the lists from the first slot.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "base/usable_cores.h"
#include "engine/gallery_index.h"
#include "engine/testing/minutia_columns.h"
#include "engine/testing/synthetic_templates.h"

namespace {

constexpr std::uint64_t kPopulation = 3141;  // index_search_bench's
constexpr std::uint32_t kImpostorBase = 10'000'000;
constexpr std::uint32_t kQueries = 50;
// The gallery's block of views per sweep with two workers (engine/gallery.cc: 8 MiB of
// votes for all workers, 32 bytes a view).
constexpr engine::TriangleIndex::Slot kVoteBlock = 131072;

struct Indexed {
  engine::TriangleIndex index;
  std::size_t entries = 0;
};

// One index per size, built on first use on all cores and kept for the run.
// The last `recent_percent` of the views are added one by one after a load of the
// others, as enrolments after a start leave them (below a quarter of the table, so no
// merge).
const Indexed& IndexOf(std::size_t views, int recent_percent = 0) {
  static std::map<std::pair<std::size_t, int>, std::unique_ptr<Indexed>> built;
  std::unique_ptr<Indexed>& slot = built[{views, recent_percent}];
  if (slot) return *slot;
  slot = std::make_unique<Indexed>();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::vector<std::uint32_t>> postings(views);
  const unsigned workers = base::UsableCores();
  {
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t v = w; v < views; v += workers) {
          postings[v] = engine::EnrolmentTriangles(bench::SyntheticView(kPopulation, static_cast<std::uint32_t>(v), 0)).postings;
        }
      });
    }
  }
  for (const auto& p : postings) slot->entries += p.size();
  const std::size_t loaded = views - views * static_cast<std::size_t>(recent_percent) / 100;
  slot->index.Build(
      loaded, [&](engine::TriangleIndex::Slot s) { return std::span<const std::uint32_t>(postings[s]); }, workers);
  for (std::size_t v = loaded; v < views; ++v) slot->index.Add(static_cast<engine::TriangleIndex::Slot>(v), postings[v]);
  slot->index.FileAdditions();
  std::fprintf(stderr, "indexed %zu synthetic views (%zu entries) in %.1f s\n", views, slot->entries,
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return *slot;
}

// As the gallery does it on two cores, one after the other here: each half of the
// views gathers its lists and sweeps them.
void Stage1(benchmark::State& state, std::uint32_t finger_base, std::uint32_t impression) {
  const auto views = static_cast<std::size_t>(state.range(0));
  const Indexed& indexed = IndexOf(views, static_cast<int>(state.range(1)));
  std::vector<engine::FingerView> queries;
  for (std::uint32_t q = 0; q < kQueries; ++q) {
    const std::uint32_t finger = finger_base == 0 ? static_cast<std::uint32_t>(q * (views / kQueries)) : finger_base + q;
    queries.push_back(bench::SyntheticView(kPopulation, finger, impression));
  }
  std::vector<std::uint16_t> votes(std::size_t{kVoteBlock} * engine::TriangleIndex::kTurnBins);
  std::vector<std::uint32_t> recent;
  double buckets = 0, lists_read = 0, entries = 0, cast = 0;
  std::size_t searched = 0, next = 0;
  for (auto _ : state) {
    const engine::TriangleQuery query(queries[next]);
    next = (next + 1) % queries.size();
    for (int part = 0; part < 2; ++part) {
      const auto first = static_cast<engine::TriangleIndex::Slot>(views * part / 2);
      const auto end = static_cast<engine::TriangleIndex::Slot>(views * (part + 1) / 2);
      std::vector<engine::TriangleIndex::VoteList> lists;
      indexed.index.VoteLists(query, views, first, end, recent, lists);
      if (part == 0) {
        buckets += static_cast<double>(query.buckets().size());
        lists_read += static_cast<double>(lists.size());
      }
      // What the sweep takes off the lists is what it read.
      auto remaining = [&] {
        double left = 0, left_votes = 0;
        for (const auto& list : lists) {
          left += static_cast<double>(list.entries().size());
          left_votes += static_cast<double>(list.entries().size()) * std::popcount(list.query_directions());
        }
        return std::pair{left, left_votes};
      };
      const auto before = remaining();
      for (engine::TriangleIndex::Slot block = first; block < end; block += kVoteBlock) {
        const auto block_end = std::min<engine::TriangleIndex::Slot>(end, block + kVoteBlock);
        std::fill(votes.begin(), votes.end(), std::uint16_t{0});
        engine::TriangleIndex::Vote(lists, block, block_end, votes.data());
        benchmark::DoNotOptimize(votes.data());
      }
      const auto after = remaining();
      entries += before.first - after.first;
      cast += before.second - after.second;
    }
    ++searched;
  }
  const double n = static_cast<double>(std::max<std::size_t>(searched, 1));
  state.counters["buckets"] = buckets / n;
  state.counters["lists"] = lists_read / n;
  state.counters["entries"] = entries / n;
  state.counters["votes"] = cast / n;
}

// The query's preparation alone, and gathering its lists.
void BM_QueryOnly(benchmark::State& state) {
  const auto views = static_cast<std::size_t>(state.range(0));
  const Indexed& indexed = IndexOf(views);
  std::vector<engine::FingerView> queries;
  for (std::uint32_t q = 0; q < kQueries; ++q) queries.push_back(bench::SyntheticView(kPopulation, kImpostorBase + q, 0));
  std::vector<std::uint32_t> recent;
  std::size_t next = 0;
  double prep = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const engine::TriangleQuery query(queries[next]);
    prep += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    next = (next + 1) % queries.size();
    std::vector<engine::TriangleIndex::VoteList> lists;
    indexed.index.VoteLists(query, views, 0, static_cast<engine::TriangleIndex::Slot>(views), recent, lists);
    benchmark::DoNotOptimize(lists.data());
  }
  state.counters["prep_ms"] = 1000 * prep / static_cast<double>(kQueries);
}
BENCHMARK(BM_QueryOnly)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(kQueries);

// A query's preparation alone, without a gallery: a fixed cost of every search.
void BM_QueryPreparation(benchmark::State& state) {
  std::vector<engine::FingerView> queries;
  for (std::uint32_t q = 0; q < kQueries; ++q) queries.push_back(bench::SyntheticView(kPopulation, kImpostorBase + q, 0));
  std::size_t next = 0;
  for (auto _ : state) {
    const engine::TriangleQuery query(queries[next]);
    benchmark::DoNotOptimize(query.buckets().data());
    next = (next + 1) % queries.size();
  }
}
BENCHMARK(BM_QueryPreparation)->Unit(benchmark::kMicrosecond);

// Stage 2's pose check alone, on one thread: one query against as many views as a
// search at 100,000 users checks (one in 80), the views' triangles and minutiae laid
// out as the gallery unpacks them. Impostor queries check synthetic views of other
// fingers; genuine ones include each query's own mate among them.
void PoseCheck(benchmark::State& state, std::uint32_t finger_base, std::uint32_t impression) {
  constexpr std::uint32_t kChecked = 1250;
  struct Checked {
    engine::EnrolledTriangles triangles;
    engine::testing_support::MinutiaColumns columns;
  };
  static const std::vector<Checked> checked = [] {
    std::vector<Checked> views;
    for (std::uint32_t v = 0; v < kChecked; ++v) {
      const engine::FingerView view = bench::SyntheticView(kPopulation, v, 0);
      views.push_back({engine::EnrolmentTriangles(view), engine::testing_support::MinutiaColumns(view)});
    }
    return views;
  }();
  std::vector<engine::FingerView> queries;
  for (std::uint32_t q = 0; q < kQueries; ++q) {
    queries.push_back(bench::SyntheticView(kPopulation, finger_base + q * (kChecked / kQueries), impression));
  }
  std::size_t next = 0;
  std::int64_t agreement = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const engine::TriangleQuery query(queries[next]);
    next = (next + 1) % queries.size();
    state.ResumeTiming();
    for (const Checked& view : checked) {
      agreement += query.PoseAgreement(view.columns.With(view.triangles)).paired;
    }
  }
  state.counters["us_per_view"] = benchmark::Counter(static_cast<double>(state.iterations()) * kChecked,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["agreement"] = static_cast<double>(agreement) / static_cast<double>(state.iterations() * kChecked);
}
void BM_PoseCheckImpostor(benchmark::State& state) { PoseCheck(state, kImpostorBase, 0); }
void BM_PoseCheckGenuine(benchmark::State& state) { PoseCheck(state, 0, 1); }
BENCHMARK(BM_PoseCheckImpostor)->Unit(benchmark::kMillisecond)->Iterations(4 * kQueries);
BENCHMARK(BM_PoseCheckGenuine)->Unit(benchmark::kMillisecond)->Iterations(4 * kQueries);

void BM_Stage1Impostor(benchmark::State& state) { Stage1(state, kImpostorBase, 0); }
void BM_Stage1Genuine(benchmark::State& state) { Stage1(state, 0, 1); }
BENCHMARK(BM_Stage1Impostor)->ArgsProduct({{100'000, 1'000'000}, {0, 6, 19}})->Unit(benchmark::kMillisecond)->Iterations(kQueries);
BENCHMARK(BM_Stage1Genuine)->ArgsProduct({{100'000, 1'000'000}, {0, 6, 19}})->Unit(benchmark::kMillisecond)->Iterations(kQueries);

}  // namespace

BENCHMARK_MAIN();

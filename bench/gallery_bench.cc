// Gallery benchmarks: search latency over synthetic galleries of 1,000 to 100,000
// views, memory per view, enrolment cost; and, given the dev data folder, how well
// the candidate stage keeps the real mates of real queries hidden in a synthetic
// background (reported before the timed benchmarks).
//
//   gallery_bench [<data folder: .../fingerprints/dev>] [--background=N] [benchmark flags]
//
// The accuracy report needs the data folder; --background sets the size of the
// synthetic background it hides the dev fingers in (default 100000), and the
// exhaustive comparison runs over a background of 2,000 (it costs one matcher call
// per view and query).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/accuracy_data.h"
#include "engine/testing/synthetic_templates.h"
#include "engine/gallery.h"
#include "engine/match_template.h"
#include "engine/matcher.h"
#include "engine/security_level.h"

namespace {

constexpr std::uint64_t kPopulation = 424242;
// Background fingers get IDs from here; dev fingers get small IDs.
constexpr engine::Gallery::ViewId kBackgroundBase = 1000;

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

void AddBackground(engine::Gallery& gallery, std::uint32_t count) {
  // Views are generated on all cores (each is a pure function of its seeds), then
  // enrolled in order.
  constexpr std::uint32_t kBatch = 4096;
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<engine::FingerView> batch(kBatch);
  for (std::uint32_t first = 0; first < count; first += kBatch) {
    std::uint32_t n = std::min(kBatch, count - first);
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (std::uint32_t i = w; i < n; i += workers) batch[i] = bench::SyntheticView(kPopulation, first + i, 0);
      });
    }
    threads.clear();
    for (std::uint32_t i = 0; i < n; ++i) gallery.Add(kBackgroundBase + first + i, batch[i]);
  }
}

// One synthetic gallery per size, built on first use and kept for the run.
engine::Gallery& SyntheticGallery(std::uint32_t users) {
  static std::map<std::uint32_t, std::unique_ptr<engine::Gallery>> galleries;
  auto& gallery = galleries[users];
  if (!gallery) {
    gallery = std::make_unique<engine::Gallery>();
    auto start = std::chrono::steady_clock::now();
    AddBackground(*gallery, users);
    std::fprintf(stderr, "built a gallery of %u synthetic views in %.1f s\n", users,
                 Seconds(std::chrono::steady_clock::now() - start));
  }
  return *gallery;
}

// Search with another impression of an enrolled finger, as an identification does.
void BM_Search(benchmark::State& state) {
  const auto users = static_cast<std::uint32_t>(state.range(0));
  engine::Gallery& gallery = SyntheticGallery(users);
  constexpr std::uint32_t kProbes = 64;
  std::vector<engine::FingerView> probes;
  for (std::uint32_t p = 0; p < kProbes; ++p) probes.push_back(bench::SyntheticView(kPopulation, p * (users / kProbes), 1));
  const float threshold = engine::ThresholdForLevel(5);
  std::size_t next = 0;
  std::size_t found = 0;
  std::size_t searches = 0;
  for (auto _ : state) {
    const std::uint32_t p = static_cast<std::uint32_t>(next++ % kProbes);
    std::optional<engine::Gallery::Hit> hit = gallery.Search(probes[p], threshold);
    benchmark::DoNotOptimize(hit);
    found += hit && hit->id == kBackgroundBase + p * (users / kProbes);
    ++searches;
  }
  state.counters["mate_found"] = static_cast<double>(found) / static_cast<double>(std::max<std::size_t>(searches, 1));
  state.counters["bytes_per_user"] = static_cast<double>(gallery.MemoryBytes()) / static_cast<double>(gallery.size());
}
BENCHMARK(BM_Search)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Enrolment of one more view into a gallery of the given size (the views are taken
// out again afterwards, outside the timing).
void BM_Add(benchmark::State& state) {
  const auto users = static_cast<std::uint32_t>(state.range(0));
  engine::Gallery& gallery = SyntheticGallery(users);
  constexpr std::uint32_t kExtra = 2000;
  std::vector<engine::FingerView> extra;
  for (std::uint32_t i = 0; i < kExtra; ++i) extra.push_back(bench::SyntheticView(kPopulation + 1, i, 0));
  std::uint32_t added = 0;
  for (auto _ : state) {
    gallery.Add(900000000u + added, extra[added % kExtra]);
    ++added;
  }
  for (std::uint32_t i = 0; i < added; ++i) gallery.Remove(900000000u + i);
}
BENCHMARK(BM_Add)->Arg(100000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// --- Accuracy of the candidate stage on real data ---------------------------------

int ImpressionOf(const std::string& file) {
  // <set>_<finger>_<impression>.fir
  std::size_t end = file.rfind('.');
  std::size_t begin = file.rfind('_', end) + 1;
  return std::atoi(file.substr(begin, end - begin).c_str());
}

struct DevQuery {
  engine::FingerView view;
  engine::Gallery::ViewId mate;
  std::string set;
};

// Enrols impression 1 of every dev finger; every other impression becomes a query.
std::vector<DevQuery> EnrolDevFingers(const std::vector<bench::DevSet>& sets, engine::Gallery& gallery) {
  std::vector<DevQuery> queries;
  engine::Gallery::ViewId next_id = 1;
  for (const bench::DevSet& set : sets) {
    std::map<int, engine::Gallery::ViewId> id_of_finger;
    for (const bench::DevRecord& r : set.records) {
      if (ImpressionOf(r.file) == 1) {
        id_of_finger[r.finger] = next_id;
        gallery.Add(next_id++, r.view);
      }
    }
    for (const bench::DevRecord& r : set.records) {
      if (ImpressionOf(r.file) != 1 && id_of_finger.count(r.finger)) {
        queries.push_back({r.view, id_of_finger[r.finger], set.name});
      }
    }
  }
  return queries;
}

struct Tally {
  int queries = 0;
  int in_candidates = 0;
  int found = 0;  // Search's answer is the mate
};

void PrintTally(const char* label, const Tally& t) {
  std::printf("  %-28s %4d queries: mate among candidates %5.1f%%, identified (rank 1 at level 5) %5.1f%%\n", label,
              t.queries, 100.0 * t.in_candidates / std::max(t.queries, 1), 100.0 * t.found / std::max(t.queries, 1));
}

// Rank-1 identification through the candidate stage, and whether the mate was among
// the candidates the matcher saw.
void ReportCandidateStage(const std::vector<bench::DevSet>& sets, std::uint32_t background) {
  engine::Gallery gallery;
  std::vector<DevQuery> queries = EnrolDevFingers(sets, gallery);
  auto start = std::chrono::steady_clock::now();
  AddBackground(gallery, background);
  std::printf("Candidate stage, %zu dev queries against %zu views (%u synthetic), built in %.1f s:\n",
              queries.size(), gallery.size(), background, Seconds(std::chrono::steady_clock::now() - start));
  const float threshold = engine::ThresholdForLevel(5);
  std::map<std::string, Tally> by_era;
  Tally all;
  double search_seconds = 0;
  for (const DevQuery& q : queries) {
    std::vector<engine::Gallery::ViewId> candidates = gallery.Candidates(q.view);
    bool kept = std::find(candidates.begin(), candidates.end(), q.mate) != candidates.end();
    auto t0 = std::chrono::steady_clock::now();
    std::optional<engine::Gallery::Hit> hit = gallery.Search(q.view, threshold);
    search_seconds += Seconds(std::chrono::steady_clock::now() - t0);
    bool found = hit && hit->id == q.mate;
    for (Tally* t : {&by_era[q.set.substr(0, 7)], &all}) {
      ++t->queries;
      t->in_candidates += kept;
      t->found += found;
    }
  }
  for (const auto& [era, t] : by_era) PrintTally(era.c_str(), t);
  PrintTally("all", all);
  std::printf("  mean search time %.1f ms\n", 1000 * search_seconds / std::max<std::size_t>(queries.size(), 1));
}

// The same queries searched exhaustively (every view scored by the matcher; the
// templates prepared once, which a gallery cannot afford to keep) and through the
// candidate stage, on a background small enough to scan.
void ReportAgainstExhaustive(const std::vector<bench::DevSet>& sets, std::uint32_t background) {
  engine::GalleryOptions indexed_options;
  indexed_options.exhaustive_below = 0;
  engine::Gallery indexed(indexed_options);
  std::vector<DevQuery> queries = EnrolDevFingers(sets, indexed);
  std::vector<engine::Gallery::ViewId> ids;
  std::vector<engine::FingerView> views;
  for (const bench::DevSet& set : sets) {
    for (const bench::DevRecord& r : set.records) {
      if (ImpressionOf(r.file) == 1) views.push_back(r.view);
    }
  }
  for (engine::Gallery::ViewId id = 1; id <= views.size(); ++id) ids.push_back(id);
  AddBackground(indexed, background);
  for (std::uint32_t i = 0; i < background; ++i) {
    ids.push_back(kBackgroundBase + i);
    views.push_back(bench::SyntheticView(kPopulation, i, 0));
  }
  std::vector<engine::MatchTemplate> templates(views.size());
  unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  {
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t i = w; i < views.size(); i += workers) templates[i] = engine::PrepareTemplate(views[i]);
      });
    }
  }
  const float threshold = engine::ThresholdForLevel(5);
  std::vector<char> full_ok(queries.size(), 0);
  {
    std::vector<std::jthread> threads;
    for (unsigned w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        for (std::size_t q = w; q < queries.size(); q += workers) {
          const engine::MatchTemplate probe = engine::PrepareTemplate(queries[q].view);
          float best = -1;
          engine::Gallery::ViewId best_id = 0;
          for (std::size_t i = 0; i < templates.size(); ++i) {
            float score = engine::MatchScore(probe, templates[i]);
            if (score > best || (score == best && ids[i] < best_id)) {
              best = score;
              best_id = ids[i];
            }
          }
          full_ok[q] = best >= threshold && best_id == queries[q].mate;
        }
      });
    }
  }
  int full_found = 0;
  int fast_found = 0;
  int both = 0;
  for (std::size_t q = 0; q < queries.size(); ++q) {
    std::optional<engine::Gallery::Hit> fast = indexed.Search(queries[q].view, threshold);
    bool fast_ok = fast && fast->id == queries[q].mate;
    full_found += full_ok[q];
    fast_found += fast_ok;
    both += full_ok[q] && fast_ok;
  }
  std::printf("Exhaustive against candidate stage, %zu dev queries, %zu views:\n", queries.size(), indexed.size());
  std::printf("  rank-1 identification at level 5: exhaustive %.1f%%, with the candidate stage %.1f%%;\n",
              100.0 * full_found / std::max<std::size_t>(queries.size(), 1),
              100.0 * fast_found / std::max<std::size_t>(queries.size(), 1));
  std::printf("  of the queries the exhaustive search identifies, the candidate stage keeps %.1f%%\n",
              100.0 * both / std::max(full_found, 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_folder;
  std::uint32_t background = 100000;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--background=", 13) == 0) {
      background = static_cast<std::uint32_t>(std::atol(argv[i] + 13));
    } else if (argv[i][0] != '-' && data_folder.empty()) {
      data_folder = argv[i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!data_folder.empty()) {
    std::vector<bench::DevSet> sets = bench::LoadDevSets(data_folder);
    ReportAgainstExhaustive(sets, 2000);
    ReportCandidateStage(sets, background);
    std::fflush(stdout);
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The engine end to end, through its FIR text interface, at galleries of 1,000, 10,000,
// 100,000 and 1,000,000 users: IdentifyUser latency, AddFIR latency, AddFIR followed by
// the incremental SaveDBToFile, LoadDBFromFile, and memory per enrolled user (RSS
// growth while the engine is built, and the engine's own MemoryBytes; also after a
// load, as a server holds it). The genuine queries report the share identified at
// level 5 beside the share whose mate alone reaches the level's threshold (what the
// exhaustive search identifies, unless some other enrolled view outscores the mate:
// --exhaustive measures that difference).
//
// Users are synthetic fingers (engine/testing/synthetic_templates.h), one view each. With a data
// folder, the real dev records are enrolled too (impression 1 of every finger) and
// the genuine queries are their other impressions; without one, the genuine queries
// are second impressions of enrolled synthetic fingers. Impostor queries are fingers
// nobody enrolled. The identification figures count the CPU time of every thread of
// the process (the gallery searches on worker threads); each runs its whole list of
// queries once and adds the median and 90th percentile of single searches. The
// machine is shared by several jobs: wall times are noisy, so repeat and compare
// medians (--benchmark_repetitions=3), and read the CPU column beside them. Run it
// under `taskset -c 0,1` for the figures of a 2-core machine (the engine uses the
// cores it may run on).
//
// Usage: index_search_bench [data folder] [--derive-triangles] [--exhaustive] [benchmark flags]
// --derive-triangles builds the engines without kept triangles
// (GalleryOptions::keep_triangles off): less memory per user, a dearer pose check.
// --exhaustive adds the share the exhaustive search identifies (every enrolled view
// scored against every genuine query, outside the timing).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cp1252.h"
#include "base/posix_file.h"
#include "base/usable_cores.h"
#include "bench/exhaustive_search.h"
#include "engine/testing/file_units.h"
#include "engine/testing/synthetic_templates.h"
#include "engine/fir_text.h"
#include "engine/index_search_engine.h"
#include "engine/match_template.h"
#include "engine/matcher.h"
#include "engine/minutiae_record.h"
#include "engine/security_level.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPopulation = 3141;
constexpr std::int32_t kLevel = 5;
constexpr std::int32_t kRealIdBase = 50'000'000;

fs::path g_data_folder;
fs::path g_work_folder;
engine::GalleryOptions g_gallery_options;
bool g_exhaustive = false;

std::u16string FirOf(const engine::FingerView& view) {
  engine::FingerRecord record;
  record.views.push_back(view);
  // 197 px/cm is the grid of most dev sensors; others are rounded to it.
  return base::Cp1252ToUtf16(engine::EncodeFirText(engine::EncodeIso2005Record(record, 197)));
}

std::u16string SyntheticFir(std::uint32_t finger, std::uint32_t impression) {
  return FirOf(bench::SyntheticView(kPopulation, finger, impression));
}

struct RealFinger {
  std::u16string enrolled;              // impression 1
  std::vector<std::u16string> queries;  // the other impressions
};

// Every <set>/<set>_<finger>_<impression>.fir under the data folder, by finger.
std::vector<RealFinger> ReadRealFingers() {
  std::map<std::string, std::map<int, std::u16string>> by_finger;
  if (g_data_folder.empty()) return {};
  for (const auto& entry : fs::recursive_directory_iterator(g_data_folder)) {
    if (entry.path().extension() != ".fir") continue;
    const std::string stem = entry.path().stem().string();
    const auto last = stem.rfind('_');
    if (last == std::string::npos) continue;
    const std::string text = base::ReadWholeFile(entry.path().string());
    by_finger[stem.substr(0, last)][std::stoi(stem.substr(last + 1))] = base::Cp1252ToUtf16(text);
  }
  std::vector<RealFinger> fingers;
  for (auto& [name, impressions] : by_finger) {
    if (!impressions.contains(1)) continue;
    RealFinger finger;
    for (auto& [impression, fir] : impressions) {
      (impression == 1 ? finger.enrolled : finger.queries.emplace_back()) = std::move(fir);
    }
    fingers.push_back(std::move(finger));
  }
  return fingers;
}

const std::vector<RealFinger>& RealFingers() {
  static const std::vector<RealFinger> fingers = ReadRealFingers();
  return fingers;
}

// The first view of a FIR text (the bench's texts all decode).
engine::FingerView FirstViewOf(const std::u16string& fir) {
  return engine::DecodeFirText(base::Utf16ToCp1252(fir))->views.front();
}

// Of the real genuine queries, the share whose enrolled mate alone scores at least the
// level's threshold.
double MateReachesLevelShare() {
  static const double share = [] {
    const float threshold = engine::ThresholdForLevel(kLevel);
    std::size_t queries = 0, reaching = 0;
    for (const RealFinger& finger : RealFingers()) {
      const engine::MatchTemplate mate = engine::PrepareTemplate(FirstViewOf(finger.enrolled));
      for (const std::u16string& fir : finger.queries) {
        ++queries;
        reaching += engine::MatchScore(engine::PrepareTemplate(FirstViewOf(fir)), mate) >= threshold;
      }
    }
    return queries == 0 ? 0.0 : static_cast<double>(reaching) / static_cast<double>(queries);
  }();
  return share;
}

// The same share for the exhaustive search of the gallery of `users` (its synthetic
// users and the real fingers): the queries whose best-scoring enrolled view at the
// level is their mate's. A matcher call per view and query (some minutes of CPU at
// 1,000,000 users), so only with --exhaustive.
double ExhaustiveIdentifiedShare(std::size_t users) {
  static std::map<std::size_t, double> shares;
  if (const auto known = shares.find(users); known != shares.end()) return known->second;
  std::vector<engine::MatchTemplate> queries;
  std::vector<engine::Gallery::ViewId> mates;
  for (std::size_t i = 0; i < RealFingers().size(); ++i) {
    for (const std::u16string& fir : RealFingers()[i].queries) {
      queries.push_back(engine::PrepareTemplate(FirstViewOf(fir)));
      mates.push_back(static_cast<engine::Gallery::ViewId>(users + i));
    }
  }
  // View IDs in the order the engine enrols them: the synthetic users, then the real.
  const auto answers = bench::ExhaustiveAnswers(queries, users + RealFingers().size(), [&](std::size_t i) {
    const std::u16string& fir = i < users ? SyntheticFir(static_cast<std::uint32_t>(i), 0) : RealFingers()[i - users].enrolled;
    return engine::Gallery::ViewToAdd{static_cast<engine::Gallery::ViewId>(i),
                                      engine::testing_support::InFileUnits(FirstViewOf(fir)), {}};
  }, engine::ThresholdForLevel(kLevel));
  std::size_t identified = 0;
  for (std::size_t q = 0; q < answers.size(); ++q) identified += answers[q] && answers[q]->id == mates[q];
  return shares[users] = queries.empty() ? 0.0 : static_cast<double>(identified) / static_cast<double>(queries.size());
}

// Resident memory, after handing freed heap back to the system so that what was only
// needed on the way (FIR texts, unsaved minutiae) does not count.
std::size_t ResidentBytes() {
  ::malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  std::size_t total_pages = 0, resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

struct Enrolled {
  std::unique_ptr<engine::IndexSearchEngine> engine;
  std::size_t users = 0;
  // Its database file as built, for the loads, and the one the enrolment benchmarks
  // save into: they grow the gallery (by some 170,000 users at 100,000), which would
  // have the loads measure a larger gallery than their size says.
  std::string built_path;
  std::size_t built_users = 0;
  std::string path;
  double resident_bytes_per_user = 0;
  std::int32_t next_id = 0;
};

// Engines are built once per size and kept: building 100,000 users takes a while.
// Once built, the engine saves its file, as the store does, so what it keeps in
// memory is what a running server keeps.
Enrolled& GalleryOf(std::size_t users) {
  static std::map<std::size_t, Enrolled> galleries;
  Enrolled& gallery = galleries[users];
  if (gallery.engine) return gallery;
  const std::size_t resident_before = ResidentBytes();
  gallery.engine = std::make_unique<engine::IndexSearchEngine>(g_gallery_options);
  gallery.users = users;
  double enrol_seconds = 0;
  double enrol_cpu_seconds = 0;
  // The texts are made on all cores, a batch at a time, and enrolled in order.
  constexpr std::uint32_t kBatch = 8192;
  std::vector<std::u16string> texts(kBatch);
  for (std::uint32_t first = 0; first < users; first += kBatch) {
    const std::uint32_t n = std::min<std::uint32_t>(kBatch, static_cast<std::uint32_t>(users) - first);
    {
      std::vector<std::jthread> makers;
      const unsigned workers = base::UsableCores();
      for (unsigned w = 0; w < workers; ++w) {
        makers.emplace_back([&, w] {
          for (std::uint32_t i = w; i < n; i += workers) texts[i] = SyntheticFir(first + i, 0);
        });
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    for (std::uint32_t i = 0; i < n; ++i) gallery.engine->AddFIR(texts[i], static_cast<std::int32_t>(first + i));
    enrol_cpu_seconds += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    enrol_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // What a journal rebuild costs the engine, less the texts' making.
  std::fprintf(stderr, "enrolled %zu users with AddFIR in %.1f s (CPU %.1f s): %.0f enrolments/s, %.0f per CPU second\n",
               users, enrol_seconds, enrol_cpu_seconds, static_cast<double>(users) / enrol_seconds,
               static_cast<double>(users) / enrol_cpu_seconds);
  for (std::size_t i = 0; i < RealFingers().size(); ++i) {
    gallery.engine->AddFIR(RealFingers()[i].enrolled, kRealIdBase + static_cast<std::int32_t>(i));
  }
  gallery.built_path = (g_work_folder / ("Digital-" + std::to_string(users) + "-built.FDB")).string();
  gallery.engine->SaveDBToFile(gallery.built_path);
  if (gallery.engine->ErrorCode() != 0) std::fprintf(stderr, "saving %s failed\n", gallery.built_path.c_str());
  gallery.built_users = gallery.engine->user_count();
  gallery.path = (g_work_folder / ("Digital-" + std::to_string(users) + ".FDB")).string();
  gallery.resident_bytes_per_user =
      static_cast<double>(ResidentBytes() - resident_before) / static_cast<double>(users);
  gallery.next_id = static_cast<std::int32_t>(users);
  return gallery;
}

void AddMemoryCounters(benchmark::State& state, const engine::IndexSearchEngine& engine,
                       double resident_bytes_per_user) {
  const auto memory = engine.MemoryBytes();
  const auto users = static_cast<double>(engine.user_count());
  state.counters["users"] = users;
  state.counters["gallery_bytes_per_user"] = static_cast<double>(memory.gallery_bytes - memory.template_bytes) / users;
  state.counters["template_bytes_per_user"] = static_cast<double>(memory.template_bytes) / users;
  state.counters["record_bytes_per_user"] = static_cast<double>(memory.record_bytes) / users;
  state.counters["rss_growth_per_user"] = resident_bytes_per_user;
}

// Queries differ in cost by several times (the lists their triangles hit), so each
// identification benchmark runs every query of its list once, in order, and reports
// the median and the 90th percentile of the single searches beside the mean.
class QueryTimes {
 public:
  void Start() { start_ = std::chrono::steady_clock::now(); }
  void Stop() { ms_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count()); }
  void Report(benchmark::State& state) {
    if (ms_.empty()) return;
    std::sort(ms_.begin(), ms_.end());
    state.counters["median_ms"] = ms_[ms_.size() / 2];
    state.counters["p90_ms"] = ms_[ms_.size() * 9 / 10];
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::vector<double> ms_;
};

constexpr std::size_t kImpostorQueries = 50;

// Genuine queries: real impressions when there is data, else synthetic second impressions.
std::vector<std::pair<std::u16string, std::int32_t>> GenuineQueries(std::size_t users) {
  std::vector<std::pair<std::u16string, std::int32_t>> queries;
  for (std::size_t i = 0; i < RealFingers().size(); ++i) {
    for (const std::u16string& fir : RealFingers()[i].queries) {
      queries.emplace_back(fir, kRealIdBase + static_cast<std::int32_t>(i));
    }
  }
  if (queries.empty()) {
    for (std::uint32_t i = 0; i < 50; ++i) {
      const std::uint32_t finger = i * 7919 % static_cast<std::uint32_t>(users);
      queries.emplace_back(SyntheticFir(finger, 1), static_cast<std::int32_t>(finger));
    }
  }
  return queries;
}

void BM_IdentifyGenuine(benchmark::State& state) {
  Enrolled& gallery = GalleryOf(static_cast<std::size_t>(state.range(0)));
  const auto queries = GenuineQueries(gallery.users);
  std::size_t next = 0, right = 0, searched = 0;
  QueryTimes times;
  for (auto _ : state) {
    const auto& [fir, id] = queries[next];
    times.Start();
    gallery.engine->IdentifyUser(fir, kLevel);
    times.Stop();
    right += gallery.engine->ErrorCode() == 0 && gallery.engine->UserID() == id;
    ++searched;
    next = (next + 1) % queries.size();
  }
  times.Report(state);
  state.counters["identified_share"] = static_cast<double>(right) / static_cast<double>(searched);
  state.counters["mate_reaches_level_share"] = MateReachesLevelShare();
  if (g_exhaustive && !RealFingers().empty()) {
    state.counters["exhaustive_identified_share"] = ExhaustiveIdentifiedShare(gallery.users);
  }
  state.SetLabel(RealFingers().empty() ? "synthetic queries" : "real dev queries");
}

void BM_IdentifyImpostor(benchmark::State& state) {
  Enrolled& gallery = GalleryOf(static_cast<std::size_t>(state.range(0)));
  std::vector<std::u16string> queries;
  for (std::uint32_t i = 0; i < kImpostorQueries; ++i) queries.push_back(SyntheticFir(10'000'000 + i, 0));
  std::size_t next = 0, false_matches = 0, searched = 0;
  QueryTimes times;
  for (auto _ : state) {
    times.Start();
    gallery.engine->IdentifyUser(queries[next], kLevel);
    times.Stop();
    false_matches += gallery.engine->ErrorCode() == 0;
    ++searched;
    next = (next + 1) % queries.size();
  }
  times.Report(state);
  state.counters["false_match_share"] = static_cast<double>(false_matches) / static_cast<double>(searched);
  AddMemoryCounters(state, *gallery.engine, gallery.resident_bytes_per_user);
}

// One new user per iteration (so the gallery grows by the iteration count).
void BM_AddFIR(benchmark::State& state) {
  Enrolled& gallery = GalleryOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const std::u16string fir = SyntheticFir(20'000'000 + gallery.next_id, 0);
    state.ResumeTiming();
    gallery.engine->AddFIR(fir, gallery.next_id++);
    const auto code = static_cast<engine::IndexSearchCode>(gallery.engine->ErrorCode());
    // Now and then the generator makes a print too small to enrol; the engine's
    // refusal is an answer like any other.
    if (code != engine::IndexSearchCode::kOk && code != engine::IndexSearchCode::kTooFewMinutiae) {
      state.SkipWithError(("AddFIR failed with code " + std::to_string(gallery.engine->ErrorCode())).c_str());
      break;  // a skipped run must leave its loop
    }
  }
}

// What the store does for one new enrolment: AddFIR, then SaveDBToFile, which writes
// only the new view into a database file that already holds the whole gallery.
void BM_AddFIRAndSave(benchmark::State& state) {
  Enrolled& gallery = GalleryOf(static_cast<std::size_t>(state.range(0)));
  gallery.engine->SaveDBToFile(gallery.path);  // the whole gallery, with what earlier benchmarks added
  std::int64_t rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::u16string fir = SyntheticFir(30'000'000 + gallery.next_id, 0);
    state.ResumeTiming();
    gallery.engine->AddFIR(fir, gallery.next_id++);
    gallery.engine->SaveDBToFile(gallery.path);
    if (gallery.engine->ErrorCode() != 0 || gallery.engine->last_save().complete) {
      state.SkipWithError("incremental save failed");
      break;
    }
    rows += gallery.engine->last_save().rows_changed;
  }
  state.counters["rows_per_save"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(gallery.path)) / (1 << 20);
}

// A server's start: a new engine loads the file of the gallery as built. Also the
// memory a loaded engine holds.
void BM_LoadDBFromFile(benchmark::State& state) {
  const Enrolled& gallery = GalleryOf(static_cast<std::size_t>(state.range(0)));
  double resident_bytes_per_user = 0;
  std::unique_ptr<engine::IndexSearchEngine> loaded;
  for (auto _ : state) {
    state.PauseTiming();
    loaded.reset();
    const std::size_t resident_before = ResidentBytes();
    loaded = std::make_unique<engine::IndexSearchEngine>(g_gallery_options);
    state.ResumeTiming();
    loaded->LoadDBFromFile(gallery.built_path);
    state.PauseTiming();
    if (loaded->ErrorCode() != 0 || loaded->user_count() != gallery.built_users) {
      state.SkipWithError("load failed");
    }
    resident_bytes_per_user = static_cast<double>(ResidentBytes() - resident_before) /
                              static_cast<double>(loaded->user_count());
    state.ResumeTiming();
  }
  AddMemoryCounters(state, *loaded, resident_bytes_per_user);
}

// Sizes in order, so each engine is built once and serves every benchmark of its size
// (--benchmark_filter='/1000000' runs the largest alone).
void AllSizes(benchmark::internal::Benchmark* b) {
  for (int users : {1'000, 10'000, 100'000, 1'000'000}) b->Arg(users);
}
// Registered from main, once the genuine queries are known (each identification
// benchmark runs every one of its queries once), in this order.
void RegisterBenchmarks() {
  const auto register_all = [](const char* name, void (*run)(benchmark::State&), std::size_t queries) {
    benchmark::RegisterBenchmark(name, run)
        ->Apply(AllSizes)
        ->Unit(benchmark::kMillisecond)
        ->MeasureProcessCPUTime()
        ->UseRealTime()
        ->Iterations(static_cast<benchmark::IterationCount>(queries));
  };
  register_all("BM_IdentifyGenuine", BM_IdentifyGenuine, GenuineQueries(1000).size());
  register_all("BM_IdentifyImpostor", BM_IdentifyImpostor, kImpostorQueries);
  benchmark::RegisterBenchmark("BM_AddFIR", BM_AddFIR)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_AddFIRAndSave", BM_AddFIRAndSave)
      ->Arg(100'000)
      ->Arg(1'000'000)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_LoadDBFromFile", BM_LoadDBFromFile)
      ->Arg(100'000)
      ->Arg(1'000'000)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && argv[1][0] != '-') {
    g_data_folder = argv[1];
    --argc;
    ++argv;  // the benchmark library sees the program name and its own flags only
    argv[0] = argv[-1];
  }
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--derive-triangles") {
      g_gallery_options.keep_triangles = false;
    } else if (std::string_view(argv[i]) == "--exhaustive") {
      g_exhaustive = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  char pattern[] = "/tmp/index_search_bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  g_work_folder = pattern;
  RegisterBenchmarks();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_work_folder);
  return 0;
}

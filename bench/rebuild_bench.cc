// Rebuild speed and memory: journals of synthetic enrolments (made-up fingers, encoded
// as ISO/IEC 19794-2:2005 FIR texts) replayed from the file into the real store.
//
//   rebuild_bench [--work-dir=DIR] [benchmark flags]
//
// Three figures per journal size, in entries per second:
//   Replay/RealEngine   the whole run: read the journal, convert, enrol, save once
//   Enrol/RealEngine    the engine's own cost: the same enrolments and save, from
//                       texts already in memory (what the replay cannot go below)
//   Replay/NullEngine   the rebuild's own cost: the whole run into an engine that does
//                       nothing
// peak_rss_MB is the process's peak resident size after the benchmark (getrusage);
// run one benchmark per process (--benchmark_filter) for a figure of its own.
// Small journals repeat for a steady figure; the large one runs once or thrice.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/cp1252.h"
#include "base/integer_text.h"
#include "base/profile_file.h"
#include "engine/testing/null_index_search.h"
#include "engine/testing/synthetic_templates.h"
#include "engine/fir_text.h"
#include "engine/index_search.h"
#include "engine/minutiae_record.h"
#include "rebuild/journal_replay.h"
#include "store/fingerprint_store.h"

namespace {

namespace fs = std::filesystem;

fs::path& WorkDir() {
  static fs::path dir = fs::temp_directory_path() / ("rebuild_bench_" + std::to_string(::getpid()));
  return dir;
}

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// The FIR text of impression 0 of made-up finger `index`, at its sensor's resolution.
std::string SyntheticFirText(std::uint64_t index) {
  return bench::SyntheticFirText(bench::MakeSyntheticFinger(0x4A0B1D5EEDull + index), 1);
}

// A journal as /add writes it: section "DB", one "<id>=<FIR text>" line per
// enrolment, consecutive IDs. Written once per size and process, line by line.
struct Journal {
  std::string path;
  std::uintmax_t bytes = 0;
};

const Journal& JournalOf(std::int64_t entries) {
  static std::map<std::int64_t, Journal> journals;
  auto found = journals.find(entries);
  if (found != journals.end()) return found->second;
  fs::create_directories(WorkDir());
  Journal journal{(WorkDir() / ("db_" + std::to_string(entries) + ".ini")).string()};
  {
    std::ofstream out(journal.path, std::ios::binary);
    out << "[DB]\r\n";
    for (std::int64_t i = 0; i < entries; ++i) out << 1000 + i << '=' << SyntheticFirText(i) << "\r\n";
  }
  journal.bytes = fs::file_size(journal.path);
  return journals.emplace(entries, journal).first->second;
}

using NullEngine = engine::testing_support::NullIndexSearch;

// A window that does nothing between entries; the real one processes its events.
class QuietHost : public rebuild::RebuildHost {
 public:
  explicit QuietHost(store::TDBDigital* store) : store_(store) {}
  void Log(const std::string&) override {}
  void ShowProgress(int position) override { benchmark::DoNotOptimize(position); }
  void HideProgress() override {}
  void ProcessEvents() override {}
  store::TDBDigital* CurrentStore() override { return store_; }
  bool StopRequested() override { return false; }

 private:
  store::TDBDigital* store_;
};

// A store over an empty database in a folder of its own.
std::unique_ptr<store::TDBDigital> FreshStore(const store::EngineFactory& create_engine) {
  const fs::path dir = WorkDir() / "app";
  fs::remove_all(dir);
  fs::create_directories(dir);
  return std::make_unique<store::TDBDigital>("Digital", dir.string() + "/", [](const std::string&) {},
                                             create_engine);
}

void Report(benchmark::State& state, const Journal& journal) {
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(journal.bytes));
  state.counters["journal_MB"] = static_cast<double>(journal.bytes) / (1024.0 * 1024.0);
  state.counters["peak_rss_MB"] = PeakRssMb();
}

void Replay(benchmark::State& state, const store::EngineFactory& create_engine) {
  const Journal& journal = JournalOf(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    auto store = FreshStore(create_engine);
    QuietHost host(store.get());
    state.ResumeTiming();
    rebuild::RebuildFromIni(journal.path, host);
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  Report(state, journal);
}

void BM_ReplayRealEngine(benchmark::State& state) { Replay(state, engine::CreateIndexSearch); }
void BM_ReplayNullEngine(benchmark::State& state) {
  Replay(state, [] { return std::make_unique<NullEngine>(); });
}

void BM_EnrolRealEngine(benchmark::State& state) {
  const Journal& journal = JournalOf(state.range(0));
  std::vector<std::pair<std::int32_t, std::u16string>> firs;
  for (const auto& entry : base::ProfileFile(journal.path).SectionEntries("DB"))
    firs.emplace_back(base::IntegerTextOrThrow(entry.key), base::Cp1252ToUtf16(entry.value));
  double save_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto store = FreshStore(engine::CreateIndexSearch);
    state.ResumeTiming();
    for (const auto& [id, fir] : firs) store->AddFirWithId(fir, id);
    const auto saving = std::chrono::steady_clock::now();
    store->SaveDatabase();
    save_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - saving).count();
    state.PauseTiming();
    store.reset();
    state.ResumeTiming();
  }
  Report(state, journal);
  // The final save alone, wall clock: its SQLite writes and commit run on one thread.
  state.counters["save_ms"] = 1000 * save_seconds / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
}

// Rates come from the process's CPU time (the engine's worker threads included),
// which a machine shared with other work disturbs less than the wall clock; the
// wall-clock time is printed beside it.
void Sizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
}

BENCHMARK(BM_ReplayNullEngine)->Apply(Sizes)->Arg(1000);
BENCHMARK(BM_ReplayNullEngine)->Apply(Sizes)->Arg(100000)->Iterations(3);
BENCHMARK(BM_ReplayRealEngine)->Apply(Sizes)->Arg(1000);
BENCHMARK(BM_ReplayRealEngine)->Apply(Sizes)->Arg(100000)->Iterations(1);
BENCHMARK(BM_EnrolRealEngine)->Apply(Sizes)->Arg(1000);
BENCHMARK(BM_EnrolRealEngine)->Apply(Sizes)->Arg(100000)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  const std::string work_flag = "--work-dir=";
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind(work_flag, 0) == 0) {
      WorkDir() = fs::path(argument.substr(work_flag.size())) / ("rebuild_bench_" + std::to_string(::getpid()));
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(WorkDir(), ignored);
  return 0;
}

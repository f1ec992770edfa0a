// The engine's per-view costs at a small size, for instruction counts under callgrind
// (which counts the same whatever else the machine runs) as well as for timings:
//   Enrol/N  N synthetic FIR texts, made beforehand, enrolled with AddFIR into a
//            fresh engine (what a journal rebuild pays per entry)
//   Load/N   a fresh engine loading the database file those N enrolments saved
//            (also at 100,000 and 1,000,000, the sizes the load's goals are set at;
//            the file of 1,000,000 takes a couple of minutes to make)
//   SaveComplete/N  a complete write of N loaded users to a new file (the first save
//            after a load that derived the triangles)
//   Derive   the gallery's triangle derivation of one view on one thread (what every
//            enrolment and every view of a load pay), over 2,000 views in turn
// Counting one of them alone, e.g.:
//   valgrind --tool=callgrind --toggle-collect='engine::IndexSearchEngine::AddFIR*'
//       build/bench/engine_cost_bench --benchmark_filter=Enrol
//   valgrind --tool=callgrind build/bench/engine_cost_bench --benchmark_filter=Load
// (the load's work runs on worker threads too, so count it whole: callgrind_annotate
// --inclusive=yes gives each function's share).
//
//   engine_cost_bench [--files=DIR] [benchmark flags]
// --files keeps the Load benchmarks' database files in DIR and loads those an earlier
// run left there instead of making them again (empty DIR after a change of the
// engine's file format or derivation); without it they go to a folder of the process,
// removed at the end.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cp1252.h"
#include "engine/fir_text.h"
#include "engine/gallery_index.h"
#include "engine/index_search_engine.h"
#include "engine/minutiae_record.h"
#include "engine/testing/synthetic_templates.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kPopulation = 2718;

std::vector<std::u16string> SyntheticTexts(std::size_t count) {
  std::vector<std::u16string> texts;
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    engine::FingerRecord record;
    record.views.push_back(bench::SyntheticView(kPopulation, static_cast<std::uint32_t>(i), 0));
    texts.push_back(base::Cp1252ToUtf16(engine::EncodeFirText(engine::EncodeIso2005Record(record, 197))));
  }
  return texts;
}

// Where --files points, or empty.
fs::path& KeptFilesFolder() {
  static fs::path folder;
  return folder;
}

fs::path WorkFolder() {
  static const fs::path folder = [] {
    fs::path path = fs::temp_directory_path() / ("engine_cost_bench_" + std::to_string(::getpid()));
    fs::create_directories(path);
    return path;
  }();
  return folder;
}

void Enrol(engine::IndexSearchEngine& engine, const std::vector<std::u16string>& texts) {
  for (std::size_t i = 0; i < texts.size(); ++i) engine.AddFIR(texts[i], static_cast<std::int32_t>(i));
}

void BM_Enrol(benchmark::State& state) {
  const std::vector<std::u16string> texts = SyntheticTexts(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<engine::IndexSearchEngine>();
    state.ResumeTiming();
    Enrol(*engine, texts);
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Load(benchmark::State& state) {
  const fs::path folder = KeptFilesFolder().empty() ? WorkFolder() : KeptFilesFolder();
  const std::string path = (folder / ("Digital-" + std::to_string(state.range(0)) + ".FDB")).string();
  if (!fs::exists(path)) {
    engine::IndexSearchEngine engine;
    Enrol(engine, SyntheticTexts(static_cast<std::size_t>(state.range(0))));
    engine.SaveDBToFile(path);
    if (engine.ErrorCode() != 0) state.SkipWithError("saving failed");
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<engine::IndexSearchEngine>();
    state.ResumeTiming();
    engine->LoadDBFromFile(path);
    state.PauseTiming();
    if (engine->ErrorCode() != 0) state.SkipWithError("loading failed");
    engine.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Derive(benchmark::State& state) {
  std::vector<engine::FingerView> views;
  for (std::uint32_t i = 0; i < 2000; ++i) views.push_back(bench::SyntheticView(kPopulation, i, 0));
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(engine::EnrolmentTriangles(views[next]));
    next = (next + 1) % views.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// A complete write of a loaded database to a new path: what the first save after a
// load that had to derive the triangles (a file from before they were kept, or of
// another derivation) costs, once.
void BM_SaveComplete(benchmark::State& state) {
  const std::string path = (WorkFolder() / ("Complete-" + std::to_string(state.range(0)) + ".FDB")).string();
  engine::IndexSearchEngine engine;
  Enrol(engine, SyntheticTexts(static_cast<std::size_t>(state.range(0))));
  engine.SaveDBToFile(path);
  engine.LoadDBFromFile(path);
  int copy = 0;
  for (auto _ : state) {
    engine.SaveDBToFile(path + "." + std::to_string(copy++));
    if (!engine.last_save().complete) state.SkipWithError("not a complete write");
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(path)) / (1 << 20);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Derive);
BENCHMARK(BM_SaveComplete)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Enrol)->Arg(2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_Load)->Arg(2000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
// The size the load's goal is set at, for profiles with perf (minutes under callgrind).
BENCHMARK(BM_Load)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_Load)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const std::string_view files_flag = "--files=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (!argument.starts_with(files_flag)) continue;
    KeptFilesFolder() = fs::path(argument.substr(files_flag.size()));
    fs::create_directories(KeptFilesFolder());
    for (int j = i; j + 1 < argc; ++j) argv[j] = argv[j + 1];
    --argc;
    break;
  }
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(WorkFolder(), ignored);
  return 0;
}

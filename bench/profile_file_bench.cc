// The enrolment journal as profile file: what one /add costs when the journal is
// large, and what the rebuild's one-pass read costs.
//
//   profile_file_bench [--entries=N] [--value-bytes=B] [benchmark flags]
//
// Builds a synthetic journal of N entries (default 100,000) with values of B bytes
// (default 1,000, about a FIR text) in a temporary folder. The journal is opened
// anew for every write, as /add does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/profile_file.h"

namespace {

namespace fs = std::filesystem;

int entries = 100000;
int value_bytes = 1000;
fs::path folder;

std::string Journal() { return (folder / "db.ini").string(); }

void BuildJournal() {
  std::ofstream out(Journal(), std::ios::binary | std::ios::trunc);
  out << "[DB]\r\n";
  const std::string value(static_cast<std::size_t>(value_bytes), 'A');
  for (int i = 0; i < entries; ++i) out << i << "=" << value << "\r\n";
}

base::ProfileFile OpenJournal() {
  return base::ProfileFile(Journal(), base::ProfileFile::Durability::kFlushEachWrite);
}

// The first write of a run reads the whole file once to learn where its keys lie.
void BM_FirstWriteReadsTheFile(benchmark::State& state) {
  const std::string value(static_cast<std::size_t>(value_bytes), 'B');
  int key = entries;
  for (auto _ : state) {
    state.PauseTiming();
    BuildJournal();  // a file this process has not written
    state.ResumeTiming();
    OpenJournal().WriteString("DB", std::to_string(key++), value);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(Journal())));
}

// Every later /add of a new user appends one line and flushes it.
void BM_AppendNewKey(benchmark::State& state) {
  BuildJournal();
  const std::string value(static_cast<std::size_t>(value_bytes), 'B');
  int key = entries;
  OpenJournal().WriteString("DB", std::to_string(key++), value);
  for (auto _ : state) OpenJournal().WriteString("DB", std::to_string(key++), value);
}

// A key already present (the failed enrolments' "-1", a user enrolled again) is
// replaced by a crash-safe rewrite of the whole file.
void BM_ReplaceKey(benchmark::State& state) {
  BuildJournal();
  const std::string value(static_cast<std::size_t>(value_bytes), 'C');
  for (auto _ : state) OpenJournal().WriteString("DB", "-1", value);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(Journal())));
}

// The rebuild's read of the whole section.
void BM_SectionEntries(benchmark::State& state) {
  BuildJournal();
  for (auto _ : state) {
    std::vector<base::ProfileFile::Entry> all = OpenJournal().SectionEntries("DB");
    benchmark::DoNotOptimize(all.data());
  }
  state.SetItemsProcessed(state.iterations() * entries);
}

BENCHMARK(BM_FirstWriteReadsTheFile)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppendNewKey)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceKey)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SectionEntries)->Unit(benchmark::kMillisecond)->Iterations(3);

bool TakeFlag(std::string_view arg, std::string_view name, int& value) {
  if (arg.substr(0, name.size()) != name) return false;
  value = std::atoi(std::string(arg.substr(name.size())).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (!TakeFlag(argv[i], "--entries=", entries) && !TakeFlag(argv[i], "--value-bytes=", value_bytes)) {
      rest.push_back(argv[i]);
    }
  }
  std::string pattern = (fs::temp_directory_path() / "profile_file_bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  folder = pattern;
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(folder);
  return 0;
}

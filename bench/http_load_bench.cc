// Load on the whole request path: a listener on a free port of this machine, the
// fingerprint API, the real store and the real engine, driven by clients on
// 127.0.0.1 that open one connection per request, as the server's clients do.
//
//   http_load_bench [--only=listener|idle|query|add] [--gallery=1000] [--clients=64]
//                   [--queries=4000] [--seconds=30] [--idle=2000] [--adds=40]
//                   [--real-adds=10] [--journal=100000] [--work-dir=DIR]
//
// Figures:
//   listener  requests per second for a path that selects no operation (the
//             listener's own cost, 64 clients)
//   idle      the memory that --idle=2000 silent connections hold, and one request
//             served while they wait
//   query     requests per second for /query over a gallery of made-up fingers,
//             half of the queries another impression of an enrolled finger, half
//             fingers never enrolled; with the share of genuine queries found
//   add       /add latency with a journal of 0 and of --journal entries, the adds of
//             the two interleaved over one store, and the ratio of the medians;
//             and the journal write alone at both sizes
// Every phase is bounded by its count and by --seconds.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cp1252.h"
#include "base/profile_file.h"
#include "engine/testing/synthetic_templates.h"
#include "engine/fir_text.h"
#include "engine/index_search.h"
#include "engine/minutiae_record.h"
#include "http/fingerprint_api.h"
#include "http/http_listener.h"
#include "http/test_client.h"
#include "store/fingerprint_store.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int gallery = 1000;
  int clients = 64;
  int queries = 4000;
  int seconds = 30;
  int adds = 40;       // with an engine that holds nothing
  int real_adds = 10;  // with the real engine over the gallery
  int journal = 100'000;
  int idle = 2000;
  std::string only;  // one phase: listener, idle, query or add
  fs::path work_dir = fs::temp_directory_path() / ("http_load_bench_" + std::to_string(getpid()));
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t equals = arg.find('=');
    const std::string name = arg.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : arg.substr(equals + 1);
    if (name == "--gallery") options.gallery = std::stoi(value);
    else if (name == "--clients") options.clients = std::stoi(value);
    else if (name == "--queries") options.queries = std::stoi(value);
    else if (name == "--seconds") options.seconds = std::stoi(value);
    else if (name == "--adds") options.adds = std::stoi(value);
    else if (name == "--real-adds") options.real_adds = std::stoi(value);
    else if (name == "--journal") options.journal = std::stoi(value);
    else if (name == "--work-dir") options.work_dir = value;
    else if (name == "--only") options.only = value;
    else if (name == "--idle") options.idle = std::stoi(value);
    else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      std::exit(2);
    }
  }
  return options;
}

// Impression `impression` of made-up finger `finger`, as a FIR text.
std::string FingerText(std::uint64_t finger, std::uint64_t impression) {
  return bench::SyntheticFirText(bench::MakeSyntheticFinger(0x5EEDF1A6ull * 31 + finger), impression);
}

struct Outcome {
  bool ok = false;
  std::string body;
};

Outcome Request(std::int32_t port, const std::string& target) {
  const std::optional<std::string> raw =
      http::testing_support::Exchange(port, "GET " + target + " HTTP/1.1\r\n\r\n", false, 600);
  Outcome outcome;
  if (!raw || !raw->starts_with("HTTP/1.1 200 ")) return outcome;
  outcome.ok = true;
  outcome.body = raw->substr(raw->find("\r\n\r\n") + 4);
  return outcome;
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(share * values.size()))];
}

// `clients` threads send requests for targets(i), i = 0, 1, ... until `count` are
// sent or the time is up; `check` says whether a reply is right.
struct LoadResult {
  int done = 0;
  int failed = 0;
  int right = 0;
  double seconds = 0;
  std::vector<double> latencies_ms;
};

LoadResult RunLoad(std::int32_t port, int clients, int count, Clock::time_point deadline,
                   const std::function<std::string(int)>& target,
                   const std::function<bool(int, const std::string&)>& check) {
  std::atomic<int> next{0};
  std::mutex mutex;
  LoadResult result;
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      while (Clock::now() < deadline) {
        const int i = next++;
        if (i >= count) return;
        const auto sent = Clock::now();
        const Outcome outcome = Request(port, target(i));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        std::scoped_lock lock(mutex);
        ++result.done;
        if (!outcome.ok) ++result.failed;
        if (outcome.ok && check(i, outcome.body)) ++result.right;
        result.latencies_ms.push_back(ms);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

void PrintLoad(const char* name, const LoadResult& result) {
  std::printf("%-9s %6d requests in %6.2f s = %8.1f req/s   latency p50 %7.2f ms  p99 %7.2f ms  failed %d\n",
              name, result.done, result.seconds, result.done / result.seconds,
              Percentile(result.latencies_ms, 0.5), Percentile(result.latencies_ms, 0.99),
              result.failed);
}

// A journal as /add leaves it: section "DB", then "<id>=<FIR text>" lines.
void WriteJournal(const fs::path& path, int entries, const std::vector<std::string>& texts) {
  std::ofstream out(path, std::ios::binary);
  out << "[DB]\r\n";
  for (int i = 0; i < entries; ++i) out << 500'000 + i << '=' << texts[i % texts.size()] << "\r\n";
}

// One API served on its own listener.
struct Endpoint {
  Endpoint(std::mutex& lock, std::function<store::TDBDigital*()> store)
      : api(lock, std::move(store)),
        listener([this](const http::Request& request, http::Response& response) {
          api.ServerCommandGet(request, response);
        }) {
    listener.SetDefaultPort(0);
    listener.Start();
  }
  ~Endpoint() {
    try {
      listener.Stop();
    } catch (const std::exception& error) {
      std::printf("stop: %s\n", error.what());
    }
  }
  http::FingerprintApi api;
  http::HttpListener listener;
};

// An engine that holds nothing: every identification misses and every enrolment
// succeeds, so an /add costs only the listener, the API, the counter and the journal.
class NullEngine : public engine::IndexSearch {
 public:
  void LoadDBFromFile(const std::string&) override {}
  void SaveDBToFile(const std::string&) override {}
  void ClearDB() override {}
  void IdentifyUser(const std::u16string&, std::int32_t) override { error_ = 1; }
  void AddFIR(const std::u16string&, std::int32_t) override { error_ = 0; }
  void RemoveData(std::int32_t, std::int32_t, std::int32_t) override { error_ = 4; }
  std::int32_t ErrorCode() const override { return error_; }
  std::int32_t UserID() const override { return -1; }

 private:
  std::int32_t error_ = 0;
};

// A store in a folder of its own over `gallery` made-up fingers (impression 1 each,
// IDs from 1000), with its request lock.
struct Server {
  Server(const fs::path& dir, const store::EngineFactory& create_engine, int gallery) : app_dir(dir) {
    fs::create_directories(app_dir);
    store = std::make_unique<store::TDBDigital>("Digital", app_dir.string() + "/",
                                                [](const std::string&) {}, create_engine);
    for (int i = 0; i < gallery; ++i) store->AddFirWithId(base::Cp1252ToUtf16(FingerText(i, 1)), 1000 + i);
    store->SaveDatabase();
  }
  ~Server() {
    std::scoped_lock lock(request_lock);
    store->Destroy();
  }
  std::function<store::TDBDigital*()> CurrentStore() {
    return [this] { return store.get(); };
  }
  fs::path app_dir;
  std::mutex request_lock;
  std::unique_ptr<store::TDBDigital> store;
};

void ListenerPhase(const Options& options) {
  Server server(options.work_dir / "listener", [] { return std::make_unique<NullEngine>(); }, 0);
  Endpoint endpoint(server.request_lock, server.CurrentStore());
  const LoadResult result = RunLoad(
      endpoint.listener.BoundPort(), options.clients, options.queries,
      Clock::now() + std::chrono::seconds(options.seconds), [](int) { return std::string("/"); },
      [](int, const std::string& body) { return body.empty(); });
  PrintLoad("listener", result);
}

// Resident memory of this process, in MiB (from /proc).
double ResidentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// Many connections that send nothing, each holding its thread: what they cost, and
// that a request is still served meanwhile.
void IdlePhase(const Options& options) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  Server server(options.work_dir / "idle", [] { return std::make_unique<NullEngine>(); }, 0);
  Endpoint endpoint(server.request_lock, server.CurrentStore());
  const double before = ResidentMiB();
  std::vector<int> idle;
  for (int i = 0; i < options.idle; ++i) {
    const int fd = http::testing_support::ConnectLocal(endpoint.listener.BoundPort());
    if (fd < 0) break;
    idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // let every thread start
  const double after = ResidentMiB();
  const auto sent = Clock::now();
  const Outcome outcome = Request(endpoint.listener.BoundPort(), "/");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
  std::printf("idle      %zu open connections: resident %.1f MiB more (%.1f KiB each); "
              "a request meanwhile %s in %.2f ms\n",
              idle.size(), after - before, (after - before) * 1024.0 / std::max<std::size_t>(1, idle.size()),
              outcome.ok ? "served" : "FAILED", ms);
  for (const int fd : idle) close(fd);
}

void QueryPhase(const Options& options) {
  std::printf("building a gallery of %d made-up fingers...\n", options.gallery);
  Server server(options.work_dir / "query", engine::CreateIndexSearch, options.gallery);
  Endpoint endpoint(server.request_lock, server.CurrentStore());
  // Even i: another impression of enrolled finger i/2; odd i: a finger never
  // enrolled. The texts are made before the clock starts.
  const int distinct = std::min(options.queries, 400);
  std::vector<std::string> targets;
  for (int i = 0; i < distinct; ++i) {
    const std::uint64_t finger = i % 2 == 0 ? static_cast<std::uint64_t>(i / 2 % options.gallery)
                                            : static_cast<std::uint64_t>(1'000'000 + i);
    targets.push_back("/query?fir=" + FingerText(finger, 2));
  }
  const LoadResult result = RunLoad(
      endpoint.listener.BoundPort(), options.clients, options.queries,
      Clock::now() + std::chrono::seconds(options.seconds), [&](int i) { return targets[i % distinct]; },
      [&](int i, const std::string& body) {
        const int q = i % distinct;
        return q % 2 == 0 ? body == std::to_string(1000 + q / 2 % options.gallery) : body == "-1";
      });
  PrintLoad("query", result);
  std::printf("          right answers %d of %d (genuine found, impostors -1)\n", result.right, result.done);
}

// Adds of new fingers, and failed adds (a text that is no fingerprint), alternating
// between a store whose journal starts empty and one whose journal starts with
// `options.journal` entries, over the same gallery.
void AddPhase(const Options& options, const char* label, const store::EngineFactory& create_engine,
              int gallery, int adds) {
  std::printf("add (%s engine, gallery %d): writing a journal of %d entries...\n", label, gallery,
              options.journal);
  const fs::path empty_dir = options.work_dir / ("add_" + std::string(label)) / "journal_0";
  const fs::path large_dir = options.work_dir / ("add_" + std::string(label)) / "journal_large";
  fs::create_directories(large_dir);
  std::vector<std::string> texts;
  for (int i = 0; i < 64; ++i) texts.push_back(FingerText(5'000'000 + i, 1));
  WriteJournal(large_dir / "db.ini", options.journal, texts);
  std::printf("          %.1f MB\n", static_cast<double>(fs::file_size(large_dir / "db.ini")) / 1e6);
  Server empty_server(empty_dir, create_engine, gallery);
  Server large_server(large_dir, create_engine, gallery);
  Endpoint empty_journal(empty_server.request_lock, empty_server.CurrentStore());
  Endpoint large_journal(large_server.request_lock, large_server.CurrentStore());

  for (const bool failing : {false, true}) {
    std::vector<double> add_ms[2];
    const auto deadline = Clock::now() + std::chrono::seconds(options.seconds);
    for (int i = 0; i < adds && Clock::now() < deadline; ++i) {
      Endpoint& endpoint = i % 2 == 0 ? empty_journal : large_journal;
      const std::string target =
          "/add?fir=" + (failing ? "no-fingerprint-" + std::to_string(i) : FingerText(2'000'000 + i, 1));
      const auto sent = Clock::now();
      const Outcome outcome = Request(endpoint.listener.BoundPort(), target);
      add_ms[i % 2].push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (!outcome.ok) std::printf("add %d failed: %s\n", i, outcome.body.c_str());
    }
    const char* kind = failing ? "failed add" : "add";
    const double median_empty = Percentile(add_ms[0], 0.5);
    const double median_large = Percentile(add_ms[1], 0.5);
    std::printf("%-10s journal of      0 entries: %3zu adds, median %8.2f ms, p90 %8.2f ms, max %8.2f ms\n",
                kind, add_ms[0].size(), median_empty, Percentile(add_ms[0], 0.9), Percentile(add_ms[0], 1));
    std::printf("%-10s journal of %6d entries: %3zu adds, median %8.2f ms, p90 %8.2f ms, max %8.2f ms\n",
                kind, options.journal, add_ms[1].size(), median_large, Percentile(add_ms[1], 0.9),
                Percentile(add_ms[1], 1));
    std::printf("          ratio of the medians %.2f\n", median_large / median_empty);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const Options options = ParseOptions(argc, argv);
  const auto wanted = [&](const std::string& phase) { return options.only.empty() || options.only == phase; };
  fs::remove_all(options.work_dir);
  if (wanted("listener")) ListenerPhase(options);
  if (wanted("idle")) IdlePhase(options);
  if (wanted("query")) QueryPhase(options);
  if (wanted("add")) {
    AddPhase(options, "null", [] { return std::make_unique<NullEngine>(); }, 0, options.adds);
    AddPhase(options, "real", engine::CreateIndexSearch, options.gallery, options.real_adds);
  }
  fs::remove_all(options.work_dir);
  return 0;
}

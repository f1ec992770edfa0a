/*
 * Turns a list of record pairs into matcher scores. ReadPairs parses the list; ScorePairs then
 * loads each named file through ReadFirFile and PrepareFirText, and compares the prepared records
 * with RecordScore. Both stages share ParallelFor, and the second starts only after the first has
 * joined its threads, so scoring reads finished templates without locking.
 */
#include "tools/pair_scores.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/posix_file.h"
#include "engine/fir_text.h"
#include "engine/matcher.h"

namespace tools {
namespace {

// Runs work(i) for i in [0, count) on `threads` threads; the first error thrown is
// passed on once all threads have stopped.
template <typename Work>
void ParallelFor(std::size_t count, std::size_t threads, Work work) {
  // Each thread claims an index by incrementing this, so no item runs twice.
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      try {
        work(i);
      } catch (...) {
        std::scoped_lock lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        // Stops further claims; items already running on other threads still finish.
        next = count;
      }
    }
  };
  // Declared after the state `run` captures by reference, so the threads are joined before that
  // state is destroyed.
  std::vector<std::jthread> pool;
  // The calling thread is a worker too: 4 threads means 3 started here, and 0 counts as 1.
  for (std::size_t t = 1; t < std::max<std::size_t>(threads, 1); ++t) pool.emplace_back(run);
  run();
  // Joins the workers, which is why `failure` can be read below without the mutex.
  pool.clear();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

PreparedRecord PrepareFirText(std::string_view fir_text) {
  const std::optional<engine::FingerRecord> record = engine::DecodeFirText(fir_text);
  if (!record) throw base::Error("not a valid FIR text");
  PreparedRecord prepared;
  for (const engine::FingerView& view : record->views)
    prepared.views.push_back(engine::PrepareTemplate(view));
  return prepared;
}

float RecordScore(const PreparedRecord& a, const PreparedRecord& b) {
  // The floor of the result: a record without views scores 0.
  float best = 0;
  for (const engine::MatchTemplate& x : a.views) {
    for (const engine::MatchTemplate& y : b.views) best = std::max(best, engine::MatchScore(x, y));
  }
  return best;
}

std::string ReadInputFile(const std::string& path) {
  if (path == "-")
    return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  return base::ReadWholeFile(path);
}

std::string ReadFirFile(const std::string& path) {
  std::string text = ReadInputFile(path);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::vector<Pair> ReadPairs(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw base::Error("cannot read " + path);
  std::vector<Pair> pairs;
  std::size_t line_number = 0;
  for (std::string line; std::getline(in, line);) {
    ++line_number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || (line_number == 1 && line.rfind("type,", 0) == 0)) continue;
    const std::size_t first = line.find(',');
    // For "genuine,x,y" the commas are at 7 and 9, giving fields from 0, 8 and 10. A missing first
    // comma carries npos into `second`, so one test rejects both shortages.
    const std::size_t second = first == std::string::npos ? first : line.find(',', first + 1);
    if (second == std::string::npos || line.find(',', second + 1) != std::string::npos) {
      throw base::Error(path + ":" + std::to_string(line_number) + ": expected type,a,b");
    }
    pairs.push_back(
        {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return pairs;
}

std::vector<float> ScorePairs(const std::vector<Pair>& pairs, const std::string& data_folder,
                              std::size_t threads) {
  std::map<std::string, std::size_t> index_of;
  std::vector<std::string> files;
  for (const Pair& pair : pairs) {
    for (const std::string* name : {&pair.a, &pair.b}) {
      // A repeated name keeps its first index, so `files` holds it once.
      if (index_of.emplace(*name, files.size()).second) files.push_back(*name);
    }
  }
  std::vector<PreparedRecord> prepared(files.size());
  ParallelFor(files.size(), threads, [&](std::size_t i) {
    const std::string path = data_folder + "/" + files[i];
    try {
      prepared[i] = PrepareFirText(ReadFirFile(path));
    } catch (const base::Error& error) {
      throw base::Error(path + ": " + error.what());
    }
  });
  std::vector<float> scores(pairs.size());
  // Threads only look up `index_of` and write their own slot of `scores`.
  ParallelFor(pairs.size(), threads, [&](std::size_t i) {
    scores[i] = RecordScore(prepared[index_of.at(pairs[i].a)], prepared[index_of.at(pairs[i].b)]);
  });
  return scores;
}

}  // namespace tools

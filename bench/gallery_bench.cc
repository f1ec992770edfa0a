// Gallery benchmarks: search latency over synthetic galleries of 1,000 to 100,000
// views, memory per view, enrolment cost; and, given the dev data folder, how well
// the candidate stage keeps the real mates of real queries hidden in a synthetic
// background (reported before the timed benchmarks).
//
//   gallery_bench [<data folder: .../fingerprints/dev>] [--background=N] [--exhaustive]
//                 [--trace] [--no-qualities] [--frame=WxH] [--best=N] [--types=F] [benchmark flags]
//
// The accuracy report needs the data folder; --background sets the size of the
// synthetic background it hides the dev fingers in (default 100000); --exhaustive
// takes the reference answers from a full search of that background (one matcher
// call per view and query: some 8 CPU minutes at 100,000 views, 80 at 1,000,000);
// --trace prints each identified query's mate's places in the stages (to stderr).
// --no-qualities, --frame and --best change the dev records as accuracy_bench does
// (bench/accuracy_data.h): the stages then meet records like other extractors' (the
// synthetic background stays as it is).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/accuracy_data.h"
#include "bench/exhaustive_search.h"
#include "engine/testing/file_units.h"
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

// Views are enrolled as the engine holds them, in the database file's units: the
// stages are measured on what a server holds, since a pose check may turn on the
// rounding.
using engine::testing_support::InFileUnits;

void AddBackground(engine::Gallery& gallery, std::uint32_t count) {
  // Views are generated on all cores (each is a pure function of its seeds) as the
  // gallery adds them.
  gallery.AddMany(count, [](std::size_t i) {
    return engine::Gallery::ViewToAdd{kBackgroundBase + static_cast<engine::Gallery::ViewId>(i),
                                      InFileUnits(bench::SyntheticView(kPopulation, static_cast<std::uint32_t>(i), 0)), {}};
  });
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
      if (r.impression == 1) {
        id_of_finger[r.finger] = next_id;
        gallery.Add(next_id++, InFileUnits(r.view));
      }
    }
    for (const bench::DevRecord& r : set.records) {
      if (r.impression != 1 && id_of_finger.count(r.finger)) {
        queries.push_back({r.view, id_of_finger[r.finger], set.name});
      }
    }
  }
  return queries;
}

// The exhaustive search's answer to each query over the enrolled dev fingers and the
// synthetic background, without keeping the background's templates.
std::vector<std::optional<engine::Gallery::Hit>> ExhaustiveAnswers(const std::vector<DevQuery>& queries,
                                                                   const std::map<engine::Gallery::ViewId, engine::FingerView>& mates,
                                                                   std::uint32_t background, float threshold) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<engine::MatchTemplate> prepared;
  for (const DevQuery& q : queries) prepared.push_back(engine::PrepareTemplate(q.view));
  const std::vector<std::pair<engine::Gallery::ViewId, engine::FingerView>> dev(mates.begin(), mates.end());
  auto answers = bench::ExhaustiveAnswers(prepared, dev.size() + background, [&](std::size_t i) {
    if (i < dev.size()) return engine::Gallery::ViewToAdd{dev[i].first, dev[i].second, {}};
    const auto b = static_cast<std::uint32_t>(i - dev.size());
    return engine::Gallery::ViewToAdd{kBackgroundBase + b, InFileUnits(bench::SyntheticView(kPopulation, b, 0)), {}};
  }, threshold);
  std::size_t background_answers = 0;
  for (const auto& answer : answers) background_answers += answer && answer->id >= kBackgroundBase;
  std::printf("Exhaustive search of %zu views for %zu queries in %.0f s: %zu answered by a background view\n",
              dev.size() + background, queries.size(), Seconds(std::chrono::steady_clock::now() - start),
              background_answers);
  return answers;
}

// The cuts of the two candidate stages the report tries: stage 1 keeps K views for
// the pose check, which passes C of them to the matcher.
constexpr std::size_t kPoseCuts[] = {250, 500, 1000, 2000, 4000, 8000, 16000};
constexpr std::size_t kMatcherCuts[] = {5, 10, 20, 40, 60};

struct Tally {
  int queries = 0;
  int reference = 0;  // the exhaustive search identifies the mate at level 5
  int found = 0;      // Search's answer (default cuts) is the mate
  int reference_found = 0;
  // kept[k][c]: reference queries whose mate is among the C best of the pose check
  // over the K best by votes.
  int kept[std::size(kPoseCuts)][std::size(kMatcherCuts)] = {};
  int kept_by_votes[std::size(kPoseCuts)] = {};
};

// Where each dev query's mate stands in the candidate stages over a synthetic
// background, per data set, against the queries the exhaustive search identifies at
// level 5. With `exhaustive`, the exhaustive answer is a full search of the gallery
// (one matcher call per view and query); without, it is the mate's own score reaching
// the threshold (which differs only where some background view outscores a mate
// above the level-5 threshold: a false match the level is meant to make rare).
void ReportStages(const std::vector<bench::DevSet>& sets, std::uint32_t background, bool exhaustive, bool trace) {
  engine::Gallery gallery;
  std::vector<DevQuery> queries = EnrolDevFingers(sets, gallery);
  std::map<engine::Gallery::ViewId, engine::FingerView> mates;
  for (const bench::DevSet& set : sets) {
    for (const bench::DevRecord& r : set.records) {
      if (r.impression == 1) mates.emplace(static_cast<engine::Gallery::ViewId>(mates.size() + 1), InFileUnits(r.view));
    }
  }
  auto start = std::chrono::steady_clock::now();
  AddBackground(gallery, background);
  std::printf("Candidate stages, %zu dev queries against %zu views (%u synthetic), built in %.1f s%s:\n",
              queries.size(), gallery.size(), background, Seconds(std::chrono::steady_clock::now() - start),
              exhaustive ? ", exhaustive reference" : "");
  const float threshold = engine::ThresholdForLevel(5);
  std::vector<std::optional<engine::Gallery::Hit>> exhaustive_answers;
  if (exhaustive) exhaustive_answers = ExhaustiveAnswers(queries, mates, background, threshold);
  std::map<std::string, Tally> by_set;
  double search_seconds = 0;
  for (std::size_t query = 0; query < queries.size(); ++query) {
    const DevQuery& q = queries[query];
    bool reference = false;
    const float mate_score = engine::MatchScore(engine::PrepareTemplate(q.view), engine::PrepareTemplate(mates.at(q.mate)));
    if (exhaustive) {
      reference = exhaustive_answers[query] && exhaustive_answers[query]->id == q.mate;
    } else {
      reference = mate_score >= threshold;
    }
    const engine::Gallery::StageOrder order = gallery.CandidateStages(q.view, kPoseCuts[std::size(kPoseCuts) - 1]);
    std::map<engine::Gallery::ViewId, std::size_t> vote_rank;
    for (std::size_t i = 0; i < order.by_votes.size(); ++i) vote_rank[order.by_votes[i]] = i;
    const auto mate_vote = vote_rank.find(q.mate);
    auto t0 = std::chrono::steady_clock::now();
    std::optional<engine::Gallery::Hit> hit = gallery.Search(q.view, threshold);
    search_seconds += Seconds(std::chrono::steady_clock::now() - t0);
    const bool found = hit && hit->id == q.mate;
    if (reference && trace) {
      std::size_t at = std::find(order.by_pose.begin(), order.by_pose.end(), q.mate) - order.by_pose.begin();
      std::fprintf(stderr,
                   "%s mate %u (%zu minutiae, query %zu, score %.1f): vote rank %zu, pose rank %zu, minutiae paired %d "
                   "(10th %d, 60th %d)%s\n",
                   q.set.c_str(), q.mate, mates.at(q.mate).minutiae.size(), q.view.minutiae.size(),
                   static_cast<double>(mate_score), mate_vote == vote_rank.end() ? 99999 : mate_vote->second, at,
                   at < order.agreement.size() ? order.agreement[at] : -1, order.agreement.size() > 9 ? order.agreement[9] : -1,
                   order.agreement.size() > 59 ? order.agreement[59] : -1, found ? "" : ", not found");
    }
    for (Tally* t : {&by_set[q.set], &by_set["all"]}) {
      ++t->queries;
      t->found += found;
      if (!reference) continue;
      ++t->reference;
      t->reference_found += found;
      if (mate_vote == vote_rank.end()) continue;
      for (std::size_t k = 0; k < std::size(kPoseCuts); ++k) {
        if (mate_vote->second >= kPoseCuts[k]) continue;
        ++t->kept_by_votes[k];
        // The mate's place in the pose check's order among the K best by votes.
        std::size_t ahead = 0;
        for (engine::Gallery::ViewId id : order.by_pose) {
          if (id == q.mate) break;
          ahead += vote_rank.at(id) < kPoseCuts[k];
        }
        for (std::size_t c = 0; c < std::size(kMatcherCuts); ++c) t->kept[k][c] += ahead < kMatcherCuts[c];
      }
    }
  }
  for (const auto& [name, t] : by_set) {
    std::printf("  %-12s %3d queries, %3d identified by the exhaustive search (%5.1f%%); with the stages %5.1f%% "
                "(%5.1f%% of the exhaustive's)\n",
                name.c_str(), t.queries, t.reference, 100.0 * t.reference / std::max(t.queries, 1),
                100.0 * t.found / std::max(t.queries, 1), 100.0 * t.reference_found / std::max(t.reference, 1));
    std::printf("  %12s share of those mates kept: by votes alone / after the pose check's best", "");
    for (std::size_t c : kMatcherCuts) std::printf(" %zu", c);
    std::printf("\n");
    for (std::size_t k = 0; k < std::size(kPoseCuts); ++k) {
      std::printf("  %12s   K=%5zu: %5.1f%% /", "", kPoseCuts[k], 100.0 * t.kept_by_votes[k] / std::max(t.reference, 1));
      for (std::size_t c = 0; c < std::size(kMatcherCuts); ++c) {
        std::printf(" %5.1f%%", 100.0 * t.kept[k][c] / std::max(t.reference, 1));
      }
      std::printf("\n");
    }
  }
  std::printf("  mean search time %.1f ms\n", 1000 * search_seconds / std::max<std::size_t>(queries.size(), 1));
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_folder;
  std::uint32_t background = 100000;
  bool exhaustive = false;
  bool trace = false;
  std::optional<bench::RecordChange> change;
  std::vector<char*> rest = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    std::optional<bench::RecordChange> named;
    try {
      named = bench::ParseRecordChange(argv[i], change.value_or(bench::RecordChange{}));
    } catch (const std::invalid_argument& bad) {
      std::fprintf(stderr, "%s\n", bad.what());
      return 2;
    }
    if (named) {
      change = named;
    } else if (std::strncmp(argv[i], "--background=", 13) == 0) {
      background = static_cast<std::uint32_t>(std::atol(argv[i] + 13));
    } else if (std::strcmp(argv[i], "--exhaustive") == 0) {
      exhaustive = true;
    } else if (std::strcmp(argv[i], "--trace") == 0) {
      trace = true;
    } else if (argv[i][0] != '-' && data_folder.empty()) {
      data_folder = argv[i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!data_folder.empty()) {
    std::vector<bench::DevSet> sets = bench::LoadDevSets(data_folder);
    if (change) bench::ApplyRecordChange(*change, sets);
    ReportStages(sets, background, exhaustive, trace);
    std::fflush(stdout);
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

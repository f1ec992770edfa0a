/*
 * Scores every view against every query on several threads, then merges the results. Each worker
 * keeps its own row of best hits, one per query, so the shared batch counter is the only thing the
 * workers contend for. The order in which views are scored does not matter, since Beats decides
 * between hits both within a row and in the merge.
 */
#include "bench/exhaustive_search.h"

#include <algorithm>
#include <atomic>

#include "base/usable_cores.h"
#include "base/worker_threads.h"
#include "engine/matcher.h"

namespace bench {

using Answer = std::optional<engine::Gallery::Hit>;

std::vector<Answer> ExhaustiveAnswers(std::span<const engine::MatchTemplate> queries, std::size_t view_count,
                                      const IdentifiedViewOf& view_of, float min_score) {
  // Views are handed out in small batches, so that the threads finish together.
  constexpr std::size_t kBatch = 64;
  std::atomic<std::size_t> next{0};
  const unsigned workers = base::UsableCores();
  std::vector<std::vector<Answer>> answers(workers, std::vector<Answer>(queries.size()));
  base::WorkerThreads threads;
  threads.Run(workers, [&](unsigned w) {
    std::vector<Answer>& mine = answers[w];
    // Each fetch_add claims 64 views for one worker. With 100 views, the claims start at 0 and 64,
    // the second stops at 100, and a claim of 128 ends the loop.
    for (std::size_t first; (first = next.fetch_add(kBatch)) < view_count;) {
      for (std::size_t i = first; i < std::min(first + kBatch, view_count); ++i) {
        const engine::Gallery::ViewToAdd view = view_of(i);
        const engine::MatchTemplate prepared = engine::PrepareTemplate(view.view);
        for (std::size_t q = 0; q < queries.size(); ++q) {
          const engine::Gallery::Hit hit{view.id, engine::MatchScore(queries[q], prepared)};
          if (hit.score >= min_score && hit.Beats(mine[q])) mine[q] = hit;
        }
      }
    }
  });
  std::vector<Answer> merged(queries.size());
  for (const std::vector<Answer>& mine : answers) {
    for (std::size_t q = 0; q < queries.size(); ++q) {
      if (mine[q] && mine[q]->Beats(merged[q])) merged[q] = mine[q];
    }
  }
  return merged;
}

}  // namespace bench

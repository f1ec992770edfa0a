#pragma once
// In-memory 1:N search structure over enrolled finger views.
// Not thread-safe: one call at a time (IndexSearch serialises its callers); Search
// may use worker threads of its own inside a call.
//
// Small galleries are searched exhaustively with the matcher. Larger ones first pick
// candidates with an index of minutia triangles and a pose check, and match only
// those (in large galleries, first the best of a quick look with the query's rare
// shapes); the answer is then the best of the candidates (when none reaches the score,
// of more candidates from deeper looks, and then from a look with the query's most
// trusted minutiae). The matcher's templates of
// enrolled views are prepared when a search first needs them and kept, up to a
// memory budget. See docs/gallery.md.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/finger_record.h"

namespace engine {

struct GalleryOptions {
  // Galleries with fewer views than this are searched exhaustively (the matcher's
  // share of a search is then at most this many comparisons).
  std::size_t exhaustive_below = 200;
  // The index's best first_look views get the finer (but still cheap) pose check,
  // and the best `candidates` of those go to the matcher. When none of them reaches the
  // search's score, the pose check goes on down stage 1's order in deeper looks, each
  // deeper_look_growth times as deep as the last and the matcher scoring, after each,
  // the best `candidates` it has not scored of all views checked and those of the
  // look before; down to one view in deeper_look_share,
  // at most deeper_look_most, or, while stage 1 is cheap,
  // to what is left of a budget of deeper_look_budget views' checks once stage 1 has
  // had its share (its votes on pose_check_cost_in_votes views cost about one view's
  // pose check), but no further than one view in deeper_look_small_share. Most
  // searches that find their user find it in the first look; one that finds nobody
  // pays about 4.5 microseconds a view on two cores and the matcher's eight to
  // sixteen more comparisons a look (some 10 ms at 10,000 and 100,000 views, 35 ms
  // at 1,000,000; without keep_triangles ten times as much for the views). At 1,000,000
  // views a deeper look down to 12,000 found no dev mate that the trimmed look misses.
  std::size_t first_look = 250;
  // Galleries of quick_look_from views or more (0: none) take a quick look before
  // the first: stage 1 votes only in the buckets of the query's rare shapes, those of
  // at most one entry per quick_look_share views (a vote there weighs 34 or more), the
  // pose check looks at that vote's best first_look views and the matcher scores its
  // best quick_look_candidates. A search whose quick look reaches its score ends there;
  // the others go on to the first look. At 100,000 views it answers some 70% of the dev
  // queries (where one of its best 8 is the mate, its best one is, in 101 of 102); a search
  // that finds nobody pays for it (its vote takes about 2 ms at 100,000 views on two
  // cores, 11 ms at 1,000,000).
  std::size_t quick_look_from = 25000;
  std::size_t quick_look_share = 4000;
  std::size_t quick_look_candidates = 1;
  std::size_t deeper_look_share = 40;
  std::size_t deeper_look_most = 8000;
  std::size_t deeper_look_budget = 2200;
  std::size_t pose_check_cost_in_votes = 50;
  std::size_t deeper_look_small_share = 4;
  std::size_t deeper_look_growth = 10;
  // A search that still finds nobody after its deeper looks takes the stages once more
  // with the query's trimmed_look_minutiae most trusted minutiae, when it has more:
  // stage 1 votes with them, the pose check looks at the best views of that vote it has
  // not checked yet, and the matcher scores the best `candidates` of them with the whole
  // query. It looks at one view in trimmed_look_share of the gallery, at most
  // trimmed_look_most, and only where that is at least first_look views (from 25,000
  // views by default); some 6 to 9 ms more on two cores for a search that finds nobody
  // at 100,000, some 30 ms at 1,000,000.
  std::size_t trimmed_look_minutiae = 30;
  std::size_t trimmed_look_share = 100;
  std::size_t trimmed_look_most = 10000;
  // The views the matcher scores in each look. (The pose check places every real mate
  // of the dev queries that stage 1 keeps at 100,000 views among its best 5.)
  std::size_t candidates = 8;
  // Whether each view's triangles are kept for the pose check (6 bytes each, about
  // 1.2 KiB per view) or derived again for every view the pose check looks at (some
  // 60 microseconds of CPU each). Answers are the same either way.
  bool keep_triangles = true;
  // Whether Add hands a view's derivation to a worker thread and returns (on more than
  // one core): the view is placed by the gallery's next call, so enrolments in a row
  // derive on the worker while their caller works on the next (and derives too when
  // the worker falls behind). Answers are the same.
  bool derive_on_worker = true;
  // Heap bytes the prepared templates of enrolled views may take (some 10-20 KB each).
  // Past it, a candidate without one is prepared for the search and dropped after it
  // (about a millisecond each).
  std::size_t prepared_bytes = std::size_t{2} << 30;
};

class Gallery {
 public:
  using ViewId = std::uint32_t;  // chosen by the caller, unique within the gallery

  Gallery();
  explicit Gallery(const GalleryOptions& options);
  ~Gallery();
  Gallery(const Gallery&) = delete;
  Gallery& operator=(const Gallery&) = delete;

  // An ID added again replaces its former view.
  void Add(ViewId id, const FingerView& view);
  // A view to add with AddMany, and its triangles as TrianglesBlob gave them earlier
  // (empty when unknown: they are derived).
  struct ViewToAdd {
    ViewId id;
    FingerView view;
    std::string_view triangles;
  };
  // Adds many views at once, as a load does, on all cores: view_of(i) for i in
  // [0, count) gives the i-th view, and is called from several threads at once. The
  // same as adding them one by one in that order, only faster. Given triangles are
  // taken when they pass a check against their view and a sample of them equals what
  // derivation gives now; the others are derived. Returns how many views' triangles
  // were derived. `all_taken`, when given, is called once view_of will not be called
  // again, before the index is built: a load frees there what view_of read from.
  std::size_t AddMany(std::size_t count, const std::function<ViewToAdd(std::size_t)>& view_of,
                      const std::function<void()>& all_taken = {});
  // The triangles the gallery keeps for a view, for a file to keep beside it (so that
  // a load need not derive them); nothing when it keeps none (keep_triangles off, or
  // no such view).
  std::optional<std::string> TrianglesBlob(ViewId id) const;
  // The same for many views, on all cores (a complete write asks for every view's).
  std::vector<std::optional<std::string>> TrianglesBlobs(std::span<const ViewId> ids) const;
  // Removing an ID that is not enrolled does nothing.
  void Remove(ViewId id);
  void Clear();
  std::size_t size() const;

  struct Hit {
    ViewId id;
    float score;
    // Whether this is the better answer than `other` (or than none): the higher
    // score, equal scores to the lower ID, so that no answer depends on threads.
    bool Beats(const std::optional<Hit>& other) const {
      if (!other) return true;
      if (score != other->score) return score > other->score;
      return id < other->id;
    }
  };
  // How far a search may look when its first candidates reach nobody: on down the
  // index's order and then with the query's most trusted minutiae (the default), or
  // not (a caller that has its answer already and asks only whether a better one is
  // at hand).
  enum class Depth { kDeeperWhenNone, kFirstLookOnly };
  // The best-scoring enrolled view whose MatchScore with the query reaches
  // min_score, or nothing.
  std::optional<Hit> Search(const FingerView& query, float min_score, Depth depth = Depth::kDeeperWhenNone) const;

  // The views the candidate stages' first look passes to the matcher for this query,
  // best first (every view while the gallery is searched exhaustively). For measuring
  // the stages.
  std::vector<ViewId> Candidates(const FingerView& query) const;

  // For measuring the stages with other cuts: the index's best `pose_checked` views by
  // votes, best first, and the same views in the pose check's order (empty while the
  // gallery is searched exhaustively).
  struct StageOrder {
    std::vector<ViewId> by_votes;
    std::vector<ViewId> by_pose;
    std::vector<int> agreement;  // of the views by_pose lists
  };
  StageOrder CandidateStages(const FingerView& query, std::size_t pose_checked) const;

  // Heap memory held for the enrolled views, for the memory-per-user figure; the
  // prepared templates' share of it.
  std::size_t MemoryBytes() const;
  std::size_t PreparedBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine

#include "engine/gallery.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/growing_array.h"
#include "base/usable_cores.h"
#include "base/worker_threads.h"
#include "engine/container_bytes.h"
#include "engine/derivation_queue.h"
#include "engine/gallery_index.h"
#include "engine/gallery_store.h"
#include "engine/match_template.h"
#include "engine/matcher.h"

namespace engine {
namespace {

using Slot = GalleryStore::Slot;

// Work below this many items runs on the calling thread: starting threads costs more
// than it saves.
constexpr std::size_t kParallelFrom = 64;

// Stage 1 ranks a view by its votes over sqrt(its bucket count + this): a view with
// more triangles collects more chance votes, and the constant keeps views with very
// few triangles from ranking high on one or two lucky votes.
constexpr float kVoteNormalisationFloor = 16;

// A view stands by its votes at the rotations the matcher accepts: its votes at a turn
// beyond them are chance's, and the best of all sixteen rotations gave chance views a
// larger pick than the best of the eight that a mate can use. A counter mask per
// rotation (all bits, or none), so that the best is still a plain vector loop.
std::array<std::uint16_t, TriangleIndex::kTurnBins> MatchableTurns() {
  const std::uint32_t bins = TriangleIndex::TurnBinsWithin(kMostMatchedTurnRad);
  std::array<std::uint16_t, TriangleIndex::kTurnBins> mask{};
  for (int k = 0; k < TriangleIndex::kTurnBins; ++k) mask[k] = (bins >> k & 1) != 0 ? 0xFFFF : 0;
  return mask;
}
const std::array<std::uint16_t, TriangleIndex::kTurnBins> kMatchableTurns = MatchableTurns();

// Stage 1's workers vote for a block of views at a time each, so that the block's
// scattered additions land in the cache. Every block reads each of the query's lists
// again (some 20,000), so blocks are as large as the caches allow: the workers' votes
// (32 bytes a view) take 8 MiB together, a quarter of the last-level cache here, and
// at least 256 KiB each. On 2 cores, blocks of 4 MiB (instead of 256 KiB, sized for the
// second-level cache) took the vote at 100,000 views from 8.5 ms to 7.6 (a worker's
// whole range in one block), and at 1,000,000 from 58 ms to 50-55; 8 MiB each, half the
// last-level cache together, took 75 ms.
constexpr std::size_t kVoteBytesOfAllWorkers = std::size_t{8} << 20;
constexpr GalleryStore::Slot kLeastVoteBlock = 8192;

// Views are added in batches of this many on a load: large enough to keep the
// threads busy, small enough that the batch's decoded views take little memory.
constexpr std::size_t kAddBatch = 4096;

unsigned Workers() { return base::UsableCores(); }

unsigned WorkersFor(std::size_t count) { return count < kParallelFrom ? 1 : Workers(); }

// Runs work(i, worker) for every i in [0, count) on `workers` threads, the caller
// being worker 0; hands out small chunks so uneven items balance. An exception of any
// worker stops the others' taking more work and is raised again on the caller.
template <typename Work>
void ParallelFor(base::WorkerThreads& threads, std::size_t count, unsigned workers, const Work& work) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;
  // Chunks of 8, or of one where there are few items (one per worker, say).
  const std::size_t chunk = count < std::size_t{workers} * 8 ? 1 : 8;
  auto run = [&](unsigned worker) {
    try {
      for (;;) {
        std::size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
        if (begin >= count) return;
        std::size_t end = std::min(count, begin + chunk);
        for (std::size_t i = begin; i < end; ++i) work(i, worker);
      }
    } catch (...) {
      next = count;
      const std::scoped_lock lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  threads.Run(workers, run);
  if (failure) std::rethrow_exception(failure);
}

// The best hit of work(i) over i in [0, count); each worker keeps its own best,
// merged at the end.
template <typename Work>
std::optional<Gallery::Hit> BestOver(base::WorkerThreads& threads, std::size_t count, const Work& work) {
  // Matcher calls take 0.05 ms, 1.2 ms with a template to prepare: worth a thread
  // from a few on.
  constexpr std::size_t kParallelMatchesFrom = 4;
  const unsigned workers = count < kParallelMatchesFrom ? 1 : Workers();
  std::vector<std::optional<Gallery::Hit>> best(workers);
  ParallelFor(threads, count, workers, [&](std::size_t i, unsigned worker) {
    std::optional<Gallery::Hit> hit = work(i);
    if (hit && hit->Beats(best[worker])) best[worker] = hit;
  });
  std::optional<Gallery::Hit> result;
  for (const auto& hit : best) {
    if (hit && hit->Beats(result)) result = hit;
  }
  return result;
}

// Where a worker thread unpacks a stored view's minutiae, and derives its triangles
// when they are not kept, for reading them.
struct ReadScratch {
  GalleryStore::Unpacked unpacked;
  EnrolledTriangles derived;
};
ReadScratch& ThreadReadScratch() {
  thread_local ReadScratch scratch;
  return scratch;
}

// Keeps the first `keep` items by `better`, best first.
template <typename Item, typename Better>
void KeepBest(std::vector<Item>& items, std::size_t keep, const Better& better) {
  keep = std::min(keep, items.size());
  const auto middle = items.begin() + static_cast<std::ptrdiff_t>(keep);
  std::nth_element(items.begin(), middle, items.end(), better);
  items.resize(keep);
  std::sort(items.begin(), items.end(), better);
}

}  // namespace

struct Gallery::Impl {
  explicit Impl(const GalleryOptions& options) : options(options) {}

  // The threads of every parallel step (searches run several a few milliseconds
  // long); declared first, so that they outlive whatever else their steps read.
  mutable base::WorkerThreads threads;
  const GalleryOptions options;
  GalleryStore store;
  absl::flat_hash_map<ViewId, Slot> slot_of;
  // Built once the gallery first reaches options.exhaustive_below views, then kept
  // up to date with every change.
  bool indexed = false;
  TriangleIndex index;
  // The matcher's template of each slot, once a search has needed it; within one
  // search each slot is prepared by one worker only.
  mutable std::vector<std::unique_ptr<const MatchTemplate>> prepared;
  mutable std::atomic<std::size_t> prepared_bytes{0};

  // Enrolments whose derivation runs behind Add (see GalleryOptions::derive_on_worker);
  // made at the first Add that can use it.
  std::unique_ptr<DerivationQueue> behind;

  // Places every enrolment still behind, so that a call sees the gallery whole, and
  // tidies the index for the searches to come.
  void Settle() {
    if (behind) behind->Drain(0, [&](DerivationQueue::Derived& derived) { Place(derived); });
    if (indexed) index.MergeIfDue();
  }

  // A derived enrolment into the store and the index (replacing the ID's former view).
  void Place(DerivationQueue::Derived& derived) {
    Remove(derived.id);
    const Slot slot = Append(derived.id, derived.packed);
    if (indexed) {
      index.Add(slot, derived.triangles.postings);
    } else {
      IndexIfLarge();
    }
  }

  // The view in the store's form, its triangles with it when they are kept.
  void Pack(const FingerView& view, const EnrolledTriangles& triangles, GalleryStore::PackedView& packed) const {
    static const EnrolledTriangles kNone;
    GalleryStore::Pack(view, options.keep_triangles ? triangles : kNone, packed);
  }

  // An enrolment's derivation: reads only the options, so it may run on the queue's
  // worker.
  void Derive(DerivationQueue::Derived& derived) const {
    derived.triangles = EnrolmentTriangles(derived.view);
    Pack(derived.view, derived.triangles, derived.packed);
  }

  Slot Append(ViewId id, const GalleryStore::PackedView& view) {
    const Slot slot = store.Append(id, view);
    slot_of.emplace(id, slot);
    if (prepared.size() <= slot) prepared.resize(std::max<std::size_t>(slot + 1, prepared.size() + prepared.size() / 4));
    return slot;
  }

  // A slot's triangles and minutiae, as kept or derived again; valid while the
  // thread's scratch is not used again.
  StoredTriangles TrianglesOf(Slot slot) const {
    ReadScratch& scratch = ThreadReadScratch();
    StoredTriangles read = store.Triangles(slot, scratch.unpacked);
    if (options.keep_triangles) return read;
    // The stored view is the one enrolled bit for bit, so these are its triangles.
    scratch.derived = EnrolmentTriangles(store.View(slot));
    read.keys = scratch.derived.keys;
    read.frame_vertices = scratch.derived.frame_vertices;
    return read;
  }

  void Remove(ViewId id) {
    const auto found = slot_of.find(id);
    if (found == slot_of.end()) return;
    Forget(found->second);
    slot_of.erase(found);
    CompactIfSparse();
  }

  void Forget(Slot slot) {
    store.Kill(slot);
    if (prepared[slot]) {
      prepared_bytes -= sizeof(MatchTemplate) + prepared[slot]->MemoryBytes();
      prepared[slot].reset();
    }
  }

  // The index from every living slot's postings, in one pass.
  void BuildIndex(const TriangleIndex::PostingsOf& postings_of) {
    index.Build(
        store.slot_count(),
        [&](Slot slot) { return store.alive(slot) ? postings_of(slot) : std::span<const std::uint32_t>(); },
        Workers());
    indexed = true;
  }

  // The same from the stored triangles.
  void BuildIndexFromStore() {
    std::vector<std::vector<std::uint32_t>> postings(store.slot_count());
    ParallelFor(threads, postings.size(), WorkersFor(postings.size()), [&](std::size_t slot, unsigned) {
      if (!store.alive(static_cast<Slot>(slot))) return;
      postings[slot] = IndexPostings(TrianglesOf(static_cast<Slot>(slot)));
    });
    BuildIndex([&](Slot slot) { return std::span<const std::uint32_t>(postings[slot]); });
  }

  void IndexIfLarge() {
    if (!indexed && slot_of.size() >= options.exhaustive_below) BuildIndexFromStore();
  }

  void CompactIfSparse() {
    // Dead slots cost memory and scan time; drop them once they are a third of all.
    if (store.dead_count() < 1024 || store.dead_count() * 3 < store.slot_count()) return;
    std::vector<Slot> renumbered = store.Compact();
    for (auto& [id, slot] : slot_of) slot = renumbered[slot];
    std::vector<std::unique_ptr<const MatchTemplate>> moved(store.slot_count());
    for (Slot old = 0; old < renumbered.size(); ++old) {
      if (renumbered[old] != GalleryStore::kNoSlot) moved[renumbered[old]] = std::move(prepared[old]);
    }
    prepared = std::move(moved);
    if (indexed) index.Renumber(renumbered, GalleryStore::kNoSlot);
  }

  bool SearchesAll() const { return !indexed || slot_of.size() < options.exhaustive_below; }

  // A view's standing in stage 1. Equal standing goes to the earlier enrolment, so the
  // choice is repeatable.
  struct Standing {
    float value;
    Slot slot;
  };
  static bool StandsHigher(const Standing& a, const Standing& b) {
    return a.value != b.value ? a.value > b.value : a.slot < b.slot;
  }
  // A view's verdict in stage 2.
  struct Placed {
    TriangleQuery::PoseFit fit;
    int minutiae;  // the view's
    float figure = 0;
    Standing standing;
  };
  // One query's way through the stages, kept from a search's first look to its deeper
  // ones: stage 1's best views, best first, and the pose check's verdicts on the first
  // placed.size() of them.
  struct Looks {
    explicit Looks(const FingerView& query) : triangles(query) {}
    const TriangleQuery triangles;
    // Where the index holds the query's buckets, read by the first vote for the others.
    std::vector<TriangleIndex::QueryBucket> buckets;
    bool buckets_read = false;
    std::vector<Standing> standings;
    std::vector<Placed> placed;
  };

  // How many of stage 1's best views the pose check looks at in all when the first
  // look's candidates (options.first_look views) reach nobody.
  std::size_t DeeperLookSize() const {
    const std::size_t views = slot_of.size();
    const std::size_t share = views / std::max<std::size_t>(options.deeper_look_share, 1);
    const std::size_t stage1_cost = views / std::max<std::size_t>(options.pose_check_cost_in_votes, 1);
    const std::size_t budget_left = options.deeper_look_budget - std::min(options.deeper_look_budget, stage1_cost);
    const std::size_t small = std::min(budget_left, views / std::max<std::size_t>(options.deeper_look_small_share, 1));
    return std::max(options.first_look, std::min(options.deeper_look_most, std::max(share, small)));
  }

  // The most entries a bucket the quick look votes in may hold; 0 where the gallery
  // takes no quick look.
  std::size_t QuickLookHolders() const {
    if (options.quick_look_from == 0 || slot_of.size() < options.quick_look_from) return 0;
    return std::max<std::size_t>(slot_of.size() / std::max<std::size_t>(options.quick_look_share, 1), 1);
  }

  // How many of the trimmed query's best views by votes the trimmed look checks: one
  // in trimmed_look_share of the gallery, at most trimmed_look_most. None where that is
  // fewer than the first look's views: a smaller gallery's looks check a fifteenth of it
  // or more, and find such mates with the whole query. A mate the trimmed look finds
  // stands among about the first hundredth of the gallery by its votes; past the cap
  // the look finds fewer of them, at a bounded cost.
  std::size_t TrimmedLookSize() const {
    const std::size_t views = slot_of.size() / std::max<std::size_t>(options.trimmed_look_share, 1);
    return views >= options.first_look ? std::min(views, options.trimmed_look_most) : 0;
  }

  // Takes out of `looks`' standings the views the pose check has checked in `earlier`.
  static void PassOverChecked(Looks& looks, const Looks& earlier) {
    std::vector<Slot> checked;
    checked.reserve(earlier.placed.size());
    for (const Placed& p : earlier.placed) checked.push_back(p.standing.slot);
    std::sort(checked.begin(), checked.end());
    std::erase_if(looks.standings,
                  [&](const Standing& s) { return std::binary_search(checked.begin(), checked.end(), s.slot); });
  }

  // Living slots to score, best candidates first, from the first look; `by_votes`
  // gets stage 1's choice when asked.
  std::vector<Slot> CandidateSlots(const FingerView& query) const {
    return CandidateSlots(query, options.first_look, options.candidates, nullptr);
  }
  std::vector<Slot> CandidateSlots(const FingerView& query, std::size_t pose_checked, std::size_t candidates,
                                   std::vector<Slot>* by_votes, std::vector<int>* agreements = nullptr) const {
    if (SearchesAll()) return AllSlots();
    Looks looks(query);
    FirstLook(looks, pose_checked, pose_checked);
    if (by_votes != nullptr) {
      by_votes->clear();
      for (const Standing& s : looks.standings) by_votes->push_back(s.slot);
    }
    std::vector<Slot> slots;
    for (const Placed& p : BestPlaced(looks, candidates, {})) {
      slots.push_back(p.standing.slot);
      if (agreements != nullptr) agreements->push_back(p.fit.paired);
    }
    return slots;
  }

  std::vector<Slot> AllSlots() const {
    std::vector<Slot> slots;
    for (Slot slot = 0; slot < store.slot_count(); ++slot) {
      if (store.alive(slot)) slots.push_back(slot);
    }
    return slots;
  }

  // Stage 1 keeping its best `kept` views, then the pose check of its best
  // `pose_checked` (those in `known` keep their verdict: see PoseCheck).
  void FirstLook(Looks& looks, std::size_t kept, std::size_t pose_checked, std::span<const Placed> known = {}) const {
    Vote(looks, kept);
    PoseCheck(looks, pose_checked, known);
  }

  // Stage 1: weighted votes of shared triangle shapes, over the whole gallery, per
  // view and rotation; keeps the best `keep` views. Each worker takes a range of the
  // views and votes for it a block at a time, so that the block's votes stay in the
  // cache while the scattered additions land (a gallery's votes would take 32 bytes a
  // view: 32 MB at 1,000,000 views). With `most_holders`, only the buckets of at most
  // that many entries vote.
  void Vote(Looks& looks, std::size_t keep, std::size_t most_holders = SIZE_MAX) const {
    constexpr int kTurns = TriangleIndex::kTurnBins;
    const std::size_t slot_count = store.slot_count();
    const unsigned workers = WorkersFor(slot_count);
    if (!looks.buckets_read) {
      // Each worker reads a part of the buckets' places (loads that miss the caches
      // nearly every time), for all of them.
      std::vector<std::vector<TriangleIndex::QueryBucket>> parts(workers);
      const std::size_t bucket_count = looks.triangles.buckets().size();
      ParallelFor(threads, workers, workers, [&](std::size_t part, unsigned) {
        index.ReadQueryBuckets(looks.triangles, bucket_count * part / workers, bucket_count * (part + 1) / workers,
                               parts[part]);
      });
      looks.buckets.clear();
      for (const auto& part : parts) looks.buckets.insert(looks.buckets.end(), part.begin(), part.end());
      looks.buckets_read = true;
    }
    std::vector<std::vector<Standing>> voted(workers);
    // A lambda, so that the sorts inline the comparison.
    auto higher = [](const Standing& a, const Standing& b) { return StandsHigher(a, b); };
    ParallelFor(threads, workers, workers, [&](std::size_t part, unsigned) {
      const auto first = static_cast<Slot>(slot_count * part / workers);
      const auto end = static_cast<Slot>(slot_count * (part + 1) / workers);
      // Kept by the thread from search to search (up to a few MiB each, which fresh
      // would be fresh pages every time).
      thread_local std::vector<std::uint32_t> recent;
      thread_local std::vector<TriangleIndex::VoteList> lists;
      thread_local std::vector<std::uint16_t> votes;
      const auto block_size = std::max<Slot>(
          kLeastVoteBlock, static_cast<Slot>(kVoteBytesOfAllWorkers / (workers * kTurns * sizeof(std::uint16_t))));
      // Sized to what this gallery needs: a small one's range is less than a block.
      const std::size_t needed = std::size_t{std::min<Slot>(block_size, end - first)} * kTurns;
      if (votes.size() < needed) votes.resize(needed);
      index.VoteLists(looks.triangles, looks.buckets, slot_of.size(), first, end, recent, lists, most_holders);
      // Once `hold` standings are held, the best `keep` stay and the last of them is
      // the bar a later view must pass; a view whose votes cannot reach it is turned
      // away before its standing is computed (a square root and a division a view, and
      // most views of a large gallery have a vote or two).
      std::vector<Standing>& kept = voted[part];
      const std::size_t hold = std::max<std::size_t>(2 * keep, 1024);
      kept.reserve(hold);
      std::optional<Standing> bar;
      float bar_squared = 0;
      for (Slot block = first, block_end; block < end; block = block_end) {
        block_end = std::min<Slot>(end, block + block_size);
        std::fill(votes.begin(), votes.begin() + std::ptrdiff_t{block_end - block} * kTurns, std::uint16_t{0});
        TriangleIndex::Vote(lists, block, block_end, votes.data());
        // A view stands by its best matchable rotation's votes over the square root of
        // its entry count.
        for (Slot slot = block; slot < block_end; ++slot) {
          const std::uint16_t* turns = &votes[std::size_t{slot - block} * kTurns];
          // A plain loop, which the compiler turns into a few vector instructions.
          std::uint16_t most = 0;
          for (int turn = 0; turn < kTurns; ++turn) {
            most = std::max(most, static_cast<std::uint16_t>(turns[turn] & kMatchableTurns[turn]));
          }
          const std::uint32_t best = most;
          if (best == 0 || !store.alive(slot)) continue;
          const float norm = static_cast<float>(index.entries_of(slot)) + kVoteNormalisationFloor;
          // Short of the bar by more than rounding could make up.
          if (bar && static_cast<float>(best) * static_cast<float>(best) < bar_squared * norm * 0.999f) continue;
          const Standing standing{static_cast<float>(best) / std::sqrt(norm), slot};
          if (bar && !StandsHigher(standing, *bar)) continue;
          kept.push_back(standing);
          if (kept.size() == hold && keep > 0) {
            std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(keep - 1), kept.end(), higher);
            kept.resize(keep);
            bar = kept.back();
            bar_squared = bar->value * bar->value;
          }
        }
      }
      // The best of all are among the best of each part: each worker cuts its own, so
      // the cut below takes few.
      KeepBest(kept, keep, higher);
    });
    looks.standings.clear();
    for (const std::vector<Standing>& part : voted) {
      looks.standings.insert(looks.standings.end(), part.begin(), part.end());
    }
    KeepBest(looks.standings, keep, higher);
  }

  // Second look, at the standings from the last one checked up to `upto`: do the
  // shared triangles agree on one placement of the finger? Views in `known` (sorted by
  // slot: an earlier check of the same query) keep the verdict they had.
  void PoseCheck(Looks& looks, std::size_t upto, std::span<const Placed> known = {}) const {
    const std::span<const Standing> standings(looks.standings);
    const std::size_t from = looks.placed.size();
    upto = std::max(from, std::min(upto, standings.size()));
    looks.placed.resize(upto);
    ParallelFor(threads, upto - from, WorkersFor(upto - from), [&](std::size_t n, unsigned) {
      const std::size_t i = from + n;
      const Slot slot = standings[i].slot;
      const auto checked = std::lower_bound(known.begin(), known.end(), slot,
                                            [](const Placed& p, Slot s) { return p.standing.slot < s; });
      if (checked != known.end() && checked->standing.slot == slot) {
        looks.placed[i] = {checked->fit, checked->minutiae, 0, standings[i]};
        return;
      }
      // The views lie anywhere in the store: the next one's fetches overlap this one's
      // check (a worker takes its views a few in a row).
      if (i + 1 < upto) store.PrefetchTriangles(standings[i + 1].slot);
      const StoredTriangles stored = TrianglesOf(slot);
      looks.placed[i] = {looks.triangles.PoseAgreement(stored), static_cast<int>(stored.x_mm.size()), 0, standings[i]};
    });
  }

  // The slots of the best `count` (or `candidates`) views the pose check has looked
  // at, passing over `scored`.
  std::vector<Slot> BestSlots(const Looks& looks, std::span<const Slot> scored, std::size_t count) const {
    std::vector<Slot> slots;
    for (const Placed& p : BestPlaced(looks, count, scored)) slots.push_back(p.standing.slot);
    return slots;
  }
  std::vector<Slot> BestSlots(const Looks& looks, std::span<const Slot> scored) const {
    return BestSlots(looks, scored, options.candidates);
  }

  // The best `count` views among the first `checked` the pose check has looked at,
  // best first, passing over `scored` (the matcher has had them).
  std::vector<Placed> BestPlaced(const Looks& looks, std::size_t count, std::span<const Slot> scored,
                                 std::size_t checked = SIZE_MAX) const {
    const std::span<const Placed> looked =
        std::span<const Placed>(looks.placed).first(std::min(checked, looks.placed.size()));
    // A chance placement pairs about a fixed share of a view's minutiae, so views of
    // many minutiae pair many by chance: a view counts the minutiae it pairs beyond
    // that share (the query's, estimated over the views checked, nearly all of them
    // other fingers). A chance placement also rests on one proposal, while a mate's
    // shared triangles agree on theirs: each agreeing beyond the first counts as one
    // minutia more, which lifts a mate whose triangles agree but whose placement pairs
    // few minutiae (a small query, a distorted impression).
    std::int64_t paired_sum = 0, minutiae_sum = 0;
    for (const Placed& p : looked) paired_sum += p.fit.paired, minutiae_sum += p.minutiae;
    const float chance_share =
        static_cast<float>(paired_sum) / static_cast<float>(std::max<std::int64_t>(minutiae_sum, 1));
    std::vector<Placed> placed;
    placed.reserve(looked.size());
    for (const Placed& p : looked) {
      if (std::find(scored.begin(), scored.end(), p.standing.slot) != scored.end()) continue;
      placed.push_back(p);
      placed.back().figure = static_cast<float>(p.fit.paired) - chance_share * static_cast<float>(p.minutiae) +
                             static_cast<float>(std::max(p.fit.agreeing - 1, 0));
    }
    KeepBest(placed, count, [&](const Placed& a, const Placed& b) {
      if (a.figure != b.figure) return a.figure > b.figure;
      return StandsHigher(a.standing, b.standing);
    });
    return placed;
  }

  // The slot's template: the kept one, else prepared now (and kept while the budget
  // allows; `scratch` holds it otherwise).
  const MatchTemplate& TemplateOf(Slot slot, MatchTemplate& scratch) const {
    if (prepared[slot]) return *prepared[slot];
    scratch = PrepareTemplate(store.View(slot));
    const std::size_t bytes = sizeof(MatchTemplate) + scratch.MemoryBytes();
    if (prepared_bytes.fetch_add(bytes) + bytes > options.prepared_bytes) {
      prepared_bytes.fetch_sub(bytes);
      return scratch;
    }
    prepared[slot] = std::make_unique<const MatchTemplate>(std::move(scratch));
    return *prepared[slot];
  }
};

Gallery::Gallery() : Gallery(GalleryOptions{}) {}
Gallery::Gallery(const GalleryOptions& options) : impl_(std::make_unique<Impl>(options)) {}
Gallery::~Gallery() = default;

void Gallery::Add(ViewId id, const FingerView& view) {
  // Enough enrolments behind to keep the worker busy while the caller stops to merge
  // the index (a merge walks the whole table) or waits for fresh pages; few enough
  // that waiting for them all is short (some tens of milliseconds on two cores) and
  // that they take little memory (about 5 KiB each).
  constexpr std::size_t kMostBehind = 1024;
  Impl& impl = *impl_;
  if (!impl.behind && impl.options.derive_on_worker && Workers() > 1) {
    impl.behind = std::make_unique<DerivationQueue>([&impl](DerivationQueue::Derived& derived) { impl.Derive(derived); });
  }
  if (impl.behind) {
    impl.behind->Push(id, view);
    impl.behind->Drain(kMostBehind, [&](DerivationQueue::Derived& derived) { impl.Place(derived); });
    return;
  }
  DerivationQueue::Derived derived{id, view, {}, {}};
  impl.Derive(derived);
  impl.Place(derived);
}

namespace {

// A file's triangles are taken only when these many of them, spread over the file,
// equal what derivation gives now: a derivation changed without its version raised
// would otherwise leave every loaded view with triangles no query finds.
constexpr std::size_t kTrianglesSampled = 16;

bool SameTriangles(const EnrolledTriangles& a, const EnrolledTriangles& b) {
  return a.keys == b.keys && a.postings == b.postings &&
         std::equal(a.frame_vertices.begin(), a.frame_vertices.end(), b.frame_vertices.begin(),
                    b.frame_vertices.end(), [](const TriangleVertices& x, const TriangleVertices& y) {
                      return x.first == y.first && x.second == y.second && x.third == y.third;
                    });
}

// Whether the sampled views' given triangles, where they pass their check, are what
// derivation gives.
bool GivenTrianglesHold(std::size_t count, const std::function<Gallery::ViewToAdd(std::size_t)>& view_of) {
  const std::size_t samples = std::min(count, kTrianglesSampled);
  for (std::size_t k = 0; k < samples; ++k) {
    const Gallery::ViewToAdd sampled = view_of(count * k / samples);
    if (sampled.triangles.empty()) continue;
    const std::optional<EnrolledTriangles> given = GalleryStore::TrianglesOfBlob(sampled.triangles, sampled.view);
    if (given && !SameTriangles(*given, EnrolmentTriangles(sampled.view))) return false;
  }
  return true;
}

}  // namespace

std::size_t Gallery::AddMany(std::size_t count, const std::function<ViewToAdd(std::size_t)>& view_of,
                             const std::function<void()>& all_taken) {
  impl_->Settle();
  const bool take_given = GivenTrianglesHold(count, view_of);
  std::vector<ViewId> ids(std::min(count, kAddBatch));
  std::vector<std::size_t> minutiae_counts(ids.size());
  std::vector<EnrolledTriangles> triangles(ids.size());
  std::vector<GalleryStore::PackedView> packed(ids.size());
  // While the IDs added to an empty gallery grow, none can be there already (a load's
  // do, and looking each up is a cache miss in a map of a million).
  bool may_replace = !impl_->slot_of.empty();
  ViewId highest_added = 0;
  std::atomic<std::size_t> derived{0};
  // The index entries of the views added, slot after slot, for the index's one pass.
  const std::size_t slots_before = impl_->store.slot_count();
  base::GrowingArray<std::uint32_t> postings;  // a million views' are 800 MB
  std::vector<std::size_t> first_posting{0};
  first_posting.reserve(count + 1);
  for (std::size_t first = 0; first < count; first += kAddBatch) {
    const std::size_t n = std::min(kAddBatch, count - first);
    ParallelFor(impl_->threads, n, WorkersFor(n), [&](std::size_t i, unsigned) {
      ViewToAdd added = view_of(first + i);
      // Into the buffers of the batch's place, which serve batch after batch.
      if (!take_given || added.triangles.empty() ||
          !GalleryStore::TrianglesOfBlob(added.triangles, added.view, triangles[i])) {
        triangles[i] = EnrolmentTriangles(added.view);
        derived.fetch_add(1, std::memory_order_relaxed);
      }
      impl_->Pack(added.view, triangles[i], packed[i]);
      ids[i] = added.id;
      minutiae_counts[i] = added.view.minutiae.size();
    });
    if (first == 0) {
      // The first batch tells how large the rest will be, give or take.
      std::size_t minutiae = 0, keys = 0, entries = 0;
      for (std::size_t i = 0; i < n; ++i) {
        minutiae += minutiae_counts[i];
        keys += triangles[i].keys.size();
        entries += triangles[i].postings.size();
      }
      const double scale = static_cast<double>(count) / static_cast<double>(n) * 1.05;
      auto scaled = [&](std::size_t value) { return static_cast<std::size_t>(static_cast<double>(value) * scale); };
      impl_->store.ReserveMore(count, scaled(minutiae), impl_->options.keep_triangles ? scaled(keys) : 0);
      impl_->prepared.resize(std::max(impl_->prepared.size(), impl_->store.slot_count() + count));
      impl_->slot_of.reserve(impl_->slot_of.size() + count);
      postings.reserve(scaled(entries));
    }
    for (std::size_t i = 0; i < n; ++i) {
      may_replace = may_replace || (first + i > 0 && ids[i] <= highest_added);
      highest_added = std::max(highest_added, ids[i]);
      if (may_replace) impl_->Remove(ids[i]);
      impl_->Append(ids[i], packed[i]);
      postings.append(triangles[i].postings);
      first_posting.push_back(postings.size());
    }
  }
  if (all_taken) all_taken();
  if (!impl_->indexed && impl_->slot_of.size() < impl_->options.exhaustive_below) return derived;
  // One pass over every slot's entries instead of `count` insertions. The entries kept
  // above serve while the added views hold the slots they were given (no compaction
  // renumbered them) and nothing was there before (a load).
  if (slots_before != 0 || impl_->store.slot_count() != count) {
    impl_->BuildIndexFromStore();
    return derived;
  }
  impl_->BuildIndex([&](Slot slot) {
    return std::span<const std::uint32_t>(postings).subspan(first_posting[slot],
                                                            first_posting[slot + 1] - first_posting[slot]);
  });
  return derived;
}

std::optional<std::string> Gallery::TrianglesBlob(ViewId id) const {
  return std::move(TrianglesBlobs(std::span(&id, 1)).front());
}

std::vector<std::optional<std::string>> Gallery::TrianglesBlobs(std::span<const ViewId> ids) const {
  impl_->Settle();
  std::vector<std::optional<std::string>> blobs(ids.size());
  if (!impl_->options.keep_triangles) return blobs;
  ParallelFor(impl_->threads, ids.size(), WorkersFor(ids.size()), [&](std::size_t i, unsigned) {
    const auto found = impl_->slot_of.find(ids[i]);
    if (found != impl_->slot_of.end()) blobs[i] = impl_->store.TrianglesBlob(found->second);
  });
  return blobs;
}

void Gallery::Remove(ViewId id) {
  impl_->Settle();
  impl_->Remove(id);
}

void Gallery::Clear() {
  impl_->Settle();
  impl_->store.Clear();
  impl_->slot_of.clear();
  impl_->index.Clear();
  impl_->indexed = false;
  impl_->prepared.clear();
  impl_->prepared.shrink_to_fit();
  impl_->prepared_bytes = 0;
}

std::size_t Gallery::size() const {
  impl_->Settle();
  return impl_->slot_of.size();
}

std::optional<Gallery::Hit> Gallery::Search(const FingerView& query, float min_score, Depth depth) const {
  impl_->Settle();
  const Impl& impl = *impl_;
  if (impl.slot_of.empty()) return std::nullopt;
  MatchTemplate probe;
  auto best_of = [&](std::span<const Slot> slots) {
    return BestOver(impl.threads, slots.size(), [&](std::size_t i) -> std::optional<Hit> {
      MatchTemplate scratch;
      const float score = MatchScore(probe, impl.TemplateOf(slots[i], scratch));
      if (!(score >= min_score)) return std::nullopt;
      return Hit{impl.store.id(slots[i]), score};
    });
  };
  std::optional<Impl::Looks> looks;
  std::vector<Slot> candidates, quick;
  const std::size_t quick_look_holders = impl.SearchesAll() ? 0 : impl.QuickLookHolders();
  // Stage 1 keeps what the deepest look may check, unless the search stops at the
  // first look.
  const std::size_t kept = depth == Depth::kFirstLookOnly ? impl.options.first_look : impl.DeeperLookSize();
  {
    // The query's own template is prepared while the candidate stages run.
    base::WorkerThreads::Started preparing = impl.threads.Start([&] { probe = PrepareTemplate(query); });
    if (impl.SearchesAll()) {
      candidates = impl.AllSlots();
    } else {
      looks.emplace(query);
      if (quick_look_holders > 0) {
        impl.Vote(*looks, impl.options.first_look, quick_look_holders);
        impl.PoseCheck(*looks, impl.options.first_look);
        quick = impl.BestSlots(*looks, {}, impl.options.quick_look_candidates);
      } else {
        impl.FirstLook(*looks, kept, impl.options.first_look);
        candidates = impl.BestSlots(*looks, {});
      }
    }
    preparing.Wait();
  }
  if (quick_look_holders > 0) {
    // The quick look's rare shapes find most mates for a part of stage 1's reads; a
    // search they do not answer takes the whole vote.
    if (std::optional<Hit> hit = best_of(quick)) return hit;
    // Views both looks check are not checked again.
    std::vector<Impl::Placed> checked = std::move(looks->placed);
    std::sort(checked.begin(), checked.end(),
              [](const Impl::Placed& a, const Impl::Placed& b) { return a.standing.slot < b.standing.slot; });
    looks->placed.clear();
    impl.FirstLook(*looks, kept, impl.options.first_look, checked);
    candidates = impl.BestSlots(*looks, quick);
  }
  std::optional<Hit> hit = best_of(candidates);
  if (!looks) return hit;
  candidates.insert(candidates.end(), quick.begin(), quick.end());
  // Nobody among the candidates so far: the mate of a query that shares few triangles
  // with it may stand deeper in stage 1's order, where the pose check still puts it
  // first. Each deeper look checks several times as many views as the last, so that a
  // mate's competitors for the matcher's few places are about as many as the views
  // above it by votes; only searches that find nobody pay for them.
  // The look before also passes on its next candidates: among many more views, the
  // chance placements of some push a mate that stood just below the matcher's places
  // there further down, while its votes put it among stage 1's best.
  std::vector<Slot>& scored = candidates;
  while (!hit && looks->placed.size() < looks->standings.size()) {
    const std::size_t earlier = looks->placed.size();
    const std::size_t growth = std::max<std::size_t>(impl.options.deeper_look_growth, 2);
    impl.PoseCheck(*looks, std::max<std::size_t>(earlier, 1) * growth);
    std::vector<Slot> deeper = impl.BestSlots(*looks, scored);
    for (const Impl::Placed& p : impl.BestPlaced(*looks, impl.options.candidates, scored, earlier)) {
      if (std::find(deeper.begin(), deeper.end(), p.standing.slot) == deeper.end()) deeper.push_back(p.standing.slot);
    }
    hit = best_of(deeper);
    scored.insert(scored.end(), deeper.begin(), deeper.end());
  }
  // Nobody still: the same stages once more with the query's most trusted minutiae
  // alone. A query's spurious minutiae, and twice the minutiae of a sparser enrolled
  // impression, put other neighbours beside its minutiae than the enrolled view has;
  // without them its triangles are more nearly the view's.
  const std::size_t trimmed_views = impl.TrimmedLookSize();
  if (!hit && depth != Depth::kFirstLookOnly && trimmed_views > 0 &&
      probe.minutia_count() > impl.options.trimmed_look_minutiae) {
    Impl::Looks trimmed(MostTrustedMinutiae(probe, impl.options.trimmed_look_minutiae));
    impl.Vote(trimmed, trimmed_views);
    impl.PassOverChecked(trimmed, *looks);
    impl.PoseCheck(trimmed, trimmed_views);
    hit = best_of(impl.BestSlots(trimmed, scored));
  }
  return hit;
}

std::vector<Gallery::ViewId> Gallery::Candidates(const FingerView& query) const {
  impl_->Settle();
  std::vector<ViewId> ids;
  for (Slot slot : impl_->CandidateSlots(query)) ids.push_back(impl_->store.id(slot));
  return ids;
}

Gallery::StageOrder Gallery::CandidateStages(const FingerView& query, std::size_t pose_checked) const {
  impl_->Settle();
  StageOrder order;
  if (impl_->SearchesAll()) return order;
  std::vector<Slot> by_votes;
  const std::vector<Slot> by_pose =
      impl_->CandidateSlots(query, pose_checked, pose_checked, &by_votes, &order.agreement);
  for (Slot slot : by_votes) order.by_votes.push_back(impl_->store.id(slot));
  for (Slot slot : by_pose) order.by_pose.push_back(impl_->store.id(slot));
  return order;
}

std::size_t Gallery::MemoryBytes() const {
  impl_->Settle();
  return impl_->store.MemoryBytes() + impl_->index.MemoryBytes() + FlatMapBytes(impl_->slot_of) +
         impl_->prepared.capacity() * sizeof(std::unique_ptr<const MatchTemplate>) + PreparedBytes();
}

std::size_t Gallery::PreparedBytes() const {
  impl_->Settle();
  return impl_->prepared_bytes.load();
}

}  // namespace engine

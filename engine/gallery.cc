#include "engine/gallery.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/gallery_index.h"
#include "engine/gallery_store.h"
#include "engine/match_template.h"
#include "engine/matcher.h"

namespace engine {
namespace {

using Slot = GalleryStore::Slot;

// Work below this many comparisons runs on the calling thread: starting threads
// costs more than it saves.
constexpr std::size_t kParallelFrom = 64;

bool Better(const Gallery::Hit& a, const std::optional<Gallery::Hit>& b) {
  if (!b) return true;
  if (a.score != b->score) return a.score > b->score;
  return a.id < b->id;  // ties go to the lower ID, so the answer never depends on threads
}

// Runs work(i, worker) for every i in [0, count) on up to hardware_concurrency
// threads, the caller being worker 0; hands out small chunks so uneven items balance.
template <typename Work>
void ParallelFor(std::size_t count, unsigned workers, const Work& work) {
  std::atomic<std::size_t> next{0};
  constexpr std::size_t kChunk = 8;
  auto run = [&](unsigned worker) {
    for (;;) {
      std::size_t begin = next.fetch_add(kChunk, std::memory_order_relaxed);
      if (begin >= count) return;
      std::size_t end = std::min(count, begin + kChunk);
      for (std::size_t i = begin; i < end; ++i) work(i, worker);
    }
  };
  std::vector<std::jthread> helpers;
  for (unsigned worker = 1; worker < workers; ++worker) helpers.emplace_back(run, worker);
  run(0);
}

unsigned WorkersFor(std::size_t count) {
  if (count < kParallelFrom) return 1;
  return std::max(1u, std::thread::hardware_concurrency());
}

// The best hit of work(i) over i in [0, count); each worker keeps its own best,
// merged at the end.
template <typename Work>
std::optional<Gallery::Hit> BestOver(std::size_t count, const Work& work) {
  const unsigned workers = WorkersFor(count);
  std::vector<std::optional<Gallery::Hit>> best(workers);
  ParallelFor(count, workers, [&](std::size_t i, unsigned worker) {
    std::optional<Gallery::Hit> hit = work(i);
    if (hit && Better(*hit, best[worker])) best[worker] = hit;
  });
  std::optional<Gallery::Hit> result;
  for (const auto& hit : best) {
    if (hit && Better(*hit, result)) result = hit;
  }
  return result;
}

// Keeps the first `keep` slots by `better`, best first.
template <typename Better>
void KeepBest(std::vector<Slot>& slots, std::size_t keep, const Better& better) {
  keep = std::min(keep, slots.size());
  std::partial_sort(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(keep), slots.end(), better);
  slots.resize(keep);
}

}  // namespace

struct Gallery::Impl {
  explicit Impl(const GalleryOptions& options) : options(options) {}

  const GalleryOptions options;
  GalleryStore store;
  std::unordered_map<ViewId, Slot> slot_of;
  // Built once the gallery first reaches options.exhaustive_below views, then kept
  // up to date with every change.
  bool indexed = false;
  TriangleIndex index;

  void IndexIfLarge() {
    if (indexed || slot_of.size() < options.exhaustive_below) return;
    for (Slot slot = 0; slot < store.slot_count(); ++slot) {
      if (store.alive(slot)) index.Add(slot, EnrolmentBuckets(store.View(slot)));
    }
    indexed = true;
  }

  void CompactIfSparse() {
    // Dead slots cost memory and scan time; drop them once they are a third of all.
    if (store.dead_count() < 1024 || store.dead_count() * 3 < store.slot_count()) return;
    std::vector<Slot> renumbered = store.Compact();
    for (auto& [id, slot] : slot_of) slot = renumbered[slot];
    if (indexed) index.Renumber(renumbered, GalleryStore::kNoSlot);
  }

  bool SearchesAll() const { return !indexed || slot_of.size() < options.exhaustive_below; }

  // Living slots to score, best candidates first.
  std::vector<Slot> CandidateSlots(const FingerView& query) const {
    std::vector<Slot> slots;
    if (SearchesAll()) {
      for (Slot slot = 0; slot < store.slot_count(); ++slot) {
        if (store.alive(slot)) slots.push_back(slot);
      }
      return slots;
    }
    // First look: weighted votes of shared triangle shapes, over the whole gallery.
    const TriangleQuery triangles(query);
    std::vector<std::uint32_t> votes(store.slot_count(), 0);
    index.Vote(triangles.buckets(), slot_of.size(), votes);
    for (Slot slot = 0; slot < store.slot_count(); ++slot) {
      if (votes[slot] != 0 && store.alive(slot)) slots.push_back(slot);
    }
    // A view with more triangles collects more chance votes: rank by votes over the
    // square root of its triangle count. Equal standing goes to the earlier
    // enrolment, so the choice is repeatable.
    std::vector<float> standing(store.slot_count(), 0.0f);
    for (Slot slot : slots) {
      standing[slot] = static_cast<float>(votes[slot]) / std::sqrt(static_cast<float>(index.buckets_of(slot) + 16));
    }
    KeepBest(slots, options.pose_checked,
             [&](Slot a, Slot b) { return standing[a] != standing[b] ? standing[a] > standing[b] : a < b; });

    // Second look: do the shared triangles agree on one placement of the finger?
    std::vector<int> agreement(store.slot_count(), 0);
    ParallelFor(slots.size(), WorkersFor(slots.size()), [&](std::size_t i, unsigned) {
      agreement[slots[i]] = triangles.PoseAgreement(store.View(slots[i]));
    });
    KeepBest(slots, options.candidates, [&](Slot a, Slot b) {
      if (agreement[a] != agreement[b]) return agreement[a] > agreement[b];
      return votes[a] != votes[b] ? votes[a] > votes[b] : a < b;
    });
    return slots;
  }
};

Gallery::Gallery() : Gallery(GalleryOptions{}) {}
Gallery::Gallery(const GalleryOptions& options) : impl_(std::make_unique<Impl>(options)) {}
Gallery::~Gallery() = default;

void Gallery::Add(ViewId id, const FingerView& view) {
  Remove(id);
  Slot slot = impl_->store.Append(id, view);
  impl_->slot_of.emplace(id, slot);
  if (impl_->indexed) {
    impl_->index.Add(slot, EnrolmentBuckets(view));
  } else {
    impl_->IndexIfLarge();
  }
}

void Gallery::Remove(ViewId id) {
  auto found = impl_->slot_of.find(id);
  if (found == impl_->slot_of.end()) return;
  impl_->store.Kill(found->second);
  impl_->slot_of.erase(found);
  impl_->CompactIfSparse();
}

void Gallery::Clear() {
  impl_->store.Clear();
  impl_->slot_of.clear();
  impl_->index.Clear();
  impl_->indexed = false;
}

std::size_t Gallery::size() const { return impl_->slot_of.size(); }

std::optional<Gallery::Hit> Gallery::Search(const FingerView& query, float min_score) const {
  if (impl_->slot_of.empty()) return std::nullopt;
  const GalleryStore& store = impl_->store;
  const std::vector<Slot> candidates = impl_->CandidateSlots(query);
  const MatchTemplate probe = PrepareTemplate(query);
  return BestOver(candidates.size(), [&](std::size_t i) -> std::optional<Hit> {
    const Slot slot = candidates[i];
    float score = MatchScore(probe, PrepareTemplate(store.View(slot)));
    if (!(score >= min_score)) return std::nullopt;
    return Hit{store.id(slot), score};
  });
}

std::vector<Gallery::ViewId> Gallery::Candidates(const FingerView& query) const {
  std::vector<ViewId> ids;
  for (Slot slot : impl_->CandidateSlots(query)) ids.push_back(impl_->store.id(slot));
  return ids;
}

std::size_t Gallery::MemoryBytes() const {
  // An unordered_map node holds the pair and a next pointer, plus one bucket pointer.
  constexpr std::size_t kMapNodeBytes = sizeof(std::pair<const ViewId, Slot>) + 2 * sizeof(void*);
  return impl_->store.MemoryBytes() + impl_->index.MemoryBytes() + impl_->slot_of.size() * kMapNodeBytes +
         impl_->slot_of.bucket_count() * sizeof(void*);
}

}  // namespace engine

#pragma once
// The gallery's candidate stage: an inverted index of minutia triangles with voting.
//
// Each enrolled view contributes the triangles formed by every minutia and two of its
// nearest neighbours. A triangle is described by what survives rotation and
// translation: its three side lengths (vertices ordered by the side opposite them),
// its handedness and each minutia's direction against the line to the triangle's
// centroid; those values, binned, make its key. A query's triangles look up their
// keys (and the neighbouring bins of values close to a bin edge), and every enrolled
// view collects one vote per triangle it shares with the query. The views with most
// votes go on to the real matcher. The idea is the triangle indexing of Germain,
// Califano and Colville (1997) and of Bhanu and Tan (2003); the details are ours.
// See docs/gallery.md.
//
// Layout: one compressed table (bucket -> slots, struct-of-arrays) for the bulk, plus
// a small sorted tail of recent additions merged into the table when it grows.
// Not thread-safe for writes; Vote may run on several threads at once.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/finger_record.h"

namespace engine {

// Buckets of the triangles of an enrolled view, sorted, without repeats.
std::vector<std::uint32_t> EnrolmentBuckets(const FingerView& view);

// A query's triangles, prepared once per search. Thread-safe to read.
class TriangleQuery {
 public:
  explicit TriangleQuery(const FingerView& query);
  ~TriangleQuery();
  TriangleQuery(const TriangleQuery&) = delete;
  TriangleQuery& operator=(const TriangleQuery&) = delete;

  // Buckets to look up: the triangles of a wider neighbourhood than enrolment takes,
  // with the neighbouring bins of values near a bin edge; sorted, without repeats.
  const std::vector<std::uint32_t>& buckets() const;

  // The second, finer look at one candidate: of the triangle pairs the two views
  // share, the most that agree on one rotation and translation. Some tens of
  // microseconds, against milliseconds for the matcher.
  int PoseAgreement(const FingerView& candidate) const;

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

class TriangleIndex {
 public:
  using Slot = std::uint32_t;

  void Add(Slot slot, const std::vector<std::uint32_t>& buckets);
  // Applies a compaction of the slots (kNoSlot entries are dropped).
  void Renumber(const std::vector<Slot>& renumbered, Slot no_slot);
  void Clear();

  // Adds to votes[slot] the weights of the buckets of `query_buckets` the slot holds:
  // a bucket counts the more, the fewer of the `view_count` views hold it (inverse
  // document frequency), so common shapes do not drown the rare ones.
  // `votes` must have room for every slot added.
  void Vote(const std::vector<std::uint32_t>& query_buckets, std::size_t view_count,
            std::vector<std::uint32_t>& votes) const;

  std::size_t entry_count() const { return entries_.size() + tail_.size() + fresh_.size(); }
  // How many buckets the slot holds.
  std::size_t buckets_of(Slot slot) const { return slot < view_buckets_.size() ? view_buckets_[slot] : 0; }
  std::size_t MemoryBytes() const;

 private:
  void MergeTail();

  std::vector<std::uint32_t> bucket_start_;  // bucket count + 1, or empty before the first merge
  std::vector<Slot> entries_;               // slots, grouped by bucket
  std::vector<std::uint64_t> tail_;         // (bucket << 32 | slot), sorted
  std::vector<std::uint64_t> fresh_;        // (bucket << 32 | slot), newest, unsorted
  std::vector<std::uint16_t> view_buckets_;  // per slot, saturating
};

}  // namespace engine

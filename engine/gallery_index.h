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
#include <vector>

#include "engine/finger_record.h"

namespace engine {

// Buckets of the triangles of an enrolled view, sorted, without repeats.
std::vector<std::uint32_t> EnrolmentBuckets(const FingerView& view);
// Buckets a query looks up: its triangles from a wider neighbourhood, with the
// neighbouring bins of values near a bin edge; sorted, without repeats.
std::vector<std::uint32_t> QueryBuckets(const FingerView& view);

class TriangleIndex {
 public:
  using Slot = std::uint32_t;

  void Add(Slot slot, const std::vector<std::uint32_t>& buckets);
  // Applies a compaction of the slots (kNoSlot entries are dropped).
  void Renumber(const std::vector<Slot>& renumbered, Slot no_slot);
  void Clear();

  // Adds one vote to votes[slot] for every bucket of `query_buckets` the slot holds.
  // `votes` must have room for every slot added.
  void Vote(const std::vector<std::uint32_t>& query_buckets, std::vector<std::uint16_t>& votes) const;

  std::size_t entry_count() const { return entries_.size() + tail_.size(); }
  std::size_t MemoryBytes() const;

 private:
  void MergeTail();

  std::vector<std::uint32_t> bucket_start_;  // bucket count + 1, or empty before the first merge
  std::vector<Slot> entries_;               // slots, grouped by bucket
  std::vector<std::uint64_t> tail_;         // (bucket << 32 | slot), sorted
  std::vector<std::uint64_t> fresh_;        // (bucket << 32 | slot), newest, unsorted
};

}  // namespace engine

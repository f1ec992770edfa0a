#pragma once
// The gallery's first two stages: an inverted index of minutia triangles with
// weighted votes, and a pose check of the best-voted views.
//
// Each enrolled view contributes the triangles formed by every minutia and two of its
// nearest neighbours. A triangle is described by what survives rotation and
// translation: its three side lengths (vertices ordered by the side opposite them),
// its handedness and each minutia's direction against the line to the triangle's
// centroid; those values, binned, make its key. A query's triangles look up their
// keys (and the neighbouring bins of values close to a bin edge), and every enrolled
// view collects a vote per bucket it shares with the query. The best-voted views then
// get a finer look: do their shared triangles agree on one placement of the finger?
// The idea is the triangle indexing of Germain, Califano and Colville (1997) and of
// Bhanu and Tan (2003); the details are ours. See docs/gallery.md.
//
// Layout: one compressed table (bucket -> entries) for the bulk, plus per-bucket lists
// of recent additions, merged into the table once they are a quarter of it. Additions
// are kept in the order made until the next FileAdditions or MergeIfDue, which a read
// needs first.
// Not thread-safe for writes; VoteLists and PoseAgreement may run on several threads
// at once, and Vote on separate lists.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/growing_array.h"
#include "engine/finger_record.h"

namespace engine {

// A triangle's vertices in key order: indices into its view's minutiae (triangles use
// a view's first 256 minutiae only).
struct TriangleVertices {
  std::uint8_t first;
  std::uint8_t second;
  std::uint8_t third;
};
static_assert(sizeof(TriangleVertices) == 3);

// The triangles of one enrolled view as the gallery keeps them: each one's key and
// its vertices. The pose check reads them instead of rebuilding the triangles. With
// them, the view's index entries (what IndexPostings gives for the stored view).
struct EnrolledTriangles {
  std::vector<std::uint32_t> keys;
  std::vector<TriangleVertices> frame_vertices;
  std::vector<std::uint32_t> postings;
};
EnrolledTriangles EnrolmentTriangles(const FingerView& view);

// Enrolment keys in 24 bits, for storage. Enrolment orders a triangle's vertices by the
// sides opposite them, longest first, so the side bins of its key never grow from the
// first to the third, and such ordered triples of bins take few values. Exact for
// every key EnrolmentTriangles gives: KeyOfStored(StoredKey(key)) == key.
std::uint32_t StoredKey(std::uint32_t enrolment_key);
std::uint32_t KeyOfStored(std::uint32_t stored_key);
// KeyOfStored of each key, in place: a search unpacks every pose-checked view's keys.
void KeysOfStored(std::span<std::uint32_t> keys);

// One enrolled view as the pose check reads it: its triangles and its minutiae
// (millimetres, y downward, as stored).
struct StoredTriangles {
  std::span<const std::uint32_t> keys;
  std::span<const TriangleVertices> frame_vertices;
  std::span<const float> x_mm;
  std::span<const float> y_mm;
  std::span<const float> angle_rad;
};

// The index entries of a view's triangles (bucket and direction of each), without
// repeats, in the order of the triangles.
std::vector<std::uint32_t> IndexPostings(const StoredTriangles& view);
// The direction of each triangle's frame as its entry carries it (below 32), for a
// file to keep beside the triangles: a load then computes none. Reads the vertices and
// positions only (the keys may be left empty).
std::vector<std::uint8_t> TriangleDirectionCodes(const StoredTriangles& view);

// The version of what EnrolmentTriangles gives a view (its triangles, their keys and
// vertex order, their entries' direction codes, and StoredKey's packing). Database files keep each view's triangles
// under it, and a load derives them again when a file's version differs: raise it
// with every change that gives some view other triangles.
inline constexpr std::int64_t kTriangleDerivationVersion = 1;

// A view's triangles as kept earlier (stored keys, vertices and direction codes, as
// StoredKey, EnrolmentTriangles and TriangleDirectionCodes gave them), checked as far
// as the view allows: every key one StoredKey gives, every code below 32, every vertex
// one of the view's first 256 minutiae, no side shorter than derivation takes. With
// the view's postings. Nothing when a triangle fails the check; a stored list that
// passes may still not be the view's own, which only a new derivation can tell.
std::optional<EnrolledTriangles> CheckedTriangles(std::span<const std::uint32_t> stored_keys,
                                                  std::span<const TriangleVertices> vertices,
                                                  std::span<const std::uint8_t> direction_codes,
                                                  const FingerView& view);
// The same into `triangles`, whose buffers it reuses (a load checks a million views);
// false when a triangle fails the check, leaving `triangles` unspecified.
bool CheckedTriangles(std::span<const std::uint32_t> stored_keys, std::span<const TriangleVertices> vertices,
                      std::span<const std::uint8_t> direction_codes, const FingerView& view,
                      EnrolledTriangles& triangles);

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
  // For each of buckets(): bit d set when one of its triangles has direction code d.
  const std::vector<std::uint32_t>& bucket_directions() const;

  // The second, finer look at one candidate: the triangle pairs the two views share
  // propose rotations and translations; the best-supported placements are tried on
  // the minutiae. A few microseconds, against a millisecond for the matcher.
  struct PoseFit {
    int paired = 0;     // the most minutiae one of the placements pairs
    int agreeing = 0;   // the proposals of the best-supported placement
  };
  PoseFit PoseAgreement(const StoredTriangles& candidate) const;

 private:
  struct Data;
  // The thread's tables of its last query, kept for its next.
  static std::unique_ptr<Data>& SpareData();
  std::unique_ptr<Data> data_;
};

class TriangleIndex {
 public:
  using Slot = std::uint32_t;
  // Rotations a view's votes are kept in (22.5 degrees each).
  static constexpr int kTurnBins = 16;
  // The rotation bins (bit k for bin k) whose turn lies within `most_turn_rad` either
  // way; every turn within it votes in at least one of them.
  static std::uint32_t TurnBinsWithin(float most_turn_rad);
  // Entries pack the slot with a 5-bit direction code.
  static constexpr Slot kMostSlots = (Slot{1} << 27) - 1;

  void Add(Slot slot, const std::vector<std::uint32_t>& postings);
  // Replaces the whole index by the postings of slots 0 to slot_count - 1 in one pass
  // (a load) on up to `workers` threads: much cheaper than adding them one by one.
  // postings_of(slot) is called twice per slot, from several threads at once, and must
  // give the same postings both times.
  using PostingsOf = std::function<std::span<const std::uint32_t>(Slot)>;
  void Build(std::size_t slot_count, const PostingsOf& postings_of, unsigned workers);
  // Applies a compaction of the slots (kNoSlot entries are dropped).
  void Renumber(const std::vector<Slot>& renumbered, Slot no_slot);
  void Clear();

  // The index's entries of one of the query's buckets, with the query's direction
  // codes there and the weight of a vote in it: the fewer of the views hold the
  // bucket, the more it counts (inverse document frequency), so common shapes do not
  // drown the rare ones.
  // Kept small (16 bytes): a search sweeps some 20,000 of them once per block of views.
  class VoteList {
   public:
    static constexpr std::size_t kMostEntries = (std::size_t{1} << 24) - 1;
    static constexpr std::uint32_t kMostWeight = 0xFF;
    // `entries` sorted by slot, at most kMostEntries of them; bit d of
    // `query_directions`: a query triangle of direction code d; weight at most
    // kMostWeight.
    VoteList(std::span<const std::uint32_t> entries, std::uint32_t query_directions, std::uint32_t weight);
    std::span<const std::uint32_t> entries() const { return {next_, left_and_weight_ & kMostEntries}; }
    std::uint32_t query_directions() const { return query_directions_; }
    std::uint32_t weight() const { return left_and_weight_ >> 24; }

   private:
    friend class TriangleIndex;
    const std::uint32_t* next_;
    std::uint32_t left_and_weight_;  // entries left (low 24 bits), the weight above
    std::uint32_t query_directions_;
  };
  // The lists of the query's buckets into `lists` (replacing what it held; its
  // capacity serves search after search), each from the entries of `first_slot` on, for
  // votes up to `end_slot` (entries from there on may be left out); buckets nothing
  // holds are left out. `view_count` is the number of living views. The recent
  // additions' entries are copied into `recent`, which their lists view: keep it
  // unchanged while the lists are in use. Buckets of more than `most_holders`
  // entries are left out too (the common shapes, which hold most of the entries). Throws
  // std::logic_error when additions wait to be filed.
  void VoteLists(const TriangleQuery& query, std::size_t view_count, Slot first_slot, Slot end_slot,
                 std::vector<std::uint32_t>& recent, std::vector<VoteList>& lists,
                 std::size_t most_holders = SIZE_MAX) const;
  // The same in two steps, so that a query's votes (a search's workers, and its votes
  // one after another) read where its buckets lie once: ReadQueryBuckets appends
  // those of the query's buckets from..to - 1 (of query.buckets()) the index holds, and
  // VoteLists takes all of them, in that order. Valid until the index changes.
  struct QueryBucket {
    std::uint32_t q;           // the bucket's place in the query's list
    std::uint32_t begin, end;  // its entries in the table
    std::uint32_t recent;      // its recent additions
  };
  void ReadQueryBuckets(const TriangleQuery& query, std::size_t from, std::size_t to,
                        std::vector<QueryBucket>& held) const;
  void VoteLists(const TriangleQuery& query, std::span<const QueryBucket> held, std::size_t view_count,
                 Slot first_slot, Slot end_slot, std::vector<std::uint32_t>& recent, std::vector<VoteList>& lists,
                 std::size_t most_holders = SIZE_MAX) const;
  // Adds the votes of the lists' entries below `end_slot` to
  // votes[(slot - first_slot) * kTurnBins + rotation], each vote in the rotation its
  // triangles imply, and drops those entries from the lists. Called for consecutive
  // blocks of slots from the lists' first slot on, it reads each list once; `votes`
  // must have room for the block's slots, and no entry below first_slot may remain.
  static void Vote(std::vector<VoteList>& lists, Slot first_slot, Slot end_slot, std::uint16_t* votes);

  // Files the additions made since the last call by bucket, for reads.
  void FileAdditions();
  // Files them, and merges the recent additions into the table once they are a quarter
  // of it, for the searches to come (additions alone merge only when they match the
  // table).
  void MergeIfDue();

  // How many entries the slot holds.
  std::size_t entries_of(Slot slot) const { return slot < view_entries_.size() ? view_entries_[slot] : 0; }
  std::size_t MemoryBytes() const;

 private:
  void MergeAdded();
  // Takes the unfiled additions, sorted by bucket (in the order made within one).
  base::GrowingArray<std::uint64_t> SortedUnfiled();
  void MarkOccupied();

  // Entries added since the last merge, per bucket in the order added (so by slot, as
  // slots grow with enrolment): chains of small chunks in one pool, so that adding
  // allocates nothing of its own.
  class AddedLists {
   public:
    void Append(std::uint32_t bucket, std::uint32_t entry);
    std::uint32_t size_of(std::uint32_t bucket) const { return heads_.empty() ? 0 : heads_[bucket].size; }
    // Fetch ahead what size_of and ForEach read first (a search's buckets lie far
    // apart, so each is a miss otherwise), then the bucket's first chunk.
    void Prefetch(std::uint32_t bucket) const {
      if (!heads_.empty()) __builtin_prefetch(&heads_[bucket]);
    }
    void PrefetchFirstChunk(std::uint32_t bucket) const {
      if (!heads_.empty() && heads_[bucket].first != 0) __builtin_prefetch(&chunks_[heads_[bucket].first - 1]);
    }
    // visit(entry) for the bucket's entries, in the order added.
    template <typename Visit>
    void ForEach(std::uint32_t bucket, const Visit& visit) const;
    std::size_t MemoryBytes() const;
    // Drops every entry, keeping the heads' array for the next additions.
    void Empty();
    // The buckets that hold entries, in the order they got their first.
    const std::vector<std::uint32_t>& touched() const { return touched_; }
    // The lowest entry held (so the lowest slot), kNoEntry when there is none.
    static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;
    std::uint32_t lowest() const { return lowest_; }

   private:
    struct Chunk {
      static constexpr std::uint32_t kEntries = 7;
      std::uint32_t entries[kEntries];
      std::uint32_t next;  // the chain's next chunk + 1, or 0 at its end
    };
    // Per bucket (empty before the first addition): its first and last chunk + 1 (0
    // for none) and how many entries it holds, side by side so an addition reads one
    // cache line.
    struct Head {
      std::uint32_t first = 0;
      std::uint32_t last = 0;
      std::uint32_t size = 0;
    };
    std::vector<Head> heads_;
    std::vector<std::uint32_t> touched_;  // the buckets holding entries
    std::uint32_t lowest_ = kNoEntry;
    std::vector<Chunk> chunks_;
  };

  std::vector<std::uint32_t> bucket_start_;  // bucket count + 1, or empty before the first merge
  base::GrowingArray<std::uint32_t> entries_;  // slot << 5 | direction code, grouped by bucket
  AddedLists added_;
  // Additions not yet filed, bucket << 32 | entry, in the order made: filing them a
  // run at a time, sorted by bucket, costs a few passes over them, where filing each
  // as it comes costs a cache miss or two in the 48 MiB of heads.
  base::GrowingArray<std::uint64_t> unfiled_;
  std::size_t added_count_ = 0;  // entries in added_ and unfiled_
  std::vector<std::uint16_t> view_entries_;  // per slot, saturating
  // A bit per bucket that holds any entry: most of a small gallery's buckets are
  // empty, and this 512 KiB table spares the look-ups into the larger ones.
  std::vector<std::uint64_t> occupied_;
};

}  // namespace engine

#pragma once
// In-memory 1:N search structure over enrolled finger views.
// Not thread-safe: one call at a time (IndexSearch serialises its callers); Search
// may use worker threads of its own inside a call.
//
// Small galleries are searched exhaustively with the matcher. Larger ones first pick
// candidates with an index of minutia triangles and match only those; the answer is
// then the best of the candidates. See docs/gallery.md.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/finger_record.h"

namespace engine {

struct GalleryOptions {
  // Galleries with fewer views than this are searched exhaustively (at about 1 ms
  // of matcher time per view, split over the threads).
  std::size_t exhaustive_below = 200;
  // The index's best this many views get the finer (but still cheap) pose check...
  std::size_t pose_checked = 1000;
  // ...and the best this many of those are scored by the matcher.
  std::size_t candidates = 60;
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
  // Removing an ID that is not enrolled does nothing.
  void Remove(ViewId id);
  void Clear();
  std::size_t size() const;

  struct Hit {
    ViewId id;
    float score;
  };
  // The best-scoring enrolled view whose MatchScore with the query reaches
  // min_score, or nothing.
  std::optional<Hit> Search(const FingerView& query, float min_score) const;

  // The views the candidate stage passes to the matcher for this query, best first
  // (every view while the gallery is searched exhaustively). For measuring the stage.
  std::vector<ViewId> Candidates(const FingerView& query) const;

  // Heap memory held for the enrolled views, for the memory-per-user figure.
  std::size_t MemoryBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine

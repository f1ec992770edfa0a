#pragma once
// In-memory 1:N search structure over enrolled finger views.
// Not thread-safe: one call at a time (IndexSearch serialises its callers); Search
// may use worker threads of its own inside a call.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/finger_record.h"

namespace engine {

class Gallery {
 public:
  using ViewId = std::uint32_t;  // chosen by the caller, unique within the gallery

  Gallery();
  ~Gallery();
  Gallery(const Gallery&) = delete;
  Gallery& operator=(const Gallery&) = delete;

  void Add(ViewId id, const FingerView& view);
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

  // Heap memory held for the enrolled views, for the memory-per-user figure.
  std::size_t MemoryBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace engine

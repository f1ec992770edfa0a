#pragma once
// Enrolment's derivation of a view (its triangles, index entries and packed form) on a
// worker thread of its own, so that whoever enrols goes on with its next view while
// this one is derived: a journal replay keeps two cores busy instead of one. Finished
// views come back in the order they went in, on the enrolling thread, which alone
// changes the gallery; the worker, and the enrolling thread when it would otherwise
// wait for the worker, run the given derivation, which must touch nothing but the view
// it derives. One enrolling thread at a time.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/finger_record.h"
#include "engine/gallery_index.h"
#include "engine/gallery_store.h"

namespace engine {

class DerivationQueue {
 public:
  struct Derived {
    std::uint32_t id = 0;
    FingerView view;
    EnrolledTriangles triangles;      // postings always; keys and vertices as derived
    GalleryStore::PackedView packed;  // with the triangles only when they are kept
  };

  // derive(item) fills in the item's triangles and packed form from its view.
  using Derive = std::function<void(Derived&)>;
  explicit DerivationQueue(Derive derive);
  ~DerivationQueue();  // the views not yet handed back are dropped
  DerivationQueue(const DerivationQueue&) = delete;
  DerivationQueue& operator=(const DerivationQueue&) = delete;

  void Push(std::uint32_t id, FingerView view);
  // Hands every derived view at the front to place(), in order, and derives or waits
  // for more while over `waiting_at_most` remain (0: until every view is placed). A failure of
  // the derivation or of place() is raised here; the views after it stay queued.
  void Drain(std::size_t waiting_at_most, const std::function<void(Derived&)>& place);
  bool empty() const;

 private:
  struct Item {
    Derived derived;
    bool done = false;
    std::exception_ptr failure;
  };
  void Work(const std::stop_token& stop);
  // Derives the first view nobody has taken; called and left with `lock` held.
  void DeriveNext(std::unique_lock<std::mutex>& lock);

  const Derive derive_;
  mutable std::mutex mutex_;
  std::condition_variable_any work_;  // an item to derive, or stop
  std::condition_variable done_;      // the front item is derived
  std::deque<Item> items_;            // oldest first; references stay valid as it grows
  std::size_t taken_ = 0;             // items_[0, taken_) are derived or being derived
  std::jthread worker_;               // last: stopped and joined before the rest goes
};

}  // namespace engine

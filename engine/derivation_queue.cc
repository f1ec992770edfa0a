/*
 * Runs derivations on a worker thread and on the draining thread; both claim items in queue order
 * through one shared cursor, so two can run at once. The mutex guards the deque, the cursor and
 * the done flags, and is released around each derivation and placement. Results leave only from
 * the front, which keeps the order of the pushes.
 */
#include "engine/derivation_queue.h"

#include <utility>

namespace engine {

DerivationQueue::DerivationQueue(Derive derive)
    : derive_(std::move(derive)), worker_([this](std::stop_token stop) { Work(stop); }) {}

DerivationQueue::~DerivationQueue() {
  worker_.request_stop();
  worker_.join();
}

void DerivationQueue::Push(std::uint32_t id, FingerView view) {
  {
    const std::scoped_lock lock(mutex_);
    Item& item = items_.emplace_back();
    item.derived.id = id;
    item.derived.view = std::move(view);
  }
  work_.notify_one();
}

void DerivationQueue::Work(const std::stop_token& stop) {
  std::unique_lock lock(mutex_);
  while (work_.wait(lock, stop, [&] { return taken_ < items_.size(); })) DeriveNext(lock);
}

void DerivationQueue::DeriveNext(std::unique_lock<std::mutex>& lock) {
  Item& item = items_[taken_++];
  lock.unlock();
  try {
    derive_(item.derived);
  } catch (...) {
    // Kept for Drain to rethrow, since an exception leaving the worker thread would end the
    // program.
    item.failure = std::current_exception();
  }
  lock.lock();
  item.done = true;
  done_.notify_one();
}

void DerivationQueue::Drain(std::size_t waiting_at_most, const std::function<void(Derived&)>& place) {
  std::unique_lock lock(mutex_);
  while (true) {
    while (!items_.empty() && items_.front().done) {
      Item item = std::move(items_.front());
      items_.pop_front();
      // The front item was done and so counted in the cursor, which must shift down with the pop.
      --taken_;
      lock.unlock();
      if (item.failure) std::rethrow_exception(item.failure);
      place(item.derived);
      lock.lock();
    }
    if (items_.size() <= waiting_at_most) return;
    // Rather than wait for the worker, derive a view that nobody has taken yet: a long
    // run of enrolments then keeps both threads deriving.
    if (taken_ < items_.size()) {
      DeriveNext(lock);
    } else {
      done_.wait(lock, [&] { return items_.front().done; });
    }
  }
}

bool DerivationQueue::empty() const {
  const std::scoped_lock lock(mutex_);
  return items_.empty();
}

}  // namespace engine

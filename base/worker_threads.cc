#include "base/worker_threads.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {

// Steps not yet returned, and the first exception of those that threw. The last step
// to finish notifies while it holds the mutex, so the waiter cannot return (and free
// this) before the notifying thread has let go of it.
struct WorkerThreads::Completion {
  explicit Completion(unsigned steps) : remaining(steps) {}

  void Done(std::exception_ptr failure) {
    const std::scoped_lock lock(mutex);
    if (failure && !first_failure) first_failure = std::move(failure);
    --remaining;
    if (remaining == 0) all_done.notify_all();
  }
  void Forget(unsigned steps) {
    const std::scoped_lock lock(mutex);
    remaining -= steps;
  }
  std::exception_ptr Wait() {
    std::unique_lock lock(mutex);
    all_done.wait(lock, [&] { return remaining == 0; });
    return first_failure;
  }

  std::mutex mutex;
  std::condition_variable all_done;
  unsigned remaining;
  std::exception_ptr first_failure;
};

// One kept thread and the step handed to it.
struct WorkerThreads::Kept {
  std::mutex mutex;
  std::condition_variable step_given;
  std::function<void()> step;  // empty while idle
  Completion* completion = nullptr;
  bool stop = false;
  std::thread thread;
};

struct WorkerThreads::Shared {
  std::mutex mutex;  // guards the two lists
  std::vector<std::unique_ptr<Kept>> all;
  std::vector<Kept*> idle;

  // An idle thread, or a new one; throws where none can be had.
  Kept& Take() {
    const std::scoped_lock lock(mutex);
    if (!idle.empty()) {
      Kept* kept = idle.back();
      idle.pop_back();
      return *kept;
    }
    auto kept = std::make_unique<Kept>();
    Kept& taken = *kept;
    all.reserve(all.size() + 1);  // so that the push below cannot fail once it runs
    taken.thread = std::thread([this, &taken] { Serve(taken); });
    all.push_back(std::move(kept));
    return taken;
  }

  void Serve(Kept& kept) {
    for (;;) {
      std::function<void()> step;
      Completion* completion = nullptr;
      {
        std::unique_lock lock(kept.mutex);
        kept.step_given.wait(lock, [&] { return kept.step || kept.stop; });
        if (!kept.step) return;
        step = std::move(kept.step);
        kept.step = nullptr;
        completion = kept.completion;
      }
      std::exception_ptr failure;
      try {
        step();
      } catch (...) {
        failure = std::current_exception();
      }
      // Idle again before the end is told, so that a call following this one finds
      // the thread free rather than starting another.
      {
        const std::scoped_lock lock(mutex);
        idle.push_back(&kept);
      }
      completion->Done(std::move(failure));
    }
  }

  // Runs `step` on a kept thread, its end told to `completion`; throws, having taken
  // no thread, where none can be had.
  void Hand(std::function<void()> step, Completion& completion) {
    Kept& kept = Take();
    const std::scoped_lock lock(kept.mutex);
    kept.step = std::move(step);
    kept.completion = &completion;
    kept.step_given.notify_one();
  }
};

WorkerThreads::WorkerThreads() : shared_(std::make_unique<Shared>()) {}

WorkerThreads::~WorkerThreads() {
  for (const std::unique_ptr<Kept>& kept : shared_->all) {
    const std::scoped_lock lock(kept->mutex);
    kept->stop = true;
    kept->step_given.notify_one();
  }
  for (const std::unique_ptr<Kept>& kept : shared_->all) kept->thread.join();
}

void WorkerThreads::Run(unsigned count, const std::function<void(unsigned)>& step) {
  if (count <= 1) {
    if (count == 1) step(0);
    return;
  }
  Completion completion(count - 1);
  unsigned handed_out = 1;
  try {
    for (; handed_out < count; ++handed_out) {
      const unsigned worker = handed_out;
      shared_->Hand([&step, worker] { step(worker); }, completion);
    }
  } catch (...) {
    // No thread to be had (or no memory to hand a step over): the caller runs the rest.
    completion.Forget(count - handed_out);
  }
  std::exception_ptr own_failure;
  try {
    step(0);
    for (unsigned worker = handed_out; worker < count; ++worker) step(worker);
  } catch (...) {
    own_failure = std::current_exception();
  }
  const std::exception_ptr failure = completion.Wait();
  if (own_failure) std::rethrow_exception(own_failure);
  if (failure) std::rethrow_exception(failure);
}

WorkerThreads::Started::Started(std::unique_ptr<Completion> completion) : completion_(std::move(completion)) {}
WorkerThreads::Started::Started(Started&&) noexcept = default;

WorkerThreads::Started::~Started() {
  if (completion_) completion_->Wait();
}

void WorkerThreads::Started::Wait() {
  if (!completion_) return;
  const std::exception_ptr failure = completion_->Wait();
  completion_.reset();
  if (failure) std::rethrow_exception(failure);
}

WorkerThreads::Started WorkerThreads::Start(std::function<void()> step) {
  auto completion = std::make_unique<Completion>(1);
  try {
    shared_->Hand(step, *completion);
  } catch (...) {
    std::exception_ptr failure;
    try {
      step();
    } catch (...) {
      failure = std::current_exception();
    }
    completion->Done(std::move(failure));
  }
  return Started(std::move(completion));
}

}  // namespace base

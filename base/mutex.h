#pragma once
// A mutex and its RAII guard that clang's thread-safety analysis understands (the
// standard library's are not annotated): members FP_GUARDED_BY a base::Mutex may only
// be touched while a base::MutexLock on it lives.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/thread_annotations.h"

namespace base {

class FP_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() FP_ACQUIRE() { mutex_.lock(); }
  void unlock() FP_RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds the mutex for its lifetime; no manual unlock path.
class FP_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) FP_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() FP_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits for `condition` to be notified, or at most `timeout`, with the mutex
  // released meanwhile and held again on return.
  template <typename Rep, typename Period>
  void WaitFor(std::condition_variable& condition, std::chrono::duration<Rep, Period> timeout) {
    condition.wait_for(lock_, timeout);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base

#pragma once
// Threads kept for short parallel steps. A step that starts threads of its own pays for
// each (tens of microseconds on a virtual machine) and starts them with empty
// thread-local caches, which for a search taking a few milliseconds is a fixed cost
// worth a tenth of it.
//
// Any thread may call Run and Start, several at once and from inside a step: a call
// that needs more threads than are idle starts new ones, which are kept in turn. The
// destructor stops and joins the threads; no step may be running by then.
#include <functional>
#include <memory>

namespace base {

class WorkerThreads {
 public:
  WorkerThreads();
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs step(0) on the caller and step(1) ... step(count - 1) on kept threads, and
  // returns once every one has returned. An exception of a step is raised again here,
  // after all have returned (one of them, if several threw). Where no thread can be
  // had, the caller runs the remaining steps itself.
  void Run(unsigned count, const std::function<void(unsigned)>& step);

  struct Completion;
  // A step running on a kept thread. Wait() returns once it has returned and raises
  // its exception again; the destructor waits too, and drops the exception.
  class Started {
   public:
    explicit Started(std::unique_ptr<Completion> completion);
    Started(Started&&) noexcept;
    Started& operator=(Started&&) = delete;
    ~Started();
    void Wait();

   private:
    std::unique_ptr<Completion> completion_;
  };
  // Starts `step` on a kept thread (on the caller, before returning, where no thread can
  // be started). The step's captures must outlive the returned handle's wait.
  [[nodiscard]] Started Start(std::function<void()> step);

 private:
  struct Kept;
  struct Shared;
  std::unique_ptr<Shared> shared_;
};

}  // namespace base

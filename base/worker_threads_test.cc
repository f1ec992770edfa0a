#include "base/worker_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(WorkerThreadsTest, RunsEveryStepOnceAndKeepsItsThreads) {
  WorkerThreads threads;
  std::mutex mutex;
  // Each step waits for all the others to start, so that they run at once.
  auto run_at_once = [&](std::vector<int>& runs, std::set<std::thread::id>& ids) {
    std::latch all_started(4);
    threads.Run(4, [&](unsigned worker) {
      all_started.arrive_and_wait();
      const std::scoped_lock lock(mutex);
      ++runs[worker];
      ids.insert(std::this_thread::get_id());
    });
  };
  std::vector<int> runs(4, 0);
  std::set<std::thread::id> first_ids;
  run_at_once(runs, first_ids);
  EXPECT_EQ(runs, std::vector<int>(4, 1));
  EXPECT_EQ(first_ids.size(), 4u);
  EXPECT_TRUE(first_ids.contains(std::this_thread::get_id()));

  // A second run of as many steps is served by the same threads.
  std::set<std::thread::id> second_ids;
  run_at_once(runs, second_ids);
  EXPECT_EQ(second_ids, first_ids);
}

TEST(WorkerThreadsTest, RaisesAStepsExceptionOnlyOnceAllHaveReturned) {
  WorkerThreads threads;
  for (unsigned thrower : {0u, 2u}) {
    std::atomic<int> finished{0};
    EXPECT_THROW(threads.Run(3,
                             [&](unsigned worker) {
                               if (worker == thrower) throw std::runtime_error("step failed");
                               std::this_thread::sleep_for(std::chrono::milliseconds(20));
                               ++finished;
                             }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), 2) << "thrower " << thrower;
  }
}

TEST(WorkerThreadsTest, StepsMayRunStepsAndStartedWorkOverlapsTheCaller) {
  WorkerThreads threads;
  std::atomic<int> inner{0};
  threads.Run(2, [&](unsigned) { threads.Run(3, [&](unsigned) { ++inner; }); });
  EXPECT_EQ(inner.load(), 6);

  // The started step waits for the caller, so it can only finish if it runs beside it.
  std::atomic<bool> caller_ready{false};
  int answer = 0;
  WorkerThreads::Started started = threads.Start([&] {
    while (!caller_ready) std::this_thread::yield();
    answer = 42;
  });
  caller_ready = true;
  started.Wait();
  EXPECT_EQ(answer, 42);

  WorkerThreads::Started failing = threads.Start([] { throw std::runtime_error("started step failed"); });
  EXPECT_THROW(failing.Wait(), std::runtime_error);
}

}  // namespace
}  // namespace base

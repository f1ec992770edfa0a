/*
 * Checks the queue by pushing synthetic views and recording the ids that Drain hands to a placing
 * callback. The expected results are derived again on the test's own thread from the same id.
 * Failures are thrown from the derivation or the callback to see which views survive them, and one
 * test makes the worker stall so that the draining thread has to help.
 */
#include "engine/derivation_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/testing/synthetic_templates.h"

namespace engine {
namespace {

// The tests rebuild a view from its id to compare with, so one finger must give the same view on
// every call.
FingerView ViewOf(std::uint32_t finger) { return bench::SyntheticView(4242, finger, 0); }

// The gallery's derivation, with or without the triangles packed.
DerivationQueue::Derive Derivation(bool keep_triangles) {
  return [keep_triangles](DerivationQueue::Derived& derived) {
    derived.triangles = EnrolmentTriangles(derived.view);
    // Without kept triangles an empty set is packed, so the packed keys come out empty while
    // derived.triangles stays filled.
    derived.packed = GalleryStore::Pack(derived.view, keep_triangles ? derived.triangles : EnrolledTriangles{});
  };
}

TEST(DerivationQueueTest, HandsBackEveryViewDerivedAndInOrder) {
  for (const bool keep_triangles : {true, false}) {
    DerivationQueue queue(Derivation(keep_triangles));
    std::vector<std::uint32_t> placed;
    const auto place = [&](DerivationQueue::Derived& derived) {
      const EnrolledTriangles expected = EnrolmentTriangles(ViewOf(derived.id));
      EXPECT_EQ(derived.triangles.keys, expected.keys) << derived.id;
      EXPECT_EQ(derived.triangles.postings, expected.postings) << derived.id;
      EXPECT_EQ(derived.packed.keys.size(), keep_triangles ? expected.keys.size() : 0u) << derived.id;
      EXPECT_EQ(derived.packed.minutiae.size(), derived.view.minutiae.size()) << derived.id;
      placed.push_back(derived.id);
    };
    for (std::uint32_t id = 0; id < 40; ++id) {
      queue.Push(id, ViewOf(id));
      queue.Drain(5, place);
    }
    EXPECT_GE(placed.size(), 35u);  // at most 5 left waiting
    queue.Drain(0, place);
    EXPECT_TRUE(queue.empty());
    std::vector<std::uint32_t> in_order(40);
    for (std::uint32_t id = 0; id < 40; ++id) in_order[id] = id;
    EXPECT_EQ(placed, in_order);
  }
}

TEST(DerivationQueueTest, AFailureToPlaceIsRaisedAndTheViewsAfterItWait) {
  DerivationQueue queue(Derivation(true));
  for (std::uint32_t id = 0; id < 4; ++id) queue.Push(id, ViewOf(id));
  std::vector<std::uint32_t> placed;
  // View 0 is placed, then the callback throws on view 1. Drain has already popped that item, so
  // it is lost and the second Drain goes on with 2 and 3.
  EXPECT_THROW(queue.Drain(0,
                           [&](DerivationQueue::Derived& derived) {
                             if (derived.id == 1) throw std::runtime_error("index full");
                             placed.push_back(derived.id);
                           }),
               std::runtime_error);
  EXPECT_EQ(placed, std::vector<std::uint32_t>{0});
  queue.Drain(0, [&](DerivationQueue::Derived& derived) { placed.push_back(derived.id); });
  EXPECT_EQ(placed, (std::vector<std::uint32_t>{0, 2, 3}));
}

TEST(DerivationQueueTest, AFailedDerivationIsRaisedWhereItsViewWouldBePlaced) {
  const DerivationQueue::Derive derive = Derivation(true);
  // The lambda holds derive by reference and runs on the worker, so derive is declared first and
  // outlives the queue.
  DerivationQueue queue([&](DerivationQueue::Derived& derived) {
    if (derived.id == 2) throw std::runtime_error("out of memory");
    derive(derived);
  });
  for (std::uint32_t id = 0; id < 4; ++id) queue.Push(id, ViewOf(id));
  std::vector<std::uint32_t> placed;
  const auto place = [&](DerivationQueue::Derived& derived) { placed.push_back(derived.id); };
  // The exception stays with item 2 until it reaches the front: 0 and 1 are placed first, however
  // early the derivation failed, and 3 is left for the next Drain.
  EXPECT_THROW(queue.Drain(0, place), std::runtime_error);
  EXPECT_EQ(placed, (std::vector<std::uint32_t>{0, 1}));
  queue.Drain(0, place);
  EXPECT_EQ(placed, (std::vector<std::uint32_t>{0, 1, 3}));
}

TEST(DerivationQueueTest, TheEnrollingThreadDerivesRatherThanWaitForTheWorker) {
  const std::thread::id enrolling = std::this_thread::get_id();
  // Atomic because the draining thread sets it while the worker polls it.
  std::atomic<bool> helped{false};
  const DerivationQueue::Derive derive = Derivation(true);
  DerivationQueue queue([&](DerivationQueue::Derived& derived) {
    if (std::this_thread::get_id() == enrolling) {
      helped = true;
    } else {
      // A worker slower than anything real: holds its view until the enrolling thread
      // has derived one of its own (or five seconds have gone by).
      for (int i = 0; i < 500 && !helped; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    derive(derived);
  });
  for (std::uint32_t id = 0; id < 8; ++id) queue.Push(id, ViewOf(id));
  std::vector<std::uint32_t> placed;
  queue.Drain(0, [&](DerivationQueue::Derived& derived) {
    EXPECT_EQ(derived.triangles.postings, EnrolmentTriangles(ViewOf(derived.id)).postings) << derived.id;
    placed.push_back(derived.id);
  });
  EXPECT_TRUE(helped);
  EXPECT_EQ(placed, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Nothing is drained here, so the destructor has to stop and join the worker with all 200 items
// still in the deque. The test passes when it returns.
TEST(DerivationQueueTest, GoesAwayWithViewsStillBehind) {
  DerivationQueue queue(Derivation(true));
  for (std::uint32_t id = 0; id < 200; ++id) queue.Push(id, ViewOf(id));
}

}  // namespace
}  // namespace engine

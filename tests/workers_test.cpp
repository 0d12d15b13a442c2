// The workers on their own, taking pieces of fake work: every piece published is taken once,
// a pause holds every turn, and each thread's end runs once.
#include "workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Pieces of work counted in `waiting`; a turn takes one, and may be held at a gate.
class Pieces final : public Turns {
 public:
  std::atomic<int> waiting{0};
  std::atomic<int> taken{0};
  std::atomic<int> inTurn{0};     // turns under way now
  std::atomic<int> ends{0};
  std::atomic<bool> gate{true};  // false: a turn waits until it opens

  Workers* workers = nullptr;

  bool WorkWaits() const override { return waiting.load() > 0; }

  void Turn(SniffRing::Reader&) override {
    int n = waiting.load();
    while (n > 0 && !waiting.compare_exchange_weak(n, n - 1)) {
    }
    if (n <= 0) return;  // another worker took it
    // As a turn does: one that leaves work behind wakes the next worker.
    if (n > 1) workers->wake().One();
    inTurn.fetch_add(1);
    while (!gate.load()) std::this_thread::yield();
    taken.fetch_add(1);
    inTurn.fetch_sub(1);
  }

  void AfterTurn() override {}
  void Ends() override { ends.fetch_add(1); }

  void Publish(int n) {
    waiting.fetch_add(n);
    workers->wake().One();
  }
};

// Opens the gate as the test leaves, however it leaves, so that a failed check does not
// leave a worker at the gate for the workers' end to wait on.
struct OpensTheGate {
  Pieces& pieces;
  ~OpensTheGate() { pieces.gate.store(true); }
};

// Waits up to a few seconds for `done`; a test that fails here would otherwise hang.
template <class Done>
bool Within(Done done) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!done())
    if (std::chrono::steady_clock::now() > until) return false;
    else std::this_thread::sleep_for(100us);
  return true;
}

TEST(WorkersTest, EveryPiecePublishedIsTakenOnceAndEachThreadEndsOnce) {
  for (const unsigned count : {1u, 2u, 4u}) {
    SCOPED_TRACE(count);
    Pieces pieces;
    {
      Workers workers(pieces);
      pieces.workers = &workers;
      workers.Start(count);
      ASSERT_EQ(workers.count(), count);
      // In bursts, with the workers asleep between them: each burst wakes one, which wakes
      // the next while work is left.
      for (int burst = 0; burst < 50; ++burst) {
        pieces.Publish(20);
        ASSERT_TRUE(Within([&] { return pieces.taken.load() == 20 * (burst + 1); }));
        if (burst % 10 == 0) std::this_thread::sleep_for(2ms);  // long enough to sleep
      }
      EXPECT_EQ(pieces.waiting.load(), 0);
      workers.End();
      EXPECT_TRUE(workers.none());
      EXPECT_EQ(pieces.ends.load(), static_cast<int>(count));
    }
    EXPECT_EQ(pieces.ends.load(), static_cast<int>(count));  // End and the destructor: once
  }
}

TEST(WorkersTest, PauseWaitsForTheTurnsUnderWayAndHoldsEveryOtherUntilResume) {
  Pieces pieces;
  Workers workers(pieces);
  pieces.workers = &workers;
  const OpensTheGate opens{pieces};
  workers.Start(3);
  ASSERT_EQ(workers.count(), 3u);
  pieces.gate.store(false);
  pieces.Publish(2);
  ASSERT_TRUE(Within([&] { return pieces.inTurn.load() == 2; }));

  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    workers.Pause();
    paused.store(true);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(paused.load()) << "Pause returned while two turns were under way";
  pieces.gate.store(true);
  ASSERT_TRUE(Within([&] { return paused.load(); }));
  pauser.join();
  EXPECT_EQ(pieces.taken.load(), 2);
  EXPECT_EQ(workers.active(), 0u);

  // Work published while paused waits: no turn takes it.
  pieces.Publish(5);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pieces.taken.load(), 2);
  EXPECT_EQ(pieces.waiting.load(), 5);

  workers.Resume();
  ASSERT_TRUE(Within([&] { return pieces.taken.load() == 7; }));
}

TEST(WorkersTest, NoneStartedIsTheOneThreadRun) {
  Pieces pieces;
  Workers workers(pieces);
  pieces.workers = &workers;
  workers.Start(0);
  EXPECT_TRUE(workers.none());
  pieces.Publish(1);
  workers.Pause();  // returns at once: nothing is in a turn
  workers.Resume();
  workers.End();
  EXPECT_EQ(pieces.waiting.load(), 1);
  EXPECT_EQ(pieces.ends.load(), 0);
}

}  // namespace

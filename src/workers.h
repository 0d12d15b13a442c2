// The workers: threads that take turns at whatever work the other stages publish, and sleep
// on one Wakeup while none waits.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "handover.h"
#include "platform.h"
#include "sniffs.h"

/// What a worker does. Workers calls it from its threads, any number at once.
class Turns {
 public:
  /// Whether work waits for a worker. Reads atomics only.
  virtual bool WorkWaits() const = 0;
  /// One piece of work, or none if another worker took it first. `reader` is this worker's
  /// own, for the sniffs it makes.
  virtual void Turn(SniffRing::Reader& reader) = 0;
  /// After a turn, unless the workers were paused meanwhile.
  virtual void AfterTurn() = 0;
  /// On each worker's thread, as it ends.
  virtual void Ends() = 0;

 protected:
  ~Turns() = default;
};

/// The worker threads and their one wait. A thread that publishes work for them rings
/// wake(). Pause holds them between turns, for what the walk's thread must do as the
/// one-thread run does it; End stops them for good.
class Workers {
 public:
  explicit Workers(Turns& turns) : turns_(turns) {}
  ~Workers() { End(); }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  /// The stack of a worker, as the build sets it (CMakeLists.txt says how it was measured).
  static constexpr std::size_t kStack = std::size_t{SIGSORT_THREAD_STACK_KIB} * 1024;

  /// Starts up to `count` threads; fewer if the system will not start them (a limit on
  /// processes or on memory), down to none.
  void Start(unsigned count);

  /// Whether no worker runs: none started, or they ended.
  bool none() const { return threads_.empty(); }
  unsigned count() const { return static_cast<unsigned>(threads_.size()); }

  /// Where the workers sleep: work published for them rings it.
  Wakeup& wake() { return wake_; }

  /// The workers in a turn now.
  std::size_t active() const { return static_cast<std::size_t>(active_.load()); }

  /// Whether they are to stop what they do: paused or ending. A worker that sees it leaves
  /// its turn as soon as it can.
  bool paused() const { return paused_.load(std::memory_order_relaxed); }
  bool quitting() const { return quit_.load(std::memory_order_relaxed); }
  /// The pause, for a piece of work that looks at it while it runs.
  const std::atomic<bool>& pause() const { return paused_; }

  /// Returns once no worker is in a turn, and none starts one until Resume.
  void Pause();
  /// Lets the workers take turns again, and wakes one.
  void Resume();

  /// Ends every thread, after the turn it is in, and gives back their memory.
  void End();

 private:
  static void Run(void* self);
  void Work();

  Turns& turns_;
  Wakeup wake_;  // work for the workers, or an end
  std::atomic<bool> quit_{false};
  std::atomic<bool> paused_{false};
  // Workers in a turn; Pause sleeps on it until it is 0, and the last out of a turn while
  // paused wakes it.
  std::atomic<int> active_{0};
  std::vector<platform::Thread> threads_;
};

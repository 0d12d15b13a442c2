// Handing work from one thread to others: wake one sleeper, and only when one sleeps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

/// Where threads with nothing to do sleep until work comes. A producer that adds work wakes
/// one sleeper, and makes no system call when none sleeps; a thread that takes work and
/// leaves some behind wakes the next, so that a batch wakes as many threads as it keeps busy.
/// A wake-up costs a system call and a switch of tasks, more than sniffing a cached file:
/// a broadcast for each batch made every worker pay it for work that one of them took.
class Wakeup {
 public:
  /// Waits under `lock` until ready() holds. The sleeper counts itself before it looks at the
  /// work, and One() looks for sleepers after the work was published, both by
  /// read-modify-writes of the one count: either the sleeper finds the work, or One() finds
  /// the sleeper and wakes it under the lock, which it can only take once the sleeper waits.
  template <class Ready>
  void Wait(std::unique_lock<std::mutex>& lock, Ready ready) {
    if (ready()) return;
    sleepers_.fetch_add(1);
    cv_.wait(lock, ready);
    sleepers_.fetch_sub(1);
  }

  /// Wakes one sleeper, if one sleeps, after work was published. `mutex` is the one that the
  /// sleepers wait under.
  void One(std::mutex& mutex) {
    if (sleepers_.fetch_add(0) == 0) return;
    { std::lock_guard<std::mutex> lock(mutex); }
    cv_.notify_one();
  }

  /// Wakes every sleeper, for an end.
  void All() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
  std::atomic<int> sleepers_{0};
};

// Handing work from one thread to others: wake one sleeper, only when one sleeps, and only
// once the sleeper has looked again for a while.
#pragma once

#include <atomic>
#include <chrono>

#include "platform.h"

/// What becomes of a piece of work that one thread publishes and another may take: a sniff,
/// a copy, a folder to list. kWaited: taken, and the thread that needs it sleeps on the
/// state until it is done. kFilling: claimed empty by a thread that fills it, where more
/// than one thread may.
enum TaskState : int { kEmpty, kFree, kTaken, kDone, kWaited, kFilling };

/// Takes work that is still free. Of the threads that come to it, only the one that moves it
/// from free to taken gets true, and does it.
inline bool TakeFree(std::atomic<int>& state) {
  int expected = kFree;
  return state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel);
}

/// Marks taken work done. Only the thread that needs the work ever waits for it, and it says
/// so in the state itself: work that nobody waits for wakes nobody.
inline void Finish(std::atomic<int>& state) {
  if (state.exchange(kDone) == kWaited) platform::WakeWaiters(state);
}

/// How long a thread that waits for work another thread took looks at it before it sleeps:
/// about a wake-up's time. A sniff or a listing of a cached folder takes microseconds; a
/// wake-up costs two system calls, and on a virtual machine often 100 microseconds more
/// before the sleeper runs again (disk, warm: the walk's thread slept 1,762 times on sniffs
/// under way, each a wake-up long, for 2,000 looks of about a microsecond in all).
inline constexpr std::chrono::microseconds kAwaitLook{100};

/// What a thread that waits for work does rather than nothing: other work, a short piece at
/// a time, for as long as there is some (Instead: whether it did one); and, once it has
/// waited for a while (kMeanwhileAfter), what it has to do meanwhile.
class WhileWaiting {
 public:
  virtual bool Instead() = 0;
  virtual void Meanwhile() = 0;

 protected:
  ~WhileWaiting() = default;
};

/// How long a thread waits before it does what it has to do meanwhile: about as long as the
/// walk takes between two effects on a tree of small copies, so that a wait as long as that
/// is only the walk's pace.
inline constexpr std::chrono::microseconds kMeanwhileAfter{40};

/// Waits until work that another thread took is done. Between its looks the waiter gives
/// way to any thread that waits for its CPU, which may be the one that it waits for. Given
/// `meanwhile`, it first does other work instead while there is some, and after a while what
/// it has to do meanwhile, once.
inline void AwaitFinished(std::atomic<int>& state, WhileWaiting* meanwhile = nullptr) {
  if (meanwhile)
    while (state.load(std::memory_order_acquire) != kDone && meanwhile->Instead()) {
    }
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + kAwaitLook;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (state.load(std::memory_order_acquire) == kDone) return;
      platform::Relax();
    }
    const auto now = std::chrono::steady_clock::now();
    if (meanwhile && now > began + kMeanwhileAfter) {
      meanwhile->Meanwhile();
      meanwhile = nullptr;
      continue;
    }
    if (now > until) break;
    platform::GiveWay();
  }
  int seen = kTaken;
  if (!state.compare_exchange_strong(seen, kWaited) && seen == kDone) return;
  while (state.load() != kDone) platform::WaitWhile(state, kWaited);
}

/// A lock for a few instructions' work between two threads that each take it once for every
/// effect: a waiter spins, and yields only after a while, where a mutex would put it to sleep
/// and have the holder make a system call to wake it. BasicLockable.
class SpinLock {
 public:
  void lock() {
    for (int i = 0; flag_.exchange(true, std::memory_order_acquire); ++i) {
      platform::Relax();
      if (i > 1000) {
        platform::GiveWay();
        i = 0;
      }
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

/// Where threads with nothing to do sleep until work comes. A producer that publishes work
/// wakes one sleeper, and makes no system call when none sleeps; a thread that takes work and
/// leaves some behind wakes the next, so that a batch wakes as many threads as it keeps busy.
/// A wake-up costs two system calls and a switch of tasks, more than sniffing a cached file,
/// so a thread that runs out of work looks again for a few microseconds before it sleeps:
/// work published meanwhile costs no call at all. And only one wake-up is on its way at a
/// time: the thread it wakes wakes the next if work is left, so a batch that one thread can
/// finish wakes one thread, not every sleeper.
class Wakeup {
 public:
  Wakeup() = default;
  /// A sleeper looks `looks` times (of platform::Relax) before it sleeps.
  explicit Wakeup(int looks) : looks_(looks) {}

  /// Returns once ready() holds, or after a wake-up; the caller looks again either way.
  /// `ready` reads atomics only. The sleeper counts itself before its last look, and One()
  /// looks for sleepers after the work was published, both by read-modify-writes of the one
  /// count: either One() sees the sleeper and moves the epoch it sleeps on, or the sleeper's
  /// count comes after One()'s look, and then it sees the work that One() saw published.
  template <class Ready>
  void Wait(Ready ready) {
    for (int i = 0; i < looks_; ++i) {
      if (ready()) return;
      platform::Relax();
    }
    const int epoch = epoch_.load();
    sleepers_.fetch_add(1);
    if (!ready()) platform::WaitWhile(epoch_, epoch);
    sleepers_.fetch_sub(1);
    // Woken or not, this thread is up and looks at the work: a later One() may wake another.
    waking_.store(false);
  }

  /// Wakes one sleeper, if one sleeps and no other wake-up is on its way, after work was
  /// published. The one on its way sees that work too.
  void One() {
    if (sleepers_.fetch_add(0) == 0 || waking_.exchange(true)) return;
    epoch_.fetch_add(1);
    // A sleeper that the call woke lets the next wake-up go when it is up; if it woke none
    // (the sleeper was not asleep yet, and sees the new epoch), this does.
    if (!platform::WakeOneWaiter(epoch_)) waking_.store(false);
  }

  /// Wakes every sleeper, for an end or a change that each of them must see.
  void All() {
    if (sleepers_.fetch_add(0) == 0) return;
    epoch_.fetch_add(1);
    platform::WakeWaiters(epoch_);
  }

 private:
  // About 10 microseconds of looking: longer than a batch takes to come on a warm tree.
  static constexpr int kLooks = 400;
  const int looks_ = kLooks;
  std::atomic<int> epoch_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> waking_{false};
};

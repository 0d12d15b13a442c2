#include "workers.h"

#include <new>

void Workers::Start(unsigned count) {
  try {
    threads_.reserve(count);
  } catch (const std::bad_alloc&) {
    return;  // no memory for the workers: the one-thread run
  }
  for (unsigned i = 0; i < count; ++i) {
    platform::Thread worker;
    if (platform::StartThread(kStack, Run, this, &worker) != 0) break;
    threads_.push_back(std::move(worker));
  }
}

void Workers::Run(void* self) {
  Workers& workers = *static_cast<Workers*>(self);
  workers.Work();
  workers.turns_.Ends();
}

void Workers::Work() {
  const auto ready = [this] {
    return quit_.load(std::memory_order_relaxed) ||
           (!paused_.load(std::memory_order_relaxed) && turns_.WorkWaits());
  };
  SniffRing::Reader reader;  // this worker's own
  for (;;) {
    wake_.Wait(ready);
    if (quit_.load()) return;
    // Counted before it looks at the pause, as Pause sets the pause before it looks at the
    // count: either this worker sees the pause, or Pause waits for it.
    active_.fetch_add(1);
    if (!paused_.load()) turns_.Turn(reader);
    if (!paused_.load()) turns_.AfterTurn();
    if (active_.fetch_sub(1) == 1 && paused_.load()) platform::WakeWaiters(active_);
  }
}

void Workers::Pause() {
  paused_.store(true);
  // A count seen here that a worker has changed meanwhile wakes this at once.
  for (int n; (n = active_.load()) != 0;) platform::WaitWhile(active_, n);
}

void Workers::Resume() {
  paused_.store(false);
  wake_.One();
}

void Workers::End() {
  quit_.store(true);
  wake_.All();
  threads_.clear();  // each joined as it goes
  std::vector<platform::Thread>().swap(threads_);
}

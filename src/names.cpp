#include "names.h"

#include <new>
#include <string_view>

#include "commit.h"
#include "path.h"

void NameLanes::Name(CopyJob* const* jobs, std::size_t n, Wakeup* helpers) {
  // Every lane of the last group is done: no other thread reads what follows until a lane
  // is free again.
  std::array<std::string_view, kLanes> folders;
  std::size_t used = 0;
  for (Lane& lane : lanes_) lane.n = 0;
  ranOut_.store(false, std::memory_order_relaxed);
  for (std::size_t i = 0; i < n; ++i) {
    jobs_[i] = jobs[i];
    outcomes_[i] = Outcome::kUntried;
    const std::string_view folder = path::FolderOf(jobs[i]->dst(), platform::kPaths);
    std::size_t l = 0;
    while (l < used && folders[l] != folder) ++l;
    if (l == used) {
      if (used < kLanes)
        folders[used++] = folder;
      else
        l = kLanes - 1;  // a fifth folder shares the last lane: walk order within it still
    }
    Lane& lane = lanes_[l];
    lane.items[lane.n++] = static_cast<std::uint8_t>(i);
  }
  // Counted before any lane is free, so that a worker that takes one never finds the count
  // set after its own take.
  if (used > 1) free_.store(static_cast<int>(used));
  for (std::size_t l = 0; l < used; ++l) lanes_[l].state.store(kFree, std::memory_order_release);
  if (used > 1 && helpers) helpers->One();
  // The thread in the commit names what no worker has taken, then waits for the rest.
  for (std::size_t l = 0; l < used; ++l) {
    if (used > 1 ? !Take(lanes_[l]) : !TakeFree(lanes_[l].state)) continue;
    Run(lanes_[l]);
    Finish(lanes_[l].state);
  }
  for (std::size_t l = 0; l < used; ++l)
    if (lanes_[l].state.load(std::memory_order_acquire) != kDone) AwaitFinished(lanes_[l].state);
}

bool NameLanes::Take(Lane& lane) {
  if (!TakeFree(lane.state)) return false;
  free_.fetch_sub(1);
  return true;
}

bool NameLanes::Help() {
  if (!waiting()) return false;
  for (Lane& lane : lanes_) {
    if (!Take(lane)) continue;
    Run(lane);
    Finish(lane.state);
    return true;
  }
  return false;
}

void NameLanes::Run(const Lane& lane) {
  for (std::size_t k = 0; k < lane.n; ++k) {
    const std::size_t i = lane.items[k];
    if (ranOut_.load(std::memory_order_relaxed)) return;  // the rest stay untried
    platform::Error err;
    try {
      err = namer_.Name(*jobs_[i]);
    } catch (const std::bad_alloc&) {
      // No memory for a temporary name: on any thread, nothing escapes,
      // and the error takes none either (no path: it is never shown, the copy is made again).
      err = platform::Error::System("link", {}, platform::kNoMemory);
    }
    if (RanOut(err) || RanOutOfSpace(err)) {
      outcomes_[i] = Outcome::kRanOut;
      ranOut_.store(true, std::memory_order_relaxed);
      return;
    }
    outcomes_[i] = err ? Outcome::kFailed : Outcome::kNamed;
    jobs_[i]->NameGiven(std::move(err));
  }
}

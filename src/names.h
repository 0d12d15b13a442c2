// Giving a group's copies their names: one lane for each destination folder, walk order
// within a lane, and the lanes side by side, on the thread in the commit and on whichever
// workers come to them. Names for one destination share its folder's lane, so the later source still
// wins; and a folder's lock, which each name takes, is taken by one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "copies.h"
#include "handover.h"
#include "platform.h"

/// How a finished copy takes its name. The run's names are its temporary file's (TempNamer);
/// a test gives names of its own.
class Namer {
 public:
  virtual platform::Error Name(CopyJob& job) = 0;

 protected:
  ~Namer() = default;
};

/// The copy's temporary file takes the destination's name (TempFile::Commit).
class TempNamer final : public Namer {
 public:
  platform::Error Name(CopyJob& job) override { return job.tmp().Commit(job.dst()); }
};

/// The lanes of one group of names at a time. The commit hands a group over (Name) and
/// returns once every name of it is given or let be; a worker names one lane that waits
/// (Help). Each lane changes hands through its own state word (TaskState).
class NameLanes {
 public:
  static constexpr std::size_t kLanes = 4;
  /// Copies named at once, at most.
  static constexpr std::size_t kMost = 64;

  enum class Outcome : std::uint8_t {
    kNamed,
    kFailed,   // the job's err says why
    kRanOut,   // no room or no descriptor for it: what the work ahead holds may be why
    kUntried,  // an earlier name in the walk's order, or one beside it, ran out
  };

  explicit NameLanes(Namer& namer) : namer_(namer) {}
  NameLanes(const NameLanes&) = delete;
  NameLanes& operator=(const NameLanes&) = delete;

  /// The commit names `jobs[0..n)`, n at most kMost, in the walk's order, a lane for each
  /// destination folder; a worker asleep at `helpers` is woken where there are lanes to
  /// spare. Once a name runs out, no name not yet begun is tried.
  void Name(CopyJob* const* jobs, std::size_t n, Wakeup* helpers);
  /// After Name: what became of the name of jobs[i]; a failure is in its err.
  Outcome outcome(std::size_t i) const { return outcomes_[i]; }

  /// Whether a lane waits for a worker. Any thread, no lock.
  bool waiting() const { return free_.load(std::memory_order_relaxed) > 0; }
  /// A worker names a lane that waits, if one does. Whether it did.
  bool Help();

 private:
  struct Lane {
    std::atomic<int> state{kDone};
    std::size_t n = 0;
    std::array<std::uint8_t, kMost> items{};  // indexes into jobs_, in the walk's order
  };

  bool Take(Lane& lane);  // moves a free lane to this thread
  void Run(const Lane& lane);

  Namer& namer_;
  std::array<Lane, kLanes> lanes_;
  std::array<CopyJob*, kMost> jobs_{};
  std::array<Outcome, kMost> outcomes_{};
  std::atomic<int> free_{0};  // lanes that no thread has taken yet
  std::atomic<bool> ranOut_{false};
};

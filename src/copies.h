// The copies stage: copies announced in the walk's order, made on the workers side by side,
// each taken by the commit in that order once it is made.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "copy.h"
#include "handover.h"
#include "platform.h"
#include "streams.h"

/// One copy, from its announcement to its commit.
struct CopyJob {
  std::string src, dst;
  platform::Folder srcFolder;  // held until the copy is committed
  std::string srcName;
  platform::File source;  // the sniffed file, until the copy takes it
  platform::File replaced;  // what stood at dst, held so that the rename does not free it
  std::atomic<int> state{kFree};  // kFree: queued; kTaken: being made; kDone (TaskState)
  TempFile tmp;
  std::int64_t written = 0;
  platform::Error err;
  bool small = true;       // of fewer than InOrderCommit::kLongCopy bytes
  bool thrown = false;     // it ran out of memory
  bool committed = false;  // it has its name, or its failure is told
  bool given = true;       // its name may have gone to an earlier copy of the run (GivenNames)

  /// Lets go of what a try of it made, so that it can be made again.
  void Undo();
};

/// The destinations announced so far in the run, as far as a fixed room tells them apart: a
/// name that was added is always found again; one that was not is found seldom, more often as
/// the names added run into the hundreds of thousands, when nearly every name is. A copy whose
/// name is not found has nothing of the run's own at its destination, so its maker need not
/// look there. The walk's thread adds and asks. The room is memory of its own, not the
/// heap's (platform::MapMemory), mapped at the first name; without it every name is found.
class GivenNames {
 public:
  GivenNames() = default;
  GivenNames(const GivenNames&) = delete;
  GivenNames& operator=(const GivenNames&) = delete;
  ~GivenNames() { Forget(); }

  /// Adds `name`, and says whether it may have been added before.
  bool Add(std::string_view name);

  /// Gives the room back; from then on every name is found.
  void Forget();

 private:
  static constexpr std::size_t kWords = std::size_t{1} << 14;  // 2^20 bits, 128 KiB
  std::uint64_t* bits_ = nullptr;
  bool none_ = false;  // the room could not be had, or was given back
};

/// The copies waiting for a worker, in the order they were announced, and the streams that
/// run them. The walk's thread adds copies (Add); a worker takes the next (Take) when a
/// stream is free and makes it (Make), then has the commit go on. Its own lock, taken once
/// for each of those steps; `ready` can be looked at without it.
class CopyQueue {
 public:
  /// `streams` copies at most at once; `measured`: as many as the device is seen to bear.
  /// A copy holds what its destination replaces only while `spare` descriptors are left.
  CopyQueue(bool measured, std::size_t streams, unsigned spare);

  /// Whether a worker may take a copy now. Any thread, no lock.
  bool ready() const { return ready_.load(std::memory_order_relaxed); }

  /// The walk adds `job`, the last copy announced; says whether a worker should be woken for
  /// it, given `active` workers in a turn (those sniffing look at the queue when their run
  /// ends). May throw std::bad_alloc, leaving the queue as it was.
  bool Add(CopyJob* job, std::size_t active);
  /// No queued copy is for the workers any more: a redo alone, a stop, the end.
  void Clear();
  /// Queues `job` again, after a redo alone, in the order of the calls.
  void Again(CopyJob* job);

  /// On a worker: the next copy, if a stream is free for it, with that stream, unless
  /// another thread is at the queue; `*more` says whether another waits.
  CopyJob* Take(bool* more);
  /// Makes `job` in the stream it was taken with, and marks it done.
  void Make(CopyJob* job);

  /// The walk's thread hands over files to be closed off its way and the commit's: those
  /// that a committed copy's name replaced (CopyJob::replaced), whose close frees them, and
  /// committed copies left open (TempFile::Spent); and the folders of committed copies'
  /// sources (CopyJob::srcFolder), which the copy may have held last. A worker closes two
  /// files and lets go of two folders each time it ends a copy. Those that find no room stay
  /// in `files` and `folders`.
  void Release(platform::File* files, std::size_t n, platform::Folder* folders, std::size_t m);
  /// Closes here every file and lets go of every folder handed over and not yet closed.
  void CloseReleased();

 private:
  struct Streamed {  // what a copy showed of the device
    std::uint64_t bytes = 0;
    CopyStreams::Time began{}, ended{};
  };
  Streamed Run(CopyJob* job) const;
  bool CanStream() const;  // under mutex_
  void ReadyNow();         // under mutex_
  void Ended(const Streamed& streamed);

  std::mutex mutex_;
  std::deque<CopyJob*> queue_;
  std::size_t streaming_ = 0;  // copies being made
  CopyStreams streams_;        // how many may be made at once, from what they showed
  std::atomic<bool> ready_{false};  // CanStream(), for a look that takes no lock
  const unsigned spare_;
  static constexpr std::size_t kReleased = 64;
  std::array<platform::File, kReleased> held_;  // handed over by Release, not yet closed
  std::size_t heldCount_ = 0;
  std::array<platform::Folder, kReleased> heldFolders_;  // the same, for folders
  std::size_t heldFolderCount_ = 0;
};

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
#include <utility>

#include "copy.h"
#include "handover.h"
#include "platform.h"
#include "streams.h"

/// One copy, from its announcement to its commit. It changes hands through its state word
/// alone: the walk's thread announces it, with all that making it needs, before it is
/// queued; the thread that takes it (kTaken) makes it (Write), and its Finish (kDone) hands
/// what that gave to the commit, which names it and marks it committed. Each part is written
/// in one of those steps, on the thread that has it then, and read only after the state has
/// handed it on.
class CopyJob {
 public:
  /// A copy of `src` to `dst`, from `source` while it is open (the file that was sniffed);
  /// `small`: of fewer than InOrderCommit::kLongCopy bytes.
  CopyJob(std::string src, std::string dst, platform::File source, bool small)
      : src_(std::move(src)), dst_(std::move(dst)), source_(std::move(source)), small_(small) {}
  CopyJob(const CopyJob&) = delete;
  CopyJob& operator=(const CopyJob&) = delete;

  const std::string& src() const { return src_; }
  const std::string& dst() const { return dst_; }
  bool small() const { return small_; }
  /// kFree: queued; kTaken: being made; kDone: made (TaskState).
  std::atomic<int>& state() { return state_; }

  // On the walk's thread, before it is queued or made.

  /// It is made ahead: its source is `name` in `folder`, which it holds until it is let go
  /// of; `given`: its name may have gone to an earlier copy of the run (GivenNames).
  void From(const platform::Folder& folder, std::string_view name, bool given);
  /// Its source is not held open; the copy opens it again.
  void CloseSource() { source_ = platform::File(); }
  /// What it was made from; TakeFolder lets go of the folder.
  const platform::Folder& folder() const { return folder_; }
  std::string_view name() const { return name_; }
  platform::Folder TakeFolder() { return std::move(folder_); }

  // On the thread that makes it.

  /// Writes the copy into a new temporary file beside its destination (WriteCopy), from the
  /// source held open or from `name` in `folder`, and keeps what that gave.
  void Write(const platform::Folder& folder, std::string_view name);
  /// The same, from what it was made from (From).
  void Write() { Write(folder_, name_); }
  /// Keeps what a write of it gave.
  void Wrote(CopyResult result);
  /// Its making ran out of memory: its temporary file goes, and the walk's thread does it
  /// again, alone.
  void RanOutOfMemory();
  TempFile& tmp() { return tmp_; }
  /// Whether its name may have gone to an earlier copy of the run.
  bool given() const { return given_; }
  /// Opens what stands at its destination and holds it (platform::OpenToHold), so that the
  /// rename that replaces it does not free it, while `spare` descriptors are left.
  platform::Code HoldReplaced(unsigned spare) {
    return platform::OpenToHold(dst_, spare, &replaced_);
  }

  // In the commit, once it is made.

  const platform::Error& err() const { return err_; }
  bool thrown() const { return thrown_; }
  std::int64_t written() const { return written_; }
  /// How its naming went: nothing, or why it failed.
  void NameGiven(platform::Error err) { err_ = std::move(err); }
  /// Its failure, for the commit to tell.
  platform::Error TakeError() { return std::move(err_); }
  /// It has its name, or its failure is told.
  bool committed() const { return committed_; }
  void Committed() { committed_ = true; }
  /// What stood at its destination, held, for a worker to close once the name replaced it.
  platform::File TakeReplaced() { return std::move(replaced_); }

  /// Lets go of what a try of it made, so that it can be made again, and queues it as free.
  void Undo();

 private:
  const std::string src_, dst_;
  platform::Folder folder_;  // held until the copy is let go of
  std::string name_;
  platform::File source_;  // the sniffed file, until the copy takes it
  platform::File replaced_;  // what stood at dst, held so that the rename does not free it
  std::atomic<int> state_{kFree};
  TempFile tmp_;
  std::int64_t written_ = 0;
  platform::Error err_;
  const bool small_;
  bool thrown_ = false;     // it ran out of memory
  bool committed_ = false;
  bool given_ = true;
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
  /// that a committed copy's name replaced (CopyJob::TakeReplaced), whose close frees them,
  /// and committed copies left open (TempFile::Spent); and the folders of committed copies'
  /// sources (CopyJob::TakeFolder), which the copy may have held last. A worker closes two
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

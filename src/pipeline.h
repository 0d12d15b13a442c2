// Work done ahead of the walk, and effects committed in its order.
//
// Three parts, each in a home of its own: what is listed and sniffed ahead, and in what
// order (Plan, readahead.h); how work is handed to the workers (Wakeup, handover.h, and the
// ring of sniffs and queue of copies here, in pipeline.cpp); and the in-order commit with
// its redo and abandon rules (commit.cpp).
//
// Workers sniff the regular files of the folders ahead of the walk before the walk reaches
// them, and write copies into their temporary files. Everything a user can see, the lines,
// the renames that give copies their names and the exit status, happens in walk order, as
// the one-thread run does it. One committer thread takes the effects the walk announced, in
// their order: it writes a copy's line as soon as every earlier effect is committed, while
// the copy may still be under way, then waits for the copy, and renames it (the line out
// before the rename) or writes its failure right after it. The main thread walks on
// meanwhile. Whatever the committer cannot do as the one-thread run would (a copy that
// failed on a worker, and is redone alone; a stop request; running out of memory), it
// leaves to the main thread, and waits.
// Running out of descriptors or memory anywhere ahead of the walk (the plan, a sniff, a
// copy, a thread) is never a failure of its own: the run lets go of everything held ahead
// and goes on alone, as the one-thread run, from the first effect not yet committed
// (GoAlone). Only what the one-thread run meets then is shown.
// An entry whose examination could depend on earlier copies (a link, an entry of unknown
// kind, anything in an output folder), and a sniff that failed on a worker, wait until
// every earlier copy is committed.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "classify.h"
#include "copy.h"
#include "handover.h"
#include "output.h"
#include "platform.h"
#include "readahead.h"
#include "status.h"
#include "streams.h"
#include "walk.h"

/// What a sniff found: the size and first bytes of a file, or the failure.
struct SniffResult {
  platform::Error err;
  std::int64_t size = 0;
  bool regular = false;
  unsigned char header[kHeaderSize] = {};
  platform::File file;  // still open, for its copy, where a rule holds
};

/// Whether `err` says that the process ran out of descriptors or memory: a failure that
/// depends on what else it held at the time, not on the file.
inline bool RanOut(const platform::Error& err) {
  return err.kind() == platform::Error::Kind::kSystem && platform::Exhausted(err.code());
}

/// Opens `name` in `folder`, sizes it and reads its first bytes; failures name `src`. The
/// file is closed again, unless a rule holds: then it is kept open, ready for the copy.
SniffResult SniffFile(const std::string& src, const platform::Folder& folder,
                      std::string_view name);

class Pipeline final : public WalkAhead {
 public:
  static constexpr std::size_t kLookahead = kSniffDepth;
  /// Lines and copies waiting for an earlier copy to be committed.
  static constexpr std::size_t kEffects = 1024;

  /// Starts up to `ahead.workers` workers; fewer if the system will not start them. Copies
  /// and failures are counted in `progress`, if given, once their lines are written.
  Pipeline(Output& out, std::vector<platform::FileId> outputFolders, const ReadAhead& ahead,
           Progress* progress = nullptr);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// The stack of a worker or the committer, as the build sets it (CMakeLists.txt says how
  /// it was measured).
  static constexpr std::size_t kThreadStack = std::size_t{SIGSORT_THREAD_STACK_KIB} * 1024;

  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

  /// A line, shown after every effect before it.
  void Line(std::string line);

  /// A failure's line, shown after every effect before it; the run has failed.
  void Failure(const platform::Error& err);

  /// What the walk's entry `name` in `folder`, of kind regular by the listing, holds,
  /// sniffed ahead when it could be; null where the main thread must examine it at its turn.
  SniffResult* Sniffed(const platform::Folder& folder, std::string_view name);

  /// Waits until every effect before now is committed and nothing runs on a worker; what
  /// follows runs as in the one-thread run, until Resume.
  void Quiesce();
  void Resume();

  /// Announces a copy of `src`, which is `name` in `folder` and, unless it is closed,
  /// `source`, and has it made: on a worker, committed in order; or, when the run is
  /// quiesced or has no workers, here and now.
  void Copy(std::string src, const platform::Folder& folder, std::string_view name,
            std::string dst, platform::File source);

  /// Waits until every effect announced so far is committed.
  void Drain();

  /// Whether any effect failed.
  bool failed() const { return failed_.load(); }

  // WalkAhead
  bool ListedAhead(const platform::Folder& parent, std::string_view name,
                   platform::Folder* folder, std::shared_ptr<Listing>* listing) override;
  bool BeforeListing(const platform::Folder& folder) override;
  void Listed(const platform::Folder& parent, std::string_view name,
              const platform::Folder& folder, const std::shared_ptr<Listing>& listing,
              bool ahead) override;
  void BeforeOpen() override;
  bool Alone() const override { return threads_.empty() && !committer_.Joinable(); }
  bool StopAhead() override;

 private:
  struct Slot {
    std::atomic<int> state{kEmpty};
    platform::Folder folder;  // held until the slot is taken back
    std::string name;
    std::uint64_t place = 0;  // where the file lies on the disk
    SniffResult result;
  };

  struct CopyJob {
    std::string src, dst;
    platform::Folder srcFolder;  // held until the copy is committed
    std::string srcName;
    platform::File source;  // the sniffed file, until the copy takes it
    std::atomic<int> state{kFree};  // kFree: queued; kTaken: on a worker; kDone
    TempFile tmp;
    std::int64_t written = 0;
    platform::Error err;
    bool thrown = false;     // the worker ran out of memory
    bool committed = false;  // it has its name, or its failure is told
  };

  struct Effect {
    std::string line;               // a line, or a copy's announcement
    std::unique_ptr<CopyJob> copy;  // null for a plain line
    bool failure = false;           // the line reports a failure
    bool announced = false;         // the line is written; the copy is still to commit
  };

  // Why the committer stopped and waits for the main thread.
  // kAlone: a copy ran out of descriptors or memory, and the run goes on alone. kQuit: the
  // committer was told to end before the effect was committed.
  enum Hold : int { kGoing, kRedo, kStop, kAlone, kQuit };

  void Work();
  void Turn();
  std::uint64_t ClaimRun(std::uint64_t* first);
  void SniffSlot(Slot& slot);
  bool CanStream() const;  // a queued copy may start; under queueMutex_
  void CopyReadyNow();     // copyReady_ says CanStream() again; under queueMutex_
  struct Streamed {  // what a copy showed of the device
    std::uint64_t bytes = 0;
    CopyStreams::Time began{}, ended{};
  };
  Streamed RunCopy(CopyJob* job);
  void StreamEnded(const Streamed& streamed);
  bool AwaitDone(CopyJob* job);
  bool Waited(const std::atomic<int>& state) const;  // a queued copy stays queued a while
  void TopUp();
  void Pause();
  void Emit(std::string line, bool failure);
  void Announce(Effect& effect);
  bool TakeOver(CopyJob* job);
  void Counted(std::atomic<std::uint64_t> Progress::*count, std::uint64_t n = 1);
  void Committer();
  Hold CommitOne(Effect& effect);
  void Commit(Effect& effect);
  void Settle();
  void RedoAlone();
  void Abandon();
  void GoAlone();
  void EndThreads();
  void CopyAlone(Effect& effect, const platform::Folder& folder, std::string_view name);
  bool Enqueue(Effect& effect);

  Output& out_;
  Progress* const progress_;
  std::atomic<bool> failed_{false};
  bool quiesced_ = false;
  bool stopped_ = false;  // a stop request ended the run's effects

  Plan plan_;  // what is listed and sniffed ahead of the walk

  // The ring of sniffs, filled in walk order by the main thread, which also takes them in
  // that order; `published_` counts the slots ever filled, `consumed_` those taken back.
  std::array<Slot, kLookahead> ring_;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> claim_{0};  // the next slot a worker may try
  // Where the reads go by the files' places on the disk: the slot that the worker with
  // claim c sniffs is order_[c % kLookahead], the slots of each batch sorted by place. Else
  // claims go in the walk's order.
  const bool byPlace_;
  std::array<std::atomic<std::uint16_t>, kLookahead> order_{};
  std::uint64_t consumed_ = 0;
  SniffResult own_;  // a sniff the main thread made itself

  // Announced or printed, not yet committed: the main thread adds at the back, the
  // committer commits the front and then removes it, both under commitMutex_. Elements stay
  // put while others are added, so the committer works on the front without the lock.
  // `pending_` and `copies_` count them and the copies among them, for waits that take no
  // lock.
  std::mutex commitMutex_;
  std::deque<Effect> effects_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> copies_{0};
  std::atomic<int> hold_{kGoing};
  Wakeup commitBell_;     // an effect for the committer, or an end; the committer sleeps here
  Wakeup committedBell_;  // an effect committed, or the committer holds; the walk sleeps here

  // The copies for the workers, in order, and the streams they run in, under queueMutex_.
  std::mutex queueMutex_;
  std::deque<CopyJob*> queue_;
  std::size_t streaming_ = 0;  // copies running on workers or the committer
  CopyStreams streams_;        // how many may run at once, from what they showed
  std::atomic<bool> copyReady_{false};  // CanStream(), for a look that takes no lock
  std::condition_variable done_;  // a queued copy that the committer awaits was taken
  int awaiting_ = 0;
  std::condition_variable idle_;  // a worker ended its turn while paused

  Wakeup wake_;  // work for the workers, or an end; the workers sleep here
  std::atomic<bool> quit_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::size_t> active_{0};  // workers in a turn (Pause waits for none)
  std::atomic<unsigned> started_{0};    // workers running, for the committer to see
  const unsigned planned_;  // the workers meant to start; a run's share is cut by it

  std::vector<platform::Thread> threads_;  // the workers
  platform::Thread committer_;
};

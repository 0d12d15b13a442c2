// Work done ahead of the walk, and effects committed in its order.
//
// Workers sniff the regular files of the folder the walk is in before the walk reaches
// them, and write copies into their temporary files. Everything a user can see, the lines,
// the renames that give copies their names and the exit status, happens in walk order, as
// the one-thread run does it. One committer thread takes the effects the walk announced, in
// their order: it writes each line out before the rename of its copy, and the failure of
// that rename right after it. The main thread walks on meanwhile. Whatever the committer
// cannot do as the one-thread run would (a copy that failed on a worker, and is redone
// alone; a stop request; running out of memory), it leaves to the main thread, and waits.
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
#include <thread>
#include <vector>

#include "classify.h"
#include "copy.h"
#include "output.h"
#include "platform.h"
#include "walk.h"

/// How many workers to start, from the CPUs the process may use and the device under the
/// root: none, the one-thread run, on one CPU or where seeks cost (a rotational disk).
unsigned WorkerCount(unsigned cpus, platform::Seek seek);

/// What a sniff found: the size and first bytes of a file, or the failure.
struct SniffResult {
  platform::Error err;
  std::int64_t size = 0;
  bool regular = false;
  unsigned char header[kHeaderSize] = {};
  platform::File file;  // still open, for its copy, where a rule holds
};

/// Opens `name` in `folder`, sizes it and reads its first bytes; failures name `src`. The
/// file is closed again, unless a rule holds: then it is kept open, ready for the copy.
SniffResult SniffFile(const std::string& src, const platform::Folder& folder,
                      std::string_view name);

class Pipeline final : public WalkAhead {
 public:
  /// Files sniffed ahead of the walk: enough to keep every worker busy between two of the
  /// main thread's visits to the ring, few enough to stay within a page or two of paths.
  static constexpr std::size_t kLookahead = 256;
  /// Copies announced and not yet committed: each holds a temporary file on the output's
  /// disk, so this bounds what a failure can have to undo.
  static constexpr std::size_t kCopiesInFlight = 64;
  /// Lines and copies waiting for an earlier copy to be committed.
  static constexpr std::size_t kEffects = 1024;

  /// Starts up to `workers` workers; fewer if the system will not start them.
  Pipeline(Output& out, std::vector<platform::FileId> outputFolders, unsigned workers);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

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
  bool BeforeListing(const platform::Folder& folder) override;
  void Ahead(const platform::Folder& folder, const Listing* listing, std::size_t from) override;
  bool StopAhead() override;

 private:
  enum : int { kEmpty, kFree, kTaken, kDone };

  struct Slot {
    std::atomic<int> state{kEmpty};
    platform::Folder folder;  // held until the slot is taken back
    std::string name;
    SniffResult result;
  };

  struct CopyJob {
    std::string src, dst;
    platform::Folder srcFolder;  // held until the copy is committed
    std::string srcName;
    platform::File source;  // the sniffed file, until the copy takes it
    std::atomic<int> state{kFree};  // kFree: queued; kTaken: on a worker; kDone
    TempFile tmp;
    platform::Error err;
    bool thrown = false;  // the worker ran out of memory
  };

  struct Effect {
    std::string line;               // a line, or a copy's announcement
    std::unique_ptr<CopyJob> copy;  // null for a plain line
  };

  // Why the committer stopped and waits for the main thread.
  enum Hold : int { kGoing, kRedo, kStop, kOutOfMemory };

  void Work();
  bool ClaimSniff();
  void RunCopy(CopyJob* job);
  void MarkDone(std::atomic<int>& state);
  bool AwaitDone(const std::atomic<int>& state);
  void TopUp();
  void Notify();
  void Pause();
  void Committer();
  Hold CommitOne(Effect& effect);
  void Commit(Effect& effect);
  void Push(Effect effect);
  void Settle();
  void RedoAlone();
  void Abandon();

  Output& out_;
  const std::vector<platform::FileId> outputFolders_;
  std::atomic<bool> failed_{false};
  bool quiesced_ = false;
  bool stopped_ = false;  // a stop request ended the run's effects

  // The plan: the folder the walk goes on in, and the next entry to sniff ahead.
  const Listing* plan_ = nullptr;
  std::size_t planNext_ = 0;
  platform::Folder planFolder_;

  // The ring of sniffs, filled in walk order by the main thread, which also takes them in
  // that order; `published_` counts the slots ever filled, `consumed_` those taken back.
  std::array<Slot, kLookahead> ring_;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> claim_{0};  // the next slot a worker may try
  std::uint64_t consumed_ = 0;
  SniffResult own_;  // a sniff the main thread made itself

  // Announced or printed, not yet committed: the main thread adds at the back, the
  // committer commits the front and then removes it, both under the lock. Elements stay put
  // while others are added, so the committer works on the front without the lock.
  std::deque<Effect> effects_;
  std::size_t copies_ = 0;  // copies among them
  std::atomic<int> hold_{kGoing};

  std::mutex mutex_;
  std::condition_variable wake_;       // work for the workers, or an end
  std::condition_variable idle_;       // a worker stopped working
  std::condition_variable done_;       // a sniff or copy that a thread awaits is done
  std::condition_variable commit_;     // an effect for the committer, or an end
  std::condition_variable committed_;  // an effect committed, or the committer holds
  std::atomic<int> awaiting_{0};
  std::deque<CopyJob*> queue_;    // copies for the workers, in order
  std::atomic<bool> paused_{false};
  bool quit_ = false;
  unsigned active_ = 0;

  std::vector<std::thread> threads_;  // the workers
  std::thread committer_;
};

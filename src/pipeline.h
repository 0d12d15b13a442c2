// Work done ahead of the walk, and effects committed in its order.
//
// Three stages, each with its own state and its own way of being waited on: the work ahead
// (Plan, readahead.h: the folders listed on the workers; SniffRing, sniffs.h: the files
// sniffed on them), each piece waited on through its own state; the copies (CopyQueue,
// copies.h), under a lock of their own; and the in-order commit (InOrderCommit, commit.h,
// with its redo and abandon rules), under its own lock, which no thread of its own runs:
// whichever thread can move it on does (Pump). The workers (Workers, workers.h) take turns
// at whatever waits, and sleep on their Wakeup (handover.h), which each stage rings when it
// publishes work; the walk sleeps on one of the commit's. Pipeline holds the stages and
// does what needs all of them: what a worker's turn takes up, quiescing, settling what the
// commit holds at, going alone.
//
// Workers sniff the regular files of the folders ahead of the walk before the walk reaches
// them, and write copies into their temporary files. Everything a user can see, the lines,
// the renames that give copies their names and the exit status, happens in walk order, as
// the one-thread run does it. The commit takes the effects the walk announced, in their
// order, one thread in it at a time: the walk's thread after it adds one, a worker after it
// makes a copy. It writes a copy's line as soon as every earlier effect is committed, while
// the copy may still be under way, and goes no further until that copy is made; its maker
// then takes it on from there. The walk's thread, short of room for more, makes a copy
// itself rather than wait. Whatever the commit cannot do as the one-thread run would (a
// copy that failed on a worker, and is redone alone; a stop request; running out of
// memory), it leaves to the main thread, and holds.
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
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "classify.h"
#include "commit.h"
#include "copies.h"
#include "copy.h"
#include "handover.h"
#include "output.h"
#include "platform.h"
#include "readahead.h"
#include "sniffs.h"
#include "status.h"
#include "streams.h"
#include "walk.h"
#include "workers.h"

class Pipeline final : public WalkAhead, private WhileWaiting, private Turns {
 public:
  /// Starts up to `ahead.workers` workers; fewer if the system will not start them. Copies
  /// and failures are counted in `progress`, if given, once their lines are written.
  Pipeline(Output& out, std::vector<platform::FileId> outputFolders, const ReadAhead& ahead,
           Progress* progress = nullptr);
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  unsigned workers() const { return workers_.count(); }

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
  /// `source`, of `size` bytes when it was sniffed, and has it made: on a worker, committed
  /// in order; or, when the run is quiesced or has no workers, here and now.
  void Copy(std::string src, const platform::Folder& folder, std::string_view name,
            std::string dst, platform::File source, std::int64_t size);

  /// The walk comes to an entry: a group of names that has taken kGroupEntries entries
  /// ends before it.
  void Entry();

  /// The group of names ends here: its copies are named, then their failures told. Where
  /// groups end depends on the walk's order alone, so every CPU count cuts the same ones:
  /// after kGroupCopies copies or kGroupEntries entries, around a copy of kLongCopy bytes
  /// or more, before a failure that ends the walk, and at the walk's end.
  void EndGroup();

  /// Waits until every effect announced so far is committed: every copy named.
  void Drain();

  /// The walk has ended: its last group ends, every effect is committed, and the workers
  /// end, so that what follows is written by this thread alone.
  void Finish();

  /// Whether any effect failed.
  bool failed() const { return commit_.failed(); }

  // WalkAhead
  bool ListedAhead(const platform::Folder& parent, std::string_view name,
                   platform::Folder* folder, std::shared_ptr<Listing>* listing) override;
  bool BeforeListing(const platform::Folder& folder) override;
  void Listed(const platform::Folder& parent, std::string_view name,
              const platform::Folder& folder, const std::shared_ptr<Listing>& listing,
              bool ahead) override;
  void BeforeOpen() override;
  bool Alone() const override { return workers_.none(); }
  bool StopAhead() override;

 private:
  using Effect = InOrderCommit::Effect;

  // Turns: a folder to list, a copy, sniffs or names wait for a worker.
  bool WorkWaits() const override;
  void Turn(SniffRing::Reader& reader) override;
  void AfterTurn() override;
  void Ends() override;
  void NameWhenIdle();
  // WhileWaiting, for the walk's thread while it waits for a sniff or a listing ahead: it
  // sniffs a run of the ring itself instead, and after a while makes a queued copy and names
  // what is out.
  bool Instead() override;
  void Meanwhile() override;
  void NameIfStale();
  bool MakeACopy();  // on the walk's thread, one that waits for a worker
  void Pause();
  void Emit(std::string line, bool failure);
  void Settle();
  void GoAlone();
  void EndThreads();
  void CopyAlone(Effect& effect, const platform::Folder& folder, std::string_view name);
  void CopyOne(std::string src, const platform::Folder& folder, std::string_view name,
               std::string dst, platform::File source, std::int64_t size);
  bool Enqueue(Effect& effect);
  bool Mark(InOrderCommit::Mark mark);

  void CloseGroup();  // the group under way, which held copies, ends

  GroupCut cut_;  // where groups of names end

  bool quiesced_ = false;
  bool stopped_ = false;  // a stop request ended the run's effects

  Plan plan_;  // what is listed and sniffed ahead of the walk

  SniffRing sniffs_;  // the files named ahead, sniffed on the workers
  SniffRing::Reader walkReader_;  // the walk's thread's, for the runs it sniffs itself

  CopyQueue copies_;  // the copies for the workers, in order
  GivenNames given_;  // the names that copies were announced under

  Workers workers_;  // the threads that take turns at the work ahead

  TempNamer namer_;       // how copies take their names
  InOrderCommit commit_;  // the lines, names and failures, in the walk's order

  // A worker watches for the walk to add nothing for a while (NameWhenIdle).
  std::atomic<bool> watching_{false};
  // The effects added when a worker last looked, and since when (NameIfStale).
  std::atomic<std::uint64_t> staleAdded_{0};
  std::atomic<std::int64_t> staleSince_{0};
  static constexpr int kIdleLooks = 1600;
  const unsigned planned_;  // the workers meant to start; a run's share is cut by it
};

// The in-order commit: every line, name and failure in the walk's order, as the one-thread
// run makes them, whatever ran ahead. The walk adds effects at the back; the commit takes
// them from the front, on whichever thread comes to it when it can go on (Pump): the walk's,
// after it adds one, or the worker that has just made the copy it waited for. One thread at
// a time is in it, and none ever waits in it for a copy.
//
// Names are given in groups, as a database's log commits a group of transactions at once.
// The walk cuts the groups, by its own order alone (GroupCut, below): a group's lines
// go out, each as soon as the line before it is out and that line's copy is made; then the
// output is flushed once and the group's copies take their names, one after another; then
// the failures of its copies (their data or their names) are printed, in the walk's order,
// after the group's last line. So the output written so far names every copy that stands,
// whatever ends the process, and a run where nothing fails prints what a run that named
// each copy after its line prints.
//
// What the commit cannot do as the one-thread run would, it holds at, touching nothing,
// until the walk's thread has dealt with it: a copy that failed on a worker is redone alone,
// with every later copy abandoned and sent again (Redo); a stop request names the copies
// made before the copy under way, abandons that one and ends every effect after it
// (Abandon); running out of descriptors, memory or space ends the work ahead, and the walk
// goes on alone from the first copy not named.
//
// The output and the group's failures are the commit's: while a worker may be in it, only
// the thread in it writes them, and the walk's thread hands it a line or a group's end as
// an effect (Add). The walk's thread writes them itself (Print, EndGroup, MakeAlone, Redo,
// Abandon) only while the workers are paused or ended.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "copies.h"
#include "handover.h"
#include "names.h"
#include "output.h"
#include "platform.h"
#include "status.h"

/// Whether `err` says that the process ran out of descriptors or memory: a failure that
/// depends on what else it held at the time, not on the file.
inline bool RanOut(const platform::Error& err) {
  return err.kind() == platform::Error::Kind::kSystem && platform::Exhausted(err.code());
}

/// Whether `err` says that the file system had no room: the copies under way may hold what
/// it lacked.
inline bool RanOutOfSpace(const platform::Error& err) {
  return err.kind() == platform::Error::Kind::kSystem && platform::NoSpace(err.code());
}

/// The effects announced and not yet committed, and the commit of them, which one thread at
/// a time runs, whichever comes (Pump). Its own lock, and a Wakeup where the walk's thread
/// waits for it. Copies are made elsewhere (CopyQueue); this only takes each in its turn,
/// once it is made.
class InOrderCommit {
 public:
  /// Lines and copies waiting for an earlier copy to be committed.
  static constexpr std::size_t kEffects = 1024;
  /// A copy of this many bytes or more is long: the copies in flight behind one are held to
  /// the wider bound of the run, and the others to kCopiesInFlight, so that a long copy at
  /// the front holds up fewer behind it, and short ones pile up no further than they need.
  static constexpr std::int64_t kLongCopy = 1024 * 1024;
  /// A group of names ends after this many copies; no more than the copies that may be in
  /// flight at the least (kCopiesInFlight), as none of them is named before its group ends.
  static constexpr std::size_t kGroupCopies = 16;
  static_assert(kGroupCopies <= NameLanes::kMost);
  /// A group also ends after this many entries of the walk, so that a copy on a tree where
  /// few files are copied waits for its name no longer than the walk takes over them; well
  /// under kEffects, which a group's effects must never fill.
  static constexpr std::size_t kGroupEntries = 512;

  /// Where an effect that is no line stands in the order: every copy before it is named
  /// (kName, for the walk to go on as the one-thread run); and the group's failures are
  /// printed too (kEnd).
  enum Mark : std::uint8_t { kNoMark, kName, kEnd };

  struct Effect {
    std::string line;               // a line, or a copy's announcement
    std::unique_ptr<CopyJob> copy;  // null for a plain line
    bool failure = false;           // the line reports a failure
    bool announced = false;         // the line is written; the copy is still to commit
    Mark mark = kNoMark;            // no line and no copy: a point in the order
  };

  /// Why the commit holds and waits for the walk's thread. kAlone: a copy ran out of
  /// descriptors, memory or space, and the run goes on alone.
  enum Hold : int { kGoing, kRedo, kStop, kAlone };

  /// What became of a copy redone alone.
  enum class Redone { kCommitted, kRanOut, kStopped };

  /// Copies are waited for in `copies`, at most `copiesInFlight` at once; lines go to `out`,
  /// and copies and failures are counted in `progress`, if given, once their lines are
  /// written.
  /// Copies take their names through `namer`; a group's lanes are helped with by the
  /// workers asleep at `helpers`, if given (HelpName).
  InOrderCommit(Output& out, Progress* progress, CopyQueue& copies, std::size_t copiesInFlight,
                Namer& namer, Wakeup* helpers = nullptr);

  // The walk's thread.

  Hold held() const { return static_cast<Hold>(hold_.load()); }
  /// Whether nothing waits to be committed.
  bool drained() const { return pending_.load() == 0; }
  /// Whether the commit holds, or another effect (the copy `copy`, if given) has room; and
  /// waits until that holds.
  bool HasRoom(const CopyJob* copy);
  void AwaitRoom(const CopyJob* copy);
  /// Waits until the commit holds, or every effect added is committed and let go of.
  void AwaitDrained();
  /// Adds `effect` at the back, moved out of only once it has its place: running out of
  /// memory leaves the caller holding it and the commit as it was. A copy is also queued
  /// for the workers, and one sleeping at `workers` is woken for it unless one of the
  /// `active` workers in a turn will come to it. The caller then pumps.
  void Add(Effect& effect, std::size_t active, Wakeup& workers);
  /// What the commit held at is dealt with: it goes on, here.
  void GoOn();

  /// With the workers paused: the front, a copy that failed on a worker, is made again
  /// alone, after every later copy is taken back from the workers and undone. Then it goes,
  /// and the later copies are queued again; but a stop meanwhile ends every effect.
  /// kRanOut: still short alone, and nothing held ahead may be kept.
  Redone Redo();
  /// With the workers paused, for a stop request: the first copy not yet committed is
  /// reported as abandoned, as the copy under way is in the one-thread run, and nothing
  /// after it happens.
  void Abandon();
  /// Swaps everything not yet committed, in order, into the empty `effects`, for the walk's
  /// thread to make alone; the workers have ended.
  void TakeAll(std::deque<Effect>* effects);

  /// Makes a copy here and now, with nothing else under way: its line, the copy of `name`
  /// in `folder`, and its name; a failure waits for the end of its group.
  void MakeAlone(Effect& effect, const platform::Folder& folder, std::string_view name);
  /// With the workers paused or ended: writes a line here and now; a failure's is counted.
  void Print(const std::string& line, bool failure);
  /// With nothing waiting to be committed and the workers paused, or the workers ended: the
  /// group ends here, and the failures of its copies are printed.
  void EndGroup();

  /// Whether any effect failed; and, that one did.
  bool failed() const { return failed_.load(); }
  void Failed() { failed_.store(true); }

  // Any thread: the walk's, a worker.

  /// Commits what can be committed now, up to the first copy not yet made, or a hold; or
  /// leaves it to the thread already at it, which looks again before it leaves. Whoever
  /// makes a copy, adds an effect or ends a hold pumps.
  void Pump();
  /// On a worker with nothing to do, once no effect has come for a while: the copies whose
  /// lines are out and that are made take their names now, unless a thread is at the
  /// commit already.
  void NameIdle();
  /// Whether lines are out whose copies have no name yet. Any thread, no lock.
  bool NamesOut() const { return ahead_.load(std::memory_order_relaxed) != 0; }
  /// Whether the commit waits for a copy to be made before it can go on. Any thread.
  bool WaitsForCopy() const { return waitsForCopy_.load(std::memory_order_relaxed); }
  /// How many effects have been added; it moves whenever the walk adds one.
  std::uint64_t added() const { return added_.load(std::memory_order_relaxed); }
  /// On a worker: names a lane of the group being named, if one waits. Whether it did.
  bool HelpName() { return lanes_.Help(); }
  bool NamesWait() const { return lanes_.waiting(); }

 private:
  // Committed effects let go of at a time, under the lock.
  static constexpr std::size_t kLetGo = 16;

  void LetGo();
  bool Room(const CopyJob* copy) const;
  void Landed(const CopyJob& job);  // a copy is no longer in flight
  void Serve(int calls);  // in the commit, for `calls` callers
  void Advance();
  // The next effect; *waits, and nothing done, if the copy before it is not made yet.
  Hold Step(Effect& next, bool* waits);
  // The last copy out is made; *waits if it is not yet.
  Hold Made(bool* waits);
  Hold NameAhead(std::size_t n);
  Hold NameSome(Effect* const* some, std::size_t n, CopyJob* const* jobs, std::size_t copies);
  // Effects looked at in one pass of NameAhead, at most.
  static constexpr std::size_t kNamedAtOnce = 256;
  Effect& Ahead(std::size_t i);  // the i-th effect after those committed
  void Spend(std::size_t n, std::size_t announced);
  void Announce(Effect& effect);
  void Commit(Effect& effect);
  void Named(CopyJob& job, platform::Error err);
  void Restart();  // the walk's thread has taken over what was ahead
  void Counted(std::atomic<std::uint64_t> Progress::*count, std::uint64_t n = 1);

  Output& out_;
  Progress* const progress_;
  CopyQueue& copies_;
  const std::size_t copiesInFlight_;
  Namer& namer_;
  NameLanes lanes_;  // the commit's, but for a lane that a worker takes
  Wakeup* const helpers_;
  std::atomic<bool> failed_{false};

  // Announced or printed, and not yet let go of: the walk's thread adds at the back, the
  // commit commits the first `spent_` and leaves them at the front, and the walk's
  // thread lets go of those (LetGo), so that their files are closed and their memory freed
  // on the thread that took it, and not on the commit's way. All under mutex_. Elements
  // stay put while others are added and removed, so the thread in the commit works on its
  // effect without the lock. `pending_` counts those not yet committed, and `inFlight_` the
  // copies not yet let go of, for waits that take no lock.
  SpinLock mutex_;
  std::deque<Effect> effects_;
  std::atomic<std::size_t> spent_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<std::size_t> shortInFlight_{0};  // of them, those that are not long
  std::atomic<int> hold_{kGoing};
  // Of those not yet committed, how many have their lines out; and the last copy whose line
  // is out, until it is seen made. The commit's, but for the walk's thread while the
  // commit holds (Restart).
  std::atomic<std::size_t> ahead_{0};
  CopyJob* last_ = nullptr;
  // The threads that came to the commit (Pump) and are not yet served: the first of them is
  // in it, and the rest only counted. What follows is the commit's own, handed from one
  // thread in it to the next through this count.
  std::atomic<int> calls_{0};
  bool idle_ = false;  // the one in it came to name what is out (NameIdle)
  std::atomic<bool> waitsForCopy_{false};
  std::atomic<std::uint64_t> added_{0};
  // The failures of the group's copies, printed when it ends. A group names at most
  // kGroupCopies copies, and a stop abandons one more; fixed, so that a failure never needs
  // memory to wait in.
  std::array<platform::Error, kGroupCopies + 1> failures_;
  std::size_t failureCount_ = 0;
  Wakeup committedBell_;  // an effect committed, or the commit holds; the walk sleeps here
};

/// Where groups of names end, by the walk's order alone, so that every CPU count and every
/// limit cuts the same groups: after kGroupCopies copies or kGroupEntries entries of the walk
/// (the root is the first; folders count), around a copy of kLongCopy bytes or more, and
/// wherever the walk ends one itself (End). The walk's thread's.
class GroupCut {
 public:
  /// The walk comes to an entry. Whether a group with copies in it ends before it.
  bool Entry() {
    const bool full = entries_ == InOrderCommit::kGroupEntries;
    const bool ended = full && End();
    ++entries_;
    return ended;
  }
  /// A copy of `size` bytes is about to be announced. Whether a group ends before it.
  bool BeforeCopy(std::int64_t size) { return size >= InOrderCommit::kLongCopy && End(); }
  /// It was announced. Whether its group ends with it.
  bool AfterCopy(std::int64_t size) {
    ++copies_;
    return (copies_ == InOrderCommit::kGroupCopies || size >= InOrderCommit::kLongCopy) && End();
  }
  /// The group ends here. Whether it held a copy.
  bool End() {
    const bool any = copies_ != 0;
    copies_ = entries_ = 0;
    return any;
  }

 private:
  std::size_t copies_ = 0;   // copies in the group under way
  std::size_t entries_ = 0;  // entries of the walk in it
};

// The in-order commit: every line, name and failure in the walk's order, as the one-thread
// run makes them, whatever ran ahead. The walk adds effects at the back; one committer
// thread takes them from the front.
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
// What the committer cannot do as the one-thread run would, it holds at, touching nothing,
// until the walk's thread has dealt with it: a copy that failed on a worker is redone alone,
// with every later copy abandoned and sent again (Redo); a stop request names the copies
// made before the copy under way, abandons that one and ends every effect after it
// (Abandon); running out of descriptors, memory or space ends the work ahead, and the walk
// goes on alone from the first copy not named.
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

/// The effects announced and not yet committed, the one thread that commits them, and what
/// the walk's thread and the committer wait for of each other. Its own lock, and a Wakeup
/// for each side. Copies are made elsewhere (CopyQueue); this only waits for each in its
/// turn.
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

  /// Why the committer holds and waits for the walk's thread. kAlone: a copy ran out of
  /// descriptors or memory, and the run goes on alone. kQuit: the committer was told to end
  /// before the effect was committed.
  enum Hold : int { kGoing, kRedo, kStop, kAlone, kQuit };

  /// What became of a copy redone alone.
  enum class Redone { kCommitted, kRanOut, kStopped };

  /// Copies are waited for in `copies`, at most `copiesInFlight` at once; lines go to `out`,
  /// and copies and failures are counted in `progress`, if given, once their lines are
  /// written.
  /// Copies take their names through `namer`.
  InOrderCommit(Output& out, Progress* progress, CopyQueue& copies, std::size_t copiesInFlight,
                Namer& namer);

  // The walk's thread.

  Hold held() const { return static_cast<Hold>(hold_.load()); }
  /// Whether nothing waits to be committed.
  bool drained() const { return pending_.load() == 0; }
  /// Waits until the committer holds, or another effect (the copy `copy`, if given) has
  /// room.
  void AwaitRoom(const CopyJob* copy);
  /// Waits until the committer holds, or every effect added is committed and let go of.
  void AwaitDrained();
  /// Adds `effect` at the back, moved out of only once it has its place: running out of
  /// memory leaves the caller holding it and the commit as it was. A copy is also queued
  /// for the workers, and one sleeping at `workers` is woken for it unless one of the
  /// `active` workers in a turn will come to it.
  void Add(Effect& effect, std::size_t active, Wakeup& workers);
  /// What the committer held at is dealt with: it goes on.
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
  /// thread to make alone; the committer has ended.
  void TakeAll(std::deque<Effect>* effects);

  /// Makes a copy here and now, with nothing else under way: its line, the copy of `name`
  /// in `folder`, and its name; a failure waits for the end of its group.
  void MakeAlone(Effect& effect, const platform::Folder& folder, std::string_view name);
  /// Writes a line here and now; a failure's is counted.
  void Print(const std::string& line, bool failure);
  /// With nothing waiting to be committed, or the committer ended: the group ends here, and
  /// the failures of its copies are printed.
  void EndGroup();

  /// Whether any effect failed; and, that one did.
  bool failed() const { return failed_.load(); }
  void Failed() { failed_.store(true); }

  // The committer's thread.

  /// Commits effects until `quit`. A copy is made here, rather than waited for, when every
  /// worker is in a turn (`active` of `started`). A group's names are given in lanes, which
  /// the workers asleep at `helpers` are woken to help with (HelpName).
  void Run(const std::atomic<bool>& quit, const std::atomic<std::size_t>& active,
           const std::atomic<unsigned>& started, Wakeup* helpers = nullptr);
  /// On a worker: names a lane of the group being named, if one waits. Whether it did.
  bool HelpName() { return lanes_.Help(); }
  bool NamesWait() const { return lanes_.waiting(); }
  /// Wakes both sides, for an end.
  void WakeAll();

 private:
  // Committed effects let go of at a time, under the lock.
  static constexpr std::size_t kLetGo = 16;

  void LetGo();
  void Landed(const CopyJob& job);  // a copy is no longer in flight
  Hold Step(Effect& next, const std::atomic<bool>& quit, bool busy);
  Hold Made(const std::atomic<bool>& quit, bool busy);  // the last copy out is made
  template <class Ready>
  bool Soon(Ready ready);  // whether ready() holds within the committer's looks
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
  NameLanes lanes_;  // the committer's, but for a lane that a worker takes
  Wakeup* helpers_ = nullptr;
  std::atomic<bool> failed_{false};

  // Announced or printed, and not yet let go of: the walk's thread adds at the back, the
  // committer commits the first `spent_` and leaves them at the front, and the walk's
  // thread lets go of those (LetGo), so that their files are closed and their memory freed
  // on the thread that took it, and not on the committer's way. All under mutex_. Elements
  // stay put while others are added and removed, so the committer works on its effect
  // without the lock. `pending_` counts those not yet committed, and `inFlight_` the copies
  // not yet let go of, for waits that take no lock.
  SpinLock mutex_;
  std::deque<Effect> effects_;
  std::atomic<std::size_t> spent_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<std::size_t> inFlight_{0};
  std::atomic<std::size_t> shortInFlight_{0};  // of them, those that are not long
  std::atomic<int> hold_{kGoing};
  // Of those not yet committed, how many have their lines out; and the last copy whose line
  // is out, until it is seen made. The committer's, but for the walk's thread while the
  // committer holds (Restart).
  std::atomic<std::size_t> ahead_{0};
  CopyJob* last_ = nullptr;
  // The failures of the group's copies, printed when it ends. A group names at most
  // kGroupCopies copies, and a stop abandons one more; fixed, so that a failure never needs
  // memory to wait in.
  std::array<platform::Error, kGroupCopies + 1> failures_;
  std::size_t failureCount_ = 0;
  // The committer looks for its next effect four times as long as a worker does before it
  // sleeps (about 40 microseconds): on a tree of small copies the walk's next copy comes
  // within that, and each sleep would cost the walk's thread a wake-up at that copy.
  static constexpr int kCommitterLooks = 1600;
  Wakeup commitBell_{kCommitterLooks};  // an effect for the committer, or an end; it sleeps here
  Wakeup committedBell_;  // an effect committed, or the committer holds; the walk sleeps here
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

#include "commit.h"

#include <algorithm>
#include <new>
#include <utility>

#include "readahead.h"

using platform::Error;

namespace {

// Waits at `bell` until ready() holds.
template <class Ready>
void Await(Wakeup& bell, Ready ready) {
  while (!ready()) bell.Wait(ready);
}

}  // namespace

InOrderCommit::InOrderCommit(Output& out, Progress* progress, CopyQueue& copies,
                             std::size_t copiesInFlight, Namer& namer, Wakeup* helpers)
    : out_(out),
      progress_(progress),
      copies_(copies),
      copiesInFlight_(copiesInFlight),
      namer_(namer),
      lanes_(namer),
      helpers_(helpers) {}

bool InOrderCommit::Room(const CopyJob* copy) const {
  const std::size_t pending = pending_.load();
  return hold_.load() != kGoing || pending == 0 ||
         ((!copy || (inFlight_.load() < copiesInFlight_ &&
                     (!copy->small() || shortInFlight_.load() < kCopiesInFlight))) &&
          pending < kEffects);
}

bool InOrderCommit::HasRoom(const CopyJob* copy) {
  // Copies committed meanwhile still count against the bound until they are let go of.
  LetGo();
  return Room(copy);
}

void InOrderCommit::AwaitRoom(const CopyJob* copy) {
  while (!HasRoom(copy))
    committedBell_.Wait([&] { return Room(copy) || spent_.load() != 0; });
}

void InOrderCommit::AwaitDrained() {
  Pump();
  Await(committedBell_, [this] { return hold_.load() != kGoing || pending_.load() == 0; });
  LetGo();
  // What the walk's thread does next, it may do as the one-thread run does: nothing that
  // run has let go of is held.
  copies_.CloseReleased();
}

void InOrderCommit::Landed(const CopyJob& job) {
  inFlight_.fetch_sub(1);
  if (job.small()) shortInFlight_.fetch_sub(1);
}

void InOrderCommit::LetGo() {
  while (spent_.load() != 0) {
    Effect gone[kLetGo];
    {
      std::lock_guard<SpinLock> lock(mutex_);
      for (Effect& effect : gone) {
        if (spent_.load() == 0) break;
        effect = std::move(effects_.front());
        effects_.pop_front();
        spent_.fetch_sub(1);
        if (effect.copy) Landed(*effect.copy);
      }
    }
    // What a copy's name replaced, a copy left open, and the folder of its source, which it
    // may have held last, are closed on a worker; the rest goes here, after the lock: a
    // source is closed, the effect's memory freed.
    platform::File files[2 * kLetGo];
    platform::Folder folders[kLetGo];
    std::size_t n = 0, m = 0;
    for (Effect& effect : gone) {
      if (!effect.copy) continue;
      if (platform::File replaced = effect.copy->TakeReplaced(); replaced.IsOpen())
        files[n++] = std::move(replaced);
      if (platform::File spent = effect.copy->tmp().Spent(); spent.IsOpen())
        files[n++] = std::move(spent);
      folders[m++] = effect.copy->TakeFolder();
    }
    if (n != 0 || m != 0) copies_.Release(files, n, folders, m);
  }
}

void InOrderCommit::Add(Effect& effect, std::size_t active, Wakeup& workers) {
  LetGo();
  bool wake = false;
  {
    // Under the lock from the push to the count, so that the commit, which looks for the
    // next effect under it, never sees one that is taken back.
    std::lock_guard<SpinLock> lock(mutex_);
    effects_.push_back(std::move(effect));
    if (CopyJob* job = effects_.back().copy.get()) {
      // Queued only once its effect owns it: a worker may take it at once. A worker that is
      // sniffing looks at the queue when its run ends; one is woken only for a copy that no
      // such worker will come to.
      try {
        wake = copies_.Add(job, active);
      } catch (...) {
        effect = std::move(effects_.back());
        effects_.pop_back();
        throw;
      }
      inFlight_.fetch_add(1);
      if (job->small()) shortInFlight_.fetch_add(1);
    }
    pending_.fetch_add(1);
  }
  added_.fetch_add(1, std::memory_order_relaxed);
  // The copy's maker first: the commit only writes its line before it waits for it.
  if (wake) workers.One();
}

void InOrderCommit::GoOn() {
  {
    std::lock_guard<SpinLock> lock(mutex_);
    hold_.store(kGoing);
  }
  Pump();
}

void InOrderCommit::Print(const std::string& line, bool failure) {
  out_.Line(line);
  if (failure) Counted(&Progress::failed);
}

void InOrderCommit::Counted(std::atomic<std::uint64_t> Progress::*count, std::uint64_t n) {
  if (progress_) Progress::Add(progress_->*count, n);
}

void InOrderCommit::MakeAlone(Effect& effect, const platform::Folder& folder,
                              std::string_view name) {
  CopyJob& job = *effect.copy;
  // The line comes first, and names the file while it is copied.
  Announce(effect);
  job.Write(folder, name);
  Commit(effect);
}

void InOrderCommit::EndGroup() {
  for (std::size_t i = 0; i < failureCount_; ++i) {
    out_.Line(failures_[i]);
    Counted(&Progress::failed);
    failures_[i] = {};
  }
  failureCount_ = 0;
}

void InOrderCommit::Pump() {
  // The first caller in commits; each later one, while it is at it, only counts itself, and
  // the first looks again before it leaves, so that what a later caller came for is never
  // left behind.
  if (calls_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
  Serve(1);
}

void InOrderCommit::NameIdle() {
  int none = 0;
  if (!calls_.compare_exchange_strong(none, 1, std::memory_order_acq_rel)) return;
  idle_ = true;
  Serve(1);
}

void InOrderCommit::Serve(int calls) {
  for (;;) {
    Advance();
    calls = calls_.fetch_sub(calls, std::memory_order_acq_rel) - calls;
    if (calls == 0) return;
  }
}

void InOrderCommit::Advance() {
  Hold hold = kGoing;
  try {
    while (hold_.load() == kGoing) {
      if (ahead_.load() < pending_.load()) {
        bool waits = false;
        hold = Step(Ahead(ahead_.load()), &waits);
        if (waits || hold != kGoing) break;
      } else {
        // Nothing more came for a while: what is out takes its names now, rather than at the
        // end of its group, so that on a slow tree each copy stands soon after its line. Its
        // failures still wait for the group's end; a copy still under way waits too.
        if (idle_ && ahead_.load() != 0) {
          bool waits = false;
          hold = Made(&waits);
          if (hold == kGoing) hold = NameAhead(ahead_.load() - (waits ? 1 : 0));
        }
        break;
      }
    }
  } catch (const std::bad_alloc&) {
    hold = kAlone;
  }
  idle_ = false;
  if (hold != kGoing) {
    {
      std::lock_guard<SpinLock> lock(mutex_);
      hold_.store(hold);
    }
    committedBell_.One();
  }
}

InOrderCommit::Effect& InOrderCommit::Ahead(std::size_t i) {
  // Elements stay put while the walk adds others, but the deque's index may move.
  std::lock_guard<SpinLock> lock(mutex_);
  return effects_[spent_.load() + i];
}

void InOrderCommit::Spend(std::size_t n, std::size_t announced) {
  if (n == 0) return;
  // They stay for the walk's thread to let go of (LetGo).
  {
    std::lock_guard<SpinLock> lock(mutex_);
    spent_.fetch_add(n);
    pending_.fetch_sub(n);
    ahead_.fetch_sub(announced);
  }
  committedBell_.One();
}

InOrderCommit::Hold InOrderCommit::Made(bool* waits) {
  CopyJob* job = last_;
  if (!job) return kGoing;
  // The next line goes out only once the copy before it is made, so that at any time only
  // the last line out may name a copy not yet made: the copy under way, as in the
  // one-thread run, which a stop abandons. Its maker comes here once it is made.
  if (job->state().load(std::memory_order_acquire) != kDone) {
    *waits = true;
    waitsForCopy_.store(true, std::memory_order_relaxed);
    return kGoing;
  }
  waitsForCopy_.store(false, std::memory_order_relaxed);
  Hold hold = kGoing;
  const Error& err = job->err();
  if (err && platform::StopRequested())
    hold = kStop;  // a stop cut it short: it is the copy under way, and is abandoned
  else if (job->thrown() || RanOut(err) || RanOutOfSpace(err))
    hold = kAlone;  // what the work ahead held may be why
  else if (err)
    hold = kRedo;
  if (hold == kGoing) {
    last_ = nullptr;
    return kGoing;
  }
  // The copies before it are made: they take their names first, as they would have before
  // it was begun alone.
  const Hold named = NameAhead(ahead_.load() - 1);
  return named != kGoing ? named : hold;
}

InOrderCommit::Hold InOrderCommit::Step(Effect& next, bool* waits) {
  try {
    if (const Hold hold = Made(waits); hold != kGoing || *waits) return hold;
    if (platform::StopRequested()) {
      const Hold named = NameAhead(ahead_.load());
      return named != kGoing ? named : kStop;
    }
    if (next.mark != kNoMark) {
      if (const Hold named = NameAhead(ahead_.load()); named != kGoing) return named;
      if (next.mark == kEnd) EndGroup();
      Spend(1, 0);
    } else {
      // Every line before it is out: this one goes out now, while its copy may still be
      // under way, so that a person at a terminal sees which file is being copied.
      if (next.copy)
        Announce(next);
      else
        Print(next.line, next.failure);
      next.announced = true;
      last_ = next.copy.get();
      ahead_.fetch_add(1);
    }
  } catch (const std::bad_alloc&) {
    return kAlone;
  }
  return kGoing;
}

InOrderCommit::Hold InOrderCommit::NameAhead(std::size_t n) {
  if (n == 0) return kGoing;
  // Every line of them reaches the system before any of their copies takes its name. A
  // flush that failed because the output's reader has gone asked for a stop: the copies
  // are abandoned unnamed, as their lines reached no one.
  if (!out_.Flush() && platform::StopRequested()) return kStop;
  for (;;) {
    // As many as the lanes take at once, in turn, found under one hold of the lock.
    std::array<Effect*, kNamedAtOnce> some;
    std::array<CopyJob*, NameLanes::kMost> jobs;
    std::size_t m = 0, copies = 0;
    {
      std::lock_guard<SpinLock> lock(mutex_);
      for (const std::size_t first = spent_.load(); m < n && m < some.size(); ++m) {
        Effect& effect = effects_[first + m];
        if (effect.copy && copies == jobs.size()) break;
        if (effect.copy) jobs[copies++] = effect.copy.get();
        some[m] = &effect;
      }
    }
    if (const Hold hold = NameSome(some.data(), m, jobs.data(), copies); hold != kGoing || m == n)
      return hold;
    n -= m;
  }
}

InOrderCommit::Hold InOrderCommit::NameSome(Effect* const* some, std::size_t n,
                                            CopyJob* const* jobs, std::size_t copies) {
  lanes_.Name(jobs, copies, helpers_);
  // In the walk's order: the copies before the first whose name ran out, or was not tried
  // for that, are committed, and their failures wait for the group's end. That one and every
  // copy after it that has no name are let go, and made again alone; a name given stands.
  std::size_t spent = n;
  for (std::size_t i = 0, c = 0; i < n; ++i) {
    if (!some[i]->copy) continue;
    const NameLanes::Outcome outcome = lanes_.outcome(c);
    CopyJob& job = *jobs[c++];
    const bool named = outcome == NameLanes::Outcome::kNamed;
    if (spent == n && !named && outcome != NameLanes::Outcome::kFailed) spent = i;
    if (spent == n || named) Named(job, job.TakeError());
  }
  Spend(spent, spent);
  return spent == n ? kGoing : kAlone;
}

void InOrderCommit::Announce(Effect& effect) {
  if (effect.announced) return;
  out_.Line(effect.line);
  effect.announced = true;
}

void InOrderCommit::Commit(Effect& effect) {
  CopyJob& job = *effect.copy;
  Announce(effect);  // a copy redone alone was announced before its first try
  Error err = job.TakeError();
  if (!err && !job.thrown()) {
    // The line reaches the system before the copy takes its name, so that the output
    // written so far names every copy that stands, whatever ends the process. A flush that
    // failed because the output's reader has gone asked for a stop: the copy is abandoned
    // unnamed, as its line reached no one.
    if (!out_.Flush() && platform::StopRequested())
      err = Error::Abandoned(job.dst());
    else
      err = namer_.Name(job);
  }
  Named(job, std::move(err));
}

void InOrderCommit::Named(CopyJob& job, Error err) {
  job.Committed();
  if (!err) {
    Counted(&Progress::copied);
    Counted(&Progress::bytes, static_cast<std::uint64_t>(job.written()));
    return;
  }
  failed_ = true;
  // It is told at the end of its group.
  if (failureCount_ == failures_.size()) EndGroup();
  failures_[failureCount_++] = std::move(err);
}

void InOrderCommit::Restart() {
  ahead_.store(0);
  last_ = nullptr;
}

InOrderCommit::Redone InOrderCommit::Redo() {
  // The copy failed on a worker while others were under way, and those may have taken the
  // space or the file handles that it needed. Every later copy is abandoned and its
  // temporary file removed, this one is done again with nothing else running, and the
  // later ones then go back to the workers in their order. Nothing that the one-thread run
  // would have freed by now is held.
  LetGo();
  copies_.CloseReleased();
  std::unique_lock<SpinLock> lock(mutex_);
  copies_.Clear();
  for (std::size_t i = 1; i < effects_.size(); ++i) {
    if (CopyJob* later = effects_[i].copy.get()) later->Undo();
  }
  Effect& effect = effects_.front();
  lock.unlock();
  Restart();
  CopyJob& job = *effect.copy;
  try {
    job.Write();
  } catch (const std::bad_alloc&) {
    return Redone::kRanOut;
  }
  if (RanOut(job.err()) || RanOutOfSpace(job.err())) return Redone::kRanOut;
  Commit(effect);
  lock.lock();
  Landed(job);
  effects_.pop_front();
  pending_.fetch_sub(1);
  if (platform::StopRequested()) {
    // Stopped while it was done again: that was the copy under way, and nothing after it
    // happens. Often the stop is what made it fail on the worker in the first place.
    effects_.clear();
    pending_.store(0);
    inFlight_.store(0);
    shortInFlight_.store(0);
    return Redone::kStopped;
  }
  for (Effect& later : effects_)
    if (later.copy) copies_.Again(later.copy.get());
  return Redone::kCommitted;
}

void InOrderCommit::Abandon() {
  LetGo();
  copies_.CloseReleased();
  Restart();
  std::lock_guard<SpinLock> lock(mutex_);
  copies_.Clear();
  // The copies before the front are named. The lines up to the first copy not named come
  // out, then the failures of its group, then that copy, abandoned as the copy under way
  // is in the one-thread run; nothing after it happens.
  for (; !effects_.empty(); effects_.pop_front()) {
    Effect& head = effects_.front();
    if (head.mark == kEnd) EndGroup();
    if (head.mark != kNoMark) continue;
    // The copy under way may have been announced already; its line is not written twice.
    if (!head.announced) out_.Line(head.line);
    if (head.failure && !head.announced) Counted(&Progress::failed);
    if (head.copy) {
      EndGroup();
      out_.Line(Error::Abandoned(head.copy->dst()));
      failed_ = true;
      Counted(&Progress::failed);
      break;
    }
  }
  EndGroup();
  effects_.clear();
  pending_.store(0);
  inFlight_.store(0);
  shortInFlight_.store(0);
}

void InOrderCommit::TakeAll(std::deque<Effect>* effects) {
  LetGo();
  copies_.CloseReleased();
  effects->swap(effects_);  // swapped, not moved: a deque's move takes memory
  Restart();
  pending_.store(0);
  inFlight_.store(0);
  shortInFlight_.store(0);
  hold_.store(kGoing);
}

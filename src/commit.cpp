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
                             std::size_t copiesInFlight)
    : out_(out), progress_(progress), copies_(copies), copiesInFlight_(copiesInFlight) {}

void InOrderCommit::AwaitRoom(const CopyJob* copy) {
  const auto room = [&] {
    const std::size_t pending = pending_.load();
    return hold_.load() != kGoing || pending == 0 ||
           ((!copy || (inFlight_.load() < copiesInFlight_ &&
                       (!copy->small || shortInFlight_.load() < kCopiesInFlight))) &&
            pending < kEffects);
  };
  for (;;) {
    // Copies committed meanwhile still count against the bound until they are let go of.
    LetGo();
    if (room()) return;
    committedBell_.Wait([&] { return room() || spent_.load() != 0; });
  }
}

void InOrderCommit::AwaitDrained() {
  Await(committedBell_, [this] { return hold_.load() != kGoing || pending_.load() == 0; });
  LetGo();
  // What the walk's thread does next, it may do as the one-thread run does: nothing that
  // run has let go of is held.
  copies_.CloseReleased();
}

void InOrderCommit::Landed(const CopyJob& job) {
  inFlight_.fetch_sub(1);
  if (job.small) shortInFlight_.fetch_sub(1);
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
      if (effect.copy->replaced.IsOpen()) files[n++] = std::move(effect.copy->replaced);
      if (platform::File spent = effect.copy->tmp.Spent(); spent.IsOpen())
        files[n++] = std::move(spent);
      folders[m++] = std::move(effect.copy->srcFolder);
    }
    if (n != 0 || m != 0) copies_.Release(files, n, folders, m);
  }
}

void InOrderCommit::Add(Effect& effect, std::size_t active, Wakeup& workers) {
  LetGo();
  bool wake = false;
  {
    // Under the lock from the push to the count, so that the committer, which looks for the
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
      if (job->small) shortInFlight_.fetch_add(1);
    }
    pending_.fetch_add(1);
  }
  // The copy's maker first: the committer only writes its line before it waits for it.
  if (wake) workers.One();
  commitBell_.One();
}

void InOrderCommit::GoOn() {
  {
    std::lock_guard<SpinLock> lock(mutex_);
    hold_.store(kGoing);
  }
  commitBell_.One();
}

void InOrderCommit::WakeAll() {
  commitBell_.All();
  committedBell_.All();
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
  const CopyResult r = WriteCopy(job.dst, job.src, folder, name, &job.source, &job.tmp);
  job.err = r.err;
  job.written = r.written;
  Commit(effect);
}

void InOrderCommit::Run(const std::atomic<bool>& quit, const std::atomic<std::size_t>& active,
                        const std::atomic<unsigned>& started) {
  Effect* head = nullptr;  // the front, while it is known to be there
  for (;;) {
    if (!head) {
      Await(commitBell_,
            [&] { return quit.load() || (hold_.load() == kGoing && pending_.load() != 0); });
      if (quit.load()) return;
      std::lock_guard<SpinLock> lock(mutex_);
      head = &effects_[spent_.load()];
    }
    const Hold hold = CommitOne(*head, quit, active.load() >= started.load());
    if (hold == kQuit) return;
    {
      std::lock_guard<SpinLock> lock(mutex_);
      // Committed even when told to end meanwhile: the walk's thread goes on from the next.
      if (hold != kGoing) {
        hold_.store(hold);
        head = nullptr;
      } else {
        // It stays for the walk's thread to let go of (LetGo).
        const std::size_t next = spent_.fetch_add(1) + 1;
        pending_.fetch_sub(1);
        // The next, under the same lock, when it is there already.
        head = next < effects_.size() ? &effects_[next] : nullptr;
      }
    }
    committedBell_.One();
    if (quit.load()) return;
  }
}

InOrderCommit::Hold InOrderCommit::CommitOne(Effect& effect, const std::atomic<bool>& quit,
                                             bool busy) {
  if (platform::StopRequested()) return kStop;
  try {
    if (CopyJob* job = effect.copy.get()) {
      // Every earlier effect is committed: the line goes out now, while the copy may still
      // be under way, so that a person at a terminal sees which file is being copied.
      Announce(effect);
      // Made on a worker, or here when none comes to it.
      if (!copies_.Await(job, busy, quit)) return kQuit;  // the workers are going away
      // A stop that cut this copy short: it is the copy under way, and is abandoned.
      if (job->err && platform::StopRequested()) return kStop;
      // Descriptors or memory ran out: what the work ahead held may be why.
      if (job->thrown || RanOut(job->err)) return kAlone;
      if (job->err) return kRedo;
      Commit(effect);
    } else {
      Print(effect.line, effect.failure);
    }
  } catch (const std::bad_alloc&) {
    return kAlone;
  }
  return kGoing;
}

void InOrderCommit::Announce(Effect& effect) {
  if (effect.announced) return;
  out_.Line(effect.line);
  effect.announced = true;
}

void InOrderCommit::Commit(Effect& effect) {
  CopyJob& job = *effect.copy;
  Announce(effect);  // a copy redone alone was announced before its first try
  if (!job.err && !job.thrown) {
    // The line reaches the system before the copy takes its name, so that the output
    // written so far names every copy that stands, whatever ends the process. A flush that
    // failed because the output's reader has gone asked for a stop: the copy is abandoned
    // unnamed, as its line reached no one.
    if (!out_.Flush() && platform::StopRequested())
      job.err = Error::Abandoned(job.dst);
    else
      job.err = job.tmp.Commit(job.dst);
    if (!job.err) {
      Counted(&Progress::copied);
      Counted(&Progress::bytes, static_cast<std::uint64_t>(job.written));
    }
  }
  if (job.err) {
    out_.Line(job.err);
    failed_ = true;
    Counted(&Progress::failed);
  }
  job.committed = true;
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
    if (CopyJob* later = effects_[i].copy.get()) {
      later->Undo();
      later->state.store(kFree, std::memory_order_relaxed);
    }
  }
  Effect& effect = effects_.front();
  lock.unlock();
  CopyJob& job = *effect.copy;
  job.tmp = TempFile();
  job.replaced = platform::File();
  CopyResult r{0, {}};
  try {
    r = WriteCopy(job.dst, job.src, job.srcFolder, job.srcName, &job.source, &job.tmp);
  } catch (const std::bad_alloc&) {
    r.err = Error::System("open", job.dst, platform::kNoMemory);
  }
  if (RanOut(r.err)) return Redone::kRanOut;
  job.err = r.err;
  job.written = r.written;
  job.thrown = false;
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
  std::lock_guard<SpinLock> lock(mutex_);
  copies_.Clear();
  while (!effects_.empty()) {
    Effect& head = effects_.front();
    // The copy under way may have been announced already; its line is not written twice.
    if (!head.announced) out_.Line(head.line);
    if (head.failure) Counted(&Progress::failed);
    if (head.copy) {
      out_.Line(Error::Abandoned(head.copy->dst));
      failed_ = true;
      Counted(&Progress::failed);
      break;
    }
    effects_.pop_front();
  }
  effects_.clear();
  pending_.store(0);
  inFlight_.store(0);
  shortInFlight_.store(0);
}

void InOrderCommit::TakeAll(std::deque<Effect>* effects) {
  LetGo();
  copies_.CloseReleased();
  effects->swap(effects_);  // swapped, not moved: a deque's move takes memory
  pending_.store(0);
  inFlight_.store(0);
  shortInFlight_.store(0);
  hold_.store(kGoing);
}

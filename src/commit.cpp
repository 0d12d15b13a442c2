// The in-order commit: every line, rename and failure in the walk's order, as the
// one-thread run makes them, whatever ran ahead. The walk adds effects at the back; one
// committer thread takes them from the front. A copy's line goes out as soon as every
// earlier effect is committed, while its bytes may still be on their way; the line reaches
// the system before the copy takes its name. What the committer cannot do as the one-thread
// run would, it leaves to the walk's thread and holds: a copy that failed on a worker is
// redone alone, with every later copy abandoned and sent again (RedoAlone); a stop request
// abandons the copy under way and ends every effect after it (Abandon); running out of
// memory ends the run.
#include <algorithm>
#include <new>
#include <utility>

#include "pipeline.h"

using platform::Error;

namespace {

// Waits at `bell` until ready() holds.
template <class Ready>
void Await(Wakeup& bell, Ready ready) {
  while (!ready()) bell.Wait(ready);
}

}  // namespace

bool Pipeline::Enqueue(Effect& effect) {
  // At the bound, wait for the committer rather than take on more. The effect is moved in
  // only once it has its place: a caller whose run has gone alone meanwhile still holds it,
  // and running out of memory leaves no half of it in.
  CopyJob* job = effect.copy.get();
  for (;;) {
    // An earlier effect is to be made again alone: this copy's source is not held open
    // meanwhile, as in the one-thread run it is not open yet.
    if (job && hold_.load() != kGoing) job->source = platform::File();
    Settle();
    if (stopped_ || Alone()) return false;
    Await(committedBell_, [&] {
      const std::size_t pending = pending_.load();
      return hold_.load() != kGoing || pending == 0 ||
             ((!job || inFlight_.load() < kCopiesInFlight) && pending < kEffects);
    });
    if (hold_.load() != kGoing) continue;
    bool wake = false;
    {
      std::lock_guard<SpinLock> lock(commitMutex_);
      if (job) {
        // A worker that is sniffing looks at the queue when its run ends; one is woken only
        // for a copy that no such worker will come to.
        wake = copies_.Add(job, active_.load());
        try {
          effects_.push_back(std::move(effect));
        } catch (...) {
          copies_.DropLast();
          throw;
        }
        inFlight_.fetch_add(1);
      } else {
        effects_.push_back(std::move(effect));
      }
      pending_.fetch_add(1);
    }
    if (wake) wake_.One();
    commitBell_.One();
    return true;
  }
}

void Pipeline::Line(std::string line) { Emit(std::move(line), false); }

void Pipeline::Emit(std::string line, bool failure) {
  if (stopped_) return;
  if (!Alone()) {
    Settle();
    if (stopped_) return;
    // When nothing waits to be committed, the committer leaves the output alone until the
    // next effect is added, which only this thread does.
    if (pending_.load() != 0) {
      Effect effect{std::move(line), nullptr, failure};
      if (Enqueue(effect) || stopped_) return;
      line = std::move(effect.line);
    }
  }
  out_.Line(line);
  if (failure) Counted(&Progress::failed);
}

void Pipeline::Failure(const Error& err) {
  Emit(err.Text(), true);
  failed_ = true;
}

void Pipeline::Counted(std::atomic<std::uint64_t> Progress::*count, std::uint64_t n) {
  if (progress_) Progress::Add(progress_->*count, n);
}

void Pipeline::Copy(std::string src, const platform::Folder& folder, std::string_view name,
                    std::string dst, platform::File source) {
  if (stopped_) return;
  Effect effect{src + " ---> " + dst, std::make_unique<CopyJob>()};
  CopyJob& job = *effect.copy;
  job.src = std::move(src);
  job.dst = std::move(dst);
  job.source = std::move(source);
  if (!Alone() && !quiesced_) {
    job.srcFolder = folder;
    job.srcName.assign(name);
    if (Enqueue(effect) || stopped_) return;
  }
  // Alone: nothing else is under way, so its fate is the one-thread run's.
  CopyAlone(effect, folder, name);
}

void Pipeline::CopyAlone(Effect& effect, const platform::Folder& folder, std::string_view name) {
  CopyJob& job = *effect.copy;
  // The line comes first, and names the file while it is copied.
  Announce(effect);
  const CopyResult r = WriteCopy(job.dst, job.src, folder, name, &job.source, &job.tmp);
  job.err = r.err;
  job.written = r.written;
  Commit(effect);
  if (platform::StopRequested()) stopped_ = true;
}

void Pipeline::Drain() {
  if (Alone()) return;
  for (;;) {
    Settle();
    Await(committedBell_, [this] { return hold_.load() != kGoing || pending_.load() == 0; });
    if (hold_.load() == kGoing) return;
  }
}

void Pipeline::Committer() {
  Effect* head = nullptr;  // the front, while it is known to be there
  for (;;) {
    if (!head) {
      Await(commitBell_,
            [this] { return quit_.load() || (hold_.load() == kGoing && pending_.load() != 0); });
      if (quit_.load()) return;
      std::lock_guard<SpinLock> lock(commitMutex_);
      head = &effects_.front();
    }
    const Hold hold = CommitOne(*head);
    if (hold == kQuit) return;
    // What it held (its line, its copy's names and folder) goes after the lock, which the
    // walk's thread is waiting to take meanwhile.
    Effect done;
    {
      std::lock_guard<SpinLock> lock(commitMutex_);
      // Committed even when told to end meanwhile: the walk's thread goes on from the next.
      if (hold != kGoing) {
        hold_.store(hold);
        head = nullptr;
      } else {
        if (head->copy) inFlight_.fetch_sub(1);
        done = std::move(*head);
        effects_.pop_front();
        pending_.fetch_sub(1);
        // The next, under the same lock, when it is there already.
        head = effects_.empty() ? nullptr : &effects_.front();
      }
    }
    committedBell_.One();
    if (quit_.load()) return;
  }
}

Pipeline::Hold Pipeline::CommitOne(Effect& effect) {
  if (platform::StopRequested()) return kStop;
  try {
    if (CopyJob* job = effect.copy.get()) {
      // Every earlier effect is committed: the line goes out now, while the copy may still
      // be under way, so that a person at a terminal sees which file is being copied.
      Announce(effect);
      // Made on a worker, or here when none comes to it.
      if (!copies_.Await(job, active_.load() >= started_.load(), quit_))
        return kQuit;  // the workers are going away
      // A stop that cut this copy short: it is the copy under way, and is abandoned.
      if (job->err && platform::StopRequested()) return kStop;
      // Descriptors or memory ran out: what the work ahead held may be why.
      if (job->thrown || RanOut(job->err)) return kAlone;
      if (job->err) return kRedo;
      Commit(effect);
    } else {
      out_.Line(effect.line);
      if (effect.failure) Counted(&Progress::failed);
    }
  } catch (const std::bad_alloc&) {
    return kAlone;
  }
  return kGoing;
}

void Pipeline::Announce(Effect& effect) {
  if (effect.announced) return;
  out_.Line(effect.line);
  effect.announced = true;
}

void Pipeline::Commit(Effect& effect) {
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

void Pipeline::Settle() {
  // The committer holds at an effect it cannot commit as the one-thread run would, and
  // waits, touching nothing, until this thread has dealt with it.
  const int hold = hold_.load();
  if (hold == kGoing) return;
  if (hold == kAlone) {
    GoAlone();
    return;
  }
  if (hold == kRedo) RedoAlone();
  if (hold == kStop) Abandon();
  {
    std::lock_guard<SpinLock> lock(commitMutex_);
    hold_.store(kGoing);
  }
  commitBell_.One();
}

void Pipeline::RedoAlone() {
  // A copy failed on a worker while others were under way, and those may have taken the
  // space or the file handles that it needed. Every later copy is abandoned and its
  // temporary file removed, this one is done again with nothing else running, and the
  // later ones then go back to the workers in their order.
  Pause();
  std::unique_lock<SpinLock> lock(commitMutex_);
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
  CopyResult r{0, {}};
  try {
    r = WriteCopy(job.dst, job.src, job.srcFolder, job.srcName, &job.source, &job.tmp);
  } catch (const std::bad_alloc&) {
    r.err = Error::System("open", job.dst, platform::kNoMemory);
  }
  if (RanOut(r.err)) {
    // Alone, and still short: nothing held ahead may be kept.
    GoAlone();
    return;
  }
  job.err = r.err;
  job.written = r.written;
  job.thrown = false;
  Commit(effect);
  lock.lock();
  effects_.pop_front();
  pending_.fetch_sub(1);
  inFlight_.fetch_sub(1);
  if (platform::StopRequested()) {
    // Stopped while it was done again: that was the copy under way, and nothing after it
    // happens. Often the stop is what made it fail on the worker in the first place.
    effects_.clear();
    pending_.store(0);
    inFlight_.store(0);
    stopped_ = true;
    return;
  }
  for (Effect& later : effects_)
    if (later.copy) copies_.Again(later.copy.get());
  lock.unlock();
  if (!quiesced_) {
    paused_.store(false);
    wake_.One();
  }
}

void Pipeline::Abandon() {
  // A stop request: the first copy not yet committed is reported as abandoned, as the copy
  // under way is in the one-thread run, and nothing after it happens.
  Pause();
  std::lock_guard<SpinLock> lock(commitMutex_);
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
  stopped_ = true;
}

#include "pipeline.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

using platform::Error;

SniffResult SniffFile(const std::string& src, const platform::Folder& folder,
                      std::string_view name) {
  SniffResult r;
  platform::File file;
  if (platform::Code c = platform::OpenRead(folder, name, &file)) {
    r.err = Error::System("open", src, c);
    return r;
  }
  if (platform::Code c = platform::FileSize(file, &r.size, &r.regular)) {
    r.err = Error::System("fstat", src, c);
    return r;
  }
  // A FIFO, socket or device reached through a link has nothing to sniff.
  if (!r.regular || r.size < static_cast<std::int64_t>(kHeaderSize)) return r;
  // One read. Whatever it does not fill stays zero, and the rules are tried on that; but a
  // read that fails (a bad sector, a locked range) leaves nothing to decide on, and passing
  // the file over in silence would hide it.
  std::size_t got = 0;
  if (platform::Code c = platform::ReadHead(file, r.header, sizeof r.header, &got))
    r.err = Error::System("read", src, c);
  // Opening it again for the copy would cost two more calls for every file copied.
  else if (Classify(r.header, r.size))
    r.file = std::move(file);
  return r;
}

Pipeline::Pipeline(Output& out, std::vector<platform::FileId> outputFolders,
                   const ReadAhead& ahead, Progress* progress)
    : out_(out), progress_(progress), plan_(std::move(outputFolders)),
      byPlace_(ahead.byPlace), copyStreams_(ahead.copyStreams), planned_(ahead.workers) {
  const unsigned workers = ahead.workers;
  if (workers == 0) return;
  // A thread that cannot be started (a limit on processes or on memory) means fewer
  // workers, down to none: the one-thread run, which has no committer either.
  try {
    committer_ = std::thread(&Pipeline::Committer, this);
  } catch (const std::exception&) {
    return;
  }
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back(&Pipeline::Work, this);
    } catch (const std::exception&) {
      break;
    }
  }
}

Pipeline::~Pipeline() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    queue_.clear();
  }
  wake_.All();
  commit_.notify_all();
  done_.notify_all();
  for (std::thread& t : threads_) t.join();
  if (committer_.joinable()) committer_.join();
  // Copies not committed go with their effects, and their temporary files with them.
}

void Pipeline::WakeOne() { wake_.One(mutex_); }

void Pipeline::Work() {
  for (;;) {
    CopyJob* job = nullptr;
    bool moreCopies;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      auto ready = [this] {
        return quit_ || (!paused_ && (CanStream() || claim_.load() < published_.load()));
      };
      wake_.Wait(lock, ready);
      if (quit_) return;
      if (CanStream()) {
        job = queue_.front();
        queue_.pop_front();
        job->state.store(kTaken, std::memory_order_relaxed);
        ++streaming_;
      }
      ++active_;
      moreCopies = CanStream();
    }
    std::uint64_t first = 0;
    const std::uint64_t run = job ? 0 : ClaimRun(&first);
    // One producer wakes one worker; a worker that leaves work behind after taking its own
    // wakes the next, so a batch wakes as many workers as it keeps busy, and no more.
    if (moreCopies || claim_.load() < published_.load()) WakeOne();
    if (job) RunCopy(job);
    for (std::uint64_t i = 0; i < run && !paused_; ++i) {
      const std::uint64_t c = (first + i) % kLookahead;
      // A worker late to its claim may read an order already made for a later batch: it
      // then sniffs whichever slot that names, if that slot is still free, which is as good.
      SniffSlot(ring_[byPlace_ ? order_[c].load(std::memory_order_relaxed) : c]);
    }
    if (job) {
      // A copy that waited for this stream to come free is taken on this worker's next turn.
      std::lock_guard<std::mutex> lock(mutex_);
      --streaming_;
    }
    // Paired with Pause, as WakeOne is with the wait: the last worker out either sees the
    // pause and wakes it under the lock, or Pause sees no worker active. A worker that only
    // sniffed takes no lock here.
    if (active_.fetch_sub(1) == 1 && paused_.load()) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      idle_.notify_all();
    }
  }
}

bool Pipeline::CanStream() const { return !queue_.empty() && streaming_ < copyStreams_; }

std::uint64_t Pipeline::ClaimRun(std::uint64_t* first) {
  // A run is this worker's share of what is waiting, so that one batch spreads over the
  // workers, and short, so that a copy waiting in the queue is taken soon.
  constexpr std::uint64_t kRun = 16;
  const std::uint64_t workers = std::max(1u, planned_);
  std::uint64_t c = claim_.load();
  for (;;) {
    const std::uint64_t p = published_.load(std::memory_order_acquire);
    if (c >= p) return 0;
    const std::uint64_t n = std::min(p - c, std::clamp<std::uint64_t>((p - c) / workers, kRun / 2, kRun));
    if (claim_.compare_exchange_weak(c, c + n)) {
      *first = c;
      return n;
    }
  }
}

void Pipeline::SniffSlot(Slot& slot) {
  int expected = kFree;
  // The main thread may have taken it first, or filled the slot anew since: whoever moves
  // it from free to taken sniffs what it holds then.
  if (!slot.state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) return;
  try {
    // Its failure is never shown: the main thread examines the file again.
    slot.result = SniffFile(slot.name, slot.folder, slot.name);
  } catch (const std::exception&) {
    slot.result.err = Error::System("open", slot.name, 0);  // redone by the main thread
  }
  MarkDone(slot.state);
}

void Pipeline::RunCopy(CopyJob* job) {
  try {
    const CopyResult r =
        WriteCopy(job->dst, job->src, job->srcFolder, job->srcName, &job->source, &job->tmp);
    job->err = r.err;
    job->written = r.written;
  } catch (const std::exception&) {
    // Out of memory on a worker: the main thread does it again, alone.
    job->tmp = TempFile();
    job->thrown = true;
  }
  MarkDone(job->state);
}

void Pipeline::MarkDone(std::atomic<int>& state) {
  // Paired with AwaitDone: either the waiting thread sees the state, or this sees it waiting.
  state.store(kDone);
  if (awaiting_.load() == 0) return;
  { std::lock_guard<std::mutex> lock(mutex_); }
  done_.notify_all();
}

bool Pipeline::AwaitDone(const std::atomic<int>& state) {
  // Not std::atomic::wait: where there is no futex (MinGW's libstdc++ 12), that checks the
  // value outside the lock it waits under, so a notification in between is lost for good.
  if (state.load() == kDone) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  awaiting_.fetch_add(1);
  done_.wait(lock, [&] { return state.load() == kDone || quit_; });
  awaiting_.fetch_sub(1);
  return state.load() == kDone;
}

void Pipeline::Pause() {
  paused_ = true;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return active_.load() == 0; });
  }
  // What follows is done as the one-thread run does it, with no more files open than it
  // has: the files sniffed ahead are closed, and their copies open them again.
  for (std::uint64_t i = consumed_; i < published_.load(std::memory_order_relaxed); ++i) {
    Slot& slot = ring_[i % kLookahead];
    if (slot.state.load() == kDone) slot.result.file.Close();
  }
}

bool Pipeline::ListedAhead(const platform::Folder& parent, std::string_view name,
                           platform::Folder* folder, std::shared_ptr<Listing>* listing) {
  if (threads_.empty()) return false;  // the one-thread run reads nothing ahead
  return plan_.Take(parent, name, folder, listing);
}

bool Pipeline::BeforeListing(const platform::Folder& folder) {
  if (threads_.empty()) return false;
  if (!plan_.IsOutputFolder(folder)) return true;
  // An output folder lists what has been renamed into it: every copy announced before it
  // is committed first, and its entries are examined at their turn.
  Drain();
  return false;
}

void Pipeline::Listed(const platform::Folder& parent, std::string_view name,
                      const platform::Folder& folder, const std::shared_ptr<Listing>& listing,
                      bool ahead) {
  if (!threads_.empty()) plan_.Listed(parent, name, folder, listing, ahead);
}

void Pipeline::TopUp() {
  const std::uint64_t inRing = published_.load(std::memory_order_relaxed) - consumed_;
  // Fill in batches, so that workers are woken once for many files.
  if (inRing > 0 && inRing > kLookahead / 2) return;
  std::uint64_t p = published_.load(std::memory_order_relaxed);
  const std::uint64_t before = p;
  for (; p - consumed_ < kLookahead; ++p) {
    Slot& slot = ring_[p % kLookahead];
    if (!plan_.Next(&slot.folder, &slot.name, &slot.place)) break;
    slot.result = SniffResult();
    // Released, for a worker late to an older claim that comes to this slot before the
    // batch is published.
    slot.state.store(kFree, std::memory_order_release);
  }
  if (p == before) return;
  if (byPlace_) {
    // A disk that pays for seeks is asked for the batch in the order of the files' places
    // (inode numbers follow them on most file systems, and the listing gave them for free);
    // the walk still takes the results in its own order.
    std::array<std::uint16_t, kLookahead> batch;
    const std::size_t n = static_cast<std::size_t>(p - before);
    for (std::size_t k = 0; k < n; ++k) batch[k] = static_cast<std::uint16_t>((before + k) % kLookahead);
    std::sort(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(n),
              [this](std::uint16_t a, std::uint16_t b) { return ring_[a].place < ring_[b].place; });
    for (std::size_t k = 0; k < n; ++k)
      order_[(before + k) % kLookahead].store(batch[k], std::memory_order_relaxed);
  }
  // The whole batch at once, so that no worker claims a slot of it before its order is set.
  published_.store(p, std::memory_order_release);
  WakeOne();
}

SniffResult* Pipeline::Sniffed(const platform::Folder& folder, std::string_view name) {
  if (threads_.empty()) return nullptr;
  TopUp();
  if (consumed_ == published_.load(std::memory_order_relaxed)) return nullptr;
  Slot& slot = ring_[consumed_ % kLookahead];
  // An entry that was not put in the ring (its kind was not in the listing, or it lies in
  // an output folder) has no slot.
  if (!(slot.folder == folder) || slot.name != name) return nullptr;
  int state = kFree;
  if (slot.state.compare_exchange_strong(state, kTaken, std::memory_order_acq_rel))
    slot.result = SniffFile(slot.name, folder, name);  // no worker had come to it yet
  else
    AwaitDone(slot.state);
  own_ = std::move(slot.result);
  slot.folder = platform::Folder();
  slot.state.store(kEmpty, std::memory_order_relaxed);
  ++consumed_;
  return &own_;
}

bool Pipeline::StopAhead() {
  if (threads_.empty()) return false;
  const bool running = !quiesced_;
  Quiesce();  // until the next entry's examination ends
  // The walk may be about to let go of its folders, for want of descriptors: nothing here
  // keeps one open. What was sniffed ahead is dropped, and the plan starts again at the
  // next folder that the walk lists.
  for (; consumed_ < published_.load(std::memory_order_relaxed); ++consumed_) {
    Slot& slot = ring_[consumed_ % kLookahead];
    slot.result = SniffResult();
    slot.folder = platform::Folder();
    slot.state.store(kEmpty, std::memory_order_relaxed);
  }
  claim_.store(consumed_);
  plan_.Reset();
  return running;
}

void Pipeline::Quiesce() {
  if (quiesced_) return;
  Drain();
  if (!threads_.empty()) Pause();
  quiesced_ = true;
}

void Pipeline::Resume() {
  if (!quiesced_) return;
  quiesced_ = false;
  paused_ = false;
  if (!threads_.empty()) WakeOne();
}

void Pipeline::Push(Effect effect) {
  // At the bound, wait for the committer rather than take on more.
  CopyJob* job = effect.copy.get();
  for (;;) {
    Settle();
    if (stopped_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    committed_.wait(lock, [&] {
      return hold_.load() != kGoing || effects_.empty() ||
             ((!job || copies_ < kCopiesInFlight) && effects_.size() < kEffects);
    });
    if (hold_.load() != kGoing) continue;
    const bool wasEmpty = effects_.empty();
    effects_.push_back(std::move(effect));
    bool wake = false;
    if (job) {
      ++copies_;
      queue_.push_back(job);
      // A worker that is sniffing looks at the queue when its run ends; one is woken only
      // for a copy that no such worker will come to.
      // (A copy that the committer makes is a stream with no worker behind it.)
      const std::size_t active = active_.load();
      wake = queue_.size() > (active > streaming_ ? active - streaming_ : 0);
    }
    lock.unlock();
    if (wake) WakeOne();
    if (wasEmpty) commit_.notify_one();
    return;
  }
}

void Pipeline::Line(std::string line) { Emit(std::move(line), false); }

void Pipeline::Emit(std::string line, bool failure) {
  if (stopped_) return;
  if (!committer_.joinable()) {
    out_.Line(line);
    if (failure) Counted(&Progress::failed);
    return;
  }
  Settle();
  if (stopped_) return;
  bool direct;
  {
    // When nothing waits to be committed, the committer leaves the output alone until the
    // next effect is added, which only this thread does.
    std::lock_guard<std::mutex> lock(mutex_);
    direct = effects_.empty();
  }
  if (direct) {
    out_.Line(line);
    if (failure) Counted(&Progress::failed);
  } else {
    Push({std::move(line), nullptr, failure});
  }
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
  if (threads_.empty() || quiesced_) {
    // Alone: nothing else is under way, so its fate is the one-thread run's. The line comes
    // first, and names the file while it is copied.
    Announce(effect);
    const CopyResult r = WriteCopy(job.dst, job.src, folder, name, &source, &job.tmp);
    job.err = r.err;
    job.written = r.written;
    Commit(effect);
    if (platform::StopRequested()) stopped_ = true;
    return;
  }
  job.srcFolder = folder;
  job.srcName.assign(name);
  job.source = std::move(source);
  Push(std::move(effect));
}

void Pipeline::Drain() {
  if (!committer_.joinable()) return;
  for (;;) {
    Settle();
    std::unique_lock<std::mutex> lock(mutex_);
    committed_.wait(lock, [this] { return hold_.load() != kGoing || effects_.empty(); });
    if (hold_.load() == kGoing) return;
  }
}

void Pipeline::Committer() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    commit_.wait(lock, [this] { return quit_ || (hold_.load() == kGoing && !effects_.empty()); });
    if (quit_) return;
    Effect& head = effects_.front();
    lock.unlock();
    const Hold hold = CommitOne(head);
    lock.lock();
    if (quit_) return;
    if (hold != kGoing) {
      hold_.store(hold);
    } else {
      if (head.copy) --copies_;
      effects_.pop_front();
    }
    committed_.notify_all();
  }
}

Pipeline::Hold Pipeline::CommitOne(Effect& effect) {
  if (platform::StopRequested()) return kStop;
  try {
    if (CopyJob* job = effect.copy.get()) {
      // Every earlier effect is committed: the line goes out now, while the copy may still
      // be under way, so that a person at a terminal sees which file is being copied.
      Announce(effect);
      TakeOver(job);
      if (!AwaitDone(job->state)) return kGoing;  // the pipeline is going away
      // A stop that cut this copy short: it is the copy under way, and is abandoned.
      if (job->err && platform::StopRequested()) return kStop;
      if (job->err || job->thrown) return kRedo;
      Commit(effect);
    } else {
      out_.Line(effect.line);
      if (effect.failure) Counted(&Progress::failed);
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kGoing;
}

void Pipeline::TakeOver(CopyJob* job) {
  // The copy that is next to be committed and that no worker has taken yet is made here
  // rather than waited for: no hand-over, no wake-up, and the workers go on sniffing.
  if (job->state.load() != kFree) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job->state.load() != kFree || streaming_ >= copyStreams_) return;
    const auto queued = std::find(queue_.begin(), queue_.end(), job);
    if (queued == queue_.end()) return;
    queue_.erase(queued);
    job->state.store(kTaken, std::memory_order_relaxed);
    ++streaming_;
  }
  RunCopy(job);
  std::lock_guard<std::mutex> lock(mutex_);
  --streaming_;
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
}

void Pipeline::Settle() {
  // The committer holds at an effect it cannot commit as the one-thread run would, and
  // waits, touching nothing, until this thread has dealt with it.
  const int hold = hold_.load();
  if (hold == kGoing) return;
  if (hold == kOutOfMemory) throw std::bad_alloc();
  if (hold == kRedo) RedoAlone();
  if (hold == kStop) Abandon();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_.store(kGoing);
  }
  commit_.notify_one();
}

void Pipeline::RedoAlone() {
  // A copy failed on a worker while others were under way, and those may have taken the
  // space or the file handles that it needed. Every later copy is abandoned and its
  // temporary file removed, this one is done again with nothing else running, and the
  // later ones then go back to the workers in their order.
  Pause();
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.clear();
  for (std::size_t i = 1; i < effects_.size(); ++i) {
    if (CopyJob* later = effects_[i].copy.get()) {
      later->tmp = TempFile();
      later->source = platform::File();
      later->err = {};
      later->thrown = false;
      later->state.store(kFree, std::memory_order_relaxed);
    }
  }
  Effect effect = std::move(effects_.front());
  effects_.pop_front();
  --copies_;
  lock.unlock();
  CopyJob& job = *effect.copy;
  job.tmp = TempFile();
  const CopyResult r =
      WriteCopy(job.dst, job.src, job.srcFolder, job.srcName, &job.source, &job.tmp);
  job.err = r.err;
  job.written = r.written;
  job.thrown = false;
  Commit(effect);
  lock.lock();
  if (platform::StopRequested()) {
    // Stopped while it was done again: that was the copy under way, and nothing after it
    // happens. Often the stop is what made it fail on the worker in the first place.
    effects_.clear();
    copies_ = 0;
    stopped_ = true;
    return;
  }
  for (Effect& later : effects_)
    if (later.copy) queue_.push_back(later.copy.get());
  lock.unlock();
  if (!quiesced_) {
    paused_ = false;
    WakeOne();
  }
}

void Pipeline::Abandon() {
  // A stop request: the first copy not yet committed is reported as abandoned, as the copy
  // under way is in the one-thread run, and nothing after it happens.
  Pause();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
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
  copies_ = 0;
  stopped_ = true;
}

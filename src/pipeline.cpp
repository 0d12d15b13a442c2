#include "pipeline.h"

#include <algorithm>
#include <exception>
#include <new>
#include <utility>

using platform::Error;

unsigned WorkerCount(unsigned cpus, platform::Seek seek) {
  // On a rotational disk, reads in parallel make the head seek between them.
  if (seek == platform::Seek::kPenalty || cpus <= 1) return 0;
  return cpus;
}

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

Pipeline::Pipeline(Output& out, std::vector<platform::FileId> outputFolders, unsigned workers)
    : out_(out), outputFolders_(std::move(outputFolders)) {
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
  wake_.notify_all();
  commit_.notify_all();
  done_.notify_all();
  for (std::thread& t : threads_) t.join();
  if (committer_.joinable()) committer_.join();
  // Copies not committed go with their effects, and their temporary files with them.
}

void Pipeline::Notify() {
  // Taking the lock orders this after a worker's look at the work and before its wait, so
  // no wake-up is lost.
  { std::lock_guard<std::mutex> lock(mutex_); }
  wake_.notify_all();
}

void Pipeline::Work() {
  for (;;) {
    CopyJob* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] {
        return quit_ || (!paused_ && (!queue_.empty() || claim_.load() < published_.load()));
      });
      if (quit_) return;
      if (!queue_.empty()) {
        job = queue_.front();
        queue_.pop_front();
        job->state.store(kTaken, std::memory_order_relaxed);
      }
      ++active_;
    }
    if (job) {
      RunCopy(job);
    } else {
      // Sniffs, a few at a time, so that a copy waiting in the queue is taken soon.
      for (int i = 0; i < 16 && !paused_ && ClaimSniff(); ++i) {
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--active_ == 0) idle_.notify_all();
  }
}

bool Pipeline::ClaimSniff() {
  std::uint64_t c = claim_.load();
  while (c < published_.load(std::memory_order_acquire)) {
    if (!claim_.compare_exchange_weak(c, c + 1)) continue;
    Slot& slot = ring_[c % kLookahead];
    int expected = kFree;
    // The main thread may have taken it first, or filled the slot anew since: whoever
    // moves it from free to taken sniffs what it holds then.
    if (slot.state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel)) {
      try {
        // Its failure is never shown: the main thread examines the file again.
        slot.result = SniffFile(slot.name, slot.folder, slot.name);
      } catch (const std::exception&) {
        slot.result.err = Error::System("open", slot.name, 0);  // redone by the main thread
      }
      MarkDone(slot.state);
    }
    return true;
  }
  return false;
}

void Pipeline::RunCopy(CopyJob* job) {
  try {
    job->err =
        WriteCopy(job->dst, job->src, job->srcFolder, job->srcName, &job->source, &job->tmp).err;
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
    idle_.wait(lock, [this] { return active_ == 0; });
  }
  // What follows is done as the one-thread run does it, with no more files open than it
  // has: the files sniffed ahead are closed, and their copies open them again.
  for (std::uint64_t i = consumed_; i < published_.load(std::memory_order_relaxed); ++i) {
    Slot& slot = ring_[i % kLookahead];
    if (slot.state.load() == kDone) slot.result.file.Close();
  }
}

bool Pipeline::BeforeListing(const platform::Folder& folder) {
  if (threads_.empty()) return false;  // the one-thread run looks at nothing ahead
  platform::FileId id;
  if (platform::FolderId(folder, &id) != 0) return false;
  if (std::find(outputFolders_.begin(), outputFolders_.end(), id) == outputFolders_.end())
    return true;
  // An output folder lists what has been renamed into it: every copy announced before it
  // is committed first, and its entries are examined at their turn.
  Drain();
  return false;
}

void Pipeline::Ahead(const platform::Folder& folder, const Listing* listing, std::size_t from) {
  plan_ = listing;
  planNext_ = from;
  // Held only while something is sniffed ahead in it, so that the one-thread run holds no
  // folder beyond the walk's own.
  planFolder_ = listing ? folder : platform::Folder();
}

void Pipeline::TopUp() {
  const std::uint64_t inRing = published_.load(std::memory_order_relaxed) - consumed_;
  // Fill in batches, so that workers are woken once for many files.
  if (!plan_ || (inRing > 0 && inRing > kLookahead / 2)) return;
  std::uint64_t p = published_.load(std::memory_order_relaxed);
  const std::uint64_t before = p;
  while (p - consumed_ < kLookahead && planNext_ < plan_->entries.size()) {
    const Listing::Entry& entry = plan_->entries[planNext_];
    if (entry.kind == platform::Kind::kDirectory) break;  // its subtree comes first
    ++planNext_;
    if (entry.kind != platform::Kind::kRegular) continue;  // examined at its turn
    Slot& slot = ring_[p % kLookahead];
    slot.folder = planFolder_;
    slot.name.assign(plan_->Name(entry));
    slot.result = SniffResult();
    slot.state.store(kFree, std::memory_order_release);
    published_.store(++p, std::memory_order_release);
  }
  if (p != before) Notify();
}

SniffResult* Pipeline::Sniffed(const platform::Folder& folder, std::string_view name) {
  if (threads_.empty()) return nullptr;
  TopUp();
  if (consumed_ == published_.load(std::memory_order_relaxed)) return nullptr;
  Slot& slot = ring_[consumed_ % kLookahead];
  // An entry that was not put in the ring (its kind was not in the listing) has no slot.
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
  // The walk may be about to let go of its folders, for want of descriptors: nothing here
  // keeps one open. The plan is made again when the walk goes on.
  plan_ = nullptr;
  planFolder_ = platform::Folder();
  if (threads_.empty() || quiesced_) return false;
  Quiesce();  // until the next entry's examination ends
  return true;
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
  if (!threads_.empty()) Notify();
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
    if (job) {
      ++copies_;
      queue_.push_back(job);
    }
    lock.unlock();
    if (job) wake_.notify_one();
    if (wasEmpty) commit_.notify_one();
    return;
  }
}

void Pipeline::Line(std::string line) {
  if (stopped_) return;
  if (!committer_.joinable()) {
    out_.Line(line);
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
  if (direct)
    out_.Line(line);
  else
    Push({std::move(line), nullptr});
}

void Pipeline::Failure(const Error& err) {
  Line(err.Text());
  failed_ = true;
}

void Pipeline::Copy(std::string src, const platform::Folder& folder, std::string_view name,
                    std::string dst, platform::File source) {
  if (stopped_) return;
  Effect effect{src + " ---> " + dst, std::make_unique<CopyJob>()};
  CopyJob& job = *effect.copy;
  job.src = std::move(src);
  job.dst = std::move(dst);
  if (threads_.empty() || quiesced_) {
    // Alone: nothing else is under way, so its fate is the one-thread run's.
    job.err = WriteCopy(job.dst, job.src, folder, name, &source, &job.tmp).err;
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
      if (!AwaitDone(job->state)) return kGoing;  // the pipeline is going away
      if (job->err || job->thrown) return kRedo;
      Commit(effect);
    } else {
      out_.Line(effect.line);
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return kGoing;
}

void Pipeline::Commit(Effect& effect) {
  CopyJob& job = *effect.copy;
  out_.Line(effect.line);
  if (!job.err && !job.thrown) {
    // The line reaches the system before the copy takes its name, so that the output
    // written so far names every copy that stands, whatever ends the process.
    out_.Flush();
    job.err = job.tmp.Commit(job.dst);
  }
  if (job.err) {
    out_.Line(job.err);
    failed_ = true;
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
  job.err = WriteCopy(job.dst, job.src, job.srcFolder, job.srcName, &job.source, &job.tmp).err;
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
    Notify();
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
    out_.Line(head.line);
    if (head.copy) {
      out_.Line(Error::Abandoned(head.copy->dst));
      failed_ = true;
      break;
    }
    effects_.pop_front();
  }
  effects_.clear();
  copies_ = 0;
  stopped_ = true;
}

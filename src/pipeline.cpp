// The work ahead of the walk: the workers, the ring of sniffs that the plan fills in the
// walk's order, and the queue of copies; and the quiescing that lets the walk's thread do
// something alone, as the one-thread run does.
#include "pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>
#include <utility>

using platform::Error;

namespace {

CopyStreams::Time Now() {
  return std::chrono::duration_cast<CopyStreams::Time>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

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
      byPlace_(ahead.byPlace), streams_(ahead.measureStreams, ahead.copyStreams),
      planned_(ahead.workers) {
  const unsigned workers = ahead.workers;
  if (workers == 0) return;
  // A thread that cannot be started (a limit on processes or on memory) means fewer
  // workers, down to none: the one-thread run, which has no committer either.
  const auto start = [](void (*run)(void*), void* self, platform::Thread* thread) {
    return platform::StartThread(kThreadStack, run, self, thread) == 0;
  };
  if (!start([](void* self) { static_cast<Pipeline*>(self)->Committer(); }, this, &committer_))
    return;
  try {
    threads_.reserve(workers);
  } catch (const std::bad_alloc&) {
    EndThreads();  // no memory for the workers: the one-thread run
    return;
  }
  for (unsigned i = 0; i < workers; ++i) {
    platform::Thread worker;
    if (!start([](void* self) { static_cast<Pipeline*>(self)->Work(); }, this, &worker)) break;
    threads_.push_back(std::move(worker));
  }
  if (threads_.empty()) EndThreads();  // no worker: no committer either
  started_.store(static_cast<unsigned>(threads_.size()));
}

Pipeline::~Pipeline() {
  EndThreads();
  // Copies not committed go with their effects, and their temporary files with them.
}

void Pipeline::EndThreads() {
  quit_.store(true);
  started_.store(0);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queue_.clear();
    copyReady_.store(false);
  }
  done_.notify_all();
  wake_.All();
  commitBell_.All();
  committedBell_.All();
  threads_.clear();  // each joined as it goes
  committer_.Join();
}

void Pipeline::GoAlone() {
  if (Alone()) return;
  EndThreads();
  // Everything held ahead goes: the files sniffed ahead, the folders that the ring and the
  // plan hold open, and the copies under way with their temporary files.
  // Their memory goes back too, so that what the run holds from here is what the one-thread
  // run holds.
  for (Slot& slot : ring_) {
    slot.result = SniffResult();
    slot.folder = platform::Folder();
    std::string().swap(slot.name);
    slot.state.store(kEmpty, std::memory_order_relaxed);
  }
  published_.store(consumed_);
  claim_.store(consumed_);
  plan_.Reset();
  std::deque<CopyJob*>().swap(queue_);
  std::vector<platform::Thread>().swap(threads_);
  std::deque<Effect> effects;  // swapped, not moved: a deque's move takes memory
  effects.swap(effects_);
  pending_.store(0);
  copies_.store(0);
  hold_.store(kGoing);
  for (Effect& effect : effects) {
    if (CopyJob* job = effect.copy.get(); job && !job->committed) {
      job->tmp = TempFile();
      job->source = platform::File();
      job->err = {};
      job->thrown = false;
    }
  }
  platform::ReleaseFreeMemory();
  // Then, from the first effect not yet committed, what the one-thread run does. Each effect
  // lets go of what it holds (its folder) once it is made.
  for (; !effects.empty() && !stopped_; effects.pop_front()) {
    Effect& effect = effects.front();
    if (!effect.copy) {
      out_.Line(effect.line);
      if (effect.failure) Counted(&Progress::failed);
    } else if (!effect.copy->committed) {
      const platform::Folder folder = std::move(effect.copy->srcFolder);
      CopyAlone(effect, folder, effect.copy->srcName);
    }
  }
}

void Pipeline::Work() {
  const auto ready = [this] {
    return quit_.load(std::memory_order_relaxed) ||
           (!paused_.load(std::memory_order_relaxed) &&
            (plan_.HasListing() || copyReady_.load(std::memory_order_relaxed) ||
             claim_.load(std::memory_order_relaxed) <
                 published_.load(std::memory_order_relaxed)));
  };
  for (;;) {
    wake_.Wait(ready);
    if (quit_.load()) return;
    // Counted before it looks at the pause, as Pause sets the pause before it looks at the
    // count: either this worker sees the pause, or Pause waits for it.
    active_.fetch_add(1);
    if (!paused_.load()) Turn();
    if (active_.fetch_sub(1) == 1 && paused_.load()) {
      { std::lock_guard<std::mutex> lock(queueMutex_); }
      idle_.notify_all();
    }
  }
}

void Pipeline::Turn() {
  // A folder to list comes first: the plan names no file in it, and no worker sniffs one,
  // until it is listed.
  if (plan_.HasListing() && plan_.ListOne()) {
    if (plan_.HasListing() || copyReady_.load() || claim_.load() < published_.load())
      wake_.One();
    return;
  }
  CopyJob* job = nullptr;
  bool moreCopies = false;
  if (copyReady_.load()) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (CanStream()) {
      job = queue_.front();
      queue_.pop_front();
      job->state.store(kTaken);
      ++streaming_;
      if (awaiting_ > 0) done_.notify_all();
    }
    CopyReadyNow();
    moreCopies = copyReady_.load(std::memory_order_relaxed);
  }
  // A worker that sniffs looks at the copies only between its runs, so the copies wait
  // less than a run's sniffs.
  std::uint64_t first = 0;
  const std::uint64_t run = job ? 0 : ClaimRun(&first);
  // One producer wakes one worker; a worker that leaves work behind after taking its own
  // wakes the next, so a batch wakes as many workers as it keeps busy, and no more.
  if (moreCopies || claim_.load() < published_.load()) wake_.One();
  if (job) {
    StreamEnded(RunCopy(job));
    return;
  }
  for (std::uint64_t i = 0; i < run && !paused_.load(std::memory_order_relaxed); ++i) {
    const std::uint64_t c = (first + i) % kLookahead;
    // A worker late to its claim may read an order already made for a later batch: it
    // then sniffs whichever slot that names, if that slot is still free, which is as good.
    SniffSlot(ring_[byPlace_ ? order_[c].load(std::memory_order_relaxed) : c]);
  }
}

void Pipeline::StreamEnded(const Streamed& streamed) {
  // A copy that waited for this stream to come free is taken on a worker's next turn.
  std::lock_guard<std::mutex> lock(queueMutex_);
  --streaming_;
  if (streams_.measured()) streams_.Finished(streamed.bytes, streamed.began, streamed.ended);
  CopyReadyNow();
}

bool Pipeline::CanStream() const { return !queue_.empty() && streaming_ < streams_.Limit(); }

void Pipeline::CopyReadyNow() { copyReady_.store(CanStream()); }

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
    // Out of memory: the main thread goes on alone, and examines the file again.
    slot.result.err = Error::System("open", slot.name, platform::kNoMemory);
  }
  Finish(slot.state);
}

Pipeline::Streamed Pipeline::RunCopy(CopyJob* job) {
  Streamed streamed;
  streamed.began = Now();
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
  streamed.ended = Now();
  streamed.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, job->written));
  Finish(job->state);  // from here the job may be committed and gone
  return streamed;
}

bool Pipeline::Waited(const std::atomic<int>& state) const {
  // About a wake-up's time, in looks at the state.
  const CopyStreams::Time until = Now() + std::chrono::microseconds(200);
  for (;;) {
    for (int i = 0; i < 256; ++i) {
      if (state.load(std::memory_order_acquire) != kFree) return false;
      platform::Relax();
    }
    if (quit_.load() || Now() > until) return true;
  }
}

bool Pipeline::AwaitDone(CopyJob* job) {
  std::atomic<int>& state = job->state;
  for (;;) {
    const int now = state.load();
    if (now == kDone) return true;
    if (now == kFree) {
      // Queued. A worker that is not in a turn takes it within a wake-up's time, and copies
      // on the workers run side by side, where here they would run one after the other: it
      // is made here only when every worker is busy, or none came to it in that time.
      if (active_.load() < started_.load() && !Waited(state)) continue;
      if (TakeOver(job)) continue;
      std::unique_lock<std::mutex> lock(queueMutex_);
      ++awaiting_;
      done_.wait(lock, [&] { return state.load() != kFree || quit_.load(); });
      --awaiting_;
      if (state.load() == kFree) return false;  // the workers are going away
      continue;
    }
    // On a worker, which finishes it whatever else happens: a short look, then a sleep on
    // the job's own state, which the worker wakes.
    for (int i = 0; i < 2000; ++i)
      if (state.load(std::memory_order_acquire) == kDone) return true;
    int seen = kTaken;
    if (state.compare_exchange_strong(seen, kWaited) || seen == kWaited)
      platform::WaitWhile(state, kWaited);
  }
}

void Pipeline::Pause() {
  paused_.store(true);
  {
    std::unique_lock<std::mutex> lock(queueMutex_);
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
  if (Alone()) return false;  // the one-thread run reads nothing ahead
  try {
    const bool taken = plan_.Take(parent, name, folder, listing);
    if (plan_.HasListing()) wake_.One();
    return taken;
  } catch (const std::bad_alloc&) {
    GoAlone();  // no memory for a listing ahead: the walk lists it alone
    return false;
  }
}

bool Pipeline::BeforeListing(const platform::Folder& folder) {
  if (Alone()) return false;
  if (plan_.MayLookInto(folder)) return true;
  // An output folder lists what has been renamed into it, and so may a folder on another
  // file system, which can show an output folder under another identity: every copy
  // announced before it is committed first, and its entries are examined at their turn.
  Drain();
  return false;
}

void Pipeline::BeforeOpen() {
  if (!Alone()) Drain();
}

void Pipeline::Listed(const platform::Folder& parent, std::string_view name,
                      const platform::Folder& folder, const std::shared_ptr<Listing>& listing,
                      bool ahead) {
  if (Alone()) return;
  try {
    plan_.Listed(parent, name, folder, listing, ahead);
    if (plan_.HasListing()) wake_.One();
  } catch (const std::bad_alloc&) {
    GoAlone();
  }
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
  if (p == before) {
    if (plan_.HasListing()) wake_.One();
    return;
  }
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
  wake_.One();
}

SniffResult* Pipeline::Sniffed(const platform::Folder& folder, std::string_view name) {
  if (Alone()) return nullptr;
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
    AwaitFinished(slot.state);
  own_ = std::move(slot.result);
  slot.folder = platform::Folder();
  slot.state.store(kEmpty, std::memory_order_relaxed);
  ++consumed_;
  if (own_.err && RanOut(own_.err)) {
    // What was held ahead may be what the open lacked: the file is examined again alone.
    GoAlone();
    return nullptr;
  }
  return &own_;
}

bool Pipeline::StopAhead() {
  if (Alone()) return false;
  GoAlone();
  return true;
}

void Pipeline::Quiesce() {
  if (quiesced_) return;
  Drain();
  if (!Alone()) Pause();
  quiesced_ = true;
}

void Pipeline::Resume() {
  if (!quiesced_) return;
  quiesced_ = false;
  paused_.store(false);
  if (!Alone()) wake_.One();
}

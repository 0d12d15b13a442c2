// What a worker's turn takes up, the walk's side of the commit, and what needs every stage
// at once: the quiescing that lets the walk's thread do something alone, as the one-thread
// run does, settling what the commit holds at, and going alone.
#include "pipeline.h"

#include <chrono>
#include <new>
#include <utility>

Pipeline::Pipeline(Output& out, std::vector<platform::FileId> outputFolders,
                   const ReadAhead& ahead, Progress* progress)
    : plan_(std::move(outputFolders), ahead.copiesInFlight, ahead.listings),
      copies_(ahead.measureStreams, ahead.copyStreams, Plan::SpareHandles(ahead.copiesInFlight)),
      workers_(*this),
      commit_(out, progress, copies_, ahead.copiesInFlight, namer_, &workers_.wake()),
      planned_(ahead.workers) {
  if (ahead.workers == 0) return;
  plan_.WhileWaitingDo(this);
  sniffs_.WhileWaitingDo(this);
  workers_.Start(ahead.workers);
}

Pipeline::~Pipeline() {
  EndThreads();
  // Copies not committed go with their effects, and their temporary files with them.
}

void Pipeline::EndThreads() {
  copies_.Clear();
  workers_.End();
}

void Pipeline::GoAlone() {
  if (Alone()) return;
  EndThreads();
  // Everything held ahead goes: the files sniffed ahead, the folders that the ring and the
  // plan hold open, and the copies under way with their temporary files.
  // Their memory goes back too, so that what the run holds from here is what the one-thread
  // run holds; but not where it lies: what was freed on this thread may stay cached for it,
  // and what it took while the work ran ahead sits higher in the heap, so the heap may need
  // a few KiB more address space to grow than in the one-thread run.
  sniffs_.Reset();
  walkReader_ = SniffRing::Reader();  // and the walk's own reader, with its ring
  plan_.Reset();
  given_.Forget();  // no worker looks at a destination any more
  std::deque<Effect> effects;
  commit_.TakeAll(&effects);
  for (Effect& effect : effects)
    if (CopyJob* job = effect.copy.get(); job && !job->committed()) job->Undo();
  platform::ReleaseFreeMemory();
  // Then, from the first effect not yet committed, what the one-thread run does. Each effect
  // lets go of what it holds (its folder) once it is made.
  for (; !effects.empty() && !stopped_; effects.pop_front()) {
    Effect& effect = effects.front();
    if (effect.mark == InOrderCommit::kEnd) {
      commit_.EndGroup();
    } else if (effect.mark != InOrderCommit::kNoMark) {
      continue;  // everything before it is named
    } else if (!effect.copy) {
      if (!effect.announced) commit_.Print(effect.line, effect.failure);
    } else if (!effect.copy->committed()) {
      const platform::Folder folder = effect.copy->TakeFolder();
      CopyAlone(effect, folder, effect.copy->name());
    }
  }
}

bool Pipeline::Enqueue(Effect& effect) {
  // At the bound, wait for the commit rather than take on more. The effect is moved in
  // only once it has its place: a caller whose run has gone alone meanwhile still holds it,
  // and running out of memory leaves no half of it in.
  CopyJob* job = effect.copy.get();
  for (;;) {
    // An earlier effect is to be made again alone: this copy's source is not held open
    // meanwhile, as in the one-thread run it is not open yet.
    if (job && commit_.held() != InOrderCommit::kGoing) job->CloseSource();
    Settle();
    if (stopped_ || Alone()) return false;
    // Rather than wait for room, this thread makes a copy that no worker has taken: the
    // workers may all be busy, and on few CPUs they are.
    while (!commit_.HasRoom(job) && MakeACopy()) {
    }
    commit_.AwaitRoom(job);
    if (commit_.held() != InOrderCommit::kGoing) continue;
    commit_.Add(effect, workers_.active(), workers_.wake());
    commit_.Pump();
    return true;
  }
}

void Pipeline::Line(std::string line) { Emit(std::move(line), false); }

void Pipeline::Emit(std::string line, bool failure) {
  if (stopped_) return;
  // While a worker may be in the commit, the output is the commit's: the line goes in as an
  // effect, and whichever thread is in the commit writes it at its turn. With the workers
  // paused or ended, this thread writes it itself.
  if (!Alone() && !quiesced_) {
    Effect effect{std::move(line), nullptr, failure};
    if (Enqueue(effect) || stopped_) return;
    line = std::move(effect.line);
  }
  commit_.Print(line, failure);
}

void Pipeline::Failure(const platform::Error& err) {
  Emit(err.Text(), true);
  commit_.Failed();
}

void Pipeline::Entry() {
  if (cut_.Entry()) CloseGroup();
}

void Pipeline::EndGroup() {
  if (cut_.End()) CloseGroup();
}

void Pipeline::CloseGroup() {
  if (stopped_) return;
  if (Alone() || !Mark(InOrderCommit::kEnd)) commit_.EndGroup();
}

bool Pipeline::Mark(InOrderCommit::Mark mark) {
  Settle();
  if (stopped_ || Alone()) return stopped_;
  // Every copy before it is named already where nothing waits; but a group's end is the
  // commit's to print, as its output is, unless the workers are paused.
  if (commit_.drained() && (mark == InOrderCommit::kName || quiesced_)) return false;
  Effect effect{{}, nullptr, false, false, mark};
  return Enqueue(effect) || stopped_;
}

void Pipeline::Copy(std::string src, const platform::Folder& folder, std::string_view name,
                    std::string dst, platform::File source, std::int64_t size) {
  if (stopped_) return;
  if (cut_.BeforeCopy(size)) CloseGroup();
  CopyOne(std::move(src), folder, name, std::move(dst), std::move(source), size);
  if (cut_.AfterCopy(size)) CloseGroup();
}

void Pipeline::CopyOne(std::string src, const platform::Folder& folder, std::string_view name,
                       std::string dst, platform::File source, std::int64_t size) {
  const bool given = Alone() || given_.Add(dst);  // alone, no worker looks at a destination
  std::string line = src + " ---> " + dst;
  Effect effect{std::move(line), std::make_unique<CopyJob>(std::move(src), std::move(dst),
                                                           std::move(source),
                                                           size < InOrderCommit::kLongCopy)};
  if (!Alone() && !quiesced_) {
    effect.copy->From(folder, name, given);
    if (Enqueue(effect) || stopped_) return;
  }
  // Alone: nothing else is under way, so its fate is the one-thread run's.
  CopyAlone(effect, folder, name);
}

void Pipeline::CopyAlone(Effect& effect, const platform::Folder& folder, std::string_view name) {
  commit_.MakeAlone(effect, folder, name);
  if (platform::StopRequested()) {
    // The copy under way was abandoned: its group ends with it.
    stopped_ = true;
    commit_.EndGroup();
  }
}

void Pipeline::Drain() {
  if (Alone()) return;
  // The copies of the group under way take their names now; their failures still wait for
  // the group's end.
  Mark(InOrderCommit::kName);
  if (Alone()) return;
  for (;;) {
    Settle();
    // The copies still queued are made here too, rather than waited for.
    while (commit_.held() == InOrderCommit::kGoing && !commit_.drained() && MakeACopy()) {
    }
    commit_.AwaitDrained();
    if (commit_.held() == InOrderCommit::kGoing) return;
  }
}

void Pipeline::Finish() {
  EndGroup();
  Drain();
  EndThreads();  // from here the output is this thread's alone
}

void Pipeline::Settle() {
  // The commit holds at an effect it cannot commit as the one-thread run would, and waits,
  // touching nothing, until this thread has dealt with it.
  switch (commit_.held()) {
    case InOrderCommit::kGoing:
      return;
    case InOrderCommit::kAlone:
      GoAlone();
      return;
    case InOrderCommit::kRedo:
      Pause();
      switch (commit_.Redo()) {
        case InOrderCommit::Redone::kRanOut:
          // Alone, and still short: nothing held ahead may be kept.
          GoAlone();
          return;
        case InOrderCommit::Redone::kStopped:
          stopped_ = true;
          break;
        case InOrderCommit::Redone::kCommitted:
          if (!quiesced_) workers_.Resume();
          break;
      }
      break;
    case InOrderCommit::kStop:
      Pause();
      commit_.Abandon();
      stopped_ = true;
      break;
  }
  commit_.GoOn();
}

bool Pipeline::WorkWaits() const {
  return commit_.NamesWait() || plan_.HasListing() || copies_.ready() || sniffs_.waiting();
}

void Pipeline::AfterTurn() {
  if (!commit_.NamesOut()) return;
  if (WorkWaits())
    NameIfStale();
  else
    NameWhenIdle();
}

void Pipeline::Ends() {
  // Each thread gives back, as it ends, the buffer that its copies streamed through.
  ReleaseCopyBuffer();
}

void Pipeline::Turn(SniffRing::Reader& reader) {
  // Names come first: the thread in the commit waits for the lanes of its group, and the
  // walk may wait for the commit.
  if (commit_.HelpName()) return;
  // A folder to list comes first: the plan names no file in it, and no worker sniffs one,
  // until it is listed. But not before the copy that holds up the commit.
  if (plan_.HasListing() && !(copies_.ready() && commit_.WaitsForCopy()) &&
      plan_.ListOne(workers_.pause(), &workers_.wake())) {
    if (WorkWaits()) workers_.wake().One();
    return;
  }
  bool moreCopies = false;
  CopyJob* job = copies_.ready() ? copies_.Take(&moreCopies) : nullptr;
  // A worker that sniffs looks at the copies only between its runs, so the copies wait
  // less than a run's sniffs.
  std::uint64_t first = 0, count = 0;
  const bool sniffs = !job && sniffs_.Claim(planned_, &first, &count);
  // One producer wakes one worker; a worker that leaves work behind after taking its own
  // wakes the next, so a batch wakes as many workers as it keeps busy, and no more.
  if (moreCopies || sniffs_.waiting()) workers_.wake().One();
  if (job) {
    copies_.Make(job);
    commit_.Pump();  // it may be the copy that the commit waits for
  }
  if (sniffs) sniffs_.Sniff(reader, first, count, workers_.pause());
}

bool Pipeline::MakeACopy() {
  bool more = false;
  CopyJob* job = copies_.ready() ? copies_.Take(&more) : nullptr;
  if (!job) return false;
  copies_.Make(job);
  commit_.Pump();
  return true;
}

bool Pipeline::Instead() {
  std::uint64_t first = 0, count = 0;
  if (workers_.paused() || !sniffs_.Claim(planned_, &first, &count)) return false;
  sniffs_.Sniff(walkReader_, first, count, workers_.pause());
  return true;
}

void Pipeline::Meanwhile() {
  // A copy is queued without a wake where a worker is in a turn, and that worker may be at
  // a folder that a tired disk takes long to open, while the copy's line waits for the
  // copy: after a while of waiting, this thread makes one, then names what is out.
  if (!workers_.paused()) MakeACopy();
  if (commit_.NamesOut()) commit_.NameIdle();
}

void Pipeline::NameIfStale() {
  // Between their turns, the workers see whether the walk has added anything since one of
  // them last looked, at least the walk's pace ago: if not, what is out takes its names now.
  // On few CPUs the workers may never run out of work while the walk is at a slow folder.
  const std::uint64_t added = commit_.added();
  const std::int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  if (staleAdded_.exchange(added, std::memory_order_relaxed) != added) {
    staleSince_.store(now, std::memory_order_relaxed);
    return;
  }
  if (now - staleSince_.load(std::memory_order_relaxed) >
      std::chrono::nanoseconds(kMeanwhileAfter).count())
    commit_.NameIdle();
}

void Pipeline::NameWhenIdle() {
  // One worker watches, the others sleep. When the walk adds nothing more for its looks
  // (about 40 microseconds), what is out takes its names now rather than at the end of its
  // group: on a slow tree each copy stands soon after its line.
  if (watching_.exchange(true)) return;
  const std::uint64_t added = commit_.added();
  bool came = false;
  for (int i = 0; i < kIdleLooks && !came; ++i) {
    platform::Relax();
    came = workers_.quitting() || workers_.paused() || commit_.added() != added || WorkWaits();
  }
  if (!came) commit_.NameIdle();
  watching_.store(false);
}

void Pipeline::Pause() {
  workers_.Pause();
  // What follows is done as the one-thread run does it, with no more files open than it
  // has: the files sniffed ahead are closed, and their copies open them again.
  sniffs_.CloseFiles();
}

bool Pipeline::ListedAhead(const platform::Folder& parent, std::string_view name,
                           platform::Folder* folder, std::shared_ptr<Listing>* listing) {
  if (Alone()) return false;  // the one-thread run reads nothing ahead
  try {
    const bool taken = plan_.Take(parent, name, folder, listing);
    if (plan_.HasListing()) workers_.wake().One();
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
    if (plan_.HasListing()) workers_.wake().One();
  } catch (const std::bad_alloc&) {
    GoAlone();
  }
}

SniffResult* Pipeline::Sniffed(const platform::Folder& folder, std::string_view name) {
  if (Alone()) return nullptr;
  // A batch wakes a worker; one that leaves work behind wakes the next.
  if (sniffs_.TopUp(plan_) || plan_.HasListing()) workers_.wake().One();
  SniffResult* sniff = sniffs_.Take(folder, name);
  if (sniff && sniff->err && RanOut(sniff->err)) {
    // What was held ahead may be what the open lacked: the file is examined again alone.
    GoAlone();
    return nullptr;
  }
  return sniff;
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
  workers_.Resume();
}

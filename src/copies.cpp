#include "copies.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>

namespace {

CopyStreams::Time Now() {
  return std::chrono::duration_cast<CopyStreams::Time>(
      std::chrono::steady_clock::now().time_since_epoch());
}

}  // namespace

bool GivenNames::Add(std::string_view name) {
  if (!bits_ && !none_) {
    bits_ = static_cast<std::uint64_t*>(platform::MapMemory(kWords * sizeof *bits_));  // zeroed
    none_ = !bits_;
  }
  if (none_) return true;
  // Two bits for each name, from the two halves of its hash: a name is found when both are set.
  const std::uint64_t h = std::hash<std::string_view>()(name);
  bool found = true;
  for (const std::uint64_t bit : {h & (kWords * 64 - 1), (h >> 32) & (kWords * 64 - 1)}) {
    std::uint64_t& word = bits_[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    found = found && (word & mask) != 0;
    word |= mask;
  }
  return found;
}

void GivenNames::Forget() {
  platform::UnmapMemory(bits_, kWords * sizeof *bits_);
  bits_ = nullptr;
  none_ = true;
}

void CopyJob::From(const platform::Folder& folder, std::string_view name, bool given) {
  folder_ = folder;
  name_.assign(name);
  given_ = given;
}

void CopyJob::Write(const platform::Folder& folder, std::string_view name) {
  tmp_ = TempFile();
  replaced_ = platform::File();
  thrown_ = false;
  Wrote(WriteCopy(dst_, src_, folder, name, &source_, &tmp_));
}

void CopyJob::Wrote(CopyResult result) {
  err_ = std::move(result.err);
  written_ = result.written;
}

void CopyJob::RanOutOfMemory() {
  tmp_ = TempFile();
  thrown_ = true;
}

void CopyJob::Undo() {
  tmp_ = TempFile();
  source_ = platform::File();
  replaced_ = platform::File();
  err_ = {};
  thrown_ = false;
  state_.store(kFree, std::memory_order_relaxed);
}

CopyQueue::CopyQueue(bool measured, std::size_t streams, unsigned spare)
    : streams_(measured, streams), spare_(spare) {}

bool CopyQueue::CanStream() const { return !queue_.empty() && streaming_ < streams_.Limit(); }

void CopyQueue::ReadyNow() { ready_.store(CanStream()); }

bool CopyQueue::Add(CopyJob* job, std::size_t active) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(job);
  ReadyNow();
  // A copy that the walk's thread makes is a stream with no worker behind it.
  return queue_.size() > (active > streaming_ ? active - streaming_ : 0);
}

void CopyQueue::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<CopyJob*>().swap(queue_);
  ReadyNow();
}

void CopyQueue::Again(CopyJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.push_back(job);
  ReadyNow();
}

CopyJob* CopyQueue::Take(bool* more) {
  // Every worker that looks for work sees a copy come at once; one takes it, and the rest
  // go on to their sniffs rather than queue up on the lock and sleep there.
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock) {
    *more = ready();
    return nullptr;
  }
  CopyJob* job = nullptr;
  if (CanStream()) {
    job = queue_.front();
    queue_.pop_front();
    job->state().store(kTaken);
    ++streaming_;
  }
  ReadyNow();
  *more = ready_.load(std::memory_order_relaxed);
  return job;
}

void CopyQueue::Make(CopyJob* job) { Ended(Run(job)); }

CopyQueue::Streamed CopyQueue::Run(CopyJob* job) const {
  Streamed streamed;
  streamed.began = Now();
  try {
    job->Write();
    const bool made = !job->err();
    if (made) job->tmp().MayCloseLate();
    // Where copies replace destinations that stand, what stands at this one is held, so
    // that the rename that replaces it does not free it on the commit's chain: a worker
    // frees it once the copy is committed (Release). It is not held where that would leave
    // the work ahead short of descriptors, nor where it cannot be.
    // Where something does stand there, the copy's write-out starts here rather than in that
    // rename. Nothing is looked up for a name that no earlier copy of the run was given,
    // while the output holds nothing that the run did not put there: it is linked straight,
    // as before any destination was seen to stand, rather than linked to a temporary name
    // and renamed; the lookup that fails takes the destination folder's lock and a
    // descriptor, as the commit's links there do.
    if (made && !job->given() && !OutsidersStand()) {
      job->tmp().NameNotGiven();
    } else if (made && DestinationsStand()) {
      if (job->HoldReplaced(spare_) == 0) job->tmp().SomethingStood();
    }
  } catch (const std::exception&) {
    job->RanOutOfMemory();
  }
  streamed.ended = Now();
  streamed.bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, job->written()));
  Finish(job->state());  // from here the job may be committed and gone
  return streamed;
}

void CopyQueue::Ended(const Streamed& streamed) {
  // A committed copy hands over up to two files: its own, and what its name replaced; and
  // its source's folder.
  platform::File freed[2];  // closed after the lock
  platform::Folder gone[2];
  // A copy that waited for this stream to come free is taken on a worker's next turn.
  std::lock_guard<std::mutex> lock(mutex_);
  for (platform::File& file : freed)
    if (heldCount_ != 0) file = std::move(held_[--heldCount_]);
  for (platform::Folder& folder : gone)
    if (heldFolderCount_ != 0) folder = std::move(heldFolders_[--heldFolderCount_]);
  --streaming_;
  if (streams_.measured()) streams_.Finished(streamed.bytes, streamed.began, streamed.ended);
  ReadyNow();
}

void CopyQueue::Release(platform::File* files, std::size_t n, platform::Folder* folders,
                        std::size_t m) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < n && heldCount_ < held_.size(); ++i)
    held_[heldCount_++] = std::move(files[i]);
  for (std::size_t i = 0; i < m && heldFolderCount_ < heldFolders_.size(); ++i)
    heldFolders_[heldFolderCount_++] = std::move(folders[i]);
  // Those that found no room are closed by the caller.
}

void CopyQueue::CloseReleased() {
  std::array<platform::File, kReleased> files;
  std::array<platform::Folder, kReleased> folders;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (; heldCount_ != 0; --heldCount_) files[heldCount_ - 1] = std::move(held_[heldCount_ - 1]);
    for (; heldFolderCount_ != 0; --heldFolderCount_)
      folders[heldFolderCount_ - 1] = std::move(heldFolders_[heldFolderCount_ - 1]);
  }
}

#include "readahead.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

ReadAhead ReadAheadFor(unsigned cpus, platform::Seek seek, std::uint64_t handles) {
  if (cpus <= 1) return {};  // one CPU: the one-thread run
  ReadAhead r;
  // The walk's thread keeps a CPU busy on a warm tree, so the workers take the rest: one
  // thread for each CPU in all. The commit runs on whichever of them comes to it. A worker
  // more than that has nothing to run on, and while it waits for a CPU every thread pays
  // for the descriptor table and the locks that it shares with them.
  r.workers = cpus - 1;
  r.copiesInFlight = handles >= kWideHandles ? kCopiesInFlightWide : kCopiesInFlight;
  r.copyStreams = r.copiesInFlight;
  r.listings = handles >= kWideHandles ? kListingsWide : kListings;
  if (seek == platform::Seek::kPenalty) {
    // Many sniffs queued at once let the drive (NCQ) and the kernel's scheduler order them.
    // What a spinning head cannot bear is several long streams at once, which it would
    // thrash between; but virtual disks, RAID controllers, USB bridges and SD readers claim
    // the penalty without having it, and a warm tree moves no head at all. So the flag only
    // has the copy streams measured: how many run at once is what the device is seen to bear.
    r.measureStreams = true;
  }
  return r;
}

std::size_t HandlesAhead(const ReadAhead& ahead) {
  if (ahead.workers == 0) return 0;
  return Plan::SpareHandles(ahead.copiesInFlight) + Plan::kFolders + ahead.listings;
}

Plan::Plan(std::vector<platform::FileId> outputFolders, std::size_t copiesInFlight,
           std::size_t listings)
    : outputFolders_(std::move(outputFolders)),
      spare_(SpareHandles(copiesInFlight)),
      listings_(std::max<std::size_t>(listings, kListingsIn)),
      follows_(listings_ >= kListingsWide ? listings_ / 4 : 0) {}

bool Plan::MayLookInto(const platform::Folder& folder) {
  platform::FileId id;
  if (platform::FolderId(folder, &id) != 0) return false;
  if (!rootVolume_) rootVolume_ = id.volume;
  return MayLook(id);
}

bool Plan::MayLook(const platform::FileId& id) const {
  return rootVolume_ && id.volume == *rootVolume_ &&
         std::find(outputFolders_.begin(), outputFolders_.end(), id) == outputFolders_.end();
}

void Plan::Listed(const platform::Folder& parent, std::string_view name,
                  const platform::Folder& folder, std::shared_ptr<Listing> listing, bool own) {
  if (!cursors_.empty()) {
    // Only the folder that the plan stands in front of (it waits there, or has not come to
    // it yet) is its business. Any other that the walk reads itself lies behind the plan,
    // and is passed over.
    Cursor& c = cursors_.back();
    if (c.next == c.listing->entries.size() || !(c.folder == parent) ||
        c.listing->Name(c.listing->entries[c.next]) != name)
      return;
    if (FolderJob* job = JobFor(c, c.next)) DropFollowed(*job);
    ++c.next;
  }
  stuck_ = false;
  cursors_.push_back({folder, std::move(listing), 0, own});
  HandOut();
}

bool Plan::Take(const platform::Folder& parent, std::string_view name, platform::Folder* folder,
                std::shared_ptr<Listing>* listing) {
  // With nothing held ahead, the plan stands in front of this folder, past what the walk
  // visited without asking for a sniff (links, devices): it lists the folder now, and goes
  // on in it.
  if (ahead_.empty() && Advance(false, true) != Step::kFolder) return false;
  Ahead& front = ahead_.front();
  if (!(front.parent == parent) || front.name != name) return false;
  entries_ -= front.listing->entries.size();
  names_ -= front.listing->names.size();
  *folder = std::move(front.folder);
  *listing = std::move(front.listing);
  ahead_.pop_front();
  return true;
}

bool Plan::Next(platform::Folder* folder, std::string* name) {
  for (;;) {
    switch (Advance(true, false)) {
      case Step::kFile: {
        const Cursor& c = cursors_.back();
        *folder = c.folder;
        name->assign(c.listing->Name(c.listing->entries[c.next - 1]));
        return true;
      }
      case Step::kFolder: continue;
      case Step::kWait:
      case Step::kEnd: return false;
    }
  }
}

Plan::~Plan() { EndJobs(); }

void Plan::MakeJobs() {
  void* memory = platform::MapMemory(sizeof(FolderJob) * listings_);
  if (!memory) throw std::bad_alloc();
  jobs_ = static_cast<FolderJob*>(memory);
  for (std::size_t k = 0; k < listings_; ++k) new (&jobs_[k]) FolderJob;
  // The workers' rooms, in one mapping made here: a mapping each, made as each job first
  // came to a worker, had all of them wait on the process's lock of its mappings as they
  // started, and every thread's first touch of new memory behind them (disk, warm: the
  // workers slept there 700 times in the run's first 35 ms). Only the pages that a listing
  // touches take memory. Where there is not room for all of them at once, each job maps
  // its own as it comes to a worker, as before (Run).
  rooms_ = static_cast<ListingRoom*>(platform::MapMemory(sizeof(ListingRoom) * listings_));
}

void Plan::EndJobs() {
  if (!jobs_) return;
  for (std::size_t k = 0; k < listings_; ++k) {
    if (!rooms_) platform::UnmapMemory(jobs_[k].room, sizeof(ListingRoom));
    jobs_[k].~FolderJob();
  }
  platform::UnmapMemory(rooms_, sizeof(ListingRoom) * listings_);
  rooms_ = nullptr;
  platform::UnmapMemory(jobs_, sizeof(FolderJob) * listings_);
  jobs_ = nullptr;
}

void Plan::Reset() {
  std::vector<Cursor>().swap(cursors_);
  std::deque<Ahead>().swap(ahead_);
  if (jobs_)
    for (std::size_t k = 0; k < listings_; ++k)
      if (jobs_[k].state.load() != kEmpty) Drop(jobs_[k]);
  EndJobs();
  free_.store(0);
  stuck_ = false;
  entries_ = names_ = 0;
}

void Plan::HandOut() {
  // The folders nearest to the walk that are not listed yet: those in the folder the plan is
  // in, then those in the folders above it. A folder's own folders come before the rest of
  // its parent's, so the deeper are listed first.
  if (!jobs_) MakeJobs();
  for (std::size_t depth = cursors_.size(); depth-- > 0;) {
    Cursor& c = cursors_[depth];
    c.handed = std::max(c.handed, c.next);
    for (; c.handed < c.listing->entries.size(); ++c.handed) {
      if (c.out >= kListingsIn || !Within() ||
          handed_.load(std::memory_order_relaxed) + follows_ >= listings_)
        return;
      const Listing::Entry& e = c.listing->entries[c.handed];
      if (e.kind != platform::Kind::kDirectory) continue;
      if (JobAt(c, c.handed)) continue;  // a worker went on to it
      FolderJob* job = Vacant();
      if (!job) return;
      job->index = c.handed;
      job->parent = c.folder;
      job->SetName(c.listing->Name(e));
      job->usable = job->thrown = job->large = false;
      const std::uint64_t deeper = std::numeric_limits<std::uint16_t>::max() -
                                   std::min<std::size_t>(depth, std::numeric_limits<std::uint16_t>::max());
      job->rank.store((deeper << 40) | (handedCount_++ & ((std::uint64_t{1} << 40) - 1)),
                      std::memory_order_relaxed);
      c.jobs[c.out++] = job;
      job->state.store(kFree, std::memory_order_release);
      free_.fetch_add(1);
    }
  }
}

Plan::FolderJob* Plan::Vacant() {
  // The plan and the workers going on from a folder claim jobs at once; each looks from
  // where the last one found one.
  const std::size_t from = vacant_.load(std::memory_order_relaxed);
  for (std::size_t k = 0; k < listings_; ++k) {
    FolderJob& job = jobs_[(from + k) % listings_];
    int empty = kEmpty;
    if (job.state.load(std::memory_order_relaxed) != kEmpty ||
        !job.state.compare_exchange_strong(empty, kFilling, std::memory_order_acquire))
      continue;
    vacant_.store((from + k + 1) % listings_, std::memory_order_relaxed);
    handed_.fetch_add(1);
    return &job;
  }
  return nullptr;
}

Plan::FolderJob** Plan::JobAt(Cursor& c, std::size_t index) {
  for (std::size_t k = 0; k < c.out; ++k)
    if (c.jobs[k]->index == index) return &c.jobs[k];
  return nullptr;
}

Plan::FolderJob* Plan::JobFor(Cursor& c, std::size_t index) {
  // Taken out of the cursor's: the caller lets it go, or puts it back.
  FolderJob** at = JobAt(c, index);
  if (!at) return nullptr;
  FolderJob* job = *at;
  *at = c.jobs[--c.out];
  return job;
}

Plan::FolderJob* Plan::Follow(FolderJob& done) {
  // On the worker that listed `done`, before it is marked done: the first folder in it,
  // which the plan needs as soon as it comes into `done`, is listed next, here.
  if (follows_ == 0 || !done.usable || !done.inRoom ||
      handed_.load(std::memory_order_relaxed) >= listings_)
    return nullptr;
  const ListingRoom& room = *done.room;
  std::size_t i = 0;
  for (; i < room.count && room.entries[i].kind != platform::Kind::kDirectory; ++i)
    if (room.entries[i].kind == platform::Kind::kUnknown) return nullptr;  // may be one
  if (i == room.count) return nullptr;
  const std::string_view name(room.names + room.entries[i].offset, room.entries[i].length);
  FolderJob* job = Vacant();
  if (!job) return nullptr;
  job->index = i;
  job->parent = done.folder;
  job->SetName(name);
  job->usable = job->thrown = job->large = false;
  job->state.store(kTaken, std::memory_order_release);
  done.followed = job;
  return job;
}

bool Plan::ListOne(const std::atomic<bool>& stop, Wakeup* others) {
  for (;;) {
    if (free_.load() == 0) return false;
    FolderJob* best = nullptr;
    std::uint64_t bestRank = 0;
    for (std::size_t k = 0; k < listings_; ++k) {
      FolderJob& job = jobs_[k];
      if (job.state.load(std::memory_order_acquire) != kFree) continue;
      const std::uint64_t rank = job.rank.load(std::memory_order_relaxed);
      if (!best || rank < bestRank) {
        best = &job;
        bestRank = rank;
      }
    }
    if (!best) return false;
    if (!TakeFree(best->state)) continue;
    // A folder can take long to open (a tired disk): one left waiting wakes another worker
    // now, rather than once this one is listed, so that slow opens overlap.
    if (free_.fetch_sub(1) > 1 && others) others->One();
    Run(*best, true);
    for (FolderJob* job = best;;) {
      FolderJob* next = stop.load(std::memory_order_relaxed) ? nullptr : Follow(*job);
      Finish(job->state);
      if (!next) break;
      Run(*next, true);
      job = next;
    }
    return true;
  }
}

void Plan::Run(FolderJob& job, bool onWorker) const {
  // What the walk would do: open, see that it leaves descriptors enough and may be looked
  // into, list. On a worker the listing goes into the job's room, whose memory is not the
  // heap's, and the plan makes the listing from it on its own thread; a folder too large
  // for the room is read by the plan itself. So the heap holds what it holds in the run
  // on one thread, and a run short of memory runs short where that one does.
  job.usable = job.large = job.thrown = job.inRoom = false;
  try {
    if (onWorker && !job.room) {
      // Made here, not with the mapping, so that a room no worker lists into is never
      // touched (each room's first write would take a page of memory).
      void* memory = rooms_ ? static_cast<void*>(&rooms_[&job - jobs_])
                            : platform::MapMemory(sizeof(ListingRoom));
      if (!memory) {
        job.large = true;
        return;
      }
      job.room = new (memory) ListingRoom;
    }
    platform::FileId id;
    if (platform::OpenChild(job.parent, job.Name(), &job.folder) != 0 ||
        platform::FewHandlesLeft(job.folder, spare_) ||
        platform::FolderId(job.folder, &id) != 0 || !MayLook(id)) {
      job.folder = platform::Folder();
      return;
    }
    if (onWorker) {
      bool whole = false;
      const bool listed = ReadListingInto(job.folder, job.room, &whole) == 0;
      job.large = listed && !whole;
      job.usable = job.inRoom = listed && whole;
    } else {
      job.listing = std::make_shared<Listing>();
      job.usable = ReadListing(job.folder, job.listing.get()) == 0;
    }
  } catch (const std::bad_alloc&) {
    job.thrown = true;
    job.usable = false;
  }
  if (!job.usable) {
    job.folder = platform::Folder();
    job.listing.reset();
  }
}

Plan::FolderJob* Plan::Drop(FolderJob& job) {
  // Claimed first, if no worker has come to it; else its worker has to finish it, and the
  // folder in it that the worker went on to list is the caller's.
  int state = kFree;
  if (job.state.compare_exchange_strong(state, kTaken, std::memory_order_acquire))
    free_.fetch_sub(1);
  else if (state != kDone)
    AwaitFinished(job.state, meanwhile_);
  FolderJob* const followed = job.followed;
  job.folder = platform::Folder();
  job.parent = platform::Folder();
  job.listing.reset();
  job.inRoom = false;
  job.nameLength = 0;
  job.followed = nullptr;
  job.state.store(kEmpty, std::memory_order_release);
  handed_.fetch_sub(1);
  return followed;
}

void Plan::DropFollowed(FolderJob& job) {
  // With the folders that workers went on to list below it.
  for (FolderJob* j = &job; j;) j = Drop(*j);
}

bool Plan::Within() const {
  return ahead_.size() < kFolders && entries_ < kEntries && names_ < kNameBytes;
}

Plan::Step Plan::Advance(bool files, bool wait) {
  using platform::Kind;
  while (!cursors_.empty()) {
    Cursor& c = cursors_.back();
    if (c.next == c.listing->entries.size()) {
      while (c.out > 0) DropFollowed(*c.jobs[--c.out]);  // unless the walk listed one itself
      cursors_.pop_back();
      HandOut();
      continue;
    }
    Listing::Entry& e = c.listing->entries[c.next];
    const std::string_view name = c.listing->Name(e);
    // The walk would ask for this kind at its turn and get the same answer; it is kept in
    // the listing, so that the walk asks no more. A failure is left for the walk to meet.
    if (e.kind == Kind::kUnknown && c.own) {
      Kind kind;
      if (platform::Lstat(c.folder, name, &kind) == 0) e.kind = kind;
    }
    if (e.kind == Kind::kDirectory) {
      if (stuck_ || !Within()) return Step::kWait;
      // Listed by a worker, if one was handed it; else here and now. Whatever the plan
      // cannot do as the walk would (an output folder; a folder that cannot be opened or
      // listed; descriptors running short) it leaves to the walk, and waits until the walk
      // has listed that folder.
      FolderJob own;
      bool alone = true;
      FolderJob* followed = nullptr;
      if (FolderJob* job = JobFor(c, c.next)) {
        int state = kFree;
        if (job->state.compare_exchange_strong(state, kTaken, std::memory_order_acq_rel)) {
          free_.fetch_sub(1);
          Run(*job, false);  // no worker had come to it yet
          job->state.store(kDone, std::memory_order_relaxed);
        } else if (state != kDone) {
          if (!wait) {
            c.jobs[c.out++] = job;  // on a worker still: the walk is not there yet
            return Step::kWait;
          }
          AwaitFinished(job->state, meanwhile_);
        }
        // What it found, and the job let go of; the first folder in it that its worker went
        // on to list is the new cursor's. The listing is made here, on the plan's thread,
        // where the walk's own listings are made, before the job is let go of: a worker may
        // take the job's room for another folder at once.
        alone = job->large || job->thrown;  // too large for a worker, or short of memory
        own.usable = job->usable;
        own.folder = std::move(job->folder);
        own.listing = std::move(job->listing);
        if (job->inRoom) {
          own.listing = std::make_shared<Listing>();
          CopyListing(*job->room, own.listing.get());
        }
        followed = Drop(*job);
      }
      if (alone) {
        own.parent = c.folder;
        own.SetName(name);
        Run(own, false);
      }
      if (own.thrown) throw std::bad_alloc();
      if (!own.usable) {
        stuck_ = true;
        return Step::kWait;
      }
      Ahead ahead{c.folder, std::string(name), std::move(own.folder), std::move(own.listing)};
      ++c.next;
      entries_ += ahead.listing->entries.size();
      names_ += ahead.listing->names.size();
      cursors_.push_back({ahead.folder, ahead.listing, 0, true});
      if (followed) cursors_.back().jobs[cursors_.back().out++] = followed;
      ahead_.push_back(std::move(ahead));
      HandOut();
      return Step::kFolder;
    }
    if (e.kind == Kind::kRegular && c.own) {
      if (!files) return Step::kWait;
      ++c.next;
      return Step::kFile;
    }
    ++c.next;  // examined at its turn
  }
  return Step::kEnd;
}

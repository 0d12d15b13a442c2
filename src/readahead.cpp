#include "readahead.h"

#include <algorithm>
#include <limits>
#include <new>
#include <utility>

ReadAhead ReadAheadFor(unsigned cpus, platform::Seek seek, std::uint64_t handles) {
  if (cpus <= 1) return {};  // one CPU: the one-thread run
  ReadAhead r;
  r.workers = cpus;
  r.sniffDepth = kSniffDepth;
  r.copiesInFlight = handles >= kWideHandles ? kCopiesInFlightWide : kCopiesInFlight;
  r.copyStreams = r.copiesInFlight;
  if (seek == platform::Seek::kPenalty) {
    // Many sniffs queued at once let the drive (NCQ) and the kernel's scheduler order them,
    // and they are issued in inode order, which on most file systems follows the place on
    // the disk. What a spinning head cannot bear is several long streams at once, which it
    // would thrash between; but virtual disks, RAID controllers, USB bridges and SD readers
    // claim the penalty without having it, and a warm tree moves no head at all. So the
    // flag only has the copy streams measured: how many run at once is what the device is
    // seen to bear.
    r.byPlace = true;
    r.measureStreams = true;
  }
  return r;
}

std::size_t HandlesAhead(const ReadAhead& ahead) {
  if (ahead.workers == 0) return 0;
  return Plan::SpareHandles(ahead.copiesInFlight) + Plan::kFolders + Plan::kListings;
}

Plan::Plan(std::vector<platform::FileId> outputFolders, std::size_t copiesInFlight)
    : outputFolders_(std::move(outputFolders)), spare_(SpareHandles(copiesInFlight)) {}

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
    if (FolderJob* job = JobFor(c.listing.get(), c.next)) {
      Drop(*job);
      --c.out;
    }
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

bool Plan::Next(platform::Folder* folder, std::string* name, std::uint64_t* place) {
  for (;;) {
    switch (Advance(true, false)) {
      case Step::kFile: {
        const Cursor& c = cursors_.back();
        const Listing::Entry& e = c.listing->entries[c.next - 1];
        *folder = c.folder;
        name->assign(c.listing->Name(e));
        *place = e.place;
        return true;
      }
      case Step::kFolder: continue;
      case Step::kWait:
      case Step::kEnd: return false;
    }
  }
}

Plan::~Plan() {
  for (FolderJob& job : jobs_) platform::UnmapMemory(job.room, sizeof(ListingRoom));
}

void Plan::Reset() {
  std::vector<Cursor>().swap(cursors_);
  std::deque<Ahead>().swap(ahead_);
  for (FolderJob& job : jobs_) {
    if (job.state.load() != kEmpty) Drop(job);
    platform::UnmapMemory(job.room, sizeof(ListingRoom));
    job.room = nullptr;
  }
  free_.store(0);
  stuck_ = false;
  entries_ = names_ = 0;
}

void Plan::HandOut() {
  // The folders nearest to the walk that are not listed yet: those in the folder the plan is
  // in, then those in the folders above it. A folder's own folders come before the rest of
  // its parent's, so the deeper are listed first.
  for (std::size_t depth = cursors_.size(); depth-- > 0;) {
    Cursor& c = cursors_[depth];
    c.handed = std::max(c.handed, c.next);
    for (; c.handed < c.listing->entries.size(); ++c.handed) {
      if (c.out == kListingsIn || handed_ == kListings || handed_ + ahead_.size() >= kFolders ||
          !Within())
        return;
      const Listing::Entry& e = c.listing->entries[c.handed];
      if (e.kind != platform::Kind::kDirectory) continue;
      FolderJob* job = nullptr;
      for (FolderJob& j : jobs_)
        if (j.state.load(std::memory_order_relaxed) == kEmpty) {
          job = &j;
          break;
        }
      job->in = c.listing.get();
      job->index = c.handed;
      job->parent = c.folder;
      job->name.assign(c.listing->Name(e));
      job->usable = job->thrown = job->large = false;
      const std::uint64_t deeper = std::numeric_limits<std::uint16_t>::max() -
                                   std::min<std::size_t>(depth, std::numeric_limits<std::uint16_t>::max());
      job->rank.store((deeper << 40) | (handedCount_++ & ((std::uint64_t{1} << 40) - 1)),
                      std::memory_order_relaxed);
      ++handed_;
      ++c.out;
      job->state.store(kFree, std::memory_order_release);
      free_.fetch_add(1);
    }
  }
}

Plan::FolderJob* Plan::JobFor(const Listing* in, std::size_t index) {
  if (handed_ == 0) return nullptr;
  for (FolderJob& job : jobs_)
    if (job.in == in && job.index == index && job.state.load(std::memory_order_relaxed) != kEmpty)
      return &job;
  return nullptr;
}

bool Plan::ListOne() {
  for (;;) {
    if (free_.load() == 0) return false;
    FolderJob* best = nullptr;
    std::uint64_t bestRank = 0;
    for (FolderJob& job : jobs_) {
      if (job.state.load(std::memory_order_acquire) != kFree) continue;
      const std::uint64_t rank = job.rank.load(std::memory_order_relaxed);
      if (!best || rank < bestRank) {
        best = &job;
        bestRank = rank;
      }
    }
    if (!best) return false;
    int expected = kFree;
    if (!best->state.compare_exchange_strong(expected, kTaken, std::memory_order_acq_rel))
      continue;
    free_.fetch_sub(1);
    Run(*best, true);
    Finish(best->state);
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
      void* memory = platform::MapMemory(sizeof(ListingRoom));
      if (!memory) {
        job.large = true;
        return;
      }
      job.room = new (memory) ListingRoom;
    }
    platform::FileId id;
    if (platform::OpenChild(job.parent, job.name, &job.folder) != 0 ||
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

void Plan::Drop(FolderJob& job) {
  job.folder = platform::Folder();
  job.parent = platform::Folder();
  job.listing.reset();
  job.inRoom = false;
  std::string().swap(job.name);
  job.in = nullptr;
  if (job.state.exchange(kEmpty) == kFree) free_.fetch_sub(1);
  --handed_;
}

void Plan::DropJobsOf(const Listing* in) {
  if (handed_ == 0) return;
  for (FolderJob& job : jobs_)
    if (job.in == in && job.state.load(std::memory_order_relaxed) != kEmpty) Drop(job);
}

bool Plan::Within() const {
  return ahead_.size() < kFolders && entries_ < kEntries && names_ < kNameBytes;
}

Plan::Step Plan::Advance(bool files, bool wait) {
  using platform::Kind;
  while (!cursors_.empty()) {
    Cursor& c = cursors_.back();
    if (c.next == c.listing->entries.size()) {
      DropJobsOf(c.listing.get());  // none is left, unless the walk listed one itself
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
      if (FolderJob* job = JobFor(c.listing.get(), c.next)) {
        int state = kFree;
        if (job->state.compare_exchange_strong(state, kTaken, std::memory_order_acq_rel)) {
          free_.fetch_sub(1);
          Run(*job, false);  // no worker had come to it yet
        } else if (state != kDone) {
          if (!wait) return Step::kWait;  // on a worker still: the walk is not there yet
          AwaitFinished(job->state);
        }
        // What it found, and the job let go of. Its room stays as it is until this thread
        // hands the job out again.
        alone = job->large || job->thrown;  // too large for a worker, or short of memory
        own.usable = job->usable;
        own.folder = std::move(job->folder);
        own.listing = std::move(job->listing);
        const ListingRoom* room = job->inRoom ? job->room : nullptr;
        Drop(*job);
        --c.out;
        if (room) {
          // Made here, on the plan's thread, where the walk's own listings are made.
          own.listing = std::make_shared<Listing>();
          CopyListing(*room, own.listing.get());
        }
      }
      if (alone) {
        own.parent = c.folder;
        own.name.assign(name);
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

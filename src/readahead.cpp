#include "readahead.h"

#include <algorithm>
#include <utility>

ReadAhead ReadAheadFor(unsigned cpus, platform::Seek seek) {
  if (cpus <= 1) return {};  // one CPU: the one-thread run
  ReadAhead r;
  r.workers = cpus;
  r.sniffDepth = kSniffDepth;
  r.copyStreams = kCopiesInFlight;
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

Plan::Plan(std::vector<platform::FileId> outputFolders)
    : outputFolders_(std::move(outputFolders)) {}

bool Plan::MayLookInto(const platform::Folder& folder) {
  platform::FileId id;
  if (platform::FolderId(folder, &id) != 0) return false;
  if (!rootVolume_) rootVolume_ = id.volume;
  return id.volume == *rootVolume_ &&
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
    ++c.next;
  }
  waiting_ = stuck_ = false;
  cursors_.push_back({folder, std::move(listing), 0, own});
}

bool Plan::Take(const platform::Folder& parent, std::string_view name, platform::Folder* folder,
                std::shared_ptr<Listing>* listing) {
  // With nothing held ahead, the plan stands in front of this folder, past what the walk
  // visited without asking for a sniff (links, devices): it lists the folder now, and goes
  // on in it.
  if (ahead_.empty() && Advance(false) != Step::kFolder) return false;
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
    switch (Advance(true)) {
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

void Plan::Reset() {
  std::vector<Cursor>().swap(cursors_);
  std::deque<Ahead>().swap(ahead_);
  waiting_ = stuck_ = false;
  entries_ = names_ = 0;
}

bool Plan::Within() const {
  return ahead_.size() < kFolders && entries_ < kEntries && names_ < kNameBytes;
}

Plan::Step Plan::Advance(bool files) {
  using platform::Kind;
  while (!cursors_.empty()) {
    Cursor& c = cursors_.back();
    if (c.next == c.listing->entries.size()) {
      cursors_.pop_back();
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
      if (stuck_) return Step::kWait;
      waiting_ = true;
      if (!Within()) return Step::kWait;
      // Whatever the plan cannot do as the walk would (an output folder; a folder that
      // cannot be opened or listed; descriptors running short) it leaves to the walk, and
      // waits until the walk has listed that folder.
      stuck_ = true;
      Ahead ahead{c.folder, std::string(name), {}, std::make_shared<Listing>()};
      if (platform::OpenChild(c.folder, name, &ahead.folder) != 0 ||
          platform::FewHandlesLeft(ahead.folder, kSpareHandles) ||
          !MayLookInto(ahead.folder) || ReadListing(ahead.folder, ahead.listing.get()) != 0)
        return Step::kWait;
      waiting_ = stuck_ = false;
      ++c.next;
      entries_ += ahead.listing->entries.size();
      names_ += ahead.listing->names.size();
      cursors_.push_back({ahead.folder, ahead.listing, 0, true});
      ahead_.push_back(std::move(ahead));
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

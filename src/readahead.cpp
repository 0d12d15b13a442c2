#include "readahead.h"

#include <algorithm>
#include <utility>

ReadAhead ReadAheadFor(unsigned cpus, platform::Seek seek) {
  if (cpus <= 1) return {};  // one CPU: the one-thread run
  ReadAhead r;
  r.workers = cpus;
  r.sniffDepth = kSniffDepth;
  if (seek == platform::Seek::kPenalty) {
    // Many sniffs queued at once let the drive (NCQ) and the kernel's scheduler order them,
    // and they are issued in inode order, which on most file systems follows the place on
    // the disk. What a spinning head cannot bear is several long streams at once, which it
    // would thrash between: so one copy streams at a time, beside the sniffs. Virtual disks,
    // RAID controllers and USB readers often claim a seek penalty that they do not have;
    // they lose little by this.
    r.copyStreams = 1;
    r.byPlace = true;
  } else {
    r.copyStreams = kCopiesInFlight;
  }
  return r;
}

Plan::Plan(std::vector<platform::FileId> outputFolders)
    : outputFolders_(std::move(outputFolders)) {}

bool Plan::IsOutputFolder(const std::string& sysPath) const {
  platform::FileId id;
  if (platform::FolderId(sysPath, &id) != 0) return true;
  return std::find(outputFolders_.begin(), outputFolders_.end(), id) != outputFolders_.end();
}

void Plan::Listed(const std::string& sysPath, std::string childPrefix,
                  std::shared_ptr<Listing> listing, bool own) {
  if (started_) {
    // Only the folder that the plan waits in front of is its business; any other that the
    // walk read itself (its reading ahead failed) is passed over, and what lies in it is
    // examined at its turn.
    if (waitingAt_.empty() || sysPath != waitingAt_) return;
    waitingAt_.clear();
    ++cursors_.back().next;
  }
  started_ = true;
  path_ = std::move(childPrefix);
  cursors_.push_back({std::move(listing), 0, path_.size(), own});
}

std::shared_ptr<Listing> Plan::Take(const std::string& sysPath) {
  // With nothing held ahead, the plan stands in front of this folder: it lists it now, as
  // the walk would, and goes on in it.
  if (ahead_.empty() && Advance(false) != Step::kFolder) return nullptr;
  Ahead& front = ahead_.front();
  if (front.sysPath != sysPath) return nullptr;
  std::shared_ptr<Listing> listing = std::move(front.listing);
  if (listing) {
    entries_ -= listing->entries.size();
    names_ -= front.names;
  }
  ahead_.pop_front();
  return listing;
}

bool Plan::Next(std::string* srcSys) {
  for (;;) {
    switch (Advance(true)) {
      case Step::kFile: *srcSys = path_; return true;
      case Step::kFolder: continue;
      case Step::kWait:
      case Step::kEnd: return false;
    }
  }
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
    path_.resize(c.prefix);
    path_ += c.listing->Name(e);
    // The walk would ask for this kind at its turn and get the same answer; it is kept in
    // the listing, so that the walk asks no more. A failure is left for the walk to meet.
    if (e.kind == Kind::kUnknown && c.own) {
      Kind kind;
      if (platform::Lstat(path_, &kind) == 0) e.kind = kind;
    }
    if (e.kind == Kind::kDirectory) {
      if (path_ == waitingAt_ || entries_ >= kEntries || names_ >= kNameBytes) return Step::kWait;
      if (IsOutputFolder(path_)) {
        waitingAt_ = path_;
        return Step::kWait;
      }
      ++c.next;
      Ahead ahead{path_, std::make_shared<Listing>(), 0};
      if (ReadListing(path_, ahead.listing.get()) != 0) {
        // Left for the walk, which reads it again at its turn and meets the failure there,
        // if it is still one. The plan does not go into it.
        ahead.listing = nullptr;
      } else {
        ahead.names = ahead.listing->names.size();
        entries_ += ahead.listing->entries.size();
        names_ += ahead.names;
        path_ += platform::kPaths.separator;
        cursors_.push_back({ahead.listing, 0, path_.size(), true});
      }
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

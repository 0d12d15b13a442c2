// The tree walk: depth-first, pre-order, names sorted by their bytes, links never entered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

/// The entries of one folder. Names are stored one after another in `names`; each entry
/// records where its name lies and its kind, when the listing tells it.
struct Listing {
  struct Entry {
    std::uint32_t offset;
    std::uint16_t length;  // a name is at most 255 UTF-16 units, 765 bytes of UTF-8
    platform::Kind kind;
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view Name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

/// Reads `folder` into `listing`: every name but "." and "..", sorted by bytes.
platform::Code ReadListing(const platform::Folder& folder, Listing* listing);

/// Room of a fixed size for the listing of one folder, for a thread that lists folders on
/// the walk's behalf. Its memory is its own, not the heap's (platform::MapMemory), so that
/// listings read away from the walk's thread leave the heap as the walk alone leaves it.
struct ListingRoom {
  static constexpr std::size_t kEntries = 2048;
  static constexpr std::size_t kNameBytes = 64 * 1024;
  static constexpr std::size_t kScratch = 32 * 1024;
  Listing::Entry entries[kEntries];
  char names[kNameBytes];
  alignas(16) char scratch[kScratch];  // for the system's records
  std::size_t count = 0, bytes = 0;
};

/// Reads `folder` into `room` as ReadListing does; `*whole` is false, and the room of no
/// use, where the folder holds more than fits.
platform::Code ReadListingInto(const platform::Folder& folder, ListingRoom* room, bool* whole);

/// Gives `listing` exactly what `room` holds.
void CopyListing(const ListingRoom& room, Listing* listing);

/// Called once for every entry, the root included. `path` is the entry's path as the output
/// names it; the system is asked for it as `name` in `folder` (for the root, the current
/// folder and the root as typed). `kind` is null when the entry could not be examined, and
/// `err` then says why; a directory that could not be opened or listed comes with its kind
/// and that failure. A non-empty result ends the walk and is its result.
using Visitor = std::function<platform::Error(
    const std::string& path, const platform::Folder& folder, std::string_view name,
    const platform::Kind* kind, const platform::Error& err)>;

/// What a walk tells of its way ahead, for work that can start before the visitor's turn.
class WalkAhead {
 public:
  /// The walk is about to enter the folder `name` in `parent`: true, with the folder open and
  /// its listing, where it was read ahead of the walk; false, and the walk opens and reads it
  /// itself.
  virtual bool ListedAhead(const platform::Folder& parent, std::string_view name,
                           platform::Folder* folder, std::shared_ptr<Listing>* listing) = 0;
  /// `folder` is about to be listed by the walk itself. False if nothing in it may be looked
  /// at ahead of the walk.
  virtual bool BeforeListing(const platform::Folder& folder) = 0;
  /// The walk listed `folder`, which is `name` in `parent`, itself and goes on in it;
  /// `ahead` is what BeforeListing said.
  virtual void Listed(const platform::Folder& parent, std::string_view name,
                      const platform::Folder& folder, const std::shared_ptr<Listing>& listing,
                      bool ahead) = 0;
  /// The walk is about to open a folder by itself, as the one-thread run opens it: once every
  /// effect before it is done, so that no file of theirs is open beside it.
  virtual void BeforeOpen() = 0;
  /// Whether no work runs ahead of the walk, or ever will again in this run.
  virtual bool Alone() const = 0;
  /// Descriptors or memory ran out for the walk, or may soon (an open or a listing that
  /// failed; too few descriptors left). Ends all work ahead for good: it lets go of
  /// everything held ahead, every effect not yet committed is made in order as the
  /// one-thread run makes it, and the rest of the run is the one-thread run. Says whether
  /// any work could have been running beside the walk until then.
  virtual bool StopAhead() = 0;

 protected:
  ~WalkAhead() = default;
};

/// Walks the tree at `root`. The root reaches the visitor exactly as typed; the paths below
/// it are cleaned. Every folder below the root is opened, listed and examined by name in
/// its parent, so no depth of tree is too deep for the system's paths; the walk holds one
/// open folder for each level it is in, and where the system has no more to give, it names
/// the folders it is in by their paths. A directory's list is read once, before the
/// directory is visited, so what is added to it later is not seen in this walk. A folder
/// that is a link by the time the walk comes to it is visited as the link, not entered. A
/// stop request ends the walk early.
platform::Error Walk(const std::string& root, const Visitor& visit, WalkAhead* ahead = nullptr);

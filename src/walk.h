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
    std::uint32_t length;
    platform::Kind kind;
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view Name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

/// Reads the folder `path` into `listing`: every name but "." and "..", sorted by bytes.
platform::Code ReadListing(const std::string& path, Listing* listing);

/// Called once for every entry, the root included. `path` is the entry's path as the output
/// names it; `sysPath` is the path by which the system is asked for it (the same text but on
/// Windows, below a root that is not relative). `kind` is null when the entry could not be
/// examined, and `err` then says why; a directory whose list could not be read comes with its
/// kind and the listing's failure. A non-empty result ends the walk and is its result.
using Visitor = std::function<platform::Error(
    const std::string& path, const std::string& sysPath, const platform::Kind* kind,
    const platform::Error& err)>;

/// What a walk tells of its way ahead, for work that can start before the visitor's turn.
class WalkAhead {
 public:
  /// The walk is about to enter the folder `sysPath`: its listing if it was read ahead of the
  /// walk, or null, and the walk then reads it itself.
  virtual std::shared_ptr<Listing> ListedAhead(const std::string& sysPath) = 0;
  /// The walk is about to read the folder `sysPath` itself. False if nothing in it may be
  /// looked at ahead of the walk.
  virtual bool BeforeListing(const std::string& sysPath) = 0;
  /// The walk read the folder `sysPath` itself, and goes on in it; the system's paths of its
  /// entries are `childPrefix` and a name, and `ahead` is what BeforeListing said.
  virtual void Listed(const std::string& sysPath, const std::string& childPrefix,
                      const std::shared_ptr<Listing>& listing, bool ahead) = 0;
  /// Listing a folder failed. Stops all work ahead until the next entry is examined, and
  /// says whether any could have been running beside the listing.
  virtual bool StopAhead() = 0;

 protected:
  ~WalkAhead() = default;
};

/// Walks the tree at `root`. The root reaches the visitor exactly as typed; the paths below
/// it are cleaned. A directory's list is read once, before the directory is visited, so
/// what is added to it later is not seen in this walk. A stop request ends it early.
platform::Error Walk(const std::string& root, const Visitor& visit, WalkAhead* ahead = nullptr);

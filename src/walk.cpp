#include "walk.h"

#include <algorithm>
#include <deque>

using platform::Error;
using platform::Kind;

namespace {

// Packs the names that the platform finds into a Listing.
class Packer final : public platform::ListSink {
 public:
  explicit Packer(Listing* listing) : listing_(listing) {}

  void Add(std::string_view name, Kind kind) override {
    // "." and ".." are the folder itself and its parent, never entries of it.
    if (name == "." || name == "..") return;
    listing_->entries.push_back({static_cast<std::uint32_t>(listing_->names.size()),
                                 static_cast<std::uint32_t>(name.size()), kind});
    listing_->names.append(name);
  }

 private:
  Listing* listing_;
};

// One folder on the way down: its sorted list and how far the walk has come in it.
struct Frame {
  std::shared_ptr<Listing> listing;  // shared with the work ahead, which may read it too
  std::size_t next = 0;
  std::size_t prefix = 0;     // the length of the shown path that its names are appended to
  std::size_t sysPrefix = 0;  // the same for the system's path
};

}  // namespace

platform::Code ReadListing(const std::string& path, Listing* listing) {
  listing->names.clear();
  listing->entries.clear();
  Packer packer(listing);
  if (platform::Code c = platform::ListDir(path, packer)) return c;
  // In a folder that may be read but not searched, the names come with their kinds, yet
  // none of them can be examined or opened. Their kinds are dropped, so that the walk asks
  // for the first and meets that failure, which ends the walk as any entry that cannot be
  // examined does.
  if (!listing->entries.empty() && !platform::CanSearch(path))
    for (Listing::Entry& e : listing->entries) e.kind = Kind::kUnknown;
  // string_view compares as unsigned bytes, so "B" < "a" and "IMG_10" < "IMG_9".
  std::sort(listing->entries.begin(), listing->entries.end(),
            [listing](const Listing::Entry& a, const Listing::Entry& b) {
              return listing->Name(a) < listing->Name(b);
            });
  return 0;
}

Error Walk(const std::string& root, const Visitor& visit, WalkAhead* ahead) {
  // The root is examined as typed, so that a final separator means what the system makes
  // of it: on POSIX "link/" is the folder that the link points to, and "link" the link.
  Kind kind;
  if (platform::Code c = platform::Lstat(root, &kind))
    return visit(root, root, nullptr, Error::System("lstat", root, c));
  if (kind != Kind::kDirectory) return visit(root, root, &kind, {});

  // The root is listed as cleaned, which is the folder that its children's paths name: the
  // kernel resolves "a/link/.." through the link, but "a/<name>" is what the lines say and
  // what is opened, so "a" is what is listed.
  const std::string sysRoot = platform::SystemPath(path::Clean(root, platform::kPaths));

  // Frames stay allocated when the walk climbs out of them, so that their buffers serve
  // the next folder at that depth; `depth` counts the ones in use. The walk is a loop, not
  // a recursion, so no depth of tree can exhaust the stack.
  // A deque, so that a folder's listing stays where it is while deeper ones are added.
  std::deque<Frame> frames;
  std::size_t depth = 0;

  // One buffer for every shown path below the root, and one for the system's.
  std::string path = path::ChildPrefix(root, platform::kPaths);
  std::string sys = path::ChildPrefix(sysRoot, platform::kPaths);

  // Lists the directory (or takes the listing read ahead of the walk), visits it and,
  // unless that ends it, makes it the folder the walk goes on in, its children's names
  // appended to `path` and `sys` with a separator.
  auto enter = [&](const std::string& shown, const std::string& sysDir, bool isRoot) -> Error {
    if (frames.size() == depth) frames.emplace_back();
    Frame& frame = frames[depth];
    Error listErr;
    std::shared_ptr<Listing> listing = ahead ? ahead->ListedAhead(sysDir) : nullptr;
    const bool mine = !listing;
    bool lookAhead = false;
    if (mine) {
      // A listing that nothing else holds serves again, so that its buffers are reused.
      listing = frame.listing && frame.listing.use_count() == 1 ? std::move(frame.listing)
                                                                : std::make_shared<Listing>();
      lookAhead = ahead && ahead->BeforeListing(sysDir);
      platform::Code c = ReadListing(sysDir, listing.get());
      // Work ahead holds files open, and may be what failed the listing (too many open
      // files): then it is read again with nothing else running, as the one-thread run
      // reads it.
      if (c && ahead && ahead->StopAhead()) c = ReadListing(sysDir, listing.get());
      if (c) listErr = Error::System("readdir", shown, c);
    }
    const Kind dir = Kind::kDirectory;
    Error err = visit(shown, sysDir, &dir, listErr);
    if (err || listErr) return err;
    if (ahead && mine)
      ahead->Listed(sysDir, isRoot ? sys : sys + platform::kPaths.separator, listing, lookAhead);
    if (!isRoot) {
      path += platform::kPaths.separator;
      sys += platform::kPaths.separator;
    }
    frame.listing = std::move(listing);
    frame.next = 0;
    frame.prefix = path.size();
    frame.sysPrefix = sys.size();
    ++depth;
    return {};
  };

  if (Error err = enter(root, sysRoot, true)) return err;
  while (depth > 0 && !platform::StopRequested()) {
    Frame& frame = frames[depth - 1];
    if (frame.next == frame.listing->entries.size()) {
      --depth;
      continue;
    }
    const Listing::Entry entry = frame.listing->entries[frame.next++];
    const std::string_view name = frame.listing->Name(entry);
    path.resize(frame.prefix);
    path += name;
    sys.resize(frame.sysPrefix);
    sys += name;

    kind = entry.kind;
    if (kind == Kind::kUnknown) {
      if (platform::Code c = platform::Lstat(sys, &kind)) {
        if (Error err = visit(path, sys, nullptr, Error::System("lstat", path, c))) return err;
        continue;
      }
    }
    if (kind == Kind::kDirectory) {
      if (Error err = enter(path, sys, false)) return err;
    } else if (Error err = visit(path, sys, &kind, {})) {
      return err;
    }
  }
  return {};
}

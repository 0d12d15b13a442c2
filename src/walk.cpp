#include "walk.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <new>

using platform::Error;
using platform::Kind;

namespace {

// Descriptors that the walk leaves free for what is done with a folder's files: a sniff or a
// copy's source and its temporary file, with room to spare.
constexpr unsigned kSpareHandles = 4;

// Packs the names that the platform finds into a Listing.
class Packer final : public platform::ListSink {
 public:
  explicit Packer(Listing* listing) : listing_(listing) {}

  void Add(std::string_view name, Kind kind) override {
    // "." and ".." are the folder itself and its parent, never entries of it.
    if (name == "." || name == "..") return;
    // A listing's record of a name has 16 bits for its length on either system.
    listing_->entries.push_back({static_cast<std::uint32_t>(listing_->names.size()),
                                 static_cast<std::uint16_t>(name.size()), kind});
    listing_->names.append(name);
  }

 private:
  Listing* listing_;
};

// One folder on the way down: the folder, open, its sorted list and how far the walk has
// come in it.
struct Frame {
  platform::Folder folder;
  std::shared_ptr<Listing> listing;  // shared with the work ahead, which may read it too
  std::size_t next = 0;
  std::size_t prefix = 0;  // the length of the shown path that its names are appended to
};

}  // namespace

namespace {

// Packs the names that the platform finds into a room of a fixed size, until it is full.
class RoomPacker final : public platform::ListSink {
 public:
  explicit RoomPacker(ListingRoom* room) : room_(room) {}

  bool full() const { return full_; }

  char* Scratch(std::size_t* size) override {
    *size = sizeof room_->scratch;
    return room_->scratch;
  }

  void Add(std::string_view name, Kind kind) override {
    if (name == "." || name == "..") return;
    if (full_ || room_->count == ListingRoom::kEntries ||
        name.size() > ListingRoom::kNameBytes - room_->bytes) {
      full_ = true;
      return;
    }
    room_->entries[room_->count++] = {static_cast<std::uint32_t>(room_->bytes),
                                      static_cast<std::uint16_t>(name.size()), kind};
    std::memcpy(room_->names + room_->bytes, name.data(), name.size());
    room_->bytes += name.size();
  }

 private:
  ListingRoom* room_;
  bool full_ = false;
};

// What every listing gets once read: kinds that cannot be used dropped, and the sort.
void Order(const platform::Folder& folder, Listing::Entry* begin, Listing::Entry* end,
           const char* names) {
  // In a folder that may be read but not searched, the names come with their kinds, yet
  // none of them can be examined or opened. Their kinds are dropped, so that the walk asks
  // for the first and meets that failure, which ends the walk as any entry that cannot be
  // examined does.
  if (begin != end && !platform::CanSearch(folder))
    for (Listing::Entry* e = begin; e != end; ++e) e->kind = Kind::kUnknown;
  // string_view compares as unsigned bytes, so "B" < "a" and "IMG_10" < "IMG_9".
  std::sort(begin, end, [names](const Listing::Entry& a, const Listing::Entry& b) {
    return std::string_view(names + a.offset, a.length) <
           std::string_view(names + b.offset, b.length);
  });
}

}  // namespace

platform::Code ReadListing(const platform::Folder& folder, Listing* listing) {
  listing->names.clear();
  listing->entries.clear();
  Packer packer(listing);
  if (platform::Code c = platform::ListDir(folder, packer)) return c;
  Order(folder, listing->entries.data(), listing->entries.data() + listing->entries.size(),
        listing->names.data());
  return 0;
}

platform::Code ReadListingInto(const platform::Folder& folder, ListingRoom* room, bool* whole) {
  room->count = room->bytes = 0;
  RoomPacker packer(room);
  if (platform::Code c = platform::ListDir(folder, packer)) return c;
  *whole = !packer.full();
  if (*whole) Order(folder, room->entries, room->entries + room->count, room->names);
  return 0;
}

void CopyListing(const ListingRoom& room, Listing* listing) {
  listing->names.assign(room.names, room.bytes);
  listing->entries.assign(room.entries, room.entries + room.count);
}

Error Walk(const std::string& root, const Visitor& visit, WalkAhead* ahead) {
  // The root is examined as typed, so that a final separator means what the system makes
  // of it: on POSIX "link/" is the folder that the link points to, and "link" the link.
  const platform::Folder current;
  Kind kind;
  if (platform::Code c = platform::Lstat(current, root, &kind))
    return visit(root, current, root, nullptr, Error::System("lstat", root, c));
  if (kind != Kind::kDirectory) return visit(root, current, root, &kind, {});

  // Frames stay allocated when the walk climbs out of them, so that their buffers serve
  // the next folder at that depth; `depth` counts the ones in use, and only those hold
  // their folders. The walk is a loop, not a recursion, so no depth of tree can exhaust
  // the stack. A deque, so that a folder and its listing stay where they are while deeper
  // ones are added.
  std::deque<Frame> frames;
  std::size_t depth = 0;

  // Lets go of the descriptors of the folders the walk is in: from then on they are named
  // by their paths. Those reach no deeper than PATH_MAX, but a run short of descriptors
  // goes on as far as paths can take it, as the run on one CPU does.
  const auto letGo = [&] {
    for (std::size_t i = 0; i < depth; ++i)
      frames[i].folder = platform::PathOnly(frames[i].folder);
  };
  // Runs `call` (an open) and, where the system had no handle to give it, runs it again:
  // first with no work ahead holding any, then with the walk holding none of its own.
  const auto spare = [&](const auto& call) -> platform::Code {
    platform::Code c = call();
    if (c && platform::TooManyOpen(c) && ahead && ahead->StopAhead()) c = call();
    if (c && platform::TooManyOpen(c)) {
      letGo();
      c = call();
    }
    return c;
  };

  // Lists the directory `folder` (or takes `listing`, its listing read ahead of the walk),
  // or takes the failure `opened` of its open, visits it as `name` in `parent` and, unless
  // that ends it, makes it the folder the walk goes on in; the caller then sets where its
  // children's names are appended.
  const auto enter = [&](const std::string& shown, const platform::Folder& parent,
                         std::string_view name, platform::Folder folder, platform::Code opened,
                         std::shared_ptr<Listing> listing) -> Error {
    if (frames.size() == depth) frames.emplace_back();
    Frame& frame = frames[depth];
    platform::Code c = opened;
    const bool mine = !listing;
    bool lookAhead = false;
    if (!c) {
      frame.folder = std::move(folder);
      if (mine) {
        // Every listing grows from nothing, the plan's ahead of the walk and the walk's own
        // alike, so that a folder takes the same memory whoever lists it, and a run on
        // every CPU runs out of it where the run on one CPU does, and nowhere else.
        frame.listing.reset();
        listing = std::make_shared<Listing>();
        lookAhead = ahead && ahead->BeforeListing(frame.folder);
        // Work ahead holds files open and memory, and may be what failed the listing (too
        // many open files, no memory for a wide folder's names): then it is read again with
        // nothing else running, as the one-thread run reads it.
        bool again;
        try {
          c = ReadListing(frame.folder, listing.get());
          again = c && ahead && ahead->StopAhead();
        } catch (const std::bad_alloc&) {
          if (!ahead || !ahead->StopAhead()) throw;
          again = true;
        }
        if (again) {
          // Read again from nothing, as every listing is: what the first read grew to
          // would stand beside what this one grows.
          *listing = Listing();
          lookAhead = false;
          c = ReadListing(frame.folder, listing.get());
        }
        if (c && platform::TooManyOpen(c)) {
          letGo();
          c = ReadListing(frame.folder, listing.get());
        }
      }
    }
    Error listErr;
    if (c) listErr = Error::System("readdir", shown, c);
    const Kind dir = Kind::kDirectory;
    Error err = visit(shown, parent, name, &dir, listErr);
    if (err || listErr) {
      frame.folder = {};
      return err;
    }
    if (ahead && mine) ahead->Listed(parent, name, frame.folder, listing, lookAhead);
    frame.listing = std::move(listing);
    frame.next = 0;
    ++depth;
    return {};
  };

  // The root is listed as cleaned, which is the folder that its children's paths name: the
  // kernel resolves "a/link/.." through the link, but "a/<name>" is what the lines say and
  // what is opened, so "a" is what is listed.
  {
    const std::string cleaned = path::Clean(root, platform::kPaths);
    platform::Folder folder;
    const platform::Code c = spare([&] { return platform::OpenFolder(cleaned, &folder); });
    if (Error err = enter(root, current, root, std::move(folder), c, nullptr)) return err;
  }
  if (depth == 0) return {};
  // One buffer for every shown path below the root.
  std::string path = path::ChildPrefix(root, platform::kPaths);
  frames[0].prefix = path.size();
  while (depth > 0 && !platform::StopRequested()) {
    Frame& frame = frames[depth - 1];
    if (frame.next == frame.listing->entries.size()) {
      frame.folder = {};  // the walk holds only the folders it is in
      --depth;
      continue;
    }
    const Listing::Entry entry = frame.listing->entries[frame.next++];
    const std::string_view name = frame.listing->Name(entry);
    path.resize(frame.prefix);
    path += name;

    kind = entry.kind;
    if (kind == Kind::kUnknown) {
      if (platform::Code c = platform::Lstat(frame.folder, name, &kind)) {
        if (Error err = visit(path, frame.folder, name, nullptr, Error::System("lstat", path, c)))
          return err;
        continue;
      }
    }
    if (kind == Kind::kDirectory) {
      platform::Folder child;
      std::shared_ptr<Listing> listed;
      if (ahead && ahead->ListedAhead(frame.folder, name, &child, &listed)) {
        const std::size_t before = depth;
        if (Error err = enter(path, frame.folder, name, std::move(child), 0, std::move(listed)))
          return err;
        if (depth > before) {
          path += platform::kPaths.separator;
          frames[depth - 1].prefix = path.size();
        }
        continue;
      }
      const auto open = [&] { return platform::OpenChild(frame.folder, name, &child); };
      if (ahead) ahead->BeforeOpen();
      platform::Code c = spare(open);
      // The folders the walk is in would leave too few descriptors for the files in this
      // one: it lets go of them. As the run on one CPU decides it, with no work ahead
      // holding descriptors of its own, and without this folder open while the work ahead
      // ends.
      bool few = !c && platform::FewHandlesLeft(child, kSpareHandles);
      if (few && ahead && !ahead->Alone()) {
        child = platform::Folder();
        ahead->StopAhead();
        c = spare(open);
        few = !c && platform::FewHandlesLeft(child, kSpareHandles);
      }
      if (few) letGo();
      // Listed as a folder, but something else by now, such as a link put in its place:
      // it is taken for what it is now, and a link is not entered.
      Kind now;
      if (c && platform::Lstat(frame.folder, name, &now) == 0 && now != Kind::kDirectory) {
        kind = now;
      } else {
        const std::size_t before = depth;
        if (Error err = enter(path, frame.folder, name, std::move(child), c, nullptr)) return err;
        if (depth > before) {
          path += platform::kPaths.separator;
          frames[depth - 1].prefix = path.size();
        }
        continue;
      }
    }
    if (Error err = visit(path, frame.folder, name, &kind, {})) return err;
  }
  return {};
}

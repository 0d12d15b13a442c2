#include "walk.h"

#include <algorithm>
#include <vector>

using platform::Error;
using platform::Kind;

namespace {

// One folder on the way down: its sorted list and how far the walk has come in it.
struct Frame {
  platform::Listing listing;
  std::size_t next = 0;
  std::size_t prefix = 0;  // the length of the path text that its names are appended to
};

void SortByBytes(platform::Listing* listing) {
  // string_view compares as unsigned bytes, so "B" < "a" and "IMG_10" < "IMG_9".
  std::sort(listing->entries.begin(), listing->entries.end(),
            [listing](const platform::Listing::Entry& a, const platform::Listing::Entry& b) {
              return listing->Name(a) < listing->Name(b);
            });
}

}  // namespace

Error Walk(const std::string& root, const Visitor& visit) {
  Kind kind;
  if (platform::Code c = platform::Lstat(root, &kind))
    return visit(root, nullptr, platform::SystemError("lstat", root, c));
  if (kind != Kind::kDirectory) return visit(root, &kind, {});

  // Frames stay allocated when the walk climbs out of them, so that their buffers serve
  // the next folder at that depth; `depth` counts the ones in use. The walk is a loop, not
  // a recursion, so no depth of tree can exhaust the stack.
  std::vector<Frame> frames;
  std::size_t depth = 0;

  // Lists the directory `shown`, visits it and, unless that ends it, makes it the folder
  // the walk goes on in; the caller then sets where its children's names are appended.
  auto enter = [&](const std::string& shown) -> Error {
    if (frames.size() == depth) frames.emplace_back();
    Frame& frame = frames[depth];
    Error listErr;
    if (platform::Code c = platform::ListDir(shown, &frame.listing))
      listErr = platform::SystemError("readdir", shown, c);
    else
      SortByBytes(&frame.listing);
    const Kind dir = Kind::kDirectory;
    Error err = visit(shown, &dir, listErr);
    if (err || listErr) return err;
    frame.next = 0;
    ++depth;
    return {};
  };

  std::string path;  // one buffer for every path below the root
  if (Error err = enter(root)) return err;
  if (depth > 0) {
    path = path::ChildPrefix(root, platform::kPaths);
    frames[0].prefix = path.size();
  }
  while (depth > 0 && !platform::StopRequested()) {
    Frame& frame = frames[depth - 1];
    if (frame.next == frame.listing.entries.size()) {
      --depth;
      continue;
    }
    const platform::Listing::Entry entry = frame.listing.entries[frame.next++];
    path.resize(frame.prefix);
    path += frame.listing.Name(entry);

    kind = entry.kind;
    if (kind == Kind::kUnknown) {
      if (platform::Code c = platform::Lstat(path, &kind)) {
        if (Error err = visit(path, nullptr, platform::SystemError("lstat", path, c)))
          return err;
        continue;
      }
    }
    if (kind == Kind::kDirectory) {
      const std::size_t before = depth;
      if (Error err = enter(path)) return err;
      if (depth > before) {
        path += platform::kPaths.separator;
        frames[depth - 1].prefix = path.size();
      }
    } else if (Error err = visit(path, &kind, {})) {
      return err;
    }
  }
  return {};
}

#include "sniffs.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>

using platform::Error;

SniffResult SniffFile(const std::string& src, const platform::Folder& folder,
                      std::string_view name) {
  SniffResult r;
  platform::File file;
  if (platform::Code c = platform::OpenRead(folder, name, &file)) {
    r.err = Error::System("open", src, c);
    return r;
  }
  if (platform::Code c = platform::FileSize(file, &r.size, &r.regular)) {
    r.err = Error::System("fstat", src, c);
    return r;
  }
  // A FIFO, socket or device reached through a link has nothing to sniff.
  if (!r.regular || r.size < static_cast<std::int64_t>(kHeaderSize)) return r;
  // One read. Whatever it does not fill stays zero, and the rules are tried on that; but a
  // read that fails (a bad sector, a locked range) leaves nothing to decide on, and passing
  // the file over in silence would hide it.
  std::size_t got = 0;
  if (platform::Code c = platform::ReadHead(file, r.header, sizeof r.header, &got))
    r.err = Error::System("read", src, c);
  // Opening it again for the copy would cost two more calls for every file copied.
  else if (Classify(r.header, r.size))
    r.file = std::move(file);
  return r;
}

bool SniffRing::TopUp(Plan& plan) {
  const std::uint64_t inRing = published_.load(std::memory_order_relaxed) - consumed_;
  // Fill in batches, so that workers are woken once for many files.
  if (inRing > 0 && inRing > kSlots / 2) return false;
  std::uint64_t p = published_.load(std::memory_order_relaxed);
  const std::uint64_t before = p;
  for (; p - consumed_ < kSlots; ++p) {
    Slot& slot = ring_[p % kSlots];
    if (!plan.Next(&slot.folder, &slot.name)) break;
    slot.result = SniffResult();
    // Released, for a worker late to an older claim that comes to this slot before the
    // batch is published.
    slot.state.store(kFree, std::memory_order_release);
  }
  if (p == before) return false;
  // The whole batch at once, so that the workers share it out between them (Claim).
  published_.store(p, std::memory_order_release);
  return true;
}

SniffResult* SniffRing::Take(const platform::Folder& folder, std::string_view name) {
  if (consumed_ == published_.load(std::memory_order_relaxed)) return nullptr;
  Slot& slot = ring_[consumed_ % kSlots];
  // An entry that was not put in the ring (its kind was not in the listing, or it lies in
  // an output folder) has no slot.
  if (!(slot.folder == folder) || slot.name != name) return nullptr;
  if (TakeFree(slot.state))
    slot.result = SniffFile(slot.name, folder, name);  // no worker had come to it yet
  else
    AwaitFinished(slot.state, meanwhile_);
  own_ = std::move(slot.result);
  slot.folder = platform::Folder();
  slot.state.store(kEmpty, std::memory_order_relaxed);
  ++consumed_;
  return &own_;
}

void SniffRing::CloseFiles() {
  for (std::uint64_t i = consumed_; i < published_.load(std::memory_order_relaxed); ++i) {
    Slot& slot = ring_[i % kSlots];
    if (slot.state.load() == kDone) slot.result.file.Close();
  }
}

void SniffRing::Reset() {
  // Their memory goes back too.
  for (Slot& slot : ring_) {
    slot.result = SniffResult();
    slot.folder = platform::Folder();
    std::string().swap(slot.name);
    slot.state.store(kEmpty, std::memory_order_relaxed);
  }
  published_.store(consumed_);
  claim_.store(consumed_);
}

bool SniffRing::Claim(unsigned workers, std::uint64_t* first, std::uint64_t* count) {
  // A run is this worker's share of what is waiting, so that one batch spreads over the
  // workers, and short, so that a copy waiting in the queue is taken soon.
  constexpr std::uint64_t kRun = 16;
  const std::uint64_t share = std::max(1u, workers);
  std::uint64_t c = claim_.load();
  for (;;) {
    const std::uint64_t p = published_.load(std::memory_order_acquire);
    if (c >= p) return false;
    const std::uint64_t n = std::min(p - c, std::clamp<std::uint64_t>((p - c) / share, kRun / 2, kRun));
    if (claim_.compare_exchange_weak(c, c + n)) {
      *first = c;
      *count = n;
      return true;
    }
  }
}

void SniffRing::Sniff(Reader& own, std::uint64_t first, std::uint64_t count,
                      const std::atomic<bool>& stop) {
  // The worker's reader, made on its first claim; where the system gives none, every slot is
  // sniffed the ordinary way. Where memory or descriptors for it ran out, so they may have
  // for the work ahead: the claim is handed back as short of memory.
  bool starved = false;
  if (!own.reader_ && !own.none_) {
    const platform::Code c = platform::HeadReader::Make(&own.reader_);
    starved = c != 0 && platform::Exhausted(c);
    own.none_ = c != 0 && !starved;
  }
  platform::HeadReader* const reader = own.reader_.get();
  // The walk's thread may have taken a slot first, or filled it anew since: whoever moves
  // it from free to taken sniffs what it holds then.
  if (!reader) {
    for (std::uint64_t i = 0; i < count && !stop.load(std::memory_order_relaxed); ++i) {
      Slot& slot = ring_[(first + i) % kSlots];
      if (!TakeFree(slot.state)) continue;
      if (starved)
        ShortOfMemory(slot);
      else
        Sniffed(slot);
    }
    return;
  }
  for (std::uint64_t i = 0; i < count && !stop.load(std::memory_order_relaxed);) {
    // The next slots of the claim that are still free, taken at once and read together.
    Slot* taken[platform::HeadReader::kMost];
    platform::HeadReader::Request asks[platform::HeadReader::kMost];
    std::size_t n = 0;
    for (; i < count && n < std::size(taken) && !stop.load(std::memory_order_relaxed); ++i) {
      Slot& slot = ring_[(first + i) % kSlots];
      if (!TakeFree(slot.state)) continue;
      taken[n] = &slot;
      asks[n].folder = &slot.folder;
      asks[n].name = slot.name;
      asks[n].head = slot.result.header;
      ++n;
    }
    reader->Read(asks, n, kHeaderSize);
    for (std::size_t k = 0; k < n; ++k) {
      Slot& slot = *taken[k];
      // A file whose first bytes no rule takes at any size is passed over, whatever its
      // size, once its status can be taken: the one-thread run sizes every file and reports
      // one whose size cannot be taken, so a file whose status cannot be is left to the
      // ordinary way, as is anything else, a file to copy among it, which that way sizes,
      // keeps open for its copy, and finds what failed. Lstat asks the file system what the
      // ordinary way's fstat asks, of the same file by its name: one call for each file
      // passed over, as the reader's ring has no status of a file that it holds open, only of
      // a name, on a thread of the kernel's own. (A name that the reader took, in a folder
      // held open, is short enough for Lstat to take no memory.)
      platform::Kind kind = platform::Kind::kUnknown;
      if (asks[k].plain && !Classify(slot.result.header, INT64_MAX) &&
          platform::Lstat(slot.folder, slot.name, &kind) == 0 &&
          kind == platform::Kind::kRegular) {
        slot.result.size = static_cast<std::int64_t>(kHeaderSize);
        slot.result.regular = true;
        Finish(slot.state);
      } else {
        Sniffed(slot);
      }
    }
  }
}

void SniffRing::Sniffed(Slot& slot) {
  try {
    // Its failure is never shown: the walk's thread examines the file again.
    slot.result = SniffFile(slot.name, slot.folder, slot.name);
  } catch (const std::exception&) {
    ShortOfMemory(slot);
    return;
  }
  Finish(slot.state);
}

void SniffRing::ShortOfMemory(Slot& slot) {
  // The walk's thread goes on alone, and examines the file again. The failure names no
  // path, so that making it takes no memory; it is never shown.
  slot.result = SniffResult();
  slot.result.err = Error::System("open", {}, platform::kNoMemory);
  Finish(slot.state);
}

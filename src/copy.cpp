#include "copy.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

using platform::Error;

namespace {

// Big enough that a streamed copy costs few calls (Windows always streams), and kept off
// the stack, which a small stack limit would not hold.
constexpr std::size_t kBufferSize = 1024 * 1024;
// Enough names to step past the leftovers of other runs in the same folder.
constexpr int kTempTries = 100;

// The number in the next temporary name. One count for the whole process, so that copies
// made at once in one folder never try each other's names.
std::atomic<std::uint64_t> nextTemp{0};

// Each thread that streams a copy has one buffer, made the first time it is needed (a copy
// inside the kernel needs none) and given back by ReleaseCopyBuffer. Making it can throw
// std::bad_alloc, as any allocation of a copy can. A plain pointer, with no destructor: the
// C library registers a thread_local's destructor at its first use, and glibc, short of
// memory for that, ends the process, which nothing can catch. It is looked up once a copy.
thread_local char* copyBuffer = nullptr;

char* CopyBuffer() {
  char*& mine = copyBuffer;
  if (!mine) mine = new char[kBufferSize];
  return mine;
}

// The folders whose file system refused an unnamed file, so that copies into them go
// straight to a named one instead of asking again each time. They are few (the output
// folders); the lock is taken only once one has refused.
std::atomic<bool> anyRefused{false};
std::mutex refusedLock;
std::vector<std::string> refused;

bool Refused(const std::string& folder) {
  if (!anyRefused.load(std::memory_order_acquire)) return false;
  std::lock_guard<std::mutex> lock(refusedLock);
  return std::find(refused.begin(), refused.end(), folder) != refused.end();
}

void Refuse(const std::string& folder) {
  std::lock_guard<std::mutex> lock(refusedLock);
  if (std::find(refused.begin(), refused.end(), folder) == refused.end())
    refused.push_back(folder);
  anyRefused.store(true, std::memory_order_release);
}

// Whether a destination already stood when an unnamed copy was last linked. A link cannot
// replace a name, so a copy over one is linked to a temporary name and renamed over it;
// once a destination has been seen to stand, copies go that way at once, instead of paying
// for a failed link each; but for a copy whose name the run had not given (NameNotGiven),
// where one link is all it takes.
std::atomic<bool> destinationsStand{false};
std::atomic<bool> outsidersStand{false};  // a link after NameNotGiven found a name

}  // namespace

void ReleaseCopyBuffer() { delete[] std::exchange(copyBuffer, nullptr); }

bool DestinationsStand() { return destinationsStand.load(std::memory_order_relaxed); }

bool OutsidersStand() { return outsidersStand.load(std::memory_order_relaxed); }

namespace {

constexpr std::string_view kTempPrefix = ".sigsort-";
constexpr std::string_view kTempSuffix = ".tmp";

std::string TempStem(const std::string& dstName) {
  return std::string(path::FolderOf(dstName, platform::kPaths)).append(kTempPrefix) +
         std::to_string(platform::ProcessId()) + "-";
}

// Copies `in` to `out` from wherever their offsets are to the end of `in`: inside the
// kernel where it can, otherwise streamed through one fixed buffer. Every failure of the
// copy comes out of here, so this is where a stop request turns one into an abandoned copy.
Error CopyBytes(const platform::File& in, const platform::File& out, const std::string& srcName,
                const std::string& dstName, std::int64_t* written) {
  const std::int64_t start = *written;
  bool kernel = true;
  char* buffer = nullptr;
  for (;;) {
    if (platform::StopRequested()) return Error::Abandoned(dstName);
    platform::Code c = 0;
    platform::Side side = platform::Side::kRead;
    if (kernel) {
      switch (platform::CopyInKernel(in, out, written, &c, &side)) {
        case platform::KernelCopy::kCopied:
          continue;
        case platform::KernelCopy::kEnd:
          // Some file systems answer "the end" at once for a file that has bytes; a read
          // tells for sure.
          if (*written > start) return {};
          kernel = false;
          continue;
        case platform::KernelCopy::kUnsupported:
          kernel = false;
          continue;
        case platform::KernelCopy::kFailed:
          break;
      }
    } else {
      if (!buffer) buffer = CopyBuffer();
      std::size_t got = 0;
      if (!(c = platform::Read(in, buffer, kBufferSize, &got))) {
        if (got == 0) return {};
        std::size_t put = 0;
        c = platform::Write(out, buffer, got, &put);
        *written += static_cast<std::int64_t>(put);
        side = platform::Side::kWrite;
        if (!c && put != got) return Error::ShortWrite(dstName);
        if (!c) continue;
      }
    }
    if (platform::StopRequested()) return Error::Abandoned(dstName);
    if (c == platform::kInterrupted) continue;  // a signal that asks for nothing
    return side == platform::Side::kRead ? Error::System("read", srcName, c)
                                         : Error::System("write", dstName, c);
  }
}

}  // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::kNone)),
      lateClose_(std::exchange(other.lateClose_, false)),
      notGiven_(std::exchange(other.notGiven_, false)),
      locked_(std::exchange(other.locked_, false)),
      path_(std::exchange(other.path_, {})),
      file_(std::move(other.file_)),
      keeper_(std::move(other.keeper_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    kind_ = std::exchange(other.kind_, Kind::kNone);
    lateClose_ = std::exchange(other.lateClose_, false);
    notGiven_ = std::exchange(other.notGiven_, false);
    locked_ = std::exchange(other.locked_, false);
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
    keeper_ = std::move(other.keeper_);
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  // An unnamed or a held file goes with its handle; only a named one has to be removed.
  file_.Close();
  if (kind_ == Kind::kNamed) platform::Remove(path_);
  keeper_.Close();
  kind_ = Kind::kNone;
  lateClose_ = notGiven_ = locked_ = false;
  path_.clear();
}

void TempFile::Lock() {
  // Where the file system cannot lock, the file is judged by its run's id alone, as a file
  // of a run that takes no lock is.
  if (!locked_) locked_ = platform::LockInUse(file_) == 0;
}

void TempFile::KeepLock() {
  // A close lets go of the lock with the last handle: one more keeps it until the rename.
  if (locked_ && !keeper_.IsOpen()) platform::Duplicate(file_, &keeper_);
}

void TempFile::Committed() {
  kind_ = Kind::kNone;
  path_.clear();
  // The handle that kept the lock goes as a file left open does (Spent).
  if (!file_.IsOpen()) file_ = std::move(keeper_);
}

Error TempFile::Create(const std::string& dstName, TempFile* tmp) {
  tmp->Discard();
  // The temporary file lies beside dstName, so that it never has to cross a file system to
  // take that name.
  const std::string folder(path::FolderOf(dstName, platform::kPaths));
  if (!Refused(folder)) {
    const platform::Code c = platform::CreateUnnamed(folder, &tmp->file_);
    if (!c) {
      tmp->kind_ = Kind::kUnnamed;
      return {};
    }
    if (!platform::NoUnnamedFiles(c)) return Error::System("open", dstName, c);
    Refuse(folder);
  }
  // A name that no copy gets: copies always end in their kind's extension.
  const std::string stem = TempStem(dstName);
  platform::Code c = 0;
  for (int i = 0; i < kTempTries; ++i) {
    std::string name = stem + std::to_string(nextTemp.fetch_add(1)) + ".tmp";
    c = platform::CreateExclusive(name, &tmp->file_);
    if (!c) {
      // The lock comes at once, as no file is made with one.
      c = platform::LockInUse(tmp->file_);
      if (!platform::LockHeld(c)) {
        tmp->locked_ = c == 0;
        tmp->path_ = std::move(name);
        // Marked, the file goes with its handle however the process ends (one ended before
        // the mark leaves it empty); where no mark can be set, it is removed by name on
        // every way out that the process takes itself.
        tmp->kind_ =
            platform::SetDeleteOnClose(tmp->file_, true) == 0 ? Kind::kHeld : Kind::kNamed;
        return {};
      }
      // Another run that removes leftovers came upon it before the lock, and may remove it
      // yet: it goes, and the next name is tried.
      tmp->file_.Close();
      platform::Remove(name);
    } else if (!platform::AlreadyExists(c)) {
      break;
    }
  }
  return Error::System("open", dstName, c);
}

std::string TempFile::NextName(const std::string& dstName) {
  return TempStem(dstName) + std::to_string(nextTemp.load()) + ".tmp";
}

Error TempFile::CloseChecked(const std::string& dstName) {
  if (platform::Code c = file_.Close()) return Error::System("close", dstName, c);
  return {};
}

Error TempFile::Finish(const std::string& dstName) {
  // A named file is closed on the thread that wrote it, where a slow close (NFS flushes
  // then) holds up no other copy; the others must stay open to be named.
  if (kind_ != Kind::kNamed) return {};
  KeepLock();
  return CloseChecked(dstName);
}

void TempFile::MayCloseLate() {
  lateClose_ = kind_ == Kind::kUnnamed && platform::ClosesQuietly(file_);
}

void TempFile::SomethingStood() {
  if (kind_ != Kind::kUnnamed) return;
  Lock();
  if (!lateClose_) KeepLock();
  platform::StartWriteBack(file_);
}

platform::File TempFile::Spent() {
  if (kind_ != Kind::kNone) return {};
  return std::move(file_);
}

Error TempFile::Commit(const std::string& dstName) {
  switch (kind_) {
    case Kind::kUnnamed:
      return CommitUnnamed(dstName);
    case Kind::kHeld:
      // The mark goes just before the rename, so that only a process ended between the two
      // calls leaves the temporary name behind, on a whole copy. A failure after it leaves a
      // plain named file, removed by name.
      if (platform::Code c = platform::SetDeleteOnClose(file_, false))
        return Error::System("rename", dstName, c);
      kind_ = Kind::kNamed;
      if (platform::Code c = platform::RenameOpen(file_, path_, dstName))
        return Error::System("rename", dstName, c);
      kind_ = Kind::kNone;
      path_.clear();
      // Every byte was taken by the system's writes; a close can only fail here for a handle
      // that was not open, and the copy stands all the same.
      return CloseChecked(dstName);
    case Kind::kNone:
    case Kind::kNamed:
      break;
  }
  if (file_.IsOpen()) {
    KeepLock();
    if (Error err = CloseChecked(dstName)) return err;
  }
  if (platform::Code c = platform::Rename(path_, dstName)) return Error::System("rename", dstName, c);
  Committed();
  return {};
}

Error TempFile::CommitUnnamed(const std::string& dstName) {
  platform::Code c = 0;
  if (notGiven_ || !destinationsStand.load(std::memory_order_relaxed)) {
    c = platform::LinkUnnamed(file_, dstName);
    if (!c) {
      kind_ = Kind::kNone;
      if (lateClose_) return {};  // for Spent, or closed with this
      // Nothing stood at dstName before the link, so a copy whose close fails is taken away
      // again, and dstName is as it was.
      if (Error err = CloseChecked(dstName)) {
        platform::Remove(dstName);
        return err;
      }
      return {};
    }
    if (!platform::AlreadyExists(c)) return Error::System("link", dstName, c);
    destinationsStand.store(true, std::memory_order_relaxed);
    if (notGiven_) outsidersStand.store(true, std::memory_order_relaxed);
  }
  // Something stands at dstName: a fresh temporary name, then a rename over it. Only a
  // process that ends between the two calls leaves that name. The file is locked before it
  // has that name (on the thread that made it, where its maker saw something stand).
  Lock();
  const std::string stem = TempStem(dstName);
  std::string name;
  for (int i = 0; i < kTempTries; ++i) {
    name = stem + std::to_string(nextTemp.fetch_add(1)) + ".tmp";
    c = platform::LinkUnnamed(file_, name);
    if (!c || !platform::AlreadyExists(c)) break;
  }
  if (c) return Error::System("link", dstName, c);
  kind_ = Kind::kNamed;  // from here a failure removes it by that name
  path_ = std::move(name);
  if (!lateClose_) {
    KeepLock();
    if (Error err = CloseChecked(dstName)) return err;
  }
  if ((c = platform::Rename(path_, dstName))) return Error::System("rename", dstName, c);
  Committed();
  return {};
}

unsigned long TempOwner(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || !name.ends_with(kTempSuffix)) return 0;
  name = name.substr(kTempPrefix.size(), name.size() - kTempPrefix.size() - kTempSuffix.size());
  const std::size_t dash = name.find('-');
  const auto number = [](std::string_view d, std::uint64_t* n) {
    const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), *n);
    return !d.empty() && d[0] != '+' && ec == std::errc() && end == d.data() + d.size();
  };
  std::uint64_t pid = 0, count = 0;
  if (dash == std::string_view::npos || !number(name.substr(0, dash), &pid) ||
      !number(name.substr(dash + 1), &count) || pid > std::numeric_limits<unsigned long>::max())
    return 0;
  return static_cast<unsigned long>(pid);
}

bool IsLeftOver(const platform::ProcessState& owner, std::int64_t written) {
  // A start time read from the system may be a second or so off the files' clock (Linux
  // counts it from a boot time kept in whole seconds); within that, the file is the
  // process's own.
  constexpr std::int64_t kSlack = 2'000'000'000;
  switch (owner.kind) {
    case platform::ProcessState::Kind::kGone:
      return true;
    case platform::ProcessState::Kind::kRunning:
      return owner.started != 0 && written < owner.started - kSlack;
    case platform::ProcessState::Kind::kUnknown:
      break;
  }
  return false;
}

namespace {

// Gathers the names of a folder's temporary files, with the ids of their runs.
class TempNames final : public platform::ListSink {
 public:
  void Add(std::string_view name, platform::Kind kind) override {
    if (kind != platform::Kind::kDirectory && kind != platform::Kind::kLink)
      if (const unsigned long pid = TempOwner(name)) found.emplace_back(std::string(name), pid);
  }
  std::vector<std::pair<std::string, unsigned long>> found;
};

}  // namespace

void RemoveLeftovers(const std::string& folder) {
  platform::Folder open;
  if (platform::OpenFolder(folder, &open) != 0) return;
  TempNames names;
  platform::ListDir(open, names);
  for (const auto& [name, pid] : names.found) {
    std::int64_t written = 0, now = 0;
    if (platform::ModifiedTime(open, name, &written) != 0 ||
        !IsLeftOver(platform::Process(pid), written))
      continue;
    // A run that lives holds its lock, wherever its id means nothing. One whose lock cannot
    // be asked is kept too. Held here, the lock is taken by no run until the file is gone.
    platform::File held;
    if (platform::OpenUnlocked(open, name, &held) != 0) continue;
    // Written to since it was judged (a run that took the id and the name meanwhile): not a
    // leftover after all.
    if (platform::ModifiedTime(open, name, &now) != 0 || now != written) continue;
    platform::Remove(folder + platform::kPaths.separator + name);
  }
}

CopyResult WriteCopy(const std::string& dstName, const std::string& srcName,
                     const platform::Folder& srcFolder, std::string_view srcEntry,
                     platform::File* source, TempFile* tmp) {
  platform::File in;
  if (source && source->IsOpen()) {
    in = std::move(*source);
    if (platform::Code c = platform::StartAfterHead(in))
      return {0, Error::System("read", srcName, c)};
  } else if (platform::Code c = platform::OpenRead(srcFolder, srcEntry, &in)) {
    return {0, Error::System("open", srcName, c)};
  }
  if (Error err = TempFile::Create(dstName, tmp)) return {0, err};
  std::int64_t written = 0;
  Error err = CopyBytes(in, tmp->file(), srcName, dstName, &written);
  if (!err) err = tmp->Finish(dstName);
  if (err) *tmp = TempFile();
  return {written, err};
}

CopyResult CopyFile(const std::string& dstName, const std::string& srcName,
                    const std::string& srcSys) {
  TempFile tmp;
  CopyResult r = WriteCopy(dstName, srcName, platform::Folder(), srcSys, nullptr, &tmp);
  if (!r.err) r.err = tmp.Commit(dstName);
  return r;
}

// The platform layer on POSIX: plain system calls, errno and strerror.
#include <dirent.h>
#include <malloc.h>
#include <sched.h>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <pthread.h>
#include <linux/futex.h>
#include <linux/io_uring.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <linux/magic.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <new>
#include <string>

#include "platform.h"
#include "platform_posix.h"

namespace platform {

const path::Style kPaths = path::kPosix;

std::string SystemMessage(Code code) { return std::strerror(code); }

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::string SystemPath(const std::string& path) { return path; }

namespace {

int Fd(const File& file) { return static_cast<int>(file.native()); }

Kind KindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return Kind::kDirectory;
  if (S_ISREG(mode)) return Kind::kRegular;
  if (S_ISLNK(mode)) return Kind::kLink;
  return Kind::kOther;
}

Kind KindOfDirent(unsigned char type) {
  switch (type) {
    case DT_UNKNOWN: return Kind::kUnknown;
    case DT_DIR: return Kind::kDirectory;
    case DT_REG: return Kind::kRegular;
    case DT_LNK: return Kind::kLink;
    default: return Kind::kOther;
  }
}

}  // namespace

// A folder: its descriptor, or -1 where descriptors ran out, and the text that its entries'
// names are appended to for their whole paths, used only without a descriptor.
struct Folder::Handle {
  int fd = -1;
  std::string prefix;

  Handle(int d, std::string p) : fd(d), prefix(std::move(p)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (fd >= 0) close(fd);
  }
};

namespace {

// A name as the system takes it: NUL-terminated. Names in a listing are packed without
// their ends, and are at most NAME_MAX bytes, so most fit on the stack.
class CName {
 public:
  CName(std::string_view name) {
    if (name.size() < sizeof small_) {
      name.copy(small_, name.size());
      small_[name.size()] = '\0';
      text_ = small_;
    } else {
      large_.assign(name);
      text_ = large_.c_str();
    }
  }
  CName(const CName&) = delete;
  CName& operator=(const CName&) = delete;
  const char* c_str() const { return text_; }

 private:
  char small_[256];
  std::string large_;
  const char* text_;
};

// Where `name` in `folder` is asked about: the folder's descriptor and the name; or, for the
// current folder and a folder without a descriptor, AT_FDCWD and the name's whole path.
struct At {
  At(const Folder& folder, std::string_view entry)
      : dir(folder.handle() && folder.handle()->fd >= 0 ? folder.handle()->fd : AT_FDCWD),
        whole(folder.handle() && folder.handle()->fd < 0
                  ? folder.handle()->prefix + std::string(entry)
                  : std::string()),
        name(whole.empty() ? entry : std::string_view(whole)) {}
  int dir;
  std::string whole;
  CName name;
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

std::string PrefixOf(const Folder& folder) {
  return folder.handle() ? folder.handle()->prefix : std::string();
}

}  // namespace

Code OpenFolder(const std::string& path, Folder* folder) {
  const int fd = open(path.c_str(), kFolderFlags);
  if (fd < 0) return errno;
  *folder = Folder(std::make_shared<const Folder::Handle>(fd, path::ChildPrefix(path, kPaths)));
  return 0;
}

Code OpenChild(const Folder& parent, std::string_view name, Folder* child) {
  const At at(parent, name);
  // O_NOFOLLOW: a folder replaced by a link after it was listed is not entered.
  const int fd = openat(at.dir, at.name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) return errno;
  std::string prefix = PrefixOf(parent);
  prefix.append(name).push_back('/');
  *child = Folder(std::make_shared<const Folder::Handle>(fd, std::move(prefix)));
  return 0;
}

Folder PathOnly(const Folder& folder) {
  if (!folder.handle() || folder.handle()->fd < 0) return folder;
  return Folder(std::make_shared<const Folder::Handle>(-1, folder.handle()->prefix));
}

bool TooManyOpen(Code code) { return code == EMFILE || code == ENFILE; }

const Code kNoMemory = ENOMEM;

bool Exhausted(Code code) { return TooManyOpen(code) || code == ENOMEM; }

bool NoSpace(Code code) { return code == ENOSPC || code == EDQUOT; }

std::uint64_t HandleLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
}

void ReserveHandles(std::size_t n) {
  const std::uint64_t limit = std::min<std::uint64_t>(HandleLimit(), INT_MAX);
  if (n == 0 || limit < 2) return;
  // The table holds the highest descriptor open: one opened as high as `n` needs, and
  // closed again at once, leaves it that large.
  const int top = static_cast<int>(std::min<std::uint64_t>(n, limit) - 1);
  const int low = open("/", O_PATH | O_CLOEXEC);
  if (low < 0) return;
  const int high = fcntl(low, F_DUPFD_CLOEXEC, top);
  if (high >= 0) close(high);
  close(low);
}

namespace {

// Whether fewer than `spare` descriptors are left above `fd`, under the process's limit. A
// new descriptor is the lowest one free, so `fd` tells how many are in use below it. The
// limit is asked each time: it may be lowered while the process runs.
bool FewLeftAbove(int fd, unsigned spare) {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  return static_cast<rlim_t>(fd) + 1 + spare > limit.rlim_cur;
}

}  // namespace

bool FewHandlesLeft(const Folder& folder, unsigned spare) {
  if (!folder.handle() || folder.handle()->fd < 0) return false;
  return FewLeftAbove(folder.handle()->fd, spare);
}

Code OpenRead(const Folder& folder, std::string_view name, File* file) {
  const At at(folder, name);
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = openat(at.dir, at.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  *file = File(fd);
  return 0;
}

Code OpenRead(const std::string& path, File* file) { return OpenRead(Folder(), path, file); }

Code OpenToHold(const std::string& path, unsigned spare, File* file) {
  const int fd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  if (FewLeftAbove(fd, spare)) {
    close(fd);
    return EMFILE;
  }
  *file = File(fd);
  return 0;
}


void StartWriteBack(const File& file) {
  // A failure leaves the write-out to the system's own time, as before the call.
  sync_file_range(Fd(file), 0, 0, SYNC_FILE_RANGE_WRITE);
}

Code CreateExclusive(const std::string& path, File* file) {
  // O_EXCL also refuses a link standing at the path, dangling or not.
  const int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  *file = File(fd);
  return 0;
}

bool AlreadyExists(Code code) { return code == EEXIST; }

namespace {

// The byte that LockInUse locks, as the Win32 file locks it.
struct flock InUseByte(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t{1} << 62;
  lock.l_len = 1;
  return lock;  // l_pid stays 0, as an open file description's lock needs
}

// Sets `lock` on `fd`. A lock that another holds fails with EAGAIN, or EACCES on some file
// systems (CIFS), which an open that is refused also fails with: it is told as EAGAIN.
Code SetLock(int fd, short type) {
  struct flock lock = InUseByte(type);
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  return errno == EACCES ? EAGAIN : errno;
}

}  // namespace

Code LockInUse(const File& file) { return SetLock(Fd(file), F_WRLCK); }

bool LockHeld(Code code) { return code == EAGAIN; }

Code OpenUnlocked(const Folder& folder, std::string_view name, File* file) {
  const At at(folder, name);
  const int fd = openat(at.dir, at.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  File opened(fd);
  if (Code c = SetLock(fd, F_RDLCK)) return c;
  *file = std::move(opened);
  return 0;
}

Code Duplicate(const File& file, File* copy) {
  const int fd = fcntl(Fd(file), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  *copy = File(fd);
  return 0;
}

Code CreateUnnamed(const std::string& folder, File* file) {
  const int fd = open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC,
                      0644);
  if (fd < 0) return errno;
  *file = File(fd);
  return 0;
}

bool NoUnnamedFiles(Code code) {
  // EOPNOTSUPP: a file system without O_TMPFILE (vfat, exfat, NFS, most FUSE). EISDIR: a
  // kernel older than O_TMPFILE, which opens the folder itself for writing. EINVAL and
  // ENOSYS: what some file systems and emulations answer for a flag they do not know.
  return code == EOPNOTSUPP || code == EISDIR || code == EINVAL || code == ENOSYS;
}

namespace {

// How an unnamed file is given a name, learnt on the first link that works. AT_EMPTY_PATH
// takes the descriptor itself but needs CAP_DAC_READ_SEARCH, and fails with ENOENT without
// it; /proc/self/fd/N takes the same file through its link in /proc, for any user. Once one
// form has worked the other is not tried again, so a link costs one call.
enum LinkForm : int { kLinkUnknown, kLinkEmptyPath, kLinkProc };
std::atomic<int> linkForm{kLinkUnknown};

}  // namespace

Code LinkUnnamed(const File& file, const std::string& path) {
  const int form = linkForm.load(std::memory_order_relaxed);
  if (form != kLinkProc) {
    if (linkat(Fd(file), "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) {
      linkForm.store(kLinkEmptyPath, std::memory_order_relaxed);
      return 0;
    }
    if (errno != ENOENT || form == kLinkEmptyPath) return errno;
  }
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", Fd(file));
  if (linkat(AT_FDCWD, proc, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) return errno;
  linkForm.store(kLinkProc, std::memory_order_relaxed);
  return 0;
}

bool ClosesQuietly(const File& file) {
  // A close fails only in the file system's flush, and these have none. NFS flushes the
  // file's writes then, and FUSE asks its server.
  struct statfs fs;
  if (fstatfs(Fd(file), &fs) != 0) return false;
  switch (fs.f_type) {
    case TMPFS_MAGIC:
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}

// POSIX has no delete disposition: an unnamed file is what goes with its handle.
Code SetDeleteOnClose(const File&, bool) { return EOPNOTSUPP; }

Code RenameOpen(const File&, const std::string& from, const std::string& to) {
  return Rename(from, to);
}

Code FileSize(const File& file, std::int64_t* size, bool* regular) {
  struct stat st;
  if (fstat(Fd(file), &st) != 0) return errno;
  *size = st.st_size;
  *regular = S_ISREG(st.st_mode);
  return 0;
}

Code Read(const File& file, void* buffer, std::size_t size, std::size_t* got) {
  ssize_t n;
  do n = read(Fd(file), buffer, size);
  while (n < 0 && errno == EINTR && !StopRequested());
  if (n < 0) {
    *got = 0;
    return errno;
  }
  *got = static_cast<std::size_t>(n);
  return 0;
}

Code ReadHead(const File& file, void* buffer, std::size_t size, std::size_t* got) {
  // pread: the position stays where a copy of the file begins.
  ssize_t n;
  do n = pread(Fd(file), buffer, size, 0);
  while (n < 0 && errno == EINTR && !StopRequested());
  if (n < 0) {
    *got = 0;
    return errno;
  }
  *got = static_cast<std::size_t>(n);
  return 0;
}

Code StartAfterHead(const File&) { return 0; }

// An io_uring of the thread's own: a submission ring, a completion ring, and a table of
// files that are the ring's and not the process's. Its descriptor is registered with the
// ring and closed at once, so that a reader holds none of the process's either.
struct HeadReader::Ring {
  int index = -1;  // the registered descriptor
  void* sq = nullptr;  // both rings, in one mapping
  std::size_t sqBytes = 0;
  io_uring_sqe* sqes = nullptr;
  std::size_t sqeBytes = 0;
  unsigned* sqTail = nullptr;
  unsigned sqMask = 0;
  unsigned* cqHead = nullptr;
  unsigned* cqTail = nullptr;
  unsigned cqMask = 0;
  io_uring_cqe* cqes = nullptr;
  unsigned pending = 0;  // put in the ring, not yet submitted
  bool broken = false;

  ~Ring() {
    // A kernel too old to be asked through the registered descriptor keeps the ring until
    // the thread ends.
    constexpr unsigned kUseRegisteredRing = 1U << 31;
    if (index >= 0) {
      io_uring_rsrc_update update{};
      update.offset = static_cast<unsigned>(index);
      syscall(__NR_io_uring_register, index, IORING_UNREGISTER_RING_FDS | kUseRegisteredRing,
              &update, 1);
    }
    if (sqes) munmap(sqes, sqeBytes);
    if (sq) munmap(sq, sqBytes);
  }

  io_uring_sqe* Next() {
    const unsigned tail = *sqTail + pending;
    const unsigned at = tail & sqMask;
    io_uring_sqe* sqe = &sqes[at];
    std::memset(sqe, 0, sizeof *sqe);
    ++pending;
    return sqe;
  }

  // Submits what was put in the ring and hands each completion to `done`, by its
  // user_data, until every request taken is done. False where the system refused the
  // call: then the ring no longer agrees with itself and is not used again, and what may
  // still be under way lands in the ring's own memory, which is never freed.
  template <typename Done>
  bool Run(const Done& done) {
    std::atomic_ref<unsigned>(*sqTail).store(*sqTail + pending, std::memory_order_release);
    unsigned toSubmit = pending;
    unsigned inFlight = 0;
    pending = 0;
    while (toSubmit + inFlight > 0) {
      const long r = syscall(__NR_io_uring_enter, index, toSubmit, 1u,
                             IORING_ENTER_GETEVENTS | IORING_ENTER_REGISTERED_RING, nullptr, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (r == 0 && inFlight == 0)) {
        broken = true;
        return false;
      }
      toSubmit -= static_cast<unsigned>(r);
      inFlight += static_cast<unsigned>(r);
      unsigned head = *cqHead;
      const unsigned tail = std::atomic_ref<unsigned>(*cqTail).load(std::memory_order_acquire);
      for (; head != tail; ++head, --inFlight) {
        const io_uring_cqe& cqe = cqes[head & cqMask];
        done(cqe.user_data, cqe.res);
      }
      std::atomic_ref<unsigned>(*cqHead).store(head, std::memory_order_release);
    }
    return true;
  }

  // What the kernel reads and writes for a batch: the names, each ending in a NUL as the
  // system wants them, and the files' first bytes.
  char names[kMost][NAME_MAX + 1];
  unsigned char heads[kMost][64];
};

HeadReader::HeadReader(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
HeadReader::~HeadReader() {
  if (ring_ && ring_->broken) static_cast<void>(ring_.release());
}

Code HeadReader::Make(std::unique_ptr<HeadReader>* reader) {
  // The memory first, so that a failure leaves nothing to undo; it is the process's own
  // memory that ran out, and the caller may lack it elsewhere too.
  std::unique_ptr<Ring> ring(new (std::nothrow) Ring);
  if (!ring) return ENOMEM;
  std::unique_ptr<HeadReader> made(new (std::nothrow) HeadReader(nullptr));
  if (!made) return ENOMEM;
  constexpr unsigned kEntries = 64;  // a batch's opens, reads and closes: 3 × kMost
  io_uring_params params{};
  // One thread submits and reaps, and completions are run when it asks for them.
  params.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
  int fd = static_cast<int>(syscall(__NR_io_uring_setup, kEntries, &params));
  if (fd < 0 && errno == EINVAL) {
    params = io_uring_params{};
    fd = static_cast<int>(syscall(__NR_io_uring_setup, kEntries, &params));
  }
  // ENOMEM here may be a limit of the ring's own (RLIMIT_MEMLOCK, before Linux 5.12), which
  // nothing that the process lets go of lifts: no reader, as on a kernel without io_uring.
  if (fd < 0) return errno == ENOMEM ? EOPNOTSUPP : errno;
  // No sharing of the rings' mappings and no registered descriptor: too old to be worth it.
  constexpr unsigned kNeeds = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP;
  Code code = EOPNOTSUPP;
  bool ok = (params.features & kNeeds) == kNeeds && params.sq_entries >= 3 * kMost &&
            params.cq_entries >= 3 * kMost;
  if (ok) {
    ring->sqBytes = std::max(params.sq_off.array + params.sq_entries * sizeof(unsigned),
                             params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe));
    // Address space that ran out (a limit on it) is memory like any other.
    const auto map = [&](std::size_t bytes, off_t what) {
      void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE,
                          fd, what);
      if (memory == MAP_FAILED && errno == ENOMEM) code = ENOMEM;
      return memory;
    };
    void* sq = map(ring->sqBytes, IORING_OFF_SQ_RING);
    ring->sqeBytes = params.sq_entries * sizeof(io_uring_sqe);
    void* sqes = map(ring->sqeBytes, IORING_OFF_SQES);
    if (sq != MAP_FAILED) ring->sq = sq;
    if (sqes != MAP_FAILED) ring->sqes = static_cast<io_uring_sqe*>(sqes);
    ok = ring->sq && ring->sqes;
  }
  // The table of files, empty: an open puts its file in the slot that it names.
  if (ok) {
    int empty[kMost];
    std::fill(std::begin(empty), std::end(empty), -1);
    ok = syscall(__NR_io_uring_register, fd, IORING_REGISTER_FILES, empty, kMost) == 0;
  }
  if (ok) {
    io_uring_rsrc_update update{};
    update.offset = -1U;  // any free place
    update.data = static_cast<std::uint64_t>(fd);
    ok = syscall(__NR_io_uring_register, fd, IORING_REGISTER_RING_FDS, &update, 1) == 1;
    if (ok) ring->index = static_cast<int>(update.offset);
  }
  close(fd);
  if (!ok) return code;
  char* sq = static_cast<char*>(ring->sq);
  ring->sqTail = reinterpret_cast<unsigned*>(sq + params.sq_off.tail);
  ring->sqMask = *reinterpret_cast<unsigned*>(sq + params.sq_off.ring_mask);
  // Each place of the ring names the entry of the same number, once and for all.
  unsigned* order = reinterpret_cast<unsigned*>(sq + params.sq_off.array);
  for (unsigned i = 0; i < params.sq_entries; ++i) order[i] = i;
  ring->cqHead = reinterpret_cast<unsigned*>(sq + params.cq_off.head);
  ring->cqTail = reinterpret_cast<unsigned*>(sq + params.cq_off.tail);
  ring->cqMask = *reinterpret_cast<unsigned*>(sq + params.cq_off.ring_mask);
  ring->cqes = reinterpret_cast<io_uring_cqe*>(sq + params.cq_off.cqes);
  made->ring_ = std::move(ring);
  *reader = std::move(made);
  return 0;
}

void HeadReader::Read(Request* requests, std::size_t n, std::size_t size) {
  n = std::min(n, kMost);
  Ring& ring = *ring_;
  for (std::size_t k = 0; k < n; ++k) requests[k].plain = false;
  if (ring.broken || size > sizeof ring.heads[0]) return;
  // Each file opened into its own slot of the ring's table, never through a link, read and
  // closed again, in one chain each; the close runs whether the read worked or not. Nothing
  // sizes the file first, as the ordinary way does, so what the listing called regular may
  // by now be a FIFO put in its place: opened without blocking, it reads nothing, and is
  // left to the ordinary way. A device cannot be put there without the right to make one.
  enum : std::uint64_t { kOpen = 1, kRead = 2, kClose = 3 };
  bool opened[kMost] = {};
  int got[kMost];
  bool asked = false;
  for (std::size_t k = 0; k < n; ++k) {
    const Request& r = requests[k];
    got[k] = -1;
    // A folder named by its path alone, and a name that no file system gives, are left to
    // the ordinary way.
    if (!r.folder->handle() || r.folder->handle()->fd < 0 || r.name.size() > NAME_MAX ||
        r.name.find('\0') != std::string_view::npos)
      continue;
    std::memcpy(ring.names[k], r.name.data(), r.name.size());
    ring.names[k][r.name.size()] = '\0';
    io_uring_sqe* sqe = ring.Next();
    sqe->opcode = IORING_OP_OPENAT;
    sqe->fd = r.folder->handle()->fd;
    sqe->addr = reinterpret_cast<std::uintptr_t>(ring.names[k]);
    sqe->open_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;
    sqe->file_index = static_cast<unsigned>(k) + 1;
    sqe->flags = IOSQE_IO_LINK;
    sqe->user_data = k << 2 | kOpen;
    sqe = ring.Next();
    sqe->opcode = IORING_OP_READ;
    sqe->fd = static_cast<int>(k);
    sqe->flags = IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    sqe->addr = reinterpret_cast<std::uintptr_t>(ring.heads[k]);
    sqe->len = static_cast<unsigned>(size);
    sqe->off = 0;
    sqe->user_data = k << 2 | kRead;
    sqe = ring.Next();
    sqe->opcode = IORING_OP_CLOSE;
    sqe->file_index = static_cast<unsigned>(k) + 1;
    sqe->user_data = k << 2 | kClose;
    asked = true;
  }
  if (!asked || !ring.Run([&](std::uint64_t data, int res) {
        const std::size_t k = data >> 2;
        if ((data & 3) == kOpen) opened[k] = res >= 0;
        if ((data & 3) == kRead) got[k] = res;
      }))
    return;
  for (std::size_t k = 0; k < n; ++k) {
    // A read of fewer bytes leaves open whether the file is that short: the ordinary way
    // finds out.
    if (!opened[k] || got[k] != static_cast<int>(size)) continue;
    std::memcpy(requests[k].head, ring.heads[k], size);
    requests[k].plain = true;
  }
}

Code Write(const File& file, const void* buffer, std::size_t size, std::size_t* put) {
  const char* p = static_cast<const char*>(buffer);
  *put = 0;
  // A write may take fewer bytes than it was handed (a full disk takes what still fits);
  // the rest is offered again, and then fails with the reason.
  while (*put < size) {
    const ssize_t n = write(Fd(file), p + *put, size - *put);
    if (n < 0) {
      if (errno == EINTR && !StopRequested()) continue;
      return errno;
    }
    if (n == 0) break;
    *put += static_cast<std::size_t>(n);
  }
  return 0;
}

KernelCopy CopyInKernel(const File& in, const File& out, std::int64_t* written, Code* code,
                        Side* side) {
  const ssize_t n = copy_file_range(Fd(in), nullptr, Fd(out), nullptr, 1 << 30, 0);
  if (n > 0) {
    *written += n;
    return KernelCopy::kCopied;
  }
  if (n == 0) return KernelCopy::kEnd;
  // Another file system, an old kernel, or a file system that cannot: stream instead.
  if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)
    return KernelCopy::kUnsupported;
  *code = errno;
  *side = errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? Side::kWrite : Side::kRead;
  return KernelCopy::kFailed;
}

// Linux closes the descriptor even when close() reports EINTR, so it is never retried.
Code CloseNative(NativeFile file) { return close(static_cast<int>(file)) == 0 ? 0 : errno; }

Code Rename(const std::string& from, const std::string& to) {
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

Code Remove(const std::string& path) { return unlink(path.c_str()) == 0 ? 0 : errno; }

Code MakeDir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0 ? 0 : errno; }

Code Lstat(const Folder& folder, std::string_view name, Kind* kind) {
  const At at(folder, name);
  struct stat st;
  if (fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  *kind = KindOfMode(st.st_mode);
  return 0;
}

namespace {

// One buffer for each thread that lists into no memory of the sink's, made at its first
// such listing and kept off the stack, which a small stack limit would not hold. A plain
// pointer, with no destructor: glibc registers a thread_local's destructor at its first use,
// and where it has no memory for that it ends the process, which nothing can catch. A thread
// that StartThread started gives the buffer back as it ends (RunThread); the main thread's
// goes with the process.
thread_local char* listBuffer = nullptr;

// Lists the folder open as `fd` from its first entry, with getdents64 straight into a
// buffer: no stdio-like DIR, which would take the descriptor as its own.
Code ListFd(int fd, ListSink& sink) {
  if (lseek(fd, 0, SEEK_SET) < 0) return errno;
  // Memory from new is aligned for any dirent64.
  constexpr std::size_t kListBuffer = 32 * 1024;
  std::size_t size = 0;
  char* buffer = sink.Scratch(&size);
  if (!buffer) {
    if (!listBuffer) listBuffer = new char[kListBuffer];
    buffer = listBuffer;
    size = kListBuffer;
  }
  for (;;) {
    const ssize_t got = getdents64(fd, buffer, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return 0;
    for (ssize_t at = 0; at < got;) {
      const dirent64* e = reinterpret_cast<const dirent64*>(buffer + at);
      sink.Add(e->d_name, KindOfDirent(e->d_type));
      at += e->d_reclen;
    }
  }
}

}  // namespace

Code ListDir(const Folder& folder, ListSink& sink) {
  if (folder.handle() && folder.handle()->fd >= 0) return ListFd(folder.handle()->fd, sink);
  // No descriptor is held: one is opened for the listing alone.
  const At at(folder, ".");
  const int fd = openat(at.dir, at.name.c_str(), kFolderFlags);
  if (fd < 0) return errno;
  const Code code = ListFd(fd, sink);
  close(fd);
  return code;
}

bool CanSearch(const Folder& folder) {
  const At at(folder, ".");
  return faccessat(at.dir, at.name.c_str(), X_OK, AT_EACCESS) == 0;
}

Code FolderId(const Folder& folder, FileId* id) {
  struct stat st;
  if (folder.handle() && folder.handle()->fd >= 0) {
    if (fstat(folder.handle()->fd, &st) != 0) return errno;
  } else {
    const At at(folder, ".");
    if (fstatat(at.dir, at.name.c_str(), &st, 0) != 0) return errno;
  }
  *id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return 0;
}

Code FolderId(const std::string& path, FileId* id) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  *id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return 0;
}

// The futex word is the atomic's own int: std::atomic<int> is an int in memory (checked).
static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);

void WaitWhile(const std::atomic<int>& word, int value) {
  if constexpr (SIGSORT_WAIT_SLICE_MS > 0) {
    // A sanitized build (CMakeLists.txt says why): one slice, then a call that lets the
    // sanitizer's runtime run a signal's handler held back meanwhile.
    struct timespec slice = {0, SIGSORT_WAIT_SLICE_MS * 1'000'000L};
    syscall(SYS_futex, reinterpret_cast<const int*>(&word), FUTEX_WAIT_PRIVATE, value, &slice,
            nullptr, 0);
    struct timespec none = {0, 0};
    nanosleep(&none, nullptr);
    return;
  }
  syscall(SYS_futex, reinterpret_cast<const int*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr,
          nullptr, 0);
}

void WakeWaiters(const std::atomic<int>& word) {
  syscall(SYS_futex, reinterpret_cast<const int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
          nullptr, 0);
}

bool WakeOneWaiter(const std::atomic<int>& word) {
  return syscall(SYS_futex, reinterpret_cast<const int*>(&word), FUTEX_WAKE_PRIVATE, 1,
                 nullptr, nullptr, 0) > 0;
}

void* MapMemory(std::size_t bytes) {
  void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return memory == MAP_FAILED ? nullptr : memory;
}

void UnmapMemory(void* memory, std::size_t bytes) {
  if (memory) munmap(memory, bytes);
}

void GiveWay() { sched_yield(); }

void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// A thread and the stack that it runs on, which is ours: glibc keeps the stacks that it
// makes itself for threads to come, where the address space they take stays in use.
struct ThreadHandle {
  pthread_t thread;
  void* stack;
  std::size_t size;
  void (*run)(void*);
  void* arg;
};

namespace {

void* RunThread(void* handle) {
  auto* h = static_cast<ThreadHandle*>(handle);
  h->run(h->arg);
  delete[] std::exchange(listBuffer, nullptr);
  return nullptr;
}

}  // namespace

Code StartThread(std::size_t stackBytes, void (*run)(void*), void* arg, Thread* thread) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Above the stack proper, glibc puts the thread's own block and its thread-local storage.
  const std::size_t size = (stackBytes + page - 1) / page * page + page;
  void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return errno;
  // The lowest page stays unmapped for use: a stack that overflows faults there at once.
  if (mprotect(base, page, PROT_NONE) != 0) {
    const Code code = errno;
    munmap(base, size);
    return code;
  }
  auto* h = new (std::nothrow) ThreadHandle{{}, base, size, run, arg};
  if (!h) {
    munmap(base, size);
    return ENOMEM;
  }
  pthread_attr_t attr;
  int code = pthread_attr_init(&attr);
  if (code == 0) {
    code = pthread_attr_setstack(&attr, static_cast<char*>(base) + page, size - page);
    if (code == 0) code = pthread_create(&h->thread, &attr, RunThread, h);
    pthread_attr_destroy(&attr);
  }
  if (code != 0) {
    munmap(base, size);
    delete h;
    return code;
  }
  *thread = Thread(h);
  return 0;
}

void JoinThread(ThreadHandle* h) {
  // Once joined, the thread runs no more on its stack: the kernel has cleared its id.
  pthread_join(h->thread, nullptr);
  munmap(h->stack, h->size);
  delete h;
}

unsigned UsableCpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

namespace posix {

Seek SeekPenaltyInSysfs(const std::string& sysfs, unsigned major, unsigned minor) {
  // A whole disk has queue/ of its own; a partition's is its disk's, one level up.
  const std::string device =
      sysfs + "/dev/block/" + std::to_string(major) + ":" + std::to_string(minor);
  for (const char* queue : {"/queue/rotational", "/../queue/rotational"}) {
    std::ifstream in(device + queue);
    int rotational;
    if (in >> rotational) return rotational ? Seek::kPenalty : Seek::kFree;
  }
  return Seek::kUnknown;
}

}  // namespace posix

Seek SeekPenalty(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return Seek::kUnknown;
  return posix::SeekPenaltyInSysfs("/sys", major(st.st_dev), minor(st.st_dev));
}

namespace {

// The signal that asked for a stop, or 0: SIGPIPE when the output's reader has gone. Every
// thread that copies reads it; a lock-free atomic is safe to set from a signal handler.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Whether a write of the output that fails with EPIPE asks for a stop: not before the stop
// requests are caught (SIGPIPE's own action still ends the process then), nor when SIGPIPE
// was ignored from the start, where the failed write is an error like any other.
std::atomic<bool> stopOnClosedOutput{false};

extern "C" void OnStopSignal(int signal) { stopSignal = signal; }

}  // namespace

void CatchStopRequests() {
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  // SA_RESTART: a write of the output that is waiting on a full pipe goes on, instead of
  // failing with EINTR and losing the lines in it. The copy loops look at the flag
  // between their calls.
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored from the start (nohup, a background job) stays ignored.
    struct sigaction old;
    if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  // A reader that has gone (`| head -1`) would kill the process at its next write, with
  // copies half made. Ignored, the write fails with EPIPE instead, WriteOutput turns that
  // into a stop request, and StopNow ends the process by SIGPIPE after the cleanup.
  struct sigaction old;
  if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
    std::signal(SIGPIPE, SIG_IGN);
    stopOnClosedOutput = true;
  }
  // Past a file-size limit a write fails with EFBIG, and the copy is cleaned up and
  // reported like any other failed write, instead of SIGXFSZ killing the process with a
  // temporary file half written.
  std::signal(SIGXFSZ, SIG_IGN);
}

bool StopRequested() { return stopSignal != 0; }

const Code kInterrupted = EINTR;

void StopNow() {
  // Dying by the signal itself tells the parent (a shell, a script) what happened.
  const int signal = stopSignal ? stopSignal.load() : SIGTERM;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
  std::_Exit(128 + signal);
}

ProcessState Process(unsigned long pid) {
  ProcessState state;
  if (pid == 0 || pid > static_cast<unsigned long>(INT32_MAX)) return state;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
    state.kind = ProcessState::Kind::kGone;
    return state;
  }
  // Linux: the start of the process in clock ticks after boot (the 22nd field of its stat,
  // counted after the name, which may hold spaces), and the boot's time from /proc/stat.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) {
    // No such entry after all (it ended meanwhile), or no /proc: only kill(2) has told.
    if (stat.is_open()) state.kind = ProcessState::Kind::kGone;
    return state;
  }
  state.kind = ProcessState::Kind::kRunning;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i)
    if (i == 22) ticks = std::strtoull(field.c_str(), nullptr, 10);
  std::ifstream boot("/proc/stat");
  std::string key;
  long long btime = 0;
  while (boot >> key)
    if (key == "btime" && boot >> btime) break;
  const long hz = sysconf(_SC_CLK_TCK);
  if (ticks == 0 || btime <= 0 || hz <= 0) return state;
  state.started = btime * 1'000'000'000LL + static_cast<long long>(ticks) * (1'000'000'000LL / hz);
  return state;
}

Code ModifiedTime(const Folder& folder, std::string_view name, std::int64_t* time) {
  const At at(folder, name);
  struct stat st;
  if (fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  *time = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
  return 0;
}

void FixMemoryThresholds() {
#ifdef M_MMAP_THRESHOLD
  // Setting it at all fixes it, and the trim threshold with it, at glibc's first values.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

void ReleaseFreeMemory() {
#ifdef M_MMAP_THRESHOLD
  malloc_trim(0);
#endif
}

unsigned long ProcessId() {
  static const unsigned long pid = static_cast<unsigned long>(getpid());  // asked once
  return pid;
}

bool OutputIsTerminal() {
  static const bool terminal = isatty(STDOUT_FILENO) == 1;  // asked once, as on Windows
  return terminal;
}

const bool kTextIsWtf8 = false;

Code WriteOutput(std::string_view bytes) {
  // The stop handlers restart an interrupted write (SA_RESTART); a partial one goes on
  // from where it stopped.
  while (!bytes.empty()) {
    const ssize_t n = write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      // Nobody reads any more: the run stops as it would have by SIGPIPE, but cleanly. A
      // stop already asked for (Ctrl-C) keeps its signal.
      if (code == EPIPE && stopOnClosedOutput) {
        int none = 0;
        stopSignal.compare_exchange_strong(none, SIGPIPE);
      }
      return code;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Code WriteAscii(std::string_view text) { return WriteOutput(text); }

unsigned OutputColumns() {
  struct winsize size = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

Code WriteOverRow(std::string_view bytes, unsigned columns) {
  // Erase-line (ESC [ K) is known to every terminal but one that calls itself dumb, where
  // the row is overwritten with spaces instead.
  const char* term = std::getenv("TERM");
  std::string frame = "\r";
  if (!term || std::strcmp(term, "dumb") != 0)
    frame += "\x1b[K";
  else
    frame.append(columns > 1 ? columns - 1 : 0, ' ').append("\r");
  frame += bytes;
  return WriteOutput(frame);
}

bool InputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

unsigned ConsoleProcesses() { return 0; }

void WaitForKey() {}

std::string CurrentFolder() {
  std::string path(4096, '\0');
  while (!getcwd(path.data(), path.size())) {
    if (errno != ERANGE) return {};
    path.resize(path.size() * 2);
  }
  path.resize(std::strlen(path.c_str()));
  return path;
}

const bool kSlashAsksForHelp = false;

}  // namespace platform

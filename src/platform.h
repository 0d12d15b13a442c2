// The one door to the operating system. The core (walk, sort, copy, output) sees only this
// header; platform_posix.cpp and platform_win32.cpp implement it, and CMake picks the file.
// The platform lists, queries, opens and writes; every rule about what to do with the
// answers lives in the core.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path.h"

namespace platform {

/// A system error code as the platform reports it: errno on POSIX, GetLastError() on
/// Windows. Zero means success.
using Code = int;

/// The system's own message for `code`, as UTF-8 without a trailing line end.
std::string SystemMessage(Code code);

/// The code that a call interrupted by a stop request fails with (EINTR,
/// ERROR_OPERATION_ABORTED).
extern const Code kInterrupted;

/// A failure, kept in its parts: the operation, the path it was tried on, and the system's
/// code or, for a failure the system did not report, a kind of its own. Its text
/// "<operation> <path>: <system message>" is made only when it is shown. Empty on success;
/// nothing in the program throws one.
class Error {
 public:
  enum class Kind : std::uint8_t {
    kNone,
    kSystem,      // the system refused: code() says why
    kShortWrite,  // a write took fewer bytes than it was handed, without a reason
    kAbandoned,   // a copy given up for a stop request
  };

  Error() = default;
  static Error System(const char* op, std::string_view path, Code code) {
    return {Kind::kSystem, op, path, code};
  }
  static Error ShortWrite(std::string_view path) { return {Kind::kShortWrite, "write", path, 0}; }
  /// An abandoned copy reads as the write that the stop cut short.
  static Error Abandoned(std::string_view path) { return {Kind::kAbandoned, "write", path, 0}; }

  explicit operator bool() const { return kind_ != Kind::kNone; }
  Kind kind() const { return kind_; }
  std::string_view op() const { return op_; }
  const std::string& path() const { return path_; }
  Code code() const { return code_; }

  std::string Text() const {
    if (kind_ == Kind::kNone) return {};
    std::string text;
    text.append(op_).append(" ").append(path_).append(": ");
    switch (kind_) {
      case Kind::kNone: break;
      case Kind::kSystem: return text.append(SystemMessage(code_));
      case Kind::kShortWrite: return text.append("short write");
      case Kind::kAbandoned: return text.append(SystemMessage(kInterrupted));
    }
    return text;
  }

 private:
  Error(Kind kind, const char* op, std::string_view path, Code code)
      : kind_(kind), code_(code), op_(op), path_(path) {}

  Kind kind_ = Kind::kNone;
  Code code_ = 0;
  const char* op_ = "";
  std::string path_;
};

/// How this platform spells paths: "/" on POSIX; "\" with "/" accepted and drive or share
/// prefixes on Windows.
extern const path::Style kPaths;

/// The process's arguments as UTF-8, the program's name first.
std::vector<std::string> Arguments(int argc, char** argv);

/// The form in which the system is asked about `path`, a cleaned path that names a folder
/// the walk lists: on POSIX the path itself; on Windows its full path behind "\\?\", made
/// once, so that names appended to it reach the system verbatim.
std::string SystemPath(const std::string& path);

/// An open file's handle as the system gives it.
using NativeFile = std::intptr_t;

/// Closes a handle. File calls it; nothing else does.
Code CloseNative(NativeFile file);

/// An open file that closes itself. Move-only: whoever holds it owns the handle, and the
/// handle is closed when the holder lets go of it, on every way out. Close() closes it
/// earlier and says whether that worked, for the files where a late failure matters.
class File {
 public:
  File() = default;
  explicit File(NativeFile native) : native_(native), open_(true) {}
  File(File&& other) noexcept
      : native_(other.native_), open_(std::exchange(other.open_, false)) {}
  File& operator=(File&& other) noexcept {
    if (this != &other) {
      Close();
      native_ = other.native_;
      open_ = std::exchange(other.open_, false);
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool IsOpen() const { return open_; }
  NativeFile native() const { return native_; }

  Code Close() {
    if (!open_) return 0;
    open_ = false;
    return CloseNative(native_);
  }

 private:
  NativeFile native_ = 0;
  bool open_ = false;
};

/// An open folder, by which its entries are listed, examined and opened by name. On POSIX
/// it holds a descriptor of the folder, so that no path longer than a name reaches the
/// system below it (or, where descriptors ran out, the folder's path); on Windows, which has
/// no open relative to a folder, its "\\?\" path, to which names are appended. Copies share
/// one handle, let go of with the last of them, so a worker may hold the folder while the
/// walk moves on. A Folder made by default is the current folder, in which a name is a path
/// taken as the system takes it.
class Folder {
 public:
  struct Handle;  // each platform's own

  Folder() = default;
  explicit Folder(std::shared_ptr<const Handle> handle) : handle_(std::move(handle)) {}

  const Handle* handle() const { return handle_.get(); }
  /// The same handle: the same open folder, not merely the same path.
  bool operator==(const Folder& other) const { return handle_ == other.handle_; }

 private:
  std::shared_ptr<const Handle> handle_;
};

/// Opens the folder `path` (a cleaned path), following links as the system does.
Code OpenFolder(const std::string& path, Folder* folder);

/// Opens the folder `name` in `parent`, never through a link: where `name` is not (or is no
/// longer) a folder, it fails.
Code OpenChild(const Folder& parent, std::string_view name, Folder* child);

/// The same folder named by its path, holding no descriptor, for when descriptors run out;
/// its entries are then reached by their whole paths. On Windows, the folder itself.
Folder PathOnly(const Folder& folder);

/// How many descriptors the process may have open at once (RLIMIT_NOFILE's soft limit);
/// Windows has no such limit, and says the most there is.
std::uint64_t HandleLimit();

/// Makes room in the process's table of descriptors for `n` at once (no more than its
/// limit), to be called before any other thread starts. Linux grows the table by doubling
/// as descriptors are opened, and a growth while other threads share it waits for every CPU
/// to pass a quiescent point, milliseconds each time; grown on the only thread, it is a
/// copy. Nothing else changes, and nothing is held. Windows grows its table as it goes.
void ReserveHandles(std::size_t n);

/// Whether `code` says that the process or the system has no more handles to give.
bool TooManyOpen(Code code);

/// The code that stands for memory that could not be had (ENOMEM, ERROR_NOT_ENOUGH_MEMORY),
/// also for an allocation of the program's own that failed.
extern const Code kNoMemory;

/// Whether `code` says that the process or the system ran out of handles or of memory: a
/// failure that depends on what else the process holds at the time, not on the file.
bool Exhausted(Code code);

/// Whether `code` says that the file system, or the user's share of it, has no more room
/// (ENOSPC, EDQUOT; ERROR_DISK_FULL and its kin): what other copies under way hold may be why.
bool NoSpace(Code code);

/// Whether the handle that `folder` holds leaves fewer than `spare` more to open under the
/// process's limit on open files (RLIMIT_NOFILE on POSIX; Windows has no such limit).
bool FewHandlesLeft(const Folder& folder, unsigned spare);

/// Opens `name` in `folder` for reading. Never blocks, even on a FIFO or a device.
Code OpenRead(const Folder& folder, std::string_view name, File* file);

/// Opens `path` for reading, as OpenRead in the current folder.
Code OpenRead(const std::string& path, File* file);

/// Opens what stands at `path`, never through a link, only to keep it alive: the handle
/// reads and writes nothing. A file that a rename replaces while it is held is freed when
/// the handle is closed, not in the rename. Where it cannot be held, or holding it would
/// leave fewer than `spare` handles under the process's limit (as FewHandlesLeft), an
/// error, and nothing else changes.
Code OpenToHold(const std::string& path, unsigned spare, File* file);

/// Starts writing what was written to `file` out to its disk, and waits for none of it.
/// On ext4 that also gives the bytes their blocks, which a rename of the file over another
/// would otherwise do itself, inside the rename. Where the system has no such call, or
/// the file system has nothing to write out, nothing happens.
void StartWriteBack(const File& file);

/// Creates `path` for writing with permission bits 0644, failing if anything (a file, a
/// folder, a link) already stands there. On Windows the handle may also mark the file to be
/// deleted (SetDeleteOnClose).
Code CreateExclusive(const std::string& path, File* file);

/// Creates a file for writing with permission bits 0644 in `folder` (a path that ends in a
/// separator, or "" for the current folder) that has no name at all (Linux's O_TMPFILE):
/// whatever ends the process, it goes with its last handle. LinkUnnamed names it.
Code CreateUnnamed(const std::string& folder, File* file);

/// Whether `code`, from CreateUnnamed, says that the folder's file system (or this system)
/// cannot hold a file without a name, so that a named temporary file has to do.
bool NoUnnamedFiles(Code code);

/// Gives the file `file`, made by CreateUnnamed and still open, the name `path`; fails with a
/// code that AlreadyExists knows if anything stands there.
Code LinkUnnamed(const File& file, const std::string& path);

/// Whether closing `file` can report no failure: its file system does nothing at a close
/// that could fail (a tmpfs, ext2, ext3 and ext4, xfs), so that the close may wait and be
/// made on any thread. False where that cannot be told, and always on Windows.
bool ClosesQuietly(const File& file);

/// Marks the open file `file` to be deleted when its last handle closes (`on`), or clears
/// that mark, where the system can (Windows' delete disposition): a marked file goes with
/// the process however that ends. Elsewhere it fails at once, asking the system nothing.
Code SetDeleteOnClose(const File& file, bool on);

/// Renames the file at `from`, still open as `file`, to `to`, replacing whatever file or
/// link stands at `to`: by its handle where the system can, otherwise as Rename does.
Code RenameOpen(const File& file, const std::string& from, const std::string& to);

/// Whether `code` says that something already stands at the path.
bool AlreadyExists(Code code);

/// Takes a lock on the file `file` (open for writing) that says it is in use, for as long as
/// a handle of this open file stays open: a write lock on one byte, 2^62, far past any data,
/// so that it bars no read or write (Windows' locks do bar them). It is an open file
/// description's lock on Linux and a byte-range lock on Windows, which Wine takes as a POSIX
/// lock on the same byte: a process sees another's lock whatever its PID namespace or Wine
/// prefix, and on SMB or NFS whatever its host. Fails where another holds a lock on that
/// byte (LockHeld), or where the system or the file system cannot lock.
Code LockInUse(const File& file);

/// Whether `code`, from LockInUse or OpenUnlocked, says that another holds the lock.
bool LockHeld(Code code);

/// Opens `name` in `folder` for reading, never through a link and never blocking, and takes
/// a shared lock on the byte that LockInUse locks, so that nobody takes that lock while
/// `file` is open. Fails where someone holds it (LockHeld), where the file cannot be
/// opened, or where the lock cannot be asked.
Code OpenUnlocked(const Folder& folder, std::string_view name, File* file);

/// A second handle on the open file `file`, which keeps its locks while `file` is closed.
Code Duplicate(const File& file, File* copy);

/// The size in bytes of an open file, and whether it is a regular file at all.
Code FileSize(const File& file, std::int64_t* size, bool* regular);

/// Reads up to `size` bytes; `*got` is 0 at the end of the file. An interrupted read is
/// tried again, unless a stop was requested.
Code Read(const File& file, void* buffer, std::size_t size, std::size_t* got);

/// Reads up to `size` bytes from the start of a file just opened, as Read does. On POSIX the
/// file's position stays at its start; on Windows it moves past what was read.
Code ReadHead(const File& file, void* buffer, std::size_t size, std::size_t* got);

/// Reads the first bytes of several files in one call to the system, on the thread that
/// made it, and without giving any of them a handle of the process: on Linux through an
/// io_uring and its own table of files, so that threads that sniff at once do not queue on
/// the lock of the process's descriptor table. It is meant for files that a listing called
/// regular, and answers only the plain case: the name opened, never through a link, and
/// `size` bytes read from its start, without a failure. For anything else `plain` is false,
/// and the caller examines the file the ordinary way, which also finds and reports what
/// failed. The file's size is not asked: the caller asks where it matters.
class HeadReader {
 public:
  struct Request {
    const Folder* folder = nullptr;
    std::string_view name;
    unsigned char* head = nullptr;  // `size` bytes, filled where plain
    bool plain = false;
  };
  /// The most requests that one Read takes.
  static constexpr std::size_t kMost = 16;

  /// Makes a reader for the calling thread, which alone may use it, and returns 0; or says
  /// why there is none: kNoMemory where memory for it could not be had; another code where
  /// the system has none to give (Windows; a kernel or a sandbox without io_uring). Throws
  /// nothing.
  static Code Make(std::unique_ptr<HeadReader>* reader);
  ~HeadReader();
  HeadReader(const HeadReader&) = delete;
  HeadReader& operator=(const HeadReader&) = delete;

  /// Answers up to kMost requests, reading up to `size` bytes of each.
  void Read(Request* requests, std::size_t n, std::size_t size);

 private:
  struct Ring;
  explicit HeadReader(std::unique_ptr<Ring> ring);
  std::unique_ptr<Ring> ring_;
};

/// Makes a file that ReadHead read ready to be read again from its first byte: on Windows it
/// moves the position back; on POSIX, where ReadHead left it there, nothing is asked.
Code StartAfterHead(const File& file);

/// Writes all `size` bytes, or fails. `*put` counts what reached the file either way.
Code Write(const File& file, const void* buffer, std::size_t size, std::size_t* put);

/// Which side of a copy failed: reading the source or writing the destination.
enum class Side : std::uint8_t { kRead, kWrite };

/// What one step of a copy inside the kernel did.
enum class KernelCopy : std::uint8_t {
  kCopied,       // some bytes were copied; ask again
  kEnd,          // the source is at its end
  kUnsupported,  // the system cannot copy between these two files: stream instead
  kFailed,       // `*code` with its `*side`
};

/// Copies the next part of `in` to `out` inside the kernel, without passing the bytes
/// through the process (Linux's copy_file_range, which may also let the two files share
/// their blocks), and adds what it copied to `*written`.
KernelCopy CopyInKernel(const File& in, const File& out, std::int64_t* written, Code* code,
                        Side* side);

/// Renames `from` to `to`, replacing whatever file or link stands at `to`.
Code Rename(const std::string& from, const std::string& to);

Code Remove(const std::string& path);

/// Creates a folder with permission bits 0755.
Code MakeDir(const std::string& path);

/// What a status query that does not follow links tells of an entry.
enum class Kind : std::uint8_t {
  kUnknown,    // the listing did not say; ask Lstat
  kDirectory,
  kRegular,
  kLink,       // a symbolic link or a junction, wherever it points
  kOther,      // a FIFO, socket or device
};

/// The status of the entry `name` of `folder` itself, never of what a link points to. In
/// the current folder, `name` is a path asked about as it is written: a final separator
/// counts, as the system counts it, and on POSIX "link/" is the folder the link points to.
Code Lstat(const Folder& folder, std::string_view name, Kind* kind);

/// Takes the names of a folder one by one, as ListDir finds them.
class ListSink {
 public:
  virtual void Add(std::string_view name, Kind kind) = 0;

  /// Memory, aligned for any record, that the listing may read the system's records into,
  /// so that it takes none of its own; null (the default) for the platform's own, one buffer
  /// for each thread that lists, made at its first listing.
  virtual char* Scratch(std::size_t* size) {
    *size = 0;
    return nullptr;
  }

 protected:
  ~ListSink() = default;
};

/// Hands every name in `folder` to `sink`, in the order the system gives them, with the
/// kind the listing tells, and returns the listing's failure. Each listing starts from the
/// folder's first entry.
Code ListDir(const Folder& folder, ListSink& sink);

/// Whether the entries of `folder` can be reached (the search right on POSIX); a folder
/// that can be read but not searched lists names that cannot be examined.
bool CanSearch(const Folder& folder);

/// Who a folder is, whatever path names it: device and inode on POSIX, volume serial
/// number and file index on Windows.
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t file = 0;
  bool operator==(const FileId&) const = default;
};

/// The identity of the folder at `path`, following links.
Code FolderId(const std::string& path, FileId* id);

/// The identity of an open folder.
Code FolderId(const Folder& folder, FileId* id);

/// Sleeps while `word` holds `value`, until WakeWaiters(word) or a spurious wake-up: a futex
/// on Linux, WaitOnAddress on Windows. The caller looks at the word again on return.
void WaitWhile(const std::atomic<int>& word, int value);

/// Wakes every thread that sleeps in WaitWhile on `word`.
void WakeWaiters(const std::atomic<int>& word);

/// Wakes one thread that sleeps in WaitWhile on `word`, if any does. False when it is known
/// that none did.
bool WakeOneWaiter(const std::atomic<int>& word);

/// Memory of its own for `bytes`, zeroed, straight from the system and not from the heap, so
/// that giving it back leaves the heap as it was; null when there is none.
void* MapMemory(std::size_t bytes);
void UnmapMemory(void* memory, std::size_t bytes);

/// Tells the processor that this thread spins, waiting for another (x86's `pause`).
void Relax();

/// Lets another thread run on this CPU.
void GiveWay();

/// A thread that the program started, each platform's own.
struct ThreadHandle;

/// Waits for the thread to end, and gives its stack back to the system.
void JoinThread(ThreadHandle* thread);

/// A thread with a stack of a size the program chooses. Move-only: whoever holds it joins
/// it, on every way out, and the thread's stack is given back to the system then, not kept
/// for a thread to come, so that a run that lets its threads go has their memory back.
class Thread {
 public:
  Thread() = default;
  explicit Thread(ThreadHandle* handle) : handle_(handle) {}
  Thread(Thread&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Thread& operator=(Thread&& other) noexcept {
    if (this != &other) {
      Join();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() { Join(); }

  bool Joinable() const { return handle_ != nullptr; }
  void Join() {
    if (handle_) JoinThread(std::exchange(handle_, nullptr));
  }

 private:
  ThreadHandle* handle_ = nullptr;
};

/// Starts run(arg) on a new thread whose stack holds `stackBytes` (rounded up to pages, with
/// a guard page below it where the system has one).
Code StartThread(std::size_t stackBytes, void (*run)(void*), void* arg, Thread* thread);

/// How many CPUs the process may run on: its affinity mask, as nproc counts it.
unsigned UsableCpus();

/// Whether the device that holds `path` makes random reads pay for seeks, as a rotational
/// disk does.
enum class Seek : std::uint8_t { kUnknown, kFree, kPenalty };
Seek SeekPenalty(const std::string& path);

/// From now on, an interrupt or termination request (Ctrl-C, SIGTERM, SIGHUP, closing the
/// console) only asks the program to stop, and StopRequested() tells it; so does a write of
/// the output that fails because its reader has gone (a closed pipe), unless SIGPIPE was
/// ignored from the start, where that write only fails. Until then SIGPIPE is ignored.
void CatchStopRequests();

/// Whether a stop has been asked for. The copy under way is then abandoned, its temporary
/// file removed, and the walk ends.
bool StopRequested();

/// Ends the process as the stop request would have, once the output is written out: by its
/// signal on POSIX (SIGPIPE for a closed output); on Windows with the status of a Ctrl-C,
/// or 1 for a closed output.
[[noreturn]] void StopNow();

/// Has large blocks of memory taken from the system and given back to it as soon as they
/// are freed, whatever was freed before: glibc's allocator otherwise raises that threshold
/// after a large block is freed, and keeps what later ones leave in its heap, so that a run
/// that lets go of work ahead would go on with less room than the run that had none.
void FixMemoryThresholds();

/// What can be told of a process by its id, for whether a file that a run left is still in
/// use: whether it is gone, and, while one runs under that id, when it started (nanoseconds
/// since 1970, 0 where it cannot be told).
struct ProcessState {
  enum class Kind : std::uint8_t { kGone, kRunning, kUnknown } kind = Kind::kUnknown;
  std::int64_t started = 0;
};
ProcessState Process(unsigned long pid);

/// When `name` in `folder` was last written, in nanoseconds since 1970; a link's own time.
Code ModifiedTime(const Folder& folder, std::string_view name, std::int64_t* time);

/// Gives the memory that the allocator holds free back to the system, where it can.
void ReleaseFreeMemory();

/// The process id, for names of temporary files.
unsigned long ProcessId();

/// Whether standard output is a terminal or console, where a person reads each line as it
/// comes.
bool OutputIsTerminal();

/// Whether text inside the program is WTF-8 (on Windows, whose names are UTF-16), where an
/// encoded lone surrogate stands for a name's unpaired surrogate and WriteOutput shows it
/// as U+FFFD; elsewhere those bytes are bytes that are not UTF-8, as any other.
extern const bool kTextIsWtf8;

/// Writes `bytes` (UTF-8, whole lines) to standard output: on a Windows console as Unicode
/// text, elsewhere as they are. A write that fails because the reader has gone asks for a
/// stop, once CatchStopRequests has run (see there).
Code WriteOutput(std::string_view bytes);

/// Writes ASCII text to standard output as WriteOutput does, but taking no memory at all:
/// the last words of a process that has none left.
Code WriteAscii(std::string_view text);

/// The width in columns of the terminal or console that standard output is, as it is now;
/// 0 when it cannot be told.
unsigned OutputColumns();

/// Blanks the row of the terminal or console on standard output that its cursor is on, puts
/// the cursor at the start of that row, and writes `bytes` (UTF-8) from there: on a terminal
/// the erase and the bytes go in one write. `columns` is the width, for terminals on which
/// the row is blanked by writing spaces over it.
Code WriteOverRow(std::string_view bytes, unsigned columns);

/// Whether standard input is a terminal or console, from which a person may press a key.
bool InputIsTerminal();

/// How many processes share the console of this process, itself included (Windows'
/// GetConsoleProcessList), counting as one more a parent outside Windows that holds the
/// terminal the console is drawn in (Wine started from a shell); 0 with no console, and
/// always 0 on POSIX, where a terminal belongs to whoever opened it.
unsigned ConsoleProcesses();

/// Waits until a key is pressed on the console of standard input; returns at once where
/// there is none to wait on (POSIX). After a stop request by Ctrl-C it still waits, so that
/// what the run wrote can be read: another Ctrl-C ends the wait, as does any Ctrl-C after a
/// run that was not stopped, and the console being closed ends it at once.
void WaitForKey();

/// The current folder's full path, as UTF-8; empty if it cannot be told.
std::string CurrentFolder();

/// Whether "/?" asks for help, as it does of the programs of this system (Windows).
extern const bool kSlashAsksForHelp;

}  // namespace platform

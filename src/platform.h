// The one door to the operating system. The core (walk, classifier, copy) sees only this
// header; platform_posix.cpp and platform_win32.cpp implement it, and CMake picks the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "path.h"

namespace platform {

/// A system error code as the platform reports it: errno on POSIX, GetLastError() on
/// Windows. Zero means success.
using Code = int;

/// An error value: empty on success, otherwise one line of text of the form
/// "<operation> <path>: <system message>". Nothing in the program throws.
class Error {
 public:
  Error() = default;
  explicit operator bool() const { return !text_.empty(); }
  const std::string& text() const { return text_; }

  /// "<op> <path>: <message>".
  static Error Make(std::string_view op, std::string_view path, std::string_view message) {
    Error e;
    e.text_.reserve(op.size() + path.size() + message.size() + 3);
    e.text_.append(op).append(" ").append(path).append(": ").append(message);
    return e;
  }

 private:
  std::string text_;
};

/// The system's own message for `code`, as UTF-8 without a trailing line end.
std::string SystemMessage(Code code);

/// "<op> <path>: <system message for code>".
inline Error SystemError(std::string_view op, std::string_view path, Code code) {
  return Error::Make(op, path, SystemMessage(code));
}

/// How this platform spells paths: "/" on POSIX; "\" with "/" accepted and drive or share
/// prefixes on Windows.
extern const path::Style kPaths;

/// The process's arguments as UTF-8, the program's name first.
std::vector<std::string> Arguments(int argc, char** argv);

/// A file handle that the opener closes before it returns.
using File = std::intptr_t;

/// Opens `path` for reading. Never blocks, even on a FIFO or a device.
Code OpenRead(const std::string& path, File* file);

/// Creates `path` for writing with permission bits 0644, failing if anything (a file, a
/// folder, a link) already stands there.
Code CreateExclusive(const std::string& path, File* file);

/// Whether `code` says that something already stands at the path.
bool AlreadyExists(Code code);

/// The size in bytes of an open file, and whether it is a regular file at all.
Code FileSize(File file, std::int64_t* size, bool* regular);

/// Reads up to `size` bytes; `*got` is 0 at the end of the file.
Code Read(File file, void* buffer, std::size_t size, std::size_t* got);

/// Writes all `size` bytes, or fails. `*put` counts what reached the file either way.
Code Write(File file, const void* buffer, std::size_t size, std::size_t* put);

Code Close(File file);

/// Which side of a copy failed: reading the source or writing the destination.
enum class Side : std::uint8_t { kRead, kWrite };

/// Copies what is left of `in` to `out` inside the kernel, without passing the bytes
/// through the process, where the system can (Linux's copy_file_range, which may also let
/// the two files share their blocks). `*written` counts what was copied, and a failure is
/// `*code` with its side. Returns false where the system cannot copy between these two
/// files; both offsets are then where it stopped, and the caller streams the rest.
bool CopyInKernel(File in, File out, std::int64_t* written, Code* code, Side* side);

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

/// The status of `path` itself, not of what a link at `path` points to.
Code Lstat(const std::string& path, Kind* kind);

/// The names in a folder, without "." and "..", in the order the system gives them.
/// Names are stored one after another in `names`; each entry records where its name lies
/// and its kind, when the listing tells it.
struct Listing {
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    Kind kind;
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view Name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

/// Reads the whole list of `path` into `listing`, which it clears first.
Code ListDir(const std::string& path, Listing* listing);

/// From now on, an interrupt or termination request (Ctrl-C, SIGTERM, SIGHUP, closing the
/// console) only asks the program to stop, and StopRequested() tells it.
void CatchStopRequests();

/// Whether a stop has been asked for. The copy under way is then abandoned, its temporary
/// file removed, and the walk ends.
bool StopRequested();

/// The code a copy abandoned for a stop fails with.
extern const Code kInterrupted;

/// Ends the process as the stop request would have, once the output is written out.
[[noreturn]] void StopNow();

/// The process id, for names of temporary files.
unsigned long ProcessId();

/// Prints one line (LF appended) on standard output. Output to a terminal or console is
/// written at once; other output is buffered until FlushOutput.
void PrintLine(std::string_view line);

/// Writes out whatever output is buffered. False if any output could not be written.
bool FlushOutput();

}  // namespace platform

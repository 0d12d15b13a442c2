// The file copy: a plain stream of bytes, made atomic by a temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"

/// A new file beside a destination, which takes the destination's name only once it is
/// whole. Where the system can, it has no name until then (an unnamed file on Linux), or
/// it is marked to be deleted with its handle (Windows), so that a process that ends in any
/// way leaves nothing; elsewhere it has a temporary name of its own. It is removed when its
/// owner lets go of it, on every way out, unless Commit gave it the destination's name.
/// While it has a temporary name, it holds its lock (platform::LockInUse), taken before it
/// has that name where it can be, so that RemoveLeftovers in another run leaves it alone,
/// whatever that run makes of this one's process id. Move-only.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// Creates a temporary file in dstName's folder, unnamed where its file system allows,
  /// otherwise under a name that no copy gets. A failure names dstName, the file that was
  /// announced.
  static platform::Error Create(const std::string& dstName, TempFile* tmp);

  /// The name that the next named temporary file beside dstName is tried under first.
  static std::string NextName(const std::string& dstName);

  platform::File& file() { return file_; }

  /// Whether the file has a name of its own before Commit: a temporary name, which a
  /// process that ends without its cleanup leaves behind.
  bool Named() const { return kind_ == Kind::kNamed; }

  /// Every byte is written. A file that keeps a name whatever happens is closed now and that
  /// close checked: it can fail late, as on NFS or a full disk. A file that goes with its
  /// handle stays open until Commit names it, and Commit closes and checks it.
  platform::Error Finish(const std::string& dstName);

  /// After Finish, on the thread that made the copy: an unnamed file whose close can report
  /// nothing (platform::ClosesQuietly) is left open by Commit, for Spent to hand over, so
  /// that whoever commits it does not wait for the close.
  void MayCloseLate();

  /// After Finish: no earlier copy of the run was given the destination's name, so nothing of
  /// the run's own stands there, and Commit first tries to give the file that name with a
  /// link, where the system links unnamed files, even once destinations have been seen to
  /// stand (DestinationsStand); a rename is used when something stands there after all,
  /// which others put there (OutsidersStand).
  void NameNotGiven() { notGiven_ = true; }

  /// After Finish and MayCloseLate, on the thread that made the copy: something stood at
  /// the destination, so Commit will give the file a temporary name and rename it over
  /// that. An unnamed file takes its lock now, off the commit's chain, and its write-out
  /// is started (platform::StartWriteBack): ext4 writes out a file that a rename puts over
  /// another inside that rename, which Commit would then wait for.
  void SomethingStood();

  /// Gives the file dstName's name, replacing whatever file or link stands there, and
  /// closes it if it is still open, checking that close (but see MayCloseLate). From then on
  /// the file is dstName's, and is kept.
  platform::Error Commit(const std::string& dstName);

  /// A committed file that Commit left open, or the second handle that kept its lock, to be
  /// closed by whoever takes it; nothing otherwise.
  platform::File Spent();

 private:
  enum class Kind : std::uint8_t {
    kNone,     // no file, or committed
    kUnnamed,  // no name at all until it is linked
    kHeld,     // path_, marked to be deleted with its handle
    kNamed,    // path_, which stays until it is removed
  };

  void Discard();
  void Lock();
  void KeepLock();
  platform::Error CommitUnnamed(const std::string& dstName);
  platform::Error CloseChecked(const std::string& dstName);
  void Committed();

  Kind kind_ = Kind::kNone;
  bool lateClose_ = false;  // MayCloseLate found that the close can wait
  bool notGiven_ = false;   // NameNotGiven: linked first
  bool locked_ = false;     // file_ holds its lock
  std::string path_;  // the temporary name of a held or named file
  platform::File file_;
  platform::File keeper_;  // a second handle that keeps the lock once file_ is closed
};

/// Gives back the buffer that the calling thread streamed its copies through, if it made
/// one. A thread that copies calls it before it ends; the main thread's goes with the process.
void ReleaseCopyBuffer();

/// Whether a copy has been seen to replace a destination that stood, as copies of files
/// with the same name from several folders do.
bool DestinationsStand();

/// Whether a copy under a name that the run had not given (NameNotGiven) found something at
/// its destination: the output holds files that the run did not put there, as a run into the
/// output of an earlier one finds, so any name may stand.
bool OutsidersStand();

/// The id of the process whose run named a temporary file `name` (".sigsort-PID-N.tmp"), or
/// 0 where `name` is no such name.
unsigned long TempOwner(std::string_view name);

/// Whether a temporary file of the run whose process id is in `owner`, last written at
/// `written` (nanoseconds since 1970), was left by a run that is gone: no process has that
/// id, or the one that has it started after the file was last written, as a process that
/// took the id of one that was killed did. Where that cannot be told, the file is a live
/// run's.
bool IsLeftOver(const platform::ProcessState& owner, std::int64_t written);

/// Removes from the folder `folder` every temporary file left by a run that is gone, such as
/// one killed between naming a copy and renaming it, so that no walk comes upon one: a file
/// that nobody holds the lock of (platform::OpenUnlocked), and whose run IsLeftOver finds
/// gone, as its process id means something only where that run ran (its PID namespace,
/// its Wine prefix, its host), and a run of an older sigsort takes no lock. Failures are
/// passed over: a file that stays is tried again next time.
void RemoveLeftovers(const std::string& folder);

struct CopyResult {
  std::int64_t written;  // bytes written; 0 when the copy never started
  platform::Error err;   // empty when the copy is complete at dstName
};

/// Writes the bytes of `srcName` into a new temporary file beside `dstName`, finished
/// (TempFile::Finish) but not yet in place. The source is `*source` where it is open, a file
/// that platform::ReadHead read, which the copy takes; otherwise `srcEntry` in `srcFolder` is
/// opened. Failures on the source's side name srcName, the rest dstName. A stop request
/// abandons it.
CopyResult WriteCopy(const std::string& dstName, const std::string& srcName,
                     const platform::Folder& srcFolder, std::string_view srcEntry,
                     platform::File* source, TempFile* tmp);

/// Copies the bytes of `srcName` (opened as `srcSys`) to `dstName`: WriteCopy, then the
/// commit. On any failure the temporary file is removed and dstName is left as it was.
CopyResult CopyFile(const std::string& dstName, const std::string& srcName,
                    const std::string& srcSys);

// The file copy: a plain stream of bytes, made atomic by a temporary file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform.h"

/// A new file beside a destination, which takes the destination's name only once it is
/// whole. It is removed when its owner lets go of it, on every way out, unless Commit
/// renamed it into place. Move-only.
class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  /// Creates a temporary file in dstName's folder, under a name that no copy gets. A failure
  /// names dstName, the file that was announced.
  static platform::Error Create(const std::string& dstName, TempFile* tmp);

  /// The name that the next temporary file beside dstName is tried under first.
  static std::string NextName(const std::string& dstName);

  platform::File& file() { return file_; }

  /// Closes the file and checks that close: it can fail late, as on NFS or a full disk.
  platform::Error Close(const std::string& dstName);

  /// Closes the file if it is still open, then renames it over dstName, replacing whatever
  /// file or link stands there. From then on the file is dstName's, and is kept.
  platform::Error Commit(const std::string& dstName);

 private:
  void Discard();

  std::string path_;  // empty once committed, or when there is none
  platform::File file_;
};

struct CopyResult {
  std::int64_t written;  // bytes written; 0 when the copy never started
  platform::Error err;   // empty when the copy is complete at dstName
};

/// Writes the bytes of `srcName` into a new temporary file beside `dstName`, closed and
/// checked, but not yet in place. The source is `*source` where it is open, a file that
/// platform::ReadHead read, which the copy takes; otherwise `srcEntry` in `srcFolder` is
/// opened. Failures on the source's side name srcName, the rest dstName. A stop request
/// abandons it.
CopyResult WriteCopy(const std::string& dstName, const std::string& srcName,
                     const platform::Folder& srcFolder, std::string_view srcEntry,
                     platform::File* source, TempFile* tmp);

/// Copies the bytes of `srcName` (opened as `srcSys`) to `dstName`: WriteCopy, then the
/// commit. On any failure the temporary file is removed and dstName is left as it was.
CopyResult CopyFile(const std::string& dstName, const std::string& srcName,
                    const std::string& srcSys);

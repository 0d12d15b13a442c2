#include "copy.h"

#include <atomic>
#include <string_view>
#include <utility>

using platform::Error;

namespace {

constexpr std::size_t kBufferSize = 32 * 1024;
// Enough names to step past the leftovers of other runs in the same folder.
constexpr int kTempTries = 100;

// The number in the next temporary name. One count for the whole process, so that copies
// made at once in one folder never try each other's names.
std::atomic<std::uint64_t> nextTemp{0};

std::string TempStem(const std::string& dstName) {
  return std::string(path::FolderOf(dstName, platform::kPaths)) + ".sigsort-" +
         std::to_string(platform::ProcessId()) + "-";
}

// Copies `in` to `out` from wherever their offsets are to the end of `in`: inside the
// kernel where it can, otherwise streamed through one fixed buffer. Every failure of the
// copy comes out of here, so this is where a stop request turns one into an abandoned copy.
Error CopyBytes(const platform::File& in, const platform::File& out, const std::string& srcName,
                const std::string& dstName, std::int64_t* written) {
  const std::int64_t start = *written;
  bool kernel = true;
  char buffer[kBufferSize];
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
      std::size_t got = 0;
      if (!(c = platform::Read(in, buffer, sizeof buffer, &got))) {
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
    : path_(std::exchange(other.path_, {})), file_(std::move(other.file_)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    Discard();
    path_ = std::exchange(other.path_, {});
    file_ = std::move(other.file_);
  }
  return *this;
}

TempFile::~TempFile() { Discard(); }

void TempFile::Discard() {
  file_.Close();
  if (!path_.empty()) platform::Remove(path_);
  path_.clear();
}

Error TempFile::Create(const std::string& dstName, TempFile* tmp) {
  tmp->Discard();
  // The temporary file lies beside dstName, so that the rename never crosses a file system,
  // and has a name that no copy gets: copies always end in their kind's extension.
  const std::string stem = TempStem(dstName);
  platform::Code c = 0;
  for (int i = 0; i < kTempTries; ++i) {
    std::string name = stem + std::to_string(nextTemp.fetch_add(1)) + ".tmp";
    c = platform::CreateExclusive(name, &tmp->file_);
    if (!c) {
      tmp->path_ = std::move(name);
      return {};
    }
    if (!platform::AlreadyExists(c)) break;
  }
  return Error::System("open", dstName, c);
}

std::string TempFile::NextName(const std::string& dstName) {
  return TempStem(dstName) + std::to_string(nextTemp.load()) + ".tmp";
}

Error TempFile::Close(const std::string& dstName) {
  if (platform::Code c = file_.Close()) return Error::System("close", dstName, c);
  return {};
}

Error TempFile::Commit(const std::string& dstName) {
  if (file_.IsOpen())
    if (Error err = Close(dstName)) return err;
  if (platform::Code c = platform::Rename(path_, dstName)) return Error::System("rename", dstName, c);
  path_.clear();
  return {};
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
  if (!err) err = tmp->Close(dstName);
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

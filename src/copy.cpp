#include "copy.h"

#include <string_view>

namespace {

constexpr std::size_t kBufferSize = 32 * 1024;
// Enough names to step past the leftovers of other runs in the same folder.
constexpr int kTempTries = 100;

// Streams `in` to `out` through one fixed buffer until the end of `in`, from wherever
// their offsets are.
platform::Error Stream(platform::File in, platform::File out, const std::string& srcName,
                       const std::string& dstName, std::int64_t* written) {
  char buffer[kBufferSize];
  const auto interrupted = [&] {
    return platform::SystemError("write", dstName, platform::kInterrupted);
  };
  for (;;) {
    if (platform::StopRequested()) return interrupted();
    std::size_t got;
    if (platform::Code c = platform::Read(in, buffer, sizeof buffer, &got))
      return platform::StopRequested() ? interrupted() : platform::SystemError("read", srcName, c);
    if (got == 0) return {};
    std::size_t put;
    platform::Code c = platform::Write(out, buffer, got, &put);
    *written += static_cast<std::int64_t>(put);
    if (c) return platform::SystemError("write", dstName, c);
    if (put != got) return platform::Error::Make("write", dstName, "short write");
  }
}

}  // namespace

CopyResult CopyFile(const std::string& dstName, const std::string& srcName) {
  platform::File in{};
  if (platform::Code c = platform::OpenRead(srcName, &in))
    return {0, platform::SystemError("open", srcName, c)};

  // The temporary file lies beside dstName, so that the rename never crosses a file system,
  // and has a name that no copy gets: copies always end in their kind's extension.
  const std::string stem = std::string(path::FolderOf(dstName, platform::kPaths)) +
                           ".sigsort-" + std::to_string(platform::ProcessId()) + "-";
  std::string tmp;
  platform::File out{};
  platform::Code c;
  for (int i = 0; i < kTempTries; ++i) {
    tmp = stem + std::to_string(i) + ".tmp";
    c = platform::CreateExclusive(tmp, &out);
    if (!c || !platform::AlreadyExists(c)) break;
  }
  if (c) {
    platform::Close(in);
    return {0, platform::SystemError("open", dstName, c)};
  }

  std::int64_t written = 0;
  platform::Error err;
  platform::Code failed;
  platform::Side side;
  if (!platform::CopyInKernel(in, out, &written, &failed, &side))
    err = Stream(in, out, srcName, dstName, &written);
  else if (failed)
    err = side == platform::Side::kRead ? platform::SystemError("read", srcName, failed)
                                        : platform::SystemError("write", dstName, failed);
  // close() of the destination can fail late, as on NFS or a full disk: a copy counts only
  // once it has been checked.
  if (platform::Code closed = platform::Close(out); closed && !err)
    err = platform::SystemError("close", dstName, closed);
  platform::Close(in);
  if (!err) {
    if (platform::Code renamed = platform::Rename(tmp, dstName))
      err = platform::SystemError("rename", dstName, renamed);
  }
  if (err) platform::Remove(tmp);
  return {written, err};
}

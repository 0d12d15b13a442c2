#include "sort.h"

#include "classify.h"
#include "copy.h"

using platform::Error;
using platform::Kind;

Error VisitEntry(Run& run, const std::string& path, const std::string& sysPath,
                 const Kind* kind, const Error& err) {
  if (err) {
    run.out.Line(err);
    return err;
  }
  // Folders are walked into; a FIFO, socket or device is not opened at all, since opening
  // some devices has effects of its own.
  if (*kind != Kind::kDirectory && *kind != Kind::kOther) FixFileExt(run, path, sysPath);
  return {};
}

void FixFileExt(Run& run, const std::string& src, const std::string& srcSys) {
  const auto fail = [&run](const Error& err) {
    run.out.Line(err);
    run.failed = true;
  };
  std::int64_t size = 0;
  unsigned char buffer[kHeaderSize] = {};
  {
    platform::File file;
    if (platform::Code c = platform::OpenRead(srcSys, &file))
      return fail(Error::System("open", src, c));
    bool regular = false;
    if (platform::Code c = platform::FileSize(file, &size, &regular))
      return fail(Error::System("fstat", src, c));
    // A FIFO, socket or device reached through a link has nothing to sniff.
    if (!regular || size < static_cast<std::int64_t>(kHeaderSize)) return;
    // One read. Whatever it does not fill stays zero, and the rules are tried on that; but
    // a read that fails (a bad sector, a locked range) leaves nothing to decide on, and
    // passing the file over in silence would hide it.
    std::size_t got = 0;
    if (platform::Code c = platform::Read(file, buffer, sizeof buffer, &got))
      return fail(Error::System("read", src, c));
  }  // closed here, before the copy opens it again

  const Rule* rule = Classify(buffer, size);
  if (!rule) return;

  std::string dst = run.dir;
  dst.append(rule->folder).append(1, platform::kPaths.separator);
  dst.append(path::BaseName(src, platform::kPaths)).append(rule->extension);
  run.out.Line({src, "--->", dst});
  if (Error err = CopyFile(dst, src, srcSys).err) fail(err);
}

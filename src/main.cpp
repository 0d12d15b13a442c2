// sigsort: copies the pictures, contacts, audio, video and databases in a tree into
// category folders in the current folder, by what their first bytes say they are.
//
// The road of one file: given the root dump, which holds the 2 MB JPEG file dump/a/0001,
// sigsort prints "dump", creates img, db, vcard and mp4 in the current folder (an existing
// folder is fine), and walks the tree depth-first with each folder's names sorted by their
// bytes, visiting dump, then dump/a, then dump/a/0001. Folders are only walked into, and
// links are never followed into. The file is opened, its size taken and its first 16 bytes
// read, and it is closed again; the signature rules are tried in order, and the first that
// holds, a header beginning FF D8 FF and a size above 64 KiB, names the folder img and the
// extension .jpg. sigsort prints "dump/a/0001 ---> ./img/0001.jpg" and copies the bytes
// into a temporary file in ./img, which is renamed to 0001.jpg only once it is whole, so
// that no half-written copy ever stands under a final name. A file that cannot be opened or
// copied is reported on a line of its own and the walk goes on; a folder that cannot be
// listed ends the walk. The exit status is 0 when nothing failed, 1 when anything did, and
// 2 when the root argument is missing. The source is never moved or changed.

#include <string>
#include <vector>

#include "classify.h"
#include "platform.h"
#include "walk.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  if (args.size() < 2) {
    platform::PrintLine("参数错误");
    platform::FlushOutput();
    return 2;
  }
  const std::string& root = args[1];
  platform::PrintLine(root);

  const std::string dir = std::string(".") + platform::kPaths.separator;
  for (const char* folder : {"img", "db", "vcard", "mp4"}) platform::MakeDir(dir + folder);

  // Ctrl-C or SIGTERM lets the copy under way clean up, and the output be written out.
  platform::CatchStopRequests();
  bool failed = false;
  auto VisitEntry = [&dir, &failed](const std::string& path, const platform::Kind* kind,
                                    const platform::Error& err) -> platform::Error {
    if (err) {
      platform::PrintLine(err.text());
      return err;
    }
    // Folders are walked into; a FIFO, socket or device is not opened at all, since
    // opening some devices has effects of its own.
    if (*kind != platform::Kind::kDirectory && *kind != platform::Kind::kOther &&
        !FixFileExt(path, dir))
      failed = true;
    return {};
  };

  if (platform::Error err = Walk(root, VisitEntry)) {
    platform::PrintLine(err.text());
    failed = true;
  }
  if (!platform::FlushOutput()) failed = true;
  if (platform::StopRequested()) platform::StopNow();
  return failed ? 1 : 0;
}

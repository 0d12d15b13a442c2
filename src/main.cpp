// sigsort: copies the pictures, contacts, audio, video and databases in a tree into
// category folders in the current folder, by what their first bytes say they are.
//
// The road of one file: given the root dump, which holds the 2 MB JPEG file dump/a/0001, sigsort
// prints "dump", creates img, db, vcard and mp4 in the current folder (an existing folder is fine),
// and walks the tree depth-first with each folder's names sorted by their bytes, visiting dump,
// then dump/a, then dump/a/0001. Folders are only walked into, and links are never followed into.
// The file is opened, its size taken and its first 16 bytes read, and it is closed again; the
// signature rules are tried in order, and the first that holds, a header beginning FF D8 FF and a
// size above 64 KiB, names the folder img and the extension .jpg. sigsort prints "dump/a/0001 --->
// ./img/0001.jpg" and copies the bytes into a new file in ./img that has no name until it is whole
// (unnamed on Linux, marked to go with its handle on Windows, a temporary name elsewhere), and only
// then takes the name 0001.jpg, so that no half-written copy ever stands under a final name,
// whatever ends the process. A file that cannot be opened or copied is reported on a line of its
// own and the walk goes on; a folder that cannot be listed ends the walk. Given several CPUs,
// folders are listed ahead of the walk in its order, and workers sniff the files of the folders to
// come and write copies ahead (on a disk that pays for seeks, as many copies stream at once as its
// measured throughput bears), but one thread at a time writes the lines and makes the renames, in
// walk order, whichever can go on, each copy's line written as soon as every earlier effect is
// done, while its copy is still being made, and out before the copy takes its name: the run shows
// exactly what a run on one CPU shows, and its output always names every copy that stands. Running
// short of descriptors or memory ahead of the walk is never a failure of its own: the run lets go
// of the work ahead and goes on alone, as on one CPU. Before the walk, the temporary files that a
// killed run left in the output folders are removed. On a terminal, a status line stays below the
// lines and tells how far the run has come; when the run ends a summary takes its place and stays.
// A console window of its own (Explorer's, on Windows) waits for a key before it closes. The first
// argument --help, -h or --version (or /? on Windows) prints the usage or the version instead of
// naming a root. The exit status is 0 when nothing failed, 1 when anything did, and 2 when the root
// argument is missing. The source is never moved or changed.

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "copy.h"
#include "output.h"
#include "platform.h"
#include "readahead.h"
#include "sort.h"
#include "status.h"
#include "usage.h"
#include "walk.h"

namespace {

// What the run came to be, for what a console window of its own says before it closes.
enum class Ran : unsigned char { kNoRoot, kAnswered, kSort };

int Main(const std::vector<std::string>& args, Output& out, Ran* ran) {
  if (args.size() < 2) {
    out.Line("参数错误");
    out.Flush();
    return 2;
  }
  if (const Request asked = Asked(args[1], platform::kSlashAsksForHelp);
      asked != Request::kSort) {
    *ran = Ran::kAnswered;
    if (asked == Request::kHelp)
      for (std::string_view line : HelpLines()) out.Line(line);
    else
      out.Line(VersionLine());
    return out.Flush() ? 0 : 1;
  }
  const std::string& root = args[1];
  *ran = Ran::kSort;
  out.Line(root);

  const std::string dir = std::string(".") + platform::kPaths.separator;
  std::vector<platform::FileId> folders;
  for (const char* name : {"img", "db", "vcard", "mp4"}) {
    const std::string folder = dir + name;
    platform::MakeDir(folder);
    if (platform::FileId id; platform::FolderId(folder, &id) == 0) folders.push_back(id);
    // What a run that was killed left there goes before the walk can come upon it.
    RemoveLeftovers(folder);
  }

  // Ctrl-C or SIGTERM lets the copies under way clean up, and the output be written out.
  platform::CatchStopRequests();
  const ReadAhead ahead = ReadAheadFor(platform::UsableCpus(), platform::SeekPenalty(root),
                                       platform::HandleLimit());
  // While this is the only thread, so that the descriptor table does not grow under the
  // workers, each growth a wait of milliseconds for all of them.
  platform::ReserveHandles(HandlesAhead(ahead));
  // On a terminal, the status line. It outlives the pipeline, whose threads write lines
  // through it, and erases itself on every way out of here: the normal end, a stop
  // request, running out of memory.
  Progress progress;
  StatusLine status(out, progress);
  Pipeline pipeline(out, std::move(folders), ahead, &progress);
  Run run{dir, pipeline};
  const auto visit = [&run, &progress, &status](const std::string& path,
                                                const platform::Folder& folder,
                                                std::string_view name, const platform::Kind* kind,
                                                const platform::Error& err) {
    if (kind && *kind == platform::Kind::kDirectory) {
      Progress::Add(progress.folders);
      status.Folder(path);
    } else if (kind) {
      Progress::Add(progress.files);
    }
    return VisitEntry(run, path, folder, name, kind, err);
  };
  const platform::Error err = Walk(root, visit, &pipeline);
  pipeline.Finish();
  if (err) out.Line(err);
  const bool flushed = out.Flush();
  status.End();
  return err || pipeline.failed() || !flushed ? 1 : 0;
}

// A console window of its own closes with the process: what the run wrote, and where the
// copies went, stay there until a key is pressed, after a Ctrl-C too (the summary of what
// it stopped after). A run started with no root (a double-click) says how to give it one,
// in English, below the argument error, which a font without its characters shows as
// boxes.
void HoldWindow(Output& out, Ran ran) {
  // Redirected output was never a console window's: nothing more is asked of the system.
  if (!platform::OutputIsTerminal() ||
      !WaitsForKey(platform::ConsoleProcesses(), platform::InputIsTerminal(), true))
    return;
  if (ran == Ran::kNoRoot)
    for (std::string_view line : NoRootLines()) out.Line(line);
  if (ran == Ran::kSort) out.Line({"The copies are in", platform::CurrentFolder()});
  out.Line("Press any key to close this window.");
  out.Flush();
  platform::WaitForKey();
}

}  // namespace

int main(int argc, char** argv) {
  platform::FixMemoryThresholds();
  Output out;  // takes no memory, so that even a process that has none can say so
  // Until the output has its memory, nothing is under way that would need undoing, and a
  // process this short may have no room even for the exception that would tell it: it says
  // so and ends.
  std::set_new_handler([] {
    std::set_new_handler(nullptr);
    platform::WriteAscii("sigsort: out of memory\n");
    std::_Exit(1);
  });
  std::vector<std::string> args = platform::Arguments(argc, argv);
  out.Reserve();
  std::set_new_handler(nullptr);
  int status;
  Ran ran = Ran::kNoRoot;
  try {
    status = Main(args, out, &ran);
  } catch (const std::bad_alloc&) {
    // Running out of memory is a failure like any other, at the start too. By now every
    // copy under way has been abandoned and its temporary file removed, as their owners
    // let go of them, and their memory is back; the lines of the copies already made go
    // out first.
    out.Last("sigsort: out of memory\n");
    status = 1;
  }
  HoldWindow(out, ran);
  if (platform::StopRequested()) platform::StopNow();
  return status;
}

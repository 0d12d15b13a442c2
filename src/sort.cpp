#include "sort.h"

#include <new>

#include "classify.h"

using platform::Error;
using platform::Kind;

Error VisitEntry(Run& run, const std::string& path, const platform::Folder& folder,
                 std::string_view name, const Kind* kind, const Error& err) {
  run.pipeline.Entry();
  if (err) {
    // The failure ends the walk: the group of names under way ends before its line.
    run.pipeline.EndGroup();
    run.pipeline.Line(err.Text());
    return err;
  }
  // Folders are walked into; a FIFO, socket or device is not opened at all, since opening
  // some devices has effects of its own.
  if (*kind != Kind::kDirectory && *kind != Kind::kOther)
    FixFileExt(run, path, folder, name, *kind);
  return {};
}

namespace {

void SortFile(Run& run, const std::string& src, const platform::Folder& folder,
              std::string_view name, Kind kind) {
  Pipeline& pipeline = run.pipeline;
  // A regular file of an ordinary folder was most likely sniffed ahead. Anything else (a
  // link, which may lead into an output folder; an entry whose kind the listing did not
  // tell; anything in an output folder), and a sniff that failed while other work was under
  // way, is examined here and now, after every earlier copy is committed and with nothing
  // else running: as the one-thread run would.
  SniffResult* ahead = kind == Kind::kRegular ? pipeline.Sniffed(folder, name) : nullptr;
  SniffResult alone;
  if (!ahead || ahead->err) {
    pipeline.Quiesce();
    alone = SniffFile(src, folder, name);
    ahead = &alone;
  }
  SniffResult& sniff = *ahead;
  if (sniff.err) {
    pipeline.Failure(sniff.err);
  } else if (const Rule* rule = sniff.regular ? Classify(sniff.header, sniff.size) : nullptr) {
    std::string dst = run.dir;
    dst.append(rule->folder).append(1, platform::kPaths.separator);
    dst.append(path::BaseName(src, platform::kPaths)).append(rule->extension);
    pipeline.Copy(src, folder, name, std::move(dst), std::move(sniff.file), sniff.size);
  }
  pipeline.Resume();
}

}  // namespace

void FixFileExt(Run& run, const std::string& src, const platform::Folder& folder,
                std::string_view name, Kind kind) {
  // Memory that runs out while a file is sorted (its sniff, its line, its copy's place) may
  // be what the work ahead holds: the file is sorted again alone. Nothing of it was
  // announced, as an effect is only added whole.
  try {
    SortFile(run, src, folder, name, kind);
  } catch (const std::bad_alloc&) {
    if (!run.pipeline.StopAhead()) throw;  // alone already: as the one-thread run runs out
    SortFile(run, src, folder, name, kind);
  }
}

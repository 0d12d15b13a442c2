// Where the sort is driven: what the walk's visitor does with each entry, and what the
// classifier's verdict on a file turns into (a line and a copy).
#pragma once

#include <string>
#include <string_view>

#include "pipeline.h"
#include "platform.h"

/// One run of the sort: where copies go, and the pipeline that orders every line and copy
/// and keeps whether any failed.
struct Run {
  std::string dir;  // the output root, "./" (".\" on Windows)
  Pipeline& pipeline;
};

/// The walk's visitor. A failure the walk met is printed and returned, which ends the walk;
/// folders are walked into; a FIFO, socket or device is passed over; every other entry goes
/// to FixFileExt.
platform::Error VisitEntry(Run& run, const std::string& path, const platform::Folder& folder,
                           std::string_view name, const platform::Kind* kind,
                           const platform::Error& err);

/// Sniffs the file `src`, opened as `name` in `folder` (of `kind` by the walk) and, if a
/// rule holds, announces it and has it copied below run.dir. Failures are printed in their
/// turn, mark the run failed, and never stop the walk.
void FixFileExt(Run& run, const std::string& src, const platform::Folder& folder,
                std::string_view name, platform::Kind kind);

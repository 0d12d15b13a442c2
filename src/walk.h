// The tree walk: depth-first, pre-order, names sorted by their bytes, links never entered.
#pragma once

#include <functional>
#include <string>

#include "platform.h"

/// Called once for every entry, the root included. `kind` is null when the entry could not
/// be examined, and `err` then says why; a directory whose list could not be read comes with
/// its kind and the listing's failure. A non-empty result ends the walk and is its result.
using Visitor =
    std::function<platform::Error(const std::string& path, const platform::Kind* kind,
                                  const platform::Error& err)>;

/// Walks the tree at `root`. The root reaches the visitor exactly as typed; the paths below
/// it are cleaned. A directory's list is read once, before the directory is visited, so
/// what is added to it later is not seen in this walk. A stop request ends it early.
platform::Error Walk(const std::string& root, const Visitor& visit);

// What is read ahead of the walk, and in what order, on the device that holds the tree.
#pragma once

#include <cstddef>

#include "platform.h"

/// The shape of the work done ahead of the walk on one device.
struct ReadAhead {
  /// Threads that sniff and copy ahead of the walk; none is the one-thread run.
  unsigned workers = 0;
  /// Files sniffed ahead of the walk at most.
  std::size_t sniffDepth = 0;
  /// Copies whose bytes may stream at once.
  std::size_t copyStreams = 0;
  /// The sniffs ahead are issued in the order of the files' places on the disk (their inode
  /// numbers), not in the walk's.
  bool byPlace = false;

  bool operator==(const ReadAhead&) const = default;
};

/// Files sniffed ahead of the walk: enough to keep every worker busy between two of the walk's
/// visits to them, few enough to stay within a page or two of paths.
inline constexpr std::size_t kSniffDepth = 256;
/// Copies announced and not yet committed: each holds a temporary file on the output's disk,
/// so this bounds what a failure can have to undo, and the handles held.
inline constexpr std::size_t kCopiesInFlight = 64;

/// The read-ahead for `cpus` usable CPUs on a device that answers `seek`. Every device gets
/// every CPU: a seek penalty changes the order and the depth of the reads, never whether they
/// run in parallel.
ReadAhead ReadAheadFor(unsigned cpus, platform::Seek seek);

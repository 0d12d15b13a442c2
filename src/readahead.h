// What is read ahead of the walk, and in what order, on the device that holds the tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform.h"
#include "walk.h"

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

/// The folders listed ahead of the walk, and the files that can be sniffed ahead of it, in
/// the walk's own order. The plan is a second cursor over the tree, on the walk's thread,
/// that runs ahead of the walk in the same depth-first, sorted order and never falls behind
/// it: it lists each folder that it reaches (once: the walk then takes that listing instead
/// of reading the folder again), and names each regular file that it passes, in order.
///
/// Listing ahead is invisible to the rules of the walk. The run writes into its output
/// folders only, so a folder that is not an output folder receives nothing from this run,
/// and its listing, and the kinds of its entries, are the same whenever they are read. An
/// output folder (told by its FileId) is never listed ahead: the plan stops in front of it
/// until the walk has listed it at its turn, after every earlier copy is committed; and the
/// files in it are never named ahead, since copies may still land there.
class Plan {
 public:
  /// What the plan may hold ahead of the walk: entries and bytes of names in the listings that
  /// the walk has not taken yet. Past either, it waits for the walk.
  static constexpr std::size_t kEntries = 8192;
  static constexpr std::size_t kNameBytes = 512 * 1024;

  explicit Plan(std::vector<platform::FileId> outputFolders);

  /// Whether `sysPath` is one of the run's output folders. A folder whose identity cannot be
  /// told is taken for one.
  bool IsOutputFolder(const std::string& sysPath) const;

  /// The walk listed the folder `sysPath` itself and goes on in it, its children's system
  /// paths being `childPrefix` and a name; `own` says whether its files may be looked at
  /// ahead. The plan starts there when it has not started, and goes into it when it is the
  /// folder the plan waits in front of; otherwise it takes no notice.
  void Listed(const std::string& sysPath, std::string childPrefix,
              std::shared_ptr<Listing> listing, bool own);

  /// The walk is about to enter the folder `sysPath`: its listing, read ahead, or null when
  /// the plan did not read it or its reading failed, and the walk reads it itself.
  std::shared_ptr<Listing> Take(const std::string& sysPath);

  /// The system path of the next regular file ahead of what was named before, listing folders
  /// on the way as needed. False when there is none for now: the tree ends, or the plan waits
  /// for the walk (a bound, an output folder).
  bool Next(std::string* srcSys);

 private:
  struct Cursor {
    std::shared_ptr<Listing> listing;
    std::size_t next = 0;
    std::size_t prefix = 0;  // the length of the path that its names are appended to
    bool own = false;        // its files are named ahead
  };
  struct Ahead {
    std::string sysPath;
    std::shared_ptr<Listing> listing;  // null when its reading failed
    std::size_t names = 0;
  };
  enum class Step : std::uint8_t { kFile, kFolder, kWait, kEnd };

  Step Advance(bool files);

  const std::vector<platform::FileId> outputFolders_;
  bool started_ = false;
  std::vector<Cursor> cursors_;  // from the folder the plan is in up to the root
  std::string path_;             // the system path being built
  std::string waitingAt_;        // the output folder the plan waits in front of, if any
  std::deque<Ahead> ahead_;      // listed ahead, not yet taken by the walk, in walk order
  std::size_t entries_ = 0, names_ = 0;
};

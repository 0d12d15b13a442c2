// What is read ahead of the walk, and in what order, on the device that holds the tree.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "handover.h"
#include "platform.h"
#include "walk.h"

/// The shape of the work done ahead of the walk on one device.
struct ReadAhead {
  /// Threads that sniff and copy ahead of the walk; none is the one-thread run.
  unsigned workers = 0;
  /// Copies whose bytes may stream at once, at most.
  std::size_t copyStreams = 0;
  /// The copies that stream at once are held to what the device is measured to bear while
  /// the run goes (CopyStreams), not to copyStreams alone.
  bool measureStreams = false;

  /// Copies announced and not yet committed, at most.
  std::size_t copiesInFlight = 0;
  /// Folders handed to the workers to list at once, at most (Plan).
  std::size_t listings = 0;

  bool operator==(const ReadAhead&) const = default;
};

/// Files sniffed ahead of the walk: enough to keep every worker busy between two of the walk's
/// visits to them, few enough to stay within a page or two of paths.
inline constexpr std::size_t kSniffDepth = 256;
/// Copies announced and not yet committed: each holds a temporary file on the output's disk,
/// so this bounds what a failure can have to undo, and the handles held. Where the process
/// may open kWideHandles descriptors or more, kCopiesInFlightWide: a long copy at the front
/// of the line, which the commit waits for, then holds up fewer of the copies behind it.
inline constexpr std::size_t kCopiesInFlight = 64;
inline constexpr std::size_t kCopiesInFlightWide = 256;
inline constexpr std::uint64_t kWideHandles = 4096;
/// Folders handed to the workers to list at once: each holds a descriptor, so kListingsWide
/// only where the process may open kWideHandles or more. Under a limit of 1,024 those would
/// run into the descriptors that the sniffs and copies keep free (Plan::SpareHandles).
inline constexpr std::size_t kListings = 32;
inline constexpr std::size_t kListingsWide = 512;

/// The read-ahead for `cpus` usable CPUs on a device that answers `seek`. Every device gets
/// every CPU: a seek penalty has the copy streams measured, never whether they run in parallel.
ReadAhead ReadAheadFor(unsigned cpus, platform::Seek seek, std::uint64_t handles);

/// Descriptors that the work ahead of `ahead` may hold at once, as far as it is bounded:
/// the plan's folders, and the files sniffed and copied beside them. None for the
/// one-thread run.
std::size_t HandlesAhead(const ReadAhead& ahead);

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
///
/// The folders themselves are listed on the workers: as the plan comes into a folder, it
/// hands the folders in it that come next in the walk's order to be opened and listed
/// (ListOne), the deepest first, and takes each listing back when it comes to that folder,
/// in the walk's order, waiting for it only when the walk itself has come there. A worker
/// that has listed a folder goes on to list the first folder in it, and that one's first,
/// and so on: the plan needs each of them as soon as it comes into the folder above, which
/// is too soon for a folder that it only hands out then. What a worker cannot do as the
/// walk would (the open or the listing fails, descriptors run short, the folder may not be
/// looked into) is dropped, and the plan stops in front of that folder as it did before
/// listing it itself.
class Plan {
 public:
  /// What the plan may hold ahead of the walk: folders open and listed, and the entries and
  /// bytes of names in their listings, that the walk has not taken yet. Past any, it waits
  /// for the walk.
  static constexpr std::size_t kFolders = 64;
  static constexpr std::size_t kEntries = 8192;
  static constexpr std::size_t kNameBytes = 512 * 1024;
  /// Descriptors the plan leaves to the files that are sniffed and copied, beyond those it
  /// holds: fewer than this left, it stops in front of the next folder, and the walk opens
  /// that one as it would without the plan.
  static constexpr unsigned SpareHandles(std::size_t copiesInFlight) {
    return static_cast<unsigned>(kSniffDepth + copiesInFlight + 16);
  }

  /// Folders handed to the workers from one folder at once, at most.
  static constexpr std::size_t kListingsIn = 16;

  /// `copiesInFlight`: the copies that may hold descriptors of their own beside the plan's.
  /// `listings`: the folders handed to the workers at once, at most. Of kListingsWide, a
  /// quarter are left to the first folders that workers go on to list; with fewer, no worker
  /// goes on, as those would leave the plan too few for the folders it hands out.
  explicit Plan(std::vector<platform::FileId> outputFolders,
                std::size_t copiesInFlight = kCopiesInFlight,
                std::size_t listings = kListingsWide);
  ~Plan();
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  /// Whether what is in `folder` may be looked at ahead of the walk: it is not one of the
  /// run's output folders, and it lies on the file system of the first folder asked about
  /// (the root). A folder on another file system, mounted inside the tree, may show an
  /// output folder under another identity (an overlay or a bind through FUSE of ./img), so
  /// it is left to the walk, as one whose identity cannot be told is.
  bool MayLookInto(const platform::Folder& folder);

  /// The walk opened the folder `name` in `parent` as `folder` and listed it itself, and goes
  /// on in it; `own` says whether its files may be looked at ahead. The plan starts there
  /// when it holds nothing, and goes into it when it is the folder that the plan waits in
  /// front of; otherwise it takes no notice.
  void Listed(const platform::Folder& parent, std::string_view name,
              const platform::Folder& folder, std::shared_ptr<Listing> listing, bool own);

  /// The walk is about to enter the folder `name` in `parent`: true, with the folder open and
  /// its listing, when the plan read it ahead, or reads it now, as the walk would have; false
  /// when the walk opens and reads it itself.
  /// What the walk's thread does while it waits for a folder listed on a worker.
  void WhileWaitingDo(WhileWaiting* meanwhile) { meanwhile_ = meanwhile; }
  bool Take(const platform::Folder& parent, std::string_view name, platform::Folder* folder,
            std::shared_ptr<Listing>* listing);

  /// The next regular file ahead of what was named before, as its name in its open folder,
  /// listing folders on the way as needed. False when there is none for now: the tree ends,
  /// or the plan waits for the walk (a bound, an output folder, a folder it could not open
  /// or list, which the walk meets at its turn).
  bool Next(platform::Folder* folder, std::string* name);

  /// Lets go of everything held ahead. The plan starts again at the next folder that the
  /// walk lists itself. No worker may be listing.
  void Reset();

  /// Whether a folder waits for a worker to list it. Any thread.
  bool HasListing() const { return free_.load(std::memory_order_relaxed) > 0; }

  /// On a worker: opens and lists the folder that waits nearest to the walk, and goes on to
  /// the first folder in it, until `stop` is set; first wakes one of `others`, if given,
  /// where another folder still waits. False if none waits.
  bool ListOne(const std::atomic<bool>& stop, Wakeup* others = nullptr);

 private:
  WhileWaiting* meanwhile_ = nullptr;
  struct FolderJob;
  struct Cursor {
    platform::Folder folder;
    std::shared_ptr<Listing> listing;
    std::size_t next = 0;
    bool own = false;  // its files are named ahead
    std::size_t handed = 0;  // its entries before this were looked at for handing out
    // Its folders handed out and not taken back: those the plan handed, and the first,
    // which a worker may have gone on to list.
    std::array<FolderJob*, kListingsIn + 1> jobs{};
    std::size_t out = 0;
  };
  // A folder handed to the workers. The plan (or a worker going on from the folder above)
  // claims it kEmpty as kFilling and fills it; the plan publishes it as kFree, and the
  // worker (or the plan itself) that moves it to kTaken lists it and marks it kDone; a
  // worker going on to it takes it at once. The plan takes it back and empties it.
  struct FolderJob {
    std::atomic<int> state{kEmpty};
    std::atomic<std::uint64_t> rank{0};  // lower is listed first: deeper, then earlier
    std::size_t index = 0;  // the entry it is in the listing of `parent`
    platform::Folder parent;
    // Its name, here and not on the heap, so that a worker can fill it: a name is at most
    // 765 bytes (Listing::Entry).
    char name[768];
    std::uint16_t nameLength = 0;
    std::string_view Name() const { return {name, nameLength}; }
    void SetName(std::string_view n) {
      n.copy(name, sizeof name);
      nameLength = static_cast<std::uint16_t>(std::min(n.size(), sizeof name));
    }
    platform::Folder folder;
    std::shared_ptr<Listing> listing;
    bool usable = false;  // opened, may be looked into, and listed, as the walk would
    bool thrown = false;  // ran out of memory
    bool large = false;   // too large to be listed on a worker
    bool inRoom = false;  // listed into `room`, not yet into `listing`
    ListingRoom* room = nullptr;  // a worker's room for the listing, kept for the next
    FolderJob* followed = nullptr;  // its first folder, which its worker went on to list
  };
  struct Ahead {
    platform::Folder parent;
    std::string name;
    platform::Folder folder;
    std::shared_ptr<Listing> listing;
  };
  enum class Step : std::uint8_t { kFile, kFolder, kWait, kEnd };

  Step Advance(bool files, bool wait);
  bool Within() const;
  bool MayLook(const platform::FileId& id) const;
  void HandOut();
  FolderJob* Vacant();
  static FolderJob** JobAt(Cursor& c, std::size_t index);
  static FolderJob* JobFor(Cursor& c, std::size_t index);
  FolderJob* Follow(FolderJob& done);
  void Run(FolderJob& job, bool onWorker) const;
  FolderJob* Drop(FolderJob& job);
  void DropFollowed(FolderJob& job);

  const std::vector<platform::FileId> outputFolders_;
  const unsigned spare_;  // SpareHandles of the copies in flight
  std::optional<std::uint64_t> rootVolume_;  // the root's file system, once asked
  std::vector<Cursor> cursors_;  // from the root down to the folder the plan is in
  // The plan stands in front of the folder at its cursor for good, until the walk has
  // listed it.
  bool stuck_ = false;
  std::deque<Ahead> ahead_;  // listed ahead, not yet taken by the walk, in walk order
  std::size_t entries_ = 0, names_ = 0;

  const std::size_t listings_, follows_;
  // Handed to the workers: listings_ of them, made when the plan first hands one out, in
  // memory of their own (as the workers' rooms are), which goes back with everything else
  // held ahead: the heap holds what the run on one thread holds.
  FolderJob* jobs_ = nullptr;
  ListingRoom* rooms_ = nullptr;  // their workers' rooms, where one mapping holds them all
  void MakeJobs();
  void EndJobs();
  std::atomic<std::size_t> handed_{0};     // of them not empty
  std::atomic<std::size_t> vacant_{0};     // where the look for an empty one starts
  std::atomic<int> free_{0};               // of them waiting for a worker
  std::uint64_t handedCount_ = 0;   // ever handed, for their ranks
};

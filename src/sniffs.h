// The sniffs ahead: the regular files that the plan names, in the walk's order, sniffed on
// the workers before the walk comes to them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "classify.h"
#include "handover.h"
#include "platform.h"
#include "readahead.h"

/// What a sniff found: the size and first bytes of a file, or the failure.
struct SniffResult {
  platform::Error err;
  // The file's size; for a file that no rule takes at any size, it may say only that it
  // holds a whole header, which is all that was read.
  std::int64_t size = 0;
  bool regular = false;
  unsigned char header[kHeaderSize] = {};
  platform::File file;  // still open, for its copy, where a rule holds
};

/// Opens `name` in `folder`, sizes it and reads its first bytes; failures name `src`. The
/// file is closed again, unless a rule holds: then it is kept open, ready for the copy.
SniffResult SniffFile(const std::string& src, const platform::Folder& folder,
                      std::string_view name);

/// A ring of the next files to sniff, filled by the walk's thread from the plan in the walk's
/// order and taken back by it in that order, one by one, as the walk comes to each. Workers
/// claim runs of slots and sniff them meanwhile; a slot that no worker came to is sniffed by
/// the walk's thread when it needs it. Each slot is waited on through its own state.
class SniffRing {
 public:
  static constexpr std::size_t kSlots = kSniffDepth;

  // The walk's thread.

  /// What the walk's thread does while it waits for a sniff under way (AwaitFinished).
  void WhileWaitingDo(WhileWaiting* meanwhile) { meanwhile_ = meanwhile; }

  /// Fills the ring from `plan` when it is half empty; true when it published a batch.
  bool TopUp(Plan& plan);
  /// The sniff of `name` in `folder`, the walk's next regular file, if it is the next in the
  /// ring (else null: it was not named ahead), sniffed here if no worker came to it.
  SniffResult* Take(const platform::Folder& folder, std::string_view name);
  /// Closes the files sniffed ahead and kept open for their copies, which open them again.
  /// No worker may be in a turn.
  void CloseFiles();
  /// Lets go of everything in the ring. No worker may be in a turn.
  void Reset();

  // The workers.

  /// What a worker keeps for its sniffs from one turn to the next, in its own frame: the
  /// reader of heads that the system gives it (platform::HeadReader), made on its first
  /// claim, and let go of with the frame.
  class Reader {
   private:
    friend class SniffRing;
    std::unique_ptr<platform::HeadReader> reader_;
    bool none_ = false;  // the system has none to give
  };

  /// Whether slots wait to be claimed. Any thread.
  bool waiting() const {
    return claim_.load(std::memory_order_relaxed) < published_.load(std::memory_order_relaxed);
  }
  /// Claims this worker's share of the slots that wait: false if none does.
  bool Claim(unsigned workers, std::uint64_t* first, std::uint64_t* count);
  /// Sniffs the claim's slots, until `stop` is set, with the worker's own `reader`.
  void Sniff(Reader& reader, std::uint64_t first, std::uint64_t count,
             const std::atomic<bool>& stop);

 private:
  WhileWaiting* meanwhile_ = nullptr;
  struct Slot {
    std::atomic<int> state{kEmpty};
    platform::Folder folder;  // held until the slot is taken back
    std::string name;
    SniffResult result;
  };

  // Sniffs `slot`, taken, the ordinary way, and hands it back.
  void Sniffed(Slot& slot);
  // Hands back `slot`, taken, as short of memory: the walk's thread goes on alone.
  void ShortOfMemory(Slot& slot);

  // `published_` counts the slots ever filled, `consumed_` those taken back.
  std::array<Slot, kSlots> ring_;
  std::atomic<std::uint64_t> published_{0};
  std::atomic<std::uint64_t> claim_{0};  // the next slot a worker may try
  std::uint64_t consumed_ = 0;
  SniffResult own_;  // the sniff last taken back
};

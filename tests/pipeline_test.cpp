// The shape of the work ahead of the walk on each kind of device, and how one thread waits
// for work that another has taken.
#include "pipeline.h"

#include "handover.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#ifndef _WIN32
#include "platform_posix.h"
#endif

namespace {

using platform::Seek;

TEST(ReadAhead, EveryCpuOnEveryDeviceAndASeekPenaltyMeasuresTheStreams) {
  // (seek class, CPUs, descriptors the process may open) -> (workers, copies streaming at
  // most, streams measured, copies in flight, folders listed at once). The workers take the
  // CPUs that the walk leaves.
  // A seek penalty has the streams measured; it never caps them by itself. Many copies in
  // flight, and many folders listed, only where the descriptors they hold are there to be had.
  constexpr std::uint64_t kNarrow = kWideHandles - 1, kWide = kWideHandles;
  constexpr std::size_t kIn = kCopiesInFlight, kWideIn = kCopiesInFlightWide;
  const struct {
    Seek seek;
    unsigned cpus;
    std::uint64_t handles;
    ReadAhead want;
  } cases[] = {
      {Seek::kFree, 1, kWide, {0, 0, false, 0, 0}},
      {Seek::kUnknown, 1, kNarrow, {0, 0, false, 0, 0}},
      {Seek::kPenalty, 1, kWide, {0, 0, false, 0, 0}},
      {Seek::kFree, 2, kNarrow, {1, kIn, false, kIn, kListings}},
      {Seek::kUnknown, 2, 1024, {1, kIn, false, kIn, kListings}},
      {Seek::kPenalty, 2, kNarrow, {1, kIn, true, kIn, kListings}},
      {Seek::kFree, 3, kWide, {2, kWideIn, false, kWideIn, kListingsWide}},
      {Seek::kFree, 4, kWide, {3, kWideIn, false, kWideIn, kListingsWide}},
      {Seek::kFree, 15, kWide, {14, kWideIn, false, kWideIn, kListingsWide}},
      {Seek::kUnknown, 15, UINT64_MAX, {14, kWideIn, false, kWideIn, kListingsWide}},
      {Seek::kPenalty, 15, kWide, {14, kWideIn, true, kWideIn, kListingsWide}},
      {Seek::kPenalty, 15, 1024, {14, kIn, true, kIn, kListings}},
  };
  for (const auto& c : cases) {
    const ReadAhead got = ReadAheadFor(c.cpus, c.seek, c.handles);
    EXPECT_EQ(got, c.want) << "seek " << static_cast<int>(c.seek) << ", " << c.cpus
                           << " CPUs, " << c.handles << " descriptors: got " << got.workers
                           << " workers, " << got.copyStreams << " streams, measured "
                           << got.measureStreams << ", " << got.copiesInFlight << " in flight, "
                           << got.listings << " listings";
  }
}

TEST(Handover, AWaiterReturnsOnlyOnceTheWorkIsDoneAndSeesWhatItMade) {
  // Work done at once, while the waiter looks; and work that ends only once the waiter has
  // given up looking and sleeps, which the thread that finishes it then has to wake.
  for (const bool waiterSleeps : {false, true}) {
    std::atomic<int> state{kTaken};
    int made = 0;  // written before the work is marked done, and read after the wait
    std::thread worker([&] {
      if (waiterSleeps) {
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (state.load() != kWaited && std::chrono::steady_clock::now() < bound)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        EXPECT_EQ(state.load(), kWaited) << "the waiter never slept";
      }
      made = 42;
      Finish(state);
    });
    AwaitFinished(state);
    EXPECT_EQ(state.load(), kDone) << waiterSleeps;
    EXPECT_EQ(made, 42) << waiterSleeps;
    worker.join();
  }
}

#ifndef _WIN32
TEST(Workers, RotationalComesFromTheDiskOrItsPartition) {
  namespace fs = std::filesystem;
  std::random_device random;
  const fs::path sys = fs::temp_directory_path() / ("sigsort-sysfs-" + std::to_string(random()));
  auto write = [&](const fs::path& rel, const char* text) {
    fs::create_directories((sys / rel).parent_path());
    std::ofstream(sys / rel) << text;
  };
  // 8:0 a spinning disk, 8:1 its partition; 259:0 an SSD; 7:0 a device without a queue.
  write("devices/sda/queue/rotational", "1\n");
  fs::create_directories(sys / "devices/sda/sda1");
  write("devices/nvme0n1/queue/rotational", "0\n");
  fs::create_directories(sys / "devices/loop0");
  fs::create_directories(sys / "dev/block");
  fs::create_directory_symlink(sys / "devices/sda", sys / "dev/block/8:0");
  fs::create_directory_symlink(sys / "devices/sda/sda1", sys / "dev/block/8:1");
  fs::create_directory_symlink(sys / "devices/nvme0n1", sys / "dev/block/259:0");
  fs::create_directory_symlink(sys / "devices/loop0", sys / "dev/block/7:0");
  const struct {
    unsigned major, minor;
    Seek want;
  } cases[] = {
      {8, 0, Seek::kPenalty}, {8, 1, Seek::kPenalty}, {259, 0, Seek::kFree},
      {7, 0, Seek::kUnknown}, {0, 42, Seek::kUnknown},  // tmpfs: no block device at all
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::posix::SeekPenaltyInSysfs(sys.string(), c.major, c.minor), c.want)
        << c.major << ":" << c.minor;
  fs::remove_all(sys);
}
#endif

}  // namespace

TEST(GroupCut, GroupsEndByTheWalksOrderAlone) {
  // A walk as a string: 'e' an entry, 'c' an entry that is a copy under a megabyte, 'L' one
  // of a megabyte or more, '$' the walk ends (or a failure ends it). The trace is the same
  // with '|' wherever a group that holds copies ends.
  const auto trace = [](const std::string& walk) {
    GroupCut cut;
    std::string out;
    for (const char c : walk) {
      if (c == '$') {
        if (cut.End()) out += '|';
        continue;
      }
      if (cut.Entry()) out += '|';
      const std::int64_t size = c == 'L' ? InOrderCommit::kLongCopy : InOrderCommit::kLongCopy - 1;
      if (c != 'e' && cut.BeforeCopy(size)) out += '|';
      out += c;
      if (c != 'e' && cut.AfterCopy(size)) out += '|';
    }
    return out;
  };
  const std::string copies(InOrderCommit::kGroupCopies, 'c');
  const std::string entries(InOrderCommit::kGroupEntries - 2, 'e');  // after the root and a copy
  const struct {
    std::string walk, want;
  } cases[] = {
      {"e" + copies + "c$", "e" + copies + "|c|"},       // the 16th copy ends its group
      {"ec" + entries + "ec$", "ec" + entries + "|ec|"},  // so does the 512th entry
      {"e" + entries + "eec$", "e" + entries + "eec|"},    // a group without copies ends unseen
      {"ecLc$", "ec|L|c|"},                                 // a long copy is a group of its own
      {"eLLc$", "eL|L|c|"},
      {"ee$", "ee"},                                        // nothing to end
      {"ecc$ec$", "ecc|ec|"},                               // a failure, or the walk's end
  };
  for (const auto& c : cases) EXPECT_EQ(trace(c.walk), c.want) << c.walk;
}

// The copy streams' limit, played against simulated devices: how many streams it allows
// over time, and where that settles.
#include "streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kMost = 16;  // streams at most: twice what the flash device below gains from
constexpr double kMB = 1e6;

// Bytes a second that `n` copies streaming at once move together from a device.
using Curve = std::function<double(std::size_t n)>;

// A spinning disk: its head thrashes between streams, and each one more costs a fifth.
double Spinning(std::size_t n) { return 150 * kMB / (1 + 0.2 * static_cast<double>(n - 1)); }
// A flash device whose queues fill up to eight streams, and no further.
double Flash(std::size_t n) { return 80 * kMB * static_cast<double>(std::min<std::size_t>(n, 8)); }
// The page cache: a copy alone at 4 GB/s, and 8 GB/s of memory bandwidth shared by all:
// sixteen copies at once go at 0.5 GB/s each, which alone would look like a fast device.
double Cached(std::size_t n) { return std::min(4e9, 8e9 / static_cast<double>(n)); }

struct Moment {
  double seconds;     // when a copy finished
  std::size_t limit;  // the limit after it
};

// A phone's pictures and clips, in turn; and its videos.
const std::vector<std::uint64_t> kMixed = {256 << 10, 1 << 20, 4 << 20, 16 << 20};
const std::vector<std::uint64_t> kVideos = {64 << 20, 96 << 20};

// Plays `copies` copies (of `sizes`, in turn), as many at once as the limit allows, against
// the device `curve`; the first `cached` of them are in memory and run at Cached's pace,
// beside the device's. Returns the limit over time.
std::vector<Moment> Play(CopyStreams* streams, const Curve& curve,
                         const std::vector<std::uint64_t>& sizes, std::size_t copies,
                         std::size_t cached) {
  struct Running {
    std::uint64_t bytes;
    double left, began;
    bool cached;
  };
  std::vector<Running> running;
  std::vector<Moment> history;
  double now = 0;
  std::size_t next = 0;
  auto at = [](double s) {
    return std::chrono::duration_cast<CopyStreams::Time>(std::chrono::duration<double>(s));
  };
  while (history.size() < copies) {
    while (running.size() < streams->Limit() && next < copies) {
      const std::uint64_t bytes = sizes[next % sizes.size()];
      running.push_back({bytes, static_cast<double>(bytes), now, next < cached});
      ++next;
    }
    const std::size_t fromDevice = static_cast<std::size_t>(
        std::count_if(running.begin(), running.end(), [](const Running& r) { return !r.cached; }));
    const std::size_t fromMemory = running.size() - fromDevice;
    const double shared = fromDevice ? curve(fromDevice) / static_cast<double>(fromDevice) : 0;
    const double memory = fromMemory ? Cached(fromMemory) : 0;
    auto rate = [&](const Running& r) { return r.cached ? memory : shared; };
    auto first = std::min_element(
        running.begin(), running.end(),
        [&](const Running& a, const Running& b) { return a.left / rate(a) < b.left / rate(b); });
    const double dt = first->left / rate(*first);
    now += dt;
    for (Running& r : running) r.left -= rate(r) * dt;
    streams->Finished(first->bytes, at(first->began), at(now));
    running.erase(first);
    history.push_back({now, streams->Limit()});
  }
  return history;
}

TEST(CopyStreams, SettleWhereEachDeviceIsFastestAndNeverHoldBackCopiesFromMemory) {
  // (device, seek penalty reported, copies in memory) -> the limit over time: at every
  // moment up to `until` (a share of the run's time) it is `most`; over the last third of
  // the run it stays within [low, high].
  const struct {
    const char* device;
    Curve curve;
    const std::vector<std::uint64_t>& sizes;
    bool penalty;
    std::size_t cached;  // of 3000 copies
    double until;
    std::size_t low, high;
  } cases[] = {
      // A device that reports no seek penalty is never measured, whatever it is.
      {"spinning, unflagged", Spinning, kMixed, false, 0, 1.0, kMost, kMost},
      {"flash, unflagged", Flash, kMixed, false, 0, 1.0, kMost, kMost},
      // Flagged: the device's own curve decides. Copies far longer than a window still
      // run when the limit comes down from none, and must not be read as its effect.
      {"spinning", Spinning, kMixed, true, 0, 0.0, 1, 1},
      {"spinning, videos", Spinning, kVideos, true, 0, 0.0, 1, 1},
      {"flash", Flash, kMixed, true, 0, 0.0, 8, 9},
      {"flash, videos", Flash, kVideos, true, 0, 0.0, 8, 9},
      // A cached tree moves no head: no copy waits for another, flag or not.
      {"spinning, cached", Spinning, kMixed, true, 3000, 1.0, kMost, kMost},
      {"flash, cached", Flash, kMixed, true, 3000, 1.0, kMost, kMost},
      {"spinning, videos cached", Spinning, kVideos, true, 3000, 1.0, kMost, kMost},
      // What is cached goes first, unheld; then the disk's pace takes over.
      {"spinning, the first 1000 cached", Spinning, kMixed, true, 1000, 0.0, 1, 1},
  };
  for (const auto& c : cases) {
    CopyStreams streams(c.penalty, kMost);
    EXPECT_EQ(streams.Limit(), kMost) << c.device << ": held back before anything is measured";
    const std::vector<Moment> history = Play(&streams, c.curve, c.sizes, 3000, c.cached);
    const double end = history.back().seconds;
    std::string trace;  // the limit at each tenth of the run, for a failure's message
    for (std::size_t i = 1; i <= 10; ++i)
      trace.append(1, ' ').append(std::to_string(history[history.size() * i / 10 - 1].limit));
    for (const Moment& m : history) {
      if (m.seconds <= c.until * end) {
        ASSERT_EQ(m.limit, kMost) << c.device << " at " << m.seconds << " s; over time:" << trace;
      }
      if (m.seconds >= end * 2 / 3) {
        ASSERT_GE(m.limit, c.low) << c.device << " at " << m.seconds << " s; over time:" << trace;
        ASSERT_LE(m.limit, c.high) << c.device << " at " << m.seconds << " s; over time:" << trace;
      }
    }
  }
}

TEST(CopyStreams, AWindowHeldBackByTheWorkNotTheLimitLeavesTheLimitAlone) {
  // A flagged flash device, but copies come one at a time: whatever the throughput, no
  // window had more than one stream, so it cannot tell whether more would be faster.
  CopyStreams streams(true, kMost);
  auto at = [](double s) {
    return std::chrono::duration_cast<CopyStreams::Time>(std::chrono::duration<double>(s));
  };
  double now = 0;
  std::vector<std::size_t> limits;
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t bytes = (i % 7 + 1) << 20;  // 1..7 MiB, at 80 MB/s, then a pause
    const double took = static_cast<double>(bytes) / (80 * kMB);
    streams.Finished(bytes, at(now), at(now + took));
    now += took * 1.5;
    limits.push_back(streams.Limit());
  }
  // The first window at the device's pace sets the first limit; none after moves it.
  const auto set = std::find(limits.begin(), limits.end(), CopyStreams::kFirst);
  ASSERT_NE(set, limits.end());
  EXPECT_TRUE(
      std::all_of(set, limits.end(), [](std::size_t l) { return l == CopyStreams::kFirst; }));
}

}  // namespace

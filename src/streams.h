// How many copies may stream at once from one device: decided by what the copies show of
// the device while the run goes, never by what the device says of itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

/// The number of copies that may stream at once, from the bytes per second that finished
/// copies show. It reads no clock: the caller tells it when each copy began and ended, on
/// one steady clock, so a test can play any device to it. It takes no lock either; the
/// pipeline calls it under its own.
///
/// The rule:
/// - A device that reports no seek penalty is never held back: the limit is `most`.
/// - On one that does, nothing is held back either until the copies show the device's own
///   pace. Finished copies are taken in windows (at least kWindow long, kWindowCopies
///   copies, and two copies for each stream allowed). A window whose copies ran at memory
///   speed (each in no more than kMemoryLatency plus its bytes at kMemoryRate, summed over
///   the window), or that moved more than kMemoryRate together, read their bytes from the
///   page cache (or a device far faster than a head can move): no limit. That is a warm tree, and the small files whose bytes the sniff's own read
///   brought in.
/// - A window at the device's pace sets the limit, from kFirst streams, and from then on
///   climbs the device's curve: one stream more while the window's throughput (the pace of
///   one stream, its bytes over its copies' time, times the streams) rises by more than
///   kRise on the one measured before, and the other way as soon as it does not. The window
///   after each change is let go by, as most of its copies began under the limit before.
///   A spinning disk that thrashes between streams comes down to one; a flash device that
///   gains up to eight goes up to about eight.
/// - A window in which the copies under way at once were, on average, fewer than the limit
///   (by more than a quarter of it, or one) was held back by the work that came, not by the
///   limit: it tells nothing of the device, and the limit stays.
/// So a copy whose bytes are in memory waits for another only while the copies of the last
/// window, by their bytes, mostly came from the device.
class CopyStreams {
 public:
  using Time = std::chrono::nanoseconds;  // since any fixed moment of one steady clock

  static constexpr Time kWindow = std::chrono::milliseconds(100);
  static constexpr std::size_t kWindowCopies = 4;
  static constexpr Time kMemoryLatency = std::chrono::microseconds(500);
  static constexpr double kMemoryRate = 1024.0 * 1024 * 1024;  // bytes a second
  static constexpr std::size_t kFirst = 4;
  static constexpr double kRise = 0.05;

  /// Up to `most` streams (at least one), on a device that reports a seek penalty or not.
  CopyStreams(bool seekPenalty, std::size_t most);

  /// Copies that may stream at once now.
  std::size_t Limit() const { return limit_; }

  /// Whether the limit follows what the copies show (else it never changes).
  bool measured() const { return measured_; }

  /// A copy of `bytes` bytes ran from `began` to `ended`.
  void Finished(std::uint64_t bytes, Time began, Time ended);

 private:
  void Close(Time end);
  void Step();

  const bool measured_;
  const std::size_t most_;
  std::size_t limit_;
  bool paced_ = false;        // the limit follows the device's pace (else: none)
  bool settling_ = false;     // the limit changed at the end of the window before
  int direction_ = 1;         // the way the limit last went
  double before_ = 0;         // the throughput of the window before, in bytes a second
  bool open_ = false;         // a window has begun
  Time start_{};              // when it began
  std::uint64_t bytes_ = 0;   // its copies' bytes
  Time busy_{};               // their time, added up
  std::size_t copies_ = 0;
};

#include "streams.h"

#include <algorithm>

namespace {

double Seconds(CopyStreams::Time t) { return std::chrono::duration<double>(t).count(); }

}  // namespace

CopyStreams::CopyStreams(bool seekPenalty, std::size_t most)
    : measured_(seekPenalty), most_(std::max<std::size_t>(1, most)), limit_(most_) {}

void CopyStreams::Finished(std::uint64_t bytes, Time began, Time ended) {
  if (!measured_) return;
  if (ended < began) ended = began;
  if (!open_) {
    open_ = true;
    start_ = began;
  }
  bytes_ += bytes;
  busy_ += ended - began;
  ++copies_;
  // Every stream finishes about twice in a window, so that the copies that ran across the
  // last change of the limit weigh little in the next.
  if (copies_ >= std::max(kWindowCopies, 2 * limit_) && ended - start_ >= kWindow) Close(ended);
}

void CopyStreams::Close(Time end) {
  const double span = Seconds(end - start_), busy = Seconds(busy_);
  const double bytes = static_cast<double>(bytes_);
  // Each copy at memory speed; or all of them together faster than any disk with a head:
  // many copies from memory at once each go slower than one alone, as they share the CPUs
  // and the memory's bandwidth, and holding them back would not make them any faster.
  const bool fromMemory =
      busy <= static_cast<double>(copies_) * Seconds(kMemoryLatency) + bytes / kMemoryRate ||
      bytes / span >= kMemoryRate;
  // The next window starts where this one ends. A copy that was under way across the line
  // counts whole in the window where it ends, which can make `running` above the limit.
  start_ = end;
  bytes_ = 0;
  busy_ = {};
  copies_ = 0;
  if (fromMemory) {
    paced_ = false;
    limit_ = most_;
    return;
  }
  if (!paced_) {
    // The first window at the device's pace ran with no limit: it says where to start, and
    // nothing of how the device bears a given number of streams.
    paced_ = true;
    limit_ = std::min(kFirst, most_);
    direction_ = 1;
    before_ = 0;
    settling_ = true;
    return;
  }
  if (settling_) {
    // The copies of the window after a change began, most of them, under the limit before.
    settling_ = false;
    return;
  }
  // Copies under way at once, on average: in a steady run, as many as the limit. Fewer, and
  // the limit held nothing back: the window tells nothing of how the device bears
  // `limit_` streams.
  const double running = busy / span;
  const double limit = static_cast<double>(limit_);
  if (running < limit - std::max(1.0, limit / 4)) {
    before_ = 0;
    return;
  }
  // Bytes a second of one stream, times the streams: each copy's own pace over its whole
  // time, which does not depend on where the window's edges fall among the copies.
  const double throughput = bytes / busy * limit;
  if (before_ > 0 && !(throughput > before_ * (1 + kRise))) direction_ = -direction_;
  before_ = throughput;
  Step();
}

void CopyStreams::Step() {
  if (direction_ < 0 ? limit_ == 1 : limit_ == most_) {
    direction_ = -direction_;  // at the end of the range: the next step goes back
    return;
  }
  limit_ = direction_ < 0 ? limit_ - 1 : limit_ + 1;
  settling_ = true;
}

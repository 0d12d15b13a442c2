#include "readahead.h"

ReadAhead ReadAheadFor(unsigned cpus, platform::Seek seek) {
  if (cpus <= 1) return {};  // one CPU: the one-thread run
  ReadAhead r;
  r.workers = cpus;
  r.sniffDepth = kSniffDepth;
  if (seek == platform::Seek::kPenalty) {
    // Many sniffs queued at once let the drive (NCQ) and the kernel's scheduler order them,
    // and they are issued in inode order, which on most file systems follows the place on
    // the disk. What a spinning head cannot bear is several long streams at once, which it
    // would thrash between: so one copy streams at a time, beside the sniffs. Virtual disks,
    // RAID controllers and USB readers often claim a seek penalty that they do not have;
    // they lose little by this.
    r.copyStreams = 1;
    r.byPlace = true;
  } else {
    r.copyStreams = kCopiesInFlight;
  }
  return r;
}

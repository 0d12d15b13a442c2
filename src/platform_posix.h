// What platform_posix.cpp offers its own tests beyond platform.h. POSIX only.
#pragma once

#include <string>

#include "platform.h"

namespace platform::posix {

/// Whether the block device major:minor makes reads pay for seeks, by its
/// queue/rotational in the sysfs mounted at `sysfs` (the disk's own, for a partition).
Seek SeekPenaltyInSysfs(const std::string& sysfs, unsigned major, unsigned minor);

}  // namespace platform::posix

// The file copy: a plain stream of bytes, made atomic by a temporary file.
#pragma once

#include <cstdint>
#include <string>

#include "platform.h"

struct CopyResult {
  std::int64_t written;  // bytes written; 0 when the copy never started
  platform::Error err;   // empty when the copy is complete at dstName
};

/// Copies the bytes of `srcName` to `dstName`. The bytes go to a new temporary file in
/// dstName's folder, which replaces dstName only once it is whole and closed; on any
/// failure the temporary file is removed and dstName is left as it was. Destination-side
/// failures name dstName.
CopyResult CopyFile(const std::string& dstName, const std::string& srcName);

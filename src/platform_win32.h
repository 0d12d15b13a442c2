// What platform_win32.cpp offers its own tests beyond platform.h. Windows only.
#pragma once

#include <string>
#include <string_view>

#include "platform.h"

namespace platform::win32 {

/// The form of `path` that every wide Win32 call is given: absolute and cleaned, behind
/// "\\?\" ("\\?\UNC\" for a share), so that no length limit applies. Every name in it is
/// kept as typed: none is trimmed of a final dot or space or taken for a device. A path that
/// already has such a prefix is used as it is.
std::wstring LongPath(std::string_view path);

/// The kind of an entry from its attributes and, for a reparse point, its reparse tag.
Kind KindOf(unsigned long attributes, unsigned long reparseTag);  // DWORDs

}  // namespace platform::win32

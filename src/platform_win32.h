// What platform_win32.cpp offers its own tests beyond platform.h. Windows only.
#pragma once

#include <string>
#include <string_view>

namespace platform::win32 {

/// The form of `path` that every wide Win32 call is given: absolute, as GetFullPathNameW
/// makes it, behind "\\?\" ("\\?\UNC\" for a share), so that no length limit applies. A
/// path that already has such a prefix is used as it is.
std::wstring LongPath(std::string_view path);

}  // namespace platform::win32

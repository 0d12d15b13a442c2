// Fuzz target for the path texts (src/path.cpp). It checks what Clean, ChildPrefix and
// BaseName promise, in both the POSIX and the Windows style, and traps on the first broken
// promise:
//   - Clean is idempotent: Clean(Clean(p)) == Clean(p);
//   - a cleaned path is not empty, is written with the style's own separator only, and
//     holds no "." element (unless it is "." itself; the volume, kept as typed, and a ".\"
//     that keeps a Windows "C:x" element relative are let be), no two separators in a row
//     (but for the two that open a Windows "\\server\share" or "\\?\" path), and no ".."
//     after an element that it should have removed;
//   - BaseName never holds a separator;
//   - ChildPrefix(dir) + name, for a plain name, is already clean (and on POSIX its
//     BaseName is the name).
//
// The input is a dir text, optionally followed by a NUL byte and a name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "path.h"

namespace {

// Prints a text between quotes; a byte outside printable ASCII as <hex>.
void Show(const char* label, std::string_view text) {
  std::fprintf(stderr, "  %s \"", label);
  for (unsigned char c : text) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "<%02x>", c);
  std::fprintf(stderr, "\"\n");
}

[[noreturn]] void Fail(const char* what, const path::Style& style, std::string_view in,
                       std::string_view out) {
  std::fprintf(stderr, "path_fuzz: %s (%s style)\n", what,
               style.volumes ? "Windows" : "POSIX");
  Show("input: ", in);
  Show("result:", out);
  __builtin_trap();
}

bool AnySeparator(std::string_view s, const path::Style& style) {
  for (char c : s)
    if (c == '/' || (style.volumes && c == '\\')) return true;
  return false;
}

// Checks the shape of a cleaned path `r` (the result of cleaning `in`).
void CheckCleanShape(std::string_view in, const std::string& r, const path::Style& style) {
  if (r.empty()) Fail("Clean gave an empty text", style, in, r);
  if (r == ".") return;
  const char sep = style.separator;
  if (style.volumes && r.find('/') != std::string::npos)
    Fail("cleaned path holds '/'", style, in, r);

  // No two separators stand side by side, but for the two that open a Windows
  // "\\server\share", "\\?\..." or "\\.\..." path.
  const bool doubleStart = style.volumes && r.size() >= 2 && r[0] == sep && r[1] == sep;
  for (std::size_t i = doubleStart ? 2 : 1; i < r.size(); ++i)
    if (r[i] == sep && r[i - 1] == sep) Fail("cleaned path doubles a separator", style, in, r);

  // No "." element. The volume (a drive, a share, a device path) is kept as it was typed,
  // and its elements are names, not steps: the "." of "\\.\COM1" names the device space.
  // On Windows a relative path whose first element reads as a drive ("C:x") may be kept
  // behind a ".\" so that it stays relative.
  std::string_view rest = std::string_view(r).substr(path::VolumeLength(r, style));
  if (style.volumes && rest.size() >= 4 && rest[0] == '.' && rest[1] == sep &&
      path::VolumeLength(rest.substr(2), style) == 2)
    rest.remove_prefix(2);
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t end = rest.find(sep, i);
    if (end == std::string_view::npos) end = rest.size();
    if (rest.substr(i, end - i) == ".") Fail("cleaned path holds a \".\" element", style, in, r);
    i = end + 1;
  }

  // Past the volume (a drive "C:" or a share), ".." only stands where nothing was left to
  // remove: at the start of a relative path, or after other ".." elements. A rooted path
  // has none at all, since the root cannot be climbed out of.
  bool realElement = !rest.empty() && rest[0] == sep;
  for (std::size_t i = 0; i < rest.size();) {
    std::size_t end = rest.find(sep, i);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view element = rest.substr(i, end - i);
    if (element == ".." && realElement)
      Fail("cleaned path holds \"..\" after an element it should have removed", style, in,
           r);
    if (!element.empty() && element != "..") realElement = true;
    i = end + 1;
  }
}

void CheckStyle(std::string_view dir, std::string_view name, bool hasName,
                const path::Style& style) {
  const std::string once = path::Clean(dir, style);
  const std::string twice = path::Clean(once, style);
  if (twice != once) Fail("Clean is not idempotent", style, dir, twice);
  CheckCleanShape(dir, once, style);

  if (AnySeparator(path::BaseName(dir, style), style))
    Fail("BaseName holds a separator", style, dir, path::BaseName(dir, style));

  // A plain name: no separator, not "." or "..", and on Windows no ':', which no Windows
  // file system lets a name hold (it would read as a drive).
  const bool plain = hasName && !name.empty() && name != "." && name != ".." &&
                     !AnySeparator(name, style) &&
                     !(style.volumes && name.find(':') != std::string_view::npos);
  if (plain) {
    const std::string child = path::ChildPrefix(dir, style) + std::string(name);
    const std::string cleaned = path::Clean(child, style);
    if (cleaned != child) Fail("ChildPrefix(dir) + name is not clean", style, child, cleaned);
    if (path::BaseName(child, style) != name && !style.volumes)
      Fail("BaseName(ChildPrefix(dir) + name) is not name", style, child,
           path::BaseName(child, style));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = in.find('\0');
  const std::string_view dir = in.substr(0, nul);
  const std::string_view name = nul == std::string_view::npos ? "" : in.substr(nul + 1);
  const bool hasName = nul != std::string_view::npos;
  CheckStyle(dir, name, hasName, path::kPosix);
  CheckStyle(dir, name, hasName, path::kWindows);
  return 0;
}

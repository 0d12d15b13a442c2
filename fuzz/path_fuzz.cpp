// Fuzz target for the path texts (src/path.cpp). It checks what Clean, ChildPrefix and
// BaseName promise, in both the POSIX and the Windows style, and traps on the first broken
// promise:
//   - Clean is idempotent: Clean(Clean(p)) == Clean(p);
//   - a cleaned path is written with the style's own separator only, never holds a "."
//     element (unless it is "." itself) nor two separators in a row (but for the two that
//     open a Windows "\\server\share" or "\\?\" path), and no ".." after a real element;
//   - BaseName never holds a separator;
//   - ChildPrefix(dir) + name, for a plain name, is already clean.
//
// The input is a dir text, optionally followed by a NUL byte and a name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "path.h"

namespace {

[[noreturn]] void Fail(const char* what, const path::Style& style, std::string_view in,
                       std::string_view out) {
  std::fprintf(stderr, "path_fuzz: %s (%s style)\n  input:  \"", what,
               style.volumes ? "Windows" : "POSIX");
  for (unsigned char c : in) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\"\n  result: \"");
  for (unsigned char c : out) std::fprintf(stderr, c >= 32 && c < 127 ? "%c" : "\\x%02x", c);
  std::fprintf(stderr, "\"\n");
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

  // Where the elements start: after the two separators of "\\server\share", "\\?\" or
  // "\\.\", which are the only ones allowed to stand side by side; and past the "." of a
  // "\\.\" device path, which names the device namespace, not this folder.
  std::size_t from = 0;
  if (style.volumes && r.size() >= 2 && r[0] == sep && r[1] == sep) {
    from = 2;
    if (r.size() >= 3 && r[2] == '.' && (r.size() == 3 || r[3] == sep)) from = 3;
  }
  for (std::size_t i = from > 0 ? from : 1; i < r.size(); ++i)
    if (r[i] == sep && r[i - 1] == sep) Fail("cleaned path doubles a separator", style, in, r);

  for (std::size_t i = from; i < r.size();) {
    std::size_t end = r.find(sep, i);
    if (end == std::string::npos) end = r.size();
    if (std::string_view(r).substr(i, end - i) == ".")
      Fail("cleaned path holds a \".\" element", style, in, r);
    i = end + 1;
  }

  // Past the volume (a drive "C:" or a share), ".." only stands where nothing was left to
  // remove: at the start of a relative path, or after other ".." elements. A rooted path
  // has none at all, since the root cannot be climbed out of.
  const std::string_view rest = std::string_view(r).substr(path::VolumeLength(r, style));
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

  if (hasName && !name.empty() && name != "." && name != ".." && !AnySeparator(name, style)) {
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

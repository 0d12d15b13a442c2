// Path texts: cleaning, joining and base names. Pure text work, no system calls, so that
// both platforms' rules can be tested on either.
#pragma once

#include <string>
#include <string_view>

namespace path {

/// How a platform spells paths.
struct Style {
  char separator;   // the separator that cleaned paths are written with
  bool slash_too;   // "/" separates as well (Windows)
  bool volumes;     // "C:" and "\\server\share" prefixes (Windows)

  bool IsSeparator(char c) const { return c == separator || (slash_too && c == '/'); }
};

inline constexpr Style kPosix{'/', false, false};
inline constexpr Style kWindows{'\\', true, true};

/// The length of the drive or share prefix of `p`: "C:", "\\server\share",
/// "\\?\C:", "\\?\UNC\server\share"; 0 where there is none.
std::size_t VolumeLength(std::string_view p, const Style& style);

/// `p` cleaned: separators written as style.separator, runs of them made one, "." elements
/// dropped, a ".." element removing the element before it, the prefix kept. An empty
/// result is ".".
std::string Clean(std::string_view p, const Style& style);

/// The text to which a plain name is appended to give its path inside the folder `dir`:
/// Clean(dir) and a separator, or nothing when the folder cleans to "." (joining "." and a
/// name gives the bare name). A drive-relative "C:" takes the name straight after it.
std::string ChildPrefix(std::string_view dir, const Style& style);

/// The last element of `p`, trailing separators and the prefix disregarded.
std::string_view BaseName(std::string_view p, const Style& style);

/// `p` up to and including its last separator; empty when it has none.
std::string_view FolderOf(std::string_view p, const Style& style);

}  // namespace path

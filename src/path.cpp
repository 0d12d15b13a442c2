#include "path.h"

#include <vector>

namespace path {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The end of the element that starts at `i`: the next separator or the end of `p`.
std::size_t ElementEnd(std::string_view p, std::size_t i, const Style& style) {
  while (i < p.size() && !style.IsSeparator(p[i])) ++i;
  return i;
}

// The end of "server\share" after the separator at `i`. A missing or empty share leaves
// the server alone, so that the separators after it are the path's own.
std::size_t ShareEnd(std::string_view p, std::size_t i, const Style& style) {
  if (i + 1 >= p.size()) return p.size();
  const std::size_t server = ElementEnd(p, i + 1, style);
  if (server == i + 1) return i;  // no server either
  if (server + 1 >= p.size() || style.IsSeparator(p[server + 1])) return server;
  return ElementEnd(p, server + 1, style);
}

}  // namespace

std::size_t VolumeLength(std::string_view p, const Style& style) {
  if (!style.volumes) return 0;
  if (p.size() >= 2 && p[1] == ':' && IsLetter(p[0])) return 2;
  if (p.size() < 3 || !style.IsSeparator(p[0]) || !style.IsSeparator(p[1]) ||
      style.IsSeparator(p[2]))
    return 0;
  // "\\?\..." and "\\.\...": a device path. Its volume is the next element, or
  // "UNC\server\share" for a share.
  if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && style.IsSeparator(p[3])) {
    const std::size_t end = ElementEnd(p, 4, style);
    if (end == 4) return 3;  // no device name: the separator after "\\?" is the path's
    return p.substr(4, end - 4) == "UNC" ? ShareEnd(p, end, style) : end;
  }
  // "\\server\share".
  return ShareEnd(p, 1, style);
}

std::string Clean(std::string_view p, const Style& style) {
  const std::size_t volume = VolumeLength(p, style);
  std::string out(p.substr(0, volume));
  for (char& c : out)
    if (style.IsSeparator(c)) c = style.separator;
  const bool rooted = volume < p.size() && style.IsSeparator(p[volume]);
  if (rooted) out += style.separator;
  const std::size_t base = out.size();  // ".." never climbs above this point

  std::vector<std::size_t> starts;  // where each kept element begins in `out`
  for (std::size_t i = volume; i < p.size();) {
    if (style.IsSeparator(p[i])) {
      ++i;
      continue;
    }
    const std::size_t end = ElementEnd(p, i, style);
    const std::string_view element = p.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      if (!starts.empty() && std::string_view(out).substr(starts.back()) != "..") {
        out.resize(starts.back() > base ? starts.back() - 1 : base);
        starts.pop_back();
        continue;
      }
      if (rooted) continue;  // "/.." is "/"
    }
    if (out.size() > base) out += style.separator;
    starts.push_back(out.size());
    out += element;
  }
  if (out.empty()) out.push_back('.');
  // A relative path whose first element looks like a drive ("w:x") would read as one the
  // next time round; ".\" keeps it relative.
  if (volume == 0 && !rooted && VolumeLength(out, style) == 2)
    out.insert(0, {'.', style.separator});
  return out;
}

std::string ChildPrefix(std::string_view dir, const Style& style) {
  std::string prefix = Clean(dir, style);
  if (prefix == ".") return {};
  const bool driveOnly = prefix.size() == 2 && VolumeLength(prefix, style) == 2;
  if (!driveOnly && prefix.back() != style.separator) prefix += style.separator;
  return prefix;
}

std::string_view BaseName(std::string_view p, const Style& style) {
  p.remove_prefix(VolumeLength(p, style));
  while (!p.empty() && style.IsSeparator(p.back())) p.remove_suffix(1);
  std::size_t i = p.size();
  while (i > 0 && !style.IsSeparator(p[i - 1])) --i;
  return p.substr(i);
}

std::string_view FolderOf(std::string_view p, const Style& style) {
  std::size_t i = p.size();
  while (i > 0 && !style.IsSeparator(p[i - 1])) --i;
  return p.substr(0, i);
}

}  // namespace path

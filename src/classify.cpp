#include "classify.h"

#include <cstring>

using namespace std::string_view_literals;

namespace {

// The signatures, compared against the start of the header. The box length in the first
// four bytes of h1, m4a, v1 and v2 is part of the signature.
constexpr std::string_view j9 = "\xFF\xD8\xFF"sv;                 // JPEG start of image
constexpr std::string_view p1 = "\x89PNG"sv;                      // PNG
constexpr std::string_view h1 = "\x00\x00\x00\x20" "ftypheic"sv;  // HEIC, box of 32
constexpr std::string_view vc = "BEGIN:VCAR"sv;                   // vCard
constexpr std::string_view m4a = "\x00\x00\x00\x1C" "ftypM4A"sv;  // M4A audio, box of 28
constexpr std::string_view v1 = "\x00\x00\x00\x14" "ftypqt"sv;    // QuickTime, box of 20
constexpr std::string_view v2 = "\x00\x00\x00\x1C" "ftypmp"sv;    // MP4, box of 28
constexpr std::string_view s1 = "SQLite for"sv;                   // SQLite

constexpr std::int64_t kAnySize = -1;
constexpr std::int64_t k64KiB = 65536;

constexpr Rule kRuleTable[] = {
    {{j9}, k64KiB, "img", ".jpg"},
    {{p1}, k64KiB, "img", ".png"},
    {{h1}, kAnySize, "img", ".heic"},
    {{vc}, kAnySize, "vcard", ".vcard"},
    {{m4a}, kAnySize, "mp4", ".m4a"},
    {{v1, v2}, kAnySize, "mp4", ".mov"},
    {{s1}, kAnySize, "db", ".db"},
};

bool BeginsWith(const unsigned char (&buffer)[kHeaderSize], std::string_view signature) {
  return !signature.empty() && std::memcmp(buffer, signature.data(), signature.size()) == 0;
}

}  // namespace

const std::span<const Rule> kRules{kRuleTable};

const Rule* Classify(const unsigned char (&buffer)[kHeaderSize], std::int64_t size) {
  if (size < static_cast<std::int64_t>(kHeaderSize)) return nullptr;
  for (const Rule& rule : kRules) {
    for (std::string_view signature : rule.signatures) {
      if (BeginsWith(buffer, signature)) {
        if (size > rule.sizeAbove) return &rule;
        break;
      }
    }
  }
  return nullptr;
}

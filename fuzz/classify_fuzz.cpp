// Fuzz target for the classifier (Classify in src/classify.cpp). It holds the result for an
// arbitrary 16-byte header and file size against a reading of the rule table in README.md
// written out here on its own, byte by byte, and traps where the two disagree.
//
// The input: the header (16 bytes, zero-filled when the input is shorter), then the size as
// 8 bytes, little-endian (zero-filled too).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "classify.h"

namespace {

struct Signature {
  std::size_t length;
  unsigned char bytes[12];
};

struct Expected {
  const char* reading;
  Signature signatures[2];  // the second one is used when its length is not 0
  bool sizeBound;           // only files of more than 65,536 bytes
  const char* folder;
  const char* extension;
};

// README.md, "What is recognised": tried in this order; the first that holds decides.
constexpr Expected kTable[] = {
    {"JPEG", {{3, {0xFF, 0xD8, 0xFF}}}, true, "img", ".jpg"},
    {"PNG", {{4, {0x89, 0x50, 0x4E, 0x47}}}, true, "img", ".png"},
    {"HEIC",
     {{12, {0x00, 0x00, 0x00, 0x20, 0x66, 0x74, 0x79, 0x70, 0x68, 0x65, 0x69, 0x63}}},
     false, "img", ".heic"},
    {"vCard", {{10, {0x42, 0x45, 0x47, 0x49, 0x4E, 0x3A, 0x56, 0x43, 0x41, 0x52}}}, false,
     "vcard", ".vcard"},
    {"M4A", {{11, {0x00, 0x00, 0x00, 0x1C, 0x66, 0x74, 0x79, 0x70, 0x4D, 0x34, 0x41}}}, false,
     "mp4", ".m4a"},
    {"QuickTime/MP4",
     {{10, {0x00, 0x00, 0x00, 0x14, 0x66, 0x74, 0x79, 0x70, 0x71, 0x74}},
      {10, {0x00, 0x00, 0x00, 0x1C, 0x66, 0x74, 0x79, 0x70, 0x6D, 0x70}}},
     false, "mp4", ".mov"},
    {"SQLite", {{10, {0x53, 0x51, 0x4C, 0x69, 0x74, 0x65, 0x20, 0x66, 0x6F, 0x72}}}, false,
     "db", ".db"},
};

const Expected* Reference(const unsigned char (&header)[16], std::int64_t size) {
  if (size < 16) return nullptr;  // a file shorter than 16 bytes is never copied
  for (const Expected& rule : kTable) {
    bool begins = false;
    for (const Signature& s : rule.signatures)
      if (s.length != 0 && std::memcmp(header, s.bytes, s.length) == 0) begins = true;
    if (begins && (!rule.sizeBound || size > 65536)) return &rule;
  }
  return nullptr;
}

[[noreturn]] void Fail(const unsigned char (&header)[16], std::int64_t size,
                       const Expected* want, const Rule* got) {
  std::fprintf(stderr, "classify_fuzz: header");
  for (unsigned char c : header) std::fprintf(stderr, " %02X", c);
  std::fprintf(stderr, ", size %lld: the table says %s (%s), Classify says %.*s\n",
               static_cast<long long>(size), want ? want->reading : "nothing",
               want ? want->extension : "-", got ? static_cast<int>(got->extension.size()) : 7,
               got ? got->extension.data() : "nothing");
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unsigned char header[kHeaderSize] = {};
  std::memcpy(header, data, size < sizeof header ? size : sizeof header);
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8 && sizeof header + i < size; ++i)
    bits |= std::uint64_t{data[sizeof header + i]} << (8 * i);
  const auto fileSize = static_cast<std::int64_t>(bits);

  const Expected* want = Reference(header, fileSize);
  const Rule* got = Classify(header, fileSize);
  if (!want != !got) Fail(header, fileSize, want, got);
  if (got && (got->folder != want->folder || got->extension != want->extension))
    Fail(header, fileSize, want, got);
  return 0;
}

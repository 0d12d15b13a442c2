/*
 * Checks Classify against a table of leading bytes and sizes, with no file on disk. Each row's
 * bytes go into a zeroed buffer, and the rule that comes back must carry the row's folder and
 * extension, or be null where the row has no folder. Binary headers are built by Bytes and Box;
 * text ones are plain literals.
 */
#include "classify.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct Case {
  const char* what;
  std::string header;  // the leading bytes; the rest of the 16 are zero
  // Passed to Classify as it stands, whatever the header's length: the same four JPEG bytes give
  // no rule at 65536 and "img" at 65537.
  std::int64_t size;
  const char* folder;  // null: not recognised
  const char* extension;
};

// Building from a range keeps zero bytes, where a C string would end at the first.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return {bytes.begin(), bytes.end()};
}

const std::string kJpeg = Bytes({0xFF, 0xD8, 0xFF, 0xE0});
const std::string kPng = Bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
// The length is the fourth byte, so 0x18 gives 00 00 00 18, a 24-byte box, and `type` follows from
// offset 4.
std::string Box(unsigned char length, const char* type) { return Bytes({0, 0, 0, length}) + type; }

TEST(Classify, RulesInOrder) {
  const Case cases[] = {
      {"jpeg of 64 KiB", kJpeg, 65536, nullptr, nullptr},
      {"jpeg above 64 KiB", kJpeg, 65537, "img", ".jpg"},
      {"png of 64 KiB", kPng, 65536, nullptr, nullptr},
      {"png above 64 KiB", kPng, 65537, "img", ".png"},
      {"heic", Box(0x20, "ftypheic"), 16, "img", ".heic"},
      {"heic behind a 24-byte box", Box(0x18, "ftypheic"), 1 << 20, nullptr, nullptr},
      {"vcard of 16 bytes", "BEGIN:VCARD\r\nVER", 16, "vcard", ".vcard"},
      {"vcard of 15 bytes", "BEGIN:VCARD\r\nVE", 15, nullptr, nullptr},
      {"vcard in lower case", "begin:vcard\r\n", 100, nullptr, nullptr},
      {"m4a with a space", Box(0x1C, "ftypM4A "), 16, "mp4", ".m4a"},
      {"mp42", Box(0x1C, "ftypmp42"), 16, "mp4", ".mov"},
      {"qt with two spaces", Box(0x14, "ftypqt  "), 16, "mp4", ".mov"},
      {"mp42 behind a 24-byte box", Box(0x18, "ftypmp42"), 1 << 20, nullptr, nullptr},
      {"M4A behind a 20-byte box", Box(0x14, "ftypM4A "), 100, nullptr, nullptr},
      // What README tells a newcomer is passed over: ffmpeg's MP4s behind a 32-byte box,
      // heif-enc's HEICs behind a 28-byte one.
      {"isom behind a 32-byte box", Box(0x20, "ftypisom"), 1 << 20, nullptr, nullptr},
      {"mp42 behind a 32-byte box", Box(0x20, "ftypmp42"), 1 << 20, nullptr, nullptr},
      {"heic behind a 28-byte box", Box(0x1C, "ftypheic"), 1 << 20, nullptr, nullptr},
      {"sqlite", "SQLite format 3", 4096, "db", ".db"},
      {"sqlite of 15 bytes", "SQLite format 3", 15, nullptr, nullptr},
      {"all zeros", "", 1 << 20, nullptr, nullptr},
      {"the first 3 bytes of a jpeg only", Bytes({0xFF, 0xD8}), 1 << 20, nullptr, nullptr},
      {"empty", "", 0, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // Zeroed anew for each row, so a short header never sees the previous row's bytes.
    unsigned char buffer[kHeaderSize] = {};
    std::memcpy(buffer, c.header.data(), std::min(c.header.size(), kHeaderSize));
    const Rule* rule = Classify(buffer, c.size);
    if (!c.folder) {
      EXPECT_EQ(rule, nullptr) << c.what;
      continue;
    }
    // ASSERT ends the whole test here, since the lines below dereference the rule.
    ASSERT_NE(rule, nullptr) << c.what;
    EXPECT_EQ(rule->folder, c.folder) << c.what;
    EXPECT_EQ(rule->extension, c.extension) << c.what;
  }
}

}  // namespace

// The content classifier: which of the kinds a file is, from its size and first 16 bytes.
// Pure data and one function: it asks the system nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

/// How many leading bytes decide; a shorter file is never copied.
inline constexpr std::size_t kHeaderSize = 16;

/// One signature rule: the header begins with one of `signatures`, and the size is greater
/// than `sizeAbove`; then the file is copied into `folder` with `extension` appended.
struct Rule {
  std::string_view signatures[2];
  std::int64_t sizeAbove;
  std::string_view folder;
  std::string_view extension;
};

/// The rules, tried in this order; the first that holds decides.
extern const std::span<const Rule> kRules;

/// The first rule that holds for a file of `size` bytes whose header is `buffer`, or null.
const Rule* Classify(const unsigned char (&buffer)[kHeaderSize], std::int64_t size);


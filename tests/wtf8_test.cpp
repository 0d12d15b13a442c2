#include "wtf8.h"

#include <gtest/gtest.h>

namespace {

TEST(Wtf8, EveryUtf16NameRoundTrips) {
  const std::u16string names[] = {
      u"0001",
      u"caf\u00e9 \u4e2d\u6587",
      u"\U0001F600 smile",
      std::u16string(u"lone high ") + char16_t{0xD800},
      char16_t{0xDC00} + std::u16string(u" lone low"),
      std::u16string{char16_t{0xDBFF}, char16_t{0xD800}, u'x'},  // two highs, no low
  };
  for (const std::u16string& name : names)
    EXPECT_EQ(wtf8::ToUtf16(wtf8::FromUtf16(name)), name);
}

TEST(Wtf8, Encodings) {
  EXPECT_EQ(wtf8::FromUtf16(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(wtf8::FromUtf16(std::u16string{char16_t{0xD800}}), "\xED\xA0\x80");
  EXPECT_EQ(wtf8::FromUtf16(u"\u53C2\u6570"), "参数");
}

TEST(Wtf8, Utf8OrderIsNotUtf16Order) {
  // U+FF21 is above U+1F600's high surrogate in UTF-16, but below it in UTF-8.
  const std::u16string fullwidth = u"\uFF21", smile = u"\U0001F600";
  EXPECT_GT(fullwidth, smile);
  EXPECT_LT(wtf8::FromUtf16(fullwidth), wtf8::FromUtf16(smile));
}

TEST(Wtf8, PrintableReplacesWhatIsNotText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"a\xED\xA0\x80z", "a\xEF\xBF\xBDz"},  // a lone surrogate
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong "/"
      {"\xE4\xB8", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(wtf8::ToPrintable(c.in), c.out) << c.in;
}

TEST(Wtf8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(wtf8::ToUtf16("a\xFFz"), u"a\uFFFDz");
}

}  // namespace

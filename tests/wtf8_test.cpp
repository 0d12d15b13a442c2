#include "wtf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

std::string Escaped(std::string_view text, bool wtf8) {
  std::string out = "> ";  // appended to what is there
  wtf8::AppendEscaped(text, wtf8, &out);
  return out;
}

TEST(Wtf8, ControlsAndInvalidBytesAreEscapedForATerminal) {
  struct Case {
    std::string_view in;
    const char* utf8;  // as a POSIX name shows
    const char* wtf8;  // as a Windows name shows, before ToPrintable
  } cases[] = {
      {"plain \xE4\xB8\xAD\xF0\x9F\x98\x80 ~", "plain \xE4\xB8\xAD\xF0\x9F\x98\x80 ~",
       "plain \xE4\xB8\xAD\xF0\x9F\x98\x80 ~"},
      {"t\x1b]0;pwned\x07", R"(t\x1b]0;pwned\x07)", R"(t\x1b]0;pwned\x07)"},
      {"c\x1b[2J", R"(c\x1b[2J)", R"(c\x1b[2J)"},
      {"a\tb\nc\rd", R"(a\tb\nc\rd)", R"(a\tb\nc\rd)"},
      {std::string_view("\0\x01\x1f\x20", 4), R"(\x00\x01\x1f )", R"(\x00\x01\x1f )"},
      {"del\x7f", R"(del\x7f)", R"(del\x7f)"},
      // C1 as characters: the first, CSI, NEL and the last; U+00A0 is past them.
      {"\xC2\x80\xC2\x9B\xC2\x85\xC2\x9F\xC2\xA0", R"(\u0080\u009b\u0085\u009f)" "\xC2\xA0",
       R"(\u0080\u009b\u0085\u009f)" "\xC2\xA0"},
      // Bytes that are not UTF-8: a lone CSI byte, a lone lead, an overlong "/", a cut
      // sequence, and past U+10FFFF.
      {"x\x9By", R"(x\x9by)", R"(x\x9by)"},
      {"\xFF\xC0\xAF", R"(\xff\xc0\xaf)", R"(\xff\xc0\xaf)"},
      {"\xE4\xB8", R"(\xe4\xb8)", R"(\xe4\xb8)"},
      {"\xF4\x90\x80\x80", R"(\xf4\x90\x80\x80)", R"(\xf4\x90\x80\x80)"},
      // A real U+FFFD is text; a lone surrogate is only text in WTF-8.
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"s\xED\xA0\x80", R"(s\xed\xa0\x80)", "s\xED\xA0\x80"},
      // A backslash of a Windows path stays one.
      {R"(D:\dump\a)", R"(D:\dump\a)", R"(D:\dump\a)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escaped(c.in, false), std::string("> ") + c.utf8) << c.utf8;
    EXPECT_EQ(Escaped(c.in, true), std::string("> ") + c.wtf8) << c.wtf8;
  }
}

}  // namespace

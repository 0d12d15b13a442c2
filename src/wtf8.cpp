#include "wtf8.h"

namespace wtf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

void Append(std::string* out, char32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the sequence at text[*i], surrogates included, and steps past it. An invalid
// byte gives U+FFFD and a step of one.
char32_t Next(std::string_view text, std::size_t* i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b = byte(*i);
  std::size_t length;
  char32_t c;
  if (b < 0x80) {
    ++*i;
    return b;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2;
    c = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3;
    c = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4;
    c = b & 0x07;
  } else {
    ++*i;
    return kReplacement;
  }
  if (*i + length > text.size()) {
    ++*i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(*i + k) & 0xC0) != 0x80) {
      ++*i;
      return kReplacement;
    }
    c = (c << 6) | (byte(*i + k) & 0x3F);
  }
  // Overlong forms and code points past U+10FFFF are not text.
  if ((length == 3 && c < 0x800) || (length == 4 && (c < 0x10000 || c > 0x10FFFF))) {
    ++*i;
    return kReplacement;
  }
  *i += length;
  return c;
}

}  // namespace

std::string FromUtf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    Append(&out, c);
  }
  return out;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = Next(text, &i);
    if (c >= 0x10000) {
      out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string ToPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const char32_t c = Next(text, &i);
    Append(&out, IsSurrogate(c) ? kReplacement : c);
  }
  return out;
}

namespace {

// Appends `text` to `out`, but for what a terminal could take for a command: each byte
// that is not part of valid UTF-8 (in UTF-8, the bytes of an encoded surrogate too) goes to
// byte(), each C0 control character, DEL and C1 control character to control().
template <class Byte, class Control>
void AppendShown(std::string_view text, bool wtf8, std::string* out, Byte byte,
                 Control control) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = Next(text, &i);
    // Next steps one byte past anything that is not a sequence; a real U+FFFD takes three.
    // A surrogate is only text where names carry it (WTF-8); in UTF-8 its bytes are invalid.
    if ((c == kReplacement && i - start == 1) || (IsSurrogate(c) && !wtf8)) {
      for (std::size_t k = start; k < i; ++k) byte(static_cast<unsigned char>(text[k]));
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      control(c);
    } else {
      out->append(text, start, i - start);
    }
  }
}

}  // namespace

void AppendEscaped(std::string_view text, bool wtf8, std::string* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [out](const char* prefix, unsigned value, int digits) {
    *out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
      *out += kHex[(value >> shift) & 0xF];
  };
  AppendShown(
      text, wtf8, out, [&](unsigned char b) { hex("\\x", b, 2); },
      [&](char32_t c) {
        if (c == '\t')
          *out += "\\t";
        else if (c == '\n')
          *out += "\\n";
        else if (c == '\r')
          *out += "\\r";
        else if (c < 0x80)
          hex("\\x", static_cast<unsigned>(c), 2);
        else
          hex("\\u", static_cast<unsigned>(c), 4);
      });
}

void AppendMasked(std::string_view text, std::string* out) {
  AppendShown(
      text, false, out, [out](unsigned char) { *out += '?'; }, [out](char32_t) { *out += '?'; });
}

}  // namespace wtf8

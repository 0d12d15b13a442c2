// Text conversions for Windows names. Inside the program names are UTF-8; a Windows name
// may hold an unpaired surrogate, which plain UTF-8 cannot carry, so names travel as WTF-8:
// UTF-8 that also encodes lone surrogates, so that every UTF-16 name round-trips.
#pragma once

#include <string>
#include <string_view>

namespace wtf8 {

/// UTF-16 to WTF-8: pairs become one 4-byte sequence, lone surrogates 3 bytes each.
std::string FromUtf16(std::u16string_view text);

/// WTF-8 (or UTF-8) to UTF-16. A byte that starts no valid sequence becomes U+FFFD.
std::u16string ToUtf16(std::string_view text);

/// WTF-8 as strict UTF-8 for display: each lone surrogate, and each invalid byte, becomes
/// U+FFFD.
std::string ToPrintable(std::string_view text);

/// Appends `text` to `out` as a terminal may show it without obeying any of it: each C0
/// control character (U+0000-U+001F), DEL and each C1 control character (U+0080-U+009F)
/// becomes an escape, `\t`, `\n` and `\r` for tab, line feed and carriage return, `\xHH`
/// for the other C0 characters and DEL, `\u0080`-`\u009f` for C1; and so does each byte
/// that is not part of valid UTF-8, as `\xHH`. With `wtf8`, an encoded lone surrogate is
/// text (for ToPrintable to show as U+FFFD), not three invalid bytes. Everything else is
/// kept.
void AppendEscaped(std::string_view text, bool wtf8, std::string* out);

/// Appends `text` to `out` with "?" in place of each character or byte that AppendEscaped
/// would escape (taking `text` as UTF-8, so an encoded surrogate gives three), for a line
/// that must keep to a width.
void AppendMasked(std::string_view text, std::string* out);

}  // namespace wtf8

#pragma once
// Small text helpers shared by every module.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel {

// Removes leading and trailing Unicode white space (UTF-8 encoded).
std::string_view trim_unicode_space(std::string_view s);
// Removes leading and trailing ASCII white space.
std::string_view trim_ascii_space(std::string_view s);
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// A text in double quotes with quotes, backslashes and control characters escaped
// ("say \"hi\"\n"), as diagnostic log lines show texts.
std::string debug_quoted(std::string_view s);
// Appends one Unicode code point in UTF-8.
void append_utf8(std::string& out, char32_t code_point);
// Lower case by the Unicode character classes of the C library, independent of the
// process locale (invalid UTF-8 is first replaced by U+FFFD).
std::string unicode_lower(std::string_view text);
// Whether a text is valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);
// The Unicode code point of a Windows-1252 byte: Latin-1 with printable characters at
// 0x80..0x9F; 0 for the five bytes there that the code page leaves unassigned.
char32_t windows_1252_code_point(unsigned char byte);
// Windows-1252 bytes as UTF-8. An unassigned byte becomes `unassigned`, or keeps its
// Latin-1 control character when `unassigned` is 0 (so that no byte is lost).
std::string windows_1252_to_utf8(std::string_view bytes, char32_t unassigned = U'\uFFFD');
// An optional "+" or "-" followed by decimal digits, as a signed 64-bit integer; nothing
// when the text is anything else or the value does not fit.
std::optional<std::int64_t> whole_number(std::string_view text);

}  // namespace vorandel

#pragma once
// Small text helpers shared by every module.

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
// Whether a text is valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace vorandel

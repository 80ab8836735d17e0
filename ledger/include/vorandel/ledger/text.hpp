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

}  // namespace vorandel

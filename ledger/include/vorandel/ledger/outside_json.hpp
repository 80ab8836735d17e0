#pragma once
// Parsing JSON that comes from outside this system (a provider's or service's answer, a
// token, a body read without the record decoder) within fixed limits.
//
// The text is first measured in one pass that keeps no stack: larger than the size limit
// or nested deeper than the depth limit, it is refused before anything is built. What is
// parsed therefore never holds a tree deeper than the limit, so walking, copying, printing
// or freeing it cannot exhaust the stack, and its memory stays a small multiple of its size.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vorandel::json {

inline constexpr std::uint32_t kOutsideJsonMaxDepth = 256;
inline constexpr std::size_t kOutsideJsonMaxBytes = 8U * 1024U * 1024U;

struct OutsideJsonLimits {
    std::size_t max_bytes = kOutsideJsonMaxBytes;
    std::uint32_t max_depth = kOutsideJsonMaxDepth;
};

// Checks the size and the nesting of arrays and objects (strings are skipped as JSON reads
// them). Says which limit the text breaks; a text that is no JSON at all may pass.
std::expected<void, std::string> check_outside_json_limits(std::string_view text, OutsideJsonLimits limits = {});

// Parses within the limits. The error is the limit's message, or the parser's own message
// for a text that is no valid JSON.
std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text, OutsideJsonLimits limits = {});
std::expected<nlohmann::ordered_json, std::string> parse_outside_ordered_json(std::string_view text,
                                                                              OutsideJsonLimits limits = {});

// The same, but a number written with a fraction or an exponent ("-100.23", "1.5E+2", or an
// integer too large for 64 bits) is kept as a JSON string holding its text exactly as
// written, so that an amount is never read through binary floating point. Integers that
// fit 64 bits stay numbers.
std::expected<nlohmann::ordered_json, std::string> parse_outside_ordered_json_number_text(
    std::string_view text, OutsideJsonLimits limits = {});

}  // namespace vorandel::json

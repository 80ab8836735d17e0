#include "vorandel/ledger/outside_json.hpp"

#include <nlohmann/json.hpp>

namespace vorandel::json {

std::expected<void, std::string> check_outside_json_limits(std::string_view text, OutsideJsonLimits limits) {
    if (text.size() > limits.max_bytes) {
        return std::unexpected("JSON text of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
                               std::to_string(limits.max_bytes) + " bytes");
    }
    std::uint32_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;  // the escaped character never ends the string
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"': in_string = true; break;
            case '[':
            case '{':
                if (++depth > limits.max_depth) {
                    return std::unexpected("JSON nested deeper than " + std::to_string(limits.max_depth) +
                                           " levels (at byte " + std::to_string(i) + ")");
                }
                break;
            case ']':
            case '}':
                // A closing bracket too many is a syntax error the parser reports.
                if (depth > 0) --depth;
                break;
            default: break;
        }
    }
    return {};
}

namespace {

template <class Json>
std::expected<Json, std::string> parse_within_limits(std::string_view text, OutsideJsonLimits limits) {
    if (auto checked = check_outside_json_limits(text, limits); !checked) return std::unexpected(checked.error());
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text, OutsideJsonLimits limits) {
    return parse_within_limits<nlohmann::json>(text, limits);
}

std::expected<nlohmann::ordered_json, std::string> parse_outside_ordered_json(std::string_view text,
                                                                              OutsideJsonLimits limits) {
    return parse_within_limits<nlohmann::ordered_json>(text, limits);
}

}  // namespace vorandel::json

/*
 * Turns JSON text from outside into nlohmann trees and reports failure as an error string instead
 * of an exception. Each parse function first runs check_outside_json_limits, which scans the raw
 * text for size and nesting, and starts the library's parser only if that passes, so depth is
 * bounded before any tree is built. Two of them use the library's parser as it is; the third sends
 * its events through NumberTextDomBuilder to keep fractional numbers as text.
 */
#include "vorandel/ledger/outside_json.hpp"

#include <nlohmann/json.hpp>

namespace vorandel::json {

// This is not a syntax check: both kinds of bracket share one counter, so "[}" passes here and
// fails in the parser.
std::expected<void, std::string> check_outside_json_limits(std::string_view text, OutsideJsonLimits limits) {
    if (text.size() > limits.max_bytes) {
        return std::unexpected("JSON text of " + std::to_string(text.size()) + " bytes is larger than the limit of " +
                               std::to_string(limits.max_bytes) + " bytes");
    }
    std::uint32_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Brackets inside a string do not nest, so they must not reach the switch below.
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
                // With max_depth 2, "[[1]]" passes, while "[[[1]]]" is refused at byte 2. A
                // max_depth of 0 refuses arrays and objects altogether.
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

// Builds the tree as the library's own parser does, except that a number the library would
// turn into a double arrives as the text it was written with.
class NumberTextDomBuilder {
public:
    using Json = nlohmann::ordered_json;
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    // `true` makes the library's builder throw on errors. It keeps a reference to `root`, which
    // must therefore outlive this object.
    explicit NumberTextDomBuilder(Json& root) : dom_(root, true) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    // Reached for numbers with a fraction or exponent and for integers that do not fit 64 bits:
    // 12.50 becomes the string "12.50", while 12 stays an integer. In the tree such a value looks
    // like any other JSON string. The copy is needed because dom_.string takes a non-const
    // reference.
    bool number_float(Json::number_float_t /*value*/, const Json::string_t& text) {
        Json::string_t copy = text;
        return dom_.string(copy);
    }
    bool string(Json::string_t& value) { return dom_.string(value); }
    bool binary(Json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) { return dom_.start_object(size); }
    bool key(Json::string_t& value) { return dom_.key(value); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t size) { return dom_.start_array(size); }
    bool end_array() { return dom_.end_array(); }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return dom_.parse_error(position, token, error);  // throws the parser's own error
    }

private:
    Dom dom_;
};

}  // namespace

std::expected<nlohmann::ordered_json, std::string> parse_outside_ordered_json_number_text(std::string_view text,
                                                                                          OutsideJsonLimits limits) {
    if (auto checked = check_outside_json_limits(text, limits); !checked) return std::unexpected(checked.error());
    try {
        nlohmann::ordered_json root;
        NumberTextDomBuilder builder(root);
        // The bool result can be dropped because a syntax error throws. If the builder did not
        // throw, a half-built root would be returned as a success.
        nlohmann::ordered_json::sax_parse(text.begin(), text.end(), &builder);
        return root;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<nlohmann::json, std::string> parse_outside_json(std::string_view text, OutsideJsonLimits limits) {
    return parse_within_limits<nlohmann::json>(text, limits);
}

std::expected<nlohmann::ordered_json, std::string> parse_outside_ordered_json(std::string_view text,
                                                                              OutsideJsonLimits limits) {
    return parse_within_limits<nlohmann::ordered_json>(text, limits);
}

}  // namespace vorandel::json

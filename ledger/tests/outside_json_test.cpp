// JSON from outside: refused before parsing when too deep or too large, brackets inside
// strings not counted, parser messages passed on.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "vorandel/ledger/outside_json.hpp"

using namespace vorandel::json;

namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
    std::string out;
    for (std::size_t i = 0; i < depth; ++i) out += open;
    for (std::size_t i = 0; i < depth; ++i) out += close;
    return out;
}

}  // namespace

TEST(OutsideJson, DepthAndSizeLimits) {
    struct Case {
        std::string text;
        const char* error_start;  // nullptr: parses
    };
    const std::string deep_answer = R"({"employeeCount":1,"grossWages":"1.00","x":)" + nested(60000) + "}";
    std::string mixed;
    for (int i = 0; i < 200; ++i) mixed += R"({"a":[)";
    mixed += "1";
    for (int i = 0; i < 200; ++i) mixed += "]}";
    const Case cases[] = {
        {nested(256), nullptr},
        {nested(257), "JSON nested deeper than 256 levels"},
        {deep_answer, "JSON nested deeper than 256 levels"},
        {mixed, "JSON nested deeper than 256 levels"},
        // Brackets in strings, also after an escaped quote, are text.
        {"[\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"]", nullptr},
        // Closing brackets too many do not lower the count below zero and do not parse.
        {"]]]]" + nested(300), "JSON nested deeper than 256 levels"},
        {"{\"a\":", "[json.exception.parse_error."},
        {"", "[json.exception.parse_error."},
        {"[1,2,]", "[json.exception.parse_error."},
        {"\"\xff\"", "[json.exception.parse_error."},
    };
    for (const auto& c : cases) {
        auto ordered = parse_outside_ordered_json(c.text);
        auto plain = parse_outside_json(c.text);
        if (c.error_start == nullptr) {
            EXPECT_TRUE(ordered) << c.text.substr(0, 40) << ": " << ordered.error();
            EXPECT_TRUE(plain) << c.text.substr(0, 40);
        } else {
            ASSERT_FALSE(ordered) << c.text.substr(0, 40);
            EXPECT_TRUE(ordered.error().starts_with(c.error_start)) << ordered.error();
            ASSERT_FALSE(plain) << c.text.substr(0, 40);
            EXPECT_EQ(plain.error(), ordered.error());
        }
    }

    // Size: the limit counts bytes, a text at the limit still parses.
    const std::string padded = "[" + std::string(98, ' ') + "]";
    EXPECT_TRUE(parse_outside_json(padded, {.max_bytes = 100}));
    EXPECT_EQ(parse_outside_json(padded + " ", {.max_bytes = 100}).error(),
              "JSON text of 101 bytes is larger than the limit of 100 bytes");
    EXPECT_EQ(check_outside_json_limits(nested(4), {.max_depth = 3}).error(),
              "JSON nested deeper than 3 levels (at byte 3)");
}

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
        auto number_text = parse_outside_ordered_json_number_text(c.text);
        if (c.error_start == nullptr) {
            EXPECT_TRUE(ordered) << c.text.substr(0, 40) << ": " << ordered.error();
            EXPECT_TRUE(plain) << c.text.substr(0, 40);
            EXPECT_TRUE(number_text) << c.text.substr(0, 40);
        } else {
            ASSERT_FALSE(ordered) << c.text.substr(0, 40);
            EXPECT_TRUE(ordered.error().starts_with(c.error_start)) << ordered.error();
            ASSERT_FALSE(plain) << c.text.substr(0, 40);
            EXPECT_EQ(plain.error(), ordered.error());
            ASSERT_FALSE(number_text) << c.text.substr(0, 40);
            EXPECT_EQ(number_text.error(), ordered.error());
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

// Numbers with a fraction or an exponent keep the text they were written with (an amount
// never passes through a double); integers stay numbers; the rest of the tree is as usual.
TEST(OutsideJson, NumberTextKeepsWrittenNumbers) {
    const auto parsed = parse_outside_ordered_json_number_text(
        R"({"amount":-100.23,"tiny":0.1000000000000000055511151231257827,"exp":1.5E+2,"count":3,)"
        R"("big":123456789012345678901234567890,"list":[0.10,-7,null,true,"12.5"],"o":{"k":2.50}})");
    ASSERT_TRUE(parsed) << parsed.error();
    const auto& j = *parsed;
    EXPECT_EQ(j["amount"], "-100.23");
    EXPECT_EQ(j["tiny"], "0.1000000000000000055511151231257827");
    EXPECT_EQ(j["exp"], "1.5E+2");
    EXPECT_TRUE(j["count"].is_number_integer());
    EXPECT_EQ(j["count"], 3);
    EXPECT_EQ(j["big"], "123456789012345678901234567890");
    EXPECT_EQ(j["list"].dump(), R"(["0.10",-7,null,true,"12.5"])");
    EXPECT_EQ(j["o"]["k"], "2.50");
    // Key order is kept as written.
    EXPECT_EQ(j.begin().key(), "amount");
}

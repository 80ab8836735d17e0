// The Chamber of Commerce look-up's own rules: the number, the register's address, the
// status line and the reading of the register's answer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "vorandel/api/http_status.hpp"
#include "vorandel/api/relations/relations.hpp"

namespace {

using namespace vorandel::api;

// Blanks are stripped at the two ends only: the Unicode-padded row yields the bare digits, while
// "1234 5678" keeps its inner space and is refused. A refusal is an empty optional, not an empty
// string.
TEST(KvkLookup, NumberIsEightAsciiDigitsAfterTrimming) {
    // The Unicode row is split into adjacent literals because a hex escape takes as many hex
    // digits as follow it. Written as one literal, \x83 would swallow the digits of the number.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"12345678", "12345678"},
        {" 12345678\t", "12345678"},
        {"\xE2\x80\x83" "12345678" "\xC2\xA0", "12345678"},  // Unicode blanks around
        {"", std::nullopt},
        {"1234567", std::nullopt},
        {"123456789", std::nullopt},
        {"1234567a", std::nullopt},
        {"1234 5678", std::nullopt},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94", std::nullopt},  // full-width digits
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(valid_kvk_number(raw), expected) << raw;
}

TEST(KvkLookup, RegisterAddressMustUseHttpsExceptOnLoopback) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://api.kvk.nl/api/v1/zoeken", true},
        {"HTTPS://api.kvk.nl/test/api/v1/zoeken/", true},
        {"http://127.0.0.1:8080/api/v1/zoeken", true},
        {"http://localhost/api/v1/zoeken", true},
        {"http://[::1]:9000/zoeken", true},
        {"http://api.kvk.nl/api/v1/zoeken", false},
        {"http://10.0.0.1/zoeken", false},
        {"ftp://127.0.0.1/zoeken", false},
        {"file:///etc/passwd", false},
        {"not a url", false},
    };
    // The function returns the reason for a refusal, so an empty result means the address is
    // allowed; hence the negation.
    for (const auto& [url, allowed] : cases) EXPECT_EQ(!kvk_url_refusal(url).has_value(), allowed) << url;
}

// A code without a known reason phrase still gives a full status line, with a placeholder after
// the number.
TEST(KvkLookup, StatusLines) {
    EXPECT_EQ(http_status_text(401), "401 Unauthorized");
    EXPECT_EQ(http_status_text(404), "404 Not Found");
    EXPECT_EQ(http_status_text(502), "502 Bad Gateway");
    EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
}

// A text "handelsnaam" wins over "naam"; when it is the number 5, "naam" is used instead. A house
// number that is empty, null or 18446744073709551615, which exceeds a signed 64-bit integer,
// leaves the street alone, while -3 is appended as "S -3". An answer of another shape still gives
// a reply holding just the requested number.
TEST(KvkLookup, AnswerFields) {
    struct Case {
        const char* answer;
        const char* reply;
    };
    const std::vector<Case> cases = {
        {R"({"resultaten":[{"handelsnaam":"H","naam":"N","rechtsvorm":"BV"}]})",
         R"({"kvk_number":"12345678","naam":"H","rechtsvorm":"BV"})"},
        {R"({"resultaten":[{"handelsnaam":5,"naam":"N"}]})", R"({"kvk_number":"12345678","naam":"N"})"},
        {R"({"resultaten":[{"adressen":[{"type":"bezoekadres","straatnaam":"S","huisnummer":""}]}]})",
         R"({"kvk_number":"12345678","straat":"S"})"},
        {R"({"resultaten":[{"adressen":[{"straatnaam":"S","huisnummer":null}]}]})",
         R"({"kvk_number":"12345678","straat":"S"})"},
        {R"({"resultaten":[{"adressen":[{"straatnaam":"S","huisnummer":-3}]}]})",
         R"({"kvk_number":"12345678","straat":"S -3"})"},
        {R"({"resultaten":[{"adressen":[{"straatnaam":"S","huisnummer":18446744073709551615}]}]})",
         R"({"kvk_number":"12345678","straat":"S"})"},
        {R"({"resultaten":[{"adressen":[{"type":"Bezoekadres","plaats":"A"},{"type":"post","plaats":"B"}]}]})",
         R"({"kvk_number":"12345678","plaats":"A"})"},
        {R"({"resultaten":[{"adressen":[]}]})", R"({"kvk_number":"12345678"})"},
        {R"({"resultaten":{"naam":"x"}})", R"({"kvk_number":"12345678"})"},
        {R"({"_embedded":{"resultaten":[]}})", R"({"kvk_number":"12345678"})"},
        {R"("text")", R"({"kvk_number":"12345678"})"},
    };
    for (const auto& c : cases) {
        // The replies are compared as dumped text, so a field that should be absent may not appear
        // as null or as an empty string.
        EXPECT_EQ(kvk_result_to_json("12345678", nlohmann::json::parse(c.answer)).dump(), c.reply) << c.answer;
    }
}

}  // namespace

// What every provider shares: amounts read exactly from outside JSON, status texts, the
// outbound client's answer headers and the event rows written once.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "provider_fixture.hpp"
#include "vorandel/api/integrations/amounts.hpp"
#include "vorandel/api/integrations/events.hpp"
#include "vorandel/api/integrations/integrations.hpp"

namespace ig = vorandel::api::integrations;
using provider_testing::json;
using vorandel::Decimal;

// Each expected text is the shortest plain form: trailing zeros go ("12.50" gives "12.5", "100.00"
// gives "100") and a negative zero loses its sign.
TEST(ProviderAmounts, PlainTextAndJsonNumbers) {
    const std::pair<const char*, const char*> plain[] = {
        {"12.50", "12.5"}, {"100.00", "100"}, {"-0.00", "0"}, {"0", "0"}, {"-3.10", "-3.1"}, {"0.0001", "0.0001"}};
    for (const auto& [in, out] : plain) {
        EXPECT_EQ(ig::decimal_plain_text(*Decimal::parse(in)), out) << in;
    }
    // These go through the JSON parser first, so the amount starts as a JSON number, not as text.
    // 18446744073709551615 is the largest unsigned 64-bit integer and must keep every digit, which
    // a double could not do; 1e-7 must come out without an exponent.
    const std::pair<const char*, const char*> numbers[] = {
        {"12.5", "12.5"}, {"-12.5", "-12.5"}, {"0.1", "0.1"}, {"4500", "4500"}, {"1e-7", "0.0000001"},
        {"123456789.12", "123456789.12"}, {"18446744073709551615", "18446744073709551615"}, {"2.50", "2.5"}};
    for (const auto& [in, out] : numbers) {
        auto d = ig::decimal_from_json_number(json::parse(in));
        ASSERT_TRUE(d) << in;
        EXPECT_EQ(ig::decimal_plain_text(*d), out) << in;
    }
    // The number reader gives no value for a JSON string, even one holding a valid amount, nor for
    // 1e300, which is a valid JSON number.
    EXPECT_FALSE(ig::decimal_from_json_number(json::parse("\"12.5\"")));
    EXPECT_FALSE(ig::decimal_from_json_number(json::parse("1e300")));
    // This reader takes strings as well, but only with a decimal point: "12,5" gives no value
    // instead of being read as 12 or 125.
    EXPECT_EQ(ig::decimal_plain_text(*ig::decimal_from_json_text_or_number(json::parse("\"97.71\""))), "97.71");
    EXPECT_FALSE(ig::decimal_from_json_text_or_number(json::parse("\"12,5\"")));
}

TEST(ProviderAmounts, CentsAsTheBooksKeepThem) {
    // `finer` is true when a digit other than zero stands after the second decimal. 2.1000 has
    // only zeros there and is cut to 2.10; 0.5460 has a 6 in third place, so it keeps all four
    // decimals as written. Short amounts are not padded: 12.5 stays 12.5.
    struct Case {
        const char* in;
        bool finer;
        const char* written;  // by cents_when_exact
    };
    const Case cases[] = {{"2.1000", false, "2.10"},   {"0.5460", true, "0.5460"}, {"42.8960", true, "42.8960"},
                          {"12.5", false, "12.5"},     {"0", false, "0"},          {"-3.100", false, "-3.10"},
                          {"0.005", true, "0.005"},    {"100.00", false, "100.00"},
                          {"7.0000000000000000000000000001", true, "7.0000000000000000000000000001"}};
    for (const auto& c : cases) {
        const Decimal d = *Decimal::parse(c.in);
        EXPECT_EQ(ig::finer_than_cents(d), c.finer) << c.in;
        EXPECT_EQ(ig::cents_when_exact(d).to_string(), c.written) << c.in;
    }
}

TEST(ProviderHttp, StatusTextsAndAnswerHeaders) {
    EXPECT_EQ(ig::http_status_text(404), "404 Not Found");
    EXPECT_EQ(ig::http_status_text(500), "500 Internal Server Error");
    EXPECT_EQ(ig::http_status_text(299), "299 <unknown status code>");

    vorandel::test_support::FakeHttpServer fake;
    // The answer is registered for the bare path and also serves "/list?page=2"; the fake records
    // the query apart, in `raw_query`.
    fake.reply("GET", "/list", 200, R"({"a":1})", {{"Link", "<https://x/next>; rel=\"next\""}});
    auto client = ig::build_provider_http_client_with_timeout(20);
    ASSERT_TRUE(client);
    auto answer = client->get(fake.base_url() + "/list?page=2", {"Authorization: Bearer t"});
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->body, R"({"a":1})");
    // Header names are matched without regard to case: sent as "Link", asked for as "LINK".
    EXPECT_EQ(answer->header("LINK").value_or(""), "<https://x/next>; rel=\"next\"");
    const auto seen = fake.requests();
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].raw_query, "page=2");
    EXPECT_EQ(seen[0].header("authorization").value_or(""), "Bearer t");
    // The whole text is compared, so a change of the version number has to be made here too.
    EXPECT_EQ(seen[0].header("user-agent").value_or(""), "Vorandel/0.95.47");

    // Nothing listens on port 1: a Network error with the client's text.
    auto refused = ig::ProviderHttpClient{}.send({"POST", "http://127.0.0.1:1/x", {}, std::string("{}")});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ig::IntegrationErrorKind::Network);
}

TEST(ProviderEvents, WrittenOnceAndDraftsFoundByExternalId) {
    provider_testing::ProviderFixture f;
    const std::string id = f.create("mollie", {{"api_key", "test_x"}}, json::object(), true);
    ig::IntegrationEventRow row{id, "default", "mollie", "tr_1", "payment.open", "{}"};
    auto& pool = *f.server.state().pool;
    // True means a row was written, false that it was already there; a duplicate is a normal
    // result, not an error.
    EXPECT_EQ(ig::insert_integration_event(pool, row), true);
    EXPECT_EQ(ig::insert_integration_event(pool, row), false);
    // The row for tr_1 exists by now but is not waiting for review, so it does not count as a
    // draft.
    EXPECT_EQ(ig::integration_event_draft_exists(pool, id, "tr_1"), false);
    row.event_type = "payment.paid";
    row.match_status = "pending_review";
    // The same external id gets a second row once event type and match status differ.
    EXPECT_EQ(ig::insert_integration_event(pool, row), true);
    EXPECT_EQ(ig::integration_event_draft_exists(pool, id, "tr_1"), true);
    // Three inserts left two rows with ids of their own; each underscore in the pattern stands for
    // one character of the date.
    EXPECT_EQ(f.count("SELECT COUNT(DISTINCT id) FROM integration_events WHERE processed_at LIKE '____-__-__T%'"), 2);
    // A company that does not exist is refused by the table's trigger, as a Storage error.
    row.company_id = "nope";
    // A fresh external id keeps the duplicate rule out of play, so the unknown company alone
    // decides the outcome.
    row.external_id = "tr_2";
    auto refused = ig::insert_integration_event(pool, row);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ig::IntegrationErrorKind::Storage);
}

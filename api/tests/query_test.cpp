/*
 * Checks how a raw query string becomes a typed record for a handler, and what the client reads
 * when it can't. Each case goes through with_query, which parses the text into a request, and then
 * through decode_query for one record type. The first test compares refusals word for word, so the
 * messages are part of the contract; the second looks at the decoded values and defaults.
 */
#include <gtest/gtest.h>

#include "vorandel/api/query_records.hpp"

using namespace vorandel::api;

namespace {
Request with_query(const std::string& raw) {
    Request r;
    r.raw_query = raw;
    r.query = parse_query_string(raw);
    return r;
}

// Gives "ok" or the body of the refusal. The status and content type are checked on the way, so
// each refused case also proves that the answer is a plain-text 400.
template <class Q>
std::string outcome(const std::string& raw) {
    auto q = decode_query<Q>(with_query(raw));
    if (q) return "ok";
    EXPECT_EQ(q.error().status, 400);
    EXPECT_EQ(q.error().header("content-type"), "text/plain; charset=utf-8");
    return q.error().body;
}
}  // namespace

TEST(QueryRecords, RefusalsAndConversions) {
    const std::string p = "Failed to deserialize query string: ";
    struct Case {
        std::string query;
        std::string expected;
    };
    // Pairs are read from left to right and the first fault wins: "year=abc&year=2024" fails on
    // the digits, the reverse order on the duplicate. A bare + decodes to a space and is refused,
    // while %2B gives a real plus sign. The year is a signed 32-bit number, so 2147483648 is one
    // too large. Unknown names may repeat.
    const Case year_cases[] = {
        {"year=2024", "ok"},
        {"", p + "missing field `year`"},
        {"year=abc&year=2024", p + "invalid digit found in string"},
        {"year=2024&year=abc", p + "duplicate field `year`"},
        {"year=%2B2024", "ok"},
        {"year=+2024", p + "invalid digit found in string"},
        {"year=-5", "ok"},
        {"year=2147483648", p + "number too large to fit in target type"},
        {"year=-2147483649", p + "number too small to fit in target type"},
        {"year=", p + "cannot parse integer from empty string"},
        {"year=-", p + "invalid digit found in string"},
        {"year=12 ", p + "invalid digit found in string"},
        {"year=2024&debug=1&_=123&debug=2", "ok"},
    };
    for (const auto& c : year_cases) EXPECT_EQ(outcome<YearQuery>(c.query), c.expected) << c.query;

    // The period stops at 255, so 256 is already too large.
    EXPECT_EQ(outcome<RevaluationQuery>("year=2024&period=256"), p + "number too large to fit in target type");
    EXPECT_EQ(outcome<ClientTransactionsQuery>("page=-1"), p + "invalid digit found in string");
    EXPECT_EQ(outcome<SearchQuery>(""), p + "missing field `q`");
    EXPECT_EQ(outcome<CompanyQuery>("company_id=a&company_id=a"), p + "duplicate field `company_id`");
    EXPECT_EQ(outcome<ObWorksheetQuery>("fiscal_year=2024&from_period=1"), p + "missing field `to_period`");
    EXPECT_EQ(outcome<ObWorksheetQuery>(""), p + "missing field `fiscal_year`");
    for (const char* bad : {"force=1", "force=TRUE", "force="}) {
        EXPECT_EQ(outcome<ForceQuery>(bad), p + "provided string was not `true` or `false`") << bad;
    }
}

TEST(QueryRecords, ValuesAndDefaultsReachTheHandler) {
    // Escapes are decoded in names as well as values, and the spaces around the value are kept.
    auto company = decode_query<CompanyQuery>(with_query("company%5Fid=%20acme%20"));
    ASSERT_TRUE(company);
    EXPECT_EQ(company->company_id, " acme ");
    EXPECT_EQ(decode_query<CompanyQuery>(with_query("company_id=a+b"))->company_id, "a b");
    EXPECT_EQ(decode_query<CompanyQuery>(with_query("company_id=a%2Bb"))->company_id, "a+b");
    EXPECT_EQ(decode_query<CompanyQuery>(with_query("company_id=%zz"))->company_id, "%zz");
    EXPECT_EQ(decode_query<CompanyQuery>(with_query("company_id="))->company_id, "");
    // Text that is not valid UTF-8 is refused, never altered.
    EXPECT_EQ(outcome<CompanyQuery>("company_id=a%FFb"),
              "Failed to deserialize query string: invalid UTF-8 in field `company_id`");
    // A missing company_id is nullopt, unlike the empty text that "company_id=" gives above. Names
    // are matched by case, so "Company_id" counts as unknown and is ignored.
    EXPECT_FALSE(decode_query<CompanyQuery>(with_query(""))->company_id.has_value());
    EXPECT_FALSE(decode_query<CompanyQuery>(with_query("Company_id=x"))->company_id.has_value());

    // Attachments are included unless the query says false.
    EXPECT_TRUE(decode_query<AccountantExportQuery>(with_query("year=2024"))->include_attachments);
    EXPECT_FALSE(decode_query<AccountantExportQuery>(with_query("year=2024&include_attachments=false"))->include_attachments);
    auto annual = decode_query<AnnualReportQuery>(with_query("fiscal_year=2024"));
    EXPECT_FALSE(annual->post_result_destination.has_value());
    EXPECT_EQ(decode_query<DashboardDataQuery>(with_query(""))->ids, "");
    EXPECT_FALSE(decode_query<ForceQuery>(with_query(""))->force);
    auto fiscal = decode_query<FiscalYearQuery>(with_query("fiscal_year=2024&year=2023"));
    EXPECT_EQ(fiscal->fiscal_year, 2024);
}

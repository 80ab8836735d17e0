// The API frame over HTTP: CORS, security headers, bare refusals and the period route.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

TEST(ApiFrame, CorsPreflightAndOrigins) {
    struct Case {
        // An empty optional leaves the variable unset, which differs from setting it to an empty
        // list; an empty `allowed` means the header is absent.
        std::optional<std::string> env;
        std::string origin;
        std::optional<std::string> allowed;
    };
    // Unset, the variable falls back to a default that admits port 8080 and not 9999. Entries are
    // trimmed, so " * " counts as the wildcard, and empty entries are dropped. ",," is set yet
    // holds nothing: the default does not return, and even port 8080 is refused.
    const std::vector<Case> cases = {
        {std::nullopt, "http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {std::nullopt, "http://127.0.0.1:9999", std::nullopt},
        {" * ", "http://elsewhere.example", "*"},
        {"https://a.example , https://b.example,", "https://b.example", "https://b.example"},
        {",,", "http://127.0.0.1:8080", std::nullopt},
    };
    for (const auto& c : cases) {
        // The origins are passed in at construction, so each case needs a server of its own.
        TestServer server({{"VORANDEL_CORS_ORIGINS", c.env}});
        auto preflight = server.client().request("OPTIONS", "/api/v1/periods",
                                                 {}, {{"Origin", c.origin}, {"Access-Control-Request-Method", "POST"}});
        // A refused origin also gets 200; it is the missing allow-origin header that makes a
        // browser block the call.
        EXPECT_EQ(preflight.status, 200) << c.origin;
        EXPECT_TRUE(preflight.body.empty());
        EXPECT_EQ(preflight.header("access-control-allow-origin"), c.allowed) << c.env.value_or("<unset>");
        EXPECT_EQ(preflight.header("access-control-allow-methods"), "*");
    }
}

TEST(ApiFrame, RefusalsAreBareWithSecurityHeaders) {
    TestServer server;
    // No session headers are sent; the refusal must still carry the full set of security headers.
    auto r = server.client().post("/api/v1/periods", "");
    EXPECT_EQ(r.status, 401);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.header("cache-control"), "no-cache, no-store, must-revalidate");
    EXPECT_EQ(r.header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(r.header("permissions-policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");

    const auto admin = create_user_with_session(server.db_file(), "boss");
    // Two company_id values leave open which company is meant, so even the administrator gets 403
    // and an empty body.
    auto twice = server.client().request("POST", "/api/v1/periods?company_id=a&company_id=b", "", session_headers(admin));
    EXPECT_EQ(twice.status, 403);
    EXPECT_TRUE(twice.body.empty());
}

TEST(ApiFrame, PeriodRouteGeneratesTheGuardedCompanysYear) {
    TestServer server;
    const auto db = server.db_file();
    create_company(db, "acme", "Acme BV");
    // With July as first month, fiscal year 2025 runs from July 2025 to June 2026, so period 12
    // must be June 2026.
    db_exec(db, "INSERT INTO settings (company_id, key, value) VALUES ('acme', 'fiscal_year_start_month', '7')");
    const auto admin = create_user_with_session(db, "boss");
    const auto clerk = create_user_with_session(db, "clerk", {{"acme", "Readonly"}}, {"acme"});
    const auto client = server.client();

    auto made = client.request("POST", "/api/v1/periods?company_id=acme&year=2025", "", session_headers(admin));
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.body, R"({"status":"created","year":2025})");
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'acme' AND fiscal_year = 2025"), 12);
    EXPECT_EQ(db_text(db, "SELECT start_date || '..' || end_date FROM fiscal_periods WHERE company_id = 'acme' AND "
                          "fiscal_year = 2025 AND period_number = 12"),
              "2026-06-01..2026-06-30");

    // Refusals: a read-only member may not write; a bad query never reaches the handler.
    EXPECT_EQ(client.request("POST", "/api/v1/periods?company_id=acme", "", session_headers(clerk)).status, 403);
    auto bad = client.request("POST", "/api/v1/periods?year=20x5", "", session_headers(admin));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Failed to deserialize query string: invalid digit found in string");
    // Unlike "20x5", year 0 decodes as a number and reaches the handler, which answers in JSON
    // with an error key instead of plain text.
    auto bad_year = client.request("POST", "/api/v1/periods?year=0", "", session_headers(admin));
    EXPECT_EQ(bad_year.status, 400);
    EXPECT_EQ(json::parse(bad_year.body)["error_key"], "error.period.invalid_year");
    EXPECT_EQ(client.request("DELETE", "/api/v1/periods", "", session_headers(admin)).status, 405);

    // Without a year the current one is generated.
    auto current = client.request("POST", "/api/v1/periods", "", session_headers(admin));
    ASSERT_EQ(current.status, 200);
    // The expected year comes from the UTC date; around New Year a local date could name another
    // year.
    EXPECT_EQ(json::parse(current.body)["year"], static_cast<int>(today_utc().year()));
}

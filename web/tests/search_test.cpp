// The global search over HTTP: hits of the four kinds in their order, labels, the escaped
// links and the company guard.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Builds one small set of books in two companies and compares what the search endpoint returns for
// them: hits, labels, links and totals. The seeding writes straight to the database and uses equal
// ids in both companies, so a search that mixed them would show up in the totals. The test seeds
// both before its first request, searches the default company as an administrator, and ends with a
// user whose role is in acme. The expected totals follow from the seeded rows, so a row added
// there can change them.
void seed(const std::filesystem::path& db, const std::string& company) {
    const std::string c = "'" + company + "'";
    db_exec(db, "INSERT INTO relations (company_id, id, name) VALUES (" + c + ", 'HV1', 'Huurder BV')");
    db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES (" + c +
                    ", '4300', 'Huur kantoor', 'ProfitLoss')");
    db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                "VALUES (" + c + ", 42, 'MEM', 'Huur', 3, 2024, '2024-03-01'), (" + c +
                    ", 43, 'BNK', 'Afschrift', 3, 2024, '2024-03-05')");
    db_exec(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, doc_ref, effective_date, "
                "description, amount, debit_credit) VALUES "
                "(" + c + ", 42, 1, '4300', NULL, '2024-03-01', 'Huur maart', '100', 'Debit'), "
                "(" + c + ", 42, 2, '1100', NULL, '2024-03-01', 'Huur maart', '100', 'Credit'), "
                "(" + c + ", 43, 1, '1100', 'HUUR-REF', '2024-03-05', 'Bank a&b', '100', 'Debit')");
}

TEST(GlobalSearch, FindsEachKindWithItsLabelAndAnEscapedLink) {
    TestServer server;
    const auto db = server.db_file();
    create_company(db, "acme", "Acme BV");
    seed(db, "default");
    seed(db, "acme");
    const auto admin = create_user_with_session(db, "boss");
    const auto client = server.client();

    auto r = client.get("/api/v1/search?q=Huur", session_headers(admin));
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string url = "/boekingen.html?search=Huur";
    const json expected = {
        {"results",
         {{{"type", "relation"}, {"id", "HV1"}, {"label", "Huurder BV"}, {"url", "/relaties.html?search=Huur"}},
          {{"type", "account"}, {"id", "4300"}, {"label", "Huur kantoor"}, {"url", "/grootboek.html?search=Huur"}},
          {{"type", "transaction"}, {"id", "42"}, {"label", "MEM - Huur (2024-03-01)"}, {"url", url}},
          {{"type", "transaction_line"}, {"id", "42"}, {"label", "Line: Huur maart (2024-03-01)"}, {"url", url}},
          {{"type", "transaction_line"}, {"id", "43"}, {"label", "Line: Bank a&b (2024-03-05)"}, {"url", url}}}},
        {"total", 5}};
    // Parsed objects compare equal whatever the order of their keys, while the order of the hits
    // in the array does count.
    EXPECT_EQ(json::parse(r.body), expected);
    // The key order on the wire.
    EXPECT_EQ(r.body.find(R"({"results":[{"type":"relation","id":"HV1","label":"Huurder BV","url":)"), 0U);

    // The search text never leaves its parameter in a link; "%" and "_" stay wildcards.
    struct Case {
        std::string q;  // as sent, percent-encoded
        std::string link_tail;
        int total;
    };
    // "a%26b" arrives as "a&b" and finds the bank line alone. In "h_ur" the underscore stands for
    // one character, so it matches the same five hits as "Huur", and "HUUR" shows that case is
    // ignored.
    for (const auto& c : std::vector<Case>{{"a%26b", "a%26b", 1},
                                           {"%22%3E%3Cscript%3E", "%22%3E%3Cscript%3E", 0},
                                           {"h_ur", "h_ur", 5},
                                           {"HUUR", "HUUR", 5},
                                           {"zzz", "zzz", 0}}) {
        auto hit = client.get("/api/v1/search?q=" + c.q, session_headers(admin));
        ASSERT_EQ(hit.status, 200);
        const json body = json::parse(hit.body);
        EXPECT_EQ(body["total"], c.total) << c.q;
        for (const auto& h : body["results"]) {
            const std::string link = h["url"];
            // The 7 is the length of "search=". The tail runs to the end of the link, so a bare
            // "&" or extra text after the parameter would fail the comparison.
            EXPECT_EQ(link.substr(link.find("search=") + 7), c.link_tail) << c.q;
        }
    }
    auto everything = json::parse(client.get("/api/v1/search?q=", session_headers(admin)).body);
    // An empty q matches everything: one relation, one account, two transactions and two line
    // hits, as the equal lines of 42 again count once.
    EXPECT_EQ(everything["total"], 6);

    // A missing q never reaches the handler; another company's data stays out of reach.
    EXPECT_EQ(client.get("/api/v1/search", session_headers(admin)).status, 400);
    const auto clerk = create_user_with_session(db, "clerk", {{"acme", "Readonly"}}, {"acme"});
    EXPECT_EQ(json::parse(client.get("/api/v1/search?q=Huur&company_id=acme", session_headers(clerk)).body)["total"], 5);
    // Without company_id the search is for the default company, where this user has no role.
    EXPECT_EQ(client.get("/api/v1/search?q=Huur", session_headers(clerk)).status, 403);
}

}  // namespace

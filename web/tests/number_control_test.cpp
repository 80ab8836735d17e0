// The number-sequence control over HTTP: gaps in transaction numbers and the check of
// invoice references.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Puts in one transaction per id, with the ids chosen by the caller so that a test can leave
// holes. The date is 10 January of the given year, which keeps it in line with fiscal_year. The
// texts are pasted into the SQL, so they must not contain quotes.
void add_transactions(const std::filesystem::path& db, const std::string& company, const std::vector<int>& ids,
                      const std::string& journal = "MEMO", int year = 2024) {
    for (const int id : ids) {
        db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date) VALUES ('" + company + "', " + std::to_string(id) + ", '" + journal + "', 't', 1, " +
                        std::to_string(year) + ", '" + std::to_string(year) + "-01-10')");
    }
}

// The last argument goes into the statement as SQL, not as text: a caller passes "'F-001'" with
// its own quotes, or "NULL" for no reference. The line belongs to company "default", where the
// tests first add its transaction.
void add_line(const std::filesystem::path& db, int transaction_id, int line_nr, const std::string& invoice_ref_sql) {
    db_exec(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit, invoice_ref) VALUES ('default', " + std::to_string(transaction_id) +
                    ", " + std::to_string(line_nr) + ", '1300', '2024-01-10', 'r', '1.00', 'Debit', " +
                    invoice_ref_sql + ")");
}

}  // namespace

TEST(NumberControl, GapsInTransactionNumbers) {
    TestServer server;
    const auto db = server.db_file();
    create_company(db, "acme", "Acme BV");
    create_company(db, "many", "Many BV");
    const auto admin = create_user_with_session(db, "boss");
    const auto client = server.client();
    const auto headers = session_headers(admin);

    // Comparing the raw body fixes field order and null handling too. Without transactions there
    // is no lowest or highest number, so both are null and the counts are 0.
    EXPECT_EQ(client.get("/api/v1/number-control/gaps", headers).body,
              R"({"min":null,"max":null,"present":0,"expected":0,"missing":0,"gaps":[]})");

    add_transactions(db, "default", {1, 2, 3, 7, 8, 10});
    // These ids overlap the hole 4 to 6 in "default". If the companies were mixed, 5 and 6 would
    // seem present there and only 4 and 9 would be missing.
    add_transactions(db, "acme", {5, 6, 7});
    auto gaps = client.get("/api/v1/number-control/gaps", headers);
    ASSERT_EQ(gaps.status, 200) << gaps.body;
    // Expected is max - min + 1 = 10, and with 6 present 4 are missing: the run 4 to 6 and the
    // single number 9.
    EXPECT_EQ(gaps.body, R"({"min":1,"max":10,"present":6,"expected":10,"missing":4,)"
                         R"("gaps":[{"from":4,"to":6,"count":3},{"from":9,"to":9,"count":1}]})");
    // Counting starts at the lowest number in use, so 1 to 4 are not reported for a sequence that
    // begins at 5.
    EXPECT_EQ(client.get("/api/v1/number-control/gaps?company_id=acme", headers).body,
              R"({"min":5,"max":7,"present":3,"expected":3,"missing":0,"gaps":[]})");

    // 600 runs of one missing number: the 500 lowest are listed, all 600 are counted.
    std::vector<int> odd;
    // The odd numbers 1 to 1201 are 601 ids with 600 even numbers between them, each a gap of its
    // own.
    for (int i = 1; i <= 1201; i += 2) odd.push_back(i);
    add_transactions(db, "many", odd);
    const auto many = json::parse(client.get("/api/v1/number-control/gaps?company_id=many", headers).body);
    EXPECT_EQ(many["missing"], 600);
    ASSERT_EQ(many["gaps"].size(), 500U);
    EXPECT_EQ(many["gaps"][0], (json{{"from", 2}, {"to", 2}, {"count", 1}}));
    // Gap number n is the even number 2n, so the last of the 500 listed, at index 499, is 1000.
    EXPECT_EQ(many["gaps"][499]["from"], 1000);

    // A company the caller may not use.
    const auto clerk = create_user_with_session(db, "clerk", {{"default", "Boekhouder"}}, {"default"});
    // The clerk was created with company "default" only. The refusal is a 403, not an empty result
    // that would look like a company without transactions.
    EXPECT_EQ(client.get("/api/v1/number-control/gaps?company_id=acme", session_headers(clerk)).status, 403);
}

TEST(NumberControl, InvoiceReferencesPerSalesAndPurchaseJournal) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto client = server.client();
    const auto headers = session_headers(admin);
    // Three journal types, of which the reply covers Sales and Purchase. The Memorial journal gets
    // a reference below as well, to show that it stays out.
    db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                "('default', 'VERKOOP', 'Verkoop', 'Sales'), ('default', 'INKOOP', 'Inkoop', 'Purchase'), "
                "('default', 'MEMO', 'Memoriaal', 'Memorial')");

    add_transactions(db, "default", {1, 2, 3, 4}, "VERKOOP");
    // 0012 and 0015 share the prefix "F2024-" and leave 0013 and 0014 open between them.
    add_line(db, 1, 1, "'F2024-0012'");
    add_line(db, 2, 1, "'F2024-0015'");
    add_line(db, 3, 1, "'F-001'");
    add_line(db, 4, 1, "'F-001'");
    add_line(db, 4, 2, "'F-001'");  // twice on one entry still counts one entry
    // Blank and NULL references are no references: they raise neither ref_count nor
    // non_numeric_refs.
    add_line(db, 4, 3, "'  '");
    add_line(db, 4, 4, "NULL");
    add_transactions(db, "default", {5}, "INKOOP");
    // A reference that does not end in digits cannot take part in a numbered series, so it is
    // counted under non_numeric_refs.
    add_line(db, 5, 1, "'Bon kantine'");
    add_transactions(db, "default", {6}, "MEMO");
    add_line(db, 6, 1, "'M-1'");
    add_transactions(db, "default", {7}, "VERKOOP", 2023);
    // This reference would fill half of the 2024 gap, but it stands on a 2023 entry. F2024-0013
    // must still be reported missing, which shows that the year filter is applied before gaps are
    // sought.
    add_line(db, 7, 1, "'F2024-0013'");

    auto refs = client.get("/api/v1/number-control/invoice-refs?fiscal_year=2024", headers);
    ASSERT_EQ(refs.status, 200) << refs.body;
    // VERKOOP counts 3 distinct references: F2024-0012, F2024-0015 and F-001. The last one is a
    // duplicate with count 2, for entries 3 and 4. Missing numbers keep the four-digit padding,
    // and F-001, alone under its prefix, gives no gap.
    EXPECT_EQ(refs.body,
              R"({"fiscal_year":2024,"journals":[)"
              R"({"journal_id":"INKOOP","journal_type":"Purchase","ref_count":1,"duplicates":[],"numeric_gaps":[],)"
              R"("non_numeric_refs":1},)"
              R"({"journal_id":"VERKOOP","journal_type":"Sales","ref_count":3,"duplicates":[{"ref":"F-001","count":2}],)"
              R"("numeric_gaps":[{"prefix":"F2024-","from":12,"to":15,"missing":["F2024-0013","F2024-0014"]}],)"
              R"("non_numeric_refs":0}]})");
    // Journals without references in the chosen year are left out instead of being listed with
    // zeros.
    EXPECT_EQ(client.get("/api/v1/number-control/invoice-refs?fiscal_year=2022", headers).body,
              R"({"fiscal_year":2022,"journals":[]})");

    // A missing year and an unreadable one are both refused with 400; no default year is filled
    // in.
    auto no_year = client.get("/api/v1/number-control/invoice-refs", headers);
    EXPECT_EQ(no_year.status, 400);
    EXPECT_TRUE(no_year.body.starts_with("Failed to deserialize query string: ")) << no_year.body;
    EXPECT_EQ(client.get("/api/v1/number-control/invoice-refs?fiscal_year=20x4", headers).status, 400);
}

// An audit file imported again, also after a restart of the server on the same books,
// adds nothing in any opening-balance mode, and the answer counts what the books held
// already; a booking the books hold under the file's number with other content refuses
// the import and stores nothing; two imports of one file at once store it once.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "audit_fixtures.hpp"
#include "test_server.hpp"
#include "validators.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

HttpResult upload(const TestServer& server, const TestUser& user, const std::string& content,
                  const std::string& mode) {
    const std::string body = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"boeken.xaf\"\r\n"
                             "Content-Type: application/xml\r\n\r\n" +
                             content + "\r\n--XyZb--\r\n";
    const std::string query = mode.empty() ? "" : "&opening_balance_mode=" + mode;
    return server.client().request("POST", "/api/v1/xaf/import?company_id=default" + query, body,
                                   session_headers(user), "multipart/form-data; boundary=XyZb");
}

json imported(const TestServer& server, const TestUser& user, const std::string& content, const std::string& mode) {
    const auto r = upload(server, user, content, mode);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
}

// Every booking of the company with its number, journal, file number and date, and its
// lines: the same text means the same books, under the same numbers.
std::string books_of(const std::filesystem::path& db) {
    return db_text(db, "SELECT group_concat(x, '|') FROM (SELECT t.id || ' ' || t.journal_id || ' ' || "
                       "coalesce(t.source_ref, '-') || ' ' || t.date || ' ' || (SELECT group_concat(y, ',') FROM "
                       "(SELECT l.account_id || substr(l.debit_credit, 1, 1) || l.amount AS y FROM transaction_lines "
                       "l WHERE l.company_id = t.company_id AND l.transaction_id = t.id ORDER BY l.line_nr)) AS x "
                       "FROM transactions t WHERE t.company_id = 'default' ORDER BY t.id)");
}

std::int64_t bookings(const std::filesystem::path& db) {
    return db_scalar(db, "SELECT COUNT(*) FROM transactions WHERE company_id = 'default'");
}

std::string balance_of(const TestServer& server, const TestUser& user, int year, const std::string& account) {
    const auto r = server.client().get("/api/v1/reports/trial-balance?company_id=default&fiscal_year=" +
                                           std::to_string(year) + "&date=" + std::to_string(year) + "-12-31",
                                       session_headers(user));
    EXPECT_EQ(r.status, 200) << r.body;
    const json tb = json::parse(r.body);
    for (const auto& line : tb["lines"]) {
        if (line["account_id"] == account) return line["balance"];
    }
    return "none";
}

// The two files: the XAF file of a bakery (an opening balance without a number, two sales
// invoices, a payment, a memorial booking) and a CLAIR file whose opening balance is a
// numbered booking of period 0.
struct AuditFile {
    std::string name;
    int year;
    std::int64_t bookings;  // the opening balance counted
    std::int64_t lines;
    std::string account;  // with its balance worked out from the file
    std::string balance;
};
const AuditFile kXaf{"bakery_2025.xaf", 2025, 5, 13, "1100", "5086.00"};      // 5000 + 121 - 35
const AuditFile kClair{"clair_numbered_types.xml", 2013, 3, 9, "1300", "287.50"};  // 181.50 + 106.00

}  // namespace

TEST(AuditFileReimport, AFileImportedAgainAddsNothingInEveryMode) {
    ASSERT_TRUE(passes_xaf_schema(audit_fixture(kXaf.name)));
    for (const AuditFile& file : {kXaf, kClair}) {
        for (const std::string mode : {"keep_existing", "merge", "overwrite"}) {
            SCOPED_TRACE(file.name + " " + mode);
            const std::string content = audit_fixture(file.name);
            TempDir dir;
            const auto db = dir.path() / "v.db";
            const EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
            // The second and every later import: nothing stored, everything counted.
            const auto again = [&](const json& answer, const std::string& books) {
                const std::int64_t skipped = mode == "keep_existing" ? 1 : 0;  // the opening row, kept
                EXPECT_EQ(answer["status"], "already_imported") << answer.dump();
                EXPECT_EQ(answer["opening_balance_overlap_detected"], true);
                EXPECT_EQ(answer["opening_balance_mode_applied"], mode);
                EXPECT_EQ(answer["opening_balance_rows_skipped"], skipped);
                EXPECT_EQ(answer["transactions"], 0);
                EXPECT_EQ(answer["transactions_already_present"], file.bookings - skipped);
                EXPECT_EQ(answer["transaction_lines"], 0);
                EXPECT_EQ(answer["relations"].get<int>() + answer["ledger_accounts"].get<int>() +
                              answer["vat_codes"].get<int>() + answer["journals"].get<int>(),
                          0);
                EXPECT_EQ(books_of(db), books);
            };
            std::string books;
            TestUser user;
            {
                TestServer server(env);
                user = create_user_with_session(db, "boss");
                const json first = imported(server, user, content, mode);
                EXPECT_EQ(first["status"], "imported") << first.dump();
                EXPECT_EQ(first["transactions"], file.bookings);
                EXPECT_EQ(first["transactions_already_present"], 0);
                EXPECT_EQ(first["transaction_lines"], file.lines);
                EXPECT_EQ(bookings(db), file.bookings);
                EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"),
                          file.lines);
                EXPECT_EQ(balance_of(server, user, file.year, file.account), file.balance);
                books = books_of(db);

                again(imported(server, user, content, mode), books);
            }
            TestServer restarted(env);
            again(imported(restarted, user, content, mode), books);
            EXPECT_EQ(balance_of(restarted, user, file.year, file.account), file.balance);
        }
    }
}

// A booking the books hold under the file's number with another amount is not skipped
// and not stored beside it: the import is refused naming journal and number, and nothing
// of the file is stored. The opening-balance modes keep their meaning for a changed
// opening balance: kept out, replaced, or (unnumbered) stored beside the one there; a
// numbered opening booking merged under its number with other content is refused too.
TEST(AuditFileReimport, ABookingChangedUnderItsNumberRefusesTheImport) {
    struct Case {
        const AuditFile* file;
        std::string mode;
        std::vector<std::pair<std::string, std::string>> changes;
        std::string refusal;    // empty: imported
        int stored = 0;         // when imported: bookings stored, already present, opening rows kept out
        int present = 0;
        int kept_out = 0;
        std::int64_t after = 0;  // the company's bookings afterwards
    };
    const std::vector<std::pair<std::string, std::string>> xaf_invoice = {
        {"<amnt>60.50</amnt><amntTp>D</amntTp>", "<amnt>61.50</amnt><amntTp>D</amntTp>"},
        {"<amnt>50.00</amnt><amntTp>C</amntTp>", "<amnt>51.00</amnt><amntTp>C</amntTp>"},
        {"<totalDebit>337.50</totalDebit>", "<totalDebit>338.50</totalDebit>"},
        {"<totalCredit>337.50</totalCredit>", "<totalCredit>338.50</totalCredit>"}};
    const std::vector<std::pair<std::string, std::string>> clair_invoice = {
        {"<debitAmount>106.00</debitAmount>", "<debitAmount>107.00</debitAmount>"},
        {"<creditAmount>100.00</creditAmount>", "<creditAmount>101.00</creditAmount>"},
        {"<totalDebit>15287.50</totalDebit>", "<totalDebit>15288.50</totalDebit>"},
        {"<totalCredit>15287.50</totalCredit>", "<totalCredit>15288.50</totalCredit>"}};
    const std::vector<std::pair<std::string, std::string>> xaf_opening = {
        {"<amnt>5000.00</amnt>", "<amnt>5100.00</amnt>"},
        {"<amnt>7000.00</amnt>", "<amnt>7100.00</amnt>"},
        {"<totalDebit>7000.00</totalDebit>", "<totalDebit>7100.00</totalDebit>"},
        {"<totalCredit>7000.00</totalCredit>", "<totalCredit>7100.00</totalCredit>"}};
    const std::vector<std::pair<std::string, std::string>> clair_opening = {
        {"<debitAmount>3000.00</debitAmount>", "<debitAmount>3100.00</debitAmount>"},
        {"<creditAmount>15000.00</creditAmount>", "<creditAmount>15100.00</creditAmount>"},
        {"<totalDebit>15287.50</totalDebit>", "<totalDebit>15387.50</totalDebit>"},
        {"<totalCredit>15287.50</totalCredit>", "<totalCredit>15387.50</totalCredit>"}};
    const std::string xaf_refusal =
        "Transaction V25-002 in journal VK of 2025 is already in the books as booking 3 with other content; "
        "nothing is imported";
    const std::string clair_refusal =
        "Transaction I2013-0002 in journal 70 of 2013 is already in the books as booking 3 with other content; "
        "nothing is imported";
    const std::vector<Case> cases = {
        {&kXaf, "keep_existing", xaf_invoice, xaf_refusal},
        {&kXaf, "merge", xaf_invoice, xaf_refusal},
        {&kXaf, "overwrite", xaf_invoice, xaf_refusal},
        {&kClair, "keep_existing", clair_invoice, clair_refusal},
        {&kClair, "merge", clair_invoice, clair_refusal},
        {&kClair, "overwrite", clair_invoice, clair_refusal},
        {&kXaf, "keep_existing", xaf_opening, "", 0, 4, 1, 5},
        {&kXaf, "overwrite", xaf_opening, "", 1, 4, 0, 5},
        {&kXaf, "merge", xaf_opening, "", 1, 4, 0, 6},
        {&kClair, "keep_existing", clair_opening, "", 0, 2, 1, 3},
        {&kClair, "overwrite", clair_opening, "", 1, 2, 0, 3},
        {&kClair, "merge", clair_opening,
         "Transaction B2013-0001 in journal 90 of 2013 is already in the books as booking 1 with other content; "
         "nothing is imported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file->name + " " + c.mode + " " + c.changes.front().second);
        TestServer server;
        const auto db = server.db_file();
        const auto user = create_user_with_session(db, "boss");
        const std::string original = audit_fixture(c.file->name);
        ASSERT_EQ(imported(server, user, original, c.mode)["transactions"], c.file->bookings);
        const std::string books = books_of(db);

        std::string changed = original;
        for (const auto& [from, to] : c.changes) changed = replaced(changed, from, to);
        const auto r = upload(server, user, changed, c.mode);
        const json answer = json::parse(r.body, nullptr, false);
        if (!c.refusal.empty()) {
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(answer["error_key"], "error.import");
            EXPECT_EQ(answer["error"], c.refusal);
            EXPECT_EQ(books_of(db), books);
            continue;
        }
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(answer["status"], "imported");
        EXPECT_EQ(answer["transactions"], c.stored);
        EXPECT_EQ(answer["transactions_already_present"], c.present);
        EXPECT_EQ(answer["opening_balance_rows_skipped"], c.kept_out);
        EXPECT_EQ(bookings(db), c.after);
        // The opening bank (XAF) or equity (CLAIR) shows which opening balances stand.
        const std::string opening = db_text(
            db, "SELECT group_concat(l.amount, '+') FROM transaction_lines l JOIN transactions t ON t.company_id = "
                "l.company_id AND t.id = l.transaction_id WHERE t.company_id = 'default' AND t.period_number = 0 AND "
                "l.account_id = '" + std::string(c.file == &kXaf ? "1100" : "0500") + "' ORDER BY t.id");
        const std::string before = c.file == &kXaf ? "5000.00" : "15000.00";
        const std::string after = c.file == &kXaf ? "5100.00" : "15100.00";
        const std::string expected =
            c.mode == "keep_existing" ? before : c.mode == "overwrite" ? after : before + "+" + after;
        EXPECT_EQ(opening, expected);
    }
}

// Two uploads of one file at once are answered as one after the other: the books hold the
// file once, one answer stored it and the other found it there.
TEST(AuditFileReimport, TwoImportsOfOneFileAtOnceStoreItOnce) {
    TestServer server;
    const auto db = server.db_file();
    const auto user = create_user_with_session(db, "boss");
    const std::string content = audit_fixture(kXaf.name);
    json answers[2];
    {
        std::jthread a([&] { answers[0] = imported(server, user, content, ""); });
        std::jthread b([&] { answers[1] = imported(server, user, content, ""); });
    }
    EXPECT_EQ(answers[0]["transactions"].get<int>() + answers[1]["transactions"].get<int>(), kXaf.bookings);
    const bool first_stored = answers[0]["status"] == "imported";
    const json& stored = answers[first_stored ? 0 : 1];
    const json& found = answers[first_stored ? 1 : 0];
    EXPECT_EQ(stored["status"], "imported") << stored.dump();
    EXPECT_EQ(stored["transactions"], kXaf.bookings);
    EXPECT_EQ(found["status"], "already_imported") << found.dump();
    EXPECT_EQ(found["transactions_already_present"], kXaf.bookings - 1);
    EXPECT_EQ(found["opening_balance_rows_skipped"], 1);
    EXPECT_EQ(bookings(db), kXaf.bookings);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"), kXaf.lines);
    EXPECT_EQ(balance_of(server, user, kXaf.year, kXaf.account), kXaf.balance);
}

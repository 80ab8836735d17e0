// Audit-file exchange over HTTP: XAF export, import with its opening-balance modes and
// all-or-nothing write, the preview, the readers' refusals and the rights on import.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "audit_fixtures.hpp"
#include "test_server.hpp"
#include "validators.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// The baseline file that many tests upload as it is or edit with replaced(): "Test BV", year 2024,
// booking 1 in journal BEG of 100.00 as the opening row and booking 42 in journal MEM of 250.00,
// so four lines and 350.00 a side. The edits match its literal text, line breaks and indentation
// included, so reformatting the fixture breaks the cases that depend on it.
std::string fixture() { return audit_fixture("minimal.xaf"); }

// A file as another package writes it: an opening balance, text numbers, every journal
// type, house numbers, VAT percentages (tests/fixtures/audit/other_software.xaf).
std::string other_fixture(const std::string& name = "other_software.xaf") { return audit_fixture(name); }

// The CLAIR counterpart of fixture(), with one transaction, numbered 7 in journal J1. It goes
// through the same routes as XAF, so the reader has to tell the two formats apart by content.
std::string clair_fixture() { return audit_fixture("clair_latin1.xml"); }

// Wraps the content as a form with a single file part. The delimiter XyZb has to equal the
// boundary in the Content-Type header that the callers send, and each delimiter line in the body
// has two dashes in front of it. Empty content still gives a well-formed part, one with zero
// bytes, which the peek test relies on.
std::string multipart(const std::string& content, const std::string& field = "file") {
    return "--XyZb\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"a.xaf\"\r\nContent-Type: application/xml\r\n\r\n" + content + "\r\n--XyZb--\r\n";
}

// Parsing with exceptions off gives a discarded value for a body that isn't JSON, so the parse
// itself does not throw. A key looked up directly on the returned temporary reads as null when it
// is absent, and the comparison then fails with a readable mismatch.
json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// GoogleTest builds a new fixture object for each test, so each test has its own TestServer. Rows
// are written and read straight in that server's database file, next to the HTTP calls, which lets
// a test set up books no route would produce and check what was really stored.
class Xaf : public ::testing::Test {
protected:
    // db_ is taken from the running server and admin_ is created in db_, so both initialisers
    // depend on the member before them.
    Xaf() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    // Posts the content as a multipart upload. The path may carry a query string such as the
    // opening balance mode; without a user the request goes out as the administrator.
    HttpResult upload(const std::string& path, const std::string& content, const TestUser* user = nullptr) const {
        return server_.client().request("POST", path, multipart(content), session_headers(user ? *user : admin_),
                                        "multipart/form-data; boundary=XyZb");
    }
    // An export; every file the server hands out must pass the XAF 3.2 schema.
    HttpResult export_file(const std::string& query) const {
        auto r = server_.client().get("/api/v1/xaf/export" + query, session_headers(admin_));
        // The schema check runs on success alone, so a test that expects a refusal can use the
        // same helper and look at the status and error body itself. It is an EXPECT, so the caller
        // still gets the response and goes on after a schema failure.
        if (r.status == 200) {
            EXPECT_TRUE(test_support::passes_xaf_schema(r.body));
        }
        return r;
    }
    // Counts rows of the company 'default' alone. The table needs a company_id column, and books
    // imported under another company id do not show up here.
    std::int64_t count(const std::string& table) const {
        return db_scalar(db_, "SELECT COUNT(*) FROM " + table + " WHERE company_id = 'default'");
    }

    // The order of these three members is the order of their construction: server first, then its
    // database path, then the user stored in that database. Reordering them would initialise one
    // from a member that does not exist yet.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

// Accounts, journals and lines of a company as one comparable text.
std::string books_of(const std::filesystem::path& db) {
    // Each part is ordered in a subquery before group_concat joins it, so two databases with the
    // same books give the same text. Transaction numbers are left out, because an importing
    // company may number a booking differently; bookings are ordered by journal and description
    // instead. Amounts are compared as stored text, so 12.345 and 12.34 differ.
    return db_text(db, "SELECT group_concat(x, '|') FROM (SELECT id || ':' || description || ':' || account_type AS x "
                       "FROM ledger_accounts WHERE company_id = 'default' ORDER BY id)") +
           "#" +
           db_text(db, "SELECT group_concat(x, '|') FROM (SELECT id || ':' || journal_type AS x FROM journals "
                       "WHERE company_id = 'default' ORDER BY id)") +
           "#" +
           db_text(db, "SELECT group_concat(x, '|') FROM (SELECT t.journal_id || ':' || t.description || ':' || "
                       "t.date || ':' || l.line_nr || ':' || l.account_id || ':' || l.amount || ':' || "
                       "l.debit_credit AS x FROM transactions t JOIN transaction_lines l ON l.company_id = "
                       "t.company_id AND l.transaction_id = t.id WHERE t.company_id = 'default' "
                       "ORDER BY t.journal_id, t.description, l.line_nr)");
}

}  // namespace

// Seeds one company by SQL, exports its year 2024, imports the file into a second server and
// exports again. The books on both sides are compared at the end, after the source has been
// reduced to what the file could carry.
TEST_F(Xaf, ExportWritesTheYearAsAValidFileThatImportsBack) {
    // The rows are chosen for their edges. Booking 42 has a description with XML special
    // characters and a debit of three decimals, 12.345, against 12.34 credit. Booking 43 is dated
    // January 2024 but belongs to fiscal year 2023, so it tells selection by fiscal year from
    // selection by date. The relation has empty country fields.
    db_exec(db_,
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('default', '1000', 'Kas', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss');"
            "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEM', 'Memoriaal', "
            "'Memorial');"
            "INSERT INTO relations (company_id, id, name, tax_registration_country, street_address_street, "
            "street_address_city, street_address_postal_code, street_address_country) VALUES "
            "('default', 'K1', 'Klant', '', 'Laan 1', 'Delft', '2611', '');"
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "VALUES ('default', 42, 'MEM', 'A&B <x>', 3, 2024, '2024-03-05'), "
            "('default', 43, 'MEM', 'Ander jaar', 1, 2023, '2024-01-05');"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit) VALUES "
            "('default', 42, 1, '1000', '2024-03-05', 'd', '12.345', 'Debit'), "
            "('default', 42, 2, '8000', '2024-03-05', 'c', '12.34', 'Credit'), "
            "('default', 43, 1, '1000', '2024-01-05', 'd', '1', 'Debit')");

    const auto r = export_file("?company_id=default&year=2024");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/xml; charset=utf-8");
    // The download name is built from the company id and the exported year.
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"default_2024.xaf\"");
    EXPECT_EQ(r.body.substr(0, r.body.find('\n')), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    // The transaction number is padded with spaces on the left to nine characters, so 42 gets
    // seven of them. The credit line alone would satisfy the search for 12.34; it is totalDebit
    // that shows 12.345 going out as 12.34, equal to the other side. linesCount is 2 because the
    // third stored line belongs to booking 43.
    for (const char* want : {"<softwareVersion>0.95.47</softwareVersion>", "<nr>       42</nr>",
                             "<desc>A&amp;B &lt;x&gt;</desc>", "<amnt>12.34</amnt>", "<country>NL</country>",
                             "<linesCount>2</linesCount>", "<totalDebit>12.34</totalDebit>"}) {
        EXPECT_NE(r.body.find(want), std::string::npos) << want;
    }
    EXPECT_EQ(r.body.find("Ander jaar"), std::string::npos);  // another fiscal year

    // Without parameters the route falls back to the company 'default' and here to the year 2025.
    // No booking of that year exists, so this also shows that a year without bookings still gives
    // a file the schema accepts.
    const auto no_year = export_file("");
    ASSERT_EQ(no_year.status, 200);
    EXPECT_EQ(no_year.header("content-disposition"), "attachment; filename=\"default_2025.xaf\"");

    // Into a fresh installation and out again: the same accounts, journals and lines.
    TestServer fresh;
    // The second server has its own database and does not know admin_, so it needs a user and
    // session of its own.
    const auto fresh_admin = create_user_with_session(fresh.db_file(), "boss");
    const auto imported = fresh.client().request("POST", "/api/v1/xaf/import", multipart(r.body),
                                                 session_headers(fresh_admin), "multipart/form-data; boundary=XyZb");
    ASSERT_EQ(imported.status, 200) << imported.body;
    // ordered_json keeps the keys in the order of the response text, where plain json would sort
    // them by name. The comparison below therefore fixes the order of the summary's fields as well
    // as their names.
    const auto j = nlohmann::ordered_json::parse(imported.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "company_id", "name", "fiscal_year",
                                              "opening_balance_mode_applied", "opening_balance_overlap_detected",
                                              "opening_balance_rows_skipped", "relations", "ledger_accounts",
                                              "vat_codes", "journals", "transactions",
                                              "transactions_already_present", "transaction_lines",
                                              "total_debit", "total_credit"}));
    EXPECT_EQ(j["status"], "imported");
    EXPECT_EQ(j["fiscal_year"], 2024);
    // No mode was asked for and the fresh company has no opening balance to collide with, so the
    // import reports "merge".
    EXPECT_EQ(j["opening_balance_mode_applied"], "merge");
    EXPECT_EQ(j["transactions"], 1);
    const auto again = fresh.client().get("/api/v1/xaf/export?year=2024", session_headers(fresh_admin));
    ASSERT_EQ(again.status, 200);
    // This export comes from the second server and not through export_file(), so the schema check
    // is made by hand.
    EXPECT_TRUE(test_support::passes_xaf_schema(again.body));
    // The exported line keeps the two decimals the file carried.
    db_exec(db_, "DELETE FROM transaction_lines WHERE transaction_id = 43; DELETE FROM transactions WHERE id = 43;"
                 "UPDATE transaction_lines SET amount = '12.34' WHERE transaction_id = 42");
    // The source now holds booking 42 alone with both lines at 12.34, which is what the file said.
    // Without that adjustment the comparison would fail on the lost third decimal and on booking
    // 43 of the other year.
    EXPECT_EQ(books_of(fresh.db_file()), books_of(db_));
}

// Three uploads of the same file that build on each other: into empty books, again without a mode,
// and again with overwrite. The counts expected later depend on the rows the earlier steps left,
// so the steps can't be reordered.
TEST_F(Xaf, ImportStoresTheFileAndAppliesOpeningBalanceModes) {
    const auto first = upload("/api/v1/xaf/import", fixture());
    ASSERT_EQ(first.status, 200) << first.body;
    auto j = body_of(first);
    EXPECT_EQ(j["name"], "Test BV");
    EXPECT_EQ(j["opening_balance_mode_applied"], "merge");
    EXPECT_EQ(j["opening_balance_overlap_detected"], false);
    EXPECT_EQ(j["relations"], 1);
    EXPECT_EQ(j["ledger_accounts"], 3);
    EXPECT_EQ(j["journals"], 2);
    EXPECT_EQ(j["transactions"], 2);
    EXPECT_EQ(j["transaction_lines"], 4);
    // Both bookings count towards the total, the opening as well as the memorial one: 100.00 +
    // 250.00.
    EXPECT_EQ(j["total_debit"], "350.00");
    EXPECT_EQ(count("fiscal_periods"), 12);
    // The response gives the name in the file, but a company that exists already keeps the name it
    // has.
    EXPECT_EQ(db_text(db_, "SELECT name FROM companies WHERE id = 'default'") == "Test BV", false);

    // Without a mode the file's opening row is skipped; master data is not created twice,
    // and the booking the company holds already is not stored again.
    j = body_of(upload("/api/v1/xaf/import", fixture()));
    // The file's two bookings are accounted for separately: the opening one as a skipped row, the
    // memorial one as already present. Nothing is left to store, hence this status.
    EXPECT_EQ(j["status"], "already_imported");
    EXPECT_EQ(j["opening_balance_overlap_detected"], true);
    EXPECT_EQ(j["opening_balance_mode_applied"], "keep_existing");
    EXPECT_EQ(j["opening_balance_rows_skipped"], 1);
    EXPECT_EQ(j["relations"], 0);
    EXPECT_EQ(j["transactions"], 0);
    EXPECT_EQ(j["transactions_already_present"], 1);

    // Overwriting replaces the company's other opening rows of the year by the file's, and
    // keeps the file's own under its number; not while a storno of one stands.
    db_exec(db_, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                 "VALUES ('default', 99, 'BEG', 'Met de hand', 0, 2024, '2024-01-01'), "
                 "('default', 100, 'MEM', 'Storno', 3, 2024, '2024-03-01');"
                 "UPDATE transactions SET reverses_id = 99 WHERE company_id = 'default' AND id = 100;"
                 "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                 "description, amount, debit_credit) VALUES ('default', 99, 1, '1000', '2024-01-01', 'k', '5.00', "
                 "'Debit'), ('default', 99, 2, '1300', '2024-01-01', 'd', '5.00', 'Credit'), ('default', 100, 1, "
                 "'1000', '2024-03-01', 'k', '5.00', 'Credit'), ('default', 100, 2, '1300', '2024-03-01', 'd', "
                 "'5.00', 'Debit')");
    // Booking 99 is an opening row that is not in the file, and booking 100 reverses it through
    // reverses_id. Overwriting would have to remove 99 while 100 still refers to it, so the import
    // answers with a conflict that names both numbers.
    const auto held = upload("/api/v1/xaf/import?opening_balance_mode=overwrite", fixture());
    EXPECT_EQ(held.status, 409) << held.body;
    EXPECT_EQ(body_of(held)["error_params"], (json{{"id", "99"}, {"storno_id", "100"}})) << held.body;
    // The file's two bookings plus 99 and 100: the refused overwrite has removed and added
    // nothing.
    EXPECT_EQ(count("transactions"), 4);
    // With the storno gone nothing refers to booking 99 any more, and the same overwrite can go
    // through.
    db_exec(db_, "DELETE FROM transaction_lines WHERE company_id = 'default' AND transaction_id = 100;"
                 "DELETE FROM transactions WHERE company_id = 'default' AND id = 100");

    j = body_of(upload("/api/v1/xaf/import?opening_balance_mode=overwrite", fixture()));
    // The status is "imported" although no transaction was added, since removing booking 99
    // changed the books. The two counted as present are the file's opening booking 1 and its
    // memorial booking.
    EXPECT_EQ(j["status"], "imported");
    EXPECT_EQ(j["opening_balance_mode_applied"], "overwrite");
    EXPECT_EQ(j["transactions"], 0);
    EXPECT_EQ(j["transactions_already_present"], 2);
    // Booking 1 alone is left in period 0: the hand-made 99 is gone, and the file's own opening
    // kept its number instead of being deleted and stored anew under another.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(id) FROM transactions WHERE company_id = 'default' AND "
                           "fiscal_year = 2024 AND period_number = 0"),
              "1");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transaction_lines l JOIN transactions t ON t.company_id = "
                             "l.company_id AND t.id = l.transaction_id WHERE t.period_number = 0"),
              2);
    EXPECT_EQ(count("transactions"), 2);  // the file's opening and memorial booking, once each
}

// The upload fails on data in the middle of the relations, so an import that stored rows as it
// went, without undoing them, would leave some behind.
TEST_F(Xaf, FailedImportStoresNothing) {
    // K002 is a sound relation placed before the faulty K003, which lists the same bank account
    // twice. If the import wrote relation by relation without a transaction around it, the
    // fixture's own relation and K002 would remain.
    const std::string extra =
        "<customerSupplier><custSupID>K002</custSupID><custSupName>Twee</custSupName></customerSupplier>"
        "<customerSupplier><custSupID>K003</custSupID><custSupName>Drie</custSupName>"
        "<bankAccount><bankAccNr>NL01</bankAccNr></bankAccount><bankAccount><bankAccNr>NL01</bankAccNr></bankAccount>"
        "</customerSupplier>";
    const auto bad = replaced(fixture(), "</customerSupplier>\n", "</customerSupplier>\n" + extra);
    const auto r = upload("/api/v1/xaf/import?company_id=default", bad);
    // Any error status will do; what counts here is the state of the tables afterwards.
    EXPECT_GE(r.status, 400);
    EXPECT_EQ(count("relations"), 0);
    EXPECT_EQ(count("ledger_accounts"), 0);
    EXPECT_EQ(count("transactions"), 0);
    EXPECT_EQ(count("fiscal_periods"), 0);
}

// The preview reads the file with the same checks as an import but writes nothing, and a fault in
// the file comes back as a 400 with the reader's own message.
TEST_F(Xaf, PeekSummarisesWithoutStoringAndReportsReaderFaults) {
    const auto r = upload("/api/v1/xaf/peek", fixture());
    ASSERT_EQ(r.status, 200) << r.body;
    // The body is compared as raw text, which fixes the order of the keys and the absence of
    // spaces too. The two transactions include the opening booking.
    EXPECT_EQ(r.body,
              "{\"fiscal_year\":2024,\"company_name\":\"Test BV\",\"start_date\":\"2024-01-01\",\"end_date\":"
              "\"2024-12-31\",\"transactions\":2,\"ledger_accounts\":3,\"relations\":1}");
    // Counts can't be negative, so a sum of zero means that each of the four tables is empty.
    EXPECT_EQ(count("transactions") + count("ledger_accounts") + count("relations") + count("fiscal_periods"), 0);

    struct Case {
        std::string content;
        std::string error;
    };
    // Account type codes are case-sensitive, so "b" is not taken for "B". A lone byte E9 opens a
    // three-byte sequence in UTF-8 and is followed here by the closing tag, so the text is refused
    // as invalid. The last case sends a file part of zero bytes, which counts as no upload.
    const Case cases[] = {
        {replaced(fixture(), "<accTp>B</accTp>", "<accTp>b</accTp>"), "Unknown account type 'b' for account 1000"},
        {replaced(fixture(), "Test BV", "Test B\xE9"), "Failed to read XAF file: stream did not contain valid UTF-8"},
        {"", "No file uploaded"},
    };
    for (const auto& c : cases) {
        const auto bad = upload("/api/v1/xaf/peek", c.content);
        EXPECT_EQ(bad.status, 400) << c.error;
        EXPECT_EQ(body_of(bad)["error_key"], "error.import");
        EXPECT_EQ(body_of(bad)["error"], c.error);
    }
}

// The file declares an external entity pointing at a real file on disk and uses it in the company
// name. Both routes have to refuse it, and the file's text must not turn up in the response.
TEST_F(Xaf, EntityDeclarationsAreRefusedAndNothingLeaks) {
    const std::string secret_file = (server_.dir() / "secret.txt").string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file. The text is therefore on disk before the first upload.
    std::ofstream(secret_file) << "TOPSECRET";
    auto text = replaced(fixture(), "<auditfile",
                         "<!DOCTYPE auditfile [<!ENTITY x SYSTEM \"file://" + secret_file + "\">]>\n<auditfile");
    // The company name is a field the preview returns, so an entity that was expanded would be
    // visible in the response body.
    text = replaced(text, "<companyName>Test BV", "<companyName>&x;Test BV");
    for (const char* path : {"/api/v1/xaf/peek", "/api/v1/xaf/import"}) {
        const auto r = upload(path, text);
        EXPECT_EQ(r.status, 400) << path;
        EXPECT_EQ(body_of(r)["error_key"], "error.import");
        // The whole body is searched, not just one field, so an error message that quoted the
        // entity's content would be caught as well.
        EXPECT_EQ(r.body.find("TOPSECRET"), std::string::npos);
    }
    EXPECT_EQ(count("transactions") + count("relations"), 0);
}

// Two sides of the rights on import: a user without the right is refused and stores nothing, and
// an administrator may name a company that does not exist yet, which the import then creates.
TEST_F(Xaf, ImportNeedsTheRightAndOnlyAnAdministratorNamesANewCompany) {
    const auto clerk = create_user_with_session(db_, "clerk", {}, {"default"});
    const auto denied = upload("/api/v1/xaf/import", fixture(), &clerk);
    // The refusal is a 400 told apart by its error key, not a 403.
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(body_of(denied)["error_key"], "error.permission_denied");
    EXPECT_EQ(count("transactions"), 0);

    const auto created = upload("/api/v1/xaf/import?company_id=nieuw", fixture());
    ASSERT_EQ(created.status, 200) << created.body;
    // A company created by the import takes its name from the file, unlike an existing one, which
    // keeps its own.
    EXPECT_EQ(db_text(db_, "SELECT name FROM companies WHERE id = 'nieuw'"), "Test BV");
}

// A CLAIR file goes to the same preview route as XAF, with no parameter saying which format it is,
// and gives the same summary fields.
TEST_F(Xaf, ClairFilesArePreviewedThroughTheSameRoute) {
    const auto clair = clair_fixture();
    const auto r = upload("/api/v1/xaf/peek", clair);
    ASSERT_EQ(r.status, 200) << r.body;
    // The name comes back in UTF-8, where ë is the two bytes C3 AB.
    EXPECT_EQ(body_of(r)["company_name"], "Caf\xC3\xAB De Hoek");
    EXPECT_EQ(body_of(r)["transactions"], 1);

    // Account types are matched in full: "Balans" is known, the abbreviation "Bal." is refused
    // with the account it stands on.
    const auto bad = upload("/api/v1/xaf/peek", replaced(clair, "<accountType>Balans</accountType>",
                                                          "<accountType>Bal.</accountType>"));
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_of(bad)["error"], "Unknown CLAIR account type 'Bal.' for account 1000");
}

// A file whose bookings or control totals do not reconcile is refused by the preview and
// the import, naming the transaction, line or total, and the import stores nothing.
TEST_F(Xaf, FilesThatDoNotReconcileAreRefusedAndNothingIsStored) {
    const auto clair = clair_fixture();
    struct Case {
        std::string content;
        std::string error;
    };
    // Each case changes one thing. In the first, the pattern includes the amntTp line, so the
    // credit of 250.00 is hit and not the debit of the same amount. In the second, -100.00 on the
    // debit side still nets to zero with the 100.00 debit, so the sign itself must be refused, not
    // an imbalance. A totalDebit of 300.00 meets lines of 100.00 + 250.00. In the CLAIR case a
    // creditAmount of 0 counts as not filled, but 50.00 beside a debitAmount does not.
    const Case cases[] = {
        {replaced(fixture(), "<amnt>250.00</amnt>\n            <amntTp>C</amntTp>",
                  "<amnt>200.00</amnt>\n            <amntTp>C</amntTp>"),
         "The lines of transaction 42 in journal MEM do not balance: debit 250.00, credit 200.00"},
        {replaced(fixture(), "<amnt>100.00</amnt>\n            <amntTp>C</amntTp>",
                  "<amnt>-100.00</amnt>\n            <amntTp>D</amntTp>"),
         "Negative amount '-100.00' on line 2 of transaction 1 in journal BEG: the side is given by amntTp"},
        {replaced(fixture(), "<linesCount>4</linesCount>", "<linesCount>5</linesCount>"),
         "linesCount 5 does not match the 4 transaction lines of the file"},
        {replaced(fixture(), "<totalDebit>350.00</totalDebit>", "<totalDebit>300.00</totalDebit>"),
         "totalDebit 300.00 does not match the debit lines, which add up to 350.00"},
        {replaced(clair, "<creditAmount>0</creditAmount>", "<creditAmount>50.00</creditAmount>"),
         "Line 1 of transaction 7 in journal J1 has both a debitAmount (50.00) and a creditAmount (50.00)"},
        {replaced(clair, "<numberEntries>2</numberEntries>", "<numberEntries>twee</numberEntries>"),
         "Invalid numberEntries 'twee': invalid digit found in string"},
        {replaced(other_fixture(), "<accID>0500</accID><amnt>1500.00</amnt>", "<accID>0500</accID><amnt>1400.00</amnt>"),
         "The lines of openingBalance do not balance: debit 1500.00, credit 1400.00"},
        {replaced(other_fixture(), "<totalCredit>280.00</totalCredit>", "<totalCredit>281.00</totalCredit>"),
         "totalCredit 281.00 does not match the credit lines, which add up to 280.00"},
        {replaced(fixture(), "<invRef>F-1</invRef>",
                  "<invRef>F-1</invRef><currency><curCode>XYZ</curCode><curAmnt>1</curAmnt></currency>"),
         "Unknown currency code 'XYZ' on line 1 of transaction 42 in journal MEM"},
        {replaced(fixture(), "xmlns=\"http://www.auditfiles.nl/XAF/3.2\"", "xmlns=\"http://www.auditfiles.nl/XAF/3.1\""),
         "Not a valid XAF 3.2 file: missing namespace declaration 'http://www.auditfiles.nl/XAF/3.2'"},
    };
    // Both routes must give the same status, key and full text for a case, so a user who previews
    // a file sees the very refusal the import would give. Since the cases run against one
    // database, a row stored by any of them would show in the sum after the loops.
    for (const auto& c : cases) {
        for (const char* path : {"/api/v1/xaf/peek", "/api/v1/xaf/import?company_id=default"}) {
            const auto r = upload(path, c.content);
            EXPECT_EQ(r.status, 400) << path << " " << c.error;
            EXPECT_EQ(body_of(r)["error_key"], "error.import");
            EXPECT_EQ(body_of(r)["error"], c.error) << path;
        }
    }
    EXPECT_EQ(count("transactions") + count("relations") + count("ledger_accounts") + count("fiscal_periods"), 0);
}

// XAF and CLAIR files of about 24 MB nested millions deep are refused at the 257th level.
TEST_F(Xaf, DeeplyNestedFilesAreRefusedAtTheNestingLimit) {
    std::string chain;
    // Seven bytes a level, three for the opening tag and four for the closing one: 3,400,000
    // levels take 23,800,000 bytes. That stays below the 26 MiB upload that
    // OversizedUploadIsRefusedUnread expects to be turned away, so here the parser gets to see the
    // file.
    chain.reserve(3'400'000 * 7);
    for (int i = 0; i < 3'400'000; ++i) chain += "<d>";
    for (int i = 0; i < 3'400'000; ++i) chain += "</d>";
    const auto clair = clair_fixture();
    struct Case {
        std::string content;
        std::string error_start;
    };
    // The chain sits early in each document, before the header or the journal. It is deep enough
    // that a reader recursing once per level would exhaust its stack, so the limit has to stop the
    // parse on the way down. The tags are properly closed, which leaves the depth as the reason
    // for refusal.
    const Case cases[] = {
        {replaced(fixture(), "<header>", chain + "<header>"),
         "XAF parse error: elements nested deeper than 256 levels"},
        {replaced(clair, "<journal>", chain + "<journal>"),
         "CLAIR parse error: elements nested deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        for (const char* path : {"/api/v1/xaf/peek", "/api/v1/xaf/import?company_id=default"}) {
            const auto r = upload(path, c.content);
            EXPECT_EQ(r.status, 400) << path;
            EXPECT_EQ(body_of(r)["error_key"], "error.import");
            // The beginning of the message alone is compared, which leaves room for text after it.
            // The body printed on failure is cut to 200 characters.
            EXPECT_TRUE(body_of(r)["error"].get<std::string>().starts_with(c.error_start)) << r.body.substr(0, 200);
        }
    }
    EXPECT_EQ(count("transactions") + count("relations") + count("fiscal_periods"), 0);
}

// Above the ordinary upload size only a caller who may import is heard out (up to 256 MiB).
TEST_F(Xaf, OversizedUploadIsRefusedUnread) {
    const auto clerk = create_user_with_session(db_, "clerk", {}, {"default"});
    // 26 MiB of plain x is no audit file in any format. A 413 rather than the 400 of a parse error
    // shows that the size and the caller's rights decided the answer, not the content.
    const auto r = upload("/api/v1/xaf/import", std::string(26 * 1024 * 1024, 'x'), &clerk);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(count("fiscal_periods"), 0);
}

// The export has to collect rows across pages of the store; one that stopped after the first page
// would give fewer than the 1201 accounts and bookings counted here. This holds as long as a page
// is smaller than 1201 rows.
TEST_F(Xaf, ExportReadsEveryPageOfTheStore) {
    // The recursive queries count from 1 to 1201, giving as many accounts and bookings. Account
    // ids are padded with zeros to five digits so that text order equals number order. Each
    // booking has a single debit line on account 00001 and does not balance, and the export is
    // still expected to write it.
    db_exec(db_,
            "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEM', 'M', "
            "'Memorial');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
            "SELECT 'default', printf('%05d', i), 'A', 'Balance' FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1201) "
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "SELECT 'default', i, 'MEM', 'T', 1, 2024, '2024-01-02' FROM n;"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit) SELECT 'default', id, 1, '00001', '2024-01-02', 'L', '1.00', 'Debit' "
            "FROM transactions WHERE company_id = 'default'");
    const auto r = export_file("?year=2024");
    ASSERT_EQ(r.status, 200);
    // Counts a piece of text in the body, moving on one character after each match. The needles
    // include the closing bracket, so <transaction> does not also match the enclosing
    // <transactions>.
    const auto occurrences = [&](const std::string& needle) {
        std::size_t n = 0;
        for (auto at = r.body.find(needle); at != std::string::npos; at = r.body.find(needle, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(occurrences("<ledgerAccount>"), 1201U);
    EXPECT_EQ(occurrences("<transaction>"), 1201U);
    EXPECT_NE(r.body.find("<linesCount>1201</linesCount>"), std::string::npos);
    // Both numbers are padded to nine characters, so 1201 has five spaces before it and 1 has
    // eight.
    EXPECT_LT(r.body.find("<nr>     1201</nr>"), r.body.find("<nr>        1</nr>"));  // newest number first
}

// Relation data the relation routes accept goes out fitted to the schema, while the stored
// relation keeps its full text.
TEST_F(Xaf, ExportFitsRelationDataToTheSchema) {
    db_exec(db_,
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('default', '1300', 'Debiteuren', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss');"
            "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'VK', 'Verkoop', "
            "'Sales');");
    // Four spellings of a country as users enter them. A lower-case code and two country names
    // become NL; a name that can't be recognised leads to the element being left out, because an
    // invented code would not pass the schema.
    const struct {
        std::string id;
        std::string country;
        std::string expected_country;  // "" when the element is left out
    } relations[] = {{"R1", "nl", "NL"}, {"R2", "Nederland", "NL"}, {"R3", "Netherlands", "NL"}, {"R4", "Mordor", ""}};
    for (const auto& rel : relations) {
        // Each text is longer than what the file may carry: a name of 62 characters goes out as
        // 50, a contact of 55 as 50, a telephone number of 34 as 30, a tax number of 37 as 30 and
        // a postal code of 17 as 10.
        const json body = {{"company_id", "default"},
                           {"id", rel.id},
                           {"name", std::string(62, 'N')},
                           {"contact", std::string(55, 'C')},
                           {"telephone", std::string(34, '0')},
                           {"tax_registration_country", rel.country},
                           {"tax_ident", "NL" + std::string(35, '9')},
                           {"street_address",
                            {{"street", "Laan 1"}, {"city", "Delft"}, {"postal_code", std::string(17, 'P')}, {"country", rel.country}}},
                           {"bank_accounts", json::array()}};
        // These relations go in through the API and not by SQL, which proves that the route
        // accepts such values and the export has to deal with them.
        const auto created = server_.client().post("/api/v1/relations", body.dump(), session_headers(admin_));
        ASSERT_EQ(created.status, 200) << created.body;
    }
    // The second line refers to a relation GONE that does not exist, and the booking stands in
    // period 0 of a sales journal. The export must produce a file that passes the schema in spite
    // of both.
    db_exec(db_,
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "VALUES ('default', 1, 'VK', 'Factuur', 0, 2024, '2024-01-02');"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit, relation_id) VALUES "
            "('default', 1, 1, '1300', '2024-01-02', 'd', '10.00', 'Debit', 'R4'),"
            "('default', 1, 2, '8000', '2024-01-02', 'c', '10.00', 'Credit', 'GONE')");

    const auto r = export_file("?year=2024");  // validated against the schema
    ASSERT_EQ(r.status, 200) << r.body;
    // The tax number keeps its prefix: NL and the first 28 nines make up the 30 characters.
    for (const std::string& want : {"<custSupName>" + std::string(50, 'N') + "</custSupName>",
                                    "<contact>" + std::string(50, 'C') + "</contact>",
                                    "<telephone>" + std::string(30, '0') + "</telephone>",
                                    "<taxRegIdent>NL" + std::string(28, '9') + "</taxRegIdent>",
                                    "<postalCode>" + std::string(10, 'P') + "</postalCode>"}) {
        EXPECT_NE(r.body.find(want), std::string::npos) << want;
    }
    for (const auto& rel : relations) {
        const auto at = r.body.find("<custSupID>" + rel.id + "</custSupID>");
        ASSERT_NE(at, std::string::npos) << rel.id;
        // Cuts out the one relation, from its id to its closing tag, so that a country of the next
        // relation can't satisfy or spoil the checks.
        const auto block = r.body.substr(at, r.body.find("</customerSupplier>", at) - at);
        if (rel.expected_country.empty()) {
            // Searching without the first letter covers both <country> and
            // <taxRegistrationCountry>, whose C differs in case.
            EXPECT_EQ(block.find("ountry"), std::string::npos) << block;
        } else {
            EXPECT_NE(block.find("<taxRegistrationCountry>" + rel.expected_country + "</taxRegistrationCountry>"),
                      std::string::npos) << block;
            EXPECT_NE(block.find("<country>" + rel.expected_country + "</country>"), std::string::npos) << block;
        }
    }
    // The cut is made in the file alone; the stored name still has its 62 characters.
    EXPECT_EQ(db_text(db_, "SELECT name FROM relations WHERE id = 'R1'"), std::string(62, 'N'));

    // A currency outside the code list cannot be named: the export says so instead of
    // handing out a file the schema refuses.
    db_exec(db_, "INSERT INTO settings (company_id, key, value) VALUES ('default', 'default_currency', 'Euro') "
                 "ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value");
    // The setting now holds the word Euro where a three-letter code is needed. The helper skips
    // the schema check because the status is not 200, and the message has to quote the value so
    // that the user can find the setting.
    const auto refused = export_file("?year=2024");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(body_of(refused)["error_key"], "error.export");
    EXPECT_NE(body_of(refused)["error"].get<std::string>().find("Euro"), std::string::npos) << refused.body;
}

// A file of another package imports whole: its opening balance as period 0 of its year in
// an opening journal, through the same road as its bookings, so the trial balance is the
// opening balance plus the transactions; house numbers, VAT rates and the file's own
// transaction numbers are kept. A Latin-1 file imports with its accents.
TEST_F(Xaf, FilesOfOtherPackagesImportWithTheirOpeningBalance) {
    const auto r = upload("/api/v1/xaf/import", other_fixture());
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = body_of(r);
    // The control total of the file covers its own bookings alone, 280.00, while the counts here
    // include the opening: its balance adds one booking, with lines on 1000, 0100 and 0500.
    EXPECT_EQ(j["ledger_accounts"], 9);
    EXPECT_EQ(j["vat_codes"], 3);
    EXPECT_EQ(j["journals"], 7);  // six of the file and the opening journal
    EXPECT_EQ(j["transactions"], 4);
    EXPECT_EQ(j["transaction_lines"], 11);

    // The balances are read from the report rather than from the tables, so the opening in period
    // 0 has to be added up together with the bookings of the year.
    const auto tb = body_of(server_.client().get("/api/v1/reports/trial-balance?fiscal_year=2025&date=2025-12-31",
                                                 session_headers(admin_)));
    // Credit balances are negative. Account 1800 shows the VAT netted: 121.00 on 1300 against
    // 100.00 on 8000 leaves 21.00 credit, 109.00 on 1600 against 100.00 on 4000 leaves 9.00 debit,
    // together -12.00. Account 1000 drops from 1000.00 to 950.00, the 50.00 being on 1900.
    std::string balances;
    for (const auto& line : tb["lines"]) {
        balances += line["account_id"].get<std::string>() + ":" + line["balance"].get<std::string>() + " ";
    }
    // Opening 1000 +1000, 0100 +500, 0500 -1500; then sale, memorial and purchase.
    EXPECT_EQ(balances,
              "0100:500.00 0500:-1500.00 1000:950.00 1300:121.00 1600:-109.00 1800:-12.00 1900:50.00 "
              "4000:100.00 8000:-100.00 ");
    EXPECT_EQ(tb["total_debit"], tb["total_credit"]);

    // There is one booking in period 0, dated the first day of the year and placed in a journal
    // BEGIN of type Opening that the import adds.
    EXPECT_EQ(db_text(db_, "SELECT t.journal_id || ':' || j.journal_type || ':' || t.period_number || ':' || "
                           "t.fiscal_year || ':' || t.date || ':' || t.description FROM transactions t JOIN journals "
                           "j ON j.company_id = t.company_id AND j.id = t.journal_id WHERE t.period_number = 0"),
              "BEGIN:Opening:0:2025:2025-01-01:Beginbalans 2025");
    // Four of the file's six journals end up as Memorial; the purchase and sales journals keep a
    // type of their own.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(x, '|') FROM (SELECT id || ':' || journal_type AS x FROM journals "
                           "WHERE company_id = 'default' ORDER BY id)"),
              "BEGIN:Opening|G1:Memorial|IK:Purchase|T1:Memorial|VK:Sales|Y1:Memorial|Z1:Memorial");
    EXPECT_EQ(db_text(db_, "SELECT account_type FROM ledger_accounts WHERE id = '1900'"), "Balance");
    // Rates are compared as stored text, so 9.00 keeps its decimals and the 0 of code 3 has none.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(x, '|') FROM (SELECT id || ':' || rate AS x FROM vat_codes WHERE "
                           "company_id = 'default' ORDER BY id)"),
              "1:9.00|2:21.00|3:0");
    // House number and addition are joined to the street in one field, and the postal address is
    // kept apart from the street address.
    EXPECT_EQ(db_text(db_, "SELECT street_address_street || '/' || postal_address_street FROM relations WHERE id = "
                           "'D100'"),
              "Grote Markt 7 bis/Postbus 55");
    // The file's number is the reference of a line that gives none; our own number stays.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(x, '|') FROM (SELECT l.line_nr || ':' || l.doc_ref AS x FROM "
                           "transaction_lines l JOIN transactions t ON t.company_id = l.company_id AND t.id = "
                           "l.transaction_id WHERE t.journal_id = 'VK' ORDER BY l.line_nr)"),
              "1:V2025-0001|2:2025-0001|3:V2025-0001");
    // Each booking keeps the file's number as its source reference, also where every line
    // gives a reference of its own; the opening balance has none.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(x, '|') FROM (SELECT journal_id || ':' || coalesce(source_ref, '-') "
                           "AS x FROM transactions ORDER BY id)"),
              "BEGIN:-|VK:2025-0001|G1:G-1|IK:I-7");
    // The reference must also reach the API's list. value() falls back to "-" when the key is
    // absent, which covers a booking without a reference, such as the opening.
    const auto listed = body_of(server_.client().get("/api/v1/transactions/?company_id=default", session_headers(admin_)));
    std::vector<std::string> refs;
    for (const auto& t : listed["items"]) refs.push_back(t.value("source_ref", "-"));
    EXPECT_NE(std::find(refs.begin(), refs.end(), "2025-0001"), refs.end()) << listed.dump();

    // Again without a mode: the opening balance is there already and is kept.
    j = body_of(upload("/api/v1/xaf/import", other_fixture()));
    EXPECT_EQ(j["opening_balance_overlap_detected"], true);
    EXPECT_EQ(j["opening_balance_rows_skipped"], 1);
    // The second upload has not added an opening balance next to the first one.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE period_number = 0"), 1);

    // The import goes to a new company, so its name is taken from the file and shows how the
    // Latin-1 bytes were converted.
    const auto latin = upload("/api/v1/xaf/import?company_id=cafe", other_fixture("latin1.xaf"));
    ASSERT_EQ(latin.status, 200) << latin.body;
    EXPECT_EQ(db_text(db_, "SELECT name FROM companies WHERE id = 'cafe'"), "Caf\xC3\xA9 Ren\xC3\xA9");
    // The last letter e is written as an escape because a hexadecimal escape in C++ takes in all
    // hex digits that follow: A9 directly followed by the letter e would be read as one number.
    EXPECT_EQ(db_text(db_, "SELECT name FROM relations WHERE company_id = 'cafe'"),
              "Brasserie Cr\xC3\xA8me Br\xC3\xBBl\xC3\xA9\x65");
}

// Bookings in dollars and yen go out with each line's own amount in its currency element
// beside the euro amount, in a file the schema accepts, and come back from it whole: in
// their currency, with the same foreign and base amounts, the rate they imply and the same
// trial balance. A yen amount finer than the yen is refused, naming its line.
TEST_F(Xaf, ForeignBookingsKeepTheirCurrencyThroughTheAuditFile) {
    // The base amounts follow from amount times rate, rounded to cents: 1932.12 x 0.91 gives
    // 1758.23 and 21001 x 0.0062 gives 130.21. The yen booking balances in both currencies: 100000
    // + 21001 = 121001, and 620.00 + 130.21 = 750.21. The euro booking has neither rate nor base
    // amounts.
    db_exec(db_,
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('default', '1300', 'Debiteuren', 'Balance'), ('default', '1600', 'Crediteuren', 'Balance'),"
            "('default', '1630', 'Te vorderen btw', 'Balance'), ('default', '4000', 'Inkoop', 'ProfitLoss'),"
            "('default', '8000', 'Omzet', 'ProfitLoss');"
            "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEM', 'Memoriaal', "
            "'Memorial');"
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
            "currency, exchange_rate) VALUES ('default', 1, 'MEM', 'Dollars', 3, 2024, '2024-03-05', 'USD', '0.91'),"
            "('default', 2, 'MEM', 'Yen', 4, 2024, '2024-04-02', 'JPY', '0.0062'),"
            "('default', 3, 'MEM', 'Euro', 4, 2024, '2024-04-03', 'EUR', NULL);"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit, base_amount) VALUES "
            "('default', 1, 1, '1300', '2024-03-05', 'd', '1932.12', 'Debit', '1758.23'),"
            "('default', 1, 2, '8000', '2024-03-05', 'c', '1932.12', 'Credit', '1758.23'),"
            "('default', 2, 1, '4000', '2024-04-02', 'd', '100000', 'Debit', '620.00'),"
            "('default', 2, 2, '1630', '2024-04-02', 'd', '21001', 'Debit', '130.21'),"
            "('default', 2, 3, '1600', '2024-04-02', 'c', '121001', 'Credit', '750.21'),"
            "('default', 3, 1, '4000', '2024-04-03', 'd', '10.00', 'Debit', NULL),"
            "('default', 3, 2, '1600', '2024-04-03', 'c', '10.00', 'Credit', NULL)");

    const auto r = export_file("?year=2024");  // validated against the schema
    ASSERT_EQ(r.status, 200) << r.body;
    // The text is matched with its indentation, up to the closing tag of the line, so it also
    // fixes the currency element's place as the last one in the line.
    EXPECT_NE(r.body.find("<amnt>1758.23</amnt>\n            <amntTp>D</amntTp>\n            <currency>\n"
                          "              <curCode>USD</curCode>\n              <curAmnt>1932.12</curAmnt>\n"
                          "            </currency>\n          </trLine>"),
              std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find("<curCode>JPY</curCode>\n              <curAmnt>121001</curAmnt>"), std::string::npos);
    std::size_t elements = 0;
    for (auto at = r.body.find("<currency>"); at != std::string::npos; at = r.body.find("<currency>", at + 1)) {
        ++elements;
    }
    // Two lines of the dollar booking and three of the yen booking.
    EXPECT_EQ(elements, 5U);  // none on the euro booking's lines

    TestServer fresh;
    const auto fresh_admin = create_user_with_session(fresh.db_file(), "boss");
    // The fixture's upload() talks to server_, so imports into the second server need this helper
    // with that server's own session.
    const auto import_into = [&](const std::string& query, const std::string& file) {
        return fresh.client().request("POST", "/api/v1/xaf/import" + query, multipart(file),
                                      session_headers(fresh_admin), "multipart/form-data; boundary=XyZb");
    };
    const auto imported = import_into("", r.body);
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(body_of(imported)["transactions"], 3);

    // One query for both databases, ordered by description and line so that transaction numbers
    // play no part. Missing rates and base amounts appear as "-", because joining text with NULL
    // in SQL gives NULL and group_concat would silently drop that line.
    const std::string lines =
        "SELECT group_concat(x, '|') FROM (SELECT t.description || ':' || t.currency || ':' || "
        "coalesce(t.exchange_rate, '-') || ':' || l.line_nr || ':' || l.account_id || ':' || l.amount || ':' || "
        "coalesce(l.base_amount, '-') || ':' || l.debit_credit AS x FROM transactions t JOIN transaction_lines l ON "
        "l.company_id = t.company_id AND l.transaction_id = t.id WHERE t.company_id = 'default' "
        "ORDER BY t.description, l.line_nr)";
    // The rate is worked back from the amounts in the file. 1758.23 / 1932.12 is slightly more
    // than 0.91 because the base amount was rounded to cents, yet the stored rate has to be 0.91
    // again.
    EXPECT_EQ(db_text(fresh.db_file(), lines),
              "Dollars:USD:0.91:1:1300:1932.12:1758.23:Debit|Dollars:USD:0.91:2:8000:1932.12:1758.23:Credit|"
              "Euro:EUR:-:1:4000:10.00:-:Debit|Euro:EUR:-:2:1600:10.00:-:Credit|"
              "Yen:JPY:0.0062:1:4000:100000:620.00:Debit|Yen:JPY:0.0062:2:1630:21001:130.21:Debit|"
              "Yen:JPY:0.0062:3:1600:121001:750.21:Credit");
    // The literal above guards against both databases being wrong in the same way; this line ties
    // the copy to the source.
    EXPECT_EQ(db_text(fresh.db_file(), lines), db_text(db_, lines));

    // Takes server and user together, since a session is valid for the server whose database holds
    // it. The total is dumped as JSON, which is why it appears in quotes in the expected text.
    const auto balances = [](const TestServer& server, const TestUser& user) {
        const auto tb = body_of(server.client().get("/api/v1/reports/trial-balance?fiscal_year=2024&date=2024-12-31",
                                                    session_headers(user)));
        std::string out;
        for (const auto& line : tb["lines"]) {
            out += line["account_id"].get<std::string>() + ":" + line["balance"].get<std::string>() + " ";
        }
        return out + tb["total_debit"].dump();
    };
    const std::string original = balances(server_, admin_);
    // Foreign bookings count at their euro amounts: 4000 is 620.00 of the yen booking plus 10.00,
    // and 1600 is -750.21 less 10.00. The debit total is 1758.23 + 130.21 + 630.00 = 2518.44.
    EXPECT_EQ(original, "1300:1758.23 1600:-760.21 1630:130.21 4000:630.00 8000:-1758.23 \"2518.44\"");
    EXPECT_EQ(balances(fresh, fresh_admin), original);

    // 21001.5 yen: the file's currency element cannot be booked in yen.
    const auto finer = replaced(replaced(r.body, "<curAmnt>21001</curAmnt>", "<curAmnt>21001.5</curAmnt>"),
                                "<curAmnt>121001</curAmnt>", "<curAmnt>121001.5</curAmnt>");
    const auto refused = import_into("?company_id=yen", finer);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error"],
              "The amount 21001.5 JPY (curAmnt) on line 2 of transaction 2 in journal MEM has more decimals than JPY "
              "has (0)");
    // The two bookings without such an amount are not stored either.
    EXPECT_EQ(db_scalar(fresh.db_file(), "SELECT COUNT(*) FROM transactions WHERE company_id = 'yen'"), 0);
}

namespace {

// A wholesaler's opening of 2026 as a Dutch package writes it: bank 25,000.00, capital
// 30,900.00, VAT 672.00 on 15690, eight sales invoices (debtors 12,259.00, two of them the
// USD invoices F25-107 and F25-108 at 0.90 in euros: the schema gives a sub-ledger line no
// currency) and four purchase invoices (creditors 5,687.00), each a sub-ledger line of its
// account's obLine (tests/fixtures/audit/wholesaler_opening_2026.xaf).
std::string wholesaler_fixture() { return audit_fixture("wholesaler_opening_2026.xaf"); }

// The wholesaler's opening as booked, line by line: the bank, the eight sales invoices in
// place of the debtors' obLine, capital, VAT, the four purchase invoices in place of the
// creditors' obLine.
constexpr const char* kWholesalerOpening =
    "11000 Debit 25000.00 - -|13000 Debit 1210.00 D001 F25-101|13000 Debit 2420.00 D002 F25-102|"
    "13000 Debit 605.00 D001 F25-103|13000 Debit 1815.00 D003 F25-104|13000 Debit 3025.00 D004 F25-105|"
    "13000 Debit 484.00 D002 F25-106|13000 Debit 1800.00 US01 F25-107|13000 Debit 900.00 US01 F25-108|"
    "05000 Credit 30900.00 - -|15690 Credit 672.00 - -|16000 Credit 1452.00 C001 I-7781|"
    "16000 Credit 2178.00 C002 I-7790|16000 Credit 968.00 C003 SI-2025-311|16000 Credit 1089.00 C001 I-7802";

// An opening booking as two strings, so that two companies, or a company and a constant, can be
// compared in one step. Both stay empty when opening_of() does not find exactly one booking.
struct Opening {
    std::string lines;  // "account side amount relation invoice" per line, in order, joined by |
    std::string place;  // "journal date description"
};

// A company's opening booking of 2026, read through the API.
Opening opening_of(const TestServer& server, const TestUser& user, const std::string& company) {
    const auto listed = body_of(server.client().get(
        "/api/v1/transactions/?company_id=" + company + "&fiscal_year=2026&period_number=0", session_headers(user)));
    Opening out;
    // Exactly one booking of period 0 is expected. ADD_FAILURE records the fault and lets the
    // function return; the ASSERT macros can't be used here, because they need a function that
    // returns nothing. The caller's comparison then fails on the empty text as well.
    if (!listed.contains("items") || listed["items"].size() != 1) {
        ADD_FAILURE() << company << ": " << listed.dump();
        return out;
    }
    const auto& t = listed["items"][0];
    out.place = t["journal_id"].get<std::string>() + " " + t["date"].get<std::string>() + " " +
                t["description"].get<std::string>();
    // A null from the API, such as the relation of the bank line, becomes "-". The key itself has
    // to be present, because a lookup on a const json does not add a missing one.
    const auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string("-"); };
    for (const auto& l : t["lines"]) {
        if (!out.lines.empty()) out.lines += "|";
        out.lines += text(l["account_id"]) + " " + text(l["debit_credit"]) + " " + text(l["amount"]) + " " +
                     text(l["relation_id"]) + " " + text(l["invoice_ref"]);
    }
    return out;
}

}  // namespace

// The opening's sub-ledger lines are booked per relation and invoice on the account of the
// obLine they break down, read back through the API; the debtors and creditors reports see
// them.
TEST_F(Xaf, AnOpeningsSubledgerLinesAreBookedPerRelationAndInvoice) {
    const auto r = upload("/api/v1/xaf/import?company_id=overname", wholesaler_fixture());
    ASSERT_EQ(r.status, 200) << r.body;
    const auto j = body_of(r);
    EXPECT_EQ(j["status"], "imported");
    EXPECT_EQ(j["relations"], 8);
    EXPECT_EQ(j["transactions"], 1);
    // Fifteen lines: bank, eight sales invoices, capital, VAT and four purchase invoices. The
    // obLines of debtors and creditors are not booked besides their invoices, or those amounts
    // would count twice.
    EXPECT_EQ(j["transaction_lines"], 15);

    const auto opening = opening_of(server_, admin_, "overname");
    EXPECT_EQ(opening.lines, kWholesalerOpening);
    EXPECT_EQ(opening.place, "BEGIN 2026-01-01 Beginbalans 2026");
    // The reports find the invoices because each line carries its relation and invoice reference.
    // The totals are the sums of the eight and the four invoices, both given as positive amounts.
    for (const auto& [report, total] : {std::pair{"debtors", "12259.00"}, std::pair{"creditors", "5687.00"}}) {
        const auto owed = body_of(server_.client().get(
            std::string("/api/v1/reports/") + report + "?company_id=overname&fiscal_year=2026", session_headers(admin_)));
        EXPECT_EQ(owed["total_open"], total) << owed.dump();
    }

    // The same file again adds nothing: the opening, invoice lines and all, is the one held.
    const auto again = body_of(upload("/api/v1/xaf/import?company_id=overname", wholesaler_fixture()));
    EXPECT_EQ(again["status"], "already_imported") << again.dump();
    EXPECT_EQ(again["transactions"], 0);
    EXPECT_EQ(opening_of(server_, admin_, "overname").lines, kWholesalerOpening);
}

// A sub-ledger line that names no obLine, a relation neither the file nor the books hold,
// or sub-ledger lines beyond their obLine are refused naming the line, and nothing of the
// file is stored.
TEST_F(Xaf, AnOpeningsSubledgerLineThatCannotBePlacedIsRefusedNamingIt) {
    const std::string file = wholesaler_fixture();
    // Each case imports into a company id of its own, so anything left behind can be traced to the
    // case that stored it.
    const struct {
        std::string company;
        std::string content;
        std::string error;
    } cases[] = {
        {"no_obline",
         replaced(file, "<nr>3</nr>\n            <obLineNr>2</obLineNr>", "<nr>3</nr>\n            <obLineNr>9</obLineNr>"),
         "obSbLine 3 of obSubledger CU names obLine '9', which the openingBalance does not hold"},
        {"unknown_relation", replaced(file, "<custSupID>C003</custSupID>\n            <invRef>", "<custSupID>C999</custSupID>\n            <invRef>"),
         "obSbLine 3 of obSubledger SU names the relation 'C999', which neither the file nor the books hold; nothing "
         "is imported"},
        // The debtors' obLine 12,000.00 (the bank 25,259.00), its invoices 12,259.00.
        {"beyond",
         replaced(replaced(file, "<amnt>12259.00</amnt>", "<amnt>12000.00</amnt>"), "<amnt>25000.00</amnt>",
                  "<amnt>25259.00</amnt>"),
         "obSbLine 8 of obSubledger CU takes the sub-ledger lines of obLine 2 (account 13000) beyond it: they hold "
         "12259.00 on its debit side, the obLine 12000.00"},
    };
    for (const auto& c : cases) {
        const auto r = upload("/api/v1/xaf/import?company_id=" + c.company, c.content);
        EXPECT_EQ(r.status, 400) << c.company << ": " << r.body;
        EXPECT_EQ(body_of(r)["error_key"], "error.import") << c.company;
        EXPECT_EQ(body_of(r)["error"], c.error) << c.company;
        // The company itself is checked too: a refused file must not leave behind the company it
        // would have created. That table is keyed by id, the others by company_id.
        for (const char* table : {"companies", "relations", "ledger_accounts", "journals", "transactions",
                                  "transaction_lines", "fiscal_periods"}) {
            const std::string column = std::string(table) == "companies" ? "id" : "company_id";
            EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + column + " = '" +
                                         c.company + "'"),
                      0)
                << c.company << " " << table;
        }
    }
}

// The opening's invoice lines go out as sub-ledger lines of the obLine that carries their
// account's whole opening amount, in a file the schema accepts, and another company that
// imports the file holds the same opening lines.
TEST_F(Xaf, AnOpeningsInvoicesGoOutAsSubledgerLinesAndComeBackTheSame) {
    // The import provides the books to export, so the test stops here if it fails.
    ASSERT_EQ(upload("/api/v1/xaf/import?company_id=overname", wholesaler_fixture()).status, 200);
    const auto r = export_file("?company_id=overname&year=2026");  // validated against the schema
    ASSERT_EQ(r.status, 200) << r.body;
    std::string flat = r.body;
    // Removes the indentation and the padding of numbers so that whole runs of elements can be
    // compared. It also takes the spaces out of the texts, hence "FactuurF25-101" below.
    std::erase_if(flat, [](char ch) { return ch == ' ' || ch == '\n'; });
    // The fifteen booked lines are folded back into five obLines, with 12,259.00 in one sum for
    // the debtors and the invoices listed below it. The transactions section counts no lines,
    // since the opening is the company's one booking.
    for (const char* want :
         {"<linesCount>5</linesCount><totalDebit>37259.00</totalDebit><totalCredit>37259.00</totalCredit>",
          "<obLine><nr>2</nr><accID>13000</accID><amnt>12259.00</amnt><amntTp>D</amntTp></obLine>",
          "<obSubledger><sbType>CU</sbType><linesCount>8</linesCount><totalDebit>12259.00</totalDebit>",
          "<obSubledger><sbType>SU</sbType><linesCount>4</linesCount><totalDebit>0</totalDebit><totalCredit>5687.00",
          "<obSbLine><nr>1</nr><obLineNr>2</obLineNr><desc>FactuurF25-101</desc><amnt>1210.00</amnt><amntTp>D</"
          "amntTp><docRef>F25-101</docRef><custSupID>D001</custSupID><invRef>F25-101</invRef></obSbLine>",
          "<transactions><linesCount>0</linesCount>"}) {
        EXPECT_NE(flat.find(want), std::string::npos) << want << "\n" << r.body;
    }
    EXPECT_EQ(flat.find("<transaction>"), std::string::npos);  // the opening goes out once

    // The unstripped file goes into a second company on the same server, which ends up with the
    // same lines in the same order, and the same journal, date and description.
    const auto back = upload("/api/v1/xaf/import?company_id=kopie", r.body);
    ASSERT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(body_of(back)["transactions"], 1);
    const auto copied = opening_of(server_, admin_, "kopie");
    EXPECT_EQ(copied.lines, kWholesalerOpening);
    EXPECT_EQ(copied.place, opening_of(server_, admin_, "overname").place);
}

// An opening whose invoice is held in dollars cannot go out as sub-ledger lines, which
// carry no currency: it stays a transaction of period 0 whose lines carry their dollars,
// and comes back in its currency with the same foreign and base amounts.
TEST_F(Xaf, AnOpeningInAnotherCurrencyStaysATransactionWithItsCurrency) {
    // One opening booking with a dollar invoice of 2000.00 at 0.9, which is 1800.00 in euros,
    // against capital. The relation and the invoice reference would make it fit for a sub-ledger
    // line if it weren't for the currency.
    db_exec(db_,
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('default', '05000', 'Kapitaal', 'Balance'), ('default', '13000', 'Debiteuren', 'Balance');"
            "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'BEGIN', 'Beginbalans', "
            "'Opening');"
            "INSERT INTO relations (company_id, id, name) VALUES ('default', 'US01', 'Harbor Tools Inc');"
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
            "currency, exchange_rate) VALUES ('default', 1, 'BEGIN', 'Beginbalans 2026', 0, 2026, '2026-01-01', 'USD', "
            "'0.9');"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit, base_amount, relation_id, invoice_ref) VALUES "
            "('default', 1, 1, '13000', '2026-01-01', 'F25-107', '2000.00', 'Debit', '1800.00', 'US01', 'F25-107'),"
            "('default', 1, 2, '05000', '2026-01-01', 'Kapitaal', '2000.00', 'Credit', '1800.00', NULL, NULL)");
    const auto r = export_file("?year=2026");  // validated against the schema
    ASSERT_EQ(r.status, 200) << r.body;
    // The opening may go out in one form alone. An openingBalance element beside the transaction
    // would bring the amounts in twice on import.
    EXPECT_EQ(r.body.find("<openingBalance>"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("<curCode>USD</curCode>\n              <curAmnt>2000.00</curAmnt>"), std::string::npos);

    const auto back = upload("/api/v1/xaf/import?company_id=kopie", r.body);
    ASSERT_EQ(back.status, 200) << back.body;
    // Rate and base amount are joined without a fallback on purpose of the check: a NULL in either
    // makes the whole line NULL, group_concat leaves it out, and the comparison fails.
    const auto lines = [&](const std::string& company) {
        return db_text(db_, "SELECT group_concat(x, '|') FROM (SELECT t.period_number || ':' || t.currency || ':' || "
                            "t.exchange_rate || ':' || l.account_id || ':' || l.amount || ':' || l.base_amount || ':' "
                            "|| coalesce(l.relation_id, '-') || ':' || coalesce(l.invoice_ref, '-') AS x FROM "
                            "transactions t JOIN transaction_lines l ON l.company_id = t.company_id AND "
                            "l.transaction_id = t.id WHERE t.company_id = '" + company + "' ORDER BY l.line_nr)");
    };
    // The expected text includes the period, so it also shows that the booking is still in period
    // 0, and the copy must match it with the rate recovered as 1800.00 / 2000.00 = 0.9.
    EXPECT_EQ(lines("default"), "0:USD:0.9:13000:2000.00:1800.00:US01:F25-107|0:USD:0.9:05000:2000.00:1800.00:-:-");
    EXPECT_EQ(lines("kopie"), lines("default"));
}

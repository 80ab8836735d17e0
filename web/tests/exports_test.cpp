// CSV downloads and uploads of master data over HTTP: file layout, quoting and the
// formula guard, the import's row rules, upserts that keep dependent rows, and rights.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "smtp_server.hpp"
#include "test_server.hpp"
#include "validators.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Runs a real server per test and checks what a client gets back over HTTP against the SQLite rows
// behind it. Tests seed the server's own database file with plain SQL, send requests with a
// session user's headers, then compare the reply text or JSON, or query the database again. The
// CSV tests go through download and upload; the archive tests write the reply to disk and let the
// unzip program read it, so unzip must be installed. The last groups cover the accountant package,
// by download and by mail, the full export with its rules on what is left out, and the CSV
// reader's quoting.
const std::string kBom = "\xEF\xBB\xBF";

// Builds a form body with a single part. The boundary XyZb must match the one upload puts in its
// content type, and content must not contain it. The line break before the closing boundary
// belongs to the boundary, so content arrives without an added newline.
std::string multipart(const std::string& content, const std::string& field = "file") {
    return "--XyZb\r\nContent-Disposition: form-data; name=\"" + field +
           "\"; filename=\"a.csv\"\r\nContent-Type: text/csv\r\n\r\n" + content + "\r\n--XyZb--\r\n";
}

class CsvExchange : public ::testing::Test {
protected:
    CsvExchange() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    // A null user means the admin made by the fixture. The path is appended as it is, so a test
    // can add a query such as relations?company_id=acme.
    HttpResult download(const std::string& path, const TestUser* user = nullptr) const {
        return server_.client().get("/api/v1/exports/csv/" + path, session_headers(user ? *user : admin_));
    }
    // The field parameter exists so a test can send the file under a form name the import does not
    // look for; the other callers keep "file".
    HttpResult upload(const std::string& path, const std::string& content, const TestUser* user = nullptr,
                      const std::string& field = "file") const {
        return server_.client().request("POST", "/api/v1/imports/csv/" + path, multipart(content, field),
                                        session_headers(user ? *user : admin_), "multipart/form-data; boundary=XyZb");
    }

    // The body of the full export of company "default".
    std::string full_export() const {
        // Uses EXPECT because ASSERT returns without a value and does not compile in a function
        // that returns a string. On a bad status the caller still gets the body and fails at its
        // own intact() check.
        const auto r = server_.client().get("/api/v1/exports/full", session_headers(admin_));
        EXPECT_EQ(r.status, 200) << r.body;
        return r.body;
    }

    // The declaration order is the construction order: the server must exist before it can name
    // its database file, and the path must be set before the admin is written into that file.
    // Reordering these members would use them uninitialised.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

// With exceptions turned off, a reply that is not JSON gives a discarded value here instead of a
// parse exception.
json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// Returns the standard output of a shell command, or an empty string if it could not be started.
// The exit status is dropped, so callers have to judge by the output. Bytes are appended by count,
// which keeps NUL bytes of binary entries.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// A downloaded archive on disk, read with unzip.
class Archive {
public:
    // The stream is a temporary, so the file is flushed and closed at the end of that statement,
    // before any unzip command opens it. Binary mode keeps the bytes unchanged.
    explicit Archive(const std::string& bytes) : path_(dir_.path() / "a.zip") {
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    // Gives one name per line, in the order of the archive and each ending in a newline, so tests
    // can check order as well as presence.
    [[nodiscard]] std::string names() const { return run("unzip -Z1 '" + path_.string() + "'"); }
    // Writes the bare bytes of one entry. An entry that does not exist gives an empty string, not
    // an error. The name goes between single quotes into the shell, so it must not contain one.
    [[nodiscard]] std::string entry(const std::string& name) const {
        return run("unzip -p '" + path_.string() + "' '" + name + "'");
    }
    // Turns the exit status into text, since run drops it: "ok" is echoed only when the archive
    // test of unzip succeeds.
    [[nodiscard]] bool intact() const { return run("unzip -tq '" + path_.string() + "' >/dev/null 2>&1 && echo ok") == "ok\n"; }

private:
    // Must stay above path_, which the constructor derives from it.
    TempDir dir_;
    std::filesystem::path path_;
};

using vorandel::test_support::base64_decode;

// Sales journal VK, accounts 1300/8000/1600, relation R1 and posted booking 1 of 2024-01-31.
void book_sale(const std::filesystem::path& db) {
    // The booking balances: 1210.00 debit against 1000.00 turnover plus 210.00 VAT at 21 percent.
    // Nothing sets is_posted, so the tests rely on the column's default counting as posted.
    // Account 200 gets no line here, and the description of 8000 holds quotes and a semicolon to
    // try the quoting of the trial balance.
    db_exec(db,
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('default', '1300', 'Debiteuren', 'Balance'), ('default', '8000', 'Omzet \"hoog\";NL', 'ProfitLoss'),"
            "('default', '1600', 'Te betalen btw', 'Balance'), ('default', '200', 'Leeg', 'Balance');"
            "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'VK', 'Verkoop', "
            "'Sales');"
            "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES ('default', 'H', "
            "'Hoog', '21', '1600');"
            "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Klant & Zn');"
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "VALUES ('default', 1, 'VK', 'Verkoop', 1, 2024, '2024-01-31');"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit, relation_id) VALUES "
            "('default', 1, 1, '1300', '2024-01-31', 'd', '1210.00', 'Debit', 'R1'),"
            "('default', 1, 2, '8000', '2024-01-31', 'c', '1000.00', 'Credit', NULL),"
            "('default', 1, 3, '1600', '2024-01-31', 'c', '210.00', 'Credit', NULL)");
}

}  // namespace

TEST_F(CsvExchange, DownloadsWriteBomHeaderQuotingAndNeutraliseFormulas) {
    // Each row carries one awkward case: a separator, a formula and outer spaces in R1, quotes and
    // a NULL beside an empty string in R2, and template lines that are an array, an object and no
    // JSON at all. The periods are inserted out of order on purpose.
    db_exec(db_,
            "INSERT INTO relations (company_id, id, name, contact, street_address_street) VALUES "
            "('default', 'R1', 'Klant;Zn', '=HYPERLINK(\"x\")', ' Dorpsstraat 1 '),"
            "('default', 'R2', 'Twee \"B\"', NULL, '');"
            "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, is_recurring) VALUES "
            "('t1', 'default', 'A', 'MEM', '[1,2,3]', 1), ('t2', 'default', 'B', 'MEM', '{\"a\":1}', 0),"
            "('t3', 'default', 'C', 'MEM', 'not json', 0);"
            "INSERT INTO fiscal_periods (company_id, fiscal_year, period_number, description, start_date, end_date, "
            "status) VALUES ('default', 2023, 2, 'p2', '2023-02-01', '2023-02-28', 'Open'),"
            "('default', 2024, 1, 'p1', '2024-01-01', '2024-01-31', 'Closed'),"
            "('default', 2023, 1, 'p1', '2023-01-01', '2023-01-31', 'Open');");

    auto r = download("relations");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"relaties.csv\"");
    // The guard comes before the quoting: =HYPERLINK("x") first gets a leading apostrophe, then
    // the cell is quoted and its inner quotes doubled. NULL and the empty string both give an
    // empty cell, outer spaces stay without forcing quotes, and the two country columns show NL
    // although the insert does not set them.
    EXPECT_EQ(r.body, kBom +
                          "id;naam;contact;telefoon;email;website;kvk;btw_land;btw_nummer;straat;postcode;plaats;land\n"
                          "R1;\"Klant;Zn\";\"'=HYPERLINK(\"\"x\"\")\";;;;;NL;; Dorpsstraat 1 ;;;NL\n"
                          "R2;\"Twee \"\"B\"\"\";;;;;;NL;;;;;NL\n");

    r = download("templates");
    ASSERT_EQ(r.status, 200);
    // The line count is the length of the JSON array, so [1,2,3] gives 3. An object or unreadable
    // text counts as 0 and does not make the download fail.
    EXPECT_EQ(r.body, kBom +
                          "id;naam;omschrijving;dagboek;aantal_regels;terugkerend;interval;laatste_gebruik\n"
                          "t1;A;;MEM;3;ja;;\nt2;B;;MEM;0;nee;;\nt3;C;;MEM;0;nee;;\n");

    r = download("periods");
    // The newest year comes first, with periods ascending inside a year: 2024/1, then 2023/1 and
    // 2023/2, whatever the insert order was.
    EXPECT_EQ(r.body, kBom +
                          "boekjaar;periode;omschrijving;begindatum;einddatum;status\n"
                          "2024;1;p1;2024-01-01;2024-01-31;Closed\n"
                          "2023;1;p1;2023-01-01;2023-01-31;Open\n2023;2;p2;2023-02-01;2023-02-28;Open\n");

    // An empty table: the mark and the header line only.
    r = download("vat-codes");
    EXPECT_EQ(r.body, kBom + "code;omschrijving;percentage;rekening_te_betalen;rekening_te_vorderen\n");

    // Installation-wide files: integers are not guarded, a currency with 0 decimals shows 0.
    db_exec(db_, "INSERT OR REPLACE INTO currencies (code, name, symbol, decimals, active) VALUES ('ZZZ', 'Z', "
                 "'-z', 0, 0)");
    r = download("currencies");
    // Searches for one line instead of comparing the whole file, because the table may hold other
    // currencies. The symbol -z gets the guard but no quotes, since an apostrophe alone needs
    // none.
    EXPECT_NE(r.body.find("\nZZZ;Z;'-z;0;nee\n"), std::string::npos) << r.body;
}

TEST_F(CsvExchange, ImportDryRunReportsRowsAndStoresNothing) {
    // The header is row 1, so R9 without a name is reported as row 2. The row without an id is
    // counted as skipped without an error, and R10 is the one row that would be stored. A row with
    // an error does not count as skipped.
    auto r = upload("relations?dry_run=true", "id;naam\nR9;\n;X\nR10;Tien\n");
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as text, which also fixes the order of the keys and the presence of dry_run.
    EXPECT_EQ(r.body, R"({"imported":1,"skipped":1,"errors":[{"row":2,"message":"relatie R9: naam is verplicht"}],"dry_run":true})");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations"), 0);

    // The same rows with CRLF line ends and without dry_run; the carriage return must not end up
    // in the name or make the empty name of R9 look filled.
    r = upload("relations", "id;naam\r\nR9;\r\n;X\r\nR10;Tien\r\n");
    EXPECT_EQ(body_of(r)["imported"], 1);
    EXPECT_EQ(db_text(db_, "SELECT name FROM relations WHERE id = 'R10'"), "Tien");

    // Request-level refusals.
    struct Case {
        std::string path, content, field, key;
    };
    // These faults refuse the whole file with status 400 instead of reporting rows. Blank lines
    // and lines of spaces are not data, a file sent under another form name counts as no file, and
    // vat-codes needs more than code and omschrijving.
    for (const auto& c : std::vector<Case>{
             {"relations", "id;name\nR1;X\n", "file", "error.csv_missing_required_columns"},
             {"relations", "id;naam\n\n  \n", "file", "error.csv_no_data_rows"},
             {"relations", "id;naam\nR1;X\n", "upload", "error.no_csv_uploaded"},
             {"vat-codes", "code;omschrijving\nX;Y\n", "file", "error.csv_missing_required_columns"},
         }) {
        r = upload(c.path, c.content, nullptr, c.field);
        EXPECT_EQ(r.status, 400) << c.content;
        EXPECT_EQ(body_of(r)["error_key"], c.key) << c.content;
    }
    r = upload("relations", "id;nam\nR1;X\n");
    // The message parameter lists the full set of required columns, including id, which this file
    // does have.
    EXPECT_EQ(body_of(r)["error_params"], json({{"cols", "id naam"}}));
}

TEST_F(CsvExchange, ReimportKeepsBankAccountsAndDatedVatRates) {
    // The bank account and the two dated rates hang on the rows that are about to be imported
    // again. An import that deleted and re-inserted its row along with the dependent ones would
    // show up in the counts below.
    db_exec(db_,
            "INSERT INTO relations (company_id, id, name, contact) VALUES ('default', 'R1', 'Klant & Zn', '-5 korting');"
            "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES ('default', 'R1', "
            "'NL91ABNA0417164300');"
            "INSERT INTO vat_codes (company_id, id, description, rate) VALUES ('default', 'H', 'Hoog', '21.00');"
            "INSERT INTO vat_rate_periods (company_id, vat_code_id, rate, valid_from, valid_to) VALUES "
            "('default', 'H', '19', '2001-01-01', '2012-09-30'), ('default', 'H', '21', '2012-10-01', NULL);");
    // Both files are taken before either upload, so each holds the seeded state. The contact -5
    // korting travels as '-5 korting in the file.
    const auto relations = download("relations");
    const auto vat_codes = download("vat-codes");
    ASSERT_EQ(relations.status, 200);

    auto r = upload("relations", relations.body);
    EXPECT_EQ(body_of(r)["imported"], 1) << r.body;
    r = upload("vat-codes", vat_codes.body);
    EXPECT_EQ(body_of(r)["imported"], 1) << r.body;

    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relation_bank_accounts WHERE relation_id = 'R1'"), 1);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM vat_rate_periods WHERE vat_code_id = 'H'"), 2);
    // The formula guard is removed again on the way in.
    EXPECT_EQ(db_text(db_, "SELECT contact FROM relations WHERE id = 'R1'"), "-5 korting");
    // The rate is stored as text and has to survive the round trip with its trailing zeros.
    EXPECT_EQ(db_text(db_, "SELECT rate FROM vat_codes WHERE id = 'H'"), "21.00");
}

TEST_F(CsvExchange, ImportRefusesUnreadableNumbersAndDatesPerRow) {
    // A bad number costs only its own row: A is refused and reported as row 2, while B is stored
    // and the request still answers 200.
    auto r = upload("vat-codes", "code;omschrijving;percentage\nA;Een;abc\nB;Twee;9\n");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["imported"], 1);
    EXPECT_EQ(body_of(r)["errors"][0]["row"], 2);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM vat_codes WHERE id = 'A'"), 0);

    db_exec(db_, "INSERT INTO exchange_rates (date, from_currency, to_currency, rate) VALUES ('2024-01-02', 'USD', "
                 "'EUR', '0.9')");
    // The id is remembered to prove that the import changes the existing row. A delete and insert
    // could give the same rate under a new id.
    const auto id_before = db_scalar(db_, "SELECT id FROM exchange_rates WHERE from_currency = 'USD'");
    // Row 2 updates the USD rate, row 3 has no valid month, row 4 is negative and row 5 is not a
    // number. Row 6 is empty in every cell and is skipped; row 7 lacks only its source currency
    // and is an error. That makes 1 imported, 1 skipped and 4 errors.
    r = upload("exchange-rates",
               "datum;van;naar;koers\n2024-01-02;USD;EUR;0.95\n2024-13-40;GBP;EUR;1.1\n2024-01-03;GBP;EUR;-1\n"
               "2024-01-03;GBP;EUR;nul\n;;;\n2024-01-04;;EUR;1\n");
    ASSERT_EQ(r.status, 200) << r.body;
    const auto body = body_of(r);
    EXPECT_EQ(body["imported"], 1);
    EXPECT_EQ(body["skipped"], 1);
    ASSERT_EQ(body["errors"].size(), 4U) << r.body;
    // The last error belongs to row 7, which shows that the skipped row 6 still counts in the
    // numbering.
    EXPECT_EQ(body["errors"][3], json({{"row", 7}, {"message", "datum/van/naar/koers leeg"}}));
    EXPECT_EQ(db_text(db_, "SELECT rate FROM exchange_rates WHERE from_currency = 'USD'"), "0.95");
    EXPECT_EQ(db_scalar(db_, "SELECT id FROM exchange_rates WHERE from_currency = 'USD'"), id_before);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM exchange_rates WHERE from_currency = 'GBP'"), 0);

    // decimalen outside 0-8 or unreadable becomes 2; actief words read as on/off.
    r = upload("currencies", "code;naam;symbool;decimalen;actief\nQQA;A; a ;9;JA\nQQB;B;;2.5;nee\nQQC;C;;3;\n");
    ASSERT_EQ(r.status, 200) << r.body;
    // QQA has 9 decimals, outside the range, and gets 2; its JA in capitals reads as on, and its
    // symbol keeps its spaces. QQB has 2.5, unreadable as a whole number, and also gets 2. QQC
    // keeps 3, and its empty actief counts as on. The inner query sorts so that the joined text
    // has a fixed order.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(code || ':' || symbol || ':' || decimals || ':' || active, '|') FROM "
                           "(SELECT * FROM currencies WHERE code LIKE 'QQ%' ORDER BY code)"),
              "QQA: a :2:1|QQB::2:0|QQC::3:1");
}

TEST_F(CsvExchange, RoutesPassTheCompanyGuardAndPermissions) {
    create_company(db_, "acme", "Acme BV");
    create_company(db_, "other", "Other BV");
    // Both users belong to acme, but only the clerk has a group there. This separates a refusal
    // for a missing permission from one for a company the user is not a member of.
    const auto clerk = create_user_with_session(db_, "klerk", {{"acme", "Boekhouder"}}, {"acme"});
    const auto nobody = create_user_with_session(db_, "nobody", {}, {"acme"});

    EXPECT_EQ(download("relations?company_id=acme", &clerk).status, 200);
    EXPECT_EQ(body_of(download("relations?company_id=acme", &nobody))["error_key"], "error.permission_denied");
    // The clerk has rights in acme only, so the same download for another existing company is
    // refused with 403.
    EXPECT_EQ(download("relations?company_id=other", &clerk).status, 403);

    // A member without groups lacks the company keys; a clerk lacks the system-wide
    // admin.settings that currencies and exchange rates need.
    struct Case {
        std::string path;
        const TestUser* user;
        int status;
        std::string key;
    };
    for (const auto& c : std::vector<Case>{
             {"relations?company_id=acme", &nobody, 400, "error.permission_denied"},
             {"vat-codes?company_id=acme", &nobody, 400, "error.permission_denied"},
             {"currencies?company_id=acme", &clerk, 403, "error.access_denied"},
             {"exchange-rates?company_id=acme", &clerk, 403, "error.access_denied"}}) {
        // One file with the required columns of all four imports, so that no case can fail on a
        // missing column before the rights are judged.
        const auto r = upload(c.path, "code;naam;id;omschrijving;percentage;datum;van;naar;koers\nX;Y;X;Y;1;2024-01-01;X;Y;1\n",
                              c.user);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(body_of(r)["error_key"], c.key) << c.path;
    }
    // Counts the whole table, so a refused upload that landed under some other company would be
    // noticed too.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations"), 0);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM currencies WHERE code = 'X'"), 0);

    // An upload above the limit is refused before it is read.
    const auto big = upload("relations", "id;naam\n" + std::string(26U * 1024U * 1024U, 'x'));
    // The file is 26 MiB with a valid header and is sent by the admin, so neither columns nor
    // rights explain the refusal.
    EXPECT_EQ(big.status, 413);
}

TEST_F(CsvExchange, AccountantPackageHoldsAuditFileTrialBalanceReadmeAndYearDocuments) {
    book_sale(db_);
    // Booking 2 is not posted and has the only line on account 200 and a document of its own.
    // Document d1 has both kinds of slash in its name, and d3 has no bytes in the database but a
    // storage path outside the document folder. The two changed descriptions start with formula
    // characters.
    db_exec(db_,
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
            "is_posted) VALUES ('default', 2, 'VK', 'Concept', 1, 2024, '2024-02-01', 0);"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit) VALUES ('default', 2, 1, '200', '2024-02-01', 'd', '5', 'Debit');"
            "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, data, uploaded_at) "
            "VALUES ('d1', 'default', 1, 'scan/2024\\bon.pdf', 'application/pdf', 3, X'414243', '2024-02-01'),"
            "('d2', 'default', 2, 'concept.pdf', 'application/pdf', 1, X'41', '2024-02-01'),"
            "('d3', 'default', 1, 'weg.pdf', 'application/pdf', 0, X'', '2024-02-02');"
            "UPDATE documents SET storage_path = '/etc/passwd' WHERE id = 'd3';"
            "UPDATE ledger_accounts SET description = '=1+1' WHERE id = '1600';"
            "UPDATE ledger_accounts SET description = '@SUM(A1)' WHERE id = '1300';");

    auto r = server_.client().get("/api/v1/exports/accountant?year=2024&include_attachments=false",
                                  session_headers(admin_));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "application/zip");
    EXPECT_EQ(r.header("content-disposition"), "attachment; filename=\"accountant-bundle-default-2024.zip\"");
    Archive without(r.body);
    ASSERT_TRUE(without.intact());
    // The trial balance below has its own format: decimal commas, no byte order mark, and quotes
    // and semicolons replaced instead of escaped, so "hoog";NL becomes ''hoog'',NL. The balance is
    // debit minus credit, giving 0,00 - 210,00 = -210,00 for 1600. Account 200 is absent because
    // its only line is not posted.
    EXPECT_EQ(without.names(), "xaf-2024.xml\nproefbalans-2024.csv\nREADME.txt\n");
    // Only posted lines count; the description's quotes and semicolon are neutralised, and
    // so is a leading formula character.
    EXPECT_EQ(without.entry("proefbalans-2024.csv"),
              "Rekening;Omschrijving;Type;Debet;Credit;Saldo\n"
              "1300;\"'@SUM(A1)\";Balans;1210,00;0,00;1210,00\n"
              "1600;\"'=1+1\";Balans;0,00;210,00;-210,00\n"
              "8000;\"Omzet ''hoog'',NL\";W&V;0,00;1000,00;-1000,00\n"
              "TOTAAL;;;1210,00;1210,00;0,00\n");
    // The count of bookings in the README does include the unposted booking 2, unlike the trial
    // balance.
    EXPECT_NE(without.entry("README.txt").find("Boekingen:      2\n"), std::string::npos);
    EXPECT_TRUE(test_support::passes_xaf_schema(without.entry("xaf-2024.xml")));

    // With documents: only those of posted bookings, and never a file outside the document folder.
    r = server_.client().get("/api/v1/exports/accountant?year=2024", session_headers(admin_));
    // Without include_attachments in the query the documents are included, so leaving them out has
    // to be asked for.
    ASSERT_EQ(r.status, 200);
    Archive with(r.body);
    // The entry name starts with the booking number, and both slashes of scan/2024\bon.pdf become
    // underscores, so the name cannot create folders when unpacked.
    EXPECT_EQ(with.names(), "xaf-2024.xml\nproefbalans-2024.csv\nREADME.txt\ndocuments/1__scan_2024_bon.pdf\n");
    EXPECT_EQ(with.entry("documents/1__scan_2024_bon.pdf"), "ABC");

    // The year has no default; a request without it is refused.
    EXPECT_EQ(server_.client().get("/api/v1/exports/accountant", session_headers(admin_)).status, 400);
}

TEST_F(CsvExchange, FullExportCarriesEveryTableButNoSecret) {
    book_sale(db_);
    // The two secret values are distinctive strings, so that the search through the whole archive
    // further on cannot match them by accident.
    db_exec(db_,
            "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'smtp_password', "
            "'hunter2-secret'), ('default', 'integrations_master_key', 'master-secret-value'),"
            "('default', 'company_kvk', '12345678');"
            "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, data) VALUES "
            "('d1', 'default', 1, 'bon.pdf', 'application/pdf', 3, X'414243');"
            // What the server keeps for itself of booking 1 goes with the books.
            "INSERT INTO server_marks (company_id, key, value) VALUES ('default', 'capital_correction_1', '2024')");

    // Asks for the export directly instead of through full_export, because the headers are checked
    // as well as the body.
    const auto r = server_.client().get("/api/v1/exports/full", session_headers(admin_));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto disposition = r.header("content-disposition").value_or("");
    EXPECT_TRUE(disposition.starts_with("attachment; filename=\"vorandel-full-default-")) << disposition;
    Archive zip(r.body);
    ASSERT_TRUE(zip.intact());
    const std::string names = zip.names();
    // The files of earlier archives come first, in their order; the other tables follow.
    EXPECT_TRUE(names.starts_with("company.json\nrelations.json\nrelation_bank_accounts.json\n")) << names;
    EXPECT_NE(names.find("\nocr_supplier_rules.json\nbudgets.json\n"), std::string::npos) << names;
    EXPECT_LT(names.find("\nbudgets.json\n"), names.find("\nanalysis_dimensions.json\n")) << names;
    EXPECT_TRUE(names.ends_with("documents/d1__bon.pdf\nmanifest.json\nREADME.txt\n")) << names;

    const auto manifest = json::parse(zip.entry("manifest.json"));
    // Each name ends in a newline, so counting newlines counts files: company.json, one file for
    // each table in row_counts, the one document, and the manifest with the README. An entry that
    // the manifest does not count makes this fail.
    EXPECT_EQ(std::count(names.begin(), names.end(), '\n'),
              1 + static_cast<std::ptrdiff_t>(manifest["row_counts"].size()) + 1 + 2);
    EXPECT_EQ(manifest["format"], "vorandel-full-export");
    EXPECT_EQ(manifest["format_version"], 2);
    EXPECT_EQ(manifest["row_counts"]["transaction_lines"], 3);
    EXPECT_EQ(manifest["attachments_total_bytes"], 3);
    const auto lines = json::parse(zip.entry("transaction_lines.json"));
    ASSERT_EQ(lines.size(), 3U);
    EXPECT_EQ(lines[0]["amount"], "1210.00");
    EXPECT_FALSE(lines[0].contains("booking_date"));  // the database's own copy, not data of the books
    // The table file describes the document only; its bytes are the separate entry under
    // documents/.
    EXPECT_FALSE(json::parse(zip.entry("documents.json"))[0].contains("data"));
    EXPECT_EQ(json::parse(zip.entry("server_marks.json")),
              json::parse(R"([{"company_id":"default","key":"capital_correction_1","value":"2024"}])"));

    const auto settings = json::parse(zip.entry("settings.json"));
    // Without this flag the loop would also pass if the row were missing. The setting has to stay
    // in the export with an empty value, so a reader can see that it existed.
    bool saw_password = false;
    for (const auto& row : settings) {
        if (row["key"] == "smtp_password") {
            saw_password = true;
            EXPECT_EQ(row["value"], "");
        }
    }
    EXPECT_TRUE(saw_password);
    // Reads each entry unpacked and searches them all together, so a secret that turns up in an
    // unexpected file is found as well. Searching the zip itself would miss compressed text.
    for (const std::string secret : {"hunter2-secret", "master-secret-value"}) {
        std::string all;
        std::istringstream listing(names);
        for (std::string name; std::getline(listing, name);) all += zip.entry(name);
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }

    // A group in the company is not enough: the clerk may download relations elsewhere in these
    // tests but not the full export.
    const auto clerk = create_user_with_session(db_, "klerk", {{"default", "Boekhouder"}});
    EXPECT_EQ(body_of(server_.client().get("/api/v1/exports/full", session_headers(clerk)))["error_key"],
              "error.permission_denied");
}

namespace {

// Rows of company `c` in tables that earlier archives left out: cost-centre tags on a line
// of a booking in dollars, a filed return, time entries, a question thread, a match rule, a
// staged bank line and a mail with its attachment (a table without a company column).
std::string own_data_of(const std::string& c) {
    // The company id as an SQL literal. It is not escaped, so c must not contain a quote. Several
    // values are built from it, such as 'other' || '-ob', so that rows of one company can be
    // recognised in the text of the archive. Both companies use booking 7 and dimension kp, so an
    // export that selected by those ids alone would mix them.
    const std::string q = "'" + c + "'";
    return "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
           "currency, exchange_rate) VALUES (" + q + ", 7, 'MEM', 'Dollars', 3, 2024, '2024-03-05', 'USD', '0.91');"
           "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
           "description, amount, debit_credit, base_amount) VALUES (" + q + ", 7, 1, '1300', '2024-03-05', 'd', "
           "'1932.12', 'Debit', '1758.23'), (" + q + ", 7, 2, '8000', '2024-03-05', 'c', '1932.12', 'Credit', "
           "'1758.23');"
           "INSERT INTO analysis_dimensions (company_id, id, code, name) VALUES (" + q + ", 'kp', 'KP', 'Kostenplaats');"
           "INSERT INTO analysis_values (company_id, id, dimension_id, code, name) VALUES (" + q + ", 'kp1', 'kp', "
           "'K1', 'Winkel');"
           "INSERT INTO transaction_line_analysis (company_id, transaction_id, line_nr, dimension_id, value_id) "
           "VALUES (" + q + ", 7, 2, 'kp', 'kp1');"
           "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number, reference) VALUES (" +
           q + ", 2024, 'quarter', 1, " + q + " || '-ob');"
           "INSERT INTO time_entries (company_id, action, minutes, entry_date) VALUES (" + q + ", 'booking', 12, "
           "'2024-03-05'), (" + q + ", 'review', 30, '2024-03-06');"
           "INSERT INTO transaction_question_threads (company_id, transaction_id) VALUES (" + q + ", 7);"
           "INSERT INTO transaction_questions (company_id, transaction_id, author_user_id, author_display_name, "
           "author_role, body) VALUES (" + q + ", 7, 'u1', 'Boekhouder', 'accountant', 'Welke klant?'), (" + q +
           ", 7, 'u2', 'Klant', 'client', " + q + " || ' antwoordt');"
           "INSERT INTO bank_match_rules (id, company_id, name, target_account_id) VALUES (" + q + " || '-huur', " +
           q + ", 'Huur', '4000');"
           "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, dedup_hash) VALUES (" +
           q + ", '2024-03-05', '12.50', 'Debit', " + q + " || '-h1');"
           "INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES (" + q + ", 1, '2024-03-05');"
           "INSERT INTO mailbox_attachments (message_id, filename, bytes) SELECT id, 'bon-' || company_id || '.pdf', "
           "X'25' FROM mailbox_messages WHERE company_id = " + q + ";";
}

}  // namespace

// The archive carries each of these tables with the company's rows, counted in the
// manifest, and not one row of another company.
TEST_F(CsvExchange, FullExportHoldsTheCompanysOwnDataAndNoOtherCompanys) {
    db_exec(db_, "INSERT INTO companies (id, name) VALUES ('other', 'Ander')");
    // Both companies get the same set of rows, so a leak would double the counts expected below.
    db_exec(db_, own_data_of("default") + own_data_of("other"));

    Archive zip(full_export());
    ASSERT_TRUE(zip.intact());
    const auto manifest = json::parse(zip.entry("manifest.json"));
    const std::string readme = zip.entry("README.txt");
    const struct {
        const char* table;
        std::size_t rows;
    } expected[] = {{"transactions", 1},         {"transaction_lines", 2},
                    {"analysis_dimensions", 1},  {"analysis_values", 1},
                    {"transaction_line_analysis", 1}, {"vat_return_status", 1},
                    {"time_entries", 2},         {"transaction_question_threads", 1},
                    {"transaction_questions", 2}, {"bank_match_rules", 1},
                    {"bank_staging_lines", 1},   {"mailbox_messages", 1},
                    {"mailbox_attachments", 1}};
    for (const auto& e : expected) {
        const std::string table = e.table;
        // A missing file is read as empty text, and parsing without exceptions turns that into a
        // discarded value. The assertion after it then names the table instead of the test ending
        // in an exception.
        const auto rows = json::parse(zip.entry(table + ".json"), nullptr, false);
        ASSERT_TRUE(rows.is_array()) << table;
        EXPECT_EQ(rows.size(), e.rows) << table;
        // A table that the manifest does not mention gives -1, which matches no expected count.
        EXPECT_EQ(manifest["row_counts"].value(table, -1), static_cast<int>(e.rows)) << table;
        EXPECT_NE(readme.find("\n- " + table + ".json\n"), std::string::npos) << table;
        for (const auto& row : rows) {
            // Rows without a company column fall back to "default" and pass here, so they need the
            // separate checks that follow, such as the one on the attachment's filename.
            EXPECT_EQ(row.value("company_id", std::string("default")), "default") << table;
        }
    }
    // The attachment belongs to the company through its message; its bytes are no JSON.
    const auto attachment = json::parse(zip.entry("mailbox_attachments.json"))[0];
    EXPECT_EQ(attachment["filename"], "bon-default.pdf");
    EXPECT_FALSE(attachment.contains("bytes"));
    // The dollar booking with its currency, rate and both amounts of each line.
    const auto booking = json::parse(zip.entry("transactions.json"))[0];
    EXPECT_EQ(booking["currency"], "USD");
    EXPECT_EQ(booking["exchange_rate"], "0.91");
    const auto line = json::parse(zip.entry("transaction_lines.json"))[0];
    // The amount is in dollars and the base amount in the company's currency: 1932.12 x 0.91 =
    // 1758.2292, rounded to 1758.23. The export must carry both, not work one out from the other.
    EXPECT_EQ(line["amount"], "1932.12");
    EXPECT_EQ(line["base_amount"], "1758.23");
    EXPECT_EQ(json::parse(zip.entry("transaction_line_analysis.json"))[0]["value_id"], "kp1");

    std::string all;
    std::istringstream listing(zip.names());
    for (std::string name; std::getline(listing, name);) all += zip.entry(name);
    // These are the texts that own_data_of derives from the id "other". They also cover tables
    // without a company column, which the loop over the rows cannot judge.
    for (const std::string other : {"other-ob", "other antwoordt", "other-huur", "other-h1", "bon-other.pdf"}) {
        EXPECT_EQ(all.find(other), std::string::npos) << other;
    }
}

// Every table with a company column is in the archive, counted in the manifest and listed
// in the README, or named in the README as left out with its reason; never both. A table
// added later is exported without being named anywhere.
TEST_F(CsvExchange, FullExportCoversEveryTableWithACompanyColumn) {
    // The new table is created while the server is already running, so the export can only know of
    // it by reading the schema at request time. The open_items row makes sure that this table is
    // left out by rule and not because it is empty.
    db_exec(db_,
            "INSERT INTO companies (id, name) VALUES ('other', 'Ander');"
            "CREATE TABLE later_notes (id INTEGER PRIMARY KEY, company_id TEXT NOT NULL, note TEXT);"
            "INSERT INTO later_notes (company_id, note) VALUES ('default', 'eigen'), ('other', 'vreemd');"
            "INSERT INTO open_items (company_id, relation_id, invoice_ref, account_id, balance) VALUES "
            "('default', 'R1', 'F1', '1300', '10.00')");

    Archive zip(full_export());
    ASSERT_TRUE(zip.intact());
    const auto manifest = json::parse(zip.entry("manifest.json"));
    const std::string readme = zip.entry("README.txt");
    const auto left_out_at = readme.find("\nNiet in deze export:\n");
    ASSERT_NE(left_out_at, std::string::npos) << readme;
    // The heading splits the README into the files that are present and the tables that are left
    // out, so a name found in the wrong half does not count.
    const std::string contents = readme.substr(0, left_out_at);
    const std::string left_out = readme.substr(left_out_at);
    // The added newline lets the first entry match the same "\nname\n" pattern as the others,
    // which compares whole names and not parts of them.
    const std::string names = "\n" + zip.names();

    // Takes the table list from the database itself, so tables added to the schema are checked
    // without changing this test. The names are joined and split on spaces and so must not contain
    // any.
    std::istringstream tables(db_text(db_,
                                      "SELECT group_concat(m.name, ' ') FROM sqlite_master m WHERE m.type = 'table' "
                                      "AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'company_id')"));
    int seen = 0;
    for (std::string table; tables >> table; ++seen) {
        const bool exported = manifest["row_counts"].contains(table);
        const bool named = left_out.find("\n- " + table + ": ") != std::string::npos;
        // Exactly one of the two must hold. Unequal booleans catch both a table that is forgotten
        // and one that is exported and also named as left out.
        EXPECT_NE(exported, named) << table << " must be exported or named as left out, not both";
        EXPECT_EQ(names.find("\n" + table + ".json\n") != std::string::npos, exported) << table;
        EXPECT_EQ(contents.find("\n- " + table + ".json\n") != std::string::npos, exported) << table;
    }
    // Guards against a query that finds few or no tables, with which the loop would pass without
    // checking much.
    EXPECT_GT(seen, 60);
    for (const std::string secret : {"api_keys", "integrations", "user_companies", "open_items"}) {
        EXPECT_NE(left_out.find("\n- " + secret + ": "), std::string::npos) << secret;
    }
    // The row of the other company is in the same table and must not appear, although nothing in
    // the test told the server how to filter it.
    EXPECT_EQ(json::parse(zip.entry("later_notes.json")), json::parse(R"([{"id":1,"company_id":"default","note":"eigen"}])"));
    EXPECT_EQ(manifest["row_counts"]["later_notes"], 1);
    // A shared table keeps its file of earlier archives, empty.
    EXPECT_EQ(zip.entry("exchange_rates.json"), "[]");
}

TEST_F(CsvExchange, AccountantPackageByMailReachesThePeerAsAttachment) {
    book_sale(db_);
    const std::string body = R"({"year":2024,"to":"acc@example.test","include_attachments":false})";
    // No mail server is set yet, so the request has to fail with the reason in its parameters and
    // not report the mail as sent.
    auto r = server_.client().post("/api/v1/exports/accountant/email", body, session_headers(admin_));
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(body_of(r)["error_key"], "error.email_send_failed");
    EXPECT_EQ(body_of(r)["error_params"], json({{"reason", "Email not configured (smtp_host is empty)"}}));

    test_support::SmtpServer peer;
    // The test peer's port is known only once it is listening, so it is written into the settings
    // now. The running server uses the new values on the next request, without a restart.
    db_exec(db_, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
                 "('default', 'smtp_host', '127.0.0.1'), ('default', 'smtp_port', '" + std::to_string(peer.port()) +
                     "'), ('default', 'smtp_tls', 'none'), ('default', 'smtp_username', 'u'), "
                     "('default', 'smtp_password', 'p'), ('default', 'company_name', 'Bakkerij')");
    r = server_.client().post("/api/v1/exports/accountant/email", body, session_headers(admin_));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto reply = body_of(r);
    EXPECT_EQ(reply["status"], "sent");
    EXPECT_EQ(reply["to"], "acc@example.test");
    EXPECT_EQ(reply["filename"], "accountant-bundle-default-2024.zip");

    const auto mails = peer.messages();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"acc@example.test"});
    const std::string subject = mails[0].header("Subject").value_or("");
    std::string decoded;
    // A long subject may be split into several encoded words, so each one is decoded and the bytes
    // are joined. The marker =?utf-8?B? is 10 characters long, hence at + 10 for the start of the
    // base64 text and the same 10 taken off its length.
    for (auto at = subject.find("=?utf-8?B?"); at != std::string::npos; at = subject.find("=?utf-8?B?", at + 1)) {
        decoded += base64_decode(subject.substr(at + 10, subject.find("?=", at + 10) - at - 10));
    }
    EXPECT_EQ(decoded, "Administratie 2024 \xE2\x80\x94 Bakkerij") << subject;
    // The attachment part carries exactly the package.
    const std::string& data = mails[0].data;
    const auto part = data.find("Content-Disposition: attachment; filename=\"accountant-bundle-default-2024.zip\"");
    ASSERT_NE(part, std::string::npos);
    // The part's headers end at an empty line, which is 4 bytes. Base64 has no hyphen, so the next
    // "--" can only be the boundary that closes the part.
    const auto start = data.find("\r\n\r\n", part) + 4;
    const std::string zip = base64_decode(data.substr(start, data.find("--", start) - start));
    // The size in the reply is that of the zip before encoding, so it must equal the decoded
    // length.
    EXPECT_EQ(zip.size(), reply["size_bytes"].get<std::size_t>());
    EXPECT_EQ(Archive(zip).names(), "xaf-2024.xml\nproefbalans-2024.csv\nREADME.txt\n");

    // A line break in the address is refused before anything is sent.
    r = server_.client().post("/api/v1/exports/accountant/email",
                              R"({"year":2024,"to":"acc@example.test\r\nBcc: x@example.test"})", session_headers(admin_));
    // In the raw string \r\n is still a JSON escape; the server decodes it to a real line break,
    // after which Bcc would read as a header of its own.
    EXPECT_EQ(r.status, 400);
    // Still the one message from the successful request above.
    EXPECT_EQ(peer.messages().size(), 1U);
}

TEST_F(CsvExchange, ImportReadsQuotedCellsLineEndsAndTheByteOrderMark) {
    // A quoted cell spans lines and keeps its CR; doubled quotes read back single; the
    // row after it is still row 3.
    auto r = upload("relations", "\xEF\xBB\xBF" "ID;Naam;straat\r\nA1;\"Een \"\"en\"\" twee\";\"Laan\r\n1\"\nA2;;x\n");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["errors"], json::parse(R"([{"row":3,"message":"relatie A2: naam is verplicht"}])"));
    EXPECT_EQ(db_text(db_, "SELECT name || '|' || street_address_street FROM relations WHERE id = 'A1'"),
              "Een \"en\" twee|Laan\r\n1");

    // The mark directly before a quoted first header cell keeps the quotes in that cell.
    r = upload("relations", "\xEF\xBB\xBF\"id\";naam\nA3;Drie\n");
    // With its quotes the cell is not equal to id, so the required column counts as missing and
    // the whole file is refused.
    EXPECT_EQ(body_of(r)["error_key"], "error.csv_missing_required_columns");
}

// CLAIR audit files of other packages imported over HTTP: accounts on their side of the
// books, line dates, periods and the opening balance, VAT codes with their rates, the
// file's booking numbers, addresses and the euro sign; refusals store nothing.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audit_fixtures.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

std::string multipart(const std::string& content) {
    return "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"export.xml\"\r\nContent-Type: "
           "text/xml\r\n\r\n" +
           content + "\r\n--XyZb--\r\n";
}

json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

class ClairImport : public ::testing::Test {
protected:
    ClairImport() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    HttpResult upload(const std::string& path, const std::string& content) const {
        return server_.client().request("POST", path, multipart(content), session_headers(admin_),
                                        "multipart/form-data; boundary=XyZb");
    }
    json imported(const std::string& content, const std::string& query = "") const {
        const auto r = upload("/api/v1/xaf/import?company_id=default" + query, content);
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r);
    }
    json get_json(const std::string& path) const {
        const auto r = server_.client().get(path, session_headers(admin_));
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    std::string text(const std::string& sql) const { return db_text(db_, sql); }
    std::int64_t count(const std::string& table) const {
        return db_scalar(db_, "SELECT COUNT(*) FROM " + table + " WHERE company_id = 'default'");
    }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

// "id:type|..." of the company's accounts.
constexpr const char* kAccountTypes =
    "SELECT group_concat(x, '|') FROM (SELECT id || ':' || account_type AS x FROM ledger_accounts "
    "WHERE company_id = 'default' ORDER BY id)";

}  // namespace

// A package that numbers its journal types and writes B/P account types, text booking
// numbers, no line dates, its opening balance in period 0 and VAT codes on the lines.
TEST_F(ClairImport, APackageThatNumbersItsTypesArrivesWhole) {
    const std::string file = audit_fixture("clair_numbered_types.xml");
    const auto peek = upload("/api/v1/xaf/peek", file);
    ASSERT_EQ(peek.status, 200) << peek.body;
    EXPECT_EQ(body_of(peek)["transactions"], 3);
    EXPECT_EQ(body_of(peek)["ledger_accounts"], 7);
    EXPECT_EQ(count("transactions") + count("ledger_accounts"), 0);

    const json first = imported(file);
    EXPECT_EQ(first["fiscal_year"], 2013);
    EXPECT_EQ(first["transactions"], 3);
    EXPECT_EQ(first["transaction_lines"], 9);
    EXPECT_EQ(first["vat_codes"], 2);
    EXPECT_EQ(first["opening_balance_overlap_detected"], false);
    EXPECT_EQ(first["total_debit"], "15287.50");

    EXPECT_EQ(text(kAccountTypes),
              "0100:Balance|0500:Balance|1100:Balance|1300:Balance|1500:Balance|8000:ProfitLoss|8100:ProfitLoss");
    // Each booking keeps the file's number; its period is the file's, 0 for the opening.
    EXPECT_EQ(text("SELECT group_concat(x, '|') FROM (SELECT source_ref || ':' || period_number || ':' || fiscal_year "
                   "|| ':' || date AS x FROM transactions WHERE company_id = 'default' ORDER BY id)"),
              "B2013-0001:0:2013:2013-01-01|I2013-0001:3:2013:2013-03-15|I2013-0002:4:2013:2013-04-02");
    // Lines without a date of their own are dated on their booking's date, never in 1970.
    EXPECT_EQ(text("SELECT group_concat(DISTINCT effective_date) FROM (SELECT l.effective_date FROM "
                   "transaction_lines l JOIN transactions t ON t.company_id = l.company_id AND t.id = "
                   "l.transaction_id WHERE t.source_ref = 'I2013-0001')"),
              "2013-03-15");
    EXPECT_EQ(text("SELECT group_concat(id || ':' || rate, '|') FROM (SELECT id, rate FROM vat_codes "
                   "WHERE company_id = 'default' ORDER BY id)"),
              "1:6.00|2:21.00");
    EXPECT_EQ(text("SELECT street_address_street || ', ' || street_address_postal_code || ' ' || "
                   "street_address_city FROM relations WHERE company_id = 'default' AND id = 'D1001'"),
              "Kerkstraat 12 a, 8261 GB Kampen");

    // The opening balance sits on the balance sheet, the sales in the result.
    const json bs = get_json("/api/v1/reports/balance-sheet?company_id=default&fiscal_year=2013&date=2013-12-31");
    EXPECT_EQ(bs["total_assets"], "15287.50") << bs.dump();
    const json pl = get_json("/api/v1/reports/profit-loss?company_id=default&fiscal_year=2013");
    EXPECT_EQ(pl["net_result"], "250.00") << pl.dump();

    // The second import finds the opening balance it stored and keeps the one there; the
    // other bookings are there already too.
    const json second = imported(file);
    EXPECT_EQ(second["opening_balance_overlap_detected"], true);
    EXPECT_EQ(second["opening_balance_mode_applied"], "keep_existing");
    EXPECT_EQ(second["opening_balance_rows_skipped"], 1);
    EXPECT_EQ(second["transactions"], 0);
    EXPECT_EQ(second["transactions_already_present"], 2);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND period_number = 0"), 1);

    // Overwriting replaces it by the file's.
    const json third = imported(file, "&opening_balance_mode=overwrite");
    EXPECT_EQ(third["opening_balance_rows_skipped"], 0);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transactions WHERE company_id = 'default' AND period_number = 0"), 1);
}

// A Windows package: the file is read in the encoding its declaration names, so the euro
// sign (byte 0x80) stays a euro sign; accounts typed in words land on their side, and the
// opening balance dated on the last day of the previous year opens this one.
TEST_F(ClairImport, AWindows1252FileKeepsItsEuroSigns) {
    const json r = imported(audit_fixture("clair_windows1252.xml"));
    EXPECT_EQ(r["name"], "Caf\xC3\xA9 't Hoekje");
    EXPECT_EQ(r["transactions"], 3);
    EXPECT_EQ(text(kAccountTypes), "0200:Balance|0600:Balance|1000:Balance|4000:ProfitLoss|8000:ProfitLoss");
    EXPECT_EQ(text("SELECT description FROM ledger_accounts WHERE company_id = 'default' AND id = '4000'"),
              "Kleine uitgaven tot \xE2\x82\xAC 50");
    EXPECT_EQ(text("SELECT description FROM transactions WHERE company_id = 'default' AND source_ref = '2'"),
              "Kasverkoop \xE2\x82\xAC 125");
    EXPECT_EQ(text("SELECT period_number || ':' || date FROM transactions WHERE company_id = 'default' AND "
                   "source_ref = '1'"),
              "0:2024-01-01");
    EXPECT_EQ(text("SELECT group_concat(id || ':' || journal_type, '|') FROM (SELECT id, journal_type FROM journals "
                   "WHERE company_id = 'default' ORDER BY id)"),
              "KAS:Memorial|MEM:Memorial");
    EXPECT_EQ(text("SELECT postal_address_street FROM relations WHERE company_id = 'default' AND id = 'C01'"),
              "Postbus 42");

    const json tb = get_json("/api/v1/reports/trial-balance?company_id=default&fiscal_year=2024&date=2024-12-31");
    EXPECT_EQ(tb["total_debit"], "5387.50") << tb.dump();
    EXPECT_EQ(tb["total_credit"], "5387.50");
}

// A package that types its accounts by their category of the annual accounts (Debiteuren,
// Btw te betalen, Huisvestingskosten, OMZET) and writes each line's VAT in a group of its
// own: every account on its side of the books with its category, the VAT codes with their
// rates.
TEST_F(ClairImport, CategoryTypesAndVatGroupsArriveOnTheirSide) {
    const json r = imported(audit_fixture("clair_category_types.xml"));
    EXPECT_EQ(r["transactions"], 4);
    EXPECT_EQ(r["vat_codes"], 3);
    EXPECT_EQ(text(kAccountTypes),
              "0900:Balance|1000:Balance|1300:Balance|1510:Balance|1520:Balance|1600:Balance|4300:ProfitLoss|"
              "7000:ProfitLoss|8000:ProfitLoss");
    EXPECT_EQ(text("SELECT group_concat(id || ':' || category, '|') FROM (SELECT id, category FROM ledger_accounts "
                   "WHERE company_id = 'default' AND id IN ('1300', '4300', '8000') ORDER BY id)"),
              "1300:Debiteuren|4300:Huisvestingskosten|8000:OMZET");
    EXPECT_EQ(text("SELECT group_concat(id || ':' || rate, '|') FROM (SELECT id, rate FROM vat_codes "
                   "WHERE company_id = 'default' ORDER BY id)"),
              "H21:21.00|V0:0.00|V21:21.00");

    const json bs = get_json("/api/v1/reports/balance-sheet?company_id=default&fiscal_year=2025&date=2025-12-31");
    EXPECT_EQ(bs["total_assets"], "3168.00") << bs.dump();
    const json pl = get_json("/api/v1/reports/profit-loss?company_id=default&fiscal_year=2025");
    EXPECT_EQ(pl["net_result"], "-79.00") << pl.dump();
}

// A file the reader cannot read exactly is refused naming the value, by the preview and by
// the import, and nothing is stored.
TEST_F(ClairImport, RefusalsNameTheValueAndStoreNothing) {
    const std::string file = audit_fixture("clair_numbered_types.xml");
    const std::pair<std::string, std::string> cases[] = {
        {replaced(file, "<accountType>P</accountType>", "<accountType>Diversen</accountType>"),
         "Unknown CLAIR account type 'Diversen' for account 8000"},
        {replaced(file, "<vatPercentage>6.00</vatPercentage>", "<vatPercentage>laag</vatPercentage>"),
         "Invalid vatPercentage 'laag' in transaction I2013-0002 in journal 70"},
        {replaced(file, "<transactionID>I2013-0002</transactionID>", "<transactionID></transactionID>"),
         "A transaction in journal 70 has an empty transactionID"},
    };
    for (const auto& [content, error] : cases) {
        for (const char* path : {"/api/v1/xaf/peek", "/api/v1/xaf/import?company_id=default"}) {
            const auto r = upload(path, content);
            EXPECT_EQ(r.status, 400) << path << " " << r.body;
            EXPECT_EQ(body_of(r)["error"], error) << path;
        }
    }
    EXPECT_EQ(count("transactions") + count("ledger_accounts") + count("vat_codes") + count("relations") +
                  count("fiscal_periods"),
              0);
}

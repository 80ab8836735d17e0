// CAMT.053 files over HTTP as the banks write them: in ISO-8859-1, with dates in a time zone,
// with accounts that are no IBAN and with only a structured creditor reference, each line
// staged and listed with the values where its bank wrote them; a payment reference tying its
// line to the open invoice that carries it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bank_fixture.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using namespace bank_testing;

namespace {

class CamtValues : public ::testing::Test {
protected:
    CamtValues() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    HttpResult upload(const std::string& file_name, const std::string& content) const {
        return server_.client().request("POST", "/api/v1/bank/parse", multipart(file_name, content),
                                        session_headers(admin_), "multipart/form-data; boundary=XyZb");
    }
    // The staged lines as the inbox lists them, oldest first: "account currency date
    // direction amount | name | account | description | reference | relation | invoice".
    std::vector<std::string> staged() const {
        const auto r = server_.client().request("GET", "/api/v1/bank/staging", "", session_headers(admin_));
        EXPECT_EQ(r.status, 200) << r.body;
        const auto text = [](const json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };
        const auto items = json::parse(r.body)["items"];
        std::vector<std::string> out;
        for (const auto& i : items) {
            out.insert(out.begin(),
                       text(i["bank_account_iban"]) + " " + text(i["currency"]) + " " + text(i["date"]) + " " +
                           text(i["credit_debit"]) + " " + text(i["amount"]) + " | " + text(i["counterparty_name"]) +
                           " | " + text(i["counterparty_iban"]) + " | " + text(i["description"]) + " | " +
                           text(i["reference"]) + " | " + text(i["suggested_relation_id"]) + " | " +
                           text(i["suggested_invoice_ref"]));
        }
        return out;
    }

    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

TEST_F(CamtValues, EachLineIsStagedWithTheValuesItsBankWrote) {
    // ISO-8859-1 by its declaration, an account that is no IBAN, dates with a time zone, a
    // debit whose creditor has no account, a line with only a QR reference, a batch.
    auto swiss = upload("camt053_20170401.xml", bank_fixture("camt053_swiss_latin1.xml"));
    ASSERT_EQ(swiss.status, 200) << swiss.body;
    const auto statement = json::parse(swiss.body)["statements"].at(0);
    EXPECT_EQ(statement["account_iban"], "0035-2915203-10-000");
    EXPECT_EQ(statement["account_name"], "Müller Gärtnerei AG");
    EXPECT_EQ(statement["entries"].at(0)["value_date"], "2017-04-01");
    EXPECT_EQ(statement["entries"].at(2)["value_date"], "2017-04-03");
    EXPECT_EQ(staged(), (std::vector<std::string>{
                            "0035-2915203-10-000 CHF 2017-04-01 Debit 259.65 | Elektro Zürich GmbH | - | Rechnung 4711 "
                            "Beleuchtung Gewächshaus | - | - | -",
                            "0035-2915203-10-000 CHF 2017-04-01 Credit 300.00 | Blumenhaus Rösli | CH5604835012345678009 "
                            "| 210000000003139471430009017 | 210000000003139471430009017 | - | -",
                            "0035-2915203-10-000 CHF 2017-04-01 Credit 500.00 | - | - | Batch van 3 betalingen | - | - | -",
                        }));

    // Two accounts that are no IBAN, each with the same line: staged under each account.
    auto wise = upload("statement.xml", bank_fixture("camt053_wise.xml"));
    ASSERT_EQ(wise.status, 200) << wise.body;
    const auto lines = staged();
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[3], "11111111 EUR 2024-03-14 Credit 120.00 | Jane Doe Design Ltd | 40051512345678 | Invoice "
                        "2024-015 | - | - | -");
    EXPECT_EQ(lines[4], "22222222 EUR 2024-03-14 Credit 120.00 | Jane Doe Design Ltd | 40051512345678 | Invoice "
                        "2024-015 | - | - | -");

    // Read again, nothing is staged twice.
    ASSERT_EQ(upload("camt053_20170401.xml", bank_fixture("camt053_swiss_latin1.xml")).status, 200);
    ASSERT_EQ(upload("statement.xml", bank_fixture("camt053_wise.xml")).status, 200);
    EXPECT_EQ(staged().size(), 5U);
}

TEST_F(CamtValues, APaymentReferenceFindsTheOpenInvoiceThatCarriesIt) {
    // Two open invoices of relations that neither the payers' accounts nor their names find:
    // the references of the payments name them (one written in groups of four).
    db_exec(db_, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                 "('default', 'VK', 'Verkoop', 'Sales');"
                 "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                 "('default', '1300', 'Debiteuren', 'Balance');"
                 "INSERT INTO relations (company_id, id, name) VALUES ('default', 'ZUID', 'Handelshuis Zuid'), "
                 "('default', 'WEST', 'Westkust Retail');"
                 "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                 "VALUES ('default', 1, 'VK', 'F1', 3, 2024, '2024-03-01'), "
                 "('default', 2, 'VK', 'F2', 3, 2024, '2024-03-02');"
                 "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                 "description, amount, debit_credit, relation_id, invoice_ref) VALUES "
                 "('default', 1, 1, '1300', '2024-03-01', 'F1', '1210.00', 'Debit', 'ZUID', '1234567890123456'), "
                 "('default', 2, 1, '1300', '2024-03-02', 'F2', '999.00', 'Debit', 'WEST', '6543210987654321')");
    auto r = upload("camt053_20240320.xml", bank_fixture("camt053_reference.xml"));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto entries = json::parse(r.body)["statements"].at(0)["entries"];
    EXPECT_EQ(entries.at(0)["match_open_item_reason"], "Betalingskenmerk van factuur 1234567890123456");
    EXPECT_EQ(entries.at(1)["matched_invoice_ref"], "6543210987654321");
    EXPECT_EQ(staged(), (std::vector<std::string>{
                            "NL44RABO0123456789 EUR 2024-03-20 Credit 1210.00 | Klant Zuid BV | NL91ABNA0246813579 | "
                            "1234567890123456 | 1234567890123456 | ZUID | 1234567890123456",
                            "NL44RABO0123456789 EUR 2024-03-20 Credit 605.00 | Klant West BV | NL02ABNA0123456789 | "
                            "Betaling maart, met dank | 6543 2109 8765 4321 | WEST | 6543210987654321",
                        }));
    EXPECT_EQ(db_text(db_, "SELECT group_concat(reference, ', ') FROM (SELECT reference FROM bank_staging_lines "
                           "ORDER BY id)"),
              "1234567890123456, 6543 2109 8765 4321");
}

}  // namespace

// MT940 downloads of the Dutch banks over HTTP: each line staged with its booking date and
// counterparty, the day's open page staged and continued by the next download.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bank_fixture.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using namespace bank_testing;

namespace {

// These tests upload bank files to the parse endpoint as a logged-in user, then compare two views
// of the result: the statements in the upload's own response and the lines that the staging list
// returns afterwards. The helpers carry that path, so a test mostly names a fixture file and the
// values it expects. Googletest builds a new fixture object for each test, so each has its own
// server, while uploads within one test add up in the same staging list. Tests that need relations
// or invoices write them to the database before uploading, because the parse response already
// reports the matches.
class Mt940Downloads : public ::testing::Test {
protected:
    Mt940Downloads() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    // Returns the raw result without checking the status, so that refused uploads can be tested
    // too. The boundary in the content type has to be the one that separates the parts of the
    // multipart body, or the server cannot find the file in it.
    HttpResult upload(const std::string& file_name, const std::string& content) const {
        return server_.client().request("POST", "/api/v1/bank/parse?format=mt940", multipart(file_name, content),
                                        session_headers(admin_), "multipart/form-data; boundary=XyZb");
    }
    // Fetches the list anew on each call, so it reflects the uploads made so far. The status is
    // not checked: a JSON error object without "items" gives null, whose size is 0, and a body
    // that is not JSON throws.
    json staging() const {
        return json::parse(
            server_.client().request("GET", "/api/v1/bank/staging", "", session_headers(admin_)).body)["items"];
    }
    // The staged line of `account` with `amount`, as the staging list shows it.
    json staged_line(const std::string& account, const std::string& amount) const {
        // Stays null until a line matches, which is how the checks below tell no match from one
        // match and one match from several.
        json found;
        for (const auto& item : staging()) {
            // Amounts are compared as text, so a caller has to write "12.50" and not "12.5".
            if (item["bank_account_iban"] == account && item["amount"] == amount) {
                // A second match is a test failure but does not stop the loop, so the last match
                // is the one returned. The pair of account and amount must therefore be unique
                // among the lines staged in a test.
                EXPECT_TRUE(found.is_null()) << account << " " << amount;
                found = item;
            }
        }
        EXPECT_FALSE(found.is_null()) << account << " " << amount;
        // Without a match this is null, and reading a field from a const copy of it throws, which
        // ends the calling test.
        return found;
    }

    // The order of these members matters: they are initialised as declared, the database path is
    // asked from the running server, and the user is created in that database.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

TEST_F(Mt940Downloads, TodaysOpenPageIsStagedAndTheNextDownloadContinuesIt) {
    const auto open = bank_fixture("mt940_abnamro_open.sta");
    auto r = upload("MT940_ABN_260305.STA", open);
    ASSERT_EQ(r.status, 200) << r.body;
    // The file holds more than one statement; the open page is the second. Its single entry takes
    // 121.00 off the balance: 4272.65 - 121.00 = 4151.65.
    const auto today = json::parse(r.body)["statements"].at(1);
    EXPECT_EQ(today["opening_balance"], "4272.65");
    EXPECT_EQ(today["closing_balance"], "4151.65");
    EXPECT_EQ(staging().size(), 3U);

    // A :62M: page that does not reconcile is refused, and nothing of its file is staged.
    auto wrong = upload("MT940_ABN_260305.STA", replaced(open, ":62M:C260305EUR4151,65", ":62M:C260305EUR4151,56"));
    EXPECT_EQ(wrong.status, 400);
    // The closing balance has its last two digits swapped, a difference of 0.09. The message is
    // compared in full, including the line number, so adding or removing lines above that balance
    // in the fixture changes the expected text.
    EXPECT_EQ(json::parse(wrong.body)["error"],
              "MT940 statement does not reconcile: opening balance :60F: 4272.65 EUR with its 1 entries gives 4151.65, "
              "the closing balance is :62M: 4151.56 EUR (line 29)");
    EXPECT_EQ(staging().size(), 3U);

    r = upload("MT940_ABN_260306.STA", bank_fixture("mt940_abnamro_next.sta"));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto next = json::parse(r.body)["statements"].at(0);
    // The next download opens at the balance on which the open page closed, and its 500.00
    // received gives 4651.65. One line is new, so the list grows from 3 to 4.
    EXPECT_EQ(next["opening_balance"], "4151.65");
    EXPECT_EQ(next["closing_balance"], "4651.65");
    EXPECT_EQ(staging().size(), 4U);
    const auto west = staged_line("NL91ABNA0417164300", "500.00");
    EXPECT_EQ(west["counterparty_name"], "KLANT WEST BV");
    // The download is named for 6 March, but this line belongs to 5 March, the day whose page was
    // still open.
    EXPECT_EQ(west["date"], "2026-03-05");

    // The first download again stages nothing twice.
    ASSERT_EQ(upload("MT940_ABN_260305.STA", open).status, 200);
    EXPECT_EQ(staging().size(), 4U);
}

TEST_F(Mt940Downloads, EachLineIsStagedWithItsBookingDateAndCounterparty) {
    // Account and amount are the key that looks up the staged line; date, name, iban and
    // description are what it must show. The fixture name serves as the uploaded file name and
    // labels failures.
    struct Line {
        const char* fixture;
        const char* account;
        const char* amount;
        const char* date;
        const char* name;
        // Not necessarily an IBAN: older files give plain account numbers such as "0663616476",
        // expected here as the bank wrote them.
        const char* iban;
        const char* description;
    };
    const Line lines[] = {
        {"mt940_rabobank_structured.sta", "NL39RABO0300065264", "250.00", "2026-03-02", "Klant Noord BV",
         "NL02ABNA0123456789", "Factuur 2026-031 en 2026-032"},
        // Value date 27 February, booked on 2 March.
        {"mt940_ing_structured.sta", "NL20INGB0001234567", "350.00", "2026-03-02", "Verhuur Garages VOF",
         "NL44RABO0123456789", "Huur garagebox 112 volgens contract van 01-06-2014 termijn maart"},
        {"mt940_abnamro_open.sta", "NL91ABNA0417164300", "1815.00", "2026-03-04", "KLANT ZUID BV",
         "NL44RABO0123456789", "FACTUUR 2026-050 EN FACTUUR 2026-051"},
        {"mt940_asn.sta", "NL44ASNB0708123456", "95.00", "2026-03-06", "Stichting Buurtzorg", "NL44RABO0123456789",
         "Factuur 2026-014 verzorging"},
        {"mt940_triodos.sta", "NL43TRIO0197654321", "75.50", "2026-03-07", "Stadstuin Zeist", "NL22SNSB0912345678",
         "Bijdrage moestuin voorjaar"},
        {"mt940_bunq.sta", "NL23BUNQ2025123456", "240.00", "2026-03-09", "A. Jansen", "NL10MOYO0123456789",
         "Les 3 t/m 6"},
        {"mt940_knab.sta", "NL60KNAB0255512345", "605.00", "2026-03-10", "Klant Zuid BV", "NL91ABNA0246813579",
         "Factuur INV-88"},
        {"mt940_moneyou.sta", "NL10MOYO0123456789", "12.34", "2026-03-11", "Moneyou", "NL10MOYO0123456789",
         "Rente februari"},
        {"mt940_vanlanschot.sta", "NL62FVLB0226712345", "1500.00", "2026-03-12", "Belastingdienst",
         "NL32INGB0000012345", "1234567890123456"},
        // Valued 1 April in the message of 4 April: booked on 4 April. An older counter account.
        {"mt940_rabobank_day.sta", "NL52RABO0326203011", "12.50", "2013-04-04", "Gemeente Utrecht", "P004500018",
         "Parkeervergunning 2013 kenteken 12-ABC-3"},
        {"mt940_rabobank_day.sta", "NL52RABO0326203011", "250.00", "2013-04-04", "CONTRA ACCOUNT HOLDER",
         "0663616476", "Factuur 2013-0042 maart"},
        {"mt940_ing_wrapped.sta", "NL20INGB0001234567", "42.95", "2017-06-01", "Webwinkel Noord BV",
         "NL44RABO0123456789", "Bestelling 8821 geplaatst op 05/31/2017 00:00:00"},
        {"mt940_abnamro_structured.sta", "NL91ABNA0417164300", "242.00", "2016-12-01",
         "HR K XXXXXXX EN/OF MW H XXXXXXX", "NL44RABO0123456789", "/INV/1511682351 1.12.2016"},
        {"mt940_triodos_cut.sta", "NL43TRIO0197654321", "35.00", "2018-01-15", "Vereniging Volkstuinen Zeist-Centrum",
         "NL22SNSB0912345678", "Factuurnummer 201801-001"},
        {"mt940_knab_older.sta", "NL60KNAB0255512345", "100.00", "2013-04-05", "J. JANSEN", "NL52RABO0326203011",
         "FACTUUR 2013-17"},
        // The counter account in the :61: line: de Volksbank's, then the name on its second
        // line; Rabobank's older layout, the name after it.
        {"mt940_sns.sta", "NL22SNSB0912345678", "100.00", "2015-01-13", "belastingdienst", "0002445588",
         "Aanslag inkomstenbelasting 2013"},
        {"mt940_rabobank_older.sta", "0326203011", "1213.28", "2011-05-27", "J JANSEN", "0121470966",
         "FACTUUR 2011-12 DANK U"},
    };
    // All rows share one staging list. A fixture named by two rows is uploaded twice, and the
    // lookup then finds one line only because the second upload stages nothing again.
    for (const auto& l : lines) {
        auto r = upload(l.fixture, bank_fixture(l.fixture));
        ASSERT_EQ(r.status, 200) << l.fixture << ": " << r.body;
        const auto item = staged_line(l.account, l.amount);
        EXPECT_EQ(item["date"], l.date) << l.fixture;
        EXPECT_EQ(item["counterparty_name"], l.name) << l.fixture;
        EXPECT_EQ(item["counterparty_iban"], l.iban) << l.fixture;
        EXPECT_EQ(item["description"], l.description) << l.fixture;
    }
}

TEST_F(Mt940Downloads, TheCounterpartysAccountFindsItsRelation) {
    db_exec(db_, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'NOORD', 'Klant Noord BV');"
                 "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr) VALUES "
                 "('default', 'NOORD', 'NL02ABNA0123456789')");
    auto r = upload("rabo.sta", bank_fixture("mt940_rabobank_structured.sta"));
    ASSERT_EQ(r.status, 200) << r.body;
    // The match is checked in the upload's response and, further down, in the staging list, where
    // the same relation appears as a suggestion under another field name.
    const auto line = json::parse(r.body)["statements"][0]["entries"][0];
    EXPECT_EQ(line["counterparty_iban"], "NL02ABNA0123456789");
    EXPECT_EQ(line["matched_relation_id"], "NOORD");
    EXPECT_EQ(staged_line("NL39RABO0300065264", "250.00")["suggested_relation_id"], "NOORD");
}

TEST_F(Mt940Downloads, APaymentReferenceFindsTheOpenInvoiceThatCarriesIt) {
    // Three open purchase invoices of a relation that neither the payee's account nor its name
    // finds, two of them of the same amount: the payment references name the assessments.
    db_exec(db_, "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                 "('default', 'IK', 'Inkoop', 'Purchase');"
                 "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                 "('default', '1600', 'Crediteuren', 'Balance');"
                 "INSERT INTO relations (company_id, id, name) VALUES ('default', 'FISCUS', 'Rijksoverheid');"
                 "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                 "VALUES ('default', 1, 'IK', 'Aanslag IB', 4, 2014, '2014-04-01'), "
                 "('default', 2, 'IK', 'Aanslag VPB', 4, 2014, '2014-04-02'), "
                 "('default', 3, 'IK', 'Aanslag OB', 3, 2026, '2026-03-01');"
                 "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                 "description, amount, debit_credit, relation_id, invoice_ref) VALUES "
                 "('default', 1, 1, '1600', '2014-04-01', 'IB', '1000.00', 'Credit', 'FISCUS', '1234567890098876'), "
                 "('default', 2, 1, '1600', '2014-04-02', 'VPB', '1000.00', 'Credit', 'FISCUS', '9876543210098876'), "
                 "('default', 3, 1, '1600', '2026-03-01', 'OB', '1500.00', 'Credit', 'FISCUS', '1234567890123456')");

    struct Case {
        const char* fixture;
        const char* account;
        const char* amount;
        // One value is expected in several places: as the reference read from the file, as the
        // matched and suggested invoice, and inside the reason text.
        const char* reference;
    };
    // The first case has to choose between two open invoices of 1000.00 whose references also end
    // in the same digits, 0098876, so neither the amount nor the tail of the reference is enough
    // to tell them apart.
    const Case cases[] = {
        // ABN AMRO's older labelled text: BETALINGSKENM.: of an acceptgiro payment.
        {"mt940_abnamro_acceptgiro_older.sta", "NL12ABNA0517852257", "1000.00", "1234567890098876"},
        // Structured: /REMI/STRD/CUR/<reference>/.
        {"mt940_vanlanschot.sta", "NL62FVLB0226712345", "1500.00", "1234567890123456"},
    };
    for (const auto& c : cases) {
        auto r = upload(c.fixture, bank_fixture(c.fixture));
        ASSERT_EQ(r.status, 200) << c.fixture << ": " << r.body;
        // The payment has to be the first entry of the first statement in its fixture; at() throws
        // if there is none, and the amount check confirms that it is the intended one.
        const auto entry = json::parse(r.body)["statements"].at(0)["entries"].at(0);
        EXPECT_EQ(entry["amount"], c.amount) << c.fixture;
        EXPECT_EQ(entry["reference"], c.reference) << c.fixture;
        EXPECT_EQ(entry["matched_invoice_ref"], c.reference) << c.fixture;
        // The reason is a Dutch sentence compared word for word. The std::string is needed because
        // two C strings cannot be joined with +.
        EXPECT_EQ(entry["match_open_item_reason"], std::string("Betalingskenmerk van factuur ") + c.reference)
            << c.fixture;
        const auto staged = staged_line(c.account, c.amount);
        EXPECT_EQ(staged["reference"], c.reference) << c.fixture;
        EXPECT_EQ(staged["suggested_relation_id"], "FISCUS") << c.fixture;
        EXPECT_EQ(staged["suggested_invoice_ref"], c.reference) << c.fixture;
    }
    // The line from the first case is still staged after the loop. Its payee name differs from the
    // relation's name, Rijksoverheid, and its description keeps the labelled reference although
    // that is also returned as a field of its own.
    const auto acceptgiro = staged_line("NL12ABNA0517852257", "1000.00");
    EXPECT_EQ(acceptgiro["counterparty_name"], "BELASTINGDIENST");
    EXPECT_EQ(acceptgiro["description"], "BETALINGSKENM.: 1234567890098876 ID DEBITEUR: 777777777");
}

}  // namespace

// XAF 3.2 reader: the field rules of the records, the conversions and their messages, and
// the refusal of DTD entities.
#include <gtest/gtest.h>

#include "audit_test_support.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"

using namespace vorandel;
using namespace vorandel::audit;

namespace {

using namespace vorandel::audit::testing;

std::string fixture() { return audit_fixture("minimal.xaf"); }

}  // namespace

TEST(XafReader, ReadsTheFixtureIntoImportRecords) {
    auto f = parse_xaf_file(fixture());
    ASSERT_TRUE(f.has_value()) << import_message(f);
    EXPECT_EQ(f->header.fiscalYear, 2024);
    EXPECT_EQ(f->company_name, "Test BV");
    ASSERT_EQ(f->relations.size(), 1U);
    EXPECT_EQ(f->relations[0].name, "Klant & Zonen");
    EXPECT_FALSE(f->relations[0].telephone.has_value());  // empty element: absent after trimming
    EXPECT_FALSE(f->relations[0].postal_address.has_value());
    ASSERT_EQ(f->relations[0].bank_accounts.size(), 1U);
    EXPECT_EQ(f->relations[0].bank_accounts[0].bank_id, "ABNANL2A");
    ASSERT_EQ(f->accounts.size(), 3U);
    EXPECT_EQ(f->accounts[2].account_type, AccountType::ProfitLoss);
    ASSERT_EQ(f->journals.size(), 2U);
    EXPECT_EQ(f->journals[0].journal_type, JournalType::Opening);
    ASSERT_EQ(f->transactions.size(), 2U);
    EXPECT_EQ(f->transactions[1].id, 42);
    EXPECT_EQ(f->transactions[1].journal_id, "MEM");
    EXPECT_EQ(f->transactions[1].description, "A&B <x>");
    EXPECT_EQ(f->transactions[1].lines[0].relation_id, "K001");
    EXPECT_FALSE(f->transactions[0].lines[0].doc_ref.has_value());
    EXPECT_EQ(f->total_debit.to_string(), "350.00");
    EXPECT_EQ(f->lines_count, 4);
}

TEST(XafReader, RecordRulesAndConversionMessages) {
    const std::string base = fixture();
    const FaultCase cases[] = {
        {"<accTp>B</accTp>", "<accTp>b</accTp>", "Unknown account type 'b' for account 1000"},
        {"<accTp>B</accTp>", "<accTp> B </accTp>", "ok"},
        {"<jrnTp>M</jrnTp>", "<jrnTp>X</jrnTp>", "Unknown journal type 'X' for journal MEM"},
        {"<nr>       42</nr>", "<nr>12.0</nr>", "Invalid transaction nr '12.0': invalid digit found in string"},
        {"<nr>       42</nr>", "<nr></nr>", "Invalid transaction nr '': cannot parse integer from empty string"},
        {"<nr>       42</nr>", "<nr>+0042</nr>", "ok"},
        {"<trDt>2024-03-05</trDt>", "<trDt>2024-02-30</trDt>", "Invalid date '2024-02-30': input is out of range"},
        {"<amnt>250.00</amnt>\n            <amntTp>D</amntTp>", "<amnt>250.00</amnt>\n            <amntTp>X</amntTp>",
         "Unknown amount type 'X' on line 1"},
        {"<totalCredit>350.00</totalCredit>", "<totalCredit>350,00</totalCredit>", "Invalid totalCredit: "},
        {"<taxRegIdent></taxRegIdent>\n    <streetAddress>", "<streetAddress>",
         "XAF parse error: missing field `taxRegIdent`"},
        {"<periodNumber>3</periodNumber>", "<periodNumber>256</periodNumber>",
         "XAF parse error: invalid type: string \"256\", expected u8"},
        {"<periodNumber>3</periodNumber>", "<periodNumber> +3 </periodNumber>", "ok"},
        {"<docRef>F-1</docRef>", "<docRef>F-1</docRef><docRef/>", "XAF parse error: duplicate field `docRef`"},
        {"</ledgerAccount>\n      <ledgerAccount>\n        <accID>8000</accID>",
         "</ledgerAccount><other/>\n      <ledgerAccount>\n        <accID>8000</accID>",
         "XAF parse error: duplicate field `ledgerAccount`"},
        {"</ledgerAccount>\n      <ledgerAccount>\n        <accID>8000</accID>",
         "</ledgerAccount><!-- c -->\n      <ledgerAccount>\n        <accID>8000</accID>", "ok"},
        {"</ledgerAccount>\n      <ledgerAccount>\n        <accID>8000</accID>",
         "</ledgerAccount>stray\n      <ledgerAccount>\n        <accID>8000</accID>",
         "XAF parse error: invalid type: string \"stray\", expected struct XafLedgerAccount"},
        {"<companyName>Test BV</companyName>", "<companyName>Test <b/>BV</companyName>",
         "XAF parse error: unexpected start of element `b`, expected text"},
        {"<header>", "<x:header xmlns:x=\"urn:other\">", "XAF parse error: mismatched tag"},
        {"<docRef>F-1</docRef>", "<docRef xmlns:xsi=\"urn:x\" xsi:nil=\"true\">F-1</docRef>", "ok"},
        {"xmlns=\"http://www.auditfiles.nl/XAF/3.2\"", "xmlns:a=\"http://www.auditfiles.nl/XAF/3.2\"",
         "Not a valid XAF 3.2 file: missing namespace declaration 'http://www.auditfiles.nl/XAF/3.2'"},
    };
    expect_faults(base, cases, [](const std::string& file) { return parse_xaf_file(file); });
}

TEST(XafReader, RefusesBadBytesAndEntities) {
    EXPECT_EQ(import_message(parse_xaf_file("\xE9")), "Failed to read XAF file: stream did not contain valid UTF-8");
    EXPECT_EQ(import_message(parse_xaf_file("")).rfind("Not a valid XAF 3.2 file", 0), 0U);
    const std::string base = fixture();
    // An external entity is never loaded; an internal one is refused too.
    for (const char* dtd : {"<!DOCTYPE auditfile [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>\n",
                            "<!DOCTYPE auditfile [<!ENTITY x \"boom\">]>\n",
                            "<!DOCTYPE auditfile SYSTEM \"file:///etc/hostname\">\n"}) {
        auto text = replaced(base, "<auditfile", std::string(dtd) + "<auditfile");
        text = replaced(text, "<companyName>Test BV", "<companyName>&x;Test BV");
        const auto got = import_message(parse_xaf_file(text));
        EXPECT_EQ(got.rfind("XAF parse error: ", 0), 0U) << got;
    }
    // A DOCTYPE without entities is passed over.
    EXPECT_EQ(import_message(parse_xaf_file(replaced(base, "<auditfile", "<!DOCTYPE auditfile>\n<auditfile"))), "ok");
}

// Every booking must balance and the file's control totals must be those of its lines;
// an amount carries no sign, its side is amntTp.
TEST(XafReader, RefusesBookingsAndTotalsThatDoNotReconcile) {
    const std::string base = fixture();
    const FaultCase cases[] = {
        {"<amnt>250.00</amnt>\n            <amntTp>C</amntTp>", "<amnt>200.00</amnt>\n            <amntTp>C</amntTp>",
         "The lines of transaction 42 in journal MEM do not balance: debit 250.00, credit 200.00"},
        {"<amnt>100.00</amnt>\n            <amntTp>C</amntTp>", "<amnt>-100.00</amnt>\n            <amntTp>D</amntTp>",
         "Negative amount '-100.00' on line 2 of transaction 1 in journal BEG: the side is given by amntTp"},
        {"<linesCount>4</linesCount>", "<linesCount>5</linesCount>",
         "linesCount 5 does not match the 4 transaction lines of the file"},
        {"<totalDebit>350.00</totalDebit>", "<totalDebit>300.00</totalDebit>",
         "totalDebit 300.00 does not match the debit lines, which add up to 350.00"},
        {"<totalCredit>350.00</totalCredit>", "<totalCredit>350.01</totalCredit>",
         "totalCredit 350.01 does not match the credit lines, which add up to 350.00"},
        {"<totalDebit>350.00</totalDebit>", "<totalDebit>350</totalDebit>", "ok"},
        {"<amnt>250.00</amnt>\n            <amntTp>D</amntTp>",
         "<amnt>250.000000000000000000000000001</amnt>\n            <amntTp>D</amntTp>",
         "Invalid amount '250.000000000000000000000000001': "},
    };
    expect_faults(base, cases, [](const std::string& file) { return parse_xaf_file(file); });
}

TEST(AuditFileDispatch, RecognisesClairByItsHead) {
    EXPECT_TRUE(is_clair_file("<auditfile><header><auditfileVersion>CLAIR2.00.00"));
    EXPECT_TRUE(is_clair_file("xx CLAIR2. yy"));
    EXPECT_FALSE(is_clair_file("<auditfile xmlns=\"http://www.auditfiles.nl/XAF/3.2\">"));
}

// CLAIR reader: recoding, record rules, conversions and their messages.
#include <gtest/gtest.h>

#include "audit_test_support.hpp"
#include "vorandel/import_export/audit/audit_file.hpp"

using namespace vorandel;
using namespace vorandel::audit;

namespace {

using namespace vorandel::audit::testing;

std::string fixture() { return audit_fixture("clair_latin1.xml"); }

std::string message(const Result<ParsedAuditFile>& r) { return import_message(r); }

}  // namespace

TEST(ClairReader, ReadsALatin1FileIntoImportRecords) {
    auto f = parse_audit_file(fixture());
    ASSERT_TRUE(f.has_value()) << message(f);
    EXPECT_EQ(f->company_name, "Caf\xC3\xAB De Hoek");
    EXPECT_EQ(f->header.fiscalYear, 2024);
    EXPECT_EQ(f->tax_registration_country, "NL");
    ASSERT_EQ(f->accounts.size(), 2U);
    EXPECT_EQ(f->accounts[0].account_type, AccountType::Balance);
    EXPECT_EQ(f->accounts[1].category, "Winst en verlies");
    ASSERT_EQ(f->relations.size(), 1U);
    EXPECT_EQ(f->relations[0].street_address.country, "NL");
    ASSERT_EQ(f->journals.size(), 1U);
    EXPECT_EQ(f->journals[0].journal_type, JournalType::Cash);
    EXPECT_EQ(f->journals[0].description, "J1");  // empty description takes the id
    ASSERT_EQ(f->transactions.size(), 1U);
    const auto& t = f->transactions[0];
    EXPECT_EQ(t.period_number, 3);
    ASSERT_EQ(t.lines.size(), 2U);
    EXPECT_EQ(t.lines[0].debit_credit, DebitCredit::Debit);
    EXPECT_EQ(t.lines[0].effective_date, (Date{std::chrono::year{1970}, std::chrono::month{1}, std::chrono::day{1}}));
    EXPECT_EQ(t.lines[1].debit_credit, DebitCredit::Credit);
    EXPECT_EQ(t.lines[1].amount.to_string(), "50.00");
    ASSERT_EQ(f->periods.size(), 1U);
    EXPECT_EQ(f->periods[0].description, "Periode 3");
    EXPECT_EQ(f->lines_count, 2);
}

TEST(ClairReader, RulesAndMessages) {
    const std::string base = fixture();
    const FaultCase cases[] = {
        {"<type>Kas</type>", "<type>kas</type>", "Unknown CLAIR journal type 'kas' for journal J1"},
        {"<type>Kas</type>", "<type>Kas-bank-giro</type>", "ok"},
        {"<transactionID>7</transactionID>", "<transactionID>x7</transactionID>",
         "Invalid CLAIR transactionID 'x7': invalid digit found in string"},
        {"<debitAmount>50.00</debitAmount>", "<debitAmount>abc</debitAmount>", "Invalid debitAmount 'abc': "},
        {"<totalDebit>50.00</totalDebit>", "<totalDebit></totalDebit>", "Invalid totalDebit: "},
        {"<fiscalYear>2024</fiscalYear>", "<fiscalYear>20x4</fiscalYear>", "Invalid fiscalYear: invalid digit"},
        {"<dateCreated>2025-01-10</dateCreated>", "", "Invalid date '': "},
        {"<period>2024-03</period>", "<period>13</period>", "ok"},
        {"<accountType>Balans</accountType>", "", "CLAIR parse error: missing field `accountType`"},
        {"<period>2024-03</period>", "<period>1</period><period>2</period>", "CLAIR parse error: duplicate field `period`"},
        {"<companyName>Klant</companyName>", "<companyName>&x;</companyName>", "CLAIR parse error: "},
    };
    expect_faults(base, cases, [](const std::string& file) { return parse_clair_file(file); });
}

// A line stands on one side; the bookings balance and the control totals are those of the
// lines; numberEntries, when given, is the count of the lines.
TEST(ClairReader, RefusesLinesAndTotalsThatDoNotReconcile) {
    const std::string base = fixture();
    const FaultCase cases[] = {
        {"<creditAmount>0</creditAmount>", "<creditAmount>50.00</creditAmount>",
         "Line 1 of transaction 7 in journal J1 has both a debitAmount (50.00) and a creditAmount (50.00)"},
        {"<creditAmount>50.00</creditAmount>", "<creditAmount>40.00</creditAmount>",
         "The lines of transaction 7 in journal J1 do not balance: debit 50.00, credit 40.00"},
        {"<totalDebit>50.00</totalDebit>", "<totalDebit>60.00</totalDebit>",
         "totalDebit 60.00 does not match the debit lines, which add up to 50.00"},
        {"<numberEntries>2</numberEntries>", "<numberEntries>twee</numberEntries>",
         "Invalid numberEntries 'twee': invalid digit found in string"},
        {"<numberEntries>2</numberEntries>", "<numberEntries></numberEntries>",
         "Invalid numberEntries '': cannot parse integer from empty string"},
        {"<numberEntries>2</numberEntries>", "<numberEntries>3</numberEntries>",
         "numberEntries 3 does not match the number of lines (2)"},
        {"<numberEntries>2</numberEntries>", "<numberEntries>1</numberEntries>",
         "numberEntries 1 does not match the number of lines (2)"},
        {"<numberEntries>2</numberEntries>", "", "ok"},
    };
    expect_faults(base, cases, [](const std::string& file) { return parse_clair_file(file); });
}

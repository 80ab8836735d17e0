// CLAIR reader: recoding, record rules, conversions and their messages.
#include <gtest/gtest.h>

#include <algorithm>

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
    // A line without its own date takes its transaction's.
    EXPECT_EQ(t.lines[0].effective_date, (Date{std::chrono::year{2024}, std::chrono::month{3}, std::chrono::day{12}}));
    EXPECT_EQ(t.lines[1].debit_credit, DebitCredit::Credit);
    EXPECT_EQ(t.lines[1].amount.to_string(), "50.00");
    ASSERT_EQ(f->periods.size(), 1U);
    EXPECT_EQ(f->periods[0].description, "Periode 3");
    EXPECT_EQ(f->lines_count, 2);
}

TEST(ClairReader, RulesAndMessages) {
    const std::string base = fixture();
    const FaultCase cases[] = {
        {"<type>Kas</type>", "<type>Kas-bank-giro</type>", "ok"},
        {"<transactionID>7</transactionID>", "<transactionID> </transactionID>",
         "A transaction in journal J1 has an empty transactionID"},
        {"<accountType>Balans</accountType>", "<accountType>Balance sheet</accountType>",
         "Unknown CLAIR account type 'Balance sheet' for account 1000"},
        {"<accountType>Balans</accountType>", "<accountType></accountType>",
         "Unknown CLAIR account type '' for account 1000"},
        {"<effectiveDate>2024-03-12</effectiveDate>", "<effectiveDate>12-03-2024</effectiveDate>",
         "Invalid date '12-03-2024': "},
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

namespace {

Date ymd(int y, unsigned m, unsigned d) { return Date{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}}; }

const ImportedAccount& account(const ParsedAuditFile& f, const std::string& id) {
    const auto it = std::find_if(f.accounts.begin(), f.accounts.end(), [&](const auto& a) { return a.id == id; });
    EXPECT_NE(it, f.accounts.end()) << id;
    return *it;
}

}  // namespace

// A package that numbers its journal types, writes B and P for its accounts, text numbers
// for bookings and lines, no line dates, the opening balance in period 0, VAT codes on the
// lines and addresses in parts.
TEST(ClairReader, ReadsTheShapesOfAPackageThatNumbersItsTypes) {
    auto f = parse_audit_file(audit_fixture("clair_numbered_types.xml"));
    ASSERT_TRUE(f.has_value()) << message(f);
    EXPECT_EQ(account(*f, "0100").account_type, AccountType::Balance);
    EXPECT_EQ(account(*f, "8000").account_type, AccountType::ProfitLoss);
    ASSERT_EQ(f->journals.size(), 2U);
    EXPECT_EQ(f->journals[0].journal_type, JournalType::Memorial);  // type 1
    EXPECT_EQ(f->journals[1].journal_type, JournalType::Memorial);  // type 3

    ASSERT_EQ(f->transactions.size(), 3U);
    const auto& opening = f->transactions[0];
    EXPECT_EQ(opening.period_number, 0);
    EXPECT_EQ(opening.nr, "B2013-0001");
    EXPECT_EQ(opening.id, 0);
    const auto& sale = f->transactions[1];
    EXPECT_EQ(sale.nr, "I2013-0001");
    EXPECT_EQ(sale.period_number, 3);
    ASSERT_EQ(sale.lines.size(), 3U);
    for (std::size_t i = 0; i < sale.lines.size(); ++i) {
        EXPECT_EQ(sale.lines[i].line_nr, static_cast<std::int64_t>(i) + 1);  // text record numbers
        EXPECT_EQ(sale.lines[i].effective_date, ymd(2013, 3, 15));
    }
    EXPECT_EQ(sale.lines[0].relation_id, "D1001");
    EXPECT_EQ(sale.lines[0].doc_ref, "2013-0001");
    // Only period 3 and 4 are months; period 0 opens the year.
    ASSERT_EQ(f->periods.size(), 2U);
    EXPECT_EQ(f->periods[0].period_number, 3);

    ASSERT_EQ(f->vat_codes.size(), 2U);
    EXPECT_EQ(f->vat_codes[0].id, "2");
    EXPECT_EQ(f->vat_codes[0].rate->to_string(), "21.00");
    EXPECT_EQ(f->vat_codes[1].id, "1");
    EXPECT_EQ(f->vat_codes[1].rate->to_string(), "6.00");

    ASSERT_EQ(f->relations.size(), 1U);
    EXPECT_EQ(f->relations[0].street_address.street, "Kerkstraat 12 a");
    EXPECT_EQ(f->relations[0].street_address.postal_code, "8261 GB");
}

// A Windows package: the declaration names windows-1252 (the euro sign is byte 0x80),
// account types in words, a journal type the reader does not know and one left out, both
// amount elements on every line, periods written P02 and the opening balance as P00 dated
// on the last day of the year before.
TEST(ClairReader, ReadsAWindows1252FileWithTypesInWords) {
    auto f = parse_audit_file(audit_fixture("clair_windows1252.xml"));
    ASSERT_TRUE(f.has_value()) << message(f);
    EXPECT_EQ(f->company_name, "Caf\xC3\xA9 't Hoekje");
    EXPECT_EQ(account(*f, "4000").description, "Kleine uitgaven tot \xE2\x82\xAC 50");
    for (const char* id : {"0200", "0600", "1000"}) EXPECT_EQ(account(*f, id).account_type, AccountType::Balance) << id;
    for (const char* id : {"4000", "8000"}) EXPECT_EQ(account(*f, id).account_type, AccountType::ProfitLoss) << id;
    ASSERT_EQ(f->journals.size(), 2U);
    EXPECT_EQ(f->journals[0].journal_type, JournalType::Memorial);
    EXPECT_EQ(f->journals[1].journal_type, JournalType::Memorial);

    ASSERT_EQ(f->transactions.size(), 3U);
    const auto& opening = f->transactions[0];
    EXPECT_EQ(opening.period_number, 0);
    EXPECT_EQ(opening.date, ymd(2024, 1, 1));  // opens the file's year
    EXPECT_EQ(opening.lines[2].effective_date, ymd(2024, 1, 1));
    EXPECT_EQ(f->transactions[1].description, "Kasverkoop \xE2\x82\xAC 125");
    EXPECT_EQ(f->transactions[1].period_number, 2);
    const auto& coffee = f->transactions[2];
    EXPECT_EQ(coffee.lines[0].effective_date, ymd(2024, 2, 19));
    EXPECT_EQ(coffee.lines[1].effective_date, ymd(2024, 2, 20));
    EXPECT_EQ(coffee.lines[1].debit_credit, DebitCredit::Credit);
    EXPECT_TRUE(f->vat_codes.empty());

    ASSERT_EQ(f->relations.size(), 1U);
    EXPECT_EQ(f->relations[0].street_address.street, "Markt 1");
    EXPECT_EQ(f->relations[0].street_address.country, "NL");
    ASSERT_TRUE(f->relations[0].postal_address);
    EXPECT_EQ(f->relations[0].postal_address->street, "Postbus 42");
}

// Every account type the packages write lands on its side, the kinds and the categories of
// the annual accounts alike, in any letter case, with or without blanks and hyphens; a
// category keeps its text. Any other type is refused, named.
TEST(ClairReader, AccountTypesOnTheirSide) {
    const std::string base = audit_fixture("clair_numbered_types.xml");
    const std::string from = "<accountType>B</accountType>";
    const auto read = [&](const std::string& type) {
        return parse_clair_file(replaced(base, from, "<accountType>" + type + "</accountType>"));
    };
    for (const char* balance :
         {"B", "BAL", "Balans", "Activa", "Passiva", "Assets", "Liabilities", "Equity", "balans", "Debiteuren",
          "CREDITEUREN", "bank", "Kas", "Eigen vermogen", "eigen-vermogen", "Materi\xC3\xABle vaste activa",
          "IMMATERI\xC3\x8BLE VASTE ACTIVA", "Financiele vaste activa", "Voorraden", "Liquide middelen",
          "Priv\xC3\xA9", "prive", "Kortlopende schulden", "Btw te vorderen", "Omzetbelasting te betalen",
          "Belastingen en premies sociale verzekeringen", "Onverdeeld resultaat", "Tussenrekeningen", "Kruisposten"}) {
        auto f = read(balance);
        ASSERT_TRUE(f.has_value()) << balance << ": " << message(f);
        EXPECT_EQ(account(*f, "0100").account_type, AccountType::Balance) << balance;
    }
    for (const char* result :
         {"P", "W", "VW", "W&amp;V", "Winst- en verliesrekening", "Resultaat", "Income", "Expenses", "Revenue", "Costs",
          "Omzet", "OMZET", "opbrengsten", "Kosten", "Personeelskosten", "huisvestingskosten", "Verkoop-kosten", "Inkoop",
          "Inkoopwaarde", "Kostprijs", "Lonen", "Salarissen", "Afschrijvingen", "Rentelasten", "rente baten",
          "Financi\xC3\xABle baten en lasten", "Belastingen naar de winst", "Vennootschapsbelasting",
          "Resultatenrekening"}) {
        auto f = read(result);
        ASSERT_TRUE(f.has_value()) << result << ": " << message(f);
        EXPECT_EQ(account(*f, "0100").account_type, AccountType::ProfitLoss) << result;
    }
    // A category stays the account's category, as written.
    for (const char* category : {"Debiteuren", "Personeelskosten", "Eigen vermogen"}) {
        auto f = read(category);
        ASSERT_TRUE(f.has_value()) << category << ": " << message(f);
        EXPECT_EQ(account(*f, "0100").category, category);
    }
    const FaultCase refused[] = {
        {"<accountType>B</accountType>", "<accountType>BP</accountType>", "Unknown CLAIR account type 'BP' for account 0100"},
        {"<accountType>B</accountType>", "<accountType>Omzetten</accountType>", "Unknown CLAIR account type 'Omzetten' for account 0100"},
        // Costs paid ahead or still to pay sit on the balance sheet: a phrase ending in
        // "kosten" is not taken for a cost category.
        {"<accountType>B</accountType>", "<accountType>Vooruitbetaalde kosten</accountType>",
         "Unknown CLAIR account type 'Vooruitbetaalde kosten' for account 0100"},
        {"<accountType>B</accountType>", "<accountType>Belastingen</accountType>", "Unknown CLAIR account type 'Belastingen' for account 0100"},
        {"<vatPercentage>21.00</vatPercentage>", "<vatPercentage>21%</vatPercentage>",
         "Invalid vatPercentage '21%' in transaction I2013-0001 in journal 70"},
    };
    expect_faults(base, refused, [](const std::string& file) { return parse_clair_file(file); });
}

// A line's VAT is read as written on the line itself and as the group `<vat>` holds it; an
// empty code in either is no code, and a code the lines give two rates keeps none.
TEST(ClairReader, VatOnTheLineAndInItsGroup) {
    const std::string base = audit_fixture("clair_numbered_types.xml");
    const std::string direct = "<vatCode>1</vatCode>\n          <vatPercentage>6.00</vatPercentage>";
    const auto codes = [](const ParsedAuditFile& f) {
        std::string out;
        for (const auto& c : f.vat_codes) out += c.id + ":" + (c.rate ? c.rate->to_string() : "-") + " ";
        return out;
    };
    const std::pair<std::string, std::string> cases[] = {
        {direct, "2:21.00 1:6.00 "},
        {"<vat><vatCode>L9</vatCode><vatPercentage>9.00</vatPercentage><vatAmount>9.00</vatAmount></vat>",
         "2:21.00 L9:9.00 "},
        {"<vat>\n <vatCode>L9</vatCode>\n <vatPercentage>9.00</vatPercentage>\n</vat>\n<vat><vatCode>H21</vatCode>"
         "<vatPercentage>21.00</vatPercentage></vat>",
         "2:21.00 L9:9.00 H21:21.00 "},
        {"<vat><vatCode></vatCode><vatPercentage>0.00</vatPercentage></vat>", "2:21.00 "},
        {"<vat><vatCode>2</vatCode><vatPercentage>9.00</vatPercentage></vat>", "2:- "},
        {direct + "<vat><vatCode>1</vatCode><vatPercentage>6.00</vatPercentage></vat>", "2:21.00 1:6.00 "},
    };
    for (const auto& [vat, expected] : cases) {
        auto f = parse_clair_file(replaced(base, direct, vat));
        ASSERT_TRUE(f.has_value()) << vat << ": " << message(f);
        EXPECT_EQ(codes(*f), expected) << vat;
    }
    const FaultCase refused[] = {
        {"<vatCode>1</vatCode>", "<vat><vatCode>L9</vatCode><vatPercentage>laag</vatPercentage></vat>",
         "Invalid vatPercentage 'laag' in transaction I2013-0002 in journal 70"},
    };
    expect_faults(base, refused, [](const std::string& file) { return parse_clair_file(file); });
}

// Journal types: the names the reader knows, in any case; any other type, or none, is a
// memorial. Periods: 0 opens the year, a period beyond 12 falls back to the month.
TEST(ClairReader, JournalTypesAndPeriods) {
    const std::string base = fixture();
    const std::pair<const char*, JournalType> types[] = {
        {"<type>Beginbalans</type>", JournalType::Opening}, {"<type>kas</type>", JournalType::Cash},
        {"<type>VERKOOP</type>", JournalType::Sales},        {"<type>Inkomende facturen</type>", JournalType::Purchase},
        {"<type>5</type>", JournalType::Memorial},           {"<type>Transactions</type>", JournalType::Memorial},
        {"", JournalType::Memorial},
    };
    for (const auto& [type, expected] : types) {
        auto f = parse_clair_file(replaced(base, "<type>Kas</type>", type));
        ASSERT_TRUE(f.has_value()) << type << ": " << message(f);
        EXPECT_EQ(f->journals[0].journal_type, expected) << type;
    }
    const std::pair<const char*, int> periods[] = {{"0", 0}, {"00", 0}, {"2024-00", 0}, {"12", 12}, {"13", 3}, {"", 3}};
    for (const auto& [period, expected] : periods) {
        auto f = parse_clair_file(replaced(base, "<period>2024-03</period>", std::string("<period>") + period + "</period>"));
        ASSERT_TRUE(f.has_value()) << period << ": " << message(f);
        EXPECT_EQ(f->transactions[0].period_number, expected) << period;
    }
}

// The file's encoding is the one its declaration names; a file that names none is UTF-8,
// and one that is not UTF-8 either is read as ISO-8859-1. A UTF-8 text that merely
// mentions an encoding is left as written.
TEST(ClairReader, EncodingFromTheDeclaration) {
    const std::string latin1 = fixture();
    const std::string body = latin1.substr(latin1.find("?>") + 2);
    const std::pair<std::string, std::string> cases[] = {
        {"<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + replaced(body, "Caf\xEB", "Caf\x80"), "Caf\xE2\x82\xAC De Hoek"},
        {"<?xml version=\"1.0\" encoding=\"cp1252\"?>" + body, "Caf\xC3\xAB De Hoek"},
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-15\"?>" + replaced(body, "Caf\xEB", "Caf\xA4"), "Caf\xE2\x82\xAC De Hoek"},
        {"<?xml version=\"1.0\"?>" + body, "Caf\xC3\xAB De Hoek"},  // not UTF-8: ISO-8859-1
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>" +
             replaced(body, "Caf\xEB De Hoek", "Caf\xC3\xA9 ISO-8859-1 \xE2\x82\xAC"),
         "Caf\xC3\xA9 ISO-8859-1 \xE2\x82\xAC"},
    };
    for (const auto& [file, name] : cases) {
        auto f = parse_clair_file(file);
        ASSERT_TRUE(f.has_value()) << message(f);
        EXPECT_EQ(f->company_name, name);
    }
}

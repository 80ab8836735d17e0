#include <gtest/gtest.h>

#include "bank_test_support.hpp"

using namespace vorandel;
using namespace vorandel::bank;
using namespace vorandel::bank::testing;

namespace {

BankStatementFile read_ok(std::string_view text) {
    auto r = parse_mt940(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : BankStatementFile{};
}

std::string error_of(std::string_view text) {
    auto r = parse_mt940(text);
    EXPECT_FALSE(r.has_value());
    return r ? std::string() : r.error().to_string();
}

// One whole message around `lines` (each ending in a line break), with the given balances.
std::string message(std::string_view lines, std::string_view opening = "C230101EUR0,",
                    std::string_view closing = "C230101EUR0,") {
    return ":20:X\n:25:NL01\n:28C:1/1\n:60F:" + std::string(opening) + "\n" + std::string(lines) + ":62F:" +
           std::string(closing) + "\n-\n";
}

// Each statement (account, currency, balances) and under it each entry: booking date, value
// date, direction, amount, counterparty name and IBAN, description.
std::string summary(const BankStatementFile& f) {
    const auto shown = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
    std::string out;
    for (const auto& s : f.statements) {
        out += s.account_iban + " " + s.currency + " " + s.opening_balance.to_string() + " -> " +
               s.closing_balance.to_string() + "\n";
        for (const auto& e : s.entries) {
            out += "  " + format_date(e.date) + " (" + (e.value_date ? format_date(*e.value_date) : "-") + ") " +
                   (e.credit_debit == CreditDebit::Credit ? "C " : "D ") + e.amount.to_string() + " | " +
                   shown(e.counterparty_name) + " | " + shown(e.counterparty_iban) + " | " + e.description + "\n";
        }
    }
    return out;
}

}  // namespace

TEST(BankMt940, ReadsPlainFileWithHeaderLinesAndContinuations) {
    const auto f = read_ok(
        "ABNANL2A\r\n940\r\n:20:X\r\n:25:NL91BANK0417164300EUR\r\n:28C:1/1\r\n"
        ":60F:C230101EUR1000,00\r\n"
        ":61:2301150116D12,50NTRFNONREF//B3A15XY\r\n:86:Koffie\r\n"
        ":61:230116C500NTRFNONREF\r\n:86:/TRTP/SEPA/IBAN/NL02BANK0123456789/BIC/X\r\n/NAME/ACME BV\r\n/REMI/Factuur 9\r\n"
        ":62F:C230131EUR1487,50\r\n-\r\n");
    ASSERT_EQ(f.statements.size(), 1U);
    const auto& s = f.statements[0];
    EXPECT_EQ(f.source_format, SourceFormat::Mt940);
    EXPECT_EQ(s.account_iban, "NL91BANK0417164300");
    EXPECT_EQ(s.currency, "EUR");
    EXPECT_EQ(s.opening_balance.to_string(), "1000.00");
    EXPECT_EQ(s.closing_balance.to_string(), "1487.50");
    ASSERT_EQ(s.entries.size(), 2U);
    // Booked on 16 January, value date the 15th.
    EXPECT_EQ(format_date(s.entries[0].date), "2023-01-16");
    EXPECT_EQ(format_date(*s.entries[0].value_date), "2023-01-15");
    EXPECT_EQ(s.entries[0].amount.to_string(), "12.50");
    EXPECT_EQ(s.entries[0].credit_debit, CreditDebit::Debit);
    // The bank's own reference after "//" is the line's entry id, no payment reference.
    EXPECT_EQ(s.entries[0].entry_id, "B3A15XY");
    EXPECT_FALSE(s.entries[0].reference.has_value());
    EXPECT_EQ(s.entries[0].description, "Koffie");
    EXPECT_EQ(s.entries[1].amount.to_string(), "500");
    EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Credit);
    EXPECT_EQ(s.entries[1].counterparty_name, "ACME BV");
    EXPECT_EQ(s.entries[1].counterparty_iban, "NL02BANK0123456789");
    EXPECT_EQ(s.entries[1].counterparty_bic, "X");
    EXPECT_EQ(s.entries[1].transaction_type, "SEPA");
    EXPECT_EQ(s.entries[1].description, "Factuur 9");
    EXPECT_EQ(format_date(*s.from_date), "2023-01-16");
    EXPECT_EQ(format_date(*s.to_date), "2023-01-16");
}

TEST(BankMt940, DayFileReadsToItsTotals) {
    const auto f = read_ok(bank_fixture("mt940_day.sta"));
    ASSERT_EQ(f.statements.size(), 1U);
    const auto& s = f.statements[0];
    EXPECT_EQ(s.account_iban, "NL91BANK0417164300");
    EXPECT_EQ(s.opening_balance.to_string(), "1000.00");
    EXPECT_EQ(s.closing_balance.to_string(), "1467.50");
    ASSERT_EQ(s.entries.size(), 3U);
    // A wrapped information line continues the text.
    EXPECT_EQ(s.entries[0].description, "Koffie automaat kantoor Amsterdam");
    EXPECT_FALSE(s.entries[0].counterparty_name.has_value());
    EXPECT_EQ(s.entries[1].counterparty_name, "ACME BV");
    EXPECT_EQ(s.entries[1].description, "Factuur 2024-001");
    // RC is the reversal of a credit: money going out.
    EXPECT_EQ(s.entries[2].credit_debit, CreditDebit::Debit);
    EXPECT_EQ(s.entries[2].amount.to_string(), "20.00");
    // The statement's own information after the closing balance is not the last entry's.
    EXPECT_EQ(s.entries[2].description, "Terugboeking incasso");
}

TEST(BankMt940, PagesJoinedByIntermediateBalancesFormOneStatement) {
    const auto pages = bank_fixture("mt940_pages.sta");
    const auto f = read_ok(pages);
    ASSERT_EQ(f.statements.size(), 1U);
    const auto& s = f.statements[0];
    EXPECT_EQ(s.account_iban, "NL20INGB0001234567");
    EXPECT_EQ(s.opening_balance.to_string(), "-100.00");
    EXPECT_EQ(s.closing_balance.to_string(), "180.00");
    ASSERT_EQ(s.entries.size(), 2U);
    EXPECT_EQ(s.entries[0].counterparty_name, "Klant BV");
    EXPECT_EQ(s.entries[0].description, "Betaling 1");
    // RD is the reversal of a debit: money coming in (after an entry date).
    EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Credit);
    EXPECT_EQ(format_date(*s.to_date), "2024-03-02");

    const FaultCase cases[] = {
        {":60M:C240301EUR150,00", ":60M:C240301EUR151,00",
         "MT940 :60M: 151.00 EUR of account NL20INGB0001234567 does not continue :62M: 150.00 EUR"},
        // The last page closed by :62M: (today's open page) must reconcile too.
        {":62F:C240302EUR180,00", ":62M:C240302EUR180,01", "MT940 statement does not reconcile"},
        {":60M:C240301EUR150,00", ":60F:C240301EUR150,00",
         "MT940 statement closes with the intermediate balance :62M: but the next message opens a new statement (line 10)"},
        {":61:2403020302RD30,00", ":61:2403020302RC30,00", "MT940 statement does not reconcile"},
    };
    expect_faults(pages, cases, [](const std::string& file) { return parse_mt940(file); }, Said::Anywhere);

    // After a final :62F:, or at the start of the file, a :60M: opens a new statement.
    const auto two = read_ok(replaced(pages, ":62M:C240301EUR150,00", ":62F:C240301EUR150,00"));
    ASSERT_EQ(two.statements.size(), 2U);
    EXPECT_EQ(two.statements[0].closing_balance.to_string(), "150.00");
    EXPECT_EQ(two.statements[1].opening_balance.to_string(), "150.00");
    EXPECT_EQ(two.statements[1].entries.size(), 1U);
    // A download that reaches today ends with its open page, closed by :62M:.
    const auto open = read_ok(replaced(pages, ":62F:C240302EUR180,00", ":62M:C240302EUR180,00"));
    ASSERT_EQ(open.statements.size(), 1U);
    EXPECT_EQ(open.statements[0].closing_balance.to_string(), "180.00");
    EXPECT_EQ(open.statements[0].entries.size(), 2U);
    const auto first = read_ok(replaced(pages, ":60F:D240301EUR100,00", ":60M:D240301EUR100,00"));
    ASSERT_EQ(first.statements.size(), 1U);
    EXPECT_EQ(first.statements[0].entries.size(), 2U);
}

TEST(BankMt940, RefusesWhatItCannotReadExactly) {
    const auto day = bank_fixture("mt940_day.sta");
    const FaultCase cases[] = {
        // Cut inside the closing balance: it does not reconcile.
        {"1467,50\r\n:64:C240102EUR1467,50\r\n:86:/SUM/3/1/12,50/500,00/\r\n-\r\n", "14",
         "MT940 statement does not reconcile: opening balance :60F: 1000.00 EUR with its 3 entries gives 1467.50, "
         "the closing balance is :62F: 14 EUR (line 17)"},
        // Cut before it.
        {":62F:C240102EUR1467,50\r\n:64:C240102EUR1467,50\r\n:86:/SUM/3/1/12,50/500,00/\r\n-\r\n", "",
         "MT940 message cut short: no closing balance (:62F:) in the message that starts here (line 4)"},
        {":62F:C240102EUR1467,50\r\n", "", "MT940 statement without its closing balance (:62F:) (line 4)"},
        {":60F:C240102EUR1000,00\r\n", "", "MT940 :61: before the opening balance (:60F:) (line 7)"},
        {":25:NL91BANK0417164300EUR\r\n", "", "MT940 statement without its account (:25:)"},
        {":62F:C240102EUR1467,50", ":62F:C240102EUR1467,51",
         "MT940 statement does not reconcile: opening balance :60F: 1000.00 EUR with its 3 entries gives 1467.50, "
         "the closing balance is :62F: 1467.51 EUR (line 17)"},
        {"D12,50", "D-12,50", "Invalid amount '-12.50': a sign where the debit/credit mark gives the direction (line 8)"},
        {":60F:C240102EUR1000,00", ":60F:C240102EUR-1000,00", "Invalid balance '-1000.00': a sign"},
        {":60F:C240102EUR1000,00", ":60F:C240102EUR1000.00",
         "Invalid balance '1000.00': not an MT940 amount (digits with a decimal comma) (line 7)"},
        {":60F:C240102EUR1000,00", ":60F:X240102EUR1000,00", "Invalid balance mark 'X': expected C or D (line 7)"},
        {":60F:C240102EUR1000,00", ":60F:C241302EUR1000,00", "Invalid date in balance: 241302 (line 7)"},
        {":60F:C240102EUR1000,00", ":60F:C240102eur1000,00", "Invalid currency in balance: eur (line 7)"},
        {":60F:C240102EUR", ":60F:C240102USD", "MT940 balances in two currencies: :60F: 1000.00 USD, :62F: 1467.50 EUR"},
        {"RC20,00", "XC20,00", "No C/D indicator in :61:: 240102XC20,00NTRFNONREF (line 15)"},
        {":61:240102C500,NTRF", ":61:240102C500,5,5NTRF", "Invalid amount '500.5.5': "},
    };
    expect_faults(day, cases, [](const std::string& file) { return parse_mt940(file); }, Said::Anywhere);
}

TEST(BankMt940, CurrencyComesFromTheBalances) {
    auto day = bank_fixture("mt940_day.sta");
    day = replaced(replaced(replaced(day, ":60F:C240102EUR", ":60F:C240102USD"), ":62F:C240102EUR", ":62F:C240102USD"),
                   ":25:NL91BANK0417164300EUR", ":25:NL91BANK0417164300USD");
    const auto f = read_ok(day);
    EXPECT_EQ(f.statements.at(0).currency, "USD");
    EXPECT_EQ(f.statements.at(0).account_iban, "NL91BANK0417164300");
}

TEST(BankMt940, MessageBlocksGiveOneStatementEachAndDropTheTrailer) {
    const auto f = read_ok(
        "{1:F01X}{2:O940}{4:\n:20:A\n:25:NL01EUR\n:60F:C230115EUR0,\n:61:230115C1,00NTRFX\n:62F:C230115EUR1,\n"
        "-}{5:{CHK:ABC}}{1:F01X}{4:\n:20:B\n:25:NL02EUR\n:60F:C230116EUR2,\n:61:230116D2,00NTRFX\n"
        ":62F:C230116EUR0,00\n-}{5:{CHK:DEF}}\n");
    ASSERT_EQ(f.statements.size(), 2U);
    EXPECT_EQ(f.statements[0].account_iban, "NL01");
    EXPECT_EQ(f.statements[1].account_iban, "NL02");
    EXPECT_FALSE(f.statements[0].entries[0].counterparty_name.has_value());
    EXPECT_FALSE(f.statements[1].entries[0].counterparty_name.has_value());
}

TEST(BankMt940, PlainFileWithSeveralStatementsKeepsEachApart) {
    const auto f = read_ok(message(":61:230115C1,00NTRFX\n", "C230101EUR0,", "C230115EUR1,00") +
                           message(":61:230116D2,00NTRFX\n:86:huur\n", "C230115EUR1,00", "D230116EUR1,00"));
    ASSERT_EQ(f.statements.size(), 2U);
    EXPECT_EQ(f.statements[0].closing_balance.to_string(), "1.00");
    EXPECT_EQ(f.statements[1].opening_balance.to_string(), "1.00");
    EXPECT_EQ(f.statements[1].closing_balance.to_string(), "-1.00");
    EXPECT_EQ(f.statements[1].entries.at(0).description, "huur");
}

TEST(BankMt940, StatementLineVariants) {
    // The date is the entry (booking) date where the line gives one, its year that of the
    // value date or the one beside it across a year end; the value date is kept beside it.
    struct Case {
        const char* line;
        const char* closing;
        const char* amount;
        CreditDebit cd;
        const char* date;
        const char* value_date;
    };
    const Case cases[] = {
        {":61:230115C1000,NTRFNONREF", "C230115EUR1000,", "1000", CreditDebit::Credit, "2023-01-15", "2023-01-15"},
        {":61:230115RC5,00NTRF", "D230115EUR5,00", "5.00", CreditDebit::Debit, "2023-01-15", "2023-01-15"},
        {":61:230115RD5,00NTRF", "C230115EUR5,00", "5.00", CreditDebit::Credit, "2023-01-15", "2023-01-15"},
        {":61:2301150116RC5,00NTRF", "D230115EUR5,00", "5.00", CreditDebit::Debit, "2023-01-16", "2023-01-15"},
        {":61:2301150116D12,50NTRFNONREF", "D230115EUR12,50", "12.50", CreditDebit::Debit, "2023-01-16", "2023-01-15"},
        // Booked on 29 March, value date 1 April: the line belongs to March.
        {":61:2604010329D80,00NDDTNONREF", "D260331EUR80,00", "80.00", CreditDebit::Debit, "2026-03-29", "2026-04-01"},
        {":61:2612310102C7,00NTRFNONREF", "C270102EUR7,00", "7.00", CreditDebit::Credit, "2027-01-02", "2026-12-31"},
        {":61:2701021231C7,00NTRFNONREF", "C261231EUR7,00", "7.00", CreditDebit::Credit, "2026-12-31", "2027-01-02"},
        {":61:2402290229C1,00NTRFNONREF", "C240229EUR1,00", "1.00", CreditDebit::Credit, "2024-02-29", "2024-02-29"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(message(std::string(c.line) + "\n", "C230101EUR0,", c.closing));
        ASSERT_EQ(f.statements.size(), 1U) << c.line;
        const auto& e = f.statements[0].entries.at(0);
        EXPECT_EQ(e.amount.to_string(), c.amount) << c.line;
        EXPECT_EQ(e.credit_debit, c.cd) << c.line;
        EXPECT_EQ(format_date(e.date), c.date) << c.line;
        ASSERT_TRUE(e.value_date.has_value()) << c.line;
        EXPECT_EQ(format_date(*e.value_date), c.value_date) << c.line;
        EXPECT_EQ(format_date(*f.statements[0].from_date), c.date) << c.line;
    }
}

// A line without an entry date (Rabobank writes only the value date, one message per
// booking day) is booked within its message: on its value date when that lies after the
// opening balance's date and no later than the closing balance's, else on the closing
// balance's date. An entry date always decides.
TEST(BankMt940, ALineWithoutEntryDateIsBookedWithinItsMessage) {
    struct Case {
        const char* line;
        const char* opening;
        const char* closing;
        const char* date;
    };
    const Case cases[] = {
        {":61:130401C1,00NTRFNONREF", "C130403EUR0,", "C130404EUR1,00", "2013-04-04"},
        {":61:130403C1,00NTRFNONREF", "C130403EUR0,", "C130404EUR1,00", "2013-04-04"},
        {":61:130404C1,00NTRFNONREF", "C130403EUR0,", "C130404EUR1,00", "2013-04-04"},
        {":61:130422C1,00NTRFNONREF", "C130403EUR0,", "C130404EUR1,00", "2013-04-04"},
        {":61:130315C1,00NTRFNONREF", "C130301EUR0,", "C130331EUR1,00", "2013-03-15"},
        {":61:130331C1,00NTRFNONREF", "C130301EUR0,", "C130331EUR1,00", "2013-03-31"},
        {":61:130301C1,00NTRFNONREF", "C130301EUR0,", "C130331EUR1,00", "2013-03-31"},
        {":61:1304010403C1,00NTRFNONREF", "C130403EUR0,", "C130404EUR1,00", "2013-04-03"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(message(std::string(c.line) + "\n", c.opening, c.closing));
        ASSERT_EQ(f.statements.size(), 1U) << c.line;
        const auto& e = f.statements[0].entries.at(0);
        EXPECT_EQ(format_date(e.date), c.date) << c.line << " " << c.opening << " " << c.closing;
        EXPECT_EQ(format_date(*e.value_date), "20" + std::string(c.line).substr(4, 2) + "-" +
                                                  std::string(c.line).substr(6, 2) + "-" +
                                                  std::string(c.line).substr(8, 2))
            << c.line;
    }
}

TEST(BankMt940, FaultsNameTheLine) {
    struct Case { const char* line; const char* message; };
    const Case cases[] = {
        {":61:230115C1,50NTRF", "MT940 :61: line too short: 230115C1,50NTRF (line 5)"},
        {":61:231315C1,00NTRFREFERENCE", "Invalid date in :61:: 231315"},
        {":61:23AB15C1,00NTRFREFERENCE", "Invalid date in :61:: 23AB15"},
        {":61:XX0115C1,00NTRFREFERENCE", "Invalid date in :61:: XX0115"},
        {":61:23011501X16C5,00NTRF", "No C/D indicator in :61:: 23011501X16C5,00NTRF"},
        {":61:230115C,NTRFNONREFXXXX", "Invalid amount '.': "},
        {":61:230115CR1000,00NTRF", "Invalid amount '': "},
        {":61:2301150229C1,00NTRFNONREF", "Invalid entry date in :61:: 0229 (line 5)"},
        {":61:2301151301C1,00NTRFNONREF", "Invalid entry date in :61:: 1301 (line 5)"},
    };
    for (const auto& c : cases) {
        const auto m = error_of(message(std::string(c.line) + "\n"));
        EXPECT_NE(m.find(c.message), std::string::npos) << c.line << " -> " << m;
    }
    EXPECT_NE(error_of(message("", "C230101")).find("MT940 balance too short: C230101"), std::string::npos);
    EXPECT_NE(error_of(message("", "C230101EUR")).find("Invalid balance '': "), std::string::npos);
}

TEST(BankMt940, MultiByteTextNeverBreaksTheReader) {
    // Cuts at byte positions inside multi-byte characters end in an orderly reading or error.
    const std::string lines[] = {
        ":61:23\xC3\xA9\xC3\xA9" "15C1,00NTRFXXXXXX\n",
        ":61:230115C1,0\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\n",
        ":61:230115C0,00NTRFX\n\xC3\xA9\xC3\xA9\n:86:\xE2\x82\xAC\n",
    };
    for (const auto& l : lines) {
        auto r = parse_mt940(message(l));
        if (!r) {
            EXPECT_FALSE(r.error().to_string().empty());
        }
    }
    auto r = parse_mt940(message("", "C2301\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().to_string().empty());
}

TEST(BankMt940, NothingRecognisedGivesNoStatements) {
    EXPECT_TRUE(read_ok("hello\nworld\n").statements.empty());
    EXPECT_TRUE(read_ok("").statements.empty());
    EXPECT_TRUE(read_ok("-\n\n").statements.empty());
}

// The download of each bank, in the shape it writes: CRLF, its header lines, :86: wrapped at
// 65 characters.
TEST(BankMt940, EachBanksDownloadReadsToItsLines) {
    struct Download {
        const char* fixture;
        const char* read;
    };
    const Download downloads[] = {
        // No closing lines at all; the counter account on the second line of :61:; ORDP/BENM
        // names; Rabobank's structured reference.
        {"mt940_rabobank_structured.sta",
         "NL39RABO0300065264 EUR 1500.00 -> 1704.01\n"
         "  2026-03-02 (2026-03-02) C 250.00 | Klant Noord BV | NL02ABNA0123456789 | Factuur 2026-031 en 2026-032\n"
         "  2026-03-02 (2026-03-02) D 45.99 | Kantoorboekhandel De Pen | NL07ABNA0555666777 | 1234567890123456\n"
         "NL39RABO0300065264 EUR 1704.01 -> 1000.00\n"
         "  2026-03-03 (2026-03-03) D 704.01 | Spaarrekening | NL57RABO0111222333 | Overboeking naar spaarrekening\n"},
        // /CNTP/, "-XXX", :86: cut inside words at 65 characters, a line beginning "-2014", a
        // line booked days after its value date.
        {"mt940_ing_structured.sta",
         "NL20INGB0001234567 EUR 1200.00 -> 2060.00\n"
         "  2026-03-02 (2026-02-27) D 350.00 | Verhuur Garages VOF | NL44RABO0123456789 | Huur garagebox 112 volgens "
         "contract van 01-06-2014 termijn maart\n"
         "  2026-03-02 (2026-03-02) C 1210.00 | Klant Oost BV | NL32INGB0000012345 | Factuur 2026-044 Klant Oost BV "
         "periode februari\n"
         "NL20INGB0001234567 EUR 2060.00 -> 2000.00\n"
         "  2026-03-03 (2026-03-03) D 60.00 | J. de Vries | NL93RABO0987654321 | Terugbetaling voorschot\n"},
        // The older labelled text in padded columns; the download ends with today's page (:62M:).
        {"mt940_abnamro_open.sta",
         "NL91ABNA0417164300 EUR 2500.00 -> 4272.65\n"
         "  2026-03-04 (2026-03-04) C 1815.00 | KLANT ZUID BV | NL44RABO0123456789 | FACTUUR 2026-050 EN FACTUUR "
         "2026-051\n"
         "  2026-03-04 (2026-03-04) D 42.35 | - | - | BEA   NR:XXX123   04.03.26/12.41 Tankstation A12,PAS123\n"
         "NL91ABNA0417164300 EUR 4272.65 -> 4151.65\n"
         "  2026-03-05 (2026-03-05) D 121.00 | ENERGIE LEVERANCIER NV | NL07ABNA0555666777 | VOORSCHOT MAART\n"},
        {"mt940_abnamro_next.sta",
         "NL91ABNA0417164300 EUR 4151.65 -> 4651.65\n"
         "  2026-03-05 (2026-03-05) C 500.00 | KLANT WEST BV | NL02ABNA0123456789 | FACTUUR 2026-052\n"},
        // "IBAN name" on the first line of :86: (ASN, SNS).
        {"mt940_asn.sta",
         "NL44ASNB0708123456 EUR 812.40 -> 887.41\n"
         "  2026-03-06 (2026-03-06) C 95.00 | Stichting Buurtzorg | NL44RABO0123456789 | Factuur 2026-014 verzorging\n"
         "  2026-03-06 (2026-03-06) D 19.99 | Webhosting Nederland BV | NL67INGB0006543210 | Hosting maart\n"},
        // The SWIFT envelope; a cut at 65 that falls on a blank.
        {"mt940_triodos.sta",
         "NL43TRIO0197654321 EUR 100.00 -> 175.50\n"
         "  2026-03-07 (2026-03-07) C 75.50 | Stadstuin Zeist | NL22SNSB0912345678 | Bijdrage moestuin voorjaar\n"},
        {"mt940_bunq.sta",
         "NL23BUNQ2025123456 EUR -12.00 -> 219.25\n"
         "  2026-03-09 (2026-03-09) C 240.00 | A. Jansen | NL10MOYO0123456789 | Les 3 t/m 6\n"
         "  2026-03-09 (2026-03-09) D 8.75 | Bakkerij Om de Hoek | - | Broodjes\n"},
        {"mt940_knab.sta",
         "NL60KNAB0255512345 EUR 50.00 -> 655.00\n"
         "  2026-03-10 (2026-03-09) C 605.00 | Klant Zuid BV | NL91ABNA0246813579 | Factuur INV-88\n"
         "NL60KNAB0255512345 EUR 655.00 -> 600.00\n"
         "  2026-03-10 (2026-03-10) D 55.00 | Verzekeraar NV | NL62FVLB0226712345 | Premie maart\n"},
        // One sub-field per line.
        {"mt940_moneyou.sta",
         "NL10MOYO0123456789 EUR 1000.00 -> 1012.34\n"
         "  2026-03-11 (2026-03-11) C 12.34 | Moneyou | NL10MOYO0123456789 | Rente februari\n"},
        {"mt940_vanlanschot.sta",
         "NL62FVLB0226712345 EUR 5000.00 -> 3500.00\n"
         "  2026-03-12 (2026-03-12) D 1500.00 | Belastingdienst | NL32INGB0000012345 | 1234567890123456\n"},
        // One message per booking day, value dates only: a line valued before the message's
        // opening balance or after its closing balance is booked on the closing balance's
        // date. :86: cut at 64 inside a name; older counter accounts on the second line of
        // :61: (zeros: none).
        {"mt940_rabobank_day.sta",
         "NL52RABO0326203011 EUR 1000.00 -> 1157.50\n"
         "  2013-04-04 (2013-04-01) D 12.50 | Gemeente Utrecht | P004500018 | Parkeervergunning 2013 kenteken 12-ABC-3\n"
         "  2013-04-04 (2013-04-04) C 250.00 | CONTRA ACCOUNT HOLDER | 0663616476 | Factuur 2013-0042 maart\n"
         "  2013-04-04 (2013-04-22) D 80.00 | Drukkerij Het Blad | - | Folders april\n"},
        // A time wrapped onto a line of its own that begins with ":".
        {"mt940_ing_wrapped.sta",
         "NL20INGB0001234567 EUR 500.00 -> 542.95\n"
         "  2017-06-01 (2017-06-01) C 42.95 | Webwinkel Noord BV | NL44RABO0123456789 | Bestelling 8821 geplaatst op "
         "05/31/2017 00:00:00\n"},
        // Lines of 62, a joint account's name ("EN/OF"), a remittance that begins with "/" and
        // a date cut "1.1" + "2.2016".
        {"mt940_abnamro_structured.sta",
         "NL91ABNA0417164300 EUR 1000.00 -> 1242.00\n"
         "  2016-12-01 (2016-12-01) C 242.00 | HR K XXXXXXX EN/OF MW H XXXXXXX | NL44RABO0123456789 | "
         "/INV/1511682351 1.12.2016\n"},
        // Lines of 32, one cut inside the code /REMI/.
        {"mt940_triodos_cut.sta",
         "NL43TRIO0197654321 EUR 100.00 -> 135.00\n"
         "  2018-01-15 (2018-01-15) C 35.00 | Vereniging Volkstuinen Zeist-Centrum | NL22SNSB0912345678 | "
         "Factuurnummer 201801-001\n"},
        // Knab's older layout: "REK: account/NAAM: name".
        {"mt940_knab_older.sta",
         "NL60KNAB0255512345 EUR 500.00 -> 592.50\n"
         "  2013-04-05 (2013-04-05) C 100.00 | J. JANSEN | NL52RABO0326203011 | FACTUUR 2013-17\n"
         "  2013-04-05 (2013-04-05) D 7.50 | - | - | BETAALAUTOMAAT 05-04-2013 12:01 PASNR 001 KIOSK CENTRAAL\n"},
    };
    for (const auto& d : downloads) EXPECT_EQ(summary(read_ok(bank_fixture(d.fixture))), d.read) << d.fixture;

    const auto bunq = read_ok(bank_fixture("mt940_bunq.sta"));
    const auto& lesson = bunq.statements.at(0).entries.at(0);
    EXPECT_EQ(lesson.counterparty_bic, "MOYONL21");
    EXPECT_EQ(lesson.transaction_type, "SEPA OVERBOEKING");
    EXPECT_EQ(lesson.entry_id, "BUNQ1");
    EXPECT_FALSE(lesson.reference.has_value());
}

// What the :86: fields of a line say, read after one :61: line.
TEST(BankMt940, InformationGivesCounterpartyAndDescription) {
    const std::string full = "Betaling voor werkzaamheden aan dak en goot van de schuur en de g";
    ASSERT_EQ(full.size(), 65U);
    struct Case {
        std::string lines;  // after ":61:230115C1,00NTRFNONREF"
        const char* read;   // name | IBAN | description
    };
    const Case cases[] = {
        {":86:Koffie\n", "- | - | Koffie"},
        {":86:/NAME/ACME BV/REMI/Invoice 12\n", "ACME BV | - | Invoice 12"},
        {":86:/TRTP/SEPA OVERBOEKING/IBAN/NL02BANK0123456789/BIC/BANKNL2A\n",
         "- | NL02BANK0123456789 | SEPA OVERBOEKING"},
        {":86:betaling\n/IBAN/NL02BANK0123456789\n", "- | NL02BANK0123456789 | betaling"},
        {":86:/REMI/STRD/CUR/1234567890123456/\n", "- | - | 1234567890123456"},
        {":86:/CNTP/NL44RABO0123456789/RABONL2U/Klant BV/Utrecht///REMI/USTD//Huur 12/2026//ISDT/2026-03-01\n",
         "Klant BV | NL44RABO0123456789 | Huur 12/2026"},
        // Rabobank's older lines: up to four :86:, each a line of the text.
        {":86:HUUR KANTOOR\n:86:MAART 2026\n:86:KENMERK 12\n:86:DANK U\n",
         "- | - | HUUR KANTOOR MAART 2026 KENMERK 12 DANK U"},
        // The second line of :61: is the counter account (Rabobank), or ING's transaction
        // code, which is no description.
        {"NL44RABO0123456789\n:86:/EREF/NOTPROVIDED/BENM//NAME/Jansen/REMI/Huur\n",
         "Jansen | NL44RABO0123456789 | Huur"},
        {"/TRCD/00100/\n:86:Koffie\n", "- | - | Koffie"},
        {"/TRCD/00100/\n", "- | - | "},
        // An account whose check digits do not hold is text.
        {":86:NL00RABO0123456789 Klant BV\nHuur\n", "- | - | NL00RABO0123456789 Klant BV Huur"},
        {":86:NL44RABO0123456789\nHuur\n", "- | NL44RABO0123456789 | Huur"},
        {":86:SEPA OVERBOEKING IBAN: NL44RABO0123456789 NAAM: Klant BV\n",
         "Klant BV | NL44RABO0123456789 | SEPA OVERBOEKING"},
        // A line of 65 characters was cut where the width ran out: the next continues it;
        // a shorter line ended between words.
        {":86:" + full + "\narage\n", "- | - | Betaling voor werkzaamheden aan dak en goot van de schuur en de garage"},
        {":86:" + full.substr(0, 64) + "\narage\n",
         "- | - | Betaling voor werkzaamheden aan dak en goot van de schuur en de arage"},
        {":86:" + full.substr(0, 64) + " \ngarage\n",
         "- | - | Betaling voor werkzaamheden aan dak en goot van de schuur en de garage"},
        // Lines padded with blanks to the full width end between words.
        {":86:" + std::string("Koffie automaat").append(50, ' ') + "\nkantoor\n", "- | - | Koffie automaat kantoor"},
        {":86:/REMI/Huur garagebox 112 volgens het getekende contract van 01-06\n-2014 termijn maart\n",
         "- | - | Huur garagebox 112 volgens het getekende contract van 01-06-2014 termijn maart"},
        // Structured information is cut at the bank's own width, anywhere: its lines are joined
        // with nothing added, whatever their length; a blank the bank wrote at a cut stays one.
        {":86:/REMI/Huur garagebox 112 volgens huurcontract van 01-06\n-2014 termijn maart\n",
         "- | - | Huur garagebox 112 volgens huurcontract van 01-06-2014 termijn maart"},
        {":86:/NAME/Klant Noo\nrd BV/REMI/Fact\nuur 12\n", "Klant Noord BV | - | Factuur 12"},
        {":86:/NAME/Klant   \n   Noord BV/REMI/Factuur\n 12\n", "Klant Noord BV | - | Factuur 12"},
        {":86:/NAME/Klant BV/RE\nMI/Factuur 12\n", "Klant BV | - | Factuur 12"},
        // A wrapped line that begins with ":" is text unless it is a field tag of MT940.
        {":86:/REMI/USTD//Bestelling van 05/31/2017 00\n:00:00/\n", "- | - | Bestelling van 05/31/2017 00:00:00"},
        {":86:/REMI/Factuur\n:12: maart\n", "- | - | Factuur:12: maart"},
        // A "/" starts a sub-field only before a known code: a joint account's name, a
        // remittance that begins with "/", a counterparty name with a "/" in it.
        {":86:/TRTP/SEPA OVERBOEKING/IBAN/NL44RABO0123456789/BIC/RABONL2U/NAME/HR K XXXXXXX EN/OF MW H XXXXXXX/REMI/"
         "/INV/1511682351 1.12.2016/EREF/NOTPROVIDED\n",
         "HR K XXXXXXX EN/OF MW H XXXXXXX | NL44RABO0123456789 | /INV/1511682351 1.12.2016"},
        {":86:/CNTP/NL44RABO0123456789/RABONL2U/Jansen en/of Smit/Utrecht///REMI/USTD//Huur/\n",
         "Jansen en/of Smit | NL44RABO0123456789 | Huur"},
        {":86:/CNTP/NL44RABO0123456789/RABONL2U/Jansen///REMI/USTD//Huur/\n", "Jansen | NL44RABO0123456789 | Huur"},
        {":86:/BENM//NAME/Gemeente/ID/NL12ZZZ000000000000/REMI/Leges\n", "Gemeente | - | Leges"},
        // Knab's older layout.
        {":86:FACTUUR 2013-17 REK: NL52RABO0326203011/NAAM: J. JANSEN\n",
         "J. JANSEN | NL52RABO0326203011 | FACTUUR 2013-17"},
        // Rabobank's older counter accounts on the second line of :61:; zeros are none.
        {"P004500018\n:86:/EREF/NOTPROVIDED/BENM//NAME/Gemeente/REMI/Leges\n", "Gemeente | P004500018 | Leges"},
        {"0663616476 J JANSEN\n:86:Huur\n", "J JANSEN | 0663616476 | Huur"},
        {"0000000000\n:86:Huur\n", "- | - | Huur"},
        {"12345\n:86:Huur\n", "- | - | Huur"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(message(":61:230115C1,00NTRFNONREF\n" + c.lines, "C230101EUR0,", "C230115EUR1,00"));
        ASSERT_EQ(f.statements.size(), 1U) << c.lines;
        const auto& e = f.statements[0].entries.at(0);
        const auto shown = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
        EXPECT_EQ(shown(e.counterparty_name) + " | " + shown(e.counterparty_iban) + " | " + e.description, c.read)
            << c.lines;
    }
}

// The payment reference where each bank writes it, kept apart from the bank's own reference
// of the line (after "//" in :61:, its entry id); and the counterparty that de Volksbank and
// Rabobank's older layout write in the :61: line itself.
TEST(BankMt940, PaymentReferenceAndCounterpartyOfTheStatementLine) {
    struct Case {
        std::string lines;  // a :61: line of 1,00 credit and what follows it
        const char* read;   // name | account | description | reference | entry id
    };
    const Case cases[] = {
        {":61:230115C1,00NTRFNONREF//B3A15XY\n:86:Koffie\n", "- | - | Koffie | - | B3A15XY"},
        // ABN AMRO's older labelled text: without OMSCHRIJVING: the description runs from the
        // label of the payment reference on.
        {":61:2301150115C1,00N658NONREF\n:86:SEPA ACCEPTGIROBETALING IBAN: NL86INGB0002445588 BIC: INGBNL2A NAAM: "
         "BELASTINGDIENST BETALINGSKENM.: 1234567890098876 ID DEBITEUR: 777777777\n",
         "BELASTINGDIENST | NL86INGB0002445588 | BETALINGSKENM.: 1234567890098876 ID DEBITEUR: 777777777 | "
         "1234567890098876 | -"},
        {":61:2301150115C1,00N654NONREF\n:86:SEPA OVERBOEKING IBAN: NL02ABNA0123456789 BIC: ABNANL2A NAAM: KLANT "
         "WEST BV OMSCHRIJVING: FACTUUR 2014-031 KENMERK: 2014-0415-77\n",
         "KLANT WEST BV | NL02ABNA0123456789 | FACTUUR 2014-031 | 2014-0415-77 | -"},
        {":61:2301150115C1,00N654NONREF\n:86:SEPA OVERBOEKING IBAN: NL02ABNA0123456789 NAAM: KLANT WEST BV "
         "KENMERK: F2014-032\n",
         "KLANT WEST BV | NL02ABNA0123456789 | KENMERK: F2014-032 | F2014-032 | -"},
        // SEPA's placeholder names no reference.
        {":61:2301150115C1,00N654NONREF\n:86:SEPA OVERBOEKING IBAN: NL02ABNA0123456789 NAAM: KLANT WEST BV "
         "KENMERK: NOTPROVIDED\n",
         "KLANT WEST BV | NL02ABNA0123456789 | SEPA OVERBOEKING | - | -"},
        // Structured: STRD/issuer/reference (ING, Van Lanschot), Rabobank's CDTRREF; free text
        // is no reference.
        {":61:2301150115C1,00NTRFEREF//FVL0001\n/TRCD/00100/\n:86:/EREF/NOTPROVIDED//CNTP/NL32INGB0000012345/"
         "INGBNL2A/Belastingdienst/Apeldoorn///REMI/STRD/CUR/1234567890123456/\n",
         "Belastingdienst | NL32INGB0000012345 | 1234567890123456 | 1234567890123456 | FVL0001"},
        {":61:230115C000000000001,00N426NONREF\nNL07ABNA0555666777\n:86:/EREF/NOTPROVIDED/BENM//NAME/De Pen/REMI//CDTRR"
         "\nEFTP//CD/SCOR/ISSR/CUR/CDTRREF/1234 5678 9012 3456/\n",
         "De Pen | NL07ABNA0555666777 | 1234 5678 9012 3456 | 1234 5678 9012 3456 | -"},
        {":61:230115C1,00NTRFNONREF\n:86:/REMI/STRD/ISO/RF18539007547034/\n",
         "- | - | RF18539007547034 | RF18539007547034 | -"},
        {":61:230115C1,00NTRFNONREF\n:86:/REMI/USTD//Factuur 1234567890123456/\n",
         "- | - | Factuur 1234567890123456 | - | -"},
        // de Volksbank: the counter account as the line's reference for the account owner, the
        // name on its second line; the :86: line that repeats them is no description.
        {":61:1501130113C1,00NACC0002445588//1234432112344321\nbelastingdienst\n:86:0002445588 belastingdienst\n"
         "Aanslag 2013\n",
         "belastingdienst | 0002445588 | Aanslag 2013 | - | 1234432112344321"},
        {":61:1501130113C1,00NOVBNL44RABO0123456789//1234432112344322\nKlant Noord BV\n:86:NL44RABO0123456789 Klant "
         "Noord BV\nFactuur 2015-003\n",
         "Klant Noord BV | NL44RABO0123456789 | Factuur 2015-003 | - | 1234432112344322"},
        {":61:1501130113C1,00NACC0002445588//1234432112344321\nbelastingdienst\n",
         "belastingdienst | 0002445588 |  | - | 1234432112344321"},
        // Rabobank's older layout: the account, or NONREF, padded, then the name.
        {":61:230115C000000000001,00N0440121470966      J JANSEN\n:86:FACTUUR 2011-12\n",
         "J JANSEN | 0121470966 | FACTUUR 2011-12 | - | -"},
        {":61:230115C000000000001,00N030NONREF          GELDAUTOMAAT 12\n:86:27-05-2011 12:01\n",
         "GELDAUTOMAAT 12 | - | 27-05-2011 12:01 | - | -"},
        // A reference for the account owner that is no account names no one, nor does text
        // after any other one.
        {":61:230115C1,00NTRF12345678//X\nJansen\n:86:Huur\n", "- | - | Huur | - | X"},
        {":61:230115C1,00NTRFNL00RABO0123456789//X\nJansen\n:86:Huur\n", "- | - | Huur | - | X"},
        {":61:230115C1,00NTRFEREF      Jansen\n:86:Huur\n", "- | - | Huur | - | -"},
        // What the :86: names comes first; the :61: line fills what it leaves open.
        {":61:1501130113C1,00NACC0002445588//1\nbelastingdienst\n:86:/NAME/Belastingdienst/REMI/Aanslag\n",
         "Belastingdienst | 0002445588 | Aanslag | - | 1"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(message(c.lines, "C230101EUR0,", "C230115EUR1,00"));
        ASSERT_EQ(f.statements.size(), 1U) << c.lines;
        const auto& e = f.statements[0].entries.at(0);
        const auto shown = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
        EXPECT_EQ(shown(e.counterparty_name) + " | " + shown(e.counterparty_iban) + " | " + e.description + " | " +
                      shown(e.reference) + " | " + shown(e.entry_id),
                  c.read)
            << c.lines;
    }
}

// The banks' files in these shapes (CRLF, their widths and padding), each line read to its
// counterparty, description and payment reference.
TEST(BankMt940, EachBanksFileGivesItsPaymentReferences) {
    const auto read = [](const BankStatementFile& f) {
        const auto shown = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
        std::string out;
        for (const auto& s : f.statements) {
            for (const auto& e : s.entries) {
                out += format_date(e.date) + " " + (e.credit_debit == CreditDebit::Credit ? "C " : "D ") +
                       e.amount.to_string() + " | " + shown(e.counterparty_name) + " | " + shown(e.counterparty_iban) +
                       " | " + e.description + " | " + shown(e.reference) + "\n";
            }
        }
        return out;
    };
    struct Download {
        const char* fixture;
        const char* read;
    };
    const Download downloads[] = {
        // ABN AMRO's older labelled text in columns of 33.
        {"mt940_abnamro_acceptgiro_older.sta",
         "2014-04-15 D 1000.00 | BELASTINGDIENST | NL86INGB0002445588 | BETALINGSKENM.: 1234567890098876 ID "
         "DEBITEUR: 777777777 | 1234567890098876\n"
         "2014-04-15 C 605.00 | KLANT WEST BV | NL02ABNA0123456789 | FACTUUR 2014-031 | 2014-0415-77\n"
         "2014-04-15 C 242.00 | KLANT NOORD BV | NL44RABO0123456789 | KENMERK: F2014-032 | F2014-032\n"},
        {"mt940_abnamro_open.sta",
         "2026-03-04 C 1815.00 | KLANT ZUID BV | NL44RABO0123456789 | FACTUUR 2026-050 EN FACTUUR 2026-051 | -\n"
         "2026-03-04 D 42.35 | - | - | BEA   NR:XXX123   04.03.26/12.41 Tankstation A12,PAS123 | -\n"
         "2026-03-05 D 121.00 | ENERGIE LEVERANCIER NV | NL07ABNA0555666777 | VOORSCHOT MAART | 26-0305\n"},
        {"mt940_vanlanschot.sta",
         "2026-03-12 D 1500.00 | Belastingdienst | NL32INGB0000012345 | 1234567890123456 | 1234567890123456\n"},
        {"mt940_rabobank_structured.sta",
         "2026-03-02 C 250.00 | Klant Noord BV | NL02ABNA0123456789 | Factuur 2026-031 en 2026-032 | -\n"
         "2026-03-02 D 45.99 | Kantoorboekhandel De Pen | NL07ABNA0555666777 | 1234567890123456 | "
         "1234567890123456\n"
         "2026-03-03 D 704.01 | Spaarrekening | NL57RABO0111222333 | Overboeking naar spaarrekening | -\n"},
        // de Volksbank (SNS): the counter account in the :61: line, an older number or an IBAN.
        {"mt940_sns.sta",
         "2015-01-13 D 100.00 | belastingdienst | 0002445588 | Aanslag inkomstenbelasting 2013 | -\n"
         "2015-01-13 C 250.00 | Klant Noord BV | NL44RABO0123456789 | Factuur 2015-003 | -\n"},
        // Rabobank's older layout (940A): account or NONREF padded to 16, then the name.
        {"mt940_rabobank_older.sta",
         "2011-05-27 D 1213.28 | J JANSEN | 0121470966 | FACTUUR 2011-12 DANK U | -\n"
         "2011-05-27 D 50.00 | GELDAUTOMAAT 12 | - | GELDAUTOMAAT 27-05-2011 12:01 | -\n"
         "2011-05-27 C 500.00 | KLANT NOORD BV | 0663616476 | FACTUUR 2011-044 | -\n"},
    };
    for (const auto& d : downloads) EXPECT_EQ(read(read_ok(bank_fixture(d.fixture))), d.read) << d.fixture;
}

// Where a message ends: its closing line ("-", "-XXX", "-}"), the next :20:, or the end of
// the file; a line beginning with "-" and other text continues the field before it.
TEST(BankMt940, MessagesEndWhereTheBanksEndThem) {
    const auto body = [](const char* day, const char* info) {
        return std::string(":20:X\r\n:25:NL01\r\n:28C:1\r\n:60F:C2603") + day + "EUR0,\r\n:61:2603" + day +
               "C1,00NTRFNONREF\r\n:86:" + info + "\r\n:62F:C2603" + day + "EUR1,00\r\n";
    };
    const std::string two = "NL01 EUR 0 -> 1.00\n  2026-03-01 (2026-03-01) C 1.00 | - | - | een\n"
                            "NL01 EUR 0 -> 1.00\n  2026-03-02 (2026-03-02) C 1.00 | - | - | twee\n";
    struct Case {
        std::string text;
        std::string read;
    };
    const Case cases[] = {
        {body("01", "een") + body("02", "twee"), two},
        {body("01", "een") + "-\r\n" + body("02", "twee") + "-\r\n", two},
        {body("01", "een") + "-XXX\r\n" + body("02", "twee") + "-XXX\r\n", two},
        {"{1:F01X}{2:O940}{4:\r\n" + body("01", "een") + "-}{5:{CHK:A}}{1:F01X}{2:O940}{4:\r\n" + body("02", "twee") +
             "-}{5:{CHK:B}}\r\n",
         two},
        // A bank header between the messages, none after the last.
        {"ABNANL2A\r\n940\r\nABNANL2A\r\n" + body("01", "een") + "-\r\nABNANL2A\r\n940\r\nABNANL2A\r\n" +
             body("02", "twee"),
         two},
        {body("01", "contract 01-06\r\n-2014 een") + body("02", "twee") + "-\r\n",
         "NL01 EUR 0 -> 1.00\n  2026-03-01 (2026-03-01) C 1.00 | - | - | contract 01-06 -2014 een\n"
         "NL01 EUR 0 -> 1.00\n  2026-03-02 (2026-03-02) C 1.00 | - | - | twee\n"},
        // Before the closing balance a line of "-" and letters is a word of the text.
        {body("01", "prijs\r\n-Korting een") + "-XXX\r\n" + body("02", "twee") + "-XXX\r\n",
         "NL01 EUR 0 -> 1.00\n  2026-03-01 (2026-03-01) C 1.00 | - | - | prijs -Korting een\n"
         "NL01 EUR 0 -> 1.00\n  2026-03-02 (2026-03-02) C 1.00 | - | - | twee\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(read_ok(c.text)), c.read) << c.text;
}

// Each refusal names the place; nothing of the file is returned.
TEST(BankMt940, DownloadsThatAreNotWholeAreRefused) {
    struct Case {
        const char* fixture;
        FaultCase fault;
    };
    const Case cases[] = {
        // Without closing lines a message cut short lacks its closing balance, or does not
        // reconcile.
        {"mt940_rabobank_structured.sta",
         {":62F:C260303EUR000000001000,00\r\n", "",
          "MT940 message cut short: no closing balance (:62F:) in the message that starts here (line 16)"}},
        {"mt940_rabobank_structured.sta",
         {":62F:C260302EUR000000001704,01\r\n", "",
          "MT940 message cut short: no closing balance (:62F:) in the message that starts here (line 2)"}},
        {"mt940_rabobank_structured.sta",
         {"C260303EUR000000001000,00", "C260303EUR000000001,",
          "MT940 statement does not reconcile: opening balance :60F: 1704.01 EUR with its 1 entries gives 1000.00, "
          "the closing balance is :62F: 1 EUR (line 24)"}},
        {"mt940_ing_structured.sta",
         {":62F:C260303EUR2000,00\r\n:64:C260303EUR2000,00\r\n-XXX\r\n", "",
          "MT940 message cut short: no closing balance (:62F:) in the message that starts here (line 23)"}},
        // Today's open page reconciles like any other.
        {"mt940_knab.sta",
         {":62M:C260310EUR600,00", ":62M:C260310EUR600,10",
          "MT940 statement does not reconcile: opening balance :60F: 655.00 EUR with its 1 entries gives 600.00, "
          "the closing balance is :62M: 600.10 EUR (line 15)"}},
        {"mt940_abnamro_open.sta",
         {":62M:C260305EUR4151,65", ":62M:C260305USD4151,65", "MT940 balances in two currencies"}},
        {"mt940_ing_structured.sta",
         {"2603030303D60,00", "2603030303D60,0,0", "Invalid amount '60.0.0': "}},
        {"mt940_ing_structured.sta", {"2603030303D60", "2603031303D60", "Invalid entry date in :61:: 1303 (line 27)"}},
        // A booked entry in another currency: its funds code leaves no amount.
        {"mt940_asn.sta", {"2603060306D19,99", "2603060306DD19,99", "Invalid amount '': "}},
    };
    for (const auto& c : cases) {
        const FaultCase one[] = {c.fault};
        expect_faults(bank_fixture(c.fixture), one, [](const std::string& file) { return parse_mt940(file); },
                      Said::Anywhere);
    }

    // The next download continues today's page with its :60M:, which must repeat the :62M:.
    const auto open = bank_fixture("mt940_abnamro_open.sta");
    const auto next = bank_fixture("mt940_abnamro_next.sta");
    EXPECT_EQ(summary(read_ok(open + next)),
              "NL91ABNA0417164300 EUR 2500.00 -> 4272.65\n"
              "  2026-03-04 (2026-03-04) C 1815.00 | KLANT ZUID BV | NL44RABO0123456789 | FACTUUR 2026-050 EN FACTUUR "
              "2026-051\n"
              "  2026-03-04 (2026-03-04) D 42.35 | - | - | BEA   NR:XXX123   04.03.26/12.41 Tankstation A12,PAS123\n"
              "NL91ABNA0417164300 EUR 4272.65 -> 4651.65\n"
              "  2026-03-05 (2026-03-05) D 121.00 | ENERGIE LEVERANCIER NV | NL07ABNA0555666777 | VOORSCHOT MAART\n"
              "  2026-03-05 (2026-03-05) C 500.00 | KLANT WEST BV | NL02ABNA0123456789 | FACTUUR 2026-052\n");
    EXPECT_NE(import_message(parse_mt940(open + replaced(next, ":60M:C260305EUR4151,65", ":60M:C260305EUR4151,66")))
                  .find("MT940 :60M: 4151.66 EUR of account NL91ABNA0417164300 does not continue :62M: 4151.65 EUR"),
              std::string::npos);
}

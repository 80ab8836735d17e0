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
    EXPECT_EQ(format_date(s.entries[0].date), "2023-01-15");
    EXPECT_EQ(s.entries[0].amount.to_string(), "12.50");
    EXPECT_EQ(s.entries[0].credit_debit, CreditDebit::Debit);
    EXPECT_EQ(s.entries[0].reference, "B3A15XY");
    EXPECT_EQ(s.entries[0].description, "Koffie");
    EXPECT_EQ(s.entries[1].amount.to_string(), "500");
    EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Credit);
    EXPECT_EQ(s.entries[1].counterparty_name, "ACME BV");
    EXPECT_EQ(s.entries[1].description, "Factuur 9");
    EXPECT_EQ(format_date(*s.from_date), "2023-01-15");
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
        {":62F:C240302EUR180,00", ":62M:C240302EUR180,00",
         "MT940 statement closes with the intermediate balance :62M: and the page that continues it is missing (line 19)"},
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
    const auto first = read_ok(replaced(pages, ":60F:D240301EUR100,00", ":60M:D240301EUR100,00"));
    ASSERT_EQ(first.statements.size(), 1U);
    EXPECT_EQ(first.statements[0].entries.size(), 2U);
}

TEST(BankMt940, RefusesWhatItCannotReadExactly) {
    const auto day = bank_fixture("mt940_day.sta");
    const FaultCase cases[] = {
        // Cut inside the closing balance: no closing "-", and it would not reconcile.
        {"1467,50\r\n:64:C240102EUR1467,50\r\n:86:/SUM/3/1/12,50/500,00/\r\n-\r\n", "14",
         "MT940 message cut short: no closing '-' after the message that starts here (line 4)"},
        {"-\r\n", "", "MT940 message cut short"},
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
    struct Case { const char* line; const char* closing; const char* amount; CreditDebit cd; const char* date; };
    const Case cases[] = {
        {":61:230115C1000,NTRFNONREF", "C230115EUR1000,", "1000", CreditDebit::Credit, "2023-01-15"},
        {":61:230115RC5,00NTRF", "D230115EUR5,00", "5.00", CreditDebit::Debit, "2023-01-15"},
        {":61:230115RD5,00NTRF", "C230115EUR5,00", "5.00", CreditDebit::Credit, "2023-01-15"},
        {":61:2301150116RC5,00NTRF", "D230115EUR5,00", "5.00", CreditDebit::Debit, "2023-01-15"},
        {":61:2301150116D12,50NTRFNONREF", "D230115EUR12,50", "12.50", CreditDebit::Debit, "2023-01-15"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(message(std::string(c.line) + "\n", "C230101EUR0,", c.closing));
        ASSERT_EQ(f.statements.size(), 1U) << c.line;
        const auto& e = f.statements[0].entries.at(0);
        EXPECT_EQ(e.amount.to_string(), c.amount) << c.line;
        EXPECT_EQ(e.credit_debit, c.cd) << c.line;
        EXPECT_EQ(format_date(e.date), c.date) << c.line;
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

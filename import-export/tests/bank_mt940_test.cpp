#include <gtest/gtest.h>

#include "vorandel/import_export/bank/readers.hpp"

using namespace vorandel;
using namespace vorandel::bank;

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

}  // namespace

TEST(BankMt940, ReadsPlainFileWithHeaderLinesAndContinuations) {
    const auto f = read_ok(
        "ABNANL2A\r\n940\r\n:20:X\r\n:25:NL91BANK0417164300EUR\r\n:28C:1/1\r\n"
        ":60M:C230101EUR1000,00\r\n"
        ":61:2301150116D12,50NTRFNONREF//B3A15XY\r\n:86:Koffie\r\n"
        ":61:230116C500NTRFNONREF\r\n:86:/TRTP/SEPA/IBAN/NL02BANK0123456789/BIC/X\r\n/NAME/ACME BV\r\n/REMI/Factuur 9\r\n"
        ":62F:D230131EUR9,\r\n");
    ASSERT_EQ(f.statements.size(), 1U);
    const auto& s = f.statements[0];
    EXPECT_EQ(f.source_format, SourceFormat::Mt940);
    EXPECT_EQ(s.account_iban, "NL91BANK0417164300");
    EXPECT_EQ(s.opening_balance.to_string(), "1000.00");
    EXPECT_EQ(s.closing_balance.to_string(), "-9");  // debit balance is negative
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

TEST(BankMt940, MessageBlocksGiveOneStatementEachAndDropTheTrailer) {
    const auto f = read_ok(
        "{1:F01X}{2:O940}{4:\n:20:A\n:25:NL01EUR\n:61:230115C1,00NTRFX\n-}{5:{CHK:ABC}}"
        "{1:F01X}{4:\n:20:B\n:25:NL02EUR\n:61:230116D2,00NTRFX\n-}{5:{CHK:DEF}}\n");
    ASSERT_EQ(f.statements.size(), 2U);
    EXPECT_EQ(f.statements[0].account_iban, "NL01");
    EXPECT_EQ(f.statements[1].account_iban, "NL02");
    EXPECT_FALSE(f.statements[0].entries[0].counterparty_name.has_value());
    EXPECT_FALSE(f.statements[1].entries[0].counterparty_name.has_value());
}

TEST(BankMt940, DashLineEndsTheOpenEntry) {
    const auto f = read_ok(":25:NL01\n:61:230115C1,00NTRFX\n-\nSTRAY TEXT\n");
    ASSERT_EQ(f.statements[0].entries.size(), 1U);
    EXPECT_FALSE(f.statements[0].entries[0].counterparty_name.has_value());
}

TEST(BankMt940, StatementLineVariants) {
    struct Case { const char* line; const char* amount; CreditDebit cd; const char* date; };
    const Case cases[] = {
        {":61:230115C1000,NTRFNONREF", "1000", CreditDebit::Credit, "2023-01-15"},
        {":61:230115RC5,00NTRF", "5.00", CreditDebit::Credit, "2023-01-15"},
        {":61:230115RD5,00NTRF", "5.00", CreditDebit::Debit, "2023-01-15"},
        {":61:2301150116D12,50NTRFNONREF", "12.50", CreditDebit::Debit, "2023-01-15"},
    };
    for (const auto& c : cases) {
        const auto f = read_ok(std::string(":25:NL01\n") + c.line + "\n");
        ASSERT_EQ(f.statements.size(), 1U) << c.line;
        const auto& e = f.statements[0].entries.at(0);
        EXPECT_EQ(e.amount.to_string(), c.amount) << c.line;
        EXPECT_EQ(e.credit_debit, c.cd) << c.line;
        EXPECT_EQ(format_date(e.date), c.date) << c.line;
    }
}

TEST(BankMt940, FaultsNameTheLine) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {":61:230115C1,50NTRF\n", "MT940 :61: line too short: 230115C1,50NTRF"},
        {":61:231315C1,00NTRFREFERENCE\n", "Invalid date in :61:: 231315"},
        {":61:23AB15C1,00NTRFREFERENCE\n", "Invalid date in :61:: 23AB15"},
        {":61:XX0115C1,00NTRFREFERENCE\n", "Invalid date in :61:: XX0115"},
        {":61:2301150116RC5,00NTRF\n", "No C/D indicator in :61:: 2301150116RC5,00NTRF"},
        {":61:230115C,NTRFNONREFXXXX\n", "Invalid amount '.': "},
        {":61:230115CR1000,00NTRF\n", "Invalid amount '': "},
        {":60F:C230101\n", "MT940 balance too short: C230101"},
        {":60F:C230101EUR\n", "Invalid balance '': "},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(error_of(c.text).find(c.message) != std::string::npos) << c.text << " -> " << error_of(c.text);
    }
}

TEST(BankMt940, MultiByteTextNeverBreaksTheReader) {
    // Cuts at byte positions inside multi-byte characters end in an orderly reading or error.
    const char* texts[] = {
        ":61:23\xC3\xA9\xC3\xA9" "15C1,00NTRFXXXXXX\n",
        ":61:230115C1,0\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\n",
        ":60F:C2301\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\n",
        ":25:NL01\n:61:230115C1,00NTRFX\n\xC3\xA9\xC3\xA9\n:86:\xE2\x82\xAC\n",
    };
    for (const char* t : texts) {
        auto r = parse_mt940(t);
        if (!r) {
            EXPECT_FALSE(r.error().to_string().empty());
        }
    }
}

TEST(BankMt940, NothingRecognisedGivesNoStatements) {
    EXPECT_TRUE(read_ok("hello\nworld\n").statements.empty());
    EXPECT_TRUE(read_ok("").statements.empty());
}

#include <gtest/gtest.h>

#include "vorandel/import_export/bank/readers.hpp"

using namespace vorandel;
using namespace vorandel::bank;

namespace {

BankCsvProfile semicolon_profile() {
    BankCsvProfile p;
    p.delimiter = ';';
    p.has_header = true;
    p.date_column = 0;
    p.date_format = "%d-%m-%Y";
    p.amount_column = 1;
    p.description_column = 2;
    p.amount_is_signed = true;
    return p;
}

}  // namespace

TEST(BankCsv, SignedAmountsWithDecimalCommas) {
    auto r = parse_bank_csv("Datum;Bedrag;Omschrijving\n01-03-2024;-12,50;Koffie\n02-03-2024;12,50;Terug\n"
                            "\n03-03-2024;0,00;Nul\n",
                            semicolon_profile(), "NL01BANK");
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->statements.size(), 1U);
    const auto& s = r->statements[0];
    EXPECT_EQ(s.account_iban, "NL01BANK");
    ASSERT_EQ(s.entries.size(), 3U);
    EXPECT_EQ(format_date(s.entries[0].date), "2024-03-01");
    EXPECT_EQ(s.entries[0].amount.to_string(), "12.50");
    EXPECT_EQ(s.entries[0].credit_debit, CreditDebit::Debit);
    EXPECT_EQ(s.entries[0].description, "Koffie");
    EXPECT_EQ(s.entries[1].credit_debit, CreditDebit::Credit);
    EXPECT_EQ(s.entries[2].amount.to_string(), "0.00");
    EXPECT_EQ(s.entries[2].credit_debit, CreditDebit::Credit);
    EXPECT_EQ(format_date(*s.to_date), "2024-03-03");
}

TEST(BankCsv, QuotedFieldsMayHoldTheDelimiter) {
    auto p = default_bank_csv_profile();
    auto r = parse_bank_csv("h\n2024-03-01,-12.50,\"Koffie, melk\",\"ACME, Amsterdam\" , NL02BANK0123456789 \n", p, "");
    ASSERT_TRUE(r) << r.error().to_string();
    const auto& e = r->statements[0].entries.at(0);
    EXPECT_EQ(e.description, "Koffie, melk");
    EXPECT_EQ(e.counterparty_name, "ACME, Amsterdam");
    EXPECT_EQ(e.counterparty_iban, "NL02BANK0123456789");
    EXPECT_EQ(e.credit_debit, CreditDebit::Debit);
}

TEST(BankCsv, FieldsAreTrimmedAfterSplittingSoTrailingEmptyColumnsStay) {
    BankCsvProfile p = semicolon_profile();
    p.delimiter = '\t';
    p.date_format = "%Y-%m-%d";
    p.description_column = 3;
    auto r = parse_bank_csv("h\n2024-03-01\t5\tx\t\n", p, "");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->statements[0].entries.at(0).description, "");
}

TEST(BankCsv, DebitCreditMarkColumn) {
    BankCsvProfile p = semicolon_profile();
    p.amount_is_signed = false;
    p.credit_debit_column = 3;
    struct Case { const char* mark; CreditDebit cd; };
    const Case cases[] = {{"D", CreditDebit::Debit}, {"Debet", CreditDebit::Debit}, {"af", CreditDebit::Debit},
                          {"C", CreditDebit::Credit}, {"d", CreditDebit::Credit}, {"DEBET", CreditDebit::Credit},
                          {"", CreditDebit::Credit}};
    for (const auto& c : cases) {
        auto r = parse_bank_csv(std::string("h\n01-03-2024;-5,00;x;") + c.mark + "\n", p, "");
        ASSERT_TRUE(r) << c.mark;
        EXPECT_EQ(r->statements[0].entries.at(0).credit_debit, c.cd) << c.mark;
        EXPECT_EQ(r->statements[0].entries.at(0).amount.to_string(), "5.00");
    }
}

TEST(BankCsv, FaultsNameLineAndColumn) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {"h\n\n2024-03-01;1;x\n", "Line 3: invalid date '2024-03-01': "},
        {"h\n01-03-2024\n", "Line 2: column 1 not found"},
        {"h\n01-03-2024;1.234,56;x\n", "Line 2: invalid amount '1.234.56': "},
        {"h\n01-03-2024;1\n", "Line 2: column 2 not found"},
        {"h\nxx;yy\n", "Line 2: invalid date 'xx': "},
    };
    for (const auto& c : cases) {
        auto r = parse_bank_csv(c.text, semicolon_profile(), "");
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    }
}

TEST(BankCsv, EmptyOrHeaderOnlyGivesOneEmptyStatement) {
    for (const char* text : {"", "Datum;Bedrag;Omschrijving\n"}) {
        auto r = parse_bank_csv(text, semicolon_profile(), "NL9");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->statements.size(), 1U);
        EXPECT_TRUE(r->statements[0].entries.empty());
        EXPECT_FALSE(r->statements[0].from_date.has_value());
        EXPECT_EQ(r->statements[0].account_iban, "NL9");
    }
}

TEST(BankCsv, DatePatterns) {
    EXPECT_EQ(format_date(*parse_date_pattern("01-03-2024", "%d-%m-%Y")), "2024-03-01");
    EXPECT_EQ(format_date(*parse_date_pattern("20240301", "%Y%m%d")), "2024-03-01");
    EXPECT_EQ(parse_date_pattern("2024-03-01+01:00", "%Y-%m-%d").error(), "trailing input");
    EXPECT_EQ(parse_date_pattern("2024-03", "%Y-%m-%d").error(), "premature end of input");
    EXPECT_EQ(parse_date_pattern("2024-02-30", "%Y-%m-%d").error(), "input is out of range");
    EXPECT_EQ(parse_date_pattern("2024/03/01", "%Y-%m-%d").error(), "input contains invalid characters");
}

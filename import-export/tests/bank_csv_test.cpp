#include <gtest/gtest.h>

#include "bank_test_support.hpp"

using namespace vorandel;
using namespace vorandel::bank;
using namespace vorandel::bank::testing;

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

// The layout of the built-in ING profile: unsigned amounts with an Af/Bij column.
BankCsvProfile ing_profile() {
    BankCsvProfile p;
    p.delimiter = ';';
    p.has_header = true;
    p.date_column = 0;
    p.date_format = "%Y%m%d";
    p.amount_column = 6;
    p.description_column = 8;
    p.counterparty_name_column = 1;
    p.counterparty_iban_column = 3;
    p.amount_is_signed = false;
    p.credit_debit_column = 5;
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
    struct Case { const char* mark; const char* result; };
    const Case cases[] = {{"D", "Debit"},  {"Debet", "Debit"}, {"af", "Debit"},   {"d", "Debit"},
                          {"DEBET", "Debit"}, {"Debit", "Debit"}, {"C", "Credit"}, {"Bij", "Credit"},
                          {"credit", "Credit"}, {"X", "Line 2: unknown credit/debit mark 'X'"},
                          {"", "Line 2: unknown credit/debit mark ''"}};
    for (const auto& c : cases) {
        auto r = parse_bank_csv(std::string("h\n01-03-2024;5,00;x;") + c.mark + "\n", p, "");
        const std::string got = r ? to_string(r->statements[0].entries.at(0).credit_debit) : import_message(r);
        EXPECT_EQ(got, c.result) << c.mark;
        if (r) {
            EXPECT_EQ(r->statements[0].entries.at(0).amount.to_string(), "5.00");
        }
    }
    // The mark gives the direction: a sign beside it, or no mark column at all, is refused.
    EXPECT_EQ(import_message(parse_bank_csv("h\n01-03-2024;-5,00;x;D\n", p, "")),
              "Line 2: invalid amount '-5,00': a sign where the line has a credit/debit mark");
    EXPECT_EQ(import_message(parse_bank_csv("h\n01-03-2024;5,00;x\n", p, "")), "Line 2: column 3 not found");
    p.credit_debit_column.reset();
    EXPECT_EQ(import_message(parse_bank_csv("h\n01-03-2024;5,00;x;D\n", p, "")),
              "Line 2: the profile gives neither signed amounts nor a credit/debit column");
}

TEST(BankCsv, DecimalMarkIsTheOneTheFileShows) {
    struct Case { const char* text; const char* result; };  // the amounts read, or the message
    const Case cases[] = {
        {"h\n01-03-2024;12,50;x\n02-03-2024;1.234;y\n",
         "Line 3: invalid amount '1.234': a decimal point where the amounts of the file use a decimal comma (line 2)"},
        {"h\n01-03-2024;1.234;x\n02-03-2024;-12,50;y\n",
         "Line 2: invalid amount '1.234': a decimal point where the amounts of the file use a decimal comma (line 3)"},
        {"h\n01-03-2024;12.5;x\n02-03-2024;3,75;y\n",
         "Line 3: invalid amount '3,75': a decimal comma where the amounts of the file use a decimal point (line 2)"},
        {"h\n01-03-2024;1,234;x\n",
         "Line 2: invalid amount '1,234': a decimal mark or a thousands separator; no amount of the file tells which"},
        {"h\n01-03-2024;1.234,56;x\n", "Line 2: invalid amount '1.234,56': thousands separators are not read"},
        {"h\n01-03-2024;1.234.567;x\n", "Line 2: invalid amount '1.234.567': thousands separators are not read"},
        {"h\n01-03-2024;1,234;x\n02-03-2024;12,50;y\n", "1.234 12.50"},
        {"h\n01-03-2024;0,125;x\n02-03-2024;+1234,5;y\n03-03-2024;7;z\n", "0.125 1234.5 7"},
        {"h\n01-03-2024;9,;x\n", "9"},
    };
    for (const auto& c : cases) {
        auto r = parse_bank_csv(c.text, semicolon_profile(), "");
        std::string got;
        if (r) {
            for (const auto& e : r->statements[0].entries) got += (got.empty() ? "" : " ") + e.amount.to_string();
        } else {
            got = import_message(r);
        }
        EXPECT_EQ(got, c.result) << c.text;
    }
    // A quoted amount in a comma-separated file is no different.
    EXPECT_EQ(import_message(parse_bank_csv("h\n2024-03-01,\"1,234\",x\n", default_bank_csv_profile(), "")),
              "Line 2: invalid amount '1,234': a decimal mark or a thousands separator; no amount of the file tells which");
}

TEST(BankCsv, IngFileReadsToItsTotalsAndRefusesWhatItCannotRead) {
    const auto csv = bank_fixture("csv_ing.csv");
    auto r = parse_bank_csv(csv, ing_profile(), "NL20INGB0001234567");
    ASSERT_TRUE(r) << import_message(r);
    const auto& entries = r->statements.at(0).entries;
    ASSERT_EQ(entries.size(), 3U);
    EXPECT_EQ(entries[0].amount.to_string(), "1250.00");
    EXPECT_EQ(entries[0].credit_debit, CreditDebit::Credit);
    EXPECT_EQ(entries[1].credit_debit, CreditDebit::Debit);
    EXPECT_EQ(entries[2].amount.to_string(), "750.00");
    EXPECT_EQ(entries[2].counterparty_iban, "NL55BANK0987654321");

    const FaultCase cases[] = {
        {"\"750,00\"", "\"1.234\"",
         "Line 4: invalid amount '1.234': a decimal point where the amounts of the file use a decimal comma (line 2)"},
        {"\"Af\";\"3,40\"", "\"X\";\"3,40\"", "Line 3: unknown credit/debit mark 'X'"},
        {"\"3,40\"", "\"-3,40\"", "Line 3: invalid amount '-3,40': a sign where the line has a credit/debit mark"},
        {"\"20240305\"", "\"240305\"", "Line 4: invalid date '240305': "},
    };
    for (const auto& c : cases) {
        const auto m = import_message(parse_bank_csv(replaced(csv, c.from, c.to), ing_profile(), ""));
        EXPECT_NE(m.find(c.message), std::string::npos) << c.to << " -> " << m;
    }
}

TEST(BankCsv, FaultsNameLineAndColumn) {
    struct Case { const char* text; const char* message; };
    const Case cases[] = {
        {"h\n\n2024-03-01;1;x\n", "Line 3: invalid date '2024-03-01': "},
        {"h\n01-03-2024\n", "Line 2: column 1 not found"},
        {"h\n01-03-2024;1.234,56;x\n", "Line 2: invalid amount '1.234,56': "},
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
    // A year is four digits: 01-02-24 is no date under %d-%m-%Y (it once read as the year 24).
    EXPECT_EQ(parse_date_pattern("01-02-24", "%d-%m-%Y").error(), "too few digits");
}

/*
 * Tests for the bank CSV reader: each gives parse_bank_csv a text, a BankCsvProfile describing the
 * columns, and an account, then checks either the entries it reads or the message with which it
 * refuses the file. The first tests use short inline texts with small profiles; the later ones
 * read fixture files of bank downloads through Layout rows that profile_of turns into profiles.
 * Faults are made by editing a good fixture in memory, so one changed field accounts for the
 * refusal. Messages are compared as text, so a change in their wording or line numbering shows up
 * here.
 */
#include <gtest/gtest.h>

#include "bank_test_support.hpp"
#include "vorandel/import_export/bank/detect.hpp"

using namespace vorandel;
using namespace vorandel::bank;
using namespace vorandel::bank::testing;

namespace {

// The smallest useful layout: date, signed amount, description, with columns counted from 0.
// Several tests take a copy and change one or two fields, so a new default here changes what they
// check too.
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
    // With unsigned amounts the direction comes only from the mark in column 5, and a sign in the
    // amount itself is refused.
    p.amount_is_signed = false;
    p.credit_debit_column = 5;
    return p;
}

}  // namespace

TEST(BankCsv, SignedAmountsWithDecimalCommas) {
    // Amounts are kept without their sign: -12,50 becomes 12.50 with Debit. The blank line between
    // the second and third rows gives no entry, and 0,00 has no minus sign, so it counts as
    // Credit.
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
    // The comma inside the quotes must not split the field. The blank after the closing quote and
    // the blanks around the unquoted account are dropped, so the IBAN compares equal without them.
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
    // The delimiter is itself white space here. Trimming the line before splitting would drop the
    // last tab and leave three fields, so column 3 would be missing; splitting first gives
    // "2024-03-01", "5", "x" and an empty description.
    auto r = parse_bank_csv("h\n2024-03-01\t5\tx\t\n", p, "");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->statements[0].entries.at(0).description, "");
}

TEST(BankCsv, DebitCreditMarkColumn) {
    BankCsvProfile p = semicolon_profile();
    p.amount_is_signed = false;
    p.credit_debit_column = 3;
    struct Case { const char* mark; const char* result; };
    // Marks are matched without regard to case and in Dutch as well as English. An unknown or
    // empty mark stops the import rather than defaulting to one direction, since a wrong guess
    // would turn a payment into a receipt.
    const Case cases[] = {{"D", "Debit"},  {"Debet", "Debit"}, {"af", "Debit"},   {"d", "Debit"},
                          {"DEBET", "Debit"}, {"Debit", "Debit"}, {"C", "Credit"}, {"Bij", "Credit"},
                          {"credit", "Credit"}, {"X", "Line 2: unknown credit/debit mark 'X'"},
                          {"", "Line 2: unknown credit/debit mark ''"}};
    for (const auto& c : cases) {
        auto r = parse_bank_csv(std::string("h\n01-03-2024;5,00;x;") + c.mark + "\n", p, "");
        // One string holds either the direction or the message, so accepted and refused marks
        // share a single table.
        const std::string got = r ? to_string(r->statements[0].entries.at(0).credit_debit) : import_message(r);
        EXPECT_EQ(got, c.result) << c.mark;
        if (r) {
            EXPECT_EQ(r->statements[0].entries.at(0).amount.to_string(), "5.00");
        }
    }
    // The mark gives the direction: a sign beside it, or no mark column at all, is refused.
    EXPECT_EQ(import_message(parse_bank_csv("h\n01-03-2024;-5,00;x;D\n", p, "")),
              "Line 2: invalid amount '-5,00': a sign where the line has a credit/debit mark");
    // The row has three fields, so index 3 does not exist. Messages count columns from 0, like the
    // profile, but lines from 1.
    EXPECT_EQ(import_message(parse_bank_csv("h\n01-03-2024;5,00;x\n", p, "")), "Line 2: column 3 not found");
    // Without a mark column and with amount_is_signed still false, nothing in the profile tells
    // the direction, so even a row that carries a D is refused.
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
            // The amounts are joined with single blanks in file order, giving for example "0.125
            // 1234.5 7". Signs do not appear, as the direction is kept apart.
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

    // Each case changes one piece of the fixture that was just read without fault. The amount
    // beside "Af" is part of the search text so that the edit lands on the 3,40 row and not on
    // another row with the same mark.
    const FaultCase cases[] = {
        {"\"750,00\"", "\"1.234\"",
         "Line 4: invalid amount '1.234': a decimal point where the amounts of the file use a decimal comma (line 2)"},
        {"\"Af\";\"3,40\"", "\"X\";\"3,40\"", "Line 3: unknown credit/debit mark 'X'"},
        {"\"3,40\"", "\"-3,40\"", "Line 3: invalid amount '-3,40': a sign where the line has a credit/debit mark"},
        {"\"20240305\"", "\"240305\"", "Line 4: invalid date '240305': "},
    };
    for (const auto& c : cases) {
        const auto m = import_message(parse_bank_csv(replaced(csv, c.from, c.to), ing_profile(), ""));
        // A substring is enough because the date message goes on after the colon with the parser's
        // own reason, which this table leaves open.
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
    // An empty file is no error, even for a profile that expects a header. The result still holds
    // one statement with the account passed in, and its dates stay unset because no entry supplies
    // them.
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
    // The pattern must use up the whole input, so a time zone offset after a good date is refused
    // rather than ignored.
    EXPECT_EQ(parse_date_pattern("2024-03-01+01:00", "%Y-%m-%d").error(), "trailing input");
    EXPECT_EQ(parse_date_pattern("2024-03", "%Y-%m-%d").error(), "premature end of input");
    // The digits fit the pattern, but February has no 30th day; the calendar is checked as well as
    // the form.
    EXPECT_EQ(parse_date_pattern("2024-02-30", "%Y-%m-%d").error(), "input is out of range");
    EXPECT_EQ(parse_date_pattern("2024/03/01", "%Y-%m-%d").error(), "input contains invalid characters");
    // A year is four digits: 01-02-24 is no date under %d-%m-%Y (it once read as the year 24).
    EXPECT_EQ(parse_date_pattern("01-02-24", "%d-%m-%Y").error(), "too few digits");
}

namespace {

// The layouts of the banks' downloads, as the built-in profiles hold them.
struct Layout {
    // The first character is the main delimiter and the rest are alternatives. The string must not
    // be empty, since profile_of takes character 0 and then the remainder from position 1.
    const char* delimiters;
    bool header;
    // Lines to pass over before the header, such as a title line. They still count in the line
    // numbers of messages.
    std::size_t skip;
    std::size_t date;
    const char* date_format;
    std::size_t amount;
    std::size_t description;
    std::optional<std::size_t> name;
    std::optional<std::size_t> iban;
    std::optional<std::size_t> mark;  // no mark column: signed amounts
    char quote;
    // The character that groups thousands, or 0 when amounts may not be grouped.
    char thousands;
};

// Every field is set from the row, so no default of BankCsvProfile affects the tests that use a
// Layout.
BankCsvProfile profile_of(const Layout& l) {
    BankCsvProfile p;
    p.delimiter = l.delimiters[0];
    p.other_delimiters = std::string(l.delimiters).substr(1);
    p.has_header = l.header;
    p.skip_lines = l.skip;
    p.date_column = l.date;
    p.date_format = l.date_format;
    p.amount_column = l.amount;
    p.description_column = l.description;
    p.counterparty_name_column = l.name;
    p.counterparty_iban_column = l.iban;
    // This asks whether a mark column is given, not what its index is, so a mark in column 0 would
    // still mean unsigned amounts.
    p.amount_is_signed = !l.mark;
    p.credit_debit_column = l.mark;
    p.quote = l.quote;
    p.thousands_mark = l.thousands;
    return p;
}

// Two delimiters let this one layout read both the semicolon and the comma download. The rows
// below are filled by position, so the order of the fields in Layout must not change without
// changing them all.
const Layout kIng{";,", true, 0, 0, "%Y%m%d", 6, 8, 1, 3, 5, '"', 0};
const Layout kRabo{",", true, 0, 4, "%Y-%m-%d", 6, 19, 9, 8, std::nullopt, '"', 0};
// Name and account have no column of their own here, so entries read with this layout have
// neither, even when the description mentions a shop.
const Layout kAbn{"\t", false, 0, 2, "%Y%m%d", 6, 7, std::nullopt, std::nullopt, std::nullopt, '"', 0};
const Layout kKnab{";", true, 1, 1, "%d-%m-%Y", 4, 9, 6, 5, 3, '"', 0};
// Fields are quoted with an apostrophe here, so a double quote is an ordinary character and stays
// in the value.
const Layout kVolksbank{",", false, 0, 0, "%d-%m-%Y", 10, 17, 3, 2, std::nullopt, '\'', 0};
const Layout kTriodos{",", false, 0, 0, "%d-%m-%Y", 2, 7, 4, 5, 3, '"', '.'};
const Layout kBunq{";", true, 0, 0, "%Y-%m-%d", 2, 6, 5, 4, std::nullopt, '"', '.'};

// Sums up a statement as text, such as "2 lines, credit 1000.00, debit 12.50". Count and both sums
// stand together, so a lost row, a misread amount or a swapped direction changes the string.
std::string totals(const BankStatement& s) {
    Decimal credit;
    Decimal debit;
    for (const auto& e : s.entries) {
        // Amounts carry no sign, so the direction chooses the sum. It has to be a reference, or
        // the addition below would change a copy and both totals would stay at zero.
        auto& side = e.credit_debit == CreditDebit::Credit ? credit : debit;
        side = *side.add(e.amount);
    }
    return std::to_string(s.entries.size()) + " lines, credit " + credit.to_string() + ", debit " + debit.to_string();
}

}  // namespace

TEST(BankCsv, EachBankDownloadReadsToItsEntriesAndTotals) {
    struct Case {
        const char* fixture;
        Layout layout;
        const char* totals;
        // The first line: date, amount, direction, counterparty name and account, description.
        const char* first;
    };
    // The totals follow from the rows: for csv_ing.csv, debits of 3.40 and 750.00 make 753.40. The
    // first entry is spelled out as well, because totals alone would not notice name, account and
    // description columns that were mixed up.
    const Case cases[] = {
        {"csv_ing.csv", kIng, "3 lines, credit 1250.00, debit 753.40",
         "2024-03-04 1250.00 Credit|Klant BV|NL02BANK0123456789|Factuur 2024-017"},
        {"csv_ing_comma.csv", kIng, "3 lines, credit 1250.00, debit 7.50",
         "2024-03-04 1250.00 Credit|Klant BV|NL55BANK0987654321|Naam: Klant BV Omschrijving: Factuur 2024-001, met "
         "dank IBAN: NL55BANK0987654321"},
        {"csv_rabobank.csv", kRabo, "3 lines, credit 1000.00, debit 58.49",
         "2024-03-01 12.50 Debit|Café de Hoek|NL22INGB0001234567|Koffie en gebak, 2 personen"},
        {"csv_abnamro.TAB", kAbn, "3 lines, credit 1000.00, debit 58.49",
         "2024-03-01 12.50 Debit|-|-|BEA   NR:XXXX01   01.03.24/12.00 Café de Hoek,PAS123"},
        {"csv_knab.csv", kKnab, "2 lines, credit 1000.00, debit 12.50",
         "2024-03-01 12.50 Debit|Café de Hoek|NL22INGB0001234567|Koffie; 4 personen"},
        // A card payment's counter account written as a blank is no account.
        {"csv_knab_card.csv", kKnab, "2 lines, credit 250.00, debit 7.80",
         "2024-03-04 7.80 Debit|Kiosk Centraal Station|-|Pasnr 001 04-03-2024 08:12"},
        // ING's download with English column names and directions.
        {"csv_ing_english.csv", kIng, "3 lines, credit 605.00, debit 754.20",
         "2024-03-11 4.20 Debit|Kiosk Centraal|-|Card sequence no.: 001 11/03/2024 08:12 Transaction: 9Z8Y7X"},
        {"csv_sns.csv", kVolksbank, "3 lines, credit 1000.00, debit 58.49",
         "2024-03-01 12.50 Debit|Café de Hoek|NL22INGB0001234567|Koffie, 2 personen"},
        {"csv_triodos.csv", kTriodos, "3 lines, credit 1210.00, debit 58.49",
         "2024-03-01 1210.00 Credit|Klant BV|NL22INGB0001234567|Factuur 2024-003"},
        {"csv_bunq.csv", kBunq, "3 lines, credit 1000.00, debit 58.49",
         "2024-03-01 12.50 Debit|Café de Hoek|NL22INGB0001234567|Koffie; 2 personen"},
    };
    for (const auto& c : cases) {
        auto r = parse_bank_csv(statement_text(bank_fixture(c.fixture)), profile_of(c.layout), "NL91BANK0417164300");
        ASSERT_TRUE(r) << c.fixture << ": " << import_message(r);
        ASSERT_EQ(r->statements.size(), 1U);
        const auto& s = r->statements[0];
        EXPECT_EQ(totals(s), c.totals) << c.fixture;
        ASSERT_FALSE(s.entries.empty());
        const auto& e = s.entries[0];
        // A dash stands for a name or account that is absent. One present but empty would leave
        // nothing between the bars, so the comparison tells the two apart.
        EXPECT_EQ(format_date(e.date) + " " + e.amount.to_string() + " " + to_string(e.credit_debit) + "|" +
                      e.counterparty_name.value_or("-") + "|" + e.counterparty_iban.value_or("-") + "|" + e.description,
                  c.first)
            << c.fixture;
    }
}

TEST(BankCsv, BankDownloadsRefuseWhatTheyCannotReadNamingTheLine) {
    struct Case {
        const char* fixture;
        Layout layout;
        const char* from;  // an edit of the fixture ("" reads it as it is)
        const char* to;
        const char* message;
    };
    const Case cases[] = {
        // A line whose date or amount does not read.
        {"csv_rabobank.csv", kRabo, "\"2024-03-02\",\"2024", "\"2024-02-30\",\"2024", "Line 3: invalid date '2024-02-30': "},
        {"csv_rabobank.csv", kRabo, "\"+1000,00\"", "\"+1000,00 EUR\"", "Line 3: invalid amount '+1000,00 EUR': "},
        {"csv_abnamro.TAB", kAbn, "\t-45,99\t", "\t-45.99\t",
         "Line 3: invalid amount '-45.99': a decimal point where the amounts of the file use a decimal comma (line 1)"},
        {"csv_knab.csv", kKnab, "\"C\";\"1000,00\"", "\"X\";\"1000,00\"", "Line 4: unknown credit/debit mark 'X'"},
        {"csv_sns.csv", kVolksbank, "EUR,-45.99,", "EUR,-45.99.1,", "Line 3: invalid amount '-45.99.1': "},
        {"csv_triodos.csv", kTriodos, "\"1.210,00\"", "\"12.10,00\"",
         "Line 1: invalid amount '12.10,00': a thousands separator out of place"},
        {"csv_triodos.csv", kTriodos, "\"45,99\"", "\"45,9,9\"", "Line 3: invalid amount '45,9,9': two decimal marks"},
        {"csv_bunq.csv", kBunq, "\"1.000,00\"", "\"1,000.00\"",
         "Line 3: invalid amount '1,000.00': a thousands separator after the decimal mark"},
        {"csv_triodos.csv", kTriodos, "\"Debet\",\"Energie", "\"-\",\"Energie", "Line 3: unknown credit/debit mark '-'"},
        // A file the layout does not fit: its header is read as a line, or its columns are elsewhere.
        {"csv_rabobank.csv", kVolksbank, "", "", "Line 1: invalid date '\"IBAN/BBAN\"': "},
        {"csv_bunq.csv", kRabo, "", "", "Line 2: column 4 not found"},
        {"csv_knab.csv", kBunq, "", "", "Line 2: invalid date 'Rekeningnummer': "},
        {"csv_triodos.csv", kAbn, "", "", "Line 1: column 2 not found"},
        // A layout that takes the first statement line for a header would lose it.
        {"csv_triodos.csv", Layout{",", true, 0, 0, "%d-%m-%Y", 2, 7, 4, 5, 3, '"', '.'}, "", "",
         "Line 1: a statement line where the profile expects the header"},
        {"csv_sns.csv", Layout{",", true, 0, 0, "%d-%m-%Y", 10, 17, 3, 2, std::nullopt, '\'', 0}, "", "",
         "Line 1: a statement line where the profile expects the header"},
    };
    for (const auto& c : cases) {
        auto text = statement_text(bank_fixture(c.fixture));
        // An empty search text means the fixture is read unchanged, so replaced is called only
        // when there is something to find.
        if (*c.from != '\0') text = replaced(text, c.from, c.to);
        const auto m = import_message(parse_bank_csv(text, profile_of(c.layout), ""));
        // Comparing from the start pins the line number as well as the kind of fault, while
        // whatever follows the given text stays free.
        EXPECT_TRUE(m.starts_with(c.message)) << c.fixture << " " << c.to << " -> " << m;
    }
}

TEST(BankCsv, ByteOrderMarkAndTitleLinesComeBeforeTheHeader) {
    BankCsvProfile p = profile_of(kBunq);
    // The three bytes in front are the UTF-8 byte order mark. The blank line after the header is
    // passed over, and the points in -1.234.567,8 are dropped as grouping, which leaves 1234567.8
    // as a debit.
    auto r = parse_bank_csv("\xEF\xBB\xBF\"Date\";\"Amount\"\n\n\"2024-03-01\";\"\";\"-1.234.567,8\";\"\";\"\";\"\";\"x\"\n",
                            p, "");
    ASSERT_TRUE(r) << import_message(r);
    ASSERT_EQ(r->statements[0].entries.size(), 1U);
    EXPECT_EQ(r->statements[0].entries[0].amount.to_string(), "1234567.8");
    // Without a thousands mark the same amount is refused, as before.
    p.thousands_mark = 0;
    // The refusal depends on the profile alone: with the thousands mark set to 0, a point and a
    // comma in one amount are no longer accepted.
    EXPECT_EQ(import_message(parse_bank_csv("\"Date\"\n\"2024-03-01\";\"\";\"-1.234,5\";\"\";\"\";\"\";\"x\"\n", p, "")),
              "Line 2: invalid amount '-1.234,5': thousands separators are not read");
    // A counter account that is not "BIC IBAN" stays as it is.
    p = profile_of(kTriodos);
    // This layout has no header, so the single row is the first statement line. The account in
    // column 5 contains blanks, and cutting it at one of them would lose part of the number, so
    // the whole text must come back.
    auto kept = parse_bank_csv("\"01-03-2024\",\"\",\"1,00\",\"Credit\",\"\",\"NL12 TRIO 0123 4567 89\",\"\",\"x\"\n", p, "");
    ASSERT_TRUE(kept) << import_message(kept);
    EXPECT_EQ(kept->statements[0].entries[0].counterparty_iban, "NL12 TRIO 0123 4567 89");
}

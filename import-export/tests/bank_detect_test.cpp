/*
 * Checks how a statement file is recognised and how its bytes become text. Detection takes a file
 * name, the head of the content and an optional explicit format; the resulting kind is flattened
 * to one string and compared per table row. Without an explicit format, a telling name wins over
 * the content, then the first lines decide, and the default CSV layout is the last resort.
 */
#include <gtest/gtest.h>

#include "bank_test_support.hpp"
#include "vorandel/import_export/bank/detect.hpp"

using namespace vorandel::bank;
using namespace vorandel::bank::testing;

namespace {

// The profile id is shown for CSV alone, so one set on a camt053 or mt940 kind goes unnoticed
// here. The default layout has profile id "csv" and reads "csv csv".
std::string kind_text(const StatementKind& k) {
    switch (k.format) {
        case StatementFormat::Camt053: return "camt053";
        case StatementFormat::Mt940: return "mt940";
        case StatementFormat::Csv: return "csv " + k.profile_id;
    }
    return "?";
}

TEST(StatementKind, NameAndFirstLinesTellTheFormatAndTheBank) {
    struct Case {
        const char* name;
        std::string head;
        const char* kind;
    };
    // A hex escape takes in every hex digit that follows it, so a literal must be split where
    // "940" comes right after "\xBF".
    const Case cases[] = {
        // By name, in any letter case, whatever the content.
        {"afschrift.xml", "x", "camt053"},
        {"AFSCHRIFT.XML", "x", "camt053"},
        {"a.STA", "Datum,Bedrag\n", "mt940"},
        {"a.mt940", "", "mt940"},
        {"MT940_2024.940", "", "mt940"},
        {"rabo.SWI", "", "mt940"},
        {"TXT240301123456.TAB", "123456789\tEUR\t20240301\n", "csv abn"},
        // By the first lines, after a byte-order mark and blank lines.
        {"download", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<Document/>", "camt053"},
        {"download", "\r\n\r\n{1:F01ABNANL2AXXX0000000000}{2:I940ABNANL2AXXXN}{4:\r\n", "mt940"},
        {"download", ":20:940S240301\n:25:NL11RABO0123456789\n", "mt940"},
        {"download", ":940:\n:20:940S240301\n", "mt940"},
        {"download.txt", "0000 01INGBNL2AXXXX00001\n0000 01INGBNL2AXXXX00001\n940 00\n:20:P240301\n", "mt940"},
        {"download.txt", "\xEF\xBB\xBF" "940 00\n:20:P240301\n", "mt940"},
        {"MT940.txt", "ABNANL2A\r\n940\r\nABNANL2A\r\n:20:ABN AMRO BANK NV\r\n", "mt940"},
        {"mt940.txt", "MOYONL21XXX\n940\nMOYONL21XXX\n:20:1234\n", "mt940"},
        {"x", "KNABNL2H\n940\nKNABNL2H\n:20:1\n", "mt940"},
        // CSV: the bank by its header line (or Knab's title line), else the default layout.
        {"NL20INGB0001234567_01-03-2024_31-03-2024.csv", bank_fixture("csv_ing.csv"), "csv ing"},
        {"export.csv", bank_fixture("csv_ing_comma.csv"), "csv ing"},
        {"NL20INGB0001234567_11-03-2024_12-03-2024.csv", bank_fixture("csv_ing_english.csv"), "csv ing"},
        {"CSV_A_20240301.csv", bank_fixture("csv_rabobank.csv"), "csv rabo"},
        {"knab.csv", bank_fixture("csv_knab.csv"), "csv knab"},
        {"bunq.csv", bank_fixture("csv_bunq.csv"), "csv bunq"},
        {"bunq.csv", "\"Datum\";\"Rentedatum\";\"Bedrag\"\n", "csv bunq"},
        {"triodos.csv", bank_fixture("csv_triodos.csv"), "csv csv"},
        {"sns.csv", bank_fixture("csv_sns.csv"), "csv csv"},
        {"tab.txt", bank_fixture("csv_abnamro.TAB"), "csv csv"},
        {"b.csv", "Datum;Bedrag;Omschrijving\n01-03-2024;-12,50;Koffie\n", "csv csv"},
        {"b.csv", "Date,940\n", "csv csv"},
        {"", "", "csv csv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_text(detect_statement_kind(c.name, c.head, std::nullopt)), c.kind) << c.name << ": " << c.head;
    }
}

TEST(StatementKind, AnExplicitFormatDecides) {
    // The name "a.xml" points to camt053 and this content to mt940, so the rows show the explicit
    // format overruling both.
    const std::string mt940 = ":20:1\n";
    struct Case {
        const char* format;
        const char* kind;
    };
    // Matching is case-sensitive: "CAMT053" is no known format and becomes a CSV profile id
    // unchanged. A "csv_" prefix is dropped, so "csv_rabo" and "rabo" give the same profile.
    const Case cases[] = {
        {"mt940", "mt940"},     {"camt053", "camt053"}, {"CAMT053", "csv CAMT053"},
        {"csv_rabo", "csv rabo"}, {"rabo", "csv rabo"},   {"csv", "csv csv"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(kind_text(detect_statement_kind("a.xml", mt940, std::string(c.format))), c.kind) << c.format;
    }
}

TEST(StatementKind, TextIsUtf8OrWindows1252) {
    struct Case {
        std::string bytes;
        const char* text;
    };
    // Byte 0xE9 before a blank is not valid UTF-8, so the third row is read as Windows-1252: 0x80
    // gives the euro sign, and 0x81, unassigned there, becomes U+0081, which is C2 81 in UTF-8.
    const Case cases[] = {
        {"Caf\xC3\xA9", "Café"},
        {"\xEF\xBB\xBF" "Caf\xC3\xA9", "Café"},
        {"Caf\xE9 \x80 5,00 \x93x\x94 \x81", "Café € 5,00 “x” \xC2\x81"},
        {"Initi\xEBrende", "Initiërende"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(statement_text(c.bytes), c.text) << c.bytes;
}

}  // namespace

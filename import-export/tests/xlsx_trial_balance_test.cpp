// The xlsx reader and the bridge-statement import: layout detection, amounts, the
// proposal, and the refusal of hostile workbooks.

#include <gtest/gtest.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "vorandel/import_export/xlsx/trial_balance.hpp"
#include "vorandel/import_export/xlsx/workbook.hpp"
#include "workbook_fixture.hpp"

using namespace vorandel;
using namespace vorandel::import_export::xlsx;

namespace {

// Zips the given entries into an archive in memory (through a temporary file).
std::string zip_entries(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The process id keeps test programs running side by side from writing the same file. Calls
    // within one process share the name, which works because each call removes its file before it
    // returns.
    const auto path = std::filesystem::temp_directory_path() / ("xlsx_test_" + std::to_string(::getpid()) + ".zip");
    int error = 0;
    // ZIP_TRUNCATE empties an archive left behind under this name, so entries from an aborted
    // earlier run cannot mix with the new ones.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& [name, data] : entries) {
        // The last argument 0 leaves the bytes with the caller: libzip keeps only a pointer and
        // reads them when the archive is closed. The strings must therefore outlive zip_close,
        // which they do because the loop binds references into `entries` instead of copies.
        zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
        // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry, so an archive with
        // duplicate names cannot be built with this helper.
        zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE);
    }
    // The archive is written to disk here, not by the calls in the loop, so reading the file back
    // has to come after this line.
    EXPECT_EQ(zip_close(archive), 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::filesystem::remove(path);
    return bytes.str();
}

// Holds for indexes 0 to 25 only: 0 gives A and 25 gives Z, while 26 would give the character
// after Z instead of AA.
std::string column_letter(std::size_t c) { return std::string(1, static_cast<char>('A' + c)); }

// A one-sheet workbook; every cell is an inline string, except texts starting with '#',
// which are written as number cells.
std::string workbook(const std::vector<std::vector<std::string>>& rows, const std::string& sheet_prefix = "") {
    // The prefix lands before the root element, which is where an XML declaration or a DOCTYPE has
    // to stand. Cell texts are inserted without escaping, so a text with & or < would make the
    // sheet malformed.
    std::string sheet = sheet_prefix +
                        "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // Row numbers in the sheet count from 1. A row without cells still gets its element, so
        // the rows after it keep their numbers.
        sheet += "<row r=\"" + std::to_string(r + 1) + "\">";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const auto& v = rows[r][c];
            // An empty text writes no cell at all. The cells after it stay in place because each
            // carries its own reference, and the skip also keeps front() below from being called
            // on an empty string.
            if (v.empty()) continue;
            const std::string ref = column_letter(c) + std::to_string(r + 1);
            // The mark is dropped and the rest becomes the value: "#12.5" in the second column of
            // row 5 becomes cell B5 holding the number 12.5.
            if (v.front() == '#') sheet += "<c r=\"" + ref + "\"><v>" + v.substr(1) + "</v></c>";
            else sheet += "<c r=\"" + ref + "\" t=\"inlineStr\"><is><t>" + v + "</t></is></c>";
        }
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";
    // The three parts form the chain a reader follows: the sheet list names rId1, the
    // relationships map rId1 to worksheets/sheet1.xml relative to xl/, and that part holds the
    // cells. The id and the path must agree across the parts.
    return zip_entries({
        {"xl/workbook.xml",
         "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
         "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
         "<sheets><sheet name=\"Brugstaat\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
         "<Relationship Id=\"rId1\" Target=\"worksheets/sheet1.xml\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\"/></Relationships>"},
        {"xl/worksheets/sheet1.xml", sheet},
    });
}

// Gives an absent amount a text of its own, so a comparison can tell a missing amount from a zero.
std::string text(const std::optional<Decimal>& d) { return d ? d->to_string() : "null"; }

}  // namespace

TEST(XlsxAmounts, CellsReadAsExactAmounts) {
    const std::vector<std::pair<Cell, std::string>> cases = {
        {std::string("1.234,56"), "1234.56"}, {std::string("1,234.56"), "1234.56"},
        {std::string("1 234,56"), "1234.56"}, {std::string("1234,56"), "1234.56"},
        {std::string("-40,00"), "-40.00"},    {std::string("1.234.567"), "1234567"},
        {std::string("€12"), "12"},           {std::string("  "), "null"},
        {0.125, "0.13"},                      {1234.5, "1234.50"},
        {-0.125, "-0.13"},                    {std::int64_t{1234}, "1234"},
        {1.005, "1.01"},                      {1.015, "1.02"},  // as typed, not as binary fractions
        {true, "null"},                       {ErrorCell{"#DIV/0!"}, "null"},
    };
    for (const auto& [cell, expected] : cases) EXPECT_EQ(text(cell_amount(cell)), expected) << cell_text(cell);
}

// An account cell needs a number and a name together. A number alone, a number of one digit or of
// nine digits, and a number that starts with a letter are refused, while extra spaces around and
// between the two parts are dropped.
TEST(XlsxLayout, AccountCellsAndHeaderLabels) {
    EXPECT_EQ(split_account_cell(" 1000  Kas "), (std::pair<std::string, std::string>{"1000", "Kas"}));
    for (const char* refused : {"1000", "1 Kas", "123456789 Bank", "A100 Kas", ""}) {
        EXPECT_FALSE(split_account_cell(refused)) << refused;
    }
    EXPECT_EQ(classify_header_text("correctie beginbalans"), "correctie");
    // "Correctie" alone is no label, so a heading split over two lines is recognised only once
    // both lines are joined.
    EXPECT_EQ(classify_header_text("correctie"), "");
    EXPECT_EQ(classify_header_text("nog te betalen"), "vjp");
    EXPECT_EQ(classify_header_text("interne saldi"), "interne");
    EXPECT_EQ(cell_text(Cell{2024.0}), "2024");
}

// The title supplies the year, and the two header lines combine per column into "Correctie
// beginbalans". The "Totaal" line has no account number and is skipped without ending the table,
// so the account below it is still read.
TEST(XlsxLayout, TwoLineHeaderAndYearFromTitle) {
    const Rows rows = {
        {std::string("Brugstaat boekjaar 2024"), EmptyCell{}, EmptyCell{}},
        {std::string("Rekening"), std::string("Correctie"), std::string("Interne saldi")},
        {EmptyCell{}, std::string("beginbalans"), EmptyCell{}},
        {std::string("1000 Kas"), std::string("100,00"), 5.0},
        {std::string("Totaal"), std::string("100,00"), EmptyCell{}},
        {std::string("1300 Debiteuren"), std::string("-40,00"), EmptyCell{}},
    };
    auto parsed = detect_trial_balance_layout(rows);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->fiscal_year, 2024);
    // header_row and the column indexes count from 0, whereas source_row further down counts from
    // 1 as a spreadsheet shows it: the first account stands at index 3 and reports source row 4.
    EXPECT_EQ(parsed->columns.header_row, 1U);
    EXPECT_EQ(parsed->columns.correctie_begin_col, 1U);
    EXPECT_EQ(parsed->columns.interne_col, 2U);
    EXPECT_EQ(parsed->columns.account_col, 0U);
    ASSERT_EQ(parsed->rows.size(), 2U);
    EXPECT_EQ(parsed->rows[0].source_row, 4U);
    EXPECT_EQ(text(parsed->rows[0].interne), "5.00");
    EXPECT_EQ(text(parsed->rows[1].correctie_begin), "-40.00");
}

// A one-line header directly above the first account keeps that account: the line below
// the header is only read as a second header line when it is not an account line.
TEST(XlsxLayout, OneLineHeaderKeepsTheFirstAccount) {
    const Rows rows = {
        {std::string("Rekening"), std::string("Correctie beginbalans")},
        {std::string("1000 Kas"), std::string("100")},
        {std::string("1300 Debiteuren"), std::string("-40")},
    };
    auto parsed = detect_trial_balance_layout(rows);
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->rows.size(), 2U);
    EXPECT_EQ(parsed->rows[0].account_id, "1000");
    // Without a year in the sheet the field stays empty; the account numbers 1000 and 1300 are not
    // taken for one.
    EXPECT_FALSE(parsed->fiscal_year);
}

TEST(XlsxLayout, RefusalsAndDoubtfulAccountColumn) {
    // An "Interne saldi" column is recognised, but it is not enough to make the sheet a bridge
    // statement: a correction or a VJP column has to be present.
    const Rows no_header = {{std::string("Rekening"), std::string("Interne saldi")}, {std::string("1000 Kas"), 1.0}};
    EXPECT_EQ(detect_trial_balance_layout(no_header).error(),
              "geen 'correctie beginbalans' of 'vjp's' kolom gevonden — is dit echt een brugstaat?");
    // With number and name in separate columns no single cell holds a whole account, so no column
    // qualifies as the account column.
    const Rows split_columns = {{std::string("Nr"), std::string("VJP")}, {}, {std::string("1000"), std::string("Kas")}};
    EXPECT_EQ(detect_trial_balance_layout(split_columns).error(), "geen kolom met rekeningnummers gevonden");
    // One matching account cell is accepted as the account column, but with a warning that the
    // detection is uncertain.
    const Rows single = {{std::string("VJP")}, {std::string("1000 Kas")}};
    auto parsed = detect_trial_balance_layout(single);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->warnings, std::vector<std::string>{"kolom met rekeningnummers had ≤ 1 match — onzekere detectie"});
}

// The layout is filled in by hand, so only the proposal step is tested. The correction adds up to
// 100.00 - 40.00 = 60.00, which a third line of 60.00 credit on 99997 brings to zero. The VJP
// column adds up to -12.50 but already uses its closing account 99998, so the difference is
// reported and not booked.
TEST(XlsxProposal, ClosingLineOrWarningPerColumn) {
    ParsedTrialBalance parsed;
    parsed.columns.correctie_begin_col = 1;
    parsed.columns.vjp_col = 2;
    parsed.columns.interne_col = 3;
    // A null pointer leaves the amount absent, which is different from passing "0". The texts must
    // be valid decimals because the parse result is dereferenced unchecked.
    const auto row = [](std::string id, const char* corr, const char* vjp) {
        AccountRow r;
        r.account_id = std::move(id);
        r.description = "x";
        if (corr) r.correctie_begin = *Decimal::parse(corr);
        if (vjp) r.vjp = *Decimal::parse(vjp);
        return r;
    };
    parsed.rows = {row("1000", "100.00", "0"), row("1300", "-40.00", nullptr), row("99998", nullptr, "-12.50")};
    ProposalConfig config;
    config.fiscal_year = 2024;
    // A journal of only spaces counts as not given, so the entry below falls back to MEMO.
    config.journal_id = "  ";
    const auto proposal = build_opening_balance_proposal(parsed, config);
    ASSERT_EQ(proposal.entries.size(), 2U);
    const auto& corr = proposal.entries[0];
    EXPECT_EQ(corr.journal_id, "MEMO");
    // No date was configured, so the entry is dated the first day of the fiscal year.
    EXPECT_EQ(corr.date, "2024-01-01");
    ASSERT_EQ(corr.lines.size(), 3U);
    EXPECT_EQ(corr.lines[2].account_id, "99997");
    // The line sides hold positive figures: a surplus of 60.00 debit appears as 60.00 in credit,
    // not as a negative debit.
    EXPECT_EQ(text(corr.lines[2].credit), "60.00");
    EXPECT_EQ(corr.lines[2].description, "Correctie beginbalans 2024 (sluitpost)");
    // The year-end column already books on its closing account: no closing line, a warning.
    EXPECT_EQ(proposal.entries[1].lines.size(), 1U);
    EXPECT_EQ(proposal.warnings,
              (std::vector<std::string>{
                  "Kolom 'correctie beginbalans' had een delta van 60.00; automatisch sluitpost toegevoegd op 99997.",
                  "Kolom 'vjp's' is niet in balans (delta: -12.50) ondanks dat sluitrekening 99998 al voorkomt — "
                  "controleer de bron."}));

    // With the VJP entry switched off and the correction pointed at a column that was not
    // detected, nothing is left to book. The result is an empty proposal and not a fallback to the
    // detected column.
    config.include_vjp = false;
    config.correctie_col_override = 9;  // no detected column there
    EXPECT_TRUE(build_opening_balance_proposal(parsed, config).entries.empty());
}

// A null date is accepted like an absent one, and the switch that is not mentioned stays on. The
// fiscal year has no default, and giving it twice is refused instead of letting one of the two
// values win; both refusals name the member.
TEST(XlsxProposal, ConfigReader) {
    auto config = read_proposal_config(R"({"fiscal_year":2023,"include_vjp":false,"date_correctie":null})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->fiscal_year, 2023);
    EXPECT_FALSE(config->include_vjp);
    EXPECT_TRUE(config->include_correctie);
    EXPECT_NE(read_proposal_config(R"({"journal_id":"MEMO"})").error().find("fiscal_year"), std::string::npos);
    EXPECT_NE(read_proposal_config(R"({"fiscal_year":1,"fiscal_year":2})").error().find("fiscal_year"), std::string::npos);
}

TEST(XlsxWorkbook, ReadsTheFirstSheetFromAZippedWorkbook) {
    // The empty list and the list of empty texts both become rows without cells, so the account
    // stands in row 5, three rows below the header, and must still be found.
    const std::string bytes = workbook({{"Brugstaat 2024"}, {"Rekening", "VJP"}, {}, {"", "", ""}, {"1000 Kas", "#12.5"}});
    auto parsed = parse_trial_balance_workbook(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->fiscal_year, 2024);
    ASSERT_EQ(parsed->rows.size(), 1U);
    EXPECT_EQ(text(parsed->rows[0].vjp), "12.50");
}

TEST(XlsxWorkbook, HostileOrBrokenWorkbooksAreRefused) {
    EXPECT_TRUE(parse_trial_balance_workbook("plain text").error().starts_with("kan xlsx niet openen: "));

    // The declared entity is never used in the sheet: the declaration alone is enough for the
    // refusal.
    const std::string dtd = workbook({{"VJP"}, {}, {"1000 Kas"}},
                                     "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY a \"aaaaaaaaaa\">]>");
    EXPECT_EQ(parse_trial_balance_workbook(dtd).error(),
              "kan sheet niet lezen: xl/worksheets/sheet1.xml: document type declarations are not allowed");

    std::vector<std::pair<std::string, std::string>> many;
    // The bound is inclusive, so this makes 1001 entries, one more than allowed. None of them is a
    // workbook part, yet the entry count is the error reported.
    for (int i = 0; i <= 1000; ++i) many.emplace_back("f" + std::to_string(i), "x");
    EXPECT_EQ(parse_trial_balance_workbook(zip_entries(many)).error(),
              "kan xlsx niet openen: too many archive entries (1001, at most 1000)");

    // A small archive that unpacks beyond 100 MiB.
    const std::string big(101 * 1024 * 1024, ' ');
    const std::string bomb = zip_entries({{"xl/workbook.xml", big}});
    // Confirms that the packed file is tiny, so the refusal below can only come from the unpacked
    // size of 101 MiB.
    EXPECT_LT(bomb.size(), 1024U * 1024U);
    EXPECT_EQ(parse_trial_balance_workbook(bomb).error(), "kan xlsx niet openen: archive unpacks to more than 100 MiB");

    // The archive and its workbook part are readable here; an empty sheet list has its own
    // message, without the prefix used for files that cannot be opened.
    const std::string no_sheets = zip_entries({{"xl/workbook.xml", "<workbook><sheets/></workbook>"}});
    EXPECT_EQ(parse_trial_balance_workbook(no_sheets).error(), "geen sheets in xlsx");
}

// The header is the row that holds the labels, not the title row above a one-line header.
TEST(XlsxLayout, HeaderRowIsTheLabelledRow) {
    const Rows rows = {
        {std::string("Overzicht"), EmptyCell{}},
        {std::string("Rekening"), std::string("Correctie beginbalans")},
        {EmptyCell{}, EmptyCell{}},
        {std::string("1000 Kas"), std::string("1")},
    };
    auto parsed = detect_trial_balance_layout(rows);
    ASSERT_TRUE(parsed) << parsed.error();
    // Joining the title with the labels below it would also produce a recognisable header at index
    // 0, so the index is checked as well as the rows.
    EXPECT_EQ(parsed->columns.header_row, 1U);
    EXPECT_EQ(parsed->rows.size(), 1U);
}

// The options in either form: an object, or the values in field order (the first
// required); absent members take their defaults, wrong types and nulls for the switches
// are refused.
TEST(TrialBalanceProposal, OptionsAsObjectOrArray) {
    auto minimal = read_proposal_config(R"({"fiscal_year": 2024})");
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_TRUE(minimal->include_correctie);
    EXPECT_TRUE(minimal->include_vjp);
    // An absent journal stays empty in the options as read; the reader does not fill in a name.
    EXPECT_FALSE(minimal->journal_id);

    // An unknown member is ignored, and a null column override means that no override is given.
    // The account "0900" is a text, which keeps its leading zero.
    auto set = read_proposal_config(
        R"({"fiscal_year":2024,"include_vjp":false,"tegen_rek_vjp":"0900","extra":1,"correctie_col_override":null})");
    ASSERT_TRUE(set) << set.error();
    EXPECT_FALSE(set->include_vjp);
    EXPECT_EQ(set->tegen_rek_vjp, "0900");
    EXPECT_FALSE(set->correctie_col_override);

    // An array may stop early: the members after the third value take their defaults, just as
    // absent members of an object do.
    auto array = read_proposal_config(R"([2025, "MEMO", null])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->fiscal_year, 2025);
    EXPECT_EQ(array->journal_id, "MEMO");
    EXPECT_TRUE(array->include_vjp);

    // Values are not converted: a year in quotes, a negative or fractional column and a text for a
    // switch are each refused. So are text after the closing brace and 4294967296, which is 2^32
    // and does not fit in 32 bits.
    for (const char* refused : {R"({"fiscal_year":"2024"})", R"({"fiscal_year":2024,"correctie_col_override":-1})",
                                R"({"fiscal_year":2024,"vjp_col_override":1.5})", R"({"fiscal_year":2024,"include_vjp":"no"})",
                                R"({"fiscal_year":2024,"include_vjp":null})", R"({})", R"([])", R"({"fiscal_year":1} x)",
                                R"({"fiscal_year":4294967296})", R"([1,null,null,null,null,null,null,null,true,true,1])"}) {
        EXPECT_FALSE(read_proposal_config(refused)) << refused;
    }
}

// Amounts typed as text the way bookkeepers and their programs write them, and texts that
// are no amount (each of which refuses the sheet when it stands in an account's amount cell).
TEST(XlsxAmounts, TextAmountsInEveryNotation) {
    // Parentheses, a leading minus and a trailing minus each make an amount negative, but only one
    // of them may be used. The no-break space cases are split into two literals because a hex
    // escape takes in every hex digit that follows, so the 7 of 716 would otherwise become part of
    // it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"(1.716,07)", "-1716.07"},
        {"-1.716,07", "-1716.07"},
        {"1.716,07-", "-1716.07"},
        {"€ 1.716,07", "1716.07"},
        {"€ -1.716,07", "-1716.07"},
        {"-€ 1.716,07", "-1716.07"},
        {"€ (1.716,07)", "-1716.07"},
        {"1.716,07 €", "1716.07"},
        {"1\xC2\xA0" "716,07", "1716.07"},     // no-break space between the thousands
        {"1\xE2\x80\xAF" "716,07", "1716.07"},  // narrow no-break space
        {"1,716.07", "1716.07"},
        {"+25", "25"},
        {"1.234.567,5", "1234567.5"},
        {"1,234,567", "1234567"},
        {"(0,00)", "0.00"},
        {"12.34,56", "null"},   // thousands are grouped in threes
        {"1.2345,6", "null"},
        {"(-5)", "null"},       // sign and parentheses together
        {"--5", "null"},
        {"5-5", "null"},
        {"-", "null"},
        {"€", "null"},
        {"n.v.t.", "null"},
        {"1.716,07 EUR", "null"},
        {"1,234.5,6", "null"},
        {"12,5%", "null"},
    };
    for (const auto& [typed, expected] : cases) EXPECT_EQ(text(parse_amount_text(typed)), expected) << typed;

    // What a cell of an amount column holds.
    using Kind = CellAmount::Kind;
    // Empty and Unreadable both come out as "no amount" from cell_amount; read_cell_amount keeps
    // them apart. Booleans, error values and dates count as unreadable and not as empty, so a
    // filled cell is not mistaken for a blank one.
    const std::vector<std::pair<Cell, Kind>> kinds = {
        {EmptyCell{}, Kind::Empty},          {std::string(" "), Kind::Empty},      {std::string("(12)"), Kind::Amount},
        {std::string("abc"), Kind::Unreadable}, {true, Kind::Unreadable},         {ErrorCell{"#REF!"}, Kind::Unreadable},
        {DateTimeText{"2024-01-01T00:00:00"}, Kind::Unreadable}, {std::int64_t{3}, Kind::Amount},
    };
    for (const auto& [cell, kind] : kinds) EXPECT_EQ(read_cell_amount(cell).kind, kind) << cell_text(cell);
}

namespace {

using vorandel::test_workbooks::debit_credit_bridge_statement;
using vorandel::test_workbooks::grid_workbook;
using vorandel::test_workbooks::TextCells;

// The member pointer selects which amount to list. Number and amount are joined, as in
// "1000=100.00", so one comparison checks the accounts, their order and their amounts.
std::vector<std::string> amounts(const ParsedTrialBalance& parsed, std::optional<Decimal> AccountRow::*field) {
    std::vector<std::string> out;
    for (const auto& row : parsed.rows) out.push_back(row.account_id + "=" + text(row.*field));
    return out;
}

}  // namespace

// Both columns under a merged heading are read, written by a spreadsheet program with
// shared strings and with inline texts: each account's amount is its debit less its credit,
// so the correction balances and no closing line is needed.
TEST(XlsxLayout, DebitAndCreditColumnsUnderMergedHeadings) {
    // How the texts are stored must not matter, so both forms have to give identical columns,
    // amounts and entries.
    for (const TextCells texts : {TextCells::Shared, TextCells::Inline}) {
        const auto sheet = debit_credit_bridge_statement();
        auto parsed = parse_trial_balance_workbook(grid_workbook(sheet.rows, sheet.merged, texts));
        ASSERT_TRUE(parsed) << parsed.error();
        const ColumnMapping& c = parsed->columns;
        EXPECT_EQ(c.header_row, 1U);
        EXPECT_EQ(c.interne_col, 1U);
        EXPECT_EQ(c.interne_credit_col, 2U);
        EXPECT_EQ(c.correctie_begin_col, 3U);
        EXPECT_EQ(c.correctie_begin_credit_col, 4U);
        EXPECT_EQ(c.vjp_col, 5U);
        EXPECT_EQ(c.vjp_credit_col, 6U);
        EXPECT_EQ(c.jaarrekening_col, 7U);
        EXPECT_EQ(c.jaarrekening_credit_col, 8U);
        // An account with neither debit nor credit stays null instead of becoming 0.00, as 4150
        // shows.
        EXPECT_EQ(amounts(*parsed, &AccountRow::interne),
                  (std::vector<std::string>{"0100=12500.00", "1300=8000.00", "1600=-6100.50", "4150=null"}));
        // These amounts cancel out: 1716.07 - 250.00 - 1466.07 = 0.
        EXPECT_EQ(amounts(*parsed, &AccountRow::correctie_begin),
                  (std::vector<std::string>{"0100=1716.07", "1300=-250.00", "1600=-1466.07", "4150=null"}));
        EXPECT_EQ(amounts(*parsed, &AccountRow::vjp),
                  (std::vector<std::string>{"0100=null", "1300=null", "1600=-300.00", "4150=300.00"}));
        // The annual account figures are the other three columns added up: for 1600, -6100.50 -
        // 1466.07 - 300.00 = -7866.57. A column read with the wrong sign or from the wrong place
        // would break that sum.
        EXPECT_EQ(amounts(*parsed, &AccountRow::jaarrekening),
                  (std::vector<std::string>{"0100=14216.07", "1300=7750.00", "1600=-7866.57", "4150=300.00"}));
        EXPECT_TRUE(parsed->warnings.empty());

        ProposalConfig config;
        config.fiscal_year = 2024;
        const auto proposal = build_opening_balance_proposal(*parsed, config);
        // One entry for the correction and one for the VJP column. The internal balances and the
        // annual accounts are read as well, but they are not booked.
        ASSERT_EQ(proposal.entries.size(), 2U);
        for (const auto& entry : proposal.entries) {
            // The prefix 9999 covers both 99997 and 99998, so a closing line in either entry would
            // be caught.
            for (const auto& line : entry.lines) EXPECT_NE(line.account_id.substr(0, 4), "9999") << entry.description;
        }
        // The call to front() is evaluated only when the check fails, that is, when there is a
        // warning to show.
        EXPECT_TRUE(proposal.warnings.empty()) << proposal.warnings.front();
        // An override naming the credit column books the same net amounts.
        config.correctie_col_override = 4;
        // Three lines are the three corrected accounts without a closing line. Reading column 4 on
        // its own would lose the debit of 0100 and leave the entry unbalanced.
        EXPECT_EQ(build_opening_balance_proposal(*parsed, config).entries[0].lines.size(), 3U);
    }
}

// A heading typed over its debit column only (not merged) still covers the credit column
// beside it; two sub-columns under one heading without Debet and Credit are not guessed.
TEST(XlsxLayout, CreditColumnBesideAnUnmergedHeading) {
    const Rows rows = {
        {std::string("Rekening"), std::string("Correctie beginbalans"), EmptyCell{}},
        {EmptyCell{}, std::string("Debet"), std::string("Credit")},
        {std::string("1000 Kas"), 100.0, EmptyCell{}},
        {std::string("1600 Crediteuren"), EmptyCell{}, std::string("100,00")},
    };
    auto parsed = detect_trial_balance_layout(rows);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->columns.correctie_begin_credit_col, 2U);
    // An amount in the credit column counts as negative: 1600 has no debit and 100,00 credit,
    // giving -100.00.
    EXPECT_EQ(amounts(*parsed, &AccountRow::correctie_begin), (std::vector<std::string>{"1000=100.00", "1600=-100.00"}));

    const Rows no_sides = {
        {std::string("Rekening"), std::string("Correctie beginbalans"), EmptyCell{}},
        {std::string("1000 Kas"), 100.0, EmptyCell{}},
        {std::string("1600 Crediteuren"), EmptyCell{}, 100.0},
    };
    // The merge spans the first row from column B to column C, so C takes the heading of B, as the
    // message shows. Without a Debet and Credit line its sign is unknown, and the 100.0 in C3 is
    // refused instead of dropped.
    const Sheet merged = Sheet::from_rows(no_sides, {MergedRange{0, 1, 0, 2}});
    EXPECT_EQ(detect_trial_balance_layout(merged).error(),
              "kolom C ('Correctie beginbalans') bevat bedragen die niet gelezen worden (cel C3)");
}

// Every amount of an account row is read or the sheet is refused naming the place; a
// column whose heading names figures that are not booked is left with a warning.
TEST(XlsxLayout, UnreadAmountsRefuseTheSheetNamingThePlace) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> rows;
        std::string error;  // "" when read
    };
    // The two empty leading columns shift the table to the right, so the letters in the messages
    // have to be real sheet columns: "Saldo" has index 4 and is reported as E.
    const std::vector<std::string> header = {"", "", "Rekening", "Correctie beginbalans", "Saldo"};
    // Each refusal names the first place that would be lost, with rows counted from 1: the account
    // at index 3 is row 4. In the last case column F repeats the account numbers as figures, and
    // 100 still matches 0100 although the leading zero is gone.
    const std::vector<Case> cases = {
        {"amount under an unread heading",
         {{}, header, {}, {"", "", "1000 Kas", "=10", "=10"}},
         "kolom E ('Saldo') bevat bedragen die niet gelezen worden (cel E4)"},
        {"amount without a heading",
         {{}, {"", "", "Rekening", "Correctie beginbalans"}, {}, {"", "", "1000 Kas", "=10", "", "5,00"}},
         "kolom F (zonder kop) bevat bedragen die niet gelezen worden (cel F4)"},
        {"unreadable text in an amount cell",
         {{}, header, {}, {"", "", "1000 Kas", "=10"}, {"", "", "1300 Debiteuren", "12,34,5"}},
         "cel D5: bedrag '12,34,5' is niet te lezen"},
        {"zeros, notes and the account number again are no lost amounts",
         {{}, {"", "", "Rekening", "Correctie beginbalans", "Toelichting", "Nr"}, {},
          {"", "", "0100 Inventaris", "=10", "zie bijlage", "=100"}, {"", "", "1000 Kas", "=-10", "", "=1000"}},
         ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_trial_balance_workbook(grid_workbook(c.rows));
        if (c.error.empty()) {
            ASSERT_TRUE(parsed) << c.what << ": " << parsed.error();
            EXPECT_EQ(parsed->rows.size(), 2U) << c.what;
        } else {
            ASSERT_FALSE(parsed) << c.what;
            EXPECT_EQ(parsed.error(), c.error) << c.what;
        }
    }

    // "Vorig jaar" holds 99.0 and 12.0 on account rows, just as "Saldo" held amounts above, but
    // this heading is known to name figures that are not booked, so the sheet is read and the
    // column only gets a warning.
    const Rows with_previous_year = {
        {std::string("Rekening"), std::string("VJP"), std::string("Vorig jaar")},
        {EmptyCell{}, EmptyCell{}, EmptyCell{}},
        {std::string("1000 Kas"), 5.0, 99.0},
        {std::string("1300 Debiteuren"), EmptyCell{}, 12.0},
    };
    auto parsed = detect_trial_balance_layout(with_previous_year);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->warnings, std::vector<std::string>{"kolom C ('Vorig jaar') wordt niet gelezen"});
    EXPECT_EQ(text(parsed->rows[0].vjp), "5.00");
}

// A plain trial balance is no bridge statement: an account whose name holds the words of a
// heading ("Nog te ontvangen") is a line of the books, not a row of column names.
TEST(XlsxLayout, APlainTrialBalanceIsRefusedAsNoBridgeStatement) {
    std::vector<std::vector<std::string>> rows = {{"Saldibalans 2024"}, {"Rekening", "Saldo"}};
    // Ten ordinary accounts, 1000 to 1090, stand between the header and the misleading names, so
    // those names appear deep inside the table and not near the top.
    for (int i = 0; i < 10; ++i) rows.push_back({std::to_string(1000 + i * 10) + " Rekening " + std::to_string(i), "=1"});
    rows.push_back({"4150 Nog te ontvangen fakturen", "1.716,07"});
    // "Nog te betalen" on its own is classified as a VJP heading, so only the account number in
    // front shows that this is a line of the books.
    rows.push_back({"4160 Nog te betalen kosten", "=-1716.07"});
    EXPECT_EQ(parse_trial_balance_workbook(grid_workbook(rows)).error(),
              "geen 'correctie beginbalans' of 'vjp's' kolom gevonden — is dit echt een brugstaat?");
}

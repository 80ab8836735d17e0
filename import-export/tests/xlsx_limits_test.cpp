// The workbook reader's limits: places beyond a sheet's last row or column, nesting, cell
// and shared-string counts and the text the cells hold are refused as over the limit; a
// workbook that declares a huge range but holds few cells is read without filling it, and
// shared strings are read through their index.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

#include "vorandel/import_export/xlsx/trial_balance.hpp"
#include "vorandel/import_export/xlsx/workbook.hpp"
#include "workbook_fixture.hpp"

using namespace vorandel;
using namespace vorandel::test_workbooks;
using namespace vorandel::import_export::xlsx;

namespace {


std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Runs `work` in a child process; how far the child's resident memory rose at its peak
// above its level at the start, in KiB (-1 when the child failed).
long peak_growth_kib(const std::function<void()>& work) {
    const auto status_kib = [](const char* field) {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with(field)) return std::stol(line.substr(std::string_view(field).size()));
        }
        return -1L;
    };
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const long start = status_kib("VmRSS:");
        work();
        const long growth = status_kib("VmHWM:") - start;
        const bool sent = ::write(fds[1], &growth, sizeof growth) == static_cast<ssize_t>(sizeof growth);
        ::_exit(sent ? 0 : 1);
    }
    ::close(fds[1]);
    long growth = -1;
    if (::read(fds[0], &growth, sizeof growth) != static_cast<ssize_t>(sizeof growth)) growth = -1;
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? growth : -1;
}

}  // namespace

TEST(XlsxLimits, WorkbooksBeyondTheLimitsAreRefusedAsSuch) {
    const std::string sheet = "kan sheet niet lezen: xl/worksheets/sheet1.xml: ";
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;
    };
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "<x>";
    for (int i = 0; i < 300; ++i) deep += "</x>";
    const std::string four_mib(4 * 1024 * 1024, 'a');
    const Case cases[] = {
        // Row 1, the last row a 64-bit count can hold, and a row without a number after it:
        // the range's height wrapped to 0 and a cell was written out of bounds (a crash).
        {"row 2^64-1", one_sheet_workbook("<row r=\"1\">" + text_cell("A1", "a") + "</row><row r=\"18446744073709551615\">" +
                                    "<c t=\"inlineStr\"><is><t>x</t></is></c></row><row><c><v>1</v></c></row>"),
         sheet + "row 18446744073709551615 lies beyond the last row of a sheet (1048576)"},
        {"row beyond 64 bits", one_sheet_workbook("<row r=\"123456789012345678901234567890\"></row>"),
         sheet + "row 123456789012345678901234... lies beyond the last row of a sheet (1048576)"},
        {"cell below the last row", one_sheet_workbook("<row>" + text_cell("A1048577", "x") + "</row>"),
         sheet + "cell A1048577 lies beyond the last row or column of a sheet"},
        {"cell right of the last column", one_sheet_workbook("<row>" + text_cell("XFE1", "x") + "</row>"),
         sheet + "cell XFE1 lies beyond the last row or column of a sheet"},
        {"columns counted on", one_sheet_workbook("<row>" + repeated("<c><v>1</v></c>", 16385) + "</row>"),
         sheet + "more columns than a sheet can have (16384)"},
        {"rows counted on", one_sheet_workbook("<row r=\"1048576\"/><row/>"),
         sheet + "more rows than a sheet can have (1048576)"},
        {"nesting", one_sheet_workbook(deep), sheet + "elements nested deeper than 256 levels"},
        {"cells", one_sheet_workbook("<row>" + repeated("<c r=\"A1\"><v>1</v></c>", 1'000'001) + "</row>"),
         sheet + "more than 1000000 cells hold a value"},
        // One 4 MiB shared string at five cells would be 20 MiB of cell text.
        {"shared text", one_sheet_workbook(repeated("<row><c t=\"s\"><v>0</v></c></row>", 5), "<si><t>" + four_mib + "</t></si>"),
         sheet + "the cells hold more than 16 MiB of text"},
        {"shared strings", one_sheet_workbook("", repeated("<si/>", 1'000'001)),
         "kan xlsx niet openen: xl/sharedStrings.xml: more than 1000000 shared strings"},
    };
    for (const auto& c : cases) {
        auto read = read_trial_balance_workbook(c.bytes);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error().message, c.error) << c.what;
        EXPECT_TRUE(read.error().over_limit) << c.what;
    }
    // Damage is not a limit.
    auto damaged = read_trial_balance_workbook(one_sheet_workbook("<row>"));
    ASSERT_FALSE(damaged);
    EXPECT_FALSE(damaged.error().over_limit) << damaged.error().message;
}

// Cells A1 and T1000000 declare a range of 20 million cells; only the two are held.
TEST(XlsxLimits, AHugeRangeOfFewCellsIsReadWithoutFillingIt) {
    const std::string bytes =
        one_sheet_workbook("<row r=\"1\">" + text_cell("A1", "VJP") + "</row><row r=\"1000000\">" +
                     text_cell("T1000000", "1000 Kas") + "<c r=\"A1000000\"><v>12.5</v></c></row>");
    auto parsed = parse_trial_balance_workbook(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->columns.account_col, 19U);
    ASSERT_EQ(parsed->rows.size(), 1U);
    EXPECT_EQ(parsed->rows[0].source_row, 1000000U);
    EXPECT_EQ(parsed->rows[0].vjp->to_string(), "12.50");

    // Filling the range took 850 MB; the reader now stays far below.
    const long growth = peak_growth_kib([&] { (void)parse_trial_balance_workbook(bytes); });
    ASSERT_GE(growth, 0);
    EXPECT_LT(growth, 64 * 1024) << growth << " KiB";
}

// Shared strings through their index, cells out of order, and a place given twice (the
// later cell wins).
TEST(XlsxLimits, SharedStringsAndOrderOfCells) {
    const std::string shared = "<si><t>Brugstaat 2024</t></si><si><t>Rekening</t></si><si><r><t>Correctie </t></r>"
                               "<r><t>beginbalans</t></r><rPh><t>x</t></rPh></si><si><t>1000 Kas</t></si>";
    const std::string bytes = one_sheet_workbook(
        "<row r=\"4\"><c r=\"A4\" t=\"s\"><v>3</v></c><c r=\"B4\"><v>1</v></c><c r=\"B4\"><v>7.25</v></c></row>"
        "<row r=\"2\"><c r=\"A2\" t=\"s\"><v>1</v></c><c r=\"B2\" t=\"s\"><v>2</v></c><c r=\"C2\" t=\"s\"><v>9</v></c></row>"
        "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>",
        shared);
    auto parsed = parse_trial_balance_workbook(bytes);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->fiscal_year, 2024);
    EXPECT_EQ(parsed->columns.header_row, 1U);
    EXPECT_EQ(parsed->columns.correctie_begin_col, 1U);
    ASSERT_EQ(parsed->rows.size(), 1U);
    EXPECT_EQ(parsed->rows[0].description, "Kas");
    EXPECT_EQ(parsed->rows[0].source_row, 4U);
    EXPECT_EQ(parsed->rows[0].correctie_begin->to_string(), "7.25");
}

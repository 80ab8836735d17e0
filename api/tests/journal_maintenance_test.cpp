// The pure pieces of the transaction maintenance: reversal lines, number-control
// helpers, the PDF text helpers and the booking request support.

#include <gtest/gtest.h>

#include "vorandel/api/journal_maintenance/booking_request_support.hpp"
#include "vorandel/api/journal_maintenance/number_control.hpp"
#include "vorandel/api/journal_maintenance/storno.hpp"
#include "vorandel/api/journal_maintenance/transaction_pdf.hpp"
#include "vorandel/api/pdf/document.hpp"

using namespace vorandel;
using namespace vorandel::api::journal_maintenance;

namespace {

// The parse result is dereferenced unchecked, so only text that is a valid decimal may be passed.
Decimal dec(const char* text) { return *Decimal::parse(text); }

// Fills only what each line needs; references and the base amount stay unset until a test sets
// them. The fixed date lies in another year than the reversal days below, so a date copied by
// mistake would show.
TransactionLine line(std::int64_t nr, const char* account, const char* amount, DebitCredit side,
                     const char* description = "regel") {
    TransactionLine l;
    l.line_nr = nr;
    l.account_id = account;
    l.amount = dec(amount);
    l.debit_credit = side;
    l.description = description;
    l.effective_date = *parse_date("2024-03-01");
    return l;
}

}  // namespace

// The first line has its optional fields filled and the second has none and an empty description,
// so both the copying of values and the absence of values are checked.
TEST(Storno, LinesSwapSidesAndKeepEverythingElse) {
    auto debit = line(1, "1300", "100.00", DebitCredit::Debit, "Debiteur");
    debit.doc_ref = "F-1";
    debit.relation_id = "R1";
    debit.invoice_ref = "F2024-0001";
    debit.base_amount = dec("90.00");
    const auto credit = line(2, "8000", "100.00", DebitCredit::Credit, "");
    const Date day = *parse_date("2025-01-15");

    // The vector is not empty at the start: the builder appends, so one earlier entry plus two
    // reversed lines gives three.
    std::vector<TransactionLine> out = {line(9, "keep", "1", DebitCredit::Debit)};
    build_storno_lines({debit, credit}, day, out);
    ASSERT_EQ(out.size(), 3U);
    EXPECT_EQ(out[0].account_id, "keep");  // earlier entries stay
    // Line numbers come from the source lines; they do not continue from the 9 already in the
    // vector.
    EXPECT_EQ(out[1].line_nr, 1);
    EXPECT_EQ(out[1].debit_credit, DebitCredit::Credit);
    EXPECT_EQ(out[1].description, "Storno \u2014 Debiteur");
    EXPECT_EQ(out[1].effective_date, day);
    EXPECT_TRUE(out[1].amount.identical(dec("100.00")));
    EXPECT_EQ(out[1].doc_ref, "F-1");
    EXPECT_EQ(out[1].relation_id, "R1");
    EXPECT_EQ(out[1].invoice_ref, "F2024-0001");
    // The base amount keeps its sign, since the swapped side alone carries the reversal: 90.00
    // stays 90.00.
    EXPECT_TRUE(out[1].base_amount->identical(dec("90.00")));
    EXPECT_EQ(out[2].debit_credit, DebitCredit::Debit);
    // An empty description still gets the whole prefix, including its closing space.
    EXPECT_EQ(out[2].description, "Storno \u2014 ");
    EXPECT_FALSE(out[2].base_amount);
    // The size is in bytes, not characters: "Storno " takes 7, the dash 3 in UTF-8 and the last
    // space 1, together 11.
    EXPECT_EQ(std::string(kStornoPrefix).size(), 11U);
}

TEST(Storno, DescriptionAndReversalRecord) {
    EXPECT_EQ(reversal_description(std::nullopt, 5), "Storno van boeking #5");
    // Spaces, a tab and a no-break space count as blank, so the default text with the source's
    // number is used.
    EXPECT_EQ(reversal_description(std::string("  \t\u00a0"), 5), "Storno van boeking #5");
    // Text with any content is kept as typed, outer spaces included.
    EXPECT_EQ(reversal_description(std::string("  Correctie  "), 5), "  Correctie  ");

    Transaction source;
    source.company_id = "acme";
    source.id = 5;
    source.journal_id = "MEMO";
    source.currency = "USD";
    source.exchange_rate = dec("0.9");
    source.lines = {line(1, "4000", "10", DebitCredit::Debit), line(2, "1600", "10", DebitCredit::Credit)};
    // Year and period follow the reversal's own date, not the source: 2025-01-15 gives 2025 and
    // period 1.
    const auto reversal = build_reversal(source, *parse_date("2025-01-15"), std::nullopt);
    // The source's number 5 goes to reverses_id only; the new record's own id stays 0.
    EXPECT_EQ(reversal.id, 0);
    EXPECT_EQ(reversal.journal_id, "MEMO");
    EXPECT_EQ(reversal.fiscal_year, 2025);
    EXPECT_EQ(reversal.period_number, 1);
    EXPECT_EQ(reversal.reverses_id, 5);
    EXPECT_EQ(reversal.currency, "USD");
    // The source's rate is carried over, so the reversal cancels the booking at the rate it was
    // made with.
    EXPECT_TRUE(reversal.exchange_rate->identical(dec("0.9")));
    EXPECT_EQ(reversal.lines.size(), 2U);
}

// Digits are gathered from the end backwards, so 0042 comes out as 2400. The flag is set at the
// first character that is no digit and stays false when the text is digits to its start, or empty.
TEST(NumberControl, TrailingDigitsAndSuffixes) {
    struct Case {
        std::string text;
        std::string reversed;
        bool stopped;
    };
    for (const auto& c : std::vector<Case>{{"INV-2024-0042", "2400", true},
                                           {"2024A", "", true},
                                           {"12345", "54321", false},
                                           {"", "", false},
                                           {"F\u0661", "", true},       // Arabic-Indic one is no digit
                                           {"F\uff11", "", true}}) {    // fullwidth one is no digit
        // The starting "x" proves that digits are appended to what is already there.
        std::string out = "x";
        bool stopped = false;
        collect_trailing_digits(c.text, out, stopped);
        EXPECT_EQ(out, "x" + c.reversed) << c.text;
        EXPECT_EQ(stopped, c.stopped) << c.text;
    }

    // The parts are prefix, value and digit width. The width is needed to write neighbours with
    // their leading zeros: 13 at width 4 is 0013.
    EXPECT_EQ(split_numeric_suffix("F2024-0012"), (NumberedRef{"F2024-", 12, 4}));
    EXPECT_EQ(split_numeric_suffix("123"), (NumberedRef{"", 123, 3}));
    EXPECT_EQ(split_numeric_suffix("9223372036854775807"), (NumberedRef{"", INT64_MAX, 19}));
    // A suffix must reach the very end, so a trailing letter or space refuses it, as does empty
    // text. The last case is one above the largest 64-bit value and is refused, not wrapped.
    for (const char* none : {"INV-12A", "F-1 ", "", "9223372036854775808"}) {
        EXPECT_FALSE(split_numeric_suffix(none)) << none;
    }
}

TEST(NumberControl, GapRangesAppendInRowOrder) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    collect_gap_ranges({}, out);
    EXPECT_EQ(out.dump(), "[]");
    // Both ends belong to a gap, so 7 to 9 counts 9 - 7 + 1 = 3.
    collect_gap_ranges({{4, 4}, {7, 9}}, out);
    EXPECT_EQ(out.dump(), R"([{"from":4,"to":4,"count":1},{"from":7,"to":9,"count":3}])");
}

TEST(NumberControl, InvoiceReferenceReport) {
    using Row = storage::InvoiceRefRow;
    // F-001, F-11, F-8 and F-9 yield no gap although numbers between them are absent: their digit
    // widths are 3, 2, 1 and 1, and the two of equal width are adjacent.
    const std::vector<Row> rows = {
        {"INK", "Purchase", "0007", 1},
        {"INK", "Purchase", "0010", 1},
        {"INK", "Purchase", "ABC", 1},
        {"INK", "Purchase", "X-1 ", 1},
        {"VK", "Sales", "A-000001", 1},
        {"VK", "Sales", "A-100002", 1},  // span 100001: no entry
        {"VK", "Sales", "F-001", 2},
        {"VK", "Sales", "F-11", 1},
        {"VK", "Sales", "F-8", 1},
        {"VK", "Sales", "F-9", 1},
        {"VK", "Sales", "F2024-0012", 1},
        {"VK", "Sales", "F2024-0015", 1},
    };
    const auto report = invoice_ref_report(2024, rows);
    // The text is compared whole, so key order counts too. ref_count counts distinct references:
    // F-001, used twice, adds one to the 8. "X-1 " is non-numeric because of its trailing space.
    EXPECT_EQ(report.dump(),
              R"({"fiscal_year":2024,"journals":[)"
              R"({"journal_id":"INK","journal_type":"Purchase","ref_count":4,"duplicates":[],)"
              R"("numeric_gaps":[{"prefix":"","from":7,"to":10,"missing":["0008","0009"]}],"non_numeric_refs":2},)"
              R"({"journal_id":"VK","journal_type":"Sales","ref_count":8,"duplicates":[{"ref":"F-001","count":2}],)"
              R"("numeric_gaps":[{"prefix":"F2024-","from":12,"to":15,"missing":["F2024-0013","F2024-0014"]}],)"
              R"("non_numeric_refs":0}]})");
    EXPECT_EQ(invoice_ref_report(2023, {}).dump(), R"({"fiscal_year":2023,"journals":[]})");

    // A span of exactly 100000 is examined; only the 200 lowest missing references are listed.
    const auto wide = invoice_ref_report(2024, {{"VK", "Sales", "A-000001", 1}, {"VK", "Sales", "A-100001", 1}});
    const auto& series = wide["journals"][0]["numeric_gaps"][0];
    EXPECT_EQ(series["from"], 1);
    EXPECT_EQ(series["to"], 100001);
    // Of the 99999 absent numbers 2 to 100000, the list holds 2 to 201, while "to" still gives the
    // real end of the series.
    ASSERT_EQ(series["missing"].size(), 200U);
    EXPECT_EQ(series["missing"][0], "A-000002");
    EXPECT_EQ(series["missing"][199], "A-000201");

    // A series ending at the largest number does not run past it.
    const auto top = invoice_ref_report(2024, {{"J", "Sales", "9223372036854775805", 1},
                                               {"J", "Sales", "9223372036854775807", 1}});
    EXPECT_EQ(top["journals"][0]["numeric_gaps"][0]["missing"].dump(), R"(["9223372036854775806"])");
}

TEST(TransactionPdf, TextAmountsAndCuts) {
    // Parentheses and backslash, special in PDF strings, come back unescaped, so escaping is not
    // done at this step.
    EXPECT_EQ(pdf_safe_text("Boeking (a) \\ b"), "Boeking (a) \\ b");
    EXPECT_EQ(pdf_safe_text("Storno \u2014 \u20ac5 caf\u00e9 \u0141\u00f3d\u017a \u03a9 \u0416"),
              "Storno \u2014 \u20ac5 caf\u00e9 \u0141\u00f3d\u017a \u03a9 \u0416");
    // Tab and newline become spaces; the other control characters, among them the two-byte U+0085,
    // are dropped. The literal is split before "d" because the hex escape would otherwise swallow
    // it.
    EXPECT_EQ(pdf_safe_text(std::string("a\tb\nc\x01\x7f\xc2\x85" "d", 10)), "a b cd");
    // The explicit length carries the NUL into the string; the text behind it must survive.
    EXPECT_EQ(pdf_safe_text(std::string("nul\0x", 5)), "nulx");
    // Invalid UTF-8 and characters beyond the BMP show as the replacement mark.
    EXPECT_EQ(pdf_safe_text("\xff\xfe ok \u4e2d \U0001F600"), "\uFFFD\uFFFD ok \u4e2d \uFFFD");
    // Each stray byte gives its own mark, so two bytes of a three-byte character give two.
    EXPECT_EQ(pdf_safe_text("\xe2\x82"), "\uFFFD\uFFFD");  // a cut-off sequence

    EXPECT_EQ(cut_utf8_bytes(std::string(40, 'a'), 40).size(), 40U);
    EXPECT_EQ(cut_utf8_bytes(std::string(41, 'a'), 40).size(), 40U);
    // The limit is in bytes but never splits a character: 39 + 2 would be 41, so the whole letter
    // goes and 39 bytes remain. With 38 before it, it just fits.
    EXPECT_EQ(cut_utf8_bytes(std::string(39, 'a') + "\u00e9", 40), std::string(39, 'a'));
    EXPECT_EQ(cut_utf8_bytes(std::string(38, 'a') + "\u00e9", 40), std::string(38, 'a') + "\u00e9");

    // Amounts are cut to two decimals, not rounded: 3.456 gives 3.45. Shorter ones are padded with
    // zeros.
    for (const auto& [in, out] : std::vector<std::pair<const char*, const char*>>{
             {"12.5", "12.50"}, {"3.456", "3.45"}, {"0", "0.00"}, {"100", "100.00"}, {"0.009", "0.00"}}) {
        EXPECT_EQ(format_pdf_amount(dec(in)), out) << in;
    }
}

// Without a font file the writer does not start, and says which file is missing, rather
// than print names in a font without their letters.
TEST(TransactionPdf, WriterDoesNotStartWithoutItsFonts) {
    namespace pdf = vorandel::api::pdf;
    // Each round breaks one of the two files, so neither can be missing unnoticed.
    for (const auto& fonts : {pdf::FontFiles{"/nonexistent/Regular.ttf", pdf::kBoldFontFile},
                              pdf::FontFiles{pdf::kRegularFontFile, "/nonexistent/Bold.ttf"}}) {
        auto created = pdf::Document::create("Boeking 1", fonts);
        ASSERT_FALSE(created);
        const std::string missing = fonts.regular.starts_with("/nonexistent") ? fonts.regular : fonts.bold;
        EXPECT_NE(created.error().to_string().find(missing), std::string::npos) << created.error().to_string();
    }
    // The default fonts are used here, so this line needs them installed where the test runs.
    EXPECT_TRUE(pdf::Document::create("Boeking 1"));
}

TEST(BookingRequestSupport, QuickbookDateAndAmountSum) {
    EXPECT_TRUE(parse_quickbook_date("2024-02-29"));
    for (const char* refused : {"2023-02-29", "2025-02-30", "15-01-2025", ""}) {
        auto d = parse_quickbook_date(refused);
        ASSERT_FALSE(d) << refused;
        // The message is a translation key, compared exactly; every refused date yields the same
        // one.
        EXPECT_EQ(d.error().get<error_case::Validation>()->message, "error.quickbook.invalid_date");
    }
    // The sum is exact, not rounded to cents.
    EXPECT_EQ(sum_amount_column({"100.00", "21.5", "0.005"}).to_string(), "121.505");
    // Text that is no number is skipped and does not spoil the sum.
    EXPECT_EQ(sum_amount_column({"5", "x", ""}).to_string(), "5");
    EXPECT_TRUE(sum_amount_column({}).is_zero());
}

// The supplementary return worksheet PDF.

#include "vorandel/api/vat/suppletie.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "vorandel/api/pdf/document.hpp"
#include "vorandel/ledger/amounts.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::vat {
namespace {

constexpr float kPageWidthPoints = 595.2756F;   // A4 portrait, 210 mm
constexpr float kPageHeightPoints = 841.8898F;  // 297 mm
// These positions are in millimetres, unlike the page size in points. The cursor starts a page at
// 280 and may sink to 25, which leaves 255 mm for the content.
constexpr float kTop = 280.0F;
constexpr float kBottom = 25.0F;
constexpr float kLeft = 20.0F;
constexpr float kRuleRight = 195.0F;
constexpr float kColumnGap = 2.0F;
// Left edges of the columns: box, its name, declared, correct, difference. Each column
// ends a gap before the next one, the last at the rule's end.
constexpr std::array<float, 5> kColumns = {20.0F, 32.0F, 95.0F, 130.0F, 165.0F};
// Counted in bytes by break_into_lines, not in millimetres; advice_line wraps the result again by
// the width of the font.
constexpr std::size_t kAdviceWidth = 95;

// For the name column this gives 95 - 2 - 32 = 61 mm, and for the last one 195 - 165 = 30 mm. The
// index must be below 5.
float column_width(std::size_t c) {
    return (c + 1 < kColumns.size() ? kColumns[c + 1] - kColumnGap : kRuleRight) - kColumns[c];
}

// The page writer of one document: the cursor height y in millimetres from the bottom.
class SuppletieWriter {
public:
    // Only a reference is kept, so the document must outlive the writer. new_page has to run
    // before anything is drawn, since the constructor adds no page.
    explicit SuppletieWriter(pdf::Document& doc) : doc_(doc) {}

    // The cursor goes back to the top only once the page exists; after a failure it stays where it
    // was.
    Result<void> new_page() {
        if (auto added = doc_.add_page(kPageWidthPoints, kPageHeightPoints); !added) return added;
        y_ = kTop;
        return {};
    }
    // A move that ends below the bottom margin starts a new page at the top, and the rest of the
    // distance is dropped. Exactly 25 mm still counts as on the page.
    Result<void> advance(float mm) {
        y_ -= mm;
        if (y_ < kBottom) return new_page();
        return {};
    }
    // A text wrapped within the margins, line under line, then the advance after it.
    Result<void> place_text(pdf::Font font, float size, std::string_view text, float advance_after) {
        const auto lines = doc_.wrap(font, size, text, kRuleRight - kLeft);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // The first line stands at the cursor itself, so the step down comes only between
            // lines.
            if (i > 0) {
                if (auto s = advance(pdf::line_step(size)); !s) return s;
            }
            doc_.text(font, size, kLeft, y_, lines[i]);
        }
        return advance(advance_after);
    }
    void table_rule() { doc_.line(kLeft, y_, kRuleRight, y_); }
    // A row: box and name wrapped in their columns, the amounts on the first line.
    Result<void> table_row(pdf::Font font, const std::array<std::string, 5>& cells) {
        const std::array<std::vector<std::string>, 2> texts = {doc_.wrap(font, 9, cells[0], column_width(0)),
                                                                doc_.wrap(font, 9, cells[1], column_width(1))};
        // The height the row needs under its first line, set by the longer of the two wrapped
        // cells: a name of three lines gives two line steps.
        const float below = static_cast<float>(std::max(texts[0].size(), texts[1].size()) - 1) * pdf::line_step(9);
        // Room is checked before anything is drawn, so a row is not split over two pages. With the
        // cursor at 30 a row of one line would reach 30 - 6 = 24, below 25, and moves to a new
        // page.
        if (y_ - 6 - below < kBottom) {
            if (auto page = new_page(); !page) return page;
        }
        for (std::size_t c = 0; c < texts.size(); ++c) {
            for (std::size_t k = 0; k < texts[c].size(); ++k) {
                // Wrapped lines are placed downwards from y_ without moving it, because the
                // amounts after this loop still need the height of the first line.
                doc_.text(font, 9, kColumns[c], y_ - static_cast<float>(k) * pdf::line_step(9), texts[c][k]);
            }
        }
        for (std::size_t c = 2; c < cells.size(); ++c) {
            // Amounts are not wrapped: a number broken over two lines would be misread. The font
            // size is asked for the column's width instead.
            doc_.text(font, doc_.fitting_size(font, 9, cells[c], column_width(c)), kColumns[c], y_, cells[c]);
        }
        // Steps past the longest cell and then 5 mm further, so that the next row does not run
        // into a wrapped name.
        return advance(below + 5);
    }
    // The page check comes before each wrapped part, so a long advice can run on to the next page
    // in the middle.
    Result<void> advice_line(std::string_view line) {
        for (const auto& part : doc_.wrap(pdf::Font::Regular, 9, line, kRuleRight - kLeft)) {
            if (y_ - 5 < kBottom) {
                if (auto page = new_page(); !page) return page;
            }
            doc_.text(pdf::Font::Regular, 9, kLeft, y_, part);
            if (auto s = advance(4.5F); !s) return s;
        }
        return {};
    }

private:
    pdf::Document& doc_;
    float y_ = kTop;
};

// An amount checked by check_amounts.
Decimal amount_of(std::string_view text) { return parse_suppletie_amount(text).value_or(Decimal()); }

// An empty text counts as zero and prints as a zero amount.
std::string amount_cell(std::string_view text) { return format_decimal_with_comma(amount_of(text)); }

// Every amount of the body must read: one that does not would show as 0,00 and could turn
// the verdict into "no difference". The first that does not is refused with its field.
Result<void> check_amounts(const SuppletiePdfBody& body) {
    const auto refuse = [](const std::string& field) {
        return fail(CoreError::validation("error.vat.invalid_amount|field=" + field));
    };
    // Rows are checked in order and the totals after them. The index counts from zero: an
    // unreadable correct amount in the second row is reported with field=rows[1].correct.
    for (std::size_t i = 0; i < body.rows.size(); ++i) {
        const auto& row = body.rows[i];
        const std::string at = "rows[" + std::to_string(i) + "].";
        if (!parse_suppletie_amount(row.aangegeven)) return refuse(at + "aangegeven");
        if (!parse_suppletie_amount(row.correct)) return refuse(at + "correct");
        if (!parse_suppletie_amount(row.verschil)) return refuse(at + "verschil");
    }
    if (!parse_suppletie_amount(body.total_aangegeven)) return refuse("total_aangegeven");
    if (!parse_suppletie_amount(body.total_correct)) return refuse("total_correct");
    if (!parse_suppletie_amount(body.total_verschil)) return refuse("total_verschil");
    return {};
}

// Compares with ASCII characters only, so it does not depend on the locale, and the bytes of a
// multi-byte UTF-8 letter do not match.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Only fiscal_year and rows must be present. Totals left out become empty strings, which
// parse_suppletie_amount reads as zero; they are not summed from the rows.
json::Status decode_record(json::Reader& r, SuppletiePdfBody& out) {
    return json::RecordDecoder(r, "SuppletiePdfBody")
        .with_default("company_name", out.company_name, std::string())
        .optional("kvk", out.kvk)
        .optional("btw_nr", out.btw_nr)
        .required("fiscal_year", out.fiscal_year)
        .required("rows", out.rows)
        .with_default("total_aangegeven", out.total_aangegeven, std::string())
        .with_default("total_correct", out.total_correct, std::string())
        .with_default("total_verschil", out.total_verschil, std::string())
        .with_default("generated_on", out.generated_on, std::string())
        .run();
}

// There are three outcomes: blank text is zero, a readable amount is its value, and anything else
// is nullopt, which check_amounts turns into an error.
std::optional<Decimal> parse_suppletie_amount(std::string_view text) {
    std::string normalised(trim_unicode_space(text));
    if (normalised.empty()) return Decimal();
    // Only the comma changes, so "1234,56" is parsed as 1234.56. A grouping point is not removed:
    // "1.234,56" goes to the parser as 1.234.56.
    for (auto& c : normalised) {
        if (c == ',') c = '.';
    }
    auto parsed = Decimal::parse(normalised);
    if (!parsed) return std::nullopt;
    return *parsed;
}

std::string suppletie_verdict(const Decimal& difference) {
    if (difference.is_positive()) {
        return "Nog te betalen aan de Belastingdienst: EUR " + format_decimal_with_comma(difference);
    }
    if (difference.is_negative()) {
        // The sentence already says that the money comes back, so the sign is dropped: a
        // difference of -250 is shown as 250.
        return "Terug te ontvangen van de Belastingdienst: EUR " + format_decimal_with_comma(difference.negated());
    }
    return "Geen verschil: suppletie niet nodig.";
}

// Zero gives no lines, since the verdict has then said that nothing is needed.
std::vector<std::string> suppletie_advice_lines(const Decimal& difference) {
    if (difference.is_zero()) return {};
    // The size counts and not the direction, and the limit itself belongs to the upper case: 1000
    // and -1500 ask for a separate return, while 999.99 may go into the next regular one.
    const bool separate = difference.abs() >= Decimal::from_int(1000);
    const char* advice =
        separate ? "Het verschil is EUR 1.000 of meer. Dien hiervoor een afzonderlijke suppletie-aangifte in bij de "
                   "Belastingdienst."
                 : "Het verschil is kleiner dan EUR 1.000. Je mag dit verwerken in je eerstvolgende reguliere aangifte "
                   "omzetbelasting; een aparte suppletie is niet verplicht.";
    return break_into_lines(advice, kAdviceWidth);
}

// Fills each line with as many words as fit. Runs of blanks, line breaks included, shrink to one
// space, and blanks at both ends disappear. A word longer than width is not cut but gets a line of
// its own. Width counts bytes, so a two-byte letter counts as two.
std::vector<std::string> break_into_lines(std::string_view text, std::size_t width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_blank(text[i])) ++i;
        // Only blanks were left at the end of the text; without this stop an empty word would add
        // a trailing space.
        if (start == i) break;
        const std::string_view word = text.substr(start, i - start);
        // The 1 is the space that joins the word to the line. At width 10, a line of 5 takes a
        // word of 4 (5 + 1 + 4 = 10), while a word of 5 starts a new line.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(std::move(line));
            // A moved-from string has an unspecified value, so it is emptied before it is used
            // again.
            line.clear();
        }
        if (!line.empty()) line += ' ';
        line += word;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

std::string suppletie_file_name(std::int32_t fiscal_year) {
    return "suppletie-ob-" + std::to_string(fiscal_year) + ".pdf";
}

// Checks the amounts before a document is created, then writes the page from top to bottom through
// one writer. Rows and totals are printed as the body gives them and are not recalculated. The
// first step that fails ends the build with its error.
Result<std::string> build_suppletie_pdf(const SuppletiePdfBody& body) {
    if (auto checked = check_amounts(body); !checked) return fail(checked.error());
    auto created = pdf::Document::create("Suppletie omzetbelasting");
    if (!created) return fail(created.error());
    SuppletieWriter w(*created);
    if (auto page = w.new_page(); !page) return fail(page.error());
    constexpr auto regular = pdf::Font::Regular;
    constexpr auto bold = pdf::Font::Bold;

    // Each step places its text (when there is one) and then advances.
    const auto step = [&w](pdf::Font font, float size, std::string_view text, float advance) -> Result<void> {
        return w.place_text(font, size, text, advance);
    };
    if (auto s = step(bold, 16, "Suppletie omzetbelasting", 8); !s) return fail(s.error());
    if (auto s = step(bold, 11, "Boekjaar " + std::to_string(body.fiscal_year), 7); !s) return fail(s.error());
    if (!body.company_name.empty()) {
        if (auto s = step(regular, 10, body.company_name, 5); !s) return fail(s.error());
    }
    // An absent number and an empty one are treated alike: no label is printed and no space is
    // taken.
    if (body.kvk && !body.kvk->empty()) {
        if (auto s = step(regular, 9, "KvK: " + *body.kvk, 4.5F); !s) return fail(s.error());
    }
    if (body.btw_nr && !body.btw_nr->empty()) {
        if (auto s = step(regular, 9, "Btw-nummer: " + *body.btw_nr, 4.5F); !s) return fail(s.error());
    }
    if (!body.generated_on.empty()) {
        if (auto s = step(regular, 8, "Opgesteld op: " + body.generated_on, 4.5F); !s) return fail(s.error());
    }
    if (auto s = w.advance(3); !s) return fail(s.error());
    if (auto s = step(regular, 8.5F, "Werkblad ter onderbouwing van de suppletie-aangifte omzetbelasting.", 7); !s) {
        return fail(s.error());
    }
    // The header goes through table_row as well, so its headings share the left edges of the
    // amounts below them. Box and name have no heading.
    if (auto s = w.table_row(bold, {"", "", "Aangegeven", "Correct", "Verschil"}); !s) return fail(s.error());

    // The rule lies 1 mm under the cursor that the row above left, and the 5 mm after it keep the
    // next row's text clear of the line.
    const auto rule_block = [&w]() -> Result<void> {
        if (auto s = w.advance(1); !s) return s;
        w.table_rule();
        return w.advance(5);
    };
    if (auto s = rule_block(); !s) return fail(s.error());
    // Without rows the two rules and the total still appear.
    for (const auto& row : body.rows) {
        auto s = w.table_row(regular, {row.rubriek, row.label, amount_cell(row.aangegeven), amount_cell(row.correct),
                                       amount_cell(row.verschil)});
        if (!s) return fail(s.error());
    }
    if (auto s = rule_block(); !s) return fail(s.error());
    if (auto s = w.table_row(bold, {"5g", "Totaal", amount_cell(body.total_aangegeven), amount_cell(body.total_correct),
                                    amount_cell(body.total_verschil)});
        !s) {
        return fail(s.error());
    }
    if (auto s = w.advance(4); !s) return fail(s.error());

    // Verdict and advice both rest on the given total_verschil, the same amount as in the total
    // row, so the text can't contradict the table.
    const Decimal difference = amount_of(body.total_verschil);
    if (auto s = step(bold, 10, suppletie_verdict(difference), 7); !s) return fail(s.error());
    for (const auto& line : suppletie_advice_lines(difference)) {
        if (auto s = w.advice_line(line); !s) return fail(s.error());
    }
    return created->finish();
}

}  // namespace vorandel::api::vat

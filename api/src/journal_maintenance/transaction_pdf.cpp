// The booking printout, drawn with the PDF writer on A4 pages; every text wrapped in its column.

#include "vorandel/api/journal_maintenance/transaction_pdf.hpp"

#include "vorandel/api/pdf/document.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vorandel::api::journal_maintenance {
namespace {

constexpr float kNextPageTopRow = 259.0F;   // first row of a continuation page
constexpr float kLowestRow = 30.0F;         // rows stay at or above this height
constexpr float kRowStep = 5.0F;
constexpr float kRuleLeft = 20.0F;
constexpr float kRuleRight = 190.0F;
constexpr float kColumnGap = 2.0F;
// Left edges of the columns #, Rekening, Omschrijving, Debet and Credit; each column ends
// a gap before the next one, the last at the right margin.
constexpr std::array<float, 5> kColumns = {20.0F, 30.0F, 65.0F, 140.0F, 165.0F};

float column_width(std::size_t c) {
    return (c + 1 < kColumns.size() ? kColumns[c + 1] - kColumnGap : kRuleRight) - kColumns[c];
}

void draw_rule(pdf::Document& doc, float y_mm) { doc.line(kRuleLeft, y_mm, kRuleRight, y_mm); }

class Printout {
public:
    Printout(pdf::Document& doc, std::string footer) : doc_(doc), footer_(std::move(footer)) {}

    Result<void> new_page() {
        if (auto added = doc_.add_a4_page(); !added) return added;
        text(footer_, pdf::Font::Regular, 7, kColumns[0], 10);
        return {};
    }
    void text(std::string_view utf8, pdf::Font font, float size, float x, float y) const {
        doc_.text(font, size, x, y, utf8);
    }
    // A text wrapped between x and `right`, its first line at y; answers the height of the
    // lines below the first.
    float wrapped(std::string_view utf8, pdf::Font font, float size, float x, float right, float y) const {
        const auto lines = doc_.wrap(font, size, utf8, right - x);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            text(lines[i], font, size, x, y - static_cast<float>(i) * pdf::line_step(size));
        }
        return static_cast<float>(lines.size() - 1) * pdf::line_step(size);
    }
    // An amount on one line in its column, made smaller when it would not fit.
    void amount(const std::string& text, pdf::Font font, std::size_t column, float y) const {
        doc_.text(font, doc_.fitting_size(font, 9, text, column_width(column)), kColumns[column], y, text);
    }
    [[nodiscard]] std::vector<std::string> cell(std::string_view utf8, std::size_t column) const {
        return doc_.wrap(pdf::Font::Regular, 9, utf8, column_width(column));
    }
    void column_headings(float y) const {
        static constexpr std::array<const char*, 5> kHeadings = {"#", "Rekening", "Omschrijving", "Debet", "Credit"};
        for (std::size_t c = 0; c < kHeadings.size(); ++c) text(kHeadings[c], pdf::Font::Bold, 9, kColumns[c], y);
    }

private:
    pdf::Document& doc_;
    std::string footer_;
};

}  // namespace

std::string pdf_safe_text(std::string_view utf8) { return pdf::pdf_safe_text(utf8); }

std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that does not fit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string format_pdf_amount(const Decimal& amount) {
    auto two = amount.rescale(2, RoundingMode::TowardZero);
    return two ? two->to_string() : amount.to_string();
}

Result<std::string> render_transaction_pdf(const Transaction& transaction, std::int64_t number,
                                           std::string_view company_heading, std::string_view generated_at) {
    auto created = pdf::Document::create("Boeking " + std::to_string(number));
    if (!created) return fail(created.error());
    pdf::Document& doc = *created;
    constexpr auto regular = pdf::Font::Regular;
    constexpr auto bold = pdf::Font::Bold;

    Printout print(doc, "Gegenereerd op " + std::string(generated_at));
    if (auto page = print.new_page(); !page) return fail(page.error());

    // The heading block flows down from the top: a long name or description takes more
    // lines, and what does not fit on the page goes on on the next.
    const std::string heading = "Boeking #" + std::to_string(number);
    float y = 277;
    const auto flow = [&](std::string_view text, pdf::Font font, float size) -> Result<void> {
        for (const auto& line : doc.wrap(font, size, text, kRuleRight - 20)) {
            if (y < kLowestRow) {
                if (auto page = print.new_page(); !page) return page;
                y = 277;
            }
            print.text(line, font, size, 20, y);
            y -= pdf::line_step(size);
        }
        y += pdf::line_step(size);  // back to the last line's baseline
        return {};
    };
    if (auto s = flow(company_heading, bold, 16); !s) return fail(s.error());
    y -= 10;
    draw_rule(doc, y);
    y -= 8;
    if (auto s = flow(heading, bold, 14); !s) return fail(s.error());
    y -= 8;
    if (y < kLowestRow) {
        if (auto page = print.new_page(); !page) return fail(page.error());
        y = 277;
    }
    const float date_lines = print.wrapped("Datum: " + format_date(transaction.date), regular, 10, 20, 98, y);
    y -= std::max(date_lines, print.wrapped("Dagboek: " + transaction.journal_id, regular, 10, 100, kRuleRight, y));
    y -= 5;
    if (auto s = flow("Periode: " + std::to_string(transaction.period_number) +
                          " / Boekjaar: " + std::to_string(transaction.fiscal_year),
                      regular, 10);
        !s) {
        return fail(s.error());
    }
    y -= 5;
    if (auto s = flow("Omschrijving: " + transaction.description, regular, 10); !s) return fail(s.error());
    y -= 10;

    // A new page for the rest of the table repeats the heading and the column headings.
    const auto continue_on_new_page = [&]() -> Result<void> {
        if (auto page = print.new_page(); !page) return page;
        print.text(heading + " (vervolg)", bold, 14, 20, 277);
        print.column_headings(267);
        draw_rule(doc, 264);
        y = kNextPageTopRow;
        return {};
    };
    if (y - 8 < kLowestRow) {
        if (auto page = continue_on_new_page(); !page) return fail(page.error());
    } else {
        print.column_headings(y);
        draw_rule(doc, y - 3);
        y -= 8;
    }

    Decimal total_debit;
    Decimal total_credit;
    for (std::size_t i = 0; i < transaction.lines.size(); ++i) {
        const auto& line = transaction.lines[i];
        const std::array<std::vector<std::string>, 3> cells = {
            print.cell(std::to_string(line.line_nr), 0), print.cell(line.account_id, 1),
            print.cell(cut_utf8_bytes(line.description, kLineDescriptionBytes), 2)};
        std::size_t height = 1;
        for (const auto& c : cells) height = std::max(height, c.size());
        const float below = static_cast<float>(height - 1) * pdf::line_step(9);
        if (y - below < kLowestRow) {
            // The table goes on on a new page, so every line is printed and totalled.
            if (auto page = continue_on_new_page(); !page) return fail(page.error());
        }
        const bool is_debit = line.debit_credit == DebitCredit::Debit;
        auto& total = is_debit ? total_debit : total_credit;
        auto sum = total.add(line.amount);
        if (!sum) return fail(CoreError::internal("PDF: the line total does not fit: " + sum.error().message));
        total = *sum;

        for (std::size_t c = 0; c < cells.size(); ++c) {
            for (std::size_t k = 0; k < cells[c].size(); ++k) {
                print.text(cells[c][k], regular, 9, kColumns[c], y - static_cast<float>(k) * pdf::line_step(9));
            }
        }
        if (!line.amount.is_zero()) print.amount(format_pdf_amount(line.amount), regular, is_debit ? 3 : 4, y);
        y -= below + kRowStep;
    }
    y -= 2;
    draw_rule(doc, y);
    y -= 5;
    print.text("Totaal", bold, 9, kColumns[2], y);
    print.amount(format_pdf_amount(total_debit), bold, 3, y);
    print.amount(format_pdf_amount(total_credit), bold, 4, y);

    return doc.finish();
}

}  // namespace vorandel::api::journal_maintenance

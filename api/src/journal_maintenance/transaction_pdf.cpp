// The booking printout, drawn with the PDF writer on A4 pages in the standard fonts.

#include "vorandel/api/journal_maintenance/transaction_pdf.hpp"

#include "vorandel/api/pdf/document.hpp"

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vorandel::api::journal_maintenance {
namespace {

constexpr float kPageTopRow = 223.0F;       // first row of the first page
constexpr float kNextPageTopRow = 259.0F;   // first row of a continuation page
constexpr float kLowestRow = 30.0F;         // rows stay at or above this height
constexpr float kRowStep = 5.0F;
constexpr float kRuleLeft = 20.0F;
constexpr float kRuleRight = 190.0F;
constexpr std::array<float, 5> kColumns = {20.0F, 30.0F, 65.0F, 140.0F, 165.0F};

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

    const std::string heading = "Boeking #" + std::to_string(number);
    print.text(company_heading, bold, 16, 20, 277);
    draw_rule(doc, 267);
    print.text(heading, bold, 14, 20, 259);
    print.text("Datum: " + format_date(transaction.date), regular, 10, 20, 251);
    print.text("Dagboek: " + transaction.journal_id, regular, 10, 100, 251);
    print.text("Periode: " + std::to_string(transaction.period_number) +
                   " / Boekjaar: " + std::to_string(transaction.fiscal_year),
               regular, 10, 20, 246);
    print.text("Omschrijving: " + transaction.description, regular, 10, 20, 241);
    print.column_headings(231);
    draw_rule(doc, 228);

    Decimal total_debit;
    Decimal total_credit;
    float y = kPageTopRow;
    for (std::size_t i = 0; i < transaction.lines.size(); ++i) {
        if (y < kLowestRow) {
            // The table goes on on a new page, so every line is printed and totalled.
            if (auto page = print.new_page(); !page) return fail(page.error());
            print.text(heading + " (vervolg)", bold, 14, 20, 277);
            print.column_headings(267);
            draw_rule(doc, 264);
            y = kNextPageTopRow;
        }
        const auto& line = transaction.lines[i];
        const bool is_debit = line.debit_credit == DebitCredit::Debit;
        auto& total = is_debit ? total_debit : total_credit;
        auto sum = total.add(line.amount);
        if (!sum) return fail(CoreError::internal("PDF: the line total does not fit: " + sum.error().message));
        total = *sum;

        print.text(std::to_string(line.line_nr), regular, 9, kColumns[0], y);
        print.text(line.account_id, regular, 9, kColumns[1], y);
        print.text(cut_utf8_bytes(line.description, kLineDescriptionBytes), regular, 9, kColumns[2], y);
        if (!line.amount.is_zero()) {
            print.text(format_pdf_amount(line.amount), regular, 9, is_debit ? kColumns[3] : kColumns[4], y);
        }
        y -= kRowStep;
    }
    y -= 2;
    draw_rule(doc, y);
    y -= 5;
    print.text("Totaal", bold, 9, kColumns[2], y);
    print.text(format_pdf_amount(total_debit), bold, 9, kColumns[3], y);
    print.text(format_pdf_amount(total_credit), bold, 9, kColumns[4], y);

    return doc.finish();
}

}  // namespace vorandel::api::journal_maintenance

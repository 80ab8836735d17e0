// The booking printout, drawn with the PDF writer on A4 pages in the standard fonts.

#include "vorandel/api/journal_maintenance/transaction_pdf.hpp"

#include <hpdf.h>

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

// Unicode code points of the WinAnsi bytes 0x80..0x9F (0 where the code page has none).
constexpr std::array<char32_t, 32> kWinAnsiHigh = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178,
};

// The next code point of a UTF-8 text; nullopt (and one byte consumed) for an invalid sequence.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    if (i + len > s.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return std::nullopt;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += len;
    return cp;
}

std::optional<char> win_ansi_byte(char32_t cp) {
    if ((cp >= 0x20 && cp < 0x7F) || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<char>(cp);
    for (std::size_t k = 0; k < kWinAnsiHigh.size(); ++k) {
        if (kWinAnsiHigh[k] != 0 && kWinAnsiHigh[k] == cp) return static_cast<char>(0x80 + k);
    }
    return std::nullopt;
}

struct HaruError {
    HPDF_STATUS error = HPDF_OK;
    HPDF_STATUS detail = 0;
};

void on_haru_error(HPDF_STATUS error_no, HPDF_STATUS detail_no, void* user_data) {
    auto* e = static_cast<HaruError*>(user_data);
    if (e->error == HPDF_OK) {
        e->error = error_no;
        e->detail = detail_no;
    }
}

struct DocFree {
    void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};
using DocHandle = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, DocFree>;

// Writes one piece of text: begin a text section, set the cursor (millimetres turned
// into points), select the font and size, show the text, end the section.
void place_pdf_text(HPDF_Page page, const std::string& text, HPDF_Font font, float size, float x_mm, float y_mm) {
    HPDF_Page_BeginText(page);
    HPDF_Page_MoveTextPos(page, x_mm * kPointsPerMm, y_mm * kPointsPerMm);
    HPDF_Page_SetFontAndSize(page, font, size);
    HPDF_Page_ShowText(page, text.c_str());
    HPDF_Page_EndText(page);
}

void draw_rule(HPDF_Page page, float y_mm) {
    HPDF_Page_MoveTo(page, kRuleLeft * kPointsPerMm, y_mm * kPointsPerMm);
    HPDF_Page_LineTo(page, kRuleRight * kPointsPerMm, y_mm * kPointsPerMm);
    HPDF_Page_Stroke(page);
}

class Printout {
public:
    Printout(HPDF_Doc doc, HPDF_Font regular, HPDF_Font bold, std::string footer)
        : doc_(doc), regular_(regular), bold_(bold), footer_(std::move(footer)) {}

    HPDF_Page new_page() {
        HPDF_Page page = HPDF_AddPage(doc_);
        if (page == nullptr) return nullptr;
        HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
        text(page, footer_, regular_, 7, kColumns[0], 10);
        return page;
    }
    void text(HPDF_Page page, std::string_view utf8, HPDF_Font font, float size, float x, float y) const {
        place_pdf_text(page, pdf_safe_text(utf8), font, size, x, y);
    }
    void column_headings(HPDF_Page page, float y) const {
        static constexpr std::array<const char*, 5> kHeadings = {"#", "Rekening", "Omschrijving", "Debet", "Credit"};
        for (std::size_t c = 0; c < kHeadings.size(); ++c) text(page, kHeadings[c], bold_, 9, kColumns[c], y);
    }
    [[nodiscard]] HPDF_Font regular() const { return regular_; }
    [[nodiscard]] HPDF_Font bold() const { return bold_; }

private:
    HPDF_Doc doc_;
    HPDF_Font regular_;
    HPDF_Font bold_;
    std::string footer_;
};

}  // namespace

std::string pdf_safe_text(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto cp = next_code_point(utf8, i);
        if (!cp) {
            out.push_back('?');
            continue;
        }
        if (*cp == '\t' || *cp == '\n' || *cp == '\r') {
            out.push_back(' ');
            continue;
        }
        if (*cp < 0x20 || (*cp >= 0x7F && *cp < 0xA0)) continue;  // control characters
        out.push_back(win_ansi_byte(*cp).value_or('?'));
    }
    return out;
}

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
    HaruError error;
    DocHandle doc(HPDF_New(on_haru_error, &error));
    if (!doc) return fail(CoreError::internal("PDF: cannot create the document"));
    const std::string title = "Boeking " + std::to_string(number);
    HPDF_SetInfoAttr(doc.get(), HPDF_INFO_TITLE, title.c_str());
    HPDF_Font regular = HPDF_GetFont(doc.get(), "Helvetica", "WinAnsiEncoding");
    HPDF_Font bold = HPDF_GetFont(doc.get(), "Helvetica-Bold", "WinAnsiEncoding");
    if (regular == nullptr || bold == nullptr) return fail(CoreError::internal("PDF: standard fonts unavailable"));

    Printout print(doc.get(), regular, bold, "Gegenereerd op " + std::string(generated_at));
    HPDF_Page page = print.new_page();
    if (page == nullptr) return fail(CoreError::internal("PDF: cannot add a page"));

    const std::string heading = "Boeking #" + std::to_string(number);
    print.text(page, company_heading, bold, 16, 20, 277);
    draw_rule(page, 267);
    print.text(page, heading, bold, 14, 20, 259);
    print.text(page, "Datum: " + format_date(transaction.date), regular, 10, 20, 251);
    print.text(page, "Dagboek: " + transaction.journal_id, regular, 10, 100, 251);
    print.text(page,
               "Periode: " + std::to_string(transaction.period_number) +
                   " / Boekjaar: " + std::to_string(transaction.fiscal_year),
               regular, 10, 20, 246);
    print.text(page, "Omschrijving: " + transaction.description, regular, 10, 20, 241);
    print.column_headings(page, 231);
    draw_rule(page, 228);

    Decimal total_debit;
    Decimal total_credit;
    float y = kPageTopRow;
    for (std::size_t i = 0; i < transaction.lines.size(); ++i) {
        if (y < kLowestRow) {
            // The table goes on on a new page, so every line is printed and totalled.
            page = print.new_page();
            if (page == nullptr) return fail(CoreError::internal("PDF: cannot add a page"));
            print.text(page, heading + " (vervolg)", bold, 14, 20, 277);
            print.column_headings(page, 267);
            draw_rule(page, 264);
            y = kNextPageTopRow;
        }
        const auto& line = transaction.lines[i];
        const bool is_debit = line.debit_credit == DebitCredit::Debit;
        auto& total = is_debit ? total_debit : total_credit;
        auto sum = total.add(line.amount);
        if (!sum) return fail(CoreError::internal("PDF: the line total does not fit: " + sum.error().message));
        total = *sum;

        print.text(page, std::to_string(line.line_nr), regular, 9, kColumns[0], y);
        print.text(page, line.account_id, regular, 9, kColumns[1], y);
        print.text(page, cut_utf8_bytes(line.description, kLineDescriptionBytes), regular, 9, kColumns[2], y);
        if (!line.amount.is_zero()) {
            print.text(page, format_pdf_amount(line.amount), regular, 9, is_debit ? kColumns[3] : kColumns[4], y);
        }
        y -= kRowStep;
    }
    y -= 2;
    draw_rule(page, y);
    y -= 5;
    print.text(page, "Totaal", bold, 9, kColumns[2], y);
    print.text(page, format_pdf_amount(total_debit), bold, 9, kColumns[3], y);
    print.text(page, format_pdf_amount(total_credit), bold, 9, kColumns[4], y);

    if (HPDF_SaveToStream(doc.get()) != HPDF_OK || error.error != HPDF_OK) {
        return fail(CoreError::internal("PDF: writing failed with code " + std::to_string(error.error) + "/" +
                                        std::to_string(error.detail)));
    }
    std::string out;
    out.reserve(HPDF_GetStreamSize(doc.get()));
    std::array<HPDF_BYTE, 8192> buffer{};
    while (true) {
        HPDF_UINT32 size = buffer.size();
        const HPDF_STATUS status = HPDF_ReadFromStream(doc.get(), buffer.data(), &size);
        out.append(reinterpret_cast<const char*>(buffer.data()), size);
        if (status == HPDF_STREAM_EOF) break;
        if (status != HPDF_OK) return fail(CoreError::internal("PDF: reading the saved document failed"));
        if (size == 0) break;
    }
    return out;
}

}  // namespace vorandel::api::journal_maintenance

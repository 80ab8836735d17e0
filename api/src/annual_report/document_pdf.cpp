// The annual report printed as an A4 PDF: title page, balance sheet, profit and loss
// account, notes, fixed-asset schedule, capital movements and other information.

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/annual_report/document.hpp"
#include "vorandel/api/pdf/document.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::annual_report {
namespace {

using OrderedJson = nlohmann::ordered_json;
using pdf::Font;

constexpr float kTop = 280.0F;
constexpr float kBottom = 25.0F;
constexpr float kLeft = 20.0F;
constexpr float kRight = 190.0F;
// The two columns of amounts, right-aligned at their right edges; labels wrap left of them.
constexpr float kAmountWidth = 33.0F;
constexpr float kYearRight = 155.0F;
constexpr float kPreviousRight = kRight;
constexpr float kLabelRight = kYearRight - kAmountWidth - 4.0F;
constexpr float kAccountIndent = 4.0F;
const OrderedJson& at(const OrderedJson& object, const char* key) {
    static const OrderedJson kNull;
    if (!object.is_object()) return kNull;
    auto it = object.find(key);
    return it == object.end() ? kNull : *it;
}
std::string text_of(const OrderedJson& value) { return value.is_string() ? value.get<std::string>() : std::string(); }
bool flag_of(const OrderedJson& value) { return value.is_boolean() && value.get<bool>(); }
const OrderedJson& list_of(const OrderedJson& value) {
    static const OrderedJson kEmpty = OrderedJson::array();
    return value.is_array() ? value : kEmpty;
}
std::string amount_of(const OrderedJson& value) { return format_report_amount(text_of(value)); }
bool blank(std::string_view text) { return trim_unicode_space(text).empty(); }

// The layout state of one rendering: the writer, the cursor and the page number. Every
// text is measured in its font and wrapped within its column; inside a table of figures a
// new page starts with the table's column header, so every page says which year a column is.
class Layout {
public:
    Layout(pdf::Document& doc, const std::string& header) : doc_(doc) {
        // A header of more than one line pushes its rule and the body down; one that would
        // need more than four lines is set smaller, so the page keeps room for the body.
        header_lines_ = doc.wrap(Font::Regular, header_size_, header, kRight - kLeft);
        while (header_lines_.size() > 4 && header_size_ > 3.0F) {
            header_size_ -= 0.5F;
            header_lines_ = doc.wrap(Font::Regular, header_size_, header, kRight - kLeft);
        }
        const float rule = 285.0F - static_cast<float>(header_lines_.size() - 1) * pdf::line_step(header_size_);
        top_ = std::min(kTop, rule - 5.0F);
    }

    Result<void> first_page() {
        if (auto r = doc_.add_a4_page(); !r) return r;
        draw_page_frame();
        return {};
    }
    float y = kTop;

    void write_text(std::string_view text, bool bold, float size, float x, float at_y) {
        doc_.text(bold ? Font::Bold : Font::Regular, size, x, at_y, text);
    }
    // A text wrapped between x and the right margin; the cursor ends on its last line.
    void write_wrapped(std::string_view text, bool bold, float size, float x = kLeft, float right = kRight) {
        const Font font = bold ? Font::Bold : Font::Regular;
        const auto lines = doc_.wrap(font, size, text, right - x);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) next_line(size);
            doc_.text(font, size, x, y, lines[i]);
        }
    }
    void draw_rule(float at_y) { doc_.line(kLeft, at_y, kRight, at_y); }
    void start_new_page() {
        // A page that cannot be added leaves the drawing on the page before; the layout
        // itself has no failure.
        (void)doc_.add_a4_page();
        ++page_number_;
        draw_page_frame();
        if (table_year_) write_column_header(*table_year_);
    }
    // A new page for a new part of the report: no table goes on over it.
    void start_part_page() {
        end_table();
        start_new_page();
    }
    void down(float mm) {
        y -= mm;
        if (y < kBottom) start_new_page();
    }
    void room_for(float mm) {
        // Never more than a page holds, or a too long element would open page after page.
        if (y - std::min(mm, top_ - kBottom - 20.0F) < kBottom) start_new_page();
    }

    void write_section_heading(std::string_view heading) {
        const auto lines = doc_.wrap(Font::Bold, 13, heading, kRight - kLeft);
        room_for(12 + static_cast<float>(lines.size() - 1) * pdf::line_step(13));
        down(4);
        write_wrapped(heading, true, 13);
        down(1.5F);
        draw_rule(y);
        down(6);
    }
    // One row: the label wrapped in its column, the amounts on its first line.
    void write_amount_row(std::string_view label, std::string_view current, std::string_view previous, float indent,
                          bool bold) {
        const Font font = bold ? Font::Bold : Font::Regular;
        const auto lines = doc_.wrap(font, 9, label, kLabelRight - kLeft - indent);
        room_for(6 + static_cast<float>(lines.size() - 1) * pdf::line_step(9));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) next_line(9);
            doc_.text(font, 9, kLeft + indent, y, lines[i]);
            if (i == 0) {
                write_amount(current, font, kYearRight);
                write_amount(previous, font, kPreviousRight);
            }
        }
        down(5);
    }
    // The years over the two columns of amounts, with a caption in the label column when
    // given; repeated at the top of every page the table goes on on, until end_table.
    void write_column_header(std::int32_t fiscal_year, std::string_view caption = {}) {
        table_year_.reset();  // a header at the foot of a page is not repeated on the next
        const auto lines = doc_.wrap(Font::Bold, 10, caption, kLabelRight - kLeft);
        room_for(15 + static_cast<float>(lines.size() - 1) * pdf::line_step(10));
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i > 0) next_line(10);
            doc_.text(Font::Bold, 10, kLeft, y, lines[i]);
            if (i == 0) {
                doc_.text_right(Font::Bold, 9, kYearRight, y, std::to_string(fiscal_year));
                doc_.text_right(Font::Bold, 9, kPreviousRight, y,
                                std::to_string(static_cast<std::int64_t>(fiscal_year) - 1));
            }
        }
        down(5);
        draw_rule(y);
        down(4);
        table_year_ = fiscal_year;
    }
    void end_table() { table_year_.reset(); }
    void write_group_list(const OrderedJson& group, std::string_view total_label) {
        for (const auto& section : list_of(at(group, "sections"))) {
            const bool calculated = flag_of(at(section, "calculated"));
            // A calculated section that repeats a result line is printed once, on that line.
            if (calculated && at(section, "same_as").is_string()) continue;
            // One without a formula has no figure: its label stands alone.
            const bool figures = !calculated || at(section, "current_total").is_string();
            write_amount_row(text_of(at(section, "label")), figures ? amount_of(at(section, "current_total")) : "",
                             figures ? amount_of(at(section, "previous_total")) : "", 0, calculated);
        }
        down(1);
        draw_rule(y);
        down(4);
        write_amount_row(total_label, amount_of(at(group, "total_current")), amount_of(at(group, "total_previous")), 0,
                         true);
        down(2);
    }
    // The account lines of the detailed sections, each section a table under its label
    // and the years.
    void write_group_details(const OrderedJson& group, std::int32_t fiscal_year) {
        for (const auto& section : list_of(at(group, "sections"))) {
            const auto& accounts = list_of(at(section, "accounts"));
            if (!flag_of(at(section, "show_detail")) || flag_of(at(section, "calculated")) || accounts.empty()) continue;
            const std::string label = text_of(at(section, "label"));
            room_for(20);
            down(2);
            write_column_header(fiscal_year, label);
            for (const auto& line : accounts) write_account_line(line);
            down(1);
            draw_rule(y);
            down(4);
            write_amount_row("Totaal " + label, amount_of(at(section, "current_total")),
                             amount_of(at(section, "previous_total")), 0, true);
            end_table();
            down(3);
        }
    }
    // One account: number and description indented, its amounts in the year columns.
    void write_account_line(const OrderedJson& line) {
        write_amount_row(text_of(at(line, "account_id")) + "  " + text_of(at(line, "description")),
                         amount_of(at(line, "current")), amount_of(at(line, "previous")), kAccountIndent, false);
    }
    void write_single_amount_row(std::string_view label, const OrderedJson& value, bool bold) {
        write_amount_row(label, amount_of(value), "", 0, bold);
    }
    // Free text: a line feed starts a new line, a blank line leaves a gap, and every line
    // is wrapped within the margins.
    void write_paragraph(std::string_view text) {
        std::size_t start = 0;
        while (true) {
            const std::size_t end = text.find('\n', start);
            const std::string_view piece = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
            if (blank(piece)) {
                down(3);
            } else {
                for (const auto& line : doc_.wrap(Font::Regular, 9, piece, kRight - kLeft)) write_line(line);
            }
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }
    void write_text_block(std::string_view title, std::string_view text) {
        room_for(15);
        down(3);
        write_wrapped(title, true, 11);
        down(6);
        if (!blank(text)) {
            write_paragraph(text);
        } else {
            write_text("\u2014", false, 9, kLeft, y);
            down(5);
        }
        down(3);
    }

private:
    void draw_page_frame() {
        for (std::size_t i = 0; i < header_lines_.size(); ++i) {
            doc_.text(Font::Regular, header_size_, kLeft, 287.0F - static_cast<float>(i) * pdf::line_step(header_size_),
                      header_lines_[i]);
        }
        draw_rule(top_ + 5.0F);
        write_text("Pagina " + std::to_string(page_number_), false, 8, 175, 15);
        y = top_;
    }
    // The next line of a wrapped text; one that would fall below the margin goes on the next page.
    void next_line(float size) {
        if (y - pdf::line_step(size) < kBottom) {
            start_new_page();
        } else {
            y -= pdf::line_step(size);
        }
    }
    // An amount right-aligned at the column's edge, made smaller when it would not fit.
    void write_amount(std::string_view amount, Font font, float right) {
        if (amount.empty()) return;
        doc_.text_right(font, doc_.fitting_size(font, 9, amount, kAmountWidth), right, y, amount);
    }
    void write_line(const std::string& line) {
        room_for(5);
        write_text(line, false, 9, kLeft, y);
        down(4.5F);
    }

    pdf::Document& doc_;
    float header_size_ = 8.0F;
    std::vector<std::string> header_lines_;
    float top_ = kTop;
    std::optional<std::int32_t> table_year_;
    std::uint32_t page_number_ = 1;
};

std::string local_date_dd_mm_yyyy() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char out[16];
    std::strftime(out, sizeof out, "%d-%m-%Y", &local);
    return out;
}

// The accounts the figures leave out, on the title page before any figure: a report
// with such a note is a draft, and the reader sees that before the balance sheet. A
// report without them prints nothing here.
void write_unmapped_accounts_note(Layout& l, const OrderedJson& d, std::int32_t fiscal_year) {
    const auto& balance = list_of(at(at(at(d, "balance"), "check"), "unmapped_accounts"));
    const auto& profit_loss = list_of(at(at(d, "profit_loss"), "unmapped_accounts"));
    if (balance.empty() && profit_loss.empty()) return;
    l.down(15);
    l.write_section_heading("Niet ingedeelde rekeningen");
    l.write_paragraph("Deze rekeningen hebben een saldo maar staan in geen rubriek van de jaarrekening; hun "
                      "bedragen ontbreken in de cijfers die volgen. Deel ze in voordat de jaarrekening wordt "
                      "vastgesteld. Een debetsaldo staat zonder haakjes, een creditsaldo tussen haakjes.");
    l.down(3);
    l.write_column_header(fiscal_year);
    for (const auto& [title, lines] : {std::pair<const char*, const OrderedJson*>{"Balans", &balance},
                                       {"Winst- en verliesrekening", &profit_loss}}) {
        if (lines->empty()) continue;
        l.room_for(10);
        l.write_text(title, true, 10, kLeft, l.y);
        l.down(5);
        for (const auto& line : *lines) l.write_account_line(line);
        l.down(2);
    }
    l.end_table();
}

}  // namespace

std::string format_report_amount(const Decimal& value) {
    if (value.is_zero()) return "-";
    auto cut = value.abs().rescale(2, RoundingMode::TowardZero);
    const std::string plain = cut ? cut->to_string() : value.abs().to_string();
    const auto point = plain.find('.');
    const std::string whole = plain.substr(0, point);
    const std::string decimals = point == std::string::npos ? "00" : plain.substr(point + 1);
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += '.';
        grouped += whole[i];
    }
    const std::string out = grouped + "," + decimals;
    return value.is_negative() ? "(" + out + ")" : out;
}

std::string format_report_amount(std::string_view text) {
    auto value = Decimal::parse(text);
    return format_report_amount(value ? *value : Decimal{});
}

std::string annual_report_pdf_file_name(std::int32_t fiscal_year, std::string_view company_id) {
    std::string safe;
    for (const char c : company_id) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        safe += keep ? c : '_';
    }
    return "jaarrekening-" + std::to_string(fiscal_year) + "-" + safe + ".pdf";
}

Result<AnnualReportPdf> render_annual_report_pdf(storage::Pool& pool, const std::string& company_id,
                                                 std::int32_t fiscal_year, bool post_result_destination,
                                                 bool exclude_result_accounts) {
    auto data = build_annual_report_data(pool, company_id, fiscal_year, post_result_destination,
                                         exclude_result_accounts);
    if (!data) return fail(data.error());
    const OrderedJson& d = *data;
    const std::string year = std::to_string(fiscal_year);
    const std::string name = at(d, "company_name").is_string() ? text_of(at(d, "company_name")) : company_id;
    const std::string city = text_of(at(d, "company_city"));
    const std::string legal_form = text_of(at(d, "legal_form"));
    const std::string header = city.empty() ? name + " \u2014 Jaarrekening " + year
                                            : name + " \u2014 " + city + " \u2014 Jaarrekening " + year;
    auto doc = pdf::Document::create("Jaarrekening " + year + " \u2014 " + name);
    if (!doc) return fail(doc.error());
    Layout l(*doc, header);
    if (auto r = l.first_page(); !r) return fail(r.error());

    // Title page.
    l.down(40);
    l.write_wrapped(name, true, 22);
    l.down(10);
    if (!city.empty()) {
        l.write_wrapped(city, false, 14);
        l.down(8);
    }
    if (!legal_form.empty()) {
        l.write_wrapped(legal_form, false, 12);
        l.down(20);
    } else {
        l.down(12);
    }
    l.write_text("Jaarrekening " + year, true, 18, kLeft, l.y);
    l.down(12);
    l.write_text("Gegenereerd op " + local_date_dd_mm_yyyy(), false, 10, kLeft, l.y);
    write_unmapped_accounts_note(l, d, fiscal_year);
    l.start_part_page();

    // Balance sheet.
    const auto& balance = at(d, "balance");
    l.write_section_heading("Balans per 31 december " + year);
    l.write_text("Activa", true, 11, kLeft, l.y);
    l.down(6);
    l.write_column_header(fiscal_year);
    l.write_group_list(at(balance, "assets"), "Totaal activa");
    l.end_table();
    l.down(4);
    l.room_for(20);
    l.write_text("Passiva", true, 11, kLeft, l.y);
    l.down(6);
    l.write_column_header(fiscal_year);
    l.write_group_list(at(balance, "liabilities"), "Totaal passiva");
    l.start_part_page();

    // Profit and loss account.
    const auto& pl = at(d, "profit_loss");
    auto result_row = [&](std::string_view label, const char* key) {
        const auto& r = at(pl, key);
        l.write_amount_row(label, amount_of(at(r, "current")), amount_of(at(r, "previous")), 0, true);
    };
    l.write_section_heading("Winst- en verliesrekening over " + year);
    l.write_column_header(fiscal_year);
    l.write_group_list(at(pl, "revenue"), "Som der bedrijfsopbrengsten");
    l.write_group_list(at(pl, "cost_of_sales"), "Inkoopwaarde van de omzet");
    result_row("Bruto-marge", "gross_margin");
    l.down(3);
    l.write_group_list(at(pl, "expenses"), "Som van de bedrijfskosten");
    result_row("Bedrijfsresultaat", "operating_result");
    l.down(3);
    l.write_group_list(at(pl, "financial"), "Som van de financiele baten en lasten");
    result_row("Resultaat voor belastingen", "result_before_tax");
    l.start_part_page();

    // General notes.
    const auto& texts = at(d, "texts");
    l.write_section_heading("Algemene toelichting");
    l.write_text_block("Aard van de bedrijfsactiviteiten", text_of(at(texts, "business_activity")));
    l.write_text_block("Grondslagen van waardering", text_of(at(texts, "valuation_principles")));
    l.write_text_block("Grondslagen van resultaatbepaling", text_of(at(texts, "result_principles")));
    l.start_part_page();

    // Notes to the balance sheet.
    l.write_section_heading("Toelichting op de balans per 31 december " + year);
    l.write_group_details(at(balance, "assets"), fiscal_year);
    l.write_group_details(at(balance, "liabilities"), fiscal_year);

    // Fixed-asset schedule.
    const auto& categories = list_of(at(at(d, "fixed_assets"), "categories"));
    if (!categories.empty()) {
        l.start_part_page();
        l.write_section_heading("Mutatie-overzicht materiele vaste activa");
        for (const auto& c : categories) {
            l.room_for(60);
            l.down(3);
            l.write_wrapped(text_of(at(c, "name")), true, 11);
            l.down(6);
            l.write_single_amount_row("Aanschafwaarde per 1 januari", at(c, "opening_cost"), false);
            l.write_single_amount_row("Afschrijvingen per 1 januari", at(c, "opening_depreciation"), false);
            l.write_single_amount_row("Boekwaarde per 1 januari", at(c, "opening_book_value"), true);
            l.down(2);
            l.write_single_amount_row("(Des)investeringen/correcties", at(c, "additions"), false);
            l.write_single_amount_row("Afschrijvingen", at(c, "depreciation_this_year"), false);
            l.down(2);
            l.write_single_amount_row("Aanschafwaarde per 31 december", at(c, "closing_cost"), false);
            l.write_single_amount_row("Afschrijvingen per 31 december", at(c, "closing_depreciation"), false);
            l.write_single_amount_row("Boekwaarde per 31 december", at(c, "closing_book_value"), true);
            const auto& pct = at(c, "depreciation_pct");
            l.write_amount_row("Afschrijvingspercentage", (pct.is_string() ? pct.get<std::string>() : "0") + "%", "",
                               0, false);
            l.down(4);
        }
    }

    // Capital movements per stakeholder.
    const auto& stakeholders = list_of(at(d, "stakeholders"));
    if (!stakeholders.empty()) {
        l.start_part_page();
        l.write_section_heading("Kapitaal-mutaties per belanghebbende");
        for (const auto& s : stakeholders) {
            const auto& m = at(s, "capital_mutation");
            l.room_for(45);
            l.down(3);
            l.write_wrapped(text_of(at(s, "name")), true, 11);
            l.down(6);
            l.write_single_amount_row("Stand per 1 januari", at(m, "opening_balance"), false);
            l.write_single_amount_row("Af: opnamen", at(m, "withdrawals"), false);
            l.write_single_amount_row("Bij: stortingen", at(m, "deposits"), false);
            l.write_single_amount_row("Bij: rentevergoeding over boekjaar", at(m, "interest"), false);
            l.write_single_amount_row("Aandeel in resultaat over boekjaar", at(m, "share_of_result"), false);
            l.write_single_amount_row("Stand per 31 december", at(m, "closing_balance"), true);
            l.down(4);
        }
    }

    // Off-balance obligations.
    const std::string obligations = text_of(at(texts, "off_balance_obligations"));
    if (!blank(obligations)) {
        l.start_part_page();
        l.write_section_heading("Niet in de balans opgenomen verplichtingen");
        l.write_paragraph(obligations);
    }

    // Notes to the profit and loss account.
    l.start_part_page();
    l.write_section_heading("Toelichting op de winst- en verliesrekening over " + year);
    for (const char* key : {"revenue", "cost_of_sales", "expenses", "financial"}) l.write_group_details(at(pl, key), fiscal_year);

    // Other information.
    const std::string profit = text_of(at(texts, "profit_destination"));
    const std::string continuity = text_of(at(texts, "continuity_statement"));
    const std::string size = at(d, "company_size").is_string() ? text_of(at(d, "company_size")) : "klein";
    const bool print_continuity = (size == "groot" || size == "middelgroot") && !blank(continuity);
    const bool print_profit = !blank(profit);
    if (print_profit || print_continuity) {
        l.start_part_page();
        l.write_section_heading("Overige gegevens");
        if (print_profit) {
            l.write_text("Bestemming van het resultaat", true, 11, kLeft, l.y);
            l.down(6);
            l.write_paragraph(profit);
        }
        if (print_continuity) {
            if (print_profit) l.down(8);
            l.write_text("Continu\u00efteitsverklaring", true, 11, kLeft, l.y);
            l.down(6);
            l.write_paragraph(continuity);
        }
    }

    auto bytes = doc->finish();
    if (!bytes) return fail(bytes.error());
    return AnnualReportPdf{annual_report_pdf_file_name(fiscal_year, company_id), std::move(*bytes)};
}

}  // namespace vorandel::api::annual_report

/*
 * Finds dates, amounts and percentages in the text of a receipt, rebuilds table rows from the
 * boxes of OCR lines, and tests whether the VAT figures agree with the total. The finders scan
 * from left to right and skip what they can't read. Rows hold indexes into the line vector, so
 * extract_vat_table must get the same vector that group_lines_into_rows was given. Its VAT lines
 * suit check_receipt_vat_per_rate, which needs two or more, while check_receipt_vat covers a
 * single rate. No state is kept between calls.
 */
#include <algorithm>
#include <array>
#include <cstdint>

#include "ocr/text_classes.hpp"
#include "vorandel/api/ocr/receipt.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::ocr {
namespace {

// Compared with text already lowered, so entries must be lower case.
constexpr std::array<std::string_view, 8> kVatWords = {"btw", "b.t.w", "vat", "tax", "omzetbelasting",
                                                       "mwst", "mehrwertsteuer", "tva"};
// Misread spellings, such as "brut0" with a zero, count as well.
constexpr std::array<std::string_view, 4> kNetGrossWords = {"netto", "nettu", "bruto", "brut0"};
// How far below the header a table row may start, in the units of the line boxes.
constexpr std::int64_t kTableDepth = 250;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

using text::fold_case;
using text::text_lines;

// The end is the index just past the last digit read, where the caller goes on.
struct Digits {
    std::uint32_t value = 0;
    std::size_t end = 0;
};

// Stops at max even when more digits follow: "2024" with a max of 2 gives 20 and an end of 2. A
// caller that cares must look at the next character itself. The small max used by the callers also
// keeps the value from overflowing.
std::optional<Digits> read_digits(std::string_view s, std::size_t pos, std::size_t min, std::size_t max) {
    Digits d{0, pos};
    std::size_t count = 0;
    while (count < max && d.end < s.size() && is_digit(s[d.end])) {
        d.value = d.value * 10 + static_cast<std::uint32_t>(s[d.end] - '0');
        ++d.end;
        ++count;
    }
    if (count < min) return std::nullopt;
    return d;
}

// The month is tested first because it indexes the table of days. February has 29 days in 2000 and
// 2024, but 28 in 1900.
bool valid_date(std::uint32_t y, std::uint32_t m, std::uint32_t d) {
    if (m < 1 || m > 12 || d < 1) return false;
    static constexpr std::array<std::uint32_t, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    const std::uint32_t last = m == 2 && leap ? 29 : days[m - 1];
    return d <= last;
}

std::string iso_date(std::uint32_t y, std::uint32_t m, std::uint32_t d) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", y, m, d);
    return buf;
}

struct FoundDate {
    std::string iso;
    std::size_t end = 0;
};

// Both separators must be the same, so "3-4/2024" is no date. "05.03.24" gives 2024-03-05. A
// three-digit year such as 202 is read but then fails the range test.
std::optional<FoundDate> day_month_year(std::string_view s, std::size_t pos) {
    auto day = read_digits(s, pos, 1, 2);
    if (!day || day->end >= s.size()) return std::nullopt;
    const char sep = s[day->end];
    if (sep != '-' && sep != '.' && sep != '/') return std::nullopt;
    auto month = read_digits(s, day->end + 1, 1, 2);
    if (!month || month->end >= s.size() || s[month->end] != sep) return std::nullopt;
    auto year = read_digits(s, month->end + 1, 2, 4);
    if (!year) return std::nullopt;
    std::uint32_t y = year->value < 100 ? year->value + 2000 : year->value;
    if (y < 1970 || y > 2100 || !valid_date(y, month->value, day->value)) return std::nullopt;
    return FoundDate{iso_date(y, month->value, day->value), year->end};
}

// Takes only a four-digit year and hyphens, but lets month and day have one digit: "2024-3-5"
// gives 2024-03-05.
std::optional<FoundDate> year_month_day(std::string_view s, std::size_t pos) {
    auto year = read_digits(s, pos, 4, 4);
    if (!year || year->value < 1970 || year->value > 2100) return std::nullopt;
    if (year->end >= s.size() || s[year->end] != '-') return std::nullopt;
    auto month = read_digits(s, year->end + 1, 1, 2);
    if (!month || month->end >= s.size() || s[month->end] != '-') return std::nullopt;
    auto day = read_digits(s, month->end + 1, 1, 2);
    if (!day || !valid_date(year->value, month->value, day->value)) return std::nullopt;
    return FoundDate{iso_date(year->value, month->value, day->value), day->end};
}

// Month names (lower case) in Dutch, German, English and French, with their short forms.
struct MonthName {
    std::string_view name;
    std::uint32_t month;
};
// Matched against whole words, so "jan" does not fire inside "januari" and the order of entries
// doesn't matter.
constexpr MonthName kMonthNames[] = {
    {"januari", 1},   {"januar", 1},      {"j\u00e4nner", 1}, {"january", 1},    {"janvier", 1},    {"jan", 1},
    {"februari", 2},  {"februar", 2},     {"february", 2},    {"f\u00e9vrier", 2}, {"fevrier", 2},  {"feb", 2},
    {"maart", 3},     {"m\u00e4rz", 3},   {"maerz", 3},       {"march", 3},      {"mars", 3},       {"mrt", 3},
    {"m\u00e4r", 3},  {"mrz", 3},         {"mar", 3},         {"april", 4},      {"avril", 4},      {"apr", 4},
    {"mei", 5},       {"mai", 5},         {"may", 5},         {"juni", 6},       {"june", 6},       {"juin", 6},
    {"jun", 6},       {"juli", 7},        {"july", 7},        {"juillet", 7},    {"jul", 7},        {"augustus", 8},
    {"august", 8},    {"ao\u00fbt", 8},   {"aout", 8},        {"aug", 8},        {"september", 9},  {"septembre", 9},
    {"sept", 9},      {"sep", 9},         {"oktober", 10},    {"october", 10},   {"octobre", 10},   {"okt", 10},
    {"oct", 10},      {"november", 11},   {"novembre", 11},   {"nov", 11},       {"december", 12},  {"dezember", 12},
    {"d\u00e9cembre", 12}, {"decembre", 12}, {"dec", 12},     {"dez", 12},
};

bool is_letter_byte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}

std::size_t skip_blanks(std::string_view s, std::size_t i) {
    while (i < s.size() && s[i] == ' ') ++i;
    return i;
}

// A four-digit year at i that no further digit follows.
std::optional<Digits> four_digit_year(std::string_view s, std::size_t i) {
    auto year = read_digits(s, i, 4, 4);
    if (!year || (year->end < s.size() && is_digit(s[year->end]))) return std::nullopt;
    if (year->value < 1970 || year->value > 2100) return std::nullopt;
    return year;
}

// Dates in words: "19 april 2014", "7. Mai 2014" (day first) and "August 3, 2014"
// (month first), in a line already lowered.
void word_dates(std::string_view folded, std::vector<DateToken>& out) {
    std::size_t i = 0;
    while (i < folded.size()) {
        if (!is_letter_byte(folded[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < folded.size() && is_letter_byte(folded[i])) ++i;
        const std::string_view word = folded.substr(start, i - start);
        std::uint32_t month = 0;
        for (const auto& m : kMonthNames) {
            if (m.name == word) month = m.month;
        }
        // The scan is already past this word, so going on here still makes progress.
        if (month == 0) continue;
        // Steps over the point of a short form, as in "7 jan. 2014".
        std::size_t after = i < folded.size() && folded[i] == '.' ? i + 1 : i;
        // Day first: digits, an optional "." and blanks right before the month; OCR may
        // put a blank before the "." too ("7 . Mai 2014").
        std::size_t back = start;
        while (back > 0 && folded[back - 1] == ' ') --back;
        if (back > 0 && folded[back - 1] == '.') {
            --back;
            while (back > 0 && folded[back - 1] == ' ') --back;
        }
        // Up to three digits are taken, so that a longer number shows itself as too long: "112
        // mai" gives three and is no day. In "7. mai 2014" the walk back passes the blank and the
        // point, and the day starts at 0 with one digit.
        std::size_t day_start = back;
        while (day_start > 0 && is_digit(folded[day_start - 1]) && back - day_start < 3) --day_start;
        const bool day_alone = day_start == 0 || !is_digit(folded[day_start - 1]);
        if (back > day_start && back - day_start <= 2 && day_alone) {
            const auto day = read_digits(folded, day_start, 1, 2);
            std::size_t at = skip_blanks(folded, after);
            if (at < folded.size() && folded[at] == ',') at = skip_blanks(folded, at + 1);
            if (const auto year = four_digit_year(folded, at); day && year && valid_date(year->value, month, day->value)) {
                out.push_back(DateToken{day_start, iso_date(year->value, month, day->value)});
                // Going on behind the year keeps the same month from being tried again in the
                // month-first form.
                i = year->end;
                continue;
            }
        }
        // Month first: the day after the month (with an English ending), then the year.
        std::size_t at = skip_blanks(folded, after);
        const auto day = read_digits(folded, at, 1, 2);
        // In "mai 2014" the two digits read are 20 and a 1 follows, so the year is not mistaken
        // for a day.
        if (!day || (day->end < folded.size() && is_digit(folded[day->end]))) continue;
        at = day->end;
        for (std::string_view ending : {"st", "nd", "rd", "th"}) {
            if (folded.substr(at).starts_with(ending)) at += ending.size();
        }
        // "August 3, 2014", also as OCR writes it: "August 3 , 2014".
        if (const std::size_t mark = skip_blanks(folded, at);
            mark < folded.size() && (folded[mark] == ',' || folded[mark] == '.')) {
            at = mark + 1;
        }
        at = skip_blanks(folded, at);
        // If no year fits, the scan goes on right after the month word, so a later date in the
        // line can still be found.
        if (const auto year = four_digit_year(folded, at); year && valid_date(year->value, month, day->value)) {
            out.push_back(DateToken{start, iso_date(year->value, month, day->value)});
            i = year->end;
        }
    }
}

// The largest vertical distance at which two lines still share a row: 0.6 of the median height,
// with the median taken as at least 15. Heights 10, 20 and 40 give 12; a receipt with only heights
// of 10 gives 9. The median keeps one very tall line from stretching the limit, and heights below
// 1 count as 1.
std::int32_t row_tolerance(const std::vector<TelvoOcrLine>& lines) {
    std::vector<std::int32_t> heights;
    heights.reserve(lines.size());
    for (const auto& l : lines) heights.push_back(std::max<std::int32_t>(l.height, 1));
    std::sort(heights.begin(), heights.end());
    const std::int32_t median = heights.empty() ? 1 : heights[heights.size() / 2];
    const float base = static_cast<float>(std::max<std::int32_t>(median, 15));
    return static_cast<std::int32_t>(base * 0.6F);
}

// Computed in 64 bits, as the difference of two extreme 32-bit coordinates would overflow.
std::int64_t distance(std::int32_t a, std::int32_t b) {
    const std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
    return d < 0 ? -d : d;
}


}  // namespace

// Expects lowered text. A word counts wherever it occurs, also inside a longer one such as
// "btw-bedrag".
bool contains_vat_word(std::string_view lowered) { return contains_any(lowered, kVatWords); }

namespace {

// The next word after position i (blanks skipped), ASCII-lowered.
std::string next_word(std::string_view text, std::size_t i) {
    while (i < text.size() && text[i] == ' ') ++i;
    std::string word;
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= 'A' && text[i] <= 'Z'))) {
        // Setting this bit turns an ASCII capital into its small letter and leaves small letters
        // as they are.
        word += static_cast<char>(text[i] | 0x20);
        ++i;
    }
    return word;
}

// Separators before the last one group thousands: each is followed by exactly three
// digits, and the first group has one to three. "23.09.16" is a date, not 2309.16.
bool thousands_grouped(std::string_view token, std::size_t last_sep) {
    // The token must hold a separator at last_sep, which also ensures that the searches below find
    // one. In "1.234,56" the separators stand at 1 and 5, with three digits between them, so it
    // passes. In "23.09.16" they stand at 2 and 5 with two between, so it fails.
    const std::size_t digits_from = token[0] == '-' ? 1 : 0;
    const std::size_t first_sep = token.find_first_of(",.");
    if (first_sep == last_sep) return true;
    const std::size_t lead = first_sep - digits_from;
    if (lead < 1 || lead > 3) return false;
    std::size_t at = first_sep;
    while (at < last_sep) {
        const std::size_t next = token.find_first_of(",.", at + 1);
        if (next - at - 1 != 3) return false;
        at = next;
    }
    return true;
}

}  // namespace

// The last "," or "." is taken as the decimal sign and must have exactly two digits behind it;
// earlier ones are dropped as grouping. So "1.234,56" and "1,234.56" both give 1234.56, while "12"
// and "1.234" give nothing. Each token carries its start and the index just past its end in the
// given text.
std::vector<AmountToken> find_amounts(std::string_view text) {
    std::vector<AmountToken> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (!is_digit(c) && c != '-') {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && (is_digit(text[i]) || text[i] == ',' || text[i] == '.' || text[i] == '-')) ++i;
        const std::string_view token = text.substr(start, i - start);
        // Digits right behind a ":" belong to something like a clock time. In "Totaal: 12,50" a
        // blank stands between, so that amount is kept.
        if ((start > 0 && text[start - 1] == ':') || token.size() < 3) continue;
        const std::size_t sep = token.find_last_of(",.");
        if (sep == std::string_view::npos || token.size() - sep - 1 != 2 || !is_digit(token[sep + 1]) ||
            !is_digit(token[sep + 2])) {
            continue;
        }
        if (!thousands_grouped(token, sep)) continue;
        // A percentage ("7,00%") or a time ("14.05 Uhr") is no amount.
        std::size_t after = i;
        while (after < text.size() && text[after] == ' ') ++after;
        if (after < text.size() && text[after] == '%') continue;
        if (const std::string word = next_word(text, i); word == "uhr" || word == "uur") continue;
        std::string rewritten;
        for (std::size_t k = 0; k < token.size(); ++k) {
            if (k == sep) {
                rewritten += '.';
            } else if (token[k] != ',' && token[k] != '.') {
                rewritten += token[k];
            }
        }
        // Only an optional leading minus, digits, a point and two digits.
        const std::string_view body = std::string_view(rewritten).substr(rewritten[0] == '-' ? 1 : 0);
        // Drops ",50", which has no whole part, and "10-12,50", which has a minus in the middle.
        if (body.empty() || body[0] == '.' || body.find('-') != std::string_view::npos) continue;
        // Amounts past the decimal's range are skipped, not an error.
        if (auto value = Decimal::parse_exact(rewritten)) out.push_back(AmountToken{*value, start, i});
    }
    return out;
}

// With several amounts the last one wins: "2 x 1,50 3,00" gives 3.00.
std::optional<Decimal> find_amount(std::string_view text) {
    const auto amounts = find_amounts(text);
    if (amounts.empty()) return std::nullopt;
    return amounts.back().value;
}

// Gives the whole part of the first percentage that fits: "21,00 %" gives 21. Numbers without a
// "%" behind them, or above 255, are passed over and the scan goes on.
std::optional<std::uint8_t> find_percentage(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        const std::string_view integer = text.substr(start, i - start);
        if (i + 1 < text.size() && (text[i] == '.' || text[i] == ',') && is_digit(text[i + 1])) {
            ++i;
            while (i < text.size() && is_digit(text[i])) ++i;
        }
        std::size_t j = i;
        while (j < text.size() && text[j] == ' ') ++j;
        if (j < text.size() && text[j] == '%') {
            // A long digit run is no percentage (and must not overflow).
            const std::size_t first = std::min(integer.find_first_not_of('0'), integer.size());
            const std::string_view significant = integer.substr(first);
            if (significant.size() <= 3) {
                std::uint32_t value = 0;
                for (char c : significant) value = value * 10 + static_cast<std::uint32_t>(c - '0');
                if (value <= 255) return static_cast<std::uint8_t>(value);
            }
        }
    }
    return std::nullopt;
}

// Runs two passes over the line, one for dates in figures and one for dates with month names, then
// merges them by position.
std::vector<DateToken> find_dates(std::string_view line) {
    std::vector<DateToken> out;
    std::size_t i = 0;
    while (i < line.size()) {
        if (!is_digit(line[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        // Day first is tried before year first. On "2024-03-05" it reads 20 as the day, meets a 2
        // instead of a separator and gives up, so the second form gets its turn.
        auto found = day_month_year(line, i);
        if (!found) found = year_month_day(line, i);
        if (found) {
            out.push_back(DateToken{start, std::move(found->iso)});
            i = found->end;
            continue;
        }
        while (i < line.size() && is_digit(line[i])) ++i;
        // The digit run has been skipped whole, so no date starts inside a longer number:
        // "112.05.2024" is not read as the 12th of May.
        ++i;
    }
    word_dates(fold_case(line), out);
    // The second pass appended its dates at the end. Sorting puts the leftmost first, which
    // find_receipt_date relies on.
    std::stable_sort(out.begin(), out.end(), [](const DateToken& a, const DateToken& b) { return a.start < b.start; });
    return out;
}

// The first date in reading order wins; later ones are not weighed against it.
std::optional<std::string> find_receipt_date(std::string_view text) {
    for (const auto line : text_lines(text)) {
        auto dates = find_dates(line);
        if (!dates.empty()) return std::move(dates.front().iso);
    }
    return std::nullopt;
}

// Each line joins the first row that is close enough, or starts a new one, so no row is empty and
// front() is valid. Within a row the lines keep their input order, not their order from left to
// right.
std::vector<LayoutRow> group_lines_into_rows(const std::vector<TelvoOcrLine>& lines) {
    const std::int64_t tolerance = row_tolerance(lines);
    std::vector<LayoutRow> rows;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool placed = false;
        for (auto& row : rows) {
            // Measured against the row's first line, so a slanted run can't drift on: with a
            // tolerance of 9, lines at 100 and 107 share a row but 114 starts another.
            if (distance(lines[i].y, lines[row.front()].y) <= tolerance) {
                row.push_back(i);
                placed = true;
                break;
            }
        }
        if (!placed) rows.push_back(LayoutRow{i});
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const LayoutRow& a, const LayoutRow& b) { return lines[a.front()].y < lines[b.front()].y; });
    return rows;
}

// Takes the first row with both a VAT word and a net or gross word as the header, then reads the
// rows below it. Without a header the result is empty.
std::vector<VatLine> extract_vat_table(const std::vector<TelvoOcrLine>& lines, const std::vector<LayoutRow>& rows) {
    std::optional<std::size_t> header;
    for (std::size_t r = 0; r < rows.size() && !header; ++r) {
        std::string joined;
        for (std::size_t k = 0; k < rows[r].size(); ++k) {
            if (k > 0) joined += ' ';
            joined += lines[rows[r][k]].text;
        }
        const std::string lowered = ascii_lower(joined);
        // "8tw" is a misread "btw". It counts only here, where a net or gross word must stand
        // beside it.
        if ((contains_vat_word(lowered) || contains(lowered, "8tw")) && contains_any(lowered, kNetGrossWords)) header = r;
    }
    std::vector<VatLine> out;
    if (!header) return out;
    // Held in 64 bits so that adding the depth can't overflow.
    const std::int64_t top = lines[rows[*header].front()].y;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r == *header) continue;
        const std::int64_t y = lines[rows[r].front()].y;
        if (y <= top || y > top + kTableDepth) continue;
        // Sorted by x on a copy, because the meaning of the amounts below follows from their order
        // from left to right.
        LayoutRow cells = rows[r];
        std::stable_sort(cells.begin(), cells.end(), [&](std::size_t a, std::size_t b) { return lines[a].x < lines[b].x; });
        std::optional<std::uint8_t> rate;
        std::vector<Decimal> amounts;
        for (std::size_t idx : cells) {
            if (!rate) {
                // A percentage of 31 or more is not taken as a rate, and the next cell gets its
                // chance.
                if (auto p = find_percentage(lines[idx].text); p && *p < 31) rate = p;
            }
            if (auto a = find_amount(lines[idx].text)) amounts.push_back(*a);
        }
        if (!rate || amounts.size() < 2) continue;
        // With two amounts the first is taken as the VAT, with more the middle one. A row "21%",
        // "100,00", "21,00", "121,00" gives 21.00, and as 100.00 and 21.00 make 121.00, the base
        // becomes 100.00.
        VatLine line{*rate, amounts.size() == 2 ? amounts[0] : amounts[amounts.size() / 2], std::nullopt};
        // Net, VAT and gross: the base is the net when the three add up.
        if (amounts.size() == 3) {
            if (auto sum = amounts[0].add(amounts[1]); sum && *sum == amounts[2]) line.base = amounts[0];
        }
        out.push_back(std::move(line));
    }
    return out;
}

ReceiptValidation check_receipt_vat(std::size_t vat_line_count, const std::optional<Decimal>& total,
                                    const std::optional<Decimal>& vat_amount, const std::optional<std::uint8_t>& rate) {
    ReceiptValidation v;
    // One rate can't explain a total made up of several, so two or more VAT lines give no verdict
    // here, as does a missing figure.
    if (vat_line_count >= 2 || !total || !vat_amount || !rate) return v;
    // A zero rate is handled apart: any VAT amount other than zero contradicts it, with no
    // tolerance.
    if (*rate == 0) {
        if (vat_amount->is_zero()) {
            v.vat_consistent = true;
        } else {
            v.vat_consistent = false;
            v.warnings.push_back("BTW-tarief 0% maar bon vermeldt BTW-bedrag " + vat_amount->to_string() +
                                 "; mogelijk verkeerd tarief gelezen");
        }
        return v;
    }
    const Decimal r = Decimal::from_int(*rate);
    // Figures beyond the decimal's range give no verdict.
    auto product = total->mul(r);
    if (!product) return v;
    // The total includes the VAT, so the VAT share is total x rate / (100 + rate): 121.00 at 21%
    // gives 21.00.
    auto expected = product->div(Decimal::from_int(100 + *rate));
    if (!expected) return v;
    auto diff = expected->sub(*vat_amount);
    if (!diff) return v;
    const Decimal difference = diff->abs();
    auto one_percent = expected->abs().mul(*Decimal::parse("0.01"));
    if (!one_percent) return v;
    const Decimal floor = *Decimal::parse("0.02");
    // The larger of one percent and two cents. For an expected 21.00 that is 0.21, so 21.15 passes
    // and 21.30 does not; for an expected 1.00 the two cents apply.
    const Decimal tolerance = *one_percent > floor ? *one_percent : floor;
    if (difference <= tolerance) {
        v.vat_consistent = true;
        return v;
    }
    v.vat_consistent = false;
    v.warnings.push_back("BTW " + std::to_string(*rate) + "% \u00d7 subtotaal zou " + expected->round_dp(2).to_string() +
                         " geven, bon vermeldt " + vat_amount->to_string() + " (verschil " +
                         difference.round_dp(2).to_string() + ")");
    return v;
}

// Sums what each rate says about the total, either exactly from the bases or as a range from the
// VAT amounts alone. Fewer than two lines, no total or a figure out of range leave the verdict
// open.
ReceiptValidation check_receipt_vat_per_rate(const std::vector<VatLine>& lines, const std::optional<Decimal>& total) {
    ReceiptValidation v;
    if (lines.size() < 2 || !total) return v;
    const Decimal cent = *Decimal::parse("0.01");
    const Decimal half_cent = *Decimal::parse("0.005");
    std::string rates;
    for (const auto& l : lines) {
        if (!rates.empty()) rates += ", ";
        rates += std::to_string(l.rate) + "%: " + l.amount.to_string();
    }
    // One line without a base sends all lines to the range method below.
    const bool all_bases = std::all_of(lines.begin(), lines.end(), [](const VatLine& l) { return l.base.has_value(); });
    if (all_bases) {
        // Each rate's gross is printed to the cent: their sum is the total.
        Decimal sum = Decimal::from_int(0);
        for (const auto& l : lines) {
            auto gross = l.base->add(l.amount);
            if (!gross) return v;
            auto next = sum.add(*gross);
            if (!next) return v;
            sum = *next;
        }
        auto diff = sum.sub(*total);
        if (!diff) return v;
        // Allows one cent of rounding per rate, so three lines may differ by 0.03 from the total.
        auto slack = cent.mul(Decimal::from_int(static_cast<std::int64_t>(lines.size())));
        if (!slack) return v;
        if (diff->abs() <= *slack) {
            v.vat_consistent = true;
            return v;
        }
        v.vat_consistent = false;
        v.warnings.push_back("BTW per tarief (" + rates + ") telt met de grondslagen op tot " + sum.to_string() +
                             ", bon vermeldt totaal " + total->to_string() + " (verschil " +
                             diff->abs().round_dp(2).to_string() + ")");
        return v;
    }
    // Without bases a VAT amount, rounded to the cent, stands for a gross within
    // (amount -/+ half a cent) x (100 + rate) / rate.
    Decimal low = Decimal::from_int(0);
    Decimal high = Decimal::from_int(0);
    for (const auto& l : lines) {
        // A zero rate would divide by zero, and its VAT amount says nothing about the gross, so
        // the whole check ends without a verdict.
        if (l.rate == 0) return v;
        const Decimal factor_num = Decimal::from_int(100 + l.rate);
        const Decimal factor_den = Decimal::from_int(l.rate);
        // For 21.00 at 21% the bounds 20.995 and 21.005, times 121 / 21, give a gross between
        // about 120.97 and 121.03.
        auto lo_vat = l.amount.sub(half_cent);
        auto hi_vat = l.amount.add(half_cent);
        if (!lo_vat || !hi_vat) return v;
        auto lo = lo_vat->mul(factor_num);
        auto hi = hi_vat->mul(factor_num);
        if (!lo || !hi) return v;
        auto lo_gross = lo->div(factor_den);
        auto hi_gross = hi->div(factor_den);
        if (!lo_gross || !hi_gross) return v;
        auto next_low = low.add(*lo_gross);
        auto next_high = high.add(*hi_gross);
        if (!next_low || !next_high) return v;
        low = *next_low;
        high = *next_high;
    }
    // The summed range gets one more cent on either side. The warning below shows the range
    // without it.
    auto low_bound = low.sub(cent);
    auto high_bound = high.add(cent);
    if (!low_bound || !high_bound) return v;
    if (*total >= *low_bound && *total <= *high_bound) {
        v.vat_consistent = true;
        return v;
    }
    v.vat_consistent = false;
    v.warnings.push_back("BTW per tarief (" + rates + ") past bij een totaal van " + low.round_dp(2).to_string() +
                         " tot " + high.round_dp(2).to_string() + ", bon vermeldt totaal " + total->to_string());
    return v;
}

}  // namespace vorandel::api::ocr

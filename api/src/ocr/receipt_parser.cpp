#include <algorithm>
#include <array>
#include <cstdint>

#include "ocr/text_classes.hpp"
#include "vorandel/api/ocr/receipt.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::ocr {
namespace {

constexpr std::array<std::string_view, 8> kVatWords = {"btw", "b.t.w", "vat", "tax", "omzetbelasting",
                                                       "mwst", "mehrwertsteuer", "tva"};
constexpr std::array<std::string_view, 4> kNetGrossWords = {"netto", "nettu", "bruto", "brut0"};
constexpr std::array<std::string_view, 6> kSubtotalWords = {"subtotaal", "subtotal", "sub-total",
                                                            "surtotaal", "zwischensumme", "sous-total"};
constexpr std::array<std::string_view, 7> kNonSupplierLines = {"btw", "ref", "bon", "tijd", "datum", "kassa", "factuur"};
constexpr std::int64_t kTableDepth = 250;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(text, w); });
}

// Lines cut at "\n", a "\r" before it dropped; a final "\n" adds no empty line.
std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

struct Digits {
    std::uint32_t value = 0;
    std::size_t end = 0;
};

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

std::optional<std::string> day_month_year(std::string_view s, std::size_t pos) {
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
    return iso_date(y, month->value, day->value);
}

std::optional<std::string> year_month_day(std::string_view s, std::size_t pos) {
    auto year = read_digits(s, pos, 4, 4);
    if (!year || year->value < 1970 || year->value > 2100) return std::nullopt;
    if (year->end >= s.size() || s[year->end] != '-') return std::nullopt;
    auto month = read_digits(s, year->end + 1, 1, 2);
    if (!month || month->end >= s.size() || s[month->end] != '-') return std::nullopt;
    auto day = read_digits(s, month->end + 1, 1, 2);
    if (!day || !valid_date(year->value, month->value, day->value)) return std::nullopt;
    return iso_date(year->value, month->value, day->value);
}

std::int32_t row_tolerance(const std::vector<TelvoOcrLine>& lines) {
    std::vector<std::int32_t> heights;
    heights.reserve(lines.size());
    for (const auto& l : lines) heights.push_back(std::max<std::int32_t>(l.height, 1));
    std::sort(heights.begin(), heights.end());
    const std::int32_t median = heights.empty() ? 1 : heights[heights.size() / 2];
    const float base = static_cast<float>(std::max<std::int32_t>(median, 15));
    return static_cast<std::int32_t>(base * 0.6F);
}

std::int64_t distance(std::int32_t a, std::int32_t b) {
    const std::int64_t d = static_cast<std::int64_t>(a) - static_cast<std::int64_t>(b);
    return d < 0 ? -d : d;
}

std::optional<Decimal> checked(std::expected<Decimal, DecimalError> value) {
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace

bool contains_vat_word(std::string_view lowered) { return contains_any(lowered, kVatWords); }

std::optional<Decimal> find_amount(std::string_view text) {
    std::optional<Decimal> last;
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
        if ((start > 0 && text[start - 1] == ':') || token.size() < 3) continue;
        const std::size_t sep = token.find_last_of(",.");
        if (sep == std::string_view::npos || token.size() - sep - 1 != 2 || !is_digit(token[sep + 1]) ||
            !is_digit(token[sep + 2])) {
            continue;
        }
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
        if (body.empty() || body[0] == '.' || body.find('-') != std::string_view::npos) continue;
        // Amounts past the decimal's range are skipped, not an error.
        if (auto value = Decimal::parse_exact(rewritten)) last = *value;
    }
    return last;
}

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

std::optional<std::string> find_receipt_date(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) {
            ++i;
            continue;
        }
        if (auto d = day_month_year(text, i)) return d;
        if (auto d = year_month_day(text, i)) return d;
        while (i < text.size() && is_digit(text[i])) ++i;
        ++i;
    }
    return std::nullopt;
}

std::vector<LayoutRow> group_lines_into_rows(const std::vector<TelvoOcrLine>& lines) {
    const std::int64_t tolerance = row_tolerance(lines);
    std::vector<LayoutRow> rows;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        bool placed = false;
        for (auto& row : rows) {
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

std::vector<VatLine> extract_vat_table(const std::vector<TelvoOcrLine>& lines, const std::vector<LayoutRow>& rows) {
    std::optional<std::size_t> header;
    for (std::size_t r = 0; r < rows.size() && !header; ++r) {
        std::string joined;
        for (std::size_t k = 0; k < rows[r].size(); ++k) {
            if (k > 0) joined += ' ';
            joined += lines[rows[r][k]].text;
        }
        const std::string lowered = ascii_lower(joined);
        if ((contains_vat_word(lowered) || contains(lowered, "8tw")) && contains_any(lowered, kNetGrossWords)) header = r;
    }
    std::vector<VatLine> out;
    if (!header) return out;
    const std::int64_t top = lines[rows[*header].front()].y;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (r == *header) continue;
        const std::int64_t y = lines[rows[r].front()].y;
        if (y <= top || y > top + kTableDepth) continue;
        LayoutRow cells = rows[r];
        std::stable_sort(cells.begin(), cells.end(), [&](std::size_t a, std::size_t b) { return lines[a].x < lines[b].x; });
        std::optional<std::uint8_t> rate;
        std::vector<Decimal> amounts;
        for (std::size_t idx : cells) {
            if (!rate) {
                if (auto p = find_percentage(lines[idx].text); p && *p < 31) rate = p;
            }
            if (auto a = find_amount(lines[idx].text)) amounts.push_back(*a);
        }
        if (!rate || amounts.size() < 2) continue;
        out.push_back(VatLine{*rate, amounts.size() == 2 ? amounts[0] : amounts[amounts.size() / 2]});
    }
    return out;
}

ReceiptValidation check_receipt_vat(std::size_t vat_line_count, const std::optional<Decimal>& total,
                                    const std::optional<Decimal>& vat_amount, const std::optional<std::uint8_t>& rate) {
    ReceiptValidation v;
    if (vat_line_count >= 2 || !total || !vat_amount || !rate) return v;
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
    auto expected = product->div(Decimal::from_int(100 + *rate));
    if (!expected) return v;
    auto diff = expected->sub(*vat_amount);
    if (!diff) return v;
    const Decimal difference = diff->abs();
    auto one_percent = expected->abs().mul(*Decimal::parse("0.01"));
    if (!one_percent) return v;
    const Decimal floor = *Decimal::parse("0.02");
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

ParsedReceipt parse_receipt(std::string_view text, const std::vector<TelvoOcrLine>* positioned) {
    ParsedReceipt p;
    p.raw_text = std::string(text);
    p.date = find_receipt_date(text);
    const std::vector<std::string_view> lines = text_lines(text);
    std::vector<std::string> lowered;
    lowered.reserve(lines.size());
    for (auto line : lines) lowered.push_back(ascii_lower(line));

    if (positioned != nullptr && !positioned->empty()) {
        p.vat_lines = extract_vat_table(*positioned, group_lines_into_rows(*positioned));
    }
    if (p.vat_lines.empty()) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!contains_vat_word(lowered[i])) continue;
            auto rate = find_percentage(lines[i]);
            if (!rate || *rate >= 31) continue;
            if (auto amount = find_amount(lines[i])) p.vat_lines.push_back(VatLine{*rate, *amount});
        }
    }

    if (!p.vat_lines.empty()) {
        const VatLine* best = &p.vat_lines.front();
        for (const auto& l : p.vat_lines) {
            if (l.amount >= best->amount) best = &l;
        }
        p.vat_amount = best->amount;
        p.vat_rate = best->rate;
    } else {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (!contains_vat_word(lowered[i])) continue;
            if (auto rate = find_percentage(lines[i]); rate && *rate < 31) p.vat_rate = rate;
            if (auto amount = find_amount(lines[i])) p.vat_amount = amount;
        }
    }

    // Total: the largest amount on a total line, else the most frequent large amount.
    struct Seen {
        Decimal amount;
        std::size_t count = 0;
        std::size_t last_line = 0;
    };
    std::vector<Seen> seen;
    std::optional<Decimal> best_total;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& low = lowered[i];
        if (contains_any(low, kSubtotalWords)) continue;
        const bool vat_word = contains_vat_word(low);
        bool total_line = contains(low, "totaal") || low.starts_with("total") || contains(low, "te betalen");
        if (!total_line) total_line = contains(low, "bedrag") && !vat_word;
        auto amount = find_amount(lines[i]);
        if (!amount) continue;
        if (total_line && !vat_word && (!best_total || *amount > *best_total)) best_total = amount;
        if (p.vat_amount && *amount == *p.vat_amount) continue;
        auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.amount == *amount; });
        if (it == seen.end()) {
            seen.push_back(Seen{*amount, 1, i});
        } else {
            ++it->count;
            it->last_line = i;
        }
    }
    if (best_total) {
        p.total = best_total;
    } else if (!seen.empty()) {
        Decimal max = seen.front().amount;
        for (const auto& s : seen) max = std::max(max, s.amount);
        if (auto half = max.div(Decimal::from_int(2))) {
            const Seen* pick = nullptr;
            for (const auto& s : seen) {
                if (s.amount < *half) continue;
                if (pick == nullptr || s.count > pick->count ||
                    (s.count == pick->count &&
                     (s.last_line > pick->last_line || (s.last_line == pick->last_line && s.amount > pick->amount)))) {
                    pick = &s;
                }
            }
            if (pick != nullptr) p.total = pick->amount;
        }
    }

    if (p.total && p.vat_amount) {
        if (auto diff = checked(p.total->sub(*p.vat_amount)); diff && diff->is_positive()) p.subtotal = diff;
    }

    for (std::size_t i = 0; i < lines.size() && !p.supplier_guess; ++i) {
        const std::string_view trimmed = trim_unicode_space(lines[i]);
        if (trimmed.empty()) continue;
        std::size_t letters = 0;
        std::size_t digits = 0;
        for (std::size_t k = 0; k < trimmed.size();) {
            const char32_t cp = text::next_code_point(trimmed, k);
            if (cp >= '0' && cp <= '9') ++digits;
            else if (text::is_alphabetic(cp)) ++letters;
        }
        if (letters < 3 || digits > letters) continue;
        if (trimmed.size() <= 10 && trimmed.back() == ':') continue;
        const std::string low = ascii_lower(trimmed);
        if (std::find(kNonSupplierLines.begin(), kNonSupplierLines.end(), low) != kNonSupplierLines.end()) continue;
        p.supplier_guess = std::string(trimmed);
    }

    p.validation = check_receipt_vat(p.vat_lines.size(), p.total, p.vat_amount, p.vat_rate);
    return p;
}

}  // namespace vorandel::api::ocr

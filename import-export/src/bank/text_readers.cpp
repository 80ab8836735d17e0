// The bank CSV reader and the strftime-style date reader the statement readers share.
//
// A CSV amount is read exactly or not at all. Its decimal mark is the one the file's amounts
// show where they leave no doubt ("12,50", "-3.5"): a file whose amounts use both a decimal
// point and a decimal comma is refused, and so is a value such as "1,234" or "1.234" that may
// be a decimal or a thousands group when no other amount of the file tells which. Thousands
// separators are read only where the profile names the mark ("1.210,00"), and then only in
// groups of three before the decimal mark. Where the profile gives the direction in a mark
// column, the amount carries no sign and the mark must be one the reader knows.
#include <algorithm>
#include <chrono>

#include "bank/lines.hpp"
#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"

namespace vorandel::bank {

namespace {

using detail::all_digits;
using detail::bic_shaped;

int to_int(std::string_view s) {
    int v = 0;
    for (const char c : s) v = v * 10 + (c - '0');
    return v;
}

}  // namespace

std::expected<Date, std::string> parse_date_pattern(std::string_view value, std::string_view pattern) {
    int year = -1;
    int month = -1;
    int day = -1;
    std::size_t i = 0;
    // Between `min` and `max` digits; fewer is a fault ("24" is no year for %Y).
    auto digits = [&](std::size_t min, std::size_t max, int& out) -> std::optional<std::string> {
        if (i >= value.size()) return std::string("premature end of input");
        std::size_t n = 0;
        while (n < max && i + n < value.size() && value[i + n] >= '0' && value[i + n] <= '9') ++n;
        if (n == 0) return std::string("input contains invalid characters");
        if (n < min) return std::string("too few digits");
        out = to_int(value.substr(i, n));
        i += n;
        return std::nullopt;
    };
    static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                   "jul", "aug", "sep", "oct", "nov", "dec"};
    for (std::size_t p = 0; p < pattern.size(); ++p) {
        const char pc = pattern[p];
        if (pc == '%' && p + 1 < pattern.size()) {
            const char spec = pattern[++p];
            std::optional<std::string> err;
            switch (spec) {
                case 'Y': err = digits(4, 4, year); break;
                case 'y': {
                    int yy = 0;
                    err = digits(1, 2, yy);
                    year = yy < 70 ? 2000 + yy : 1900 + yy;
                    break;
                }
                case 'm': err = digits(1, 2, month); break;
                case 'd':
                case 'e':
                    if (spec == 'e' && i < value.size() && value[i] == ' ') ++i;
                    err = digits(1, 2, day);
                    break;
                case 'b':
                case 'h': {
                    if (i + 3 > value.size()) return std::unexpected(std::string("premature end of input"));
                    const auto lower = ascii_lower(value.substr(i, 3));
                    int found = -1;
                    for (int m = 0; m < 12; ++m) {
                        if (kMonths[m] == lower) found = m + 1;
                    }
                    if (found < 0) return std::unexpected(std::string("input contains invalid characters"));
                    month = found;
                    i += 3;
                    break;
                }
                case '%':
                    if (i >= value.size()) return std::unexpected(std::string("premature end of input"));
                    if (value[i] != '%') return std::unexpected(std::string("input contains invalid characters"));
                    ++i;
                    break;
                default:
                    return std::unexpected(std::string("unsupported date pattern"));
            }
            if (err) return std::unexpected(*err);
        } else if (pc == ' ') {
            while (i < value.size() && value[i] == ' ') ++i;
        } else {
            if (i >= value.size()) return std::unexpected(std::string("premature end of input"));
            if (value[i] != pc) return std::unexpected(std::string("input contains invalid characters"));
            ++i;
        }
    }
    if (i < value.size()) return std::unexpected(std::string("trailing input"));
    if (year < 0 || month < 0 || day < 0) return std::unexpected(std::string("input is not enough for a unique date"));
    const Date d{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                 std::chrono::day{static_cast<unsigned>(day)}};
    if (!d.ok()) return std::unexpected(std::string("input is out of range"));
    return d;
}

// ---------------------------------------------------------------- bank CSV

BankCsvProfile default_bank_csv_profile() {
    BankCsvProfile p;
    p.id = "default";
    p.name = "Default";
    p.delimiter = ',';
    p.has_header = true;
    p.date_column = 0;
    p.date_format = "%Y-%m-%d";
    p.amount_column = 1;
    p.description_column = 2;
    p.counterparty_name_column = 3;
    p.counterparty_iban_column = 4;
    p.amount_is_signed = true;
    return p;
}

namespace {

// RFC 4180 fields of one line: a field that starts with the quote character runs to its
// closing quote, so it may hold the delimiter; a doubled quote inside it is one quote. Fields
// are trimmed here.
std::vector<std::string> split_csv_line(std::string_view line, char delim, char quote) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = i;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t') && line[j] != delim) ++j;
        std::string value;
        if (j < line.size() && line[j] == quote) {
            ++j;
            bool closed = false;
            while (j < line.size()) {
                if (line[j] == quote) {
                    if (j + 1 < line.size() && line[j + 1] == quote) {
                        value += quote;
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                value += line[j++];
            }
            // Anything between the closing quote and the delimiter is kept.
            const auto d = line.find(delim, j);
            const auto tail = line.substr(j, d == std::string_view::npos ? std::string_view::npos : d - j);
            value += trim_unicode_space(tail);
            (void)closed;
            fields.push_back(std::move(value));
            if (d == std::string_view::npos) break;
            i = d + 1;
        } else {
            const auto d = line.find(delim, i);
            auto raw = trim_unicode_space(line.substr(i, d == std::string_view::npos ? std::string_view::npos : d - i));
            while (!raw.empty() && raw.front() == quote) raw.remove_prefix(1);
            while (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
            fields.emplace_back(raw);
            if (d == std::string_view::npos) break;
            i = d + 1;
        }
    }
    return fields;
}

// How one amount text writes its decimal mark.
enum class Mark { None, Point, Comma };
struct Shape {
    Mark mark = Mark::None;
    bool grouped = false;   // two marks, or one mark twice: thousands separators
    bool decisive = false;  // the mark can only be a decimal mark
};

Shape shape_of(std::string_view v) {
    if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
    const auto points = std::ranges::count(v, '.');
    const auto commas = std::ranges::count(v, ',');
    if (points + commas == 0) return {};
    if (points + commas > 1) return {Mark::None, true, false};
    const auto at = v.find(points != 0 ? '.' : ',');
    const auto whole = v.substr(0, at);
    const auto fraction = v.substr(at + 1);
    // One group of three digits after one to three digits ("1,234") reads as a decimal as
    // well as a thousands group.
    const bool ambiguous = fraction.size() == 3 && all_digits(fraction) && !whole.empty() && whole.size() <= 3 &&
                           all_digits(whole) && whole.front() != '0';
    return {points != 0 ? Mark::Point : Mark::Comma, false, !ambiguous};
}

const char* mark_name(Mark m) { return m == Mark::Point ? "a decimal point" : "a decimal comma"; }

// The decimal mark of the file's amounts: that of the first amount that leaves no doubt.
struct FileMark {
    Mark mark = Mark::None;
    std::size_t line = 0;
};

// An amount whose thousands are grouped with `thousands` ("-1.210,00" with '.'): the groups
// stand before the one decimal mark, each of three digits after a first of one to three.
std::expected<std::string, std::string> ungrouped(std::string_view value, char thousands) {
    const char decimal = thousands == '.' ? ',' : '.';
    std::string sign;
    if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
        sign = std::string(1, value.front());
        value.remove_prefix(1);
    }
    const auto at = value.find(decimal);
    if (at != std::string_view::npos && value.find(decimal, at + 1) != std::string_view::npos) {
        return std::unexpected(std::string("two decimal marks"));
    }
    const auto whole = value.substr(0, at);
    const auto fraction = at == std::string_view::npos ? std::string_view{} : value.substr(at + 1);
    if (fraction.find(thousands) != std::string_view::npos) {
        return std::unexpected(std::string("a thousands separator after the decimal mark"));
    }
    std::string digits;
    std::size_t group = 0;
    bool grouped = false;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        if (whole[i] == thousands) {
            // The first group has one to three digits, every later one three.
            if (group == 0 || group > 3 || (grouped && group != 3)) {
                return std::unexpected(std::string("a thousands separator out of place"));
            }
            grouped = true;
            group = 0;
            continue;
        }
        digits += whole[i];
        ++group;
    }
    if (grouped && group != 3) return std::unexpected(std::string("a thousands separator out of place"));
    if (at != std::string_view::npos) digits.append(".").append(fraction);
    return sign + digits;
}

std::expected<Decimal, std::string> read_csv_amount(const std::string& value, const FileMark& file, bool signed_amount,
                                                    char thousands) {
    if (!signed_amount && !value.empty() && (value.front() == '-' || value.front() == '+')) {
        return std::unexpected(std::string("a sign where the line has a credit/debit mark"));
    }
    if (thousands != 0) {
        auto plain = ungrouped(value, thousands);
        if (!plain) return std::unexpected(plain.error());
        if (plain->size() >= 2 && plain->back() == '.') plain->pop_back();
        auto amount = Decimal::parse_exact(*plain);
        if (!amount) return std::unexpected(amount.error().message);
        if (!is_amount_in_range(*amount)) return std::unexpected(std::string("out of range"));
        return *amount;
    }
    const auto shape = shape_of(value);
    if (shape.grouped) return std::unexpected(std::string("thousands separators are not read"));
    if (shape.mark != Mark::None) {
        if (file.mark == Mark::None) {
            return std::unexpected(std::string("a decimal mark or a thousands separator; no amount of the file tells which"));
        }
        if (shape.mark != file.mark) {
            return std::unexpected(std::string(mark_name(shape.mark)) + " where the amounts of the file use " +
                                   mark_name(file.mark) + " (line " + std::to_string(file.line) + ")");
        }
    }
    std::string text = value;
    for (char& c : text) {
        if (c == ',') c = '.';
    }
    // Bank amounts may end in a bare decimal mark ("9,"): a whole number.
    if (text.size() >= 2 && text.back() == '.' && text[text.size() - 2] >= '0' && text[text.size() - 2] <= '9') {
        text.pop_back();
    }
    auto amount = Decimal::parse_exact(text);
    if (!amount) return std::unexpected(amount.error().message);
    if (!is_amount_in_range(*amount)) return std::unexpected(std::string("out of range"));
    return *amount;
}

// The direction a mark column gives, in any case: D, Debet, Debit, Af; C, Credit, Bij.
std::optional<CreditDebit> read_mark(std::string_view mark) {
    const auto lower = ascii_lower(mark);
    if (lower == "d" || lower == "debet" || lower == "debit" || lower == "af") return CreditDebit::Debit;
    if (lower == "c" || lower == "credit" || lower == "bij") return CreditDebit::Credit;
    return std::nullopt;
}

bool iban_shaped(std::string_view w) {
    if (w.size() < 15 || w.size() > 34) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const char c = w[i];
        const bool letter = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        if (i < 2 ? !letter : i < 4 ? !digit : !(letter || digit)) return false;
    }
    return true;
}

// The account of a counterparty field: the IBAN of "BIC IBAN" (as Triodos writes it), else
// the field as it stands.
std::string counter_account(const std::string& value) {
    const auto space = value.find(' ');
    if (space == std::string::npos) return value;
    const std::string_view bic = std::string_view(value).substr(0, space);
    const std::string_view iban = trim_unicode_space(std::string_view(value).substr(space + 1));
    if (bic_shaped(bic) && iban_shaped(iban)) return std::string(iban);
    return value;
}

// Whether `value` is written as an amount: digits with a sign or marks, nothing else.
bool numeric(std::string_view value) {
    bool digit = false;
    for (const char c : value) {
        if (c >= '0' && c <= '9') digit = true;
        else if (c != '-' && c != '+' && c != '.' && c != ',') return false;
    }
    return digit;
}

// Whether `line` holds `c` outside quoted fields.
bool holds_outside_quotes(std::string_view line, char c, char quote) {
    bool quoted = false;
    for (const char x : line) {
        if (x == quote) quoted = !quoted;
        else if (x == c && !quoted) return true;
    }
    return false;
}

}  // namespace

Result<void> read_bank_csv(std::string_view text, const BankCsvProfile& profile, std::string_view account_iban,
                           StatementSink& sink) {
    if (text.size() > kMaxStatementBytes) return fail(CoreError::import("CSV file too large"));
    BankStatement s;
    s.account_iban = std::string(account_iban);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto lines = detail::split_lines(text);
    // Title lines first, then the header; blank lines before the header are no header.
    std::size_t first = std::min(profile.skip_lines, lines.size());
    char delimiter = profile.delimiter;
    for (std::size_t n = first; n < lines.size(); ++n) {
        if (trim_unicode_space(lines[n]).empty()) continue;
        if (!holds_outside_quotes(lines[n], delimiter, profile.quote)) {
            for (const char alt : profile.other_delimiters) {
                if (holds_outside_quotes(lines[n], alt, profile.quote)) {
                    delimiter = alt;
                    break;
                }
            }
        }
        if (profile.has_header) first = n + 1;
        break;
    }
    if (profile.has_header && first == std::min(profile.skip_lines, lines.size())) first = lines.size();
    // A "header" whose date and amount read is the file's first statement line: skipping it
    // would lose that line, so the profile does not fit the file.
    if (profile.has_header && first > 0 && first <= lines.size()) {
        const auto fields = split_csv_line(lines[first - 1], delimiter, profile.quote);
        if (profile.date_column < fields.size() && profile.amount_column < fields.size() &&
            parse_date_pattern(fields[profile.date_column], profile.date_format) &&
            numeric(fields[profile.amount_column])) {
            return fail(CoreError::import("Line " + std::to_string(first) +
                                          ": a statement line where the profile expects the header"));
        }
    }

    FileMark mark;
    for (std::size_t n = first; n < lines.size() && mark.mark == Mark::None && profile.thousands_mark == 0; ++n) {
        if (trim_unicode_space(lines[n]).empty()) continue;
        const auto fields = split_csv_line(lines[n], delimiter, profile.quote);
        if (profile.amount_column >= fields.size()) continue;
        const auto shape = shape_of(fields[profile.amount_column]);
        if (shape.decisive) mark = {shape.mark, n + 1};
    }

    std::optional<Date> first_date;
    std::optional<Date> last_date;
    for (std::size_t n = first; n < lines.size(); ++n) {
        const auto number = std::to_string(n + 1);
        if (trim_unicode_space(lines[n]).empty()) continue;
        const auto fields = split_csv_line(lines[n], delimiter, profile.quote);
        const auto refuse = [&](const std::string& why) { return fail(CoreError::import("Line " + number + ": " + why)); };
        const auto missing = [&](std::size_t col) { return refuse("column " + std::to_string(col) + " not found"); };
        if (profile.date_column >= fields.size()) return missing(profile.date_column);
        const auto& date_value = fields[profile.date_column];
        auto date = parse_date_pattern(date_value, profile.date_format);
        if (!date) return refuse("invalid date '" + date_value + "': " + date.error());
        if (profile.amount_column >= fields.size()) return missing(profile.amount_column);
        const auto& amount_value = fields[profile.amount_column];
        auto amount = read_csv_amount(amount_value, mark, profile.amount_is_signed, profile.thousands_mark);
        if (!amount) return refuse("invalid amount '" + amount_value + "': " + amount.error());
        BankEntry e;
        e.date = *date;
        if (profile.amount_is_signed) {
            e.credit_debit = amount->is_negative() ? CreditDebit::Debit : CreditDebit::Credit;
        } else {
            if (!profile.credit_debit_column) return refuse("the profile gives neither signed amounts nor a credit/debit column");
            if (*profile.credit_debit_column >= fields.size()) return missing(*profile.credit_debit_column);
            const auto& mark_value = fields[*profile.credit_debit_column];
            const auto cd = read_mark(mark_value);
            if (!cd) return refuse("unknown credit/debit mark '" + mark_value + "'");
            e.credit_debit = *cd;
        }
        e.amount = amount->abs();
        if (profile.description_column >= fields.size()) return missing(profile.description_column);
        e.description = fields[profile.description_column];
        // A value of blanks only is none: Knab writes " " as the counter account of a card
        // payment.
        const auto optional_field = [&](const std::optional<std::size_t>& col) -> std::optional<std::string> {
            if (!col || *col >= fields.size() || trim_unicode_space(fields[*col]).empty()) return std::nullopt;
            return fields[*col];
        };
        e.counterparty_name = optional_field(profile.counterparty_name_column);
        e.counterparty_iban = optional_field(profile.counterparty_iban_column);
        if (e.counterparty_iban) e.counterparty_iban = counter_account(*e.counterparty_iban);
        e.reference = optional_field(profile.reference_column);
        e.record = std::string(lines[n]);
        if (!first_date) first_date = e.date;
        last_date = e.date;
        if (auto taken = sink.entry(s, std::move(e)); !taken) return taken;
    }
    s.from_date = first_date;
    s.to_date = last_date;
    return sink.statement(std::move(s));
}

Result<BankStatementFile> parse_bank_csv(std::string_view text, const BankCsvProfile& profile,
                                         std::string_view account_iban) {
    detail::FileCollector collector(SourceFormat::Csv);
    if (auto read = read_bank_csv(text, profile, account_iban, collector); !read) return fail(read.error());
    return collector.take();
}

}  // namespace vorandel::bank

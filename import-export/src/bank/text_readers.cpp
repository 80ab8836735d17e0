// MT940 and bank CSV readers, and the strftime-style date reader they share.
#include <charconv>
#include <chrono>

#include "vorandel/import_export/bank/readers.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::bank {

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string replace_commas(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c == ',') c = '.';
    }
    return out;
}

// Splits at '\n', dropping a '\r' before it.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!lines.empty() && lines.back().empty() && !text.empty() && text.back() == '\n') lines.pop_back();
    return lines;
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (const char c : s) {
        if ((static_cast<unsigned char>(c) & 0xC0U) != 0x80U) ++n;
    }
    return n;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int to_int(std::string_view s) {
    int v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return v;
}

// Bank amounts may end in a bare decimal separator ("9," in MT940): that is a whole number.
std::expected<Decimal, DecimalError> parse_bank_amount(std::string_view text) {
    if (text.size() >= 2 && text.back() == '.' && text[text.size() - 2] >= '0' && text[text.size() - 2] <= '9') {
        text.remove_suffix(1);
    }
    return Decimal::parse(text);
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::expected<Date, std::string> parse_date_pattern(std::string_view value, std::string_view pattern) {
    int year = -1;
    int month = -1;
    int day = -1;
    std::size_t i = 0;
    auto digits = [&](std::size_t max, int& out) -> std::optional<std::string> {
        if (i >= value.size()) return std::string("premature end of input");
        std::size_t n = 0;
        while (n < max && i + n < value.size() && value[i + n] >= '0' && value[i + n] <= '9') ++n;
        if (n == 0) return std::string("input contains invalid characters");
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
                case 'Y': err = digits(4, year); break;
                case 'y': {
                    int yy = 0;
                    err = digits(2, yy);
                    year = yy < 70 ? 2000 + yy : 1900 + yy;
                    break;
                }
                case 'm': err = digits(2, month); break;
                case 'd':
                case 'e':
                    if (spec == 'e' && i < value.size() && value[i] == ' ') ++i;
                    err = digits(2, day);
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

// ---------------------------------------------------------------- MT940

Result<Decimal> parse_mt940_balance(std::string_view text) {
    if (utf8_length(text) <= 9) return fail(CoreError::import("MT940 balance too short: " + std::string(text)));
    const auto rest = replace_commas(text.substr(10));
    auto value = parse_bank_amount(rest);
    if (!value) {
        return fail(CoreError::import("Invalid balance '" + to_valid_utf8(rest) + "': " + value.error().message));
    }
    // A debit balance is below zero.
    return text.front() == 'D' ? value->negated() : *value;
}

namespace {

struct Mt940Block {
    std::string account;
    Decimal opening;
    Decimal closing;
    std::vector<BankEntry> entries;
    std::optional<BankEntry> open;

    void finish_open() {
        if (open) {
            entries.push_back(std::move(*open));
            open.reset();
        }
    }
};

Result<BankEntry> read_statement_line(std::string_view field) {
    if (utf8_length(field) < 16) return fail(CoreError::import("MT940 :61: line too short: " + std::string(field)));
    const auto date_text = field.substr(0, 6);
    const auto yy = date_text.substr(0, 2);
    const auto mm = date_text.substr(2, 2);
    const auto dd = date_text.substr(4, 2);
    const auto bad_date = [&] {
        return CoreError::import("Invalid date in :61:: " + to_valid_utf8(date_text));
    };
    if (!all_digits(yy) || !all_digits(mm) || !all_digits(dd)) return fail(bad_date());
    const Date date{std::chrono::year{2000 + to_int(yy)}, std::chrono::month{static_cast<unsigned>(to_int(mm))},
                    std::chrono::day{static_cast<unsigned>(to_int(dd))}};
    if (!date.ok()) return fail(bad_date());

    std::string_view rest = field.substr(6);
    // Optional entry date (MMDD) before the debit/credit mark.
    if (rest.size() > 4 && (rest[4] == 'C' || rest[4] == 'D')) {
        rest.remove_prefix(4);
    } else if (rest.size() > 6 && (rest[6] == 'C' || rest[6] == 'D')) {
        rest.remove_prefix(6);
    }
    CreditDebit cd;
    if (starts_with(rest, "RC") || starts_with(rest, "C")) {
        cd = CreditDebit::Credit;
        rest.remove_prefix(starts_with(rest, "RC") ? 2 : 1);
    } else if (starts_with(rest, "RD") || starts_with(rest, "D")) {
        cd = CreditDebit::Debit;
        rest.remove_prefix(starts_with(rest, "RD") ? 2 : 1);
    } else {
        return fail(CoreError::import("No C/D indicator in :61:: " + std::string(field)));
    }
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_letter(rest[end])) ++end;
    const auto amount_text = replace_commas(rest.substr(0, end));
    auto amount = parse_bank_amount(amount_text);
    if (!amount) {
        return fail(CoreError::import("Invalid amount '" + to_valid_utf8(amount_text) + "': " + amount.error().message));
    }
    BankEntry e;
    e.date = date;
    e.amount = *amount;
    e.credit_debit = cd;
    const auto tail = rest.substr(end);
    if (const auto pos = tail.find("//"); pos != std::string_view::npos) {
        auto ref = tail.substr(pos + 2);
        if (const auto next = ref.find("//"); next != std::string_view::npos) ref = ref.substr(0, next);
        e.reference = std::string(ref);
    }
    return e;
}

void read_continuation(BankEntry& e, std::string_view line) {
    if (starts_with(line, "/NAME/")) {
        e.counterparty_name = std::string(line.substr(6));
    } else if (starts_with(line, "/IBAN/")) {
        e.counterparty_iban = std::string(line.substr(6));
    } else if (starts_with(line, "/REMI/")) {
        e.description = std::string(line.substr(6));
    } else if (const auto n = line.find("/NAME/"); n != std::string_view::npos) {
        e.counterparty_name = std::string(line.substr(n + 6));
    } else if (const auto b = line.find("/IBAN/"); b != std::string_view::npos) {
        auto v = line.substr(b + 6);
        e.counterparty_iban = std::string(v.substr(0, v.find('/')));
    } else if (!e.counterparty_name && !starts_with(line, "/")) {
        e.counterparty_name = std::string(line);
    }
}

Result<std::optional<BankStatement>> read_mt940_block(std::string_view block) {
    Mt940Block b;
    for (const auto raw : split_lines(block)) {
        const auto line = trim_unicode_space(raw);
        if (line.empty()) continue;
        if (starts_with(line, ":25:")) {
            const auto value = line.substr(4);
            const auto eur = value.find("EUR");
            b.account = std::string(trim_unicode_space(eur == std::string_view::npos ? value : value.substr(0, eur)));
        } else if (line.size() >= 5 && (starts_with(line, ":60F:") || starts_with(line, ":60M:"))) {
            auto v = parse_mt940_balance(line.substr(5));
            if (!v) return fail(v.error());
            b.opening = *v;
        } else if (line.size() >= 5 && (starts_with(line, ":62F:") || starts_with(line, ":62M:"))) {
            auto v = parse_mt940_balance(line.substr(5));
            if (!v) return fail(v.error());
            b.closing = *v;
        } else if (starts_with(line, ":61:")) {
            b.finish_open();
            auto e = read_statement_line(line.substr(4));
            if (!e) return fail(e.error());
            b.open = std::move(*e);
        } else if (starts_with(line, ":86:")) {
            if (b.open) b.open->description = std::string(line.substr(4));
        } else if (line == "-") {
            // End of a message: nothing after it belongs to the last entry.
            b.finish_open();
        } else if (starts_with(line, ":") || !b.open) {
            continue;
        } else {
            read_continuation(*b.open, line);
        }
    }
    b.finish_open();
    if (b.account.empty() && b.entries.empty()) return std::optional<BankStatement>{};
    BankStatement s;
    s.account_iban = std::move(b.account);
    s.currency = "EUR";
    s.opening_balance = b.opening;
    s.closing_balance = b.closing;
    if (!b.entries.empty()) {
        s.from_date = b.entries.front().date;
        s.to_date = b.entries.back().date;
    }
    s.entries = std::move(b.entries);
    return std::optional<BankStatement>{std::move(s)};
}

// Cuts the message trailer and the block end markers off one "{4:" piece.
std::string_view strip_block_end(std::string_view piece) {
    if (const auto t = piece.find("{5:"); t != std::string_view::npos) piece = piece.substr(0, t);
    piece = trim_unicode_space(piece);
    while (piece.ends_with("-}")) piece.remove_suffix(2);
    while (piece.ends_with("}")) piece.remove_suffix(1);
    return piece;
}

}  // namespace

Result<BankStatementFile> parse_mt940(std::string_view text) {
    BankStatementFile file;
    file.source_format = SourceFormat::Mt940;
    if (text.size() > kMaxStatementBytes) return fail(CoreError::import("MT940 file too large"));
    std::vector<std::string_view> blocks;
    if (text.find("{4:") == std::string_view::npos) {
        blocks.push_back(text);
    } else {
        std::size_t pos = text.find("{4:");
        while (pos != std::string_view::npos) {
            const auto start = pos + 3;
            const auto next = text.find("{4:", start);
            blocks.push_back(strip_block_end(
                text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start)));
            pos = next;
        }
    }
    for (const auto block : blocks) {
        auto s = read_mt940_block(block);
        if (!s) return fail(s.error());
        if (*s) file.statements.push_back(std::move(**s));
    }
    return file;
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

// RFC 4180 fields of one line: a field that starts with a double quote runs to its closing
// quote, so it may hold the delimiter; "" inside it is one quote. Fields are trimmed here.
std::vector<std::string> split_csv_line(std::string_view line, char delim) {
    std::vector<std::string> fields;
    std::size_t i = 0;
    for (;;) {
        std::size_t j = i;
        while (j < line.size() && (line[j] == ' ' || line[j] == '\t') && line[j] != delim) ++j;
        std::string value;
        if (j < line.size() && line[j] == '"') {
            ++j;
            bool closed = false;
            while (j < line.size()) {
                if (line[j] == '"') {
                    if (j + 1 < line.size() && line[j + 1] == '"') {
                        value += '"';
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
            while (!raw.empty() && raw.front() == '"') raw.remove_prefix(1);
            while (!raw.empty() && raw.back() == '"') raw.remove_suffix(1);
            fields.emplace_back(raw);
            if (d == std::string_view::npos) break;
            i = d + 1;
        }
    }
    return fields;
}

}  // namespace

Result<BankStatementFile> parse_bank_csv(std::string_view text, const BankCsvProfile& profile,
                                         std::string_view account_iban) {
    if (text.size() > kMaxStatementBytes) return fail(CoreError::import("CSV file too large"));
    BankStatementFile file;
    file.source_format = SourceFormat::Csv;
    BankStatement s;
    s.account_iban = std::string(account_iban);
    const auto lines = split_lines(text);
    for (std::size_t n = profile.has_header ? 1 : 0; n < lines.size(); ++n) {
        const auto number = std::to_string(n + 1);
        if (trim_unicode_space(lines[n]).empty()) continue;
        const auto fields = split_csv_line(lines[n], profile.delimiter);
        const auto missing = [&](std::size_t col) {
            return CoreError::import("Line " + number + ": column " + std::to_string(col) + " not found");
        };
        if (profile.date_column >= fields.size()) return fail(missing(profile.date_column));
        const auto& date_value = fields[profile.date_column];
        auto date = parse_date_pattern(date_value, profile.date_format);
        if (!date) {
            return fail(CoreError::import("Line " + number + ": invalid date '" + date_value + "': " + date.error()));
        }
        if (profile.amount_column >= fields.size()) return fail(missing(profile.amount_column));
        const auto amount_text = replace_commas(fields[profile.amount_column]);
        auto amount = parse_bank_amount(amount_text);
        if (!amount) {
            return fail(CoreError::import("Line " + number + ": invalid amount '" + amount_text +
                                          "': " + amount.error().message));
        }
        BankEntry e;
        e.date = *date;
        if (profile.amount_is_signed) {
            e.credit_debit = amount->is_negative() ? CreditDebit::Debit : CreditDebit::Credit;
        } else if (profile.credit_debit_column && *profile.credit_debit_column < fields.size()) {
            const auto& mark = fields[*profile.credit_debit_column];
            const bool debit = mark == "D" || mark == "Debet" || mark == "debet" || mark == "Af" || mark == "af";
            e.credit_debit = debit ? CreditDebit::Debit : CreditDebit::Credit;
        } else {
            e.credit_debit = CreditDebit::Credit;
        }
        e.amount = amount->abs();
        if (profile.description_column >= fields.size()) return fail(missing(profile.description_column));
        e.description = fields[profile.description_column];
        const auto optional_field = [&](const std::optional<std::size_t>& col) -> std::optional<std::string> {
            if (!col || *col >= fields.size() || fields[*col].empty()) return std::nullopt;
            return fields[*col];
        };
        e.counterparty_name = optional_field(profile.counterparty_name_column);
        e.counterparty_iban = optional_field(profile.counterparty_iban_column);
        e.reference = optional_field(profile.reference_column);
        s.entries.push_back(std::move(e));
    }
    if (!s.entries.empty()) {
        s.from_date = s.entries.front().date;
        s.to_date = s.entries.back().date;
    }
    file.statements.push_back(std::move(s));
    return file;
}

}  // namespace vorandel::bank

// Layout detection of a bridge statement and the opening-balance proposal built from it.

#include "vorandel/import_export/xlsx/trial_balance.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <set>

#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::import_export::xlsx {
namespace {

// Plain comparisons keep this free of the locale and defined for char values above 127. A UTF-8
// no-break space does not count as a blank here; without_blanks removes those from amounts.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Folds ASCII letters only. The bytes of a multi-byte UTF-8 character lie outside 'A' to 'Z' and
// pass through unchanged, so an accented capital keeps its case.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// The text of a cell as cell_text gives it, without copying the text of a string cell.
std::string_view text_view(const Cell& cell, std::string& scratch) {
    // The view points into the cell for a string and into `scratch` for any other cell. It holds
    // until the cell goes away or `scratch` is used for the next call, so a caller must finish
    // with one text before asking for another.
    if (const auto* s = std::get_if<std::string>(&cell)) return trim(*s);
    scratch = cell_text(cell);
    return scratch;
}

// A cell that is absent and a cell without text both give an empty string, so callers need no
// separate null check.
std::string text_at(const Sheet& sheet, std::size_t row, std::size_t col) {
    const Cell* cell = sheet.find(row, col);
    return cell != nullptr ? cell_text(*cell) : std::string();
}

// The name of a column: an account line ("4150 Nog te ontvangen facturen") names none.
std::string label_at(const Sheet& sheet, std::size_t row, std::size_t col) {
    std::string text = text_at(sheet, row, col);
    // Clearing the text here keeps an account whose name holds a word such as "jaarrekening" from
    // being taken for a column heading in the line below a header.
    if (split_account_cell(text)) text.clear();
    return text;
}

std::string sheet_cell(const Sheet& sheet, std::size_t row, std::size_t col) {
    // Row and column indexes in this code count from the top-left corner of the used area. The
    // origin is added back so that a message names the cell as the user sees it in the workbook.
    return cell_reference(sheet.origin_row() + row, sheet.origin_col() + col);
}

std::optional<std::int32_t> find_fiscal_year(const Sheet& sheet) {
    // The index of the first cell of row 8 ends the search, so rows 0 to 7 are looked at, in the
    // order in which the sheet holds its cells. The first fitting word wins.
    const std::size_t end = sheet.row_start(8);
    std::string scratch;
    for (std::size_t i = 0; i < end; ++i) {
        std::string_view rest = text_view(sheet[i].value, scratch);
        // Each pass takes one word off the front, so the loop ends even on trailing blanks, which
        // give a word of length zero. "Boekjaar 2024" gives 2024, but "31-12-2024" is one word of
        // ten characters and is passed over.
        while (!rest.empty()) {
            while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
            std::size_t len = 0;
            while (len < rest.size() && !is_space(rest[len])) ++len;
            const std::string_view word = rest.substr(0, len);
            rest.remove_prefix(len);
            if (word.size() != 4 || !std::all_of(word.begin(), word.end(), is_digit)) continue;
            // Exactly four digits have been checked, so std::stoi can neither throw nor overflow
            // here.
            const int year = std::stoi(std::string(word));
            if (year >= 1990 && year <= 2100) return year;
        }
    }
    return std::nullopt;
}

bool is_account_row(const Sheet& sheet, std::size_t row) {
    std::string scratch;
    for (std::size_t i = sheet.row_start(row), end = sheet.row_start(row + 1); i < end; ++i) {
        if (split_account_cell(text_view(sheet[i].value, scratch))) return true;
    }
    return false;
}

// A row with an account line and an amount beside it is a line of the books, never the
// row of column names, whatever words the account's name holds.
bool is_booked_line(const Sheet& sheet, std::size_t row) {
    // Both flags are needed: an account line without an amount may still share its row with column
    // names. A cell that splits as an account line is not tried as an amount. Zero counts as an
    // amount, while text that does not read as a number does not.
    bool account = false;
    bool amount = false;
    std::string scratch;
    for (std::size_t i = sheet.row_start(row), end = sheet.row_start(row + 1); i < end; ++i) {
        const Cell& value = sheet[i].value;
        if (split_account_cell(text_view(value, scratch))) {
            account = true;
        } else if (read_cell_amount(value).kind == CellAmount::Kind::Amount) {
            amount = true;
        }
    }
    return account && amount;
}

// The columns holding a value in a row and, for a two-line header, in the row below,
// left to right.
std::vector<std::size_t> header_columns(const Sheet& sheet, std::size_t row, bool with_next_row) {
    // A column filled in both header lines is collected twice, and the second line starts again at
    // the left. Cells in columns 1, 3 above 1, 2 give 1, 3, 1, 2. Sorting must come before unique,
    // which drops only neighbouring duplicates, and leaves 1, 2, 3.
    std::vector<std::size_t> columns;
    const std::size_t end = sheet.row_start(row + (with_next_row ? 2 : 1));
    for (std::size_t i = sheet.row_start(row); i < end; ++i) columns.push_back(sheet[i].col);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
}

enum class Side : std::uint8_t { Debit, Credit };

// The whole label must match, so "debet 2024" has no side. The caller passes text that is already
// in lower case and trimmed.
std::optional<Side> side_label(std::string_view lower_text) {
    if (lower_text == "debet" || lower_text == "debit") return Side::Debit;
    if (lower_text == "credit") return Side::Credit;
    return std::nullopt;
}

// Deepest row a heading can stand in: the 20 rows searched and the line below them.
constexpr std::size_t kHeadingRows = 21;

// The merged ranges of the top rows whose top-left cell holds a label: a heading shown over
// several columns. Looked up by column; ranges of a sheet do not overlap, and a lookup
// looks at a bounded number of them, so no workbook makes it slow.
class HeadingMerges {
public:
    explicit HeadingMerges(const Sheet& sheet) {
        for (const auto& m : sheet.merged()) {
            // A merged range without a cell at its top-left corner has no label to lend, so it is
            // left out and does not use up steps of the lookup.
            if (m.first_row <= kHeadingRows && sheet.find(m.first_row, m.first_col) != nullptr) ranges_.push_back(m);
        }
        // covering searches on first_col with a binary search, so this order must hold whenever
        // ranges_ is used. The row only settles ranges that start in the same column.
        std::sort(ranges_.begin(), ranges_.end(), [](const MergedRange& a, const MergedRange& b) {
            return a.first_col != b.first_col ? a.first_col < b.first_col : a.first_row < b.first_row;
        });
    }

    [[nodiscard]] const MergedRange* covering(std::size_t row, std::size_t col) const {
        // Finds the first range that starts to the right of `col` and walks back from there. With
        // ranges starting at columns 2, 5 and 9 and col 6, the search stops at 9 and the walk
        // tries 5, then 2. After 64 ranges without a hit the column counts as having no merged
        // heading. The pointer returned points into ranges_ and lives as long as this object.
        auto it = std::upper_bound(ranges_.begin(), ranges_.end(), col,
                                   [](std::size_t c, const MergedRange& m) { return c < m.first_col; });
        for (int looked = 0; it != ranges_.begin() && looked < 64; ++looked) {
            --it;
            if (row >= it->first_row && row <= it->last_row && col <= it->last_col) return &*it;
        }
        return nullptr;
    }

private:
    std::vector<MergedRange> ranges_;
};

// The heading of a column: its label in the header row, or the merged heading over it, or,
// for a credit column without a label of its own, that of the debit column beside it;
// followed by its label in the line below when the header has two lines.
struct Heading {
    std::string text;  // as written, for messages
    std::string key;   // lower case, for the column's kind
    // Taken from the line below the header row only. In a one-line header no column has a side,
    // and each is treated as a plain debit column.
    std::optional<Side> side;
};

std::string top_label(const Sheet& sheet, const HeadingMerges& merges, std::size_t row, std::size_t col) {
    // A label in the cell itself goes before a merged heading. The merged range is consulted only
    // when the cell has no text or holds an account line.
    std::string top = label_at(sheet, row, col);
    if (top.empty()) {
        if (const MergedRange* m = merges.covering(row, col); m != nullptr) top = label_at(sheet, m->first_row, m->first_col);
    }
    return top;
}

Heading heading_of(const Sheet& sheet, const HeadingMerges& merges, std::size_t row, std::size_t col,
                   bool second_line) {
    std::string top = top_label(sheet, merges, row, col);
    const std::string below = second_line ? label_at(sheet, row + 1, col) : std::string();
    const auto side = side_label(lower(below));
    // Covers a heading written above the debit column without merging. With "VJP" in column 4 over
    // "Debet" and nothing in column 5 over "Credit", column 5 borrows "VJP" and its key becomes
    // "vjp credit". The neighbour must really say debit, otherwise an unrelated heading would be
    // borrowed. The test on col keeps col - 1 from wrapping around at column 0.
    if (top.empty() && side == Side::Credit && col > 0 &&
        side_label(lower(label_at(sheet, row + 1, col - 1))) == Side::Debit) {
        top = top_label(sheet, merges, row, col - 1);
    }
    Heading h;
    h.text = top;
    if (!below.empty()) h.text += (top.empty() ? "" : " ") + below;
    h.key = lower(trim(h.text));
    h.side = side;
    return h;
}

// Headings of columns that hold figures the proposal does not book; their amounts are
// left unread and the column is named in a warning.
bool names_unbooked_column(std::string_view key) {
    // Matched as parts of words, so "vorig" also catches "vorige jaar". The key must be in lower
    // case already.
    static constexpr std::string_view kWords[] = {"vorig", "begroting", "budget", "verschil", "toelichting",
                                                  "opmerking"};
    return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return contains(key, w); });
}

// The amount field of a column kind.
std::optional<Decimal> AccountRow::*field_of(std::string_view kind) {
    // The names are those classify_header_text returns. Any other text gives a null member
    // pointer, which must not be dereferenced; the entries of kKinds each have a field.
    if (kind == "correctie") return &AccountRow::correctie_begin;
    if (kind == "vjp") return &AccountRow::vjp;
    if (kind == "interne") return &AccountRow::interne;
    if (kind == "jaarrekening") return &AccountRow::jaarrekening;
    return nullptr;
}

struct AmountSlots {
    std::optional<std::size_t> ColumnMapping::*debit;
    std::optional<std::size_t> ColumnMapping::*credit;
};

AmountSlots slots_of(std::string_view kind) {
    if (kind == "correctie") return {&ColumnMapping::correctie_begin_col, &ColumnMapping::correctie_begin_credit_col};
    if (kind == "vjp") return {&ColumnMapping::vjp_col, &ColumnMapping::vjp_credit_col};
    if (kind == "interne") return {&ColumnMapping::interne_col, &ColumnMapping::interne_credit_col};
    // Any kind not tested above ends up here, the empty one included. Callers therefore pass a
    // name from kKinds or a result of classify_header_text that they have checked is not empty.
    return {&ColumnMapping::jaarrekening_col, &ColumnMapping::jaarrekening_credit_col};
}

// The order in which a row's amount columns are read. Each kind fills its own field, so the order
// does not change an amount, but it decides which of several unreadable cells in a row is
// reported.
constexpr std::string_view kKinds[] = {"interne", "correctie", "vjp", "jaarrekening"};

// The amount columns a header row names: per kind its leftmost debit (or plain) column, and
// a credit column when the kind has a debit column. Nothing when the row names neither a
// correction nor a year-end column.
std::optional<ColumnMapping> columns_named(const Sheet& sheet, const HeadingMerges& merges, std::size_t row,
                                           bool second_line) {
    struct Named {
        std::size_t col;
        std::string_view kind;
        std::optional<Side> side;
    };
    std::vector<Named> named;
    // The columns come left to right, and that makes the first match in the passes below the
    // leftmost column of its kind.
    for (const std::size_t c : header_columns(sheet, row, second_line)) {
        const Heading h = heading_of(sheet, merges, row, c, second_line);
        if (h.key.empty()) continue;
        const std::string_view kind = classify_header_text(h.key);
        if (!kind.empty()) named.push_back({c, kind, h.side});
    }
    ColumnMapping found;
    // Debit and plain columns are placed first, so a credit column is accepted even when it stands
    // left of its debit column. With "vjp debet" in column 3, "vjp credit" in 4 and another vjp
    // debit column in 6, the slots become 3 and 4. Column 6 gets no slot; amounts in it are met
    // later by the check on unread columns.
    for (const bool credit_pass : {false, true}) {
        for (const auto& n : named) {
            if ((n.side == Side::Credit) != credit_pass) continue;
            const AmountSlots slots = slots_of(n.kind);
            if (!credit_pass) {
                if (!(found.*slots.debit)) found.*slots.debit = n.col;
            } else if (found.*slots.debit && !(found.*slots.credit)) {
                found.*slots.credit = n.col;
            }
        }
    }
    // These two are the columns the proposal takes by default. A row that names only an internal
    // or annual-accounts column is not accepted, and the caller goes on to the next row.
    if (!found.correctie_begin_col && !found.vjp_col) return std::nullopt;
    found.header_row = row;
    return found;
}

// A candidate header row has a label of its own that names a column, alone or joined with
// the label below it: "Correctie" over "beginbalans" names one although neither half does.
bool names_a_column(const Sheet& sheet, std::size_t row, bool second_line) {
    // Looks at cells of the row itself and does not accept a row because the line below it names a
    // column. Otherwise a title in row 2 above "VJP" in row 3 would become the header, row 3 its
    // second line, and "Debet" and "Credit" in row 4 would count as data.
    for (std::size_t i = sheet.row_start(row), end = sheet.row_start(row + 1); i < end; ++i) {
        const std::string top = lower(label_at(sheet, row, sheet[i].col));
        if (top.empty()) continue;
        const std::string below = second_line ? lower(label_at(sheet, row + 1, sheet[i].col)) : std::string();
        if (!classify_header_text(top).empty() ||
            (!below.empty() && !classify_header_text(top + " " + below).empty())) {
            return true;
        }
    }
    return false;
}

// Meant for messages. cell_text gives nothing for error and date cells, so their code or text is
// taken here to let the user recognise the cell.
std::string shown_value(const Cell& cell) {
    if (const auto* e = std::get_if<ErrorCell>(&cell)) return e->code;
    if (const auto* d = std::get_if<DateTimeText>(&cell)) return d->iso;
    if (const auto* s = std::get_if<std::string>(&cell)) return std::string(trim(*s));
    return cell_text(cell);
}

// A number cell that repeats the row's account number ("0100" shown as 100) is no amount.
bool repeats_account_number(const Cell& cell, std::string_view account_id) {
    // Leading zeros are taken off both sides, but the last character stays, so "000" becomes "0"
    // and not an empty text. Account "0100" and a cell holding 100 both come down to "100".
    std::string text = cell_text(cell);
    const auto strip = [](std::string_view t) {
        while (t.size() > 1 && t.front() == '0') t.remove_prefix(1);
        return t;
    };
    return strip(text) == strip(account_id);
}

}  // namespace

std::string cell_text(const Cell& cell) {
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&cell)) {
        if (!std::isfinite(*d)) return {};
        // Large enough for any finite double in fixed notation: the largest has 309 digits before
        // the point, and the smallest need about 324 places after it.
        char buffer[400];
        // Fixed notation avoids an exponent, and a whole number gets no decimals. A year or
        // account number stored as the double 2024.0 thus gives "2024", which find_fiscal_year and
        // repeats_account_number can compare as digits.
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d, std::chars_format::fixed);
        if (ec != std::errc{}) return {};
        std::string text(buffer, end);
        // A negative zero prints as "-0"; it is made equal to an ordinary zero.
        if (text == "-0") text = "0";
        return text;
    }
    if (const auto* s = std::get_if<std::string>(&cell)) return std::string(trim(*s));
    if (const auto* b = std::get_if<bool>(&cell)) return *b ? "true" : "false";
    // Empty, error and date cells have no text here, so they cannot be taken for an account line,
    // a label or a year.
    return {};
}

namespace {

// Removes the blanks a number may be grouped with: spaces, no-break spaces and narrow
// no-break spaces.
std::string without_blanks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') continue;
        // The no-break spaces are compared as whole UTF-8 sequences, and the index skips their
        // remaining bytes, because a stray byte would make the number unreadable. substr shortens
        // itself near the end of the text, so the comparison stays in range.
        if (text.substr(i, 2) == "\xC2\xA0") {
            ++i;
            continue;
        }
        if (text.substr(i, 3) == "\xE2\x80\xAF") {
            i += 2;
            continue;
        }
        out += text[i];
    }
    return out;
}

// Digits grouped by `separator` in threes: "1.234.567" with "." gives "1234567".
std::optional<std::string> ungrouped(std::string_view digits, char separator) {
    std::string out;
    std::size_t group = 0;
    bool first = true;
    for (const char c : digits) {
        if (c == separator) {
            // A separator closes a group. The first group may have one to three digits, each later
            // one exactly three. "1.234.567" passes with groups of 1, 3 and 3; "1234.567.890"
            // fails on its first group and ".123.456" on an empty one.
            if (group == 0 || (first && group > 3) || (!first && group != 3)) return std::nullopt;
            first = false;
            group = 0;
            continue;
        }
        if (!is_digit(c)) return std::nullopt;
        out += c;
        ++group;
    }
    // The last group has no separator behind it and is checked here. "1.234.56" fails because two
    // digits remain, while digits without any separator pass at any length.
    if (group == 0 || (first && out.empty()) || (!first && group != 3)) return std::nullopt;
    return out;
}

}  // namespace

// Works in three steps: take off blanks and the marks around the number, decide which separator is
// the decimal one, then rebuild a plain text for Decimal::parse. "(€ 1.250,00)" loses its
// parentheses and euro sign, leaves "1.250,00", and is parsed as "-1250.00". Nothing is returned
// when any other character is left over.
std::optional<Decimal> parse_amount_text(std::string_view raw) {
    std::string text = without_blanks(trim(raw));
    std::string_view t = text;
    constexpr std::string_view kEuro = "\xE2\x82\xAC";
    bool euro = false;
    bool parentheses = false;
    bool sign = false;
    bool negative = false;
    // The marks may stand in any order, as in "-€ 5", "€ -5", "(€ 5)" or "€ 5-", so the loop
    // starts over after each one it removes. Each kind is taken off at most once; a second one
    // stays in the text and fails the digit check below.
    for (bool peeled = true; peeled && !t.empty();) {
        peeled = false;
        if (!parentheses && t.size() >= 2 && t.front() == '(' && t.back() == ')') {
            parentheses = peeled = true;
            t = t.substr(1, t.size() - 2);
        } else if (!euro && t.starts_with(kEuro)) {
            euro = peeled = true;
            t.remove_prefix(kEuro.size());
        } else if (!euro && t.ends_with(kEuro)) {
            euro = peeled = true;
            t.remove_suffix(kEuro.size());
        } else if (!sign && (t.front() == '-' || t.front() == '+')) {
            sign = peeled = true;
            negative = t.front() == '-';
            t.remove_prefix(1);
        } else if (!sign && t.back() == '-') {
            sign = negative = peeled = true;
            t.remove_suffix(1);
        }
    }
    // A sign inside accounting parentheses says the same twice or contradicts them.
    if (t.empty() || (parentheses && sign)) return std::nullopt;
    negative = negative || parentheses;

    // The decimal separator is the one that occurs last when both occur, or the only one
    // when it occurs once; a separator that repeats groups thousands.
    const auto commas = std::count(t.begin(), t.end(), ',');
    const auto points = std::count(t.begin(), t.end(), '.');
    std::string_view whole = t;
    std::string_view fraction;
    bool has_fraction = false;
    char grouping = 0;
    if (commas > 0 && points > 0) {
        // "1.234,50" ends in a comma part, so the comma is decimal and the point groups;
        // "1,234.50" is the reverse. The decimal separator may then occur once only, so
        // "1.234,5,6" is refused.
        const char decimal = t.rfind(',') > t.rfind('.') ? ',' : '.';
        grouping = decimal == ',' ? '.' : ',';
        if (std::count(t.begin(), t.end(), decimal) != 1) return std::nullopt;
        const auto at = t.find(decimal);
        whole = t.substr(0, at);
        fraction = t.substr(at + 1);
        has_fraction = true;
    } else if (commas == 1 || points == 1) {
        // A single separator is decimal even with three digits behind it: "1.234" is read as
        // 1.234, whereas "1.234.567" has a repeated separator and is read as 1234567.
        const auto at = t.find(commas == 1 ? ',' : '.');
        whole = t.substr(0, at);
        fraction = t.substr(at + 1);
        has_fraction = true;
    } else if (commas > 1 || points > 1) {
        grouping = commas > 1 ? ',' : '.';
    }
    std::string digits(whole);
    if (grouping != 0 && whole.find(grouping) != std::string_view::npos) {
        auto plain = ungrouped(whole, grouping);
        if (!plain) return std::nullopt;
        digits = std::move(*plain);
    }
    // One side of the separator may be empty but not both: ",50" becomes "0.50" and "12," becomes
    // "12", while "," alone is refused. This check also catches letters and marks that were not
    // peeled off.
    if (!std::all_of(digits.begin(), digits.end(), is_digit) ||
        !std::all_of(fraction.begin(), fraction.end(), is_digit) || (digits.empty() && fraction.empty())) {
        return std::nullopt;
    }
    std::string plain = (negative ? "-" : "") + (digits.empty() ? std::string("0") : digits);
    if (has_fraction && !fraction.empty()) plain += "." + std::string(fraction);
    auto value = Decimal::parse(plain);
    if (!value) return std::nullopt;
    return *value;
}

CellAmount read_cell_amount(const Cell& cell) {
    using Kind = CellAmount::Kind;
    // Empty and Unreadable are kept apart because the layout reader skips the first and stops on
    // the second. Blank text is treated as an empty cell.
    if (std::holds_alternative<EmptyCell>(cell)) return {};
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return {Kind::Amount, Decimal::from_int(*i)};
    if (const auto* d = std::get_if<double>(&cell)) {
        if (!std::isfinite(*d)) return {Kind::Unreadable, {}};
        // The shortest text that reads back as the same double is the number the sheet
        // holds ("1.005", not 1.00499999...); it is rounded to cents as a decimal, halves
        // away from zero, so no binary fraction decides a cent.
        char buffer[64];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
        if (ec != std::errc{}) return {Kind::Unreadable, {}};
        // Without a format, std::to_chars picks the shorter notation, so a large or tiny value may
        // come out as "1e+21". The parser used here must accept both forms.
        auto value = Decimal::parse_plain_or_scientific(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
        if (!value) return {Kind::Unreadable, {}};
        // A value of 1.005 gives 1.01 and -1.005 gives -1.01. A value that cannot be brought to
        // two decimals is reported as unreadable.
        auto cents = value->rescale(2, RoundingMode::HalfAwayFromZero);
        if (!cents) return {Kind::Unreadable, {}};
        return {Kind::Amount, *cents};
    }
    if (const auto* s = std::get_if<std::string>(&cell)) {
        if (trim(*s).empty()) return {};
        auto value = parse_amount_text(*s);
        if (!value) return {Kind::Unreadable, {}};
        return {Kind::Amount, *value};
    }
    // Booleans, error cells and dates hold a value that is no amount. They are not treated as
    // empty, so in a column that is read they stop the import.
    return {Kind::Unreadable, {}};
}

// Empty and unreadable cells both give nothing here. Code that must tell the user about an
// unreadable cell needs read_cell_amount.
std::optional<Decimal> cell_amount(const Cell& cell) {
    auto read = read_cell_amount(cell);
    if (read.kind != CellAmount::Kind::Amount) return std::nullopt;
    return read.value;
}

std::string_view classify_header_text(std::string_view s) {
    // Expects lower-case text, and the order of the tests decides when several fit: "correctie
    // balans vjp" is a correction column. "correctie" alone is not enough; it needs "begin" or
    // "balans" beside it. The views returned refer to string literals and stay valid, and an empty
    // one means no known column.
    if (contains(s, "correctie") && (contains(s, "begin") || contains(s, "balans"))) return "correctie";
    if (contains(s, "vjp") || contains(s, "year-end") || contains(s, "jaarend") || contains(s, "nog te ontvangen") ||
        contains(s, "nog te betalen")) {
        return "vjp";
    }
    if (contains(s, "jaarrekening")) return "jaarrekening";
    if (contains(s, "intern") && (contains(s, "saldi") || contains(s, "balans"))) return "interne";
    return "";
}

std::optional<std::pair<std::string, std::string>> split_account_cell(std::string_view text) {
    const std::string_view t = trim(text);
    std::size_t cut = 0;
    while (cut < t.size() && !is_space(t[cut])) ++cut;
    const std::string_view number = t.substr(0, cut);
    const std::string_view rest = trim(t.substr(cut));
    // The number must be the first word, have two to eight digits and be followed by a
    // description. "0100 Kas" gives "0100" and "Kas", with the zero kept because the number stays
    // text. A bare "4150" or a number cell is no account line.
    if (number.size() < 2 || number.size() > 8) return std::nullopt;
    if (!std::all_of(number.begin(), number.end(), is_digit)) return std::nullopt;
    if (rest.empty()) return std::nullopt;
    return std::pair{std::string(number), std::string(rest)};
}

// Finds the header in the top rows, takes the column with the most account lines below it as the
// account column, and then reads one AccountRow for each account line. An amount on such a line
// that cannot be read, or that stands in an unknown column, ends the whole read with an error
// naming the cell or column, so no partial result is returned.
std::expected<ParsedTrialBalance, std::string> detect_trial_balance_layout(const Sheet& sheet) {
    ParsedTrialBalance out;
    out.fiscal_year = find_fiscal_year(sheet);
    const HeadingMerges merges(sheet);

    std::optional<std::size_t> data_start;
    bool second_line = false;
    const std::size_t scan = std::min<std::size_t>(sheet.height(), 20);
    for (std::size_t r = 0; r < scan && !data_start; ++r) {
        if (is_booked_line(sheet, r)) continue;
        // The row below continues the header labels unless it already is an account line,
        // which then is the first data row.
        const bool has_second_line = r + 1 < sheet.height() && !is_account_row(sheet, r + 1);
        if (!names_a_column(sheet, r, has_second_line)) continue;
        // A row can name a column and still be refused here, for example when it has only an
        // annual-accounts heading. The scan then continues, and the first row that is accepted
        // ends it.
        if (auto found = columns_named(sheet, merges, r, has_second_line)) {
            out.columns = *found;
            second_line = has_second_line;
            data_start = r + (has_second_line ? 2 : 1);
        }
    }
    if (!data_start) {
        return std::unexpected(std::string("geen 'correctie beginbalans' of 'vjp's' kolom gevonden — is dit echt een brugstaat?"));
    }

    // Cells are held row by row, so everything from this index to the end of the sheet lies below
    // the header lines.
    const std::size_t first_data_cell = sheet.row_start(*data_start);
    std::map<std::size_t, std::size_t> counts;
    std::string scratch;
    for (std::size_t i = first_data_cell; i < sheet.size(); ++i) {
        const std::string_view text = text_view(sheet[i].value, scratch);
        if (!text.empty() && split_account_cell(text)) ++counts[sheet[i].col];
    }
    if (counts.empty()) return std::unexpected(std::string("geen kolom met rekeningnummers gevonden"));
    // The map is ordered by column and max_element returns the first of equal maxima, so the
    // leftmost column wins a tie: 12 matches in column 0 and 12 in column 3 give column 0.
    const auto best = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    out.columns.account_col = best->first;
    if (best->second == 1) out.warnings.emplace_back("kolom met rekeningnummers had ≤ 1 match — onzekere detectie");

    // The columns read, each with the field it fills and its side.
    struct ReadColumn {
        std::size_t col;
        std::optional<Decimal> AccountRow::*field;
        Side side;
    };
    // A heading over the account column itself heads account lines, not amounts.
    std::vector<ReadColumn> read_columns;
    for (const std::string_view kind : kKinds) {
        const AmountSlots slots = slots_of(kind);
        // The debit column comes before the credit column of the same kind, so the debit amount is
        // already in the field when the credit is taken off it.
        for (const auto& [slot, side] : {std::pair{slots.debit, Side::Debit}, std::pair{slots.credit, Side::Credit}}) {
            const auto& c = out.columns.*slot;
            if (c && *c != best->first) read_columns.push_back({*c, field_of(kind), side});
        }
    }
    const auto is_read = [&](std::size_t col) {
        return col == best->first ||
               std::any_of(read_columns.begin(), read_columns.end(), [&](const ReadColumn& r) { return r.col == col; });
    };
    // Columns already named in a warning. Each is reported once, however many rows hold an amount
    // in it.
    std::set<std::size_t> named_unbooked;
    // columns_named sets header_row before it returns a mapping, so the value is present once a
    // header was found.
    const std::size_t header_row = *out.columns.header_row;

    for (std::size_t i = first_data_cell; i < sheet.size(); ++i) {
        const auto entry = sheet[i];
        if (entry.col != best->first) continue;
        auto pair = split_account_cell(text_view(entry.value, scratch));
        // Lines without an account number, such as totals and subheadings, are passed over
        // together with their amounts, which are neither read nor checked.
        if (!pair) continue;
        AccountRow account;
        account.source_row = entry.row + 1;
        account.account_id = std::move(pair->first);
        account.description = std::move(pair->second);
        for (const auto& column : read_columns) {
            const Cell* cell = sheet.find(entry.row, column.col);
            if (cell == nullptr) continue;
            const CellAmount read = read_cell_amount(*cell);
            if (read.kind == CellAmount::Kind::Unreadable) {
                return std::unexpected("cel " + sheet_cell(sheet, entry.row, column.col) + ": bedrag '" +
                                       shown_value(*cell) + "' is niet te lezen");
            }
            // The field stays unset rather than becoming zero when none of its columns holds a
            // value.
            if (read.kind == CellAmount::Kind::Empty) continue;
            // Debit less credit: the amount of a credit column counts against the debit one.
            std::optional<Decimal>& amount = account.*column.field;
            if (!amount && column.side == Side::Debit) {
                amount = read.value;
                continue;
            }
            // An unset field counts as zero. Debit 200 and credit 50 give 150; a credit of 50
            // without a debit gives -50, which run_part later books on the credit side.
            const Decimal base = amount.value_or(Decimal{});
            auto sum = column.side == Side::Credit ? base.sub(read.value) : base.add(read.value);
            if (!sum) {
                return std::unexpected("cel " + sheet_cell(sheet, entry.row, column.col) + ": bedrag '" +
                                       shown_value(*cell) + "' is te groot");
            }
            amount = *sum;
        }
        // An amount in a column that is not read would be lost without a word.
        for (std::size_t j = sheet.row_start(entry.row), end = sheet.row_start(entry.row + 1); j < end; ++j) {
            const auto other = sheet[j];
            if (is_read(other.col)) continue;
            const CellAmount read = read_cell_amount(other.value);
            // Text that is no number, such as a note, and zero amounts lose nothing when they are
            // skipped, so they raise neither an error nor a warning.
            if (read.kind != CellAmount::Kind::Amount || read.value.is_zero()) continue;
            // The exemption is for cells not stored as text; a text that reads as an amount goes
            // on to the checks below.
            if (!std::holds_alternative<std::string>(other.value) &&
                repeats_account_number(other.value, account.account_id)) {
                continue;
            }
            if (named_unbooked.contains(other.col)) continue;
            const Heading h = heading_of(sheet, merges, header_row, other.col, second_line);
            const std::string letters = column_letters(sheet.origin_col() + other.col);
            if (!h.key.empty() && names_unbooked_column(h.key)) {
                named_unbooked.insert(other.col);
                out.warnings.push_back("kolom " + letters + " ('" + std::string(trim(h.text)) + "') wordt niet gelezen");
                continue;
            }
            const std::string heading = h.key.empty() ? " (zonder kop)" : " ('" + std::string(trim(h.text)) + "')";
            // A column whose heading does not mark it as unbooked may hold figures that belong in
            // the proposal, for instance a second vjp column. It therefore stops the read instead
            // of giving a warning.
            return std::unexpected("kolom " + letters + heading + " bevat bedragen die niet gelezen worden (cel " +
                                   sheet_cell(sheet, entry.row, other.col) + ")");
        }
        out.rows.push_back(std::move(account));
    }
    return out;
}

// Rows are turned into a Sheet first, so both forms of input follow the same detection and reading
// rules.
std::expected<ParsedTrialBalance, std::string> detect_trial_balance_layout(const Rows& rows) {
    return detect_trial_balance_layout(Sheet::from_rows(rows));
}

std::expected<ParsedTrialBalance, ReadError> read_trial_balance_workbook(std::string_view bytes) {
    auto workbook = Workbook::open(bytes);
    if (!workbook) {
        return std::unexpected(ReadError{"kan xlsx niet openen: " + workbook.error().message, workbook.error().over_limit});
    }
    // Must come before front(), which is undefined on an empty list. Only the first sheet of the
    // workbook is read.
    if (workbook->sheet_names().empty()) return std::unexpected(ReadError{"geen sheets in xlsx", false});
    auto sheet = workbook->read_sheet(workbook->sheet_names().front());
    if (!sheet) return std::unexpected(ReadError{"kan sheet niet lezen: " + sheet.error().message, sheet.error().over_limit});
    auto parsed = detect_trial_balance_layout(*sheet);
    // over_limit is passed on from opening the workbook and reading the sheet, and is false for a
    // layout that is not recognised, so a caller can tell the two apart.
    if (!parsed) return std::unexpected(ReadError{std::move(parsed.error()), false});
    return std::move(*parsed);
}

// The same read for callers that need just the message; the over_limit flag is dropped.
std::expected<ParsedTrialBalance, std::string> parse_trial_balance_workbook(std::string_view bytes) {
    auto parsed = read_trial_balance_workbook(bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::move(*parsed);
}

// ---- options ----

namespace {

// An empty or all-whitespace text counts as absent.
std::optional<std::string> unless_blank(const std::optional<std::string>& value) {
    // Trimming serves the test alone: a value that is kept is returned with its surrounding
    // blanks.
    if (!value || trim(*value).empty()) return std::nullopt;
    return value;
}

std::optional<std::string> unless_empty(const std::optional<std::string>& value) {
    // Stricter than unless_blank: a text of blanks counts as present and is returned as it is.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

namespace {

constexpr const char* kProposalConfig = "ProposalConfig";
// Must equal the number of entries in `fields` below. It is the bound that keeps fields[index] in
// range, and the message for an empty array states the same number.
constexpr std::size_t kProposalFields = 10;

// The array form: the values in field order; the first is required, absent trailing
// values take the values of an absent key.
json::Status decode_proposal_array(json::Reader& r, ProposalConfig& out) {
    // The position in this list is the position in the JSON array, so moving or inserting an entry
    // changes the meaning of existing input. The functions write straight into `out`; a value that
    // is absent at the end leaves its member as it was, so the two include flags depend on how
    // ProposalConfig initialises them.
    const std::vector<std::function<json::Status(json::Reader&)>> fields = {
        [&](json::Reader& rd) { return json::decode_value(rd, out.fiscal_year); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.journal_id); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.tegen_rek_correctie); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.tegen_rek_vjp); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.date_correctie); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.date_vjp); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.correctie_col_override); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.vjp_col_override); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.include_correctie); },
        [&](json::Reader& rd) { return json::decode_value(rd, out.include_vjp); },
    };
    std::size_t count = 0;
    auto s = r.read_array([&](std::size_t index) -> json::Status {
        // Checked before `fields` is indexed. An eleventh value has index 10 and is reported as
        // length 11.
        if (index >= kProposalFields) {
            return std::unexpected(r.data_error("invalid length " + std::to_string(index + 1) +
                                                ", expected fewer elements in array"));
        }
        // The index is popped only after the value was decoded, so the reader still has it when an
        // error is returned.
        r.push_index(index);
        if (auto st = fields[index](r); !st) return st;
        r.pop();
        count = index + 1;
        return {};
    });
    if (!s) return s;
    // The first value is the one required, so an array with at least one element has met the
    // requirement and only an empty one is refused.
    if (count == 0) {
        std::string message = "invalid length 0, expected struct ";
        message.append(kProposalConfig).append(" with 10 elements");
        return std::unexpected(r.data_error(message));
    }
    return {};
}

}  // namespace

json::Status decode_record(json::Reader& r, ProposalConfig& out) {
    // Both JSON forms fill the same members. A new option has to be added to the record below and
    // to the array list, where the place at the end leaves older arrays readable.
    if (r.peek() == json::Reader::Kind::Array) return decode_proposal_array(r, out);
    return json::RecordDecoder(r, kProposalConfig)
        .required("fiscal_year", out.fiscal_year)
        .optional("journal_id", out.journal_id)
        .optional("tegen_rek_correctie", out.tegen_rek_correctie)
        .optional("tegen_rek_vjp", out.tegen_rek_vjp)
        .optional("date_correctie", out.date_correctie)
        .optional("date_vjp", out.date_vjp)
        .optional("correctie_col_override", out.correctie_col_override)
        .optional("vjp_col_override", out.vjp_col_override)
        .with_default("include_correctie", out.include_correctie, true)
        .with_default("include_vjp", out.include_vjp, true)
        .run();
}

std::expected<ProposalConfig, std::string> read_proposal_config(std::string_view json_text) {
    auto decoded = json::decode_request_text<ProposalConfig>(json_text);
    if (!decoded) return std::unexpected(decoded.error().to_string());
    return *decoded;
}

// ---- proposal ----

namespace {

// What sets the two entries of a proposal apart. run_part handles both alike and takes everything
// that differs from here.
struct PartSettings {
    bool runs;
    // Unset when there is neither an override nor a detected column; the part is then skipped.
    std::optional<std::size_t> column;
    std::string date;
    std::string description;
    std::string contra;
    const char* label;
};

// The field a column fills; a credit column fills the field of its heading, whose amount
// is debit less credit.
std::optional<Decimal> AccountRow::*amount_field(const ColumnMapping& columns, std::size_t column) {
    // An unset optional does not compare equal to a column number, so columns that were not found
    // cannot match. With vjp in columns 4 and 5, either number gives the vjp field, which already
    // holds debit less credit. A column without a role gives a null member pointer.
    if (columns.correctie_begin_col == column) return &AccountRow::correctie_begin;
    if (columns.vjp_col == column) return &AccountRow::vjp;
    if (columns.interne_col == column) return &AccountRow::interne;
    if (columns.jaarrekening_col == column) return &AccountRow::jaarrekening;
    if (columns.correctie_begin_credit_col == column) return &AccountRow::correctie_begin;
    if (columns.vjp_credit_col == column) return &AccountRow::vjp;
    if (columns.interne_credit_col == column) return &AccountRow::interne;
    if (columns.jaarrekening_credit_col == column) return &AccountRow::jaarrekening;
    return nullptr;
}

void run_part(const ParsedTrialBalance& parsed, const std::string& journal, const PartSettings& part,
              Proposal& proposal) {
    // A part that is switched off, has no column, or points at a column without a role leaves the
    // proposal as it was, without an entry or a warning.
    if (!part.runs || !part.column) return;
    const auto field = amount_field(parsed.columns, *part.column);
    if (field == nullptr) return;
    ProposedEntry entry{journal, part.date, part.description, {}};
    Decimal total;
    bool contra_used = false;
    for (const auto& row : parsed.rows) {
        const auto& amount = row.*field;
        if (!amount || amount->is_zero()) continue;
        auto sum = total.add(*amount);
        // On overflow the row is left out and total keeps its previous value, so total remains the
        // debits less the credits of the lines actually in the entry.
        if (!sum) {
            proposal.warnings.push_back("Kolom '" + std::string(part.label) + "' bevat een te groot totaal bij rekening " +
                                        row.account_id + " — controleer de bron.");
            continue;
        }
        total = *sum;
        ProposedLine line;
        line.account_id = row.account_id;
        // Amounts on a line are positive, and the side carries the sign: 250 becomes a debit of
        // 250 and -250 a credit of 250.
        if (amount->is_positive()) line.debit = *amount;
        else line.credit = amount->negated();
        line.description = part.description + " (" + row.description + ")";
        // Set for a row that is really booked. A contra account listed with a zero or missing
        // amount does not count as used.
        if (row.account_id == part.contra) contra_used = true;
        entry.lines.push_back(std::move(line));
    }
    if (entry.lines.empty()) return;
    if (!total.is_zero()) {
        // When the source already books on the contra account, a closing line could hide an error
        // in the source. The entry is then kept out of balance and the warning gives the
        // difference.
        if (contra_used) {
            proposal.warnings.push_back("Kolom '" + std::string(part.label) + "' is niet in balans (delta: " +
                                        total.to_string() + ") ondanks dat sluitrekening " + part.contra +
                                        " al voorkomt — controleer de bron.");
        } else {
            ProposedLine closing;
            closing.account_id = part.contra;
            // The closing line takes the side opposite to the total. Debits of 500 and credits of
            // 425 leave 75, closed with a credit of 75; a total of -75 is closed with a debit of
            // 75.
            if (total.is_negative()) closing.debit = total.negated();
            else closing.credit = total;
            closing.description = part.description + " (sluitpost)";
            entry.lines.push_back(std::move(closing));
            proposal.warnings.push_back("Kolom '" + std::string(part.label) + "' had een delta van " + total.to_string() +
                                        "; automatisch sluitpost toegevoegd op " + part.contra + ".");
        }
    }
    proposal.entries.push_back(std::move(entry));
}

}  // namespace

// Makes at most two entries, the opening correction first and the year-end items second. The
// warnings from reading the sheet come before those added here.
Proposal build_opening_balance_proposal(const ParsedTrialBalance& parsed, const ProposalConfig& config) {
    Proposal proposal;
    proposal.warnings = parsed.warnings;
    // The year comes from the configuration, not from the year found in the sheet. It goes into
    // the descriptions and the default dates.
    const std::string year = std::to_string(config.fiscal_year);
    const std::string journal = unless_blank(config.journal_id).value_or("MEMO");
    const auto column = [](const std::optional<std::uint32_t>& override_col, const std::optional<std::size_t>& detected) {
        // An override counts when it is present, so column 0 can be chosen. It is compared with
        // the detected columns and therefore uses the same zero-based numbering from the sheet's
        // origin.
        return override_col ? std::optional<std::size_t>(*override_col) : detected;
    };
    run_part(parsed, journal,
             PartSettings{config.include_correctie, column(config.correctie_col_override, parsed.columns.correctie_begin_col),
                          unless_empty(config.date_correctie).value_or(year + "-01-01"), "Correctie beginbalans " + year,
                          unless_blank(config.tegen_rek_correctie).value_or("99997"), "correctie beginbalans"},
             proposal);
    // The same steps as for the correction, but dated at the end of the year by default and with
    // its own contra account, so the two closing lines stay apart unless the configuration names
    // one account for both.
    run_part(parsed, journal,
             PartSettings{config.include_vjp, column(config.vjp_col_override, parsed.columns.vjp_col),
                          unless_empty(config.date_vjp).value_or(year + "-12-31"), "VJP's " + year,
                          unless_blank(config.tegen_rek_vjp).value_or("99998"), "vjp's"},
             proposal);
    return proposal;
}

}  // namespace vorandel::import_export::xlsx

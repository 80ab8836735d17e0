// Layout detection of a bridge statement and the opening-balance proposal built from it.

#include "vorandel/import_export/xlsx/trial_balance.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <map>

#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::import_export::xlsx {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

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
    if (const auto* s = std::get_if<std::string>(&cell)) return trim(*s);
    scratch = cell_text(cell);
    return scratch;
}

std::string text_at(const Sheet& sheet, std::size_t row, std::size_t col) {
    const Cell* cell = sheet.find(row, col);
    return cell != nullptr ? cell_text(*cell) : std::string();
}

std::optional<std::int32_t> find_fiscal_year(const Sheet& sheet) {
    const std::size_t end = sheet.row_start(8);
    std::string scratch;
    for (std::size_t i = 0; i < end; ++i) {
        std::string_view rest = text_view(sheet[i].value, scratch);
        while (!rest.empty()) {
            while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
            std::size_t len = 0;
            while (len < rest.size() && !is_space(rest[len])) ++len;
            const std::string_view word = rest.substr(0, len);
            rest.remove_prefix(len);
            if (word.size() != 4 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                continue;
            }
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

// The columns holding a value in a row and, for a two-line header, in the row below,
// left to right.
std::vector<std::size_t> header_columns(const Sheet& sheet, std::size_t row, bool with_next_row) {
    std::vector<std::size_t> columns;
    const std::size_t end = sheet.row_start(row + (with_next_row ? 2 : 1));
    for (std::size_t i = sheet.row_start(row); i < end; ++i) columns.push_back(sheet[i].col);
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    return columns;
}

}  // namespace

std::string cell_text(const Cell& cell) {
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return std::to_string(*i);
    if (const auto* d = std::get_if<double>(&cell)) {
        if (!std::isfinite(*d)) return {};
        char buffer[400];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d, std::chars_format::fixed);
        if (ec != std::errc{}) return {};
        std::string text(buffer, end);
        if (text == "-0") text = "0";
        return text;
    }
    if (const auto* s = std::get_if<std::string>(&cell)) return std::string(trim(*s));
    if (const auto* b = std::get_if<bool>(&cell)) return *b ? "true" : "false";
    return {};
}

std::optional<Decimal> cell_amount(const Cell& cell) {
    if (const auto* i = std::get_if<std::int64_t>(&cell)) return Decimal::from_int(*i);
    if (const auto* d = std::get_if<double>(&cell)) {
        if (!std::isfinite(*d)) return std::nullopt;
        // The shortest text that reads back as the same double is the number the sheet
        // holds ("1.005", not 1.00499999...); it is rounded to cents as a decimal, halves
        // away from zero, so no binary fraction decides a cent.
        char buffer[64];
        const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
        if (ec != std::errc{}) return std::nullopt;
        auto value = Decimal::parse_plain_or_scientific(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
        if (!value) return std::nullopt;
        auto cents = value->rescale(2, RoundingMode::HalfAwayFromZero);
        if (!cents) return std::nullopt;
        return *cents;
    }
    const auto* s = std::get_if<std::string>(&cell);
    if (s == nullptr) return std::nullopt;
    std::string text(trim(*s));
    if (text.empty()) return std::nullopt;
    std::erase(text, ' ');
    const auto last_comma = text.rfind(',');
    const auto last_point = text.rfind('.');
    if (last_comma != std::string::npos && last_point != std::string::npos) {
        if (last_point > last_comma) {
            std::erase(text, ',');
        } else {
            std::erase(text, '.');
            std::replace(text.begin(), text.end(), ',', '.');
        }
    } else if (last_comma != std::string::npos) {
        std::replace(text.begin(), text.end(), ',', '.');
    }
    // Plain form only: optional sign, digits, at most one point.
    std::string_view body(text);
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    if (body.empty() || std::count(body.begin(), body.end(), '.') > 1 ||
        !std::all_of(body.begin(), body.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }) ||
        !std::any_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    auto value = Decimal::parse(text);
    if (!value) return std::nullopt;
    return *value;
}

std::string_view classify_header_text(std::string_view s) {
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
    if (number.size() < 2 || number.size() > 8) return std::nullopt;
    if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    if (rest.empty()) return std::nullopt;
    return std::pair{std::string(number), std::string(rest)};
}

std::expected<ParsedTrialBalance, std::string> detect_trial_balance_layout(const Sheet& sheet) {
    ParsedTrialBalance out;
    out.fiscal_year = find_fiscal_year(sheet);

    std::optional<std::size_t> data_start;
    const std::size_t scan = std::min<std::size_t>(sheet.height(), 20);
    for (std::size_t r = 0; r < scan && !data_start; ++r) {
        // The row below continues the header labels unless it already is an account line,
        // which then is the first data row.
        const bool has_second_line = r + 1 < sheet.height() && !is_account_row(sheet, r + 1);
        // A candidate has a label of its own that names a column, alone or joined with the
        // label below it: "Correctie" over "beginbalans" names one although neither half does.
        bool candidate = false;
        for (std::size_t i = sheet.row_start(r), end = sheet.row_start(r + 1); i < end && !candidate; ++i) {
            const std::string top = lower(cell_text(sheet[i].value));
            if (top.empty()) continue;
            const std::string below = has_second_line ? lower(text_at(sheet, r + 1, sheet[i].col)) : std::string();
            candidate = !classify_header_text(top).empty() ||
                        (!below.empty() && !classify_header_text(top + " " + below).empty());
        }
        if (!candidate) continue;
        ColumnMapping found;
        for (const std::size_t c : header_columns(sheet, r, has_second_line)) {
            std::string header = lower(text_at(sheet, r, c));
            if (has_second_line) {
                const std::string below = text_at(sheet, r + 1, c);
                if (!below.empty()) header += " " + lower(below);
            }
            const std::string_view text = trim(header);
            if (text.empty()) continue;
            const std::string_view kind = classify_header_text(text);
            std::optional<std::size_t>* slot = kind == "correctie"      ? &found.correctie_begin_col
                                               : kind == "vjp"          ? &found.vjp_col
                                               : kind == "interne"      ? &found.interne_col
                                               : kind == "jaarrekening" ? &found.jaarrekening_col
                                                                        : nullptr;
            if (slot != nullptr && !*slot) *slot = c;
        }
        if (found.correctie_begin_col || found.vjp_col) {
            found.header_row = r;
            out.columns = found;
            data_start = r + (has_second_line ? 2 : 1);
        }
    }
    if (!data_start) {
        return std::unexpected(std::string("geen 'correctie beginbalans' of 'vjp's' kolom gevonden — is dit echt een brugstaat?"));
    }

    const std::size_t first_data_cell = sheet.row_start(*data_start);
    std::map<std::size_t, std::size_t> counts;
    std::string scratch;
    for (std::size_t i = first_data_cell; i < sheet.size(); ++i) {
        const std::string_view text = text_view(sheet[i].value, scratch);
        if (!text.empty() && split_account_cell(text)) ++counts[sheet[i].col];
    }
    if (counts.empty()) return std::unexpected(std::string("geen kolom met rekeningnummers gevonden"));
    const auto best = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    out.columns.account_col = best->first;
    if (best->second == 1) out.warnings.emplace_back("kolom met rekeningnummers had ≤ 1 match — onzekere detectie");

    const auto amount_at = [&sheet](std::size_t row, const std::optional<std::size_t>& col) -> std::optional<Decimal> {
        if (!col) return std::nullopt;
        const Cell* cell = sheet.find(row, *col);
        return cell != nullptr ? cell_amount(*cell) : std::nullopt;
    };
    for (std::size_t i = first_data_cell; i < sheet.size(); ++i) {
        const auto entry = sheet[i];
        if (entry.col != best->first) continue;
        auto pair = split_account_cell(text_view(entry.value, scratch));
        if (!pair) continue;
        AccountRow account;
        account.source_row = entry.row + 1;
        account.account_id = std::move(pair->first);
        account.description = std::move(pair->second);
        account.interne = amount_at(entry.row, out.columns.interne_col);
        account.correctie_begin = amount_at(entry.row, out.columns.correctie_begin_col);
        account.vjp = amount_at(entry.row, out.columns.vjp_col);
        account.jaarrekening = amount_at(entry.row, out.columns.jaarrekening_col);
        out.rows.push_back(std::move(account));
    }
    return out;
}

std::expected<ParsedTrialBalance, std::string> detect_trial_balance_layout(const Rows& rows) {
    return detect_trial_balance_layout(Sheet::from_rows(rows));
}

std::expected<ParsedTrialBalance, ReadError> read_trial_balance_workbook(std::string_view bytes) {
    auto workbook = Workbook::open(bytes);
    if (!workbook) {
        return std::unexpected(ReadError{"kan xlsx niet openen: " + workbook.error().message, workbook.error().over_limit});
    }
    if (workbook->sheet_names().empty()) return std::unexpected(ReadError{"geen sheets in xlsx", false});
    auto sheet = workbook->read_sheet(workbook->sheet_names().front());
    if (!sheet) return std::unexpected(ReadError{"kan sheet niet lezen: " + sheet.error().message, sheet.error().over_limit});
    auto parsed = detect_trial_balance_layout(*sheet);
    if (!parsed) return std::unexpected(ReadError{std::move(parsed.error()), false});
    return std::move(*parsed);
}

std::expected<ParsedTrialBalance, std::string> parse_trial_balance_workbook(std::string_view bytes) {
    auto parsed = read_trial_balance_workbook(bytes);
    if (!parsed) return std::unexpected(std::move(parsed.error().message));
    return std::move(*parsed);
}

// ---- options ----

namespace {

// An empty or all-whitespace text counts as absent.
std::optional<std::string> unless_blank(const std::optional<std::string>& value) {
    if (!value || trim(*value).empty()) return std::nullopt;
    return value;
}

std::optional<std::string> unless_empty(const std::optional<std::string>& value) {
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace

namespace {

constexpr const char* kProposalConfig = "ProposalConfig";
constexpr std::size_t kProposalFields = 10;

// The array form: the values in field order; the first is required, absent trailing
// values take the values of an absent key.
json::Status decode_proposal_array(json::Reader& r, ProposalConfig& out) {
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
        if (index >= kProposalFields) {
            return std::unexpected(r.data_error("invalid length " + std::to_string(index + 1) +
                                                ", expected fewer elements in array"));
        }
        r.push_index(index);
        if (auto st = fields[index](r); !st) return st;
        r.pop();
        count = index + 1;
        return {};
    });
    if (!s) return s;
    if (count == 0) {
        std::string message = "invalid length 0, expected struct ";
        message.append(kProposalConfig).append(" with 10 elements");
        return std::unexpected(r.data_error(message));
    }
    return {};
}

}  // namespace

json::Status decode_record(json::Reader& r, ProposalConfig& out) {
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

struct PartSettings {
    bool runs;
    std::optional<std::size_t> column;
    std::string date;
    std::string description;
    std::string contra;
    const char* label;
};

std::optional<Decimal> AccountRow::*amount_field(const ColumnMapping& columns, std::size_t column) {
    if (columns.correctie_begin_col == column) return &AccountRow::correctie_begin;
    if (columns.vjp_col == column) return &AccountRow::vjp;
    if (columns.interne_col == column) return &AccountRow::interne;
    if (columns.jaarrekening_col == column) return &AccountRow::jaarrekening;
    return nullptr;
}

void run_part(const ParsedTrialBalance& parsed, const std::string& journal, const PartSettings& part,
              Proposal& proposal) {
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
        if (!sum) {
            proposal.warnings.push_back("Kolom '" + std::string(part.label) + "' bevat een te groot totaal bij rekening " +
                                        row.account_id + " — controleer de bron.");
            continue;
        }
        total = *sum;
        ProposedLine line;
        line.account_id = row.account_id;
        if (amount->is_positive()) line.debit = *amount;
        else line.credit = amount->negated();
        line.description = part.description + " (" + row.description + ")";
        if (row.account_id == part.contra) contra_used = true;
        entry.lines.push_back(std::move(line));
    }
    if (entry.lines.empty()) return;
    if (!total.is_zero()) {
        if (contra_used) {
            proposal.warnings.push_back("Kolom '" + std::string(part.label) + "' is niet in balans (delta: " +
                                        total.to_string() + ") ondanks dat sluitrekening " + part.contra +
                                        " al voorkomt — controleer de bron.");
        } else {
            ProposedLine closing;
            closing.account_id = part.contra;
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

Proposal build_opening_balance_proposal(const ParsedTrialBalance& parsed, const ProposalConfig& config) {
    Proposal proposal;
    proposal.warnings = parsed.warnings;
    const std::string year = std::to_string(config.fiscal_year);
    const std::string journal = unless_blank(config.journal_id).value_or("MEMO");
    const auto column = [](const std::optional<std::uint32_t>& override_col, const std::optional<std::size_t>& detected) {
        return override_col ? std::optional<std::size_t>(*override_col) : detected;
    };
    run_part(parsed, journal,
             PartSettings{config.include_correctie, column(config.correctie_col_override, parsed.columns.correctie_begin_col),
                          unless_empty(config.date_correctie).value_or(year + "-01-01"), "Correctie beginbalans " + year,
                          unless_blank(config.tegen_rek_correctie).value_or("99997"), "correctie beginbalans"},
             proposal);
    run_part(parsed, journal,
             PartSettings{config.include_vjp, column(config.vjp_col_override, parsed.columns.vjp_col),
                          unless_empty(config.date_vjp).value_or(year + "-12-31"), "VJP's " + year,
                          unless_blank(config.tegen_rek_vjp).value_or("99998"), "vjp's"},
             proposal);
    return proposal;
}

}  // namespace vorandel::import_export::xlsx

#pragma once
// An accountant's bridge statement (brugstaat) read from an xlsx workbook: its fiscal
// year, header row, amount columns and account rows; and the opening-balance correction
// and year-end entries proposed from it. Nothing here touches a file or a database.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/import_export/xlsx/workbook.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::import_export::xlsx {

// Column and row numbers count from 0 at the top-left cell of the used range. A heading
// over separate debit and credit columns (Debet | Credit below it) gives its amount column
// (the debit one) and its credit column: the account's amount is debit less credit.
struct ColumnMapping {
    std::optional<std::size_t> account_col;
    std::optional<std::size_t> interne_col;
    std::optional<std::size_t> correctie_begin_col;
    std::optional<std::size_t> vjp_col;
    std::optional<std::size_t> jaarrekening_col;
    std::optional<std::size_t> header_row;
    std::optional<std::size_t> interne_credit_col;
    std::optional<std::size_t> correctie_begin_credit_col;
    std::optional<std::size_t> vjp_credit_col;
    std::optional<std::size_t> jaarrekening_credit_col;
};

struct AccountRow {
    std::size_t source_row = 0;  // 1-based position in the used range
    std::string account_id;
    std::string description;
    std::optional<Decimal> interne;
    std::optional<Decimal> correctie_begin;
    std::optional<Decimal> vjp;
    std::optional<Decimal> jaarrekening;
};

struct ParsedTrialBalance {
    ColumnMapping columns;
    std::vector<AccountRow> rows;
    std::vector<std::string> warnings;
    std::optional<std::int32_t> fiscal_year;
};

// Reads the first sheet of the workbook; the error is one of the reader's Dutch texts
// ("kan xlsx niet openen: ...", "geen sheets in xlsx", "kan sheet niet lezen: ...", or a
// layout refusal of detect_trial_balance_layout), marked `over_limit` when a limit of the
// workbook reader refused the file.
std::expected<ParsedTrialBalance, ReadError> read_trial_balance_workbook(std::string_view bytes);
// The same with the error's text only.
std::expected<ParsedTrialBalance, std::string> parse_trial_balance_workbook(std::string_view bytes);

// Finds the layout of a sheet's used range and reads its account rows. Every amount of an
// account row is read or the sheet is refused: a cell of a read column that holds no
// readable amount is refused naming the cell, and an amount in a column that is not read
// is refused naming the column, unless its heading names a column that is not booked
// (previous year, budget, difference, notes), which is then named in a warning.
std::expected<ParsedTrialBalance, std::string> detect_trial_balance_layout(const Sheet& sheet);
std::expected<ParsedTrialBalance, std::string> detect_trial_balance_layout(const Rows& rows);

// The text of a cell as the layout detection sees it (trimmed; empty for other kinds).
std::string cell_text(const Cell& cell);
// What a cell of an amount column holds: nothing, an amount, or a value that is no amount.
struct CellAmount {
    enum class Kind { Empty, Amount, Unreadable };
    Kind kind = Kind::Empty;
    Decimal value;
};
// Integers as they are, floating point rounded to cents, texts by parse_amount_text; blank
// texts and empty cells are empty; any other cell (a boolean, an error, a date) is no amount.
CellAmount read_cell_amount(const Cell& cell);
// The amount of a cell when it holds one.
std::optional<Decimal> cell_amount(const Cell& cell);
// An amount typed as text: "," or "." as decimal separator and the other (or the same one
// repeated, or a space) between groups of three digits; negative as "-1.716,07",
// "1.716,07-" or "(1.716,07)"; a euro sign before or after. Anything else is no amount.
std::optional<Decimal> parse_amount_text(std::string_view text);
// "correctie", "vjp", "jaarrekening", "interne" or "" for a lower-cased header text.
std::string_view classify_header_text(std::string_view lower);
// "1000 Kas" -> ("1000", "Kas"): 2 to 8 digits, whitespace, a non-empty name.
std::optional<std::pair<std::string, std::string>> split_account_cell(std::string_view text);

struct ProposalConfig {
    std::int32_t fiscal_year = 0;
    std::optional<std::string> journal_id;
    std::optional<std::string> tegen_rek_correctie;
    std::optional<std::string> tegen_rek_vjp;
    std::optional<std::string> date_correctie;
    std::optional<std::string> date_vjp;
    std::optional<std::uint32_t> correctie_col_override;
    std::optional<std::uint32_t> vjp_col_override;
    bool include_correctie = true;
    bool include_vjp = true;
};

// Reads the options from JSON; the error is the JSON reader's message.
std::expected<ProposalConfig, std::string> read_proposal_config(std::string_view json_text);

struct ProposedLine {
    std::string account_id;
    std::optional<Decimal> debit;
    std::optional<Decimal> credit;
    std::string description;
};

struct ProposedEntry {
    std::string journal_id;
    std::string date;
    std::string description;
    std::vector<ProposedLine> lines;
};

struct Proposal {
    std::vector<ProposedEntry> entries;
    std::vector<std::string> warnings;
};

Proposal build_opening_balance_proposal(const ParsedTrialBalance& parsed, const ProposalConfig& config);

}  // namespace vorandel::import_export::xlsx

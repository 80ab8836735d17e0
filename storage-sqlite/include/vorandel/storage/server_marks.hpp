#pragma once
// What the server keeps for itself: the marks it writes to remember a state of the books
// that no row of a booking holds. They live in a table of their own (server_marks), beside
// no office setting, so that no settings route reads, writes or lists them; every reader
// and writer of a mark goes through this header, on the connection of the caller's read or
// write. Being a table of the company's, a mark goes with the full export, a backup and its
// restore, a copy of the books and a purge.
//
// A mark's key is its kind followed by what it is of:
// - bank_line_given_back_<booking>: "<staged line>|<ledger account>", the line a storno or
//   a change of the booking gave back to the inbox, and the account it was booked on;
// - draft_given_back_<booking>: "<draft>[,<draft>...]", the drafts of outside items a
//   storno of the booking, or a decision that left it unposted, gave back to review;
// - margin_good_given_back_<booking>: a JSON array of {"good", "sale" (1 for the good's
//   sale, 0 for its purchase), "sale_date", "sale_price", "sale_relation_id"}, the margin
//   goods a decision that left the booking unposted put back in stock (its sale) or out of
//   stock (its purchase), with the sale as it stood;
// - capital_correction_<booking>: "<fiscal year>", a capital correction on top of that
//   year's opening, never the opening itself;
// - yearend_generated_<year>: {"closing_id": n, "opening_id": n or null}, the bookings the
//   year-end close of that year made.
// A mark whose value cannot be read is a storage error for its reader, never no mark.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::storage {

inline constexpr std::string_view kBankLineGivenBackMark = "bank_line_given_back_";
inline constexpr std::string_view kDraftsGivenBackMark = "draft_given_back_";
inline constexpr std::string_view kMarginGoodsGivenBackMark = "margin_good_given_back_";
inline constexpr std::string_view kCapitalCorrectionMark = "capital_correction_";
inline constexpr std::string_view kYearEndCloseMark = "yearend_generated_";

// The key of the mark of kind `kind` (one of the above) of `of`: a booking's number, a year.
std::string mark_key(std::string_view kind, std::int64_t of);

struct ServerMark {
    std::string key;
    std::string value;
};

// The value of mark `key` of the company; none when it has no such mark.
Result<std::optional<std::string>> read_mark_in(SQLite::Database& db, const std::string& company_id,
                                                std::string_view key);
// Every mark of kind `kind` of the company, in key order.
Result<std::vector<ServerMark>> marks_of_kind_in(SQLite::Database& db, const std::string& company_id,
                                                 std::string_view kind);
// Mark `key` of the company set to `value`, in place of what it held.
Result<void> write_mark_in(SQLite::Database& db, const std::string& company_id, std::string_view key,
                           std::string_view value);
// Mark `key` of the company gone; a mark that is not there is no error.
Result<void> drop_mark_in(SQLite::Database& db, const std::string& company_id, std::string_view key);

// The marks an earlier build kept among the company's settings (of kinds bank line,
// capital correction and year-end close) moved into the store, in the caller's write: a
// backup of such a build restored as a scenario brings them there.
Result<void> adopt_marks_from_settings_in(SQLite::Database& db, const std::string& company_id);

// An SQL condition that the booking of row alias `alias` (its columns company_id and id)
// is marked a capital correction, for a query that asks it of many bookings at once.
std::string capital_correction_marked_sql(std::string_view alias);

// Whether `key` names something the server keeps for itself: a mark of the kinds above, or
// one of the records of its own runs that stay among the settings, where their readers
// look for them (the integrity check's last result, the backup monitor's figures, the
// weekly summary's last send, the VAT-return reminder of a quarter, the one-time
// conversions done). No settings route writes, changes, deletes or lists either; the
// server writes them itself.
bool is_server_kept_key(std::string_view key);

}  // namespace vorandel::storage

#pragma once
// The kinds of record that rest on a booking, each judged by a function of its own
// (booking_dependents.hpp says what they do). A judge is asked for booking `id` of the
// company, its fate, and `by`, the booking whose write it is (the storno whose delete lets
// `id` stand again; `id` itself otherwise), which a refusal names as its `id`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/booking_dependents.hpp"

namespace vorandel::storage::rests_on {

// The refusal of a write that a margin good's booking does not follow:
// "error.transaction.margin_good|id=<booking>&good_id=<good>&booking=purchase|sale".
inline constexpr const char* kMarginGoodRefusal = "error.transaction.margin_good";
// The refusals of a write that lets a booking stand again (a storno's delete) while what
// rested on it is held by another booking made since; `id` the write's booking,
// `reversed_id` the booking that would stand again, `booking` the one that holds it now:
// - the bank line it gave back: "error.transaction.bank_line_booked_again|id=..&line_id=<line>
//   &booking=..&reversed_id=..";
// - the draft it gave back to review: "error.transaction.draft_booked_again|id=..&draft_id=<draft>
//   &booking=..&reversed_id=..";
// - an asset's depreciation it booked: "error.transaction.depreciation_booked_again|id=..
//   &asset_id=<asset>&booking=..&reversed_id=..";
// - the revaluation it booked: "error.transaction.revaluation_booked_again|id=..&booking=..
//   &reversed_id=..".
inline constexpr const char* kBankLineBookedAgainRefusal = "error.transaction.bank_line_booked_again";
inline constexpr const char* kDraftBookedAgainRefusal = "error.transaction.draft_booked_again";
inline constexpr const char* kDepreciationBookedAgainRefusal = "error.transaction.depreciation_booked_again";
inline constexpr const char* kRevaluationBookedAgainRefusal = "error.transaction.revaluation_booked_again";

// What a booking moves one account by is debit − credit of its lines on that account, in
// the base currency (a line's base amount, else its amount). A staged bank line is booked on
// its bank account by a booking exactly while that booking moves the account by the line's
// own movement: its amount for money received (a debit), the negated amount for money paid
// out.
// The line of a booking on `side` ("Debit" or "Credit") for `base_amount` added to `net`;
// false when the amount does not read or the sum leaves the range.
bool add_booked_movement(Decimal& net, std::string_view side, std::string_view base_amount);
// The movement of its bank account that books a staged line of `amount`, money in when
// `received` (the bank's credit); none when the amount does not read.
std::optional<Decimal> staged_line_movement(std::string_view amount, bool received);

// The booking that storno `id` reverses; none when `id` is no storno.
std::optional<std::int64_t> reversed_by_storno(SQLite::Database& db, const std::string& company_id, std::int64_t id);

Result<void> follow_staged_lines_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate, std::int64_t by);
Result<void> follow_documents_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                 BookingFate fate, std::int64_t by);
Result<void> follow_margin_goods_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate, std::int64_t by);
Result<void> follow_drafts_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                              BookingFate fate, std::int64_t by);
Result<void> follow_year_end_close_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                      BookingFate fate, std::int64_t by);
Result<void> follow_depreciation_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate, std::int64_t by);
Result<void> follow_revaluation_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                   BookingFate fate, std::int64_t by);
Result<void> follow_capital_correction_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                          BookingFate fate, std::int64_t by);

}  // namespace vorandel::storage::rests_on

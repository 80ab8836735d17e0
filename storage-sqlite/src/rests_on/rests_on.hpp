#pragma once
// The kinds of record that rest on a booking, each judged by a function of its own
// (booking_dependents.hpp says what they do).

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/storage/booking_dependents.hpp"

namespace vorandel::storage::rests_on {

// The refusal of a write that a margin good's booking does not follow:
// "error.transaction.margin_good|id=<booking>&good_id=<good>&booking=purchase|sale".
inline constexpr const char* kMarginGoodRefusal = "error.transaction.margin_good";
// The refusal of a storno's delete while the bank line its booking gave back is booked by
// another booking: "error.transaction.bank_line_booked_again|id=<storno>&line_id=<line>
// &booking=<the other booking>&reversed_id=<the booking it reverses>".
inline constexpr const char* kBankLineBookedAgainRefusal = "error.transaction.bank_line_booked_again";

// The booking that storno `id` reverses; none when `id` is no storno.
std::optional<std::int64_t> reversed_by_storno(SQLite::Database& db, const std::string& company_id, std::int64_t id);

Result<void> follow_staged_lines_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate);
Result<void> follow_documents_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                 BookingFate fate);
Result<void> follow_margin_goods_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                    BookingFate fate);
Result<void> follow_drafts_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                              BookingFate fate);
Result<void> follow_year_end_close_in(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                                      BookingFate fate);

}  // namespace vorandel::storage::rests_on

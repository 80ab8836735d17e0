#pragma once
// The printout of one booking as an A4 PDF voucher: heading, the lines in a table and
// their debit and credit totals. Long bookings continue on further pages; the totals
// always cover every line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::api::journal_maintenance {

// Points per millimetre.
inline constexpr float kPointsPerMm = 2.834646F;
// A line description is cut to this many bytes.
inline constexpr std::size_t kLineDescriptionBytes = 40;

// Text fit for a PDF text object, still UTF-8: tabs and line breaks become blanks, other
// control characters are dropped, and invalid UTF-8 (one mark per byte) and characters
// beyond the Basic Multilingual Plane become U+FFFD.
std::string pdf_safe_text(std::string_view utf8);

// The longest start of the text of at most `max_bytes` bytes that does not end inside a
// UTF-8 character.
std::string_view cut_utf8_bytes(std::string_view text, std::size_t max_bytes);

// Exactly two decimals, further digits cut off (12.5 -> "12.50", 3.456 -> "3.45").
std::string format_pdf_amount(const Decimal& amount);

// The PDF document of the booking. `number` titles the document; `company_heading` and
// `generated_at` (local "%Y-%m-%d %H:%M") are printed as given, after sanitising.
Result<std::string> render_transaction_pdf(const Transaction& transaction, std::int64_t number,
                                           std::string_view company_heading, std::string_view generated_at);

}  // namespace vorandel::api::journal_maintenance

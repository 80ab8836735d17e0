#pragma once
// Quick booking: one receipt or sale, given as a single amount including VAT, booked as a
// balanced entry in the purchase journal INKOOP or the sales journal VERKOOP. An amount
// in another currency than the base currency is booked at the day's rate; an amount an
// OCR reading only guessed is refused until the user gives it. A booking the duplicate
// detection of the manual booking would flag is answered "duplicate_warning" and stored
// only with the query's force=true.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api::journal {

struct QuickBookBody {
    std::optional<std::string> company_id;
    std::string kind;
    std::string amount_inc_vat;
    std::uint8_t vat_rate = 0;
    std::string date;
    std::optional<std::string> description;
    std::string category_account_id;
    std::string payment_account_id;
    std::optional<std::string> relation_id;
    // The currency of the amount (ISO 4217); absent means the base currency. Another
    // currency is booked at the day's rate, or not at all.
    std::optional<std::string> currency;
    // From a receipt read by OCR: the names of the proposal's values that are still its
    // guesses. An amount that is still a guess ("total") is not booked.
    std::optional<std::vector<std::string>> guessed;
};
json::Status decode_record(json::Reader& r, QuickBookBody& out);

// POST /api/v1/transactions/quick-book[?force=true].
Result<Response> quick_book(AppState& state, Request& request);

}  // namespace vorandel::api::journal

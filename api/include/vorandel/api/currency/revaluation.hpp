#pragma once
// Revaluation of foreign-currency receivables (accounts 13..) and payables (16..) at a
// period end. The items are counted as items.hpp says, with the lines up to and including
// the period: an item still open in its currency is valued again at the rate valid on the
// as_of date, and the difference from the euros booked on it (earlier revaluations and
// exchange results included) is the unrealised exchange result; an item settled in its
// currency with euros still on it (settled before exchange results were booked with the
// settlement) has those euros as its realised result. An item that cannot be valued (no
// rate on as_of, or none on the date of one of its lines) is named, never left out in
// silence. A revaluation books once per company, fiscal year and period: asked again for
// a period whose revaluation stands, or for a period before one whose revaluation stands,
// it books nothing and says which booking stands. The booking road posts it
// (journal/exchange_results.hpp).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::currency {

struct RevaluationItem {
    std::string account_id;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    std::string currency;
    Decimal original_amount;  // open foreign balance, not rounded
    // In the decimals of the base currency, rounded half away from zero:
    Decimal historical_base;  // booked base balance (earlier revaluations included)
    Decimal current_base;     // original_amount converted at the rate of as_of (convert_at_rate)
    Decimal delta;            // current_base - historical_base, at least one step of the last decimal
};

// An item the revaluation cannot value: `reason` "rate_not_found", no rate of its currency
// serving `date` (the as_of date, or the date of one of its lines).
struct UnvaluedItem {
    std::string account_id;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;
    std::string currency;
    std::string reason;
    std::string date;
};

struct Revaluation {
    std::vector<RevaluationItem> items;  // in the order of account, relation and invoice
    std::vector<UnvaluedItem> unvalued;
};

// The last day of the period's month in the company's fiscal year `year`, "%Y-%m-%d";
// none for a period outside 1..12 or a year outside 1..9999.
Result<std::optional<std::string>> default_as_of(const AppState& state, const std::string& company_id,
                                                 std::int32_t year, std::uint32_t period);

// Validation "error.invalid_period|period=<p>" for a period outside 1..12.
Result<void> check_revaluation_period(std::uint32_t period);

// The items of the company up to and including the period whose value changed, rates
// taken on or before `as_of` (compared as text), and those it cannot value. Nothing is
// written. Refusals: Validation "error.invalid_period|period=<p>" for a period outside
// 1..12; the standing revaluation, as the posting refuses it (what it would book):
// "error.revaluation.already_posted|transaction_id=<n>" when a revaluation of the company
// for that fiscal year and period is booked and not reversed (whatever its as_of);
// "error.revaluation.later_period_posted|transaction_id=<n>&fiscal_year=<y>&period=<p>"
// naming the latest standing revaluation of a later period.
Result<Revaluation> compute_revaluation(const AppState& state, const std::string& company_id, std::int32_t year,
                                       std::uint32_t period, const std::string& as_of);
// The same on `db` (the writer inside the posting's write). Driver failures escape as
// exceptions to the caller's connection helper.
Result<Revaluation> compute_revaluation_on(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                          std::uint32_t period, const std::string& as_of);

// Refuses a revaluation of the period as compute_revaluation does where a revaluation of
// it, or of a later period, stands; on `db` (the writer inside the posting's write).
Result<void> refuse_standing_revaluation(SQLite::Database& db, const std::string& company_id, std::int32_t year,
                                         std::uint32_t period);

// What a computation stands on besides the lines up to its period and the rates: the
// company's count of item changes (item_changes), its base currency and its result
// accounts. Read with a computation on a reader, the same again inside the posting's write
// means the computation holds there too. (A rate saved meanwhile is as if saved after the
// posting: the posting reads nothing that a rate's write reads.)
struct RevaluationBasis {
    std::int64_t item_changes = 0;
    std::string base;
    std::string gain_account;
    std::string loss_account;
    bool operator==(const RevaluationBasis&) const = default;
};
RevaluationBasis revaluation_basis(SQLite::Database& db, const std::string& company_id);

// Records the items a revaluation booked, item i on line 2i + 1 of `booking` (its item
// line), so that the next revaluation and the count know them.
void record_revaluation_items(SQLite::Database& db, const std::string& company_id, std::int64_t booking,
                              const std::string& as_of, const std::vector<RevaluationItem>& items);

// Forgets the record of the items a revaluation booked on these item lines of `booking`
// (their lines were taken out of it).
void forget_revaluation_items(SQLite::Database& db, const std::string& company_id, std::int64_t booking,
                              const std::vector<std::int64_t>& item_lines);

// A revaluation's line on an item and the counter line after it: the counter line's
// account and the item line's euros (debit minus credit). NotFound "Transaction line"
// when either is missing.
struct RevaluationLine {
    std::string account_id;  // of the counter line
    Decimal item_euros;
};
Result<RevaluationLine> revaluation_counter_line(SQLite::Database& db, const std::string& company_id,
                                                 std::int64_t booking, std::int64_t item_line);

}  // namespace vorandel::api::currency

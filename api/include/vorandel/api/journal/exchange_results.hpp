#pragma once
// The exchange results the booking road books of its own accord: the revaluation of a
// period, and the results it puts right after every write that changes what a
// receivable or payable held in a foreign currency holds.
//
// After such a write (a booking, a change, a storno, a delete, a bulk change, the
// revaluation) the items it touched are judged afresh in the same write
// (currency::judge_items): a result no settlement calls for any more is taken back, and
// the result an item now calls for is booked on its settling booking while that booking's
// period is open, else as a booking of its own on the write's date, in the journal
// `fx_journal_id` ("MEMO"), naming the item. A closed period never changes: a result
// standing there is answered by a booking of its own. So no item is settled in its
// currency with euros left on it, nor open with a realised result standing.
//
// An item whose every line in its currency is gone or reversed holds nothing: what a
// revaluation booked on it is taken out of that revaluation while its period is open,
// else countered on the same accounts, on the booking the write made or changed (while
// its period is open) or in a booking of its own.
//
// Every booking made, changed or removed this way gets an audit entry in the same write
// ("exchange_result_booked", "exchange_result_changed", "exchange_result_removed",
// entity "transaction" and its number) naming the item, the lines it lost and gained,
// and the write and user that caused it (the request's, storage::current_write_origin).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/currency/revaluation.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::journal {

// The write whose items are judged: named in the audit entry of every booking it makes,
// changes or removes of its own accord.
struct WriteCause {
    std::string what;  // "manual booking 7", "delete of booking 2", ...
    // The booking the write made or changed, where one stands: an item nothing is left of
    // in its currency takes its counter-result there while its period is open.
    std::optional<std::int64_t> booking = std::nullopt;
    // For a write of many bookings: per item, the booking whose lines left or joined it.
    std::map<currency::ItemKey, std::int64_t> booking_of_item = {};
    // For a change of a booking: per item, the currency its changed lines were counted in
    // before the change (currency::ItemCounter::held_before).
    std::map<currency::ItemKey, std::string> held_before = {};
};

// Judges the items on `db`, inside the caller's write, and puts right what stands where
// it differs from what an item calls for. Refusals (the write fails as a whole): a
// result account the company lacks ("error.currency.result_account_missing"), the journal
// of a booking of its own missing, PeriodClosed when such a booking's date lies in closed
// books.
Result<void> judge_exchange_results_in(SQLite::Database& db, const std::string& company_id,
                                       const std::set<currency::ItemKey>& items, const WriteCause& cause);

struct RevaluationPosting {
    std::optional<std::int64_t> transaction_id;  // none: nothing to book
    std::int64_t count = 0;
    Decimal total_gain;
    Decimal total_loss;
    std::vector<currency::UnvaluedItem> unvalued;  // left unbooked, named
};

// Books the revaluation as one transaction in the company's base currency, in the
// journal `fx_journal_id` ("MEMO"), with per item its line on the item's account and a
// counter line on `fx_gain_account` ("80090") or `fx_loss_account` ("40090") as the
// economic effect says (receivable up or payable down: gain). The computation runs on a
// reader (read_revaluation), so other writes go on meanwhile; then one write
// (book_revaluation) holds the once-per-period check, the check that the computation still
// holds, the booking, its item record, the judgement of the revalued items that a booking
// after the period names (a settlement booked after the period is corrected by it) and the
// audit entry ("revaluation"). The items it cannot value are named in the answer; the
// others are booked. Refusals: Validation "Invalid as_of: <reason>" (as_of not
// "%Y-%m-%d"); those of currency::compute_revaluation; plain Validation when the journal
// or a counter account does not exist; PeriodClosed.
Result<RevaluationPosting> post_revaluation(const AppState& state, const std::string& company_id,
                                            const std::optional<std::string>& user_id, std::int32_t year,
                                            std::uint32_t period, const std::optional<std::string>& as_of);

// The revaluation computed in one read of the books, with what it stands on besides the
// lines and rates.
struct RevaluationReading {
    currency::Revaluation revaluation;
    currency::RevaluationBasis basis;
};
// post_revaluation's computation, on a reader (as_of a valid date, the period checked).
Result<RevaluationReading> read_revaluation(const AppState& state, const std::string& company_id, std::int32_t year,
                                           std::uint32_t period, const std::string& as_of);
// post_revaluation's write for a reading made before it: where the company's items or the
// settings the computation reads changed since, it computes again inside the write and
// books that.
Result<RevaluationPosting> book_revaluation(const AppState& state, const std::string& company_id,
                                            const std::optional<std::string>& user_id, std::int32_t year,
                                            std::uint32_t period, const std::string& as_of,
                                            const RevaluationReading& reading);

}  // namespace vorandel::api::journal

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
// it books nothing and says which booking stands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"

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

// The last day of the period's calendar month, "%Y-%m-%d"; none for a period outside
// 1..12 or a year outside 1..9999.
std::optional<std::string> default_as_of(std::int32_t year, std::uint32_t period);

// The items of the company up to and including the period whose value changed, rates
// taken on or before `as_of` (compared as text), and those it cannot value. Nothing is
// written. Refusals: Validation "error.invalid_period|period=<p>" for a period outside
// 1..12; the standing revaluation as post_revaluation refuses it (what it would book).
Result<Revaluation> compute_revaluation(const AppState& state, const std::string& company_id, std::int32_t year,
                                       std::uint32_t period, const std::string& as_of);

struct RevaluationPosting {
    std::optional<std::int64_t> transaction_id;  // none: nothing to book
    std::int64_t count = 0;
    Decimal total_gain;
    Decimal total_loss;
    std::vector<UnvaluedItem> unvalued;  // left unbooked, named
};

// Books the revaluation as one transaction in the company's base currency, in the
// journal `fx_journal_id` ("MEMO"), with per item its line on the item's account and a
// counter line on `fx_gain_account` ("80090") or `fx_loss_account` ("40090") as the
// economic effect says (receivable up or payable down: gain). Check, computation,
// booking, item record and audit entry ("revaluation") form one write.
// The items it cannot value are named in the answer; the others are booked.
// Refusals: Validation "Invalid as_of: <reason>" (as_of not "%Y-%m-%d");
// "error.invalid_period|period=<p>"; "error.revaluation.already_posted|transaction_id=<n>"
// when a revaluation of the company for that fiscal year and period is booked and not
// reversed (whatever its as_of); "error.revaluation.later_period_posted|transaction_id=<n>
// &fiscal_year=<y>&period=<p>" naming the latest standing revaluation of a later period;
// plain Validation when the journal or a counter account does not exist; PeriodClosed.
// The check runs inside the booking's write, so two applies at once book once.
Result<RevaluationPosting> post_revaluation(const AppState& state, const std::string& company_id,
                                            const std::optional<std::string>& user_id, std::int32_t year,
                                            std::uint32_t period, const std::optional<std::string>& as_of);

}  // namespace vorandel::api::currency

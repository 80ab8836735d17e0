#pragma once
// Revaluation of open foreign-currency receivables (accounts 13..) and payables (16..)
// at a period end: each open item (account, relation, invoice, currency) is valued again
// at the rate valid on the as_of date and the difference from its booked base amount is
// the unrealised exchange result. Posting books those differences once per company and
// date; an item's standing revaluations dated on or before as_of count in its booked base
// amount, so a later date books only the further change and the preview of a posted date
// shows nothing left.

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

// The last day of the period's calendar month, "%Y-%m-%d"; none for a period outside
// 1..12 or a year outside 1..9999.
std::optional<std::string> default_as_of(std::int32_t year, std::uint32_t period);

// The open items of the company up to and including the period whose value changed,
// rates taken on or before `as_of` (compared as text). A period outside 1..12:
// Validation "error.invalid_period|period=<p>". Nothing is written.
Result<std::vector<RevaluationItem>> compute_revaluation(const AppState& state, const std::string& company_id,
                                                        std::int32_t year, std::uint32_t period,
                                                        const std::string& as_of);

struct RevaluationPosting {
    std::optional<std::int64_t> transaction_id;  // none: nothing to book
    std::int64_t count = 0;
    Decimal total_gain;
    Decimal total_loss;
};

// Books the revaluation as one transaction in the company's base currency, in the
// journal `fx_journal_id` ("MEMO"), with per item its line on the item's account and a
// counter line on `fx_gain_account` ("80090") or `fx_loss_account` ("40090") as the
// economic effect says (receivable up or payable down: gain). Check, computation,
// booking, item record and audit entry ("revaluation") form one write.
// Refusals: Validation "Invalid as_of: <reason>" (as_of not "%Y-%m-%d");
// "error.invalid_period|period=<p>"; "error.revaluation.already_posted|transaction_id=<n>"
// when a revaluation of the company for that date is booked and not reversed; plain
// Validation when the journal or a counter account does not exist; PeriodClosed.
Result<RevaluationPosting> post_revaluation(const AppState& state, const std::string& company_id,
                                            const std::optional<std::string>& user_id, std::int32_t year,
                                            std::uint32_t period, const std::optional<std::string>& as_of);

}  // namespace vorandel::api::currency

#pragma once
// The anomaly detector: a pure function over a company's classified booking lines. It
// learns what is usual from the settled history (bookings whose VAT quarter has been
// filed) and reports only open bookings, with four kinds of anomaly:
//   amount_outlier      an amount on a profit-and-loss account far outside its band;
//   account_vat_combo   a profit-and-loss account booked with a set of VAT accounts it
//                       never had before;
//   duplicate_invoice   one invoice reference of a relation on several bookings;
//   possible_duplicate  two bookings of a relation with the same profit-and-loss total
//                       within ten days, at least one without invoice reference.
// No database, no state; every amount is an exact decimal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

namespace vorandel::api::anomaly {

enum class LineClass : std::uint8_t {
    ProfitLoss,  // a profit-and-loss account that is not a VAT account
    VatAccount,  // a payable or claimable VAT account of one of the company's VAT codes
    Other,       // balance accounts and accounts missing from the chart
};

struct AnomalyLine {
    std::int64_t transaction_id = 0;
    std::string account_id;
    std::optional<std::string> relation_id;
    std::optional<std::string> invoice_ref;  // as stored
    Decimal amount;                          // in the base currency; the side plays no part
    Date date{};
    LineClass line_class = LineClass::Other;
};

struct AmountOutlier {
    std::int64_t transaction_id = 0;
    std::string account_id;
    Decimal amount;
    Decimal typical_low;
    Decimal typical_high;
};
struct AccountVatCombo {
    std::int64_t transaction_id = 0;
    std::string account_id;
    std::vector<std::string> vat_accounts;        // the booking's combination, sorted
    std::vector<std::string> usual_vat_accounts;  // the account's most frequent combination
};
struct DuplicateInvoice {
    std::int64_t transaction_id = 0;
    std::string relation_id;
    std::string invoice_ref;  // trimmed, lower case
    std::int64_t other_transaction_id = 0;
};
struct PossibleDuplicate {
    std::int64_t transaction_id = 0;
    std::string relation_id;
    Decimal amount;  // the booking's profit-and-loss total for the relation
    std::int64_t other_transaction_id = 0;
    std::int64_t days_apart = 0;
};
using Anomaly = std::variant<AmountOutlier, AccountVatCombo, DuplicateInvoice, PossibleDuplicate>;

// "amount_outlier", "account_vat_combo", "duplicate_invoice", "possible_duplicate" (by index).
std::string_view anomaly_kind_name(const Anomaly& a);
std::int64_t anomaly_transaction_id(const Anomaly& a);
// Whether `kind` is one of the four names, exactly.
bool is_anomaly_kind(std::string_view kind);

// The four tests in order: all amount outliers, then VAT combinations, duplicate
// invoices, possible duplicates. Never fails: arithmetic that would overflow leaves out
// that account, entry or line.
std::vector<Anomaly> detect_anomalies(const std::vector<AnomalyLine>& lines,
                                      const std::unordered_set<std::int64_t>& open_transactions);

// Median of an ascending list: zero when empty, the middle element for an odd count,
// the exact mean of the two middle elements for an even count; nullopt on overflow.
std::optional<Decimal> median(const std::vector<Decimal>& sorted);
// |v − center| for each v, in input order; nullopt on overflow.
std::optional<std::vector<Decimal>> absolute_deviations(const std::vector<Decimal>& values, const Decimal& center);

}  // namespace vorandel::api::anomaly

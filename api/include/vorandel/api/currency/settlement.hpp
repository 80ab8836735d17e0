#pragma once
// The exchange result of the booking that settles an item held in a foreign currency.
//
// A receivable or payable held in a foreign currency (items.hpp) keeps the euros of the
// rates its lines were booked at. The booking that brings what is left in its currency to
// nothing also books the euros still on the item, as two lines of its own, dated with it:
//
//   euros left   item line                  counter line
//   debit (> 0)  Credit, the euros left     Debit on `fx_loss_account` ("40090")
//   credit (< 0) Debit, the euros left      Credit on `fx_gain_account` ("80090")
//
// Both lines name the item's relation and invoice reference and are described
// "Koersverschil <currency> factuur <invoice>"; the item line has the invoice as its
// document reference. In a booking in a foreign currency they carry 0 in that currency and
// the euros as their base amount; in a base-currency booking the euros as their amount.
// The booking gate adds them before it validates the booking, so they pass the same
// checks and land in the same write; the lines generated are recorded
// (fx_settlement_lines) so that the count takes them as euros only and a change of the
// booking can tell them from the lines its user wrote.
//
// An item's results answer to the item as the books hold it after every write that
// changes it (judge_items): settled in its currency, the item calls for the euros left on
// it, apart from the results generated, as its result; open, it calls for none. An item
// whose every line in its currency is gone or reversed calls for nothing at all: what a
// revaluation left on it stands as well and goes with the rest. The booking road puts what
// an item calls for in place of what stands.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::currency {

// Appends to `transaction` the two lines of an exchange result on an item, dated `date` and
// numbered on after its highest line: the item line a debit for a gain (a receivable worth
// more, a payable owing less) and a credit for a loss, the counter line the other side on
// `gain_account` or `loss_account`; both carry `amount` (and `base_amount` where given),
// the item's relation and invoice, and "Koersverschil <currency> factuur <invoice>"; the
// item line has the invoice as its document reference. Returns the item line's number.
std::int64_t append_exchange_result(Transaction& transaction, const ItemKey& item, const std::string& currency,
                                    bool gain, const Decimal& amount, const std::optional<Decimal>& base_amount,
                                    const Date& date, const std::string& gain_account, const std::string& loss_account);
// The same with the item line numbered `line_nr` and the counter line the next, for a
// caller that appends many results and carries the next free number itself: each then
// costs the same however many lines the transaction already holds.
void append_exchange_result_at(Transaction& transaction, std::int64_t line_nr, const ItemKey& item,
                               const std::string& currency, bool gain, const Decimal& amount,
                               const std::optional<Decimal>& base_amount, const Date& date,
                               const std::string& gain_account, const std::string& loss_account);

// Appends to `transaction` the exchange result `euros` on the item (debit minus credit, not
// zero: above zero a gain), dated with the transaction and in its currency: in a booking
// in another currency than the base both lines carry nothing in that currency and the
// euros as their base amount. A result account the company lacks refuses it
// (ensure_result_account). Returns the numbers of the two lines.
Result<std::pair<std::int64_t, std::int64_t>> append_result_to(SQLite::Database& db, Transaction& transaction,
                                                               const ItemKey& item, const std::string& currency,
                                                               const Decimal& euros, const ResultAccounts& accounts);

// Refuses an exchange result on an account the company lacks: the gain account (setting
// `fx_gain_account`) or the loss account (`fx_loss_account`) must be in its chart, else
// Validation "error.currency.result_account_missing|account_id=<id>&setting=<key>".
Result<void> ensure_result_account(SQLite::Database& db, const std::string& company_id, bool gain,
                                   const std::string& account_id);

// Appends to `transaction` the exchange result of every item it settles: an item its lines
// name, held in a foreign currency, with something left in that currency before the
// booking and nothing after it. `replacing` names the stored booking whose place the
// transaction takes (its stored lines count as gone). Returns the numbers of the lines
// added (numbered on after the booking's highest). Its year, period and journal must be
// settled (a booking in period 0 or an opening journal names no item). A result whose
// account the company lacks refuses the booking (ensure_result_account).
Result<std::vector<std::int64_t>> add_exchange_results(SQLite::Database& db, Transaction& transaction,
                                                       std::optional<std::int64_t> replacing);

// Takes out of `transaction` the lines that repeat the exchange results generated for the
// stored booking it replaces (`transaction.id`): the same account, side, amount, relation
// and invoice reference, one line for each, the one with the same number first.
void drop_exchange_results(SQLite::Database& db, Transaction& transaction);

// Records the exchange-result lines of booking `id`, in place of those recorded before.
void record_exchange_results(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                             const std::vector<std::int64_t>& line_nrs);

// The numbers of the exchange-result lines generated on a stored booking.
std::vector<std::int64_t> generated_lines(SQLite::Database& db, const std::string& company_id, std::int64_t id);

// Takes the generated lines (`generated`) of the exchange result on `item` out of
// `transaction`: the item line and its counter line on a result account, both naming the
// item's relation and invoice. Returns the numbers of the generated lines that stay.
std::vector<std::int64_t> take_out_results(Transaction& transaction, const ItemKey& item,
                                           const std::vector<std::int64_t>& generated, const ResultAccounts& accounts);

// The generated exchange results of an item that stand on one booking, or the lines a
// revaluation booked on an item nothing is left of.
struct StandingResult {
    std::int64_t booking = 0;
    Decimal euros;  // on the item, debit minus credit
    bool revaluation = false;
    std::vector<std::int64_t> item_lines;  // a revaluation's lines on the item (each with its counter line after it)
};

// What an item's realised exchange result should be, against what stands.
struct ItemVerdict {
    std::string currency;  // the foreign currency it is held in; empty: the base
    // Valued: every line counted. An item that cannot be valued (a line no rate serves)
    // keeps what stands until it can.
    bool judged = false;
    std::optional<std::int64_t> settling;  // settled: the booking that last brought what was left to nothing
    // Every line of it in its currency is gone or reversed, and a revaluation's line stands
    // on it: nothing may stand, the revaluation's lines among what stands.
    bool emptied = false;
    Decimal called;    // the result it calls for, on the item (debit minus credit)
    Decimal standing;  // the generated results that count on it
    std::vector<StandingResult> results;  // where they stand, in the order of their bookings

    [[nodiscard]] bool holds() const { return !judged || called == standing; }
};

// Judges the items on `db`, inside the caller's write, as the books now hold them: lines
// without a count in their item's currency are given one (line_counts.hpp); then each
// item's verdict. An item held in a foreign currency and settled in it calls for the euros
// left on it without its generated results (negated); every other item calls for none,
// and an emptied one counts the revaluation's lines on it among what stands.
// `held_before` names, per item, the currency the write's changed lines were counted in
// before it (ItemCounter::held_before).
Result<std::map<ItemKey, ItemVerdict>> judge_items(SQLite::Database& db, const std::string& company_id,
                                                   const std::set<ItemKey>& items,
                                                   const std::map<ItemKey, std::string>& held_before = {});

}  // namespace vorandel::api::currency

// The exchange result a settling booking carries, and the record of the lines generated.

#include "vorandel/api/currency/settlement.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <set>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/currency/line_counts.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::currency {
namespace {

// The joined lines are read as they are stored now. A recorded number whose line no longer exists
// gives no row.
constexpr const char* kGeneratedLines =
    "SELECT tl.line_nr, tl.account_id, tl.debit_credit, tl.amount, tl.relation_id, tl.invoice_ref "
    "FROM fx_settlement_lines s JOIN transaction_lines tl ON tl.company_id = s.company_id AND "
    "tl.transaction_id = s.transaction_id AND tl.line_nr = s.line_nr "
    "WHERE s.company_id = ?1 AND s.transaction_id = ?2 ORDER BY tl.line_nr";
constexpr const char* kForget = "DELETE FROM fx_settlement_lines WHERE company_id = ?1 AND transaction_id = ?2";
constexpr const char* kRecord =
    "INSERT INTO fx_settlement_lines (company_id, transaction_id, line_nr) VALUES (?1, ?2, ?3)";
// Reads just the recorded numbers, without a join, so it does not depend on the booking's lines.
constexpr const char* kGeneratedNumbers =
    "SELECT line_nr FROM fx_settlement_lines WHERE company_id = ?1 AND transaction_id = ?2 ORDER BY line_nr";

// A booking without a currency, or with an empty one, counts as a booking in the base currency.
bool foreign_booking(const Transaction& t, const std::string& base) {
    return t.currency && !t.currency->empty() && *t.currency != base;
}

// The booking after which what was left of the item in its currency last became nothing,
// from a traced count's lines in order; none when it never did.
std::optional<std::int64_t> settling_booking(const std::vector<CountedLine>& trail) {
    // For example, booking 1 brings 100, booking 2 takes 100, booking 3 brings 50 and booking 4
    // takes 50: the answer is 4. Without booking 4 the answer stays 2, even though the item is
    // open again at the end.
    std::optional<std::int64_t> settling;
    Decimal left;
    for (std::size_t i = 0; i < trail.size();) {
        const std::int64_t booking = trail[i].booking;
        // Something must have been open before the booking. Without this, a later booking that
        // moves no foreign amount, or whose own lines cancel out, would be taken for the one that
        // settled the item.
        const bool something_before = !left.is_zero();
        // All consecutive lines of one booking are added before the test, so a zero passed halfway
        // through a booking does not count as settled.
        for (; i < trail.size() && trail[i].booking == booking; ++i) {
            auto sum = left.add(trail[i].foreign);
            if (sum) left = *sum;
        }
        if (something_before && left.is_zero()) settling = booking;
    }
    return settling;
}

}  // namespace

// Adds one result pair to t and returns the numbers of its two lines. The sign of euros picks the
// side: above zero is a gain, otherwise a loss, and the lines carry the absolute amount. Callers
// should leave out a zero, which would be booked as a loss of nothing.
Result<std::pair<std::int64_t, std::int64_t>> append_result_to(SQLite::Database& db, Transaction& t,
                                                               const ItemKey& item, const std::string& currency,
                                                               const Decimal& euros, const ResultAccounts& accounts) {
    const bool gain = euros.is_positive();
    // Checked before t is touched, and just for the side needed: a missing loss account does not
    // stop a gain.
    if (auto known = ensure_result_account(db, t.company_id, gain, gain ? accounts.gain : accounts.loss); !known) {
        return std::unexpected(known.error());
    }
    const std::string base = storage::setting_or_default_in(db, t.company_id, "base_currency", "EUR");
    // In a booking in a foreign currency the result moves no foreign money: its lines have an
    // amount of zero, in that currency's decimals, and the euros go in base_amount. In a base
    // currency booking the euros are the amount itself and base_amount stays empty. A result of
    // 3.00 thus becomes 0.00 with base 3.00, or plainly 3.00.
    const std::int64_t first =
        foreign_booking(t, base)
            ? append_exchange_result(t, item, currency, gain,
                                     Decimal{}.rescale(currency_decimals_on(db, *t.currency)).value_or(Decimal{}),
                                     euros.abs(), t.date, accounts.gain, accounts.loss)
            : append_exchange_result(t, item, currency, gain, euros.abs(), std::nullopt, t.date, accounts.gain,
                                     accounts.loss);
    return std::pair{first, first + 1};
}

// The error names both the account and the setting it comes from, so the user can see which of the
// two to correct.
Result<void> ensure_result_account(SQLite::Database& db, const std::string& company_id, bool gain,
                                   const std::string& account_id) {
    auto missing = storage::missing_ledger_accounts(db, company_id, {account_id});
    if (!missing) return std::unexpected(missing.error());
    if (missing->empty()) return {};
    return fail(CoreError::validation("error.currency.result_account_missing|account_id=" + account_id +
                                      "&setting=" + (gain ? "fx_gain_account" : "fx_loss_account")));
}

std::int64_t append_exchange_result(Transaction& t, const ItemKey& item, const std::string& currency, bool gain,
                                    const Decimal& amount, const std::optional<Decimal>& base_amount, const Date& date,
                                    const std::string& gain_account, const std::string& loss_account) {
    std::int64_t highest = 0;
    for (const auto& line : t.lines) highest = std::max(highest, line.line_nr);
    append_exchange_result_at(t, highest + 1, item, currency, gain, amount, base_amount, date, gain_account,
                              loss_account);
    return highest + 1;
}

// Takes up line_nr and line_nr + 1, and the caller must make sure both are free. A gain debits the
// item's account and credits the gain account; a loss credits the item's account and debits the
// loss account. The lines go at the end of t.lines whatever their numbers are.
void append_exchange_result_at(Transaction& t, std::int64_t line_nr, const ItemKey& item, const std::string& currency,
                               bool gain, const Decimal& amount, const std::optional<Decimal>& base_amount,
                               const Date& date, const std::string& gain_account, const std::string& loss_account) {
    const std::optional<std::string> invoice =
        item.invoice_ref.empty() ? std::nullopt : std::optional<std::string>(item.invoice_ref);
    TransactionLine line;
    line.line_nr = line_nr;
    line.account_id = item.account_id;
    line.doc_ref = invoice;
    line.effective_date = date;
    line.description = "Koersverschil " + currency + " factuur " + invoice.value_or("-");
    line.amount = amount;
    line.debit_credit = gain ? DebitCredit::Debit : DebitCredit::Credit;
    line.relation_id = item.relation_id;
    line.invoice_ref = invoice;
    line.base_amount = base_amount;
    // Copied before line is moved away. The counter line keeps the relation and the invoice of the
    // item, by which take_out_results later recognises it; the document reference is dropped.
    TransactionLine counter = line;
    counter.line_nr = line_nr + 1;
    counter.account_id = gain ? gain_account : loss_account;
    counter.doc_ref.reset();
    counter.debit_credit = gain ? DebitCredit::Credit : DebitCredit::Debit;
    t.lines.push_back(std::move(line));
    t.lines.push_back(std::move(counter));
}

Result<std::vector<std::int64_t>> add_exchange_results(SQLite::Database& db, Transaction& t,
                                                       std::optional<std::int64_t> replacing) {
    // A set of its own, so adding lines to t in the loop below does not change the items being
    // walked.
    const std::set<ItemKey> named = items_named_by(t);
    if (named.empty()) return std::vector<std::int64_t>{};

    ItemCounter counter(db, t.company_id);
    for (const auto& key : named) {
        // When a booking is being replaced, its stored version is left out. Otherwise it would
        // count twice, once from the store and once from t.
        if (auto counted = counter.count_stored(ItemScope{.item = key, .leaving_out = replacing}); !counted) {
            return std::unexpected(counted.error());
        }
    }
    // This has to be a copy: counting t goes on in the same counter, and the state before the
    // booking is needed below.
    const std::map<ItemKey, ItemBalance> before = counter.items();
    if (auto counted = counter.count_booking(t); !counted) return std::unexpected(counted.error());

    const ResultAccounts& accounts = counter.accounts();
    std::vector<std::int64_t> added;
    for (const auto& key : named) {
        // Held in a foreign currency before and unvalued or with nothing left in it: there
        // is nothing to settle. An item held in the base before may be settled in its
        // currency now: the booking brought the line that opens it (an invoice after its
        // advance payment).
        const auto was = before.find(key);
        if (was != before.end() && was->second.currency &&
            (was->second.missing_rate_on || was->second.foreign.is_zero())) {
            continue;
        }
        // A line the count leaves out (an opening's line of an item the earlier years
        // hold) settles nothing.
        const auto counted = counter.items().find(key);
        // Also protects the dereference on the next line, as the map need not hold every named
        // item.
        if (counted == counter.items().end()) continue;
        const ItemBalance& now = counted->second;
        // Items still open after this booking get no result yet.
        if (!now.settled()) continue;
        const Decimal left = now.euros();
        if (left.is_zero()) continue;
        // Euros left on the debit side were never received (or were paid too much): a loss.
        auto lines = append_result_to(db, t, key, *now.currency, left.negated(), accounts);
        // Pairs added for earlier items are still in t when this fails, so t should not be stored
        // after an error.
        if (!lines) return std::unexpected(lines.error());
        added.push_back(lines->first);
        added.push_back(lines->second);
    }
    return added;
}

// Must run while the stored booking and its record are still there, since both tell which lines of
// t were generated. A generated line that was edited in t matches nothing and stays as an ordinary
// line.
void drop_exchange_results(SQLite::Database& db, Transaction& t) {
    storage::CachedStatement q(db, kGeneratedLines);
    q->bind(1, t.company_id);
    q->bind(2, t.id);
    while (q->executeStep()) {
        const std::int64_t line_nr = q->getColumn(0).getInt64();
        const std::string account = q->getColumn(1).getString();
        const DebitCredit side = q->getColumn(2).getString() == "Debit" ? DebitCredit::Debit : DebitCredit::Credit;
        const auto amount = Decimal::parse(q->getColumn(3).getString());
        const auto relation = storage::optional_text(q->getColumn(4));
        const auto invoice = storage::optional_text(q->getColumn(5));
        if (!amount) continue;
        const auto same = [&](const TransactionLine& l) {
            return l.account_id == account && l.debit_credit == side && l.amount == *amount &&
                   l.relation_id == relation && l.invoice_ref == invoice;
        };
        // The line with the same number and content goes first. If the lines were renumbered, the
        // first one with the same content is taken instead. Each record removes one line at most,
        // so an equal line entered by hand stays when the numbers still fit.
        auto found = std::find_if(t.lines.begin(), t.lines.end(),
                                  [&](const TransactionLine& l) { return l.line_nr == line_nr && same(l); });
        if (found == t.lines.end()) found = std::find_if(t.lines.begin(), t.lines.end(), same);
        if (found != t.lines.end()) t.lines.erase(found);
    }
}

// The numbers come back in ascending order; a booking without generated lines gives an empty list.
std::vector<std::int64_t> generated_lines(SQLite::Database& db, const std::string& company_id, std::int64_t id) {
    std::vector<std::int64_t> out;
    storage::CachedStatement q(db, kGeneratedNumbers);
    q->bind(1, company_id);
    q->bind(2, id);
    while (q->executeStep()) out.push_back(q->getColumn(0).getInt64());
    return out;
}

// Takes the result pairs of one item out of t and returns the generated numbers that stay, which
// is the list to record for the booking afterwards. Pairs of other items in the same booking are
// untouched.
std::vector<std::int64_t> take_out_results(Transaction& t, const ItemKey& item,
                                           const std::vector<std::int64_t>& generated, const ResultAccounts& accounts) {
    const std::optional<std::string> invoice =
        item.invoice_ref.empty() ? std::nullopt : std::optional<std::string>(item.invoice_ref);
    // The number alone is not enough: one booking can carry results for several items, told apart
    // by relation and invoice.
    const auto is_generated = [&](const TransactionLine& line) {
        return std::find(generated.begin(), generated.end(), line.line_nr) != generated.end() &&
               line.relation_id == item.relation_id && line.invoice_ref == invoice;
    };
    // Each generated line on the item goes with one counter line of the same amounts on
    // the other side of a result account.
    std::set<std::int64_t> going;
    for (const auto& line : t.lines) {
        if (!is_generated(line) || line.account_id != item.account_id) continue;
        for (const auto& counter : t.lines) {
            // A counter line already claimed is skipped, so two equal results on one item each
            // take their own. A line cannot pair with itself, because the sides must differ. An
            // item line that finds no partner stays, which keeps the booking balanced.
            if (!is_generated(counter) || going.contains(counter.line_nr) ||
                (counter.account_id != accounts.gain && counter.account_id != accounts.loss) ||
                counter.debit_credit == line.debit_credit || counter.amount != line.amount ||
                counter.base_amount != line.base_amount) {
                continue;
            }
            going.insert(line.line_nr);
            going.insert(counter.line_nr);
            break;
        }
    }
    // Removal waits until the pairing is done, as erasing inside the loops would invalidate them.
    std::erase_if(t.lines, [&](const TransactionLine& line) { return going.contains(line.line_nr); });
    std::vector<std::int64_t> staying;
    for (const std::int64_t line_nr : generated) {
        if (!going.contains(line_nr)) staying.push_back(line_nr);
    }
    return staying;
}

// Compares, for each item, the results its bookings carry now (standing) with the result its
// settlement asks for (called). A difference between the two tells the caller what to correct. The
// count is traced because the verdict needs the single lines and their bookings, not just the
// balances.
Result<std::map<ItemKey, ItemVerdict>> judge_items(SQLite::Database& db, const std::string& company_id,
                                                   const std::set<ItemKey>& items,
                                                   const std::map<ItemKey, std::string>& held_before) {
    ItemCounter counter(db, company_id, /*traced=*/true);
    // The currencies held before have to be known before the first line is counted, so this loop
    // comes first.
    for (const auto& [key, currency] : held_before) counter.held_before(key, currency);
    for (const auto& key : items) {
        if (auto counted = counter.count_stored(ItemScope{.item = key}); !counted) {
            return std::unexpected(counted.error());
        }
    }
    record_line_counts(db, company_id, counter.uncounted());

    std::map<ItemKey, ItemVerdict> out;
    for (const auto& key : items) {
        // Creates the entry before any early continue, so every item asked for is in the answer,
        // also one without lines.
        ItemVerdict& verdict = out[key];
        verdict.judged = true;
        const auto found = counter.items().find(key);
        if (found == counter.items().end()) continue;  // no line counts: nothing stands, nothing is called for
        const ItemBalance& item = found->second;
        verdict.currency = item.currency.value_or("");
        // Without a rate on some day the euros are unknown, so the verdict is marked as not
        // judged.
        verdict.judged = !item.missing_rate_on;
        // Revalued, but no line holds the item any more: what its revaluations left behind then
        // counts as standing too.
        verdict.emptied = !item.held && item.revalued;
        for (const CountedLine& line : item.trail) {
            const bool revaluation = verdict.emptied && line.revalued;
            if (!line.generated && !revaluation) continue;
            // Neighbouring lines of the same booking and kind share one entry. Generated lines of
            // 2.00 and 1.00 in one booking become one result of 3.00, and a revaluation line next
            // to them starts a new one.
            if (verdict.results.empty() || verdict.results.back().booking != line.booking ||
                verdict.results.back().revaluation != revaluation) {
                verdict.results.push_back(StandingResult{line.booking, Decimal{}, revaluation, {}});
            }
            StandingResult& standing = verdict.results.back();
            if (revaluation) standing.item_lines.push_back(line.line_nr);
            auto sum = standing.euros.add(line.euros);
            auto total = sum ? verdict.standing.add(line.euros) : sum;
            if (!sum || !total) return fail(CoreError::validation("Amount out of range"));
            standing.euros = *sum;
            verdict.standing = *total;
        }
        // Nothing is called for on an emptied item or on one still open, so called keeps its
        // initial value.
        if (verdict.emptied || !item.settled()) continue;
        verdict.settling = settling_booking(item.trail);
        if (!verdict.settling) continue;  // nothing was ever left in its currency
        // The generated lines are taken out first, to find what would be left without them. With a
        // balance of 0.00 that includes -3.00 generated, 3.00 is left and called is -3.00: a loss,
        // equal to what stands. The sign is that of append_result_to.
        auto left = item.euros().sub(item.generated);
        if (!left) return fail(CoreError::validation("Amount out of range"));
        verdict.called = left->negated();
    }
    return out;
}

// Replaces the whole record of the booking. The old rows go first, so saving again does not repeat
// a line number, and an empty list just clears the record.
void record_exchange_results(SQLite::Database& db, const std::string& company_id, std::int64_t id,
                             const std::vector<std::int64_t>& line_nrs) {
    {
        storage::CachedStatement forget(db, kForget);
        forget->bind(1, company_id);
        forget->bind(2, id);
        forget->exec();
    }
    storage::CachedStatement record(db, kRecord);
    for (const std::int64_t line_nr : line_nrs) {
        record->reset();
        record->bind(1, company_id);
        record->bind(2, id);
        record->bind(3, line_nr);
        record->exec();
    }
}

}  // namespace vorandel::api::currency

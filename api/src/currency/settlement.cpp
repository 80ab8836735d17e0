// The exchange result a settling booking carries, and the record of the lines generated.

#include "vorandel/api/currency/settlement.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <set>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/journal/currency.hpp"
#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::currency {
namespace {

constexpr const char* kGeneratedLines =
    "SELECT tl.line_nr, tl.account_id, tl.debit_credit, tl.amount, tl.relation_id, tl.invoice_ref "
    "FROM fx_settlement_lines s JOIN transaction_lines tl ON tl.company_id = s.company_id AND "
    "tl.transaction_id = s.transaction_id AND tl.line_nr = s.line_nr "
    "WHERE s.company_id = ?1 AND s.transaction_id = ?2 ORDER BY tl.line_nr";
constexpr const char* kForget = "DELETE FROM fx_settlement_lines WHERE company_id = ?1 AND transaction_id = ?2";
constexpr const char* kRecord =
    "INSERT INTO fx_settlement_lines (company_id, transaction_id, line_nr) VALUES (?1, ?2, ?3)";

}  // namespace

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
    std::int64_t line_nr = 0;
    for (const auto& line : t.lines) line_nr = std::max(line_nr, line.line_nr);
    const std::optional<std::string> invoice =
        item.invoice_ref.empty() ? std::nullopt : std::optional<std::string>(item.invoice_ref);
    TransactionLine line;
    line.line_nr = line_nr + 1;
    line.account_id = item.account_id;
    line.doc_ref = invoice;
    line.effective_date = date;
    line.description = "Koersverschil " + currency + " factuur " + invoice.value_or("-");
    line.amount = amount;
    line.debit_credit = gain ? DebitCredit::Debit : DebitCredit::Credit;
    line.relation_id = item.relation_id;
    line.invoice_ref = invoice;
    line.base_amount = base_amount;
    TransactionLine counter = line;
    counter.line_nr = line_nr + 2;
    counter.account_id = gain ? gain_account : loss_account;
    counter.doc_ref.reset();
    counter.debit_credit = gain ? DebitCredit::Credit : DebitCredit::Debit;
    t.lines.push_back(std::move(line));
    t.lines.push_back(std::move(counter));
    return line_nr + 1;
}

Result<std::vector<std::int64_t>> add_exchange_results(SQLite::Database& db, Transaction& t,
                                                       std::optional<std::int64_t> replacing) {
    std::set<ItemKey> named;
    for (const auto& line : t.lines) {
        if (names_item(line)) named.insert(item_key_of(line));
    }
    if (named.empty()) return std::vector<std::int64_t>{};

    ItemCounter counter(db, t.company_id);
    for (const auto& key : named) {
        if (auto counted = counter.count_stored(ItemScope{.item = key, .leaving_out = replacing}); !counted) {
            return std::unexpected(counted.error());
        }
    }
    const std::map<ItemKey, ItemBalance> before = counter.items();
    if (auto counted = counter.count_booking(t); !counted) return std::unexpected(counted.error());

    const std::string& base = counter.base();
    const bool foreign_booking = t.currency && !t.currency->empty() && *t.currency != base;

    std::vector<std::int64_t> added;
    for (const auto& key : named) {
        const auto was = before.find(key);
        if (was == before.end() || !was->second.currency || was->second.missing_rate_on ||
            was->second.foreign.is_zero()) {
            continue;  // not held in a foreign currency, or nothing left in it to settle
        }
        const ItemBalance& now = counter.items().at(key);
        if (!now.settled()) continue;
        const Decimal left = now.euros();
        if (left.is_zero()) continue;

        // Euros left on the debit side were never received (or were paid too much): a loss.
        const bool gain = left.is_negative();
        if (auto known = ensure_result_account(db, t.company_id, gain,
                                               gain ? counter.gain_account() : counter.loss_account());
            !known) {
            return std::unexpected(known.error());
        }
        const std::int64_t first = foreign_booking
            ? append_exchange_result(t, key, *now.currency, gain,
                                     Decimal{}.rescale(journal::currency_decimals_on(db, *t.currency)).value_or(Decimal{}),
                                     left.abs(), t.date, counter.gain_account(), counter.loss_account())
            : append_exchange_result(t, key, *now.currency, gain, left.abs(), std::nullopt, t.date,
                                     counter.gain_account(), counter.loss_account());
        added.push_back(first);
        added.push_back(first + 1);
    }
    return added;
}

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
        auto found = std::find_if(t.lines.begin(), t.lines.end(),
                                  [&](const TransactionLine& l) { return l.line_nr == line_nr && same(l); });
        if (found == t.lines.end()) found = std::find_if(t.lines.begin(), t.lines.end(), same);
        if (found != t.lines.end()) t.lines.erase(found);
    }
}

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

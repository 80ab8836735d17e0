// The exchange result a settling booking carries, and the record of the lines generated.

#include "vorandel/api/currency/settlement.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <set>

#include "vorandel/api/currency/items.hpp"
#include "vorandel/api/journal/currency.hpp"
#include "vorandel/storage/binding.hpp"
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
    std::int64_t line_nr = 0;
    for (const auto& line : t.lines) line_nr = std::max(line_nr, line.line_nr);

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

        const Decimal euros = left.abs();
        TransactionLine item;
        item.line_nr = ++line_nr;
        item.account_id = key.account_id;
        item.doc_ref = key.invoice_ref;
        item.effective_date = t.date;
        item.description = "Koersverschil " + *now.currency + " factuur " + key.invoice_ref;
        item.debit_credit = left.is_positive() ? DebitCredit::Credit : DebitCredit::Debit;
        item.relation_id = key.relation_id;
        item.invoice_ref = key.invoice_ref;
        if (foreign_booking) {
            auto nothing = Decimal{}.rescale(journal::currency_decimals_on(db, *t.currency));
            item.amount = nothing ? *nothing : Decimal{};
            item.base_amount = euros;
        } else {
            item.amount = euros;
        }
        TransactionLine counter_line = item;
        counter_line.line_nr = ++line_nr;
        counter_line.account_id = left.is_positive() ? counter.loss_account() : counter.gain_account();
        counter_line.doc_ref.reset();
        counter_line.debit_credit = left.is_positive() ? DebitCredit::Debit : DebitCredit::Credit;
        added.push_back(item.line_nr);
        added.push_back(counter_line.line_nr);
        t.lines.push_back(std::move(item));
        t.lines.push_back(std::move(counter_line));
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

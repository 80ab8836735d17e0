// The open items beside the lines: the triggers note the items a write touched, this
// brings them up to date with exact decimals and reads the open ones.

#include "vorandel/storage/open_items.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <tuple>

#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {
namespace {

struct ItemKey {
    std::string relation_id, invoice_ref, account_id;
};

// Debit minus credit of one item's posted lines: a booking held or rejected by an
// approval is no invoice yet. An amount that cannot be read counts as nothing, as it did
// when the matcher summed the lines itself.
Decimal item_balance(SQLite::Database& db, const std::string& company_id, const ItemKey& key) {
    CachedStatement q(db,
                      "SELECT tl.debit_credit, COALESCE(tl.base_amount, tl.amount) FROM transaction_lines tl "
                      "INDEXED BY idx_tl_relation_invoice JOIN transactions t ON t.company_id = tl.company_id AND "
                      "t.id = tl.transaction_id LEFT JOIN journals j ON j.company_id = tl.company_id AND j.id = "
                      "t.journal_id WHERE tl.company_id = ?1 AND tl.relation_id = ?2 AND tl.invoice_ref = ?3 AND "
                      "tl.account_id = ?4 AND t.is_posted = 1 AND t.period_number <> 0 AND (j.journal_type IS NULL OR "
                      "j.journal_type <> 'Opening')");
    q->bind(1, company_id);
    q->bind(2, key.relation_id);
    q->bind(3, key.invoice_ref);
    q->bind(4, key.account_id);
    Decimal balance;
    while (q->executeStep()) {
        const auto amount = Decimal::parse(trim_ascii_space(q->getColumn(1).getString())).value_or(Decimal{});
        const std::string side = q->getColumn(0).getString();
        if (side == "Debit") balance = balance.add(amount).value_or(balance);
        if (side == "Credit") balance = balance.sub(amount).value_or(balance);
    }
    return balance;
}

Result<void> refresh_stale_items(SQLite::Database& db, const std::string& company_id) {
    std::vector<ItemKey> stale;
    {
        CachedStatement q(db,
                          "SELECT relation_id, invoice_ref, account_id FROM open_items_stale WHERE company_id = ?1");
        q->bind(1, company_id);
        while (q->executeStep()) {
            stale.push_back({q->getColumn(0).getString(), q->getColumn(1).getString(), q->getColumn(2).getString()});
        }
    }
    const Decimal cent = *Decimal::parse("0.01");
    for (const ItemKey& key : stale) {
        const Decimal balance = item_balance(db, company_id, key);
        CachedStatement drop(db,
                             "DELETE FROM open_items WHERE company_id = ?1 AND relation_id = ?2 AND invoice_ref = ?3 "
                             "AND account_id = ?4");
        drop->bind(1, company_id);
        drop->bind(2, key.relation_id);
        drop->bind(3, key.invoice_ref);
        drop->bind(4, key.account_id);
        drop->exec();
        if (balance.abs() < cent) continue;
        CachedStatement add(db,
                            "INSERT INTO open_items (company_id, relation_id, invoice_ref, account_id, balance) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)");
        add->bind(1, company_id);
        add->bind(2, key.relation_id);
        add->bind(3, key.invoice_ref);
        add->bind(4, key.account_id);
        add->bind(5, balance.to_string());
        add->exec();
    }
    CachedStatement done(db, "DELETE FROM open_items_stale WHERE company_id = ?1");
    done->bind(1, company_id);
    done->exec();
    return {};
}

}  // namespace

Result<std::vector<OpenItemBalance>> read_open_items(Pool& pool, const std::string& company_id) {
    auto stale = with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        CachedStatement q(db, "SELECT EXISTS (SELECT 1 FROM open_items_stale WHERE company_id = ?1)");
        q->bind(1, company_id);
        return q->executeStep() && q->getColumn(0).getInt64() != 0;
    });
    if (!stale) return std::unexpected(stale.error());
    if (*stale) {
        auto refreshed = with_transaction<void>(
            pool, [&](SQLite::Database& db) -> Result<void> { return refresh_stale_items(db, company_id); });
        if (!refreshed) return std::unexpected(refreshed.error());
    }
    return with_connection<std::vector<OpenItemBalance>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<OpenItemBalance>> {
            std::vector<OpenItemBalance> out;
            CachedStatement q(db,
                              "SELECT oi.relation_id, oi.invoice_ref, oi.account_id, oi.balance FROM open_items oi "
                              "JOIN ledger_accounts la ON la.company_id = oi.company_id AND la.id = oi.account_id "
                              "WHERE oi.company_id = ?1 ORDER BY oi.relation_id, oi.invoice_ref, oi.account_id");
            q->bind(1, company_id);
            while (q->executeStep()) {
                auto balance = Decimal::parse(q->getColumn(3).getString());
                if (!balance) continue;
                out.push_back({q->getColumn(0).getString(), q->getColumn(1).getString(), q->getColumn(2).getString(),
                               *balance});
            }
            return out;
        });
}

}  // namespace vorandel::storage

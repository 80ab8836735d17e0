// The open items beside the lines: the triggers note the items a write touched, this
// brings them up to date with the count of their area and reads the open ones.

#include "vorandel/storage/open_items.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::storage {
namespace {

// Recounts the items noted as stale for one company, replaces their stored rows and then clears
// the notes. It must run inside one write transaction, as read_open_items does it: a note added
// between the first read and the last delete would otherwise be cleared without its item being
// recounted.
Result<void> refresh_stale_items(SQLite::Database& db, const std::string& company_id, const OpenItemCount& count) {
    std::vector<OpenItemKey> stale;
    {
        // The keys are collected first and the block ends the statement, so nothing is still
        // reading the table when the counts and writes below begin.
        CachedStatement q(db,
                          "SELECT relation_id, invoice_ref, account_id FROM open_items_stale WHERE company_id = ?1");
        q->bind(1, company_id);
        while (q->executeStep()) {
            stale.push_back({q->getColumn(0).getString(), q->getColumn(1).getString(), q->getColumn(2).getString()});
        }
    }
    for (const OpenItemKey& key : stale) {
        auto open = count(db, company_id, key);
        // Returns before the notes are deleted, so a failed count does not mark its items as up to
        // date.
        if (!open) return std::unexpected(open.error());
        // The old row goes whatever the count says. This makes room for the new one, and an item
        // that is no longer open simply stays deleted.
        CachedStatement drop(db,
                             "DELETE FROM open_items WHERE company_id = ?1 AND relation_id = ?2 AND invoice_ref = ?3 "
                             "AND account_id = ?4");
        drop->bind(1, company_id);
        drop->bind(2, key.relation_id);
        drop->bind(3, key.invoice_ref);
        drop->bind(4, key.account_id);
        drop->exec();
        if (!*open) continue;
        CachedStatement add(db,
                            "INSERT INTO open_items (company_id, relation_id, invoice_ref, account_id, balance, currency) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        add->bind(1, company_id);
        add->bind(2, key.relation_id);
        add->bind(3, key.invoice_ref);
        add->bind(4, key.account_id);
        // The balance is stored as text, and read_open_items parses it back into a Decimal.
        add->bind(5, (*open)->balance.to_string());
        bind_optional(*add, 6, (*open)->currency);
        add->exec();
    }
    // Clears the company's notes in one go, which is right only here, after the loop has handled
    // every one of them.
    CachedStatement done(db, "DELETE FROM open_items_stale WHERE company_id = ?1");
    done->bind(1, company_id);
    done->exec();
    return {};
}

}  // namespace

Result<std::vector<OpenItemBalance>> read_open_items(Pool& pool, const std::string& company_id,
                                                     const OpenItemCount& count) {
    auto stale = with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        // Looks for notes on a plain connection first, so a read with nothing to refresh does not
        // start a write transaction.
        CachedStatement q(db, "SELECT EXISTS (SELECT 1 FROM open_items_stale WHERE company_id = ?1)");
        q->bind(1, company_id);
        return q->executeStep() && q->getColumn(0).getInt64() != 0;
    });
    if (!stale) return std::unexpected(stale.error());
    if (*stale) {
        auto refreshed = with_transaction<void>(
            pool, [&](SQLite::Database& db) -> Result<void> { return refresh_stale_items(db, company_id, count); });
        if (!refreshed) return std::unexpected(refreshed.error());
    }
    return with_connection<std::vector<OpenItemBalance>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<OpenItemBalance>> {
            std::vector<OpenItemBalance> out;
            // The inner join leaves out items whose account is not in the chart of accounts. The
            // sort gives the list a fixed order by relation, invoice and account.
            CachedStatement q(db,
                              "SELECT oi.relation_id, oi.invoice_ref, oi.account_id, oi.balance, oi.currency "
                              "FROM open_items oi JOIN ledger_accounts la ON la.company_id = oi.company_id AND "
                              "la.id = oi.account_id WHERE oi.company_id = ?1 "
                              "ORDER BY oi.relation_id, oi.invoice_ref, oi.account_id");
            q->bind(1, company_id);
            while (q->executeStep()) {
                auto balance = Decimal::parse(q->getColumn(3).getString());
                if (!balance) continue;
                OpenItemBalance item{q->getColumn(0).getString(), q->getColumn(1).getString(),
                                     q->getColumn(2).getString(), *balance};
                // For a row with a currency the stored balance is not passed on: the item is
                // counted again now and takes that balance, and it is left out if the count no
                // longer finds it open. Rows without a currency use the stored balance as it is.
                if (!q->getColumn(4).isNull()) {
                    auto now = count(db, company_id, OpenItemKey{item.relation_id, item.invoice_ref, item.account_id});
                    if (!now) return std::unexpected(now.error());
                    if (!*now) continue;
                    item.balance = (*now)->balance;
                }
                out.push_back(std::move(item));
            }
            return out;
        });
}

}  // namespace vorandel::storage

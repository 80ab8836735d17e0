/*
 * Searches one company's relations, ledger accounts, transactions and transaction lines with the
 * same LIKE pattern and gathers the hits in four separate lists. The four queries run one after
 * another on a single pooled connection. The pattern is used as it arrives, so wildcards are up to
 * the caller.
 */
#include "vorandel/api/search/global_search.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <functional>

namespace vorandel::api {

Result<SearchHits> search_company(storage::Pool& pool, const std::string& company_id, const std::string& pattern) {
    return storage::with_connection<SearchHits>(pool, [&](SQLite::Database& db) -> Result<SearchHits> {
        SearchHits hits;
        // Binds the company as ?1 and the pattern as ?2, so a query passed in has to use the two
        // in that order. Repeating ?2 reuses the same value.
        const auto run = [&](const char* sql, const std::function<void(SQLite::Statement&)>& on_row) {
            SQLite::Statement q(db, sql);
            q.bind(1, company_id);
            q.bind(2, pattern);
            while (q.executeStep()) on_row(q);
        };
        run("SELECT id, name FROM relations WHERE company_id = ?1 AND (id LIKE ?2 OR name LIKE ?2) LIMIT 10",
            [&](SQLite::Statement& q) {
                hits.relations.push_back({q.getColumn("id").getString(), q.getColumn("name").getString()});
            });
        run("SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND (id LIKE ?2 OR description LIKE "
            "?2) LIMIT 10",
            [&](SQLite::Statement& q) {
                hits.accounts.push_back({q.getColumn("id").getString(), q.getColumn("description").getString()});
            });
        run("SELECT id, description, date, journal_id FROM transactions WHERE company_id = ?1 AND description LIKE ?2 "
            "LIMIT 10",
            [&](SQLite::Statement& q) {
                hits.transactions.push_back({q.getColumn("id").getInt64(), q.getColumn("description").getString(),
                                             q.getColumn("date").getString(), q.getColumn("journal_id").getString()});
            });
        // DISTINCT folds lines that agree in all four columns: two lines "Rent" of one transaction
        // give one hit, "Rent" and "Deposit" give two. The join compares the company as well as
        // the transaction id.
        run("SELECT DISTINCT tl.transaction_id, tl.description, t.date, t.journal_id FROM transaction_lines tl JOIN "
            "transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id WHERE tl.company_id = ?1 AND "
            "(tl.description LIKE ?2 OR tl.doc_ref LIKE ?2) LIMIT 10",
            [&](SQLite::Statement& q) {
                hits.lines.push_back({q.getColumn("transaction_id").getInt64(), q.getColumn("description").getString(),
                                      q.getColumn("date").getString(), q.getColumn("journal_id").getString()});
            });
        return hits;
    });
}

}  // namespace vorandel::api

// The checked replace of a relation and the privacy export and pseudonymisation.

#include "vorandel/api/relations/relations.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::api {

// Relation replacements are passed straight to the SQLite relation store, and the transactions
// that mention a relation are read over a pooled connection, with to_json shaping each row for
// output. The pseudonymised form is built purely in memory from a stored relation, so it reaches
// the database only when a caller writes it back.
Result<void> update_existing_relation(const storage::PoolHandle& pool, const Relation& r) {
    return storage::SqliteRelationStore(pool).replace_existing_relation_with_bank_accounts(r);
}

nlohmann::ordered_json to_json(const RelationTransactionRow& row) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = row.id;
    o["date"] = row.date;
    o["description"] = row.description;
    o["journal_id"] = row.journal_id;
    // Both arms are wrapped in the JSON type so that the conditional has one type; a missing
    // reference gives an explicit null, not an absent key.
    o["invoice_ref"] = row.invoice_ref ? nlohmann::ordered_json(*row.invoice_ref) : nlohmann::ordered_json(nullptr);
    return o;
}

Result<std::vector<RelationTransactionRow>> list_relation_transactions(storage::Pool& pool,
                                                                       const std::string& company_id,
                                                                       const std::string& relation_id) {
    return storage::with_connection<std::vector<RelationTransactionRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<RelationTransactionRow>> {
            // DISTINCT covers invoice_ref too: two lines of one transaction with the same
            // reference give one row, but lines with references A and B give two rows with the
            // same id.
            SQLite::Statement q(db,
                                "SELECT DISTINCT t.id AS id, t.date AS date, t.description AS description, "
                                "t.journal_id AS journal_id, l.invoice_ref AS invoice_ref FROM transaction_lines l "
                                "JOIN transactions t ON t.company_id = l.company_id AND t.id = l.transaction_id "
                                "WHERE l.company_id = ?1 AND l.relation_id = ?2 ORDER BY t.date, t.id");
            q.bind(1, company_id);
            q.bind(2, relation_id);
            std::vector<RelationTransactionRow> out;
            while (q.executeStep()) {
                RelationTransactionRow row;
                row.id = q.getColumn("id").getInt64();
                row.date = q.getColumn("date").getString();
                row.description = q.getColumn("description").getString();
                row.journal_id = q.getColumn("journal_id").getString();
                const SQLite::Column ref = q.getColumn("invoice_ref");
                if (!ref.isNull()) row.invoice_ref = ref.getString();
                out.push_back(std::move(row));
            }
            return out;
        });
}

// Starts from an empty Relation instead of clearing a copy, so a field added to the type later is
// dropped unless it is copied here. The company and id are kept to identify the same record, and
// the id makes the name distinguishable: id R12 becomes "[AVG-verwijderd R12]".
Relation pseudonymised_relation(const Relation& stored) {
    Relation r;
    r.company_id = stored.company_id;
    r.id = stored.id;
    r.name = "[AVG-verwijderd " + stored.id + "]";
    r.tax_registration_country = stored.tax_registration_country;
    r.street_address.country = stored.street_address.country;
    // Every other field stays at its empty value: no contact data, no postal address,
    // no bank accounts.
    return r;
}

}  // namespace vorandel::api

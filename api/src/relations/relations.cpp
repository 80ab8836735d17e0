// The checked replace of a relation and the privacy export and pseudonymisation.

#include "vorandel/api/relations/relations.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace vorandel::api {
namespace {

void bind_opt(SQLite::Statement& q, int index, const std::optional<std::string>& value) {
    if (value) {
        q.bind(index, *value);
    } else {
        q.bind(index);
    }
}

}  // namespace

Result<void> update_existing_relation(storage::Pool& pool, const Relation& r) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        {
            SQLite::Statement exists(db, "SELECT COUNT(*) FROM relations WHERE company_id = ?1 AND id = ?2");
            exists.bind(1, r.company_id);
            exists.bind(2, r.id);
            exists.executeStep();
            if (exists.getColumn(0).getInt64() == 0) return fail(CoreError::not_found("Relation", r.id));
        }
        SQLite::Statement q(db,
                            "UPDATE relations SET name = ?3, contact = ?4, telephone = ?5, fax = ?6, email = ?7, "
                            "website = ?8, commerce_nr = ?9, tax_registration_country = ?10, tax_ident = ?11, "
                            "street_address_street = ?12, street_address_city = ?13, "
                            "street_address_postal_code = ?14, street_address_country = ?15, "
                            "postal_address_street = ?16, postal_address_city = ?17, "
                            "postal_address_postal_code = ?18, postal_address_country = ?19, "
                            "updated_at = datetime('now') WHERE company_id = ?1 AND id = ?2");
        q.bind(1, r.company_id);
        q.bind(2, r.id);
        q.bind(3, r.name);
        bind_opt(q, 4, r.contact);
        bind_opt(q, 5, r.telephone);
        bind_opt(q, 6, r.fax);
        bind_opt(q, 7, r.email);
        bind_opt(q, 8, r.website);
        bind_opt(q, 9, r.commerce_nr);
        q.bind(10, r.tax_registration_country);
        bind_opt(q, 11, r.tax_ident);
        q.bind(12, r.street_address.street);
        q.bind(13, r.street_address.city);
        q.bind(14, r.street_address.postal_code);
        q.bind(15, r.street_address.country);
        if (r.postal_address) {
            q.bind(16, r.postal_address->street);
            q.bind(17, r.postal_address->city);
            q.bind(18, r.postal_address->postal_code);
            q.bind(19, r.postal_address->country);
        } else {
            for (int i = 16; i <= 19; ++i) q.bind(i);
        }
        q.exec();

        SQLite::Statement del(db, "DELETE FROM relation_bank_accounts WHERE company_id = ?1 AND relation_id = ?2");
        del.bind(1, r.company_id);
        del.bind(2, r.id);
        del.exec();

        SQLite::Statement ins(db,
                              "INSERT INTO relation_bank_accounts (company_id, relation_id, account_nr, bank_id) "
                              "VALUES (?1, ?2, ?3, ?4)");
        for (const BankAccount& account : r.bank_accounts) {
            ins.reset();
            ins.bind(1, r.company_id);
            ins.bind(2, r.id);
            ins.bind(3, account.account_nr);
            bind_opt(ins, 4, account.bank_id);
            ins.exec();
        }
        return {};
    });
}

nlohmann::ordered_json to_json(const RelationTransactionRow& row) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["id"] = row.id;
    o["date"] = row.date;
    o["description"] = row.description;
    o["journal_id"] = row.journal_id;
    o["invoice_ref"] = row.invoice_ref ? nlohmann::ordered_json(*row.invoice_ref) : nlohmann::ordered_json(nullptr);
    return o;
}

Result<std::vector<RelationTransactionRow>> list_relation_transactions(storage::Pool& pool,
                                                                       const std::string& company_id,
                                                                       const std::string& relation_id) {
    return storage::with_connection<std::vector<RelationTransactionRow>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<RelationTransactionRow>> {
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

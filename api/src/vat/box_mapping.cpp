// Box mapping of the turnover-tax return: the default table and the company's rows.

#include "vorandel/api/vat/box_mapping.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::vat {

const BoxMapping& default_box_mapping() {
    static const BoxMapping mapping = {
        {"r1a_revenue", {"80002", "80012", "80015", "80075", "80082", "80092"}},
        {"r1a_vat", {"15020"}},
        {"r1b_revenue", {"80001", "80011"}},
        {"r1b_vat", {"15010"}},
        {"r1e_revenue", {"80000", "80003", "80004", "80010"}},
        {"r2a_vat", {"15200"}},
        {"r3a_revenue", {"80003"}},
        {"r3b_revenue", {"80004"}},
        {"r3c_vat", {"15250"}},
        {"r3d_vat", {"15260"}},
        {"r5b_vat", {"15220"}},
        {"r5d_kor", {"15255", "15500"}},
        {"r5ef_estimate", {"15550", "15560"}},
        {"rc", {"15620"}},
        {"afdracht", {"15690"}},
    };
    return mapping;
}

Result<std::vector<ObMappingItem>> list_ob_rubriek_mapping(storage::Pool& pool, const std::string& company_id) {
    return storage::with_connection<std::vector<ObMappingItem>>(
        pool, [&](SQLite::Database& db) -> Result<std::vector<ObMappingItem>> {
            storage::CachedStatement q(db,
                                       "SELECT rubriek, account_id, description FROM ob_rubriek_mapping "
                                       "WHERE company_id = ?1 ORDER BY rubriek, account_id");
            q->bind(1, company_id);
            std::vector<ObMappingItem> items;
            while (q->executeStep()) {
                std::string rubriek = q->getColumn(0).getString();
                if (items.empty() || items.back().rubriek != rubriek) {
                    // The first row of a rubriek (its smallest account id) gives the description.
                    items.push_back(ObMappingItem{std::move(rubriek), {}, q->getColumn(2).getString()});
                }
                items.back().account_ids.push_back(q->getColumn(1).getString());
            }
            return items;
        });
}

Result<void> save_ob_rubriek_mapping(storage::Pool& pool, const std::string& company_id, const std::string& rubriek,
                                     const std::vector<std::string>& account_ids, const std::string& description) {
    return storage::with_transaction<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        {
            storage::CachedStatement del(db, "DELETE FROM ob_rubriek_mapping WHERE company_id = ?1 AND rubriek = ?2");
            del->bind(1, company_id);
            del->bind(2, rubriek);
            del->exec();
        }
        for (const auto& account : account_ids) {
            storage::CachedStatement ins(db,
                                         "INSERT INTO ob_rubriek_mapping (company_id, rubriek, account_id, description) "
                                         "VALUES (?1, ?2, ?3, ?4)");
            ins->bind(1, company_id);
            ins->bind(2, rubriek);
            ins->bind(3, account);
            ins->bind(4, description);
            ins->exec();
        }
        return {};
    });
}

Result<BoxMapping> load_box_mapping(storage::Pool& pool, const std::string& company_id) {
    auto own = storage::with_connection<BoxMapping>(pool, [&](SQLite::Database& db) -> Result<BoxMapping> {
        storage::CachedStatement q(db,
                                   "SELECT rubriek, account_id FROM ob_rubriek_mapping WHERE company_id = ?1 "
                                   "ORDER BY rubriek, account_id");
        q->bind(1, company_id);
        BoxMapping mapping;
        while (q->executeStep()) mapping[q->getColumn(0).getString()].push_back(q->getColumn(1).getString());
        return mapping;
    });
    if (!own) return own;
    // A company with rows of its own uses exactly those; the default is never merged in.
    if (own->empty()) return default_box_mapping();
    return own;
}

}  // namespace vorandel::api::vat

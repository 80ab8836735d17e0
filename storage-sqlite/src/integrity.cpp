#include "vorandel/storage/integrity.hpp"
#include "vorandel/storage/sql_identifiers.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <set>
#include <string>

namespace vorandel::storage {
namespace {

// Runs a single-value count query; a failure counts as 0.
std::int64_t count_or_zero(Pool& pool, const std::string& sql) {
    auto r = with_connection<std::int64_t>(pool, [&](SQLite::Database& db) -> Result<std::int64_t> {
        SQLite::Statement q(db, sql);
        if (!q.executeStep()) return 0;
        return q.getColumn(0).getInt64();
    });
    return r.value_or(0);
}

// Whether a full (not partial) index of the table has company_id as its first column.
bool has_company_index(Pool& pool, std::string_view table) {
    auto found = with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db,
                            "SELECT 1 FROM pragma_index_list(?1) AS il, pragma_index_info(il.name) AS ii "
                            "WHERE il.partial = 0 AND ii.seqno = 0 AND ii.name = 'company_id' LIMIT 1");
        q.bind(1, std::string(table));
        return q.executeStep();
    });
    return found.value_or(false);
}

// The number of rows of the table whose company_id is set and is not the id of a
// company. `plain_sql` counts them by reading every row; with an index that starts with
// company_id the count instead walks the company ids in use, one index step from each to
// the next, and counts the rows of the unknown ones only: a few index searches per
// company instead of a pass over every row of the books at every start. (company_id is
// NOT NULL in every tenant table, so the two counts agree.)
std::int64_t orphan_count(Pool& pool, std::string_view table, const std::string& plain_sql) {
    if (!has_company_index(pool, table)) return count_or_zero(pool, plain_sql);
    const std::string t = quote_sql_identifier(table);
    return count_or_zero(pool, "WITH RECURSIVE used(id) AS (SELECT (SELECT MIN(company_id) FROM " + t +
                                   ") UNION ALL SELECT (SELECT MIN(company_id) FROM " + t +
                                   " WHERE company_id > used.id) FROM used WHERE used.id IS NOT NULL) "
                                   "SELECT COALESCE(SUM((SELECT COUNT(*) FROM " + t +
                                   " WHERE company_id = used.id)), 0) FROM used "
                                   "WHERE used.id IS NOT NULL AND used.id NOT IN (SELECT id FROM companies)");
}

}  // namespace

void check_tenant_triggers(Pool& pool) {
    auto names = with_connection<std::set<std::string>>(pool, [](SQLite::Database& db) -> Result<std::set<std::string>> {
        std::set<std::string> out;
        SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE '%_company_fk'");
        while (q.executeStep()) out.insert(q.getColumn(0).getString());
        return out;
    });
    const std::set<std::string> present = names.value_or(std::set<std::string>{});
    for (std::string_view table : TENANT_TABLES) {
        const std::string trigger = "trg_" + std::string(table) + "_company_fk";
        if (!present.contains(trigger)) {
            spdlog::warn(
                "TENANT_TABLES integriteit: tabel '{}' heeft geen BEFORE INSERT-trigger. Voeg 'em toe in een nieuwe "
                "migratie of haal 'm uit TENANT_TABLES.",
                table);
        }
    }
}

std::int64_t check_company_integrity(Pool& pool) {
    std::int64_t total = 0;
    // Table names come from the constant list above, never from input.
    for (std::string_view table : TENANT_TABLES) {
        const std::int64_t count = orphan_count(pool, table,
                                                "SELECT COUNT(*) FROM \"" + std::string(table) +
                                                    "\" WHERE company_id NOT IN (SELECT id FROM companies)");
        if (count >= 1) {
            spdlog::warn("company_id integrity: {} orphan rows in table '{}' (company_id not in companies)", count,
                         table);
            total += count;
        }
    }
    // The audit trail grows with every change, so it is counted the same way.
    const std::int64_t audit = orphan_count(
        pool, "audit_log",
        "SELECT COUNT(*) FROM audit_log WHERE company_id IS NOT NULL AND company_id NOT IN (SELECT id FROM companies)");
    if (audit >= 1) {
        spdlog::debug("audit_log: {} bewaarde regels van verwijderde administraties (append-only, bewust behouden)",
                      audit);
    }
    return total;
}

}  // namespace vorandel::storage

#include "vorandel/storage/integrity.hpp"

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
        const std::int64_t count = count_or_zero(
            pool, "SELECT COUNT(*) FROM \"" + std::string(table) +
                      "\" WHERE company_id NOT IN (SELECT id FROM companies)");
        if (count >= 1) {
            spdlog::warn("company_id integrity: {} orphan rows in table '{}' (company_id not in companies)", count,
                         table);
            total += count;
        }
    }
    const std::int64_t audit = count_or_zero(
        pool, "SELECT COUNT(*) FROM audit_log WHERE company_id IS NOT NULL AND company_id NOT IN (SELECT id FROM companies)");
    if (audit >= 1) {
        spdlog::debug("audit_log: {} bewaarde regels van verwijderde administraties (append-only, bewust behouden)",
                      audit);
    }
    return total;
}

}  // namespace vorandel::storage

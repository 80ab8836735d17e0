// The companies whose books are real.

#include "vorandel/storage/real_companies.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace vorandel::storage {
namespace {

// The one condition that tells a real company from "system" and from a scenario.
constexpr const char* kRealCompanies =
    "SELECT id FROM companies WHERE id <> 'system' AND COALESCE(is_scenario, 0) = 0 ORDER BY id";

}  // namespace

Result<std::vector<std::string>> real_company_ids(Pool& pool) {
    return with_connection<std::vector<std::string>>(pool, [](SQLite::Database& db) -> Result<std::vector<std::string>> {
        SQLite::Statement q(db, kRealCompanies);
        std::vector<std::string> ids;
        while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
        return ids;
    });
}

bool is_real_company(Pool& pool, std::string_view company_id) {
    auto ids = real_company_ids(pool);
    if (!ids) return false;
    for (const std::string& id : *ids) {
        if (id == company_id) return true;
    }
    return false;
}

}  // namespace vorandel::storage

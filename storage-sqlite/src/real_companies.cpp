// The companies whose books are real.

#include "vorandel/storage/real_companies.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

namespace vorandel::storage {
namespace {

// The one condition that tells a real company from "system" and from a scenario.
#define VORANDEL_REAL_COMPANY "id <> 'system' AND COALESCE(is_scenario, 0) = 0"
// The condition is pasted into both queries as a string literal, so the list and the single check
// apply the same test. A NULL is_scenario counts as 0, which makes the company real.
constexpr const char* kRealCompanies = "SELECT id FROM companies WHERE " VORANDEL_REAL_COMPANY " ORDER BY id";
constexpr const char* kIsRealCompany = "SELECT 1 FROM companies WHERE id = ?1 AND " VORANDEL_REAL_COMPANY;
#undef VORANDEL_REAL_COMPANY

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
    auto found = with_connection<bool>(pool, [&](SQLite::Database& db) -> Result<bool> {
        SQLite::Statement q(db, kIsRealCompany);
        q.bind(1, std::string(company_id));
        // The step finds a row only for a real company: an unknown id, "system" and a scenario all
        // give false.
        return q.executeStep();
    });
    // A failed read also comes out as false, so the caller cannot tell it from a company that is
    // not real.
    return found && *found;
}

}  // namespace vorandel::storage

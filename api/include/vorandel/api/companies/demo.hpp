#pragma once
// The demonstration administration: a handful of ledger accounts, journals, customers and
// suppliers, nine bookings in the current year and one monthly booking template.

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::companies {

// Rows written by one call.
struct SeedCounts {
    std::uint32_t accounts = 0;
    std::uint32_t journals = 0;
    std::uint32_t relations = 0;
    std::uint32_t transactions = 0;
    std::uint32_t templates = 0;
};

// Fills the company in one transaction, with one audit entry "demo_seed". A missing
// company is made with its system groups, unless its id belonged to a purged company
// (Validation "error.company.exists|id=<id>"). With `wipe_existing` the company's bookings
// (and the documents tied to them, their files removed after the commit), templates,
// relations, journals and ledger accounts are removed first; refused (Validation naming
// the fiscal years, nothing changed) while a booking lies in a closed period. Existing
// accounts, journals, relations and the template are left as they are; the bookings are
// added on every call.
Result<SeedCounts> seed_demo_company(storage::Pool& pool, const std::string& company_id, bool wipe_existing,
                                     const std::optional<std::string>& user_id);

}  // namespace vorandel::api::companies

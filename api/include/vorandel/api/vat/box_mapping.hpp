#pragma once
// The mapping of ledger accounts to the boxes (rubrieken) of the turnover-tax return:
// the company's own rows in ob_rubriek_mapping, or the built-in default mapping when
// the company has none.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::vat {

// Rubriek -> its account ids, rubrieken in byte order.
using BoxMapping = std::map<std::string, std::vector<std::string>>;

// The built-in mapping of the 15 rubrieken the worksheet reads; never stored.
const BoxMapping& default_box_mapping();

// One stored rubriek as listed: accounts in byte order, the description of its first row.
struct ObMappingItem {
    std::string rubriek;
    std::vector<std::string> account_ids;
    std::string description;
};

// The company's stored rubrieken in byte order (empty when it has none: the default is
// not listed).
Result<std::vector<ObMappingItem>> list_ob_rubriek_mapping(storage::Pool& pool, const std::string& company_id);

// Replaces the accounts of one rubriek in one transaction: its rows are deleted and one
// row per account id inserted with `description` on each. An account id given twice
// fails the whole save (unique constraint) and the rubriek keeps its earlier rows. An
// empty list removes the rubriek.
Result<void> save_ob_rubriek_mapping(storage::Pool& pool, const std::string& company_id, const std::string& rubriek,
                                     const std::vector<std::string>& account_ids, const std::string& description);

// The mapping the worksheet works with: the company's rows, or the default mapping when
// it has none. A failing read is an error, never the default mapping.
Result<BoxMapping> load_box_mapping(storage::Pool& pool, const std::string& company_id);

}  // namespace vorandel::api::vat

#pragma once
// Applying a chart-of-accounts template to a company.

#include <optional>
#include <set>
#include <string>

#include "vorandel/api/chart/coa_template.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::chart {

// Creates the template's journals and ledger accounts (only the ids in `selection`, when
// given) that the company does not have yet, in one transaction; the ones it has are
// counted as skipped and left as they are.
Result<ApplyResult> apply_template_to_company(storage::Pool& pool, const std::string& company_id, const Template& tpl,
                                              const std::optional<std::set<std::string>>& selection);

}  // namespace vorandel::api::chart

#pragma once
// Applying a chart-of-accounts template to a company.

#include <optional>
#include <set>
#include <string>

#include "vorandel/api/chart/coa_template.hpp"
#include "vorandel/api/chart/template_catalogue.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::chart {

// Creates the template's journals and ledger accounts (only the ids in `selection`, when
// given) that the company does not have yet, in one transaction; the ones it has are
// counted as skipped and left as they are.
//
// A built-in template also gives a company without any box-mapping row of its own the
// VAT-return mapping that fits the template, in the same transaction. It is derived
// from all the template's accounts whatever the selection: a number means the same
// account in the template's numbering, so an account added later under that number
// lands in its box. A local template gets no mapping; its numbering is its author's.
// A company that already has bookings keeps the mapping in effect, so that no booked
// quarter moves between boxes: without rows of its own it gets the default mapping
// stored as its rows, and the result says "kept".
Result<ApplyResult> apply_template_to_company(storage::Pool& pool, const std::string& company_id, const Template& tpl,
                                              TemplateOrigin origin,
                                              const std::optional<std::set<std::string>>& selection);

}  // namespace vorandel::api::chart

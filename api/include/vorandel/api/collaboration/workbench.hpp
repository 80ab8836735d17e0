#pragma once
// The accountant's workbench: one workflow status for many companies at once, and the
// annual reports of many companies as one ZIP archive.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::collaboration {

// The yearly cycle's states, in order; any may follow any other.
inline constexpr std::array<std::string_view, 8> kWorkflowStatuses = {
    "active", "intake", "awaiting_data", "in_progress", "ready_for_review", "approved", "submitted", "closed"};
bool is_workflow_status(std::string_view status);

inline constexpr std::size_t kMaxBulkExportCompanies = 50;

struct WorkbenchFailure {
    std::string company_id;
    std::string error_key;
};

// One listed company of a bulk change: either refused before (with its key) or to be
// changed when it exists and is no scenario.
struct BulkWorkflowTarget {
    std::string company_id;
    std::optional<std::string> refused;  // error key of the guard or the gate
};

struct BulkWorkflowOutcome {
    std::int64_t updated = 0;
    std::vector<WorkbenchFailure> failed;  // in list order
};

// Applies the status to every listed company, all in one write together with the audit
// entry. Each target becomes a failure, in this order of tests, when no such company
// exists ("error.company.not_found"), when it was refused (its key) or when it is a
// scenario ("error.workbench.scenario_excluded").
Result<BulkWorkflowOutcome> apply_bulk_workflow(const storage::PoolHandle& pool,
                                                const std::vector<BulkWorkflowTarget>& targets,
                                                const std::string& status, const std::optional<std::string>& note,
                                                const std::optional<std::string>& user_id);

// "scenario" for is_scenario exactly 1, "not_found" for no row or a failed read,
// nullopt for a company to export.
std::optional<std::string> export_skip_reason(storage::Pool& pool, const std::string& company_id);

// The name with each of  " * / : < > ? \ |  replaced by "_".
std::string sanitize_zip_entry_name(std::string_view name);

}  // namespace vorandel::api::collaboration

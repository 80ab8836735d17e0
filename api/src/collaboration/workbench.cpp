// Workbench SQL: the bulk workflow change and the export's company test.

#include "vorandel/api/collaboration/workbench.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>

#include "vorandel/api/audit.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::collaboration {

bool is_workflow_status(std::string_view status) {
    return std::ranges::find(kWorkflowStatuses, status) != kWorkflowStatuses.end();
}

// Gives many companies the same status in one transaction. A target that cannot be changed is
// recorded in out.failed with a reason and the loop goes on, so one bad target does not stop the
// rest.
Result<BulkWorkflowOutcome> apply_bulk_workflow(const storage::PoolHandle& pool,
                                                const std::vector<BulkWorkflowTarget>& targets,
                                                const std::string& status, const std::optional<std::string>& note,
                                                const std::optional<std::string>& user_id) {
    // Taken once before the loop, so all companies changed by one call carry the same time.
    const std::string now = format_rfc3339(std::chrono::system_clock::now());
    return storage::with_transaction<BulkWorkflowOutcome>(
        *pool, [&](SQLite::Database& db) -> Result<BulkWorkflowOutcome> {
            BulkWorkflowOutcome out;
            // Both statements are prepared once and reused for each target, which is why each pass
            // starts them with a reset.
            SQLite::Statement scenario(db, "SELECT COALESCE(is_scenario, 0) AS is_scenario FROM companies WHERE id = ?1");
            SQLite::Statement update(db,
                                     "UPDATE companies SET workflow_status = ?1, workflow_status_at = ?2, "
                                     "workflow_status_by = ?3, workflow_note = ?4 WHERE id = ?5");
            for (const auto& target : targets) {
                // SQLite does not accept new bindings on a statement that has been stepped and not
                // reset. Resetting at the top also covers the passes that leave through continue.
                scenario.reset();
                scenario.bind(1, target.company_id);
                if (!scenario.executeStep()) {
                    out.failed.push_back({target.company_id, "error.company.not_found"});
                    continue;
                }
                // The caller decides on refusal beforehand and passes the reason along. It is
                // looked at after the existence test, so an unknown company is reported as not
                // found even when it was also refused.
                if (target.refused) {
                    out.failed.push_back({target.company_id, *target.refused});
                    continue;
                }
                const auto flag = scenario.getColumn(0);
                if (flag.isInteger() && flag.getInt64() != 0) {
                    out.failed.push_back({target.company_id, "error.workbench.scenario_excluded"});
                    continue;
                }
                update.reset();
                // A reset keeps the old bindings. Clearing them makes an absent user or note NULL,
                // so the update wipes the company's previous value instead of keeping it.
                update.clearBindings();
                update.bind(1, status);
                update.bind(2, now);
                if (user_id) update.bind(3, *user_id);
                if (note) update.bind(4, *note);
                update.bind(5, target.company_id);
                // exec returns the number of rows changed, so updated counts companies really
                // written, not targets tried.
                out.updated += update.exec();
            }
            // Joins this write: the entry is there exactly when the changes are.
            append_audit_entry(pool, "system", "bulk_workflow_status", "company", std::to_string(out.updated),
                               "status=" + status + " count=" + std::to_string(out.updated) +
                                   " failed=" + std::to_string(out.failed.size()));
            return out;
        });
}

// Returns why a company is left out of the export, or nullopt when it belongs in it. A failed read
// is reported as "not_found" too, so the caller cannot tell it from an unknown company.
std::optional<std::string> export_skip_reason(storage::Pool& pool, const std::string& company_id) {
    auto flag = storage::with_connection<std::optional<std::int64_t>>(
        pool, [&](SQLite::Database& db) -> Result<std::optional<std::int64_t>> {
            SQLite::Statement q(db, "SELECT COALESCE(is_scenario, 0) FROM companies WHERE id = ?1");
            q.bind(1, company_id);
            if (!q.executeStep() || !q.getColumn(0).isInteger()) return std::optional<std::int64_t>{};
            return std::optional<std::int64_t>(q.getColumn(0).getInt64());
        });
    if (!flag || !*flag) return std::string("not_found");
    if (**flag == 1) return std::string("scenario");
    return std::nullopt;
}

// Replaces each listed character by an underscore, so "a/b:c" becomes "a_b_c" and the length stays
// the same. Multi-byte UTF-8 characters are untouched, since none of their bytes falls in the
// ASCII range. Different names can end up equal: "a/b" and "a:b" both give "a_b".
std::string sanitize_zip_entry_name(std::string_view name) {
    std::string out(name);
    for (auto& c : out) {
        switch (c) {
            case '"':
            case '*':
            case '/':
            case ':':
            case '<':
            case '>':
            case '?':
            case '\\':
            case '|':
                c = '_';
                break;
            default:
                break;
        }
    }
    return out;
}

}  // namespace vorandel::api::collaboration

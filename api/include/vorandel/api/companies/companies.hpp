#pragma once
// Company administration: the company records and who may see them, creating and
// updating a company, its place in the accountant's yearly workflow, the dashboard over
// the companies a user follows, purging a company and downloading the whole database.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/dates.hpp"

namespace vorandel::api::companies {

// CompanyWorkflowStatus: the values of companies.workflow_status in the order of the
// yearly cycle.
inline constexpr std::array<std::string_view, 8> kWorkflowStatuses = {
    "active", "intake", "awaiting_data", "in_progress", "ready_for_review", "approved", "submitted", "closed"};
bool is_workflow_status(std::string_view status);

// Whether a requested id names a reserved company ("system", "default"): trimmed, ASCII
// letter case ignored.
bool is_reserved_id(std::string_view id, std::string_view reserved);

// One row of companies as the list shows it.
struct CompanyListItem {
    std::string id;
    std::string name;
    std::string created_at;
    std::optional<std::string> parent_company_id;
    bool is_scenario = false;
    std::optional<std::string> scenario_label;
    std::string workflow_status;
    std::optional<std::string> workflow_status_at;
    std::optional<std::string> workflow_note;
};

// The companies a request may see: nullopt means every company. Single-user mode sees
// everything when `single_user_sees_all`; an API key bound to a company sees that
// company; a system-wide administrator sees everything; any other user sees the
// companies the access rule grants (linked companies and companies they administer).
// A lookup that fails is an error, never a wider view.
using CompanyFilter = std::optional<std::set<std::string>>;
Result<CompanyFilter> visible_companies(const AppState& state, const Headers& headers, bool single_user_sees_all);

// Every company but "system", real companies first, each part by name (byte order),
// restricted to the filter.
Result<std::vector<CompanyListItem>> list_companies(storage::Pool& pool, const CompanyFilter& filter);

struct CompanyDetail {
    std::string id;
    std::string name;
    std::optional<std::string> tax_ident;
    std::string tax_registration_country;
    std::optional<std::string> street;
    std::optional<std::string> city;
    std::optional<std::string> postal_code;
    std::string country;
    std::string created_at;
    std::optional<std::string> kvk_number;  // the company's own setting company_kvk
};
// NotFound("Company", id) for an unknown id and for "system".
Result<CompanyDetail> read_company(storage::Pool& pool, const std::string& id);
// {"id", "name", "tax_ident", "tax_registration_country", "street", "city", "postal_code",
// "country", "created_at", "kvk_number"} in that order; an absent text is null.
nlohmann::ordered_json to_json(const CompanyDetail& detail);

// Outcome of a change that the approval rules may hold.
struct ChangeOutcome {
    bool held = false;
    std::string pending_change_id;
};

// Creates the company with the fiscal periods of `year`, its five system groups and the
// creator as member of its Admin group, all in one transaction. Refusals:
// "error.company.id_name_required", "error.company.reserved_system",
// "error.company.exists".
Result<ChangeOutcome> create_company(const AppState& state, const std::string& user_id, const std::string& id,
                                     const std::string& name, std::int32_t year);

struct CompanyUpdate {
    std::optional<std::string> name;
    std::optional<std::string> tax_ident;
    std::optional<std::string> tax_registration_country;
    std::optional<std::string> street;
    std::optional<std::string> city;
    std::optional<std::string> postal_code;
    std::optional<std::string> country;
    std::optional<std::string> kvk_number;
};
// Updates row, company_kvk and audit entry in one transaction. Refusals:
// "error.company.reserved_system", NotFound("Company", id).
Result<ChangeOutcome> update_company(const AppState& state, const std::string& id, const CompanyUpdate& update);

// Sets the four workflow columns and audits the change, in one transaction.
// Refusal: "error.workflow.invalid_status|status=..", NotFound("Company", id).
Result<std::string> set_workflow_status(storage::Pool& pool, const std::string& id, const std::string& status,
                                        const std::optional<std::string>& note,
                                        const std::optional<std::string>& user_id);
// The audit details of a workflow change: status=<s> by=Some("<user>") or by=None.
std::string workflow_audit_details(std::string_view status, const std::optional<std::string>& user_id);

struct ReviewCounts {
    std::int64_t open = 0;
    std::int64_t question = 0;
    std::int64_t approved = 0;
    std::int64_t total = 0;
};
struct DashboardItem {
    std::string id;
    std::string name;
    ReviewCounts review;
    std::string workflow_status;
    std::optional<std::string> workflow_status_at;
    std::optional<std::string> workflow_note;
    std::int64_t minutes_this_month = 0;
};
// Days from `today` to the next VAT return deadline (30 April, 31 July, 31 October,
// 31 January of the next year); 0 on a deadline.
std::int64_t vat_deadline_days(const Date& today);
// The dashboard rows of the visible real companies (no scenarios, no "system"), by name.
Result<std::vector<DashboardItem>> dashboard_items(storage::Pool& pool, const CompanyFilter& filter,
                                                   const Date& today);

// The tables whose rows a purge reports, with the label of each.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kPurgeCountTables = {{
    {"relations", "relaties"},
    {"ledger_accounts", "rekeningen"},
    {"transactions", "boekingen"},
    {"transaction_lines", "boekingsregels"},
    {"journals", "dagboeken"},
    {"vat_codes", "btw_codes"},
    {"documents", "documenten"},
}};
// Counts (label, rows) and deletes the company, then audits it under "system" naming
// `user_id`, all in one transaction; once that has committed, the files of the company's
// documents are removed (see documents::remove_company_files). Refusals:
// "error.company.reserved_system", "error.company.reserved_default".
Result<std::vector<std::pair<std::string, std::int64_t>>> purge_company(storage::Pool& pool,
                                                                        const std::string& company_id,
                                                                        const std::optional<std::string>& user_id);

// A consistent image of the whole database in a file without a name, made by VACUUM INTO
// under a temporary name (removed as soon as the copy is open, by the next start after a
// crash). Storage "temporary file: ..." when the temporary folder has no room for it or
// cannot take it; Export "Failed to read database: ..." when the database cannot be read.
Result<std::shared_ptr<TempFile>> database_image(storage::Pool& pool);

// The whole database as an SQL script that replays into an empty SQLite database: read in
// one read transaction; the tables, then their rows (companies first) and the AUTOINCREMENT
// counters, then the indexes, triggers and views, so no trigger judges the rows loaded.
// Written row by row into a file without a name; Storage "temporary file: ..." when that
// cannot be written.
Result<std::shared_ptr<TempFile>> dump_database_as_sql(storage::Pool& pool, const std::string& generated_at);
// One value as an SQL literal (see the dump).
std::string format_real_literal(double value);

// A download of the whole database as it leaves the server.
struct DatabaseDownload {
    std::string file_name;
    std::string content_type;
    std::shared_ptr<TempFile> file;
};
// While a backup password is set, a whole-database download (it holds every password hash,
// every secret and the backup password itself) leaves the server sealed in the encrypted
// backup format: ".enc" appended to the name, type application/octet-stream, the plain
// file let go. Without a password it is returned as given. Storage "backup encrypt: ..."
// when sealing fails.
Result<DatabaseDownload> seal_database_download(storage::Pool& pool, DatabaseDownload download);

// Appends an audit entry for a download of the whole database by `user_id`.
void audit_database_download(const storage::PoolHandle& pool, const std::string& user_id, std::string_view action,
                             const std::string& file_name);

}  // namespace vorandel::api::companies

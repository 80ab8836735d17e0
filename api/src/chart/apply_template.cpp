#include "vorandel/api/chart/apply_template.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::chart {
namespace {

constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";

}  // namespace

Result<ApplyResult> apply_template_to_company(storage::Pool& pool, const std::string& company_id, const Template& tpl,
                                              const std::optional<std::set<std::string>>& selection) {
    return storage::with_transaction<ApplyResult>(pool, [&](SQLite::Database& db) -> Result<ApplyResult> {
        ApplyResult result;
        for (const auto& j : tpl.journals) {
            if (storage::company_row_exists(db, kJournalExists, company_id, j.id)) {
                ++result.journals_skipped_existing;
                continue;
            }
            SQLite::Statement ins(
                db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES (?1, ?2, ?3, ?4)");
            ins.bind(1, company_id);
            ins.bind(2, j.id);
            ins.bind(3, j.description);
            ins.bind(4, j.journal_type);
            ins.exec();
            ++result.journals_created;
        }
        for (const auto& a : tpl.accounts) {
            if (selection && !selection->contains(a.id)) continue;
            const storage::LedgerAccountRow row{company_id, a.id, a.description.nl, a.account_type, a.category,
                                                a.rgs_code};
            if (storage::insert_ledger_account_if_absent(db, row)) {
                ++result.accounts_created;
            } else {
                ++result.accounts_skipped_existing;
            }
        }
        result.default_widgets = tpl.default_widgets;
        return result;
    });
}

}  // namespace vorandel::api::chart

#include "vorandel/api/chart/apply_template.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/storage/binding.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::chart {
namespace {

constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";
constexpr const char* kAccountExists = "SELECT 1 FROM ledger_accounts WHERE company_id = ?1 AND id = ?2";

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
            if (storage::company_row_exists(db, kAccountExists, company_id, a.id)) {
                ++result.accounts_skipped_existing;
                continue;
            }
            SQLite::Statement ins(db,
                                  "INSERT INTO ledger_accounts (company_id, id, description, account_type, category, "
                                  "rgs_code) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
            ins.bind(1, company_id);
            ins.bind(2, a.id);
            ins.bind(3, a.description.nl);
            ins.bind(4, a.account_type);
            storage::bind_optional(ins, 5, a.category);
            storage::bind_optional(ins, 6, a.rgs_code);
            ins.exec();
            ++result.accounts_created;
        }
        result.default_widgets = tpl.default_widgets;
        return result;
    });
}

}  // namespace vorandel::api::chart

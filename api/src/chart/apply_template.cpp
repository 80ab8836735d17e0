/*
 * Copies a chart template into one company's ledger within a single transaction. For a built-in
 * template it settles the VAT box mapping first, then come the journals and then the accounts. A
 * journal or account whose id the company already has is counted as skipped and left as it is, so
 * applying a template again adds only what is missing.
 */
#include "vorandel/api/chart/apply_template.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <vector>

#include "vorandel/api/vat/box_mapping.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::chart {
namespace {

constexpr const char* kJournalExists = "SELECT 1 FROM journals WHERE company_id = ?1 AND id = ?2";
constexpr const char* kHasBookings = "SELECT 1 FROM transactions WHERE company_id = ?1 LIMIT 1";

// The VAT-return boxes that fit the template's accounts, all of them.
vat::BoxMapping box_mapping_of(const Template& tpl) {
    std::vector<vat::ChartAccountVat> accounts;
    accounts.reserve(tpl.accounts.size());
    for (const auto& a : tpl.accounts) {
        std::optional<std::string_view> code;
        if (a.default_vat_code) code = *a.default_vat_code;
        // `code` only views the template's own string, so this list must not be used after `tpl`
        // is gone.
        accounts.push_back(vat::ChartAccountVat{a.id, a.account_type, code});
    }
    return vat::box_mapping_for_chart(accounts);
}

}  // namespace

Result<ApplyResult> apply_template_to_company(storage::Pool& pool, const std::string& company_id, const Template& tpl,
                                              TemplateOrigin origin,
                                              const std::optional<std::set<std::string>>& selection) {
    return storage::with_transaction<ApplyResult>(pool, [&](SQLite::Database& db) -> Result<ApplyResult> {
        ApplyResult result;
        // A template of another origin, such as the local folder, leaves the company's mapping
        // alone.
        if (origin == TemplateOrigin::BuiltIn) {
            // What booked quarters declare never moves: a company with bookings keeps the
            // mapping in effect, the default one stored as its own rows before the
            // template's accounts come; a company without bookings gets the template's.
            // Rows of its own, or those of an earlier template, are never replaced.
            const bool has_bookings = [&] {
                storage::CachedStatement booked(db, kHasBookings);
                booked->bind(1, company_id);
                return booked->executeStep();
            }();
            const vat::BoxMapping mapping = has_bookings ? vat::default_box_mapping() : box_mapping_of(tpl);
            // An error returns from here before any journal or account has been inserted.
            if (auto stored = vat::store_box_mapping_if_none(db, company_id, mapping); !stored) {
                return fail(stored.error());
            }
            if (has_bookings) result.vat_box_mapping = "kept";
        }
        for (const auto& j : tpl.journals) {
            // The check sees rows inserted earlier in this transaction, so a journal id that
            // occurs twice in the template is created once and skipped once.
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
            // The selection limits accounts only; the journals above ignore it. No selection takes
            // every account, while an empty set takes none. Accounts left out here appear in
            // neither counter.
            if (selection && !selection->contains(a.id)) continue;
            // The row gets the Dutch description, the one language a template must supply.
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

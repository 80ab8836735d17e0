// Applying a legal-form template: the report sections and texts of a company.

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/api/annual_report/document.hpp"
#include "vorandel/storage/statement_cache.hpp"

namespace vorandel::api::annual_report {

// Fills a company's report from the default template of its legal form: first the sections, then
// the texts, in one transaction, and returns how many rows of each were written. It works only for
// a company with no sections yet; one that has any gets an already_exists error and nothing is
// written.
Result<AppliedTemplate> apply_annual_report_template(storage::Pool& pool, const std::string& company_id,
                                                     const std::string& legal_form) {
    // Checked before the template is built and the transaction opened, so an unknown form never
    // reaches the database. The forms in the message are written out by hand and must follow
    // is_valid_legal_form.
    if (!is_valid_legal_form(legal_form)) {
        return fail(CoreError::validation(
            "Invalid legal_form '" + legal_form +
            "' (must be one of: eenmanszaak, vof, maatschap, cv, bv, nv, stichting, vereniging, cooperatie)"));
    }
    const LegalFormTemplate tmpl = build_default_annual_report_template(legal_form);
    // The existence test runs inside the write: two applies at the same time are
    // serialised, and the second finds the sections of the first.
    return storage::with_transaction<AppliedTemplate>(pool, [&](SQLite::Database& db) -> Result<AppliedTemplate> {
        {
            storage::CachedStatement count(db, "SELECT COUNT(*) FROM annual_report_sections WHERE company_id = ?1");
            count->bind(1, company_id);
            if (count->executeStep() && count->getColumn(0).getInt64() > 0) {
                return fail(CoreError::already_exists("AnnualReportTemplate", company_id));
            }
        }
        AppliedTemplate applied;
        std::map<std::string, std::int64_t> next_order;
        for (const auto& section : tmpl.sections) {
            // Each parent counts for itself, since a new map entry starts at 0: its sections get
            // 10, 20, 30 in template order, whatever other parents stand between them.
            const std::int64_t sort_order = (next_order[section.parent] += 10);
            storage::CachedStatement insert(
                db,
                "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail, calculated, "
                "calculated_formula) VALUES (?1,?2,?3,?4,?5,?6,?7)");
            insert->bind(1, company_id);
            insert->bind(2, section.parent);
            insert->bind(3, sort_order);
            insert->bind(4, section.label);
            insert->bind(5, section.show_detail ? 1 : 0);
            insert->bind(6, section.calculated ? 1 : 0);
            if (section.calculated_formula) {
                insert->bind(7, *section.calculated_formula);
            } else {
                // Binding without a value stores NULL, so a section without a formula differs from
                // one with an empty formula.
                insert->bind(7);
            }
            insert->exec();
            ++applied.sections_created;
        }
        for (const auto& [key, value] : tmpl.texts) {
            // Only sections are tested above, so a company may already have texts; one under the
            // same key is overwritten here instead of breaking the insert.
            storage::CachedStatement insert(
                db,
                "INSERT INTO annual_report_texts (company_id, key, value, updated_at) VALUES (?1, ?2, ?3, "
                "datetime('now')) ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value, "
                "updated_at = datetime('now')");
            insert->bind(1, company_id);
            insert->bind(2, key);
            insert->bind(3, value);
            insert->exec();
            // Counts overwritten texts as well as new ones.
            ++applied.texts_created;
        }
        return applied;
    });
}

}  // namespace vorandel::api::annual_report

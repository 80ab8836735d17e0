#pragma once
// The sections of a company's annual report (the headings of the balance sheet and of
// the profit-and-loss account) and the mapping of ledger accounts onto them.
//
// An account feeds at most one section of its company: every write of a mapping removes
// the account from the company's other sections in the same transaction.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::report_sections {

// The seven areas a section belongs to, in the order the refusal names them.
inline constexpr std::array<std::string_view, 7> kSectionParents = {
    "balance_assets", "balance_liabilities", "pl_revenue", "pl_cost_of_sales", "pl_expenses", "pl_financial", "pl_tax"};

// Accepts exactly one of the seven parents (case counts, nothing trimmed); otherwise
// Validation "Invalid parent '<text>' (must be one of: balance_assets, ...)".
Result<void> check_section_parent(std::string_view parent);

// The formula of a calculated section as the weight of each parent's total, in the order
// of kSectionParents: "pl_revenue - pl_cost_of_sales" weighs pl_revenue 1 and
// pl_cost_of_sales -1, the others 0.
using SectionFormula = std::array<std::int64_t, kSectionParents.size()>;

// Reads a formula made of parents joined by "+" or "-" (a sign may also stand before
// the first; blanks and tabs may stand between the parts). None for any other text,
// also for one that names no parent.
std::optional<SectionFormula> parse_section_formula(std::string_view text);

// Accepts a formula that parse_section_formula reads, or a blank one (no formula);
// otherwise Validation "Invalid calculated_formula '<text>' (sums and differences of:
// balance_assets, ...)".
Result<void> check_section_formula(std::string_view text);

struct AnnualReportSection {
    std::int64_t id = 0;
    std::string company_id;
    std::string parent;
    std::int64_t sort_order = 0;
    std::string label;
    bool show_detail = true;
    bool calculated = false;
    std::optional<std::string> calculated_formula;
};

// The company's sections by parent (text order), sort_order, id; optionally one parent only.
Result<std::vector<AnnualReportSection>> list_sections(storage::Pool& pool, const std::string& company_id,
                                                       const std::optional<std::string>& parent);

struct NewSection {
    std::string parent;
    std::string label;  // stored as sent; must hold more than white space
    std::int64_t sort_order = 0;
    bool show_detail = true;
    bool calculated = false;
    std::optional<std::string> calculated_formula;
};
// Parent, label and formula of a new section: the parent test, then the label
// ("error.annual_report.label_required"), then the formula test. Run before any guard.
Result<void> check_new_section(const NewSection& section);
// Stores the section (after check_new_section) and answers its id.
Result<std::int64_t> create_section(storage::Pool& pool, const std::string& company_id, const NewSection& section);

// The fields an update names; every absent one keeps its stored value.
struct SectionChanges {
    std::optional<std::string> parent;
    std::optional<std::string> label;
    std::optional<std::int64_t> sort_order;
    std::optional<bool> show_detail;
    std::optional<bool> calculated;
    std::optional<std::string> calculated_formula;
};
// Reads the section and writes it back with the changes, in one transaction.
// NotFound "AnnualReportSection" when the company has no such section (also when it
// vanished meanwhile); the parent test for a named parent; Validation "label is required";
// the formula test for a named formula.
Result<void> update_section(storage::Pool& pool, const std::string& company_id, std::int64_t id,
                            const SectionChanges& changes);

// Deletes the section with its mappings; NotFound when nothing was deleted.
Result<void> delete_section(storage::Pool& pool, const std::string& company_id, std::int64_t id);

struct SectionPosition {
    std::int64_t id = 0;
    std::int64_t sort_order = 0;
};
// Sets each position in list order, all in one transaction; ids of no section of the
// company change nothing.
Result<void> reorder_sections(storage::Pool& pool, const std::string& company_id,
                              const std::vector<SectionPosition>& positions);

// ---- mappings ----

struct SectionAccount {
    std::int64_t section_id = 0;
    std::string company_id;
    std::string account_id;
    std::optional<std::string> sub_label;
    std::int64_t sort_order = 0;
};

// The mappings of one section of the company, by sort_order, then account number (text order).
Result<std::vector<SectionAccount>> list_section_accounts(storage::Pool& pool, const std::string& company_id,
                                                          std::int64_t section_id);

// Validation "account_id is required" when the number is empty after trimming white space.
Result<void> check_account_id(std::string_view account_id);

struct MappingWrite {
    std::int64_t section_id = 0;
    std::string account_id;  // used exactly as sent
    std::optional<std::string> sub_label;
    std::int64_t sort_order = 0;
};
// Maps one account into a section of the company: the section must be the company's
// (NotFound "AnnualReportSection"), the account leaves every other section, and an
// existing row in the target is rewritten. One transaction.
Result<void> add_section_account(storage::Pool& pool, const std::string& company_id, const MappingWrite& mapping);

// Removes one mapping; NotFound "AnnualReportSectionAccount" "<section>/<account>" when none.
Result<void> remove_section_account(storage::Pool& pool, const std::string& company_id, std::int64_t section_id,
                                    const std::string& account_id);

struct BulkMapping {
    MappingWrite mapping;
    std::optional<std::string> company_id;  // when given and not empty it must be the request's company
};
// Writes every mapping in list order in one transaction: all land or none. Blank
// account numbers are refused before anything is written; then per item, the company
// (AccessDenied "error.access_denied.company"), the section (NotFound), and the write.
// Answers the number of items written.
Result<std::int64_t> apply_bulk_mappings(storage::Pool& pool, const std::string& company_id,
                                         const std::vector<BulkMapping>& items);

}  // namespace vorandel::api::report_sections

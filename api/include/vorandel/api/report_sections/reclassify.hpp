#pragma once
// Proposals to move accounts whose description names a typical cost or income into the
// matching section, weighted by their net amount of a year, and the one-step
// assignment of every unmapped account to a section.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::report_sections {

// Net amount (debit minus credit, base amount when present) per account over every line
// of the company's fiscal year, posted or not. With a list, only those accounts, each
// present (0 without lines); the list is read in chunks so no statement binds more
// variables than the store allows. An empty list reads nothing.
Result<std::unordered_map<std::string, Decimal>> load_net_amounts_by_account(
    storage::Pool& pool, const std::string& company_id, std::int32_t fiscal_year,
    const std::optional<std::vector<std::string>>& account_ids);

struct ReclassificationSuggestion {
    std::string account_id;
    std::string description;
    std::string account_type;
    Decimal net_balance;
    Decimal net_abs;
    std::optional<std::int64_t> current_section_id;
    std::optional<std::string> current_section_label;
    std::int64_t suggested_section_id = 0;
    std::string suggested_section_label;
    std::string suggested_section_parent;
    std::string matched_keyword;
};

// Larger net_abs first; equal amounts keep their order.
void order_rows_by_net_abs_desc(std::vector<ReclassificationSuggestion>& rows);

// The accounts whose description a keyword places in a section of the company other
// than their current one, ordered by order_rows_by_net_abs_desc.
Result<std::vector<ReclassificationSuggestion>> reclassify_suggestions(storage::Pool& pool,
                                                                       const std::string& company_id,
                                                                       std::int32_t fiscal_year);

// Section label by the first character of the account number ('0'..'9').
extern const std::array<std::string_view, 10> ACCOUNT_DIGIT_SECTION_LABELS;

struct AutoAssignOutcome {
    std::int64_t added = 0;
    std::int64_t skipped_already_mapped = 0;
    std::int64_t skipped_no_match = 0;
};
// Maps every unmapped account of the company by RGS code, else description keyword,
// else first digit, taking the first of these whose section lies on the account's side
// (a Balance account only into a balance_* section, a ProfitLoss account only into a
// pl_* section). Where none does (or the first label names no section), the suggestion
// rule covering the account's number and type places it, on its side only; an account
// still without a section is left unmapped and counted as skipped_no_match. All in one
// transaction that also reads the mapped accounts, so an account never ends in two
// sections. Validation "error.annual_report.no_sections" when the company has no sections.
Result<AutoAssignOutcome> auto_assign_mappings(storage::Pool& pool, const std::string& company_id);

}  // namespace vorandel::api::report_sections

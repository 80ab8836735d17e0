#pragma once
// The partners of a business: stakeholders (owners, partners, shareholders, board
// members), their profit shares per fiscal year, the capital roll-forward of a year,
// and the two bookings of the year-end file: the capital correction and the
// inventory mutation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::annual_report {

// ---- Stakeholders ------------------------------------------------------------------------

inline constexpr std::array<std::string_view, 7> kStakeholderRoles = {
    "owner", "partner", "limited_partner", "managing_partner", "shareholder", "board_member", "member"};

// Exact match with one of the seven roles, else Validation "Invalid stakeholder role
// '<role>' (must be one of: owner, partner, ...)".
Result<void> validate_stakeholder_role(std::string_view role);

struct Stakeholder {
    std::string id;
    std::string company_id;
    std::string name;
    std::string role;
    std::string share_pct;
    std::optional<std::string> capital_account_id;
    std::optional<std::string> current_account_id;
    std::optional<std::string> interest_rate_pct;
    std::int64_t sort_order = 0;
};

// By sort order, then name (byte order).
Result<std::vector<Stakeholder>> list_stakeholders(storage::Pool& pool, const std::string& company_id);

// The fields of a new stakeholder; absent values take the table's defaults.
struct NewStakeholder {
    std::string name;
    std::optional<std::string> role;
    std::optional<std::string> share_pct;
    std::optional<std::string> capital_account_id;
    std::optional<std::string> current_account_id;
    std::optional<std::string> interest_rate_pct;
    std::optional<std::int64_t> sort_order;
};

// The checks of a new stakeholder that need no database: a name that is not blank
// ("error.annual_report.name_required"), a known role and decimal percentages.
Result<void> check_new_stakeholder(const NewStakeholder& fields);
// Stores the stakeholder under a new version-4 UUID and answers that id.
Result<std::string> create_stakeholder(storage::Pool& pool, const std::string& company_id,
                                       const NewStakeholder& fields);

// A change: absent fields keep the stored value (a linked account cannot be unset).
struct StakeholderChange {
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::optional<std::string> share_pct;
    std::optional<std::string> capital_account_id;
    std::optional<std::string> current_account_id;
    std::optional<std::string> interest_rate_pct;
    std::optional<std::int64_t> sort_order;
};
// NotFound "Stakeholder" when the company has no such stakeholder (also when it is gone
// by the time of the write: read and write are one transaction).
Result<void> update_stakeholder(storage::Pool& pool, const std::string& company_id, const std::string& id,
                                const StakeholderChange& change);
// Deletes the stakeholder with its profit shares; NotFound "Stakeholder" when there is none.
Result<void> delete_stakeholder(storage::Pool& pool, const std::string& company_id, const std::string& id);

// ---- Profit shares -------------------------------------------------------------------------

struct ProfitShare {
    std::int64_t id = 0;
    std::string stakeholder_id;
    std::int32_t fiscal_year = 0;
    std::string share_pct;
    std::string fixed_interest_amount;
    std::optional<std::string> notes;
};

// With a year: that year by stakeholder id; without: newest year first.
Result<std::vector<ProfitShare>> list_profit_shares(storage::Pool& pool, const std::string& company_id,
                                                    std::optional<std::int32_t> fiscal_year);

// Inserts or replaces the share of (company, stakeholder, year) and answers its row id.
// The stakeholder must be one of the company's own: any other id is refused with
// Validation "error.invalid_reference".
Result<std::int64_t> save_profit_share(storage::Pool& pool, const std::string& company_id, const ProfitShare& share);

// NotFound "ProfitShare" when the company has no such row.
Result<void> delete_profit_share(storage::Pool& pool, const std::string& company_id, std::int64_t id);

// ---- Capital mutations ---------------------------------------------------------------------

struct CapitalMovements {
    Decimal opening_balance;  // credit-positive: opening credits minus opening debits
    Decimal debits;
    Decimal credits;
};

// The posted lines of the accounts in the year: period 0 or an Opening journal makes the
// opening balance, every other line a debit or credit of the year.
Result<CapitalMovements> load_capital_account_movements(storage::Pool& pool, const std::string& company_id,
                                                        std::int32_t fiscal_year,
                                                        const std::vector<std::string>& account_ids);

struct PartnerMutation {
    std::string stakeholder_id;
    std::string name;
    std::string role;
    Decimal share_pct;
    std::vector<std::string> account_ids;  // empty: no linked account
    CapitalMovements movements;
    Decimal interest_allowance;
    Decimal profit_share_amount;
    Decimal closing_balance;
};

// The shares of a result by percentage: each the exact share (result x pct / 100) to the
// cent below, then one cent more for the largest remainders (the earlier of equal ones)
// until the shares add up to the sum of the exact shares rounded half-even to cents, which
// is the result itself when the percentages add up to 100. Each share is thus within a
// cent of its exact share. A share that is exact keeps its own decimals (at most two).
Result<std::vector<Decimal>> split_result_by_shares(const Decimal& result, const std::vector<Decimal>& share_pcts);

struct CapitalMutations {
    Decimal net_result;
    std::vector<PartnerMutation> partners;
};

Result<CapitalMutations> capital_mutations(storage::Pool& pool, const std::string& company_id,
                                           std::int32_t fiscal_year);

// ---- Bookings ------------------------------------------------------------------------------

struct CapitalCorrectionRequest {
    std::int32_t fiscal_year = 0;
    std::string stakeholder_id;
    std::string target_opening_balance;
    std::optional<std::string> target_account_id;
    std::string offset_account_id;
    std::optional<std::string> description;
    std::optional<std::string> journal_id;
};

struct BookingOutcome {
    bool booked = false;
    std::int64_t transaction_id = 0;
    std::optional<Decimal> current;  // current balance, when it was measured
    std::optional<Decimal> target;   // the target, when one was used
    Decimal correction;
    std::string first_account;   // target account / inventory account
    std::string second_account;  // offset account / cost-of-sales account
};

// Books the difference between the target and the measured opening balance on 1 January
// in period 0; the journal is made (if missing) in the booking's own transaction.
Result<BookingOutcome> book_capital_correction(storage::Pool& pool, const std::string& company_id,
                                               const CapitalCorrectionRequest& request);

struct InventoryMutationRequest {
    std::int32_t fiscal_year = 0;
    std::string voorraad_account_id;
    std::string kostprijs_account_id;
    std::optional<std::string> target_closing_balance;
    std::optional<std::string> mutation_amount;
    std::optional<std::uint8_t> period_number;
    std::optional<std::string> journal_id;
    std::optional<std::string> description;
};

Result<BookingOutcome> book_voorraad_mutation(storage::Pool& pool, const std::string& company_id,
                                              const InventoryMutationRequest& request);

}  // namespace vorandel::api::annual_report

#pragma once
// The chart of accounts: reading, listing, writing and deleting ledger accounts, and
// the debit, credit and balance of one account over a fiscal year.

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

// Selection of the account list; the given fields combine with AND.
struct LedgerAccountFilter {
    // Accounts whose id or description contains the text (SQL LIKE, "%" and "_" are wildcards).
    std::optional<std::string> search;
    std::optional<AccountType> account_type;
    // Accounts whose category equals the text exactly (never selects an account without one).
    std::optional<std::string> category;
};

class LedgerAccountStore {
public:
    virtual ~LedgerAccountStore() = default;

    // The account, or nullopt when the company has no account with that id.
    virtual Result<std::optional<LedgerAccount>> fetch_ledger_account(const std::string& company_id,
                                                                      const std::string& account_id) const = 0;
    // Sort columns "description" and "account_type", else the id; "desc" sorts descending.
    virtual Result<PaginatedResult<LedgerAccount>> list_ledger_accounts_page(const std::string& company_id,
                                                                             const LedgerAccountFilter& filter,
                                                                             const ListParams& params) const = 0;
    virtual Result<void> insert_ledger_account(const LedgerAccount& account) const = 0;
    // Rewrites description, type, category and RGS code; a missing account is no error.
    // A type change is refused (Validation) while a closed fiscal year has posted lines
    // on the account.
    virtual Result<bool> update_ledger_account(const LedgerAccount& account) const = 0;
    // Validation error when any transaction line of the company books on the account.
    virtual Result<void> delete_ledger_account_if_unused(const std::string& company_id,
                                                         const std::string& account_id) const = 0;
    virtual Result<bool> ledger_account_exists(const std::string& company_id, const std::string& account_id) const = 0;
    // Totals of the posted lines of the fiscal year (up to and including `up_to_period`
    // when given); NotFound("LedgerAccount", id) when the account does not exist.
    virtual Result<AccountBalance> compute_account_balance(const std::string& company_id, const std::string& account_id,
                                                           std::int32_t fiscal_year,
                                                           std::optional<std::uint8_t> up_to_period) const = 0;
};

}  // namespace vorandel

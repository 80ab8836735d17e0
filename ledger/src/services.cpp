/*
 * Puts checks in front of the ledger store for journal, account and relation operations. Methods
 * that take new or changed data validate or test it where shown and then hand over to one store
 * call, whose result becomes theirs; reads and deletes go straight to the store. Errors travel
 * back as the error side of Result, so a failed check returns before the store is changed.
 */
#include "vorandel/ledger/services.hpp"

#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/validation.hpp"

namespace vorandel {

Result<std::int64_t> JournalService::book_validated_transaction(const Transaction& transaction) const {
    // The error is wrapped anew because validation returns a Result without a value, which cannot
    // be returned as a Result<std::int64_t>.
    if (auto valid = validate_transaction(transaction); !valid) return std::unexpected(valid.error());
    return store_.book_transaction_in_open_period(transaction);
}

Result<void> JournalService::update_transaction_checked(const Transaction& transaction) const {
    // Here both results are Result<void>, so the failed one can be returned as it is.
    if (auto valid = validate_transaction(transaction); !valid) return valid;
    return store_.replace_transaction_in_open_period(transaction);
}

// There is no record to validate; the store call alone decides whether the delete goes through.
Result<void> JournalService::delete_transaction_checked(const std::string& company_id, std::int64_t id) const {
    return store_.delete_transaction_in_open_period(company_id, id);
}

Result<std::optional<LedgerAccount>> LedgerService::get_ledger_account(const std::string& company_id,
                                                                       const std::string& account_id) const {
    return store_.fetch_ledger_account(company_id, account_id);
}

Result<PaginatedResult<LedgerAccount>> LedgerService::list_ledger_accounts(const std::string& company_id,
                                                                           const LedgerAccountFilter& filter,
                                                                           const ListParams& params) const {
    return store_.list_ledger_accounts_page(company_id, filter, params);
}

// An id or description made up only of white space, Unicode spaces included, counts as empty.
// Trimming serves the test alone: the store receives the account unchanged, with any surrounding
// blanks.
Result<void> LedgerService::create_ledger_account(const LedgerAccount& account) const {
    if (trim_unicode_space(account.id).empty()) return fail(CoreError::validation("Account ID cannot be empty"));
    if (trim_unicode_space(account.description).empty()) {
        return fail(CoreError::validation("Account description cannot be empty"));
    }
    return store_.insert_ledger_account(account);
}

Result<void> LedgerService::save_ledger_account(const LedgerAccount& account) const {
    // Two outcomes must be told apart: an error from the store, and a successful call that reports
    // false because no account was changed. The second becomes a not_found error, so callers do
    // not mistake it for a save.
    auto changed = store_.update_ledger_account(account);
    if (!changed) return fail(changed.error());
    if (!*changed) return fail(CoreError::not_found("LedgerAccount", account.id));
    return {};
}

Result<void> LedgerService::remove_ledger_account(const std::string& company_id, const std::string& account_id) const {
    return store_.delete_ledger_account_if_unused(company_id, account_id);
}

Result<std::optional<Relation>> RelationsService::get_relation(const std::string& company_id,
                                                               const std::string& relation_id) const {
    return store_.fetch_relation(company_id, relation_id);
}

Result<PaginatedResult<Relation>> RelationsService::list_relations(const std::string& company_id,
                                                                   const ListParams& params,
                                                                   const std::optional<std::string>& search) const {
    return store_.list_relations_page(company_id, params, search);
}

// Validation runs first, so an invalid relation costs no store lookup.
Result<void> RelationsService::create_relation_checked(const Relation& relation) const {
    if (auto valid = validate_relation(relation); !valid) return valid;
    auto exists = store_.relation_exists(relation.company_id, relation.id);
    // This must come before *exists is read, since a failed Result holds no bool.
    if (!exists) return std::unexpected(exists.error());
    // A taken id is reported under its own error kind before the insert is tried.
    if (*exists) return fail(CoreError::already_exists("Relation", relation.id));
    return store_.insert_relation_with_bank_accounts(relation);
}

// Unlike creation, this makes no existence lookup; what happens for an unknown id is up to the
// store's result.
Result<void> RelationsService::update_relation_checked(const Relation& relation) const {
    if (auto valid = validate_relation(relation); !valid) return valid;
    return store_.replace_relation_with_bank_accounts(relation);
}

Result<void> RelationsService::remove_relation(const std::string& company_id, const std::string& relation_id) const {
    return store_.delete_relation_if_unused(company_id, relation_id);
}

Result<bool> RelationsService::has_relation(const std::string& company_id, const std::string& relation_id) const {
    return store_.relation_exists(company_id, relation_id);
}

}  // namespace vorandel

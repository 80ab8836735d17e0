#pragma once
// The ledger services: the business rules between the handlers and the store. A
// service holds references to the store areas it uses and is cheap to build.

#include <cstdint>
#include <optional>
#include <string>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/ledger/store/journal_store.hpp"
#include "vorandel/ledger/store/ledger_account_store.hpp"
#include "vorandel/ledger/store/relation_store.hpp"

namespace vorandel {

class JournalService {
public:
    explicit JournalService(const JournalStore& store) : store_(store) {}

    // Validates, refuses a closed period and stores the transaction with its lines under a
    // new number; the period test and the write happen in one database transaction.
    Result<std::int64_t> book_validated_transaction(const Transaction& transaction) const;
    // Validates and replaces the stored transaction (company id and id name it). Neither its
    // stored period nor its new period may be closed.
    Result<void> update_transaction_checked(const Transaction& transaction) const;
    // Deletes the transaction unless its period is closed; a missing one is no error.
    Result<void> delete_transaction_checked(const std::string& company_id, std::int64_t id) const;

private:
    const JournalStore& store_;
};

class LedgerService {
public:
    explicit LedgerService(const LedgerAccountStore& store) : store_(store) {}

    Result<std::optional<LedgerAccount>> get_ledger_account(const std::string& company_id,
                                                            const std::string& account_id) const;
    Result<PaginatedResult<LedgerAccount>> list_ledger_accounts(const std::string& company_id,
                                                                const LedgerAccountFilter& filter,
                                                                const ListParams& params) const;
    // Needs a non-blank id and description.
    Result<void> create_ledger_account(const LedgerAccount& account) const;
    Result<void> save_ledger_account(const LedgerAccount& account) const;
    Result<void> remove_ledger_account(const std::string& company_id, const std::string& account_id) const;

private:
    const LedgerAccountStore& store_;
};

class RelationsService {
public:
    explicit RelationsService(const RelationStore& store) : store_(store) {}

    Result<std::optional<Relation>> get_relation(const std::string& company_id, const std::string& relation_id) const;
    Result<PaginatedResult<Relation>> list_relations(const std::string& company_id, const ListParams& params,
                                                     const std::optional<std::string>& search) const;
    // Validates and refuses an existing relation with AlreadyExists("Relation", id).
    Result<void> create_relation_checked(const Relation& relation) const;
    Result<void> update_relation_checked(const Relation& relation) const;
    Result<void> remove_relation(const std::string& company_id, const std::string& relation_id) const;
    Result<bool> has_relation(const std::string& company_id, const std::string& relation_id) const;

private:
    const RelationStore& store_;
};

}  // namespace vorandel

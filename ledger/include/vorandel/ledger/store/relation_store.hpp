#pragma once
// Relations (customers and suppliers), always read and written together with their
// bank accounts.

#include <optional>
#include <string>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel {

class RelationStore {
public:
    virtual ~RelationStore() = default;

    virtual Result<std::optional<Relation>> fetch_relation(const std::string& company_id,
                                                           const std::string& relation_id) const = 0;
    // Sort columns "name", "city", "email", "telephone", "tax_ident", else the id; "desc"
    // sorts descending. The search matches name or id (SQL LIKE).
    virtual Result<PaginatedResult<Relation>> list_relations_page(const std::string& company_id,
                                                                  const ListParams& params,
                                                                  const std::optional<std::string>& search) const = 0;
    // The relation row and its bank accounts in one database transaction.
    virtual Result<void> insert_relation_with_bank_accounts(const Relation& relation) const = 0;
    // Rewrites the relation row and replaces all its bank accounts, in one transaction.
    virtual Result<void> replace_relation_with_bank_accounts(const Relation& relation) const = 0;
    // Validation error when any transaction line of the company refers to the relation.
    virtual Result<void> delete_relation_if_unused(const std::string& company_id,
                                                   const std::string& relation_id) const = 0;
    virtual Result<bool> relation_exists(const std::string& company_id, const std::string& relation_id) const = 0;
};

}  // namespace vorandel

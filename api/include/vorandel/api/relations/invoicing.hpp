#pragma once
// What a customer's e-invoices need beyond the shared relation record: the reference its
// buyer asks to see on every invoice, and the OIN of a Dutch government body (its
// electronic address, not a trade-register number). They travel in the relation's JSON
// form as its last two keys, `buyer_reference` and `oin` (text or null), and are written in
// the same transaction as the relation itself.

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/records.hpp"
#include "vorandel/storage/pool.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api {

struct RelationInvoicing {
    std::optional<std::string> buyer_reference;
    std::optional<std::string> oin;
};

// The two keys of a relation body (an object; the array form carries neither): absent or
// null is absent. Another kind of value gives the body reader's refusal text.
std::expected<RelationInvoicing, std::string> read_relation_invoicing(std::string_view body);

// The relation's JSON form with the two keys after its others.
nlohmann::ordered_json relation_json(const Relation& relation, const RelationInvoicing& invoicing);

// The stored values of one relation (both absent when it does not exist), and of every
// relation of the company that has one, by relation id.
Result<RelationInvoicing> fetch_relation_invoicing(storage::Pool& pool, const std::string& company_id,
                                                   const std::string& relation_id);
Result<std::map<std::string, RelationInvoicing>> fetch_company_relation_invoicing(storage::Pool& pool,
                                                                                  const std::string& company_id);

// Sets the two values of a stored relation, on the caller's write.
void write_relation_invoicing(SQLite::Database& db, const std::string& company_id, const std::string& relation_id,
                              const RelationInvoicing& invoicing);

}  // namespace vorandel::api

// A relation's e-invoicing values: read from a body, written beside the relation, and
// added to its JSON form.

#include "vorandel/api/relations/invoicing.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/binding.hpp"

namespace vorandel::api {

// Carries two optional texts, buyer_reference and oin, between a JSON body, the relations table
// and a relation's JSON form. The reader turns a body into a RelationInvoicing, the writer stores
// one on an existing row, and the fetchers load them for relation_json to add to the output. An
// empty optional, a NULL column and a JSON null all mean no value.
std::expected<RelationInvoicing, std::string> read_relation_invoicing(std::string_view body) {
    RelationInvoicing out;
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    // A body that is not a JSON object gives empty values, not an error.
    if (parsed.is_discarded() || !parsed.is_object()) return out;
    for (auto [key, target] : {std::pair{"buyer_reference", &out.buyer_reference}, std::pair{"oin", &out.oin}}) {
        const auto found = parsed.find(key);
        // Null counts as absent, so the result does not tell a cleared field from one left out.
        if (found == parsed.end() || found->is_null()) continue;
        // For example, {"oin": 12} is refused with "oin: invalid type: number, expected a string".
        if (!found->is_string()) {
            return std::unexpected("Failed to deserialize the JSON body into the target type: " + std::string(key) +
                                   ": invalid type: " + found->type_name() + ", expected a string");
        }
        *target = found->get<std::string>();
    }
    return out;
}

nlohmann::ordered_json relation_json(const Relation& relation, const RelationInvoicing& invoicing) {
    nlohmann::ordered_json o = to_json(relation);
    const auto text = [](const std::optional<std::string>& v) {
        return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
    };
    // Both keys are written even without a value, as null.
    o["buyer_reference"] = text(invoicing.buyer_reference);
    o["oin"] = text(invoicing.oin);
    return o;
}

namespace {
using storage::optional_text;
}  // namespace

Result<RelationInvoicing> fetch_relation_invoicing(storage::Pool& pool, const std::string& company_id,
                                                   const std::string& relation_id) {
    return storage::with_read<RelationInvoicing>(pool, [&](SQLite::Database& db) -> Result<RelationInvoicing> {
        SQLite::Statement q(db, "SELECT buyer_reference, oin FROM relations WHERE company_id = ?1 AND id = ?2");
        q.bind(1, company_id);
        q.bind(2, relation_id);
        RelationInvoicing out;
        // An unknown relation gives the same empty result as one without values.
        if (q.executeStep()) out = {optional_text(q.getColumn(0)), optional_text(q.getColumn(1))};
        return out;
    });
}

Result<std::map<std::string, RelationInvoicing>> fetch_company_relation_invoicing(storage::Pool& pool,
                                                                                  const std::string& company_id) {
    using Map = std::map<std::string, RelationInvoicing>;
    return storage::with_read<Map>(pool, [&](SQLite::Database& db) -> Result<Map> {
        // Relations with neither value get no map entry, so a failed look-up in the map means both
        // are empty.
        SQLite::Statement q(db, "SELECT id, buyer_reference, oin FROM relations WHERE company_id = ?1 AND "
                                "(buyer_reference IS NOT NULL OR oin IS NOT NULL)");
        q.bind(1, company_id);
        Map out;
        while (q.executeStep()) {
            out[q.getColumn(0).getString()] = {optional_text(q.getColumn(1)), optional_text(q.getColumn(2))};
        }
        return out;
    });
}

// Works on the caller's connection, so the erasure can run it inside its own transaction. Both
// columns are overwritten: an empty RelationInvoicing clears them.
void write_relation_invoicing(SQLite::Database& db, const std::string& company_id, const std::string& relation_id,
                              const RelationInvoicing& invoicing) {
    SQLite::Statement q(db, "UPDATE relations SET buyer_reference = ?3, oin = ?4 WHERE company_id = ?1 AND id = ?2");
    q.bind(1, company_id);
    q.bind(2, relation_id);
    // Bind with an index alone sets NULL; an empty string is stored as text.
    if (invoicing.buyer_reference) q.bind(3, *invoicing.buyer_reference); else q.bind(3);
    if (invoicing.oin) q.bind(4, *invoicing.oin); else q.bind(4);
    q.exec();
}

}  // namespace vorandel::api

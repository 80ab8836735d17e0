// Relations (customers and suppliers): list, get, create, update, delete, the Chamber of
// Commerce look-up and the privacy export and erasure.

#include "vorandel/api/routes/relations.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/relations/invoicing.hpp"
#include "vorandel/api/relations/relations.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/services.hpp"
#include "vorandel/ledger/validation.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// The same key serves two checks: within one company for create, update and delete, and
// system-wide for the privacy routes.
constexpr std::string_view kManage = "relations.manage";

struct RelationListQuery {
    std::optional<std::string> search;
    // These starting values match the defaults in describe_query, and the two places must be
    // changed together. A request without paging gets page 1 with 50 rows per page.
    std::uint32_t page = 1;
    std::uint32_t per_page = 50;
    std::optional<std::string> company_id;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_dir;
};
void describe_query(QueryDecoder& d, RelationListQuery& q) {
    d.optional("search", q.search)
        .with_default("page", q.page, std::uint32_t{1})
        .with_default("per_page", q.per_page, std::uint32_t{50})
        .optional("company_id", q.company_id)
        .optional("sort_by", q.sort_by)
        .optional("sort_dir", q.sort_dir);
}

// Status 200 is fixed, also for a change that waits for approval; clients tell the cases apart by
// the status key.
Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

Json status_reply(std::string_view status) {
    Json body = Json::object();
    body["status"] = status;
    return body;
}

// Sent when an approval decision does not let the write proceed. The id tells the client which
// pending change its request became.
Json pending_reply(const EntityChangeDecision& decision) {
    Json body = status_reply("pending_approval");
    body["pending_change_id"] = decision.pending_change_id;
    return body;
}

// The guarded company and the manage permission of a relation write.
Result<std::string> guard_relation_write(AppState& state, const Request& request,
                                         const std::optional<std::string>& requested) {
    auto company = ensure_company_access(state.pool, request.headers, requested);
    if (!company) return fail(company.error());
    if (auto allowed = require_company_permission(state, request, *company, kManage); !allowed) {
        return fail(allowed.error());
    }
    return *company;
}

// The approval payload of a create or update: the relation in its JSON form.
std::string relation_payload(const Relation& relation, const RelationInvoicing& invoicing) {
    // The invoicing values are part of the payload because they are held apart from the Relation
    // record; leaving them out would drop them from what is approved.
    return json_text(relation_json(relation, invoicing));
}

// The relation's e-invoicing values from the body; the body reader's refusal when one
// is not text.
std::expected<RelationInvoicing, Response> invoicing_of(const Request& request) {
    // Reads the raw body a second time, after decode_json_body has taken the Relation out of it,
    // since the invoicing values live in a type of their own.
    auto read = read_relation_invoicing(request.body);
    if (!read) return std::unexpected(Response::text(422, read.error()));
    return *read;
}

// Combines two reads: one page of relations from the service, and the invoicing values of the
// whole company as a map. Loading the map once avoids a query per row: a page of 50 needs one
// invoicing call, not 50.
Result<Response> list_relations(AppState& state, Request& request) {
    auto query = decode_query<RelationListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    ListParams params;
    params.page = query->page;
    params.per_page = query->per_page;
    params.sort_by = query->sort_by;
    params.sort_dir = query->sort_dir;
    const auto storage = storage_from_state(state);
    auto page = RelationsService(storage.relations()).list_relations(*company, params, query->search);
    if (!page) return fail(page.error());
    auto invoicing = fetch_company_relation_invoicing(*state.pool, *company);
    if (!invoicing) return fail(invoicing.error());
    // The page's own JSON supplies the surrounding keys; its items are then replaced with the form
    // that includes invoicing.
    Json reply = to_json(*page);
    reply["items"] = Json::array();
    for (const auto& r : page->items) {
        // A relation without an entry in the map gets a default RelationInvoicing and stays in the
        // list.
        const auto found = invoicing->find(r.id);
        reply["items"].push_back(relation_json(r, found == invoicing->end() ? RelationInvoicing{} : found->second));
    }
    return json_reply(reply);
}

Result<Response> show_relation(AppState& state, Request& request) {
    auto query = decode_query<EntityIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    const std::string id = query->id.value_or("");
    const auto storage = storage_from_state(state);
    auto relation = RelationsService(storage.relations()).get_relation(*company, id);
    if (!relation) return fail(relation.error());
    // Three outcomes are kept apart: the look-up failed, it worked but found nothing, or it found
    // the relation.
    if (!*relation) return fail(CoreError::not_found("Relation", id));
    auto invoicing = fetch_relation_invoicing(*state.pool, *company, id);
    if (!invoicing) return fail(invoicing.error());
    return json_reply(relation_json(**relation, *invoicing));
}

// Splits the body into relation and invoicing values, guards the company, asks for approval and
// only then writes. Each of these refusals ends before the transaction starts, so a pending
// request stores no relation here.
Result<Response> create_relation(AppState& state, Request& request) {
    auto body = decode_json_body<Relation>(request);
    if (!body) return std::move(body.error());
    Relation relation = std::move(*body);
    auto invoicing = invoicing_of(request);
    if (!invoicing) return std::move(invoicing.error());
    auto company = guard_relation_write(state, request, relation.company_id);
    if (!company) return fail(company.error());
    // The guarded company replaces the one in the body before the payload is built, so approval
    // and storage see the same company.
    relation.company_id = *company;

    // The entity id is empty for a create; update and delete pass the relation's id.
    const auto decision = request_entity_change_approval(state, *company, "relation", "", "create",
                                                         relation_payload(relation, *invoicing), std::nullopt);
    if (!decision) return fail(decision.error());
    if (!decision->proceed) return json_reply(pending_reply(*decision));

    const auto storage = storage_from_state(state);
    auto created = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // A failed create returns from the lambda at once, so no invoicing values are written for
        // a relation that was not stored.
        if (auto done = RelationsService(storage.relations()).create_relation_checked(relation); !done) return done;
        write_relation_invoicing(db, relation.company_id, relation.id, *invoicing);
        return {};
    });
    if (!created) return fail(created.error());
    Json reply = status_reply("created");
    reply["id"] = relation.id;
    return json_reply(reply);
}

// Follows the same order as create_relation, but the relation is named by the id in the body, and
// the approval is requested under that id.
Result<Response> update_relation(AppState& state, Request& request) {
    auto body = decode_json_body<Relation>(request);
    if (!body) return std::move(body.error());
    Relation relation = std::move(*body);
    auto invoicing = invoicing_of(request);
    if (!invoicing) return std::move(invoicing.error());
    auto company = guard_relation_write(state, request, relation.company_id);
    if (!company) return fail(company.error());
    relation.company_id = *company;

    const auto decision = request_entity_change_approval(state, *company, "relation", relation.id, "update",
                                                         relation_payload(relation, *invoicing), std::nullopt);
    if (!decision) return fail(decision.error());
    if (!decision->proceed) return json_reply(pending_reply(*decision));

    // Creating goes through create_relation_checked; this path calls the validation itself, before
    // the transaction opens.
    if (auto valid = validate_relation(relation); !valid) return fail(valid.error());
    // A relation that does not exist is not found, never "updated".
    auto updated = storage::with_transaction<void>(*state.pool, [&](SQLite::Database& db) -> Result<void> {
        // Must come before the invoicing write: its early return is what keeps values from being
        // written for an unknown relation.
        if (auto done = update_existing_relation(state.pool, relation); !done) return done;
        write_relation_invoicing(db, relation.company_id, relation.id, *invoicing);
        return {};
    });
    if (!updated) return fail(updated.error());
    return json_reply(status_reply("updated"));
}

Result<Response> delete_relation(AppState& state, Request& request) {
    auto query = decode_query<EntityIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guard_relation_write(state, request, query->company_id);
    if (!company) return fail(company.error());
    const std::string id = query->id.value_or("");

    const auto storage = storage_from_state(state);
    const RelationsService service(storage.relations());
    // Existence is settled before approval is asked, so a missing relation yields not found and no
    // pending change.
    auto exists = service.has_relation(*company, id);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(CoreError::not_found("Relation", id));

    // The payload of a delete holds the id alone, so plain json serves: with one key there is no
    // order to keep.
    nlohmann::json payload = nlohmann::json::object();
    payload["id"] = id;
    const auto decision =
        request_entity_change_approval(state, *company, "relation", id, "delete", payload.dump(), std::nullopt);
    if (!decision) return fail(decision.error());
    if (!decision->proceed) return json_reply(pending_reply(*decision));

    if (auto removed = service.remove_relation(*company, id); !removed) return fail(removed.error());
    return json_reply(status_reply("deleted"));
}

Result<Response> lookup_kvk_route(AppState& state, Request& request) {
    auto query = decode_query<KvkLookupQuery>(request);
    if (!query) return std::move(query.error());
    auto result = lookup_kvk(*state.pool, query->nr);
    if (!result) return fail(result.error());
    return json_reply(*result);
}

// The privacy routes: the system-wide permission, then the company guard.
Result<std::string> privacy_company(AppState& state, const Request& request, const EntityIdQuery& query) {
    // This check needs no company and comes first, so a caller without the system-wide permission
    // is refused before the company is looked at.
    if (auto allowed = require_global_permission(state, request, kManage); !allowed) return fail(allowed.error());
    return ensure_company_access(state.pool, request.headers, query.company_id);
}

Result<Response> relation_gdpr_export(AppState& state, Request& request) {
    auto query = decode_query<EntityIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = privacy_company(state, request, *query);
    if (!company) return fail(company.error());
    const std::string id = query->id.value_or("");
    auto relation = RelationsService(storage_from_state(state).relations()).get_relation(*company, id);
    if (!relation) return fail(relation.error());
    if (!*relation) return fail(CoreError::not_found("Relation", id));

    auto rows = list_relation_transactions(*state.pool, *company, id);
    if (!rows) return fail(rows.error());
    // Placed after both look-ups, so a missing relation or a failed read of its transactions
    // leaves no export entry in the audit log.
    append_audit_entry(state.pool, *company, "gdpr_export", "relation", id, std::nullopt);

    Json transactions = Json::array();
    for (const auto& row : *rows) transactions.push_back(to_json(row));
    Json reply = Json::object();
    auto invoicing = fetch_relation_invoicing(*state.pool, *company, id);
    if (!invoicing) return fail(invoicing.error());
    reply["relation"] = relation_json(**relation, *invoicing);
    reply["transactions"] = std::move(transactions);
    reply["exported_at"] = format_rfc3339(std::chrono::system_clock::now());
    return json_reply(reply);
}

Result<Response> relation_gdpr_erase(AppState& state, Request& request) {
    auto query = decode_query<EntityIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = privacy_company(state, request, *query);
    if (!company) return fail(company.error());
    const std::string id = query->id.value_or("");

    // The result describes what stays behind and is returned to the client under kept.
    auto kept = erase_relation_personal_data(state.pool, *company, id);
    if (!kept) return fail(kept.error());
    // Logged only after the erasure succeeded. The Dutch note says that personal data was
    // pseudonymised and that transaction lines were kept because of the retention duty.
    append_audit_entry(state.pool, *company, "gdpr_erase", "relation", id,
                       std::string("persoonsgegevens gepseudonimiseerd; transactieregels behouden (bewaarplicht)"));

    Json reply = status_reply("erased");
    reply["id"] = id;
    reply["kept"] = to_json(*kept);
    return json_reply(reply);
}

}  // namespace

// The id travels in the query string or the body, not in the path, so the paths are fixed. The
// method is called del because delete is a C++ keyword.
Router build_relations_router() {
    Router router;
    router.get("/", list_relations);
    router.post("/", create_relation);
    router.get("/get", show_relation);
    router.put("/update", update_relation);
    router.del("/delete", delete_relation);
    router.get("/lookup-kvk", lookup_kvk_route);
    router.get("/gdpr-export", relation_gdpr_export);
    router.post("/gdpr-erase", relation_gdpr_erase);
    return router;
}

}  // namespace vorandel::api

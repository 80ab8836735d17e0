/*
 * Serves the HTTP routes for analysis dimensions, their values, the tags that tie ledger lines to
 * them, and usage counts. A request is decoded into a small record, by decode_record for a JSON
 * body or describe_query for a query string, then passed with a company to a function in the
 * analysis namespace, and the result is written as ordered JSON. POST handlers take their company
 * from decode_write, which runs the decoders before the company guard; GET handlers take it from
 * read_company. Decoding failures are finished responses and go back as plain values, while
 * failures of the analysis calls go back on the error side of Result.
 */
#include "vorandel/api/routes/analysis.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/analysis/analysis.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;
using analysis::TriText;

// Handed to the company guard by decode_write, the shared entry of the POST handlers, so changing
// it here changes the permission for every write in this router.
constexpr std::string_view kManageKey = "analysis.manage";

// A nullable field whose absence differs from null.
json::RecordDecoder& tri_state(json::RecordDecoder& d, std::string_view name, TriText& target) {
    // The callback runs for a key that is in the body, so present records that the key was sent
    // and value what it held. With {"icon": null} present is true and value is empty, which means
    // clear it; with {} the callback does not run and target keeps its initial state, which means
    // leave it alone. The lambda holds a reference to target, so target must outlive the decoder's
    // run().
    return d.custom(name, json::RecordDecoder::Rule::Optional, [&target](json::Reader& r) -> json::Status {
        target.present = true;
        return json::decode_value(r, target.value);
    });
}

// The company sits beside the dimension and not inside it, because the guard has to settle it
// first; create_dimension then gets the settled company as a separate argument.
struct DimensionBody {
    std::optional<std::string> company_id;
    analysis::NewDimension dimension;
};
// Code and name must be sent. A body of {"code": "P", "name": "Project"} decodes to sort_order 0
// and active true, with description and icon empty.
json::Status decode_record(json::Reader& r, DimensionBody& out) {
    return json::RecordDecoder(r, "DimensionPayload")
        .optional("company_id", out.company_id)
        .required("code", out.dimension.code)
        .required("name", out.dimension.name)
        .optional("description", out.dimension.description)
        .optional("icon", out.dimension.icon)
        .with_default("sort_order", out.dimension.sort_order, std::int64_t{0})
        .with_default("active", out.dimension.active, true)
        .run();
}

// The id picks the dimension to change, and the other fields of the update may be missing from the
// body.
struct UpdateDimensionBody {
    std::optional<std::string> company_id;
    analysis::DimensionUpdate update;
};
// The decoder is a named local here because tri_state takes it by non-const reference, which a
// temporary cannot bind to. Description and icon can be cleared with null and so need tri_state;
// code, name, sort_order and active are plain optionals with no separate "clear" state. Nothing is
// read until run().
json::Status decode_record(json::Reader& r, UpdateDimensionBody& out) {
    json::RecordDecoder d(r, "UpdateDimensionPayload");
    d.required("id", out.update.id)
        .optional("company_id", out.company_id)
        .optional("code", out.update.code)
        .optional("name", out.update.name);
    tri_state(d, "description", out.update.description);
    tri_state(d, "icon", out.update.icon);
    return d.optional("sort_order", out.update.sort_order).optional("active", out.update.active).run();
}

// Shared by the dimension and the value delete routes; the handler decides which of the two kinds
// the id refers to.
struct IdBody {
    std::string id;
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, IdBody& out) {
    return json::RecordDecoder(r, "IdPayload").required("id", out.id).optional("company_id", out.company_id).run();
}

// A new value belongs to the dimension named by dimension_id. The optional parent_id can place it
// under another value.
struct ValueBody {
    std::optional<std::string> company_id;
    analysis::NewValue value;
};
// Plain optionals are enough on creation: there is no stored content yet, so a missing key and an
// empty field lead to the same new value.
json::Status decode_record(json::Reader& r, ValueBody& out) {
    auto& v = out.value;
    return json::RecordDecoder(r, "ValuePayload")
        .optional("company_id", out.company_id)
        .required("dimension_id", v.dimension_id)
        .required("code", v.code)
        .required("name", v.name)
        .optional("description", v.description)
        .optional("parent_id", v.parent_id)
        .optional("start_date", v.start_date)
        .optional("end_date", v.end_date)
        .optional("lead_user_id", v.lead_user_id)
        .optional("budget_amount", v.budget_amount)
        .run();
}

struct UpdateValueBody {
    std::optional<std::string> company_id;
    analysis::ValueUpdate update;
};
// The fields split into two groups. Code, name and status can be replaced but not cleared, so they
// are plain optionals; the nullable ones go through tri_state. A new nullable field put in the
// wrong group would lose the difference between "not sent" and "set to null".
json::Status decode_record(json::Reader& r, UpdateValueBody& out) {
    auto& u = out.update;
    json::RecordDecoder d(r, "UpdateValuePayload");
    d.required("id", u.id).optional("company_id", out.company_id).optional("code", u.code).optional("name", u.name);
    tri_state(d, "description", u.description);
    // For example, {"id": "v1", "parent_id": null} asks for the parent to be removed, while {"id":
    // "v1"} leaves the parent as it is.
    tri_state(d, "parent_id", u.parent_id);
    d.optional("status", u.status);
    tri_state(d, "start_date", u.start_date);
    tri_state(d, "end_date", u.end_date);
    tri_state(d, "lead_user_id", u.lead_user_id);
    tri_state(d, "budget_amount", u.budget_amount);
    return d.run();
}

}  // namespace
}  // namespace vorandel::api

// Found by argument-dependent lookup from the body decoder.
namespace vorandel::api::analysis {
// An item carries no company of its own; TagBatchBody states the company once for the whole batch.
// The four fields are all required, so an item without one of them fails the decoding.
json::Status decode_record(json::Reader& r, Tag& out) {
    return json::RecordDecoder(r, "TagBatchItem")
        .required("transaction_id", out.transaction_id)
        .required("line_nr", out.line_nr)
        .required("dimension_id", out.dimension_id)
        .required("value_id", out.value_id)
        .run();
}
}  // namespace vorandel::api::analysis

namespace vorandel::api {
namespace {

struct TagBody {
    std::optional<std::string> company_id;
    analysis::Tag tag;
};
// The JSON is flat although the record nests a Tag, so the keys are the same as those of a batch
// item, with company_id added.
json::Status decode_record(json::Reader& r, TagBody& out) {
    return json::RecordDecoder(r, "TagPayload")
        .optional("company_id", out.company_id)
        .required("transaction_id", out.tag.transaction_id)
        .required("line_nr", out.tag.line_nr)
        .required("dimension_id", out.tag.dimension_id)
        .required("value_id", out.tag.value_id)
        .run();
}

// There is no value_id: the line and the dimension are enough to name the tag to remove.
struct UntagBody {
    std::optional<std::string> company_id;
    std::int64_t transaction_id = 0;
    std::int64_t line_nr = 0;
    std::string dimension_id;
};
json::Status decode_record(json::Reader& r, UntagBody& out) {
    return json::RecordDecoder(r, "UntagPayload")
        .optional("company_id", out.company_id)
        .required("transaction_id", out.transaction_id)
        .required("line_nr", out.line_nr)
        .required("dimension_id", out.dimension_id)
        .run();
}

struct TagBatchBody {
    std::optional<std::string> company_id;
    std::vector<analysis::Tag> tags;
};
// The tags array is decoded element by element with the Tag decoder above. The key must be there,
// even if the array is empty.
json::Status decode_record(json::Reader& r, TagBatchBody& out) {
    return json::RecordDecoder(r, "TagBatchPayload")
        .optional("company_id", out.company_id)
        .required("tags", out.tags)
        .run();
}

// Without dimension_id the listing is not narrowed to one dimension, and a missing
// include_archived is read as false by the handler.
struct ValueListQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> dimension_id;
    std::optional<bool> include_archived;
};
void describe_query(QueryDecoder& d, ValueListQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("dimension_id", q.dimension_id)
        .optional("include_archived", q.include_archived);
}

// A line is addressed by its transaction and its number together. The zeros are just initial
// values: both keys are required, so a query without them fails before the handler uses them.
struct LineQuery {
    std::optional<std::string> company_id;
    std::int64_t transaction_id = 0;
    std::int64_t line_nr = 0;
};
void describe_query(QueryDecoder& d, LineQuery& q) {
    d.optional("company_id", q.company_id).required("transaction_id", q.transaction_id).required("line_nr", q.line_nr);
}

struct TransactionQuery {
    std::optional<std::string> company_id;
    std::int64_t transaction_id = 0;
};
void describe_query(QueryDecoder& d, TransactionQuery& q) {
    d.optional("company_id", q.company_id).required("transaction_id", q.transaction_id);
}

struct UsageQuery {
    std::optional<std::string> company_id;
    std::string value_id;
};
void describe_query(QueryDecoder& d, UsageQuery& q) {
    d.optional("company_id", q.company_id).required("value_id", q.value_id);
}

// Successful answers here carry status 200, creations included; the "status" text in the body
// tells the outcomes apart.
Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

OrderedJson status_reply(std::string_view status) {
    OrderedJson body = OrderedJson::object();
    body["status"] = status;
    return body;
}

// Keeps the key in the reply with a JSON null when there is no value, so clients see the same set
// of keys in each row. Both arms build an OrderedJson because the conditional operator needs one
// common type.
OrderedJson nullable(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The read routes work on the query's company as sent; the authentication layer has
// admitted the caller to it.
std::string read_company(const std::optional<std::string>& company) { return company.value_or("default"); }

// A writing route: the query is decoded first, then the body; the company guard gets
// the body's company, else the query's, and the caller needs "analysis.manage" there.
template <class Body>
struct Write {
    Body body;
    // The company as the guard returned it. Handlers must write to this one and not to
    // body.company_id, which is empty when the company came from the query.
    std::string company;
};
template <class Body>
std::expected<Write<Body>, Response> decode_write(AppState& state, Request& request) {
    // The query is decoded even when the body names a company, so a malformed query string fails
    // the request before the body is looked at.
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::unexpected(std::move(query.error()));
    auto body = decode_json_body<Body>(request);
    if (!body) return std::unexpected(std::move(body.error()));
    // The body wins over the query: with "a" in the body and "b" in the query, "a" goes to the
    // guard. If neither is set, the guard gets an empty optional and settles the company itself.
    // This is a reference into body or query, so it has to be used before body is moved below.
    const auto& requested = body->company_id ? body->company_id : query->company_id;
    auto guarded = ensure_company_write_access(state, request.headers, requested, kManageKey);
    // The guard fails with a core error, but the error side of this function is a Response, as it
    // is for the decoders. Converting here lets handlers treat the three kinds of failure alike.
    if (!guarded) return std::unexpected(core_error_into_response(guarded.error()));
    return Write<Body>{std::move(*body), guarded->company};
}

Result<Response> list_analysis_dimensions(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    // The error is already a Response, so it is returned as the value of Result and not wrapped in
    // std::unexpected; that side is for core errors such as those of list_dimensions below.
    if (!query) return std::move(query.error());
    auto rows = analysis::list_dimensions(*state.pool, read_company(query->company_id));
    if (!rows) return std::unexpected(rows.error());
    // Starting from an explicit array makes an empty listing come out as [], where a
    // default-constructed JSON value would come out as null.
    OrderedJson items = OrderedJson::array();
    for (const auto& d : *rows) {
        OrderedJson item = OrderedJson::object();
        item["id"] = d.id;
        item["code"] = d.code;
        item["name"] = d.name;
        item["description"] = nullable(d.description);
        item["icon"] = nullable(d.icon);
        item["sort_order"] = d.sort_order;
        item["active"] = d.active;
        item["created_at"] = d.created_at;
        item["updated_at"] = d.updated_at;
        items.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(items);
    return json_reply(body);
}

// Takes the Result straight from a create call, so create handlers need no error branch of their
// own: a failure is passed on, a success becomes the new id with "created".
Result<Response> created_reply(const Result<std::string>& id) {
    if (!id) return std::unexpected(id.error());
    OrderedJson body = OrderedJson::object();
    body["id"] = *id;
    body["status"] = "created";
    return json_reply(body);
}

// The counterpart of created_reply for calls that return nothing; the caller supplies the word
// that reports what was done.
Result<Response> done_reply(const Result<void>& done, std::string_view status) {
    if (!done) return std::unexpected(done.error());
    return json_reply(status_reply(status));
}

Result<Response> create_analysis_dimension(AppState& state, Request& request) {
    auto w = decode_write<DimensionBody>(state, request);
    if (!w) return std::move(w.error());
    // The dimension can be moved out because the body is not read again, and w->company is a
    // separate member that the move does not touch.
    return created_reply(analysis::create_dimension(*state.pool, w->company, std::move(w->body.dimension)));
}

Result<Response> update_analysis_dimension(AppState& state, Request& request) {
    auto w = decode_write<UpdateDimensionBody>(state, request);
    if (!w) return std::move(w.error());
    return done_reply(analysis::update_dimension(*state.pool, w->company, w->body.update), "updated");
}

Result<Response> delete_analysis_dimension(AppState& state, Request& request) {
    auto w = decode_write<IdBody>(state, request);
    if (!w) return std::move(w.error());
    return done_reply(analysis::delete_dimension(*state.pool, w->company, w->body.id), "deleted");
}

Result<Response> list_analysis_values(AppState& state, Request& request) {
    auto query = decode_query<ValueListQuery>(request);
    if (!query) return std::move(query.error());
    // The dimension filter is passed on as an optional, so list_values sees whether one was given.
    // Archived values have to be asked for explicitly.
    auto rows = analysis::list_values(*state.pool, read_company(query->company_id), query->dimension_id,
                                      query->include_archived.value_or(false));
    if (!rows) return std::unexpected(rows.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& v : *rows) {
        OrderedJson item = OrderedJson::object();
        item["id"] = v.id;
        item["dimension_id"] = v.dimension_id;
        item["code"] = v.code;
        item["name"] = v.name;
        item["description"] = nullable(v.description);
        item["parent_id"] = nullable(v.parent_id);
        item["status"] = v.status;
        item["start_date"] = nullable(v.start_date);
        item["end_date"] = nullable(v.end_date);
        item["lead_user_id"] = nullable(v.lead_user_id);
        // Budgets travel as text and not as JSON numbers, so a client does not lose digits to
        // floating point.
        item["budget_amount"] = nullable(v.budget_amount);
        item["created_at"] = v.created_at;
        item["updated_at"] = v.updated_at;
        items.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> create_analysis_value(AppState& state, Request& request) {
    auto w = decode_write<ValueBody>(state, request);
    if (!w) return std::move(w.error());
    return created_reply(analysis::create_value(*state.pool, w->company, std::move(w->body.value)));
}

Result<Response> update_analysis_value(AppState& state, Request& request) {
    auto w = decode_write<UpdateValueBody>(state, request);
    if (!w) return std::move(w.error());
    return done_reply(analysis::update_value(*state.pool, w->company, w->body.update), "updated");
}

Result<Response> delete_analysis_value(AppState& state, Request& request) {
    auto w = decode_write<IdBody>(state, request);
    if (!w) return std::move(w.error());
    return done_reply(analysis::delete_value(*state.pool, w->company, w->body.id), "deleted");
}

// Shared by the two tag listings. With per_transaction set, rows also carry line_nr, since they
// can come from different lines, and the dimension's icon; for a single line the caller already
// knows the number, and both keys are left out.
Result<Response> tags_reply(const Result<std::vector<analysis::TagRow>>& rows, bool per_transaction) {
    if (!rows) return std::unexpected(rows.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& t : *rows) {
        OrderedJson item = OrderedJson::object();
        if (per_transaction) item["line_nr"] = t.line_nr;
        item["dimension_id"] = t.dimension_id;
        item["dimension_code"] = t.dimension_code;
        item["dimension_name"] = t.dimension_name;
        if (per_transaction) item["dimension_icon"] = nullable(t.dimension_icon);
        item["value_id"] = t.value_id;
        item["value_code"] = t.value_code;
        item["value_name"] = t.value_name;
        items.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> list_line_tags(AppState& state, Request& request) {
    auto query = decode_query<LineQuery>(request);
    if (!query) return std::move(query.error());
    return tags_reply(analysis::line_tags(*state.pool, read_company(query->company_id), query->transaction_id,
                                          query->line_nr),
                      false);
}

Result<Response> list_transaction_tags(AppState& state, Request& request) {
    auto query = decode_query<TransactionQuery>(request);
    if (!query) return std::move(query.error());
    return tags_reply(
        analysis::transaction_tags(*state.pool, read_company(query->company_id), query->transaction_id), true);
}

Result<Response> tag_line(AppState& state, Request& request) {
    auto w = decode_write<TagBody>(state, request);
    if (!w) return std::move(w.error());
    return done_reply(analysis::tag_line(*state.pool, w->company, w->body.tag), "tagged");
}

Result<Response> untag_line(AppState& state, Request& request) {
    auto w = decode_write<UntagBody>(state, request);
    if (!w) return std::move(w.error());
    // Transaction, line and dimension together name the tag; the value it held is not part of the
    // request.
    return done_reply(analysis::untag_line(*state.pool, w->company, w->body.transaction_id, w->body.line_nr,
                                           w->body.dimension_id),
                      "untagged");
}

Result<Response> tag_lines_batch(AppState& state, Request& request) {
    auto w = decode_write<TagBatchBody>(state, request);
    if (!w) return std::move(w.error());
    // The tags are passed without a move because their number is still needed for the reply.
    if (auto done = analysis::tag_lines(*state.pool, w->company, w->body.tags); !done) {
        return std::unexpected(done.error());
    }
    OrderedJson body = status_reply("tagged");
    // Counts the tags sent, not rows changed: a batch of three answers 3, even if two of them are
    // the same.
    body["count"] = static_cast<std::uint64_t>(w->body.tags.size());
    return json_reply(body);
}

Result<Response> analysis_value_usage(AppState& state, Request& request) {
    auto query = decode_query<UsageQuery>(request);
    if (!query) return std::move(query.error());
    auto usage = analysis::value_usage(*state.pool, read_company(query->company_id), query->value_id);
    if (!usage) return std::unexpected(usage.error());
    OrderedJson body = OrderedJson::object();
    body["transactions"] = usage->transactions;
    body["lines"] = usage->lines;
    return json_reply(body);
}

}  // namespace

// Paths are relative to where the router is mounted. Updates and deletes are POST routes that read
// their id from the JSON body, unlike the annual report router, which uses PUT and DELETE. Those
// handlers go through decode_write, so moving one to another verb must keep the body.
Router build_analysis_router() {
    Router router;
    router.get("/dimensions", list_analysis_dimensions);
    router.post("/dimensions", create_analysis_dimension);
    router.post("/dimensions/update", update_analysis_dimension);
    router.post("/dimensions/delete", delete_analysis_dimension);
    router.get("/values", list_analysis_values);
    router.post("/values", create_analysis_value);
    router.post("/values/update", update_analysis_value);
    router.post("/values/delete", delete_analysis_value);
    router.get("/lines", list_line_tags);
    router.get("/lines/by-transaction", list_transaction_tags);
    router.post("/lines/tag", tag_line);
    router.post("/lines/tag-batch", tag_lines_batch);
    router.post("/lines/untag", untag_line);
    router.get("/usage", analysis_value_usage);
    return router;
}

}  // namespace vorandel::api

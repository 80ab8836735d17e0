/*
 * Serves the mailbox routes of a company: its messages and their attachments, polling and testing
 * the connection, and the filters. The handlers are thin: they parse the path id where there is
 * one, decode the query or body, settle the company, and then call the mailbox functions, which do
 * the work on the database pool. A malformed request is answered with a ready-made response, while
 * company and mailbox failures are returned as errors. Some mailbox functions hand back finished
 * JSON text, which is sent as it is; the other replies are built here.
 */
#include "vorandel/api/routes/mailbox.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/mailbox/file_names.hpp"
#include "vorandel/api/mailbox/mailbox.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

// The right that inbox_company asks for. It covers the handlers that change messages or filters as
// well as those that only read.
constexpr std::string_view kMailboxRead = "mailbox.read";

// A missing status does not mean all messages: list_mailbox_messages replaces it with "pending".
struct MessagesQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> status;
};
void describe_query(QueryDecoder& d, MessagesQuery& q) { d.optional("company_id", q.company_id).optional("status", q.status); }

struct CompanyQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, CompanyQuery& q) { d.optional("company_id", q.company_id); }

// The body of both poll-now and test-connection. Its one field is optional, but the handlers still
// decode a JSON body.
struct PollNowBody {
    std::optional<std::string> company_id;
};
json::Status decode_record(json::Reader& r, PollNowBody& out) {
    return json::RecordDecoder(r, "PollNowBody").optional("company_id", out.company_id).run();
}

// Used for creating and for updating a filter. The filter's id is not part of it: an update takes
// the id from the path.
struct FilterBody {
    std::optional<std::string> company_id;
    std::string name;
    bool enabled = true;
    std::optional<std::string> sender_pattern;
    std::optional<std::string> subject_pattern;
    std::string require_attachment = "any";
    std::int64_t sort_order = 0;
};
// Only the name is required. Since updates use this decoder too, a field left out of an update is
// not kept from the stored filter: a body with just a name yields an enabled filter with no
// patterns, "any" for the attachment and sort order 0.
json::Status decode_record(json::Reader& r, FilterBody& out) {
    return json::RecordDecoder(r, "FilterBody")
        .optional("company_id", out.company_id)
        .required("name", out.name)
        .with_default("enabled", out.enabled, true)
        .optional("sender_pattern", out.sender_pattern)
        .optional("subject_pattern", out.subject_pattern)
        .with_default("require_attachment", out.require_attachment, std::string("any"))
        .with_default("sort_order", out.sort_order, std::int64_t{0})
        .run();
}

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// The path's id; a segment that is no 64-bit integer is refused like a bad path.
std::expected<std::int64_t, Response> path_id(const Request& request) {
    // A missing parameter is treated like an empty segment and is refused below.
    const auto it = request.path_params.find("id");
    const std::string text = it == request.path_params.end() ? std::string() : it->second;
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here: "+7" is
    // read as 7.
    if (!text.empty() && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // Parsing stops at the first character that does not fit, so "12a" gives 12 with ptr short of
    // the end and is refused. A number too large for 64 bits, such as 9223372036854775808, sets
    // ec.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        // The error is itself a Response, which is why callers return it directly as their reply
        // and do not wrap it in std::unexpected as they do with other errors.
        return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `" + text + "` to a `i64`"));
    }
    return value;
}

// The company guard, then the inbox right in the company it settled.
Result<std::string> inbox_company(AppState& state, const Request& request, const std::optional<std::string>& company) {
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    // The right is asked for in the company the guard returned, so this has to follow the guard.
    if (auto allowed = require_company_permission(state, request, *guarded, kMailboxRead); !allowed) {
        return fail(allowed.error());
    }
    return guarded;
}

Result<Response> list_mailbox_messages(AppState& state, Request& request) {
    auto query = decode_query<MessagesQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto body = mailbox::list_mailbox_messages_json(*state.pool, *company, query->status.value_or("pending"));
    if (!body) return std::unexpected(body.error());
    // The function returned JSON text, so it goes out without another pass through json_text.
    return Response::json(200, std::move(*body));
}

// The path id is checked before the query and the company, so a bad id is answered with 400
// whatever company is named.
Result<Response> dismiss_mailbox_message(AppState& state, Request& request) {
    auto id = path_id(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = inbox_company(state, request, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The company goes along with the id, so that the message is named by both and not by the id
    // alone.
    if (auto r = mailbox::dismiss_mailbox_message(*state.pool, *company, *id); !r) return std::unexpected(r.error());
    OrderedJson body = OrderedJson::object();
    body["status"] = "dismissed";
    body["id"] = *id;
    return json_reply(body);
}

Result<Response> process_mailbox_message(AppState& state, Request& request) {
    auto id = path_id(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = inbox_company(state, request, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto body = mailbox::process_mailbox_message(*state.pool, *company, *id);
    if (!body) return std::unexpected(body.error());
    return Response::json(200, std::move(*body));
}

Result<Response> download_mailbox_attachment(AppState& state, Request& request) {
    auto id = path_id(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto file = mailbox::load_mailbox_attachment(*state.pool, *company, *id);
    if (!file) return std::unexpected(file.error());
    std::string disposition = "attachment; filename=\"" + clean_download_filename(file->filename) + "\"";
    // If the name still does not fit in a header, the header is sent without it: the file can be
    // downloaded, only without a suggested name.
    if (!is_valid_header_value(disposition)) disposition = "attachment";
    // Always sent as an attachment (never shown inline), so a mailed file is not
    // rendered as a page of this site whatever type its sender gave it.
    Response response;
    response.status = 200;
    // The type stored with the file is used when it can stand in a header; otherwise the generic
    // binary type takes its place.
    response.set_header("Content-Type",
                        is_valid_header_value(file->content_type) ? file->content_type : "application/octet-stream");
    response.set_header("Content-Disposition", std::move(disposition));
    // Tells browsers to keep to the declared type and not to guess another from the content.
    response.set_header("X-Content-Type-Options", "nosniff");
    response.body = std::move(file->bytes);
    return response;
}

// The poll runs within the request, so the reply is sent once it has ended and carries its result.
Result<Response> poll_mailbox_now(AppState& state, Request& request) {
    auto body = decode_json_body<PollNowBody>(request);
    if (!body) return std::move(body.error());
    auto company = inbox_company(state, request, body->company_id);
    if (!company) return std::unexpected(company.error());
    auto result = mailbox::poll_company_mailbox(*state.pool, *company);
    if (!result) return std::unexpected(result.error());
    return Response::json(200, mailbox::poll_result_json(*result));
}

Result<Response> test_mailbox_connection(AppState& state, Request& request) {
    auto body = decode_json_body<PollNowBody>(request);
    if (!body) return std::move(body.error());
    auto company = inbox_company(state, request, body->company_id);
    if (!company) return std::unexpected(company.error());
    // A failed test is returned as an error, so "ok" is the only status this handler sends.
    if (auto r = mailbox::test_mailbox_connection(*state.pool, *company); !r) return std::unexpected(r.error());
    return json_reply(OrderedJson{{"status", "ok"}});
}

// Patterns that are not set are written as null, so a client finds the same keys in each filter.
OrderedJson filter_json(const mailbox::MailboxFilter& f) {
    OrderedJson item = OrderedJson::object();
    item["id"] = f.id;
    item["name"] = f.name;
    item["enabled"] = f.enabled;
    item["sender_pattern"] = f.sender_pattern ? OrderedJson(*f.sender_pattern) : OrderedJson(nullptr);
    item["subject_pattern"] = f.subject_pattern ? OrderedJson(*f.subject_pattern) : OrderedJson(nullptr);
    item["require_attachment"] = f.require_attachment;
    item["sort_order"] = f.sort_order;
    return item;
}

// The id stays 0 when a filter is created, as it has none yet; an update passes the id from the
// path.
mailbox::MailboxFilter filter_of(const FilterBody& b, std::int64_t id = 0) {
    mailbox::MailboxFilter f;
    f.id = id;
    f.name = b.name;
    f.enabled = b.enabled;
    f.sender_pattern = b.sender_pattern;
    f.subject_pattern = b.subject_pattern;
    f.require_attachment = b.require_attachment;
    f.sort_order = b.sort_order;
    return f;
}

Result<Response> list_mailbox_filters(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = inbox_company(state, request, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto rows = mailbox::list_mailbox_filters(*state.pool, *company);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& f : *rows) items.push_back(filter_json(f));
    // The nested braces form one key and value pair, which the JSON library turns into an object,
    // so the reply is {"items": [...]}, with an empty array when there are no filters.
    return json_reply(OrderedJson{{"items", std::move(items)}});
}

Result<Response> create_mailbox_filter(AppState& state, Request& request) {
    auto body = decode_json_body<FilterBody>(request);
    if (!body) return std::move(body.error());
    auto company = inbox_company(state, request, body->company_id);
    if (!company) return std::unexpected(company.error());
    auto id = mailbox::create_mailbox_filter(*state.pool, *company, filter_of(*body));
    if (!id) return std::unexpected(id.error());
    // The id comes from the create call, not from the 0 that filter_of put in the record.
    return json_reply(OrderedJson{{"id", *id}});
}

// Combines two sources: the path says which filter, the body gives the company and the new values.
Result<Response> update_mailbox_filter(AppState& state, Request& request) {
    auto id = path_id(request);
    if (!id) return std::move(id.error());
    auto body = decode_json_body<FilterBody>(request);
    if (!body) return std::move(body.error());
    auto company = inbox_company(state, request, body->company_id);
    if (!company) return std::unexpected(company.error());
    if (auto r = mailbox::update_mailbox_filter(*state.pool, *company, filter_of(*body, *id)); !r) {
        return std::unexpected(r.error());
    }
    return json_reply(OrderedJson{{"status", "ok"}});
}

// Takes the company from the query string, unlike create and update, which read it from the body.
Result<Response> delete_mailbox_filter(AppState& state, Request& request) {
    auto id = path_id(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = inbox_company(state, request, query->company_id);
    if (!company) return std::unexpected(company.error());
    if (auto r = mailbox::delete_mailbox_filter(*state.pool, *company, *id); !r) return std::unexpected(r.error());
    return json_reply(OrderedJson{{"status", "ok"}});
}

}  // namespace

// The placeholder has to be called "id", because path_id looks the parameter up under that name
// and refuses the request when it is absent.
Router build_mailbox_router() {
    Router router;
    router.get("/messages", list_mailbox_messages);
    router.post("/messages/{id}/dismiss", dismiss_mailbox_message);
    router.post("/messages/{id}/process", process_mailbox_message);
    router.get("/attachments/{id}", download_mailbox_attachment);
    router.post("/poll-now", poll_mailbox_now);
    router.post("/test-connection", test_mailbox_connection);
    router.get("/filters", list_mailbox_filters);
    router.post("/filters", create_mailbox_filter);
    router.put("/filters/{id}", update_mailbox_filter);
    router.del("/filters/{id}", delete_mailbox_filter);
    return router;
}

}  // namespace vorandel::api

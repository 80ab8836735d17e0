/*
 * Serves the client side of one company over HTTP: dashboard figures, a paged transaction list, a
 * switch for the private mark, and file uploads. Each handler decodes its input, then passes one
 * shared gate that settles the company and checks a permission key, and only then reaches the
 * database through the collab functions. Those calls take the company the gate returned, not the
 * one named in the query. Replies are ordered JSON, so keys go out in the order they are set. An
 * upload also passes a rate limiter and, once its parts are stored, ends with one audit entry.
 */
#include "vorandel/api/routes/client_portal.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/collaboration/portal.hpp"
#include "vorandel/api/collaboration/route_support.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

namespace collab = collaboration;

// An absent parameter stays empty and is passed on like that; no default page or page size is
// chosen here.
struct ClientTransactionsQuery {
    std::optional<std::string> company_id;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> per_page;
    std::optional<std::string> filter;
};
void describe_query(QueryDecoder& d, ClientTransactionsQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("page", q.page)
        .optional("per_page", q.per_page)
        .optional("filter", q.filter);
}

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// The portal's company: the guarded company of the query, where the caller holds `key`.
Result<std::string> portal_company(AppState& state, const Request& request, const std::optional<std::string>& company,
                                   std::string_view key) {
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    // The key is checked against the guarded company, never against the raw query value, so the
    // order of these two checks matters: a permission tested on the unguarded id could concern
    // another company.
    if (auto allowed = require_company_permission(state, request, *guarded, key); !allowed) {
        return fail(std::move(allowed.error()));
    }
    return guarded;
}

// Shared by the dashboard and the transaction list. The debit total is not set here, because only
// the list sends it and adds it afterwards.
OrderedJson transaction_json(const collab::PortalTransaction& t) {
    OrderedJson item = OrderedJson::object();
    item["id"] = t.id;
    item["date"] = t.date;
    item["journal_id"] = t.journal_id;
    item["description"] = t.description;
    item["is_private"] = t.is_private;
    return item;
}

Result<Response> get_client_dashboard(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = portal_company(state, request, query->company_id, "client.view");
    if (!company) return fail(std::move(company.error()));
    const auto d = collab::load_client_dashboard(*state.pool, *company);
    OrderedJson recent = OrderedJson::array();
    for (const auto& t : d.recent_transactions) recent.push_back(transaction_json(t));
    OrderedJson body = OrderedJson::object();
    body["total_transactions"] = d.total_transactions;
    body["private_transactions"] = d.private_transactions;
    body["pending_uploads"] = d.pending_uploads;
    body["processed_uploads"] = d.processed_uploads;
    body["recent_transactions"] = std::move(recent);
    return json_reply(body);
}

Result<Response> list_client_transactions(AppState& state, Request& request) {
    auto query = decode_query<ClientTransactionsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = portal_company(state, request, query->company_id, "client.view");
    if (!company) return fail(std::move(company.error()));
    // The filter text is turned into a private filter before the query runs, while page and
    // per_page go in as the caller sent them.
    auto page = collab::list_client_transactions(*state.pool, *company, query->page, query->per_page,
                                                 collab::private_filter_from(query->filter));
    if (!page) return fail(std::move(page.error()));
    OrderedJson items = OrderedJson::array();
    for (const auto& t : page->items) {
        OrderedJson item = transaction_json(t);
        // Sent as a JSON number, as the front end reads it.
        const std::string text = t.debit_total.to_string();
        // strtod leaves end at the first character it did not use, so only a text read to its last
        // character counts. "12.50" stops at the terminator and gives 12.5; "12.50x" stops at the
        // x and gives 0.0.
        char* end = nullptr;
        const double value = std::strtod(text.c_str(), &end);
        item["debit_total"] = end != nullptr && *end == '\0' ? value : 0.0;
        items.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(items);
    body["total"] = page->total;
    // The page and page size come from the result, not from the query, so they are filled in even
    // when the caller left them out.
    body["page"] = page->page;
    body["per_page"] = page->per_page;
    return json_reply(body);
}

Result<Response> toggle_private(AppState& state, Request& request) {
    // The path id is read first, so a malformed one is answered before the query is decoded or the
    // company is looked up.
    auto id = collab::path_i64(request);
    if (!id) return std::move(id.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = portal_company(state, request, query->company_id, "client.tag_private");
    if (!company) return fail(std::move(company.error()));
    auto mark = collab::toggle_transaction_private(*state.pool, *company, *id);
    // This tests whether the call succeeded, not the mark itself. A transaction that has just
    // become not private still passes and is sent as is_private false.
    if (!mark) return fail(std::move(mark.error()));
    OrderedJson body = OrderedJson::object();
    body["status"] = "ok";
    body["id"] = *id;
    body["is_private"] = *mark;
    return json_reply(body);
}

Result<Response> upload_client_files(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    // A missing content-type header counts as an empty text. Without a boundary the body cannot be
    // split into parts, so the request ends here with a plain 400, before the company check and
    // before it counts towards the rate limit.
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    if (!boundary) return Response::text(400, std::string(kInvalidBoundary));
    auto company = portal_company(state, request, query->company_id, "client.upload");
    if (!company) return fail(std::move(company.error()));
    // A true result means the caller is over the limit. The call sits outside the loop, so a form
    // with ten files counts once, and callers without the upload permission never reach it.
    if (state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "client_upload")) {
        return fail(CoreError::rate_limited("error.client.upload_rate_limited"));
    }
    // Without a session user the name "client" stands in, both for the stored files and for the
    // audit entry.
    const std::string uploader = current_session_user_id(state.pool, request.headers).value_or("client");

    // One part at a time: each is stored (message and attachment together) before the
    // next one is read, so a form that breaks later keeps what came before.
    MultipartStream form(request.body_view(), *boundary);
    OrderedJson files = OrderedJson::array();
    // Links the files of one form: the first store call gets 0, and each later one gets the
    // imap_uid that the call before it returned.
    std::int64_t previous_uid = 0;
    while (true) {
        auto next = form.next();
        // The result has two layers. An error means the form could not be read further; a success
        // holding nothing means the form has ended, which is the only normal way out of the loop.
        if (!next) return fail(CoreError::import("Upload error: " + next.error()));
        if (!*next) break;
        // The reference points into next, which lives for one round of the loop, so nothing may
        // hold on to part beyond that.
        const MultipartPartView& part = **next;
        // An empty part, such as a file field left blank, is skipped without a record. A form made
        // up of such parts alone therefore ends in the no_files error below.
        if (part.data.empty()) continue;
        // The limit applies to each part, not to the whole form, and a part of exactly the maximum
        // size still passes.
        if (part.data.size() > collab::kMaxUploadPartBytes) {
            return fail(CoreError::validation("error.client.upload_too_large"));
        }
        collab::ClientUpload file;
        file.filename = part.filename.value_or("upload.bin");
        file.content_type = part.content_type.value_or("application/octet-stream");
        file.bytes = part.data;
        auto stored = collab::store_client_upload(*state.pool, *company, uploader, file, previous_uid);
        if (!stored) return fail(std::move(stored.error()));
        previous_uid = stored->imap_uid;
        OrderedJson record = OrderedJson::object();
        record["message_id"] = stored->message_id;
        record["filename"] = file.filename;
        record["bytes"] = part.data.size();
        files.push_back(std::move(record));
    }
    if (files.empty()) return fail(CoreError::validation("error.client.no_files"));
    // One entry covers the whole form and counts the stored files: three files and one empty part
    // give "count=3".
    append_audit_entry(state.pool, *company, "client_upload", "mailbox", uploader,
                       "count=" + std::to_string(files.size()));
    OrderedJson body = OrderedJson::object();
    body["status"] = "uploaded";
    body["files"] = std::move(files);
    return json_reply(body);
}

}  // namespace

Router build_client_portal_router() {
    Router router;
    router.get("/dashboard", get_client_dashboard);
    router.get("/transactions", list_client_transactions);
    router.post("/transactions/{id}/toggle-private", toggle_private);
    router.post("/upload", upload_client_files);
    return router;
}

}  // namespace vorandel::api

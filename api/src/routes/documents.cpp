/*
 * Lists, stores, serves and deletes the documents of a company, optionally tied to a transaction.
 * Each handler decodes its query, has the company settled by the guard and passes only that
 * company to the documents service. Upload and delete go through guarded_company, which adds a
 * permission check; listing and download stop at the company guard. An upload is read from a
 * multipart body, and the content type declared there is stored but not used when the file is
 * served.
 */
#include "vorandel/api/routes/documents.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/documents/documents.hpp"
#include "vorandel/api/mailbox/file_names.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

// Serves two routes: for the list transaction_id is a filter, for an upload it is the transaction
// the document is attached to. It may be absent in both.
struct DocumentQuery {
    std::optional<std::string> company_id;
    std::optional<std::int64_t> transaction_id;
};
void describe_query(QueryDecoder& d, DocumentQuery& q) {
    d.optional("company_id", q.company_id).optional("transaction_id", q.transaction_id);
}

// The id is optional at decoding, so a request without one reaches the service with empty text and
// gets its answer there.
struct DocumentIdQuery {
    std::optional<std::string> id;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, DocumentIdQuery& q) { d.optional("id", q.id).optional("company_id", q.company_id); }

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// The company guard, then the permission key in the company it settled.
Result<std::string> guarded_company(AppState& state, const Request& request, const std::optional<std::string>& company,
                                    std::string_view permission) {
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    // The permission is checked in *guarded, the company just settled, and not in the one
    // requested, which may be absent. The guard therefore has to run first.
    if (auto allowed = require_company_permission(state, request, *guarded, permission); !allowed) {
        return fail(allowed.error());
    }
    return guarded;
}

Result<Response> list_documents(AppState& state, Request& request) {
    auto query = decode_query<DocumentQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto rows = documents::list_documents(*state.pool, *company, query->transaction_id);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& r : *rows) {
        OrderedJson item = OrderedJson::object();
        item["id"] = r.id;
        // A document without a transaction gets null, so the key is present in each item.
        item["transaction_id"] = r.transaction_id ? OrderedJson(*r.transaction_id) : OrderedJson(nullptr);
        item["filename"] = r.filename;
        item["mime_type"] = r.mime_type;
        item["size_bytes"] = r.size_bytes;
        item["uploaded_at"] = r.uploaded_at;
        items.push_back(std::move(item));
    }
    return json_reply(OrderedJson{{"items", std::move(items)}});
}

Result<Response> upload_document(AppState& state, Request& request) {
    auto query = decode_query<DocumentQuery>(request);
    if (!query) return std::move(query.error());
    // Access is settled before the body is parsed, so a refused caller costs no multipart work.
    auto company = guarded_company(state, request, query->company_id, "client.upload");
    if (!company) return std::unexpected(company.error());
    // A missing content-type header is treated as empty text, so it takes the same path as a
    // header without a boundary.
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    // Answered directly as plain text with status 400, unlike the import errors below, which go
    // out as CoreErrors.
    if (!boundary) return Response::text(400, std::string(kInvalidBoundary));
    // The parts are read from a view of the request body, so the body must stay unchanged until
    // the document is stored.
    auto parts = parse_multipart_views(request.body_view(), *boundary);
    if (!parts) return fail(CoreError::import(parts.error()));
    // Must come before front(), which is undefined on an empty vector.
    if (parts->empty()) return fail(CoreError::import("No file uploaded"));
    // Only the first part is stored; any further parts are ignored.
    const auto& part = parts->front();
    documents::DocumentUpload upload;
    upload.company = *company;
    upload.transaction_id = query->transaction_id;
    // A part may lack a name or a type, so both get neutral defaults: "document" and
    // application/octet-stream.
    upload.filename = part.filename.value_or("document");
    upload.mime_type = part.content_type.value_or("application/octet-stream");
    upload.bytes = part.data;
    auto id = documents::store_document(*state.pool, upload);
    if (!id) return std::unexpected(id.error());
    OrderedJson body = OrderedJson::object();
    body["status"] = "uploaded";
    body["id"] = *id;
    // Returns the name actually used, which may be the default, and the size in bytes of the
    // part's content.
    body["filename"] = upload.filename;
    body["size"] = upload.bytes.size();
    return json_reply(body);
}

Result<Response> download_document(AppState& state, Request& request) {
    auto query = decode_query<DocumentIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto doc = documents::load_document(*state.pool, *company, query->id.value_or(""));
    if (!doc) return std::unexpected(doc.error());
    Response response;
    response.status = 200;
    // The type the content's own signature shows, not what the uploader declared, and a
    // sandbox: an uploaded file never runs as a page of this site.
    response.set_header("Content-Type", documents::detected_content_type(doc->bytes));
    // The stored name goes inside quotes in a header, where a quote or line break would break the
    // value, so it is cleaned first. "inline" lets the browser show the file instead of saving it.
    response.set_header("Content-Disposition", "inline; filename=\"" + clean_download_filename(doc->filename) + "\"");
    response.set_header("Content-Security-Policy", "sandbox");
    // Keeps the browser from guessing another type than the one set above.
    response.set_header("X-Content-Type-Options", "nosniff");
    // Moved last, because the content type is detected from these same bytes; moving them earlier
    // would leave nothing to inspect.
    response.body = std::move(doc->bytes);
    return response;
}

Result<Response> delete_document(AppState& state, Request& request) {
    auto query = decode_query<DocumentIdQuery>(request);
    if (!query) return std::move(query.error());
    // Deleting needs a booking permission, unlike uploading, which has its own key.
    auto company = guarded_company(state, request, query->company_id, "booking.delete");
    if (!company) return std::unexpected(company.error());
    if (auto r = documents::delete_document(*state.pool, *company, query->id.value_or("")); !r) {
        return std::unexpected(r.error());
    }
    return json_reply(OrderedJson{{"status", "deleted"}});
}

}  // namespace

// List and upload share the root path and differ only in method; the id for download and delete
// comes from the query string.
Router build_documents_router() {
    Router router;
    router.get("/", list_documents);
    router.post("/", upload_document);
    router.get("/download", download_document);
    router.del("/delete", delete_document);
    return router;
}

}  // namespace vorandel::api

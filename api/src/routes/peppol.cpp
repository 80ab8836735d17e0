// Peppol upload route: guard the company, check "mailbox.read", count the attempt, read
// the part named "file" and answer the booking proposal. Nothing is stored.

#include "vorandel/api/routes/peppol.hpp"

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/peppol/peppol.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {

namespace {

struct PeppolQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, PeppolQuery& q) { d.optional("company_id", q.company_id); }

// The permission is checked for the company that the access guard returned, so the guard has to
// run first. That same company is handed to upload_reply.
Result<Response> upload_peppol_invoice(AppState& state, Request& request) {
    auto query = decode_query<PeppolQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "mailbox.read"); !allowed) {
        return fail(allowed.error());
    }
    // Without a configured limiter no attempts are counted and the upload goes ahead. Otherwise
    // this call counts the attempt even if the file is refused later.
    if (state.action_limiter &&
        state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "peppol_upload")) {
        return fail(CoreError::rate_limited("error.peppol.rate_limited"));
    }
    // The limit covers the whole body, including boundaries and part headers, and is tested before
    // any parsing.
    if (request.body.size() > peppol::kMaxUploadBytes) {
        return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    }
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    if (!boundary) return Response::text(400, std::string(kInvalidBoundary));
    auto parts = parse_multipart(request.body, *boundary);
    if (!parts) return fail(CoreError::import("multipart: " + parts.error()));
    // Points into parts, which must stay alive and unchanged until the reply is built. The loop
    // does not stop at a hit, so of several parts named "file" the last one is used.
    const MultipartPart* file = nullptr;
    for (const auto& part : *parts) {
        if (part.name == "file") file = &part;
    }
    if (file == nullptr) return fail(CoreError::validation("error.peppol.no_file"));
    // Bytes are turned into valid UTF-8 first, so upload_reply can treat the content as text.
    auto reply = peppol::upload_reply(state.pool, *company, file->filename, to_valid_utf8(file->data));
    if (!reply) return fail(reply.error());
    return Response::json(200, std::move(*reply));
}

}  // namespace

Router build_peppol_router() {
    Router r;
    r.post("/upload", upload_peppol_invoice);
    return r;
}

}  // namespace vorandel::api

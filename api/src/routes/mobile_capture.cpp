/*
 * Takes in a photo or PDF of a receipt, sent as a multipart form with a few optional details, and
 * stores it as a mailbox message. The handler goes from cheap checks to costly ones: rate limit,
 * company, permission and body size come before the form is parsed. The parts then fill one input
 * record, which is stored and noted in the audit log. Text fields that are blank or unreadable are
 * treated as not sent, while a problem with the file ends the request.
 */
#include "vorandel/api/routes/mobile_capture.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/mailbox/file_names.hpp"
#include "vorandel/api/mailbox/mailbox.hpp"
#include "vorandel/api/multipart.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {
namespace {

// Applies to the file part alone; the whole request has its own limit. A file of exactly
// 10,485,760 bytes still passes, one byte more is refused.
constexpr std::size_t kMaxCaptureFileBytes = 10 * 1024 * 1024;

// The company comes from the query string, so access can be settled before the form is parsed.
struct CompanyQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, CompanyQuery& q) { d.optional("company_id", q.company_id); }

// "Some(\"text\")" or "None", as the audit details write an optional text.
std::string optional_text(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : std::string("None");
}

// A text part, trimmed; a part that is no valid UTF-8 counts as empty.
std::string text_of(const MultipartPartView& part) {
    if (!is_valid_utf8(part.data)) return {};
    return std::string(trim_unicode_space(part.data));
}

// A blank value leaves the target untouched. If a field is sent twice, "12" then "15" gives "15",
// but "12" then a blank keeps "12".
void keep_if_filled(std::optional<std::string>& target, const std::string& value) {
    if (!value.empty()) target = value;
}

}  // namespace

// Judges the declared type, not the bytes. Case does not matter, so "Image/JPEG" passes. The two
// application types must match in full: "application/pdf; x=1" is refused, while anything after
// "image/" is accepted.
bool is_capture_content_type(std::string_view content_type) {
    const std::string type = ascii_lower(content_type);
    return type.starts_with("image/") || type == "application/pdf" || type == "application/octet-stream";
}

Result<Response> capture_mobile_receipt(AppState& state, Request& request) {
    // Comes first and records the attempt, so requests that fail a later check count towards the
    // limit too.
    if (state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "mobile_capture")) {
        return fail(CoreError::rate_limited("error.mobile_capture.rate_limited"));
    }
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "client.upload"); !allowed) {
        return std::unexpected(allowed.error());
    }
    if (request.body_view().size() > kMaxMobileCaptureBody) {
        return Response::text(413, "Failed to buffer the request body: length limit exceeded");
    }
    const auto boundary = multipart_boundary(request.header("content-type").value_or(""));
    if (!boundary) return Response::text(400, std::string(kInvalidBoundary));
    auto parts = parse_multipart_views(request.body_view(), *boundary);
    if (!parts) return fail(CoreError::import("upload error: " + parts.error()));

    mailbox::MobileCaptureInput in;
    in.company = *company;
    in.user = current_session_user_id(state.pool, request.headers);
    // These defaults stand when the file part names no filename or type. The default type is one
    // that is_capture_content_type accepts, so a file without a declared type is not refused for
    // it.
    in.filename = "bon.jpg";
    in.content_type = "application/octet-stream";
    bool have_file = false;
    // Only a view of the part's data. Nothing is copied until the whole form has passed, so the
    // request must outlive the loop.
    std::string_view file_bytes;
    // Parts with a name not listed below are skipped without an error.
    for (const auto& part : *parts) {
        // The three names are interchangeable, so a "file" and a "photo" in one form count as two
        // files.
        if (part.name == "file" || part.name == "image" || part.name == "photo") {
            // One receipt per capture: a second file would be stored as one mixed-up file.
            if (have_file) return fail(CoreError::validation("error.mobile_capture.multiple_files"));
            // A separate flag, because file_bytes stays empty after an empty file and could not
            // reveal that a second one follows.
            have_file = true;
            if (part.filename) in.filename = *part.filename;
            if (part.content_type) in.content_type = *part.content_type;
            if (!is_capture_content_type(in.content_type)) {
                return fail(CoreError::validation("error.mobile_capture.bad_content_type"));
            }
            if (part.data.size() > kMaxCaptureFileBytes) {
                return fail(CoreError::validation("error.mobile_capture.too_large"));
            }
            file_bytes = part.data;
        } else if (part.name == "amount") {
            keep_if_filled(in.amount, text_of(part));
        } else if (part.name == "currency") {
            const std::string currency = text_of(part);
            // Upper-cased, so "eur" is stored as "EUR". A blank one keeps the value the input
            // record started with.
            if (!currency.empty()) in.currency = unicode_upper(currency);
        } else if (part.name == "category") {
            keep_if_filled(in.category, text_of(part));
        } else if (part.name == "receipt_date") {
            keep_if_filled(in.receipt_date, text_of(part));
        } else if (part.name == "notes") {
            keep_if_filled(in.notes, text_of(part));
        }
    }
    // Catches both a form without a file part and a file of zero bytes.
    if (file_bytes.empty()) return fail(CoreError::validation("error.mobile_capture.no_file"));
    in.bytes = std::string(file_bytes);

    auto id = mailbox::store_mobile_capture(*state.pool, in);
    if (!id) return std::unexpected(id.error());
    // Written only once the capture is stored, as it needs the new message id. An amount of 12.50
    // without a category in 2048 bytes reads: amount=Some("12.50") category=None bytes=2048.
    append_audit_entry(state.pool, in.company, "mobile_capture", "mailbox_message", std::to_string(*id),
                       "amount=" + optional_text(in.amount) + " category=" + optional_text(in.category) +
                           " bytes=" + std::to_string(in.bytes.size()));

    OrderedJson body = OrderedJson::object();
    body["status"] = "saved";
    body["mailbox_message_id"] = *id;
    body["amount"] = in.amount ? OrderedJson(*in.amount) : OrderedJson(nullptr);
    body["currency"] = in.currency;
    body["category"] = in.category ? OrderedJson(*in.category) : OrderedJson(nullptr);
    body["filename"] = in.filename;
    body["bytes"] = in.bytes.size();
    return Response::json(200, json_text(body));
}

}  // namespace vorandel::api

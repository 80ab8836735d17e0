// Export routes: decode, guard, call the exports module, encode.
//
// Access: every download passes the company guard. The accountant package and the CSV
// files need "report.export" in the company (also the installation-wide exchange rates
// and currencies); the full export needs "admin.companies" and counts against the
// client's action limit.

#include "vorandel/api/routes/exports.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/exports/accountant.hpp"
#include "vorandel/api/exports/csv.hpp"
#include "vorandel/api/exports/full_export.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/ledger/outside_json.hpp"

namespace vorandel::api {

namespace {

constexpr std::string_view kExportKey = "report.export";

// Shared by the CSV downloads and the full export, which need nothing but a company.
struct CompanyQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, CompanyQuery& q) { d.optional("company_id", q.company_id); }

struct ExportQuery {
    std::optional<std::string> company_id;
    std::int32_t year = 0;
    std::optional<bool> include_attachments;
};
// Only the year must be given. The attachments flag stays optional here so that the handler can
// tell "not sent" from false.
void describe_query(QueryDecoder& d, ExportQuery& q) {
    d.optional("company_id", q.company_id).required("year", q.year).optional("include_attachments", q.include_attachments);
}

using exports::safe_file_name;

// Puts the UTF-8 byte order mark in front of the text, because spreadsheet programs such as Excel
// use it to recognise the encoding. Without it accented letters in names may show up garbled. The
// content type is set again after Response::text so that the answer is labelled as CSV.
Response csv_download_response(const std::string& filename, const std::string& text) {
    Response response = Response::text(200, "\xEF\xBB\xBF" + text);
    response.set_header("Content-Type", "text/csv; charset=utf-8");
    response.set_header("Content-Disposition", "attachment; filename=\"" + safe_file_name(filename) + "\"");
    return response;
}

// Makes one handler per kind of CSV file, so all of them share the same decode, guard and
// permission steps. The kind is captured by value because the handler lives on in the router after
// this call has returned.
Handler csv_export(exports::CsvExport which) {
    return [which](AppState& state, Request& request) -> Result<Response> {
        auto query = decode_query<CompanyQuery>(request);
        // A query that can't be decoded comes with its own finished Response, which is returned as
        // a normal value. Later failures are core errors and go out through fail.
        if (!query) return std::move(query.error());
        auto company = ensure_company_access(state.pool, request.headers, query->company_id);
        if (!company) return fail(company.error());
        if (auto allowed = require_company_permission(state, request, *company, kExportKey); !allowed) {
            return fail(allowed.error());
        }
        auto file = exports::build_csv_export(state.pool, which, *company);
        if (!file) return fail(file.error());
        return csv_download_response(file->filename, file->text);
    };
}

// The archive is sent from its file in parts; the file goes when the answer is sent.
Response zip_download_response(exports::ZipFile file) {
    // The name is taken out first because it is needed for the header below, while the file handle
    // moves into the response. The parameter is owned by this function, so both moves leave the
    // caller nothing to look after.
    const std::string filename = std::move(file.filename);
    Response response = Response::empty(200);
    response.body_file = std::move(file.file);
    response.set_header("Content-Type", "application/zip");
    response.set_header("Content-Disposition", "attachment; filename=\"" + safe_file_name(filename) + "\"");
    return response;
}

// Gives an error when the client has used up its budget for the named operation. Without a
// configured limiter every request passes. Each operation name is passed on to the limiter, so
// "email_send" and "full_export" are told apart there.
Result<void> rate_limit(AppState& state, const Request& request, std::string_view operation) {
    if (state.action_limiter && state.action_limiter->check_and_record(client_rate_limit_key(request.headers), operation)) {
        return fail(CoreError::rate_limited("error.export.rate_limited"));
    }
    return {};
}

// Builds the package for one year and streams it back. The guard comes before the permission check
// because the permission is looked up in the company that the guard returns.
Result<Response> download_accountant_package(AppState& state, Request& request) {
    auto query = decode_query<ExportQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    if (auto allowed = require_company_permission(state, request, *company, kExportKey); !allowed) {
        return fail(allowed.error());
    }
    // Attachments are included unless the query says false, the same default as in the body of the
    // email route.
    auto file = exports::build_accountant_package(state.pool, *company, query->year,
                                                  query->include_attachments.value_or(true));
    if (!file) return fail(file.error());
    return zip_download_response(std::move(*file));
}

// The decoded request for mailing the package. An unset "to" means the company's stored accountant
// address, and an unset message means the standard text.
struct EmailBundleBody {
    std::optional<std::string> company_id;
    std::int32_t year = 0;
    std::optional<std::string> to;
    std::optional<std::string> message;
    bool include_attachments = true;
};

// The body, or the plain-text refusal of one that is not JSON of this shape.
std::expected<EmailBundleBody, Response> email_body_of(const Request& request) {
    // The checks run from cheap to costly: media type (415), size (413), syntax (400), then shape
    // (422). Keeping the size check before the parse means that an oversized body is never parsed.
    const auto type = request.header("content-type");
    if (!type || !is_json_content_type(*type)) {
        return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
    if (request.body.size() > kMaxJsonBody) {
        return std::unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    }
    const auto parsed = vorandel::json::parse_outside_json(request.body);
    if (!parsed) return std::unexpected(Response::text(400, "Failed to parse the request body as JSON"));
    const nlohmann::json& j = *parsed;
    // Builds the 422 answer for JSON that parses but doesn't fit. The reason is appended to a
    // fixed sentence.
    const auto refuse = [](const std::string& why) {
        return std::unexpected(
            Response::text(422, "Failed to deserialize the JSON body into the target type: " + why));
    };
    if (!j.is_object()) return refuse("invalid type: expected an object");
    EmailBundleBody body;
    // Reads an optional text field. A missing key and an explicit null both leave the target unset
    // and count as success; another type gives false. So {"to": null} falls back to the stored
    // address, while {"to": 5} is refused with "to: invalid type".
    const auto text = [&](const char* key, std::optional<std::string>& out) -> bool {
        // The contains test has to come first: the JSON value is const, and nlohmann's operator[]
        // on a const object must not be used with a key that is absent.
        if (!j.contains(key) || j[key].is_null()) return true;
        if (!j[key].is_string()) return false;
        out = j[key].get<std::string>();
        return true;
    };
    if (!j.contains("year")) return refuse("missing field `year`");
    // The number is read as 64 bits so that the range can be tested before it is narrowed. For
    // example, 2147483648 is refused here and would not fit the cast below. A null year, a text or
    // 2024.0 is no integer and is refused too.
    if (!j["year"].is_number_integer() || j["year"].get<std::int64_t>() < INT32_MIN ||
        j["year"].get<std::int64_t>() > INT32_MAX) {
        return refuse("year: invalid type");
    }
    body.year = static_cast<std::int32_t>(j["year"].get<std::int64_t>());
    if (!text("company_id", body.company_id)) return refuse("company_id: invalid type");
    if (!text("to", body.to)) return refuse("to: invalid type");
    if (!text("message", body.message)) return refuse("message: invalid type");
    if (j.contains("include_attachments") && !j["include_attachments"].is_null()) {
        if (!j["include_attachments"].is_boolean()) return refuse("include_attachments: invalid type");
        body.include_attachments = j["include_attachments"].get<bool>();
    }
    return body;
}

// True for an empty text as well, since no character other than white space is found in it.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos; }

Result<Response> email_accountant_package(AppState& state, Request& request) {
    auto body = email_body_of(request);
    if (!body) return std::move(body.error());
    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return fail(company.error());
    if (auto allowed = require_company_permission(state, request, *company, kExportKey); !allowed) {
        return fail(allowed.error());
    }
    // Runs after the permission check, so a refused caller doesn't use the budget, and before the
    // package is built, so a limited caller doesn't cause that work.
    if (auto limited = rate_limit(state, request, "email_send"); !limited) return fail(limited.error());

    std::string to = body->to.value_or("");
    // An empty "to" is treated like a missing one. The stored address is read for the guarded
    // company, and if that is empty as well the request fails.
    if (to.empty()) to = storage::load_setting_or_default(*state.pool, *company, "accountant_email", "");
    if (to.empty()) return fail(CoreError::validation("error.accountant_email_missing"));
    // A line break in the address could add headers of its own.
    if (to.find_first_of("\r\n") != std::string::npos) {
        return fail(CoreError::validation("error.email_send_failed|reason=Invalid to address: line break"));
    }

    auto package = exports::build_accountant_package(state.pool, *company, body->year, body->include_attachments);
    if (!package) return fail(package.error());
    // The company id stands in for the name when no name is stored, so the subject and text still
    // identify the company.
    const std::string name = storage::load_setting_or_default(*state.pool, *company, "company_name", *company);
    const std::string year = std::to_string(body->year);
    const std::string subject = "Administratie " + year + " \xE2\x80\x94 " + name;
    std::string text;
    // A message of nothing but white space counts as not given. Any other message is sent exactly
    // as it came, without trimming.
    if (body->message && !blank(*body->message)) {
        text = *body->message;
    } else {
        // The file names in this text are fixed strings with the year put in and are not read from
        // the package, so they must be kept in step with it by hand. For 2024 the text lists
        // xaf-2024.xml and proefbalans-2024.csv.
        text = "Beste,\n\nIn de bijlage vindt u de administratie over " + year + " van " + name +
               ".\n\nInhoud (ZIP):\n- xaf-" + year + ".xml (XAF 3.2 auditfile \xE2\x80\x94 primaire bron)\n- proefbalans-" +
               year + ".csv (Excel)\n- README.txt (metadata)\n\nMet vriendelijke groet,\nVorandel (automatische "
               "verzending)\n";
    }
    const std::uint64_t size = package->file->size();
    // The attachment is read from the archive's file while the message is written.
    auto sent = send_email_with_file_attachment(*state.pool, to, subject, text,
                                                MailFileAttachment{package->filename, package->file, "application/zip"});
    if (!sent) {
        // The reason is appended to a key in the form "key|reason=text", so separator characters
        // inside it would break that form. A reason "a|b&c" goes out as "a b c".
        std::string reason = sent.error();
        for (char& c : reason) {
            if (c == '|' || c == '&') c = ' ';
        }
        return fail(CoreError::validation("error.email_send_failed|reason=" + reason));
    }
    nlohmann::ordered_json reply = nlohmann::ordered_json::object();
    reply["status"] = "sent";
    reply["to"] = to;
    reply["filename"] = package->filename;
    reply["size_bytes"] = size;
    return Response::json(200, json_text(reply));
}

// Asks for a stronger permission than the other exports and has a budget of its own. The limiter
// comes after the permission check and before the archive is built.
Result<Response> download_full_export(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "admin.companies"); !allowed) {
        return fail(allowed.error());
    }
    if (auto limited = rate_limit(state, request, "full_export"); !limited) return fail(limited.error());
    auto file = exports::build_full_export(state.pool, *company);
    if (!file) return fail(file.error());
    return zip_download_response(std::move(*file));
}

}  // namespace

Router build_exports_router() {
    using exports::CsvExport;
    Router r;
    r.get("/accountant", download_accountant_package);
    r.post("/accountant/email", email_accountant_package);
    r.get("/full", download_full_export);
    // Each call to csv_export yields a separate handler bound to its own file kind, so a new CSV
    // file needs an enum value and one more line here.
    r.get("/csv/relations", csv_export(CsvExport::Relations))
        .get("/csv/vat-codes", csv_export(CsvExport::VatCodes))
        .get("/csv/templates", csv_export(CsvExport::Templates))
        .get("/csv/exchange-rates", csv_export(CsvExport::ExchangeRates))
        .get("/csv/currencies", csv_export(CsvExport::Currencies))
        .get("/csv/periods", csv_export(CsvExport::Periods));
    return r;
}

}  // namespace vorandel::api

// Routes under /api/v1/companies. The installation-wide operations (create, update,
// purge, downloads) pass the system-wide gate; the operations on one company pass the
// membership gate; list and dashboard show what the caller may see.

#include "vorandel/api/routes/companies.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

#include "vorandel/api/companies/companies.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Both fields are required. The id is the caller's choice, not generated here, and the same text
// comes back in the reply when the company is created at once.
struct CreateCompanyBody {
    std::string id;
    std::string name;
};
json::Status decode_record(json::Reader& r, CreateCompanyBody& out) {
    return json::RecordDecoder(r, "CreateCompanyBody").required("id", out.id).required("name", out.name).run();
}

// Wraps the update record so that the decoder fills it in place and the handler can pass it on
// whole.
struct UpdateCompanyBody {
    companies::CompanyUpdate update;
};
json::Status decode_record(json::Reader& r, UpdateCompanyBody& out) {
    auto& u = out.update;
    // No field is required, so a body may name just the ones it wants to change. The company id is
    // not among them, since it comes from the path.
    return json::RecordDecoder(r, "UpdateCompanyBody")
        .optional("name", u.name)
        .optional("tax_ident", u.tax_ident)
        .optional("tax_registration_country", u.tax_registration_country)
        .optional("street", u.street)
        .optional("city", u.city)
        .optional("postal_code", u.postal_code)
        .optional("country", u.country)
        .optional("kvk_number", u.kvk_number)
        .run();
}

// The status is taken as free text: the handler passes it on without comparing it with a list of
// known values.
struct WorkflowBody {
    std::string status;
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, WorkflowBody& out) {
    return json::RecordDecoder(r, "WorkflowBody").required("status", out.status).optional("note", out.note).run();
}

// The confirmation is optional at this stage, so that leaving it out gets the handler's own
// message on how to confirm instead of a decoding error.
struct PurgeQuery {
    std::string company_id;
    std::optional<std::string> confirm;
};
void describe_query(QueryDecoder& d, PurgeQuery& q) {
    d.required("company_id", q.company_id).optional("confirm", q.confirm);
}

// Gives an explicit null, so the key stays in the reply when there is no value.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

// A create or update may be held for approval instead of being carried out. Both cases answer 200,
// so a client must read the status: a held change gives "pending_approval" with the id of the
// pending change and no company id, a finished one gives the word in done with the company id.
Response change_reply(const companies::ChangeOutcome& outcome, const char* done, const std::string& id) {
    Json reply = Json::object();
    if (outcome.held) {
        reply["status"] = "pending_approval";
        reply["pending_change_id"] = outcome.pending_change_id;
    } else {
        reply["status"] = done;
        reply["id"] = id;
    }
    return json_reply(reply);
}

// The fixed paths of this router answer 405 to a method they do not serve, never
// reaching the handlers of one company.
bool is_fixed_segment(const std::string& id) {
    // Must stay in step with the fixed paths in build_companies_router. For example, GET /purge
    // has no route of its own and can match "/{id}"; this list makes it a 405 instead of a search
    // for a company called "purge". A new fixed path has to be added here too.
    return id == "purge" || id == "backup" || id == "backup-sql" || id == "dashboard";
}

std::string path_id(const Request& request) {
    auto it = request.path_params.find("id");
    // Without an id in the path the result is an empty text, not an error, so the checks in the
    // handlers run on that empty id.
    return it == request.path_params.end() ? std::string() : it->second;
}

Result<Response> list_companies(AppState& state, Request& request) {
    // The flag is true here and false on the dashboard: single-user mode may widen this list. The
    // filter must be worked out before the query, as it is the only thing here that limits the
    // rows to what the caller may see.
    auto filter = companies::visible_companies(state, request.headers, true);
    if (!filter) return fail(std::move(filter.error()));
    auto rows = companies::list_companies(*state.pool, *filter);
    if (!rows) return fail(std::move(rows.error()));
    Json items = Json::array();
    for (const auto& row : *rows) {
        Json item = Json::object();
        item["id"] = row.id;
        item["name"] = row.name;
        item["created_at"] = row.created_at;
        item["parent_company_id"] = optional_json(row.parent_company_id);
        item["is_scenario"] = row.is_scenario;
        item["scenario_label"] = optional_json(row.scenario_label);
        item["workflow_status"] = row.workflow_status;
        item["workflow_status_at"] = optional_json(row.workflow_status_at);
        item["workflow_note"] = optional_json(row.workflow_note);
        items.push_back(std::move(item));
    }
    Json reply = Json::object();
    reply["items"] = std::move(items);
    return json_reply(reply);
}

Result<Response> create_company(AppState& state, Request& request) {
    auto body = decode_json_body<CreateCompanyBody>(request);
    if (!body) return std::move(body.error());
    // Yields the user as well as the permission, and that user is passed on to the creation below.
    // No company is checked, because the one being created does not exist yet.
    auto user = require_global_permission(state, request, "admin.companies");
    if (!user) return fail(std::move(user.error()));
    const std::string year_text = format_local_time(std::chrono::system_clock::now(), "%Y");
    std::int32_t year = 2025;
    try {
        // The year text, such as "2031", becomes the number 2031. stoi throws on text it cannot
        // read; the catch then keeps the starting value, and the creation goes on.
        year = std::stoi(year_text);
    } catch (const std::exception&) {
    }
    auto outcome = companies::create_company(state, *user, body->id, body->name, year);
    if (!outcome) return fail(std::move(outcome.error()));
    return change_reply(*outcome, "created", body->id);
}

Result<Response> purge_company(AppState& state, Request& request) {
    auto query = decode_query<PurgeQuery>(request);
    if (!query) return std::move(query.error());
    auto user = require_global_permission(state, request, "admin.companies");
    if (!user) return fail(std::move(user.error()));
    // Only the exact text "YES" passes. "yes" is refused, and so is a missing parameter, because
    // an empty optional is unequal to any value. The test must stay ahead of the purge, which
    // cannot be undone.
    if (query->confirm != "YES") {
        return fail(CoreError::validation("Add ?confirm=YES to confirm deletion. This is irreversible!"));
    }
    auto counts = companies::purge_company(*state.pool, query->company_id, *user);
    if (!counts) return fail(std::move(counts.error()));
    Json deleted = Json::object();
    // Each label returned by the purge becomes a key with its count, so the keys of this object
    // are decided there and not in this handler.
    for (const auto& [label, count] : *counts) deleted[label] = count;
    Json reply = Json::object();
    reply["status"] = "purged";
    reply["company_id"] = query->company_id;
    reply["deleted"] = std::move(deleted);
    reply["message"] = "All data for this company has been permanently deleted. Use XAF import to restore from backup.";
    return json_reply(reply);
}

// A whole-database download, sent from its file in parts.
Response file_attachment(const companies::DatabaseDownload& download) {
    Response response;
    response.status = 200;
    // The body is named as a file instead of being loaded into the response, so a large database
    // need not fit in memory as one text.
    response.body_file = download.file;
    response.set_header("Content-Type", download.content_type);
    // The name goes between the quotes without escaping, so it must not contain a double quote.
    // The handlers build it from a fixed prefix, a time stamp and an ending.
    response.set_header("Content-Disposition", "attachment; filename=\"" + download.file_name + "\"");
    return response;
}

Result<Response> download_database(AppState& state, Request& request) {
    // The file holds the data of all companies, so a system-wide permission is asked for;
    // membership of one company would not be enough.
    auto user = require_global_permission(state, request, "admin.settings");
    if (!user) return fail(std::move(user.error()));
    auto image = companies::database_image(*state.pool);
    if (!image) return fail(std::move(image.error()));
    // Uses local time down to the second, giving for instance vorandel-backup-20310204-093015.db.
    const std::string file_name =
        "vorandel-backup-" + format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S") + ".db";
    // Takes over the image and returns the download that is really sent. From here on its own file
    // name counts, not the local file_name, for the audit entry and the header alike.
    auto download = companies::seal_database_download(
        *state.pool, companies::DatabaseDownload{file_name, "application/x-sqlite3", std::move(*image)});
    if (!download) return fail(std::move(download.error()));
    // Comes after every step that can fail, so the entry stands for a download that was ready to
    // send, under the name the caller receives.
    companies::audit_database_download(state.pool, *user, "database_download", download->file_name);
    return file_attachment(*download);
}

Result<Response> dump_database_as_sql(AppState& state, Request& request) {
    auto user = require_global_permission(state, request, "admin.settings");
    if (!user) return fail(std::move(user.error()));
    // Read before the dump starts and handed to it. The time in the file name is read again once
    // the dump is done, so after a long dump the two can differ.
    const std::string started = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S");
    auto dump = companies::dump_database_as_sql(*state.pool, started);
    if (!dump) return fail(std::move(dump.error()));
    const std::string file_name =
        "vorandel-backup-" + format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S") + ".sql";
    auto download = companies::seal_database_download(
        *state.pool, companies::DatabaseDownload{file_name, "application/sql; charset=utf-8", std::move(*dump)});
    if (!download) return fail(std::move(download.error()));
    companies::audit_database_download(state.pool, *user, "database_sql_dump", download->file_name);
    return file_attachment(*download);
}

Result<Response> company_dashboard(AppState& state, Request& request) {
    // Single-user mode does not widen the dashboard: a linked user stays restricted.
    auto filter = companies::visible_companies(state, request.headers, false);
    if (!filter) return fail(std::move(filter.error()));
    // The clock is read once, and this one day serves the items, the deadline and as_of, so a
    // request that runs past midnight does not mix two dates.
    const std::string today_text = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d");
    const auto today = parse_date(today_text);
    // Stops with an internal error, since the figures below cannot be worked out without a date.
    if (!today) return fail(CoreError::internal("local date unreadable: " + today_text));
    auto items = companies::dashboard_items(*state.pool, *filter, *today);
    if (!items) return fail(std::move(items.error()));
    // Depends on the date alone, so it is worked out once before the loop and each company in the
    // reply shows the same number of days.
    const std::int64_t deadline = companies::vat_deadline_days(*today);
    Json list = Json::array();
    for (const auto& it : *items) {
        Json item = Json::object();
        item["id"] = it.id;
        item["name"] = it.name;
        Json review = Json::object();
        review["open"] = it.review.open;
        review["question"] = it.review.question;
        review["approved"] = it.review.approved;
        review["total"] = it.review.total;
        item["review"] = std::move(review);
        item["vat_deadline_days"] = deadline;
        item["workflow_status"] = it.workflow_status;
        item["workflow_status_at"] = optional_json(it.workflow_status_at);
        item["workflow_note"] = optional_json(it.workflow_note);
        item["minutes_this_month"] = it.minutes_this_month;
        list.push_back(std::move(item));
    }
    Json reply = Json::object();
    reply["as_of"] = today_text;
    reply["items"] = std::move(list);
    return json_reply(reply);
}

Result<Response> set_workflow_status(AppState& state, Request& request) {
    const std::string id = path_id(request);
    auto body = decode_json_body<WorkflowBody>(request);
    if (!body) return std::move(body.error());
    // The id comes straight from the path, so membership has to be settled before anything is read
    // or written for that company. The permission check that follows is separate: a member without
    // "ledger.manage" is still refused.
    if (auto member = require_company_member(state, request, id); !member) return fail(std::move(member.error()));
    if (auto allowed = require_company_permission(state, request, id, "ledger.manage"); !allowed) {
        return fail(std::move(allowed.error()));
    }
    const auto user = current_session_user_id(state.pool, request.headers);
    // The call returns the time that belongs to the new status, and the reply sends that value on
    // instead of reading the clock again.
    auto at = companies::set_workflow_status(*state.pool, id, body->status, body->note, user);
    if (!at) return fail(std::move(at.error()));
    Json reply = Json::object();
    reply["status"] = "updated";
    reply["id"] = id;
    reply["workflow_status"] = body->status;
    reply["workflow_status_at"] = *at;
    return json_reply(reply);
}

Result<Response> get_company(AppState& state, Request& request) {
    const std::string id = path_id(request);
    // Tested before the membership check, so a fixed word is never treated as a company id.
    if (is_fixed_segment(id)) return Response::empty(405);
    if (auto member = require_company_member(state, request, id); !member) return fail(std::move(member.error()));
    auto detail = companies::read_company(*state.pool, id);
    if (!detail) return fail(std::move(detail.error()));
    return json_reply(companies::to_json(*detail));
}

Result<Response> update_company(AppState& state, Request& request) {
    const std::string id = path_id(request);
    // Comes before the body is decoded, so PUT /dashboard answers 405 even when its body is
    // malformed.
    if (is_fixed_segment(id)) return Response::empty(405);
    auto body = decode_json_body<UpdateCompanyBody>(request);
    if (!body) return std::move(body.error());
    // Changing a company's details needs the system-wide permission; being a member, which is
    // enough for reading it, is not.
    auto user = require_global_permission(state, request, "admin.companies");
    if (!user) return fail(std::move(user.error()));
    auto outcome = companies::update_company(state, id, body->update);
    if (!outcome) return fail(std::move(outcome.error()));
    return change_reply(*outcome, "updated", id);
}

}  // namespace

Router build_companies_router() {
    Router r;
    r.get("/", list_companies);
    r.post("/", create_company);
    r.post("/purge", purge_company);
    r.get("/backup", download_database);
    r.get("/backup-sql", dump_database_as_sql);
    r.get("/dashboard", company_dashboard);
    // This path has a second segment after the id, so the fixed single-segment names do not
    // collide with it and its handler has no check for them.
    r.put("/{id}/workflow", set_workflow_status);
    r.get("/{id}", get_company);
    r.put("/{id}", update_company);
    return r;
}

}  // namespace vorandel::api

/*
 * Runs one action over a list of client companies, either setting a workflow status or rendering
 * annual reports into a ZIP download. Both handlers decode the body, refuse an empty list, and
 * then judge each listed company separately through refusal_for, so one refused company does not
 * stop the others. The workflow handler gathers every verdict first and passes them on in a single
 * call. The export handler works company by company, noting each outcome in a summary that travels
 * inside the archive. Problems with a single company therefore show up in the reply's data, while
 * an error response is kept for problems with the request or the batch as a whole.
 */
#include "vorandel/api/routes/workbench.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <set>

#include "vorandel/api/annual_report/document.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/collaboration/workbench.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/import_export/exports/zip_writer.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

namespace collab = collaboration;

// The status is decoded as plain text; the handler must pass it through is_workflow_status before
// using it.
struct BulkWorkflowBody {
    std::vector<std::string> company_ids;
    std::string status;
    std::optional<std::string> note;
};
json::Status decode_record(json::Reader& r, BulkWorkflowBody& out) {
    return json::RecordDecoder(r, "BulkWorkflowBody")
        .required("company_ids", out.company_ids)
        .required("status", out.status)
        .optional("note", out.note)
        .run();
}

// The two flags may be left out of the body and then count as false. They reach the report
// renderer unchanged and apply to every company in the batch.
struct BulkJaarrekeningBody {
    std::vector<std::string> company_ids;
    std::int32_t fiscal_year = 0;
    bool post_result_destination = false;
    bool exclude_result_accounts = false;
};
json::Status decode_record(json::Reader& r, BulkJaarrekeningBody& out) {
    return json::RecordDecoder(r, "BulkJaarrekeningBody")
        .required("company_ids", out.company_ids)
        .required("fiscal_year", out.fiscal_year)
        .with_default("post_result_destination", out.post_result_destination, false)
        .with_default("exclude_result_accounts", out.exclude_result_accounts, false)
        .run();
}

// Each listed company on its own: the caller must reach it (the company guard) and hold
// `key` there. The refusal's key, or nullopt when the company may be acted on. A listed
// id that the guard would read as another company (blank, surrounding white space) is
// never acted on: it is refused like any company the caller cannot reach.
std::optional<std::string> refusal_for(AppState& state, const Request& request, const std::string& company_id,
                                       std::string_view key) {
    auto guarded = ensure_company_access(state.pool, request.headers, company_id);
    // The guard may answer with a different id from the one listed, so success alone is not
    // enough. If " c1 " were resolved to "c1", the two texts differ and the entry is refused,
    // which keeps the reported id and the id acted on the same.
    if (!guarded || *guarded != company_id) return std::string("error.access_denied.company");
    if (auto allowed = require_company_permission(state, request, company_id, key); !allowed) {
        // A validation message that starts with "error." is already a key the client can show, so
        // it is passed on. Any other error is reduced to the general key, which keeps its internal
        // text out of the reply.
        const auto* v = allowed.error().get<error_case::Validation>();
        if (v != nullptr && v->message.starts_with("error.")) return v->message;
        return std::string("error.permission_denied");
    }
    return std::nullopt;
}

Result<Response> bulk_set_workflow_status(AppState& state, Request& request) {
    auto body = decode_json_body<BulkWorkflowBody>(request);
    if (!body) return std::move(body.error());
    if (body->company_ids.empty()) return fail(CoreError::validation("error.workbench.no_clients_selected"));
    // Checked before any company is looked at, so a wrong status fails the whole request and
    // changes nothing.
    if (!collab::is_workflow_status(body->status)) {
        return fail(CoreError::validation("error.workflow.invalid_status|status=" + body->status));
    }
    const auto user = current_session_user_id(state.pool, request.headers);
    std::vector<collab::BulkWorkflowTarget> targets;
    targets.reserve(body->company_ids.size());
    for (const auto& id : body->company_ids) {
        // Refused companies stay in the list with their refusal key beside the id. The targets
        // thus match the request one to one, in the same order and with duplicates kept, and
        // apply_bulk_workflow must be given the refusals to know which ones to leave alone.
        targets.push_back({id, refusal_for(state, request, id, "booking.review")});
    }
    auto outcome = collab::apply_bulk_workflow(state.pool, targets, body->status, body->note, user);
    if (!outcome) return fail(std::move(outcome.error()));
    OrderedJson failed = OrderedJson::array();
    for (const auto& f : outcome->failed) {
        OrderedJson item = OrderedJson::object();
        item["company_id"] = f.company_id;
        item["error_key"] = f.error_key;
        failed.push_back(std::move(item));
    }
    // The answer is 200 even when companies are listed under "failed", so a client has to read
    // that list and not rely on the HTTP status.
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "applied";
    reply["updated"] = outcome->updated;
    reply["failed"] = std::move(failed);
    reply["new_status"] = body->status;
    return Response::json(200, json_text(reply));
}

// "skipped" marks a company turned away before rendering started; "failed", from failed_item
// below, marks one whose report could not be rendered or added to the archive.
OrderedJson skipped(const std::string& company_id, std::string_view reason) {
    OrderedJson item = OrderedJson::object();
    item["company_id"] = company_id;
    item["status"] = "skipped";
    item["reason"] = reason;
    return item;
}
OrderedJson failed_item(const std::string& company_id, const std::string& reason) {
    OrderedJson item = OrderedJson::object();
    item["company_id"] = company_id;
    item["status"] = "failed";
    item["reason"] = reason;
    return item;
}

Result<Response> bulk_export_annual_reports(AppState& state, Request& request) {
    auto body = decode_json_body<BulkJaarrekeningBody>(request);
    if (!body) return std::move(body.error());
    if (body->company_ids.empty()) return fail(CoreError::validation("error.workbench.no_clients_selected"));
    // The limit counts listed ids, so a repeated id uses up a place each time.
    if (body->company_ids.size() > collab::kMaxBulkExportCompanies) {
        return fail(CoreError::validation("error.workbench.bulk_limit_exceeded"));
    }
    exports::ZipWriter zip;
    std::set<std::string> entry_names;
    OrderedJson items = OrderedJson::array();
    for (const auto& id : body->company_ids) {
        // A listed id without a company is reported as such; a company the caller cannot
        // reach is skipped before anything about it (a scenario or not) is told.
        auto reason = collab::export_skip_reason(*state.pool, id);
        if (reason && *reason == "not_found") {
            items.push_back(skipped(id, *reason));
            continue;
        }
        if (refusal_for(state, request, id, "report.export")) {
            items.push_back(skipped(id, "access_denied"));
            continue;
        }
        // What is left here is a reason other than "not_found", which may be told now that the
        // caller is known to have access.
        if (reason) {
            items.push_back(skipped(id, *reason));
            continue;
        }
        auto pdf = annual_report::render_annual_report_pdf(*state.pool, id, body->fiscal_year,
                                                           body->post_result_destination,
                                                           body->exclude_result_accounts);
        // A rendering error is written into the summary as text and the loop goes on, so the
        // reports already added are kept.
        if (!pdf) {
            items.push_back(failed_item(id, pdf.error().to_string()));
            continue;
        }
        // The uniqueness test has to use the cleaned name, because two different file names can
        // become equal once cleaned. An id listed twice that gives the same file name is included
        // once and then reported as failed.
        const std::string entry = collab::sanitize_zip_entry_name(pdf->file_name);
        // Entry names stay unique within the archive: a second one is refused.
        if (entry_names.contains(entry)) {
            items.push_back(failed_item(id, "zip-entry: File already exists"));
            continue;
        }
        if (auto added = zip.add(entry, pdf->bytes); !added) {
            items.push_back(failed_item(id, "zip-write: " + added.error()));
            continue;
        }
        // Recorded only after zip.add succeeded, so a name whose add failed does not block a later
        // company.
        entry_names.insert(entry);
        OrderedJson item = OrderedJson::object();
        item["company_id"] = id;
        item["status"] = "included";
        item["filename"] = entry;
        // This is the size of the PDF itself, not the space it takes up in the archive.
        item["bytes"] = pdf->bytes.size();
        items.push_back(std::move(item));
    }
    // Built after the loop so that it covers every listed company. Its dump uses the replace
    // handler because reasons and names may hold invalid UTF-8, on which the default handler would
    // throw.
    OrderedJson summary = OrderedJson::object();
    summary["fiscal_year"] = body->fiscal_year;
    summary["generated_at"] = format_rfc3339(std::chrono::system_clock::now());
    summary["items"] = std::move(items);
    // A failure to add the summary leaves an archive of the reports alone.
    (void)zip.add("_summary.json", summary.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
    // When no report was included the archive is still finished and sent, and the summary explains
    // why each company is absent.
    auto archive = zip.finish();
    if (!archive) return fail(CoreError::storage("zip finish: " + archive.error()));

    const std::string year = std::to_string(body->fiscal_year);
    // Reached only once the archive is complete. The count is the number of ids requested, not of
    // reports included: five listed with two skipped gives count=5.
    append_audit_entry(state.pool, "system", "bulk_jaarrekening", "company", year,
                       "year=" + year + " count=" + std::to_string(body->company_ids.size()));
    Response response;
    response.status = 200;
    response.set_header("content-type", "application/zip");
    response.set_header("content-disposition", "attachment; filename=\"jaarrekeningen-" + year + ".zip\"");
    response.body = std::move(*archive);
    return response;
}

}  // namespace

Router build_workbench_router() {
    Router router;
    router.post("/bulk-workflow", bulk_set_workflow_status);
    router.post("/bulk-jaarrekening", bulk_export_annual_reports);
    return router;
}

}  // namespace vorandel::api

// Maintenance of booked transactions (update, reversal, review marks, delete, print) and
// the number-sequence control.

#include "vorandel/api/routes/transaction_maintenance.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/audit.hpp"
#include "vorandel/api/body_records.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/journal_maintenance/number_control.hpp"
#include "vorandel/api/journal_maintenance/requests.hpp"
#include "vorandel/api/journal_maintenance/storno.hpp"
#include "vorandel/api/journal_maintenance/transaction_pdf.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/services.hpp"
#include "vorandel/storage/sqlite_journal_store.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api {
namespace {

using nlohmann::ordered_json;
namespace jm = journal_maintenance;

// A request with exactly 500 ids is accepted and one with 501 is refused. The limit is also named
// in the error text, so both change together.
constexpr std::size_t kMaxBulkIds = 500;

Response json_reply(const ordered_json& body) { return Response::json(200, json_text(body)); }

// The tags an update removed, each by the line it was on, its dimension and its value.
ordered_json dropped_tags_json(const std::vector<storage::LineTag>& tags) {
    // No tags give an empty array, though the update handler leaves the field out in that case.
    ordered_json out = ordered_json::array();
    for (const auto& tag : tags) {
        ordered_json item = ordered_json::object();
        item["line_nr"] = tag.line_nr;
        item["dimension_id"] = tag.dimension_id;
        item["dimension_code"] = tag.dimension_code;
        item["value_id"] = tag.value_id;
        item["value_code"] = tag.value_code;
        out.push_back(std::move(item));
    }
    return out;
}

// ---------------------------------------------------------------- PUT /update

Result<Response> handle_update_transaction(AppState& state, Request& request) {
    // The body is a whole transaction and not a set of changes: what it holds replaces the stored
    // content.
    auto body = decode_json_body<Transaction>(request);
    if (!body) return std::move(body.error());
    Transaction transaction = std::move(*body);

    auto company = ensure_company_access(state.pool, request.headers, transaction.company_id);
    if (!company) return std::unexpected(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "booking.update"); !allowed) {
        return std::unexpected(allowed.error());
    }
    // The settled company overwrites the one in the body, so the currency conversion and the gate
    // below work on the company that was checked and not on the one that was claimed.
    transaction.company_id = *company;

    // A missing booking is named before its currencies are looked at.
    auto exists = storage::transaction_exists(*state.pool, *company, transaction.id);
    // Two separate outcomes: the lookup itself can fail, or it succeeds and says there is no such
    // booking, which becomes a not-found error.
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return std::unexpected(CoreError::not_found("Transaction", std::to_string(transaction.id)));
    // Changes the transaction in place and must run before the gate, which judges and stores the
    // converted content.
    if (auto converted = currency::convert_to_base_currency(state, transaction); !converted) {
        return std::unexpected(converted.error());
    }
    // The stored booking and its new content pass the booking gate in one write: it must
    // exist and sit in open periods, the new content is judged like a new booking, and the
    // approval rules judge it afresh (open requests cancelled, posted unless a hard rule
    // holds it). The analysis tags of lines that stay the same line follow them; those of
    // lines that changed or went are removed and named in the answer.
    std::vector<storage::LineTag> dropped;
    auto approval = journal::replace(state, transaction, journal::BookingPath::Update, &dropped);
    if (!approval) return std::unexpected(approval.error());

    // A corrected booking is judged afresh by the anomaly detector.
    if (auto cleared = storage::delete_anomaly_dismissals(*state.pool, *company, transaction.id); !cleared) {
        // The new content is already stored at this point. Returning an error would tell the
        // client the update had failed, so this is only logged.
        spdlog::warn("anomaly dismissals of tx {} not cleared: {}", transaction.id, cleared.error().to_string());
    }

    ordered_json reply = ordered_json::object();
    reply["status"] = "updated";
    reply["approval"] = to_json(*approval);
    // Present only when tags were removed, so a client can take the field itself as the signal to
    // warn the user.
    if (!dropped.empty()) reply["dropped_tags"] = dropped_tags_json(dropped);
    return json_reply(reply);
}

// ---------------------------------------------------------------- POST /reverse

Result<Response> handle_reverse_transaction(AppState& state, Request& request) {
    auto body = decode_json_body<ReverseBody>(request);
    if (!body) return std::move(body.error());

    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return std::unexpected(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "booking.reverse"); !allowed) {
        return std::unexpected(allowed.error());
    }

    // Taken once and used for both the booking and the reply, so the two cannot differ when the
    // request runs over midnight UTC.
    const Date today = today_utc();
    // Filled in by book_storno_in. Its description is used further down for the audit entry and
    // the reply, so it has to live outside the lambda.
    Transaction reversal;
    // The booking is checked, read and reversed in one write, so an edit or a delete of it
    // at the same moment lands wholly before (and the storno reverses what it left) or is
    // refused after; two reversals of one entry at the same time book one. Dated today: the
    // fiscal period that holds today decides whether the books are open. The storno carries
    // the analysis tags of the lines it reverses.
    std::vector<ApprovalNotice> mail;
    auto booked = storage::with_transaction<journal::GateResult>(
        *state.pool, [&](SQLite::Database& db) -> Result<journal::GateResult> {
            // Starts each run of the lambda with an empty list, so if it were run again, notices
            // from the earlier attempt would not be mailed as well.
            mail.clear();
            // Works on the connection of the open write. Going through the pool here would use
            // another connection, outside this transaction.
            return jm::book_storno_in(db, *company, body->id, today, body->reason, reversal, mail);
        });
    if (!booked) return std::unexpected(booked.error());
    // Sent only after the write has succeeded. Inside the lambda a mail could announce a reversal
    // that is then rolled back, and would hold the write open while it is sent.
    notify_approvers(state, mail);
    const std::int64_t* reversal_id = &booked->number;

    const auto user = request_user_id(state.pool, request.headers);
    // Two entries, one for each booking, so the trail of either leads to the other. When 120 is
    // reversed as 135, booking 120 gets "reverse" with #135 and booking 135 gets "reversed_from"
    // with #120.
    append_audit_entry_for_user(state.pool, *company, user, "reverse", "transaction", std::to_string(body->id),
                                "Storno geboekt als #" + std::to_string(*reversal_id) + ": " + reversal.description);
    append_audit_entry_for_user(state.pool, *company, user, "reversed_from", "transaction",
                                std::to_string(*reversal_id), "Draait boeking #" + std::to_string(body->id) + " terug");

    ordered_json reply = ordered_json::object();
    reply["status"] = "reversed";
    reply["original_id"] = body->id;
    reply["reversal_id"] = *reversal_id;
    reply["date"] = format_date(today);
    // This is the description the storno was booked with, not the reason as the client sent it.
    reply["reason"] = reversal.description;
    return json_reply(reply);
}

// ---------------------------------------------------------------- review marks

bool is_review_status(std::string_view s) { return s == "open" || s == "question" || s == "approved"; }

// The mark to write; reviewer and time only for "question" and "approved".
storage::ReviewMark review_mark(const AppState& state, const Request& request, std::string status,
                                std::optional<std::string> note) {
    storage::ReviewMark mark;
    mark.note = std::move(note);
    // For "open" both fields stay unset, so putting a booking back to open does not name a
    // reviewer.
    if (status != "open") {
        // A request without a session user is recorded as "system".
        mark.reviewed_by = session_user_id(state.pool, request.headers).value_or("system");
        mark.reviewed_at = format_rfc3339(std::chrono::system_clock::now());
    }
    // Moved last, because the test above still reads it.
    mark.status = std::move(status);
    return mark;
}

Result<Response> handle_review_transaction(AppState& state, Request& request) {
    auto body = decode_json_body<jm::ReviewBody>(request);
    if (!body) return std::move(body.error());
    // Refused before the company or the database is touched. The words differ from the bulk route:
    // the status here is "approved", the action there is "approve".
    if (!is_review_status(body->status)) return std::unexpected(CoreError::validation("error.review.invalid_status"));

    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return std::unexpected(company.error());
    if (auto allowed = require_company_permission(state, request, *company, "booking.review"); !allowed) {
        return std::unexpected(allowed.error());
    }

    const auto mark = review_mark(state, request, body->status, body->note);
    auto changed = storage::set_review_mark(*state.pool, *company, body->id, mark);
    if (!changed) return std::unexpected(changed.error());
    // False means no booking with this id was changed in the company, which is answered as not
    // found.
    if (!*changed) return std::unexpected(CoreError::not_found("Transaction", std::to_string(body->id)));

    ordered_json reply = ordered_json::object();
    reply["status"] = "ok";
    reply["review_status"] = body->status;
    return json_reply(reply);
}

Result<Response> handle_bulk_transaction_action(AppState& state, Request& request) {
    auto body = decode_json_body<jm::TransactionBulkBody>(request);
    if (!body) return std::move(body.error());
    // The list and the action are checked before the guard, so a malformed request is refused as a
    // whole and no id of it is handled.
    if (body->ids.empty()) return std::unexpected(CoreError::validation("error.bulk.no_ids"));
    if (body->ids.size() > kMaxBulkIds) {
        return std::unexpected(CoreError::validation("error.bulk.too_many|max=" + std::to_string(kMaxBulkIds)));
    }
    const std::string& action = body->action;
    // Translates the action into the status to store; "approve" becomes "approved". "delete"
    // leaves it unset, and that is what selects the delete branch below, so a new action without a
    // status needs a branch of its own.
    std::optional<std::string> status;
    if (action == "open") status = "open";
    if (action == "question") status = "question";
    if (action == "approve") status = "approved";
    if (!status && action != "delete") return std::unexpected(CoreError::validation("error.bulk.invalid_action"));

    auto company = ensure_company_access(state.pool, request.headers, body->company_id);
    if (!company) return std::unexpected(company.error());

    // Starts as an empty success and is assigned in both branches, so the error test after them
    // covers marking and deleting alike.
    Result<std::vector<storage::BulkOutcome>> outcomes;
    if (status) {
        // The two branches ask for different rights: marking needs "booking.review" in this
        // company, deleting needs "booking.delete" system-wide.
        if (auto allowed = require_company_permission(state, request, *company, "booking.review"); !allowed) {
            return std::unexpected(allowed.error());
        }
        // One mark is built for the whole batch, so all ids get the same reviewer, time and note.
        outcomes = storage::bulk_set_review_mark(*state.pool, *company, body->ids,
                                                 review_mark(state, request, *status, body->note));
    } else {
        if (auto allowed = require_global_permission(state, request, "booking.delete"); !allowed) {
            return std::unexpected(allowed.error());
        }
        outcomes = journal::delete_bookings(state, *company, body->ids);
    }
    if (!outcomes) return std::unexpected(outcomes.error());

    ordered_json succeeded = ordered_json::array();
    ordered_json failed = ordered_json::array();
    // Relies on one outcome per id, in the order of the ids. An empty outcome means success,
    // otherwise it holds the error text. For ids 7, 8, 9 with an error on the second, succeeded is
    // [7, 9] and failed holds 8 with its text.
    for (std::size_t i = 0; i < body->ids.size(); ++i) {
        const auto& outcome = (*outcomes)[i];
        if (!outcome) {
            succeeded.push_back(body->ids[i]);
            continue;
        }
        ordered_json f = ordered_json::object();
        f["id"] = body->ids[i];
        f["error"] = *outcome;
        failed.push_back(std::move(f));
    }
    // Counted before the arrays are moved into the reply; a moved-from JSON value is null and
    // would count as 0.
    const std::size_t succeeded_count = succeeded.size();
    const std::size_t failed_count = failed.size();
    ordered_json reply = ordered_json::object();
    // Says that the batch was processed, not that each id succeeded. A client has to look at the
    // failed list for that.
    reply["status"] = "ok";
    reply["action"] = action;
    reply["succeeded"] = std::move(succeeded);
    reply["failed"] = std::move(failed);
    reply["succeeded_count"] = succeeded_count;
    reply["failed_count"] = failed_count;
    return json_reply(reply);
}

// ---------------------------------------------------------------- DELETE /delete

Result<Response> handle_delete_transaction(AppState& state, Request& request) {
    auto query = decode_query<jm::TransactionIdQuery>(request);
    if (!query) return std::move(query.error());
    // System-wide, as in the bulk delete, and therefore possible before the company is known.
    if (auto allowed = require_global_permission(state, request, "booking.delete"); !allowed) {
        return std::unexpected(allowed.error());
    }
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // A missing id is passed on as 0 and left to delete_booking to answer.
    if (auto deleted = journal::delete_booking(state, *company, query->id.value_or(0));
        !deleted) {
        return std::unexpected(deleted.error());
    }
    return Response::json(200, R"({"status":"deleted"})");
}

// ---------------------------------------------------------------- GET /pdf

Result<Response> handle_transaction_pdf(AppState& state, Request& request) {
    auto query = decode_query<jm::TransactionIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    const std::int64_t number = query->id.value_or(0);

    const auto store = storage_from_state(state);
    auto transaction = store.journals().fetch_transaction(*company, number);
    if (!transaction) return std::unexpected(transaction.error());
    // The fetch can succeed and still hold no transaction, so the inner value is tested before it
    // is dereferenced for the PDF.
    if (!*transaction) return std::unexpected(CoreError::not_found("Transaction", std::to_string(number)));
    auto name = storage::company_name(*state.pool, *company);
    if (!name) return std::unexpected(name.error());

    // Local time, for the reader of the print; the reversal date and the audit times elsewhere do
    // not depend on it.
    const std::string generated_at = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M");
    // A company without a stored name is printed under its id.
    auto pdf = jm::render_transaction_pdf(**transaction, number, name->value_or(*company), generated_at);
    if (!pdf) return std::unexpected(pdf.error());

    Response response;
    response.status = 200;
    response.body = std::move(*pdf);
    response.set_header("Content-Type", "application/pdf");
    // "inline" lets the browser show the PDF instead of saving it. The file name is built from a
    // number, for instance boeking-42.pdf, so it needs no escaping.
    response.set_header("Content-Disposition", "inline; filename=\"boeking-" + std::to_string(number) + ".pdf\"");
    return response;
}

// ---------------------------------------------------------------- number control

Result<Response> handle_number_gaps(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());

    auto span = storage::transaction_number_span(*state.pool, *company);
    if (!span) return std::unexpected(span.error());
    ordered_json reply = ordered_json::object();
    // No lowest or highest number means there is nothing to count. The reply keeps the same fields
    // with nulls and zeros, and returning here keeps the empty values from being dereferenced
    // below.
    if (!span->min || !span->max) {
        reply["min"] = nullptr;
        reply["max"] = nullptr;
        reply["present"] = 0;
        reply["expected"] = 0;
        reply["missing"] = 0;
        reply["gaps"] = ordered_json::array();
        return json_reply(reply);
    }
    // The number of runs asked for is capped, so the list can be shorter than the missing count
    // suggests. That count comes from the span and is not affected by the cap.
    auto rows = storage::transaction_number_gaps(*state.pool, *company, jm::kMaxGapRuns);
    if (!rows) return std::unexpected(rows.error());
    // Both ends count, hence the + 1. With numbers from 10 to 14 and three bookings, 5 are
    // expected and 2 are missing.
    const std::int64_t expected = *span->max - *span->min + 1;
    ordered_json gaps = ordered_json::array();
    jm::collect_gap_ranges(*rows, gaps);
    reply["min"] = *span->min;
    reply["max"] = *span->max;
    reply["present"] = span->count;
    reply["expected"] = expected;
    reply["missing"] = expected - span->count;
    reply["gaps"] = std::move(gaps);
    return json_reply(reply);
}

Result<Response> handle_invoice_ref_check(AppState& state, Request& request) {
    auto query = decode_query<FiscalYearQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The same fiscal year goes into the query and the report, so the year the report names is the
    // one its rows were picked for.
    auto rows = storage::invoice_ref_rows(*state.pool, *company, query->fiscal_year);
    if (!rows) return std::unexpected(rows.error());
    return json_reply(jm::invoice_ref_report(query->fiscal_year, *rows));
}

}  // namespace

// Adds to a router the caller already has, so these paths must not clash with the ones on it. Each
// handler does its own permission check; print asks for company access only.
void add_transaction_maintenance_routes(Router& router) {
    router.get("/pdf", handle_transaction_pdf);
    router.put("/update", handle_update_transaction);
    router.del("/delete", handle_delete_transaction);
    router.post("/reverse", handle_reverse_transaction);
    router.post("/review", handle_review_transaction);
    router.post("/bulk", handle_bulk_transaction_action);
}

// A router of its own with two read-only reports, for the caller to mount where it wants. Both
// handlers stop at the company guard.
Router build_number_control_router() {
    Router router;
    router.get("/gaps", handle_number_gaps);
    router.get("/invoice-refs", handle_invoice_ref_check);
    return router;
}

}  // namespace vorandel::api

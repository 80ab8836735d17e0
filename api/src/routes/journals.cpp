/*
 * Serves the HTTP routes that list, create, change and delete journals and that book entries,
 * singly or in a batch. The handlers here decode their input first, let the company guard settle
 * the company, and work from then on with the company it returned instead of the one the request
 * named. A single booking passes through currency conversion, a read of facts for the later
 * checks, the duplicate detection with the booking gate, and then the checks, in that order. A
 * batch books row by row and reports on each row. Errors travel up as unexpected results, while a
 * held change and a duplicate warning are ordinary 200 replies, told apart by their content.
 */
#include "vorandel/api/routes/journals.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/booking_checks.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/journal/batch_rows.hpp"
#include "vorandel/api/journal/booking_gate.hpp"
#include "vorandel/api/currency/rates.hpp"
#include "vorandel/api/journal/duplicates.hpp"
#include "vorandel/api/journal/entry_import.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/routes/reports.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// Journals are company data: reading them passes the company guard, changing them also
// needs "journal.manage", and a change always lands in the company the guard returned.
constexpr const char* kJournalPermission = "journal.manage";
// The booking handlers ask for this right instead of "journal.manage", so booking entries and
// managing journals are granted separately.
constexpr const char* kBookingPermission = "booking.create";

struct JournalIdQuery {
    std::optional<std::string> id;
    std::optional<std::string> company_id;
};
// Both fields are optional, so a request without an id still decodes; delete_journal then goes on
// with an empty id.
void describe_query(QueryDecoder& d, JournalIdQuery& q) { d.optional("id", q.id).optional("company_id", q.company_id); }

Response status_reply(const char* status) {
    Json body = Json::object();
    body["status"] = status;
    return Response::json(200, json_text(body));
}

// Shared by the handlers that change journals and need only the company id out of the guard's
// result. The two booking handlers call the guard themselves and keep its result alive, because
// they hold a reference into it.
Result<std::string> guarded_writer(AppState& state, const Request& request, const std::optional<std::string>& company,
                                   const char* permission) {
    auto guarded = ensure_company_write_access(state, request.headers, company, permission);
    if (!guarded) return std::unexpected(guarded.error());
    return std::move(guarded->company);
}

// Reading asks for access to the company only, with no further permission.
Result<Response> list_journals(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto journals = storage_from_state(state).journals().list_journals(*company);
    if (!journals) return std::unexpected(journals.error());
    // Starting from an explicit array makes a company without journals answer with [] and not with
    // null.
    Json list = Json::array();
    for (const auto& j : *journals) list.push_back(to_json(j));
    return Response::json(200, json_text(list));
}

Result<Response> create_journal(AppState& state, Request& request) {
    auto body = decode_json_body<Journal>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_writer(state, request, body->company_id, kJournalPermission);
    if (!company) return std::unexpected(company.error());
    // The body's company was already read by the guard, so the record can be moved here. Its
    // company is replaced before the approval request, so that a held change and a direct insert
    // carry the same company.
    Journal journal = std::move(*body);
    journal.company_id = *company;

    // The change is asked about before it is made; journal creations name no requesting user.
    const auto decision = request_entity_change_approval(state, *company, "journal", "", "create",
                                                         json_text(to_json(journal)), std::nullopt);
    if (!decision) return std::unexpected(decision.error());
    // A held change ends here without an insert. The reply is still a 200, so a client has to read
    // "status" to tell "pending_approval" from "created"; only the latter comes with the journal's
    // id.
    if (!decision->proceed) {
        Json held = Json::object();
        held["status"] = "pending_approval";
        held["pending_change_id"] = decision->pending_change_id;
        return Response::json(200, json_text(held));
    }
    if (auto inserted = storage_from_state(state).journals().insert_journal(journal); !inserted) {
        return std::unexpected(inserted.error());
    }
    Json created = Json::object();
    created["status"] = "created";
    created["id"] = journal.id;
    return Response::json(200, json_text(created));
}

Result<Response> update_journal(AppState& state, Request& request) {
    auto body = decode_json_body<Journal>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_writer(state, request, body->company_id, kJournalPermission);
    if (!company) return std::unexpected(company.error());
    // The body is a whole journal record and not a list of changes: what the store receives is the
    // decoded body with its company replaced by the guard's.
    Journal journal = *body;
    journal.company_id = *company;
    if (auto updated = storage_from_state(state).journals().update_journal(journal); !updated) {
        return std::unexpected(updated.error());
    }
    return status_reply("updated");
}

Result<Response> delete_journal(AppState& state, Request& request) {
    auto query = decode_query<JournalIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_writer(state, request, query->company_id, kJournalPermission);
    if (!company) return std::unexpected(company.error());
    const std::string id = query->id.value_or("");
    // The use count and the delete run in one transaction, so no booking slips in between.
    auto deleted = storage_from_state(state).journals().delete_journal_if_unused(*company, id);
    if (!deleted) return std::unexpected(deleted.error());
    return status_reply("deleted");
}

// Books one entry. Replies with the new number, the findings of the checks and the approval
// outcome, or with the possible duplicates when there are any.
Result<Response> book_journal_entry(AppState& state, Request& request) {
    auto query = decode_query<ForceQuery>(request);
    if (!query) return std::move(query.error());
    auto body = decode_json_body<Transaction>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kBookingPermission);
    if (!guarded) return std::unexpected(guarded.error());
    // A reference into guarded, which therefore has to outlive each use of the company below.
    const std::string& company = guarded->company;

    Transaction transaction = std::move(*body);
    transaction.company_id = company;
    // An id sent by the client is dropped; the number is known only once the booking has been
    // made.
    transaction.id = 0;
    // A new booking reverses nothing: reversals are booked by the reversal route only.
    transaction.reverses_id.reset();

    // Conversion comes before the facts are read and before the booking, so both work on the
    // converted transaction. A failure here ends the request with nothing booked.
    if (auto converted = currency::convert_to_base_currency(state, transaction); !converted) {
        return std::unexpected(converted.error());
    }
    // Read before the write: the write does not change them.
    const BookingCheckFacts check_facts = read_booking_check_facts(state, transaction);
    // The duplicate detection, then period, closed books, validation, the write and the
    // approval rules (the booking gate), all in one write.
    auto booked = journal::book_unless_duplicate(state, transaction, query->force);
    if (!booked) return std::unexpected(booked.error());
    // Candidates mean a warning reply instead of "created". The number and approval in the result
    // are read only after this test, so keep it ahead of them.
    if (!booked->candidates.empty()) {
        return Response::json(200, json_text(journal::duplicate_warning_reply(booked->candidates)));
    }
    const std::int64_t number = booked->booked.number;
    const CreateResult& approval = booked->booked.approval;

    // The checks run on the transaction under its assigned number. By now the booking is made, so
    // what they find is added to the reply as warnings and does not undo it.
    transaction.id = number;
    Json warnings = Json::array();
    for (const auto& w : run_booking_checks(state, transaction, check_facts)) warnings.push_back(to_json(w));

    Json reply = Json::object();
    reply["status"] = "created";
    reply["id"] = number;
    reply["warnings"] = std::move(warnings);
    reply["approval"] = to_json(approval);
    return Response::json(200, json_text(reply));
}

// Books the rows one at a time, each in its own call to the gate. A row that fails is noted and
// the loop goes on, so rows booked before it stay booked and later ones are still tried.
Result<Response> book_journal_batch(AppState& state, Request& request) {
    auto body = decode_json_body<journal::BatchBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kBookingPermission);
    if (!guarded) return std::unexpected(guarded.error());
    const std::string& company = guarded->company;

    // The rows' amounts are in the base currency, and kept in its decimals.
    const CurrencyPlaces base =
        currency::currency_places(*state.pool, currency::company_base_currency(*state.pool, company));
    Json items = Json::array();
    std::size_t booked = 0;
    for (std::size_t i = 0; i < body->items.size(); ++i) {
        Json row = Json::object();
        // The zero-based position in the request lets the client match a result to its row, also
        // when the row failed and has no id.
        row["index"] = i;
        auto transaction = journal::batch_row_to_transaction(company, body->items[i], base);
        if (!transaction) {
            row["status"] = "failed";
            row["error"] = transaction.error();
            items.push_back(std::move(row));
            continue;
        }
        auto stored = journal::book(state, *transaction, journal::BookingPath::BatchRow);
        if (!stored) {
            row["status"] = "failed";
            row["error"] = stored.error().to_string();
            items.push_back(std::move(row));
            continue;
        }
        // Counted only after the gate has accepted the row, since the failed total is derived from
        // this count.
        ++booked;
        row["status"] = "ok";
        row["id"] = stored->number;
        row["date"] = format_date(transaction->date);
        items.push_back(std::move(row));
    }
    Json reply = Json::object();
    reply["status"] = "done";
    reply["total"] = body->items.size();
    reply["success"] = booked;
    // With 5 rows of which 2 fail, either in conversion or in the gate, booked is 3 and the reply
    // says total 5, success 3, failed 2. An empty batch gives zeros and an empty items array.
    reply["failed"] = body->items.size() - booked;
    reply["items"] = std::move(items);
    return Response::json(200, json_text(reply));
}

}  // namespace

// The last two handlers, import_journal_entries and parse_saldibalans, are declared in included
// headers; the others are the functions above.
Router build_journals_router() {
    Router router;
    router.get("/", list_journals);
    router.post("/", create_journal);
    router.put("/update", update_journal);
    router.del("/delete", delete_journal);
    router.post("/book", book_journal_entry);
    router.post("/book-batch", book_journal_batch);
    router.post("/import-entries", journal::import_journal_entries);
    router.post("/parse-saldibalans", parse_saldibalans);
    return router;
}

}  // namespace vorandel::api

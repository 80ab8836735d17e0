/*
 * Answers the HTTP requests around a company's year end: closing and reopening a year, listing
 * years with their state, reading the checklist and changing one step. A handler first decodes
 * path, query or body, then checks the caller's rights, and only then calls the yearend functions
 * on the pool and turns their result into ordered JSON. Decoding hands back ready-made responses
 * on refusal, which become the handler's value; failed guards and yearend calls travel as the
 * error side of Result, apart from one conflict on close. The router at the end ties the handlers
 * to their paths.
 */
#include "vorandel/api/routes/yearend.hpp"

#include <charconv>
#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/yearend/checklist.hpp"
#include "vorandel/api/yearend/yearend.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kManageKey = "ledger.manage";

// The query of the close and the reopen.
struct YearEndCloseQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> result_account_id;
    std::optional<std::string> capital_account_id;
    // Read by the close alone, where an absent value counts as false and the opening balance is
    // not skipped.
    std::optional<bool> skip_opening_balance;
    // Read by the reopen alone, where an absent value counts as false. The two handlers share this
    // struct, so a parameter meant for the other one is decoded but has no effect.
    std::optional<bool> confirm_filed;
};
void describe_query(QueryDecoder& d, YearEndCloseQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("result_account_id", q.result_account_id)
        .optional("capital_account_id", q.capital_account_id)
        .optional("skip_opening_balance", q.skip_opening_balance)
        .optional("confirm_filed", q.confirm_filed);
}

struct CompanyQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, CompanyQuery& q) { d.optional("company_id", q.company_id); }

// The fields stay optional down to the update call, so a value that was not sent stays distinct
// from an explicit false or an empty note.
struct ChecklistStepBody {
    std::optional<std::string> company_id;
    std::optional<bool> completed;
    std::optional<bool> marked_na;
    std::optional<std::string> notes;
};
json::Status decode_record(json::Reader& r, ChecklistStepBody& out) {
    return json::RecordDecoder(r, "ChecklistStepBody")
        .optional("company_id", out.company_id)
        .optional("completed", out.completed)
        .optional("marked_na", out.marked_na)
        .optional("notes", out.notes)
        .run();
}

// Ordered JSON keeps keys in the order of assignment, so the order of the lines in the handlers is
// the order of the keys in the reply.
Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// The path's year; a segment that is no 32-bit integer is refused like a bad path.
std::expected<std::int32_t, Response> path_year(const Request& request) {
    const auto it = request.path_params.find("year");
    // A missing segment becomes an empty text and is refused below together with the unreadable
    // ones.
    const std::string text = it == request.path_params.end() ? std::string() : it->second;
    std::int32_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here: "+2024"
    // reads as 2024. A lone "+" leaves an empty range, which from_chars reports as an error.
    if (!text.empty() && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // The check on ptr demands that the whole segment was used: "2024x" parses to 2024 but stops
    // at the x and is refused. "2147483648" is one above the 32-bit maximum and fails through ec.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `" + text + "` to a `i32`"));
    }
    return value;
}

// Writes an absent value as JSON null, so the key is still present in the reply.
OrderedJson nullable(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

Result<Response> close_year_end(AppState& state, Request& request) {
    auto year = path_year(request);
    // The error here is already a finished Response, so it is returned as the value of the Result
    // and not wrapped in std::unexpected, which is kept for core errors.
    if (!year) return std::move(year.error());
    auto query = decode_query<YearEndCloseQuery>(request);
    if (!query) return std::move(query.error());
    // The guard resolves the optional company id, so the calls below use guarded->company and not
    // the raw query value.
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());

    yearend::CloseOptions options;
    options.result_account_id = query->result_account_id;
    options.capital_account_id = query->capital_account_id;
    options.skip_opening_balance = query->skip_opening_balance.value_or(false);
    auto closed = yearend::close_year(*state.pool, guarded->company, *year, options);
    if (!closed) {
        const auto* invalid = std::get_if<error_case::Validation>(&closed.error().value());
        // Matched by prefix, so text following the key in the message does not hide the case.
        // Other validation errors fall through to the ordinary error path.
        if (invalid && invalid->message.starts_with("error.yearend.result_changed")) {
            // The stored closing booking no longer matches the books: a conflict to resolve by reopening.
            Response conflict = core_error_into_response(closed.error());
            conflict.status = 409;
            return conflict;
        }
        return std::unexpected(closed.error());
    }
    OrderedJson body = OrderedJson::object();
    body["status"] = closed->already_closed ? "already_closed" : "closed";
    body["year"] = closed->year;
    body["reused_memo"] = closed->reused_memo;
    body["reused_opening"] = closed->reused_opening;
    // Sent as text, so the decimal digits reach the client without a detour through floating
    // point.
    body["net_result"] = closed->net_result.to_string();
    body["result_booking_id"] = closed->result_booking_id;
    // Widened before adding: the year may be as large as 2147483647, and adding 1 in 32 bits would
    // overflow. In 64 bits the reply holds 2147483648.
    body["next_year"] = static_cast<std::int64_t>(closed->year) + 1;
    body["opening_balance_generated"] = closed->opening_balance_generated;
    return json_reply(body);
}

Result<Response> reopen_year_end(AppState& state, Request& request) {
    auto year = path_year(request);
    if (!year) return std::move(year.error());
    auto query = decode_query<YearEndCloseQuery>(request);
    if (!query) return std::move(query.error());
    // Reopening removes booked entries: the system-wide right to delete bookings, held
    // by a signed-in user, and access to the company itself.
    if (auto allowed = require_global_permission(state, request, "booking.delete"); !allowed) {
        return std::unexpected(allowed.error());
    }
    // Runs after the global permission check, so a caller lacking that permission is refused
    // before company access is looked at. Both must hold.
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());

    auto reopened = yearend::reopen_year(*state.pool, *company, *year, query->confirm_filed.value_or(false));
    if (!reopened) return std::unexpected(reopened.error());
    OrderedJson body = OrderedJson::object();
    // The three outcomes are ordinary replies with status 200; a client has to read "status" to
    // tell them apart. After "confirm_required" it repeats the request with confirm_filed=true,
    // having been shown the filed periods.
    switch (reopened->kind) {
        case yearend::ReopenOutcome::Kind::AlreadyOpen:
            body["status"] = "already_open";
            body["year"] = *year;
            break;
        case yearend::ReopenOutcome::Kind::ConfirmRequired:
            body["status"] = "confirm_required";
            body["reason"] = "vat_filed";
            body["year"] = *year;
            body["filed_periods"] = reopened->filed_periods;
            break;
        case yearend::ReopenOutcome::Kind::Reopened:
            body["status"] = "reopened";
            body["year"] = *year;
            body["periods_reopened"] = reopened->periods_reopened;
            body["bookings_removed"] = reopened->bookings_removed;
            break;
    }
    return json_reply(body);
}

Result<Response> get_year_end_status(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto years = yearend::year_end_status(*state.pool, *company);
    if (!years) return std::unexpected(years.error());
    OrderedJson list = OrderedJson::array();
    for (const auto& y : *years) {
        OrderedJson item = OrderedJson::object();
        item["year"] = y.year;
        item["open_periods"] = y.open_periods;
        item["closed_periods"] = y.closed_periods;
        item["is_closed"] = y.is_closed;
        item["net_result"] = y.net_result.to_string();
        list.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["years"] = std::move(list);
    return json_reply(body);
}

// Judges one step from the loaded figures. The return value is true or false where the figures
// decide, and null where they give no verdict; `detail` is overwritten in either case with the
// numbers behind the answer.
OrderedJson auto_indication(std::string_view key, const yearend::ChecklistFigures& f, OrderedJson& detail) {
    detail = OrderedJson::object();
    if (key == "bank_imported") {
        detail["pending"] = f.unbooked_bank_lines;
        return f.unbooked_bank_lines == 0;
    }
    if (key == "invoices_booked") {
        detail["pending"] = f.pending_mailbox;
        return f.pending_mailbox == 0;
    }
    if (key == "private_drawings") {
        // A balance alone does not tell whether the step is done, so it is shown without a
        // verdict.
        detail["account_balance"] = f.drawings_balance;
        return nullptr;
    }
    if (key == "depreciation") {
        // Without depreciable assets the comparison below would be 0 == 0 and report the step as
        // done; null together with no_assets says that there was nothing to judge.
        if (f.depreciable_assets == 0) {
            detail["no_assets"] = true;
            return nullptr;
        }
        detail["assets_total"] = f.depreciable_assets;
        detail["assets_missing_depreciation"] = f.assets_missing_depreciation;
        return f.assets_missing_depreciation == 0;
    }
    if (key == "vat_returns_filed") {
        detail["quarters_filed"] = f.quarters_filed;
        detail["months_filed"] = f.months_filed;
        // Either rhythm can complete the year by itself, and the two are not added up: 4 quarters
        // or 12 months give true, while 3 quarters plus 11 months give false.
        return f.quarters_filed >= 4 || f.months_filed >= 12;
    }
    if (key == "periods_closed") {
        detail["closed"] = f.closed_periods;
        detail["total"] = f.total_periods;
        // The first condition keeps a year without periods from counting as closed, since 0 >= 0
        // would hold.
        return f.total_periods > 0 && f.closed_periods >= f.total_periods;
    }
    // A key without a rule above gets null for both the verdict and the detail, replacing the
    // empty object set at the start.
    detail = nullptr;
    return nullptr;
}

Result<Response> get_year_end_checklist(AppState& state, Request& request) {
    auto year = path_year(request);
    if (!year) return std::move(year.error());
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto checklist = yearend::load_checklist(*state.pool, *company, *year);
    if (!checklist) return std::unexpected(checklist.error());

    OrderedJson steps = OrderedJson::array();
    for (const auto& [key, s] : checklist->steps) {
        OrderedJson step = OrderedJson::object();
        step["key"] = key;
        step["completed_at"] = nullable(s.completed_at);
        step["completed_by"] = nullable(s.completed_by);
        step["completed_by_name"] = nullable(s.completed_by_name);
        step["marked_na"] = s.marked_na;
        step["notes"] = nullable(s.notes);
        OrderedJson detail;
        // This call fills `detail`, so it has to come before the next line moves it into the step.
        step["auto_status"] = auto_indication(key, checklist->figures, detail);
        step["auto_detail"] = std::move(detail);
        steps.push_back(std::move(step));
    }
    OrderedJson body = OrderedJson::object();
    body["year"] = *year;
    body["steps"] = std::move(steps);
    return json_reply(body);
}

Result<Response> update_year_end_checklist_step(AppState& state, Request& request) {
    auto year = path_year(request);
    if (!year) return std::move(year.error());
    auto body = decode_json_body<ChecklistStepBody>(request);
    if (!body) return std::move(body.error());
    const std::string step_key = request.path_params["step_key"];
    // The key is checked before the rights and before the update, so an unknown step ends in a
    // validation error without touching the database.
    if (!yearend::is_checklist_step(step_key)) return fail(CoreError::validation("error.invalid_step_key"));
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    const auto user = current_session_user_id(state.pool, request.headers);

    // Built in the member order of StepChange; the three optionals are handed on as received,
    // without defaults.
    yearend::StepChange change{body->completed, body->marked_na, body->notes};
    auto updated = yearend::update_checklist_step(*state.pool, guarded->company, *year, step_key, change, user);
    if (!updated) return std::unexpected(updated.error());
    OrderedJson reply = OrderedJson::object();
    reply["step_key"] = step_key;
    reply["completed_at"] = nullable(updated->completed_at);
    reply["completed_by"] = nullable(updated->completed_by);
    reply["completed_by_name"] = nullable(updated->completed_by_name);
    reply["marked_na"] = updated->marked_na;
    reply["notes"] = nullable(updated->notes);
    return json_reply(reply);
}

}  // namespace

Router build_yearend_router() {
    Router router;
    router.post("/{year}/close", close_year_end);
    router.post("/{year}/reopen", reopen_year_end);
    // A path of one segment, while the routes with a year have at least two, so "status" is not
    // taken for a year.
    router.get("/status", get_year_end_status);
    router.get("/{year}/checklist", get_year_end_checklist);
    router.put("/{year}/checklist/{step_key}", update_year_end_checklist_step);
    return router;
}

}  // namespace vorandel::api

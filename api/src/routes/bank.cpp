// Bank routes: decode the request, guard the company, check the right, call the bank
// module, encode the answer.
//
// Access: every company route passes the company guard. Uploading, dismissing and the
// writing match-rule routes need "bank.import" in the company; booking needs
// "booking.create"; CSV profiles are installation-wide and are changed only with the
// system-wide "admin.settings".

#include "vorandel/api/routes/bank.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/bank/bank.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/temp_file.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {

namespace bank {

// The order of these calls is part of the format: a body sent as an array is read by position, so
// moving or inserting a field here would shift the values of existing array clients. Optional
// fields hold a position too.
json::Status decode_record(json::Reader& r, SaveProfileBody& out) {
    json::RecordDecoder d(r, "SaveProfileBody");
    d.required("id", out.id)
        .required("name", out.name)
        .optional("description", out.description)
        .required("delimiter", out.delimiter)
        .required("has_header", out.has_header)
        .required("date_column", out.date_column)
        .required("date_format", out.date_format)
        .required("amount_column", out.amount_column)
        .required("description_column", out.description_column)
        .optional("counterparty_name_column", out.counterparty_name_column)
        .optional("counterparty_iban_column", out.counterparty_iban_column)
        .optional("reference_column", out.reference_column)
        .required("amount_is_signed", out.amount_is_signed)
        .optional("credit_debit_column", out.credit_debit_column);
    // The array form keeps its fourteen positions; the layout settings are named keys.
    if (r.peek() != json::Reader::Kind::Array) {
        // These run only for the keyed form, and peek looks at the kind before run consumes
        // anything. A keyed body without them gets 0 skipped lines, a double quote as the quote
        // mark and no thousands mark. With an array body the three fields keep the values
        // SaveProfileBody starts with.
        d.with_default("skip_lines", out.skip_lines, std::int32_t{0})
            .with_default("quote", out.quote, std::string("\""))
            .with_default("thousands_mark", out.thousands_mark, std::string());
    }
    return d.run();
}

// A body with just name and target_account_id is enough: it becomes an enabled rule with priority
// 100, direction "any", confidence "0.95" and match mode "like". Only the shape is settled here;
// rule_write passes the record to validate_bank_rule_payload afterwards.
json::Status decode_record(json::Reader& r, RulePayload& out) {
    return json::RecordDecoder(r, "RulePayload")
        .optional("company_id", out.company_id)
        .required("name", out.name)
        .with_default("enabled", out.enabled, true)
        .with_default("priority", out.priority, std::int64_t{100})
        .optional("counterparty_iban_pattern", out.counterparty_iban_pattern)
        .optional("counterparty_name_pattern", out.counterparty_name_pattern)
        .optional("description_pattern", out.description_pattern)
        .optional("amount_min", out.amount_min)
        .optional("amount_max", out.amount_max)
        .with_default("direction", out.direction, std::string("any"))
        .required("target_account_id", out.target_account_id)
        .optional("target_relation_id", out.target_relation_id)
        .optional("target_vat_code", out.target_vat_code)
        .with_default("confidence_override", out.confidence_override, std::string("0.95"))
        .with_default("match_mode", out.match_mode, std::string("like"))
        .optional("note", out.note)
        .run();
}

// Reads one element of a BookEntry's splits. Both keys are required, so a split that lacks its
// invoice or its amount is refused while the body is decoded, before anything is booked.
json::Status decode_record(json::Reader& r, BookSplit& out) {
    return json::RecordDecoder(r, "BookEntrySplit").required("invoice_ref", out.invoice_ref).required("amount", out.amount).run();
}

// An entry may carry invoice_ref, splits, both or neither; the decoder accepts each combination
// and leaves the choice to book_staged_lines. staging_id is optional as well, so an entry need not
// name a staged line.
json::Status decode_record(json::Reader& r, BookEntry& out) {
    return json::RecordDecoder(r, "BookEntry")
        .required("date", out.date)
        .required("amount", out.amount)
        .required("credit_debit", out.credit_debit)
        .required("description", out.description)
        .required("counter_account_id", out.counter_account_id)
        .optional("relation_id", out.relation_id)
        .optional("invoice_ref", out.invoice_ref)
        .optional("splits", out.splits)
        .optional("staging_id", out.staging_id)
        .run();
}

// The entries key must be present, but an empty list passes the decoder. company_id may be left
// out because book_staged books in the company the guard returns, not in the one written here.
json::Status decode_record(json::Reader& r, BookRequest& out) {
    return json::RecordDecoder(r, "BookRequest")
        .optional("company_id", out.company_id)
        .required("journal_id", out.journal_id)
        .required("bank_account_id", out.bank_account_id)
        .optional("fiscal_year", out.fiscal_year)
        .required("entries", out.entries)
        .run();
}

// The list and the summary of open items share this query, so a filter added here reaches both.
// The function stands in the namespace of OpenItemsQuery, where argument-dependent lookup finds
// it.
void describe_query(QueryDecoder& d, OpenItemsQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("relation_id", q.relation_id)
        .optional("kind", q.kind)
        .optional("amount", q.amount)
        .optional("min_open", q.min_open);
}

}  // namespace bank

namespace {

using Json = nlohmann::ordered_json;
// The right for uploading, dismissing staged lines and writing match rules. The handlers that only
// read staging lines, open items or rules pass no key to guarded_company.
constexpr std::string_view kImportKey = "bank.import";

// The query of the staging reads and the match-rule routes. An absent company_id stays empty
// instead of failing, so that the guard decides which company applies.
struct CompanyQuery {
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, CompanyQuery& q) { d.optional("company_id", q.company_id); }

// The upload itself fills the request body, so the company, the format and the account travel in
// the query string.
struct ParseQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> format;
    std::optional<std::string> account_iban;
};
void describe_query(QueryDecoder& d, ParseQuery& q) {
    d.optional("company_id", q.company_id).optional("format", q.format).optional("account_iban", q.account_iban);
}

// Has no company_id because a CSV profile belongs to the whole installation. A missing id is not
// refused by the decoder, since the field is optional.
struct IdQuery {
    std::optional<std::string> id;
};
void describe_query(QueryDecoder& d, IdQuery& q) { d.optional("id", q.id); }


// The ids are those of staging lines. They are passed on together with the guarded company, so the
// ids alone do not say whose lines are meant.
struct DismissBody {
    std::optional<std::string> company_id;
    std::vector<std::int64_t> ids;
};
json::Status decode_record(json::Reader& r, DismissBody& out) {
    return json::RecordDecoder(r, "DismissBody").optional("company_id", out.company_id).required("ids", out.ids).run();
}

// Json is the ordered variant of the library's type, so keys leave in the order in which a handler
// assigns them. Handlers whose module call already returns JSON text use Response::json directly
// and skip this step.
Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

// With an id the answer is {"id":"r1","status":"updated"}, with id first; without one it is
// {"status":"deleted"}. As the JSON type keeps insertion order, swapping the two assignments would
// change the text clients receive.
Response status_reply(std::string_view status, std::optional<std::string> id = std::nullopt) {
    Json body = Json::object();
    if (id) {
        body["id"] = *id;
        body["status"] = std::string(status);
    } else {
        body["status"] = std::string(status);
    }
    return json_reply(body);
}

// The guarded company, with `key` required when given.
Result<std::string> guarded_company(AppState& state, const Request& request, const std::optional<std::string>& company,
                                    std::optional<std::string_view> key = std::nullopt) {
    // The guard has to run first, because the right is checked in the company it returns and not
    // in the one requested, which may be absent. Callers must go on with the returned id for the
    // same reason.
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    if (key) {
        if (auto allowed = require_company_permission(state, request, *guarded, *key); !allowed) {
            return fail(allowed.error());
        }
    }
    return guarded;
}

// The upload is read and parsed only after the query, the company, the import right and the
// company's existence have been checked, so a refused request never reaches the staging step.
Result<Response> parse_bank_statement(AppState& state, Request& request) {
    auto query = decode_query<ParseQuery>(request);
    // A failed decode already carries a finished Response, which is returned as the value of the
    // Result. Failures from the guard and the bank module are errors instead and go through fail.
    // The other handlers here keep the same split.
    if (!query) return std::move(query.error());
    auto company = guarded_company(state, request, query->company_id, kImportKey);
    if (!company) return fail(company.error());
    // Passing the guard is not taken as proof that the company exists. An unknown id ends here as
    // a validation error, before any line is staged for it; a failing lookup is reported as its
    // own error.
    auto exists = bank::company_exists(*state.pool, *company);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(CoreError::validation("error.invalid_company_id"));
    auto upload = bank::read_upload(request.header("content-type").value_or(""), request.body_view());
    if (!upload) return fail(upload.error());
    // The members are filled by position, so this order must match ParseRequest. The upload is
    // moved in and must not be used after this line.
    bank::ParseRequest parse{*company, query->format, query->account_iban.value_or(""), std::move(*upload)};
    auto answer = bank::parse_and_stage(*state.pool, parse);
    if (!answer) return fail(answer.error());
    // The listener sends the file in parts and removes it.
    Response response = Response::empty(200);
    // parse_and_stage gives its answer as a file, not as text. The move hands that file to the
    // response, which has to hold it until it is sent. The content type is set by hand because the
    // response was created empty.
    response.body_file = std::move(*answer);
    response.set_header("content-type", "application/json");
    return response;
}

Result<Response> book_staged(AppState& state, Request& request) {
    auto body = decode_json_body<bank::BookRequest>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_company(state, request, body->company_id, "booking.create");
    if (!company) return fail(company.error());
    // Company and right are settled by now, so a request for which no session user is found is not
    // refused here; it goes on with the fallback id.
    const auto user = current_session_user_id(state.pool, request.headers).value_or("");
    // All entries go to the bank module in one call, and the count in the answer is the one it
    // returns, not the length of the list that was sent.
    auto count = bank::book_staged_lines(state, *company, user, *body);
    if (!count) return fail(count.error());
    Json out = Json::object();
    out["status"] = "booked";
    out["count"] = *count;
    return json_reply(out);
}

// The request is left unread because profiles belong to no company, so there is nothing to select
// by. The module's text is already JSON and goes out as it is.
Result<Response> list_profiles(AppState& state, Request& /*request*/) {
    auto text = bank::list_bank_profiles(*state.pool);
    if (!text) return fail(text.error());
    return Response::json(200, std::move(*text));
}

// The body is decoded before the right is checked, so a malformed body gets the decoding answer
// even from a caller without "admin.settings". Nothing is stored until both steps have passed.
Result<Response> save_profile(AppState& state, Request& request) {
    auto body = decode_json_body<bank::SaveProfileBody>(request);
    if (!body) return std::move(body.error());
    if (auto admin = require_global_permission(state, request, "admin.settings"); !admin) return fail(admin.error());
    if (auto saved = bank::save_bank_profile(*state.pool, *body); !saved) return fail(saved.error());
    // Built by hand because status comes before id here, while status_reply puts the id first.
    Json out = Json::object();
    out["status"] = "saved";
    out["id"] = body->id;
    return json_reply(out);
}

Result<Response> delete_profile(AppState& state, Request& request) {
    auto query = decode_query<IdQuery>(request);
    if (!query) return std::move(query.error());
    // The system-wide right is checked instead of a company right, because removing a profile
    // affects every company that imports with it.
    if (auto admin = require_global_permission(state, request, "admin.settings"); !admin) return fail(admin.error());
    if (auto gone = bank::delete_bank_profile(*state.pool, query->id.value_or("")); !gone) return fail(gone.error());
    return status_reply("deleted");
}

Result<Response> open_items(AppState& state, Request& request) {
    auto query = decode_query<bank::OpenItemsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_company(state, request, query->company_id);
    if (!company) return fail(company.error());
    // The bank module takes its company from the query record, so the guarded id must replace the
    // requested one. Without this line the lookup would run on a value the guard did not return,
    // or on none.
    query->company_id = *company;
    auto text = bank::list_open_items(*state.pool, *query);
    if (!text) return fail(text.error());
    return Response::json(200, std::move(*text));
}

Result<Response> open_items_summary(AppState& state, Request& request) {
    auto query = decode_query<bank::OpenItemsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_company(state, request, query->company_id);
    if (!company) return fail(company.error());
    // Needed for the same reason as in open_items: the summary reads its company from the query,
    // and both calls must see the guarded one.
    query->company_id = *company;
    auto text = bank::summarize_open_items(*state.pool, *query);
    if (!text) return fail(text.error());
    return Response::json(200, std::move(*text));
}

// Reading staged lines needs access to the company but not the import right, so a user who may not
// upload can still see what waits.
Result<Response> staging_list(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_company(state, request, query->company_id);
    if (!company) return fail(company.error());
    auto text = bank::list_staging_lines(*state.pool, *company);
    if (!text) return fail(text.error());
    return Response::json(200, std::move(*text));
}

Result<Response> staging_count(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_company(state, request, query->company_id);
    if (!company) return fail(company.error());
    // Counted by its own call, so a client that needs just the number does not have to load the
    // lines.
    auto count = bank::count_staging_lines(*state.pool, *company);
    if (!count) return fail(count.error());
    Json out = Json::object();
    out["count"] = *count;
    return json_reply(out);
}

Result<Response> staging_dismiss(AppState& state, Request& request) {
    auto body = decode_json_body<DismissBody>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_company(state, request, body->company_id, kImportKey);
    if (!company) return fail(company.error());
    // The guarded company goes along with the ids from the body. The answer reports the module's
    // count, so a client can compare it with the number of ids it sent.
    auto count = bank::dismiss_staging_lines(*state.pool, *company, body->ids);
    if (!count) return fail(count.error());
    Json out = Json::object();
    out["status"] = "dismissed";
    out["count"] = *count;
    return json_reply(out);
}

// ---- match rules

std::string path_id(const Request& request) {
    // Looked up with find so that a route without an {id} segment yields an empty string instead
    // of an exception.
    const auto it = request.path_params.find("id");
    return it == request.path_params.end() ? std::string() : it->second;
}

Result<Response> rules_list(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_company(state, request, query->company_id);
    if (!company) return fail(company.error());
    auto text = bank::list_bank_rules(*state.pool, *company);
    if (!text) return fail(text.error());
    return Response::json(200, std::move(*text));
}

// The company of a rule write: the body's, else the query's, else the default.
Result<std::pair<std::string, bank::RulePayload>> rule_write(AppState& state, Request& request, Response& refusal,
                                                             bool& refused) {
    // There are three outcomes. A decoding failure sets refused, fills refusal and returns an
    // empty placeholder pair; a guard or validation failure is an error; otherwise the pair is
    // real. Callers must test refused first, since the placeholder counts as a success and would
    // be stored as an empty rule.
    auto query = decode_query<CompanyQuery>(request);
    if (!query) {
        refusal = std::move(query.error());
        refused = true;
        return std::pair<std::string, bank::RulePayload>{};
    }
    auto body = decode_json_body<bank::RulePayload>(request);
    if (!body) {
        refusal = std::move(body.error());
        refused = true;
        return std::pair<std::string, bank::RulePayload>{};
    }
    // With c1 in the body and c2 in the query, c1 is guarded and used. The query counts only when
    // the body has no company, and when both lack one the guard receives nothing.
    auto company = guarded_company(state, request, body->company_id ? body->company_id : query->company_id, kImportKey);
    if (!company) return fail(company.error());
    // Validated after the guard, so a caller without the import right learns nothing about the
    // payload beyond decoding errors.
    if (auto valid = bank::validate_bank_rule_payload(*body); !valid) return fail(valid.error());
    // The first element is the company to write to. The payload's own company_id stays as it was
    // sent and may be absent, so callers must not use it.
    return std::pair{*company, std::move(*body)};
}

Result<Response> rules_create(AppState& state, Request& request) {
    // The 400 is only a starting value; rule_write replaces it whenever it sets refused.
    Response refusal = Response::empty(400);
    bool refused = false;
    auto write = rule_write(state, request, refusal, refused);
    if (refused) return refusal;
    if (!write) return fail(write.error());
    auto id = bank::create_bank_rule(*state.pool, write->first, write->second);
    if (!id) return fail(id.error());
    return status_reply("created", *id);
}

Result<Response> rules_update(AppState& state, Request& request) {
    Response refusal = Response::empty(400);
    bool refused = false;
    auto write = rule_write(state, request, refusal, refused);
    // Tested before write for the reason given in rule_write: a refused request still holds a
    // value there.
    if (refused) return refusal;
    if (!write) return fail(write.error());
    const auto id = path_id(request);
    // The rule is addressed by company and path id together. An id inside the body plays no part,
    // because the payload decoder knows no such key.
    if (auto done = bank::update_bank_rule(*state.pool, write->first, id, write->second); !done) return fail(done.error());
    return status_reply("updated", id);
}

// The company comes from the query alone, as no body is read; rule_write, with its body and
// validation, is not involved.
Result<Response> rules_delete(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_company(state, request, query->company_id, kImportKey);
    if (!company) return fail(company.error());
    const auto id = path_id(request);
    if (auto done = bank::delete_bank_rule(*state.pool, *company, id); !done) return fail(done.error());
    return status_reply("deleted", id);
}

Result<Response> rules_toggle(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_company(state, request, query->company_id, kImportKey);
    if (!company) return fail(company.error());
    const auto id = path_id(request);
    if (auto done = bank::toggle_bank_rule(*state.pool, *company, id); !done) return fail(done.error());
    // The answer confirms the switch but not the resulting state; a client that needs it has to
    // read the list again.
    return status_reply("toggled", id);
}

}  // namespace

// Each call returns the router, which allows the chain. The paths are relative, and the match
// rules have a router of their own so that they can be mounted separately.
Router build_bank_router() {
    Router r;
    r.post("/parse", parse_bank_statement)
        .post("/book", book_staged)
        .get("/profiles", list_profiles)
        .post("/profiles", save_profile)
        .del("/profiles/delete", delete_profile)
        .get("/open-items", open_items)
        .get("/open-items/summary", open_items_summary)
        .get("/staging", staging_list)
        .get("/staging/count", staging_count)
        .post("/staging/dismiss", staging_dismiss);
    return r;
}

// The segment must stay named {id}: path_id looks it up under that name, and after a renaming
// every update, delete and toggle would run with an empty id.
Router build_bank_rules_router() {
    Router r;
    r.get("/", rules_list)
        .post("/", rules_create)
        .put("/{id}", rules_update)
        .del("/{id}", rules_delete)
        .post("/{id}/toggle", rules_toggle);
    return r;
}

}  // namespace vorandel::api

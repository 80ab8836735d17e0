// Routes under /api/v1/vat: VAT codes and their dated rates, the box mapping and the
// worksheet of the turnover-tax return, its filing status and the intra-community
// listing. Reads pass the company guard for the query's company; writes pass the guard
// and the permission gate ("ledger.manage") and always land in the guard's company.

#include "vorandel/api/routes/vat.hpp"

#include <nlohmann/json.hpp>

#include <charconv>

#include "vorandel/api/body_records.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/api/vat/box_mapping.hpp"
#include "vorandel/api/vat/icp.hpp"
#include "vorandel/api/vat/rate_periods.hpp"
#include "vorandel/api/vat/return_status.hpp"
#include "vorandel/api/vat/worksheet.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {

namespace {

using Json = nlohmann::ordered_json;

// The handlers below that store or remove something all hand this key to guarded_writer, so a
// change here moves them together.
constexpr std::string_view kManageKey = "ledger.manage";

// ---- request records of this module ----

struct RatesQuery {
    std::optional<std::string> company_id;
    // When absent, the empty optional goes on to vat::list_vat_rate_periods, so the listing is not
    // tied to one code by this handler.
    std::optional<std::string> vat_code_id;
};
void describe_query(QueryDecoder& d, RatesQuery& q) {
    d.optional("company_id", q.company_id).optional("vat_code_id", q.vat_code_id);
}

struct RateDeleteQuery {
    // Stays optional all the way to vat::delete_vat_rate_period; a missing id is not a decoding
    // error here.
    std::optional<std::int64_t> id;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, RateDeleteQuery& q) { d.optional("id", q.id).optional("company_id", q.company_id); }

struct EffectiveRateQuery {
    std::optional<std::string> company_id;
    std::string vat_code_id;
    // Kept as the text that was sent; this module neither parses nor reformats it, and the reply
    // repeats it unchanged.
    std::string date;
};
void describe_query(QueryDecoder& d, EffectiveRateQuery& q) {
    d.optional("company_id", q.company_id).required("vat_code_id", q.vat_code_id).required("date", q.date);
}

struct IcpQuery {
    std::optional<std::string> company_id;
    std::int32_t year{};
    std::uint8_t quarter{};
};
void describe_query(QueryDecoder& d, IcpQuery& q) {
    d.optional("company_id", q.company_id).required("year", q.year).required("quarter", q.quarter);
}

// Names one filing by fiscal year, kind of period and number, the same three values MarkFiledBody
// requires when the filing is recorded.
struct ReturnStatusQuery {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year{};
    std::string period_type;
    std::int64_t period_number{};
};
void describe_query(QueryDecoder& d, ReturnStatusQuery& q) {
    d.optional("company_id", q.company_id)
        .required("fiscal_year", q.fiscal_year)
        .required("period_type", q.period_type)
        .required("period_number", q.period_number);
}

// The filing of a return; `rubrieken` is kept as compact JSON text with its object
// keys in the order they were sent.
struct MarkFiledBody {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year{};
    std::string period_type;
    std::int64_t period_number{};
    std::optional<std::string> reference;
    std::optional<std::string> rubrieken;
};
json::Status decode_record(json::Reader& r, MarkFiledBody& out) {
    // Reads the field by hand because its shape is free: whatever JSON value was sent is taken
    // whole and stored as text. It holds a reference to out, which outlives the decoder run below.
    const auto snapshot = [&out](json::Reader& reader) -> json::Status {
        if (reader.peek() == json::Reader::Kind::Null) {
            // An explicit null means the same as a field that was left out. The literal must still
            // be consumed, or the reader would stand before it when the next field is due.
            out.rubrieken.reset();
            return reader.read_literal();
        }
        auto raw = reader.skip_value();
        if (!raw) return std::unexpected(raw.error());
        try {
            // Parsing and dumping again drops the white space between tokens, while the ordered
            // type keeps the key order: { "b": 1, "a": 2 } becomes {"b":1,"a":2}. With a plain
            // nlohmann::json the keys would come out sorted. Numbers are written anew as well, so
            // 1.50 is kept as 1.5.
            out.rubrieken = Json::parse(*raw).dump();
        } catch (const std::exception&) {
            // Both parse and dump throw on invalid UTF-8. Turning the exception into a data error
            // keeps it inside the decoder's own error path, so the client gets an ordinary
            // decoding failure.
            return std::unexpected(reader.data_error("invalid UTF-8 in field `rubrieken`"));
        }
        return {};
    };
    // The year, kind and number of the period must be present, as they identify the filing.
    // Company, reference and snapshot may be missing and then stay unset.
    return json::RecordDecoder(r, "MarkFiledBody")
        .optional("company_id", out.company_id)
        .required("fiscal_year", out.fiscal_year)
        .required("period_type", out.period_type)
        .required("period_number", out.period_number)
        .optional("reference", out.reference)
        .custom("rubrieken", json::RecordDecoder::Rule::Optional, snapshot)
        .run();
}

// ---- replies ----

Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

// Answers a write that has only its outcome to report, for example {"status":"deleted"}.
Response status_reply(const char* status) {
    Json body = Json::object();
    body["status"] = status;
    return json_reply(body);
}

// Writes null for a missing value, so the key is still present in the reply. Both branches are
// spelled as Json because the conditional needs one common type.
Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The worksheet answers its amounts as JSON numbers: the nearest double of the exact value.
Json number_json(const Decimal& value) {
    // Goes through the decimal text instead of doing arithmetic on the value, so there is one
    // rounding only, at the conversion to double: 1234.56 becomes the text "1234.56" and then the
    // double closest to it.
    const std::string text = value.to_string();
    // Starts at 0 because from_chars leaves its target untouched when it cannot convert the text.
    double number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);  // locale-independent, nearest double
    return number;
}

// Takes the body by value and moves it into the response, so a caller that passes a temporary, as
// the CSV export does, causes no copy of the file.
Response attachment(const char* content_type, const std::string& file_name, std::string body) {
    Response response;
    response.status = 200;
    response.body = std::move(body);
    response.set_header("Content-Type", content_type);
    response.set_header("Content-Disposition", "attachment; filename=\"" + file_name + "\"");
    return response;
}

// The company a write works on: the guard's answer for the requested company, once the
// caller holds the permission key there.
Result<std::string> guarded_writer(AppState& state, const Request& request, const std::optional<std::string>& company,
                                   std::string_view permission) {
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    // The guard's result has the same type as this function's, so its error is passed on as it
    // stands.
    if (!guarded) return guarded;
    // Looks up the permission in the guard's company, not in the requested one, which may be
    // absent. That is why the guard comes first, and why callers must write with the returned
    // company.
    if (auto allowed = require_company_permission(state, request, *guarded, permission); !allowed) {
        return std::unexpected(allowed.error());
    }
    return guarded;
}

// ---- VAT codes ----

Result<Response> list_vat_codes(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto codes = storage_from_state(state).vat_codes().list_vat_codes(*company);
    if (!codes) return std::unexpected(codes.error());
    // Created as an array from the start, so a company without codes answers [] and not null. This
    // reply is the bare list, whereas the rate and mapping lists are wrapped in an object under
    // "items".
    Json list = Json::array();
    for (const auto& code : *codes) list.push_back(to_json(code));
    return json_reply(list);
}

Result<Response> create_vat_code(AppState& state, Request& request) {
    auto body = decode_json_body<VatCode>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_writer(state, request, body->company_id, kManageKey);
    if (!company) return std::unexpected(company.error());
    // The body is moved only now, after guarded_writer has read its company_id; moving it earlier
    // would leave the guard with a moved-from value.
    VatCode code = std::move(*body);
    // Overwrites whatever company the client sent, so the row is stored under the company in which
    // access and permission were checked.
    code.company_id = *company;
    if (auto inserted = storage_from_state(state).vat_codes().insert_vat_code(code); !inserted) {
        return std::unexpected(inserted.error());
    }
    Json reply = Json::object();
    reply["status"] = "created";
    // Gives back the id held by the record after the insert, so the client can address the code in
    // later update and delete requests.
    reply["id"] = code.id;
    return json_reply(reply);
}

Result<Response> update_vat_code(AppState& state, Request& request) {
    auto body = decode_json_body<VatCode>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_writer(state, request, body->company_id, kManageKey);
    if (!company) return std::unexpected(company.error());
    VatCode code = std::move(*body);
    // As in create_vat_code, the guard's company replaces the one in the body. Without this line
    // the update could be aimed at a company other than the one checked.
    code.company_id = *company;
    if (auto updated = storage_from_state(state).vat_codes().update_existing_vat_code(code); !updated) {
        return std::unexpected(updated.error());
    }
    return status_reply("updated");
}

Result<Response> delete_vat_code(AppState& state, Request& request) {
    auto query = decode_query<EntityIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_writer(state, request, query->company_id, kManageKey);
    if (!company) return std::unexpected(company.error());
    // A missing id is passed on as empty text, so the outcome of such a request is decided by the
    // store and not by the decoder.
    auto deleted = storage_from_state(state).vat_codes().delete_existing_vat_code(*company, query->id.value_or(""));
    if (!deleted) return std::unexpected(deleted.error());
    return status_reply("deleted");
}

// ---- rate periods ----

Result<Response> list_vat_rate_periods(AppState& state, Request& request) {
    auto query = decode_query<RatesQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // Reading needs the company guard alone; the manage permission is asked for only by the
    // handlers that write.
    auto rows = vat::list_vat_rate_periods(*state.pool, *company, query->vat_code_id);
    if (!rows) return std::unexpected(rows.error());
    Json items = Json::array();
    for (const auto& row : *rows) {
        Json item = Json::object();
        item["id"] = row.id;
        item["company_id"] = row.company_id;
        item["vat_code_id"] = row.vat_code_id;
        item["rate"] = row.rate;
        item["valid_from"] = row.valid_from;
        // A period without an end date answers null here, so a client can rely on the key being
        // there. The description follows the same rule.
        item["valid_to"] = optional_json(row.valid_to);
        item["description"] = optional_json(row.description);
        items.push_back(std::move(item));
    }
    Json reply = Json::object();
    reply["items"] = std::move(items);
    return json_reply(reply);
}

Result<Response> create_vat_rate_period(AppState& state, Request& request) {
    auto body = decode_json_body<VatRatePeriod>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_writer(state, request, body->company_id, kManageKey);
    if (!company) return std::unexpected(company.error());
    // The guard's company travels as its own argument, while the body keeps the company_id it was
    // sent with. This differs from create_vat_code, which overwrites the field in the record
    // itself.
    if (auto created = vat::create_vat_rate_period(*state.pool, *company, *body); !created) {
        return std::unexpected(created.error());
    }
    return status_reply("saved");
}

Result<Response> delete_vat_rate_period(AppState& state, Request& request) {
    auto query = decode_query<RateDeleteQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_writer(state, request, query->company_id, kManageKey);
    if (!company) return std::unexpected(company.error());
    // The company goes along with the id, so the call names the period together with the company
    // that was checked.
    if (auto deleted = vat::delete_vat_rate_period(*state.pool, *company, query->id); !deleted) {
        return std::unexpected(deleted.error());
    }
    return status_reply("deleted");
}

Result<Response> get_effective_vat_rate(AppState& state, Request& request) {
    auto query = decode_query<EffectiveRateQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto rate = vat::get_effective_vat_rate(*state.pool, *company, query->vat_code_id, query->date);
    if (!rate) return std::unexpected(rate.error());
    Json reply = Json::object();
    reply["vat_code_id"] = query->vat_code_id;
    reply["date"] = query->date;
    reply["rate"] = rate->rate;
    // Two shapes of reply. With a dated period, valid_from is its start and valid_to its end or
    // null. In the fallback case valid_from holds the word "fallback" and there is no valid_to
    // key, so a client must test for that word before it reads valid_from as a date.
    if (rate->fallback) {
        reply["valid_from"] = "fallback";
    } else {
        reply["valid_from"] = rate->valid_from;
        reply["valid_to"] = optional_json(rate->valid_to);
    }
    return json_reply(reply);
}

// ---- box mapping and worksheet ----

Result<Response> list_ob_rubriek_mapping(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto mapping = vat::list_ob_rubriek_mapping(*state.pool, *company);
    if (!mapping) return std::unexpected(mapping.error());
    Json items = Json::array();
    for (const auto& m : *mapping) {
        Json item = Json::object();
        item["rubriek"] = m.rubriek;
        // One mapping entry can name several accounts; they go out as one JSON value inside the
        // item, not as an item for each account.
        item["account_ids"] = m.account_ids;
        item["description"] = m.description;
        items.push_back(std::move(item));
    }
    Json reply = Json::object();
    reply["items"] = std::move(items);
    return json_reply(reply);
}

Result<Response> save_ob_rubriek_mapping(AppState& state, Request& request) {
    auto body = decode_json_body<SaveObMappingBody>(request);
    if (!body) return std::move(body.error());
    auto company = guarded_writer(state, request, body->company_id, kManageKey);
    if (!company) return std::unexpected(company.error());
    // The description is optional in the body and is saved as empty text when missing. Body fields
    // are not moved here, because the reply reads two of them afterwards.
    auto saved = vat::save_ob_rubriek_mapping(*state.pool, *company, body->rubriek, body->account_ids,
                                              body->description.value_or(""));
    if (!saved) return std::unexpected(saved.error());
    Json reply = Json::object();
    reply["status"] = "saved";
    reply["rubriek"] = body->rubriek;
    // Counts the ids in the request and does not read the mapping back: a body with four account
    // ids answers 4.
    reply["accounts"] = body->account_ids.size();
    return json_reply(reply);
}

Result<Response> build_vat_return_worksheet(AppState& state, Request& request) {
    auto query = decode_query<ObWorksheetQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto w = vat::build_vat_return_worksheet(*state.pool, *company, query->fiscal_year, query->from_period,
                                             query->to_period);
    if (!w) return std::unexpected(w.error());
    Json reply = Json::object();
    // Pairs each reply key with a pointer to its amount, which avoids copying the decimals; the
    // pointers stay valid because w lives until the function returns. The reply object keeps
    // insertion order, so the order of this list is the order of the keys. A new amount needs one
    // more pair here, with its key spelled as clients expect it.
    for (const auto& [key, value] : std::initializer_list<std::pair<const char*, const Decimal*>>{
             {"r1a_rev", &w->r1a_rev}, {"r1a_vat", &w->r1a_vat}, {"r1b_rev", &w->r1b_rev}, {"r1b_vat", &w->r1b_vat},
             {"r1e_rev", &w->r1e_rev}, {"r2a_vat", &w->r2a_vat}, {"r3a_rev", &w->r3a_rev}, {"r3b_rev", &w->r3b_rev},
             {"r3c_vat", &w->r3c_vat}, {"r3d_vat", &w->r3d_vat}, {"r4a_rev", &w->r4a_rev}, {"r4a_vat", &w->r4a_vat},
             {"r4b_rev", &w->r4b_rev}, {"r4b_vat", &w->r4b_vat}, {"r5b_vat", &w->r5b_vat}, {"r5d_kor", &w->r5d_kor},
             {"r5ef", &w->r5ef},       {"r5a", &w->r5a},         {"r5c", &w->r5c},         {"r5g", &w->r5g},
             {"rc", &w->rc},           {"afdracht", &w->afdracht}}) {
        reply[key] = number_json(*value);
    }
    // Set outside the loop because it is not a Decimal and must not pass through number_json.
    reply["kor_enabled"] = w->kor_enabled;
    return json_reply(reply);
}

// ---- filing status ----

Result<Response> list_vat_return_status(AppState& state, Request& request) {
    auto query = decode_query<FiscalYearQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto rows = vat::list_vat_return_status(*state.pool, *company, query->fiscal_year);
    if (!rows) return std::unexpected(rows.error());
    Json filed = Json::array();
    for (const auto& row : *rows) {
        Json item = Json::object();
        item["period_type"] = row.period_type;
        item["period_number"] = row.period_number;
        item["filed_at"] = row.filed_at;
        item["filed_by"] = optional_json(row.filed_by);
        item["reference"] = optional_json(row.reference);
        // A stored snapshot that is not one JSON value is shown as null.
        Json snapshot = nullptr;
        // The false argument turns parse exceptions off: broken text gives a discarded value
        // instead of a throw, so one unreadable snapshot does not fail the whole year. A row
        // without a snapshot skips the parse and keeps the null.
        if (row.rubrieken_json) snapshot = Json::parse(*row.rubrieken_json, nullptr, false);
        // A discarded value has to be replaced before it enters the reply, since the library would
        // write it out as <discarded>, which is not JSON. Stored text cut off as {"a": therefore
        // shows as null, while {"a":1} comes back as an object.
        item["rubrieken"] = snapshot.is_discarded() ? Json(nullptr) : std::move(snapshot);
        filed.push_back(std::move(item));
    }
    Json reply = Json::object();
    // Repeats the requested year, so the reply names its year even when the filed list is empty.
    reply["fiscal_year"] = query->fiscal_year;
    reply["filed"] = std::move(filed);
    return json_reply(reply);
}

Result<Response> mark_vat_return_filed(AppState& state, Request& request) {
    auto body = decode_json_body<MarkFiledBody>(request);
    if (!body) return std::move(body.error());
    // The kind of period is checked before anything else is looked at.
    if (!vat::is_vat_period_type(body->period_type)) return fail(CoreError::validation("error.invalid_period_type"));
    auto company = guarded_writer(state, request, body->company_id, kManageKey);
    if (!company) return std::unexpected(company.error());
    vat::MarkFiled filing;
    filing.fiscal_year = body->fiscal_year;
    filing.period_type = body->period_type;
    filing.period_number = body->period_number;
    // Taken from the session in the request headers. MarkFiledBody has no such field, so a client
    // cannot name the filer itself.
    filing.filed_by = current_session_user_id(state.pool, request.headers);
    filing.reference = body->reference;
    // Already compact JSON text from decode_record, or unset. It is handed over as text, and
    // list_vat_return_status parses the stored text again when it builds its reply.
    filing.rubrieken_json = body->rubrieken;
    if (auto marked = vat::mark_vat_return_filed(*state.pool, *company, filing); !marked) {
        return std::unexpected(marked.error());
    }
    return status_reply("filed");
}

Result<Response> unmark_vat_return_filed(AppState& state, Request& request) {
    auto query = decode_query<ReturnStatusQuery>(request);
    if (!query) return std::move(query.error());
    auto company = guarded_writer(state, request, query->company_id, kManageKey);
    if (!company) return std::unexpected(company.error());
    // The filing is found by the guard's company plus the three values of the query; the reference
    // and snapshot play no part in removing it.
    auto removed = vat::unmark_vat_return_filed(*state.pool, *company, query->fiscal_year, query->period_type,
                                                query->period_number);
    if (!removed) return std::unexpected(removed.error());
    return status_reply("unmarked");
}

// ---- intra-community listing ----

Result<vat::IcpListing> icp_listing_for(AppState& state, const Request& request, const IcpQuery& query) {
    auto company = ensure_company_access(state.pool, request.headers, query.company_id);
    if (!company) return std::unexpected(company.error());
    return vat::build_icp_listing(*state.pool, *company, query.year, query.quarter);
}

Result<Response> get_icp_listing(AppState& state, Request& request) {
    auto query = decode_query<IcpQuery>(request);
    if (!query) return std::move(query.error());
    auto listing = icp_listing_for(state, request, *query);
    if (!listing) return std::unexpected(listing.error());
    Json items = Json::array();
    for (const auto& i : listing->items) {
        Json item = Json::object();
        item["relation_id"] = i.relation_id;
        item["relation_name"] = i.relation_name;
        item["country_code"] = i.country_code;
        item["vat_number"] = i.vat_number;
        item["amount_goods"] = i.amount_goods;
        item["amount_services"] = i.amount_services;
        item["total"] = i.total;
        items.push_back(std::move(item));
    }
    Json warnings = Json::array();
    for (const auto& w : listing->warnings) {
        Json warning = Json::object();
        // Optional details of a warning are left out when unset instead of being written as null.
        // A warning that concerns no account or relation and compares nothing is just {"issue":
        // ...}, so clients must test whether a key exists.
        if (w.account_id) warning["account_id"] = *w.account_id;
        if (w.relation_id) warning["relation_id"] = *w.relation_id;
        warning["issue"] = w.issue;
        if (w.expected) warning["expected"] = *w.expected;
        if (w.got) warning["got"] = *w.got;
        warnings.push_back(std::move(warning));
    }
    Json reply = Json::object();
    // Year and quarter are read from the listing, not from the query, so they belong to the same
    // result as the period limits and totals next to them.
    reply["year"] = listing->year;
    reply["quarter"] = listing->quarter;
    reply["period_from"] = listing->period_from;
    reply["period_to"] = listing->period_to;
    reply["items"] = std::move(items);
    reply["warnings"] = std::move(warnings);
    reply["total_goods"] = listing->total_goods;
    reply["total_services"] = listing->total_services;
    reply["grand_total"] = listing->grand_total;
    // This figure and the difference below come ready from the listing; the handler does no
    // arithmetic, so a change to how they are calculated belongs in the vat module.
    reply["box_3b"] = listing->box_3b;
    reply["difference_to_3b"] = listing->difference_to_3b;
    Json unplaced = Json::array();
    for (const auto& u : listing->unplaced) {
        Json supply = Json::object();
        supply["transaction_id"] = u.transaction_id;
        supply["account_id"] = u.account_id;
        // Unlike in the warnings, a missing relation is written as null here, so every unplaced
        // supply has the same five keys.
        supply["relation_id"] = optional_json(u.relation_id);
        supply["amount"] = u.amount;
        supply["reason"] = u.reason;
        unplaced.push_back(std::move(supply));
    }
    reply["unplaced"] = std::move(unplaced);
    return json_reply(reply);
}

Result<Response> export_icp_listing_csv(AppState& state, Request& request) {
    auto query = decode_query<IcpQuery>(request);
    if (!query) return std::move(query.error());
    auto listing = icp_listing_for(state, request, *query);
    if (!listing) return std::unexpected(listing.error());
    // The name and the content are both derived from the one listing built above, so the year and
    // quarter in the file name cannot differ from the data inside.
    return attachment("text/csv; charset=utf-8", vat::icp_file_name(listing->year, listing->quarter),
                      vat::icp_listing_csv(*listing));
}

}  // namespace

// The handlers take no id from the path: an update carries its id in the body and a delete carries
// it in the query. Where one path appears more than once, as /return-status does, the HTTP method
// selects the handler, so GET lists, POST marks and DELETE unmarks.
Router build_vat_router() {
    Router r;
    r.get("/codes", list_vat_codes)
        .post("/codes", create_vat_code)
        .put("/codes/update", update_vat_code)
        .del("/codes/delete", delete_vat_code)
        .get("/rates", list_vat_rate_periods)
        .post("/rates", create_vat_rate_period)
        .del("/rates/delete", delete_vat_rate_period)
        .get("/rates/effective", get_effective_vat_rate)
        .get("/ob-mapping", list_ob_rubriek_mapping)
        .post("/ob-mapping", save_ob_rubriek_mapping)
        .get("/ob-worksheet", build_vat_return_worksheet)
        .get("/icp", get_icp_listing)
        .get("/icp/csv", export_icp_listing_csv)
        .post("/suppletie/pdf", export_suppletie_pdf)
        .get("/return-status", list_vat_return_status)
        .post("/return-status", mark_vat_return_filed)
        .del("/return-status", unmark_vat_return_filed);
    return r;
}

}  // namespace vorandel::api

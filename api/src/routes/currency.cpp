// Routes under /api/v1/currency. Rates and currencies are installation-wide: reading them
// needs only a signed-in caller, every write needs "admin.settings" in company "default".
// The revaluation works on one company: the preview passes the company guard, the posting
// the guard and "booking.create". Both name the items that cannot be valued; a period
// whose revaluation stands, or that lies before one whose revaluation stands, is a
// conflict (409) for both, since the apply would book nothing.

#include "vorandel/api/routes/currency.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/currency/currency.hpp"
#include "vorandel/api/currency/rate_service.hpp"
#include "vorandel/api/currency/revaluation.hpp"
#include "vorandel/api/journal/exchange_results.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCurrencyWriteKey = "admin.settings";
constexpr std::string_view kRevaluationKey = "booking.create";

// ---- request records ----

struct RatesQuery {
    std::optional<std::string> from;
};
// decode_query picks the describe_query overload by the struct's type, so each query struct needs
// its own overload next to it, and a field left out of it would silently keep its initial value.
void describe_query(QueryDecoder& d, RatesQuery& q) { d.optional("from", q.from); }

// The rate travels as text, so no digits are lost to binary floating point on the way in. Decoding
// only settles which keys are present; what counts as a valid rate or date is left to
// currency::save_exchange_rate.
struct SaveRateBody {
    std::string from_currency;
    std::optional<std::string> to_currency;
    std::string rate;
    std::string date;
};
json::Status decode_record(json::Reader& r, SaveRateBody& out) {
    return json::RecordDecoder(r, "SaveRateBody")
        .required("from_currency", out.from_currency)
        .optional("to_currency", out.to_currency)
        .required("rate", out.rate)
        .required("date", out.date)
        .run();
}

// The amount stays text for the same reason as the rate above. The two optional fields get their
// defaults in convert_currency_amount, not here.
struct ConvertQuery {
    std::string amount;
    std::string from;
    std::optional<std::string> to;
    std::optional<std::string> date;
};
void describe_query(QueryDecoder& d, ConvertQuery& q) {
    d.required("amount", q.amount).required("from", q.from).optional("to", q.to).optional("date", q.date);
}

// Wraps the service's own options, so the decoder fills them in place and fetch_rates can pass
// them on without copying field by field.
struct FetchRatesQuery {
    currency::FetchRatesOptions options;
};
void describe_query(QueryDecoder& d, FetchRatesQuery& q) {
    d.optional("provider", q.options.provider)
        .optional("base", q.options.base)
        .optional("date", q.options.date)
        .optional("currencies", q.options.currencies);
}

// The three optional fields stay optional here so that save_currency can choose their defaults in
// one place.
struct SaveCurrencyBody {
    std::string code;
    std::string name;
    std::optional<std::string> symbol;
    std::optional<std::int32_t> decimals;
    std::optional<bool> active;
};
json::Status decode_record(json::Reader& r, SaveCurrencyBody& out) {
    return json::RecordDecoder(r, "SaveCurrencyBody")
        .required("code", out.code)
        .required("name", out.name)
        .optional("symbol", out.symbol)
        .optional("decimals", out.decimals)
        .optional("active", out.active)
        .run();
}

// Despite the name nothing is flipped: active is required and holds the state wanted, so sending
// the same body twice asks for the same state twice.
struct ToggleCurrencyBody {
    std::string code;
    bool active = false;
};
json::Status decode_record(json::Reader& r, ToggleCurrencyBody& out) {
    return json::RecordDecoder(r, "ToggleCurrencyBody").required("code", out.code).required("active", out.active).run();
}

struct CurrencyCodeQuery {
    std::optional<std::string> code;
};
void describe_query(QueryDecoder& d, CurrencyCodeQuery& q) { d.optional("code", q.code); }

// Shared by the preview and the apply, so one query string can be previewed and then posted
// unchanged. The year and period are required; as_of is optional, and the two handlers treat its
// absence differently.
struct RevalueQuery {
    std::optional<std::string> company_id;
    std::int32_t year{};
    std::uint8_t period{};
    std::optional<std::string> as_of;
};
void describe_query(QueryDecoder& d, RevalueQuery& q) {
    d.optional("company_id", q.company_id).required("year", q.year).required("period", q.period).optional("as_of", q.as_of);
}

// ---- replies ----

Response json_reply(const Json& body) { return Response::json(200, json_text(body)); }

// Writes an absent value as JSON null instead of dropping the key, so each entry has the same keys
// whatever is known about the item. Both branches must be Json for the conditional to compile.
Json nullable(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Reduces the permission check to yes or no: the user it yields is dropped because the currency
// writes don't need one, and the error is passed on unchanged for the handler to return.
Result<void> require_currency_admin(AppState& state, const Request& request) {
    auto user = require_global_permission(state, request, kCurrencyWriteKey);
    if (!user) return std::unexpected(user.error());
    return {};
}

// ---- exchange rates ----

Result<Response> list_exchange_rates(AppState& state, Request& request) {
    auto query = decode_query<RatesQuery>(request);
    // The error of a failed decode is already a finished Response, so it is returned as the value
    // of the Result. Errors from the services are CoreErrors and go out through std::unexpected
    // instead. The other handlers keep the same split.
    if (!query) return std::move(query.error());
    auto rows = currency::list_exchange_rates(*state.pool, query->from);
    if (!rows) return std::unexpected(rows.error());
    // Starting from an explicit array makes an empty result come out as [] and not as null.
    Json items = Json::array();
    for (const auto& row : *rows) {
        Json entry = Json::object();
        entry["id"] = row.id;
        entry["from_currency"] = row.from_currency;
        entry["to_currency"] = row.to_currency;
        entry["rate"] = row.rate;
        entry["date"] = row.date;
        items.push_back(std::move(entry));
    }
    Json body = Json::object();
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> save_exchange_rate(AppState& state, Request& request) {
    // Permission comes before decoding, so a caller without the key gets the permission error
    // whatever the body looks like.
    if (auto allowed = require_currency_admin(state, request); !allowed) return std::unexpected(allowed.error());
    auto body = decode_json_body<SaveRateBody>(request);
    if (!body) return std::move(body.error());
    // The fields are filled by position. The rate and the date are both strings, so swapping them
    // would still compile; keep this order in step with currency::NewRate. An absent to_currency
    // is handed on as absent.
    currency::NewRate rate{body->from_currency, body->to_currency, body->rate, body->date};
    if (auto saved = currency::save_exchange_rate(*state.pool, rate); !saved) return std::unexpected(saved.error());
    Json reply = Json::object();
    reply["status"] = "saved";
    return json_reply(reply);
}

Result<Response> convert_currency_amount(AppState& state, Request& request) {
    auto query = decode_query<ConvertQuery>(request);
    if (!query) return std::move(query.error());
    // Without "to" the target is EUR. Without "date" the lookup gets 9999-12-31, a date later than
    // any real one, so the caller need not know today's date. For example, amount=100&from=USD is
    // passed on as 100, USD, EUR, 9999-12-31.
    auto converted = currency::convert_amount(*state.pool, query->amount, query->from, query->to.value_or("EUR"),
                                              query->date.value_or("9999-12-31"));
    if (!converted) return std::unexpected(converted.error());
    Json reply = Json::object();
    // The three figures are decimals and are sent as text, which keeps their exact digits; a JSON
    // number could be rounded by the reader.
    reply["amount"] = converted->amount.to_string();
    reply["rate"] = converted->rate.to_string();
    reply["converted"] = converted->converted.to_string();
    return json_reply(reply);
}

// ---- the exchange-rate service ----

Result<Response> fetch_rates(AppState& state, Request& request) {
    // The query is decoded before the permission check here, so a malformed query is answered
    // first; delete_currency uses the same order.
    auto query = decode_query<FetchRatesQuery>(request);
    if (!query) return std::move(query.error());
    if (auto allowed = require_currency_admin(state, request); !allowed) return std::unexpected(allowed.error());
    auto fetched = currency::fetch_rates(*state.pool, query->options);
    if (!fetched) return std::unexpected(fetched.error());
    Json reply = Json::object();
    reply["status"] = "fetched";
    reply["provider"] = fetched->provider;
    reply["source"] = "European Central Bank (ECB)";
    // The date and provider come from the result and not from the query, where both may be
    // missing.
    reply["date"] = fetched->date;
    reply["rates_saved"] = fetched->rates_saved;
    return json_reply(reply);
}

// A fixed answer that touches neither the database nor the request. The id and the address are the
// rate service's own constants, so this list follows them when they change.
Result<Response> list_rate_providers(AppState&, Request&) {
    Json provider = Json::object();
    provider["id"] = currency::kRateProviderId;
    provider["name"] = "ECB via Frankfurter";
    provider["description"] = "Daily exchange rates from the European Central Bank. Free, no API key needed.";
    provider["url"] = currency::kRateServiceHomePage;
    provider["requires_key"] = false;
    Json reply = Json::object();
    // The explicit Json::array keeps the single provider wrapped in a list, so clients can loop
    // over it.
    reply["providers"] = Json::array({std::move(provider)});
    return json_reply(reply);
}

Result<Response> sync_currencies(AppState& state, Request& request) {
    if (auto allowed = require_currency_admin(state, request); !allowed) return std::unexpected(allowed.error());
    // The two counts in the reply are the service's: total_available for the currencies on offer,
    // added for those this call put in.
    auto synced = currency::sync_currencies(*state.pool);
    if (!synced) return std::unexpected(synced.error());
    Json reply = Json::object();
    reply["status"] = "synced";
    reply["total_available"] = synced->total_available;
    reply["added"] = synced->added;
    return json_reply(reply);
}

// ---- managed currencies ----

Result<Response> list_currencies(AppState& state, Request&) {
    auto rows = currency::list_currencies(*state.pool);
    if (!rows) return std::unexpected(rows.error());
    Json items = Json::array();
    for (const auto& row : *rows) {
        Json entry = Json::object();
        entry["code"] = row.code;
        entry["name"] = row.name;
        entry["symbol"] = row.symbol;
        entry["decimals"] = row.decimals;
        entry["active"] = row.active;
        items.push_back(std::move(entry));
    }
    Json body = Json::object();
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> save_currency(AppState& state, Request& request) {
    if (auto allowed = require_currency_admin(state, request); !allowed) return std::unexpected(allowed.error());
    auto body = decode_json_body<SaveCurrencyBody>(request);
    if (!body) return std::move(body.error());
    // Filled by position, like NewRate. A body with only code CHF and name Franc becomes CHF,
    // Franc, no symbol, 2 decimals, active. After this line a field left out looks the same as one
    // sent with its default, so a client should send each value it wants to hold.
    currency::CurrencyRow row{body->code, body->name, body->symbol.value_or(""), body->decimals.value_or(2),
                              body->active.value_or(true)};
    auto code = currency::save_currency(*state.pool, row);
    if (!code) return std::unexpected(code.error());
    Json reply = Json::object();
    reply["status"] = "saved";
    // Replies with the code that save_currency returned rather than the one in the body, so the
    // client learns the code the service settled on.
    reply["code"] = *code;
    return json_reply(reply);
}

Result<Response> delete_currency(AppState& state, Request& request) {
    auto query = decode_query<CurrencyCodeQuery>(request);
    if (!query) return std::move(query.error());
    if (auto allowed = require_currency_admin(state, request); !allowed) return std::unexpected(allowed.error());
    // A missing code is not refused here; it goes on as empty text and the service decides the
    // answer.
    if (auto deleted = currency::delete_currency(*state.pool, query->code.value_or("")); !deleted) {
        return std::unexpected(deleted.error());
    }
    Json reply = Json::object();
    reply["status"] = "deleted";
    return json_reply(reply);
}

Result<Response> toggle_currency(AppState& state, Request& request) {
    if (auto allowed = require_currency_admin(state, request); !allowed) return std::unexpected(allowed.error());
    auto body = decode_json_body<ToggleCurrencyBody>(request);
    if (!body) return std::move(body.error());
    if (auto toggled = currency::toggle_currency(*state.pool, body->code, body->active); !toggled) {
        return std::unexpected(toggled.error());
    }
    Json reply = Json::object();
    reply["status"] = "updated";
    // Unlike save_currency, this echoes the code and state from the body, since nothing is read
    // from the service's result but success or failure.
    reply["code"] = body->code;
    reply["active"] = body->active;
    return json_reply(reply);
}

// ---- revaluation ----

// A revaluation that stands for the period, or for a later one, is a conflict.
Result<Response> revaluation_refused(const CoreError& error) {
    // get_if gives null when the error is of another kind, so the pointer must be tested before
    // the message is read.
    const auto* invalid = std::get_if<error_case::Validation>(&error.value());
    // The messages are matched by prefix, so details may follow the key. Renaming either key where
    // it is raised would turn the conflict back into an ordinary validation error without any
    // compile error.
    if (invalid && (invalid->message.starts_with("error.revaluation.already_posted") ||
                    invalid->message.starts_with("error.revaluation.later_period_posted"))) {
        // The usual error body is kept and only the status changes to 409. It is returned as a
        // value, because an error in the Result would be converted again with its normal status.
        Response conflict = core_error_into_response(error);
        conflict.status = 409;
        return conflict;
    }
    return std::unexpected(error);
}

// Used by both revaluation handlers, so the list has one shape in the preview and after posting.
// With nothing left unvalued it is an empty array, and the key is still present in the reply.
Json unvalued_json(const std::vector<currency::UnvaluedItem>& unvalued) {
    Json list = Json::array();
    for (const auto& item : unvalued) {
        Json entry = Json::object();
        entry["account_id"] = item.account_id;
        entry["relation_id"] = nullable(item.relation_id);
        entry["invoice_ref"] = nullable(item.invoice_ref);
        entry["currency"] = item.currency;
        entry["reason"] = item.reason;
        entry["date"] = item.date;
        list.push_back(std::move(entry));
    }
    return list;
}

Result<Response> revalue_preview(AppState& state, Request& request) {
    auto query = decode_query<RevalueQuery>(request);
    if (!query) return std::move(query.error());
    // From here on *company is the id the guard settled; the query's company_id may be absent and
    // must not be used directly.
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    std::string as_of;
    // The date is settled here, before the computation, because the reply must report the date the
    // figures are based on. A date in the query wins; otherwise default_as_of is asked for the
    // year and period.
    if (query->as_of) {
        as_of = *query->as_of;
    } else {
        auto fallback = currency::default_as_of(state, *company, query->year, query->period);
        if (!fallback) return std::unexpected(fallback.error());
        // Two layers are unwrapped: the outer one says whether the lookup worked, the inner one
        // whether it found a date.
        if (*fallback) as_of = **fallback;
    }
    // Without a date of its own an invalid period is refused by the computation.
    auto computed = currency::compute_revaluation(state, *company, query->year, query->period, as_of);
    // Computation errors pass through revaluation_refused, so the preview reports the same
    // conflict as the apply. Errors from the guard or the default date do not.
    if (!computed) return revaluation_refused(computed.error());
    Decimal total;
    Json list = Json::array();
    for (const auto& item : computed->items) {
        // The addition is checked, and on overflow the whole preview fails rather than showing a
        // wrong total. Deltas are signed and offset each other: 12.50 and -20.00 give a
        // total_delta of -7.50.
        auto sum = total.add(item.delta);
        if (!sum) return std::unexpected(CoreError::validation("Amount out of range"));
        total = *sum;
        Json entry = Json::object();
        entry["account_id"] = item.account_id;
        entry["relation_id"] = nullable(item.relation_id);
        entry["invoice_ref"] = nullable(item.invoice_ref);
        entry["currency"] = item.currency;
        entry["original_amount"] = item.original_amount.to_string();
        entry["historical_base"] = item.historical_base.to_string();
        entry["current_base"] = item.current_base.to_string();
        entry["delta"] = item.delta.to_string();
        list.push_back(std::move(entry));
    }
    Json reply = Json::object();
    reply["as_of"] = as_of;
    reply["year"] = query->year;
    reply["period"] = query->period;
    // Counts only the items that were valued; those in "unvalued" are in neither the count nor the
    // total.
    reply["count"] = computed->items.size();
    reply["total_delta"] = total.to_string();
    reply["items"] = std::move(list);
    reply["unvalued"] = unvalued_json(computed->unvalued);
    return json_reply(reply);
}

Result<Response> revalue_apply(AppState& state, Request& request) {
    auto query = decode_query<RevalueQuery>(request);
    if (!query) return std::move(query.error());
    // One call settles the company, the permission and the acting user, and the posting needs the
    // company and the user. It must stay ahead of post_revaluation.
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kRevaluationKey);
    if (!guarded) return std::unexpected(guarded.error());
    // as_of is passed on as it came, absent or not, whereas the preview fills in a default first.
    auto posted = journal::post_revaluation(state, guarded->company, guarded->user, query->year, query->period,
                                             query->as_of);
    if (!posted) return revaluation_refused(posted.error());
    Json reply = Json::object();
    // No transaction id means nothing was booked, which counts as success. That reply has count 0
    // and carries neither a transaction_id nor totals, so clients must look at "status" first.
    if (!posted->transaction_id) {
        reply["status"] = "no_adjustments";
        reply["count"] = 0;
    } else {
        reply["status"] = "posted";
        reply["transaction_id"] = *posted->transaction_id;
        reply["count"] = posted->count;
        // Gains and losses are reported apart here, while the preview shows a single net figure.
        reply["total_gain"] = posted->total_gain.to_string();
        reply["total_loss"] = posted->total_loss.to_string();
    }
    reply["unvalued"] = unvalued_json(posted->unvalued);
    return json_reply(reply);
}

}  // namespace

// The paths are relative to the prefix under which the router is mounted. The preview is a GET and
// the apply a POST with the same query fields.
Router build_currency_router() {
    Router r;
    r.get("/rates", list_exchange_rates)
        .post("/rates", save_exchange_rate)
        .get("/convert", convert_currency_amount)
        .post("/fetch", fetch_rates)
        .get("/providers", list_rate_providers)
        .get("/currencies", list_currencies)
        .post("/currencies", save_currency)
        .del("/currencies/delete", delete_currency)
        .post("/currencies/sync", sync_currencies)
        .post("/currencies/toggle", toggle_currency)
        .get("/revalue/preview", revalue_preview)
        .post("/revalue/apply", revalue_apply);
    return r;
}

}  // namespace vorandel::api

/*
 * Serves the budget routes: listing, saving, copying and deleting monthly amounts per account,
 * comparing them with actual figures, and mailing overruns. Body-addressed writes start in
 * decode_write, which yields the decoded body together with the guarded company; the budgets
 * module then does the work and the handler shapes its result as JSON. Deleting takes its cell
 * from the query and calls the same guard itself. Decimal figures leave as text, so no precision
 * is lost in a JSON number.
 */
#include "vorandel/api/routes/budgets.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/budgets/budgets.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/rate_limiter.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;
using budgets::BudgetCell;

// The right for each change made here, and also for the alert route, previews included, because
// that route goes through decode_write as well.
constexpr std::string_view kManageKey = "ledger.manage";

// One cell plus the company and year it belongs to. The year stands outside the cell because a
// bulk request shares one year among all its cells.
struct UpsertBody {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year = 0;
    BudgetCell cell;
};
// The JSON is flat although the struct is nested: account_id, month, amount and note sit beside
// fiscal_year in the body and are written into cell.
json::Status decode_record(json::Reader& r, UpsertBody& out) {
    return json::RecordDecoder(r, "UpsertBody")
        .optional("company_id", out.company_id)
        .required("fiscal_year", out.fiscal_year)
        .required("account_id", out.cell.account_id)
        .required("month", out.cell.month)
        .required("amount", out.cell.amount)
        .optional("note", out.cell.note)
        .run();
}

}  // namespace
}  // namespace vorandel::api

namespace vorandel::api::budgets {
// Reads one element of a bulk request's items. It is defined in BudgetCell's own namespace, where
// argument-dependent lookup finds it; in the unnamed namespace around it the generic list decoding
// would not see it.
json::Status decode_record(json::Reader& r, BudgetCell& out) {
    return json::RecordDecoder(r, "BulkItem")
        .required("account_id", out.account_id)
        .required("month", out.month)
        .required("amount", out.amount)
        .optional("note", out.note)
        .run();
}
}  // namespace vorandel::api::budgets

namespace vorandel::api {
namespace {

// One fiscal_year applies to all items, so a client that changes two years has to send two
// requests. The list must be present but may be empty.
struct BulkBody {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year = 0;
    std::vector<BudgetCell> items;
};
json::Status decode_record(json::Reader& r, BulkBody& out) {
    return json::RecordDecoder(r, "BulkBody")
        .optional("company_id", out.company_id)
        .required("fiscal_year", out.fiscal_year)
        .required("items", out.items)
        .run();
}

// The multiplier is kept as text so that it can be parsed as an exact decimal later; read as a
// floating-point number, a factor such as 1.1 would already be rounded.
struct CopyFromBody {
    std::optional<std::string> company_id;
    std::int32_t source_year = 0;
    std::int32_t target_year = 0;
    std::optional<std::string> multiplier;
    bool overwrite = false;
};
json::Status decode_record(json::Reader& r, CopyFromBody& out) {
    return json::RecordDecoder(r, "CopyFromBody")
        .optional("company_id", out.company_id)
        .required("source_year", out.source_year)
        .required("target_year", out.target_year)
        .optional("multiplier", out.multiplier)
        .with_default("overwrite", out.overwrite, false)
        .run();
}

// An absent through_month means the current month, and an absent recipient is left for the mail
// step to settle. Without dry_run the request counts as a real send.
struct AlertBody {
    std::optional<std::string> company_id;
    std::int32_t year = 0;
    std::optional<std::uint8_t> through_month;
    std::optional<std::string> to;
    bool dry_run = false;
};
json::Status decode_record(json::Reader& r, AlertBody& out) {
    return json::RecordDecoder(r, "AlertParams")
        .optional("company_id", out.company_id)
        .required("year", out.year)
        .optional("through_month", out.through_month)
        .optional("to", out.to)
        .with_default("dry_run", out.dry_run, false)
        .run();
}

// Year, account and month together name the one cell to delete, so all three are required; just
// the company may be left out.
struct BudgetDeleteQuery {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year = 0;
    std::string account_id;
    std::uint8_t month = 0;
};
void describe_query(QueryDecoder& d, BudgetDeleteQuery& q) {
    d.optional("company_id", q.company_id)
        .required("fiscal_year", q.fiscal_year)
        .required("account_id", q.account_id)
        .required("month", q.month);
}

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// A body-addressed write: the body is decoded, then the company guard gets the body's
// company and the caller needs "ledger.manage" there.
template <class Body>
struct Write {
    Body body;
    std::string company;
};
// The error side is a finished Response, because decoding already produces one; a guard error is
// converted to match. Callers therefore return w.error() as the handler's value. On success the
// body is moved out and paired with the guarded company, which has to be used in place of the
// body's optional company_id.
template <class Body>
std::expected<Write<Body>, Response> decode_write(AppState& state, Request& request) {
    auto body = decode_json_body<Body>(request);
    if (!body) return std::unexpected(std::move(body.error()));
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(core_error_into_response(guarded.error()));
    return Write<Body>{std::move(*body), guarded->company};
}

// Used for both the preview and the sent answer, so a client reads the same item shape in either
// case.
OrderedJson overrun_json(const budgets::BudgetOverrun& o) {
    OrderedJson item = OrderedJson::object();
    item["account_id"] = o.account_id;
    item["description"] = o.description;
    item["budget"] = o.budget.to_string();
    item["actual"] = o.actual.to_string();
    item["pct_used"] = o.pct_used.to_string();
    return item;
}

OrderedJson overruns_json(const std::vector<budgets::BudgetOverrun>& overruns) {
    OrderedJson items = OrderedJson::array();
    for (const auto& o : overruns) items.push_back(overrun_json(o));
    return items;
}

Result<Response> list_budgets(AppState& state, Request& request) {
    auto query = decode_query<YearQuery>(request);
    if (!query) return std::move(query.error());
    auto cells = budgets::list_budgets(*state.pool, query->company_id.value_or("default"), query->year);
    if (!cells) return std::unexpected(cells.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& c : *cells) {
        OrderedJson item = OrderedJson::object();
        item["account_id"] = c.account_id;
        item["month"] = c.month;
        item["amount"] = c.amount;
        // A cell without a note still carries the key, with null as its value, so each item has
        // the same four keys.
        item["note"] = c.note ? OrderedJson(*c.note) : OrderedJson(nullptr);
        items.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["year"] = query->year;
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> upsert_budget(AppState& state, Request& request) {
    auto w = decode_write<UpsertBody>(state, request);
    if (!w) return std::move(w.error());
    if (auto saved = budgets::upsert_budget(*state.pool, w->company, w->body.fiscal_year, w->body.cell); !saved) {
        return std::unexpected(saved.error());
    }
    // The library turns a list holding one string-keyed pair into an object, so this gives
    // {"status":"saved"} and not an array.
    return json_reply(OrderedJson{{"status", "saved"}});
}

Result<Response> bulk_upsert_budgets(AppState& state, Request& request) {
    auto w = decode_write<BulkBody>(state, request);
    if (!w) return std::move(w.error());
    // All cells go to the module in one call under the guarded company. The answer carries the
    // count that call returns, not the length of the list received.
    auto count = budgets::bulk_upsert_budgets(*state.pool, w->company, w->body.fiscal_year, w->body.items);
    if (!count) return std::unexpected(count.error());
    OrderedJson body = OrderedJson::object();
    body["status"] = "saved";
    body["count"] = *count;
    return json_reply(body);
}

Result<Response> delete_budget(AppState& state, Request& request) {
    auto query = decode_query<BudgetDeleteQuery>(request);
    if (!query) return std::move(query.error());
    // A delete changes the books' plan: the same guard and right as the other writes.
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    // The query decoder and the guard fail differently here: the first gives a ready Response, the
    // second an error that is passed up unconverted.
    if (!guarded) return std::unexpected(guarded.error());
    if (auto deleted = budgets::delete_budget(*state.pool, guarded->company, query->fiscal_year, query->account_id,
                                              query->month);
        !deleted) {
        return std::unexpected(deleted.error());
    }
    return json_reply(OrderedJson{{"status", "deleted"}});
}

Result<Response> budget_variance(AppState& state, Request& request) {
    auto query = decode_query<BudgetVarianceQuery>(request);
    if (!query) return std::move(query.error());
    auto table = budgets::build_budget_variance(*state.pool, query->company_id.value_or("default"), query->year,
                                                query->account_id);
    if (!table) return std::unexpected(table.error());
    OrderedJson items = OrderedJson::array();
    // One item per account, with its months nested inside. The totals are taken from the module's
    // result and not summed again here, so they cannot drift from what it calculated.
    for (const auto& account : *table) {
        OrderedJson months = OrderedJson::array();
        for (const auto& m : account.months) {
            OrderedJson entry = OrderedJson::object();
            entry["month"] = m.month;
            entry["budget"] = m.budget.to_string();
            entry["actual"] = m.actual.to_string();
            entry["variance"] = m.variance.to_string();
            months.push_back(std::move(entry));
        }
        OrderedJson item = OrderedJson::object();
        item["account_id"] = account.account_id;
        item["description"] = account.description;
        item["months"] = std::move(months);
        item["budget_total"] = account.budget_total.to_string();
        item["actual_total"] = account.actual_total.to_string();
        item["variance_total"] = account.variance_total.to_string();
        items.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["year"] = query->year;
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> copy_budgets_from_year(AppState& state, Request& request) {
    auto w = decode_write<CopyFromBody>(state, request);
    if (!w) return std::move(w.error());
    const auto& b = w->body;
    // Copying a year onto itself is refused before anything is read, since source and target would
    // be the same cells.
    if (b.source_year == b.target_year) {
        return std::unexpected(CoreError::validation("source_year and target_year must differ"));
    }
    Decimal multiplier = Decimal::from_int(1);
    // A missing multiplier and one made up only of white space both leave the factor at 1. Other
    // text must parse as a decimal, and a failure ends the request before anything is copied.
    if (b.multiplier && !trim_unicode_space(*b.multiplier).empty()) {
        auto parsed = Decimal::parse_exact(*b.multiplier);
        if (!parsed) return std::unexpected(CoreError::validation("invalid multiplier: " + parsed.error().message));
        multiplier = *parsed;
    }
    auto copied = budgets::copy_budgets(*state.pool, w->company, b.source_year, b.target_year, multiplier, b.overwrite);
    if (!copied) return std::unexpected(copied.error());
    OrderedJson body = OrderedJson::object();
    body["status"] = "copied";
    body["source_year"] = b.source_year;
    body["target_year"] = b.target_year;
    // source_count and copied are reported separately, so a client can see when the two differ,
    // and the multiplier shown is the one applied, even if the request had none.
    body["source_count"] = copied->source_count;
    body["copied"] = copied->copied;
    body["multiplier"] = multiplier.to_string();
    return json_reply(body);
}

Result<Response> send_budget_alerts(AppState& state, Request& request) {
    auto w = decode_write<AlertBody>(state, request);
    if (!w) return std::move(w.error());
    const auto& b = w->body;
    // Every mail-sending operation shares this limit per client; previews count too.
    if (state.action_limiter->check_and_record(client_rate_limit_key(request.headers), "email_send")) {
        return std::unexpected(CoreError::rate_limited("error.export.rate_limited"));
    }
    // Without through_month the current UTC month is used, whatever year was asked for: a request
    // made in March gives 3 for an earlier year too. A given month is passed on as it is.
    const std::uint8_t month =
        b.through_month ? *b.through_month : static_cast<std::uint8_t>(static_cast<unsigned>(today_utc().month()));

    OrderedJson body = OrderedJson::object();
    // The preview collects the overruns with the company's own threshold and returns before the
    // mail call. The recipient in the body is not used on this path.
    if (b.dry_run) {
        auto overruns = budgets::collect_budget_overruns(*state.pool, w->company, b.year, month,
                                                         budgets::alert_threshold(*state.pool, w->company));
        if (!overruns) return std::unexpected(overruns.error());
        body["status"] = "preview";
        body["count"] = overruns->size();
        body["items"] = overruns_json(*overruns);
        return json_reply(body);
    }
    auto sent = budgets::send_budget_alert_mail(*state.pool, w->company, b.year, month, b.to);
    if (!sent) return std::unexpected(sent.error());
    // The presence of a recipient tells whether a mail went out. Without one the answer is
    // "nothing_to_alert" and the to key is null, still with status 200, so clients must read the
    // status text.
    body["status"] = sent->recipient ? "sent" : "nothing_to_alert";
    body["count"] = sent->overruns.size();
    body["to"] = sent->recipient ? OrderedJson(*sent->recipient) : OrderedJson(nullptr);
    body["items"] = overruns_json(sent->overruns);
    return json_reply(body);
}

}  // namespace

// Paths are relative to the mount point. GET and POST on "/" list the cells and save a single one,
// while each other operation has a fixed path of its own.
Router build_budgets_router() {
    Router router;
    router.get("/", list_budgets);
    router.post("/", upsert_budget);
    router.post("/bulk", bulk_upsert_budgets);
    router.del("/delete", delete_budget);
    router.get("/variance", budget_variance);
    router.post("/copy-from", copy_budgets_from_year);
    router.post("/send-alerts", send_budget_alerts);
    return router;
}

}  // namespace vorandel::api

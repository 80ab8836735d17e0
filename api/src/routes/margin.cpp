/*
 * Serves the HTTP side of a register of goods sold under a margin scheme: adding, selling and
 * writing off goods, and reading them back with a report and yearly period totals. Each handler
 * first decodes the request into a small struct, then settles which company it may act for, then
 * calls the margin functions with that company and turns the outcome into JSON. Handlers that
 * change goods pass a write guard with a permission key, while the others pass the read check. The
 * rules and the arithmetic stay in the margin functions, and the handlers keep no state between
 * requests.
 */
#include "vorandel/api/routes/margin.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/margin/margin.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The three POST handlers demand this permission and fail without it. The period totals only ask
// whether the caller has it, and answer either way.
constexpr std::string_view kManageKey = "ledger.manage";

// Dates and prices stay text: the handler passes them on exactly as received, so this layer does
// not judge their format.
struct CreateGoodBody {
    std::optional<std::string> company_id;
    std::string description{};
    std::string purchase_date{};
    std::string purchase_price{};
    std::optional<std::string> purchase_relation_id;
    std::optional<std::string> category;
    // Absent counts as false when the handler builds the good, so a client has to ask for booking
    // explicitly.
    std::optional<bool> auto_book;
    std::optional<std::string> payment_account;
    std::optional<std::string> journal_id;
};
json::Status decode_record(json::Reader& r, CreateGoodBody& out) {
    // The quoted names are the JSON keys clients send. Renaming one changes the API even when the
    // struct member keeps its name.
    return json::RecordDecoder(r, "CreateGoodBody")
        .optional("company_id", out.company_id)
        .required("description", out.description)
        .required("purchase_date", out.purchase_date)
        .required("purchase_price", out.purchase_price)
        .optional("purchase_relation_id", out.purchase_relation_id)
        .optional("category", out.category)
        .optional("auto_book", out.auto_book)
        .optional("payment_account", out.payment_account)
        .optional("journal_id", out.journal_id)
        .run();
}

struct WriteOffBody {
    std::optional<std::string> company_id;
    std::string good_id{};
    std::optional<std::string> reason;
};
json::Status decode_record(json::Reader& r, WriteOffBody& out) {
    return json::RecordDecoder(r, "WriteOffBody")
        .optional("company_id", out.company_id)
        .required("good_id", out.good_id)
        .optional("reason", out.reason)
        .run();
}

// The id travels in the body rather than the path, and is echoed in the reply to a successful
// sale.
struct SellGoodBody {
    std::optional<std::string> company_id;
    std::string good_id{};
    std::string sale_date{};
    std::string sale_price{};
    std::optional<std::string> sale_relation_id;
    std::optional<std::string> payment_account;
    std::optional<std::string> journal_id;
};
json::Status decode_record(json::Reader& r, SellGoodBody& out) {
    return json::RecordDecoder(r, "SellGoodBody")
        .optional("company_id", out.company_id)
        .required("good_id", out.good_id)
        .required("sale_date", out.sale_date)
        .required("sale_price", out.sale_price)
        .optional("sale_relation_id", out.sale_relation_id)
        .optional("payment_account", out.payment_account)
        .optional("journal_id", out.journal_id)
        .run();
}

// An absent filter stays an empty optional all the way into the margin call, so it remains
// distinct from one sent with a value.
struct MarginGoodsQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> status;
    std::optional<std::string> category;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;
};
void describe_query(QueryDecoder& d, MarginGoodsQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("status", q.status)
        .optional("category", q.category)
        .optional("date_from", q.date_from)
        .optional("date_to", q.date_to);
}

struct MarginGoodQuery {
    std::optional<std::string> company_id;
    std::string id;
};
void describe_query(QueryDecoder& d, MarginGoodQuery& q) {
    d.optional("company_id", q.company_id).required("id", q.id);
}

struct MarginReportQuery {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year = 0;
    // Handed on as an optional, so the report function can tell a request for the year alone from
    // one that names a quarter.
    std::optional<std::uint8_t> quarter;
};
void describe_query(QueryDecoder& d, MarginReportQuery& q) {
    d.optional("company_id", q.company_id).required("fiscal_year", q.fiscal_year).optional("quarter", q.quarter);
}

struct MarginPeriodTotalsQuery {
    std::optional<std::string> company_id;
    std::int32_t fiscal_year = 0;
};
void describe_query(QueryDecoder& d, MarginPeriodTotalsQuery& q) {
    d.optional("company_id", q.company_id).required("fiscal_year", q.fiscal_year);
}

// Successful replies of these handlers leave through here, so creating a good also answers 200,
// with "created" in the body rather than in the status code.
Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

template <class T>
OrderedJson nullable(const std::optional<T>& value) {
    // A missing value becomes an explicit null instead of a missing key, so clients see the same
    // set of keys for every good. Both branches build an OrderedJson because the conditional needs
    // one common type.
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// Shared by the list, the single good and the report items, so a key added or renamed here changes
// all three replies. The keys come out in the order they are assigned.
OrderedJson good_json(const margin::MarginGood& g) {
    OrderedJson o = OrderedJson::object();
    o["id"] = g.id;
    o["company_id"] = g.company_id;
    o["description"] = g.description;
    o["purchase_date"] = g.purchase_date;
    o["purchase_price"] = g.purchase_price;
    o["purchase_relation_id"] = nullable(g.purchase_relation_id);
    o["purchase_transaction_id"] = nullable(g.purchase_transaction_id);
    o["sale_date"] = nullable(g.sale_date);
    o["sale_price"] = nullable(g.sale_price);
    o["sale_relation_id"] = nullable(g.sale_relation_id);
    o["sale_transaction_id"] = nullable(g.sale_transaction_id);
    o["status"] = g.status;
    o["category"] = g.category;
    o["created_at"] = g.created_at;
    // Null when the record carries no margin. Nothing is calculated here: a good without a sale
    // price is not given a margin of zero.
    o["margin"] = nullable(g.margin);
    o["vat_on_margin"] = nullable(g.vat_on_margin);
    return o;
}

Result<Response> list_margin_goods(AppState& state, Request& request) {
    auto query = decode_query<MarginGoodsQuery>(request);
    // The decode error is returned as it is, as the reply itself, whereas the later errors are
    // wrapped in std::unexpected.
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The filters are matched by position and all four have the same type, so swapping two of them
    // would still compile and filter on the wrong field.
    auto goods = margin::list_margin_goods(*state.pool, *company,
                                           {query->status, query->category, query->date_from, query->date_to});
    if (!goods) return std::unexpected(goods.error());
    // Starting from an explicit array makes a company without matching goods answer [] and not
    // null, which is what a default-constructed JSON value would print.
    OrderedJson list = OrderedJson::array();
    for (const auto& g : *goods) list.push_back(good_json(g));
    return json_reply(list);
}

Result<Response> create_margin_good(AppState& state, Request& request) {
    auto body = decode_json_body<CreateGoodBody>(request);
    if (!body) return std::move(body.error());
    // The guard has to follow the decoding because the company id is in the body. From here on the
    // company is taken from the guard's result, not from what the client sent.
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // Filled by position: the description, date and price are all plain strings, so their order
    // must follow the members of NewGood. The compiler would not notice a swap.
    margin::NewGood good{body->description,          body->purchase_date, body->purchase_price,
                         body->purchase_relation_id, body->category,      body->auto_book.value_or(false),
                         body->payment_account,      body->journal_id};
    auto created = margin::create_margin_good(state, guarded->company, good);
    if (!created) return std::unexpected(created.error());
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "created";
    reply["id"] = created->id;
    // Null when the call reports no transaction for the new good.
    reply["transaction_id"] = nullable(created->transaction_id);
    return json_reply(reply);
}

Result<Response> get_margin_good(AppState& state, Request& request) {
    auto query = decode_query<MarginGoodQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // The company that passed the access check goes along with the id, so the lookup is not made
    // on the client's id alone.
    auto good = margin::get_margin_good(*state.pool, *company, query->id);
    if (!good) return std::unexpected(good.error());
    return json_reply(good_json(*good));
}

Result<Response> sell_margin_good(AppState& state, Request& request) {
    auto body = decode_json_body<SellGoodBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // Again positional: three required strings followed by three optional ones. Within each group
    // a swap compiles without complaint.
    margin::Sale sale{body->good_id,          body->sale_date,       body->sale_price,
                      body->sale_relation_id, body->payment_account, body->journal_id};
    auto sold = margin::sell_margin_good(state, guarded->company, sale);
    if (!sold) return std::unexpected(sold.error());
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "sold";
    reply["id"] = body->good_id;
    // Written without nullable, unlike in the reply to a creation: the result of a sale is passed
    // on directly as its transaction id.
    reply["transaction_id"] = sold->transaction_id;
    reply["margin"] = sold->margin.to_string();
    reply["vat_on_margin"] = sold->vat_on_margin.to_string();
    return json_reply(reply);
}

Result<Response> write_off_margin_good(AppState& state, Request& request) {
    auto body = decode_json_body<WriteOffBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // Just success or failure matters here, so the reply is built from the id in the request.
    if (auto done = margin::write_off_margin_good(*state.pool, guarded->company, body->good_id); !done) {
        return std::unexpected(done.error());
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "written_off";
    reply["id"] = body->good_id;
    return json_reply(reply);
}

Result<Response> margin_report(AppState& state, Request& request) {
    auto query = decode_query<MarginReportQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto report = margin::margin_report(*state.pool, *company, query->fiscal_year, query->quarter);
    if (!report) return std::unexpected(report.error());
    // The items are built first but attached last. Since the object keeps insertion order,
    // "period" opens the reply and "items" closes it.
    OrderedJson items = OrderedJson::array();
    for (const auto& g : report->items) items.push_back(good_json(g));
    OrderedJson body = OrderedJson::object();
    body["period"] = report->period;
    body["method"] = report->method;
    // The amounts are written as text through to_string, while the two counts below go in as they
    // are. A client should parse the totals as decimals and not expect JSON numbers.
    body["total_purchases"] = report->total_purchases.to_string();
    body["total_sales"] = report->total_sales.to_string();
    body["total_margin"] = report->total_margin.to_string();
    body["total_vat"] = report->total_vat.to_string();
    body["goods_in_stock"] = report->goods_in_stock;
    body["goods_sold"] = report->goods_sold;
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> list_margin_period_totals(AppState& state, Request& request) {
    auto query = decode_query<MarginPeriodTotalsQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // Everyone who may read the company sees the totals; only those who manage its ledger
    // also keep them.
    const bool store = require_company_permission(state, request, *company, kManageKey).has_value();
    // A failed permission check, for whatever reason, only turns store into false and the caller
    // still gets the rows. With store true this GET request asks for the totals to be kept as
    // well, so it is not purely a read.
    auto rows = margin::margin_period_totals(*state.pool, *company, query->fiscal_year, store);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson list = OrderedJson::array();
    for (const auto& row : *rows) {
        // A fresh object for each row, since it is moved into the list at the end of the pass.
        OrderedJson o = OrderedJson::object();
        o["fiscal_year"] = row.fiscal_year;
        o["period_number"] = row.period_number;
        o["total_purchases"] = row.total_purchases.to_string();
        o["total_sales"] = row.total_sales.to_string();
        o["margin"] = row.margin.to_string();
        o["vat_on_margin"] = row.vat_on_margin.to_string();
        list.push_back(std::move(o));
    }
    return json_reply(list);
}

}  // namespace

// Paths are relative to where the router is mounted. The POST routes are exactly the handlers
// behind the write guard, so a new route that changes goods needs that guard in its handler: the
// router itself checks nothing.
Router build_margin_router() {
    Router router;
    router.get("/goods", list_margin_goods);
    router.post("/goods", create_margin_good);
    router.get("/goods/get", get_margin_good);
    router.post("/goods/sell", sell_margin_good);
    router.post("/goods/write-off", write_off_margin_good);
    router.get("/report", margin_report);
    router.get("/period-totals", list_margin_period_totals);
    return router;
}

}  // namespace vorandel::api

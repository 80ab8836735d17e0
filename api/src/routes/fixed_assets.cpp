// The fixed-asset routes of the annual report: decode, guard, call the register and
// encode. Every route works on the company the company guard settles; the writes also
// pass the permission gate (ledger.manage for the register, booking.create for the
// depreciation booking).

#include "vorandel/api/routes/fixed_assets.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/fixed_assets/fixed_assets.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;
namespace fa = fixed_assets;

constexpr std::string_view kManageKey = "ledger.manage";
constexpr std::string_view kBookKey = "booking.create";

// The company id is kept apart from the asset's fields: it is only a request to the guard, and the
// register gets the fields together with the company the guard returns.
struct CreateFixedAssetBody {
    std::optional<std::string> company_id;
    fa::NewFixedAsset fields;
};
// Description, purchase date and purchase price are the only required keys. The remaining ones may
// be left out, so what is valid in combination is left to check_new_fixed_asset.
json::Status decode_record(json::Reader& r, CreateFixedAssetBody& out) {
    auto& f = out.fields;
    return json::RecordDecoder(r, "CreateFixedAssetBody")
        .optional("company_id", out.company_id)
        .required("description", f.description)
        .optional("category", f.category)
        .required("purchase_date", f.purchase_date)
        .required("purchase_price", f.purchase_price)
        .optional("depreciation_method", f.depreciation_method)
        .optional("depreciation_years", f.depreciation_years)
        .optional("asset_account_id", f.asset_account_id)
        .optional("accumulated_depreciation_account_id", f.accumulated_depreciation_account_id)
        .optional("expense_account_id", f.expense_account_id)
        .optional("disposed_date", f.disposed_date)
        .optional("residual_value", f.residual_value)
        .optional("notes", f.notes)
        .run();
}

// The id names the asset, and the change carries what the client wants altered. As with the create
// body, the company id is only input for the guard.
struct UpdateFixedAssetBody {
    std::string id;
    std::optional<std::string> company_id;
    fa::FixedAssetChange change;
};
// Only the id is required, so a client can send a single field to change, for example {"id": "a1",
// "notes": "sold"}. A field added to the asset must be listed here as well as in the create
// decoder and in asset_json.
json::Status decode_record(json::Reader& r, UpdateFixedAssetBody& out) {
    auto& c = out.change;
    return json::RecordDecoder(r, "UpdateFixedAssetBody")
        .required("id", out.id)
        .optional("company_id", out.company_id)
        .optional("description", c.description)
        .optional("category", c.category)
        .optional("purchase_date", c.purchase_date)
        .optional("purchase_price", c.purchase_price)
        .optional("depreciation_method", c.depreciation_method)
        .optional("depreciation_years", c.depreciation_years)
        .optional("asset_account_id", c.asset_account_id)
        .optional("accumulated_depreciation_account_id", c.accumulated_depreciation_account_id)
        .optional("expense_account_id", c.expense_account_id)
        .optional("disposed_date", c.disposed_date)
        .optional("residual_value", c.residual_value)
        .optional("notes", c.notes)
        .run();
}

// Category and year are filters that the client may leave out. They reach the register as
// optionals, so "no filter" stays distinct from an empty category or year 0.
struct FixedAssetListQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> category;
    std::optional<std::int32_t> year;
};
void describe_query(QueryDecoder& d, FixedAssetListQuery& q) {
    d.optional("company_id", q.company_id).optional("category", q.category).optional("year", q.year);
}

// Each successful route ends here with status 200. Outcomes such as "already_posted" use it too,
// so clients have to look at the body's status field to tell them apart.
Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// Turns an unset value into an explicit JSON null, so the key is present in each reply and clients
// need not test for it. An empty string stays an empty string.
OrderedJson nullable(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The stored form of an asset as the list route sends it. The price and residual value are passed
// on in the type the register record holds, whereas the schedule and deduction replies convert
// their amounts with to_string. The ordered JSON type keeps the keys in the order written here.
OrderedJson asset_json(const fa::FixedAsset& a) {
    OrderedJson o = OrderedJson::object();
    o["id"] = a.id;
    o["company_id"] = a.company_id;
    o["description"] = a.description;
    o["category"] = nullable(a.category);
    o["purchase_date"] = a.purchase_date;
    o["purchase_price"] = a.purchase_price;
    o["depreciation_method"] = a.depreciation_method;
    o["depreciation_years"] = a.depreciation_years;
    o["asset_account_id"] = nullable(a.asset_account_id);
    o["accumulated_depreciation_account_id"] = nullable(a.accumulated_depreciation_account_id);
    o["expense_account_id"] = nullable(a.expense_account_id);
    o["disposed_date"] = nullable(a.disposed_date);
    o["residual_value"] = a.residual_value;
    o["notes"] = nullable(a.notes);
    return o;
}

// The short form of an asset for the investment deduction reply. The flag decides whether the
// disposal date appears at all: qualifying assets are sent without the key, disposal candidates
// with it.
OrderedJson kia_asset_json(const fa::KiaAsset& a, bool with_disposal) {
    OrderedJson o = OrderedJson::object();
    o["id"] = a.id;
    o["description"] = a.description;
    o["purchase_date"] = a.purchase_date;
    o["purchase_price"] = a.purchase_price.to_string();
    // A candidate without a disposal date gets an empty string, not the null that asset_json uses
    // for the same key.
    if (with_disposal) o["disposed_date"] = a.disposed_date ? format_date(*a.disposed_date) : "";
    return o;
}

}  // namespace

Result<Response> list_fixed_assets_route(AppState& state, Request& request) {
    auto query = decode_query<FixedAssetListQuery>(request);
    // The decode error is a ready Response and is returned as a value. Errors from the guard and
    // the register are core errors, which have to go back through std::unexpected.
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto assets = fa::list_fixed_assets(*state.pool, *company, query->category, query->year);
    if (!assets) return std::unexpected(assets.error());
    // Made an array explicitly, because a default-constructed JSON value is null. A company
    // without matching assets therefore gets [] and not null.
    OrderedJson list = OrderedJson::array();
    for (const auto& a : *assets) list.push_back(asset_json(a));
    return json_reply(list);
}

Result<Response> create_fixed_asset_route(AppState& state, Request& request) {
    auto body = decode_json_body<CreateFixedAssetBody>(request);
    if (!body) return std::move(body.error());
    // The body's own checks come before the company is settled.
    if (auto checked = fa::check_new_fixed_asset(body->fields); !checked) return std::unexpected(checked.error());
    // One call settles the company and checks the permission key. From here on only
    // guarded->company may be used, since the id in the body is optional and is no more than a
    // request.
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto id = fa::create_fixed_asset(*state.pool, guarded->company, body->fields);
    // The register hands back the id of the new asset, which the client needs for later updates
    // and deletes.
    if (!id) return std::unexpected(id.error());
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "created";
    reply["id"] = *id;
    return json_reply(reply);
}

Result<Response> update_fixed_asset_route(AppState& state, Request& request) {
    auto body = decode_json_body<UpdateFixedAssetBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // The id comes from the client, so the guarded company is passed along with it and the
    // register knows for which company the change was allowed.
    if (auto updated = fa::update_fixed_asset(*state.pool, guarded->company, body->id, body->change); !updated) {
        return std::unexpected(updated.error());
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "updated";
    reply["id"] = body->id;
    return json_reply(reply);
}

// Takes the asset id and company from the query string and not from a JSON body, unlike create and
// update.
Result<Response> delete_fixed_asset_route(AppState& state, Request& request) {
    auto query = decode_query<CompanyIdQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    if (auto deleted = fa::delete_fixed_asset(*state.pool, guarded->company, query->id); !deleted) {
        return std::unexpected(deleted.error());
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "deleted";
    return json_reply(reply);
}

// Shows the depreciation of one year per asset, with totals, and books nothing; booking is left to
// post_depreciation_route. Hence the plain company guard is used here, without a permission key.
Result<Response> calculate_depreciation_route(AppState& state, Request& request) {
    auto query = decode_query<YearQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto schedule = fa::depreciation_schedule(*state.pool, *company, query->year);
    if (!schedule) return std::unexpected(schedule.error());
    OrderedJson lines = OrderedJson::array();
    // Amounts are sent as text, so a client that reads JSON numbers as floating point can't lose
    // digits. Counts, years and flags keep their own JSON types.
    for (const auto& line : schedule->lines) {
        OrderedJson o = OrderedJson::object();
        o["asset_id"] = line.asset_id;
        o["description"] = line.description;
        o["category"] = nullable(line.category);
        o["purchase_date"] = line.purchase_date;
        o["purchase_price"] = line.purchase_price.to_string();
        o["residual_value"] = line.residual_value.to_string();
        o["depreciation_method"] = line.depreciation_method;
        o["depreciation_years"] = line.depreciation_years;
        o["depreciation_this_year"] = line.result.depreciation_this_year.to_string();
        o["accumulated_depreciation"] = line.result.accumulated_depreciation.to_string();
        o["book_value_end_of_year"] = line.result.book_value_end_of_year.to_string();
        o["months_in_year"] = line.result.months_in_year;
        o["fully_depreciated"] = line.result.fully_depreciated;
        // The object is created anew in each round, so it can be moved into the list without a
        // copy.
        lines.push_back(std::move(o));
    }
    OrderedJson body = OrderedJson::object();
    body["year"] = query->year;
    body["company_id"] = *company;
    // The totals come from the schedule and are not added up again here, so this reply can't
    // differ from what the register computed.
    body["total_depreciation"] = schedule->total_depreciation.to_string();
    body["total_accumulated"] = schedule->total_accumulated.to_string();
    body["total_book_value"] = schedule->total_book_value.to_string();
    body["asset_count"] = schedule->lines.size();
    body["schedule"] = std::move(lines);
    return json_reply(body);
}

// Books the depreciation of one year for the company. Though it writes, its input is the query
// string, and it needs the booking permission instead of the one for managing the register.
Result<Response> post_depreciation_route(AppState& state, Request& request) {
    auto query = decode_query<YearQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kBookKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto posting = fa::post_depreciation(*state.pool, guarded->company, query->year);
    if (!posting) return std::unexpected(posting.error());
    OrderedJson body = OrderedJson::object();
    // The status decides which keys the reply has, and only "posted" carries the total, the asset
    // count and the journal. There is no default branch: a status added to the enum needs its own
    // case, or the client would get an empty object.
    switch (posting->status) {
        // A repeated request is answered as a success with the id of the transaction reported by
        // the register, so a client can retry and still find the booking.
        case fa::DepreciationPosting::Status::AlreadyPosted:
            body["status"] = "already_posted";
            body["transaction_id"] = posting->transaction_id;
            body["year"] = query->year;
            body["message"] = "Afschrijvings-boeking voor dit jaar bestaat al.";
            break;
        // Nothing was booked in this case, so no transaction id is sent.
        case fa::DepreciationPosting::Status::NoDepreciation:
            body["status"] = "no_depreciation";
            body["year"] = query->year;
            body["message"] = "Geen activa met afschrijving in dit jaar.";
            break;
        case fa::DepreciationPosting::Status::Posted:
            body["status"] = "posted";
            body["transaction_id"] = posting->transaction_id;
            body["year"] = query->year;
            body["total_depreciation"] = posting->total_depreciation.to_string();
            body["asset_count"] = posting->asset_count;
            body["journal_id"] = posting->journal_id;
            break;
    }
    return json_reply(body);
}

Result<Response> investment_deduction_route(AppState& state, Request& request) {
    auto query = decode_query<YearQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto report = fa::investment_deduction(*state.pool, *company, query->year);
    if (!report) return std::unexpected(report.error());
    // Both lists are set up as arrays so that an empty one is sent as [].
    OrderedJson qualifying = OrderedJson::array();
    for (const auto& a : report->qualifying) qualifying.push_back(kia_asset_json(a, false));
    OrderedJson candidates = OrderedJson::array();
    for (const auto& a : report->disposal_candidates) candidates.push_back(kia_asset_json(a, true));
    // Stays null when the report has no deduction. The key is sent either way, and kia_available
    // below tells the same as a boolean.
    OrderedJson kia = nullptr;
    if (report->kia) {
        kia = OrderedJson::object();
        // The year of the rates is sent next to the requested year in the outer object, so a
        // client can compare the two.
        kia["rates_year"] = report->kia->rates_year;
        kia["total_investment"] = report->kia->total_investment.to_string();
        kia["kia_amount"] = report->kia->kia_amount.to_string();
        kia["rate_description"] = report->kia->rate_description;
        kia["source"] = report->kia->source;
    }
    OrderedJson body = OrderedJson::object();
    body["year"] = query->year;
    body["company_id"] = *company;
    body["total_investment"] = report->total_investment.to_string();
    // Counted from the report itself, which is left intact when the JSON list is moved into the
    // body on the next line.
    body["qualifying_count"] = report->qualifying.size();
    body["qualifying_assets"] = std::move(qualifying);
    body["kia"] = std::move(kia);
    body["kia_available"] = report->kia.has_value();
    body["disposal_candidates"] = std::move(candidates);
    // Sent with the reply so that clients can show the threshold without keeping a copy of the
    // constant.
    body["min_investment_per_asset"] = fa::kKiaMinimumPerAsset;
    return json_reply(body);
}

}  // namespace vorandel::api

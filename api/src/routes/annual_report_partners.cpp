// The partner routes of the annual report: stakeholders, profit shares, the capital
// mutations of a year and the capital-correction and inventory bookings.

#include <nlohmann/json.hpp>

#include "vorandel/api/annual_report/annual_report.hpp"
#include "vorandel/api/annual_report/partners.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/routes/annual_report.hpp"
#include "vorandel/ledger/json_decode.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;
namespace ar = annual_report;

// Asked for by the writing routes in these handlers; the listings and the capital mutations need
// just read access to the company.
constexpr std::string_view kManageKey = "ledger.manage";

struct CreateStakeholderBody {
    std::optional<std::string> company_id;
    ar::NewStakeholder fields;
};
// Of the stakeholder's own fields only the name is needed for decoding. The others reach
// check_new_stakeholder and create_stakeholder as empty optionals when they were not sent.
json::Status decode_record(json::Reader& r, CreateStakeholderBody& out) {
    return json::RecordDecoder(r, "CreateStakeholderBody")
        .optional("company_id", out.company_id)
        .required("name", out.fields.name)
        .optional("role", out.fields.role)
        .optional("share_pct", out.fields.share_pct)
        .optional("capital_account_id", out.fields.capital_account_id)
        .optional("current_account_id", out.fields.current_account_id)
        .optional("interest_rate_pct", out.fields.interest_rate_pct)
        .optional("sort_order", out.fields.sort_order)
        .run();
}

// The id is kept apart from the change, since it selects the stakeholder and is not itself
// something to update.
struct UpdateStakeholderBody {
    std::string id;
    std::optional<std::string> company_id;
    ar::StakeholderChange change;
};
// These are plain optionals without the separate "present" flag of the analysis routes, so the
// record cannot tell a key sent as null from a key left out.
json::Status decode_record(json::Reader& r, UpdateStakeholderBody& out) {
    return json::RecordDecoder(r, "UpdateStakeholderBody")
        .required("id", out.id)
        .optional("company_id", out.company_id)
        .optional("name", out.change.name)
        .optional("role", out.change.role)
        .optional("share_pct", out.change.share_pct)
        .optional("capital_account_id", out.change.capital_account_id)
        .optional("current_account_id", out.change.current_account_id)
        .optional("interest_rate_pct", out.change.interest_rate_pct)
        .optional("sort_order", out.change.sort_order)
        .run();
}

// Percentages and amounts are held as text, which keeps the digits as they were sent; no
// floating-point value is involved at this level.
struct ProfitShareRow {
    std::optional<std::int64_t> id;
    std::optional<std::string> company_id;
    std::string stakeholder_id;
    std::int32_t fiscal_year = 0;
    std::string share_pct;
    std::string fixed_interest_amount;
    std::optional<std::string> notes;
};
// A row without fixed_interest_amount decodes to the text "0", so later code gets an amount in
// either case. The share percentage has no such default and must be sent.
json::Status decode_record(json::Reader& r, ProfitShareRow& out) {
    return json::RecordDecoder(r, "ProfitShareRow")
        .optional("id", out.id)
        .optional("company_id", out.company_id)
        .required("stakeholder_id", out.stakeholder_id)
        .required("fiscal_year", out.fiscal_year)
        .required("share_pct", out.share_pct)
        .with_default("fixed_interest_amount", out.fixed_interest_amount, std::string("0"))
        .optional("notes", out.notes)
        .run();
}

struct BookCorrectionBody {
    std::optional<std::string> company_id;
    ar::CapitalCorrectionRequest request;
};
// The caller states the opening balance the stakeholder should have, not the size of the
// correction; the booking works out the difference and reports it back. The offset account must be
// named, while the target account may be left out.
json::Status decode_record(json::Reader& r, BookCorrectionBody& out) {
    auto& q = out.request;
    return json::RecordDecoder(r, "BookCorrectionBody")
        .optional("company_id", out.company_id)
        .required("fiscal_year", q.fiscal_year)
        .required("stakeholder_id", q.stakeholder_id)
        .required("target_opening_balance", q.target_opening_balance)
        .optional("target_account_id", q.target_account_id)
        .required("offset_account_id", q.offset_account_id)
        .optional("description", q.description)
        .optional("journal_id", q.journal_id)
        .run();
}

struct BookVoorraadMutationBody {
    std::optional<std::string> company_id;
    ar::InventoryMutationRequest request;
};
// Both target_closing_balance and mutation_amount are optional to the decoder, so it accepts one,
// both or neither. Which of them counts is settled in book_voorraad_mutation and not here.
json::Status decode_record(json::Reader& r, BookVoorraadMutationBody& out) {
    auto& q = out.request;
    return json::RecordDecoder(r, "BookVoorraadMutationBody")
        .optional("company_id", out.company_id)
        .required("fiscal_year", q.fiscal_year)
        .required("voorraad_account_id", q.voorraad_account_id)
        .required("kostprijs_account_id", q.kostprijs_account_id)
        .optional("target_closing_balance", q.target_closing_balance)
        .optional("mutation_amount", q.mutation_amount)
        .optional("period_number", q.period_number)
        .optional("journal_id", q.journal_id)
        .optional("description", q.description)
        .run();
}

// Profit shares are addressed by a number, where stakeholders have text ids, so this query has a
// record of its own.
struct DeleteProfitShareQuery {
    std::int64_t id{};
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, DeleteProfitShareQuery& q) {
    d.required("id", q.id).optional("company_id", q.company_id);
}

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// Writes a JSON null and keeps the key, for columns a client expects in each stakeholder row.
OrderedJson nullable(const std::optional<std::string>& value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

OrderedJson status_reply(const char* status) {
    OrderedJson body = OrderedJson::object();
    body["status"] = status;
    return body;
}

// Uses the decimal's own text form and gives null for a balance that is not there, so a missing
// balance is not mistaken for zero.
OrderedJson decimal_or_null(const std::optional<Decimal>& value) {
    return value ? OrderedJson(value->to_string()) : OrderedJson(nullptr);
}

}  // namespace

Result<Response> list_stakeholders_route(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto rows = ar::list_stakeholders(*state.pool, *company);
    if (!rows) return std::unexpected(rows.error());
    // The reply is a bare array, unlike the profit share listing, which wraps its rows in "items".
    // Clients depend on that difference.
    OrderedJson list = OrderedJson::array();
    for (const auto& s : *rows) {
        OrderedJson item = OrderedJson::object();
        item["id"] = s.id;
        item["company_id"] = s.company_id;
        item["name"] = s.name;
        item["role"] = s.role;
        item["share_pct"] = s.share_pct;
        item["capital_account_id"] = nullable(s.capital_account_id);
        item["current_account_id"] = nullable(s.current_account_id);
        item["interest_rate_pct"] = nullable(s.interest_rate_pct);
        item["sort_order"] = s.sort_order;
        list.push_back(std::move(item));
    }
    return json_reply(list);
}

Result<Response> create_stakeholder_route(AppState& state, Request& request) {
    auto body = decode_json_body<CreateStakeholderBody>(request);
    if (!body) return std::move(body.error());
    // The body's own checks come before the company is settled.
    if (auto checked = ar::check_new_stakeholder(body->fields); !checked) return std::unexpected(checked.error());
    // Because the field checks ran first, a caller with both bad fields and no access sees the
    // validation error and not the guard's.
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // The fields are stored under the company the guard returned, not under the one in the body,
    // which may be empty.
    auto id = ar::create_stakeholder(*state.pool, guarded->company, body->fields);
    if (!id) return std::unexpected(id.error());
    OrderedJson reply = status_reply("created");
    reply["id"] = *id;
    return json_reply(reply);
}

Result<Response> update_stakeholder_route(AppState& state, Request& request) {
    auto body = decode_json_body<UpdateStakeholderBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // The id is passed together with the guarded company, so the update is tied to the company the
    // caller may write to.
    if (auto updated = ar::update_stakeholder(*state.pool, guarded->company, body->id, body->change); !updated) {
        return std::unexpected(updated.error());
    }
    OrderedJson reply = status_reply("updated");
    reply["id"] = body->id;
    return json_reply(reply);
}

Result<Response> delete_stakeholder_route(AppState& state, Request& request) {
    auto query = decode_query<CompanyIdQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // Takes id and company from the query string, since this is a DELETE route without a body.
    if (auto deleted = ar::delete_stakeholder(*state.pool, guarded->company, query->id); !deleted) {
        return std::unexpected(deleted.error());
    }
    return json_reply(status_reply("deleted"));
}

// The fiscal year is optional and is passed on as it came, so leaving it out asks for the shares
// without choosing a year.
Result<Response> list_profit_shares_route(AppState& state, Request& request) {
    auto query = decode_query<OptionalFiscalYearQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto rows = ar::list_profit_shares(*state.pool, *company, query->fiscal_year);
    if (!rows) return std::unexpected(rows.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& p : *rows) {
        OrderedJson item = OrderedJson::object();
        item["id"] = p.id;
        // Filled from the guarded company and not from the row, because the listing was made for
        // that one company.
        item["company_id"] = *company;
        item["stakeholder_id"] = p.stakeholder_id;
        item["fiscal_year"] = p.fiscal_year;
        item["share_pct"] = p.share_pct;
        item["fixed_interest_amount"] = p.fixed_interest_amount;
        // The key is left out when there are no notes, unlike the stakeholder listing, where empty
        // fields appear as null.
        if (p.notes) item["notes"] = *p.notes;
        items.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["items"] = std::move(items);
    return json_reply(body);
}

Result<Response> save_profit_share_route(AppState& state, Request& request) {
    auto body = decode_json_body<ProfitShareRow>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    // Copies the decoded fields over one by one. The company is not part of this copy; it goes in
    // as a separate argument after the guard has settled it. A field added to the row has to be
    // copied here too, or it is dropped without an error.
    ar::ProfitShare share;
    share.stakeholder_id = body->stakeholder_id;
    share.fiscal_year = body->fiscal_year;
    share.share_pct = body->share_pct;
    share.fixed_interest_amount = body->fixed_interest_amount;
    share.notes = body->notes;
    auto id = ar::save_profit_share(*state.pool, guarded->company, share);
    if (!id) return std::unexpected(id.error());
    // The id in the reply is the one save_profit_share returned, not the one from the body, so the
    // client learns the id of a new row as well.
    OrderedJson reply = OrderedJson::object();
    reply["id"] = *id;
    reply["status"] = "saved";
    return json_reply(reply);
}

Result<Response> delete_profit_share_route(AppState& state, Request& request) {
    auto query = decode_query<DeleteProfitShareQuery>(request);
    if (!query) return std::move(query.error());
    auto guarded = ensure_company_write_access(state, request.headers, query->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    if (auto deleted = ar::delete_profit_share(*state.pool, guarded->company, query->id); !deleted) {
        return std::unexpected(deleted.error());
    }
    return json_reply(status_reply("deleted"));
}

// Reports, for one required fiscal year, how each partner's capital moved. The calculation is done
// in capital_mutations; this handler renames its fields for the client and turns the amounts into
// text.
Result<Response> capital_mutations_route(AppState& state, Request& request) {
    auto query = decode_query<FiscalYearQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto mutations = ar::capital_mutations(*state.pool, *company, query->fiscal_year);
    if (!mutations) return std::unexpected(mutations.error());
    OrderedJson partners = OrderedJson::array();
    for (const auto& p : mutations->partners) {
        OrderedJson item = OrderedJson::object();
        item["stakeholder_id"] = p.stakeholder_id;
        item["name"] = p.name;
        item["role"] = p.role;
        // Percentages and the net result use the decimal's own text, while the balances below go
        // through amount_text, so the two kinds can be formatted differently.
        item["share_pct"] = p.share_pct.to_string();
        // A partner without linked accounts has no balances to show. It stays in the list with an
        // "error" text in place of the amounts, and the request as a whole still answers 200.
        // Clients should look for that key before reading the balances.
        if (p.account_ids.empty()) {
            item["error"] = "geen kapitaal- of rekening-courantrekening gekoppeld";
        } else {
            item["account_ids"] = p.account_ids;
            item["opening_balance"] = ar::amount_text(p.movements.opening_balance);
            // Debits on a capital account lower the partner's capital and credits raise it, hence
            // the names withdrawals and contributions.
            item["withdrawals"] = ar::amount_text(p.movements.debits);
            item["contributions"] = ar::amount_text(p.movements.credits);
            item["interest_allowance"] = ar::amount_text(p.interest_allowance);
            item["profit_share_amount"] = ar::amount_text(p.profit_share_amount);
            item["closing_balance"] = ar::amount_text(p.closing_balance);
        }
        partners.push_back(std::move(item));
    }
    OrderedJson body = OrderedJson::object();
    body["fiscal_year"] = query->fiscal_year;
    body["net_result"] = mutations->net_result.to_string();
    body["partners"] = std::move(partners);
    return json_reply(body);
}

// Brings a partner's opening balance to the requested target through a booking. There are two
// successful outcomes, "booked" and "no-op", both with status 200, so a client must read the
// status field to know whether a transaction exists.
Result<Response> book_capital_correction_route(AppState& state, Request& request) {
    auto body = decode_json_body<BookCorrectionBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto outcome = ar::book_capital_correction(*state.pool, guarded->company, body->request);
    if (!outcome) return std::unexpected(outcome.error());
    OrderedJson reply = OrderedJson::object();
    // No transaction_id or account ids are sent in this case, and the correction is the fixed text
    // "0". The balance is called current_opening_balance here.
    if (!outcome->booked) {
        reply["status"] = "no-op";
        reply["current_opening_balance"] = decimal_or_null(outcome->current);
        reply["target_opening_balance"] = decimal_or_null(outcome->target);
        reply["correction_amount"] = "0";
        return json_reply(reply);
    }
    reply["status"] = "booked";
    reply["transaction_id"] = outcome->transaction_id;
    // After a booking the old balance gets the suffix _before, because it no longer describes the
    // present state.
    reply["current_opening_balance_before"] = decimal_or_null(outcome->current);
    reply["target_opening_balance"] = decimal_or_null(outcome->target);
    reply["correction_amount"] = outcome->correction.to_string();
    // The outcome names its accounts by position: the first is the one corrected, the second is
    // the offset. Swapping them would report the booking the wrong way round.
    reply["target_account_id"] = outcome->first_account;
    reply["offset_account_id"] = outcome->second_account;
    return json_reply(reply);
}

// Follows the same pattern as the capital correction, but for the closing balance of the stock
// account, and with the same two outcomes to tell apart.
Result<Response> book_voorraad_mutation_route(AppState& state, Request& request) {
    auto body = decode_json_body<BookVoorraadMutationBody>(request);
    if (!body) return std::move(body.error());
    auto guarded = ensure_company_write_access(state, request.headers, body->company_id, kManageKey);
    if (!guarded) return std::unexpected(guarded.error());
    auto outcome = ar::book_voorraad_mutation(*state.pool, guarded->company, body->request);
    if (!outcome) return std::unexpected(outcome.error());
    OrderedJson reply = OrderedJson::object();
    // As in the capital correction, nothing but the balances and a "0" is reported. Either balance
    // can be null, for instance when the outcome holds no target.
    if (!outcome->booked) {
        reply["status"] = "no-op";
        reply["current_closing_balance"] = decimal_or_null(outcome->current);
        reply["target_closing_balance"] = decimal_or_null(outcome->target);
        reply["correction_amount"] = "0";
        return json_reply(reply);
    }
    reply["status"] = "booked";
    reply["transaction_id"] = outcome->transaction_id;
    reply["current_closing_balance_before"] = decimal_or_null(outcome->current);
    reply["target_closing_balance"] = decimal_or_null(outcome->target);
    // The amount comes from the outcome and not from the request, so it is also filled when the
    // caller gave a target balance and no mutation_amount.
    reply["correction_amount"] = outcome->correction.to_string();
    // For this booking the first account of the outcome is the voorraad account and the second the
    // kostprijs account, matching the two required ids in the request.
    reply["voorraad_account_id"] = outcome->first_account;
    reply["kostprijs_account_id"] = outcome->second_account;
    return json_reply(reply);
}

}  // namespace vorandel::api

// The chart of accounts of one company: listing, reading, creating, changing and
// removing ledger accounts, and the balance and posted lines of one account.
//
// Every route works on the company the company guard admits (the query's company_id,
// or the body's for create and update); changes need "ledger.manage" in that company
// and are handed to the approval engine before they are made.

#include "vorandel/api/routes/ledger.hpp"


#include <nlohmann/json.hpp>

#include "vorandel/api/approvals.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

namespace vorandel::api {
namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kManageKey = "ledger.manage";

// The filter, paging and sorting of the account list as the client sent them. The account type
// stays text here and is translated in list_accounts.
struct LedgerListQuery {
    std::optional<std::string> search;
    std::optional<std::string> account_type;
    std::optional<std::string> category;
    std::uint32_t page = 1;
    std::uint32_t per_page = 100;
    std::optional<std::string> company_id;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_dir;
};
// The defaults for page and per_page repeat the member initialisers of the struct, so change both
// places together.
void describe_query(QueryDecoder& d, LedgerListQuery& q) {
    d.optional("search", q.search)
        .optional("account_type", q.account_type)
        .optional("category", q.category)
        .with_default("page", q.page, std::uint32_t{1})
        .with_default("per_page", q.per_page, std::uint32_t{100})
        .optional("company_id", q.company_id)
        .optional("sort_by", q.sort_by)
        .optional("sort_dir", q.sort_dir);
}

// Names one account for reading and for deleting. The id is a plain string, not an optional one:
// when it is left out it becomes empty, and the lookup is made with that empty id.
struct LedgerIdQuery {
    std::string id;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, LedgerIdQuery& q) {
    d.with_default("id", q.id, std::string()).optional("company_id", q.company_id);
}

// Both the year and the period may be left out. A missing year is replaced by the current fiscal
// year in the handler, whereas a missing up_to_period is handed to the store as absent.
struct LedgerBalanceQuery {
    std::string id;
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
    std::optional<std::uint8_t> up_to_period;
};
void describe_query(QueryDecoder& d, LedgerBalanceQuery& q) {
    d.with_default("id", q.id, std::string())
        .optional("company_id", q.company_id)
        .optional("fiscal_year", q.fiscal_year)
        .optional("up_to_period", q.up_to_period);
}

// The year follows the same rule as in the balance query, so that both routes speak of the same
// year when none is given.
struct LedgerEntriesQuery {
    std::string id;
    std::optional<std::string> company_id;
    std::optional<std::int32_t> fiscal_year;
    std::uint32_t page = 1;
    std::uint32_t per_page = 100;
};
void describe_query(QueryDecoder& d, LedgerEntriesQuery& q) {
    d.with_default("id", q.id, std::string())
        .optional("company_id", q.company_id)
        .optional("fiscal_year", q.fiscal_year)
        .with_default("page", q.page, std::uint32_t{1})
        .with_default("per_page", q.per_page, std::uint32_t{100});
}

Response json_reply(const OrderedJson& body) { return Response::json(200, json_text(body)); }

// The company the request may work on, with the right to change its chart of accounts.
Result<std::string> company_for_change(AppState& state, Request& request, const std::optional<std::string>& company) {
    // The guard runs first because the permission is asked for in the company it returns, which
    // need not be spelled out in the request.
    auto guarded = ensure_company_access(state.pool, request.headers, company);
    if (!guarded) return guarded;
    if (auto allowed = require_company_permission(state, request, *guarded, kManageKey); !allowed) {
        return fail(allowed.error());
    }
    return guarded;
}

// The fiscal year that holds today for the company: named after the calendar year in
// which it starts (setting fiscal_year_start_month, January by default).
std::int32_t current_fiscal_year(AppState& state, const std::string& company) {
    // The "1" is the fallback for a company that has not stored this setting, and makes the fiscal
    // year equal the calendar year.
    const unsigned start_month = storage::fiscal_year_start_month_from(
        storage::load_setting_or_default(*state.pool, company, "fiscal_year_start_month", "1"));
    // The day is taken in UTC, so around midnight the year can change earlier or later than on a
    // local clock.
    const Date today = today_utc();
    const int year = static_cast<int>(today.year());
    // With start month 7, 15 March 2025 gives 3 < 7 and so year 2024, while 1 July 2025 gives 7 <
    // 7, which is false, and so 2025. With start month 1 no month is smaller, and the calendar
    // year is returned.
    return static_cast<unsigned>(today.month()) < start_month ? year - 1 : year;
}

// Asks the approval engine about a change; a pending change id when it is held. A
// failing engine stops the change.
Result<std::optional<std::string>> held_for_approval(AppState& state, const std::string& company,
                                                     std::string_view operation, std::string_view entity_id,
                                                     const LedgerAccount& account) {
    // The whole account goes along as JSON, so the approval request carries the content of the
    // change and not just its id. For a create the entity id is empty.
    const auto decision = request_entity_change_approval(state, company, "ledger_account", entity_id, operation,
                                                         json_text(to_json(account)), std::nullopt);
    if (!decision) return fail(decision.error());
    // Callers have two things to test: the outer result for a failing engine, then the inner
    // optional. An empty optional means go ahead; a filled one means stop and reply with the id in
    // it.
    if (decision->proceed) return std::optional<std::string>{};
    return std::optional<std::string>{decision->pending_change_id};
}

// A held change is answered with status 200, so the client sees only from "status" that nothing
// has been changed yet.
Response pending_reply(const std::string& pending_change_id) {
    OrderedJson body = OrderedJson::object();
    body["status"] = "pending_approval";
    body["pending_change_id"] = pending_change_id;
    return json_reply(body);
}

Response status_reply(std::string_view status) {
    OrderedJson body = OrderedJson::object();
    body["status"] = status;
    return json_reply(body);
}

Result<Response> list_accounts(AppState& state, Request& request) {
    auto query = decode_query<LedgerListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());

    LedgerAccountFilter filter;
    filter.search = query->search;
    filter.category = query->category;
    // Long and short spellings are accepted, and case matters. With any other text, such as
    // "balance", or with none, neither branch runs and the filter's account type keeps its initial
    // value. Comparing an empty optional with text is allowed and yields false.
    if (query->account_type == "Balance" || query->account_type == "B") {
        filter.account_type = AccountType::Balance;
    } else if (query->account_type == "ProfitLoss" || query->account_type == "P") {
        filter.account_type = AccountType::ProfitLoss;
    }
    // Sorting and paging are passed on as decoded; giving them a meaning is left to the store.
    ListParams params;
    params.sort_by = query->sort_by;
    params.sort_dir = query->sort_dir;
    params.page = query->page;
    params.per_page = query->per_page;
    auto page = storage_from_state(state).accounts().list_ledger_accounts_page(*company, filter, params);
    if (!page) return fail(page.error());
    return json_reply(to_json(*page));
}

Result<Response> get_account(AppState& state, Request& request) {
    auto query = decode_query<LedgerIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    auto account = storage_from_state(state).accounts().fetch_ledger_account(*company, query->id);
    if (!account) return fail(account.error());
    // The store's answer has two layers: a failed read was handled above, and an empty optional
    // here means the read worked but found no such account.
    if (!*account) return fail(CoreError::not_found("LedgerAccount", query->id));
    return json_reply(to_json(**account));
}

// Creates an account in three steps: the approval request, the tests for a blank id and
// description, then the insert. The first step that fails or holds the change ends the request.
Result<Response> create_account(AppState& state, Request& request) {
    auto body = decode_json_body<LedgerAccount>(request);
    if (!body) return std::move(body.error());
    auto company = company_for_change(state, request, body->company_id);
    if (!company) return fail(company.error());
    // The company is overwritten before the approval request, so the record that may be held
    // already names the company the guard admitted.
    LedgerAccount account = std::move(*body);
    account.company_id = *company;

    // The approval engine comes first, so an invalid account can also be held.
    auto pending = held_for_approval(state, *company, "create", "", account);
    if (!pending) return fail(pending.error());
    if (*pending) return pending_reply(**pending);
    // Trimming serves the test alone: an id of nothing but spaces is refused, but an accepted id
    // is stored as sent, including spaces around it.
    if (trim_unicode_space(account.id).empty()) return fail(CoreError::validation("Account ID cannot be empty"));
    if (trim_unicode_space(account.description).empty()) {
        return fail(CoreError::validation("Account description cannot be empty"));
    }
    if (auto stored = storage_from_state(state).accounts().insert_ledger_account(account); !stored) {
        return fail(stored.error());
    }
    OrderedJson reply = OrderedJson::object();
    reply["status"] = "created";
    reply["id"] = account.id;
    return json_reply(reply);
}

// Replaces an account's data. The order is existence, closed years, approval, write, so a change
// that is bound to fail does not first wait for an approval.
Result<Response> update_account(AppState& state, Request& request) {
    auto body = decode_json_body<LedgerAccount>(request);
    if (!body) return std::move(body.error());
    auto company = company_for_change(state, request, body->company_id);
    if (!company) return fail(company.error());
    LedgerAccount account = std::move(*body);
    account.company_id = *company;

    // A change of an account that does not exist is reported, not answered as done.
    auto exists = storage_from_state(state).accounts().ledger_account_exists(*company, account.id);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(CoreError::not_found("LedgerAccount", account.id));
    // A change that a closed year holds is refused before it could be held for approval;
    // the store refuses it again in the write itself.
    if (auto allowed = storage_from_state(state).accounts().check_account_change(account); !allowed) {
        return fail(allowed.error());
    }
    // Holding the change leaves the stored account as it is, because the write comes only after
    // this point.
    auto pending = held_for_approval(state, *company, "update", account.id, account);
    if (!pending) return fail(pending.error());
    if (*pending) return pending_reply(**pending);
    auto changed = storage_from_state(state).accounts().update_ledger_account(account);
    if (!changed) return fail(changed.error());
    // The account was there at the start, but it may have been removed since. The write reports
    // whether it changed anything, and false is answered as not found.
    if (!*changed) return fail(CoreError::not_found("LedgerAccount", account.id));
    return status_reply("updated");
}

// Removes an account. It is fetched first for two reasons: an unknown id is reported before the
// approval engine is asked, and the engine receives the account as it is stored, since the request
// holds only its id.
Result<Response> delete_account(AppState& state, Request& request) {
    auto query = decode_query<LedgerIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = company_for_change(state, request, query->company_id);
    if (!company) return fail(company.error());
    const auto store = storage_from_state(state);
    auto account = store.accounts().fetch_ledger_account(*company, query->id);
    if (!account) return fail(account.error());
    if (!*account) return fail(CoreError::not_found("LedgerAccount", query->id));
    auto pending = held_for_approval(state, *company, "delete", query->id, **account);
    if (!pending) return fail(pending.error());
    if (*pending) return pending_reply(**pending);
    // Whether the account is in use is tested by the store as part of the delete, after the
    // approval step. A delete of an account in use can therefore be held first, and is refused
    // only when it gets this far.
    if (auto removed = store.accounts().delete_ledger_account_if_unused(*company, query->id); !removed) {
        return fail(removed.error());
    }
    return status_reply("deleted");
}

Result<Response> get_account_balance(AppState& state, Request& request) {
    auto query = decode_query<LedgerBalanceQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    // The argument of value_or is evaluated in either case, so the company's setting is loaded
    // even when the request names a year.
    const std::int32_t year = query->fiscal_year.value_or(current_fiscal_year(state, *company));
    auto balance = storage_from_state(state).accounts().compute_account_balance(*company, query->id, year,
                                                                                 query->up_to_period);
    if (!balance) return fail(balance.error());
    return json_reply(to_json(*balance));
}

// One posted line of the account with its transaction: its amount in the transaction's
// currency, named beside it, and in the base currency, which the account's balance adds.
OrderedJson ledger_entry_json(const storage::AccountEntry& e) {
    OrderedJson o = OrderedJson::object();
    o["transaction_id"] = e.transaction_id;
    o["line_nr"] = e.line_nr;
    o["journal_id"] = e.journal_id;
    o["date"] = e.date;
    o["tx_description"] = e.tx_description;
    o["description"] = e.description;
    o["amount"] = e.amount;
    o["currency"] = e.currency;
    o["base_amount"] = e.base_amount;
    o["debit_credit"] = e.debit_credit;
    // A missing relation or document reference is written as null, so each entry has the same
    // keys.
    o["relation_id"] = e.relation_id ? OrderedJson(*e.relation_id) : OrderedJson(nullptr);
    o["doc_ref"] = e.doc_ref ? OrderedJson(*e.doc_ref) : OrderedJson(nullptr);
    return o;
}

// Lists one page of an account's posted lines within a single fiscal year.
Result<Response> list_account_entries(AppState& state, Request& request) {
    auto query = decode_query<LedgerEntriesQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());
    const std::int32_t year = query->fiscal_year.value_or(current_fiscal_year(state, *company));

    // Pages count from 1; page 0 has no rows.
    auto entries = storage_from_state(state).accounts().list_account_entries_page(*company, query->id, year,
                                                                                 query->page, query->per_page);
    if (!entries) return fail(entries.error());
    OrderedJson items = OrderedJson::array();
    for (const auto& e : entries->items) items.push_back(ledger_entry_json(e));
    OrderedJson out = OrderedJson::object();
    out["items"] = std::move(items);
    // The total comes from the store, while page and per_page repeat the request, defaults
    // included. A client that sent neither thus sees 1 and 100.
    out["total"] = entries->total;
    out["page"] = query->page;
    out["per_page"] = query->per_page;
    return json_reply(out);
}

}  // namespace

// Reading one account has its own path, "/get", with the id in the query string; "/" is taken by
// the list on GET and by the creation on POST.
Router build_ledger_router() {
    Router router;
    router.get("/", list_accounts);
    router.post("/", create_account);
    router.get("/get", get_account);
    router.put("/update", update_account);
    router.del("/delete", delete_account);
    router.get("/balance", get_account_balance);
    router.get("/entries", list_account_entries);
    return router;
}

}  // namespace vorandel::api

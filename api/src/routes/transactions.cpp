/*
 * Answers the read requests for bookings: a filtered page of transactions, the list of fiscal
 * years, and one transaction with its review mark. Each of the three handlers decodes its query,
 * asks the company guard for the company to use, and only then reads, with the guard's company and
 * not the one named in the query. Connection pool and stores come from the shared AppState. A
 * failure up to the main read ends the request with that step's error, while a failed review read
 * does not. The router binds the handlers to their paths and adds the quick-book and maintenance
 * routes.
 */
#include "vorandel/api/routes/transactions.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/journal/quick_book.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/routes/transaction_maintenance.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/records_json.hpp"
#include "vorandel/storage/transaction_maintenance_store.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

struct TransactionListQuery {
    std::optional<std::string> company_id;
    std::optional<std::string> journal_id;
    std::optional<std::int32_t> fiscal_year;
    std::optional<std::uint8_t> period_number;
    std::optional<std::string> search;
    std::optional<std::uint32_t> page;
    std::optional<std::uint32_t> per_page;
    std::optional<std::string> sort_by;
    std::optional<std::string> sort_dir;
};
void describe_query(QueryDecoder& d, TransactionListQuery& q) {
    d.optional("company_id", q.company_id)
        .optional("journal_id", q.journal_id)
        .optional("fiscal_year", q.fiscal_year)
        .optional("period_number", q.period_number)
        .optional("search", q.search)
        .optional("page", q.page)
        .optional("per_page", q.per_page)
        .optional("sort_by", q.sort_by)
        .optional("sort_dir", q.sort_dir);
}

struct TransactionIdQuery {
    // Optional, so a query without an id still decodes; get_transaction then looks up id 0.
    std::optional<std::int64_t> id;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, TransactionIdQuery& q) { d.optional("id", q.id).optional("company_id", q.company_id); }

Result<Response> list_transactions(AppState& state, Request& request) {
    auto query = decode_query<TransactionListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    // Filters the client left out stay empty optionals, which lets the store tell "not sent" from
    // a sent value.
    TransactionFilter filter;
    filter.journal_id = query->journal_id;
    filter.fiscal_year = query->fiscal_year;
    filter.period_number = query->period_number;
    filter.search = query->search;
    ListParams params;
    params.sort_by = query->sort_by;
    params.sort_dir = query->sort_dir;
    // A request without page and per_page asks for page 1 with 50 rows; per_page=20 alone asks for
    // page 1 with 20.
    params.page = query->page.value_or(1);
    params.per_page = query->per_page.value_or(50);
    auto page = storage_from_state(state).journals().list_transactions_page(*company, filter, params);
    if (!page) return std::unexpected(page.error());
    return Response::json(200, json_text(to_json(*page)));
}

Result<Response> list_transaction_years(AppState& state, Request& request) {
    auto query = decode_query<CompanyQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    auto years = storage::transaction_fiscal_years(*state.pool, *company);
    if (!years) return std::unexpected(years.error());
    Json body = Json::object();
    body["years"] = *years;
    // Takes the first and last element without comparing, so it relies on the years coming in
    // ascending order: 2022, 2023, 2024 gives min 2022 and max 2024. front() and back() are
    // undefined on an empty list, hence the test; the reply then has an empty years array and null
    // for both limits.
    body["min"] = years->empty() ? Json(nullptr) : Json(years->front());
    body["max"] = years->empty() ? Json(nullptr) : Json(years->back());
    return Response::json(200, json_text(body));
}

// Appends the review mark of the transaction and the name of its reviewer. A failed or
// empty read leaves the object without them.
void append_review(storage::Pool& pool, const std::string& company_id, std::int64_t id, Json& out) {
    auto review = storage::fetch_review_mark(pool, company_id, id);
    // Two layers are tested: the read may fail, or succeed with no mark stored. The order matters,
    // since the inner value exists only after a successful read.
    if (!review || !*review) return;
    const auto text_or_null = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
    const storage::StoredReviewMark& stored = **review;
    out["review_status"] = stored.mark.status;
    out["review_note"] = text_or_null(stored.mark.note);
    out["reviewed_at"] = text_or_null(stored.mark.reviewed_at);
    out["reviewed_by"] = text_or_null(stored.mark.reviewed_by);
    out["reviewed_by_name"] = text_or_null(stored.reviewer_name);
}

Result<Response> get_transaction(AppState& state, Request& request) {
    auto query = decode_query<TransactionIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    const std::int64_t id = query->id.value_or(0);
    auto transaction = storage_from_state(state).journals().fetch_transaction(*company, id);
    if (!transaction) return std::unexpected(transaction.error());
    // The read succeeded but found no row, which is reported as not found with the id that was
    // looked up. Dereferencing twice below depends on this test.
    if (!*transaction) return fail(CoreError::not_found("Transaction", std::to_string(id)));
    Json body = to_json(**transaction);
    append_review(*state.pool, *company, id, body);
    return Response::json(200, json_text(body));
}

}  // namespace

Router build_transactions_router() {
    Router router;
    router.get("/", list_transactions);
    router.get("/years", list_transaction_years);
    router.get("/get", get_transaction);
    router.post("/quick-book", journal::quick_book);
    // Changing, reversing, reviewing, deleting and printing bookings.
    add_transaction_maintenance_routes(router);
    return router;
}

}  // namespace vorandel::api

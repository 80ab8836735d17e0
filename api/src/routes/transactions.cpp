#include "vorandel/api/routes/transactions.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/journal/quick_book.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/routes/transaction_maintenance.hpp"
#include "vorandel/api/stores.hpp"
#include "vorandel/ledger/records_json.hpp"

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
    std::optional<std::int64_t> id;
    std::optional<std::string> company_id;
};
void describe_query(QueryDecoder& d, TransactionIdQuery& q) { d.optional("id", q.id).optional("company_id", q.company_id); }

Result<Response> list_transactions(AppState& state, Request& request) {
    auto query = decode_query<TransactionListQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    TransactionFilter filter;
    filter.journal_id = query->journal_id;
    filter.fiscal_year = query->fiscal_year;
    filter.period_number = query->period_number;
    filter.search = query->search;
    ListParams params;
    params.sort_by = query->sort_by;
    params.sort_dir = query->sort_dir;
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
    auto years = storage::with_connection<std::vector<std::int64_t>>(
        *state.pool, [&](SQLite::Database& db) -> Result<std::vector<std::int64_t>> {
            SQLite::Statement q(db,
                                "SELECT DISTINCT fiscal_year FROM transactions WHERE company_id = ?1 ORDER BY fiscal_year");
            q.bind(1, *company);
            std::vector<std::int64_t> out;
            while (q.executeStep()) out.push_back(q.getColumn(0).getInt64());
            return out;
        });
    if (!years) return std::unexpected(years.error());
    Json body = Json::object();
    body["years"] = *years;
    body["min"] = years->empty() ? Json(nullptr) : Json(years->front());
    body["max"] = years->empty() ? Json(nullptr) : Json(years->back());
    return Response::json(200, json_text(body));
}

// A nullable text column as text, or null.
Json text_or_null(const SQLite::Column& c) { return c.isNull() ? Json(nullptr) : Json(c.getString()); }

// Appends the review mark of the transaction and the name of its reviewer. A failed or
// empty read leaves the object without them.
void append_review(storage::Pool& pool, const std::string& company_id, std::int64_t id, Json& out) {
    auto review = storage::with_connection<Json>(pool, [&](SQLite::Database& db) -> Result<Json> {
        SQLite::Statement q(db,
                            "SELECT t.review_status, t.review_note, t.reviewed_at, t.reviewed_by, u.display_name AS "
                            "reviewer_display_name, u.username AS reviewer_username FROM transactions t LEFT JOIN "
                            "users u ON u.id = t.reviewed_by WHERE t.company_id = ?1 AND t.id = ?2");
        q.bind(1, company_id);
        q.bind(2, static_cast<std::int64_t>(id));
        if (!q.executeStep()) return Json(nullptr);
        Json keys = Json::object();
        const SQLite::Column status = q.getColumn(0);
        keys["review_status"] = status.isNull() ? std::string("open") : status.getString();
        keys["review_note"] = text_or_null(q.getColumn(1));
        keys["reviewed_at"] = text_or_null(q.getColumn(2));
        keys["reviewed_by"] = text_or_null(q.getColumn(3));
        Json name(nullptr);
        for (int column : {4, 5, 3}) {
            const SQLite::Column c = q.getColumn(column);
            if (!c.isNull()) {
                name = c.getString();
                break;
            }
        }
        keys["reviewed_by_name"] = std::move(name);
        return keys;
    });
    if (!review || review->is_null()) return;
    for (auto& [key, value] : review->items()) out[key] = value;
}

Result<Response> get_transaction(AppState& state, Request& request) {
    auto query = decode_query<TransactionIdQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return std::unexpected(company.error());
    const std::int64_t id = query->id.value_or(0);
    auto transaction = storage_from_state(state).journals().fetch_transaction(*company, id);
    if (!transaction) return std::unexpected(transaction.error());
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

// The global search: relations, ledger accounts, transactions and booking lines of one
// company, at most ten hits of each, with links into the front end.

#include "vorandel/api/routes/search.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <functional>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api {
namespace {

using Json = nlohmann::ordered_json;

// The search text as a query-string value: every byte but the unreserved characters
// percent-encoded, so the text can never break out of the link's parameter.
std::string query_value_escape(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '.' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0F]);
        }
    }
    return out;
}

Json hit(std::string_view type, std::string id, std::string label, const std::string& url) {
    Json o = Json::object();
    o["type"] = type;
    o["id"] = std::move(id);
    o["label"] = std::move(label);
    o["url"] = url;
    return o;
}

}  // namespace

Result<Response> global_search(AppState& state, Request& request) {
    auto query = decode_query<SearchQuery>(request);
    if (!query) return std::move(query.error());
    auto company = ensure_company_access(state.pool, request.headers, query->company_id);
    if (!company) return fail(company.error());

    // "%" and "_" in the text work as wildcards, as users of the search box expect.
    const std::string pattern = "%" + query->q + "%";
    const std::string escaped = query_value_escape(query->q);
    const std::string relation_url = "/relaties.html?search=" + escaped;
    const std::string account_url = "/grootboek.html?search=" + escaped;
    const std::string booking_url = "/boekingen.html?search=" + escaped;

    auto results = storage::with_connection<Json>(*state.pool, [&](SQLite::Database& db) -> Result<Json> {
        Json out = Json::array();
        const auto run = [&](const char* sql, const std::function<void(SQLite::Statement&)>& on_row) {
            SQLite::Statement q(db, sql);
            q.bind(1, *company);
            q.bind(2, pattern);
            while (q.executeStep()) on_row(q);
        };
        run("SELECT id, name FROM relations WHERE company_id = ?1 AND (id LIKE ?2 OR name LIKE ?2) LIMIT 10",
            [&](SQLite::Statement& q) {
                out.push_back(hit("relation", q.getColumn("id").getString(), q.getColumn("name").getString(),
                                  relation_url));
            });
        run("SELECT id, description FROM ledger_accounts WHERE company_id = ?1 AND (id LIKE ?2 OR description LIKE "
            "?2) LIMIT 10",
            [&](SQLite::Statement& q) {
                out.push_back(hit("account", q.getColumn("id").getString(), q.getColumn("description").getString(),
                                  account_url));
            });
        run("SELECT id, description, date, journal_id FROM transactions WHERE company_id = ?1 AND description LIKE ?2 "
            "LIMIT 10",
            [&](SQLite::Statement& q) {
                out.push_back(hit("transaction", std::to_string(q.getColumn("id").getInt64()),
                                  q.getColumn("journal_id").getString() + " - " +
                                      q.getColumn("description").getString() + " (" +
                                      q.getColumn("date").getString() + ")",
                                  booking_url));
            });
        run("SELECT DISTINCT tl.transaction_id, tl.description, t.date, t.journal_id FROM transaction_lines tl JOIN "
            "transactions t ON tl.company_id = t.company_id AND tl.transaction_id = t.id WHERE tl.company_id = ?1 AND "
            "(tl.description LIKE ?2 OR tl.doc_ref LIKE ?2) LIMIT 10",
            [&](SQLite::Statement& q) {
                out.push_back(hit("transaction_line", std::to_string(q.getColumn("transaction_id").getInt64()),
                                  "Line: " + q.getColumn("description").getString() + " (" +
                                      q.getColumn("date").getString() + ")",
                                  booking_url));
            });
        return out;
    });
    if (!results) return fail(results.error());

    const std::size_t total = results->size();
    Json reply = Json::object();
    reply["results"] = std::move(*results);
    reply["total"] = total;
    return Response::json(200, json_text(reply));
}

}  // namespace vorandel::api

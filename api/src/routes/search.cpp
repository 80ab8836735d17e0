// The global search: relations, ledger accounts, transactions and booking lines of one
// company, at most ten hits of each, with links into the front end.

#include "vorandel/api/routes/search.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/query_records.hpp"
#include "vorandel/api/search/global_search.hpp"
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

    auto found = search_company(*state.pool, *company, pattern);
    if (!found) return fail(found.error());
    Json results = Json::array();
    for (const auto& r : found->relations) results.push_back(hit("relation", r.id, r.name, relation_url));
    for (const auto& a : found->accounts) results.push_back(hit("account", a.id, a.description, account_url));
    for (const auto& t : found->transactions) {
        results.push_back(hit("transaction", std::to_string(t.transaction_id),
                              t.journal_id + " - " + t.description + " (" + t.date + ")", booking_url));
    }
    for (const auto& l : found->lines) {
        results.push_back(hit("transaction_line", std::to_string(l.transaction_id),
                              "Line: " + l.description + " (" + l.date + ")", booking_url));
    }

    const std::size_t total = results.size();
    Json reply = Json::object();
    reply["results"] = std::move(results);
    reply["total"] = total;
    return Response::json(200, json_text(reply));
}

}  // namespace vorandel::api

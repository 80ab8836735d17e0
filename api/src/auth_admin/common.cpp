/*
 * Turns JSON bodies and query strings into the records of the administration handlers and gives
 * those handlers their common replies, time texts and company check. A handler decodes its request
 * first, passes the requested company through the check, and builds its answer as an ordered
 * object that keeps its keys in insertion order. Nothing here holds state between calls.
 */
#include "common.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include "vorandel/api/company_guard.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/records_json.hpp"

namespace vorandel::api::auth_admin {

// An omitted companies stays empty as an optional, so it can be told from an empty list; omitted
// groups simply become an empty list.
json::Status decode_record(json::Reader& r, CreateUserBody& out) {
    return json::RecordDecoder(r, "CreateUserBody")
        .required("username", out.username)
        .required("password", out.password)
        .required("display_name", out.display_name)
        .optional("companies", out.companies)
        .with_default("groups", out.groups, std::vector<std::string>{})
        .run();
}

json::Status decode_record(json::Reader& r, UpdateUserBody& out) {
    return json::RecordDecoder(r, "UpdateUserBody")
        .required("id", out.id)
        .optional("display_name", out.display_name)
        .optional("active", out.active)
        .optional("email", out.email)
        .run();
}

json::Status decode_record(json::Reader& r, InviteClientBody& out) {
    return json::RecordDecoder(r, "InviteClientBody")
        .required("company_id", out.company_id)
        .required("email", out.email)
        .required("display_name", out.display_name)
        .optional("group_ids", out.group_ids)
        .run();
}

void describe_query(QueryDecoder& d, InviteInfoQuery& q) { d.required("token", q.token); }

Response json_reply(const OrderedJson& body) {
    return Response::json(200, json_text(body));
}

std::string now_text() { return format_rfc3339(std::chrono::system_clock::now()); }

std::string time_text_in(std::chrono::seconds from_now) {
    return format_rfc3339(std::chrono::system_clock::now() + from_now);
}

bool users_have_role_column(SQLite::Database& db) {
    try {
        return db.execAndGet("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name = 'role'").getInt64() > 0;
    } catch (const std::exception&) {
        return false;
    }
}

Result<std::string> checked_company(const AppState& state, const Request& request, const std::string& requested) {
    // The trim is only for the test: the text is returned untrimmed.
    if (trim_unicode_space(requested).empty()) return requested;
    return ensure_company_access(state.pool, request.headers, requested);
}

std::int64_t changed_rows(SQLite::Database& db) { return db.getChanges(); }

}  // namespace vorandel::api::auth_admin

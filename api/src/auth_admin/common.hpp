#pragma once
// Shared pieces of the account administration handlers: body and query records, reply
// helpers, time stamps and the company check of company-bound writes.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/ledger/json_decode.hpp"

namespace SQLite {
class Database;
}

namespace vorandel::api::auth_admin {

using OrderedJson = nlohmann::ordered_json;

inline constexpr std::string_view kUsersKey = "admin.users";
inline constexpr std::string_view kApiKeysKey = "admin.api_keys";

// ---- request records of this module ----

struct CreateUserBody {
    std::string username{};
    std::string password{};
    std::string display_name{};
    std::optional<std::vector<std::string>> companies;
    std::vector<std::string> groups{};
};
json::Status decode_record(json::Reader& r, CreateUserBody& out);

struct UpdateUserBody {
    std::string id{};
    std::optional<std::string> display_name;
    std::optional<bool> active;
    std::optional<std::string> email;
};
json::Status decode_record(json::Reader& r, UpdateUserBody& out);

struct InviteClientBody {
    std::string company_id{};
    std::string email{};
    std::string display_name{};
    std::optional<std::vector<std::string>> group_ids;
};
json::Status decode_record(json::Reader& r, InviteClientBody& out);

struct InviteInfoQuery {
    std::string token;
};
void describe_query(QueryDecoder& d, InviteInfoQuery& q);

// ---- replies and times ----

// A 200 reply with the object; texts that are not valid UTF-8 are written with U+FFFD.
Response json_reply(const OrderedJson& body);

// The current time, or the current time plus some seconds, as RFC 3339 UTC text in the
// form sessions, codes and invitations store.
std::string now_text();
std::string time_text_in(std::chrono::seconds from_now);

// Whether the users table still has the legacy `role` column; a failing probe is "no".
bool users_have_role_column(SQLite::Database& db);

// The company a company-bound write of the caller acts on. A blank text is kept as it is,
// so the write fails on it as on any company that does not exist; any other text passes
// the company guard, whose trimmed company is returned.
Result<std::string> checked_company(const AppState& state, const Request& request, const std::string& requested);

// Number of rows the last statement on the connection changed.
std::int64_t changed_rows(SQLite::Database& db);

}  // namespace vorandel::api::auth_admin

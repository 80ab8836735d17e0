#pragma once
// The company guard: the step with which a handler fixes the company a request works
// on, refusing a company its caller may not use.

#include <optional>
#include <string>
#include <string_view>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

// The requested company is trimmed of white space; absent or blank means "default".
//
// API-key requests (see is_api_key_request) are judged by what the authentication
// middleware recorded for the key: a key bound to a company gets that company (when the
// request names none) or the named company only when it is the key's, and in either case
// only while the key's user may work in that company (`user_may_access_company`, asked
// afresh); an unbound key is held to the companies of its user, like that user's session. Session requests need a
// live, verified session of an active user, who must administer the company or have it
// among their companies (`user_may_access_company`: without any company rows, none).
//
// Refusal: AccessDenied "error.access_denied.company" (status 403), also when the
// request carries no usable credentials; a failed session or company-list query is a
// Storage error. The guard never writes.
Result<std::string> ensure_company_access(const storage::PoolHandle& pool, const Headers& headers,
                                          const std::optional<std::string>& requested_company);

// The guard of a write: ensure_company_access, then require_company_permission with
// `permission_key` on the company it settled, refusing with the first refusal of the
// two. Answers the company and the user the request acts as (request_user_id).
struct GuardedWrite {
    std::string company;
    std::optional<std::string> user;
};
Result<GuardedWrite> ensure_company_write_access(const AppState& state, const Headers& headers,
                                                 const std::optional<std::string>& requested_company,
                                                 std::string_view permission_key);

// The company a request's guard settled on, for the request's audit-trail entry, which
// must name the company the request worked on (a body may name it where the query does
// not). While a record lives on a thread, each successful company guard on that thread
// notes its company in the innermost record; the last one noted stands.
class GuardedCompanyRecord {
public:
    GuardedCompanyRecord();
    ~GuardedCompanyRecord();
    GuardedCompanyRecord(const GuardedCompanyRecord&) = delete;
    GuardedCompanyRecord& operator=(const GuardedCompanyRecord&) = delete;

    void note(const std::string& company) { company_ = company; }
    [[nodiscard]] const std::optional<std::string>& company() const { return company_; }

private:
    std::optional<std::string> company_;
    GuardedCompanyRecord* outer_;
};

// The user of the request's session (live, verified, active user); none for API-key
// requests, without a usable `x-session-id` and when the lookup fails.
std::optional<std::string> current_session_user_id(const storage::PoolHandle& pool, const Headers& headers);

}  // namespace vorandel::api

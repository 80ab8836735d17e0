#pragma once
// What the authentication middleware established about the session request it let
// through, kept for the rest of that request on the thread that serves it, so that the
// company guard of the same request need not ask the database again.

#include <optional>
#include <string>

#include "vorandel/api/permissions.hpp"

namespace vorandel::api {

struct SessionFacts {
    std::string session_id;  // the `x-session-id` value judged
    std::string user_id;     // its user: active, session verified
    std::string expires_at;  // the session's end as stored (compared as text)
    std::string company;     // the company judged for the request
    std::optional<CompanyAccess> access;  // the user's access to `company`, when granted
};

// While alive, current_session_facts() on this thread returns `facts`.
class SessionFactsScope {
public:
    explicit SessionFactsScope(const SessionFacts& facts);
    ~SessionFactsScope();
    SessionFactsScope(const SessionFactsScope&) = delete;
    SessionFactsScope& operator=(const SessionFactsScope&) = delete;

private:
    const SessionFacts* outer_;
};

// The facts of the request this thread is serving; null outside an admitted session request.
const SessionFacts* current_session_facts();

}  // namespace vorandel::api

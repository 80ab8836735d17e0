// Request authentication, the company guard and the permission gates as a client sees
// them: a real server with a small test module mounted behind the API's layers.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../api/tests/access_rows.hpp"
#include "test_server.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/error_response.hpp"
#include "vorandel/api/permissions.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using vorandel::test_rows::time_from_now;

namespace {

// The test module. /api/v1/test/echo fixes the company with the guard (from the query,
// or from a JSON body's company_id when one is sent), optionally asks the permission
// gate for the key in `perm`, and reports what the handler saw.
Result<api::Response> echo(api::AppState& state, api::Request& request) {
    // Each layer can hold a different company: the query value is what the caller asks for in the
    // URL, and a company_id in the body replaces it here. The guard then judges the body's company
    // even though the query named another.
    std::optional<std::string> requested = request.query_param("company_id");
    if (!request.body.empty()) {
        // With exceptions turned off, malformed JSON gives a discarded value, for which
        // is_object() is false, so the company from the query stays in force. A company_id that is
        // present has to be a JSON string, because get<std::string>() throws on any other type.
        const auto body = json::parse(request.body, nullptr, false);
        if (body.is_object() && body.contains("company_id")) requested = body["company_id"].get<std::string>();
    }
    // The guard comes before the permission gate because the gate needs a settled company. From
    // here on only *company is used, never the raw requested value, so the echoed company is the
    // one the guard chose.
    auto company = api::ensure_company_access(state.pool, request.headers, requested);
    if (!company) return fail(company.error());
    // Without perm the gate is skipped, which lets the same route test the company rules alone. A
    // refusal passes the gate's own error on, so the client sees that error's status and
    // error_key.
    if (auto perm = request.query_param("perm")) {
        if (auto gate = api::require_company_permission(state, request, *company, *perm); !gate) return fail(gate.error());
    }
    json out;
    out["company"] = *company;
    const auto key_company = request.header("x-vorandel-key-company");
    out["key_company"] = key_company ? json(*key_company) : json(nullptr);
    const auto key_user = request.header("x-vorandel-key-user");
    out["key_user"] = key_user ? json(*key_user) : json(nullptr);
    // This asks for the session's user only. For a request authenticated by an API key the tests
    // expect null here and the key's user in key_user instead.
    const auto user = api::current_session_user_id(state.pool, request.headers);
    out["user"] = user ? json(*user) : json(nullptr);
    return api::Response::json(200, out.dump());
}

// Carries no information beyond its status: a 200 shows that the layers in front let the request
// through. Its body has no company field, so table cases on these routes leave the expected
// company empty.
Result<api::Response> ok(api::AppState&, api::Request&) { return api::Response::json(200, "{}"); }

// Handed to TestServer as the module to mount. The echo path shows the general rules, while the
// other paths are ones the tests expect to be treated differently: public ones, /companies, and
// those under /api/v1/auth/.
void test_routes(api::Router& router) {
    // One handler for all five methods means that a GET and a POST to the same target differ only
    // in the method, so a different answer must come from the read or write rule.
    for (const char* method : {"GET", "POST", "PUT", "DELETE", "PATCH"}) router.add(method, "/api/v1/test/echo", echo);
    router.put("/api/v1/auth/test-echo", ok);
    router.get("/api/v1/companies", ok);
    router.post("/api/v1/companies", ok);
    router.get("/api/v1/settings/version", ok);
    router.get("/api/v1/oauth/login/{provider}", ok);
}

// The stored prefix is the first eight characters, as the legacy key test shows with "kL000000".
// This key and the next share "kC000000", so a prefix lookup alone can't tell them apart and the
// whole key has to be checked.
constexpr const char* kKeyBoundC = "kC000000-bound-to-company-c";
constexpr const char* kKeySamePrefix = "kC000000-another-key-same-prefix";
constexpr const char* kKeyUnbound = "kU000000-unbound-key-of-clerk";
constexpr const char* kKeyReader = "kR000000-key-of-the-reader";
constexpr const char* kKeyLegacy = "kL000000-stored-before-prefixes";
constexpr const char* kKeyInactive = "kI000000-switched-off";
constexpr const char* kKeyOutsideItsUser = "kX000000-bound-where-its-user-may-not-work";

using HeaderList = std::multimap<std::string, std::string>;
HeaderList session(const std::string& id) { return {{"x-session-id", id}}; }
HeaderList bearer(const std::string& token) { return {{"authorization", "Bearer " + token}}; }
// Takes the first list by value so that the caller's list stays unchanged. A multimap keeps equal
// names side by side, so a forged header is sent along with the others and not replaced.
HeaderList with(HeaderList a, const HeaderList& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// Companies A, B, C and the users of the scenarios:
//   root    Admin of "default"         boss_a  Admin of A only, no company links
//   clerk   Boekhouder of A, linked to A and B, may booking.create in A
//   reader  Readonly of A, linked to A  loner   no groups, no links
//   gone    inactive, linked to A      shop    no groups, linked to B and C
class Authentication : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, and the server_ member is constructed
    // before SetUp runs, so the database file is there to be opened. The rows go in through a
    // separate connection to the file the server uses.
    void SetUp() override {
        SQLite::Database db(server_.db_file().string(), SQLite::OPEN_READWRITE);
        // The server has the same file open, so a write here may meet its lock. SQLite then waits
        // up to ten seconds instead of failing at once with a busy error.
        db.setBusyTimeout(10'000);
        test_rows::AccessRows rows(db);
        for (const char* c : {"A", "B", "C"}) rows.company(c);
        for (const char* u : {"root", "boss_a", "clerk", "reader", "loner", "shop"}) rows.user(u);
        rows.user("gone", false);
        rows.member("root", "default", "Admin");
        rows.member("boss_a", "A", "Admin");
        rows.member("clerk", "A", "Boekhouder");
        // The grant belongs to the Boekhouder group of A. Clerk is linked to B as well but has no
        // group there, so booking.create succeeds for company A and is refused for B.
        rows.grant("A", "Boekhouder", "booking.create");
        rows.link("clerk", "A");
        rows.link("clerk", "B");
        rows.member("reader", "A", "Readonly");
        rows.link("reader", "A");
        rows.link("gone", "A");
        rows.link("shop", "B");
        rows.link("shop", "C");
        // Shop gets no session because it appears only as the owner of API keys. Gone does get
        // one, so its 401 has to come from the inactive user and not from an unknown session id.
        for (const char* u : {"root", "boss_a", "clerk", "reader", "loner", "gone"}) {
            rows.session(std::string("s-") + u, u);
        }
        // Both of these sessions belong to clerk, who may work in A. When a request for A with
        // either of them gives 401, the cause is the state of the session, not the user or the
        // company.
        rows.session("s-expired", "clerk", time_from_now(-std::chrono::hours(1)));
        rows.session("s-pending", "clerk", std::nullopt, 0);
        // Shop may work in both B and C, and the two keys with the same prefix are bound to one
        // each. An answer of B for the second key proves that the right row was picked.
        rows.api_key("key-c", kKeyBoundC, "shop", "C");
        rows.api_key("key-same-prefix", kKeySamePrefix, "shop", "B");
        // Clerk is linked to A and B but not to C, so this binding points outside its user's
        // companies. The key itself is valid, which is why the expected answer is 403 and not 401.
        rows.api_key("key-x", kKeyOutsideItsUser, "clerk", "C");
        rows.api_key("key-u", kKeyUnbound, "clerk");
        rows.api_key("key-r", kKeyReader, "reader");
        // Stored without a prefix, to stand for rows written before prefixes existed. The legacy
        // key test depends on the column being null at the start.
        rows.api_key("key-legacy", kKeyLegacy, "root", "A", /*with_prefix=*/false);
        // Root administers "default" and so reaches every company. The 401 expected for this key
        // can therefore only come from the key being switched off.
        rows.api_key("key-off", kKeyInactive, "root", "", true, /*active=*/false);
    }

    HttpResult call(const std::string& method, const std::string& target, const HeaderList& headers,
                    const std::string& body = "") const {
        return server_.client().request(method, target, body, headers);
    }

    TestServer server_{{}, test_routes};
};

// The layers in front of the handler refuse with an empty body, while errors returned by the
// handler carry JSON with an error_key. Checking the body as well as the status shows which of the
// two refused.
void expect_bare(const HttpResult& r, int status, const std::string& what) {
    EXPECT_EQ(r.status, status) << what;
    EXPECT_EQ(r.body, "") << what;
}

std::string echoed(const HttpResult& r, const std::string& field) {
    const auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains(field) || body[field].is_null()) return "<none>";
    return body[field].get<std::string>();
}

}  // namespace

TEST_F(Authentication, RefusalsAreBareWithTheApiHeaders) {
    const auto r = call("GET", "/api/v1/test/echo", {});
    expect_bare(r, 401, "no credentials");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("x-xss-protection"), "1; mode=block");
    EXPECT_EQ(r.header("referrer-policy"), "strict-origin-when-cross-origin");
    EXPECT_EQ(r.header("permissions-policy"), "camera=(), microphone=(), geolocation=()");
    EXPECT_EQ(r.header("cache-control"), "no-cache, no-store, must-revalidate");
    // A refusal has no body, so it must not announce a content type either; nullopt means the
    // header is absent, not empty.
    EXPECT_EQ(r.header("content-type"), std::nullopt);

    // Two different companies are refused before anyone is asked who they are.
    expect_bare(call("GET", "/api/v1/test/echo?company_id=a&company_id=b", {}), 403, "two companies, no credentials");
}

TEST_F(Authentication, MiddlewareDecisions) {
    struct Case {
        std::string method;
        std::string target;
        HeaderList headers;
        int status;
        std::string company;  // echoed company for 200
    };
    // Some targets are percent-encoded to show that decoding comes first. "/api%2Fv1/test/echo"
    // becomes "/api/v1/test/echo" and needs credentials. "company%5Fid=A&company_id=B" names two
    // companies, A and B, and is refused. "B+" decodes to "B" and a space, which differs from "B".
    // "%41" is "A". Repeating the same company twice is accepted.
    const std::vector<Case> cases = {
        // Public paths need nothing, protected ones need credentials.
        {"GET", "/api/v1/settings/version", {}, 200, ""},
        {"GET", "/api/v1/oauth/login/anything", {}, 200, ""},
        {"GET", "/api/v1/companies", {}, 401, ""},
        {"PUT", "/api/v1/auth/test-echo", {}, 401, ""},
        // The path judged is the decoded one the router dispatches on.
        {"GET", "/api%2Fv1/test/echo?company_id=A", {}, 401, ""},
        {"GET", "/api/v1/settings%2Fversion", {}, 200, ""},
        // The requested company comes from the decoded query.
        {"GET", "/api/v1/test/echo?company_id=A&company_id=A", session("s-clerk"), 200, "A"},
        {"GET", "/api/v1/test/echo?company%5Fid=A&company_id=B", session("s-clerk"), 403, ""},
        {"GET", "/api/v1/test/echo?company_id=B&company_id=B+", session("s-clerk"), 403, ""},
        {"GET", "/api/v1/test/echo?company_id=%41", session("s-clerk"), 200, "A"},
        // Sessions: live, verified, active user; then the company.
        {"GET", "/api/v1/test/echo?company_id=A", session("s-expired"), 401, ""},
        {"GET", "/api/v1/test/echo?company_id=A", session("s-pending"), 401, ""},
        {"GET", "/api/v1/test/echo?company_id=A", session("s-gone"), 401, ""},
        {"GET", "/api/v1/test/echo?company_id=A", session("no-such-session"), 401, ""},
        {"GET", "/api/v1/test/echo?company_id=C", session("s-clerk"), 403, ""},
        {"GET", "/api/v1/test/echo", session("s-clerk"), 403, ""},  // names "default", not among its companies
        {"GET", "/api/v1/test/echo?company_id=", session("s-loner"), 403, ""},
        {"GET", "/api/v1/test/echo", session("s-loner"), 403, ""},  // no links: not even "default"
        {"GET", "/api/v1/test/echo?company_id=A", session("s-loner"), 403, ""},
        {"GET", "/api/v1/companies?company_id=A", session("s-loner"), 200, ""},
        {"POST", "/api/v1/companies?company_id=A", session("s-loner"), 403, ""},
        {"PUT", "/api/v1/auth/test-echo?company_id=C", session("s-loner"), 200, ""},
        // Administrators: of "default" for every company, of A for A only.
        {"GET", "/api/v1/test/echo?company_id=C", session("s-root"), 200, "C"},
        {"GET", "/api/v1/test/echo?company_id=A", session("s-boss_a"), 200, "A"},
        {"GET", "/api/v1/test/echo?company_id=B", session("s-boss_a"), 403, ""},
        // Read-only users read, and write only their own account with a session.
        {"GET", "/api/v1/test/echo?company_id=A", session("s-reader"), 200, "A"},
        {"POST", "/api/v1/test/echo?company_id=A", session("s-reader"), 403, ""},
        {"DELETE", "/api/v1/test/echo?company_id=A", session("s-reader"), 403, ""},
        {"PATCH", "/api/v1/test/echo?company_id=A", session("s-reader"), 403, ""},
        {"PUT", "/api/v1/auth/test-echo?company_id=A", session("s-reader"), 200, ""},
        {"PUT", "/api/v1/auth/test-echo?company_id=A", bearer(kKeyReader), 403, ""},
        {"GET", "/api/v1/test/echo?company_id=A", bearer(kKeyReader), 200, "A"},
        // API keys: found by prefix, verified, bound to their company or their user's.
        {"GET", "/api/v1/test/echo?company_id=C", bearer(kKeyBoundC), 200, "C"},
        {"GET", "/api/v1/test/echo", bearer(kKeyBoundC), 403, ""},
        {"GET", "/api/v1/test/echo?company_id=A", bearer(kKeyBoundC), 403, ""},
        {"GET", "/api/v1/test/echo?company_id=B", bearer(kKeySamePrefix), 200, "B"},
        // A bound key acts only where its user may work, with no company-free exception.
        {"GET", "/api/v1/test/echo?company_id=C", bearer(kKeyOutsideItsUser), 403, ""},
        {"GET", "/api/v1/companies?company_id=C", bearer(kKeyOutsideItsUser), 403, ""},
        {"PUT", "/api/v1/auth/test-echo?company_id=C", bearer(kKeyOutsideItsUser), 403, ""},
        {"GET", "/api/v1/test/echo?company_id=C", bearer("kC000000-guessed"), 401, ""},
        {"GET", "/api/v1/test/echo?company_id=C", bearer(kKeyInactive), 401, ""},
        {"GET", "/api/v1/test/echo?company_id=B", bearer(kKeyUnbound), 200, "B"},
        {"GET", "/api/v1/test/echo?company_id=C", bearer(kKeyUnbound), 403, ""},
        {"GET", "/api/v1/test/echo", bearer(kKeyUnbound), 403, ""},
        {"GET", "/api/v1/companies?company_id=C", bearer(kKeyUnbound), 200, ""},
        // The token wins over a session; "Bearer " alone is no token.
        {"GET", "/api/v1/test/echo?company_id=A", with(bearer("wrong-token"), session("s-clerk")), 401, ""},
        {"GET", "/api/v1/test/echo?company_id=A", with(bearer(""), session("s-clerk")), 200, "A"},
        {"GET", "/api/v1/test/echo?company_id=A", with({{"authorization", "bearer x"}}, session("s-clerk")), 200, "A"},
    };
    for (const auto& c : cases) {
        const auto r = call(c.method, c.target, c.headers);
        const std::string what = c.method + " " + c.target;
        if (c.status == 200) {
            EXPECT_EQ(r.status, 200) << what << " " << r.body;
            // Cases answered by ok() have no company to compare.
            if (!c.company.empty()) {
                EXPECT_EQ(echoed(r, "company"), c.company) << what;
            }
        } else {
            // An empty body proves that the request was stopped before echo ran, since the guard
            // inside echo would have answered with an error_key.
            expect_bare(r, c.status, what);
        }
    }
}

TEST_F(Authentication, TheGuardHoldsBodyCompaniesToTheSameRules) {
    struct Case {
        HeaderList headers;
        std::string query_company;
        std::string body_company;
        std::string expected;  // company, or "denied"
    };
    // In each case the credentials may use the query company, so the request reaches echo and the
    // body company alone decides. Clerk with A in the query and C in the body is denied by the
    // guard. For the blank body value, echo has already overwritten the query's C, so the C in the
    // answer has to come from the key's binding.
    const std::vector<Case> cases = {
        {session("s-clerk"), "A", "B", "B"},
        {session("s-clerk"), "A", "C", "denied"},
        {session("s-boss_a"), "A", "B", "denied"},  // Admin of A is no administrator of B
        {session("s-root"), "A", "C", "C"},
        {bearer(kKeyBoundC), "C", "A", "denied"},
        {bearer(kKeyBoundC), "C", " ", "C"},
        {bearer(kKeyUnbound), "A", "B", "B"},
        {bearer(kKeyUnbound), "A", "C", "denied"},
    };
    for (const auto& c : cases) {
        const auto r = call("POST", "/api/v1/test/echo?company_id=" + c.query_company, c.headers,
                            json{{"company_id", c.body_company}}.dump());
        const std::string what = c.query_company + " -> " + c.body_company;
        if (c.expected == "denied") {
            EXPECT_EQ(r.status, 403) << what;
            const auto body = json::parse(r.body, nullptr, false);
            // The JSON error shows that the guard refused, not the middleware, whose 403 has an
            // empty body.
            EXPECT_EQ(body.value("error_key", ""), "error.access_denied") << what << " " << r.body;
        } else {
            EXPECT_EQ(r.status, 200) << what << " " << r.body;
            EXPECT_EQ(echoed(r, "company"), c.expected) << what;
        }
    }
}

TEST_F(Authentication, OnlyTheMiddlewareSetsTheKeyHeaders) {
    // The forged values differ from what the requests below are entitled to, so any that got
    // through would show up as C or root in the echoed fields.
    const HeaderList forged{{"x-vorandel-key-company", "C"}, {"x-vorandel-key-user", "root"}};

    auto r = call("GET", "/api/v1/test/echo?company_id=A", with(forged, session("s-clerk")));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(echoed(r, "key_company"), "<none>");
    EXPECT_EQ(echoed(r, "key_user"), "<none>");
    EXPECT_EQ(echoed(r, "user"), "clerk");

    // The key has no company, so the forged C must vanish and not merely stay unreplaced, while
    // the forged root must give way to clerk, the key's user.
    r = call("GET", "/api/v1/test/echo?company_id=B", with(forged, bearer(kKeyUnbound)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(echoed(r, "key_company"), "<none>");
    EXPECT_EQ(echoed(r, "key_user"), "clerk");
    EXPECT_EQ(echoed(r, "user"), "<none>") << "a key request has no session user";

    // Here the forged header and the key's real binding use the same name with different values;
    // the handler must see C, the bound one.
    r = call("GET", "/api/v1/test/echo?company_id=C", with({{"x-vorandel-key-company", "A"}}, bearer(kKeyBoundC)));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(echoed(r, "key_company"), "C");

    // A forged company header gives a session nothing.
    r = call("GET", "/api/v1/test/echo?company_id=A", with(forged, session("s-loner")));
    expect_bare(r, 403, "forged key company does not widen a session");
}

TEST_F(Authentication, LegacyKeysGetTheirPrefixOnFirstUse) {
    SQLite::Database db(server_.db_file().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10'000);
    test_rows::AccessRows rows(db);
    ASSERT_EQ(rows.key_prefix("key-legacy"), std::nullopt);

    // The wrong key has the same first eight characters as the legacy key, so only the check of
    // the whole key can reject it. The prefix must still be null afterwards.
    EXPECT_EQ(call("GET", "/api/v1/test/echo?company_id=A", bearer("kL000000-wrong")).status, 401);
    EXPECT_EQ(rows.key_prefix("key-legacy"), std::nullopt) << "a failed attempt writes nothing";

    EXPECT_EQ(call("GET", "/api/v1/test/echo?company_id=A", bearer(kKeyLegacy)).status, 200);
    // Read through the test's own connection, so the prefix must have been committed to the file
    // by the server and not just held in its memory.
    EXPECT_EQ(rows.key_prefix("key-legacy"), "kL000000");
    EXPECT_EQ(call("GET", "/api/v1/test/echo?company_id=A", bearer(kKeyLegacy)).status, 200) << "found by prefix now";
}

TEST_F(Authentication, PermissionGateAnswersWithItsKeys) {
    struct Case {
        HeaderList headers;
        std::string target;
        int status;
        std::string error_key;
    };
    // SetUp gives out booking.create in A and nothing else, so boss_a and root pass admin.audit
    // through their Admin membership. In the last case root's session would be allowed, and the
    // 400 shows that the key's user, clerk, was judged instead.
    const std::vector<Case> cases = {
        {session("s-clerk"), "/api/v1/test/echo?company_id=A&perm=booking.create", 200, ""},
        {session("s-clerk"), "/api/v1/test/echo?company_id=A&perm=booking.delete", 400, "error.permission_denied"},
        {session("s-clerk"), "/api/v1/test/echo?company_id=B&perm=booking.create", 400, "error.permission_denied"},
        {session("s-boss_a"), "/api/v1/test/echo?company_id=A&perm=admin.audit", 200, ""},
        {session("s-root"), "/api/v1/test/echo?company_id=B&perm=admin.audit", 200, ""},
        // An API key acts as its own user, with that user's rights in the company...
        {bearer(kKeyUnbound), "/api/v1/test/echo?company_id=A&perm=booking.create", 200, ""},
        // ...and never borrows the rights of a session it is sent with.
        {with(bearer(kKeyUnbound), session("s-root")), "/api/v1/test/echo?company_id=A&perm=booking.delete", 400,
         "error.permission_denied"},
    };
    for (const auto& c : cases) {
        const auto r = call("GET", c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
        if (!c.error_key.empty()) {
            EXPECT_EQ(json::parse(r.body, nullptr, false).value("error_key", ""), c.error_key) << c.target;
        }
    }
}

// The tables are dropped from the last one a request needs back to the first, and none is
// restored. Each request thus gets past the earlier lookups and fails at the table just removed;
// another order would hide the later failures behind the earlier ones.
TEST_F(Authentication, FailedLookupsRefuse) {
    SQLite::Database db(server_.db_file().string(), SQLite::OPEN_READWRITE);
    db.setBusyTimeout(10'000);

    // The middleware can still do its work, so the request reaches the gate. Being unable to read
    // the grants counts as not having the permission, even though clerk holds booking.create in A.
    db.exec("DROP TABLE group_permissions");
    auto r = call("GET", "/api/v1/test/echo?company_id=A&perm=booking.create", session("s-clerk"));
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error_key", ""), "error.permission_denied");

    db.exec("DROP TABLE user_groups");
    // A POST is used because writes are where the user's groups matter for the read-only rule. The
    // answer is 500, so an unreadable table is kept apart from a real refusal with 403.
    expect_bare(call("POST", "/api/v1/test/echo?company_id=A", session("s-clerk")), 500, "groups unreadable on a write");

    db.exec("DROP TABLE user_companies");
    expect_bare(call("GET", "/api/v1/test/echo?company_id=A", session("s-clerk")), 500, "company list unreadable");

    db.exec("DROP TABLE sessions");
    // Expects 500 and not 401: failing to look up a session is not the same as finding that it
    // doesn't exist.
    expect_bare(call("GET", "/api/v1/test/echo?company_id=A", session("s-clerk")), 500, "sessions unreadable");
    db.exec("DROP TABLE api_keys");
    // Switches to a bearer key, since a session request would stop at the dropped sessions table
    // and say nothing about api_keys.
    expect_bare(call("GET", "/api/v1/test/echo?company_id=C", bearer(kKeyBoundC)), 500, "keys unreadable");
}

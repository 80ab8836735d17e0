/*
 * Checks who may do what: how a session or API key in the request headers leads to a user, and how
 * that user's groups, grants and company links open or close a company. The database tests share a
 * fixture that builds a fresh SQLite file for each test, so a test can rename a group or drop a
 * table without touching the next one. Requests are reduced to their headers, and results are
 * turned into short strings by the outcome overloads, which lets tables of cases state the
 * expected answer as text. Token parsing, group descriptions, public paths and client addresses
 * are tested without a database.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "access_rows.hpp"
#include "vorandel/api/company_guard.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"

using namespace vorandel;
using namespace vorandel::api;
using vorandel::test_rows::time_from_now;
namespace fs = std::filesystem;

namespace {

// A migrated database in a temporary folder with the companies "default", A, B and C
// and a cast of users:
//   root     Admin of "default"            (system-wide administrator)
//   boss_a   Admin of A only               (administrator of A)
//   clerk    Boekhouder of A, linked to A and B, holds booking.create in A
//   reader   Readonly of A, linked to A
//   loner    no groups, no company links
//   gone     inactive, linked to A
class AccessDb : public ::testing::Test {
protected:
    // Runs before each test. The order matters: the schema comes first, then the companies, then
    // the users, and only then the memberships, grants, links and sessions that refer to them.
    void SetUp() override {
        std::random_device rd;
        // Two random draws in the name keep test processes that run at the same time out of each
        // other's folder.
        dir_ = fs::temp_directory_path() / ("vorandel-access-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        pool_ = storage::open_database("sqlite:" + (dir_ / "a.db").string()).value();
        EXPECT_TRUE(storage::migrate(*pool_));
        // The loop below adds only A, B and C, so "default" must come from here before root can
        // join its Admin group. A failed assertion in SetUp also keeps the test body from running
        // on a half-built database.
        ASSERT_TRUE(storage::ensure_company_row(*pool_, "default", "Mijn Administratie"));
        state_.pool = pool_;

        auto conn = pool_->acquire().value();
        test_rows::AccessRows rows(conn.db());
        for (const char* c : {"A", "B", "C"}) rows.company(c);
        for (const char* u : {"root", "boss_a", "clerk", "reader", "loner"}) rows.user(u);
        rows.user("gone", false);
        rows.member("root", "default", "Admin");
        rows.member("boss_a", "A", "Admin");
        rows.member("clerk", "A", "Boekhouder");
        rows.grant("A", "Boekhouder", "booking.create");
        // clerk now holds booking.create through both Boekhouder and Api. The key must still come
        // out once, which PermissionKeysArePerCompanyAndExact checks by comparing with a set of
        // one element.
        rows.member("clerk", "A", "Api");
        rows.grant("A", "Api", "booking.create");  // the same key through a second group
        rows.link("clerk", "A");
        // The link to B comes without any group in B. That separates the two gates: clerk is
        // accepted as a member of B but holds no permission there.
        rows.link("clerk", "B");
        rows.member("reader", "A", "Readonly");
        rows.link("reader", "A");
        rows.link("gone", "A");
        // Session ids are "s-" plus the user id, for example "s-clerk". The inactive user gets one
        // too, so that a refusal of "s-gone" is due to the user and not to a missing session.
        for (const char* u : {"root", "boss_a", "clerk", "reader", "loner", "gone"}) {
            rows.session(std::string("s-") + u, u);
        }
        // This session and the next belong to clerk, whose "s-clerk" is accepted, so only the
        // state of the session can explain a refusal. This one ended a second ago.
        rows.session("s-expired", "clerk", time_from_now(std::chrono::seconds(-1)));
        // No expiry time is passed here. The final 0 marks the session as still owing its second
        // factor.
        rows.session("s-pending", "clerk", std::nullopt, 0);
    }

    // The error_code overload of remove_all reports a failure instead of throwing, so a folder
    // that can't be removed does not fail the test.
    void TearDown() override {
        pool_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Changes the database behind the back of the code under test, on a connection held only for
    // this one statement. The calls that follow then meet the renamed group or the missing table.
    void exec(const std::string& sql) {
        auto conn = pool_->acquire().value();
        conn.db().exec(sql);
    }

    // The header is present even for an empty id, so session("") is a different request from one
    // with no headers at all.
    static Headers session(const std::string& id) { return Headers{{"x-session-id", id}}; }

    fs::path dir_;
    storage::PoolHandle pool_;
    AppState state_;
};

// For the gates that return no value. A Validation error gives its bare message, such as
// "error.permission_denied", while other errors give their full text, so an unexpected kind of
// error does not match by accident.
std::string outcome(const Result<void>& r) {
    if (r) return "ok";
    const auto* v = r.error().get<error_case::Validation>();
    return v ? v->message : r.error().to_string();
}

// For calls that return a company or user id, which is passed through as it is. The "denied:"
// prefix keeps a refusal from reading like an id, and storage errors become one word so that no
// case depends on the database's own wording.
std::string outcome(const Result<std::string>& r) {
    if (r) return *r;
    if (const auto* d = r.error().get<error_case::AccessDenied>()) return "denied:" + d->message;
    if (r.error().is<error_case::Storage>()) return "storage";
    return r.error().to_string();
}

}  // namespace

TEST(SessionToken, BearerWinsElseTheSessionHeader) {
    // An absent token and an empty one are different results: nullopt means that no usable token
    // was found, "" that the Bearer header won but carried nothing.
    struct Case {
        Headers headers;
        std::optional<std::string> token;
    };
    // The scheme must match exactly, so "bearer abc" and "Basic abc" both fall back to the session
    // header. In a session id the control characters 0x7F and 0x01 make the whole value unusable,
    // while a tab is kept.
    const std::vector<Case> cases = {
        {{{"authorization", "Bearer abc"}, {"x-session-id", "s"}}, "abc"},
        {{{"authorization", "Bearer "}, {"x-session-id", "s"}}, ""},  // empty token, session not consulted
        {{{"authorization", "bearer abc"}, {"x-session-id", "s"}}, "s"},
        {{{"authorization", "Basic abc"}, {"x-session-id", "s"}}, "s"},
        {{{"authorization", "Bearer\xC3\xA9"}, {"x-session-id", "s"}}, "s"},
        {{{"x-session-id", "s\x7F"}}, std::nullopt},
        {{{"x-session-id", "s\x01"}}, std::nullopt},
        {{{"x-session-id", "s\tt"}}, "s\tt"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(session_token_from_headers(c.headers), c.token);
}

TEST_F(AccessDb, SessionUserNeedsALiveVerifiedSessionOfAnActiveUser) {
    EXPECT_EQ(session_user_id(pool_, session("s-clerk")), "clerk");
    EXPECT_EQ(current_session_user_id(pool_, session("s-clerk")), "clerk");
    // Each id fails for its own reason: expired, second factor open, user inactive, unknown,
    // empty. All give the same nullopt, so a caller can't tell them apart.
    for (const char* id : {"s-expired", "s-pending", "s-gone", "nope", ""}) {
        EXPECT_EQ(session_user_id(pool_, session(id)), std::nullopt) << id;
    }
    // A request that presents an API key is its key's, whatever session id it adds.
    const Headers keyed{{"authorization", "Bearer k3y-token"}, {"x-session-id", "s-root"}};
    EXPECT_EQ(session_user_id(pool_, keyed), std::nullopt);
    EXPECT_EQ(current_session_user_id(pool_, keyed), std::nullopt);
    // "Bearer " alone presents no key.
    EXPECT_EQ(session_user_id(pool_, Headers{{"authorization", "Bearer "}, {"x-session-id", "s-clerk"}}), "clerk");
}

// Two levels are kept apart: Admin of "default" counts for each company, Admin of another company
// for that company alone. root therefore administers B without a membership there.
TEST_F(AccessDb, OnlyTheAdminGroupOfDefaultAdministersEveryCompany) {
    EXPECT_TRUE(user_is_admin(pool_, "root"));
    EXPECT_FALSE(user_is_admin(pool_, "boss_a")) << "Admin of A is no system-wide administrator";
    EXPECT_TRUE(is_company_admin(pool_, "boss_a", "A"));
    EXPECT_FALSE(is_company_admin(pool_, "boss_a", "B"));
    EXPECT_TRUE(is_company_admin(pool_, "root", "B"));
    EXPECT_FALSE(is_company_admin(pool_, "clerk", "A"));

    // Only the name of the group changes, not root's membership, and that is enough to lose the
    // administrator's rights. Renaming this group in a live system would have the same effect.
    exec("UPDATE groups SET name = 'Beheer' WHERE company_id = 'default' AND name = 'Admin'");
    EXPECT_FALSE(user_is_admin(pool_, "root")) << "the group counts by its name";
}

TEST_F(AccessDb, PermissionKeysArePerCompanyAndExact) {
    EXPECT_EQ(load_user_permission_keys(pool_, "A", "clerk"), std::set<std::string>{"booking.create"});
    // Being linked to B brings no keys, because keys come from groups and clerk has none in B.
    EXPECT_TRUE(load_user_permission_keys(pool_, "B", "clerk").empty());
    EXPECT_TRUE(user_has_permission(pool_, "A", "clerk", "booking.create"));
    // Keys are compared whole and by case: neither a capital letter nor the part before the dot is
    // enough.
    EXPECT_FALSE(user_has_permission(pool_, "A", "clerk", "Booking.create"));
    EXPECT_FALSE(user_has_permission(pool_, "A", "clerk", "booking"));
}

TEST_F(AccessDb, PermissionGate) {
    struct Case {
        std::string session;
        std::string company;
        std::string key;
        std::string expected;
    };
    // The two refusals differ: "error.unauthorized" means that no live session was found,
    // "error.permission_denied" that the user is known but lacks the key. root passes even for a
    // company that does not exist and a key nobody defined, so this gate can't be used to check
    // either. boss_a passes in A for admin.audit, a key that SetUp names in no grant.
    const std::vector<Case> cases = {
        {"s-root", "B", "admin.audit", "ok"},
        {"s-root", "nonexistent", "anything", "ok"},
        {"s-boss_a", "A", "admin.audit", "ok"},
        {"s-boss_a", "B", "booking.create", "error.permission_denied"},
        {"s-clerk", "A", "booking.create", "ok"},
        {"s-clerk", "A", "booking.delete", "error.permission_denied"},
        {"s-clerk", "B", "booking.create", "error.permission_denied"},
        {"s-loner", "default", "booking.create", "error.permission_denied"},
        {"s-expired", "A", "booking.create", "error.unauthorized"},
        {"s-pending", "A", "booking.create", "error.unauthorized"},
        {"s-gone", "A", "booking.create", "error.unauthorized"},
        {"", "A", "booking.create", "error.unauthorized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(require_company_permission(state_, session(c.session), c.company, c.key)), c.expected)
            << c.session << " " << c.company << " " << c.key;
    }
    // This gate takes sessions only; a request with an API key is answered as if nobody were
    // signed in.
    EXPECT_EQ(outcome(require_company_permission(state_, Headers{{"authorization", "Bearer k3y"}}, "A", "x")),
              "error.unauthorized");

    // Working on a copy leaves the fixture's state_ with its pool. The empty headers below show
    // that single-user mode asks for no session either.
    AppState single = state_;
    single.single_user = true;
    single.pool = nullptr;  // not even consulted
    EXPECT_EQ(outcome(require_company_permission(single, Headers{}, "A", "booking.create")), "ok");
    EXPECT_EQ(outcome(require_company_member(single, Headers{}, "A")), "ok");
}

TEST_F(AccessDb, MembershipGate) {
    struct Case {
        std::string session;
        std::string company;
        std::string expected;
    };
    // A group can stand in for a link: SetUp links boss_a to nothing, yet Admin of A is a member
    // of A. Company ids are compared by case, so "a" is not A. The session is judged before the
    // company, which is why "s-pending" gives "error.unauthorized" for a company its user is
    // linked to.
    const std::vector<Case> cases = {
        {"s-root", "C", "ok"},
        {"s-boss_a", "A", "ok"},
        {"s-boss_a", "B", "error.permission_denied"},
        {"s-clerk", "A", "ok"},
        {"s-clerk", "B", "ok"},
        {"s-clerk", "C", "error.permission_denied"},
        {"s-clerk", "a", "error.permission_denied"},
        {"s-clerk", "default", "error.permission_denied"},
        // Without company links a user reaches no company, "default" included.
        {"s-loner", "default", "error.permission_denied"},
        {"s-loner", "C", "error.permission_denied"},
        {"s-pending", "A", "error.unauthorized"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(require_company_member(state_, session(c.session), c.company)), c.expected)
            << c.session << " " << c.company;
    }
}

TEST_F(AccessDb, GlobalPermissionLooksAtCompanyDefault) {
    {
        // The block ends the hold on this connection before the gate makes its own lookups through
        // the pool.
        auto conn = pool_->acquire().value();
        test_rows::AccessRows rows(conn.db());
        rows.grant("default", "Admin", "admin.audit");
    }
    // Unlike the company gates, this one hands back the id of the user on success.
    EXPECT_EQ(outcome(require_global_permission(state_, session("s-root"), "admin.audit")), "root");
    EXPECT_FALSE(require_global_permission(state_, session("s-boss_a"), "admin.audit"));
    // Admin of another company only: the grant of company "default" is missing.
    EXPECT_EQ(require_global_permission(state_, session("s-boss_a"), "admin.audit").error().to_string(),
              "Access denied: error.access_denied.admin_only");
    // A session that still owes its second factor, and no session at all.
    EXPECT_EQ(require_global_permission(state_, session("s-pending"), "admin.audit").error().to_string(),
              "Authentication failed: error.auth.invalid_session");
    // The message depends on whether the request carried a token: none gives no_session, while one
    // that leads to no live session gives invalid_session.
    EXPECT_EQ(require_global_permission(state_, Headers{}, "admin.audit").error().to_string(),
              "Authentication failed: error.auth.no_session");
    // An API key is looked up as a session id and never passes.
    EXPECT_EQ(require_global_permission(state_, Headers{{"authorization", "Bearer tok"}}, "admin.audit").error().to_string(),
              "Authentication failed: error.auth.invalid_session");
}

TEST_F(AccessDb, CompanyGuard) {
    struct Case {
        Headers headers;
        // The company the request asks for. A missing or blank value falls back: to "default" for
        // a session, to the key's own company for a bound key.
        std::optional<std::string> requested;
        std::string expected;
    };
    const std::string denied = "denied:error.access_denied.company";
    // The two x-vorandel-key headers play the part of the middleware, which names the company and
    // the user behind an API key.
    const Headers key_a{{"authorization", "Bearer tok"}, {"x-vorandel-key-company", "A"}, {"x-vorandel-key-user", "clerk"}};
    // The key is bound to C, but clerk has no link to C. Both limits must hold, so the binding
    // can't widen what the user may reach.
    const Headers key_c_of_clerk{{"authorization", "Bearer tok"}, {"x-vorandel-key-company", "C"},
                                 {"x-vorandel-key-user", "clerk"}};
    const Headers unbound_key_of_clerk{{"authorization", "Bearer tok"}, {"x-vorandel-key-user", "clerk"}};
    // On success the guard returns the company to work in, not just a yes, and that is the trimmed
    // id: " A\t" gives "A". For root it returns "no-such-company" unchanged, so a returned id is
    // no proof that the company exists.
    const std::vector<Case> cases = {
        // Sessions.
        {session("s-clerk"), " A\t", "A"},
        {session("s-clerk"), "B", "B"},
        {session("s-clerk"), "C", denied},
        {session("s-clerk"), "a", denied},
        {session("s-clerk"), std::nullopt, denied},  // "default" is not among its companies
        {session("s-loner"), std::nullopt, denied},  // no links: not even "default"
        {session("s-loner"), "  ", denied},
        {session("s-loner"), "A", denied},
        {session("s-root"), "no-such-company", "no-such-company"},
        {session("s-root"), std::nullopt, "default"},
        {session("s-boss_a"), "A", "A"},
        {session("s-boss_a"), "B", denied},
        // No live session: refused, never waved through.
        {session("s-expired"), "A", denied},
        {session("s-pending"), "A", denied},
        {session("s-gone"), "A", denied},
        {session("nope"), std::nullopt, denied},
        {Headers{}, "A", denied},
        {Headers{{"x-session-id", "s-clerk\x80"}}, "A", denied},
        // API keys bound to a company.
        {key_a, "A", "A"},
        {key_a, std::nullopt, "A"},
        {key_a, " ", "A"},
        {key_a, "B", denied},
        {key_a, "default", denied},
        // ...acting only where their user may work, and only for a user the middleware named.
        {key_c_of_clerk, "C", denied},
        {key_c_of_clerk, std::nullopt, denied},
        {Headers{{"authorization", "Bearer tok"}, {"x-vorandel-key-company", "A"}}, "A", denied},
        // A bound key's company is used as the middleware wrote it, also outside ASCII.
        {Headers{{"authorization", "Bearer tok"}, {"x-vorandel-key-company", "caf\xC3\xA9"}}, "B", denied},
        // An unbound key is held to its user's companies.
        {unbound_key_of_clerk, "B", "B"},
        {unbound_key_of_clerk, "C", denied},
        {unbound_key_of_clerk, std::nullopt, denied},
        // A key request without the middleware's marks, session id or not: refused.
        {Headers{{"authorization", "Bearer tok"}, {"x-session-id", "s-root"}}, "A", denied},
        // "Bearer " alone is no key: the session decides.
        {Headers{{"authorization", "Bearer "}, {"x-session-id", "s-clerk"}}, "C", denied},
        {Headers{{"authorization", "Bearer "}, {"x-session-id", "s-clerk"}}, "A", "A"},
        {Headers{{"authorization", "bearer tok"}, {"x-session-id", "s-clerk"}}, "A", "A"},
    };
    for (const auto& c : cases) {
        std::string shown;
        // Lists the headers for the failure message, as many cases differ in nothing else.
        for (const auto& [k, v] : c.headers) shown += k + "=" + v + " ";
        EXPECT_EQ(outcome(ensure_company_access(pool_, c.headers, c.requested)), c.expected)
            << shown << "requested " << c.requested.value_or("<none>");
    }
}

TEST_F(AccessDb, FailedLookupsRefuse) {
    // The tables are dropped one after another and stay gone, so each group of checks also runs
    // without the tables dropped before it. Moving a block changes what it tests.
    exec("DROP TABLE user_companies");
    // The same missing table shows up differently: the guard reports a storage error, while the
    // member gate turns it into a plain refusal. Neither lets the request through.
    EXPECT_EQ(outcome(ensure_company_access(pool_, session("s-clerk"), "A")), "storage");
    EXPECT_EQ(outcome(require_company_member(state_, session("s-clerk"), "A")), "error.permission_denied");
    EXPECT_EQ(outcome(require_company_member(state_, session("s-loner"), "default")), "error.permission_denied");
    EXPECT_EQ(outcome(ensure_company_access(pool_, session("s-root"), "A")), "A") << "administrators need no list";

    exec("DROP TABLE group_permissions");
    EXPECT_EQ(outcome(require_company_permission(state_, session("s-clerk"), "A", "booking.create")),
              "error.permission_denied");

    // Without sessions nobody can be identified, so even root is refused: the guard reports the
    // storage error and the permission gate says unauthorized.
    exec("DROP TABLE sessions");
    EXPECT_EQ(outcome(ensure_company_access(pool_, session("s-root"), "A")), "storage");
    EXPECT_EQ(outcome(require_company_permission(state_, session("s-root"), "A", "x")), "error.unauthorized");

    // A default AppState has no pool and is not in single-user mode. That must end in a refusal,
    // not in a use of the null pool.
    AppState no_pool;
    EXPECT_EQ(outcome(require_company_permission(no_pool, session("s-root"), "A", "x")), "error.unauthorized");
    EXPECT_FALSE(ensure_company_access(nullptr, session("s-root"), "A"));
}

TEST_F(AccessDb, ReadOnlyUsers) {
    {
        // "mixed" is Readonly in A but Boekhouder in B, and "renamed" is in a group that differs
        // from Readonly only by case.
        auto conn = pool_->acquire().value();
        test_rows::AccessRows rows(conn.db());
        rows.user("mixed");
        rows.member("mixed", "A", "Readonly");
        rows.member("mixed", "B", "Boekhouder");
        rows.user("renamed");
        rows.member("renamed", "A", "readonly");
    }

    EXPECT_TRUE(is_read_only_user(pool_, "reader"));
    EXPECT_FALSE(is_read_only_user(pool_, "mixed")) << "a writing group elsewhere lifts it";
    EXPECT_FALSE(is_read_only_user(pool_, "renamed")) << "names are exact";
    // Having no groups at all does not make a user read-only; such a user is stopped by the
    // company and permission gates instead.
    EXPECT_FALSE(is_read_only_user(pool_, "loner"));
    EXPECT_FALSE(is_read_only_user(pool_, "clerk"));

    // clerk counted as a writer just above. Once the groups can't be read the answer turns to
    // true, because here true is the answer that refuses.
    exec("DROP TABLE user_groups");
    EXPECT_TRUE(is_read_only_user(pool_, "clerk")) << "unknown groups never let a write through";
}

TEST(SystemGroups, DescriptionsByExactName) {
    EXPECT_EQ(system_group_description("Admin"), "Volledig systeembeheer en alle boekhoud-acties.");
    EXPECT_EQ(system_group_description("Boekhouder"), "Boekingen, rapportages en stamdata \u2014 geen user-beheer.");
    EXPECT_EQ(system_group_description("Klant"),
              "End-klant van een accountantskantoor \u2014 read-only eigen administratie, documenten uploaden, "
              "priv\u00e9-tag.");
    // An unknown name gives an empty text rather than an error, and a difference in case is enough
    // to make a name unknown.
    EXPECT_EQ(system_group_description("admin"), "");
    EXPECT_EQ(system_group_description("Beheer"), "");
}

TEST(PublicPaths, ExactEntriesAndTwoPrefixes) {
    for (const char* p : {"/api/v1/auth/login", "/api/v1/settings/version", "/api/v1/oauth/login/google",
                          "/api/v1/oauth/callback", "/api/v1/oauth/callback/x", "/api/v1/integrations/psd2/callback",
                          "/api/v1/auth/reset-password-token", "/api/v1/oauth/providers"}) {
        EXPECT_TRUE(is_public_api_path(p)) << p;
    }
    // A path outside the prefixes must match to the last character: a trailing slash, a longer
    // name or other case makes it non-public. "/api/v1/oauth/providers/x" fails although its
    // parent is public, while the same ending under oauth/callback passes.
    for (const char* p : {"/api/v1/auth/login/", "/api/v1/auth/me", "/api/v1/oauth/providers/x",
                          "/api/v1/settings/version2", "/api/v1/auth", "/API/v1/auth/login"}) {
        EXPECT_FALSE(is_public_api_path(p)) << p;
    }
}

TEST(ClientAddress, ForwardingHeadersCountOnlyFromALoopbackPeer) {
    struct Case {
        std::string peer;
        Headers headers;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"203.0.113.7", {{"x-forwarded-for", "1.2.3.4"}}, "203.0.113.7"},
        {"203.0.113.7", {{"x-real-ip", "1.2.3.4"}}, "203.0.113.7"},
        {"127.0.0.1", {{"x-forwarded-for", "6.6.6.6, 1.2.3.4 "}}, "1.2.3.4"},
        {"::1", {{"x-forwarded-for", "1.2.3.4"}}, "1.2.3.4"},
        {"::ffff:127.0.0.1", {{"x-real-ip", " 5.6.7.8 "}}, "5.6.7.8"},
        {"127.0.0.1", {{"x-forwarded-for", "1.2.3.4,"}, {"x-real-ip", "5.6.7.8"}}, "5.6.7.8"},
        {"127.0.0.1", {{"x-forwarded-for", "1.2.3.4\x80"}}, "127.0.0.1"},
        {"127.0.0.1", {}, "127.0.0.1"},
        {"", {}, "unknown"},
    };
    for (const auto& c : cases) {
        Request r;
        r.remote_addr = c.peer;
        r.headers = c.headers;
        EXPECT_EQ(client_address(r), c.expected) << c.peer;
    }
    EXPECT_FALSE(is_loopback_address("128.0.0.1"));
    EXPECT_FALSE(is_loopback_address("::2"));
    EXPECT_TRUE(is_loopback_address("127.9.9.9"));
}

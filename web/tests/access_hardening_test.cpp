// Sign-in and access as a client sees them where they used to give way: company access
// after the last link is gone, user changes for ids that name nobody, refusals that told
// which user names exist, one-time codes used twice, single-user mode on a public
// address, session ids kept in the database in clear, and writes that asked no right.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_server.hpp"
#include "vorandel/api/auth/totp.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

using HeaderList = std::multimap<std::string, std::string>;

HeaderList session(const std::string& id) { return {{"x-session-id", id}}; }

json parse(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

std::string error_key(const HttpResult& r) {
    const auto body = parse(r);
    return body.is_object() && body.contains("error_key") ? body["error_key"].get<std::string>() : "<" + r.body + ">";
}

HttpResult login(const TestServer& server, const std::string& user, const std::string& password,
                 const HeaderList& headers = {}) {
    return server.client().post("/api/v1/auth/login", json{{"username", user}, {"password", password}}.dump(), headers);
}

std::string session_of(const TestServer& server, const std::string& user, const std::string& password) {
    const auto reply = login(server, user, password);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return parse(reply).value("session_id", "");
}

std::int64_t time_step_now() {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return seconds / api::auth::kTotpStepSeconds;
}
// The code of the current step, and of the next one (also accepted now).
std::string current_code(const std::string& secret) {
    return api::auth::totp_code_for_counter(secret, time_step_now()).value();
}
std::string next_code(const std::string& secret) {
    return api::auth::totp_code_for_counter(secret, time_step_now() + 1).value();
}

HttpResult totp_login(const TestServer& server, const std::string& pending, const std::string& code) {
    return server.client().post("/api/v1/auth/totp/login", json{{"session_id", pending}, {"code", code}}.dump());
}

// A relation of the smallest form the relations route takes.
std::string relation_body(const std::string& company, const std::string& id) {
    return json{{"company_id", company},
                {"id", id},
                {"name", "Klant " + id},
                {"tax_registration_country", "NL"},
                {"street_address",
                 {{"street", "Dorpsstraat 1"}, {"city", "Ergens"}, {"postal_code", "1234AB"}, {"country", "NL"}}},
                {"bank_accounts", json::array()}}
        .dump();
}

}  // namespace

// Taking away a user's last company link takes away all company access: there is no
// fall-back to company "default". A user with links keeps working.
TEST(CompanyAccess, AUserWithoutCompanyLinksReachesNoCompany) {
    TestServer server;
    const fs::path db = server.db_file();
    create_company(db, "other", "Other BV");
    const TestUser root = create_user_with_session(db, "root");
    const TestUser kept = create_user_with_session(db, "kept", {{"default", "Boekhouder"}}, {"default"});
    const TestUser revoked = create_user_with_session(db, "revoked", {{"other", "Boekhouder"}}, {"other"});
    auto client = server.client();

    // One user loses its links, another is created without any.
    const auto cut = client.request("PUT", "/api/v1/auth/users/companies",
                                    json{{"user_id", revoked.id}, {"companies", json::array()}}.dump(),
                                    session_headers(root));
    ASSERT_EQ(cut.status, 200) << cut.body;
    const auto created = client.post("/api/v1/auth/users",
                                     json{{"username", "fresh"},
                                          {"password", "fresh-password"},
                                          {"display_name", "Fresh"},
                                          {"companies", json::array()},
                                          {"groups", {"Boekhouder"}}}
                                         .dump(),
                                     session_headers(root));
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string fresh = session_of(server, "fresh", "fresh-password");
    const std::string fresh_id = parse(created)["id"];
    ASSERT_EQ(db_scalar(db, "SELECT COUNT(*) FROM user_companies WHERE user_id IN ('u-revoked', '" + fresh_id + "')"),
              0);

    const std::vector<std::string> reads = {
        "/api/v1/transactions/?company_id=default",
        "/api/v1/transactions/",  // names no company: "default"
        "/api/v1/transactions/years?company_id=default",
        "/api/v1/relations/?company_id=default",
        "/api/v1/ledger/?company_id=default",
        "/api/v1/journals/?company_id=default",
        "/api/v1/templates/?company_id=default",
        "/api/v1/account-rules/suggestions?company_id=default",
    };
    for (const auto& path : reads) {
        EXPECT_EQ(client.get(path, session_headers(revoked)).status, 403) << "revoked: " << path;
        EXPECT_EQ(client.get(path, session(fresh)).status, 403) << "created without companies: " << path;
        EXPECT_EQ(client.get(path, session_headers(kept)).status, 200) << "linked: " << path;
    }
    // The group in "other" opens nothing there either without the link.
    EXPECT_EQ(client.get("/api/v1/transactions/?company_id=other", session_headers(revoked)).status, 403);
    // The own account stays reachable.
    EXPECT_EQ(client.get("/api/v1/auth/me", session_headers(revoked)).status, 200);
}

// A key bound to a company acts for its user there only while that user may work there:
// taken out of the company, the user's key is refused at the next request, as the user's
// session is; given the company back, the key works again.
TEST(CompanyAccess, ABoundKeyFollowsItsUsersCompanyLinks) {
    TestServer server;
    const fs::path db = server.db_file();
    create_company(db, "acme", "Acme BV");
    const TestUser root = create_user_with_session(db, "root");
    const TestUser clerk = create_user_with_session(db, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    auto client = server.client();

    const auto created = client.post("/api/v1/auth/api-keys",
                                     json{{"name", "shop"}, {"company_id", "acme"}, {"user_id", clerk.id}}.dump(),
                                     session_headers(root));
    ASSERT_EQ(created.status, 200) << created.body;
    const HeaderList key = {{"authorization", "Bearer " + parse(created)["api_key"].get<std::string>()}};
    int relation = 0;
    const auto write = [&](const HeaderList& as) {
        const std::string id = "R" + std::to_string(++relation);
        return client.post("/api/v1/relations?company_id=acme", relation_body("acme", id), as);
    };
    const std::string read = "/api/v1/relations/?company_id=acme";
    const auto links = [&](const json& companies) {
        const auto r = client.request("PUT", "/api/v1/auth/users/companies",
                                      json{{"user_id", clerk.id}, {"companies", companies}}.dump(),
                                      session_headers(root));
        ASSERT_EQ(r.status, 200) << r.body;
    };

    EXPECT_EQ(client.get(read, key).status, 200);
    const auto written = write(key);
    EXPECT_EQ(written.status, 200) << written.body;
    EXPECT_EQ(client.get(read, session_headers(clerk)).status, 200);

    links(json::array());
    const std::vector<HeaderList> callers = {key, session_headers(clerk)};
    for (const HeaderList& as : callers) {
        const auto r = client.get(read, as);
        EXPECT_EQ(r.status, 403) << as.begin()->first;
        EXPECT_EQ(write(as).status, 403) << as.begin()->first;
    }
    // The key knows no other company, so the session's company-free paths give it nothing.
    EXPECT_EQ(client.get("/api/v1/companies?company_id=acme", key).status, 403);
    EXPECT_EQ(client.get("/api/v1/companies/dashboard?company_id=acme", key).status, 403);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM relations WHERE company_id = 'acme'"), 1);

    links(json{"acme"});
    EXPECT_EQ(client.get(read, key).status, 200);
    EXPECT_EQ(write(key).status, 200);
}

// Rights an administrator took from a group stay taken after a restart; a system group
// that is missing is made at the start with its default rights.
TEST(GroupRights, TakenAwayStayAwayAfterARestart) {
    TempDir dir;
    const fs::path db = dir.path() / "v.db";
    const EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
    const json three = {"report.view", "report.export", "booking.review"};
    const auto group = [&](const std::string& company, const std::string& name) {
        return db_text(db, "SELECT id FROM groups WHERE company_id = '" + company + "' AND name = '" + name + "'");
    };
    const auto rights = [&](const std::string& company, const std::string& name) {
        return db_scalar(db, "SELECT COUNT(*) FROM group_permissions WHERE company_id = '" + company +
                                 "' AND group_id = '" + group(company, name) + "'");
    };
    TestUser root;
    TestUser clerk;
    // What the clerk may do in acme, by the keys the server reports and by a write that
    // needs relations.manage.
    const auto check_clerk = [&](const TestServer& server, const std::string& when) {
        auto client = server.client();
        const auto mine = client.get("/api/v1/groups/my-permissions?company_id=acme", session_headers(clerk));
        ASSERT_EQ(mine.status, 200) << when << ": " << mine.body;
        EXPECT_EQ(parse(mine)["permissions"], (json{"booking.review", "report.export", "report.view"})) << when;
        const auto write =
            client.post("/api/v1/relations?company_id=acme", relation_body("acme", "R1"), session_headers(clerk));
        EXPECT_EQ(write.status, 400) << when << ": " << write.body;
        EXPECT_EQ(error_key(write), "error.permission_denied") << when;
    };
    {
        TestServer server(env);
        create_company(db, "acme", "Acme BV");
        root = create_user_with_session(db, "root");
        clerk = create_user_with_session(db, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
        auto client = server.client();
        auto r = client.post("/api/v1/groups/set-permissions?company_id=acme",
                             json{{"company_id", "acme"}, {"group_id", group("acme", "Boekhouder")},
                                  {"permissions", three}}
                                 .dump(),
                             session_headers(root));
        ASSERT_EQ(r.status, 200) << r.body;
        r = client.post("/api/v1/groups/set-permissions?company_id=acme",
                        json{{"company_id", "acme"}, {"group_id", group("acme", "Readonly")},
                             {"permissions", json::array()}}
                            .dump(),
                        session_headers(root));
        ASSERT_EQ(r.status, 200) << r.body;
        check_clerk(server, "before the restart");
        // As a company made before one of its system groups existed.
        db_exec(db, "DELETE FROM group_permissions WHERE company_id = 'acme' AND group_id = '" + group("acme", "Klant") +
                        "'");
        db_exec(db, "DELETE FROM groups WHERE company_id = 'acme' AND name = 'Klant'");
    }
    {
        TestServer server(env);
        check_clerk(server, "after the restart");
        EXPECT_EQ(rights("acme", "Boekhouder"), 3);
        EXPECT_EQ(rights("acme", "Readonly"), 0);
        EXPECT_EQ(rights("acme", "Klant"), 5);
        EXPECT_EQ(rights("acme", "Admin"), 27);
        EXPECT_EQ(rights("default", "Boekhouder"), 21);
    }
}

// Writes that used to ask no right of the company: closing a question thread on a
// booking needs `booking.review` in the booking's company (an accountant elsewhere who is
// merely linked to it is refused and the thread stays as it was), and the test mail,
// which goes out through the installation's mail server to any address, needs the
// installation's `admin.settings`.
TEST(WriteRights, QuestionThreadsAndTheTestMailAskTheirRight) {
    TestServer server;
    const fs::path db = server.db_file();
    create_company(db, "acme", "Acme BV");
    create_company(db, "beta", "Beta BV");
    db_exec(db,
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
            "VALUES ('acme', 1, 'MEMO', 'Huur maart', 3, 2025, '2025-03-15');"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit) VALUES ('acme', 1, 1, '4000', '2025-03-15', 'huur', '100.00', "
            "'Debit'), ('acme', 1, 2, '1100', '2025-03-15', 'bank', '100.00', 'Credit')");
    const TestUser root = create_user_with_session(db, "root");
    const TestUser own = create_user_with_session(db, "own", {{"acme", "Boekhouder"}}, {"acme"});
    const TestUser stranger = create_user_with_session(db, "stranger", {{"beta", "Boekhouder"}}, {"acme", "beta"});
    const TestUser clerk = create_user_with_session(db, "clerk", {{"default", "Boekhouder"}}, {"default"});
    auto client = server.client();
    const auto thread_status = [&] {
        return parse(client.get("/api/v1/transactions/1/questions?company_id=acme", session_headers(own)))["thread"]
            ["status"];
    };

    const auto posted = client.post("/api/v1/transactions/1/questions?company_id=acme",
                                    json{{"company_id", "acme"}, {"body", "Welke factuur is dit?"}}.dump(),
                                    session_headers(own));
    ASSERT_EQ(posted.status, 200) << posted.body;
    ASSERT_EQ(thread_status(), "open");
    for (const std::string step : {"resolve", "reopen"}) {
        const auto refused = client.post("/api/v1/transactions/1/questions/" + step + "?company_id=acme", "",
                                         session_headers(stranger));
        EXPECT_EQ(refused.status, 400) << step << ": " << refused.body;
        EXPECT_EQ(error_key(refused), "error.permission_denied") << step;
        EXPECT_EQ(thread_status(), "open") << step;
    }
    const auto resolved =
        client.post("/api/v1/transactions/1/questions/resolve?company_id=acme", "", session_headers(own));
    ASSERT_EQ(resolved.status, 200) << resolved.body;
    EXPECT_EQ(thread_status(), "resolved");
    const auto reopen_refused =
        client.post("/api/v1/transactions/1/questions/reopen?company_id=acme", "", session_headers(stranger));
    EXPECT_EQ(error_key(reopen_refused), "error.permission_denied");
    EXPECT_EQ(thread_status(), "resolved");

    const auto mail = [&](const TestUser& who) {
        return client.post("/api/v1/settings/send-test-email", json{{"to", "ergens@example.org"}}.dump(),
                           session_headers(who));
    };
    const auto clerk_mail = mail(clerk);
    EXPECT_EQ(clerk_mail.status, 403) << clerk_mail.body;
    EXPECT_EQ(parse(clerk_mail).value("error", ""), "error.access_denied.admin_only");
    // The administrator passes the right and meets the unconfigured mail server.
    EXPECT_EQ(error_key(mail(root)), "error.email_send_failed");
}

// A change of a user that does not exist answers not-found and writes nothing: no
// orphan membership, no temporary password for nobody, no audit entry.
TEST(UserAdministration, ChangesOfAnUnknownUserAreNotFound) {
    TestServer server;
    const fs::path db = server.db_file();
    const TestUser root = create_user_with_session(db, "root");
    const std::string admin_group = db_text(db, "SELECT id FROM groups WHERE company_id = 'default' AND name = 'Admin'");
    struct Case {
        const char* method;
        std::string path;
        json body;
    };
    const std::vector<Case> cases = {
        {"DELETE", "/api/v1/auth/users/delete?id=nope", nullptr},
        {"DELETE", "/api/v1/auth/users/delete", nullptr},
        {"PUT", "/api/v1/auth/users/update", {{"id", "nope"}, {"display_name", "X"}, {"active", false}}},
        {"PUT", "/api/v1/auth/users/groups", {{"user_id", "nope"}, {"groups", {admin_group}}}},
        {"PUT", "/api/v1/auth/users/companies", {{"user_id", "nope"}, {"companies", {"default"}}}},
        {"PUT", "/api/v1/auth/users/reset-password", {{"user_id", "nope"}}},
        {"PUT", "/api/v1/auth/users/password", {{"user_id", "nope"}, {"new_password", "whatever"}}},
    };
    const auto users_before = db_scalar(db, "SELECT COUNT(*) FROM users");
    const auto audit_before = db_scalar(db, "SELECT COUNT(*) FROM audit_log WHERE company_id = 'system'");
    for (const auto& c : cases) {
        const auto r = server.client().request(c.method, c.path, c.body.is_null() ? "" : c.body.dump(),
                                               session_headers(root));
        EXPECT_EQ(r.status, 404) << c.method << " " << c.path << ": " << r.body;
        EXPECT_EQ(error_key(r), "error.not_found") << c.path;
        EXPECT_EQ(r.body.find("temporary_password"), std::string::npos) << c.path;
    }
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM user_groups WHERE user_id = 'nope'"), 0);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM user_companies WHERE user_id = 'nope'"), 0);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM users"), users_before);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM audit_log WHERE company_id = 'system'"), audit_before);
}

// Whether the user name exists or not, a refused sign-in costs one password
// verification: the verifier is observed, not the clock.
TEST(SignIn, EveryAnswerCostsOnePasswordVerification) {
    TestServer server;
    const fs::path db = server.db_file();
    create_user_with_session(db, "anna", {{"default", "Boekhouder"}});
    create_user_with_session(db, "ina", {{"default", "Boekhouder"}});
    create_user_with_session(db, "lou", {{"default", "Boekhouder"}});
    db_exec(db, "UPDATE users SET active = 0 WHERE username = 'ina'");
    db_exec(db, "UPDATE users SET failed_login_attempts = 5, locked_until = '" +
                    format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1)) +
                    "' WHERE username = 'lou'");
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        int status;
        const char* key;  // empty for a successful sign-in
    };
    const Case cases[] = {
        {"unknown user", "nobody", "secret", 401, "error.auth.invalid_credentials"},
        {"wrong password", "anna", "wrong", 401, "error.auth.invalid_credentials"},
        {"inactive account", "ina", "secret", 401, "error.auth.account_deactivated"},
        {"locked account", "lou", "secret", 401, "error.auth.rate_limited"},
        {"right password", "anna", "secret", 200, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each from its own address, so the address limit plays no part.
        const HeaderList from = {{"x-forwarded-for", "203.0.113." + std::to_string(++n)}};
        const auto before = api::password_verification_count();
        const auto r = login(server, c.user, c.password, from);
        EXPECT_EQ(api::password_verification_count() - before, 1U) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
        if (*c.key != '\0') {
            EXPECT_EQ(error_key(r), c.key) << c.what;
        }
    }
    // The locked account's count did not move, and its lock stands.
    EXPECT_EQ(db_scalar(db, "SELECT failed_login_attempts FROM users WHERE username = 'lou'"), 5);
}

// A one-time code is accepted once per user: after enrolment, after a sign-in, and when
// two requests bring the same code at the same moment.
TEST(SecondFactor, ACodeIsAcceptedOnlyOnce) {
    TestServer server;
    const fs::path db = server.db_file();
    const TestUser boss = create_user_with_session(db, "boss");
    auto client = server.client();
    const std::string secret = parse(client.post("/api/v1/auth/totp/setup", "", session_headers(boss)))["secret"];
    const std::string enrol_code = current_code(secret);
    ASSERT_EQ(client.post("/api/v1/auth/totp/verify", json{{"code", enrol_code}}.dump(), session_headers(boss)).status,
              200);

    // The code that confirmed the enrolment does not also complete a sign-in.
    const std::string first = session_of(server, "boss", "secret");
    auto r = totp_login(server, first, enrol_code);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_key(r), "error.auth.invalid_totp");
    const std::string sign_in_code = next_code(secret);
    ASSERT_EQ(totp_login(server, first, sign_in_code).status, 200);

    // Nor does a code that completed one sign-in complete another.
    const std::string second = session_of(server, "boss", "secret");
    r = totp_login(server, second, sign_in_code);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_key(r), "error.auth.invalid_totp");
    EXPECT_EQ(client.get("/api/v1/auth/me", session(second)).status, 401) << "the session stays pending";

    // Two pending sessions of another user, one code sent for both at once: one wins.
    create_user_with_session(db, "cora");
    db_exec(db, "UPDATE users SET totp_secret = '" + secret + "', totp_enabled = 1 WHERE username = 'cora'");
    const std::string a = session_of(server, "cora", "secret");
    const std::string b = session_of(server, "cora", "secret");
    const std::string code = current_code(secret);
    auto one = std::async(std::launch::async, [&] { return totp_login(server, a, code).status; });
    auto two = std::async(std::launch::async, [&] { return totp_login(server, b, code).status; });
    std::vector<int> statuses = {one.get(), two.get()};
    std::ranges::sort(statuses);
    EXPECT_EQ(statuses, (std::vector<int>{200, 401}));
}

// Single-user mode is off on a public address, also for the first administrator: the
// start-up makes no administrator that nobody can sign in as, and setup stays open.
TEST(FirstRunSetup, SingleUserSwitchAwayFromLoopbackLeavesSetupOpen) {
    TestServer server(EnvOverrides{{"VORANDEL_SINGLE_USER", "1"}, {"VORANDEL_BIND", "0.0.0.0"}});
    auto client = server.client();
    EXPECT_FALSE(server.state().single_user);
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT COUNT(*) FROM users"), 0);
    EXPECT_EQ(client.get("/api/v1/auth/needs-setup").body, R"({"needs_setup":true})");
    const auto setup = client.post("/api/v1/auth/setup", R"({"username":"owner","password":"owner-password"})");
    ASSERT_EQ(setup.status, 200) << setup.body;
    EXPECT_EQ(parse(login(server, "owner", "owner-password"))["status"], "ok");
}

// The sessions table holds digests only: no stored id opens anything, while the id the
// client was given works until it signs out.
TEST(Sessions, TheDatabaseHoldsNoWorkingSessionId) {
    TestServer server;
    const fs::path db = server.db_file();
    create_user_with_session(db, "anna", {{"default", "Boekhouder"}});
    const std::string sid = session_of(server, "anna", "secret");
    auto client = server.client();
    ASSERT_EQ(client.get("/api/v1/auth/me", session(sid)).status, 200);

    const std::string stored = db_text(db, "SELECT group_concat(id, ' ') FROM sessions");
    EXPECT_EQ(stored.find(sid), std::string::npos);
    std::istringstream ids(stored);
    int count = 0;
    for (std::string id; ids >> id; ++count) {
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{64}"))) << id;
        EXPECT_EQ(client.get("/api/v1/auth/me", session(id)).status, 401) << id;
        EXPECT_EQ(client.get("/api/v1/transactions/?company_id=default", session(id)).status, 401) << id;
    }
    EXPECT_EQ(count, 2);  // the fixture's session and the sign-in

    ASSERT_EQ(client.post("/api/v1/auth/logout", "", session(sid)).status, 200);
    EXPECT_EQ(client.get("/api/v1/auth/me", session(sid)).status, 401);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM sessions WHERE user_id = 'u-anna'"), 1);
}

// The upgrade drops the sessions stored in clear once (their users sign in again) and
// gives users who worked in "default" through a group there the link to it; later
// starts keep every session.
TEST(Sessions, TheUpgradeDropsClearIdsOnce) {
    TempDir dir;
    const fs::path db = dir.path() / "v.db";
    const EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
    {
        TestServer server(env);
        create_company(db, "other", "Other BV");
        create_user_with_session(db, "anna");
        create_user_with_session(db, "legacy", {{"default", "Boekhouder"}}, {});
        create_user_with_session(db, "stranger", {{"other", "Boekhouder"}}, {});
    }
    // As a database from before: the one-time steps not yet taken, a session id in clear.
    db_exec(db, "DELETE FROM migration_steps");
    db_exec(db, "INSERT INTO sessions (id, user_id, expires_at) VALUES ('clear-session-id', 'u-anna', '" +
                    format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(1)) + "')");
    std::string sid;
    {
        TestServer server(env);
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM sessions"), 0);
        EXPECT_EQ(server.client().get("/api/v1/auth/me", session("clear-session-id")).status, 401);
        EXPECT_EQ(db_text(db, "SELECT group_concat(company_id) FROM user_companies WHERE user_id = 'u-legacy'"),
                  "default");
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM user_companies WHERE user_id = 'u-stranger'"), 0);
        sid = session_of(server, "anna", "secret");
    }
    db_exec(db, "DELETE FROM user_companies WHERE user_id = 'u-legacy'");
    {
        TestServer server(env);
        EXPECT_EQ(server.client().get("/api/v1/auth/me", session(sid)).status, 200);
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM sessions"), 1);
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM user_companies WHERE user_id = 'u-legacy'"), 0)
            << "a link taken away after the upgrade stays away";
    }
}

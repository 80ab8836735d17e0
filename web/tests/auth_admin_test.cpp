// The account administration as a client sees it: users and their access, the last
// administrator, administrator password changes, API keys, password reset codes and
// client invitations, over HTTP against a real server, with mail through a loopback
// SMTP server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "smtp_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/digest.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permissions.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using Json = nlohmann::ordered_json;
using HeaderList = std::multimap<std::string, std::string>;

namespace {

// A probe behind the API's layers that reports whom a request acts as.
Result<api::Response> whoami(api::AppState& state, api::Request& request) {
    // Both keys are written even when their value is absent, as an explicit null, so a test can
    // tell "no user" or "no key company" from a probe that did not answer. The user comes from the
    // request headers through the pool; the company comes from a header that the layers before the
    // handler have to set.
    Json out = Json::object();
    const auto user = api::request_user_id(state.pool, request.headers);
    out["user"] = user ? Json(*user) : Json(nullptr);
    const auto company = request.header("x-vorandel-key-company");
    out["key_company"] = company ? Json(*company) : Json(nullptr);
    return api::Response::json(200, out.dump());
}

// Handed to the test server by the fixture's constructor, so the probe is a route beside the real
// ones and passes through the same layers before whoami runs.
void mount(api::Router& router) { router.get("/api/v1/test/whoami", whoami); }

// Exceptions are off: a body that is no JSON, such as the empty one of a 401 for a revoked key,
// yields a discarded value here instead of throwing.
Json body_of(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

// The names come out in the order of the reply, because Json is the ordered variant. Comparing the
// result with a list therefore checks the order of the fields as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

HeaderList bearer(const std::string& key) { return {{"authorization", "Bearer " + key}}; }
// The address a request claims to come from. The limits on password resets count per such address,
// so tests use different ones to appear as separate clients.
HeaderList forwarded(const std::string& address) { return {{"x-forwarded-for", address}}; }

// Accepts lower-case hex alone, with the version digit 4 at the start of the third block and one
// of 8, 9, a or b at the start of the fourth. regex_match has to cover the whole string, so extra
// characters before or after fail too.
bool is_uuid_v4(const std::string& s) {
    // Static, so the expression is compiled once and reused by later calls.
    static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    return std::regex_match(s, form);
}

// Gives a complete SQL literal, outer quotes included, so callers join it in without quotes of
// their own. A quote inside is doubled: bob's becomes 'bob''s'.
std::string sql_text(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

using vorandel::test_support::base64_decode;

using vorandel::test_support::decode_header;

// The plain text of a received message (7bit or base64), with line feeds for its CRLFs.
std::string mail_text(const ReceivedMail& mail) {
    // A missing header and any encoding other than exactly "base64" take the plain path, where the
    // body is used as it was received.
    const auto encoding = mail.header("Content-Transfer-Encoding");
    return with_line_feeds(encoding && *encoding == "base64" ? base64_decode(mail.body()) : mail.body());
}

// The base of all tests here. GoogleTest builds a new object for each test, so every test has its
// own server_ member and the same starting point: a company "acme" and the signed-in administrator
// root_. Requests go over HTTP through call and anonymous, while the SQL helpers prepare and
// inspect the database directly, so a test can check what was stored and not just what was
// answered.
class AuthAdmin : public ::testing::Test {
protected:
    AuthAdmin() : server_({}, mount) {}

    // The database path has to be fetched first, since the helpers after it write to that file.
    // root_ is created without naming a group; the listing test shows that this makes it a member
    // of Admin in "default". User ids follow the pattern "u-" plus the name, which is why tests
    // can write 'u-root' directly.
    void SetUp() override {
        db_ = server_.db_file();
        create_company(db_, "acme", "Acme BV");
        root_ = create_user_with_session(db_, "root");
    }

    // Sends a request with the session of the given user. A null body is sent as an empty string,
    // not as the text "null".
    HttpResult call(const std::string& method, const std::string& path, const Json& body, const TestUser& as,
                    const HeaderList& extra = {}) const {
        HeaderList headers = session_headers(as);
        // The map is a multimap, so insert adds these headers beside the session's and replaces
        // none of them.
        headers.insert(extra.begin(), extra.end());
        return server_.client().request(method, path, body.is_null() ? std::string() : body.dump(), headers);
    }
    // The same request without a session. Tests also use it for API keys and for forwarded
    // addresses, by passing those headers themselves.
    HttpResult anonymous(const std::string& method, const std::string& path, const Json& body,
                         const HeaderList& headers = {}) const {
        return server_.client().request(method, path, body.is_null() ? std::string() : body.dump(), headers);
    }

    // Groups belong to a company, so the same name has a different row in "default" and in "acme".
    // Tests look the id up by both, because a group id is valid just within its own company.
    [[nodiscard]] std::string group_id(const std::string& company, const std::string& name) const {
        return db_text(db_, "SELECT id FROM groups WHERE company_id = " + sql_text(company) + " AND name = " + sql_text(name));
    }
    [[nodiscard]] std::int64_t count(const std::string& sql) const { return db_scalar(db_, sql); }

    // A group of its own in the company that holds exactly these permission keys.
    void custom_group(const std::string& company, const std::string& id, const std::vector<std::string>& keys) const {
        // Written straight to the database, so that a test can give a user one single permission.
        // The id doubles as the name, and is_system is 0 to mark the group as no built-in one.
        db_exec(db_, "INSERT INTO groups (company_id, id, name, description, is_system) VALUES (" + sql_text(company) +
                         ", " + sql_text(id) + ", " + sql_text(id) + ", '', 0)");
        for (const auto& key : keys) {
            db_exec(db_, "INSERT INTO group_permissions (company_id, group_id, permission_key) VALUES (" +
                             sql_text(company) + ", " + sql_text(id) + ", " + sql_text(key) + ")");
        }
    }
    // The user is created with access to "default" but without a group, so the custom group added
    // below is the sole source of rights. The membership is always filed under "default", so the
    // group has to exist there.
    [[nodiscard]] TestUser user_in_custom_group(const std::string& name, const std::string& group) const {
        TestUser user = create_user_with_session(db_, name, {}, {"default"});
        db_exec(db_, "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', " + sql_text(user.id) +
                         ", " + sql_text(group) + ")");
        return user;
    }

    // Checks the stored hash directly, which needs no login and opens no session. A check that
    // fails with an error counts as false, the same as a password that does not match.
    [[nodiscard]] bool password_is(const std::string& user_id, const std::string& password) const {
        const std::string hash = db_text(db_, "SELECT password_hash FROM users WHERE id = " + sql_text(user_id));
        auto ok = api::verify_password(password, hash);
        return ok && *ok;
    }

    // Signs in through the login route; the session reply, or the refusal.
    [[nodiscard]] HttpResult login(const std::string& username, const std::string& password,
                                   const std::string& client) const {
        // The client address is a parameter so that each attempt can pose as a client of its own.
        return anonymous("POST", "/api/v1/auth/login", Json{{"username", username}, {"password", password}},
                         forwarded(client));
    }

    // Points the installation's mail at the given loopback server. The settings go under
    // "default", and they serve invitations for "acme" as well. The server has to be running
    // already, because its port is asked for here.
    void use_mail_server(const SmtpServer& smtp) const {
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"smtp_host", "127.0.0.1"}, {"smtp_port", std::to_string(smtp.port())}, {"smtp_tls", "none"}}) {
            set_setting("default", key, value);
        }
    }
    // OR REPLACE overwrites a value that is already there, so a test can set a key without knowing
    // whether a row exists. The row is written while the server is up, which works because the
    // settings are read when they are needed.
    void set_setting(const std::string& company, const std::string& key, const std::string& value) const {
        db_exec(db_, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (" + sql_text(company) + ", " +
                         sql_text(key) + ", " + sql_text(value) + ")");
    }

    TestServer server_;
    // Empty until SetUp takes the path from server_; the SQL helpers cannot be used before that.
    std::filesystem::path db_;
    TestUser root_;
};

// ------------------------------------------------------------------ users

TEST_F(AuthAdmin, ListShowsEveryAccountWithItsCompaniesAndGroups) {
    // "Alice" and "alice" are two accounts, with the ids u-Alice and u-alice. The first belongs to
    // groups in two companies and the second to none, so the two entries cannot be mixed up
    // unnoticed.
    create_user_with_session(db_, "bob", {{"default", "Readonly"}});
    create_user_with_session(db_, "Alice", {{"acme", "Boekhouder"}, {"default", "Boekhouder"}}, {"acme"});
    create_user_with_session(db_, "alice", {}, {});
    // Gives one account values that differ from the defaults, so that the active flag and the
    // address are seen to come from its own row.
    db_exec(db_, "UPDATE users SET active = 0, email = 'a@x.nl' WHERE id = 'u-alice'");
    // A membership whose group is none of its company's is not shown.
    db_exec(db_, "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('acme', 'u-alice', 'grp_gone')");

    const auto r = call("GET", "/api/v1/auth/users", nullptr, root_);
    ASSERT_EQ(r.status, 200) << r.body;
    const Json items = body_of(r)["items"];
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item["username"]);
    // The entries below are picked by position, so this order is what makes items[0] Alice,
    // items[1] alice and items[3] root.
    EXPECT_EQ(names, (std::vector<std::string>{"Alice", "alice", "bob", "root"}));

    const Json& root = items[3];
    EXPECT_EQ(keys_of(root), (std::vector<std::string>{"id", "username", "display_name", "active", "created_at", "email",
                                                       "totp_enabled", "companies", "groups"}));
    // The group's id is known at run time alone, so it is spliced into the expected JSON between
    // two raw strings.
    EXPECT_EQ(root["groups"], Json::parse(R"([{"id":")" + group_id("default", "Admin") +
                                          R"(","name":"Admin","company_id":"default"}])"));
    EXPECT_EQ(root["companies"], Json::parse(R"(["default"])"));
    // An account without an address is listed with null, not with an empty string.
    EXPECT_EQ(root["email"], nullptr);
    EXPECT_EQ(root["totp_enabled"], false);

    const Json& alice = items[1];
    EXPECT_EQ(alice["active"], false);
    EXPECT_EQ(alice["email"], "a@x.nl");
    // The account's one membership is the 'grp_gone' row added above, which matches no group of
    // acme, so the list is empty rather than holding an entry without a name.
    EXPECT_EQ(alice["groups"], Json::array());
    EXPECT_EQ(alice["companies"], Json::array());
    EXPECT_EQ(items[0]["groups"].size(), 2U);  // Boekhouder of acme and of default
    // Searched in the raw body, so the column would be noticed at any depth of the reply.
    EXPECT_EQ(r.body.find("password_hash"), std::string::npos);
}

TEST_F(AuthAdmin, OnlySessionsHoldingTheKeyInDefaultAdministerUsers) {
    // Three users separate the conditions: reader is in "default" without the permission, boss is
    // an administrator but in acme, and keeper holds admin.users in "default" through a group that
    // is not Admin. Just the last may pass, so the permission key decides and not the name of the
    // group.
    const TestUser reader = create_user_with_session(db_, "reader", {{"default", "Readonly"}});
    const TestUser boss = create_user_with_session(db_, "boss", {{"acme", "Admin"}}, {"acme"});
    custom_group("default", "grp_keepers", {"admin.users"});
    const TestUser keeper = user_in_custom_group("keeper", "grp_keepers");

    for (const auto* refused : {&reader, &boss}) {
        const auto r = call("GET", "/api/v1/auth/users", nullptr, *refused);
        EXPECT_EQ(r.status, 403) << refused->username;
        EXPECT_EQ(body_of(r)["error_key"], "error.access_denied");
        EXPECT_EQ(body_of(r)["error"], "error.access_denied.admin_only");
    }
    EXPECT_EQ(call("GET", "/api/v1/auth/users", nullptr, keeper).status, 200);
    // Without any session the answer is 401; the 403 above is for callers who are known but lack
    // the right.
    EXPECT_EQ(anonymous("GET", "/api/v1/auth/users", nullptr).status, 401);
    // A refused caller changes nothing.
    EXPECT_EQ(call("POST", "/api/v1/auth/users",
                   Json{{"username", "x"}, {"password", "p"}, {"display_name", "X"},
                        {"groups", {group_id("default", "Admin")}}},
                   reader)
                  .status,
              403);
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'x'"), 0);
}

TEST_F(AuthAdmin, CreateNeedsGroupsAndLinksOnlyGroupsOfEachCompany) {
    const std::string bookkeeper = group_id("default", "Boekhouder");
    // A missing list and an empty one have to be refused alike. The null stands for "leave the
    // field out" and is not sent, as the condition in the loop shows.
    for (const Json& groups : {Json(nullptr), Json::array()}) {
        Json body{{"username", "carol"}, {"password", "pw"}, {"display_name", "Carol"}};
        if (!groups.is_null()) body["groups"] = groups;
        const auto r = call("POST", "/api/v1/auth/users", body, root_);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(body_of(r)["error_key"], "error.user.groups_required");
    }
    // The refusals above came without a half-made account: the user row must not be written before
    // the groups are checked.
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'carol'"), 0);

    const Json carol{{"username", "carol"}, {"password", ""}, {"display_name", "Carol"}, {"groups", {bookkeeper}}};
    const auto created = call("POST", "/api/v1/auth/users", carol, root_);
    ASSERT_EQ(created.status, 200) << created.body;
    const Json reply = body_of(created);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"status", "id"}));
    EXPECT_EQ(reply["status"], "created");
    const std::string id = reply["id"];
    EXPECT_TRUE(is_uuid_v4(id)) << id;
    // The request named no companies, so the account is linked to "default" alone. group_concat
    // joins all rows with commas, so the comparison would fail on an additional link as well as on
    // a missing one.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(company_id) FROM user_companies WHERE user_id = " + sql_text(id)),
              "default");
    EXPECT_EQ(db_text(db_, "SELECT group_concat(company_id || '/' || group_id) FROM user_groups WHERE user_id = " +
                               sql_text(id)),
              "default/" + bookkeeper);
    EXPECT_TRUE(password_is(id, ""));
    // The entry is filed under "system" and keeps the new user's name in details. Its user_id is
    // NULL, so this kind of entry does not name the acting administrator.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND action = 'create' AND "
                    "entity_type = 'user' AND user_id IS NULL AND details = 'carol' AND entity_id = " +
                    sql_text(id)),
              1);

    // The same body once more: the name is taken, so the answer is a conflict and not a second
    // account.
    const auto again = call("POST", "/api/v1/auth/users", carol, root_);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(body_of(again)["error_key"], "error.already_exists");
    // User names are compared with regard to case: "Carol" is created although "carol" exists.
    Json other_case = carol;
    other_case["username"] = "Carol";
    EXPECT_EQ(call("POST", "/api/v1/auth/users", other_case, root_).status, 200);

    // A company that does not exist is skipped; a group id is used only in its own company.
    const std::string acme_bookkeeper = group_id("acme", "Boekhouder");
    // Of the companies, "nowhere" is dropped and acme stays. Of the groups, acme's is linked,
    // while the Admin group of "default" is dropped because the account is not linked to
    // "default". The request succeeds all the same, unlike the groups route, which refuses a
    // foreign group.
    const auto mixed = call("POST", "/api/v1/auth/users",
                            Json{{"username", "dave"},
                                 {"password", "pw"},
                                 {"display_name", "Dave"},
                                 {"companies", {"acme", "nowhere"}},
                                 {"groups", {acme_bookkeeper, group_id("default", "Admin")}}},
                            root_);
    ASSERT_EQ(mixed.status, 200) << mixed.body;
    const std::string dave = body_of(mixed)["id"];
    EXPECT_EQ(db_text(db_, "SELECT group_concat(company_id) FROM user_companies WHERE user_id = " + sql_text(dave)),
              "acme");
    // A single pair is expected. If the Admin group of "default" were linked after all, a second
    // pair would follow the comma.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(company_id || '/' || group_id) FROM user_groups WHERE user_id = " +
                               sql_text(dave)),
              "acme/" + acme_bookkeeper);
}

TEST_F(AuthAdmin, TheLastAdministratorOfDefaultStays) {
    // An administrator of another company is no administrator of the installation.
    create_user_with_session(db_, "boss", {{"acme", "Admin"}}, {"acme"});
    const std::string bookkeeper = group_id("default", "Boekhouder");
    // Each row would leave "default" without an administrator: by deactivating root, by deleting
    // it, by giving it another group, by emptying its groups, or by giving it acme's Admin group,
    // which does not count. The two rows without a company_id show that the groups of "default"
    // are meant then.
    const struct {
        const char* method;
        std::string path;
        Json body;
        const char* error_key;
    } refused[] = {
        {"PUT", "/api/v1/auth/users/update", Json{{"id", root_.id}, {"active", false}, {"display_name", "Changed"}},
         "error.auth.last_admin"},
        {"DELETE", "/api/v1/auth/users/delete?id=" + root_.id, nullptr, "error.auth.last_admin_delete"},
        {"PUT", "/api/v1/auth/users/groups", Json{{"user_id", root_.id}, {"groups", {bookkeeper}}},
         "error.auth.last_admin_demote"},
        {"PUT", "/api/v1/auth/users/groups", Json{{"user_id", root_.id}, {"company_id", "default"}, {"groups", Json::array()}},
         "error.auth.last_admin_demote"},
        {"PUT", "/api/v1/auth/users/groups", Json{{"user_id", root_.id}, {"groups", {group_id("acme", "Admin")}}},
         "error.auth.last_admin_demote"},
    };
    for (const auto& c : refused) {
        const auto r = call(c.method, c.path, c.body, root_);
        EXPECT_EQ(r.status, 400) << c.path;
        EXPECT_EQ(body_of(r)["error_key"], c.error_key) << c.path;
    }
    // The first refused request also carried a new display name. That must not be stored either,
    // so an update is applied as a whole or not at all.
    EXPECT_EQ(db_text(db_, "SELECT display_name || '/' || active FROM users WHERE id = " + sql_text(root_.id)), "root/1");
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = " + sql_text(root_.id)), 1);
    // Refused requests leave no audit entry. This has to be checked before the permitted changes
    // below, which are made to the same account.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_id = " + sql_text(root_.id)), 0);

    // Changes that keep the administrator pass.
    EXPECT_EQ(call("PUT", "/api/v1/auth/users/update", Json{{"id", root_.id}, {"active", true}}, root_).status, 200);
    EXPECT_EQ(call("PUT", "/api/v1/auth/users/groups",
                   Json{{"user_id", root_.id}, {"groups", {group_id("default", "Admin"), bookkeeper}}}, root_)
                  .status,
              200);
    // Emptying root's groups in acme is allowed, since its administration of the installation
    // rests on its group in "default".
    EXPECT_EQ(call("PUT", "/api/v1/auth/users/groups",
                   Json{{"user_id", root_.id}, {"company_id", "acme"}, {"groups", Json::array()}}, root_)
                  .status,
              200);

    // With a second administrator either may go, but not both.
    const TestUser second = create_user_with_session(db_, "second");
    // From here on "second" makes the requests, because a deactivated account's session is no
    // longer accepted and root's would answer 401.
    ASSERT_EQ(call("PUT", "/api/v1/auth/users/update", Json{{"id", root_.id}, {"active", false}}, second).status, 200);
    // root still has its Admin group at this point but is inactive, so it does not count and
    // "second" is the last administrator.
    auto r = call("PUT", "/api/v1/auth/users/update", Json{{"id", second.id}, {"active", false}}, second);
    EXPECT_EQ(body_of(r)["error_key"], "error.auth.last_admin");
    // Deleting an administrator who is already inactive is allowed, as an active one remains.
    EXPECT_EQ(call("DELETE", "/api/v1/auth/users/delete?id=" + root_.id, nullptr, second).status, 200);
    r = call("DELETE", "/api/v1/auth/users/delete?id=" + second.id, nullptr, second);
    EXPECT_EQ(body_of(r)["error_key"], "error.auth.last_admin_delete");
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE id = " + sql_text(second.id)), 1);
}

TEST_F(AuthAdmin, UpdateChangesTheGivenFieldsOnly) {
    const TestUser dora = create_user_with_session(db_, "dora", {{"default", "Boekhouder"}});
    // Every update in this test is made by root, which the audit check at the end relies on when
    // it asks for user_id 'u-root'.
    auto update = [&](const Json& body) { return call("PUT", "/api/v1/auth/users/update", body, root_); };

    EXPECT_EQ(body_of(update(Json{{"id", dora.id}, {"email", "d@x.nl"}})), Json::parse(R"({"status":"updated"})"));
    EXPECT_EQ(update(Json{{"id", dora.id}, {"display_name", "Dora D"}, {"email", nullptr}}).status, 200);
    EXPECT_EQ(db_text(db_, "SELECT display_name || '/' || email || '/' || active FROM users WHERE id = 'u-dora'"),
              "Dora D/d@x.nl/1");
    // An empty string, other than null, is a value and clears the address.
    EXPECT_EQ(update(Json{{"id", dora.id}, {"email", ""}, {"active", false}}).status, 200);
    // The brackets make an empty address visible. In SQL, joining with NULL gives NULL, so this
    // result also shows that an empty string was stored and not NULL.
    EXPECT_EQ(db_text(db_, "SELECT '[' || email || ']/' || active FROM users WHERE id = 'u-dora'"), "[]/0");
    // A deactivated user's session no longer opens anything.
    EXPECT_EQ(call("GET", "/api/v1/test/whoami", nullptr, dora).status, 401);

    // An unknown id changes nothing and says so.
    const auto unknown = update(Json{{"id", "no-such-user"}, {"display_name", "X"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(body_of(unknown)["error_key"], "error.not_found");
    // A body without an id is malformed and gets 422, while an id that is given but unknown gets
    // 404.
    EXPECT_EQ(update(Json{{"display_name", "X"}}).status, 422);  // the id is required

    // Details name the fields that were changed, in an order of their own: the third request sends
    // the email first, yet its entry reads "active=false,email". The null address of the second
    // request is not listed. The inner ORDER BY puts the entries in the order they were written
    // before they are joined.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(details, '|') FROM (SELECT details FROM audit_log WHERE "
                           "action = 'update' AND entity_type = 'user' AND company_id = 'system' AND user_id = 'u-root' "
                           "AND entity_id = 'u-dora' ORDER BY id)"),
              "email|display_name|active=false,email");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE entity_id = 'no-such-user'"), 0);
}

TEST_F(AuthAdmin, DeleteRemovesTheAccountWithItsSessionsKeysAndCompanies) {
    const TestUser eve = create_user_with_session(db_, "eve", {{"default", "Boekhouder"}});
    // Gives the account an API key, so that finding none after the deletion proves something. The
    // session and the company link come with the user's creation.
    ASSERT_EQ(call("POST", "/api/v1/auth/api-keys", Json{{"name", "k"}, {"company_id", "default"}, {"user_id", eve.id}},
                   root_)
                  .status,
              200);

    EXPECT_EQ(body_of(call("DELETE", "/api/v1/auth/users/delete?id=" + eve.id, nullptr, root_)),
              Json::parse(R"({"status":"deleted"})"));
    // Each text holds a table and its column and is completed in the loop, the first one to
    // "SELECT COUNT(*) FROM users WHERE id = 'u-eve'".
    for (const char* table : {"users WHERE id", "sessions WHERE user_id", "api_keys WHERE user_id",
                              "user_companies WHERE user_id"}) {
        EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table + " = 'u-eve'"), 0) << table;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_groups WHERE user_id = 'u-eve'"), 1);
    // Details keep the name, since the user's row is gone and the id alone would no longer lead to
    // it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'delete' AND entity_id = 'u-eve' AND "
                    "user_id = 'u-root' AND details = 'eve'"),
              1);

    // An unknown id and a missing one are answered alike with 404. Neither adds an audit entry, so
    // the count below stays at the one real deletion.
    EXPECT_EQ(call("DELETE", "/api/v1/auth/users/delete?id=nobody", nullptr, root_).status, 404);
    EXPECT_EQ(call("DELETE", "/api/v1/auth/users/delete", nullptr, root_).status, 404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'delete'"), 1);
}

TEST_F(AuthAdmin, GroupsAreReplacedWithinOneCompanyAsAWhole) {
    create_user_with_session(db_, "fred", {{"default", "Boekhouder"}});
    const std::string b = group_id("acme", "Boekhouder");
    const std::string ro = group_id("acme", "Readonly");
    const std::string api = group_id("acme", "Api");
    auto set = [&](const Json& body) { return call("PUT", "/api/v1/auth/users/groups", body, root_); };
    // The rows are sorted before joining so that the text does not depend on the order of
    // insertion. ifnull is needed because group_concat over no rows gives NULL, not an empty text.
    auto acme_groups = [&] {
        return db_text(db_, "SELECT ifnull(group_concat(group_id), '') FROM (SELECT group_id FROM user_groups "
                            "WHERE user_id = 'u-fred' AND company_id = 'acme' ORDER BY group_id)");
    };
    // Builds the text that acme_groups gives for the same ids. Group ids are not known in advance,
    // so the expected list has to be sorted the same way: the ids "b" and "a" give "a,b". The list
    // is taken by value, so sorting leaves the caller's untouched.
    auto sorted = [](std::vector<std::string> ids) {
        std::ranges::sort(ids);
        std::string out;
        for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
        return out;
    };

    auto r = set(Json{{"user_id", "u-fred"}, {"company_id", "acme"}, {"groups", {b, ro}}});
    EXPECT_EQ(r.body, R"({"status":"updated","groups":2})");
    // The number in the reply counts the ids that were sent, repeats included: three here,
    // although two groups are stored. The Boekhouder group from the call before is gone, as this
    // list replaces the old one.
    r = set(Json{{"user_id", "u-fred"}, {"company_id", "acme"}, {"groups", {ro, api, api}}});
    EXPECT_EQ(r.body, R"({"status":"updated","groups":3})");
    EXPECT_EQ(acme_groups(), sorted({ro, api}));

    // A failing replace changes nothing: a group of another company, a company that does not exist.
    r = set(Json{{"user_id", "u-fred"}, {"company_id", "acme"}, {"groups", {b, group_id("default", "Admin")}}});
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error_key"], "error.user.unknown_group");
    // The refusal names the offending id, so a client can tell which entry of its list is meant.
    EXPECT_EQ(body_of(r)["error_params"]["group_id"], group_id("default", "Admin"));
    r = set(Json{{"user_id", "u-fred"}, {"company_id", "nowhere"}, {"groups", {b}}});
    EXPECT_EQ(body_of(r)["error_key"], "error.invalid_company_id");
    EXPECT_EQ(acme_groups(), sorted({ro, api}));
    // With an empty list there is no group to link, so even a company that does not exist is
    // accepted, with a count of 0.
    EXPECT_EQ(set(Json{{"user_id", "u-fred"}, {"company_id", "nowhere"}, {"groups", Json::array()}}).body,
              R"({"status":"updated","groups":0})");

    // Without a company the groups of "default" are set; acme stays as it was.
    EXPECT_EQ(set(Json{{"user_id", "u-fred"}, {"groups", {group_id("default", "Readonly")}}}).status, 200);
    EXPECT_EQ(db_text(db_, "SELECT group_id FROM user_groups WHERE user_id = 'u-fred' AND company_id = 'default'"),
              group_id("default", "Readonly"));
    EXPECT_EQ(acme_groups(), sorted({ro, api}));
    // An empty list is a valid replacement and removes all groups in that company.
    EXPECT_EQ(set(Json{{"user_id", "u-fred"}, {"company_id", "acme"}, {"groups", Json::array()}}).status, 200);
    EXPECT_EQ(acme_groups(), "");
    // Five successful calls are recorded: two for acme with groups, the empty one for "nowhere",
    // the one for "default" and the last one that empties acme. The two refused calls left no
    // entry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'set_groups' AND entity_id = 'u-fred' AND "
                    "user_id = 'u-root'"),
              5);
}

TEST_F(AuthAdmin, CompaniesAreReplacedAsAWhole) {
    create_company(db_, "beta", "Beta");
    create_user_with_session(db_, "gina", {{"default", "Boekhouder"}});
    // The target is always gina; the caller varies, because one of the cases below is about who
    // makes the change.
    auto set = [&](const Json& companies, const TestUser& as) {
        return call("PUT", "/api/v1/auth/users/companies", Json{{"user_id", "u-gina"}, {"companies", companies}}, as);
    };
    // Sorted, and an empty text instead of NULL when no company is left, so it can be compared
    // with a fixed text.
    auto linked = [&] {
        return db_text(db_, "SELECT ifnull(group_concat(company_id), '') FROM (SELECT company_id FROM user_companies "
                            "WHERE user_id = 'u-gina' ORDER BY company_id)");
    };

    // The link to "default" that gina started with is gone after this, because the list replaces
    // all links instead of adding to them.
    EXPECT_EQ(set(Json{"acme", "beta"}, root_).body, R"({"status":"updated","companies":2})");
    // The reply counts three names as sent, but the repeated "beta" is linked once.
    EXPECT_EQ(set(Json{"beta", "beta", "acme"}, root_).body, R"({"status":"updated","companies":3})");
    EXPECT_EQ(linked(), "acme,beta");

    // "default" alone would have been valid. One unknown company refuses the whole list, so
    // "default" is not linked and the former links survive.
    auto r = set(Json{"default", "nowhere"}, root_);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error_key"], "error.invalid_company_id");
    EXPECT_EQ(linked(), "acme,beta");

    // Granting a company needs access to it.
    custom_group("default", "grp_keepers", {"admin.users"});
    // keeper may administer users but has access to "default" alone. The 403 for acme therefore
    // comes from the company and not from a missing permission, as its error text confirms.
    const TestUser keeper = user_in_custom_group("keeper", "grp_keepers");
    r = set(Json{"acme"}, keeper);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body_of(r)["error"], "error.access_denied.company");
    EXPECT_EQ(linked(), "acme,beta");

    EXPECT_EQ(set(Json::array(), root_).status, 200);
    EXPECT_EQ(linked(), "");
    // acme exists, so the 404 is about the user. The count below makes sure that no link is left
    // behind for an id without an account.
    EXPECT_EQ(call("PUT", "/api/v1/auth/users/companies", Json{{"user_id", "ghost"}, {"companies", {"acme"}}}, root_).status,
              404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_companies WHERE user_id = 'ghost'"), 0);
    // Two lists with companies and the empty one were stored; the two refused requests are not
    // recorded.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'set_companies' AND entity_id = 'u-gina'"), 3);
}

TEST_F(AuthAdmin, AdministratorPasswordChangesEndTheUsersSessions) {
    const TestUser hank = create_user_with_session(db_, "hank", {{"default", "Boekhouder"}});
    auto reset = [&] { return call("PUT", "/api/v1/auth/users/reset-password", Json{{"user_id", hank.id}}, root_); };

    const auto first = reset();
    ASSERT_EQ(first.status, 200) << first.body;
    const Json reply = body_of(first);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"status", "temporary_password", "message"}));
    EXPECT_EQ(reply["status"], "password_reset");
    EXPECT_EQ(reply["message"], "Give this temporary password to the user. They should change it immediately.");
    const std::string temporary = reply["temporary_password"];
    // Twelve lower-case hex digits. The value is different for each test run, so its form is
    // checked here and its effect by signing in.
    EXPECT_TRUE(std::regex_match(temporary, std::regex("^[0-9a-f]{12}$"))) << temporary;
    // The old sessions are gone; the temporary password signs in.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'u-hank'"), 0);
    EXPECT_EQ(call("GET", "/api/v1/test/whoami", nullptr, hank).status, 401);
    EXPECT_EQ(login("hank", temporary, "192.0.2.30").status, 200);

    // A second reset replaces the first temporary password, so the earlier one must stop matching.
    const std::string second = body_of(reset())["temporary_password"];
    EXPECT_FALSE(password_is(hank.id, temporary));
    EXPECT_TRUE(password_is(hank.id, second));
    // These entries name the administrator in details while user_id stays NULL, so a query by
    // acting user would not find them.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'admin_reset_password' AND entity_id = 'u-hank' "
                    "AND details = 'by admin u-root' AND user_id IS NULL"),
              2);

    // The resets have removed the earlier sessions. Without a new one the count of 0 below would
    // hold even if the password route ended no session. The expiry lies far ahead, so the session
    // cannot disappear through age.
    db_exec(db_, "INSERT INTO sessions (id, user_id, expires_at) VALUES ('s-hank-2', 'u-hank', '9999-01-01T00:00:00+00:00')");
    const auto set = call("PUT", "/api/v1/auth/users/password", Json{{"user_id", hank.id}, {"new_password", ""}}, root_);
    EXPECT_EQ(set.body, R"({"status":"password_changed"})");
    EXPECT_TRUE(password_is(hank.id, ""));
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'u-hank'"), 0);
    EXPECT_EQ(call("PUT", "/api/v1/auth/users/password", Json{{"user_id", "nobody"}, {"new_password", "x"}}, root_).status,
              404);
}

TEST_F(AuthAdmin, AnAdministratorsPasswordSettingIsAuditedNamingBothUsersNeverThePassword) {
    const TestUser ivy = create_user_with_session(db_, "ivy", {{"default", "Boekhouder"}});
    // A distinctive value, so that finding it in an audit column could be no coincidence.
    const std::string chosen = "Zeer-Geheim-42";
    const auto r = call("PUT", "/api/v1/auth/users/password", Json{{"user_id", ivy.id}, {"new_password", chosen}}, root_);
    ASSERT_EQ(r.status, 200) << r.body;
    // The checks on the audit log would mean little if the password had not been changed, so the
    // test stops here in that case.
    ASSERT_TRUE(password_is(ivy.id, chosen));

    // Filed under "system": the administrator as the acting user, the changed account as
    // the entity.
    EXPECT_EQ(db_text(db_, "SELECT company_id || '|' || user_id || '|' || entity_type || '|' || entity_id || '|' || "
                           "details FROM audit_log WHERE action = 'admin_set_password'"),
              "system|u-root|user|u-ivy|by admin u-root");
    // Each column is wrapped in ifnull because one NULL would turn the whole joined text into
    // NULL, and the search would then miss a password standing in another column.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE instr(ifnull(details, '') || ifnull(entity_id, '') || "
                    "ifnull(user_id, ''), " + sql_text(chosen) + ") > 0"),
              0);

    // A refused change leaves no entry.
    EXPECT_EQ(call("PUT", "/api/v1/auth/users/password", Json{{"user_id", "nobody"}, {"new_password", "x"}}, root_).status,
              404);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'admin_set_password'"), 1);
}

// ------------------------------------------------------------------ API keys

TEST_F(AuthAdmin, ApiKeyIsShownOnceAndActsAsItsUserForItsCompany) {
    // No user is given, so the key belongs to the caller, which the stored user_id further down
    // confirms.
    const auto created = call("POST", "/api/v1/auth/api-keys", Json{{"name", "shop"}, {"company_id", "acme"}}, root_);
    ASSERT_EQ(created.status, 200) << created.body;
    const Json reply = body_of(created);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"status", "id", "api_key", "name", "company_id", "warning"}));
    EXPECT_EQ(reply["status"], "created");
    EXPECT_EQ(reply["warning"], "Store this API key safely! It will not be shown again.");
    EXPECT_EQ(reply["company_id"], "acme");
    const std::string key = reply["api_key"];
    const std::string id = reply["id"];
    // 73 is two UUIDs of 36 characters and the dash between them. The test has to stop on any
    // other length, since substr(37) throws when the text is shorter than that.
    ASSERT_EQ(key.size(), 73U);
    EXPECT_TRUE(is_uuid_v4(key.substr(0, 36)) && key[36] == '-' && is_uuid_v4(key.substr(37))) << key;

    // Stored: the prefix and a hash of the whole key, never the key.
    EXPECT_EQ(db_text(db_, "SELECT key_prefix FROM api_keys WHERE id = " + sql_text(id)), key.substr(0, 8));
    EXPECT_EQ(db_text(db_, "SELECT user_id FROM api_keys WHERE id = " + sql_text(id)), root_.id);
    // The hash is checked with the function used for user passwords instead of being compared with
    // a computed text.
    const auto verified = api::verify_password(key, db_text(db_, "SELECT key_hash FROM api_keys WHERE id = " + sql_text(id)));
    EXPECT_TRUE(verified && *verified);
    EXPECT_EQ(count("SELECT COUNT(*) FROM api_keys WHERE instr(key_hash, " + sql_text(key) + ") > 0"), 0);

    // The request has to name the company the key was made for. The probe then reports both sides
    // of the key: the user it acts as and the company it is bound to.
    auto r = anonymous("GET", "/api/v1/test/whoami?company_id=acme", nullptr, bearer(key));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(body_of(r), Json::parse(R"({"user":"u-root","key_company":"acme"})"));
    // root itself is linked to "default", but the key was made for acme, and that binding wins.
    EXPECT_EQ(anonymous("GET", "/api/v1/test/whoami?company_id=default", nullptr, bearer(key)).status, 403);
    // A key never administers users or keys, not even a key of an administrator.
    r = anonymous("GET", "/api/v1/auth/api-keys?company_id=acme", nullptr, bearer(key));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(body_of(r)["error_key"], "error.auth.invalid_session");

    const auto listed = body_of(call("GET", "/api/v1/auth/api-keys", nullptr, root_))["items"];
    ASSERT_EQ(listed.size(), 1U);
    // The key is not among the listed fields; the reply to its creation was the one time it was
    // shown.
    EXPECT_EQ(keys_of(listed[0]),
              (std::vector<std::string>{"id", "name", "company_id", "active", "created_at", "username"}));
    EXPECT_EQ(listed[0]["active"], true);
    EXPECT_EQ(listed[0]["username"], "root");
    EXPECT_EQ(body_of(call("GET", "/api/v1/auth/api-keys?company_id=default", nullptr, root_))["items"], Json::array());

    EXPECT_EQ(call("DELETE", "/api/v1/auth/api-keys/revoke?id=" + id, nullptr, root_).body, R"({"status":"revoked"})");
    // A revoked key is turned away with an empty body, without the error JSON that the
    // administration routes give.
    r = anonymous("GET", "/api/v1/test/whoami?company_id=acme", nullptr, bearer(key));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
    // Revoking marks the key as inactive and keeps its row, so it stays in the list.
    EXPECT_EQ(body_of(call("GET", "/api/v1/auth/api-keys?company_id=acme", nullptr, root_))["items"][0]["active"],
              false);
    // Revoking again succeeds and, as the count of 2 at the end shows, is recorded again. An id
    // that never existed gets 404.
    EXPECT_EQ(call("DELETE", "/api/v1/auth/api-keys/revoke?id=" + id, nullptr, root_).status, 200);
    r = call("DELETE", "/api/v1/auth/api-keys/revoke?id=no-such-key", nullptr, root_);
    EXPECT_EQ(r.status, 404);

    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'create' AND entity_type = 'api_key' AND "
                    "company_id = 'acme' AND details = 'shop' AND user_id IS NULL AND entity_id = " +
                    sql_text(id)),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'revoke' AND entity_type = 'api_key' AND "
                    "company_id = 'acme' AND user_id = 'u-root' AND entity_id = " +
                    sql_text(id)),
              2);
}

TEST_F(AuthAdmin, ApiKeyForAnotherUserNeedsUserAdministration) {
    const TestUser bob = create_user_with_session(db_, "bob", {{"default", "Boekhouder"}});
    // keyman may manage keys but not users, which separates the two permissions in the cases
    // below.
    custom_group("default", "grp_keys", {"admin.api_keys"});
    const TestUser keyman = user_in_custom_group("keyman", "grp_keys");
    auto create = [&](const Json& body, const TestUser& as) { return call("POST", "/api/v1/auth/api-keys", body, as); };

    // The rows cross who asks, for whom and for which company. keyman gets a key of its own but
    // none for bob, root gets one for bob in "default", and bob without the permission gets none.
    // An unknown company and an unknown user are both 400 but have different error keys. For the
    // rows with status 200 the error key is not looked at.
    const struct {
        Json body;
        const TestUser* as;
        int status;
        const char* error_key;
    } cases[] = {
        {Json{{"name", "own"}, {"company_id", "default"}}, &keyman, 200, ""},
        {Json{{"name", "bob's"}, {"company_id", "default"}, {"user_id", bob.id}}, &keyman, 403, "error.access_denied"},
        {Json{{"name", "bob's"}, {"company_id", "default"}, {"user_id", bob.id}}, &root_, 200, ""},
        // bob may not work in acme, so no key of his may either.
        {Json{{"name", "bob's"}, {"company_id", "acme"}, {"user_id", bob.id}}, &root_, 403, "error.access_denied"},
        {Json{{"name", "x"}, {"company_id", "nowhere"}}, &root_, 400, "error.invalid_company_id"},
        {Json{{"name", "x"}, {"company_id", "default"}, {"user_id", "ghost"}}, &root_, 400, "error.invalid_reference"},
        {Json{{"name", "x"}, {"company_id", "default"}}, &bob, 403, "error.access_denied"},
    };
    for (const auto& c : cases) {
        const auto r = create(c.body, *c.as);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " as " << c.as->username << ": " << r.body;
        if (c.status != 200) {
            EXPECT_EQ(body_of(r)["error_key"], c.error_key) << c.body.dump();
        }
    }
    // Exactly the two successful rows have left a key, each filed under the user it acts as: root
    // created bob's key, but the row says u-bob.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(user_id || '/' || company_id) FROM (SELECT user_id, company_id FROM "
                           "api_keys ORDER BY user_id)"),
              "u-bob/default,u-keyman/default");
}

// ------------------------------------------------------------------ password reset

class PasswordReset : public AuthAdmin {
protected:
    // The base has to run first, because it fills db_ and everything after it writes there. The
    // tests get a working mail server and the user ivy with a known address.
    void SetUp() override {
        AuthAdmin::SetUp();
        use_mail_server(smtp_);
        ivy_ = create_user_with_session(db_, "ivy", {{"default", "Boekhouder"}});
        // Stored in mixed case on purpose: requests use other spellings, and the mail is expected
        // to go to the lower-case form.
        db_exec(db_, "UPDATE users SET email = 'Ivy@Example.com' WHERE id = 'u-ivy'");
        // A second session beside the one ivy_ holds, so that redeeming a code has to end all of
        // them and not just one.
        db_exec(db_, "INSERT INTO sessions (id, user_id, expires_at) VALUES ('s-ivy-2', 'u-ivy', '9999-01-01T00:00:00+00:00')");
    }

    // All calls share one client address unless a test names another, so they count together
    // towards the limit per client.
    HttpResult forgot(const std::string& email, const std::string& client = "198.51.100.1") const {
        return anonymous("POST", "/api/v1/auth/forgot-password", Json{{"email", email}}, forwarded(client));
    }
    HttpResult redeem(const std::string& code, const std::string& password, const std::string& client = "198.51.100.1") const {
        return anonymous("POST", "/api/v1/auth/reset-password-token", Json{{"token", code}, {"new_password", password}},
                         forwarded(client));
    }
    // The code of the n-th mail received (counting from 1), once it has arrived.
    std::string code_of_mail(std::size_t n) const {
        // The mail may arrive after the reply to the request, so this waits up to ten seconds. A
        // timeout is recorded as a failure, but the function goes on.
        EXPECT_TRUE(eventually([&] { return smtp_.messages().size() >= n; }, std::chrono::seconds(10)));
        const auto messages = smtp_.messages();
        // Returns an empty code instead of reading past the end; callers notice it by its length
        // or by the refused request.
        if (messages.size() < n) return {};
        std::smatch m;
        const std::string text = mail_text(messages[n - 1]);
        // The code has the form of an API key, 73 characters of hex digits and dashes, so a
        // shorter run in the text cannot match. The text is kept in a variable because the match
        // refers to its characters until m.str() copies them.
        if (!std::regex_search(text, m, std::regex("[0-9a-f-]{73}"))) return {};
        return m.str();
    }

    SmtpServer smtp_;
    TestUser ivy_;
};

TEST_F(PasswordReset, CodeIsMailedAndRedeemedOnce) {
    // One and the same answer for a known, an unknown and a blank address, so the reply does not
    // tell which addresses have an account.
    const std::string neutral =
        R"({"status":"ok","message":"If the email address is known to us, you will receive a password reset link."})";
    EXPECT_EQ(forgot("  IVY@example.COM ").body, neutral);
    EXPECT_EQ(forgot("nobody@example.com").body, neutral);
    EXPECT_EQ(forgot("   ").body, neutral);

    const std::string code = code_of_mail(1);
    ASSERT_EQ(code.size(), 73U);
    const auto mail = smtp_.messages().at(0);
    EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"ivy@example.com"});
    EXPECT_EQ(mail.header("Subject"), "Vorandel - Password Reset");
    EXPECT_NE(mail_text(mail).find("Dear ivy,"), std::string::npos);
    EXPECT_EQ(smtp_.messages().size(), 1U);  // nothing for the unknown or empty address

    // Only the digest is stored.
    EXPECT_EQ(db_text(db_, "SELECT token FROM password_reset_tokens WHERE user_id = 'u-ivy'"),
              api::sha256_hex(code));
    EXPECT_EQ(count("SELECT COUNT(*) FROM password_reset_tokens WHERE token = " + sql_text(code)), 0);

    // Five characters are too few. The refusal must not use the code up, since the same code is
    // redeemed successfully two steps later.
    EXPECT_EQ(body_of(redeem(code, "12345"))["error_key"], "error.auth.password_min_length");
    // The code is compared as it was sent: a trailing blank is not trimmed and makes it an unknown
    // code.
    EXPECT_EQ(body_of(redeem(code + " ", "newpass"))["error_key"], "error.auth.invalid_reset_code");
    const auto done = redeem(code, "newpass");
    EXPECT_EQ(done.body, R"({"status":"ok","message":"Password has been changed successfully. You can now log in."})");
    // Both sessions from SetUp are gone, not just the one whose request is tried next.
    EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE user_id = 'u-ivy'"), 0);
    EXPECT_EQ(call("GET", "/api/v1/test/whoami", nullptr, ivy_).status, 401);
    EXPECT_EQ(login("ivy", "secret", "192.0.2.10").status, 401);
    EXPECT_EQ(login("ivy", "newpass", "192.0.2.11").status, 200);

    // A used code has its own error key, distinct from an unknown one, and must leave the password
    // from the first use in place.
    const auto again = redeem(code, "otherpass");
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(body_of(again)["error_key"], "error.auth.reset_code_used");
    EXPECT_TRUE(password_is(ivy_.id, "newpass"));
    // One entry for the request, with the address in lower case, and one for the completion,
    // without details. The requests for the unknown and the blank address left none for this
    // account.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND entity_id = 'u-ivy' AND "
                    "((action = 'password_reset_requested' AND details = 'ivy@example.com') OR "
                    "(action = 'password_reset_completed' AND details IS NULL))"),
              2);
}

TEST_F(PasswordReset, OnlyTheNewestUnexpiredCodeWorks) {
    // The second request makes the first code invalid, which then counts as used although nobody
    // redeemed it.
    forgot("ivy@example.com");
    forgot("ivy@example.com");
    const std::string first = code_of_mail(1);
    const std::string second = code_of_mail(2);
    // Also stops the test when no mail came, because both codes would then be empty and equal.
    ASSERT_NE(first, second);
    EXPECT_EQ(body_of(redeem(first, "newpass"))["error_key"], "error.auth.reset_code_used");

    // Moves the expiry into the past instead of waiting. The row has to be found by the digest, as
    // the code itself is not stored.
    db_exec(db_, "UPDATE password_reset_tokens SET expires_at = '2000-01-01T00:00:00+00:00' WHERE token = " +
                     sql_text(api::sha256_hex(second)));
    const auto expired = redeem(second, "newpass");
    EXPECT_EQ(expired.status, 401);
    // An expired code is answered like an unknown one, while a replaced or redeemed one is
    // reported as used.
    EXPECT_EQ(body_of(expired)["error_key"], "error.auth.invalid_reset_code");
    EXPECT_TRUE(password_is(ivy_.id, "secret"));

    forgot("ivy@example.com");
    // The minimum of six counts bytes: this password has three characters of two bytes each in
    // UTF-8 and is accepted, while "12345" with five bytes is refused. The code is in the third
    // mail, after the two from the start of the test.
    EXPECT_EQ(redeem(code_of_mail(3), "\u00e9\u00e9\u00e9").status, 200);  // six bytes
    EXPECT_TRUE(password_is(ivy_.id, "\u00e9\u00e9\u00e9"));
}

TEST_F(PasswordReset, RequestsAreLimitedPerClient) {
    // Five requests are allowed for one client, and requests for unknown addresses count as well.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(forgot("nobody@example.com", "203.0.113.5").status, 200);
    // The sixth is refused although it asks for a different and known address: the count belongs
    // to the client, not to the mailbox.
    const auto limited = forgot("ivy@example.com", "203.0.113.5");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(body_of(limited)["error_key"], "error.rate_limited");
    EXPECT_EQ(forgot("nobody@example.com", "203.0.113.6").status, 200);

    // Redeeming has a count of its own. The client has used up its reset requests, yet gets five
    // ordinary refusals here before the sixth attempt is limited.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(redeem("wrong", "newpass", "203.0.113.5").status, 401);
    EXPECT_EQ(redeem("wrong", "newpass", "203.0.113.5").status, 429);
    // No mail at all, so the limited request for ivy's real address was stopped before anything
    // was sent.
    EXPECT_EQ(smtp_.messages().size(), 0U);
}

// ------------------------------------------------------------------ invitations

class Invitation : public AuthAdmin {
protected:
    // Without a user the invitation comes from root_. The parameter is a pointer so that the table
    // of cases can leave it null.
    HttpResult invite(const Json& body, const TestUser* as = nullptr) const {
        return call("POST", "/api/v1/auth/invite-client", body, as ? *as : root_);
    }
    // The token goes into the address without escaping, which suits the hex tokens used here.
    HttpResult info(const std::string& token) const {
        return anonymous("GET", "/api/v1/auth/invite-info?token=" + token, nullptr);
    }
    HttpResult accept(const std::string& token, const std::string& password) const {
        return anonymous("POST", "/api/v1/auth/accept-invite", Json{{"token", token}, {"password", password}});
    }
};

TEST_F(Invitation, ClientIsInvitedByMailAndAcceptsOnce) {
    SmtpServer smtp;
    use_mail_server(smtp);
    // This name appears in the mail's subject, while the invitation page further down shows "Acme
    // BV", the name of the company itself.
    set_setting("acme", "company_name", "Kantoor Acme");

    const auto invited =
        invite(Json{{"company_id", "acme"}, {"email", "  Klant@Example.NL "}, {"display_name", " Karel "}});
    ASSERT_EQ(invited.status, 200) << invited.body;
    const Json reply = body_of(invited);
    EXPECT_EQ(keys_of(reply), (std::vector<std::string>{"status", "token", "expires_at", "accept_url", "mail_status"}));
    EXPECT_EQ(reply["status"], "invited");
    EXPECT_EQ(reply["mail_status"], "sent");
    const std::string token = reply["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("^[0-9a-f]{32}$"))) << token;
    // No public base address is set in this test, so the link is a bare path. The test without
    // mail shows it with one.
    EXPECT_EQ(reply["accept_url"], "/klant-accept.html?token=" + token);

    ASSERT_TRUE(eventually([&] { return smtp.messages().size() == 1; }, std::chrono::seconds(10)));
    const auto mail = smtp.messages().at(0);
    EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"klant@example.nl"});
    // The expected subject holds a dash outside ASCII, so it is compared after decoding the
    // header.
    EXPECT_EQ(decode_header(mail.header("Subject").value_or("")), "Kantoor Acme \u2014 uitnodiging Vorandel klant-portal");
    const std::string text = mail_text(mail);
    EXPECT_TRUE(text.starts_with("Beste Karel,\n")) << text;
    EXPECT_NE(text.find("\n/klant-accept.html?token=" + token + "\n"), std::string::npos) << text;

    // The token is kept only as its digest; the inviter by id.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE token = " + sql_text(token)), 0);
    // The request named no groups, so the company's own "Klant" group was chosen and stored as a
    // JSON list with one id.
    EXPECT_EQ(db_text(db_, "SELECT email || '|' || display_name || '|' || group_ids_json || '|' || invited_by FROM "
                           "user_invites WHERE token = " +
                               sql_text(api::sha256_hex(token))),
              "klant@example.nl|Karel|[\"" + group_id("acme", "Klant") + "\"]|u-root");

    // Looking at the invitation does not use it up; it is accepted after this.
    const auto shown = info(token);
    ASSERT_EQ(shown.status, 200) << shown.body;
    EXPECT_EQ(body_of(shown), (Json{{"email", "klant@example.nl"},
                                    {"display_name", "Karel"},
                                    {"company_name", "Acme BV"},
                                    {"expires_at", reply["expires_at"]}}));

    // Seven characters are refused and eight accepted, so the minimum is higher than the six for a
    // reset. The refused attempt leaves the invitation open for the next one.
    EXPECT_EQ(body_of(accept(token, "1234567"))["error_key"], "error.invite.password_too_short");
    const auto accepted = accept(token, "12345678");
    ASSERT_EQ(accepted.status, 200) << accepted.body;
    const Json account = body_of(accepted);
    EXPECT_EQ(keys_of(account), (std::vector<std::string>{"status", "user_id", "username", "company_id"}));
    EXPECT_EQ(account["status"], "activated");
    EXPECT_EQ(account["username"], "klant@example.nl");
    EXPECT_EQ(account["company_id"], "acme");
    const std::string user_id = account["user_id"];
    EXPECT_TRUE(is_uuid_v4(user_id));
    // The invited address has become the user name, and the chosen password works at the ordinary
    // login.
    const auto signed_in = login("klant@example.nl", "12345678", "192.0.2.20");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(body_of(signed_in)["user"]["groups"], Json::parse(R"(["Klant"])"));
    EXPECT_EQ(db_text(db_, "SELECT email || '|' || display_name || '|' || role FROM users WHERE id = " + sql_text(user_id)),
              "klant@example.nl|Karel|Readonly");
    EXPECT_EQ(db_text(db_, "SELECT group_concat(company_id) FROM user_companies WHERE user_id = " + sql_text(user_id)),
              "acme");
    // The join matches company and id together, so the result shows that the group really belongs
    // to acme and not merely that some row was written.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(g.company_id || '/' || g.name) FROM user_groups ug JOIN groups g ON "
                           "g.company_id = ug.company_id AND g.id = ug.group_id WHERE ug.user_id = " +
                               sql_text(user_id)),
              "acme/Klant");

    // Both requests are made before the loop body runs. After acceptance neither accepting again
    // nor viewing is possible, and both give the same reason.
    for (const auto& again : {accept(token, "12345678"), info(token)}) {
        EXPECT_EQ(again.status, 400);
        EXPECT_EQ(body_of(again)["error_key"], "error.invite.already_used");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'klant@example.nl'"), 1);
    // The expiry varies from run to run, hence the pattern. There is no account yet at this stage,
    // so the entity is the address; the acceptance below is filed under the new user's id instead.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND action = 'client_invite' AND "
                    "entity_id = 'klant@example.nl' AND details LIKE 'mail=sent expires=%'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE company_id = 'acme' AND action = 'client_invite_accepted' "
                    "AND details = 'klant@example.nl' AND entity_id = " +
                    sql_text(user_id)),
              1);
}

TEST_F(Invitation, InvalidInvitationsAreRefusedAndStoreNothing) {
    const TestUser reader = create_user_with_session(db_, "reader", {{"default", "Readonly"}});
    // A null user stands for root. The two rows for "nowhere" differ by design: without groups the
    // search for a Klant group fails first, while with a group given the company itself is
    // refused. The blank names and addresses show that values are trimmed before they are checked.
    // The last row is valid apart from its sender.
    const struct {
        Json body;
        const TestUser* as;
        int status;
        const char* error_key;
    } cases[] = {
        {Json{{"company_id", "acme"}, {"email", "   "}, {"display_name", ""}}, nullptr, 400, "error.invite.invalid_email"},
        {Json{{"company_id", "acme"}, {"email", "no-at-sign"}, {"display_name", "K"}}, nullptr, 400,
         "error.invite.invalid_email"},
        {Json{{"company_id", "acme"}, {"email", "k@x.nl"}, {"display_name", " \t"}}, nullptr, 400, "error.invite.no_name"},
        {Json{{"company_id", "nowhere"}, {"email", "k@x.nl"}, {"display_name", "K"}}, nullptr, 400,
         "error.invite.no_klant_group"},
        {Json{{"company_id", "nowhere"}, {"email", "k@x.nl"}, {"display_name", "K"}, {"group_ids", {"grp_x"}}}, nullptr,
         400, "error.invalid_company_id"},
        {Json{{"company_id", "acme"}, {"email", "k@x.nl"}, {"display_name", "K"},
              {"group_ids", {group_id("default", "Admin")}}},
         nullptr, 400, "error.user.unknown_group"},
        {Json{{"company_id", "acme"}, {"email", "k@x.nl"}, {"display_name", "K"}}, &reader, 403, "error.access_denied"},
    };
    for (const auto& c : cases) {
        const auto r = invite(c.body, c.as);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
        EXPECT_EQ(body_of(r)["error_key"], c.error_key) << c.body.dump();
    }
    // Checked after all cases, so that none of the refusals has stored an invitation or an audit
    // entry.
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'client_invite'"), 0);

    // Neither token was ever issued. They have different lengths, and both are answered as
    // unknown, without a separate error for the form.
    for (const auto& unknown : {info("0123456789abcdef0123456789abcdef"), accept("0123456789abcdef", "12345678")}) {
        EXPECT_EQ(body_of(unknown)["error_key"], "error.invite.unknown_token");
    }
    EXPECT_EQ(anonymous("GET", "/api/v1/auth/invite-info", nullptr).status, 400);  // the token is required
}

TEST_F(Invitation, WithoutMailTheLinkIsStillGivenAndExpiryAndExistingNamesAreRefused) {
    // The base ends in two slashes, yet the link expected below has a single one before the page
    // name, so trailing slashes are removed when the two are joined.
    set_setting("default", "public_base_url", "https://boek.example.nl//");
    // The address is chosen to clash with a renamed root later on. Naming a group overrides the
    // choice of "Klant".
    const auto invited = invite(Json{{"company_id", "acme"}, {"email", "root@x.nl"}, {"display_name", "R"},
                                     {"group_ids", {group_id("acme", "Readonly")}}});
    ASSERT_EQ(invited.status, 200) << invited.body;
    const Json reply = body_of(invited);
    const std::string token = reply["token"];
    // No mail server was set up in this test. The invitation is still stored and answered with
    // 200, so the link can be passed on by hand.
    EXPECT_EQ(reply["mail_status"], "failed");
    EXPECT_EQ(reply["accept_url"], "https://boek.example.nl/klant-accept.html?token=" + token);
    // The reason for the failure does not appear in the checked reply but in the server's log,
    // which is polled because the line may be written a little later.
    EXPECT_TRUE(eventually(
        [&] {
            return server_.log_text().find("invite-mail mislukt: Email not configured (smtp_host is empty)") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)));
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'client_invite' AND details LIKE 'mail=failed %'"), 1);

    // A user name that is taken refuses the acceptance and leaves the invitation open.
    db_exec(db_, "UPDATE users SET username = 'root@x.nl' WHERE id = 'u-root'");
    EXPECT_EQ(body_of(accept(token, "12345678"))["error_key"], "error.invite.user_exists");
    EXPECT_EQ(count("SELECT COUNT(*) FROM user_invites WHERE used_at IS NULL"), 1);
    // Gives root its own name back. The name is then free, so the refusals below are due to the
    // expiry alone, and the count at the end does not find root's row.
    db_exec(db_, "UPDATE users SET username = 'root' WHERE id = 'u-root'");

    db_exec(db_, "UPDATE user_invites SET expires_at = '2000-01-01T00:00:00+00:00'");
    // Viewing and accepting both check the expiry, and the count below confirms that no account
    // was made.
    for (const auto& expired : {info(token), accept(token, "12345678")}) {
        EXPECT_EQ(body_of(expired)["error_key"], "error.invite.expired");
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE username = 'root@x.nl'"), 0);
}

TEST_F(Invitation, OfficeNamesNeverBreakIntoMailHeaders) {
    SmtpServer smtp;
    use_mail_server(smtp);
    // A line break in the name would end the Subject header and turn the rest into a Bcc header of
    // its own if the name were copied unchanged.
    set_setting("acme", "company_name", "Acme\r\nBcc: spy@example.com");
    const auto invited = invite(Json{{"company_id", "acme"}, {"email", "k@x.nl"}, {"display_name", "K"}});
    ASSERT_EQ(invited.status, 200) << invited.body;
    // The name does not stop the mail: it is sent, and the checks below look at what became of the
    // line break.
    EXPECT_EQ(body_of(invited)["mail_status"], "sent");
    ASSERT_TRUE(eventually([&] { return smtp.messages().size() == 1; }, std::chrono::seconds(10)));
    const auto mail = smtp.messages().at(0);
    EXPECT_EQ(mail.rcpt_to, std::vector<std::string>{"k@x.nl"});
    EXPECT_FALSE(mail.header("Bcc").has_value());
    // Looked for after decoding, so that a line break kept inside the encoded form of the subject
    // would be found too.
    EXPECT_EQ(decode_header(mail.header("Subject").value_or("")).find_first_of("\r\n"), std::string::npos);
}

}  // namespace

// Signing in as a client sees it: first-run setup, login with lockout and rate limits,
// session check and logout, the second factor, single-user auto-login, and a user's own
// password and language.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "test_server.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/auth/totp.hpp"
#include "vorandel/api/integrations/store.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

using HeaderList = std::multimap<std::string, std::string>;
// Wraps a raw id as the login replies hand it out. The session that comes with a created user goes
// through session_headers instead.
HeaderList session(const std::string& id) { return {{"x-session-id", id}}; }
HeaderList from_address(const std::string& address) { return {{"x-forwarded-for", address}}; }

// Throws on a body that is not JSON, which fails the test at once, so the larger tests assert the
// status and print the body before they parse.
json parse(const HttpResult& r) { return json::parse(r.body); }

// Parsing with exceptions off turns an empty or broken body into a discarded value, for which
// is_object() is false. Such a reply comes back whole between angle brackets, so a failed
// comparison shows what the server really sent.
std::string error_key(const HttpResult& r) {
    const auto body = json::parse(r.body, nullptr, false);
    return body.is_object() && body.contains("error_key") ? body["error_key"].get<std::string>() : "<" + r.body + ">";
}

// Building the text through json escapes quotes and backslashes in a name or password, which
// pasted strings would not.
std::string login_body(const std::string& user, const std::string& password) {
    return json{{"username", user}, {"password", password}}.dump();
}

HttpResult login(const TestServer& server, const std::string& user, const std::string& password,
                 const HeaderList& headers = {}) {
    return server.client().post("/api/v1/auth/login", login_body(user, password), headers);
}

// The code of the current 30-second step for a base32 secret.
std::string current_code(const std::string& secret) {
    // The counter is whole steps since the epoch, rounded down: with 30-second steps, second 95
    // falls in step 3. If the clock moves into the next step before the server checks the code, it
    // is then the previous step's code, which is still accepted.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return api::auth::totp_code_for_counter(secret, seconds / api::auth::kTotpStepSeconds).value();
}
// The code of the next step, which is accepted as well: each step's code is accepted only
// once per user, so a second right code after current_code() must be this one.
std::string next_code(const std::string& secret) {
    // Adding one after the division gives the following step: second 95 gives 3 + 1 = 4. If the
    // clock rolls over on the way to the server, this simply becomes the current code.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    return api::auth::totp_code_for_counter(secret, seconds / api::auth::kTotpStepSeconds + 1).value();
}
// A six-digit code that is none of the three accepted ones.
std::string wrong_code(const std::string& secret) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // The steps tested below reach two away from this one, although only three are accepted. If
    // the clock moves one step on before the server looks, the accepted ones become step, step + 1
    // and step + 2, and the result is still wrong.
    const auto step = seconds / api::auth::kTotpStepSeconds;
    // Five steps can rule out at most five candidates, so of the six texts for 0 to 5 at least one
    // is free and the loop needs no upper bound.
    for (int candidate = 0;; ++candidate) {
        std::string text = std::to_string(candidate);
        // Pads on the left, so 3 becomes "000003". The subtraction is unsigned, but it cannot wrap
        // because the candidate never grows past one digit.
        text.insert(0, 6 - text.size(), '0');
        bool valid = false;
        for (auto c : {step - 2, step - 1, step, step + 1, step + 2}) {
            valid = valid || api::auth::totp_code_for_counter(secret, c).value() == text;
        }
        if (!valid) return text;
    }
}

// Counts only rows filed under the company 'system'. The action is pasted into the SQL unescaped,
// so pass plain words without quotes.
std::int64_t audit_count(const TestServer& server, const std::string& action) {
    return db_scalar(server.db_file(), "SELECT COUNT(*) FROM audit_log WHERE company_id = 'system' AND action = '" +
                                           action + "'");
}

// The fixed 4 is the version digit of a random UUID, and the [89ab] is its variant digit. With
// regex_match the whole string must fit, in lower case.
const std::regex kUuidV4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

}  // namespace

// The order matters here: the refused bodies must come while no user exists, because after the
// first success the same endpoint answers everything with setup_already_done.
TEST(FirstRunSetup, CreatesTheFirstAdministratorOnce) {
    TestServer server;
    auto client = server.client();
    EXPECT_EQ(client.get("/api/v1/auth/needs-setup").body, R"({"needs_setup":true})");

    // "12345" is one character short of the "abcdef" accepted below, which puts the minimum at
    // six. The second body breaks both rules, and its key shows that the user name is checked
    // before the password.
    const struct {
        std::string body;
        std::string key;
    } refusals[] = {
        {R"({"username":"boss","password":"12345"})", "error.auth.password_too_short"},
        {R"({"username":"   ","password":"123"})", "error.auth.username_required"},
    };
    for (const auto& r : refusals) {
        const auto reply = client.post("/api/v1/auth/setup", r.body);
        EXPECT_EQ(reply.status, 400) << r.body;
        EXPECT_EQ(error_key(reply), r.key) << r.body;
    }
    // A refused setup must leave no row behind, or the real setup that follows would find itself
    // already done.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT COUNT(*) FROM users"), 0);

    // Both names carry outer spaces on purpose: "  boss " has to come back and be stored as
    // "boss", and the inner space of "De Baas" has to survive.
    const auto created =
        client.post("/api/v1/auth/setup", R"({"username":"  boss ","password":"abcdef","display_name":"  De Baas "})");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"status":"created","username":"boss"})");
    EXPECT_EQ(db_text(server.db_file(), "SELECT display_name FROM users WHERE username = 'boss'"), "De Baas");
    // The joins yield a row only if the user belongs to company 'default' and also to that
    // company's own system group 'Admin'. A missing link gives 0 and a doubled membership gives
    // more than 1, so the exact count covers both.
    EXPECT_EQ(db_scalar(server.db_file(),
                        "SELECT COUNT(*) FROM users u JOIN user_companies uc ON uc.user_id = u.id "
                        "JOIN user_groups ug ON ug.user_id = u.id JOIN groups g ON g.company_id = ug.company_id "
                        "AND g.id = ug.group_id WHERE u.username = 'boss' AND uc.company_id = 'default' "
                        "AND g.company_id = 'default' AND g.name = 'Admin' AND g.is_system = 1"),
              1);
    EXPECT_EQ(db_text(server.db_file(), "SELECT details FROM audit_log WHERE action = 'setup_admin'"), "boss");
    // The query has no WHERE clause, which works because exactly one user exists at this point.
    EXPECT_TRUE(std::regex_match(db_text(server.db_file(), "SELECT id FROM users"), kUuidV4));
    EXPECT_EQ(client.get("/api/v1/auth/needs-setup").body, R"({"needs_setup":false})");

    // Any readable body is refused now, also one that would fail the other checks.
    for (const char* body : {R"({"username":"boss2","password":"abcdef"})", R"({"username":" ","password":"1"})"}) {
        const auto again = client.post("/api/v1/auth/setup", body);
        EXPECT_EQ(again.status, 400);
        EXPECT_EQ(error_key(again), "error.auth.setup_already_done");
    }
    // The count would be 2 if the refusal came after the insert, even with the right error in the
    // reply.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT COUNT(*) FROM users"), 1);

    // The new administrator signs in with the chosen name and password.
    const auto signed_in = login(server, "boss", "abcdef");
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(parse(signed_in)["user"]["display_name"], "De Baas");
}

TEST(FirstRunSetup, DisplayNameFallsBackToTheUserName) {
    // Each variant needs a server of its own, since setup succeeds only once per database. The
    // three cases are a missing field, an explicit null and a name of nothing but spaces.
    for (const char* extra : {"", R"(,"display_name":null)", R"(,"display_name":"   ")"}) {
        TestServer server;
        // The extra text is spliced in before the closing brace. The password "   abc" has six
        // characters only if its leading spaces count, so success shows that the password is not
        // trimmed, while the user name " solo" is.
        const auto created = server.client().post(
            "/api/v1/auth/setup", std::string(R"({"username":" solo","password":"   abc")") + extra + "}");
        ASSERT_EQ(created.status, 200) << extra << created.body;
        EXPECT_EQ(db_text(server.db_file(), "SELECT display_name FROM users"), "solo") << extra;
    }
}

TEST(Login, SignsInChecksAndSignsOut) {
    TestServer server;
    // The helper's user has the password "secret", the group Admin and the company 'default',
    // which the expected replies below rely on.
    create_user_with_session(server.db_file(), "anna");
    auto client = server.client();

    const auto reply = login(server, "anna", "secret");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = parse(reply);
    // ordered_json keeps the fields in the order they were sent, so collecting the keys in a
    // vector checks their order as well as their presence. An extra field fails too.
    std::vector<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "session_id", "user"}));
    EXPECT_EQ(body["status"], "ok");
    const std::string sid = body["session_id"];
    EXPECT_TRUE(std::regex_match(sid, kUuidV4)) << sid;
    // Comparing the dumped text pins the order of the fields too, so adding or moving one in the
    // user object breaks this line.
    EXPECT_EQ(body["user"].dump(),
              R"({"id":"u-anna","username":"anna","display_name":"anna","groups":["Admin"],"companies":["default"],"locale":"nl-NL"})");
    EXPECT_EQ(db_text(server.db_file(), "SELECT details FROM audit_log WHERE action = 'login'"), "anna, ip=127.0.0.1");

    const auto me = client.get("/api/v1/auth/me", session(sid));
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(me.body,
              R"({"valid":true,"user_id":"u-anna","username":"anna","display_name":"anna","groups":["Admin"],"locale":"nl-NL"})");
    // Both paths must give the same answer for the same session, so a field added to one has to be
    // added to the other.
    EXPECT_EQ(client.get("/api/v1/auth/check", session(sid)).body, me.body);

    // A second login is a session of its own.
    const std::string other = parse(login(server, "anna", "secret"))["session_id"];
    ASSERT_NE(other, sid);

    // The session to end is named by the header alone and the body stays empty. The checks below
    // show that this id stops working while the user's other session lives on.
    const auto out = client.post("/api/v1/auth/logout", "", session(sid));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.body, R"({"status":"ok"})");
    const auto after = client.get("/api/v1/auth/me", session(sid));
    EXPECT_EQ(after.status, 401);
    // An invalid session gets a bare 401 with no JSON, so error_key() has nothing to read here.
    EXPECT_EQ(after.body, "");
    EXPECT_EQ(client.get("/api/v1/auth/me", session(other)).status, 200);
    // Joining the columns with '|' lets one text query check three values. A NULL in any of them
    // would make the whole result NULL.
    EXPECT_EQ(db_text(server.db_file(), "SELECT user_id || '|' || entity_type || '|' || entity_id FROM audit_log "
                                        "WHERE action = 'logout' AND company_id = 'system'"),
              "u-anna|user|u-anna");

    // The path exists for POST only, and a GET must be told so with 405.
    EXPECT_EQ(client.get("/api/v1/auth/login").status, 405);
}

TEST(Login, RefusalsAndSessionRules) {
    TestServer server;
    create_user_with_session(server.db_file(), "anna");
    create_user_with_session(server.db_file(), "gone");
    // No API call is involved: the account is switched off in the database, and the login has to
    // notice it from the row itself.
    db_exec(server.db_file(), "UPDATE users SET active = 0 WHERE username = 'gone'");
    auto client = server.client();

    // Each case from an address of its own, so the limiter stays out of the way.
    const struct {
        std::string user;
        std::string password;
        std::string key;
    } cases[] = {
        {"nobody", "secret", "error.auth.invalid_credentials"},
        {"Anna", "secret", "error.auth.invalid_credentials"},
        {"gone", "wrong", "error.auth.account_deactivated"},
    };
    // The three cases show three rules. An unknown name and a name in the wrong case give the same
    // key, so names are case-sensitive and the reply does not tell the two apart. "gone" gets the
    // deactivated key despite a wrong password, so that check comes before the password check.
    int n = 0;
    for (const auto& c : cases) {
        const auto r = login(server, c.user, c.password, from_address("198.51.100." + std::to_string(++n)));
        EXPECT_EQ(r.status, 401) << c.user;
        EXPECT_EQ(error_key(r), c.key) << c.user;
    }

    // A session that lasts -1 hours is handed out but refused at once.
    db_exec(server.db_file(), "UPDATE settings SET value = '-1' WHERE company_id = 'default' AND key = 'session_duration_hours'");
    // The setting is changed while the server runs, and this login already follows it, so the
    // duration is not fixed at start-up.
    const auto expired = login(server, "anna", "secret");
    ASSERT_EQ(expired.status, 200);
    const std::string expired_sid = parse(expired)["session_id"];
    EXPECT_EQ(client.get("/api/v1/auth/me", session(expired_sid)).status, 401);

    // 48 hours, and texts that are no whole number give 24.
    for (const auto& [setting, hours] : std::vector<std::pair<std::string, int>>{{"48", 48}, {" 24", 24}, {"abc", 24}}) {
        // Of the three settings only "48" leads to something other than the fallback of 24, so it
        // is the one that shows the value is used at all.
        db_exec(server.db_file(), "UPDATE settings SET value = '" + setting +
                                      "' WHERE company_id = 'default' AND key = 'session_duration_hours'");
        // The server reads its own clock somewhere during the login, so the expiry can only be
        // fenced in. With 48, it must lie between before + 48 h and after_login + 48 h, both ends
        // included.
        const auto before = std::chrono::system_clock::now();
        const std::string sid = parse(login(server, "anna", "secret"))["session_id"];
        const auto after_login = std::chrono::system_clock::now();
        // The sessions table is keyed by a digest of the id, not by the id the client holds. A
        // lookup with the raw sid would find no row.
        const std::string expires = db_text(server.db_file(), "SELECT expires_at FROM sessions WHERE id = '" + api::session_digest(sid) + "'");
        // These are string comparisons. They follow time order because the timestamps share one
        // layout, with the largest unit first and the same offset.
        EXPECT_GE(expires, format_rfc3339(before + std::chrono::hours(hours))) << setting;
        EXPECT_LE(expires, format_rfc3339(after_login + std::chrono::hours(hours))) << setting;
    }
}

// Two separate guards are at work: an in-memory limiter that answers 429, and a lock stored in the
// user row that answers 401. The test first meets the limiter, then clears it to reach the lock
// behind it.
TEST(Login, WrongPasswordsLockTheAccountAndLimitTheClient) {
    TestServer server;
    create_user_with_session(server.db_file(), "boss");

    for (int i = 1; i <= 5; ++i) {
        const auto r = login(server, "boss", "wrong");
        EXPECT_EQ(r.status, 401) << i;
        EXPECT_EQ(error_key(r), "error.auth.invalid_credentials") << i;
    }
    // Even the right password is refused, and with 429 rather than 401: after five failures the
    // limiter answers before the account is looked at. The stored count therefore stays at 5.
    const auto sixth = login(server, "boss", "secret");
    EXPECT_EQ(sixth.status, 429);
    EXPECT_EQ(error_key(sixth), "error.rate_limited");
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT failed_login_attempts FROM users WHERE username = 'boss'"), 5);
    const std::string locked_until = db_text(server.db_file(), "SELECT locked_until FROM users WHERE username = 'boss'");
    // The clock is read after the lock was set, so the bound leaves some slack. It demands that
    // more than 800 seconds, or 13 minutes 20, still remain.
    EXPECT_GT(locked_until, format_rfc3339(std::chrono::system_clock::now() + 800s));
    // Five failures leave five rows, so the newest is picked by id. Its attempt number has to
    // agree with the count in the user row.
    EXPECT_EQ(db_text(server.db_file(), "SELECT details FROM audit_log WHERE action = 'login_failed' ORDER BY id DESC LIMIT 1"),
              "wrong password, ip=127.0.0.1, attempt=5");
    EXPECT_NE(server.log_text().find("Account boss locked until " + locked_until + " after 5 failures"), std::string::npos);

    // The limiter forgets (as after a restart); the lock stays, even for the right password.
    server.state().login_limiter->clear("127.0.0.1");
    server.state().login_limiter->clear("user:boss");
    const auto locked = login(server, "boss", "secret");
    EXPECT_EQ(locked.status, 401);
    EXPECT_EQ(error_key(locked), "error.auth.rate_limited");
    // A try during the lock is not counted, so knocking on a locked account does not raise the
    // number.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT failed_login_attempts FROM users WHERE username = 'boss'"), 5);

    // Once the lock has run out, one more wrong password locks again at once; the right one
    // resets everything.
    db_exec(server.db_file(), "UPDATE users SET locked_until = '2000-01-01T00:00:00+00:00' WHERE username = 'boss'");
    EXPECT_EQ(error_key(login(server, "boss", "wrong")), "error.auth.invalid_credentials");
    // The count goes on from 5 to 6 when a lock runs out; it does not start again. That is why a
    // single new failure is enough for the next lock.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT failed_login_attempts FROM users WHERE username = 'boss'"), 6);
    EXPECT_GT(db_text(server.db_file(), "SELECT locked_until FROM users WHERE username = 'boss'"),
              format_rfc3339(std::chrono::system_clock::now()));
    // The failure just above has locked the account again, so the lock must be lifted by hand
    // before the right password can be tried.
    db_exec(server.db_file(), "UPDATE users SET locked_until = '' WHERE username = 'boss'");
    server.state().login_limiter->clear("127.0.0.1");
    server.state().login_limiter->clear("user:boss");
    ASSERT_EQ(login(server, "boss", "secret").status, 200);
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT failed_login_attempts FROM users WHERE username = 'boss'"), 0);
    // The success must leave NULL in the column. Asking SQL for IS NULL turns that into a plain 1
    // or 0.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT locked_until IS NULL FROM users WHERE username = 'boss'"), 1);
}

// The counterpart of the lockout test: no address is used twice here, so only the count per user
// name can reach its limit.
TEST(Login, UserNameLimitHoldsAcrossAddresses) {
    TestServer server;
    create_user_with_session(server.db_file(), "boss");
    create_user_with_session(server.db_file(), "clerk");
    // Unknown-user guesses count for that user name, each from another address.
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(error_key(login(server, "ghost", "x", from_address("203.0.113." + std::to_string(i)))),
                  "error.auth.invalid_credentials");
    }
    // The sixth try comes from an address with no history, so the 429 can come only from the user
    // name.
    const auto limited = login(server, "ghost", "x", from_address("203.0.113.99"));
    EXPECT_EQ(limited.status, 429);
    // Other user names from fresh addresses are not affected.
    EXPECT_EQ(login(server, "clerk", "secret", from_address("203.0.113.100")).status, 200);
    // Only the refused sixth try is logged as blocked; the five failures before it and the clerk's
    // login are not.
    EXPECT_EQ(audit_count(server, "login_blocked"), 1);
}

// Follows one user through the whole path: no secret, a stored but inactive secret, an active
// factor, and then a sign-in in two steps. Each part needs the state the one before it left.
TEST(SecondFactor, EnrolVerifyAndSignInWithACode) {
    TestServer server;
    const TestUser boss = create_user_with_session(server.db_file(), "boss");
    auto client = server.client();

    const auto not_set = client.post("/api/v1/auth/totp/verify", R"({"code":"123456"})", session_headers(boss));
    EXPECT_EQ(not_set.status, 400);
    EXPECT_EQ(error_key(not_set), "error.auth.totp_not_configured");

    const auto setup = client.post("/api/v1/auth/totp/setup", "", session_headers(boss));
    ASSERT_EQ(setup.status, 200) << setup.body;
    const json body = parse(setup);
    const std::string secret = body["secret"];
    // 32 base32 characters at 5 bits each make 160 bits, or 20 bytes of key. The set A-Z and 2-7
    // also rules out padding.
    EXPECT_TRUE(std::regex_match(secret, std::regex("[A-Z2-7]{32}"))) << secret;
    EXPECT_EQ(body["qr_uri"], "otpauth://totp/Vorandel:boss?secret=" + secret + "&issuer=Vorandel");
    EXPECT_EQ(body["message"], "Scan the QR code with your authenticator app and enter the code to activate 2FA.");
    const std::string image = body["qr_image"];
    const std::string prefix = "data:image/png;base64,";
    // This has to hold before substr() below, which would otherwise cut at the wrong place or
    // throw on a shorter text.
    ASSERT_TRUE(image.starts_with(prefix));
    const auto png = api::integrations::base64_decode(image.substr(prefix.size()));
    ASSERT_TRUE(png);
    // The PNG signature takes 8 bytes and the header chunk 25, together 33. Anything longer has
    // data after the header, and the indexes up to 19 used below are in range.
    ASSERT_GT(png->size(), 33U);
    EXPECT_EQ(std::string(png->begin(), png->begin() + 8), "\x89PNG\r\n\x1a\n");
    // The width is a big-endian number at bytes 16 to 19: 8 bytes of signature, 4 of chunk length
    // and 4 of chunk type come first. Each byte is widened before the shift, so the top one is not
    // shifted into a sign bit.
    const auto width = (std::uint32_t{(*png)[16]} << 24) | (std::uint32_t{(*png)[17]} << 16) |
                       (std::uint32_t{(*png)[18]} << 8) | std::uint32_t{(*png)[19]};
    EXPECT_EQ(0U, (width - 64) % 8);
    EXPECT_EQ(db_text(server.db_file(), "SELECT totp_secret FROM users WHERE id = 'u-boss'"), secret);
    // The secret is stored straight away, but the factor stays off until a code proves that the
    // user's app has it. Otherwise a failed scan could lock the user out.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT totp_enabled FROM users WHERE id = 'u-boss'"), 0);

    const auto wrong = client.post("/api/v1/auth/totp/verify", json{{"code", wrong_code(secret)}}.dump(),
                                   session_headers(boss));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(error_key(wrong), "error.auth.invalid_totp");
    // The wrong try above must not have dropped the secret, since the same one is confirmed here
    // without a new setup.
    const auto verified = client.post("/api/v1/auth/totp/verify", json{{"code", current_code(secret)}}.dump(),
                                      session_headers(boss));
    ASSERT_EQ(verified.status, 200) << verified.body;
    EXPECT_EQ(verified.body, R"({"status":"ok","message":"Two-factor authentication has been activated."})");
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT totp_enabled FROM users WHERE id = 'u-boss'"), 1);
    EXPECT_EQ(db_text(server.db_file(), "SELECT user_id FROM audit_log WHERE action = 'totp_enabled'"), "u-boss");

    // The password now opens only a pending session.
    const auto first_step = login(server, "boss", "secret");
    ASSERT_EQ(first_step.status, 200);
    const json pending = parse(first_step);
    EXPECT_EQ(pending["status"], "requires_2fa");
    EXPECT_EQ(pending["message"], "TOTP verification required");
    // An id is handed out already, but it serves only to name this sign-in in the second step. The
    // 401 below shows that it opens nothing else yet.
    const std::string sid = pending["session_id"];
    EXPECT_EQ(client.get("/api/v1/auth/me", session(sid)).status, 401);

    // The pending id travels in the body and not in the session header, because as a session it is
    // not valid yet.
    const auto bad = client.post("/api/v1/auth/totp/login", json{{"session_id", sid}, {"code", wrong_code(secret)}}.dump());
    EXPECT_EQ(bad.status, 401);
    EXPECT_EQ(error_key(bad), "error.auth.invalid_totp");
    EXPECT_EQ(audit_count(server, "totp_login_failed"), 1);

    // The verification used the current code; the sign-in takes the next one.
    const auto good = client.post("/api/v1/auth/totp/login", json{{"session_id", sid}, {"code", next_code(secret)}}.dump());
    ASSERT_EQ(good.status, 200) << good.body;
    // The same id comes back: the pending session is promoted, not replaced by a new one. Unlike
    // the reply to a password login, this user object has no locale.
    EXPECT_EQ(good.body, R"({"status":"ok","session_id":")" + sid +
                             R"(","user":{"id":"u-boss","username":"boss","display_name":"boss","groups":["Admin"],"companies":["default"]}})");
    EXPECT_EQ(client.get("/api/v1/auth/me", session(sid)).status, 200);

    // The code sent here was already spent on the verification, yet the answer speaks of the
    // session. So the session's state is checked before the code.
    const auto again = client.post("/api/v1/auth/totp/login", json{{"session_id", sid}, {"code", current_code(secret)}}.dump());
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(error_key(again), "error.auth.session_already_verified");

    const auto unknown = client.post("/api/v1/auth/totp/login", R"({"session_id":"made-up","code":"123456"})");
    EXPECT_EQ(unknown.status, 401);
    EXPECT_EQ(error_key(unknown), "error.auth.invalid_session");
}

TEST(SecondFactor, WrongCodesCountPerUserAcrossPendingSessions) {
    TestServer server;
    const TestUser boss = create_user_with_session(server.db_file(), "boss");
    auto client = server.client();
    // This setup sends "{}" where other tests send an empty body; while no factor is active, both
    // are accepted without a code.
    const std::string secret = parse(client.post("/api/v1/auth/totp/setup", "{}", session_headers(boss)))["secret"];
    ASSERT_EQ(client.post("/api/v1/auth/totp/verify", json{{"code", current_code(secret)}}.dump(), session_headers(boss)).status,
              200);

    // Each guess on a fresh pending session: the per-session limit never triggers.
    for (int i = 1; i <= 5; ++i) {
        // The right password is given before every guess and the logins succeed, yet this must not
        // reset the count of wrong codes. If it did, the sixth attempt below would not be limited.
        const std::string sid = parse(login(server, "boss", "secret"))["session_id"];
        const auto r = client.post("/api/v1/auth/totp/login", json{{"session_id", sid}, {"code", wrong_code(secret)}}.dump());
        EXPECT_EQ(error_key(r), "error.auth.invalid_totp") << i;
    }
    const std::string sid = parse(login(server, "boss", "secret"))["session_id"];
    const auto limited = client.post("/api/v1/auth/totp/login", json{{"session_id", sid}, {"code", current_code(secret)}}.dump());
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(error_key(limited), "error.rate_limited");
    // The refusal has to leave the session pending; a 429 with the row marked verified would still
    // let the client in.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT verified FROM sessions WHERE id = '" + api::session_digest(sid) + "'"), 0);
}

TEST(SecondFactor, FiveAttemptsPerPendingSession) {
    TestServer server;
    const TestUser boss = create_user_with_session(server.db_file(), "boss");
    auto client = server.client();
    const std::string secret = parse(client.post("/api/v1/auth/totp/setup", "{}", session_headers(boss)))["secret"];
    ASSERT_EQ(client.post("/api/v1/auth/totp/verify", json{{"code", current_code(secret)}}.dump(), session_headers(boss)).status,
              200);
    const std::string sid = parse(login(server, "boss", "secret"))["session_id"];
    // Four wrong codes, not five, because five would fill the user's own count of wrong codes and
    // the right one below would be refused. The replies are not checked here, but the 200 that
    // follows shows that none of the limits was reached.
    for (int i = 1; i <= 4; ++i) {
        client.post("/api/v1/auth/totp/login", json{{"session_id", sid}, {"code", wrong_code(secret)}}.dump());
    }
    // The fifth (right) attempt still counts, so a sixth is refused before the session is read.
    EXPECT_EQ(client.post("/api/v1/auth/totp/login", json{{"session_id", sid}, {"code", next_code(secret)}}.dump()).status,
              200);
    EXPECT_EQ(client.post("/api/v1/auth/totp/login", json{{"session_id", sid}, {"code", current_code(secret)}}.dump()).status,
              429);
}

TEST(SecondFactor, ReplacingAnActiveFactorNeedsACurrentCodeAndDisableNeedsThePassword) {
    TestServer server;
    const TestUser boss = create_user_with_session(server.db_file(), "boss");
    auto client = server.client();
    // Keeps the first secret so that its codes can be shown to be worthless after the second
    // setup.
    const std::string first = parse(client.post("/api/v1/auth/totp/setup", "", session_headers(boss)))["secret"];

    // Not yet on: setup may run again freely, and only the newest secret counts.
    const std::string second = parse(client.post("/api/v1/auth/totp/setup", "", session_headers(boss)))["secret"];
    ASSERT_NE(first, second);
    // The second setup overwrote the stored secret, so a code that is right for the first one now
    // counts as wrong.
    EXPECT_EQ(error_key(client.post("/api/v1/auth/totp/verify", json{{"code", current_code(first)}}.dump(),
                                    session_headers(boss))),
              "error.auth.invalid_totp");
    ASSERT_EQ(client.post("/api/v1/auth/totp/verify", json{{"code", current_code(second)}}.dump(), session_headers(boss)).status,
              200);

    // With the factor on, an empty body is no longer enough. A missing code gives 400 and a wrong
    // one 401, so a client can tell when to ask for a code and when to ask again.
    const auto without_code = client.post("/api/v1/auth/totp/setup", "", session_headers(boss));
    EXPECT_EQ(without_code.status, 400);
    EXPECT_EQ(error_key(without_code), "error.auth.totp_code_required");
    const auto with_wrong = client.post("/api/v1/auth/totp/setup", json{{"code", wrong_code(second)}}.dump(),
                                        session_headers(boss));
    EXPECT_EQ(with_wrong.status, 401);
    EXPECT_EQ(error_key(with_wrong), "error.auth.invalid_totp");
    // Neither refusal may touch the stored secret, or a failed replacement would cut the user off
    // from the working app.
    EXPECT_EQ(db_text(server.db_file(), "SELECT totp_secret FROM users WHERE id = 'u-boss'"), second);

    // The current step's code for this secret was used up by the verification, so the next one has
    // to be sent.
    const auto replaced = client.post("/api/v1/auth/totp/setup", json{{"code", next_code(second)}}.dump(),
                                      session_headers(boss));
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    const std::string third = parse(replaced)["secret"];
    // The new secret takes over at once and the factor stays on, with no verify call in between.
    // From here on only codes for the third secret count.
    EXPECT_EQ(db_text(server.db_file(), "SELECT totp_secret FROM users WHERE id = 'u-boss'"), third);
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT totp_enabled FROM users WHERE id = 'u-boss'"), 1);

    // Switching off asks for the password and not for a code, and a wrong one leaves the factor
    // on.
    const auto bad_password = client.post("/api/v1/auth/totp/disable", R"({"password":"nope"})", session_headers(boss));
    EXPECT_EQ(bad_password.status, 401);
    EXPECT_EQ(error_key(bad_password), "error.auth.wrong_password");
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT totp_enabled FROM users WHERE id = 'u-boss'"), 1);

    const auto off = client.post("/api/v1/auth/totp/disable", R"({"password":"secret"})", session_headers(boss));
    ASSERT_EQ(off.status, 200);
    EXPECT_EQ(off.body, R"({"status":"ok","message":"Two-factor authentication has been disabled."})");
    // Checks both in one query: the flag is cleared and the secret is gone as well, so a later
    // setup starts from nothing.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT totp_enabled = 0 AND totp_secret IS NULL FROM users WHERE id = 'u-boss'"),
              1);
    EXPECT_EQ(db_text(server.db_file(), "SELECT user_id FROM audit_log WHERE action = 'totp_disabled'"), "u-boss");
    EXPECT_EQ(parse(login(server, "boss", "secret"))["status"], "ok");
}

// In the otpauth label a colon separates the issuer from the account, as in "Vorandel:boss", so a
// name with its own colon would make the label ambiguous.
TEST(SecondFactor, UserNamesWithAColonCannotEnrol) {
    TestServer server;
    const TestUser odd = create_user_with_session(server.db_file(), "jan:piet");
    const auto r = server.client().post("/api/v1/auth/totp/setup", "", session_headers(odd));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(error_key(r), "error.internal");
    // The refusal must come before the secret is stored, or the user would be left with one that
    // was never shown.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT totp_secret IS NULL FROM users WHERE id = 'u-jan:piet'"), 1);
}

TEST(SingleUser, AutoLoginOnLoopback) {
    TestServer server(EnvOverrides{{"VORANDEL_SINGLE_USER", "yes"}});
    auto client = server.client();
    EXPECT_EQ(client.get("/api/v1/auth/mode").body, R"({"mode":"single_user"})");

    // The test makes no user itself; the "admin" in the reply comes from the server.
    const auto reply = client.post("/api/v1/auth/auto-login", "");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json body = parse(reply);
    EXPECT_EQ(body["status"], "ok");
    EXPECT_EQ(body["user"]["username"], "admin");
    EXPECT_EQ(body["user"]["groups"], json::array({"Admin"}));
    EXPECT_EQ(body["user"]["companies"], json::array({"default"}));
    EXPECT_EQ(body["user"]["locale"], "nl-NL");
    const std::string sid = body["session_id"];
    EXPECT_EQ(client.get("/api/v1/auth/me", session(sid)).status, 200);
    // The session counts as verified from the start, since there is no second step in this mode.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT verified FROM sessions WHERE id = '" + api::session_digest(sid) + "'"), 1);
    EXPECT_EQ(db_text(server.db_file(), "SELECT details FROM audit_log WHERE action = 'login_single_user'"),
              "admin, ip=127.0.0.1");

    // A lock from wrong passwords is lifted; a second factor blocks auto-login.
    for (int i = 0; i < 5; ++i) login(server, "admin", "wrong");
    ASSERT_EQ(client.post("/api/v1/auth/auto-login", "").status, 200);
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT failed_login_attempts FROM users WHERE username = 'admin'"), 0);
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT locked_until IS NULL FROM users WHERE username = 'admin'"), 1);
    EXPECT_FALSE(server.state().login_limiter->is_limited("user:admin"));

    // Only the flag is set, without any secret, so the flag alone is enough to block auto-login.
    db_exec(server.db_file(), "UPDATE users SET totp_enabled = 1 WHERE username = 'admin'");
    EXPECT_EQ(error_key(client.post("/api/v1/auth/auto-login", "")), "error.auth.single_user_totp_blocked");
}

TEST(SingleUser, RefusedWhenOffOrBoundBeyondLoopback) {
    {
        // The setting is on, but the server listens on all interfaces, and that overrides it. It
        // is the bind address that decides, and the mode reported to clients changes with it.
        TestServer server(EnvOverrides{{"VORANDEL_SINGLE_USER", "yes"}, {"VORANDEL_BIND", "0.0.0.0"}});
        auto client = server.client();
        EXPECT_EQ(client.get("/api/v1/auth/mode").body, R"({"mode":"multi_user"})");
        const auto refused = client.post("/api/v1/auth/auto-login", "");
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(error_key(refused), "error.auth.single_user_disabled");
        // The setting is not dropped silently: the log has to tell the operator that it has no
        // effect.
        EXPECT_NE(server.log_text().find("VORANDEL_SINGLE_USER is ignored"), std::string::npos);
        EXPECT_EQ(db_scalar(server.db_file(), "SELECT COUNT(*) FROM sessions"), 0);
    }
    {
        // Here the setting is simply absent. An existing user makes no difference, and the refusal
        // has the same key as in the first block.
        TestServer server;
        create_user_with_session(server.db_file(), "boss");
        auto client = server.client();
        EXPECT_EQ(client.get("/api/v1/auth/mode").body, R"({"mode":"multi_user"})");
        EXPECT_EQ(error_key(client.post("/api/v1/auth/auto-login", "")), "error.auth.single_user_disabled");
    }
}

TEST(OwnAccount, LocaleIsTrimmedAndBounded) {
    TestServer server;
    const TestUser anna = create_user_with_session(server.db_file(), "anna");
    auto client = server.client();
    // Takes the session from anna's headers and returns the raw reply, so the cases below can
    // check success and refusal alike.
    const auto put = [&](const std::string& locale) {
        return client.request("PUT", "/api/v1/auth/change-own-locale", json{{"locale", locale}}.dump(), session_headers(anna));
    };

    const auto changed = put(" en-GB ");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, R"({"status":"ok","locale":"en-GB"})");
    // A fresh login reads the locale back, which shows that the trimmed text was stored and not
    // just echoed.
    EXPECT_EQ(parse(login(server, "anna", "secret"))["user"]["locale"], "en-GB");
    EXPECT_EQ(db_text(server.db_file(), "SELECT details FROM audit_log WHERE action = 'change_own_locale'"), "en-GB");

    // 32 characters pass and 33 do not. Text that is blank after trimming is refused, while "not a
    // tag" passes, so length is checked but not whether the text is a real language tag.
    const struct {
        std::string locale;
        bool accepted;
    } cases[] = {
        {std::string(32, 'x'), true}, {std::string(33, 'x'), false}, {"", false},
        {" \t ", false},              {"not a tag", true},           {std::string(17 * 2, '\0'), false},
    };
    // Copies each case, because the entries are const and one of them is rewritten below.
    for (auto c : cases) {
        // The case that starts with a NUL is turned into 17 times "é". That is 17 characters, well
        // under 32, but 34 bytes, so its refusal shows that the limit counts bytes. The test for
        // empty comes first because the "" case has no text to look at.
        if (!c.locale.empty() && c.locale[0] == '\0') {
            c.locale.clear();
            for (int i = 0; i < 17; ++i) c.locale += "é";  // 34 bytes
        }
        const auto r = put(c.locale);
        EXPECT_EQ(r.status, c.accepted ? 200 : 400) << c.locale;
        if (!c.accepted) {
            EXPECT_EQ(error_key(r), "error.auth.invalid_locale") << c.locale;
        }
    }
}

TEST(OwnAccount, PasswordChangeEndsOtherSessions) {
    TestServer server;
    const TestUser anna = create_user_with_session(server.db_file(), "anna");
    auto client = server.client();
    // Gives anna a second session next to the one in her headers, so there is one to end and one
    // to keep.
    const std::string other = parse(login(server, "anna", "secret"))["session_id"];
    const auto put = [&](const std::string& current, const std::string& next) {
        return client.request("PUT", "/api/v1/auth/change-own-password",
                              json{{"current_password", current}, {"new_password", next}}.dump(), session_headers(anna));
    };

    // Both values are bad here. The answer is about the length and no failure is logged, so the
    // new password is checked before the current one is compared.
    const auto too_short = put("wrong", "12345");
    EXPECT_EQ(too_short.status, 400);
    EXPECT_EQ(error_key(too_short), "error.auth.password_min_length");
    EXPECT_EQ(audit_count(server, "change_own_password_failed"), 0);

    const auto wrong = put("wrong", "new-secret");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(error_key(wrong), "error.auth.wrong_password");
    EXPECT_EQ(db_text(server.db_file(), "SELECT user_id || '|' || details FROM audit_log "
                                        "WHERE action = 'change_own_password_failed'"),
              "u-anna|wrong current password");

    const auto changed = put("secret", "new-secret");
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.body, R"({"status":"password_changed"})");
    EXPECT_EQ(audit_count(server, "change_own_password"), 1);
    // The session that asked for the change stays valid, so the user is not thrown out, while the
    // one from the earlier login is ended.
    EXPECT_EQ(client.get("/api/v1/auth/me", session_headers(anna)).status, 200);
    EXPECT_EQ(client.get("/api/v1/auth/me", session(other)).status, 401);
    // The ended session's row is deleted, not just marked: of the two rows only the caller's is
    // left.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT COUNT(*) FROM sessions WHERE user_id = 'u-anna'"), 1);

    // The old password has to stop working and the new one has to open a session. Each try has its
    // own address, so neither depends on the other's count.
    EXPECT_EQ(error_key(login(server, "anna", "secret", from_address("192.0.2.1"))), "error.auth.invalid_credentials");
    EXPECT_EQ(login(server, "anna", "new-secret", from_address("192.0.2.2")).status, 200);
}

TEST(OwnAccount, WrongCurrentPasswordsAreRateLimited) {
    TestServer server;
    const TestUser anna = create_user_with_session(server.db_file(), "anna");
    auto client = server.client();
    // The new password is always long enough, so each refusal comes from the current password or
    // the limiter and not from the length check.
    const auto put = [&](const std::string& current) {
        return client.request("PUT", "/api/v1/auth/change-own-password",
                              json{{"current_password", current}, {"new_password", "new-secret"}}.dump(),
                              session_headers(anna));
    };
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(error_key(put("guess" + std::to_string(i))), "error.auth.wrong_password") << i;
    // The current password is right this time, but after five wrong ones the limiter answers
    // first.
    const auto limited = put("secret");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(error_key(limited), "error.rate_limited");
    // A login from an unused address with the right password is refused too. Wrong tries here and
    // failed logins add to the same count for the user name, so switching between the two gives no
    // extra guesses.
    EXPECT_EQ(login(server, "anna", "secret", from_address("192.0.2.7")).status, 429);
}

// Single sign-on over HTTP against a fake identity provider on the loopback interface:
// the provider administration, the login redirect with its browser-key cookie, and the
// callback with its browser check, token request and ID-token checks.
//
// The provider runs as plain HTTP on 127.0.0.1, which the issuer check refuses for
// every real configuration; the tests open exactly that origin with the test-only
// allowance oidc::set_test_allowed_origin.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "../../api/tests/oidc_token_signer.hpp"
#include "fake_http_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/access/oidc.hpp"
#include "vorandel/api/digest.hpp"
#include "vorandel/api/http.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
using oidc_testing::SigningKey;

namespace {

// These two stand both in the provider row that the server reads and in the fake token endpoint's
// check. If they differed, every code exchange would end in invalid_client.
constexpr const char* kClientId = "vorandel";
constexpr const char* kClientSecret = "s3cret";

// Whole seconds since 1970, the unit of the exp and iat claims.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns the first value under the name. A URL without a query and a query without the name both
// give an empty string, so a caller cannot tell them apart.
std::string query_value(const std::string& url, const std::string& name) {
    const auto q = url.find('?');
    if (q == std::string::npos) return {};
    for (const auto& [k, v] : api::parse_query_string(url.substr(q + 1))) {
        if (k == name) return v;
    }
    return {};
}

// Percent-encodes every byte except letters, digits, '-', '_' and '.'. The state needs this: the
// '|' in "p1|..." is byte 7C and becomes "%7C".
std::string url_encode(const std::string& s) {
    std::string out;
    // Reading the bytes as unsigned matters, because std::isalnum is undefined for the negative
    // values a plain char can have.
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two hex digits and the closing zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The identity provider: discovery, key set and token endpoint. A code is granted by
// the test with the ID token it should yield; the token endpoint checks the client's
// credentials, the PKCE verifier and the redirect URI like a real provider.
class FakeProvider {
public:
    // What one code is worth: the challenge and redirect URI that the token request must match,
    // and the claims with the function that turns them into a token. Signing waits until the code
    // is redeemed, so a test decides per code which key and algorithm are used.
    struct Grant {
        std::string challenge;
        std::string redirect_uri;
        json claims;
        std::function<std::string(const json&)> sign;
    };

    // The issuer is the fake server's own base URL, known only once that server exists. The
    // handlers capture this, so the provider has to stay at its address while the server can still
    // call them.
    FakeProvider() : key_(SigningKey::rsa("key-1")), issuer_(server_.base_url()) {
        server_.route("GET", "/.well-known/openid-configuration", [this](const api::Request&) {
            const json doc = {{"issuer", issuer_},
                              {"authorization_endpoint", issuer_ + "/authorize"},
                              {"token_endpoint", issuer_ + "/token"},
                              {"jwks_uri", issuer_ + "/jwks"}};
            return api::Response::json(200, doc.dump());
        });
        server_.route("GET", "/jwks", [this](const api::Request&) {
            return api::Response::json(200, json({{"keys", {key_.jwk()}}}).dump());
        });
        server_.route("POST", "/token", [this](const api::Request& req) { return token(req); });
    }

    [[nodiscard]] const std::string& issuer() const { return issuer_; }
    [[nodiscard]] const SigningKey& key() const { return key_; }

    // The test adds grants while the server's handlers take them out, hence the lock. Granting the
    // same code again replaces the earlier grant.
    void grant(const std::string& code, Grant g) const {
        std::lock_guard lock(mutex_);
        grants_[code] = std::move(g);
    }

private:
    // Checks in a fixed order: client credentials, grant type, code, PKCE verifier, redirect URI.
    // The first failure answers 400 with its OAuth error name, which the tests expect to find
    // again in the callback's refusal.
    api::Response token(const api::Request& req) {
        std::map<std::string, std::string> form;
        for (const auto& [k, v] : api::parse_query_string(req.body)) form[k] = v;
        const auto refuse = [&](const char* error) { return api::Response::json(400, json({{"error", error}}).dump()); };
        const std::string basic = "Basic " + oidc_testing::b64url(std::string(kClientId) + ":" + kClientSecret);
        // b64url and standard base64 agree for this text (no + or /); padding aside.
        if (req.header("authorization").value_or("").rfind(basic, 0) != 0) return refuse("invalid_client");
        if (form["grant_type"] != "authorization_code") return refuse("unsupported_grant_type");
        Grant g;
        {
            // The lock covers only finding and removing the grant. The checks and the signing work
            // on a copy after it is released.
            std::lock_guard lock(mutex_);
            const auto it = grants_.find(form["code"]);
            if (it == grants_.end()) return refuse("invalid_grant");
            g = it->second;
            // A code is good for one try. It is gone before the verifier is compared, so a failed
            // attempt spends it too.
            grants_.erase(it);
        }
        // The login showed only the challenge. The token request has to bring the verifier it was
        // made from, which ties the code to the login that asked for it.
        if (api::oidc::pkce_challenge(form["code_verifier"]) != g.challenge) return refuse("invalid_grant");
        if (form["redirect_uri"] != g.redirect_uri) return refuse("invalid_grant");
        const json answer = {{"access_token", "at"}, {"token_type", "Bearer"}, {"id_token", g.sign(g.claims)}};
        return api::Response::json(200, answer.dump());
    }

    SigningKey key_;
    FakeHttpServer server_;
    // Has to stay declared after server_: members are initialised in the order of declaration, and
    // this one asks server_ for its URL.
    std::string issuer_;
    // Mutable, like the grants it guards, so that grant() can be const and the fixture's const
    // helpers can call it.
    mutable std::mutex mutex_;
    mutable std::map<std::string, Grant> grants_;
};

// What one login gave the browser, taken from the redirect and the cookie. Parts that were absent
// are empty. The fields may be changed, and several tests alter the state or the challenge before
// they go on to the callback.
struct LoginStart {
    int status = 0;
    std::string location, state, nonce, challenge, redirect_uri;
    std::string set_cookie;   // the browser-key cookie as the login set it
    std::string browser_key;  // its value
};

// Must equal the name the server uses: login() cuts the key out of the cookie by it, and the
// callbacks send the key back under it.
constexpr const char* kCookieName = "vorandel_signin";
constexpr const char* kOtherBrowser =
    "Deze aanmelding is niet in deze browser gestart. Start de aanmelding opnieuw vanuit deze browser.";

// The Cookie header a browser sends back after this login.
std::multimap<std::string, std::string> browser_of(const LoginStart& s) {
    // Only name and value go back. Attributes such as Path and Max-Age are for the browser and are
    // not part of a Cookie header.
    return {{"cookie", std::string(kCookieName) + "=" + s.browser_key}};
}

class OidcSignIn : public ::testing::Test {
protected:
    // The origin is allowed first, since without it the server would refuse the provider's plain
    // HTTP address. Provider "p1" is enabled and creates unknown users, the setting that most
    // tests start from.
    OidcSignIn() {
        api::oidc::set_test_allowed_origin(idp.issuer());
        add_provider("p1", true, true);
        admin = create_user_with_session(db(), "root");
    }
    // The allowance is set through a free function and would outlive the fixture, so it is
    // withdrawn here and does not carry over to the next test.
    ~OidcSignIn() override { api::oidc::set_test_allowed_origin(std::nullopt); }

    [[nodiscard]] std::filesystem::path db() const { return server.db_file(); }

    // Writes the row straight into the database, so the issuer check and the discovery request
    // that come with saving over HTTP are skipped.
    void add_provider(const std::string& id, bool enabled, bool auto_create) const {
        db_exec(db(), "INSERT INTO oauth_providers (id, name, enabled, issuer_url, client_id, client_secret, "
                      "auto_create_users) VALUES ('" + id + "', 'Test IdP', " + (enabled ? "1" : "0") + ", '" +
                          idp.issuer() + "', '" + kClientId + "', '" + kClientSecret + "', " +
                          (auto_create ? "1" : "0") + ")");
    }

    // Starts a sign-in and takes the redirect apart without following it. A refused login gives
    // its status and empty fields, so a test has to check the status before it uses the rest.
    LoginStart login(const std::string& query = "provider=p1",
                     const std::multimap<std::string, std::string>& headers = {}) const {
        const auto r = server.client().get("/api/v1/oauth/login?" + query, headers);
        LoginStart s;
        s.status = r.status;
        s.location = r.header("location").value_or("");
        s.state = query_value(s.location, "state");
        s.nonce = query_value(s.location, "nonce");
        s.challenge = query_value(s.location, "code_challenge");
        s.redirect_uri = query_value(s.location, "redirect_uri");
        s.set_cookie = r.header("set-cookie").value_or("");
        const std::string prefix = std::string(kCookieName) + "=";
        // Takes the text between "vorandel_signin=" and the first semicolon: in
        // "vorandel_signin=abc; Max-Age=600" the prefix is 16 long and the semicolon is at 19,
        // which leaves the 3 characters of "abc". Without the prefix the key stays empty.
        if (s.set_cookie.rfind(prefix, 0) == 0) {
            s.browser_key = s.set_cookie.substr(prefix.size(), s.set_cookie.find(';') - prefix.size());
        }
        return s;
    }

    // A set of claims that passes every check: right issuer and audience, five minutes to live and
    // the nonce of this very login. Tests for refusals spoil one claim at a time, so that the
    // reason for a refusal is certain.
    json claims(const LoginStart& s, const std::string& subject) const {
        return {{"iss", idp.issuer()}, {"aud", kClientId}, {"sub", subject},  {"exp", unix_now() + 300},
                {"iat", unix_now()},   {"nonce", s.nonce}, {"email", subject + "@example.com"}};
    }

    // Grants a code for this login as the provider does once its user signed in.
    std::string grant(const LoginStart& s, json token_claims, std::function<std::string(const json&)> sign = {}) const {
        // An empty function means the provider's own key, the normal case.
        if (!sign) sign = [this](const json& c) { return idp.key().sign(c); };
        // The running number makes each code unique within a test, so one grant never replaces
        // another.
        const std::string code = "code-" + std::to_string(++codes_);
        // Challenge and redirect URI come from the login passed in. Changing them there first
        // makes the provider expect something the server will not send.
        idp.grant(code, {s.challenge, s.redirect_uri, std::move(token_claims), std::move(sign)});
        return code;
    }
    // A browser following the provider's redirect back to the callback.
    HttpResult callback(const LoginStart& s, const std::string& code,
                        const std::multimap<std::string, std::string>& browser) const {
        // The state is encoded for its '|'. The codes made here, such as "code-1", can go into the
        // URL as they are. The headers are passed apart from the login, so that a test can arrive
        // with another browser's cookie.
        return server.client().get("/api/v1/oauth/callback?code=" + code + "&state=" + url_encode(s.state), browser);
    }
    // Grants a code for this login and brings the browser that started it back with it.
    HttpResult complete(const LoginStart& s, json token_claims,
                        std::function<std::string(const json&)> sign = {}) const {
        // Grants a new code at every call. Calling it twice for one login therefore reuses the
        // state but not the code.
        return callback(s, grant(s, std::move(token_claims), std::move(sign)), browser_of(s));
    }

    // Finds the string that the page's script stores under a key, with its escapes still in it.
    // The quote before the key belongs to the pattern, so "sessionId" does not match
    // "pendingSessionId". A missing key and an empty value both give an empty string.
    static std::string page_value(const std::string& page, const std::string& key) {
        std::smatch m;
        const std::regex pattern("localStorage\\.setItem\\('" + key + "','([^']*)'\\)");
        // The value runs to the next single quote, so this relies on the page escaping quotes
        // inside it.
        if (!std::regex_search(page, m, pattern)) return {};
        return m[1];
    }
    // The text the page's script stores: its \xHH and \uHHHH escapes undone.
    static std::string unescape_script(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // "\x27" is four characters for one: the two digits are read as hex 27, the quote,
            // then i moves on by 3 here and by 1 in the loop. An escape cut off at the end of the
            // text is copied as it stands.
            if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
                out.push_back(static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16)));
                i += 3;
            } else {
                out.push_back(s[i]);
            }
        }
        return out;
    }

    // Creating a user for a test opens a session too, so tests compare this count before and after
    // and do not expect 0.
    std::int64_t sessions() const { return db_scalar(db(), "SELECT COUNT(*) FROM sessions"); }

    // Declared before the server and so destroyed after it: the server never outlives the provider
    // it sends requests to.
    FakeProvider idp;
    TestServer server;
    TestUser admin;
    mutable int codes_ = 0;
};

TEST_F(OidcSignIn, LoginRedirectsWithPkceStateAndNonce) {
    const auto s = login();
    ASSERT_EQ(s.status, 307);
    // Checked as literal text from the start, so the order of the first parameters is fixed as
    // well.
    EXPECT_EQ(s.location.rfind(idp.issuer() + "/authorize?response_type=code&client_id=vorandel&", 0), 0u)
        << s.location;
    EXPECT_EQ(query_value(s.location, "code_challenge_method"), "S256");
    EXPECT_EQ(query_value(s.location, "scope"), "openid email profile");
    // The state is the provider's id, a '|' and a random version 4 UUID, so the callback can tell
    // from it which provider the answer belongs to.
    EXPECT_TRUE(std::regex_match(s.state, std::regex("p1\\|[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                                     "[0-9a-f]{12}")))
        << s.state;
    // An S256 challenge is a 32-byte SHA-256 digest in base64url without padding: 256 bits at 6
    // per character make 43.
    EXPECT_EQ(s.challenge.size(), 43u);
    EXPECT_GE(s.nonce.size(), 32u);
    EXPECT_EQ(s.redirect_uri, "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/oauth/callback");
    // Two logins never share a state, or one callback could answer for the other.
    EXPECT_NE(login().state, s.state);
}

TEST_F(OidcSignIn, LoginRefusals) {
    add_provider("off", false, true);
    // A disabled provider looks the same as an unknown one from outside: both are 404.
    EXPECT_EQ(login("provider=off").status, 404);
    EXPECT_EQ(login("provider=none").status, 404);
    // Leaving the provider out is a malformed request, hence 400 and not 404.
    EXPECT_EQ(login("").status, 400);
    // The provider must send the browser back to this server's own callback.
    for (const std::string& uri : std::vector<std::string>{
             "https://evil.example.com/api/v1/oauth/callback", "http://127.0.0.1:1/api/v1/oauth/callback",
             "http://127.0.0.1:" + std::to_string(server.port()) + "/elsewhere"}) {
        // The three addresses each differ from the real callback in one way that must be caught:
        // another host, the same host on another port, and the right origin with another path.
        const auto r = server.client().get("/api/v1/oauth/login?provider=p1&redirect_uri=" + url_encode(uri));
        EXPECT_EQ(r.status, 400) << uri;
        EXPECT_EQ(json::parse(r.body)["error_key"], "error.oauth.invalid_redirect_uri") << uri;
    }
    const std::string own = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/oauth/callback";
    // Naming the server's own callback explicitly gives the same redirect as leaving it out.
    EXPECT_EQ(login("provider=p1&redirect_uri=" + url_encode(own)).status, 307);
    // A row whose issuer is not allowed is not contacted.
    db_exec(db(), "UPDATE oauth_providers SET issuer_url = 'http://10.0.0.1' WHERE id = 'p1'");
    // The fixture allows the fake provider's origin alone, so another plain HTTP address still
    // fails the check, even though it was put into the row directly.
    const auto r = server.client().get("/api/v1/oauth/login?provider=p1");
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("OIDC client error: Invalid issuer URL"), std::string::npos) << r.body;
}

TEST_F(OidcSignIn, CallbackCreatesTheUserAndOpensASession) {
    const auto s = login();
    ASSERT_EQ(s.status, 307);
    auto c = claims(s, "anna");
    // The quote, the closing script tag and the backslash could each end the string or the script
    // they are written into. They have to reach the page escaped and still read back as the same
    // name.
    c["name"] = "Anna O'Brien </script><script>alert(1)</script> \\";
    const auto r = complete(s, c);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(r.body.find("<script>alert"), std::string::npos) << r.body;

    const std::string session = page_value(r.body, "sessionId");
    // The length of a UUID in text form, hyphens included.
    ASSERT_EQ(session.size(), 36u) << r.body;
    // The table holds a digest of the session id and not the id the browser gets, so every lookup
    // has to digest it first.
    const std::string user_id = db_text(db(), "SELECT user_id FROM sessions WHERE id = '" + api::session_digest(session) + "'");
    // The username is the email claim, while the email column stays NULL, which is the last 1. The
    // address itself is kept on the link to the provider, checked next.
    EXPECT_EQ(db_text(db(), "SELECT username || '|' || role || '|' || active || '|' || (email IS NULL) FROM users "
                            "WHERE id = '" + user_id + "'"),
              "anna@example.com|Boekhouder|1|1");
    EXPECT_EQ(db_text(db(), "SELECT user_id || '|' || email FROM oauth_user_links WHERE provider_id = 'p1' AND "
                            "subject = 'anna'"),
              user_id + "|anna@example.com");
    // Verified at once, because this user has no second factor.
    EXPECT_EQ(db_scalar(db(), "SELECT verified FROM sessions WHERE id = '" + api::session_digest(session) + "'"), 1);

    // Comparing the ordered dump checks the order of the keys too, and that undoing the escapes
    // gives back the name exactly.
    const auto current = nlohmann::ordered_json::parse(unescape_script(page_value(r.body, "currentUser")));
    EXPECT_EQ(current.dump(), nlohmann::ordered_json({{"id", user_id},
                                                      {"username", "anna@example.com"},
                                                      {"display_name", c["name"].get<std::string>()},
                                                      {"groups", nlohmann::ordered_json::array()},
                                                      {"companies", nlohmann::ordered_json::array()}})
                                  .dump());
    // A first sign-in leaves two entries, the creation before the login, both under "system"
    // because the user belongs to no company yet.
    EXPECT_EQ(db_text(db(), "SELECT group_concat(action || ':' || company_id || ':' || entity_id || ':' || details, "
                            "'/') FROM audit_log WHERE action LIKE 'oauth_%'"),
              "oauth_create:system:" + user_id + ":Auto-created via p1: " + c["name"].get<std::string>() +
                  "/oauth_login:system:" + user_id + ":via p1");

    // The session is a real one. (The new user has no company links yet, so it reaches
    // no company's data until an administrator grants some.)
    EXPECT_EQ(server.client().get("/api/v1/auth/me", {{"x-session-id", session}}).status, 200);
    // A 403 and not a 401: the session is recognised, only the permission is lacking.
    EXPECT_EQ(server.client().get("/api/v1/groups/permissions", {{"x-session-id", session}}).status, 403);

    // The state was used up; the next sign-in of the subject finds the same user.
    EXPECT_EQ(complete(s, claims(s, "anna")).status, 401);
    const auto again = login();
    const auto second = complete(again, claims(again, "anna"));
    ASSERT_EQ(second.status, 200) << second.body;
    // The second token has no name claim, yet no second user appears: the account is found through
    // the link on provider and subject.
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM users WHERE username = 'anna@example.com'"), 1);
}

TEST_F(OidcSignIn, RefusedCallbacksOpenNoSession) {
    const SigningKey other = SigningKey::rsa("key-1");  // same key id, another key
    // Each case runs its own login when the loop reaches it, not when the table is built, so no
    // case uses up the state of another.
    struct Case {
        const char* what;
        std::function<HttpResult()> run;
        const char* reason;  // part of the refusal's text
    };
    const std::vector<Case> cases = {
        {"forged state",
         [&] {
             auto s = login();
             // Well formed and naming a real provider, but never handed out by a login. The
             // browser key sent along is genuine, so the state alone is refused.
             s.state = "p1|" + std::string("0b7a5a3e-1f44-4c1e-9b0a-5d6f7e8a9b0c");
             return complete(s, claims(s, "mallory"));
         }, "Invalid or expired OAuth state"},
        {"no state",
         [&] { return server.client().get("/api/v1/oauth/callback?code=abc"); }, "Invalid or expired OAuth state"},
        {"wrong nonce",
         [&] {
             const auto s = login();
             auto c = claims(s, "mallory");
             c["nonce"] = "another-nonce";
             return complete(s, c);
         }, "nonce mismatch"},
        {"expired token",
         [&] {
             const auto s = login();
             auto c = claims(s, "mallory");
             // A full hour back, so that the token is clearly expired and not just on the edge.
             c["exp"] = unix_now() - 3600;
             return complete(s, c);
         }, "token expired"},
        {"signed with another key",
         [&] {
             const auto s = login();
             // Because the key id matches, the server does find a key for this token. The refusal
             // comes from checking the signature and not from a failed lookup.
             return complete(s, claims(s, "mallory"), [&](const json& c) { return other.sign(c); });
         }, "signature verification failed"},
        {"HMAC with the public key",
         [&] {
             const auto s = login();
             return complete(s, claims(s, "mallory"), [&](const json& c) {
                 // The public key is known to everybody. If the token's own algorithm field
                 // decided how it is checked, that key would serve as the HMAC secret and this
                 // token would pass.
                 return oidc_testing::sign_hs256(c, idp.key().public_pem(), "key-1");
             });
         }, "signature verification failed"},
        {"token for another client",
         [&] {
             const auto s = login();
             auto c = claims(s, "mallory");
             // Issued and signed by the right provider, but meant for another application.
             c["aud"] = "another-client";
             return complete(s, c);
         }, "audience mismatch"},
        {"provider switched off meanwhile",
         [&] {
             const auto s = login();
             // Switched off between login and callback, to show that the provider is looked up
             // again on return. It is switched on again afterwards because the next case uses the
             // same row.
             db_exec(db(), "UPDATE oauth_providers SET enabled = 0 WHERE id = 'p1'");
             auto r = complete(s, claims(s, "mallory"));
             db_exec(db(), "UPDATE oauth_providers SET enabled = 1 WHERE id = 'p1'");
             return r;
         }, "Invalid OAuth provider in state"},
        {"code of another login (PKCE)",
         [&] {
             const auto first = login();
             auto second = login();
             // The provider now expects the verifier of the first login, while the server sends
             // that of the second. Its invalid_grant must come through in the refusal.
             second.challenge = first.challenge;
             return complete(second, claims(second, "mallory"));
         }, "invalid_grant"},
    };
    const auto before = sessions();
    // Status, reason and session count are checked after every case, so a case that is refused for
    // the wrong reason fails as well.
    for (const auto& c : cases) {
        const auto r = c.run();
        EXPECT_EQ(r.status, 401) << c.what << ": " << r.body;
        EXPECT_NE(r.body.find(c.reason), std::string::npos) << c.what << ": " << r.body;
        EXPECT_EQ(sessions(), before) << c.what;
    }
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM users WHERE username LIKE 'mallory%'"), 0);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM audit_log WHERE action LIKE 'oauth_%'"), 0);
}

// A sign-in is finished only in the browser that started it. Someone who starts a
// sign-in with their own provider account and sends the callback link on must not get
// the receiver's browser signed in as them (login cross-site request forgery).
TEST_F(OidcSignIn, CallbackOnlyInTheBrowserThatStartedIt) {
    // The receiving user is signed in already. The session is tried before and after the refused
    // callbacks, to show that they leave it alone.
    const auto victim = create_user_with_session(db(), "victim");
    ASSERT_EQ(server.client().get("/api/v1/auth/me", session_headers(victim)).status, 200);

    const auto attacker = login();
    ASSERT_EQ(attacker.status, 307);
    ASSERT_EQ(attacker.browser_key.size(), 43u) << attacker.set_cookie;
    // One code serves all the refused attempts and the successful one at the end. The token
    // endpoint drops a code at its first use, so that success proves the refusals neither redeemed
    // the code nor spent the state.
    const std::string code = grant(attacker, claims(attacker, "mallory"));
    const auto own = login();  // a sign-in the receiving browser started itself
    ASSERT_NE(own.browser_key, attacker.browser_key);

    const auto before = sessions();
    const std::string cookie = std::string(kCookieName) + "=";
    // Each entry comes close to the right cookie without being it. The digest shows that only the
    // key itself counts, and the last entry holds the right key under "xvorandel_signin", so the
    // name must match as a whole and not as the tail of another one.
    for (const auto& [what, browser] : std::vector<std::pair<std::string, std::multimap<std::string, std::string>>>{
             {"no cookie", {}},
             {"the cookie of its own sign-in", browser_of(own)},
             {"an empty cookie", {{"cookie", cookie}}},
             {"the key's digest", {{"cookie", cookie + api::sha256_hex(attacker.browser_key)}}},
             {"other cookies only", {{"cookie", "theme=dark; x" + cookie + attacker.browser_key}}},
         }) {
        const auto r = callback(attacker, code, browser);
        EXPECT_EQ(r.status, 401) << what << ": " << r.body;
        const auto body = json::parse(r.body, nullptr, false);
        EXPECT_EQ(body.value("error_key", ""), "error.auth_failed") << what;
        EXPECT_EQ(body.value("error", ""), kOtherBrowser) << what;
        // Max-Age=0 makes the browser drop the cookie. The path has to be the one it was set with,
        // or the browser would treat it as another cookie and keep the first.
        EXPECT_EQ(r.header("set-cookie"), cookie + "; Max-Age=0; Path=/api/v1/oauth/callback; HttpOnly; SameSite=Lax")
            << what;
        EXPECT_EQ(sessions(), before) << what;
    }
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM users WHERE username LIKE 'mallory%'"), 0);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM audit_log WHERE action LIKE 'oauth_%'"), 0);
    EXPECT_EQ(server.client().get("/api/v1/auth/me", session_headers(victim)).status, 200);

    // The browser that started each sign-in finishes it, its key among other cookies.
    auto r = callback(attacker, code, {{"cookie", "theme=dark; " + cookie + attacker.browser_key + "; lang=nl"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("set-cookie"), cookie + "; Max-Age=0; Path=/api/v1/oauth/callback; HttpOnly; SameSite=Lax");
    // One session more than before all the refused attempts, so only this callback opened any.
    EXPECT_EQ(sessions(), before + 1);
    // The cookie of this sign-in was sent along with a refused callback above, yet the sign-in can
    // still be completed.
    r = complete(own, claims(own, "anna"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sessions(), before + 2);

    // Every callback clears the cookie, also one the query decoder refuses.
    r = server.client().get("/api/v1/oauth/callback?state=" + url_encode(own.state), browser_of(own));
    // The code is missing from the query, so the request is refused as malformed.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.header("set-cookie"), cookie + "; Max-Age=0; Path=/api/v1/oauth/callback; HttpOnly; SameSite=Lax");
}

TEST_F(OidcSignIn, BrowserKeyCookieOfTheLogin) {
    const auto plain = login();
    ASSERT_EQ(plain.status, 307);
    // 43 characters of the base64url alphabet, which need no quoting or encoding in a cookie.
    EXPECT_TRUE(std::regex_match(plain.browser_key, std::regex("[A-Za-z0-9_-]{43}"))) << plain.set_cookie;
    // The key lives ten minutes and goes back to the callback path alone. SameSite=Lax still sends
    // it when the provider redirects the browser here, which Strict would prevent. Over plain HTTP
    // there is no Secure, since a browser need not return such a cookie over that connection.
    EXPECT_EQ(plain.set_cookie, std::string(kCookieName) + "=" + plain.browser_key +
                                    "; Max-Age=600; Path=/api/v1/oauth/callback; HttpOnly; SameSite=Lax");
    EXPECT_NE(login().browser_key, plain.browser_key);

    // Secure once the sign-in runs over HTTPS: behind a TLS proxy on this host, or when the
    // public address is https.
    const auto proxied = login("provider=p1", {{"x-forwarded-proto", "https"}});
    ASSERT_EQ(proxied.status, 307);
    EXPECT_TRUE(proxied.set_cookie.ends_with("; HttpOnly; SameSite=Lax; Secure")) << proxied.set_cookie;
    EXPECT_EQ(proxied.redirect_uri.rfind("https://", 0), 0u) << proxied.redirect_uri;
    // This callback is refused, as it carries no browser key, but the cookie that clears the old
    // one must have the same Secure attribute.
    EXPECT_TRUE(callback(proxied, "unused", {{"x-forwarded-proto", "https"}})
                    .header("set-cookie")
                    .value_or("")
                    .ends_with("; Secure"));

    // The scheme is in capitals on purpose: the address must count as https whatever its case. No
    // forwarding header is sent this time, so Secure can only come from this setting.
    db_exec(db(), "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'public_base_url', "
                  "'HTTPS://boek.example.nl/')");
    const auto published = login();
    ASSERT_EQ(published.status, 307);
    EXPECT_TRUE(published.set_cookie.ends_with("; Secure")) << published.set_cookie;
    // The same attributes are checked on a callback that succeeds.
    const auto r = complete(published, claims(published, "anna"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.header("set-cookie").value_or("").ends_with("; Max-Age=0; Path=/api/v1/oauth/callback; HttpOnly; "
                                                              "SameSite=Lax; Secure"))
        << r.header("set-cookie").value_or("");
}

// A provider that signs its ID tokens with the client secret (HS256) signs users in; a
// token keyed with the provider's public key is the algorithm-confusion forgery.
TEST_F(OidcSignIn, HmacTokensSignedWithTheClientSecret) {
    auto s = login();
    auto r = complete(s, claims(s, "henk"),
                      [](const json& c) { return oidc_testing::sign_hs256(c, kClientSecret, ""); });
    ASSERT_EQ(r.status, 200) << r.body;
    // The link shows that the token was accepted for this subject, and not just that a page was
    // returned.
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM oauth_user_links WHERE provider_id = 'p1' AND subject = 'henk'"),
              1);

    // Counted after the accepted sign-in, whose session must not hide one opened by the refused
    // token.
    const auto before = sessions();
    s = login();
    r = complete(s, claims(s, "mallory"), [&](const json& c) {
        return oidc_testing::sign_hs256(c, idp.key().public_pem(), "key-1");
    });
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_NE(r.body.find("signature verification failed"), std::string::npos) << r.body;
    EXPECT_EQ(sessions(), before);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM users WHERE username LIKE 'mallory%'"), 0);
}

TEST_F(OidcSignIn, AccountsThatMayNotSignInDirectly) {
    db_exec(db(), "UPDATE oauth_providers SET auto_create_users = 0");
    auto s = login();
    // With automatic creation off, an unknown subject gets no account. The message names the
    // subject, which the administrator needs to make the link.
    auto r = complete(s, claims(s, "stranger"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(json::parse(r.body)["error"],
              "No local account linked to this SSO account (stranger). Ask the administrator to link your account.");

    const auto sleeper = create_user_with_session(db(), "sleeper");
    const auto guarded = create_user_with_session(db(), "guarded");
    // Both users are linked by hand, so they are found by subject although the provider may not
    // create users. One is then stopped by the inactive flag, the other held up by the second
    // factor.
    db_exec(db(), "UPDATE users SET active = 0 WHERE id = '" + sleeper.id + "';"
                  "UPDATE users SET totp_enabled = 1 WHERE id = '" + guarded.id + "';"
                  "INSERT INTO oauth_user_links (provider_id, subject, user_id) VALUES ('p1', 'sleeper', '" +
                      sleeper.id + "'), ('p1', 'guarded', '" + guarded.id + "')");

    // Taken after both users were created, because each of them came with a session.
    const auto before = sessions();
    s = login();
    r = complete(s, claims(s, "sleeper"));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.auth.account_deactivated");
    EXPECT_EQ(sessions(), before);

    // A second factor is still owed: the session stays pending until it is given.
    s = login();
    r = complete(s, claims(s, "guarded"));
    ASSERT_EQ(r.status, 200) << r.body;
    // The page stores the id under another key while the second factor is owed, so its script
    // cannot take it for a finished sign-in.
    EXPECT_TRUE(page_value(r.body, "sessionId").empty());
    const std::string pending = page_value(r.body, "pendingSessionId");
    ASSERT_EQ(pending.size(), 36u) << r.body;
    EXPECT_EQ(db_scalar(db(), "SELECT verified FROM sessions WHERE id = '" + api::session_digest(pending) + "'"), 0);
    // Compare the 403 for the new user earlier: there the session counted and a permission was
    // lacking, here the pending session does not count at all.
    EXPECT_EQ(server.client().get("/api/v1/groups/permissions", {{"x-session-id", pending}}).status, 401);
}

// Lifetimes the clock cannot hold once added to now used to wrap around: 4000000 hours
// gave an expiry in the 1890s, -4000000 hours one in the 2150s.
TEST_F(OidcSignIn, SessionLifetimesPastTheClockOpenNoSession) {
    // 4000000 hours are about 456 years. A 64-bit count of nanoseconds around 1970 reaches about
    // 292 years either way, from 1677 to 2262, so both values fall outside it, one on each side.
    for (const std::string hours : {"4000000", "-4000000"}) {
        db_exec(db(), "UPDATE settings SET value = '" + hours +
                          "' WHERE company_id = 'default' AND key = 'session_duration_hours'");
        const auto before = sessions();
        const auto s = login();
        const auto r = complete(s, claims(s, "anna"));
        EXPECT_EQ(r.status, 500) << hours << ": " << r.body;
        EXPECT_EQ(json::parse(r.body)["error_key"], "error.internal") << hours << ": " << r.body;
        // The sign-in itself was valid, so the lifetime alone stops it, and that must happen
        // before a session is stored.
        EXPECT_EQ(sessions(), before) << hours;
    }
}

TEST_F(OidcSignIn, ProviderAdministration) {
    const auto headers = session_headers(admin);
    // Takes the body by value and posts it as the administrator, so the test can keep changing one
    // body between calls.
    const auto save = [&](json body) {
        return server.client().post("/api/v1/oauth/providers", body.dump(), headers);
    };
    json body = {{"id", "p2"},          {"name", "Second"},          {"enabled", false},
                 {"issuer_url", idp.issuer()}, {"client_id", "c2"}, {"client_secret", "geheim"}};

    auto r = save(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"saved","id":"p2"})");
    // The body left out scopes, automatic creation and default role. The stored row shows what is
    // filled in: the three standard scopes, no automatic creation and the role Boekhouder.
    EXPECT_EQ(db_text(db(), "SELECT client_secret || '|' || scopes || '|' || auto_create_users || '|' || default_role "
                            "FROM oauth_providers WHERE id = 'p2'"),
              "geheim|openid email profile|0|Boekhouder");

    // The public list never shows a secret, only whether one is stored.
    r = server.client().get("/api/v1/oauth/providers");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("geheim"), std::string::npos);
    EXPECT_EQ(r.body.find(kClientSecret), std::string::npos);
    const json items = json::parse(r.body)["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["id"], "p2");  // "Second" before "Test IdP"
    EXPECT_EQ(items[0]["enabled"], false);
    EXPECT_EQ(items[0]["client_secret_set"], true);

    // The mask keeps the stored secret; for an unknown id there is nothing to keep.
    body["client_secret"] = "__KEEP__";
    body["name"] = "Renamed";
    ASSERT_EQ(save(body).status, 200);
    // The new name is stored and the secret is still "geheim": the mask itself must never end up
    // in the column.
    EXPECT_EQ(db_text(db(), "SELECT name || '|' || client_secret FROM oauth_providers WHERE id = 'p2'"),
              "Renamed|geheim");
    body["id"] = "p3";
    r = save(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.oauth.provider_needs_secret");

    // Issuers that are not public HTTPS are refused before any request.
    body["client_secret"] = "x";
    // In turn: a public host without TLS, a loopback name, a private address, and a private
    // address behind a user name, where the host must be read from after the '@'.
    for (const char* issuer : {"http://login.example.com", "https://localhost", "https://192.168.0.10/realm",
                               "https://user@10.0.0.1/"}) {
        body["issuer_url"] = issuer;
        r = save(body);
        EXPECT_EQ(r.status, 400) << issuer;
        EXPECT_EQ(json::parse(r.body)["error_key"], "error.oauth.invalid_issuer_url") << issuer;
    }
    // An issuer that does not answer discovery is not stored.
    api::oidc::set_test_allowed_origin("http://127.0.0.1:1");
    // The allowance moves to this origin so that the issuer passes the address check and the
    // failure comes from discovery. From here on the fake provider's own address is no longer
    // allowed.
    body["issuer_url"] = "http://127.0.0.1:1";
    r = save(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.oauth.discovery_failed");
    // The log line may appear later than the reply, so it is awaited for up to ten seconds.
    EXPECT_TRUE(eventually([&] { return server.log_text().find("OIDC discovery failed for 'http://127.0.0.1:1'") !=
                                        std::string::npos; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(server.log_text().find("geheim"), std::string::npos);
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM oauth_providers WHERE id = 'p3'"), 0);

    // Only holders of admin.settings in company "default" may save and delete.
    const auto reader = create_user_with_session(db(), "reader", {{"default", "Readonly"}});
    // The body still holds an issuer that would be refused with 400. Getting 403 here, and 401
    // without a session on the next line, shows that rights are checked before the content.
    EXPECT_EQ(server.client().post("/api/v1/oauth/providers", body.dump(), session_headers(reader)).status, 403);
    EXPECT_EQ(server.client().post("/api/v1/oauth/providers", body.dump()).status, 401);
    EXPECT_EQ(server.client().request("DELETE", "/api/v1/oauth/providers/delete?id=p2", {}, session_headers(reader))
                  .status,
              403);

    // That this delete succeeds also proves that the reader's attempt left the row in place.
    r = server.client().request("DELETE", "/api/v1/oauth/providers/delete?id=p2", {}, headers);
    EXPECT_EQ(r.body, R"({"status":"deleted"})");
    // Deleting a provider that is already gone is reported as not found and not passed off as a
    // success.
    r = server.client().request("DELETE", "/api/v1/oauth/providers/delete?id=p2", {}, headers);
    EXPECT_EQ(r.status, 404);
}

}  // namespace

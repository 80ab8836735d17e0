// The OpenID Connect relying party's own checks: the issuer URL rule, URL parsing,
// PKCE, the scope text, key conversion and the validation of ID tokens; and the cells
// of the audit CSV export.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "oidc_token_signer.hpp"
#include "vorandel/api/access/audit_csv.hpp"
#include "vorandel/api/access/oidc.hpp"
#include "vorandel/api/digest.hpp"

using namespace vorandel;
using namespace vorandel::api;
using oidc_testing::SigningKey;

namespace {

TEST(IssuerUrl, AcceptsPublicHttpsAndRefusesEverythingElse) {
    struct Case {
        const char* url;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"https://login.example.com", true},
        {"https://login.example.com/realms/acme/", true},
        {"https://accounts.example.org:8443/tenant", true},
        {"https://172.15.0.1/", true},
        {"https://172.32.0.1/", true},
        {"https://8.8.8.8/", true},
        {"http://login.example.com", false},
        {"HTTPS://login.example.com", false},
        {"https://", false},
        {"https:///path", false},
        {"https://localhost/", false},
        {"https://LOCALHOST:8443/", false},
        {"https://auth.localhost/", false},
        {"https://[::1]/", false},
        {"https://[::ffff:127.0.0.1]/", false},
        {"https://[fe80::1]/", false},
        {"https://[fd00::1]/", false},
        {"https://127.0.0.1/", false},
        {"https://127.1/", false},
        {"https://10.1.2.3/", false},
        {"https://0.0.0.0/", false},
        {"https://192.168.1.1/", false},
        {"https://169.254.169.254/latest", false},
        {"https://172.16.0.1/", false},
        {"https://172.31.255.255/", false},
        {"https://idp.local/", false},
        {"https://idp.corp.internal/", false},
        {"https://2130706433/", false},
        {"https://0x7f.0.0.1/", false},
        {"https://0177.0.0.1/", false},
        {"https://login.example.com@127.0.0.1/", false},
        {"https://user:pw@login.example.com/", false},
        {"https://login.example.com\\@10.0.0.1/", false},
    };
    for (const auto& c : cases) {
        const auto result = oidc::validate_issuer_url(c.url);
        EXPECT_EQ(result.has_value(), c.accepted) << c.url;
        if (!result) {
            // A refusal must be a validation error carrying this one message key, whatever part of
            // the URL was at fault. The pointer is asserted first because the next line
            // dereferences it.
            const auto* v = result.error().get<error_case::Validation>();
            ASSERT_NE(v, nullptr) << c.url;
            EXPECT_EQ(v->message, "error.oauth.invalid_issuer_url");
        }
    }
}

// The allowance must match the whole origin. A plain prefix comparison would also let through port
// 47110 and the host 127.0.0.1.4711-style lookalike, since both begin with the allowed text.
TEST(IssuerUrl, TestOriginAllowanceIsExactAndRemovable) {
    oidc::set_test_allowed_origin("http://127.0.0.1:4711");
    EXPECT_TRUE(oidc::check_provider_url("http://127.0.0.1:4711"));
    EXPECT_TRUE(oidc::check_provider_url("http://127.0.0.1:4711/token"));
    EXPECT_FALSE(oidc::check_provider_url("http://127.0.0.1:47110/token"));
    EXPECT_FALSE(oidc::check_provider_url("http://127.0.0.1:4711.evil.example/"));
    EXPECT_FALSE(oidc::check_provider_url("http://127.0.0.1:4712/"));
    // The allowance outlives the call that sets it, so it is taken away again here; left in place
    // it would change the outcome for later tests in the same process.
    oidc::set_test_allowed_origin(std::nullopt);
    EXPECT_FALSE(oidc::check_provider_url("http://127.0.0.1:4711/token"));
}

// Scheme and host are lower-cased, the default port 443 is dropped and a missing path becomes "/",
// while query and fragment are kept as written.
TEST(AbsoluteUrl, ParsesAndNormalises) {
    auto url = oidc::parse_absolute_url("HTTPS://Login.Example.COM:443?x=1#frag");
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url->scheme, "https");
    EXPECT_EQ(url->host, "login.example.com");
    EXPECT_EQ(url->path, "/");
    EXPECT_EQ(url->to_string(), "https://login.example.com/?x=1#frag");

    auto v6 = oidc::parse_absolute_url("http://[::1]:8080/api/v1/oauth/callback");
    ASSERT_TRUE(v6);
    // The host is held without the brackets of an IPv6 literal, and to_string puts them back;
    // without them the port could not be told from the address.
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->to_string(), "http://[::1]:8080/api/v1/oauth/callback");

    // The refused texts include relative ones, an empty host, a port above 65535, a port with a
    // letter in it, a blank in the host, and a scheme without "//".
    for (const char* bad : {"/api/v1/oauth/callback", "example.com/x", "https://", "http://host:99999/",
                            "http://host:12a/", "http://exa mple.com/", "mailto:x@example.com"}) {
        EXPECT_FALSE(oidc::parse_absolute_url(bad)) << bad;
    }
}

TEST(Pkce, ChallengeIsBase64UrlSha256OfVerifier) {
    // The example pair of RFC 7636, appendix B.
    EXPECT_EQ(oidc::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto a = oidc::new_pkce_pair();
    const auto b = oidc::new_pkce_pair();
    // 43 characters is the shortest verifier that RFC 7636 allows, and what 32 bytes become in
    // base64url without padding: 256 bits at six per character, rounded up.
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_EQ(a.challenge, oidc::pkce_challenge(a.verifier));
}

TEST(Base64Url, RoundTripsAndRefusesForeignCharacters) {
    // The last text is built with an explicit length, because its leading zero byte would
    // otherwise end the string at once.
    for (const std::string& text : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\x00\xff\xfe", 3)}) {
        const auto decoded = oidc::base64url_decode(oidc::base64url_encode(text));
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, text);
    }
    // '+' belongs to the standard alphabet and '=' is padding, neither of which is accepted here.
    // A single character carries six bits, too few for one byte.
    EXPECT_FALSE(oidc::base64url_decode("ab+c"));
    EXPECT_FALSE(oidc::base64url_decode("abc="));
    EXPECT_FALSE(oidc::base64url_decode("a"));
}

// Runs of blanks and tabs collapse to one space. When "openid" is already present the order is
// left alone, and it is matched as a whole word, so "openidx" does not count as it.
TEST(Scope, WordsJoinedWithOpenidFirstWhenMissing) {
    EXPECT_EQ(oidc::normalise_scope("   email    profile  "), "openid email profile");
    EXPECT_EQ(oidc::normalise_scope("email openid\tprofile"), "email openid profile");
    EXPECT_EQ(oidc::normalise_scope(""), "openid");
    EXPECT_EQ(oidc::normalise_scope("openidx"), "openid openidx");
}

// --- ID tokens ---

class IdToken : public ::testing::Test {
protected:
    // The keys are made once for the suite because generating RSA keys is slow. The tests only
    // read them, so sharing them does not make one test depend on another.
    static void SetUpTestSuite() {
        rsa_ = new SigningKey(SigningKey::rsa("rsa-1"));
        ec_ = new SigningKey(SigningKey::ec("ec-1"));
        other_ = new SigningKey(SigningKey::rsa("rsa-1"));  // same kid, different key
    }
    static void TearDownTestSuite() {
        delete rsa_;
        delete ec_;
        delete other_;
    }

    // Publishes the public halves of rsa_ and ec_. The key in other_ is left out, so a token it
    // signs names a kid that is found here but belongs to a different key.
    static std::vector<oidc::Jwk> key_set() {
        // The inner braces hold two objects rather than a name and a value, so the JSON library
        // builds an array from them.
        const nlohmann::json doc = {{"keys", {rsa_->jwk(), ec_->jwk()}}};
        return oidc::parse_jwks(doc);
    }

    // A set of claims that passes validation as it stands; tests change one claim at a time so
    // that a refusal can be traced to it. The times are taken from the clock at each call, with
    // expiry five minutes ahead.
    static nlohmann::json claims() {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return {{"iss", "https://idp.example.com"}, {"aud", "vorandel"}, {"sub", "user-1"},  {"exp", now + 300},
                {"iat", now},                       {"nonce", "n-123"},  {"email", "a@example.com"}};
    }

    // The final letter takes two bytes. A secret reduced to ASCII would match
    // "geheim-van-de-client-e", which a refusal case below uses as the wrong secret.
    static constexpr const char* kSecret = "geheim-van-de-client-\xc3\xa9";  // UTF-8, not ASCII only

    // Issuer, audience and nonce are the values that claims() puts in the token, so an unchanged
    // set passes these checks. The secret stands for the client's configured one and can be
    // replaced per call.
    static std::expected<oidc::IdTokenClaims, std::string> validate(const std::string& token,
                                                                    const std::string& secret = kSecret) {
        return oidc::validate_id_token(token, key_set(), secret, "https://idp.example.com", "vorandel", "n-123",
                                       std::chrono::system_clock::now());
    }

    static inline SigningKey* rsa_ = nullptr;
    static inline SigningKey* ec_ = nullptr;
    static inline SigningKey* other_ = nullptr;
};

TEST_F(IdToken, ValidRsaAndEcTokensGiveTheirClaims) {
    for (const SigningKey* key : {rsa_, ec_}) {
        auto result = validate(key->sign(claims()));
        ASSERT_TRUE(result) << key->alg << ": " << result.error();
        EXPECT_EQ(result->subject, "user-1");
        EXPECT_EQ(result->email, "a@example.com");
        // The claims hold no name, and a missing optional claim must come back empty instead of
        // failing the token.
        EXPECT_FALSE(result->name);
    }
    auto listed = claims();
    // Two plain strings in braces become a JSON array here. An audience list is accepted when the
    // client's own id is among its entries.
    listed["aud"] = {"other", "vorandel"};
    EXPECT_TRUE(validate(rsa_->sign(listed)));
}

TEST_F(IdToken, RefusesBadSignaturesAndClaims) {
    // Returns a fresh copy of the valid claims with one of them replaced, or removed when the
    // value is null.
    const auto with = [](const char* key, nlohmann::json value) {
        auto c = claims();
        if (value.is_null()) c.erase(key);
        else c[key] = std::move(value);
        return c;
    };
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    struct Case {
        const char* what;
        std::string token;
    };
    // The first two tokens carry a published kid but come from other keys, so finding the key
    // succeeds and the signature must fail. The header cases keep the RSA signature and change
    // just the algorithm name, which must not decide by itself how a key is used. The time cases
    // are an hour off, so that a few minutes of tolerated clock difference would not let them
    // through.
    const std::vector<Case> cases = {
        {"signed with another key", other_->sign(claims())},
        {"signed with another EC key", SigningKey::ec("ec-1").sign(claims())},
        {"HMAC with the public key as secret", oidc_testing::sign_hs256(claims(), rsa_->public_pem(), "rsa-1")},
        {"alg none", oidc_testing::b64url(R"({"alg":"none","kid":"rsa-1"})") + "." +
                         oidc_testing::b64url(claims().dump()) + "."},
        {"RSA signature under an ES256 header", rsa_->sign(claims(), "ES256")},
        {"RSA signature under an HS256 header", rsa_->sign(claims(), "HS256")},
        {"HMAC with another secret", oidc_testing::sign_hs256(claims(), "geheim-van-de-client-e", "rsa-1")},
        {"expired", rsa_->sign(with("exp", now - 3600))},
        {"without expiry", rsa_->sign(with("exp", nullptr))},
        {"not yet valid", rsa_->sign(with("nbf", now + 3600))},
        {"wrong issuer", rsa_->sign(with("iss", "https://evil.example.com"))},
        {"wrong audience", rsa_->sign(with("aud", "someone-else"))},
        {"foreign authorized party", rsa_->sign(with("azp", "someone-else"))},
        {"wrong nonce", rsa_->sign(with("nonce", "n-999"))},
        {"no nonce", rsa_->sign(with("nonce", nullptr))},
        {"no subject", rsa_->sign(with("sub", nullptr))},
        {"two parts only", "abc.def"},
        {"garbage", "not-a-token"},
    };
    for (const auto& c : cases) {
        const auto result = validate(c.token);
        EXPECT_FALSE(result) << c.what;
    }
    // Tampering with the claims after signing breaks the signature.
    std::string token = rsa_->sign(claims());
    // The two dots enclose the payload. Only that part is swapped, so header and signature stay as
    // issued. The new claims would be valid apart from the signature, which leaves the signature
    // check as the reason for refusal.
    const std::size_t first = token.find('.');
    const std::size_t second = token.find('.', first + 1);
    token.replace(first + 1, second - first - 1, oidc_testing::b64url(with("sub", "admin").dump()));
    EXPECT_FALSE(validate(token));
}

// A provider that signs with the client secret (OpenID Connect Core 10.1): the secret's
// octets are the key, and nothing the provider publishes is.
TEST_F(IdToken, HmacTokensAreKeyedWithTheClientSecretOnly) {
    for (const char* alg : {"HS256", "HS384", "HS512"}) {
        auto result = validate(oidc_testing::sign_hmac(claims(), kSecret, "", alg));
        ASSERT_TRUE(result) << alg << ": " << result.error();
        EXPECT_EQ(result->subject, "user-1");
        // Claims are checked as for any token.
        auto expired = claims();
        // The issue time is the present, so this expiry lies an hour in the past. The token is
        // signed with the right secret, so the refusal must come from the claims.
        expired["exp"] = expired["iat"].get<std::int64_t>() - 3600;
        EXPECT_FALSE(validate(oidc_testing::sign_hmac(expired, kSecret, "", alg))) << alg;
    }
    // Without a configured secret no HMAC token passes, not even one keyed with nothing.
    const auto unkeyed = validate(oidc_testing::sign_hs256(claims(), "", "rsa-1"), "");
    ASSERT_FALSE(unkeyed);
    // The message is checked as well, to show that the token was refused for want of a secret and
    // not because the signature happened to differ.
    EXPECT_NE(unkeyed.error().find("none is configured"), std::string::npos) << unkeyed.error();
    EXPECT_FALSE(validate(oidc_testing::sign_hs256(claims(), rsa_->public_pem(), "rsa-1"), ""));
    // A key of the key set is never an HMAC key, whatever the configured secret.
    EXPECT_FALSE(validate(oidc_testing::sign_hs256(claims(), rsa_->public_pem(), "rsa-1")));
    // Asymmetric tokens do not need the secret.
    EXPECT_TRUE(validate(rsa_->sign(claims()), ""));
}

TEST(Jwk, ConvertsRsaAndEcKeysAndRefusesBrokenOnes) {
    const auto rsa = SigningKey::rsa("k");
    // The symmetric "oct" key is skipped when the set is read, so two of the three entries remain,
    // in their original order.
    const auto keys = oidc::parse_jwks({{"keys", {rsa.jwk(), SigningKey::ec("e").jwk(), {{"kty", "oct"}, {"k", "x"}}}}});
    ASSERT_EQ(keys.size(), 2u);
    auto pem = oidc::jwk_to_pem(keys[0]);
    ASSERT_TRUE(pem) << pem.error();
    // The PEM is rebuilt from the modulus and exponent in the JWK, and must equal what OpenSSL
    // writes for the original key.
    EXPECT_EQ(*pem, rsa.public_pem());
    EXPECT_TRUE(oidc::jwk_to_pem(keys[1]));

    // The copy is taken anew before each change, so one field is wrong at a time. "AAAA" is valid
    // base64url but decodes to three bytes, where a P-256 coordinate has 32.
    oidc::Jwk broken = keys[1];
    broken.x = "AAAA";
    EXPECT_FALSE(oidc::jwk_to_pem(broken));
    broken = keys[1];
    broken.crv = "P-192";
    EXPECT_FALSE(oidc::jwk_to_pem(broken));
    broken = keys[0];
    broken.n.clear();
    EXPECT_FALSE(oidc::jwk_to_pem(broken));
}

// A pending sign-in is stored under its state together with the SHA-256 of a key that the browser
// holds. Taking it needs the key itself, and success removes the entry. A wrong key gives
// other_browser, while a state that is absent, already taken or expired gives unknown.
TEST(PendingLogins, EachStateIsTakenOnceByItsOwnBrowserAndExpires) {
    using oidc::PendingLoginRefusal;
    const std::string key = oidc::new_browser_key();
    const std::string other_key = oidc::new_browser_key();
    EXPECT_EQ(key.size(), 43u);
    EXPECT_NE(key, other_key);
    const auto later = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    ASSERT_TRUE(
        oidc::remember_pending_login("p1|a", {"p1", "http://x/cb", "verifier", "nonce", sha256_hex(key), later}));

    // Another browser's key, or none, leaves the sign-in to its own browser.
    for (const std::vector<std::string>& presented :
         {std::vector<std::string>{}, {other_key}, {""}, {sha256_hex(key)}}) {
        // The presented values include the stored hash itself: it is hashed again before
        // comparison, so knowing what is stored does not help. These refusals leave the entry in
        // place, as the successful take further down shows.
        const auto refused = oidc::take_pending_login("p1|a", presented);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), PendingLoginRefusal::other_browser);
    }
    // One of several cookies of the name may be the right one.
    const auto taken = oidc::take_pending_login("p1|a", {other_key, key});
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->code_verifier, "verifier");
    // The key is right this time, so the refusal shows that the first success used up the entry.
    EXPECT_EQ(oidc::take_pending_login("p1|a", {key}).error(), PendingLoginRefusal::unknown);
    EXPECT_EQ(oidc::take_pending_login("p1|unknown", {key}).error(), PendingLoginRefusal::unknown);

    // A sign-in stored without a binding is never finished.
    ASSERT_TRUE(oidc::remember_pending_login("p1|unbound", {"p1", "http://x/cb", "v", "n", "", later}));
    EXPECT_EQ(oidc::take_pending_login("p1|unbound", {""}).error(), PendingLoginRefusal::other_browser);

    const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    ASSERT_TRUE(oidc::remember_pending_login("p1|old", {"p1", "http://x/cb", "v", "n", sha256_hex(key), past}));
    // The right key is presented, yet an expired entry is reported just like one that never
    // existed.
    EXPECT_EQ(oidc::take_pending_login("p1|old", {key}).error(), PendingLoginRefusal::unknown);
}

// --- audit CSV cells ---

TEST(AuditCsv, CellsAreQuotedAndNeutralised) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A leading '=', '+', '-' or '@' gets an apostrophe in front so that a spreadsheet takes the
    // cell as text. Quoting comes after that, for a semicolon, line break or quote, with inner
    // quotes doubled: =HYPERLINK("x") first becomes '=HYPERLINK("x") and is then wrapped. An '='
    // further on in the text is left alone.
    const std::vector<Case> cases = {
        {"login", "login"},
        {"", ""},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"+31 6 1234", "'+31 6 1234"},
        {"-5", "'-5"},
        {"@SUM(A1)", "'@SUM(A1)"},
        {"a;b", "\"a;b\""},
        {"two\nlines", "\"two\nlines\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"mid=dle", "mid=dle"},
    };
    for (const auto& c : cases) EXPECT_EQ(audit_csv_cell(c.in), c.out) << c.in;
    // The second argument forces quotes around a cell that would not need them.
    EXPECT_EQ(audit_csv_cell("plain", true), "\"plain\"");

    AuditCsvRow row{"2025-01-02 03:04:05", std::nullopt, std::nullopt, std::nullopt, "=cmd", "user", "u;1",
                    std::nullopt};
    // Missing values still keep their place, so eight fields always give seven separators. The
    // last column is written with forced quotes, which is why it shows as "" and the other empty
    // ones as nothing.
    EXPECT_EQ(audit_csv_line(row), "2025-01-02 03:04:05;;;;'=cmd;user;\"u;1\";\"\"\n");
}

}  // namespace

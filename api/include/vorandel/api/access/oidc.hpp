#pragma once
// OpenID Connect relying party: the issuer URL check, discovery of a provider's
// configuration and key set, the PKCE pair, the authorization URL, the token request
// and the validation of the ID token it returns (asymmetric signatures checked against
// the provider's key set, HMAC signatures against the client secret; issuer, audience,
// expiry and nonce checked), and the sign-ins in progress, each bound to the browser
// that started it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api::oidc {

// An absolute URL split into its parts; scheme and host in lower case.
struct Url {
    std::string scheme;
    std::string userinfo;  // without the "@"
    std::string host;      // IPv6 literals without brackets
    std::optional<std::uint16_t> port;
    std::string path;      // "/" when empty for http(s)
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    // The normalised text form.
    [[nodiscard]] std::string to_string() const;
};

// Parses an absolute URL (scheme, "//", authority, path, query, fragment). The error
// describes the fault ("relative URL without a base", "empty host", ...).
std::expected<Url, std::string> parse_absolute_url(std::string_view text);

// The issuer check: the text begins with "https://" and its host is no loopback,
// link-local, private-range, ".local" or ".internal" host. Refusal: Validation
// "error.oauth.invalid_issuer_url".
Result<void> validate_issuer_url(std::string_view issuer_url);

// Tests only: lets URLs of exactly this origin ("http://127.0.0.1:4711") pass the issuer
// and endpoint checks, so a fake provider on the loopback interface can be reached.
// The server never calls it; nullopt removes the allowance.
void set_test_allowed_origin(std::optional<std::string> origin);

// The URL check for every address the relying party contacts or sends a browser to:
// the issuer check above, applied to any URL (issuer, endpoints of the discovery
// document). The error text names the fault.
std::expected<void, std::string> check_provider_url(std::string_view url);

// base64url without padding, and its inverse (an error on malformed input).
std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);

// `count` bytes from the cryptographic random source, base64url-encoded.
std::string random_token(std::size_t count);

struct PkcePair {
    std::string verifier;   // 43 characters: 32 random bytes, base64url
    std::string challenge;  // base64url(SHA-256(verifier))
};
PkcePair new_pkce_pair();
std::string pkce_challenge(std::string_view verifier);

// One key of the provider's key set.
struct Jwk {
    std::string kty;  // "RSA" or "EC"
    std::string kid;
    std::string use;
    std::string alg;
    std::string n, e;        // RSA
    std::string crv, x, y;   // EC
};
std::vector<Jwk> parse_jwks(const nlohmann::json& document);
// The public key as PEM (SubjectPublicKeyInfo); an error text when the JWK is unusable.
std::expected<std::string, std::string> jwk_to_pem(const Jwk& key);

struct ProviderMetadata {
    std::string issuer;
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string jwks_uri;
};

struct OidcClient {
    ProviderMetadata metadata;
    std::vector<Jwk> keys;
    std::string client_id;
    std::string client_secret;
    std::string redirect_uri;  // normalised
    PkcePair pkce;
};

// Discovery and key set for the issuer, combined with the client's registration.
// Failure texts begin "Invalid issuer URL: ", "Invalid redirect URI: " or
// "OIDC discovery error: ". The issuer and every discovered endpoint pass
// check_provider_url; the discovered issuer must be the configured one.
std::expected<OidcClient, std::string> build_oidc_client(std::string_view issuer_url, std::string_view client_id,
                                                         std::string_view client_secret,
                                                         std::string_view redirect_uri);

// Words of a scope text joined by one blank, with "openid" put first when missing.
std::string normalise_scope(std::string_view scopes);

// The authorization endpoint with response_type, client_id, redirect_uri,
// code_challenge, code_challenge_method=S256, scope, state and nonce appended.
std::string authorization_url(const OidcClient& client, std::string_view scope, std::string_view state,
                              std::string_view nonce);

// The claims of a validated ID token that sign-in uses.
struct IdTokenClaims {
    std::string subject;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> preferred_username;
};

// Verifies the token's signature, RS256/384/512 and ES256/384/512 with the key set,
// HS256/384/512 with the client secret's octets (never with a key of the key set, and
// never without a secret), and its claims: iss equals the issuer, aud contains the
// client id, azp (when present) is the client id, exp lies in the future, nonce equals
// the expected one, sub present.
std::expected<IdTokenClaims, std::string> validate_id_token(std::string_view token, const std::vector<Jwk>& keys,
                                                            std::string_view client_secret, std::string_view issuer,
                                                            std::string_view client_id, std::string_view expected_nonce,
                                                            std::chrono::system_clock::time_point now);

// The token request (authorization code with the PKCE verifier, client authentication
// by HTTP Basic); answers the raw ID token. Errors begin "Token exchange failed: " or
// are "No ID token in response".
std::expected<std::string, std::string> exchange_code(const OidcClient& client, std::string_view code);

// --- Sign-ins in progress: what the callback needs of its login, keyed by the state. ---

// A sign-in is bound to the browser that started it: the login gives that browser a
// random browser key in a cookie and keeps only the key's SHA-256 digest here, and the
// callback finishes the sign-in only for a browser that presents the key again. Someone
// else's callback link (code and state) thus signs no other browser in.
struct PendingLogin {
    std::string provider_id;
    std::string redirect_uri;
    std::string code_verifier;
    std::string nonce;
    std::string browser_key_digest;  // sha256_hex of the browser key
    std::chrono::steady_clock::time_point expires;
};

inline constexpr std::chrono::minutes kPendingLoginLifetime{10};

// A new browser key: 32 random bytes, base64url.
std::string new_browser_key();

// Stores a pending sign-in. The store is bounded: when it is full, expired sign-ins and
// then the one closest to expiry make room. Returns false only when nothing was stored.
bool remember_pending_login(const std::string& state, PendingLogin login);

enum class PendingLoginRefusal {
    unknown,        // no such state, or it expired or was used
    other_browser,  // the state is pending, but none of the browser keys is its own
};
// Takes the pending sign-in of this state out of the store (one use) when one of the
// browser keys the request presents is the one it was started with. With a missing or
// foreign key the sign-in stays pending for the browser that started it.
std::expected<PendingLogin, PendingLoginRefusal> take_pending_login(const std::string& state,
                                                                    const std::vector<std::string>& browser_keys);

}  // namespace vorandel::api::oidc

// The OpenID Connect relying party: discovery, PKCE, the authorization URL, the token
// request, ID-token validation and the sign-ins in progress with their browser binding.

#include <jwt.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "access/http_fetch.hpp"
#include "vorandel/api/access/oidc.hpp"
#include "vorandel/api/digest.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/ledger/outside_json.hpp"

namespace vorandel::api::oidc {
namespace {

// The position of a character is its 6-bit value. The last two differ from standard base64, and
// base64url_decode spells out the same mapping by hand, so both must agree.
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Allowance for clocks that disagree; validate_id_token applies it in the token's favour to both
// exp and nbf.
constexpr std::chrono::seconds kClockLeeway{60};
constexpr std::size_t kMaxPendingLogins = 10'000;

// Form encoding of one value (application/x-www-form-urlencoded).
std::string form_encode(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes must be unsigned: a negative char would give an index outside kHex. Text in UTF-8
    // is encoded byte by byte, so é becomes %C3%A9, and "a b/c" becomes a+b%2Fc.
    for (const unsigned char c : s) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '*') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string standard_base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus one for the NUL that
    // EVP_EncodeBlock appends: 5 bytes need 4 * 2 + 1 = 9. The returned length, here 8, leaves the
    // NUL out, and the resize below cuts it off.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

// Returns the 32 raw digest bytes, not hexadecimal text; pkce_challenge depends on that.
std::string sha256(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::optional<std::string> json_string(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    // A value of another type counts as missing, so callers need only one test for both cases.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::string strip_trailing_slash(std::string_view s) {
    // Takes off one slash at most. build_oidc_client applies it to both issuers it compares, so a
    // difference of one final slash does not matter there.
    if (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

// GET of a JSON object.
std::expected<nlohmann::json, std::string> fetch_json_object(const std::string& url) {
    auto answer = http_request("GET", url, {"Accept: application/json"}, {});
    if (!answer) return std::unexpected(answer.error());
    // Only 200 is accepted. http_request follows no redirects, so a provider that answers with one
    // ends up here too.
    if (answer->status != 200) return std::unexpected("HTTP status " + std::to_string(answer->status) + " from " + url);
    auto parsed = vorandel::json::parse_outside_json(answer->body);
    if (!parsed || !parsed->is_object()) return std::unexpected("answer of " + url + " is no JSON object");
    return std::move(*parsed);
}

struct BignumDeleter {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumDeleter>;

Bignum bignum_from_b64url(std::string_view text) {
    auto bytes = base64url_decode(text);
    // Undecodable and empty text both give null, which jwk_to_pem reports as a missing number. The
    // bytes are read as a big-endian integer: "AQAB" decodes to 01 00 01, which is 65537.
    if (!bytes || bytes->empty()) return nullptr;
    return Bignum(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()),
                            nullptr));
}

std::expected<std::string, std::string> pem_of(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return std::unexpected(std::string("PEM encoding failed"));
    char* data = nullptr;
    // The memory belongs to the BIO, so it is copied into a string before bio is released on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Turns the collected parameters into an OpenSSL key holding the public part only, and returns it
// as PEM because that is the form verify_signature hands to jwt_decode. The builder remains the
// caller's to free.
std::expected<std::string, std::string> build_key(const char* type, OSSL_PARAM_BLD* builder) {
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder), &OSSL_PARAM_free);
    if (!params) return std::unexpected(std::string("key parameters unusable"));
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return std::unexpected(std::string("key could not be built"));
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, &EVP_PKEY_free);
    return pem_of(key.get());
}

// The HMAC algorithms: an ID token signed with one of them is keyed with the client
// secret (OpenID Connect Core 10.1), never with a key of the provider's key set.
struct HmacSpec {
    std::string_view name;
    // A function and not its result, since EVP_sha256() and its siblings cannot be called in a
    // constant expression; verify_hmac makes the call.
    const EVP_MD* (*digest)();
};
constexpr HmacSpec kHmacAlgs[] = {{"HS256", EVP_sha256}, {"HS384", EVP_sha384}, {"HS512", EVP_sha512}};

// The JOSE algorithms accepted for ID tokens with the key type and curve they need.
struct AlgSpec {
    std::string_view name;
    jwt_alg_t alg;
    std::string_view kty;
    std::string_view crv;
};
// Together with kHmacAlgs this is the complete list of accepted names, so "none" is refused like
// any unknown one. An empty crv switches off the curve test for RSA.
constexpr AlgSpec kAcceptedAlgs[] = {
    {"RS256", JWT_ALG_RS256, "RSA", ""},    {"RS384", JWT_ALG_RS384, "RSA", ""},
    {"RS512", JWT_ALG_RS512, "RSA", ""},    {"ES256", JWT_ALG_ES256, "EC", "P-256"},
    {"ES384", JWT_ALG_ES384, "EC", "P-384"}, {"ES512", JWT_ALG_ES512, "EC", "P-521"},
};

std::optional<std::int64_t> numeric_claim(const nlohmann::json& claims, const char* key) {
    const auto it = claims.find(key);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    // A fractional time is cut towards zero, so 1700000000.9 counts as 1700000000.
    return static_cast<std::int64_t>(it->get<double>());
}

// Verifies an HMAC signature with the client secret's UTF-8 octets as the key, and only
// with those: a token keyed with anything the provider publishes (its public keys) fails,
// and without a configured secret no HMAC token passes.
std::expected<void, std::string> verify_hmac(std::string_view token, const HmacSpec& spec,
                                             std::string_view client_secret) {
    if (client_secret.empty()) {
        return std::unexpected("signature algorithm '" + std::string(spec.name) +
                               "' needs a client secret, and none is configured");
    }
    // The signature covers the encoded text before the last dot: in "aaa.bbb.ccc" the MAC is
    // computed over "aaa.bbb" and compared with the decoded "ccc". validate_id_token has already
    // made sure that there are exactly two dots.
    const std::size_t last_dot = token.rfind('.');
    const std::string_view signing_input = token.substr(0, last_dot);
    const auto signature = base64url_decode(token.substr(last_dot + 1));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (HMAC(spec.digest(), client_secret.data(), static_cast<int>(client_secret.size()),
             reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &size) ==
        nullptr) {
        return std::unexpected(std::string("signature verification failed"));
    }
    // The lengths must match before the bytes are compared, because CRYPTO_memcmp reads size bytes
    // from both sides; for HS256 that is 32. Its running time does not depend on where the first
    // difference lies, so it does not reveal how much of a guessed signature was right.
    if (!signature || signature->size() != size || CRYPTO_memcmp(signature->data(), mac, size) != 0) {
        return std::unexpected(std::string("signature verification failed"));
    }
    return {};
}

// Verifies the signature: an HMAC algorithm with the client secret, an asymmetric one
// with one of the key set's keys, where the decoded header's algorithm decides which
// keys are tried.
std::expected<void, std::string> verify_signature(std::string_view token, const std::string& header_alg,
                                                  const std::optional<std::string>& kid,
                                                  const std::vector<Jwk>& keys, std::string_view client_secret) {
    for (const auto& hmac : kHmacAlgs) {
        // Returning here keeps an HMAC token away from the loop below, where a public key would be
        // passed to the verifier as its key.
        if (hmac.name == header_alg) return verify_hmac(token, hmac, client_secret);
    }
    const AlgSpec* spec = nullptr;
    for (const auto& candidate : kAcceptedAlgs) {
        if (candidate.name == header_alg) spec = &candidate;
    }
    if (spec == nullptr) return std::unexpected("signature algorithm '" + header_alg + "' not accepted");

    // jwt_decode expects a NUL-terminated string, which a string_view does not promise.
    const std::string token_text(token);
    // Separates the two failures at the end: no suitable key at all, or suitable keys that did not
    // verify the token.
    bool tried = false;
    for (const auto& key : keys) {
        // Type and curve must match. The remaining tests apply only to what is stated: a key
        // without "use" or "alg" stays a candidate, and a token without a kid is tried with every
        // fitting key. If the token does name a kid, a key without one is passed over.
        if (key.kty != spec->kty) continue;
        if (!spec->crv.empty() && key.crv != spec->crv) continue;
        if (kid && key.kid != *kid) continue;
        if (!key.use.empty() && key.use != "sig") continue;
        if (!key.alg.empty() && key.alg != spec->name) continue;
        auto pem = jwk_to_pem(key);
        // One malformed key must not block the sign-in while another may fit, so it is skipped and
        // does not count as tried.
        if (!pem) continue;
        tried = true;
        jwt_t* decoded = nullptr;
        const int rc = jwt_decode(&decoded, token_text.c_str(), reinterpret_cast<const unsigned char*>(pem->data()),
                                  static_cast<int>(pem->size()));
        // Takes ownership before the result is examined, so the decoded token is released on every
        // way out of this round.
        std::unique_ptr<jwt_t, decltype(&jwt_free)> holder(decoded, &jwt_free);
        // The algorithm libjwt found must also be the one by which the key was chosen; a
        // successful decode alone is not enough.
        if (rc == 0 && decoded != nullptr && jwt_get_alg(decoded) == spec->alg) return {};
    }
    if (!tried) return std::unexpected(std::string("no key of the provider's key set fits the token"));
    return std::unexpected(std::string("signature verification failed"));
}

// The sign-ins in progress, keyed by their state value. Whoever touches entries must hold mutex,
// and that includes callers of prune, which does not lock by itself.
struct PendingStore {
    std::mutex mutex;
    std::map<std::string, PendingLogin> entries;

    void prune(std::chrono::steady_clock::time_point now) {
        // An entry is expired at the very moment of its expiry, the same boundary that
        // take_pending_login uses.
        std::erase_if(entries, [&](const auto& entry) { return entry.second.expires <= now; });
    }
};

PendingStore& pending_store() {
    // Created on first use and shared by the whole process. Nothing is written to disk, so a
    // restart forgets the sign-ins in progress, and another process does not see them.
    static PendingStore store;
    return store;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // The exact length without padding: 1 byte gives (4 + 2) / 3 = 2 characters, 3 bytes give 4,
    // and 32 bytes give 43.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            // Bits already written stay in the upper part of buffer until later shifts push them
            // out; the mask keeps them from affecting the index.
            out.push_back(kB64Url[(buffer >> bits) & 0x3f]);
        }
    }
    // The remaining 2 or 4 bits are filled up with zeros on the right. For the single byte 0x66,
    // the first six bits 011001 give Z, and the remaining 10 becomes 100000, which gives g: the
    // result is "Zg".
    if (bits > 0) out.push_back(kB64Url[(buffer << (6 - bits)) & 0x3f]);
    return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') value = c - 'A';
        else if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
        else if (c >= '0' && c <= '9') value = c - '0' + 52;
        else if (c == '-') value = 62;
        else if (c == '_') value = 63;
        // Strict on purpose of the format: padding with '=', white space and the '+' and '/' of
        // standard base64 all make the whole text invalid.
        if (value < 0) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // A byte is ready as soon as eight bits are waiting: "Zg" brings 12 bits, which yield 0x66
        // and leave 4 over.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    // Five characters carry 30 bits, which is three bytes and 6 bits left, too few for another
    // byte. Valid lengths leave 0, 2 or 4.
    if (bits >= 6) return std::nullopt;  // a lone trailing character
    return out;
}

// The count is in random bytes, not characters: 32 bytes come back as 43 characters that can stand
// in a URL unescaped.
std::string random_token(std::size_t count) {
    std::string bytes(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        // Throws instead of returning an error value, so no caller can go on with a predictable
        // token by overlooking the failure.
        throw std::runtime_error("random source failed");
    }
    return base64url_encode(bytes);
}

// The S256 method hashes the verifier's text and encodes the raw digest. authorization_url
// announces S256 to the provider, so the two must change together.
std::string pkce_challenge(std::string_view verifier) { return base64url_encode(sha256(verifier)); }

PkcePair new_pkce_pair() {
    PkcePair pair;
    // Yields 43 characters, the shortest verifier that PKCE permits, so a smaller count would
    // break the exchange.
    pair.verifier = random_token(32);
    pair.challenge = pkce_challenge(pair.verifier);
    return pair;
}

std::vector<Jwk> parse_jwks(const nlohmann::json& document) {
    std::vector<Jwk> keys;
    const auto it = document.find("keys");
    // A document without a key array gives an empty list and no error; build_oidc_client is the
    // one that refuses it.
    if (it == document.end() || !it->is_array()) return keys;
    for (const auto& entry : *it) {
        if (!entry.is_object()) continue;
        Jwk key;
        key.kty = json_string(entry, "kty").value_or("");
        key.kid = json_string(entry, "kid").value_or("");
        key.use = json_string(entry, "use").value_or("");
        key.alg = json_string(entry, "alg").value_or("");
        key.n = json_string(entry, "n").value_or("");
        key.e = json_string(entry, "e").value_or("");
        key.crv = json_string(entry, "crv").value_or("");
        key.x = json_string(entry, "x").value_or("");
        key.y = json_string(entry, "y").value_or("");
        // Only the key type is checked here. A key with missing or broken numbers is kept, and
        // fails later in jwk_to_pem when a token is about to be verified with it.
        if (key.kty == "RSA" || key.kty == "EC") keys.push_back(std::move(key));
    }
    return keys;
}

std::expected<std::string, std::string> jwk_to_pem(const Jwk& key) {
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    if (!builder) return std::unexpected(std::string("out of memory"));
    if (key.kty == "RSA") {
        const Bignum n = bignum_from_b64url(key.n);
        const Bignum e = bignum_from_b64url(key.e);
        if (!n || !e) return std::unexpected(std::string("RSA key without modulus or exponent"));
        if (OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
            OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
            return std::unexpected(std::string("RSA key parameters unusable"));
        }
        return build_key("RSA", builder.get());
    }
    if (key.kty == "EC") {
        const char* group = nullptr;
        // The width of one coordinate in bytes, rounded up from the curve's size: 521 bits do not
        // fit in 65 bytes (520 bits), so P-521 needs 66.
        std::size_t coordinate = 0;
        if (key.crv == "P-256") group = "prime256v1", coordinate = 32;
        else if (key.crv == "P-384") group = "secp384r1", coordinate = 48;
        else if (key.crv == "P-521") group = "secp521r1", coordinate = 66;
        else return std::unexpected("EC curve '" + key.crv + "' not supported");
        const auto x = base64url_decode(key.x);
        const auto y = base64url_decode(key.y);
        // The exact width matters because x and y are joined without a separator below; a
        // shortened x would shift the start of y.
        if (!x || !y || x->size() != coordinate || y->size() != coordinate) {
            return std::unexpected(std::string("EC key coordinates unusable"));
        }
        // The leading byte 4 marks an uncompressed point, which holds both coordinates in full: 1
        // + 32 + 32 = 65 bytes for P-256.
        const std::string point = std::string(1, '\x04') + *x + *y;
        if (OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) != 1 ||
            OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
            return std::unexpected(std::string("EC key parameters unusable"));
        }
        return build_key("EC", builder.get());
    }
    return std::unexpected("key type '" + key.kty + "' not supported");
}

// Makes two blocking requests, one for the provider's configuration and one for its keys, and
// hands out a client only when every step succeeded. Each URL is checked before it is requested.
// The client carries a fresh PKCE pair, so the code must be exchanged with the same pair that
// authorization_url announced.
std::expected<OidcClient, std::string> build_oidc_client(std::string_view issuer_url, std::string_view client_id,
                                                         std::string_view client_secret,
                                                         std::string_view redirect_uri) {
    auto issuer = parse_absolute_url(issuer_url);
    if (!issuer) return std::unexpected("Invalid issuer URL: " + issuer.error());
    auto redirect = parse_absolute_url(redirect_uri);
    if (!redirect) return std::unexpected("Invalid redirect URI: " + redirect.error());
    if (auto allowed = check_provider_url(issuer_url); !allowed) {
        return std::unexpected("Invalid issuer URL: " + allowed.error());
    }

    // Without its final slash the issuer can be joined to the well-known path without doubling the
    // slash, and it serves as the reference for the comparison below.
    const std::string base = strip_trailing_slash(trim_unicode_space(issuer_url));
    auto configuration = fetch_json_object(base + "/.well-known/openid-configuration");
    if (!configuration) return std::unexpected("OIDC discovery error: " + configuration.error());

    ProviderMetadata metadata;
    const auto discovered_issuer = json_string(*configuration, "issuer");
    const auto authorization = json_string(*configuration, "authorization_endpoint");
    const auto token = json_string(*configuration, "token_endpoint");
    const auto jwks = json_string(*configuration, "jwks_uri");
    if (!discovered_issuer || !authorization || !token || !jwks) {
        return std::unexpected(std::string(
            "OIDC discovery error: the provider configuration lacks issuer, authorization_endpoint, token_endpoint or "
            "jwks_uri"));
    }
    // The provider must name itself exactly as configured (OpenID Connect Discovery 4.3).
    if (strip_trailing_slash(*discovered_issuer) != base) {
        return std::unexpected("OIDC discovery error: the provider names itself '" + *discovered_issuer +
                               "', not the configured issuer");
    }
    // These addresses come from the provider's answer and not from the configuration, so they must
    // pass the same check as the issuer. It has to happen before the key set is fetched from one
    // of them.
    for (const auto* endpoint : {&*authorization, &*token, &*jwks}) {
        if (auto allowed = check_provider_url(*endpoint); !allowed) {
            return std::unexpected("OIDC discovery error: endpoint '" + *endpoint + "' refused: " + allowed.error());
        }
    }
    // Kept as the provider spells it, final slash included, because validate_id_token compares the
    // issuer it is given with iss character by character.
    metadata.issuer = *discovered_issuer;
    metadata.authorization_endpoint = *authorization;
    metadata.token_endpoint = *token;
    metadata.jwks_uri = *jwks;

    auto key_set = fetch_json_object(metadata.jwks_uri);
    if (!key_set) return std::unexpected("OIDC discovery error: " + key_set.error());
    auto keys = parse_jwks(*key_set);
    if (keys.empty()) return std::unexpected(std::string("OIDC discovery error: the key set holds no usable key"));

    OidcClient client;
    client.metadata = std::move(metadata);
    client.keys = std::move(keys);
    client.client_id = std::string(client_id);
    client.client_secret = std::string(client_secret);
    // The parsed form is stored once and used by both authorization_url and exchange_code, since
    // the provider expects the same redirect URI in both requests.
    client.redirect_uri = redirect->to_string();
    client.pkce = new_pkce_pair();
    return client;
}

// Collapses white space between the scopes and makes sure "openid" is among them: "  profile
// email " becomes "openid profile email", "email openid" stays as it is, and blank input gives
// "openid". Repeated words are kept.
std::string normalise_scope(std::string_view scopes) {
    std::vector<std::string> words;
    std::string_view rest = scopes;
    while (true) {
        rest = trim_unicode_space(rest);
        if (rest.empty()) break;
        std::size_t end = 0;
        // Split at the first white space (ASCII blanks and tabs suffice after trimming;
        // other Unicode spaces are handled by trimming each piece).
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\t' && rest[end] != '\n' && rest[end] != '\r' &&
               rest[end] != '\f' && rest[end] != '\v') {
            ++end;
        }
        const std::string_view word = trim_unicode_space(rest.substr(0, end));
        if (!word.empty()) words.emplace_back(word);
        // The separator stays at the front and is trimmed in the next round. After trimming, rest
        // starts with a character that is not a separator, so end is at least 1 and the loop must
        // finish.
        rest = rest.substr(end);
    }
    std::string joined;
    for (const auto& w : words) {
        if (!joined.empty()) joined += ' ';
        joined += w;
    }
    if (std::ranges::find(words, "openid") != words.end()) return joined;
    return joined.empty() ? std::string("openid") : "openid " + joined;
}

std::string authorization_url(const OidcClient& client, std::string_view scope, std::string_view state,
                              std::string_view nonce) {
    std::string url = client.metadata.authorization_endpoint;
    // A query has to stand before the fragment, so the fragment is cut off here and put back at
    // the very end.
    const std::size_t hash = url.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    // The endpoint may bring its own query: without a '?' one is added, after "?x=1" an '&'
    // follows, and an address that already ends in '?' or '&' needs nothing.
    url += url.find('?') == std::string::npos ? "?" : (url.ends_with('?') || url.ends_with('&') ? "" : "&");
    url += "response_type=code";
    url += "&client_id=" + form_encode(client.client_id);
    url += "&redirect_uri=" + form_encode(client.redirect_uri);
    url += "&code_challenge=" + form_encode(client.pkce.challenge);
    url += "&code_challenge_method=S256";
    url += "&scope=" + form_encode(scope);
    url += "&state=" + form_encode(state);
    url += "&nonce=" + form_encode(nonce);
    return url + fragment;
}

// Checks the token from the outside in: its shape, its header, its signature and only then its
// claims, so that no claim is read before the signature has been verified. The first failed test
// decides the error. The time is passed in, not read from the clock here.
std::expected<IdTokenClaims, std::string> validate_id_token(std::string_view token, const std::vector<Jwk>& keys,
                                                            std::string_view client_secret, std::string_view issuer,
                                                            std::string_view client_id, std::string_view expected_nonce,
                                                            std::chrono::system_clock::time_point now) {
    const std::size_t first = token.find('.');
    // A missing first dot is carried over as npos; searching from npos + 1 would wrap round to
    // position 0.
    const std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return std::unexpected(std::string("the ID token is not a signed JWT"));
    }
    const auto header_text = base64url_decode(token.substr(0, first));
    const auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
    // The last condition refuses an empty signature part, as in "aaa.bbb.", where second + 1
    // equals the token's length.
    if (!header_text || !payload_text || second + 1 >= token.size()) {
        return std::unexpected(std::string("the ID token is not a signed JWT"));
    }
    const auto header_read = vorandel::json::parse_outside_json(*header_text);
    if (!header_read || !header_read->is_object()) return std::unexpected(std::string("unreadable token header"));
    const nlohmann::json& header = *header_read;
    // "crit" names extensions that a recipient must understand or else reject the token. None are
    // implemented here, so its mere presence is enough to refuse.
    if (header.contains("crit")) return std::unexpected(std::string("token header with critical extensions"));
    const auto alg = json_string(header, "alg");
    if (!alg) return std::unexpected(std::string("token header without algorithm"));

    if (auto verified = verify_signature(token, *alg, json_string(header, "kid"), keys, client_secret);
        !verified) {
        return std::unexpected(verified.error());
    }

    const auto claims_read = vorandel::json::parse_outside_json(*payload_text);
    if (!claims_read || !claims_read->is_object()) return std::unexpected(std::string("unreadable token claims"));
    const nlohmann::json& claims = *claims_read;

    if (json_string(claims, "iss").value_or("") != issuer) return std::unexpected(std::string("issuer mismatch"));

    const auto aud = claims.find("aud");
    bool audience_ok = false;
    if (aud != claims.end() && aud->is_string()) audience_ok = aud->get<std::string>() == client_id;
    if (aud != claims.end() && aud->is_array()) {
        // The audience may be one string or a list. In a list it is enough that one entry is this
        // client; other entries, whatever their type, do no harm.
        audience_ok = std::ranges::any_of(*aud, [&](const auto& a) { return a.is_string() && a == client_id; });
    }
    if (!audience_ok) return std::unexpected(std::string("audience mismatch"));
    // The claim is optional, but if it is there it must be a string naming this client, even when
    // the audience test has passed.
    if (const auto azp = claims.find("azp"); azp != claims.end() && !(azp->is_string() && *azp == client_id)) {
        return std::unexpected(std::string("authorized party mismatch"));
    }

    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto exp = numeric_claim(claims, "exp");
    if (!exp) return std::unexpected(std::string("token without expiry"));
    // With exp = 1000 the token is accepted up to second 1059 and refused from 1060 on.
    if (*exp + kClockLeeway.count() <= now_seconds) return std::unexpected(std::string("token expired"));
    // The claim may be missing. With nbf = 1000 the token is accepted from second 940 on.
    if (const auto nbf = numeric_claim(claims, "nbf"); nbf && *nbf - kClockLeeway.count() > now_seconds) {
        return std::unexpected(std::string("token not yet valid"));
    }
    // Ties the token to the sign-in that sent this nonce, so a token issued for another sign-in
    // fails. A missing nonce is a mismatch too.
    if (const auto nonce = json_string(claims, "nonce"); !nonce || *nonce != expected_nonce) {
        return std::unexpected(std::string("nonce mismatch"));
    }

    IdTokenClaims out;
    const auto sub = json_string(claims, "sub");
    // The subject is the only identity claim required; the others stay empty when absent or not
    // text.
    if (!sub || sub->empty()) return std::unexpected(std::string("token without subject"));
    out.subject = *sub;
    out.email = json_string(claims, "email");
    out.name = json_string(claims, "name");
    out.preferred_username = json_string(claims, "preferred_username");
    return out;
}

// Trades the authorization code for the ID token and returns it unverified: no claim in it may be
// relied on until validate_id_token has accepted it.
std::expected<std::string, std::string> exchange_code(const OidcClient& client, std::string_view code) {
    const std::string body = "grant_type=authorization_code&code=" + form_encode(code) +
                             "&code_verifier=" + form_encode(client.pkce.verifier) +
                             "&redirect_uri=" + form_encode(client.redirect_uri);
    // RFC 6749 2.3.1: both parts form-encoded before the Basic encoding.
    const std::string credentials =
        standard_base64(form_encode(client.client_id) + ":" + form_encode(client.client_secret));
    auto answer = http_request("POST", client.metadata.token_endpoint,
                               {"Accept: application/json", "Content-Type: application/x-www-form-urlencoded",
                                "Authorization: Basic " + credentials},
                               body);
    if (!answer) return std::unexpected("Token exchange failed: " + answer.error());
    // The body is parsed before the status is judged, because a refusal usually carries its reason
    // as JSON.
    const auto parsed_read = vorandel::json::parse_outside_json(answer->body);
    if (!parsed_read || !parsed_read->is_object()) {
        return std::unexpected("Token exchange failed: HTTP status " + std::to_string(answer->status) +
                               " without a JSON token response");
    }
    const nlohmann::json& parsed = *parsed_read;
    // Either sign is enough: an "error" member fails the exchange even with status 200, and any
    // other status fails it without one.
    if (const auto error = json_string(parsed, "error"); error || answer->status != 200) {
        std::string text = "Token exchange failed: provider error '" + error.value_or("HTTP " + std::to_string(answer->status)) + "'";
        if (const auto description = json_string(parsed, "error_description")) text += ": " + *description;
        return std::unexpected(std::move(text));
    }
    const auto id_token = json_string(parsed, "id_token");
    if (!id_token || id_token->empty()) return std::unexpected(std::string("No ID token in response"));
    return *id_token;
}

bool remember_pending_login(const std::string& state, PendingLogin login) {
    auto& store = pending_store();
    std::lock_guard lock(store.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Expired entries are cleared only when the store is full, as this walks through all of them.
    // Until then they may linger, and take_pending_login checks the expiry for itself.
    if (store.entries.size() >= kMaxPendingLogins) store.prune(now);
    if (store.entries.size() >= kMaxPendingLogins) {
        // Bounded memory: the sign-in that would expire first makes room.
        const auto oldest = std::ranges::min_element(
            store.entries, [](const auto& a, const auto& b) { return a.second.expires < b.second.expires; });
        store.entries.erase(oldest);
    }
    // A state that is already present gets the new sign-in in place of the old one.
    store.entries.insert_or_assign(state, std::move(login));
    return true;
}

std::string new_browser_key() { return random_token(32); }

std::expected<PendingLogin, PendingLoginRefusal> take_pending_login(const std::string& state,
                                                                    const std::vector<std::string>& browser_keys) {
    // A browser may present several keys, and one match is enough. They are hashed before the lock
    // is taken, so other sign-ins do not wait for it; the store holds only the digest.
    std::vector<std::string> digests;
    digests.reserve(browser_keys.size());
    for (const auto& key : browser_keys) digests.push_back(sha256_hex(key));

    auto& store = pending_store();
    std::lock_guard lock(store.mutex);
    const auto it = store.entries.find(state);
    if (it == store.entries.end()) return std::unexpected(PendingLoginRefusal::unknown);
    // An expired entry is answered like one that never existed, and is removed on the way.
    if (it->second.expires <= std::chrono::steady_clock::now()) {
        store.entries.erase(it);
        return std::unexpected(PendingLoginRefusal::unknown);
    }
    const std::string& expected = it->second.browser_key_digest;
    // An entry without a stored digest matches no browser at all. As in verify_hmac, the lengths
    // are compared before CRYPTO_memcmp reads the bytes.
    const bool own_browser = !expected.empty() && std::ranges::any_of(digests, [&](const std::string& digest) {
        return digest.size() == expected.size() && CRYPTO_memcmp(digest.data(), expected.data(), digest.size()) == 0;
    });
    // The entry stays in the store, so an attempt from another browser does not end the sign-in
    // for the one that started it.
    if (!own_browser) return std::unexpected(PendingLoginRefusal::other_browser);
    // Taken out and erased under the same lock, so a state can be redeemed once and a repeated
    // callback finds it unknown. The reference expected points into this entry and must not be
    // read from here on.
    PendingLogin login = std::move(it->second);
    store.entries.erase(it);
    return login;
}

}  // namespace vorandel::api::oidc

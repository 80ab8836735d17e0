/*
 * Makes fresh RSA and EC keys with OpenSSL and signs JSON Web Tokens with them, so that tests can
 * play the identity provider. A SigningKey hands out its public half as a JWK or PEM for the
 * validating side, and its private half signs header and claims joined by a dot. The free HMAC
 * functions do the same with a text secret. Both ways can also produce tokens that a validator
 * must refuse, through a foreign algorithm name or secret.
 */
#pragma once
// Test helper: signing keys made on the spot and JSON Web Tokens signed with them, the
// way an identity provider signs its ID tokens (RS256, ES256, or HMAC with the client
// secret).

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace oidc_testing {

// Unpadded base64url. Between bytes at most four bits wait in the buffer; older bits shifted out
// at the top have already been written.
inline std::string b64url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (const unsigned char c : bytes) {
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(kAlphabet[(buffer >> bits) & 0x3f]);
        }
    }
    // Left-over bits are filled with zeros on the right. For "f", 01100110 gives 011001, which is
    // 'Z', and the remaining 10 becomes 100000, which is 'g': "Zg".
    if (bits > 0) out.push_back(kAlphabet[(buffer << (6 - bits)) & 0x3f]);
    return out;
}

// Copies share one OpenSSL key, which is freed when the last copy goes.
struct SigningKey {
    std::shared_ptr<EVP_PKEY> key;
    std::string alg;  // "RS256" or "ES256"
    std::string kid;

    static SigningKey rsa(std::string kid) {
        EVP_PKEY* k = EVP_RSA_gen(2048);
        if (k == nullptr) throw std::runtime_error("RSA key generation failed");
        return {std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free), "RS256", std::move(kid)};
    }
    static SigningKey ec(std::string kid) {
        EVP_PKEY* k = EVP_EC_gen("P-256");
        if (k == nullptr) throw std::runtime_error("EC key generation failed");
        return {std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free), "ES256", std::move(kid)};
    }

    // Gives a key number as big-endian bytes, in its shortest form unless pad_to sets a width.
    // OpenSSL allocates the number because bn starts as null, so it must be freed here.
    [[nodiscard]] std::string bn_param(const char* name, int pad_to = 0) const {
        BIGNUM* bn = nullptr;
        if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) throw std::runtime_error("key parameter missing");
        const int size = pad_to > 0 ? pad_to : BN_num_bytes(bn);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(bytes.data()), size);
        BN_free(bn);
        return bytes;
    }

    // The public half as a JWK.
    [[nodiscard]] nlohmann::json jwk() const {
        nlohmann::json j = {{"kid", kid}, {"use", "sig"}, {"alg", alg}};
        if (alg == "RS256") {
            j["kty"] = "RSA";
            j["n"] = b64url(bn_param(OSSL_PKEY_PARAM_RSA_N));
            j["e"] = b64url(bn_param(OSSL_PKEY_PARAM_RSA_E));
        } else {
            j["kty"] = "EC";
            j["crv"] = "P-256";
            // P-256 coordinates are always 32 bytes in a JWK. In the shortest form, a coordinate
            // that starts with a zero byte would come out too short now and then. The RSA numbers
            // above do use the shortest form, as the JWK format asks.
            j["x"] = b64url(bn_param(OSSL_PKEY_PARAM_EC_PUB_X, 32));
            j["y"] = b64url(bn_param(OSSL_PKEY_PARAM_EC_PUB_Y, 32));
        }
        return j;
    }

    [[nodiscard]] std::string public_pem() const {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_PUBKEY(bio.get(), key.get());
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the text is copied before the BIO is
        // freed on return.
        const long size = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<std::size_t>(size));
    }

    // A compact JWS of the claims; `header_alg` overrides the algorithm named in the header.
    [[nodiscard]] std::string sign(const nlohmann::json& claims, std::string header_alg = {}) const {
        // The override changes just the name in the header; the key and SHA-256 stay the same.
        // That is how a test gets an RSA signature labelled ES256.
        const nlohmann::json header = {{"alg", header_alg.empty() ? alg : header_alg}, {"typ", "JWT"}, {"kid", kid}};
        const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        std::size_t size = 0;
        // The first EVP_DigestSign call has no output buffer and only reports the largest size the
        // signature can have.
        if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()),
                           input.size()) != 1) {
            throw std::runtime_error("signing failed");
        }
        std::string signature(size, '\0');
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                           reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
            throw std::runtime_error("signing failed");
        }
        // An ECDSA signature in DER varies in length and may be shorter than the size reported
        // first, so the unused tail is cut off.
        signature.resize(size);
        if (alg == "ES256") {
            // JOSE wants R || S, each 32 bytes, not the DER sequence OpenSSL writes.
            const auto* p = reinterpret_cast<const unsigned char*>(signature.data());
            // The parser moves the pointer it is given, which is why a separate one is passed.
            ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(signature.size()));
            std::string raw(64, '\0');
            // Padding to 32 bytes keeps leading zeros, so S always starts at byte 32.
            BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(raw.data()), 32);
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
            ECDSA_SIG_free(sig);
            signature = raw;
        }
        return input + "." + b64url(signature);
    }
};

// An HMAC-signed token (HS256, HS384 or HS512) whose secret is the given text: a
// provider signs so with the client secret; the classic forgery uses the provider's
// public key PEM as the secret.
inline std::string sign_hmac(const nlohmann::json& claims, const std::string& secret, const std::string& kid,
                             const std::string& alg = "HS256") {
    // A name other than HS384 or HS512 is signed with SHA-256, while the header still carries the
    // name as given.
    const EVP_MD* md = alg == "HS512" ? EVP_sha512() : alg == "HS384" ? EVP_sha384() : EVP_sha256();
    const nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}, {"kid", kid}};
    const std::string input = b64url(header.dump()) + "." + b64url(claims.dump());
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(md, secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &size);
    // The length is passed along because the MAC is binary and may contain zero bytes; it is 32,
    // 48 or 64 bytes, depending on the digest.
    return input + "." + b64url(std::string(reinterpret_cast<const char*>(mac), size));
}
inline std::string sign_hs256(const nlohmann::json& claims, const std::string& secret, const std::string& kid) {
    return sign_hmac(claims, secret, kid, "HS256");
}

}  // namespace oidc_testing

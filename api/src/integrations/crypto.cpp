// AES-256-GCM encryption of integration credentials under the installation's master key.

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "vorandel/api/integrations/store.hpp"

namespace vorandel::api::integrations {
namespace {

// Seals credentials into one blob of nonce, ciphertext and tag, and opens such a blob again, so
// that decryption needs only the key besides it. The encrypting and the decrypting function share
// this layout and have to change together. The two secret-text functions wrap the blob in base64
// behind a "v1:" mark for use as text.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Takes the oldest error from OpenSSL's queue; zero means the queue is empty.
std::string openssl_error_text() {
    const unsigned long code = ERR_get_error();
    if (code == 0) return "cipher failure";
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encrypt_credentials(const MasterKey& key,
                                                                          std::string_view plaintext) {
    // GCM ciphertext is as long as its plaintext, so 5 bytes of text need 12 + 5 + 16 = 33.
    std::vector<std::uint8_t> out(kNonceSize + plaintext.size() + kTagSize);
    // Drawn anew for each call, because a nonce must not repeat under one GCM key.
    if (RAND_bytes(out.data(), static_cast<int>(kNonceSize)) != 1) {
        return std::unexpected("encrypt: random source failed");
    }
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected("encrypt: " + openssl_error_text());
    int len = 0;
    // The order counts: the cipher, then the nonce length, and only then the key and the nonce
    // itself.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1) {
        return std::unexpected("encrypt: " + openssl_error_text());
    }
    std::uint8_t* body = out.data() + kNonceSize;
    // For empty text `len` stays 0 and the blob is just nonce and tag, 28 bytes.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
        return std::unexpected("encrypt: " + openssl_error_text());
    }
    int tail = 0;
    // The tag exists only once the final call has run, so it is fetched second.
    if (EVP_EncryptFinal_ex(ctx.get(), body + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            out.data() + kNonceSize + plaintext.size()) != 1) {
        return std::unexpected("encrypt: " + openssl_error_text());
    }
    return out;
}

std::expected<std::string, std::string> decrypt_credentials(const MasterKey& key,
                                                            const std::vector<std::uint8_t>& stored) {
    // Also keeps the unsigned subtraction for `n` from wrapping around.
    if (stored.size() < kNonceSize + kTagSize) return std::unexpected(std::string("ciphertext too short"));
    const std::string failed = "decrypt failed (wrong master-key or corrupt blob)";
    const std::size_t n = stored.size() - kNonceSize - kTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(failed);
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), stored.data()) != 1) {
        return std::unexpected(failed);
    }
    std::string plain(n, '\0');
    int len = 0;
    if (n > 0 && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                                   stored.data() + kNonceSize, static_cast<int>(n)) != 1) {
        return std::unexpected(failed);
    }
    // A copy, since the control call takes a pointer to non-const data and `stored` is const.
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy(stored.end() - static_cast<long>(kTagSize), stored.end(), tag.begin());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
        return std::unexpected(failed);
    }
    int tail = 0;
    // This call compares the tag. Until it succeeds `plain` is unverified, so it is returned only
    // afterwards.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &tail) != 1) {
        // A leftover entry in the queue could otherwise turn up as the reason of a later,
        // unrelated failure.
        ERR_clear_error();
        return std::unexpected(failed);
    }
    return plain;
}

std::expected<std::string, std::string> encrypt_secret_text(const MasterKey& key, std::string_view plaintext) {
    auto blob = encrypt_credentials(key, plaintext);
    if (!blob) return std::unexpected(blob.error());
    return "v1:" + base64_encode(blob->data(), blob->size());
}

std::expected<std::string, std::string> decrypt_secret_text(const MasterKey& key, std::string_view stored) {
    // The mark is checked before decoding, and its three characters are cut off.
    if (!stored.starts_with("v1:")) return std::unexpected(std::string("unknown secret format"));
    auto blob = base64_decode(stored.substr(3));
    if (!blob) return std::unexpected("base64 decode: " + blob.error());
    return decrypt_credentials(key, *blob);
}

}  // namespace vorandel::api::integrations

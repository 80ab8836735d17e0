#include "vorandel/storage/backup_crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorandel::storage {
namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kMinimumFileSize = kBackupHeaderSize + kBackupTagSize;
// AES-GCM encrypts at most 2^36 - 32 bytes under one nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP update calls take an int length.
constexpr std::size_t kChunk = std::size_t{1} << 30;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

BackupCryptoError key_error(std::string text) { return {BackupCryptoError::Kind::KeyDerivation, std::move(text)}; }
BackupCryptoError cipher_error(std::string_view step) {
    std::string text(step);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    ERR_clear_error();
    return {BackupCryptoError::Kind::Cipher, std::move(text)};
}

void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* in) {
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

// Keeps the derived key out of freed memory.
struct KeyGuard {
    BackupKey& key;
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

std::string BackupCryptoError::message() const {
    switch (kind) {
        case Kind::NotABackup: return "Niet een geldige Vorandel-backup";
        case Kind::WrongPassword: return "Onjuist backup-wachtwoord";
        case Kind::KeyDerivation: return "Key derivation mislukt: " + detail;
        case Kind::Cipher: return "Decrypt/encrypt mislukt: " + detail;
        case Kind::TooShort: return "Backup-bestand is te kort om geldig te zijn";
    }
    return "Decrypt/encrypt mislukt: " + detail;
}

bool looks_like_encrypted_backup(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= kBackupMagic.size() &&
           std::memcmp(bytes.data(), kBackupMagic.data(), kBackupMagic.size()) == 0;
}

std::expected<BackupKey, BackupCryptoError> derive_backup_key(std::string_view password,
                                                             std::span<const std::uint8_t, 16> salt,
                                                             std::uint32_t memory_cost_kib, std::uint32_t time_cost,
                                                             std::uint32_t lanes) {
    // The bounds of RFC 9106, in this order.
    if (memory_cost_kib < 8 || std::uint64_t{memory_cost_kib} < 8 * std::uint64_t{lanes}) {
        return std::unexpected(key_error("memory cost is too small"));
    }
    if (time_cost == 0) return std::unexpected(key_error("time cost is too small"));
    if (lanes == 0) return std::unexpected(key_error("not enough threads"));
    if (lanes >= (std::uint32_t{1} << 24)) return std::unexpected(key_error("too many threads"));
    // Our own ceiling on what a header may demand.
    if (memory_cost_kib > kBackupMaxMemoryCostKib) {
        return std::unexpected(key_error("memory cost is too large (at most " +
                                         std::to_string(kBackupMaxMemoryCostKib) + " KiB)"));
    }
    if (time_cost > kBackupMaxTimeCost) {
        return std::unexpected(key_error("time cost is too large (at most " + std::to_string(kBackupMaxTimeCost) +
                                         " passes)"));
    }
    if (lanes > kBackupMaxLanes) {
        return std::unexpected(key_error("too many threads (at most " + std::to_string(kBackupMaxLanes) + ")"));
    }
    if (password.size() > ARGON2_MAX_PWD_LENGTH) return std::unexpected(key_error("password is too long"));

    BackupKey key{};
    const int rc = argon2id_hash_raw(time_cost, memory_cost_kib, lanes, password.data(), password.size(), salt.data(),
                                     salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) {
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected(key_error(argon2_error_message(rc)));
    }
    return key;
}

std::expected<std::vector<std::uint8_t>, BackupCryptoError> encrypt_backup(std::span<const std::uint8_t> image,
                                                                           std::string_view password) {
    if (image.size() > kMaxPlaintext) {
        return std::unexpected(BackupCryptoError{BackupCryptoError::Kind::Cipher, "image too large for AES-GCM"});
    }

    std::vector<std::uint8_t> out(kBackupHeaderSize + image.size() + kBackupTagSize);
    std::uint8_t* header = out.data();
    std::memcpy(header, kBackupMagic.data(), kBackupMagic.size());
    put_be32(header + 8, kBackupMemoryCostKib);
    put_be32(header + 12, kBackupTimeCost);
    put_be32(header + 16, kBackupLanes);
    std::uint8_t* salt = header + 20;
    std::uint8_t* nonce = header + 36;
    if (RAND_bytes(salt, kSaltSize) != 1 || RAND_bytes(nonce, kNonceSize) != 1) {
        return std::unexpected(cipher_error("random source failed"));
    }

    auto key = derive_backup_key(password, std::span<const std::uint8_t, 16>(salt, kSaltSize), kBackupMemoryCostKib,
                                 kBackupTimeCost, kBackupLanes);
    if (!key) return std::unexpected(std::move(key.error()));
    KeyGuard guard{*key};

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(cipher_error("cipher context"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), nonce) != 1) {
        return std::unexpected(cipher_error("cipher set-up"));
    }
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, header, static_cast<int>(kBackupHeaderSize)) != 1) {
        return std::unexpected(cipher_error("associated data"));
    }
    std::uint8_t* dst = out.data() + kBackupHeaderSize;
    for (std::size_t off = 0; off < image.size(); off += kChunk) {
        const std::size_t n = std::min(kChunk, image.size() - off);
        if (EVP_EncryptUpdate(ctx.get(), dst, &len, image.data() + off, static_cast<int>(n)) != 1) {
            return std::unexpected(cipher_error("encryption"));
        }
        dst += len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), dst, &len) != 1) return std::unexpected(cipher_error("encryption"));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize),
                            out.data() + kBackupHeaderSize + image.size()) != 1) {
        return std::unexpected(cipher_error("tag"));
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, BackupCryptoError> decrypt_backup(std::span<const std::uint8_t> file,
                                                                           std::string_view password) {
    if (file.size() < kMinimumFileSize) return std::unexpected(BackupCryptoError{BackupCryptoError::Kind::TooShort, {}});
    if (!looks_like_encrypted_backup(file)) {
        return std::unexpected(BackupCryptoError{BackupCryptoError::Kind::NotABackup, {}});
    }
    const std::uint8_t* header = file.data();
    auto key = derive_backup_key(password, std::span<const std::uint8_t, 16>(header + 20, kSaltSize),
                                 get_be32(header + 8), get_be32(header + 12), get_be32(header + 16));
    if (!key) return std::unexpected(std::move(key.error()));
    KeyGuard guard{*key};

    const std::size_t n = file.size() - kMinimumFileSize;
    const std::uint8_t* ciphertext = header + kBackupHeaderSize;
    std::array<std::uint8_t, kBackupTagSize> tag{};
    std::memcpy(tag.data(), ciphertext + n, kBackupTagSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(cipher_error("cipher context"));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key->data(), header + 36) != 1) {
        return std::unexpected(cipher_error("cipher set-up"));
    }
    std::vector<std::uint8_t> plain(n);
    auto fail_auth = [&]() {
        OPENSSL_cleanse(plain.data(), plain.size());
        ERR_clear_error();
        return std::unexpected(BackupCryptoError{BackupCryptoError::Kind::WrongPassword, {}});
    };
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, header, static_cast<int>(kBackupHeaderSize)) != 1) {
        return fail_auth();
    }
    std::uint8_t* dst = plain.data();
    for (std::size_t off = 0; off < n; off += kChunk) {
        const std::size_t part = std::min(kChunk, n - off);
        if (EVP_DecryptUpdate(ctx.get(), dst, &len, ciphertext + off, static_cast<int>(part)) != 1) {
            return fail_auth();
        }
        dst += len;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst, &len) != 1) {
        // A wrong password and altered bytes cannot be told apart.
        return fail_auth();
    }
    return plain;
}

}  // namespace vorandel::storage

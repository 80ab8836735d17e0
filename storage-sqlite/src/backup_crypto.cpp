#include "vorandel/storage/backup_crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace vorandel::storage {
namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kMinimumFileSize = kBackupHeaderSize + kBackupTagSize;
constexpr std::size_t kMinimumFileSizeV1 = kBackupHeaderSizeV1 + kBackupTagSize;
// Offsets of the fields the second layout adds.
constexpr std::size_t kLengthAt = 48;
constexpr std::size_t kCheckAt = 56;
constexpr std::size_t kCheckSize = 16;
constexpr std::size_t kDigestAt = 72;
constexpr std::size_t kDigestSize = 8;
constexpr std::string_view kCipherKeyLabel = "vorandel backup cipher key";
constexpr std::string_view kCheckLabel = "vorandel backup password check";
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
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

void put_be64(std::uint8_t* out, std::uint64_t v) {
    put_be32(out, static_cast<std::uint32_t>(v >> 32));
    put_be32(out + 4, static_cast<std::uint32_t>(v));
}

std::uint64_t get_be64(const std::uint8_t* in) {
    return (std::uint64_t{get_be32(in)} << 32) | std::uint64_t{get_be32(in + 4)};
}

BackupCryptoError failure(BackupCryptoError::Kind kind) { return {kind, {}}; }

// Keeps the derived key out of freed memory.
struct KeyGuard {
    BackupKey& key;
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// HMAC-SHA-256 of the derived key over a label: the cipher key and the password check
// are kept apart this way.
std::expected<BackupKey, BackupCryptoError> key_for(const BackupKey& derived, std::string_view label) {
    BackupKey out{};
    unsigned int len = 0;
    if (HMAC(EVP_sha256(), derived.data(), static_cast<int>(derived.size()),
             reinterpret_cast<const unsigned char*>(label.data()), label.size(), out.data(), &len) == nullptr ||
        len != out.size()) {
        OPENSSL_cleanse(out.data(), out.size());
        return std::unexpected(cipher_error("key expansion"));
    }
    return out;
}

// The first bytes of SHA-256 over the header fields before the digest.
std::expected<std::array<std::uint8_t, kDigestSize>, BackupCryptoError> header_digest(const std::uint8_t* header) {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> full{};
    unsigned int len = 0;
    if (EVP_Digest(header, kDigestAt, full.data(), &len, EVP_sha256(), nullptr) != 1 || len < kDigestSize) {
        return std::unexpected(cipher_error("header digest"));
    }
    std::array<std::uint8_t, kDigestSize> out{};
    std::memcpy(out.data(), full.data(), kDigestSize);
    return out;
}

enum class Opened : std::uint8_t { Ok, AuthenticationFailed };

// AES-256-GCM over `plain` into `out` (same length) with the tag after it.
std::expected<void, BackupCryptoError> seal(const BackupKey& key, const std::uint8_t* nonce,
                                            std::span<const std::uint8_t> header, std::span<const std::uint8_t> plain,
                                            std::uint8_t* out) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(cipher_error("cipher context"));
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
        return std::unexpected(cipher_error("cipher set-up"));
    }
    int len = 0;
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())) != 1) {
        return std::unexpected(cipher_error("associated data"));
    }
    std::uint8_t* dst = out;
    for (std::size_t off = 0; off < plain.size(); off += kChunk) {
        const std::size_t n = std::min(kChunk, plain.size() - off);
        if (EVP_EncryptUpdate(ctx.get(), dst, &len, plain.data() + off, static_cast<int>(n)) != 1) {
            return std::unexpected(cipher_error("encryption"));
        }
        dst += len;
    }
    if (EVP_EncryptFinal_ex(ctx.get(), dst, &len) != 1) return std::unexpected(cipher_error("encryption"));
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize), out + plain.size()) !=
        1) {
        return std::unexpected(cipher_error("tag"));
    }
    return {};
}

// Decrypts `sealed` (ciphertext and its trailing tag) into `plain`. On a failed tag the
// unauthenticated plain text stays in `plain` for the caller to inspect and wipe.
std::expected<Opened, BackupCryptoError> open_sealed(const BackupKey& key, const std::uint8_t* nonce,
                                                     std::span<const std::uint8_t> header,
                                                     std::span<const std::uint8_t> sealed,
                                                     std::vector<std::uint8_t>& plain) {
    const std::size_t n = sealed.size() - kBackupTagSize;
    std::array<std::uint8_t, kBackupTagSize> tag{};
    std::memcpy(tag.data(), sealed.data() + n, kBackupTagSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(cipher_error("cipher context"));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
        return std::unexpected(cipher_error("cipher set-up"));
    }
    plain.assign(n, 0);
    int len = 0;
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())) != 1) {
        ERR_clear_error();
        return Opened::AuthenticationFailed;
    }
    std::uint8_t* dst = plain.data();
    for (std::size_t off = 0; off < n; off += kChunk) {
        const std::size_t part = std::min(kChunk, n - off);
        if (EVP_DecryptUpdate(ctx.get(), dst, &len, sealed.data() + off, static_cast<int>(part)) != 1) {
            ERR_clear_error();
            return Opened::AuthenticationFailed;
        }
        dst += len;
    }
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), dst, &len) != 1) {
        ERR_clear_error();
        return Opened::AuthenticationFailed;
    }
    return Opened::Ok;
}

std::span<const std::uint8_t, 16> salt_of(const std::uint8_t* header) {
    return std::span<const std::uint8_t, 16>(header + 20, kSaltSize);
}

std::expected<BackupKey, BackupCryptoError> key_of_header(const std::uint8_t* header, std::string_view password) {
    return derive_backup_key(password, salt_of(header), get_be32(header + 8), get_be32(header + 12),
                             get_be32(header + 16));
}

// A file of the first layout: no length, no check. When the tag fails and the first
// block of the image still reads as a SQLite header, the key was right and the file is
// damaged; otherwise a wrong password and damage cannot be told apart.
std::expected<std::vector<std::uint8_t>, BackupCryptoError> decrypt_first_layout(std::span<const std::uint8_t> file,
                                                                                std::string_view password) {
    const std::uint8_t* header = file.data();
    auto key = key_of_header(header, password);
    if (!key) return std::unexpected(std::move(key.error()));
    KeyGuard guard{*key};
    std::vector<std::uint8_t> plain;
    auto opened =
        open_sealed(*key, header + 36, file.first(kBackupHeaderSizeV1), file.subspan(kBackupHeaderSizeV1), plain);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened == Opened::Ok) return plain;
    const bool right_key = plain.size() >= kSqliteHeader.size() &&
                           std::memcmp(plain.data(), kSqliteHeader.data(), kSqliteHeader.size()) == 0;
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(
        failure(right_key ? BackupCryptoError::Kind::Damaged : BackupCryptoError::Kind::WrongPasswordOrDamaged));
}

}  // namespace

std::string BackupCryptoError::message() const {
    switch (kind) {
        case Kind::NotABackup: return "Niet een geldige Vorandel-backup";
        case Kind::WrongPassword: return "Onjuist backup-wachtwoord";
        case Kind::KeyDerivation: return "Key derivation mislukt: " + detail;
        case Kind::Cipher: return "Decrypt/encrypt mislukt: " + detail;
        case Kind::TooShort: return "Backup-bestand is te kort om geldig te zijn";
        case Kind::Damaged: return "Backupbestand is beschadigd of onvolledig";
        case Kind::WrongPasswordOrDamaged: return "Onjuist backup-wachtwoord of bestand beschadigd";
    }
    return "Decrypt/encrypt mislukt: " + detail;
}

bool looks_like_encrypted_backup(std::span<const std::uint8_t> bytes) {
    const auto starts_with = [&](std::string_view magic) {
        return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
    };
    return starts_with(kBackupMagic) || starts_with(kBackupMagicV1);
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
    put_be64(header + kLengthAt, image.size());

    auto derived = derive_backup_key(password, salt_of(header), kBackupMemoryCostKib, kBackupTimeCost, kBackupLanes);
    if (!derived) return std::unexpected(std::move(derived.error()));
    KeyGuard derived_guard{*derived};
    auto check = key_for(*derived, kCheckLabel);
    if (!check) return std::unexpected(std::move(check.error()));
    std::memcpy(header + kCheckAt, check->data(), kCheckSize);
    OPENSSL_cleanse(check->data(), check->size());
    auto digest = header_digest(header);
    if (!digest) return std::unexpected(std::move(digest.error()));
    std::memcpy(header + kDigestAt, digest->data(), kDigestSize);

    auto key = key_for(*derived, kCipherKeyLabel);
    if (!key) return std::unexpected(std::move(key.error()));
    KeyGuard guard{*key};
    if (auto sealed = seal(*key, nonce, std::span<const std::uint8_t>(header, kBackupHeaderSize), image,
                           out.data() + kBackupHeaderSize);
        !sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, BackupCryptoError> decrypt_backup(std::span<const std::uint8_t> file,
                                                                           std::string_view password) {
    using Kind = BackupCryptoError::Kind;
    if (file.size() < kMinimumFileSizeV1) return std::unexpected(failure(Kind::TooShort));
    if (std::memcmp(file.data(), kBackupMagicV1.data(), kBackupMagicV1.size()) == 0) {
        return decrypt_first_layout(file, password);
    }
    if (!looks_like_encrypted_backup(file)) return std::unexpected(failure(Kind::NotABackup));
    if (file.size() < kMinimumFileSize) return std::unexpected(failure(Kind::TooShort));

    // The header is checked whole before any key work: a changed cost, salt, nonce, length
    // or check is damage, never a wrong password.
    const std::uint8_t* header = file.data();
    auto digest = header_digest(header);
    if (!digest) return std::unexpected(std::move(digest.error()));
    if (CRYPTO_memcmp(digest->data(), header + kDigestAt, kDigestSize) != 0) {
        return std::unexpected(failure(Kind::Damaged));
    }
    if (get_be64(header + kLengthAt) != file.size() - kMinimumFileSize) return std::unexpected(failure(Kind::Damaged));

    auto derived = key_of_header(header, password);
    if (!derived) return std::unexpected(std::move(derived.error()));
    KeyGuard derived_guard{*derived};
    auto check = key_for(*derived, kCheckLabel);
    if (!check) return std::unexpected(std::move(check.error()));
    const bool password_matches = CRYPTO_memcmp(check->data(), header + kCheckAt, kCheckSize) == 0;
    OPENSSL_cleanse(check->data(), check->size());
    if (!password_matches) return std::unexpected(failure(Kind::WrongPassword));

    auto key = key_for(*derived, kCipherKeyLabel);
    if (!key) return std::unexpected(std::move(key.error()));
    KeyGuard guard{*key};
    std::vector<std::uint8_t> plain;
    auto opened =
        open_sealed(*key, header + 36, file.first(kBackupHeaderSize), file.subspan(kBackupHeaderSize), plain);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened == Opened::Ok) return plain;
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(failure(Kind::Damaged));
}

}  // namespace vorandel::storage

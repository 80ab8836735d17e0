#pragma once
// The encrypted backup format: a database image sealed with a password.
//
// Layout (offsets in bytes, n = length of the plain image):
//    0   8  magic "BKHBAK01"
//    8   4  Argon2id memory cost in KiB, big-endian (written: 65536)
//   12   4  Argon2id passes, big-endian (written: 3)
//   16   4  Argon2id lanes, big-endian (written: 1)
//   20  16  salt
//   36  12  AES-GCM nonce
//   48   n  AES-256-GCM ciphertext
// 48+n  16  GCM tag
// The key is Argon2id (version 0x13, 32 bytes) of the password and the salt; the 48 header
// bytes are the associated data, so any change to them fails authentication.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorandel::storage {

inline constexpr std::string_view kBackupMagic = "BKHBAK01";
inline constexpr std::size_t kBackupHeaderSize = 48;
inline constexpr std::size_t kBackupTagSize = 16;
inline constexpr std::uint32_t kBackupMemoryCostKib = 65'536;
inline constexpr std::uint32_t kBackupTimeCost = 3;
inline constexpr std::uint32_t kBackupLanes = 1;

// Upper bounds a file's header may ask for. Files written here always carry the costs
// above; a header beyond these is refused so that a crafted file cannot make the key
// derivation exhaust memory or run for hours.
inline constexpr std::uint32_t kBackupMaxMemoryCostKib = 1'048'576;  // 1 GiB
inline constexpr std::uint32_t kBackupMaxTimeCost = 16;
inline constexpr std::uint32_t kBackupMaxLanes = 64;

struct BackupCryptoError {
    enum class Kind : std::uint8_t { NotABackup, WrongPassword, KeyDerivation, Cipher, TooShort };
    Kind kind;
    std::string detail;  // for KeyDerivation and Cipher

    // The Dutch text shown to users.
    [[nodiscard]] std::string message() const;
};

using BackupKey = std::array<std::uint8_t, 32>;

// Argon2id with the given costs; the cost bounds are checked first.
std::expected<BackupKey, BackupCryptoError> derive_backup_key(std::string_view password,
                                                             std::span<const std::uint8_t, 16> salt,
                                                             std::uint32_t memory_cost_kib, std::uint32_t time_cost,
                                                             std::uint32_t lanes);

// The complete file content (header, ciphertext, tag) for `image`, with a fresh salt and nonce.
std::expected<std::vector<std::uint8_t>, BackupCryptoError> encrypt_backup(std::span<const std::uint8_t> image,
                                                                           std::string_view password);

// The plain image of a file written by encrypt_backup.
std::expected<std::vector<std::uint8_t>, BackupCryptoError> decrypt_backup(std::span<const std::uint8_t> file,
                                                                           std::string_view password);

// Whether `bytes` start with the magic of this format.
bool looks_like_encrypted_backup(std::span<const std::uint8_t> bytes);

}  // namespace vorandel::storage

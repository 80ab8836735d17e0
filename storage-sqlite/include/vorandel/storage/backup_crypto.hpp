#pragma once
// The encrypted backup format: a database image sealed with a password.
//
// Files are written in the second layout (offsets in bytes, n = length of the plain image):
//    0   8  magic "BKHBAK02"
//    8   4  Argon2id memory cost in KiB, big-endian (written: 65536)
//   12   4  Argon2id passes, big-endian (written: 3)
//   16   4  Argon2id lanes, big-endian (written: 1)
//   20  16  salt
//   36  12  AES-GCM nonce
//   48   8  n, big-endian
//   56  16  password check: HMAC-SHA-256 of the derived key over a fixed label, first 16 bytes
//   72   8  header digest: SHA-256 of bytes 0..71, first 8 bytes
//   80   n  AES-256-GCM ciphertext
// 80+n  16  GCM tag
// The derived key is Argon2id (version 0x13, 32 bytes) of the password and the salt; the
// cipher key and the password check are HMAC-SHA-256 of it over two labels. The 80 header
// bytes are the associated data. The recorded length and the digest tell a damaged or
// cut-off file from a wrong password; the password check tells a wrong password from a
// damaged body.
//
// Files of the first layout ("BKHBAK01") stay readable: the same header up to offset 48,
// then the ciphertext under the derived key itself and the tag, 64 + n bytes, with the 48
// header bytes as associated data. It records no length and no check, so a failed tag is
// told apart only by the image itself: a database image whose first block still decrypts
// to the SQLite header was opened with the right password and is damaged.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorandel::storage {

inline constexpr std::string_view kBackupMagic = "BKHBAK02";      // written
inline constexpr std::string_view kBackupMagicV1 = "BKHBAK01";    // read
inline constexpr std::size_t kBackupHeaderSize = 80;
inline constexpr std::size_t kBackupHeaderSizeV1 = 48;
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
    enum class Kind : std::uint8_t {
        NotABackup,
        WrongPassword,
        KeyDerivation,
        Cipher,
        TooShort,
        Damaged,                 // the file is cut off or altered; the password is not at fault
        WrongPasswordOrDamaged,  // a file of the first layout that cannot tell which
    };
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

// The plain image of a file written by encrypt_backup (either layout).
std::expected<std::vector<std::uint8_t>, BackupCryptoError> decrypt_backup(std::span<const std::uint8_t> file,
                                                                           std::string_view password);

// Sealing and opening in parts, for files of any size: the bytes are read by position
// from a source and written in order to a sink, a part of kBackupStreamChunk bytes at a
// time, so memory holds one part whatever the file's size.
inline constexpr std::size_t kBackupStreamChunk = std::size_t{1} << 20;

class BackupSource {
public:
    virtual ~BackupSource() = default;
    [[nodiscard]] virtual std::uint64_t size() const = 0;
    // Exactly out.size() bytes from `offset`; the system's text when they cannot be read.
    virtual std::expected<void, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
};

class BackupSink {
public:
    virtual ~BackupSink() = default;
    // Appends the bytes; the system's text when they cannot all be written.
    virtual std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) = 0;
};

// Bytes held in memory.
class MemoryBackupSource final : public BackupSource {
public:
    explicit MemoryBackupSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    [[nodiscard]] std::uint64_t size() const override { return bytes_.size(); }
    std::expected<void, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    std::span<const std::uint8_t> bytes_;
};

// An open file, read with pread; the descriptor stays the caller's.
class FileBackupSource final : public BackupSource {
public:
    FileBackupSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    [[nodiscard]] std::uint64_t size() const override { return size_; }
    std::expected<void, std::string> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;

private:
    int fd_;
    std::uint64_t size_;
};

// An open file written at its current position; the descriptor stays the caller's.
class FileBackupSink final : public BackupSink {
public:
    explicit FileBackupSink(int fd) : fd_(fd) {}
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override;
    [[nodiscard]] std::uint64_t written() const { return written_; }

private:
    int fd_;
    std::uint64_t written_ = 0;
};

// Why sealing or opening in parts failed: the format refused (`format`), or the source
// could not be read or the sink written (`detail`, the system's text).
struct BackupStreamError {
    enum class Side : std::uint8_t { Format, Read, Write };
    Side side;
    BackupCryptoError format{BackupCryptoError::Kind::Cipher, {}};
    std::string detail;
};

// Writes the complete file (header, ciphertext, tag) for the image in `image` to `out`,
// with a fresh salt and nonce; byte for byte what encrypt_backup gives. Answers the
// number of bytes written.
std::expected<std::uint64_t, BackupStreamError> seal_backup(BackupSource& image, BackupSink& out,
                                                            std::string_view password);

// Writes the plain image of the file in `file` (either layout) to `out`; answers its
// length. The image is written before the tag at the end can be checked: on any failure
// what reached `out` is unauthenticated and must be discarded unread.
std::expected<std::uint64_t, BackupStreamError> open_backup(BackupSource& file, BackupSink& out,
                                                            std::string_view password);

// Whether `bytes` start with the magic of either layout.
bool looks_like_encrypted_backup(std::span<const std::uint8_t> bytes);

}  // namespace vorandel::storage

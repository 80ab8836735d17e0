/*
 * Seals a database image into a password-protected backup and opens it again, streaming from a
 * source to a sink in parts so that large images need not fit in memory. Argon2id turns the
 * password and the header's salt into a key; in the current layout, HMAC labels split that into a
 * cipher key and a password check, while in the first layout it is the cipher key itself. Opening
 * tells the layouts apart by their magic. Plain bytes reach the sink before the GCM tag is
 * verified, so a caller must discard the output unless the call succeeds.
 */
#include "vorandel/storage/backup_crypto.hpp"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace vorandel::storage {
namespace {

constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kNonceSize = 12;
// The size of a backup of an empty image: header, no ciphertext, tag. Both minimums are also what
// is subtracted from a file's size to get its ciphertext length, so a file must be known to be at
// least this long first, or the unsigned subtraction wraps.
constexpr std::size_t kMinimumFileSize = kBackupHeaderSize + kBackupTagSize;
constexpr std::size_t kMinimumFileSizeV1 = kBackupHeaderSizeV1 + kBackupTagSize;
// Offsets of the fields the second layout adds.
constexpr std::size_t kLengthAt = 48;
// The check takes bytes 56 to 71 and the digest 72 to 79, so the digest starts right where the
// check ends.
constexpr std::size_t kCheckAt = 56;
constexpr std::size_t kCheckSize = 16;
// This is both the digest's position and the number of header bytes it covers (0 to 71). A field
// placed after it would not be covered, and moving it changes what existing files must hash to.
constexpr std::size_t kDigestAt = 72;
constexpr std::size_t kDigestSize = 8;
// The two labels must differ and must not change: the check is stored readable in the header, so
// equal labels would put half of the cipher key there, and a changed label would make existing
// backups unopenable.
constexpr std::string_view kCipherKeyLabel = "vorandel backup cipher key";
constexpr std::string_view kCheckLabel = "vorandel backup password check";
// The explicit length of 16 keeps the closing NUL, which belongs to SQLite's file header; a view
// built from the literal alone would stop at 15 characters.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// AES-GCM encrypts at most 2^36 - 32 bytes under one nonce.
constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

BackupCryptoError key_error(std::string text) { return {BackupCryptoError::Kind::KeyDerivation, std::move(text)}; }
// Builds a Cipher error from the step's name plus OpenSSL's oldest queued error, if there is one.
// Call it right after the failing OpenSSL call, since the queue is shared by everything that runs
// on the thread.
BackupCryptoError cipher_error(std::string_view step) {
    std::string text(step);
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    // Empties the rest of the queue as well, so that a later failure does not report a leftover of
    // this one.
    ERR_clear_error();
    return {BackupCryptoError::Kind::Cipher, std::move(text)};
}

// Big-endian by shifts, so the file layout does not depend on the host's byte order: 65536
// (0x00010000) is stored as 00 01 00 00.
void put_be32(std::uint8_t* out, std::uint32_t v) {
    out[0] = static_cast<std::uint8_t>(v >> 24);
    out[1] = static_cast<std::uint8_t>(v >> 16);
    out[2] = static_cast<std::uint8_t>(v >> 8);
    out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_be32(const std::uint8_t* in) {
    // Each byte is widened before the shift; a plain uint8_t would be promoted to a signed int,
    // and a top byte of 0x80 or more would land in the sign bit.
    return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
           std::uint32_t{in[3]};
}

// High half first, so the eight bytes together are big-endian too; get_be64 relies on the same
// order.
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
    // Holds a reference, so declare the guard after the key it wipes: locals are destroyed in
    // reverse order, and the wipe then runs while the key still exists, on every return path.
    BackupKey& key;
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// HMAC-SHA-256 of the derived key over a label: the cipher key and the password check
// are kept apart this way.
std::expected<BackupKey, BackupCryptoError> key_for(const BackupKey& derived, std::string_view label) {
    BackupKey out{};
    unsigned int len = 0;
    // HMAC-SHA-256 gives 32 bytes and writes them straight into the key, so BackupKey has to be
    // exactly that long; the length test turns any other outcome into an error.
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
    // SHA-256 gives 32 bytes, of which the first 8 are kept. The digest uses no key, so it can
    // expose accidental changes before the password is tried; proof of authenticity comes from the
    // GCM tag, which covers the same header.
    if (EVP_Digest(header, kDigestAt, full.data(), &len, EVP_sha256(), nullptr) != 1 || len < kDigestSize) {
        return std::unexpected(cipher_error("header digest"));
    }
    std::array<std::uint8_t, kDigestSize> out{};
    std::memcpy(out.data(), full.data(), kDigestSize);
    return out;
}

// A failed authentication is a result here and not an error, because its meaning depends on the
// layout: the caller decides between damage and a possibly wrong password. Read, write and set-up
// failures travel as BackupStreamError instead.
enum class Opened : std::uint8_t { Ok, AuthenticationFailed };

using Side = BackupStreamError::Side;
BackupStreamError format_failure(BackupCryptoError error) { return {Side::Format, std::move(error), {}}; }
BackupStreamError format_failure(BackupCryptoError::Kind kind) { return format_failure(failure(kind)); }
BackupStreamError read_failure(std::string text) { return {Side::Read, {}, std::move(text)}; }
BackupStreamError write_failure(std::string text) { return {Side::Write, {}, std::move(text)}; }

// A buffer for one part; wiped when it goes, since it held plain bytes.
struct PartBuffer {
    // The vector gets its full size here and is not resized by its users, so the wipe in the
    // destructor covers the one block that ever held data.
    explicit PartBuffer(std::size_t n) : bytes(n) {}
    ~PartBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    PartBuffer(const PartBuffer&) = delete;
    PartBuffer& operator=(const PartBuffer&) = delete;
    std::vector<std::uint8_t> bytes;
};

// Marks a failure as belonging to the read side, so the caller can tell an unreadable source from
// a bad backup.
std::expected<void, BackupStreamError> read_exactly(BackupSource& source, std::uint64_t offset,
                                                    std::span<std::uint8_t> out) {
    if (auto read = source.read_at(offset, out); !read) return std::unexpected(read_failure(std::move(read.error())));
    return {};
}

std::expected<void, BackupStreamError> write_all(BackupSink& sink, std::span<const std::uint8_t> bytes) {
    // GCM's final step normally yields no bytes; returning here spares the sink an empty write.
    if (bytes.empty()) return {};
    if (auto written = sink.write(bytes); !written) return std::unexpected(write_failure(std::move(written.error())));
    return {};
}

// AES-256-GCM of the `n` bytes of `source` from offset 0, written to `sink` after the
// header (the associated data) and followed by the tag.
std::expected<void, BackupStreamError> seal_parts(const BackupKey& key, const std::uint8_t* nonce,
                                                  std::span<const std::uint8_t> header, BackupSource& source,
                                                  std::uint64_t n, BackupSink& sink) {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(format_failure(cipher_error("cipher context")));
    // Set up in two steps because the nonce length belongs to the chosen cipher and must be set
    // before the key and nonce are loaded.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
        return std::unexpected(format_failure(cipher_error("cipher set-up")));
    }
    int len = 0;
    // A null output buffer makes these bytes associated data: authenticated by the tag but not
    // encrypted. They must go in before any plaintext, and opening must feed the identical header
    // bytes or the tag will not match.
    if (EVP_EncryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())) != 1) {
        return std::unexpected(format_failure(cipher_error("associated data")));
    }
    // Written only after the cipher is ready, so a set-up failure leaves the sink untouched.
    if (auto written = write_all(sink, header); !written) return written;

    // Small images get a small buffer. With n = 0 the part is 0 too, but the loop below then does
    // not run, so the zero step cannot spin; the result is header and tag alone.
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(kBackupStreamChunk, n));
    PartBuffer plain(part);
    PartBuffer sealed(part + kBackupTagSize);
    for (std::uint64_t off = 0; off < n; off += part) {
        // The last part may be shorter: with parts of 4 bytes and n = 10, the counts are 4, 4 and
        // 2.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(part, n - off));
        const std::span<std::uint8_t> in(plain.bytes.data(), count);
        if (auto read = read_exactly(source, off, in); !read) return read;
        if (EVP_EncryptUpdate(ctx.get(), sealed.bytes.data(), &len, in.data(), static_cast<int>(count)) != 1) {
            return std::unexpected(format_failure(cipher_error("encryption")));
        }
        if (auto written = write_all(sink, {sealed.bytes.data(), static_cast<std::size_t>(len)}); !written) {
            return written;
        }
    }
    std::array<std::uint8_t, kBackupTagSize> tail{};  // GCM gives no bytes at the end; room for safety
    if (EVP_EncryptFinal_ex(ctx.get(), tail.data(), &len) != 1) {
        return std::unexpected(format_failure(cipher_error("encryption")));
    }
    if (auto written = write_all(sink, {tail.data(), static_cast<std::size_t>(len)}); !written) return written;
    std::array<std::uint8_t, kBackupTagSize> tag{};
    // The tag exists only after the final step, which is why it is written behind the ciphertext
    // and not in the header.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kBackupTagSize), tag.data()) != 1) {
        return std::unexpected(format_failure(cipher_error("tag")));
    }
    return write_all(sink, tag);
}

// Decrypts the `n` ciphertext bytes of `source` from `at` (the tag follows them) into
// `sink`. `first` receives the first plain bytes (up to its size), for the caller's look
// at a failed file of the first layout.
std::expected<Opened, BackupStreamError> open_parts(const BackupKey& key, const std::uint8_t* nonce,
                                                    std::span<const std::uint8_t> header, BackupSource& source,
                                                    std::uint64_t at, std::uint64_t n, BackupSink& sink,
                                                    std::span<std::uint8_t> first) {
    std::array<std::uint8_t, kBackupTagSize> tag{};
    // The tag sits behind the ciphertext, so it is fetched first by position; the source must
    // therefore allow reads out of order. The caller has derived n from the file size, which
    // places at + n at the start of the tag.
    if (auto read = read_exactly(source, at + n, tag); !read) return std::unexpected(std::move(read.error()));

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::unexpected(format_failure(cipher_error("cipher context")));
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
        return std::unexpected(format_failure(cipher_error("cipher set-up")));
    }
    int len = 0;
    // The errors of a refused decryption are cleared and not reported, so they cannot surface in
    // the text of a later cipher_error.
    if (EVP_DecryptUpdate(ctx.get(), nullptr, &len, header.data(), static_cast<int>(header.size())) != 1) {
        ERR_clear_error();
        return Opened::AuthenticationFailed;
    }
    const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(kBackupStreamChunk, n));
    PartBuffer sealed(part);
    PartBuffer plain(part + kBackupTagSize);
    std::size_t first_filled = 0;
    for (std::uint64_t off = 0; off < n; off += part) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(part, n - off));
        const std::span<std::uint8_t> in(sealed.bytes.data(), count);
        if (auto read = read_exactly(source, at + off, in); !read) return std::unexpected(std::move(read.error()));
        if (EVP_DecryptUpdate(ctx.get(), plain.bytes.data(), &len, in.data(), static_cast<int>(count)) != 1) {
            ERR_clear_error();
            return Opened::AuthenticationFailed;
        }
        const auto produced = static_cast<std::size_t>(len);
        // Fills `first` across parts if need be: with room for 16 bytes and parts of 10, the first
        // part gives 10 and the second 6, after which keep stays 0. An empty `first` keeps
        // nothing.
        const std::size_t keep = std::min(first.size() - first_filled, produced);
        if (keep > 0) std::memcpy(first.data() + first_filled, plain.bytes.data(), keep);
        first_filled += keep;
        // These bytes are not authenticated yet; that is settled by the final step after the loop.
        // Whatever the sink holds counts only once Opened::Ok comes back.
        if (auto written = write_all(sink, {plain.bytes.data(), produced}); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    std::array<std::uint8_t, kBackupTagSize> tail{};
    // GCM accepts the expected tag as late as this, and the final call compares it with the one
    // computed over header and ciphertext. Without setting it first, the final call cannot confirm
    // anything.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kBackupTagSize), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), tail.data(), &len) != 1) {
        ERR_clear_error();
        return Opened::AuthenticationFailed;
    }
    return Opened::Ok;
}

// A view of bytes 20 to 35 in the caller's header, not a copy, so the header must outlive it.
std::span<const std::uint8_t, 16> salt_of(const std::uint8_t* header) {
    return std::span<const std::uint8_t, 16>(header + 20, kSaltSize);
}

// Takes the costs from the file and not from the current constants, so a backup sealed with other
// costs still opens as long as they stay within derive_backup_key's bounds.
std::expected<BackupKey, BackupCryptoError> key_of_header(const std::uint8_t* header, std::string_view password) {
    return derive_backup_key(password, salt_of(header), get_be32(header + 8), get_be32(header + 12),
                             get_be32(header + 16));
}

// A file of the first layout: no length, no check. When the tag fails and the first
// block of the image still reads as a SQLite header, the key was right and the file is
// damaged; otherwise a wrong password and damage cannot be told apart.
std::expected<std::uint64_t, BackupStreamError> open_first_layout(BackupSource& file, BackupSink& out,
                                                                  std::string_view password) {
    std::array<std::uint8_t, kBackupHeaderSizeV1> header{};
    if (auto read = read_exactly(file, 0, header); !read) return std::unexpected(std::move(read.error()));
    auto key = key_of_header(header.data(), password);
    if (!key) return std::unexpected(format_failure(std::move(key.error())));
    KeyGuard guard{*key};
    // Cannot wrap: open_backup has already refused files shorter than this minimum before it hands
    // over.
    const std::uint64_t n = file.size() - kMinimumFileSizeV1;
    std::array<std::uint8_t, kSqliteHeader.size()> first{};
    // In this layout the derived key is the cipher key itself, without the label step of key_for,
    // and the associated data is the shorter header.
    auto opened = open_parts(*key, header.data() + 36, header, file, kBackupHeaderSizeV1, n, out, first);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened == Opened::Ok) return n;
    // GCM encrypts as a counter stream, so the right key yields correct plain bytes wherever the
    // ciphertext is intact, even when the tag fails. Damage inside the first 16 bytes hides this
    // sign, and the answer is then the undecided one. Images under 16 bytes cannot show the whole
    // header either.
    const bool right_key = n >= kSqliteHeader.size() &&
                           std::memcmp(first.data(), kSqliteHeader.data(), kSqliteHeader.size()) == 0;
    OPENSSL_cleanse(first.data(), first.size());
    return std::unexpected(format_failure(right_key ? BackupCryptoError::Kind::Damaged
                                                    : BackupCryptoError::Kind::WrongPasswordOrDamaged));
}

// Collects a whole file or image in memory, for the callers that hold one anyway.
class VectorSink final : public BackupSink {
public:
    // Keeps a reference to the caller's vector and appends to it, so whatever the vector already
    // holds stays in front.
    explicit VectorSink(std::vector<std::uint8_t>& out) : out_(out) {}
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        out_.insert(out_.end(), bytes.begin(), bytes.end());
        return {};
    }

private:
    std::vector<std::uint8_t>& out_;
};

// The in-memory calls have no error type for streams, so a read or write failure is reported as
// Kind::Cipher with its detail text.
BackupCryptoError as_crypto_error(BackupStreamError error) {
    if (error.side == Side::Format) return std::move(error.format);
    return {BackupCryptoError::Kind::Cipher, std::move(error.detail)};
}

std::string errno_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

// The detail text is shown for key derivation and cipher failures only. The return after the
// switch catches a value outside the enumeration.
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

// Looks at the magic alone, so the first bytes of a file are enough. Input shorter than a magic
// does not match it, and a match says nothing about the rest being intact.
bool looks_like_encrypted_backup(std::span<const std::uint8_t> bytes) {
    const auto starts_with = [&](std::string_view magic) {
        return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
    };
    return starts_with(kBackupMagic) || starts_with(kBackupMagicV1);
}

// Used for sealing with the current costs and for opening with costs read from a file, so all
// limits are tested before Argon2 reserves memory or spends time.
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
    // Argon2 keeps the password length in 32 bits, so a longer one has to be refused here.
    if (password.size() > ARGON2_MAX_PWD_LENGTH) return std::unexpected(key_error("password is too long"));

    BackupKey key{};
    const int rc = argon2id_hash_raw(time_cost, memory_cost_kib, lanes, password.data(), password.size(), salt.data(),
                                     salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) {
        // A failed run may have left partial key material in the buffer.
        OPENSSL_cleanse(key.data(), key.size());
        return std::unexpected(key_error(argon2_error_message(rc)));
    }
    return key;
}

std::expected<void, std::string> MemoryBackupSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    // The offset is tested first so that the subtraction cannot wrap, and offset + size is never
    // formed, since that sum could overflow. With 100 bytes, offset 90 and 20 wanted, 20 > 10
    // gives a short read.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) return std::unexpected(std::string("short read"));
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return {};
}

std::expected<void, std::string> FileBackupSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // pread may return fewer bytes than asked, hence the loop. It takes an explicit position
        // and leaves the descriptor's own offset alone, so reading the tag before the ciphertext
        // works without seeking.
        const ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        // End of file before `out` is full, for example when the file shrank after its size was
        // taken; without this the loop would not end.
        if (n == 0) return std::unexpected(std::string("short read"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> FileBackupSink::write(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Writes at the descriptor's current offset, so successive calls append to one another. A
        // partial write is continued from `done`.
        const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text(errno));
        }
        done += static_cast<std::size_t>(n);
        // Counted per successful write, so after a failure written_ still tells how many bytes
        // went out.
        written_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::expected<std::uint64_t, BackupStreamError> seal_backup(BackupSource& image, BackupSink& out,
                                                            std::string_view password) {
    // The size is taken once and fixes both the length field and the bytes read: a source that
    // grows meanwhile is sealed up to n.
    const std::uint64_t n = image.size();
    if (n > kMaxPlaintext) return std::unexpected(format_failure({BackupCryptoError::Kind::Cipher, "image too large for AES-GCM"}));

    std::array<std::uint8_t, kBackupHeaderSize> header{};
    std::memcpy(header.data(), kBackupMagic.data(), kBackupMagic.size());
    put_be32(header.data() + 8, kBackupMemoryCostKib);
    put_be32(header.data() + 12, kBackupTimeCost);
    put_be32(header.data() + 16, kBackupLanes);
    std::uint8_t* salt = header.data() + 20;
    std::uint8_t* nonce = header.data() + 36;
    // A new salt gives each backup its own key even under the same password, so a nonce is not
    // relied on alone to keep two backups apart under GCM, where reusing a key and nonce pair is
    // ruinous.
    if (RAND_bytes(salt, kSaltSize) != 1 || RAND_bytes(nonce, kNonceSize) != 1) {
        return std::unexpected(format_failure(cipher_error("random source failed")));
    }
    put_be64(header.data() + kLengthAt, n);

    auto derived =
        derive_backup_key(password, salt_of(header.data()), kBackupMemoryCostKib, kBackupTimeCost, kBackupLanes);
    if (!derived) return std::unexpected(format_failure(std::move(derived.error())));
    KeyGuard derived_guard{*derived};
    auto check = key_for(*derived, kCheckLabel);
    if (!check) return std::unexpected(format_failure(std::move(check.error())));
    // The order matters from here on: the check must be in place before the digest, which covers
    // it, and the digest before seal_parts, which writes and authenticates the finished header.
    std::memcpy(header.data() + kCheckAt, check->data(), kCheckSize);
    OPENSSL_cleanse(check->data(), check->size());
    auto digest = header_digest(header.data());
    if (!digest) return std::unexpected(format_failure(std::move(digest.error())));
    std::memcpy(header.data() + kDigestAt, digest->data(), kDigestSize);

    auto key = key_for(*derived, kCipherKeyLabel);
    if (!key) return std::unexpected(format_failure(std::move(key.error())));
    KeyGuard guard{*key};
    if (auto sealed = seal_parts(*key, nonce, header, image, n, out); !sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    // The number of bytes written: ciphertext is as long as the image, plus header and tag.
    return kMinimumFileSize + n;
}

std::expected<std::uint64_t, BackupStreamError> open_backup(BackupSource& file, BackupSink& out,
                                                            std::string_view password) {
    using Kind = BackupCryptoError::Kind;
    const std::uint64_t size = file.size();
    // Tested against the smaller, first layout because the layout is not known yet; it also
    // guarantees that the magic can be read.
    if (size < kMinimumFileSizeV1) return std::unexpected(format_failure(Kind::TooShort));
    std::array<std::uint8_t, kBackupHeaderSize> header{};
    if (auto read = read_exactly(file, 0, std::span(header).first(kBackupMagic.size())); !read) {
        return std::unexpected(std::move(read.error()));
    }
    if (std::memcmp(header.data(), kBackupMagicV1.data(), kBackupMagicV1.size()) == 0) {
        return open_first_layout(file, out, password);
    }
    if (std::memcmp(header.data(), kBackupMagic.data(), kBackupMagic.size()) != 0) {
        return std::unexpected(format_failure(Kind::NotABackup));
    }
    // A file of the second layout needs the longer header as well, so this guards both the full
    // header read and the subtraction below.
    if (size < kMinimumFileSize) return std::unexpected(format_failure(Kind::TooShort));
    if (auto read = read_exactly(file, 0, header); !read) return std::unexpected(std::move(read.error()));

    // The header is checked whole before any key work: a changed cost, salt, nonce, length
    // or check is damage, never a wrong password.
    auto digest = header_digest(header.data());
    if (!digest) return std::unexpected(format_failure(std::move(digest.error())));
    if (CRYPTO_memcmp(digest->data(), header.data() + kDigestAt, kDigestSize) != 0) {
        return std::unexpected(format_failure(Kind::Damaged));
    }
    const std::uint64_t n = size - kMinimumFileSize;
    // Tells a cut or extended file from a wrong password without deriving a key: a file that lost
    // its last 100 bytes has n 100 below the stored length.
    if (get_be64(header.data() + kLengthAt) != n) return std::unexpected(format_failure(Kind::Damaged));

    auto derived = key_of_header(header.data(), password);
    if (!derived) return std::unexpected(format_failure(std::move(derived.error())));
    KeyGuard derived_guard{*derived};
    auto check = key_for(*derived, kCheckLabel);
    if (!check) return std::unexpected(format_failure(std::move(check.error())));
    // The digest has already shown the header unchanged, so a mismatch here points to the
    // password. It is also reported before any byte reaches `out`.
    const bool password_matches = CRYPTO_memcmp(check->data(), header.data() + kCheckAt, kCheckSize) == 0;
    OPENSSL_cleanse(check->data(), check->size());
    if (!password_matches) return std::unexpected(format_failure(Kind::WrongPassword));

    auto key = key_for(*derived, kCipherKeyLabel);
    if (!key) return std::unexpected(format_failure(std::move(key.error())));
    KeyGuard guard{*key};
    auto opened = open_parts(*key, header.data() + 36, header, file, kBackupHeaderSize, n, out, {});
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened == Opened::Ok) return n;
    // Header and password have both been confirmed by now, so a failing tag leaves the ciphertext
    // or the tag itself as what changed.
    return std::unexpected(format_failure(Kind::Damaged));
}

std::expected<std::vector<std::uint8_t>, BackupCryptoError> encrypt_backup(std::span<const std::uint8_t> image,
                                                                           std::string_view password) {
    // seal_backup has the same limit, but testing it here avoids reserving memory for an image
    // that would be refused.
    if (image.size() > kMaxPlaintext) {
        return std::unexpected(BackupCryptoError{BackupCryptoError::Kind::Cipher, "image too large for AES-GCM"});
    }
    std::vector<std::uint8_t> out;
    out.reserve(kMinimumFileSize + image.size());
    MemoryBackupSource source(image);
    VectorSink sink(out);
    if (auto sealed = seal_backup(source, sink, password); !sealed) {
        return std::unexpected(as_crypto_error(std::move(sealed.error())));
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, BackupCryptoError> decrypt_backup(std::span<const std::uint8_t> file,
                                                                           std::string_view password) {
    std::vector<std::uint8_t> plain;
    // Enough for either layout, since the first has the shorter header. The vector therefore does
    // not grow while it is filled, which would leave copies of plain bytes in freed blocks that
    // the wipe below cannot reach.
    plain.reserve(file.size() >= kMinimumFileSizeV1 ? file.size() - kMinimumFileSizeV1 : 0);
    MemoryBackupSource source(file);
    VectorSink sink(plain);
    auto opened = open_backup(source, sink, password);
    if (opened) return plain;
    // Nothing unauthenticated is handed out, nor left in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(as_crypto_error(std::move(opened.error())));
}

}  // namespace vorandel::storage

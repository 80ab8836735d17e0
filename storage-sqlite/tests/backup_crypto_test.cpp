// The encrypted backup format.

#include "vorandel/storage/backup_crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

using namespace vorandel::storage;
using Bytes = std::vector<std::uint8_t>;
using Kind = BackupCryptoError::Kind;

namespace {

// The bytes are copied by length, so an embedded NUL in the view survives and no terminator is
// added.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Fills the image with a repeatable pattern that wraps at 256: byte 0 is 7, byte 1 is 38, byte 9
// is 286 - 256 = 30. It does not begin with SQLite's file header, which matters where a test needs
// an image that is no database.
Bytes sample_image(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return b;
}

// Writes most significant byte first, so 65536 becomes 0, 1, 0, 0. The caller must have sized the
// buffer to at least at + 4, since nothing is grown or checked here.
void put_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 24);
    b[at + 1] = static_cast<std::uint8_t>(v >> 16);
    b[at + 2] = static_cast<std::uint8_t>(v >> 8);
    b[at + 3] = static_cast<std::uint8_t>(v);
}

// Returns Cipher when decryption unexpectedly succeeds. No caller expects that kind, so its own
// comparison fails too, and error() is never read from a result that holds a value.
Kind failure_kind(const Bytes& file, std::string_view password) {
    auto r = decrypt_backup(file, password);
    EXPECT_FALSE(r.has_value());
    return r ? Kind::Cipher : r.error().kind;
}

// A file of the first layout ("BKHBAK01", as builds before wrote), built independently,
// with costs of the caller's choosing.
Bytes seal_with_costs(const Bytes& image, std::string_view password, std::uint32_t m, std::uint32_t t,
                      std::uint32_t p) {
    // 48 header bytes, the body at the image's own length, then a 16-byte tag: a 100-byte image
    // gives 164 bytes. This layout records neither the image length nor a password check.
    Bytes file(48 + image.size() + 16);
    std::memcpy(file.data(), "BKHBAK01", 8);
    put_be32(file, 8, m);
    put_be32(file, 12, t);
    put_be32(file, 16, p);
    // One draw fills two neighbouring fields: the 16-byte salt at 20 to 35 and the 12-byte nonce
    // at 36 to 47.
    EXPECT_EQ(RAND_bytes(file.data() + 20, 28), 1);
    auto key = derive_backup_key(password, std::span<const std::uint8_t, 16>(file.data() + 20, 16), m, t, p);
    EXPECT_TRUE(key.has_value());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), file.data() + 36);
    // A null output buffer feeds the header in as associated data: it stays readable but the tag
    // covers it. This has to come before the body is encrypted, and after the costs, salt and
    // nonce are in place.
    EVP_EncryptUpdate(ctx, nullptr, &len, file.data(), 48);
    EVP_EncryptUpdate(ctx, file.data() + 48, &len, image.data(), static_cast<int>(image.size()));
    EVP_EncryptFinal_ex(ctx, file.data() + 48 + image.size(), &len);
    // The tag exists only once the final call has run. GCM adds no padding, so it lands directly
    // behind the body.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, file.data() + 48 + image.size());
    EVP_CIPHER_CTX_free(ctx);
    return file;
}

}  // namespace

TEST(BackupCrypto, RoundTripWithTheFixedHeader) {
    const Bytes image = sample_image(5000);
    const std::string password = "Zomer 2025 — wachtwoord é";
    auto first = encrypt_backup(image, password);
    auto second = encrypt_backup(image, password);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(second.has_value());

    // 80 header bytes and a 16-byte tag surround the body, which keeps the image's length: 5000
    // becomes 5096.
    ASSERT_EQ(first->size(), image.size() + 96);
    EXPECT_EQ(std::string(first->begin(), first->begin() + 8), "BKHBAK02");
    const Bytes costs(first->begin() + 8, first->begin() + 20);
    // Three big-endian numbers: 65536 KiB of memory, 3 passes, 1 thread. The reader takes its
    // costs from these bytes.
    EXPECT_EQ(costs, (Bytes{0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1}));
    // The image's length is on record.
    EXPECT_EQ(Bytes(first->begin() + 48, first->begin() + 56), (Bytes{0, 0, 0, 0, 0, 0, 0x13, 0x88}));
    // A new salt and nonce every time, so a new check and digest; both decrypt.
    EXPECT_NE(Bytes(first->begin() + 20, first->begin() + 48), Bytes(second->begin() + 20, second->begin() + 48));
    EXPECT_NE(Bytes(first->begin() + 56, first->begin() + 72), Bytes(second->begin() + 56, second->begin() + 72));
    EXPECT_NE(*first, *second);
    EXPECT_EQ(decrypt_backup(*first, password).value(), image);
    EXPECT_EQ(decrypt_backup(*second, password).value(), image);
    EXPECT_TRUE(looks_like_encrypted_backup(*first));

    // An empty image is valid input and yields just the header and tag. Decrypting it must give an
    // empty value, not an error.
    auto empty = encrypt_backup({}, password);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->size(), 96u);
    EXPECT_TRUE(decrypt_backup(*empty, password).value().empty());
}

TEST(BackupCrypto, AWrongPasswordAndDamageAreToldApart) {
    const Bytes image = sample_image(300);
    auto sealed = encrypt_backup(image, "pw").value();

    EXPECT_EQ(failure_kind(sealed, "PW"), Kind::WrongPassword);
    EXPECT_EQ(failure_kind(sealed, " pw"), Kind::WrongPassword);  // passwords are not trimmed
    EXPECT_EQ(failure_kind(sealed, ""), Kind::WrongPassword);

    // One byte changed anywhere past the magic, with the right password: damage, also
    // where the wrong key would follow from it (costs, salt) or the check itself changed.
    for (std::size_t at : std::vector<std::size_t>{8, 19, 20, 35, 36, 47, 48, 55, 56, 71, 72, 79, 80, 80 + 299,
                                                   sealed.size() - 16, sealed.size() - 1}) {
        // Each round starts from the intact file, so exactly one bit differs. The offsets are the
        // edges of the fields: with 300 image bytes the body runs from 80 to 379 and the tag from
        // 380 to 395.
        Bytes tampered = sealed;
        tampered[at] ^= 0x01;
        EXPECT_EQ(failure_kind(tampered, "pw"), Kind::Damaged) << "byte " << at;
        // A wrong password on a damaged file is not blamed on the password either.
        EXPECT_EQ(failure_kind(tampered, "PW"), at >= 80 ? Kind::WrongPassword : Kind::Damaged) << "byte " << at;
    }
    // Cut off or grown, with either password.
    for (const Bytes& file : {Bytes(sealed.begin(), sealed.end() - 1), Bytes(sealed.begin(), sealed.begin() + 250),
                              Bytes(sealed.begin(), sealed.begin() + 96)}) {
        // The sizes are 395, 250 and 96, where the recorded length of 300 calls for 396. Even 96
        // bytes reaches the minimum size, so the verdict is Damaged rather than TooShort,
        // whichever password is given.
        EXPECT_EQ(failure_kind(file, "pw"), Kind::Damaged) << file.size();
        EXPECT_EQ(failure_kind(file, "PW"), Kind::Damaged) << file.size();
    }
    Bytes grown = sealed;
    grown.push_back(0);
    EXPECT_EQ(failure_kind(grown, "pw"), Kind::Damaged);
}

TEST(BackupCrypto, FilesOfTheFirstLayoutStayReadable) {
    // The explicit length of 16 keeps the NUL that ends SQLite's header; without it the string
    // would stop at 15 bytes and the image would not open as a database does.
    Bytes image = bytes_of(std::string("SQLite format 3\0", 16));
    const Bytes rest = sample_image(400);
    image.insert(image.end(), rest.begin(), rest.end());
    const Bytes sealed = seal_with_costs(image, "pw", 8, 1, 1);
    ASSERT_TRUE(looks_like_encrypted_backup(sealed));
    EXPECT_EQ(decrypt_backup(sealed, "pw").value(), image);

    // The file records no check: a wrong password cannot be told from damage. With the
    // right password the image still opens with its SQLite header, so a failed tag is damage.
    EXPECT_EQ(failure_kind(sealed, "PW"), Kind::WrongPasswordOrDamaged);
    struct Case {
        Bytes file;
        Kind want;
        const char* what;
    };
    const auto changed = [&](std::size_t at) {
        Bytes b = sealed;
        b[at] ^= 0x01;
        return b;
    };
    // GCM encrypts as a stream, so a changed body byte alters just the same byte of the plain
    // image. Damage at 48 + 200 or in the tag leaves the SQLite header at 48 to 63 readable, which
    // proves the password right. A change at 48 spoils that header, and a changed salt leads to
    // another key, so the proof is gone.
    const std::vector<Case> cases = {
        {Bytes(sealed.begin(), sealed.begin() + sealed.size() * 2 / 3), Kind::Damaged, "cut off"},
        {Bytes(sealed.begin(), sealed.end() - 1), Kind::Damaged, "last byte missing"},
        {changed(48 + 200), Kind::Damaged, "a byte of the body"},
        {changed(sealed.size() - 1), Kind::Damaged, "a byte of the tag"},
        // The first block or the key material itself: no longer tells.
        {changed(48), Kind::WrongPasswordOrDamaged, "the first byte of the body"},
        {changed(20), Kind::WrongPasswordOrDamaged, "a byte of the salt"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure_kind(c.file, "pw"), c.want) << c.what;
    // An image that is no database gives no such hint.
    Bytes other = seal_with_costs(sample_image(100), "pw", 8, 1, 1);
    other[60] ^= 0x01;
    EXPECT_EQ(failure_kind(other, "pw"), Kind::WrongPasswordOrDamaged);
}

TEST(BackupCrypto, ShortAndForeignFilesAreRefusedBeforeAnyKeyWork) {
    Bytes short_file = bytes_of("BKHBAK01");
    // One byte under the smallest file of this layout, 48 + 16 = 64. The current layout's minimum
    // is 96, hence 95 below.
    short_file.resize(63, 0);
    EXPECT_EQ(failure_kind(short_file, "pw"), Kind::TooShort);
    EXPECT_EQ(failure_kind({}, "pw"), Kind::TooShort);
    Bytes short_current = bytes_of("BKHBAK02");
    short_current.resize(95, 0);
    EXPECT_EQ(failure_kind(short_current, "pw"), Kind::TooShort);

    Bytes sqlite_file = bytes_of("SQLite format 3");
    // Long enough for either layout, so the refusal rests on the magic and not on the size.
    sqlite_file.resize(100, 0);
    EXPECT_EQ(failure_kind(sqlite_file, "pw"), Kind::NotABackup);
    EXPECT_FALSE(looks_like_encrypted_backup(sqlite_file));

    auto sealed = encrypt_backup(sample_image(10), "pw").value();
    sealed[0] = 'b';
    EXPECT_EQ(failure_kind(sealed, "pw"), Kind::NotABackup);
}

TEST(BackupCrypto, TheReaderUsesTheCostsOfTheHeaderWithinBounds) {
    const Bytes image = sample_image(777);
    EXPECT_EQ(decrypt_backup(seal_with_costs(image, "pw", 8, 1, 1), "pw").value(), image);
    // Costs unlike the writer's own: a reader that ignored the header would derive a different key
    // and fail here. Argon2 needs 8 KiB per thread, so 4 threads require at least 32.
    EXPECT_EQ(decrypt_backup(seal_with_costs(image, "pw", 64, 2, 4), "pw").value(), image);

    Bytes header = seal_with_costs(image, "pw", 8, 1, 1);
    struct Case {
        std::uint32_t m, t, p;
        const char* message;
    };
    // Each row pins which limit is reported. 15 KiB is too little for 2 threads, which need 16.
    // The row with 1 << 24 threads also exceeds the memory limit, yet the thread count is named.
    // In the last row 8 * 65 satisfies the memory minimum, leaving 65 threads as the sole
    // objection.
    const std::vector<Case> cases = {
        {7, 1, 1, "Key derivation mislukt: memory cost is too small"},
        {15, 1, 2, "Key derivation mislukt: memory cost is too small"},
        {8, 0, 1, "Key derivation mislukt: time cost is too small"},
        {8, 1, 0, "Key derivation mislukt: not enough threads"},
        {0xFFFFFFFFu, 1, 1 << 24, "Key derivation mislukt: too many threads"},
        // Beyond what this system accepts from a file: refused without allocating.
        {0xFFFFFFFFu, 1, 1, "Key derivation mislukt: memory cost is too large (at most 1048576 KiB)"},
        {8, 0xFFFFFFFFu, 1, "Key derivation mislukt: time cost is too large (at most 16 passes)"},
        {8, 17, 1, "Key derivation mislukt: time cost is too large (at most 16 passes)"},
        {8 * 65, 1, 65, "Key derivation mislukt: too many threads (at most 64)"},
    };
    for (const auto& c : cases) {
        // The costs are overwritten after sealing, so the body no longer matches them. That does
        // not matter, because the refusal must come from the costs before the body counts.
        Bytes file = header;
        put_be32(file, 8, c.m);
        put_be32(file, 12, c.t);
        put_be32(file, 16, c.p);
        auto r = decrypt_backup(file, "pw");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, Kind::KeyDerivation);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(BackupCrypto, ErrorTexts) {
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments.
    EXPECT_EQ((BackupCryptoError{Kind::NotABackup, {}}).message(), "Niet een geldige Vorandel-backup");
    EXPECT_EQ((BackupCryptoError{Kind::WrongPassword, {}}).message(), "Onjuist backup-wachtwoord");
    EXPECT_EQ((BackupCryptoError{Kind::TooShort, {}}).message(), "Backup-bestand is te kort om geldig te zijn");
    EXPECT_EQ((BackupCryptoError{Kind::Cipher, "x"}).message(), "Decrypt/encrypt mislukt: x");
    EXPECT_EQ((BackupCryptoError{Kind::Damaged, {}}).message(), "Backupbestand is beschadigd of onvolledig");
    EXPECT_EQ((BackupCryptoError{Kind::WrongPasswordOrDamaged, {}}).message(),
              "Onjuist backup-wachtwoord of bestand beschadigd");
}

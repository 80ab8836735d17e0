// The encrypted backup format read and written in parts: files of any size pass through
// one part at a time, byte-compatible with files sealed whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "test_folder.hpp"
#include "vorandel/storage/backup_crypto.hpp"

using namespace vorandel::storage;
using Bytes = std::vector<std::uint8_t>;
using Side = BackupStreamError::Side;
namespace fs = std::filesystem;
using storage_testing::Folder;

namespace {

// A file sealed by the build before parts were introduced, which sealed the whole image
// in one buffer: password "vast-wachtwoord", image = the SQLite header and 184 bytes
// (i * 37 + 11) mod 256.
constexpr const char* kSealedWhole =
    "424b4842414b303200010000000000030000000175335342cb765f30c3ec6a59"
    "b9410a435d217e4eb1fb2b136c2678fe00000000000000c8fc6473c478661d13"
    "20ac21f5974edb17efbc228636e7f5930187cc656e443abd28a3f64426bf37f3"
    "07b4096e2d2c96b7b1a0c88e0af039b6f284cc60eb4047124b4b686bce203b48"
    "1cb0e73bf31455d0ed13fb1122b553514a75c14d04b1acdf114c8be7f832d234"
    "ea0d6b7d3c785533a968029081935867f807ec5ce58c91d1e6deaf305dc0282e"
    "fdd2704be183b490038d44de698d0d8381b5f4180df6959173d5e765397c7ec2"
    "4e3a04b62fe8f7b94757543de564c3a264ec05c200bc6915bbabb20f6f42c416"
    "ff8b97dd3123b01d1d6b2e24188c584b645a56e286f3cf11ad8127a8fb9ab7ab"
    "0283619e24b7a13f";

Bytes from_hex(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Bytes fixture_image() {
    Bytes image;
    const std::string header("SQLite format 3\0", 16);
    image.assign(header.begin(), header.end());
    for (int i = 0; i < 184; ++i) image.push_back(static_cast<std::uint8_t>((i * 37 + 11) & 0xFF));
    return image;
}

Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

void write_file(const fs::path& file, const Bytes& bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    FileBackupSink sink(fd);
    ASSERT_TRUE(sink.write(bytes).has_value());
    ::close(fd);
}

Bytes read_file(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    Bytes out(fs::file_size(file));
    FileBackupSource source(fd, out.size());
    EXPECT_TRUE(source.read_at(0, out).has_value());
    ::close(fd);
    return out;
}

// Opens a file with the reader in parts, file to file.
std::expected<Bytes, BackupStreamError> open_file_to_file(const fs::path& sealed, const fs::path& plain,
                                                          std::string_view password) {
    const int in = ::open(sealed.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(in, 0);
    EXPECT_GE(out, 0);
    FileBackupSource source(in, fs::file_size(sealed));
    FileBackupSink sink(out);
    auto opened = open_backup(source, sink, password);
    ::close(in);
    ::close(out);
    if (!opened) return std::unexpected(opened.error());
    EXPECT_EQ(*opened, fs::file_size(plain));
    return read_file(plain);
}

// The current layout opened whole, independently of the reader under test: the key is
// HMAC-SHA-256 of the Argon2id key over the cipher label, the 80 header bytes are the
// associated data.
std::optional<Bytes> open_whole_independently(const Bytes& file, std::string_view password) {
    if (file.size() < 96) return std::nullopt;
    auto derived = derive_backup_key(password, std::span<const std::uint8_t, 16>(file.data() + 20, 16), 65'536, 3, 1);
    if (!derived) return std::nullopt;
    unsigned char key[32];
    unsigned int key_len = 0;
    const std::string label = "vorandel backup cipher key";
    HMAC(EVP_sha256(), derived->data(), 32, reinterpret_cast<const unsigned char*>(label.data()), label.size(), key,
         &key_len);
    const std::size_t n = file.size() - 96;
    Bytes plain(n + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, file.data() + 36) == 1 &&
              EVP_DecryptUpdate(ctx, nullptr, &len, file.data(), 80) == 1 &&
              EVP_DecryptUpdate(ctx, plain.data(), &len, file.data() + 80, static_cast<int>(n)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(file.data() + 80 + n)) == 1 &&
              EVP_DecryptFinal_ex(ctx, plain.data() + n, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    plain.resize(n);
    return plain;
}

// A sink that takes `room` bytes and then refuses, as a full disk does.
class FullSink final : public BackupSink {
public:
    explicit FullSink(std::size_t room) : room_(room) {}
    std::expected<void, std::string> write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > room_) return std::unexpected(std::string("No space left on device"));
        room_ -= bytes.size();
        return {};
    }

private:
    std::size_t room_;
};

class Discard final : public BackupSink {
public:
    std::expected<void, std::string> write(std::span<const std::uint8_t>) override { return {}; }
};

}  // namespace

TEST(BackupParts, AFileSealedWholeOpensInPartsAndAFileSealedInPartsOpensWhole) {
    Folder dir;
    const Bytes earlier = from_hex(kSealedWhole);
    ASSERT_EQ(earlier.size(), 296u);
    write_file(dir.path / "earlier.db.enc", earlier);
    auto opened = open_file_to_file(dir.path / "earlier.db.enc", dir.path / "earlier.db", "vast-wachtwoord");
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(*opened, fixture_image());
    EXPECT_EQ(decrypt_backup(earlier, "vast-wachtwoord").value(), fixture_image());
    EXPECT_EQ(open_whole_independently(earlier, "vast-wachtwoord").value(), fixture_image());

    // An image of several parts, not a whole number of them, sealed file to file.
    const Bytes image = random_bytes(kBackupStreamChunk * 2 + 12'345, 7);
    write_file(dir.path / "image.db", image);
    {
        const int in = ::open((dir.path / "image.db").c_str(), O_RDONLY | O_CLOEXEC);
        const int out = ::open((dir.path / "image.db.enc").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(in, 0);
        ASSERT_GE(out, 0);
        FileBackupSource source(in, image.size());
        FileBackupSink sink(out);
        auto sealed = seal_backup(source, sink, "pw");
        ::close(in);
        ::close(out);
        ASSERT_TRUE(sealed.has_value());
        EXPECT_EQ(*sealed, image.size() + 96);
    }
    const Bytes sealed = read_file(dir.path / "image.db.enc");
    ASSERT_EQ(sealed.size(), image.size() + 96);
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 8), "BKHBAK02");
    EXPECT_EQ(Bytes(sealed.begin() + 8, sealed.begin() + 20), (Bytes{0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1}));
    EXPECT_EQ(open_whole_independently(sealed, "pw").value(), image);
    EXPECT_EQ(decrypt_backup(sealed, "pw").value(), image);
    EXPECT_EQ(open_file_to_file(dir.path / "image.db.enc", dir.path / "back.db", "pw").value(), image);
    // The whole-buffer writer gives the same layout.
    EXPECT_EQ(open_whole_independently(encrypt_backup(image, "pw").value(), "pw").value(), image);
}

TEST(BackupParts, FailuresNameTheirSideAndDamageIsFoundAtTheEnd) {
    Folder dir;
    const Bytes image = random_bytes(kBackupStreamChunk + 999, 11);
    const Bytes sealed = encrypt_backup(image, "pw").value();

    // A write refused part-way (a full disk): the writer's failure, both ways.
    {
        MemoryBackupSource source(image);
        FullSink sink(kBackupStreamChunk / 2);
        auto r = seal_backup(source, sink, "pw");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().side, Side::Write);
        EXPECT_EQ(r.error().detail, "No space left on device");
    }
    {
        MemoryBackupSource source(sealed);
        FullSink sink(100);
        auto r = open_backup(source, sink, "pw");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().side, Side::Write);
    }
    // A source shorter than it claims: a read failure, not a format verdict.
    {
        write_file(dir.path / "short.enc", Bytes(sealed.begin(), sealed.begin() + 5000));
        const int fd = ::open((dir.path / "short.enc").c_str(), O_RDONLY | O_CLOEXEC);
        FileBackupSource source(fd, sealed.size());
        Discard sink;
        auto r = open_backup(source, sink, "pw");
        ::close(fd);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().side, Side::Read);
    }
    // A changed byte in the last part is found only by the tag, after the parts before it
    // went out: the verdict is damage, and the caller discards what it got.
    {
        Bytes tampered = sealed;
        tampered[tampered.size() - 20] ^= 0x01;
        MemoryBackupSource source(tampered);
        Discard sink;
        auto r = open_backup(source, sink, "pw");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().side, Side::Format);
        EXPECT_EQ(r.error().format.kind, BackupCryptoError::Kind::Damaged);
        MemoryBackupSource again(sealed);
        auto wrong = open_backup(again, sink, "PW");
        ASSERT_FALSE(wrong.has_value());
        EXPECT_EQ(wrong.error().format.kind, BackupCryptoError::Kind::WrongPassword);
    }
}

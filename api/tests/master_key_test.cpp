/*
 * Checks that the integrations master key is made once, stored in the settings table and read back
 * unchanged, and that a damaged stored key is reported. SettingsDb supplies a throwaway SQLite
 * database; the tests hand its pool to the loader and look at the stored row through the same
 * pool. The base64 functions are tested on their own at the end.
 */
#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "vorandel/api/integrations/store.hpp"

using namespace vorandel;
using namespace vorandel::api::integrations;
namespace fs = std::filesystem;

namespace {
class SettingsDb {
public:
    // Two random numbers in the directory name keep test processes that run side by side out of
    // each other's database.
    SettingsDb() {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vorandel-key-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        pool_ = storage::Pool::open((dir_ / "k.db").string()).value();
        exec("CREATE TABLE settings (company_id TEXT, key TEXT, value TEXT NOT NULL, description TEXT, "
             "PRIMARY KEY (company_id, key))");
    }
    // The pool handle is dropped before the directory goes, so the database is not held open by it
    // during removal. The error_code overload keeps remove_all from throwing out of a destructor.
    ~SettingsDb() {
        pool_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void exec(const std::string& sql) {
        auto c = pool_->acquire().value();
        c.db().exec(sql);
    }
    // SQLiteCpp throws when the query yields no row, so a key that was never saved fails the test
    // here.
    std::string stored() {
        auto c = pool_->acquire().value();
        return c.db().execAndGet("SELECT value FROM settings WHERE key = 'integrations_master_key'").getString();
    }
    storage::PoolHandle pool_;

private:
    fs::path dir_;
};
}  // namespace

TEST(MasterKey, CreatedOnceAndKeptAfterwards) {
    SettingsDb db;
    auto first = load_or_create_integrations_master_key(db.pool_);
    ASSERT_TRUE(first) << first.error().to_string();
    const std::string text = db.stored();
    // 32 bytes are ten groups of three plus two left over: 40 characters, then three more and one
    // '=', 44 in total.
    EXPECT_EQ(text.size(), 44U);
    EXPECT_EQ(text.back(), '=');

    auto second = load_or_create_integrations_master_key(db.pool_);
    ASSERT_TRUE(second);
    // Comparing both the returned key and the stored text shows that the second call neither made
    // a new key nor rewrote the row.
    EXPECT_EQ(second->master_key, first->master_key);
    EXPECT_EQ(db.stored(), text);
}

TEST(MasterKey, MalformedStoredKeysAreErrors) {
    struct Case {
        std::string stored;
        std::string message;
    };
    // "AAAA" is valid base64 for three bytes, so it gets past decoding and fails on the length;
    // the other value fails in decoding itself.
    const std::vector<Case> cases = {
        {"not base64!", "base64 decode: "},
        {"AAAA", "master-key has wrong length 3 (expected 32)"},
    };
    for (const auto& c : cases) {
        SettingsDb db;
        db.exec("INSERT INTO settings (company_id, key, value) VALUES ('default', 'integrations_master_key', '" +
                c.stored + "')");
        auto r = load_or_create_integrations_master_key(db.pool_);
        ASSERT_FALSE(r) << c.stored;
        EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    }
}

TEST(Base64, RoundTripsAndRefusesGarbage) {
    // The prefixes of 0 to 7 bytes cover each remainder modulo three, and so text with no, one and
    // two padding characters.
    const std::vector<std::uint8_t> bytes = {0, 1, 2, 250, 251, 255, 7};
    for (std::size_t n = 0; n <= bytes.size(); ++n) {
        const std::string text = base64_encode(bytes.data(), n);
        auto back = base64_decode(text);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(n)));
    }
    // The three refusals are a missing padding character, data after padding, and a character
    // outside the alphabet.
    EXPECT_FALSE(base64_decode("abc"));
    EXPECT_FALSE(base64_decode("ab=c"));
    EXPECT_FALSE(base64_decode("a*cd"));
}

// The per-company settings lookup.

#include "vorandel/storage/settings.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ledger_store_fixture.hpp"

using namespace vorandel;
using namespace vorandel::storage;
using ledger_store_testing::StoreDb;

TEST(SettingsLookup, CompanyValueThenDefaultThenCallerDefault) {
    StoreDb t;
    t.set_setting("acme", "smtp_host", "x");
    t.set_setting("default", "smtp_host", "y");
    // Empty text and blanks are real values: a company that stores them keeps them, and the lookup
    // does not move on to the default row.
    t.set_setting("acme", "empty", "");
    t.set_setting("default", "empty", "from default");
    t.set_setting("acme", "spaces", "  ");
    t.set_setting("default", "only_default", "d");
    // A value that is not text (written from outside the system) counts as missing.
    t.exec(
        "INSERT INTO settings (company_id, key, value) VALUES ('acme', 'blob', x'00ff'), "
        "('default', 'blob', 'text')");

    struct Case {
        const char* company;
        const char* key;
        std::string expected;
    };
    // Company and key match by exact case. "Default" has no rows of its own and gets "y" from the
    // default company, while SMTP_HOST matches no key and ends at the fallback. For acme the blob
    // is passed over, so the default company's "text" is found.
    const std::vector<Case> cases = {
        {"acme", "smtp_host", "x"},      {"beta", "smtp_host", "y"},
        {"default", "smtp_host", "y"},   {"Default", "smtp_host", "y"},
        {"acme", "empty", ""},           {"acme", "spaces", "  "},
        {"acme", "only_default", "d"},   {"default", "missing", "fallback"},
        {"acme", "missing", "fallback"}, {"acme", "SMTP_HOST", "fallback"},
        {"acme", "blob", "text"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(load_setting_or_default(*t.pool, c.company, c.key, "fallback"), c.expected)
            << c.company << "/" << c.key;
    }
    // Several keys read together give each the value it gets alone, in the order asked.
    for (const char* company : {"acme", "beta", "default"}) {
        // The views point at the string literals in cases, which outlive the call. smtp_host
        // occurs more than once among them, so answers must be given by position and not once per
        // distinct key.
        std::vector<std::string_view> keys;
        std::vector<std::string> alone;
        for (const auto& c : cases) {
            keys.emplace_back(c.key);
            alone.push_back(load_setting_or_default(*t.pool, company, c.key, "fallback"));
        }
        EXPECT_EQ(load_settings_or_default(*t.pool, company, keys, "fallback"), alone) << company;
    }

    // Each call reads afresh.
    t.set_setting("acme", "smtp_host", "z");
    EXPECT_EQ(load_setting_or_default(*t.pool, "acme", "smtp_host", "fallback"), "z");
}

TEST(SettingsLookup, UnreadableDatabaseGivesTheCallerDefault) {
    StoreDb t;
    t.set_setting("default", "smtp_host", "y");
    // The default company does have a value, so getting the fallback can only come from the failed
    // read, which is not passed on as an error.
    t.exec("ALTER TABLE settings RENAME TO settings_gone");
    EXPECT_EQ(load_setting_or_default(*t.pool, "acme", "smtp_host", "fallback"), "fallback");
    EXPECT_EQ(load_setting_or_default(*t.pool, "default", "smtp_host", "fallback"), "fallback");
}

namespace vorandel::storage {
namespace {

// The SQL form of the secret-key rule agrees with the C++ form, key by key.
TEST(SecretSettingKeys, TheSqlConditionMatchesTheRule) {
    SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("CREATE TABLE s (key TEXT)");
    // The false cases are near misses: "xpassword" lacks the underscore, "passwordless" and
    // "api_key_url" go on after the word, and "kvk_apixkey" would match if the underscore in a
    // LIKE pattern were left as a wildcard for one character.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"smtp_password", true},   {"backup_encryption_password", true}, {"OIDC_CLIENT_SECRET", true},
        {"bank_token", true},      {"kvk_api_key", true},               {"integrations_master_key", true},
        {"password", true},        {"smtp_username", false},            {"passwordless", false},
        {"xpassword", false},      {"kvk_apixkey", false},              {"api_key_url", false},
        {"fiscal_year_start_month", false}};
    SQLite::Statement insert(db, "INSERT INTO s VALUES (?1)");
    for (const auto& [key, secret] : cases) {
        EXPECT_EQ(is_secret_setting_key(key), secret) << key;
        insert.bind(1, key);
        insert.exec();
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next round depends on this.
        insert.reset();
    }
    // The condition is selected as a column instead of filtering in a WHERE, so keys it rejects
    // come back too and are compared as well.
    SQLite::Statement q(db, "SELECT key, " + secret_setting_key_condition("key") + " FROM s");
    while (q.executeStep()) {
        const std::string key = q.getColumn(0).getString();
        const bool expected = is_secret_setting_key(key);
        EXPECT_EQ(q.getColumn(1).getInt() != 0, expected) << key;
    }
}

}  // namespace
}  // namespace vorandel::storage

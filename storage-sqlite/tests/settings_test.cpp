// The per-company settings lookup.

#include "vorandel/storage/settings.hpp"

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

    // Each call reads afresh.
    t.set_setting("acme", "smtp_host", "z");
    EXPECT_EQ(load_setting_or_default(*t.pool, "acme", "smtp_host", "fallback"), "z");
}

TEST(SettingsLookup, UnreadableDatabaseGivesTheCallerDefault) {
    StoreDb t;
    t.set_setting("default", "smtp_host", "y");
    t.exec("ALTER TABLE settings RENAME TO settings_gone");
    EXPECT_EQ(load_setting_or_default(*t.pool, "acme", "smtp_host", "fallback"), "fallback");
    EXPECT_EQ(load_setting_or_default(*t.pool, "default", "smtp_host", "fallback"), "fallback");
}

// Seeded default settings, built-in bank CSV profiles and the first administrator.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "ledger_store_fixture.hpp"
#include "vorandel/storage/bank_profiles_seed.hpp"
#include "vorandel/storage/default_settings.hpp"
#include "vorandel/storage/first_admin_store.hpp"

using namespace vorandel;
using namespace vorandel::storage;
using ledger_store_testing::StoreDb;

namespace {

// The first column of the first row as text; nullopt for no row or NULL.
std::optional<std::string> text(StoreDb& t, const std::string& sql) {
    // The outer Result carries a database failure, the inner optional an absent row or NULL, so
    // the two stay apart until the check below.
    auto r = with_connection<std::optional<std::string>>(
        *t.pool, [&](SQLite::Database& db) -> Result<std::optional<std::string>> {
            SQLite::Statement q(db, sql);
            if (!q.executeStep() || q.getColumn(0).isNull()) return std::optional<std::string>{};
            return std::optional<std::string>(q.getColumn(0).getString());
        });
    // A failed query is reported here with its SQL. The helper returns a value, so it can't use
    // ASSERT_TRUE and goes on with nullopt.
    EXPECT_TRUE(r.has_value()) << sql;
    return r.value_or(std::nullopt);
}

// Reads the stored row itself, without falling back to another company or a caller's default. The
// key is pasted into the SQL unescaped, so it must hold no single quote.
std::optional<std::string> setting(StoreDb& t, const std::string& key) {
    return text(t, "SELECT value FROM settings WHERE company_id = 'default' AND key = '" + key + "'");
}

}  // namespace

TEST(DefaultSettings, FreshDatabaseGetsEveryDefaultOnCompanyDefault) {
    StoreDb t;
    ASSERT_TRUE(seed_settings(*t.pool).has_value());

    // The number is fixed by hand: adding or removing a default means changing it here, in the
    // distinct count below and in the reseeding test.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 80);
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM settings WHERE company_id <> 'default'"), 0);
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM settings WHERE value IS NULL OR description IS NULL"), 0);
    // Keys are unique, so the count above is the whole list.
    EXPECT_EQ(t.scalar("SELECT COUNT(DISTINCT key) FROM settings"), 80);

    // The samples include an empty text: backup_path must come back as an optional holding "",
    // since nullopt compares unequal to a text.
    const std::pair<const char*, const char*> samples[] = {
        {"smtp_port", "587"},
        {"backup_keep_count", "7"},
        {"backup_enabled", "false"},
        {"backup_path", ""},
        {"debtor_account_pattern", "130%"},
        {"smtp_from", "noreply@vorandel.local"},
        {"easy_vat_url", "https://www.belastingdienst.nl/wps/wcm/connect/nl/ondernemers/content/inloggen-voor-ondernemers"},
        {"ui_density", "comfortable"},
    };
    for (const auto& [key, value] : samples) EXPECT_EQ(setting(t, key), value) << key;
    // The index is zero-based and tied to the position of company_size in the list, so an entry
    // put in before it shifts the expected description.
    EXPECT_EQ(text(t, "SELECT description FROM settings WHERE key = 'company_size'"),
              std::string(DEFAULT_SETTINGS.at(78).description));
    EXPECT_NE(DEFAULT_SETTINGS.at(78).description.find("continuïteitsverklaring"), std::string_view::npos);
}

TEST(DefaultSettings, ReseedingKeepsUserChangesAndRestoresRemovedRows) {
    StoreDb t;
    ASSERT_TRUE(seed_settings(*t.pool).has_value());
    // Value and description are both changed, so a reseeding that overwrites either one shows up.
    t.exec("UPDATE settings SET value = '6', description = 'mine' WHERE company_id = 'default' AND key = "
           "'backup_interval_hours'");
    t.exec("DELETE FROM settings WHERE company_id = 'default' AND key = 'smtp_port'");
    // The same key for another company must neither stand in for the deleted default row nor be
    // touched when that row is restored.
    t.set_setting("acme", "smtp_port", "25");

    ASSERT_TRUE(seed_settings(*t.pool).has_value());
    EXPECT_EQ(setting(t, "backup_interval_hours"), "6");
    EXPECT_EQ(text(t, "SELECT description FROM settings WHERE company_id = 'default' AND key = "
                      "'backup_interval_hours'"),
              "mine");
    EXPECT_EQ(setting(t, "smtp_port"), "587");
    EXPECT_EQ(text(t, "SELECT description FROM settings WHERE company_id = 'default' AND key = 'smtp_port'"),
              "SMTP port (587 for TLS, 465 for SSL)");
    EXPECT_EQ(text(t, "SELECT value FROM settings WHERE company_id = 'acme' AND key = 'smtp_port'"), "25");
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 80);
}

TEST(DefaultSettings, FailureStopsAndKeepsEarlierRows) {
    StoreDb t;
    // A trigger that refuses one key in the middle of the list.
    t.exec("CREATE TRIGGER refuse_smtp BEFORE INSERT ON settings WHEN NEW.key = 'smtp_host' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    auto r = seed_settings(*t.pool);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("refused"), std::string::npos);
    // Rows written before the failure stay, as there is no common rollback: a rollback would leave
    // 0 here, and skipping just the refused key would leave 79.
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM settings"), 24);  // the 24 keys before smtp_host
}

TEST(BankProfiles, TenBuiltInProfilesWithTheirColumns) {
    StoreDb t;
    ASSERT_TRUE(seed_bank_profiles(*t.pool).has_value());
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM bank_profiles"), 10);
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM bank_profiles WHERE is_builtin = 1 AND created_at IS NOT NULL"), 10);

    // The ABN AMRO export is tab-separated: one tab character, not backslash-t.
    EXPECT_EQ(text(t, "SELECT delimiter FROM bank_profiles WHERE id = 'abn'"), "\t");
    EXPECT_EQ(t.scalar("SELECT length(delimiter) FROM bank_profiles WHERE id = 'abn'"), 1);

    struct Row {
        const char* id;
        const char* columns;  // a few fields joined, NULL shown as "-"
    };
    // Read ing as: delimiter text ";,", a header, dates as %Y%m%d, amount in column 6, description
    // in 8, name in 1, IBAN in 3, no reference, unsigned amounts, credit or debit in column 5, no
    // lines skipped, a double quote and an empty thousands mark. In these rows a credit/debit
    // column is given exactly where amounts are unsigned.
    const Row rows[] = {
        {"ing", ";,|1|%Y%m%d|6|8|1|3|-|0|5|0|\"|"},
        {"knab", ";|1|%d-%m-%Y|4|9|6|5|14|0|3|1|\"|"},
        {"rabo", ",|1|%Y-%m-%d|6|19|9|8|-|1|-|0|\"|"},
        {"abn", "\t|0|%Y%m%d|6|7|-|-|-|1|-|0|\"|"},
        {"sns", ",|0|%d-%m-%Y|10|17|3|2|-|1|-|0|'|"},
        {"regiobank", ",|0|%d-%m-%Y|10|17|3|2|-|1|-|0|'|"},
        {"triodos", ",|0|%d-%m-%Y|2|7|4|5|-|0|3|0|\"|."},
        {"bunq", ";|1|%Y-%m-%d|2|6|5|4|-|1|-|0|\"|."},
        {"camt053", ",|1|%Y-%m-%d|1|2|-|-|-|1|-|0|\"|"},
    };
    for (const auto& row : rows) {
        // In SQLite, || gives NULL as soon as one operand is NULL. The four optional columns
        // therefore pass through ifnull; a NULL in another field would turn the whole text into
        // nullopt and fail the row.
        EXPECT_EQ(text(t, std::string("SELECT delimiter || '|' || has_header || '|' || date_format || '|' || "
                                      "amount_column || '|' || description_column || '|' || "
                                      "ifnull(counterparty_name_column, '-') || '|' || "
                                      "ifnull(counterparty_iban_column, '-') || '|' || ifnull(reference_column, '-') "
                                      "|| '|' || amount_is_signed || '|' || ifnull(credit_debit_column, '-') || '|' || "
                                      "skip_lines || '|' || quote || '|' || thousands_mark "
                                      "FROM bank_profiles WHERE id = '") +
                              row.id + "'"),
                  row.columns)
            << row.id;
    }
}

TEST(BankProfiles, ReseedingKeepsChangesAndRestoresRemovedProfiles) {
    StoreDb t;
    ASSERT_TRUE(seed_bank_profiles(*t.pool).has_value());
    // The seeded value is ";,", so a "," still standing after the second run shows that the
    // existing row was not rewritten.
    t.exec("UPDATE bank_profiles SET delimiter = ',' WHERE id = 'ing'");
    t.exec("DELETE FROM bank_profiles WHERE id = 'bunq'");
    // Names just id and name, so is_builtin comes from the column's default, which the last check
    // expects to be 0.
    t.exec("INSERT INTO bank_profiles (id, name) VALUES ('mine', 'Mijn bank')");

    ASSERT_TRUE(seed_bank_profiles(*t.pool).has_value());
    EXPECT_EQ(text(t, "SELECT delimiter FROM bank_profiles WHERE id = 'ing'"), ",");
    EXPECT_EQ(text(t, "SELECT name || '|' || amount_column || '|' || is_builtin FROM bank_profiles WHERE id = 'bunq'"),
              "bunq|2|1");
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM bank_profiles"), 11);
    EXPECT_EQ(t.scalar("SELECT is_builtin FROM bank_profiles WHERE id = 'mine'"), 0);
}

class FirstAdminStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Two near misses stand beside grp_admin: another group of the same company and an Admin
        // group of another company. A lookup by company alone or by name alone could pick the
        // wrong one.
        t.exec("INSERT INTO groups (id, company_id, name, is_system) VALUES "
               "('grp_admin', 'default', 'Admin', 1), ('grp_other', 'default', 'Boekhouder', 1), "
               "('grp_acme', 'acme', 'Admin', 1)");
    }
    StoreDb t;
};

TEST_F(FirstAdminStore, EmptyUsersTableGetsTheAdministratorWithItsLinks) {
    ASSERT_TRUE(ensure_admin_user(*t.pool, "admin", "$argon2id$hash").has_value());

    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(text(t, "SELECT username || '|' || password_hash || '|' || display_name || '|' || role || '|' || active "
                      "FROM users"),
              "admin|$argon2id$hash|Administrator|Admin|1");
    const auto id = text(t, "SELECT id FROM users").value_or("");
    // The id has the form of a version 4 UUID: the third group starts with 4 and the fourth with
    // 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // group_concat folds the links into one text, so a second company would show as an extra item
    // after a comma instead of going unnoticed.
    EXPECT_EQ(text(t, "SELECT group_concat(company_id) FROM user_companies WHERE user_id = '" + id + "'"), "default");
    EXPECT_EQ(text(t, "SELECT group_concat(company_id || '/' || group_id) FROM user_groups WHERE user_id = '" + id +
                          "'"),
              "default/grp_admin");
}

TEST_F(FirstAdminStore, ExistingUsersAreLeftAlone) {
    ASSERT_TRUE(ensure_admin_user(*t.pool, "admin", "first").has_value());
    ASSERT_TRUE(ensure_admin_user(*t.pool, "admin", "second").has_value());
    // Another name adds nobody either: what counts is whether users holds a row, not whether this
    // name is taken. The call still reports success.
    ASSERT_TRUE(ensure_admin_user(*t.pool, "other", "third").has_value());
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(text(t, "SELECT password_hash FROM users"), "first");
}

TEST_F(FirstAdminStore, WithoutTheAdminGroupTheUserIsCreatedWithoutMembership) {
    // grp_other and the Admin group of acme remain, and neither may take the place of the missing
    // group.
    t.exec("DELETE FROM groups WHERE company_id = 'default' AND name = 'Admin'");
    ASSERT_TRUE(ensure_admin_user(*t.pool, "admin", "h").has_value());
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM users"), 1);
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM user_companies"), 1);
    EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM user_groups"), 0);
}

TEST_F(FirstAdminStore, UsersTableWithoutTheLegacyRoleColumn) {
    // An insert that names role would now fail, so success means that the statement is fitted to
    // the columns the table has.
    t.exec("ALTER TABLE users DROP COLUMN role");
    ASSERT_TRUE(ensure_admin_user(*t.pool, "admin", "h").has_value());
    EXPECT_EQ(text(t, "SELECT username || '|' || display_name FROM users"), "admin|Administrator");
}

TEST_F(FirstAdminStore, FailuresWriteNothing) {
    {
        // A failing link leaves no administrator behind that later starts would never repair.
        t.exec("CREATE TRIGGER refuse_link BEFORE INSERT ON user_groups BEGIN SELECT RAISE(ABORT, 'no link'); END");
        auto r = ensure_admin_user(*t.pool, "admin", "h");
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().to_string().find("no link"), std::string::npos);
        // The user, the company link and the group link are written together or not at all, so
        // refusing the group link leaves both of these tables empty.
        EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM users"), 0);
        EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM user_companies"), 0);
        t.exec("DROP TRIGGER refuse_link");
        // The failed attempt left users empty, so the same call works once the trigger is gone. A
        // leftover user would have made it succeed without adding the group link.
        EXPECT_TRUE(ensure_admin_user(*t.pool, "admin", "h").has_value());
        EXPECT_EQ(t.scalar("SELECT COUNT(*) FROM user_groups"), 1);
    }
    {
        StoreDb gone;
        gone.exec("DROP TABLE users");
        auto r = ensure_admin_user(*gone.pool, "admin", "h");
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().to_string().find("no such table: users"), std::string::npos) << r.error().to_string();
    }
}

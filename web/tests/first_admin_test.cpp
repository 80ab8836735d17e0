// Start-up seeding, the first administrator and single-user mode, through the real
// start-up sequence.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "older_schema.hpp"
#include "test_server.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/api/passwords.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool contains(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
}

// A database folder that outlives several starts of the in-process server.
struct Installation {
    // Each test declares the Installation before its servers or opens the servers in an inner
    // block, so C++ destruction order ends a server before its folder goes.
    TempDir dir;
    [[nodiscard]] fs::path db() const { return dir.path() / "v.db"; }
    // Reads the whole file anew on each call, so after a second start in the same folder the text
    // holds the lines of both starts.
    [[nodiscard]] std::string log() const { return read_text_file(dir.path() / "vorandel.log"); }
    // The database address is written last, so it wins over a DATABASE_URL in extra; the caller's
    // other variables pass through.
    [[nodiscard]] EnvOverrides env(EnvOverrides extra = {}) const {
        extra["DATABASE_URL"] = "sqlite:" + db().string();
        return extra;
    }
};

// Maps each system group of one company to its number of grants, read over a separate read-only
// connection. Groups that users add are left out by is_system = 1, so the result can be compared
// whole with kDefaultGrants even after such a group is added.
std::map<std::string, std::int64_t> grant_counts(const fs::path& db, const std::string& company) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    // The LEFT JOIN keeps a group without grants, and COUNT over the joined column skips its NULL,
    // so that group shows as 0 instead of dropping out.
    SQLite::Statement q(conn,
                        "SELECT g.name, COUNT(gp.permission_key) FROM groups g LEFT JOIN group_permissions gp "
                        "ON gp.company_id = g.company_id AND gp.group_id = g.id "
                        "WHERE g.company_id = ?1 AND g.is_system = 1 GROUP BY g.id");
    q.bind(1, company);
    std::map<std::string, std::int64_t> out;
    while (q.executeStep()) out[q.getColumn(0).getString()] = q.getColumn(1).getInt64();
    return out;
}

// Compared as a whole map, so a missing or extra system group fails as surely as a wrong count.
// Admin's 27 equals the number of rows expected in permissions.
const std::map<std::string, std::int64_t> kDefaultGrants = {
    {"Admin", 27}, {"Boekhouder", 21}, {"Readonly", 2}, {"Api", 6}, {"Klant", 5}};

// Also serves as a marker in the single-user cases: a case with this outcome expects no user to be
// created.
constexpr const char* kWizardLine =
    "Geen ADMIN_PASSWORD gezet en geen users — de first-run setup-wizard verschijnt bij het openen van de loginpagina";
constexpr const char* kSingleUserIgnored =
    "VORANDEL_SINGLE_USER is ignored: single-user auto-login only works when bound to a loopback address";

}  // namespace

TEST(StartupSeeds, FreshDatabaseIsSeededAndRestartsKeepUserChanges) {
    Installation inst;
    {
        // The server lives only in this block, so the first start is over before the database is
        // changed below.
        TestServer server(inst.env());
        const auto db = inst.db();
        // The 80 defaults and the integrations master key.
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM settings WHERE company_id = 'default'"), 81);
        EXPECT_EQ(db_text(db, "SELECT value FROM settings WHERE company_id = 'default' AND key = 'smtp_port'"), "587");
        EXPECT_EQ(db_text(db, "SELECT value FROM settings WHERE company_id = 'default' AND key = 'backup_keep_count'"),
                  "7");
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM bank_profiles WHERE is_builtin = 1"), 10);
        // The expected value is one real tab character; a stored backslash followed by a t would
        // fail.
        EXPECT_EQ(db_text(db, "SELECT delimiter FROM bank_profiles WHERE id = 'abn'"), "\t");
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM permissions"), 27);
        EXPECT_EQ(grant_counts(db, "default"), kDefaultGrants);
        EXPECT_EQ(grant_counts(db, "system"), kDefaultGrants);
        // No password and no single-user mode: nobody is created.
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM users"), 0);
        const std::string log = inst.log();
        EXPECT_TRUE(contains(log, "INFO vorandel: Database initialized at sqlite:" + db.string())) << log;
        EXPECT_TRUE(contains(log, kWizardLine)) << log;
    }

    // Between two starts an administrator changes a setting, takes a grant from a system
    // group, and adds a group of their own.
    const auto db = inst.db();
    db_exec(db, "UPDATE settings SET value = '6' WHERE company_id = 'default' AND key = 'backup_interval_hours'");
    // A changed setting and a deleted one must fare differently: the next start keeps the 6 but
    // puts the missing smtp_port back at 587.
    db_exec(db, "DELETE FROM settings WHERE company_id = 'default' AND key = 'smtp_port'");
    db_exec(db, "DELETE FROM group_permissions WHERE company_id = 'default' AND permission_key = 'report.export' AND "
             "group_id = (SELECT id FROM groups WHERE company_id = 'default' AND name = 'Readonly')");
    // The insert leaves is_system unset, and the group is expected to stay out of grant_counts,
    // which is why its single grant is counted separately after the restart.
    db_exec(db, "INSERT INTO groups (id, company_id, name) VALUES ('grp_own', 'default', 'Eigen'); "
             "INSERT INTO group_permissions VALUES ('default', 'grp_own', 'report.view')");
    // Taken before the restart, so that a group deleted and made again under the same name would
    // show by its new id.
    const std::string readonly_id =
        db_text(db, "SELECT id FROM groups WHERE company_id = 'default' AND name = 'Readonly'");
    {
        TestServer server(inst.env());
        EXPECT_EQ(db_text(db, "SELECT value FROM settings WHERE company_id = 'default' AND key = "
                           "'backup_interval_hours'"),
                  "6");
        EXPECT_EQ(db_text(db, "SELECT value FROM settings WHERE company_id = 'default' AND key = 'smtp_port'"), "587");
        // The grant taken from the system group stays taken.
        auto kept = kDefaultGrants;
        // Readonly starts with 2 grants and lost report.export, which leaves 1; a second seeding
        // that restored it would give 2 again.
        kept["Readonly"] = 1;
        EXPECT_EQ(grant_counts(db, "default"), kept);
        EXPECT_EQ(db_text(db, "SELECT id FROM groups WHERE company_id = 'default' AND name = 'Readonly'"), readonly_id);
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM group_permissions WHERE group_id = 'grp_own'"), 1);
        // Five system groups and the added one make 6, so the restart duplicated none.
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM groups WHERE company_id = 'default'"), 6);
    }
}

TEST(FirstAdministrator, AdminPasswordCreatesTheAdministratorOnce) {
    Installation inst;
    const auto db = inst.db();
    // Kept outside the blocks to compare across starts. Argon2 hashes are salted, so even hashing
    // the same password again would change the text, and equality shows the stored hash was left
    // alone.
    std::string hash;
    {
        TestServer server(inst.env({{"ADMIN_PASSWORD", "s3cret"}}));
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM users"), 1);
        EXPECT_EQ(db_text(db, "SELECT username || '|' || display_name || '|' || role FROM users"),
                  "admin|Administrator|Admin");
        hash = db_text(db, "SELECT password_hash FROM users");
        EXPECT_TRUE(hash.starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << hash;
        // The result may hold no value, so has_value is tested first and a failed verification
        // fails the check without being dereferenced.
        const auto verified = api::verify_password("s3cret", hash);
        EXPECT_TRUE(verified.has_value() && *verified);
        // No filter on the user or company, so the exact match also rules out a second membership,
        // such as one in the system company.
        EXPECT_EQ(db_text(db, "SELECT group_concat(ug.company_id || ':' || g.name) FROM user_groups ug JOIN groups g "
                           "ON g.company_id = ug.company_id AND g.id = ug.group_id"),
                  "default:Admin");
        EXPECT_EQ(db_text(db, "SELECT group_concat(company_id) FROM user_companies"), "default");
        const std::string log = inst.log();
        EXPECT_TRUE(contains(log, "Admin account aangemaakt met het opgegeven wachtwoord")) << log;
        EXPECT_FALSE(contains(log, "s3cret"));
        EXPECT_FALSE(contains(log, "$argon2"));
        EXPECT_FALSE(server.state().single_user);
    }
    {
        // Another password on a database with users changes nothing, and still says so.
        TestServer server(inst.env({{"ADMIN_PASSWORD", "tweede-Wachtw00rd"}}));
        EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM users"), 1);
        EXPECT_EQ(db_text(db, "SELECT password_hash FROM users"), hash);
        const std::string log = inst.log();
        // Counts the line over both starts, since the log is appended to: one from the first and
        // one from the second gives 2.
        std::size_t said = 0;
        for (auto p = log.find("Admin account aangemaakt"); p != std::string::npos;
             p = log.find("Admin account aangemaakt", p + 1)) {
            ++said;
        }
        EXPECT_EQ(said, 2U);
        EXPECT_FALSE(contains(log, "tweede-Wachtw00rd"));
    }
}

TEST(FirstAdministrator, SingleUserModeAndTheListeningAddress) {
    struct Case {
        const char* name;
        EnvOverrides env;
        bool effective;            // single-user auto-login in force
        bool warns;                // the switch is on but ignored for the address
        const char* outcome_line;  // the first-administrator outcome
    };
    constexpr const char* kKiosk = "Single-user kiosk: lokale admin aangemaakt (willekeurig wachtwoord)";
    constexpr const char* kGiven = "Admin account aangemaakt met het opgegeven wachtwoord";
    // The rows also pin how the switch is read: " yes " with spaces counts as on, while "YES"
    // counts as off and so gives no warning even on 0.0.0.0. A given password takes precedence
    // over the kiosk's random one.
    const Case cases[] = {
        {"kiosk on loopback", {{"VORANDEL_SINGLE_USER", " yes "}}, true, false, kKiosk},
        // Ignored away from loopback, also for the first administrator: nobody could
        // sign in as one with a random password, and setup would be closed.
        {"kiosk on every address", {{"VORANDEL_SINGLE_USER", "1"}, {"VORANDEL_BIND", "0.0.0.0"}}, false, true,
         kWizardLine},
        {"password and single-user", {{"VORANDEL_SINGLE_USER", "on"}, {"ADMIN_PASSWORD", "pw"}}, true, false, kGiven},
        {"upper-case switch is off", {{"VORANDEL_SINGLE_USER", "YES"}, {"VORANDEL_BIND", "0.0.0.0"}}, false, false,
         kWizardLine},
        {"empty password is none", {{"ADMIN_PASSWORD", ""}}, false, false, kWizardLine},
    };
    // A fresh installation per case is needed because an administrator is created only while the
    // database has no users.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Installation inst;
        TestServer server(inst.env(c.env));
        const std::string log = inst.log();
        EXPECT_EQ(server.state().single_user, c.effective);
        EXPECT_TRUE(contains(log, c.outcome_line)) << log;
        // Comparing with the flag checks absence as well as presence, and the prefix pins the
        // level at which the line is logged.
        EXPECT_EQ(contains(log, std::string("WARN vorandel: ") + kSingleUserIgnored), c.warns) << log;
        EXPECT_EQ(contains(log, "Single-user mode enabled (VORANDEL_SINGLE_USER)"), c.effective) << log;
        // The std::string makes this a comparison of text; two const char pointers would be
        // compared by address.
        const bool creates = c.outcome_line != std::string(kWizardLine);
        EXPECT_EQ(db_scalar(inst.db(), "SELECT COUNT(*) FROM users"), creates ? 1 : 0);
        if (creates) {
            EXPECT_EQ(db_scalar(inst.db(), "SELECT COUNT(*) FROM user_groups"), 1);
        }
    }
}

TEST(FirstAdministrator, FailingInsertStopsTheProcess) {
    // Books brought up to date with a guard on the users table: counting works, the
    // insert does not.
    TempDir dir;
    const fs::path db = dir.path() / "v.db";
    // The schema has to exist first, because SQLite refuses to create a trigger on a table that is
    // not there.
    write_older_schema(db, "999", vorandel::storage::newest_migration_number());
    db_exec(db, "CREATE TRIGGER test_no_users BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Runs as a separate process, since the test needs an exit status and the text on stderr.
    ServerProcess server({{"DATABASE_URL", "sqlite:" + db.string()},
                          {"ADMIN_PASSWORD", "geheim-wachtwoord"},
                          {"VORANDEL_SINGLE_USER", std::nullopt},
                          {"VORANDEL_BIND", std::nullopt},
                          {"SPDLOG_LEVEL", std::nullopt}},
                         dir.path());
    ASSERT_FALSE(server.wait_listening());
    // Waits no further: the process must already have ended when wait_listening gave up.
    const auto status = server.wait_for_exit(0ms);
    ASSERT_TRUE(status) << server.failure();
    EXPECT_NE(*status, 0);
    const std::string err = server.stderr_text();
    // Only the fixed start of the message is checked; the database's own error text after it is
    // left open.
    EXPECT_TRUE(contains(err, "Failed to create admin user: ")) << err;
    EXPECT_FALSE(contains(err, "geheim-wachtwoord"));
    EXPECT_FALSE(contains(err, "$argon2"));
    const std::string log = read_text_file(dir.path() / "vorandel.log");
    // A normal start logs this line, so its absence shows that start-up stopped before reporting
    // the database as ready.
    EXPECT_FALSE(contains(log, "Database initialized at")) << log;
    EXPECT_FALSE(contains(log, "geheim-wachtwoord"));
}

// The system monitor over HTTP, and the backup made on request that records its figures.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "test_server.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Parent folders are made first, because an ofstream does not create them and would fail without a
// word. The temporary stream closes at the end of its statement, so the file is complete before
// the caller goes on.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "old";
}

// A directory iterator promises no order, so the names are sorted to compare equal to a literal
// list. Files and folders both count, without descending into subfolders.
std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Monitor, BeforeAnyBackupAndGatedForAdministrators) {
    TestServer server;
    const Headers admin = session_headers(create_user_with_session(server.db_file(), "boss"));
    auto reply = server.client().get("/api/v1/monitor/status", admin);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The alias is ordered_json, which keeps the keys as the server sent them, so the key list
    // below checks their order as well as their names.
    const json m = json::parse(reply.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"process", "system", "database", "uptime_seconds", "version", "backup",
                                              "restore", "timestamp"}));
    EXPECT_EQ(m["version"], "0.95.47");
    // With no backup made yet, times and states are null, while sizes, durations and flags are
    // plain zero or false.
    EXPECT_EQ(m["backup"], (json{{"last_at", nullptr},
                                 {"last_bytes", 0},
                                 {"last_duration_ms", 0},
                                 {"last_status", nullptr},
                                 {"last_encrypted", false}}));
    EXPECT_EQ(m["restore"],
              (json{{"last_rejected_at", nullptr}, {"last_rejected_file", nullptr}, {"last_rejected_reason", nullptr}}));
    EXPECT_EQ(m["database"]["path"], server.db_file().string());
    EXPECT_GT(m["database"]["db_bytes"].get<std::uint64_t>(), 0u);
    ASSERT_EQ(m["database"]["tables"].size(), 14u);
    // The one row is "boss" from the top of the test. The clerk is created only at the end; an
    // earlier place would make this 2.
    EXPECT_EQ(m["database"]["tables"][9], (json{{"table", "users"}, {"rows", 1}}));
    EXPECT_GT(m["process"]["rss_bytes"].get<std::uint64_t>(), 0u);
    EXPECT_GT(m["system"]["total_ram_bytes"].get<std::uint64_t>(), 0u);

    // Hand-set figures are read strictly.
    db_exec(server.db_file(),
            "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'monitor.last_backup_bytes', "
            "'+7'), ('default', 'monitor.last_backup_duration_ms', '12a'), ('default', "
            "'monitor.last_backup_encrypted', 'TRUE')");
    const json again = json::parse(server.client().get("/api/v1/monitor/status", admin).body);
    // A leading plus sign is accepted: '+7' reads as 7.
    EXPECT_EQ(again["backup"]["last_bytes"], 7);
    // Trailing text spoils the whole number: '12a' gives 0, not 12.
    EXPECT_EQ(again["backup"]["last_duration_ms"], 0);
    // The upper-case 'TRUE' does not count as true.
    EXPECT_EQ(again["backup"]["last_encrypted"], false);

    const Headers clerk =
        session_headers(create_user_with_session(server.db_file(), "clerk", {{"default", "Boekhouder"}}));
    EXPECT_EQ(server.client().get("/api/v1/monitor/status", clerk).status, 403);
}

TEST(BackupNow, WritesPrunesAndRecordsTheMonitorFigures) {
    TestServer server;
    const Headers admin = session_headers(create_user_with_session(server.db_file(), "boss"));
    const fs::path backups = server.dir() / "backups";
    // Six older backups, for minutes 00 to 05. Their 2020 stamps sort before the name of a backup
    // made now.
    for (int i = 0; i <= 5; ++i)
        touch(backups / ("vorandel_2020-01-01_00-0" + std::to_string(i) + ".db"));
    // A file that is not named like a backup, to show that pruning passes it by.
    touch(backups / "notes.txt");
    db_exec(server.db_file(),
            "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'backup_keep_count', '+3'), "
            "('default', 'marker', 'just committed')");

    // The backup's name holds the minute it was made. That minute can change during the request,
    // so the name may match either the minute taken here or the one taken after the reply.
    const auto before = std::chrono::system_clock::now();
    auto made = server.client().post("/api/v1/settings/backup-now", "{}", admin);
    ASSERT_EQ(made.status, 200) << made.body;
    const json r = json::parse(made.body);
    EXPECT_EQ(r["status"], "ok");
    EXPECT_EQ(r["encrypted"], false);
    const std::string file = r["file"];
    const std::string stamp = format_local_time(before, "%Y-%m-%d_%H-%M");
    const std::string later = format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d_%H-%M");
    const std::string name = fs::path(file).filename().string();
    EXPECT_TRUE(name == "vorandel_" + stamp + ".db" || name == "vorandel_" + later + ".db") << name;
    EXPECT_EQ(fs::path(file).parent_path(), backups);

    // The keep count '+3' reads as 3 and includes the new backup, so of the six old files only
    // minutes 04 and 05 stay and 00 to 03 are deleted. The text file does not use up a place.
    EXPECT_EQ(folder_names(backups), (std::vector<std::string>{"notes.txt", "vorandel_2020-01-01_00-04.db",
                                                               "vorandel_2020-01-01_00-05.db", name}));
    // Opening the backup as a database proves that it can be read, and the marker that it holds a
    // row committed just before the request.
    EXPECT_EQ(db_text(file, "SELECT value FROM settings WHERE key = 'marker'"), "just committed");
    EXPECT_EQ(r["bytes"], fs::file_size(file));
    // Masking with perms::all leaves the ordinary permission bits, which must be exactly 0600: the
    // copy holds the whole administration, so group and others get no access.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

    const json m = json::parse(server.client().get("/api/v1/monitor/status", admin).body);
    EXPECT_EQ(m["backup"]["last_status"], "ok");
    EXPECT_EQ(m["backup"]["last_bytes"], r["bytes"]);
    EXPECT_EQ(m["backup"]["last_encrypted"], false);
    // The whole string has to match, so the time must end in the UTC offset +00:00; a trailing Z
    // would fail.
    EXPECT_TRUE(std::regex_match(m["backup"]["last_at"].get<std::string>(), std::regex(R"(\d{4}-.*\+00:00)")));

    // A keep count of 0 still keeps the backup just written.
    db_exec(server.db_file(),
            "UPDATE settings SET value = '0' WHERE company_id = 'default' AND key = 'backup_keep_count'");
    auto again = server.client().post("/api/v1/settings/backup-now", "{}", admin);
    ASSERT_EQ(again.status, 200) << again.body;
    // Pruning runs with a count of 0 here, so a plain "delete all but the newest 0" would remove
    // the very file that the reply names.
    EXPECT_TRUE(fs::exists(json::parse(again.body)["file"].get<std::string>()));
}

// A start on the books of an earlier build brings them up to date whole or not at all: on a
// disk too small for the upgrade the server stops before it serves, saying why, with the
// books and their version as they were; the next start with room completes the upgrade.
// A database of a later build is refused and left as it was.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "older_schema.hpp"
#include "small_disk.hpp"
#include "test_server.hpp"
#include "vorandel/storage/database.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kBookingsPerCompany = 1000;

// How a start ended: the server answered, or the process stopped with a status.
struct Start {
    bool served = false;
    std::optional<int> status;
    std::string error;  // standard error
};

// Starts the server executable on `db` until it either answers or stops by itself, and
// stops it when it answered.
Start start_on(const fs::path& db, const fs::path& cwd) {
    ServerProcess server({{"DATABASE_URL", "sqlite:" + db.string()},
                          {"VORANDEL_BIND", "127.0.0.1"},
                          {"STATIC_DIR", (cwd / "static").string()},
                          {"ADMIN_PASSWORD", std::nullopt},
                          {"VORANDEL_SINGLE_USER", std::nullopt},
                          {"SPDLOG_LEVEL", std::nullopt}},
                         cwd);
    Start out;
    if (server.wait_listening()) {
        out.served = server.client().get("/api/v1/settings/version").status == 200;
        EXPECT_TRUE(out.served) << "the server listened but did not answer";
        server.terminate();
        EXPECT_TRUE(server.wait_for_exit(60s));
    } else {
        out.status = server.wait_for_exit(0ms);
        EXPECT_TRUE(out.status) << server.failure();
    }
    out.error = server.stderr_text();
    return out;
}

// The state of the books that an upgrade must keep or complete.
struct Books {
    std::int64_t version = -1;
    std::int64_t transactions = 0, lines = 0, relations = 0, staged = 0, users = 0;
    std::int64_t undated_lines = -1, noted_items = -1, open_items = -1;
    std::string integrity;
};

Books books_of(const fs::path& db) {
    Books b;
    b.version = db_scalar(db, "PRAGMA user_version");
    b.transactions = db_scalar(db, "SELECT COUNT(*) FROM transactions");
    b.lines = db_scalar(db, "SELECT COUNT(*) FROM transaction_lines");
    b.relations = db_scalar(db, "SELECT COUNT(*) FROM relations");
    b.staged = db_scalar(db, "SELECT COUNT(*) FROM bank_staging_lines");
    b.users = db_scalar(db, "SELECT COUNT(*) FROM users");
    if (db_scalar(db, "SELECT COUNT(*) FROM pragma_table_info('transaction_lines') WHERE name = 'booking_date'") == 1) {
        b.undated_lines = db_scalar(db, "SELECT COUNT(*) FROM transaction_lines WHERE booking_date IS NULL");
    }
    if (db_scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'open_items_stale'") == 1) {
        b.noted_items = db_scalar(db, "SELECT COUNT(*) FROM open_items_stale");
        b.open_items = db_scalar(db, "SELECT COUNT(*) FROM open_items");
    }
    b.integrity = db_text(db, "PRAGMA integrity_check");
    return b;
}

// The number of the migration script a stop names ("082"), or empty.
std::string stopped_at(const std::string& error) {
    static const std::regex script(R"(migration script (\d{3})_\w+\.sql failed)");
    std::smatch m;
    return std::regex_search(error, m, script) ? m[1].str() : std::string();
}

}  // namespace

TEST(Upgrade, AStartThatCannotFinishStopsAndTheNextStartWithRoomCompletesIt) {
    constexpr std::uint64_t kRoomy = 512ULL * 1024 * 1024;
    VORANDEL_SMALL_DISK(disk, kRoomy);
    TempDir work;
    const fs::path older = work.path() / "older.db";
    write_older_books(older, kBookingsPerCompany);
    const Books before = books_of(older);
    ASSERT_EQ(before.lines, 6 * kBookingsPerCompany);
    ASSERT_EQ(before.version, 0);
    ASSERT_EQ(before.undated_lines, -1) << "the older schema has no booking dates yet";

    // The same upgrade with room, for what it must come to.
    const fs::path reference = work.path() / "reference" / "v.db";
    fs::create_directories(reference.parent_path());
    fs::copy_file(older, reference);
    const Start roomy = start_on(reference, work.path());
    ASSERT_TRUE(roomy.served) << roomy.error;
    const Books upgraded = books_of(reference);
    ASSERT_EQ(upgraded.version, storage::newest_migration_number());
    ASSERT_EQ(upgraded.undated_lines, 0);
    ASSERT_EQ(upgraded.noted_items, 3 * kBookingsPerCompany) << "one item per invoice";

    // The books on the small disk, started with ever more room: the first starts stop, first
    // before the one-time data changes, then inside one of them.
    const fs::path db = disk.path() / "v.db";
    fs::copy_file(older, db);
    std::uint64_t size = kRoomy;
    const auto leave_room = [&](std::uint64_t room) {
        size = size - disk.free_bytes() + room;
        ASSERT_TRUE(disk.resize(size)) << size;
    };
    bool stopped_before = false;
    bool stopped_inside = false;
    for (std::uint64_t room = 16 * 1024; !(stopped_before && stopped_inside); room = room * 3 / 2) {
        ASSERT_LT(room, 64ULL * 1024 * 1024) << "a start that stopped inside a data change never came";
        leave_room(room);
        const Start start = start_on(db, work.path());
        SCOPED_TRACE("room " + std::to_string(room) + ": " + start.error);
        ASSERT_FALSE(start.served) << "the upgrade fitted before it stopped inside a data change";
        ASSERT_EQ(start.status, 101);
        const std::string script = stopped_at(start.error);
        if (script.empty()) {
            // Too little room even to open the database or read its version: that stop
            // names the database too.
            EXPECT_NE(start.error.find(db.string()), std::string::npos);
            continue;
        }
        EXPECT_NE(start.error.find("Failed to bring the database up to date: " + db.string() + ": "),
                  std::string::npos);
        EXPECT_NE(start.error.find("database or disk is full"), std::string::npos);
        EXPECT_EQ(read_text_file(disk.path() / "vorandel.log").find("Server listening"), std::string::npos);

        // The books and their version as they were, once there is room to read them.
        leave_room(kRoomy / 2);
        const Books now = books_of(db);
        EXPECT_EQ(now.version, 0) << "the version is recorded only after a whole run";
        EXPECT_EQ(now.transactions, before.transactions);
        EXPECT_EQ(now.lines, before.lines);
        EXPECT_EQ(now.relations, before.relations);
        EXPECT_EQ(now.staged, before.staged);
        EXPECT_EQ(now.users, before.users);
        EXPECT_EQ(now.integrity, "ok");
        if (script < "081") {
            stopped_before = true;
            EXPECT_EQ(now.noted_items, -1) << "the open items came after the stop";
        } else if (start.error.find("statement: UPDATE transaction_lines SET booking_date") != std::string::npos ||
                   start.error.find("statement: INSERT INTO open_items_stale") != std::string::npos) {
            stopped_inside = true;
            EXPECT_TRUE(now.undated_lines == -1 || now.undated_lines == now.lines)
                << "a data change is made whole or not at all: " << now.undated_lines;
        }
        if (HasFatalFailure()) return;
    }

    // Space returns: the next start completes the upgrade, as the start with room did.
    leave_room(kRoomy / 2);
    const Start completed = start_on(db, work.path());
    ASSERT_TRUE(completed.served) << completed.error;
    const Books after = books_of(db);
    EXPECT_EQ(after.version, upgraded.version);
    EXPECT_EQ(after.undated_lines, 0) << "every line has its booking date";
    EXPECT_EQ(after.noted_items, upgraded.noted_items);
    EXPECT_EQ(after.open_items, upgraded.open_items);
    EXPECT_EQ(after.lines, before.lines);
    EXPECT_EQ(after.transactions, before.transactions);
    EXPECT_EQ(after.integrity, "ok");
    EXPECT_EQ(db_text(db, "SELECT group_concat(booking_date, ',') FROM (SELECT booking_date FROM transaction_lines "
                          "ORDER BY company_id, transaction_id, line_nr)"),
              db_text(reference, "SELECT group_concat(booking_date, ',') FROM (SELECT booking_date FROM "
                                 "transaction_lines ORDER BY company_id, transaction_id, line_nr)"));
}

TEST(Upgrade, ADatabaseOfALaterBuildIsRefusedAndLeftAsItWas) {
    TempDir dir;
    const fs::path db = dir.path() / "v.db";
    const int newest = storage::newest_migration_number();
    write_older_schema(db, "999", newest + 7);
    const std::string before = read_text_file(db);
    ASSERT_FALSE(before.empty());
    // The image of a sealed backup that a killed process left beside the database goes
    // before the database is looked at: an upgrade may need its room.
    ChildProcess ended("/bin/true", {}, dir.path());
    ASSERT_EQ(ended.wait_for_exit(30s), 0);
    const fs::path left = dir.path() / (".vorandel_backup_image.tmp-" + std::to_string(ended.pid()) + "-1-0.db");
    std::ofstream(left) << "SQLite format 3";
    ASSERT_TRUE(fs::exists(left));

    const Start start = start_on(db, dir.path());
    ASSERT_FALSE(start.served);
    EXPECT_EQ(start.status, 101);
    EXPECT_NE(start.error.find("Database of a newer version refused: " + db.string() +
                               ": Deze database is gemaakt door een nieuwere versie van Vorandel (schemaversie " +
                               std::to_string(newest + 7) + ", deze installatie: " + std::to_string(newest) + ")"),
              std::string::npos)
        << start.error;
    EXPECT_TRUE(read_text_file(db) == before) << "the file was changed";
    EXPECT_FALSE(fs::exists(left));
    EXPECT_FALSE(fs::exists(db.string() + "-wal"));
    EXPECT_FALSE(fs::exists(db.string() + "-shm"));
    EXPECT_EQ(read_text_file(dir.path() / "vorandel.log").find("Server listening"), std::string::npos);
}

// The hash-chained audit log: row hash layout, appending, chaining under concurrent
// writers, the chain check and the append's refusal to ever fail its caller.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "vorandel/api/audit.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"

using namespace vorandel;
using vorandel::api::AuditChainReport;
namespace fs = std::filesystem;

namespace {

// A migrated temporary database with the companies "default", "system" and "acme".
class AuditDb {
public:
    // Two random_device draws go into the directory name, so test processes running at the same
    // time get separate databases. Migration runs before the company rows are added, because it
    // creates the tables they go into.
    explicit AuditDb(storage::PoolOptions options = {}) {
        std::random_device rd;
        dir_ = fs::temp_directory_path() / ("vorandel-audit-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir_);
        pool = storage::Pool::open((dir_ / "a.db").string(), options).value();
        EXPECT_TRUE(storage::migrate(*pool));
        // The audit table refuses a row whose company does not exist, so each id that a test
        // appends under successfully has to be present first.
        for (const char* id : {"default", "system", "acme"}) {
            EXPECT_TRUE(storage::ensure_company_row(*pool, id, id).has_value());
        }
    }
    ~AuditDb() {
        // The pool is released before its directory is removed, so its connections no longer hold
        // the database file open. The error_code overload of remove_all reports failure without
        // throwing, which matters in a destructor.
        pool.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // A copy would remove the same directory a second time, while the other object may still be
    // using it.
    AuditDb(const AuditDb&) = delete;
    AuditDb& operator=(const AuditDb&) = delete;

    [[nodiscard]] fs::path file() const { return dir_ / "a.db"; }

    // Runs SQL on a connection of its own; returns the driver's error text ("" on success).
    std::string exec(const std::string& sql) const {
        try {
            // Opening throws on failure just as exec does, so both end up in the returned text.
            // The string may hold several statements separated by semicolons; without an explicit
            // transaction, those before a failing one stay applied.
            SQLite::Database db(file().string(), SQLite::OPEN_READWRITE);
            db.exec(sql);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    std::int64_t count() const {
        // A separate connection sees committed rows only, so after a rolled-back write this count
        // shows what really reached the database.
        SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
        return db.execAndGet("SELECT COUNT(*) FROM audit_log").getInt64();
    }

    // The nullable columns are optionals, so that a test can tell NULL from the empty text. The
    // chain depends on that difference: its first row has an empty previous hash, while a legacy
    // row may have none.
    struct Row {
        std::int64_t id;
        std::optional<std::string> user_id, details, prev_hash, row_hash;
        std::string company_id, action, timestamp;
    };
    std::vector<Row> rows() const {
        SQLite::Database db(file().string(), SQLite::OPEN_READONLY);
        // Ordering by id makes neighbours in the result neighbours in the chain, apart from legacy
        // rows. The column numbers used below follow the order of this SELECT, so the two must
        // change together.
        SQLite::Statement q(db,
                            "SELECT id, user_id, details, prev_hash, row_hash, company_id, action, timestamp "
                            "FROM audit_log ORDER BY id");
        std::vector<Row> out;
        // Reads from the row the statement currently stands on, so it is only meaningful after
        // executeStep has returned true.
        auto opt = [&](int i) -> std::optional<std::string> {
            if (q.getColumn(i).isNull()) return std::nullopt;
            return q.getColumn(i).getString();
        };
        while (q.executeStep()) {
            out.push_back(Row{q.getColumn(0).getInt64(), opt(1), opt(2), opt(3), opt(4), q.getColumn(5).getString(),
                              q.getColumn(6).getString(), q.getColumn(7).getString()});
        }
        return out;
    }

    // Keeps two outcomes apart: a check that could not run is an error and fails the test here,
    // while a broken chain is a normal report with ok set to false, which the caller judges.
    AuditChainReport check() const {
        auto r = api::check_audit_chain(*pool);
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
        return r.value_or(AuditChainReport{});
    }

    storage::PoolHandle pool;

private:
    fs::path dir_;
};

// Used with regex_match, which must cover the whole text: exactly 64 lower-case digits, the 32
// bytes of a SHA-256 digest in hex.
const std::regex kHash("[0-9a-f]{64}");

// Entity ids run from tag-0 to tag-(n-1), with no user and no details. The re-hash test rebuilds a
// row from exactly these values, so changing them here breaks its expected hash. The append
// returns nothing to check, so callers look at the table afterwards.
void append_n(const storage::PoolHandle& pool, int n, const std::string& tag) {
    for (int i = 0; i < n; ++i) {
        api::append_audit_entry(pool, "default", "test", "item", tag + "-" + std::to_string(i), std::nullopt);
    }
}

}  // namespace

// The digests are literals rather than recomputed values, because hashes already stored in a log
// must keep verifying. Another separator, field order or text encoding would make existing rows
// look edited.
TEST(AuditRowHash, ByteLayoutIsFixed) {
    // 32 times "ab" gives 64 hex characters, the shape of a real row hash.
    const std::string prev = [] {
        std::string p;
        for (int i = 0; i < 32; ++i) p += "ab";
        return p;
    }();
    struct Case {
        const char* what;
        std::array<std::string, 8> in;  // prev, company, user, action, type, id, details, timestamp
        const char* hash;
    };
    const std::vector<Case> cases = {
        {"eight empty texts hash exactly seven separators",
         {"", "", "", "", "", "", "", ""},
         "84d539dd9b6ed564385f4d999bf481019aead48275057b205c34c18214e03c37"},
        {"first row of a chain, no user, no details",
         {"", "default", "", "login", "user", "u1", "", "2024-01-01 00:00:00"},
         "63c2507bfd93c0a02786b8999afb59137dff91f19d5f9f71361bf01adfd05b52"},
        {"every field set, UTF-8 details",
         {prev, "acme", "u-7", "reverse", "transaction", "42", "{\"naar\":\"caf\xc3\xa9\"}", "2025-03-31 14:05:09"},
         "627d7c8ae9817c74f38c53d3f31a6a26919fe4f73c86995501104be16bcbb3eb"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(api::compute_audit_row_hash(c.in[0], c.in[1], c.in[2], c.in[3], c.in[4], c.in[5], c.in[6], c.in[7]),
                  c.hash)
            << c.what;
    }
}

TEST(AuditAppend, StartsTheChainAndLinksEachRowToThePreviousOne) {
    // The three rows belong to three different companies but are expected to link to one another:
    // there is one chain for the whole table, not one per company.
    AuditDb db;
    api::append_audit_entry(db.pool, "default", "login", "user", "u1", std::nullopt);
    api::append_audit_entry_for_user(db.pool, "acme", std::string("u-7"), "reverse", "transaction", "42",
                                     std::string("{\"from\":41}"));
    api::append_audit_entry_for_user(db.pool, "system", std::string(""), "integration.sync", "integration", "x",
                                     std::string(""));

    const auto rows = db.rows();
    ASSERT_EQ(rows.size(), 3U);
    // The first row of the chain stores the empty text, not NULL, as previous hash.
    EXPECT_EQ(rows[0].prev_hash, std::optional<std::string>(""));
    EXPECT_EQ(rows[0].user_id, std::nullopt);
    EXPECT_EQ(rows[0].details, std::nullopt);
    EXPECT_EQ(rows[1].user_id, std::optional<std::string>("u-7"));
    EXPECT_EQ(rows[1].details, std::optional<std::string>("{\"from\":41}"));
    // An empty user or details is stored as given, and hashes like NULL.
    EXPECT_EQ(rows[2].user_id, std::optional<std::string>(""));
    EXPECT_EQ(rows[2].details, std::optional<std::string>(""));
    // Row 0 has no predecessor, so its previous hash is checked above and the link comparison
    // starts at row 1.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(rows[i].row_hash.has_value());
        EXPECT_TRUE(std::regex_match(*rows[i].row_hash, kHash)) << *rows[i].row_hash;
        // The timestamp has whole seconds and no zone. It is hashed as text, so the stored
        // characters are what a recomputation has to use.
        EXPECT_TRUE(std::regex_match(rows[i].timestamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
        if (i > 0) {
            EXPECT_EQ(rows[i].prev_hash, rows[i - 1].row_hash);
        }
    }
    // Row 0 stores NULL for user and details, yet its hash is reproduced with empty texts in both
    // places. Row 2 below stores real empty texts and is reproduced the same way.
    EXPECT_EQ(*rows[0].row_hash, api::compute_audit_row_hash("", "default", "", "login", "user", "u1", "",
                                                             rows[0].timestamp));
    EXPECT_EQ(*rows[2].row_hash, api::compute_audit_row_hash(*rows[1].row_hash, "system", "", "integration.sync",
                                                             "integration", "x", "", rows[2].timestamp));

    const auto report = db.check();
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.chained_rows, 3U);
    EXPECT_EQ(report.legacy_rows, 0U);
    EXPECT_EQ(report.first_broken_id, std::nullopt);
}

TEST(AuditAppend, LegacyRowsAreSkippedByTheChain) {
    AuditDb db;
    // An empty table is a valid chain of zero rows, not an error.
    EXPECT_EQ(db.check().chained_rows, 0U);
    EXPECT_TRUE(db.check().ok);
    const std::string legacy =
        "INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES ('default', 'old', 'x', '1');";
    // The trailing semicolon in the legacy text lets it be repeated or followed by another
    // statement within a single exec call.
    ASSERT_EQ(db.exec(legacy + legacy), "");
    // A table holding only legacy rows: the first append starts the chain.
    api::append_audit_entry(db.pool, "default", "a", "x", "1", std::nullopt);
    ASSERT_EQ(db.exec(legacy + "INSERT INTO audit_log (company_id, action, entity_type, entity_id, row_hash) "
                               "VALUES ('default', 'old', 'x', '2', '')"),
              "");
    api::append_audit_entry(db.pool, "acme", "b", "x", "2", std::nullopt);
    ASSERT_EQ(db.exec(legacy), "");

    const auto rows = db.rows();
    ASSERT_EQ(rows.size(), 7U);
    // Ids 1 and 2 are legacy, 3 is the first append, 4 and 5 are legacy, 6 is the second append
    // and 7 is legacy. The chained rows are therefore at indexes 2 and 5, and the second links
    // across the two legacy rows between them.
    EXPECT_EQ(rows[2].prev_hash, std::optional<std::string>(""));
    EXPECT_EQ(rows[5].prev_hash, rows[2].row_hash);

    const auto report = db.check();
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.chained_rows, 2U);
    // Rows 1, 2, 4, 5 and 7. Row 5 has an empty row hash instead of NULL and still counts as
    // legacy.
    EXPECT_EQ(report.legacy_rows, 5U);
}

TEST(AuditAppend, ConcurrentWritersFormOneUnbrokenChain) {
    AuditDb db;
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop variable changes and ends while
        // threads run. The database is captured by reference, which holds because all threads are
        // joined before it goes out of scope.
        threads.emplace_back([&db, t] { append_n(db.pool, kEach, "t" + std::to_string(t)); });
    }
    for (auto& t : threads) t.join();

    const auto rows = db.rows();
    // An append that fails does not tell its caller, so a write lost under contention only shows
    // up as fewer than 8 * 25 = 200 rows.
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_EQ(rows[0].prev_hash, std::optional<std::string>(""));
    for (std::size_t i = 1; i < rows.size(); ++i) {
        // If two writers read the same last hash before either inserted, two rows would carry the
        // same previous hash and the chain would fork. Reading the last hash and inserting the new
        // row must therefore be one step under the write lock.
        ASSERT_EQ(rows[i].prev_hash, rows[i - 1].row_hash) << "row " << rows[i].id;
    }
    const auto report = db.check();
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.chained_rows, static_cast<std::uint64_t>(kThreads * kEach));
}

TEST(AuditAppend, InsideAWriteItIsCommittedOrUndoneWithThatWrite) {
    AuditDb db;
    auto write = [&](bool succeed) {
        // Returning an error from the callback makes with_transaction roll back, and returning a
        // value makes it commit. Both appends inside have to follow that outcome.
        return storage::with_transaction<void>(*db.pool, [&](SQLite::Database& conn) -> Result<void> {
            // Both forms join the write around them: the one on the caller's connection
            // and the one that would otherwise be a write of its own.
            EXPECT_TRUE(api::append_audit_entry_on(conn, "default", std::string("u1"), "on", "x", "1", std::nullopt));
            api::append_audit_entry(db.pool, "acme", "nested", "x", "2", std::nullopt);
            // A refused row (unknown company) is reported and leaves the write usable.
            EXPECT_FALSE(api::append_audit_entry_on(conn, "no-such-company", std::nullopt, "x", "x", "3", std::nullopt));
            if (!succeed) return std::unexpected(CoreError::validation("refused"));
            return {};
        });
    };
    // The failing write goes first on purpose: the successful one after it must start the chain
    // with an empty previous hash, which it could not do if the last hash were remembered outside
    // the table.
    EXPECT_FALSE(write(false));
    EXPECT_EQ(db.count(), 0);
    EXPECT_TRUE(write(true));
    const auto rows = db.rows();
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0].action, "on");
    EXPECT_EQ(rows[1].action, "nested");
    // The rolled-back rows left no trace in the chain.
    EXPECT_EQ(rows[0].prev_hash, std::optional<std::string>(""));
    EXPECT_EQ(rows[1].prev_hash, rows[0].row_hash);
    EXPECT_TRUE(db.check().ok);
}

TEST(AuditChainCheck, AnEditedRowIsTheFirstBrokenRow) {
    struct Case {
        const char* what;
        std::string edit;     // SQL run on row 2 of 4 hashed rows (ids 1..4)
        std::int64_t broken;  // expected first broken id
        // Counts the hashed rows that verified before the break. The broken row itself is not
        // included: a break at row 2 gives 1, and a break at row 4 gives 3.
        std::uint64_t chained;
    };
    // An edited field breaks the row itself, because its hash no longer matches its contents. The
    // row hash edit drops the first digit and appends a 0, so the value keeps its length of 64 and
    // only the comparison can catch it.
    const std::vector<Case> cases = {
        {"details", "UPDATE audit_log SET details = 'changed' WHERE id = 2", 2, 1},
        {"details set to NULL", "UPDATE audit_log SET details = NULL WHERE id = 2", 2, 1},
        {"company", "UPDATE audit_log SET company_id = 'acme' WHERE id = 2", 2, 1},
        {"user", "UPDATE audit_log SET user_id = 'someone-else' WHERE id = 2", 2, 1},
        {"action", "UPDATE audit_log SET action = 'harmless' WHERE id = 2", 2, 1},
        {"entity type", "UPDATE audit_log SET entity_type = 'other' WHERE id = 2", 2, 1},
        {"entity id", "UPDATE audit_log SET entity_id = '99' WHERE id = 2", 2, 1},
        {"timestamp", "UPDATE audit_log SET timestamp = '2001-01-01 00:00:00' WHERE id = 2", 2, 1},
        {"previous hash", "UPDATE audit_log SET prev_hash = '' WHERE id = 2", 2, 1},
        {"row hash", "UPDATE audit_log SET row_hash = substr(row_hash, 2) || '0' WHERE id = 2", 2, 1},
        // A row turned into a legacy row: the next row no longer chains to its predecessor.
        {"hash removed", "UPDATE audit_log SET row_hash = NULL WHERE id = 2", 3, 1},
        // Removing a row is seen at the row after it.
        {"row deleted", "DELETE FROM audit_log WHERE id = 2", 3, 1},
        {"last row edited", "UPDATE audit_log SET details = 'x' WHERE id = 4", 4, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh database, because it drops the triggers and damages the rows for
        // good.
        AuditDb db;
        // Ids count from 1 and the loop from 0, so row 2 holds entity id "1" and details {"n":1}.
        // The edits must write other values than these to change anything.
        for (int i = 0; i < 4; ++i) {
            api::append_audit_entry_for_user(db.pool, "default", std::string("u1"), "booking.create", "transaction",
                                             std::to_string(i), std::string("{\"n\":" + std::to_string(i) + "}"));
        }
        ASSERT_TRUE(db.check().ok);
        // The table's triggers refuse updates and deletes, so they are dropped in the same exec
        // call, before the edit runs.
        ASSERT_EQ(db.exec("DROP TRIGGER trg_audit_log_no_update; DROP TRIGGER trg_audit_log_no_delete; " + c.edit),
                  "");
        const auto report = db.check();
        EXPECT_FALSE(report.ok);
        EXPECT_EQ(report.first_broken_id, std::optional<std::int64_t>(c.broken));
        EXPECT_EQ(report.chained_rows, c.chained);
    }
}

TEST(AuditChainCheck, ARowRehashedAfterAnEditMovesTheBreakToTheNextRow) {
    AuditDb db;
    append_n(db.pool, 3, "r");
    const auto rows = db.rows();
    // Row 2 of the chain is entity "r-1". Its new hash is computed over the forged details and the
    // unchanged previous hash, so the row verifies by itself. Row 3 still stores the old hash of
    // row 2, and that is where the check stops.
    const std::string fresh =
        api::compute_audit_row_hash(*rows[1].prev_hash, "default", "", "test", "item", "r-1", "forged",
                                    rows[1].timestamp);
    ASSERT_EQ(db.exec("DROP TRIGGER trg_audit_log_no_update; UPDATE audit_log SET details = 'forged', row_hash = '" +
                      fresh + "' WHERE id = 2"),
              "");
    const auto report = db.check();
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.first_broken_id, std::optional<std::int64_t>(3));
    EXPECT_EQ(report.chained_rows, 2U);
}

TEST(AuditChainCheck, AChainRestartedMidTableIsBroken) {
    AuditDb db;
    append_n(db.pool, 2, "a");
    // A row that starts over with an empty previous hash while hashed rows precede it.
    const std::string hash = api::compute_audit_row_hash("", "default", "", "x", "y", "z", "", "2025-01-01 00:00:00");
    ASSERT_EQ(db.exec("INSERT INTO audit_log (company_id, action, entity_type, entity_id, timestamp, prev_hash, "
                      "row_hash) VALUES ('default', 'x', 'y', 'z', '2025-01-01 00:00:00', '', '" +
                      hash + "')"),
              "");
    append_n(db.pool, 1, "b");
    const auto report = db.check();
    EXPECT_FALSE(report.ok);
    EXPECT_EQ(report.first_broken_id, std::optional<std::int64_t>(3));
    // Rows 1 and 2 verified. The row appended after the restart is not counted, since counting
    // ends at the first break.
    EXPECT_EQ(report.chained_rows, 2U);
    EXPECT_EQ(report.legacy_rows, 0U);
}

TEST(AuditLogTable, IsAppendOnly) {
    AuditDb db;
    append_n(db.pool, 1, "a");
    // The trigger's text is searched for within the driver's message rather than compared as a
    // whole, so any text the driver adds around it does not matter.
    EXPECT_NE(db.exec("UPDATE audit_log SET details = 'x'").find(
                  "audit_log is append-only: updates zijn niet toegestaan"),
              std::string::npos);
    EXPECT_NE(db.exec("DELETE FROM audit_log").find("audit_log is append-only: deletes zijn niet toegestaan"),
              std::string::npos);
    EXPECT_EQ(db.count(), 1);
}

TEST(AuditAppend, NeverFailsItsCaller) {
    // A short busy time-out, so that the held write lock is given up on quickly.
    storage::PoolOptions options;
    options.busy_timeout = std::chrono::milliseconds(200);
    AuditDb db(options);
    append_n(db.pool, 1, "before");

    // A company that does not exist (also the empty one): refused by the table, nothing stored.
    api::append_audit_entry(db.pool, "no-such-company", "a", "x", "1", std::nullopt);
    api::append_audit_entry_for_user(db.pool, "", std::string("u"), "a", "x", "1", std::nullopt);
    // No pool at all.
    api::append_audit_entry(nullptr, "default", "a", "x", "1", std::nullopt);
    EXPECT_EQ(db.count(), 1);

    // The database's write lock is held elsewhere: the append gives up after the busy time-out.
    {
        SQLite::Database other(db.file().string(), SQLite::OPEN_READWRITE);
        // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything. The append
        // can then only wait for its busy time-out and give up.
        other.exec("BEGIN IMMEDIATE");
        api::append_audit_entry(db.pool, "default", "locked", "x", "1", std::nullopt);
        other.exec("COMMIT");
    }
    EXPECT_EQ(db.count(), 1);

    // Later appends carry on the chain as if nothing happened.
    append_n(db.pool, 1, "after");
    // Exactly one row more than before: the append refused under the lock was dropped, not kept
    // for a later retry.
    EXPECT_EQ(db.count(), 2);
    const auto report = db.check();
    EXPECT_TRUE(report.ok);
    EXPECT_EQ(report.chained_rows, 2U);
}

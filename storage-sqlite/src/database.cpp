#include "vorandel/storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <vector>

#include "earlier_books.hpp"
#include "vorandel/storage/integrity.hpp"
#include "vorandel/storage/migrations.hpp"
#include "vorandel/storage/sqlite_process.hpp"
#include "vorandel/storage/sql_identifiers.hpp"

namespace vorandel::storage {
namespace {

std::string_view trim(std::string_view s) {
    const auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first n characters (not bytes) of a UTF-8 text.
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < s.size() && count < n) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

// The database's own text of an error ("database or disk is full").
std::string database_message(const CoreError& error) {
    const auto* storage = error.get<error_case::Storage>();
    return storage ? storage->message : error.to_string();
}

bool is_analyze(std::string_view statement) {
    std::string_view s = trim(statement);
    if (s.ends_with(';')) s.remove_suffix(1);
    return ascii_upper(trim(s)) == "ANALYZE";
}

// A one-time data correction of a script: a write of rows that runs only on books of an
// earlier build (it reads the schema version). What it changed is logged.
bool is_one_time_correction(std::string_view statement) {
    const std::string upper = ascii_upper(trim(statement).substr(0, 7));
    const bool writes_rows = upper.starts_with("INSERT") || upper.starts_with("UPDATE") || upper.starts_with("DELETE");
    return writes_rows && statement.find("pragma_user_version") != std::string_view::npos;
}

// The first line of a statement, which names its table.
std::string_view first_line(std::string_view statement) {
    statement = trim(statement);
    return statement.substr(0, statement.find('\n'));
}

// Whether the planner's statistics of a table no longer describe it: it has rows but no
// statistics, a full index of it has no statistics row, or its row count has more than
// doubled or halved since they were gathered. The count is estimated by the largest
// rowid, one index step, so the test never reads the table itself.
bool statistics_stale(SQLite::Database& db, const std::string& table) {
    SQLite::Statement estimate(db, "SELECT COALESCE(MAX(rowid), 0) FROM " + quote_sql_identifier(table));
    const std::int64_t rows = estimate.executeStep() ? estimate.getColumn(0).getInt64() : 0;
    if (rows == 0) return false;
    SQLite::Statement recorded(db, "SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = ?1");
    recorded.bind(1, table);
    if (!recorded.executeStep() || recorded.getColumn(0).isNull()) return true;
    const std::int64_t analyzed = recorded.getColumn(0).getInt64();
    if (rows > 2 * analyzed || 2 * rows < analyzed) return true;
    SQLite::Statement missing(db,
                              "SELECT COUNT(*) FROM pragma_index_list(?1) AS il WHERE il.partial = 0 AND NOT EXISTS "
                              "(SELECT 1 FROM sqlite_stat1 s WHERE s.tbl = ?1 AND s.idx = il.name)");
    missing.bind(1, table);
    return missing.executeStep() && missing.getColumn(0).getInt64() > 0;
}

// ANALYZE of the migration scripts, for the tables whose statistics are stale only. A
// plain ANALYZE reads every row of every index: on large books that is seconds at every
// start before the server listens, while the statistics it writes are the ones already
// there. Tables whose statistics still hold are left as they are.
void refresh_statistics(SQLite::Database& db) {
    std::vector<std::string> tables;
    {
        SQLite::Statement q(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
        while (q.executeStep()) tables.push_back(q.getColumn(0).getString());
    }
    const bool have_statistics = db.tableExists("sqlite_stat1");
    std::size_t analyzed = 0;
    for (const auto& table : tables) {
        if (have_statistics && !statistics_stale(db, table)) continue;
        db.exec("ANALYZE " + quote_sql_identifier(table));
        ++analyzed;
    }
    spdlog::debug("Planner statistics refreshed for {} of {} tables", analyzed, tables.size());
}

// The unique key of mailbox_messages holds the folder's UIDVALIDITY with the UID
// (script 075 adds the column). SQLite cannot change a table's key in place, so the
// table is made again, once: in one transaction, with foreign-key enforcement off (a
// dropped parent would otherwise take its attachments and captures with it), keeping
// every row and id, the AUTOINCREMENT counter, the indexes and the triggers. A failure
// leaves the table as it was.
Result<void> rekey_mailbox_messages(Pool& pool) {
    static constexpr const char* kColumns =
        "id, company_id, imap_uid, folder, sender, subject, received_at, attachment_count, status, error_message, "
        "created_at, source, imap_uidvalidity, message_id, content_digest";
    auto outcome = run_on_connection(pool, [](SQLite::Database& db) -> Result<void> {
        {
            SQLite::Statement q(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'mailbox_messages'");
            if (!q.executeStep()) return {};
            const std::string sql = q.getColumn(0).getString();
            if (sql.find("imap_uidvalidity, imap_uid)") != std::string::npos) return {};
            if (sql.find("content_digest") == std::string::npos) return {};  // script 075 did not run
        }
        db.exec("PRAGMA foreign_keys = OFF");
        db.exec("PRAGMA legacy_alter_table = ON");
        struct Restore {
            SQLite::Database& db;
            ~Restore() {
                try {
                    db.exec("PRAGMA legacy_alter_table = OFF");
                    db.exec("PRAGMA foreign_keys = ON");
                } catch (const std::exception& e) {
                    spdlog::error("Migration: connection settings not restored: {}", e.what());
                }
            }
        } restore{db};
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        std::vector<std::string> dependents;
        {
            SQLite::Statement q(db,
                                "SELECT sql FROM sqlite_master WHERE tbl_name = 'mailbox_messages' AND type IN "
                                "('index', 'trigger') AND sql IS NOT NULL ORDER BY type, name");
            while (q.executeStep()) dependents.push_back(q.getColumn(0).getString());
        }
        std::int64_t sequence = 0;
        {
            SQLite::Statement q(db, "SELECT seq FROM sqlite_sequence WHERE name = 'mailbox_messages'");
            if (q.executeStep()) sequence = q.getColumn(0).getInt64();
        }
        db.exec(
            "CREATE TABLE mailbox_messages_rekeyed (\n"
            "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "    company_id TEXT NOT NULL,\n"
            "    imap_uid INTEGER NOT NULL,\n"
            "    folder TEXT NOT NULL DEFAULT 'INBOX',\n"
            "    sender TEXT NOT NULL DEFAULT '',\n"
            "    subject TEXT NOT NULL DEFAULT '',\n"
            "    received_at TEXT NOT NULL,\n"
            "    attachment_count INTEGER NOT NULL DEFAULT 0,\n"
            "    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'processed', 'dismissed', "
            "'error')),\n"
            "    error_message TEXT,\n"
            "    created_at TEXT NOT NULL DEFAULT (datetime('now')),\n"
            "    source TEXT NOT NULL DEFAULT 'imap' CHECK (source IN ('imap', 'client_upload')),\n"
            "    imap_uidvalidity INTEGER NOT NULL DEFAULT 0,\n"
            "    message_id TEXT,\n"
            "    content_digest TEXT,\n"
            "    UNIQUE (company_id, folder, imap_uidvalidity, imap_uid)\n"
            ")");
        db.exec(std::string("INSERT INTO mailbox_messages_rekeyed (") + kColumns + ") SELECT " + kColumns +
                " FROM mailbox_messages");
        db.exec("DROP TABLE mailbox_messages");
        db.exec("ALTER TABLE mailbox_messages_rekeyed RENAME TO mailbox_messages");
        for (const auto& sql : dependents) db.exec(sql);
        {
            SQLite::Statement q(db,
                                "UPDATE sqlite_sequence SET seq = max(seq, ?1) WHERE name = 'mailbox_messages'");
            q.bind(1, static_cast<std::int64_t>(sequence));
            if (q.exec() == 0 && sequence > 0) {
                SQLite::Statement i(db, "INSERT INTO sqlite_sequence (name, seq) VALUES ('mailbox_messages', ?1)");
                i.bind(1, static_cast<std::int64_t>(sequence));
                i.exec();
            }
        }
        for (const char* child : {"mailbox_attachments", "mobile_captures"}) {
            SQLite::Statement check(db, std::string("PRAGMA foreign_key_check(") + child + ")");
            if (check.executeStep()) {
                return std::unexpected(CoreError::storage(std::string("rows of ") + child + " lost their message"));
            }
        }
        tx.commit();
        spdlog::info("Migration: mailbox messages are now keyed by folder, UIDVALIDITY and UID");
        return {};
    });
    if (!outcome) {
        spdlog::error("Migration: the key of mailbox_messages was not changed: {}", outcome.error().to_string());
    }
    return outcome;
}

// What books of earlier builds left naming bookings is mended once, right after this script
// and before the later scripts (which may move what the mend writes), on books whose
// recorded version is below it.
constexpr std::string_view kMendAfterScript = "102";
constexpr int kMendVersion = 102;

// The mend of earlier books (earlier_books.hpp) in one write: all of it lands or none.
Result<void> mend_earlier_books(Pool& pool, int recorded) {
    return run_on_connection(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
        auto mended = mend_earlier_books_in(db, recorded);
        if (!mended) return std::unexpected(mended.error());
        tx.commit();
        if (mended->any()) {
            spdlog::info(
                "Migration: books of an earlier build mended: staged bank lines {} still booked (their bank account "
                "noted), {} booked by the booking that holds their money, {} back in the inbox, {} left as they are "
                "(an amount that does not read); {} marks of a line given back written; drafts {} back in review, {} "
                "naming the booking of the draft that holds their item; {} documents of a gone booking unlinked; {} "
                "margin goods following their reversed bookings",
                mended->lines_noted, mended->lines_held_elsewhere, mended->lines_given_back, mended->lines_unreadable,
                mended->marks_written, mended->drafts_back_in_review, mended->drafts_held_elsewhere,
                mended->documents_unlinked, mended->goods_followed);
        }
        return {};
    });
}

}  // namespace

Result<std::string> database_file_from_url(std::string_view url) {
    constexpr std::string_view prefix = "sqlite:";
    if (!url.starts_with(prefix)) {
        return std::unexpected(CoreError::storage("unsupported database URL (expected sqlite:<path>): " +
                                                  std::string(url)));
    }
    std::string_view path = url.substr(prefix.size());
    if (path.starts_with("//")) path.remove_prefix(2);
    if (auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
    if (path.empty()) return std::unexpected(CoreError::storage("database URL names no file"));
    return std::string(path);
}

Result<PoolHandle> open_database(std::string_view url) {
    auto path = database_file_from_url(url);
    if (!path) return std::unexpected(path.error());
    return Pool::open(*path);
}

std::vector<std::string> split_sql_statements(std::string_view script) {
    std::vector<std::string> out;
    std::string current;
    bool in_trigger = false;

    std::size_t pos = 0;
    while (pos < script.size()) {
        std::size_t nl = script.find('\n', pos);
        std::string_view line = nl == std::string_view::npos ? script.substr(pos) : script.substr(pos, nl - pos);
        pos = nl == std::string_view::npos ? script.size() : nl + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);

        const std::string_view trimmed = trim(line);
        if (trimmed.size() >= 2 && trimmed.starts_with("--")) continue;

        current.append(line);
        current.push_back('\n');
        if (trimmed.empty()) continue;

        const std::string upper = ascii_upper(trimmed);
        if (in_trigger) {
            if (upper == "END;") {
                out.push_back(std::move(current));
                current.clear();
                in_trigger = false;
            }
        } else if (upper == "BEGIN" || upper.ends_with(" BEGIN")) {
            in_trigger = true;
        } else if (trimmed.ends_with(';')) {
            out.push_back(std::move(current));
            current.clear();
        }
    }
    if (!trim(current).empty()) out.push_back(std::move(current));
    return out;
}

bool is_already_applied_error(std::string_view message) {
    const std::string lower = ascii_lower(message);
    for (std::string_view needle : {"duplicate column name", "already exists", "duplicate", "no such column",
                                    "no such table", "no such index"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

Result<void> migrate(Pool& pool) {
    const int newest = newest_migration_number();
    // A database of a later build holds a schema this one does not know: running the
    // scripts on it would lower its version, and the later build would then repeat its
    // one-time data changes on it.
    auto recorded = with_connection<int>(pool, [](SQLite::Database& db) -> Result<int> {
        return db.execAndGet("PRAGMA user_version").getInt();
    });
    if (!recorded) {
        return std::unexpected(
            CoreError::storage("reading the schema version failed: " + database_message(recorded.error())));
    }
    if (*recorded > newest) return std::unexpected(CoreError::storage(newer_schema_text(*recorded, newest)));

    for (const auto& script : migrations()) {
        for (const auto& raw : split_sql_statements(script.text)) {
            const std::string_view statement = trim(raw);
            if (statement.empty()) continue;
            auto outcome = run_on_connection(pool, [&](SQLite::Database& db) -> Result<void> {
                if (is_analyze(statement)) {
                    refresh_statistics(db);
                } else if (const int changed = db.exec(std::string(statement));
                           changed > 0 && is_one_time_correction(statement)) {
                    spdlog::info("Migration {}: one-time correction, rows changed: {} ({})", script.file_name, changed,
                                 first_chars(first_line(statement), 120));
                }
                return {};
            });
            if (outcome) continue;
            const std::string message = database_message(outcome.error());
            if (is_already_applied_error(message)) {
                spdlog::debug("Migration statement skipped (already applied): {}", message);
                continue;
            }
            const std::string shown = first_chars(statement, 200);
            spdlog::error(
                "Migration statement FAILED (not an 'already applied' error — check the schema): {}\n  statement: {}",
                message, shown);
            // The rest is not run and the version stays as it was: the next start repeats
            // every statement, the one-time data changes included, once the cause is gone.
            return std::unexpected(CoreError::storage("migration script " + std::string(script.file_name) +
                                                      " failed: " + message + "\n  statement: " + shown));
        }
        if (script.number == kMendAfterScript && *recorded < kMendVersion) {
            if (auto mended = mend_earlier_books(pool, *recorded); !mended) {
                spdlog::error("Migration: the books of an earlier build were not mended: {}",
                              mended.error().to_string());
                return std::unexpected(CoreError::storage("migration script " + std::string(script.file_name) +
                                                          " failed: mending the books of an earlier build: " +
                                                          database_message(mended.error())));
            }
        }
    }
    if (auto rekeyed = rekey_mailbox_messages(pool); !rekeyed) {
        return std::unexpected(
            CoreError::storage("changing the key of mailbox_messages failed: " + database_message(rekeyed.error())));
    }
    check_tenant_triggers(pool);
    // The schema version, written only once every statement of this run succeeded: a
    // backup of this database names the build it needs, and the one-time data changes of
    // the scripts (keyed on this version) have run whole.
    auto written = run_on_connection(pool, [&](SQLite::Database& db) -> Result<void> {
        db.exec("PRAGMA user_version = " + std::to_string(newest));
        return {};
    });
    if (!written) {
        spdlog::error("Migration: schema version {} not recorded: {}", newest, written.error().to_string());
        return std::unexpected(CoreError::storage("recording schema version " + std::to_string(newest) +
                                                  " failed: " + database_message(written.error())));
    }
    return {};
}

std::string newer_schema_text(int recorded, int newest) {
    return "Deze database is gemaakt door een nieuwere versie van Vorandel (schemaversie " + std::to_string(recorded) +
           ", deze installatie: " + std::to_string(newest) +
           ") en kan hier niet worden geopend. Werk Vorandel eerst bij.";
}

std::optional<int> header_schema_version(std::string_view header) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
    // Only a database header has a version to read: its payload fractions, bytes 21 to 23,
    // are fixed.
    if (header.size() < kDatabaseHeaderSize || byte(21) != 64 || byte(22) != 32 || byte(23) != 32) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>((byte(60) << 24) | (byte(61) << 16) | (byte(62) << 8) | byte(63));
}

std::optional<int> recorded_schema_version(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    // With no log beside it the file's header holds the version: read there, SQLite would
    // make a log and its index beside a database in WAL mode even to read it.
    const auto log_size = std::filesystem::file_size(file.string() + "-wal", ec);
    if (ec || log_size == 0) {
        std::ifstream in(file, std::ios::binary);
        std::string header(kDatabaseHeaderSize, '\0');
        if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) return std::nullopt;
        if (!header.starts_with(std::string_view("SQLite format 3\0", 16))) return std::nullopt;
        return header_schema_version(header);
    }
    // A log left behind may hold a later version than the header: SQLite reads through it,
    // on a read-only connection, so the file stays as it is. SQLite's process-wide
    // settings are made first: this read may be the process's first use of SQLite.
    (void)configure_sqlite_process();
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::optional<int> version;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10'000);
        sqlite3_stmt* q = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &q, nullptr) == SQLITE_OK &&
            sqlite3_step(q) == SQLITE_ROW) {
            version = sqlite3_column_int(q, 0);
        }
        sqlite3_finalize(q);
    }
    sqlite3_close_v2(db);
    return version;
}

int newest_migration_number() {
    int newest = 0;
    for (const auto& script : migrations()) {
        int number = 0;
        for (const char c : script.number) {
            if (c < '0' || c > '9' || number > 100'000) break;
            number = number * 10 + (c - '0');
        }
        newest = std::max(newest, number);
    }
    return newest;
}

}  // namespace vorandel::storage

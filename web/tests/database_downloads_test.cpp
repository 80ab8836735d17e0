// The whole-database downloads written into a file and sent from it: the script is the
// same text, byte for byte, as the script built whole in memory was; the script and the
// image hold the books and every stored document byte for byte; a temporary folder
// without room answers the storage error and keeps nothing.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "small_disk.hpp"
#include "test_server.hpp"
#include "vorandel/api/companies/companies.hpp"
#include "vorandel/api/temp_file.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"
#include "vorandel/storage/sql_identifiers.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// ------------------------------------------------------------ the script as it was built
// The script as the server built it in memory before it was written in parts; the
// streamed script must equal it byte for byte.

void reference_hex(std::string& out, const SQLite::Column& column) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const auto* bytes = static_cast<const unsigned char*>(column.getBlob());
    const int size = column.getBytes();
    out += "X'";
    for (int i = 0; i < size; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 0x0F];
    }
    out += '\'';
}

void reference_literal(std::string& out, const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: out += std::to_string(column.getInt64()); return;
        case SQLITE_FLOAT: out += api::companies::format_real_literal(column.getDouble()); return;
        case SQLITE_BLOB: reference_hex(out, column); return;
        case SQLITE_TEXT: {
            const std::string text(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
            if (!is_valid_utf8(text)) {
                out += "CAST(";
                reference_hex(out, column);
                out += " AS TEXT)";
                return;
            }
            out += storage::quote_sql_string(text);
            return;
        }
        default: out += "NULL"; return;
    }
}

std::string reference_comment(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

void reference_table(std::string& out, SQLite::Database& db, const std::string& table) {
    const std::string quoted = storage::quote_sql_identifier(table);
    try {
        SQLite::Statement q(db, "SELECT * FROM " + quoted);
        std::vector<std::string> lines;
        std::string prefix;
        while (q.executeStep()) {
            if (prefix.empty()) {
                std::vector<std::string> names;
                for (int i = 0; i < q.getColumnCount(); ++i) names.emplace_back(q.getColumnName(i));
                prefix = "INSERT INTO " + quoted + " (" + storage::join_sql_list(storage::quote_sql_identifiers(names)) +
                         ") VALUES (";
            }
            std::string line = prefix;
            for (int i = 0; i < q.getColumnCount(); ++i) {
                if (i > 0) line += ", ";
                reference_literal(line, q.getColumn(i));
            }
            line += ");\n";
            lines.push_back(std::move(line));
        }
        if (lines.empty()) return;
        out += "-- Data: " + reference_comment(table) + " (" + std::to_string(lines.size()) + " rijen)\n";
        for (const std::string& line : lines) out += line;
        out += "\n";
    } catch (const std::exception& e) {
        out += "-- (skip) " + reference_comment(table) + ": " + reference_comment(e.what()) + "\n";
    }
}

std::string reference_dump(SQLite::Database& db, const std::string& generated_at) {
    std::string out;
    out += "-- Vorandel database SQL dump\n";
    out += "-- Gegenereerd: " + reference_comment(generated_at) + "\n";
    out += "-- Compatible: SQLite 3 (round-trip). Andere engines (Postgres/MySQL) na lichte schema-aanpassingen.\n\n";
    out += "PRAGMA foreign_keys = OFF;\n";
    out += "BEGIN TRANSACTION;\n\n";
    SQLite::Transaction snapshot(db);
    std::vector<std::pair<std::string, std::pair<std::string, std::string>>> schema;
    SQLite::Statement q(db,
                        "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL "
                        "ORDER BY CASE type WHEN 'table' THEN 1 WHEN 'index' THEN 2 WHEN 'trigger' THEN 3 ELSE 4 END, "
                        "name");
    while (q.executeStep()) {
        schema.push_back({q.getColumn(0).getString(), {q.getColumn(1).getString(), q.getColumn(2).getString()}});
    }
    std::vector<std::string> tables;
    for (const auto& [type, row] : schema) {
        if (type != "table") continue;
        out += row.second + ";\n";
        tables.push_back(row.first);
    }
    out += "\n";
    std::stable_partition(tables.begin(), tables.end(), [](const std::string& t) { return t == "companies"; });
    for (const std::string& table : tables) reference_table(out, db, table);
    if (db.tableExists("sqlite_sequence")) {
        std::string counters;
        reference_table(counters, db, "sqlite_sequence");
        if (!counters.empty()) out += "DELETE FROM \"sqlite_sequence\";\n" + counters;
    }
    bool others = false;
    for (const auto& [type, row] : schema) {
        if (type == "table") continue;
        out += row.second + ";\n";
        others = true;
    }
    if (others) out += "\n";
    out += "COMMIT;\n";
    snapshot.commit();
    return out;
}

// ------------------------------------------------------------ helpers

std::string file_bytes(const api::TempFile& file) {
    std::string out(static_cast<std::size_t>(file.size()), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(file.descriptor(), out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n <= 0) {
            ADD_FAILURE() << "cannot read the answer file";
            return {};
        }
        done += static_cast<std::size_t>(n);
    }
    return out;
}

// Where two texts first differ, with some text around it, for a failure message.
std::string first_difference(const std::string& a, const std::string& b) {
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    if (at == a.size() && at == b.size()) return "equal";
    const std::size_t from = at > 80 ? at - 80 : 0;
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at " +
           std::to_string(at) + ":\n" + a.substr(from, 160) + "\n----\n" + b.substr(from, 160);
}

void write_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << file;
}

// `sqlite3 <database> < <script>`: the exit status and what it wrote to standard error.
std::pair<int, std::string> load_with_shell(const fs::path& database, const fs::path& script,
                                            const fs::path& errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, script.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string program = "sqlite3";
    std::string target = database.string();
    char* argv[] = {program.data(), target.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return {-1, "sqlite3 could not be started"};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), read_text_file(errors)};
}

// For each table of `a` (and of `b`): the rows of one that the other lacks, compared
// value by value with their storage class (a blob never equals a text).
std::map<std::string, std::pair<std::int64_t, std::int64_t>> row_differences(const fs::path& a, const fs::path& b) {
    SQLite::Database db(a.string(), SQLite::OPEN_READONLY);
    db.exec("ATTACH DATABASE " + storage::quote_sql_string(b.string()) + " AS other");
    std::set<std::string> tables;
    for (const char* schema : {"main", "other"}) {
        SQLite::Statement q(db, std::string("SELECT name FROM ") + schema +
                                    ".sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_stat%'");
        while (q.executeStep()) tables.insert(q.getColumn(0).getString());
    }
    std::map<std::string, std::pair<std::int64_t, std::int64_t>> out;
    for (const std::string& table : tables) {
        const std::string t = storage::quote_sql_identifier(table);
        const auto only = [&](const char* x, const char* y) -> std::int64_t {
            try {
                return db.execAndGet("SELECT COUNT(*) FROM (SELECT * FROM " + std::string(x) + "." + t +
                                     " EXCEPT SELECT * FROM " + y + "." + t + ")")
                    .getInt64();
            } catch (const std::exception&) {
                return -1;  // the table is missing on one side
            }
        };
        const auto in_a = only("main", "other");
        const auto in_b = only("other", "main");
        if (in_a != 0 || in_b != 0) out[table] = {in_a, in_b};
    }
    return out;
}

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};

// Receipts with what a blob can hold: NUL bytes, quotes, bytes that are not UTF-8, and
// one large enough to be written in many parts.
std::vector<std::string> receipts() {
    std::mt19937 random(109);
    std::string large = "%PDF-1.7\n";
    while (large.size() < (1 << 20) + 4321) large.push_back(static_cast<char>(random() & 0xFF));
    return {std::string("%PDF-1.4\0\0\xFF\xFE'O''Brien'\n\r\\\"", 26), "%PDF-" + std::string(3000, '\0'),
            std::move(large)};
}

const std::string kBoundary = "b0und4ry";

struct Downloads : ::testing::Test {
    TestServer server;
    fs::path db = server.db_file();
    std::multimap<std::string, std::string> auth = session_headers(create_user_with_session(db, "root"));

    HttpResult get(const std::string& path) const { return server.client().answer_wait(std::chrono::seconds(120)).get(path, auth); }

    // The ids of the uploaded documents, in the order given, each of a booking of its own.
    std::vector<std::string> upload(const std::vector<std::string>& documents) const {
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < documents.size(); ++i) {
            db_exec(db, "INSERT OR IGNORE INTO transactions (company_id, id, journal_id, description, period_number, "
                        "fiscal_year, date) VALUES ('default', " + std::to_string(i + 1) +
                            ", 'MEMO', 'Bon', 3, 2024, '2024-03-05')");
            const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"r" +
                                     std::to_string(i) + ".pdf\"\r\nContent-Type: application/pdf\r\n\r\n" +
                                     documents[i] + "\r\n--" + kBoundary + "--\r\n";
            auto r = server.client().request("POST", "/api/v1/documents?transaction_id=" + std::to_string(i + 1), body,
                                             auth, "multipart/form-data; boundary=" + kBoundary);
            EXPECT_EQ(r.status, 200) << r.body;
            if (r.status != 200) return {};
            ids.push_back(Json::parse(r.body)["id"].get<std::string>());
        }
        return ids;
    }
};

// The bytes a database holds for a document.
std::string stored_document(const fs::path& database, const std::string& id) {
    SQLite::Database d(database.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(d, "SELECT data FROM documents WHERE id = ?1");
    q.bind(1, id);
    if (!q.executeStep()) return "(no row)";
    const SQLite::Column data = q.getColumn(0);
    return std::string(static_cast<const char*>(data.getBlob()), static_cast<std::size_t>(data.getBytes()));
}

}  // namespace

// The script written row by row is the script that was built whole, for values of every
// kind: blobs with NUL bytes and one spread over many writes, texts with quotes and line
// breaks, a text that is not UTF-8, reals, extreme integers, an empty table, a table
// without rowid, a name that needs quoting, views, triggers and the key counters.
TEST(DatabaseScript, EqualsTheScriptBuiltWholeByteForByte) {
    TempDir dir;
    const fs::path file = dir.path() / "books.db";
    auto pool = storage::open_database("sqlite:" + file.string());
    ASSERT_TRUE(pool.has_value()) << pool.error().to_string();
    EXPECT_TRUE(storage::migrate(**pool));
    ASSERT_TRUE(storage::ensure_company_row(**pool, "default", "Mijn Administratie").has_value());
    db_exec(file,
            "INSERT INTO companies (id, name) VALUES ('acme', 'Acme O''Brien BV');"
            "INSERT INTO audit_log (company_id, action, entity_type, entity_id) VALUES ('acme', 'a', 'b', 'c');"
            "CREATE TABLE values_of_every_kind (id INTEGER PRIMARY KEY, b BLOB, t TEXT, r REAL, i INTEGER, n);"
            "INSERT INTO values_of_every_kind (b, t, r, i, n) VALUES "
            "(x'00FF00ab', 'O''Brien ''x'' ''', 2.0, -9223372036854775808, NULL),"
            "(x'', '', 0.1, 9223372036854775807, 'line one\nline two\r\n\\back'),"
            "(randomblob(3000000), CAST(x'4142FF00' AS TEXT), -1.5e-7, 0, 1e999),"
            "(zeroblob(70000), 'plain', 1e21, 1, x'27');"
            "CREATE TABLE \"odd \"\"name\"\"\nDELETE FROM companies;\" (v BLOB, r REAL);"
            "INSERT INTO \"odd \"\"name\"\"\nDELETE FROM companies;\" VALUES (x'00AB', 2.0);"
            "CREATE TABLE nothing_in_it (x);"
            "CREATE TABLE keyed (k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
            "INSERT INTO keyed VALUES ('b', 2), ('a', 1);"
            "CREATE VIEW kinds AS SELECT id FROM values_of_every_kind;"
            "CREATE TRIGGER keyed_guard BEFORE DELETE ON keyed BEGIN SELECT RAISE(ABORT, 'no'); END;");
    ASSERT_GT(db_scalar(file, "SELECT COUNT(*) FROM audit_log"), 0);  // the counters are in the script

    const std::string generated_at = "2026-12-16 14:30:00";
    auto dumped = api::companies::dump_database_as_sql(**pool, generated_at);
    ASSERT_TRUE(dumped.has_value()) << dumped.error().to_string();
    const std::string streamed = file_bytes(**dumped);
    SQLite::Database reader(file.string(), SQLite::OPEN_READONLY);
    const std::string whole = reference_dump(reader, generated_at);
    ASSERT_GT(whole.size(), std::size_t{6'000'000});
    EXPECT_TRUE(streamed == whole) << first_difference(streamed, whole);
    EXPECT_NE(streamed.find("-- Data: odd \"name\" DELETE FROM companies; (1 rijen)\n"), std::string::npos);
    EXPECT_EQ(streamed.find("-- Data: nothing_in_it"), std::string::npos);
}

TEST_F(Downloads, ScriptAndImageHoldTheBooksAndEveryDocumentByteForByte) {
    create_company(db, "acme", "Acme BV");
    const auto documents = receipts();
    const auto ids = upload(documents);
    ASSERT_EQ(ids.size(), documents.size());
    TempDir dir;

    // The image: the live rows as they were when it was made.
    auto image = get("/api/v1/companies/backup");
    ASSERT_EQ(image.status, 200) << image.body;
    EXPECT_EQ(image.header("content-type"), "application/x-sqlite3");
    EXPECT_EQ(image.header("content-length"), std::to_string(image.body.size()));
    ASSERT_TRUE(image.body.starts_with(kSqliteHeader));
    const fs::path image_file = dir.path() / "image.db";
    ASSERT_NO_FATAL_FAILURE(write_file(image_file, image.body));
    EXPECT_EQ(db_text(image_file, "PRAGMA integrity_check"), "ok");

    // The script, loaded into an empty database by the command-line shell.
    auto script = get("/api/v1/companies/backup-sql");
    ASSERT_EQ(script.status, 200) << script.body;
    EXPECT_EQ(script.header("content-type"), "application/sql; charset=utf-8");
    ASSERT_TRUE(script.body.starts_with("-- Vorandel database SQL dump\n"));
    ASSERT_TRUE(script.body.ends_with("\nCOMMIT;\n"));
    const fs::path script_file = dir.path() / "dump.sql";
    ASSERT_NO_FATAL_FAILURE(write_file(script_file, script.body));
    const fs::path replay = dir.path() / "replay.db";
    const auto [status, errors] = load_with_shell(replay, script_file, dir.path() / "errors.txt");
    ASSERT_EQ(status, 0) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_EQ(db_text(replay, "PRAGMA integrity_check"), "ok");

    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE("document " + std::to_string(i));
        EXPECT_TRUE(stored_document(db, ids[i]) == documents[i]);
        EXPECT_TRUE(stored_document(image_file, ids[i]) == documents[i]);
        EXPECT_TRUE(stored_document(replay, ids[i]) == documents[i]);
    }

    // Every table holds the same rows in the image and in the loaded script, except the
    // audit entry of the image's own download, which came after the image and before the
    // script (and its key counter).
    const auto script_against_image = row_differences(replay, image_file);
    for (const auto& [table, counts] : script_against_image) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(table == "audit_log" || table == "sqlite_sequence")
            << counts.first << " rows only in the script, " << counts.second << " only in the image";
    }
    EXPECT_EQ(db_scalar(replay, "SELECT COUNT(*) FROM audit_log") - db_scalar(image_file, "SELECT COUNT(*) FROM audit_log"), 1);
    EXPECT_EQ(db_scalar(replay, "SELECT COUNT(*) FROM audit_log WHERE action = 'database_download'"), 1);

    // The live database holds what the image holds; since then only audit entries came.
    const auto live_against_image = row_differences(db, image_file);
    for (const auto& [table, counts] : live_against_image) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(table == "audit_log" || table == "sqlite_sequence") << counts.first << " / " << counts.second;
        if (table == "audit_log") {
            EXPECT_EQ(counts.second, 0) << "entries of the image not in the live database";
        }
    }
}

// A temporary folder without room: both downloads answer the storage error, nothing of
// them stays in the folder, and once there is room again they work without a restart.
TEST(DatabaseDownloadsOnAFullDisk, AnswerTheStorageErrorAndLeaveNothing) {
    VORANDEL_SMALL_DISK(disk, 256 * 1024);
    TestServer server;
    const auto auth = session_headers(create_user_with_session(server.db_file(), "root"));
    // A document larger than the folder: the script cannot fit in it.
    db_exec(server.db_file(), "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data) VALUES "
                              "('d1', 'default', 'r.pdf', 'application/pdf', 400000, randomblob(400000))");
    ScopedEnv env;
    env.set("TMPDIR", disk.path().string());
    const std::uint64_t free_before = disk.free_bytes();

    for (const std::string path : {"/api/v1/companies/backup", "/api/v1/companies/backup-sql"}) {
        SCOPED_TRACE(path);
        auto r = server.client().get(path, auth);
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error_key", ""), "error.storage") << r.body;
        EXPECT_TRUE(fs::is_empty(disk.path()));
        EXPECT_TRUE(eventually([&] { return disk.free_bytes() == free_before; }, std::chrono::seconds(10)));
    }

    ASSERT_TRUE(disk.resize(64 << 20));
    for (const std::string path : {"/api/v1/companies/backup", "/api/v1/companies/backup-sql"}) {
        SCOPED_TRACE(path);
        auto r = server.client().get(path, auth);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_GT(r.body.size(), std::size_t{400000});
        EXPECT_TRUE(fs::is_empty(disk.path()));
    }
}

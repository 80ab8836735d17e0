// The whole database as a download: a consistent SQLite image, or an SQL script that
// replays into an empty database.

#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/companies/companies.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/backup_files.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sql_identifiers.hpp"
#include "vorandel/storage/temp_names.hpp"

namespace vorandel::api::companies {
namespace {

namespace fs = std::filesystem;

CoreError read_failure(const std::string& why) { return CoreError::export_("Failed to read database: " + why); }

void append_hex_blob(std::string& out, const SQLite::Column& column) {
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

void append_literal(std::string& out, const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: out += std::to_string(column.getInt64()); return;
        case SQLITE_FLOAT: out += format_real_literal(column.getDouble()); return;
        case SQLITE_BLOB: append_hex_blob(out, column); return;
        case SQLITE_TEXT: {
            const std::string text(static_cast<const char*>(column.getBlob()), static_cast<std::size_t>(column.getBytes()));
            if (!is_valid_utf8(text)) {
                // Kept byte for byte: a text literal of the script must be UTF-8.
                out += "CAST(";
                append_hex_blob(out, column);
                out += " AS TEXT)";
                return;
            }
            out += storage::quote_sql_string(text);
            return;
        }
        default: out += "NULL"; return;
    }
}

// Text placed in a "--" comment line: a line break would end the comment and let the
// rest be read as SQL when the script is replayed.
std::string comment_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

struct SchemaRow {
    std::string type;
    std::string name;
    std::string sql;
};

}  // namespace

std::string format_real_literal(double value) {
    if (!std::isfinite(value)) return "NULL";
    // Shortest digits that read back as the same double, in positional notation.
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (r.ec != std::errc{}) return "NULL";
    return std::string(buffer, r.ptr);
}

Result<std::string> database_image(storage::Pool& pool) {
    // The copy needs a name (SQLite writes it and its journal by name): it goes in a
    // private folder, removed when the copy is read, or at the next start after a crash.
    auto dir = storage::PrivateTempDir::create(storage::kSnapshotFolderPrefix);
    if (!dir) return fail(read_failure("cannot create a temporary folder"));
    const fs::path file = dir->path() / "snapshot.db";
    // VACUUM INTO copies what is committed, the write-ahead log included, at one moment.
    auto made = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db, "VACUUM INTO ?1");
        q.bind(1, file.string());
        q.exec();
        return {};
    });
    if (!made) return fail(read_failure(made.error().to_string()));
    ::chmod(file.c_str(), 0600);
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail(read_failure("cannot open the snapshot"));
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return fail(read_failure("cannot read the snapshot"));
    return body;
}

namespace {

// The rows of one table as INSERT statements, in a block headed by a comment; nothing for
// a table without rows, a "-- (skip)" line for one that cannot be read.
void append_table_data(std::string& out, SQLite::Database& db, const std::string& table) {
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
                append_literal(line, q.getColumn(i));
            }
            line += ");\n";
            lines.push_back(std::move(line));
        }
        if (lines.empty()) return;
        out += "-- Data: " + comment_text(table) + " (" + std::to_string(lines.size()) + " rijen)\n";
        for (const std::string& line : lines) out += line;
        out += "\n";
    } catch (const std::exception& e) {
        out += "-- (skip) " + comment_text(table) + ": " + comment_text(e.what()) + "\n";
    }
}

}  // namespace

Result<std::string> dump_database_as_sql(storage::Pool& pool, const std::string& generated_at) {
    return storage::with_connection<std::string>(pool, [&](SQLite::Database& db) -> Result<std::string> {
        std::string out;
        out += "-- Vorandel database SQL dump\n";
        out += "-- Gegenereerd: " + comment_text(generated_at) + "\n";
        out += "-- Compatible: SQLite 3 (round-trip). Andere engines (Postgres/MySQL) na lichte schema-aanpassingen.\n\n";
        // Rows go in table by table, a child table's before its parent's when the names
        // sort so: the replay checks no foreign keys while it loads.
        out += "PRAGMA foreign_keys = OFF;\n";
        out += "BEGIN TRANSACTION;\n\n";

        // Every table is read in one read transaction, so the script is one state of the
        // database and its rows agree with each other.
        SQLite::Transaction snapshot(db);

        std::vector<SchemaRow> schema;
        try {
            SQLite::Statement q(db,
                                "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND sql IS "
                                "NOT NULL ORDER BY CASE type WHEN 'table' THEN 1 WHEN 'index' THEN 2 WHEN 'trigger' "
                                "THEN 3 ELSE 4 END, name");
            while (q.executeStep()) {
                schema.push_back(SchemaRow{q.getColumn(0).getString(), q.getColumn(1).getString(),
                                           q.getColumn(2).getString()});
            }
        } catch (const std::exception& e) {
            return fail(CoreError::storage(std::string("schema dump: ") + e.what()));
        }

        // The tables first, then their rows, and only then the indexes, triggers and
        // views: a trigger guards the rows written after it, and some refuse rows the
        // database rightly keeps (the audit trail of a purged company outlives it).
        std::vector<std::string> tables;
        for (const SchemaRow& row : schema) {
            if (row.type != "table") continue;
            out += row.sql + ";\n";
            tables.push_back(row.name);
        }
        out += "\n";

        // Companies come first, so a guard of the replaying side finds them; the other
        // tables follow in the order of the schema.
        std::stable_partition(tables.begin(), tables.end(), [](const std::string& t) { return t == "companies"; });
        for (const std::string& table : tables) append_table_data(out, db, table);

        // The counters of AUTOINCREMENT keys: without them the replay would hand out
        // again the keys of rows that were deleted.
        if (db.tableExists("sqlite_sequence")) {
            std::string counters;
            append_table_data(counters, db, "sqlite_sequence");
            if (!counters.empty()) out += "DELETE FROM \"sqlite_sequence\";\n" + counters;
        }

        bool others = false;
        for (const SchemaRow& row : schema) {
            if (row.type == "table") continue;
            out += row.sql + ";\n";
            others = true;
        }
        if (others) out += "\n";
        out += "COMMIT;\n";
        snapshot.commit();
        return out;
    });
}

Result<DatabaseDownload> seal_database_download(storage::Pool& pool, DatabaseDownload download) {
    std::string password = storage::load_setting_or_default(pool, "default", "backup_encryption_password", "");
    if (password.empty()) return download;
    const std::span<const std::uint8_t> plain(reinterpret_cast<const std::uint8_t*>(download.data.data()),
                                              download.data.size());
    auto sealed = storage::encrypt_backup(plain, password);
    std::fill(password.begin(), password.end(), '\0');
    std::fill(download.data.begin(), download.data.end(), '\0');
    if (!sealed) return fail(CoreError::storage("backup encrypt: " + sealed.error().message()));
    download.data.assign(reinterpret_cast<const char*>(sealed->data()), sealed->size());
    download.file_name += ".enc";
    download.content_type = "application/octet-stream";
    return download;
}

void audit_database_download(const storage::PoolHandle& pool, const std::string& user_id, std::string_view action,
                             const std::string& file_name) {
    append_audit_entry_for_user(pool, "system", user_id, action, "database", file_name, std::nullopt);
}

}  // namespace vorandel::api::companies

// The whole database as a download: a consistent SQLite image, or an SQL script that
// replays into an empty database. Both are written into a file without a name and sent
// from it in parts, so a request holds about one row in memory whatever the books hold.

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "vorandel/api/audit.hpp"
#include "vorandel/api/companies/companies.hpp"
#include "vorandel/api/temp_file.hpp"
#include "vorandel/api/temp_file_sink.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/storage/sql_identifiers.hpp"
#include "vorandel/storage/temp_names.hpp"

namespace vorandel::api::companies {
namespace {

namespace fs = std::filesystem;

CoreError read_failure(const std::string& why) { return CoreError::export_("Failed to read database: " + why); }
CoreError temp_failure(const std::string& why) { return CoreError::storage("temporary file: " + why); }

// Appends to a file without a name through a buffer of its own. The first failing write
// is kept and everything after it dropped, so a full disk ends the work with its error
// instead of a file cut short.
class FileWriter {
public:
    explicit FileWriter(int fd) : fd_(fd) { buffer_.reserve(kFlushAt + 64 * 1024); }
    ~FileWriter() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    void put(std::string_view bytes) {
        if (error_ != 0) return;
        buffer_.append(bytes);
        if (buffer_.size() >= kFlushAt) flush();
    }
    void put(char c) {
        if (error_ != 0) return;
        buffer_.push_back(c);
        if (buffer_.size() >= kFlushAt) flush();
    }
    [[nodiscard]] bool failed() const { return error_ != 0; }
    // Where the next byte goes.
    [[nodiscard]] std::uint64_t offset() const { return written_ + buffer_.size(); }

    // Drops everything from `at` on (an offset this writer gave).
    void cut_back(std::uint64_t at) {
        if (error_ != 0) return;
        if (at >= written_) {
            buffer_.resize(static_cast<std::size_t>(at - written_));
            return;
        }
        buffer_.clear();
        if (::ftruncate(fd_, static_cast<off_t>(at)) != 0) {
            error_ = errno;
            return;
        }
        written_ = at;
    }

    // The finished file, answered from its descriptor.
    Result<std::shared_ptr<TempFile>> finish() {
        flush();
        if (error_ != 0) return fail(temp_failure(std::strerror(error_)));
        const int fd = fd_;
        fd_ = -1;
        return TempFile::adopt(fd);
    }

private:
    static constexpr std::size_t kFlushAt = 1 << 20;

    void flush() {
        std::size_t done = 0;
        while (error_ == 0 && done < buffer_.size()) {
            const ssize_t n = ::pwrite(fd_, buffer_.data() + done, buffer_.size() - done,
                                       static_cast<off_t>(written_ + done));
            if (n < 0) {
                if (errno != EINTR) error_ = errno;
                continue;
            }
            if (n == 0) error_ = ENOSPC;
            done += static_cast<std::size_t>(n);
        }
        written_ += done;
        buffer_.clear();
    }

    int fd_;
    std::string buffer_;
    std::uint64_t written_ = 0;
    int error_ = 0;
};

void put_hex_blob(FileWriter& out, const unsigned char* bytes, std::size_t size) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out.put("X'");
    // In slices, so a large blob never stands twice in memory as text.
    char slice[2 * 16 * 1024];
    for (std::size_t at = 0; at < size;) {
        const std::size_t n = std::min<std::size_t>(size - at, sizeof slice / 2);
        for (std::size_t i = 0; i < n; ++i) {
            slice[2 * i] = kHex[bytes[at + i] >> 4];
            slice[2 * i + 1] = kHex[bytes[at + i] & 0x0F];
        }
        out.put(std::string_view(slice, 2 * n));
        at += n;
    }
    out.put('\'');
}

// A text between single quotes, each single quote doubled, nothing else escaped.
void put_quoted_text(FileWriter& out, std::string_view text) {
    out.put('\'');
    for (std::size_t quote = text.find('\''); quote != std::string_view::npos; quote = text.find('\'')) {
        out.put(text.substr(0, quote + 1));
        out.put('\'');
        text.remove_prefix(quote + 1);
    }
    out.put(text);
    out.put('\'');
}

void put_literal(FileWriter& out, const SQLite::Column& column) {
    switch (column.getType()) {
        case SQLITE_INTEGER: out.put(std::to_string(column.getInt64())); return;
        case SQLITE_FLOAT: out.put(format_real_literal(column.getDouble())); return;
        case SQLITE_BLOB:
            put_hex_blob(out, static_cast<const unsigned char*>(column.getBlob()),
                         static_cast<std::size_t>(column.getBytes()));
            return;
        case SQLITE_TEXT: {
            const auto* bytes = static_cast<const char*>(column.getBlob());
            const std::string_view text(bytes, static_cast<std::size_t>(column.getBytes()));
            if (!is_valid_utf8(text)) {
                // Kept byte for byte: a text literal of the script must be UTF-8.
                out.put("CAST(");
                put_hex_blob(out, reinterpret_cast<const unsigned char*>(text.data()), text.size());
                out.put(" AS TEXT)");
                return;
            }
            put_quoted_text(out, text);
            return;
        }
        default: out.put("NULL"); return;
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

Result<std::shared_ptr<TempFile>> database_image(storage::Pool& pool) {
    // The copy needs a name (SQLite writes it by name): one that the next start removes
    // should the process die before the name is gone. The file is made here, empty and
    // of this user only, and kept open; its name goes as soon as the copy is written, and
    // the answer is sent from the descriptor.
    const fs::path file = storage::temp_folder() / storage::temp_name(storage::kSnapshotFolderPrefix, ".db");
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail(temp_failure(std::strerror(errno)));
    const auto remove_names = [&file] {
        std::error_code ec;
        fs::remove(file, ec);
        fs::remove(file.string() + "-journal", ec);
    };
    // VACUUM INTO copies what is committed, the write-ahead log included, at one moment.
    bool disk_full = false;
    auto made = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        try {
            SQLite::Statement q(db, "VACUUM INTO ?1");
            q.bind(1, file.string());
            q.exec();
        } catch (const SQLite::Exception& e) {
            // A copy the temporary folder has no room for is the server's own storage
            // failing, not a database that cannot be read.
            disk_full = e.getErrorCode() == SQLITE_FULL || e.getExtendedErrorCode() == SQLITE_IOERR_WRITE ||
                        e.getExtendedErrorCode() == SQLITE_IOERR_FSYNC;
            throw;
        }
        return {};
    });
    remove_names();
    if (!made) {
        ::close(fd);
        if (disk_full) return fail(temp_failure(made.error().to_string()));
        return fail(read_failure(made.error().to_string()));
    }
    return TempFile::adopt(fd);
}

namespace {

// The rows of one table as INSERT statements, in a block headed by a comment and led by
// `lead`; nothing for a table without rows, `lead` and a "-- (skip)" line for one that
// cannot be read. Rows are written as they are read; the count in the head comes from
// the same read transaction, so it is the number of rows that follow.
void write_table_data(FileWriter& out, SQLite::Database& db, const std::string& table, std::string_view lead) {
    const std::string quoted = storage::quote_sql_identifier(table);
    const std::uint64_t start = out.offset();
    try {
        SQLite::Statement q(db, "SELECT * FROM " + quoted);
        SQLite::Statement counted(db, "SELECT COUNT(*) FROM " + quoted);
        counted.executeStep();
        const std::int64_t rows = counted.getColumn(0).getInt64();
        if (rows == 0) return;
        out.put(lead);
        out.put("-- Data: " + comment_text(table) + " (" + std::to_string(rows) + " rijen)\n");
        std::string prefix;
        std::int64_t written = 0;
        while (q.executeStep()) {
            if (prefix.empty()) {
                std::vector<std::string> names;
                for (int i = 0; i < q.getColumnCount(); ++i) names.emplace_back(q.getColumnName(i));
                prefix = "INSERT INTO " + quoted + " (" + storage::join_sql_list(storage::quote_sql_identifiers(names)) +
                         ") VALUES (";
            }
            out.put(prefix);
            for (int i = 0; i < q.getColumnCount(); ++i) {
                if (i > 0) out.put(", ");
                put_literal(out, q.getColumn(i));
            }
            out.put(");\n");
            ++written;
            if (out.failed()) return;
        }
        if (written != rows) throw std::runtime_error("the table changed while it was read");
        out.put("\n");
    } catch (const std::exception& e) {
        // What was written of the table goes: the block is the one line.
        out.cut_back(start);
        out.put(lead);
        out.put("-- (skip) " + comment_text(table) + ": " + comment_text(e.what()) + "\n");
    }
}

}  // namespace

Result<std::shared_ptr<TempFile>> dump_database_as_sql(storage::Pool& pool, const std::string& generated_at) {
    const int fd = storage::open_unnamed_file(storage::temp_folder(), storage::kAnswerFilePrefix);
    if (fd < 0) return fail(temp_failure(std::strerror(errno)));
    FileWriter out(fd);
    auto dumped = storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        out.put("-- Vorandel database SQL dump\n");
        out.put("-- Gegenereerd: " + comment_text(generated_at) + "\n");
        out.put("-- Compatible: SQLite 3 (round-trip). Andere engines (Postgres/MySQL) na lichte schema-aanpassingen.\n\n");
        // Rows go in table by table, a child table's before its parent's when the names
        // sort so: the replay checks no foreign keys while it loads.
        out.put("PRAGMA foreign_keys = OFF;\n");
        out.put("BEGIN TRANSACTION;\n\n");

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
            out.put(row.sql);
            out.put(";\n");
            tables.push_back(row.name);
        }
        out.put("\n");

        // Companies come first, so a guard of the replaying side finds them; the other
        // tables follow in the order of the schema.
        std::stable_partition(tables.begin(), tables.end(), [](const std::string& t) { return t == "companies"; });
        for (const std::string& table : tables) {
            if (out.failed()) return {};
            write_table_data(out, db, table, {});
        }

        // The counters of AUTOINCREMENT keys: without them the replay would hand out
        // again the keys of rows that were deleted.
        if (db.tableExists("sqlite_sequence")) {
            write_table_data(out, db, "sqlite_sequence", "DELETE FROM \"sqlite_sequence\";\n");
        }

        bool others = false;
        for (const SchemaRow& row : schema) {
            if (row.type == "table") continue;
            out.put(row.sql);
            out.put(";\n");
            others = true;
        }
        if (others) out.put("\n");
        out.put("COMMIT;\n");
        snapshot.commit();
        return {};
    });
    if (!dumped) return fail(std::move(dumped.error()));
    return out.finish();
}

Result<DatabaseDownload> seal_database_download(storage::Pool& pool, DatabaseDownload download) {
    std::string password = storage::load_setting_or_default(pool, "default", "backup_encryption_password", "");
    if (password.empty()) return download;
    // Sealed in parts from the plain file into a second one, so memory holds one part.
    auto file = TempFile::create();
    if (!file) {
        std::fill(password.begin(), password.end(), '\0');
        return fail(std::move(file.error()));
    }
    storage::FileBackupSource plain(download.file->descriptor(), download.file->size());
    TempFileSink sink(**file);
    auto sealed = storage::seal_backup(plain, sink, password);
    std::fill(password.begin(), password.end(), '\0');
    download.file.reset();
    if (!sealed) {
        using Side = storage::BackupStreamError::Side;
        switch (sealed.error().side) {
            case Side::Format: return fail(CoreError::storage("backup encrypt: " + sealed.error().format.message()));
            case Side::Read: return fail(temp_failure(sealed.error().detail));
            case Side::Write: break;
        }
        return fail(sink.error());
    }
    download.file = std::move(*file);
    download.file_name += ".enc";
    download.content_type = "application/octet-stream";
    return download;
}

void audit_database_download(const storage::PoolHandle& pool, const std::string& user_id, std::string_view action,
                             const std::string& file_name) {
    append_audit_entry_for_user(pool, "system", user_id, action, "database", file_name, std::nullopt);
}

}  // namespace vorandel::api::companies

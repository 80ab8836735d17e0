#include "vorandel/storage/backup_files.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/migrations.hpp"
#include "vorandel/storage/temp_names.hpp"

namespace vorandel::storage {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyRetries = 100;
constexpr auto kBusyPause = std::chrono::milliseconds(100);

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

// A name in the backup folder that never counts as a backup, is unique per write and is
// removed at the next start when the process writing it was killed.
fs::path temp_path(const fs::path& folder, const std::string& final_name) {
    return folder / temp_name(kBackupWritePrefix, "-" + final_name);
}

std::expected<void, std::string> fsync_path(const fs::path& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errno_text(err));
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    for (const char* suffix : {"-journal", "-wal", "-shm"})
        fs::remove(path.string() + suffix, ec);
}

struct SqliteHandle {
    sqlite3* db = nullptr;
    ~SqliteHandle() {
        if (db) sqlite3_close_v2(db);
    }
};

std::string sqlite_text(sqlite3* db, int rc) {
    if (db) return sqlite3_errmsg(db);
    return sqlite3_errstr(rc);
}

std::expected<BackupFile, BackupWriteError> write_plain(const fs::path& database_file, const fs::path& folder,
                                                        const std::string& stamp) {
    const std::string name = "vorandel_" + stamp + ".db";
    const fs::path target = folder / name;
    const fs::path temp = temp_path(folder, name);
    auto fail = [&](const std::string& detail) {
        remove_quietly(temp);
        return std::unexpected(BackupWriteError{BackupWriteError::Stage::Plain, detail});
    };
    if (auto created = create_private_file(temp); !created) return fail(created.error());
    if (auto copied = snapshot_database(database_file, temp); !copied) return fail(copied.error());
    std::error_code ec;
    const auto bytes = fs::file_size(temp, ec);
    if (ec) return fail(os_error_text(ec));
    if (auto published = publish_file(temp, target); !published) return fail(published.error());
    return BackupFile{name, bytes};
}

std::expected<BackupFile, BackupWriteError> write_encrypted(const fs::path& database_file, const fs::path& folder,
                                                            const std::string& stamp, const std::string& password) {
    using Stage = BackupWriteError::Stage;
    const std::string name = "vorandel_" + stamp + ".db.enc";
    const fs::path target = folder / name;

    // The plain image exists only as a private temporary file, sealed from there in parts.
    const fs::path plain = temp_path(folder, "vorandel_" + stamp + ".db");
    struct RemovePlain {
        const fs::path& path;
        ~RemovePlain() { remove_quietly(path); }
    } remove_plain{plain};
    OpenFile image;
    if (auto created = create_private_file(plain); !created) {
        return std::unexpected(BackupWriteError{Stage::ReadImage, created.error()});
    }
    if (auto copied = snapshot_database(database_file, plain); !copied) {
        return std::unexpected(BackupWriteError{Stage::ReadImage, copied.error()});
    }
    image.fd = ::open(plain.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (image.fd < 0 || ::fstat(image.fd, &st) != 0) {
        return std::unexpected(BackupWriteError{Stage::ReadImage, errno_text(errno)});
    }

    const fs::path temp = temp_path(folder, name);
    auto fail_write = [&](std::string detail) {
        remove_quietly(temp);
        return std::unexpected(BackupWriteError{Stage::WriteEncrypted, std::move(detail)});
    };
    OpenFile sealed;
    sealed.fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (sealed.fd < 0) return fail_write(errno_text(errno));
    FileBackupSource source(image.fd, static_cast<std::uint64_t>(st.st_size));
    FileBackupSink sink(sealed.fd);
    auto written = seal_backup(source, sink, password);
    if (!written) {
        using Side = BackupStreamError::Side;
        auto& e = written.error();
        remove_quietly(temp);
        switch (e.side) {
            case Side::Format: return std::unexpected(BackupWriteError{Stage::Encrypt, e.format.message()});
            case Side::Read: return std::unexpected(BackupWriteError{Stage::ReadImage, std::move(e.detail)});
            case Side::Write: break;
        }
        return fail_write(std::move(e.detail));
    }
    if (auto closed = sealed.close(); !closed) return fail_write(closed.error());
    if (auto published = publish_file(temp, target); !published) return fail_write(published.error());
    return BackupFile{name, *written};
}

bool is_count_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void write_monitor_setting(Pool& pool, const char* key, const std::string& value,
                           const char* description = "v0.80.0 monitor-stats — auto-written by backup loop") {
    (void)with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "INSERT OR REPLACE INTO settings (company_id, key, value, description) "
                            "VALUES ('default', ?1, ?2, ?3)");
        q.bind(1, key);
        q.bind(2, value);
        q.bind(3, description);
        q.exec();
        return {};
    });
}

// The tables every version of the schema has: those the first migration script creates
// (no later script drops a table). A database without them was never one of ours.
const std::vector<std::string>& first_schema_tables() {
    static const std::vector<std::string> tables = [] {
        std::vector<std::string> names;
        if (migrations().empty()) return names;
        const std::string script(migrations().front().text);
        static const std::regex create(R"(CREATE\s+TABLE\s+(?:IF\s+NOT\s+EXISTS\s+)?([A-Za-z_][A-Za-z0-9_]*))",
                                       std::regex::icase);
        for (std::sregex_iterator it(script.begin(), script.end(), create), end; it != end; ++it) {
            names.push_back((*it)[1].str());
        }
        return names;
    }();
    return tables;
}

// "file:" URI of a path, with the characters a URI gives a meaning escaped.
std::string file_uri(const fs::path& file) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : file.string()) {
        if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7F) {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 0x0F];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri;
}

}  // namespace

std::optional<std::string> restore_image_fault(const fs::path& file) {
    constexpr std::size_t kFindingsShown = 3;
    try {
        SQLite::Database db(file_uri(file) + "?immutable=1", SQLite::OPEN_READONLY | SQLite::OPEN_URI);
        std::vector<std::string> findings;
        {
            SQLite::Statement check(db, "PRAGMA integrity_check");
            while (check.executeStep()) findings.push_back(check.getColumn(0).getString());
        }
        if (findings.size() != 1 || findings.front() != "ok") {
            std::string reason = "integrity check failed:";
            for (std::size_t i = 0; i < findings.size() && i < kFindingsShown; ++i) reason += " " + findings[i] + ";";
            if (findings.empty()) reason += " no answer";
            if (reason.ends_with(';')) reason.pop_back();
            return reason;
        }
        std::set<std::string> present;
        {
            SQLite::Statement tables(db, "SELECT name FROM sqlite_master WHERE type = 'table'");
            while (tables.executeStep()) present.insert(tables.getColumn(0).getString());
        }
        std::string missing;
        for (const std::string& table : first_schema_tables()) {
            if (present.contains(table)) continue;
            missing += missing.empty() ? table : ", " + table;
        }
        if (!missing.empty()) return "tables missing: " + missing;
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string("integrity check failed: ") + e.what();
    }
}

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::expected<void, std::string> create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    ::close(fd);
    return {};
}

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
    return write_private_file(path, std::span<const std::string_view>(&bytes, 1));
}

std::expected<void, std::string> write_private_file(const fs::path& path, std::span<const std::string_view> pieces) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    for (const std::string_view bytes : pieces) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                const int err = errno;
                ::close(fd);
                return std::unexpected(errno_text(err));
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::expected<void, std::string> publish_file(const fs::path& temp, const fs::path& target) {
    if (auto synced = fsync_path(temp, false); !synced) return synced;
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    (void)fsync_path(target.parent_path().empty() ? fs::path(".") : target.parent_path(), true);
    return {};
}

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_text(errno));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    std::string bytes(size, '\0');
    if (size > 0 && !in.read(bytes.data(), static_cast<std::streamsize>(size))) {
        return std::unexpected(std::string("short read"));
    }
    return bytes;
}

std::expected<PrivateTempDir, std::string> PrivateTempDir::create(std::string_view prefix) {
    auto made = create_temp_folder(temp_folder(), prefix);
    if (!made) return std::unexpected(made.error());
    return PrivateTempDir(std::move(*made));
}

PrivateTempDir::~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::expected<void, std::string> snapshot_database(const fs::path& database_file, const fs::path& target) {
    SqliteHandle source;
    int rc = sqlite3_open_v2(database_file.c_str(), &source.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_text(source.db, rc));
    sqlite3_busy_timeout(source.db, 10'000);

    SqliteHandle dest;
    rc = sqlite3_open_v2(target.c_str(), &dest.db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_text(dest.db, rc));

    sqlite3_backup* backup = sqlite3_backup_init(dest.db, "main", source.db, "main");
    if (!backup) return std::unexpected(sqlite_text(dest.db, sqlite3_errcode(dest.db)));
    // All pages in one step: one read transaction, so the image is one consistent state.
    for (int attempt = 0;; ++attempt) {
        rc = sqlite3_backup_step(backup, -1);
        if (rc == SQLITE_DONE) break;
        if ((rc == SQLITE_BUSY || rc == SQLITE_LOCKED) && attempt < kBusyRetries) {
            std::this_thread::sleep_for(kBusyPause);
            continue;
        }
        break;
    }
    const int step_rc = rc;
    rc = sqlite3_backup_finish(backup);
    if (step_rc != SQLITE_DONE) {
        return std::unexpected(step_rc == SQLITE_OK ? std::string("backup did not complete")
                                                    : std::string(sqlite3_errstr(step_rc)));
    }
    if (rc != SQLITE_OK) return std::unexpected(sqlite_text(dest.db, rc));

    char* message = nullptr;
    rc = sqlite3_exec(dest.db, "PRAGMA journal_mode = DELETE", nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(text);
    }
    rc = sqlite3_close_v2(dest.db);
    dest.db = nullptr;
    if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errstr(rc)));
    return {};
}

std::expected<BackupFile, BackupWriteError> write_backup_file(const fs::path& database_file,
                                                              const fs::path& backup_folder, const std::string& stamp,
                                                              const std::optional<std::string>& password) {
    std::error_code ec;
    fs::create_directories(backup_folder, ec);
    if (ec) return std::unexpected(BackupWriteError{BackupWriteError::Stage::CreateFolder, os_error_text(ec)});
    if (password && !password->empty()) return write_encrypted(database_file, backup_folder, stamp, *password);
    return write_plain(database_file, backup_folder, stamp);
}

bool is_backup_file_name(std::string_view name) {
    return is_valid_utf8(name) && name.starts_with("vorandel_") && (name.ends_with(".db") || name.ends_with(".db.enc"));
}

std::vector<fs::path> list_backup_files(const fs::path& folder) {
    std::vector<fs::path> backups;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return backups;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (is_backup_file_name(path.filename().native())) backups.push_back(path);
    }
    return backups;
}

void prune_old_backups(const fs::path& backup_folder, std::uint64_t keep, const fs::path& newest, bool log_removals) {
    std::vector<fs::path> backups = list_backup_files(backup_folder);
    std::sort(backups.begin(), backups.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

    // The newest backup always stays, whatever the keep count or other names in the folder.
    const std::uint64_t kept = std::max<std::uint64_t>(keep, 1);
    if (backups.size() <= kept) return;
    std::uint64_t to_remove = backups.size() - kept;
    const fs::path protect = !newest.empty() ? newest : backups.back();
    for (const auto& path : backups) {
        if (to_remove == 0) break;
        if (path.filename() == protect.filename()) continue;
        --to_remove;
        std::error_code remove_ec;
        fs::remove(path, remove_ec);
        if (!log_removals) continue;
        if (remove_ec) {
            spdlog::warn("Failed to remove old backup {}: {}", path.string(), os_error_text(remove_ec));
        } else {
            spdlog::info("Removed old backup: {}", path.string());
        }
    }
}

std::uint64_t parse_backup_count(std::string_view text, std::uint64_t fallback) {
    if (!is_count_text(text)) return fallback;
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return fallback;
        value = value * 10 + digit;
    }
    return value;
}

fs::path default_backup_folder(const fs::path& database_file) {
    const fs::path parent = database_file.parent_path();
    return (parent.empty() ? fs::path(".") : parent) / "backups";
}

void record_backup_monitor_stats(Pool& pool, std::uint64_t elapsed_ms, std::uint64_t bytes, bool success,
                                 bool encrypted, std::chrono::system_clock::time_point now) {
    write_monitor_setting(pool, "monitor.last_backup_at", format_rfc3339(now));
    write_monitor_setting(pool, "monitor.last_backup_bytes", std::to_string(bytes));
    write_monitor_setting(pool, "monitor.last_backup_duration_ms", std::to_string(elapsed_ms));
    write_monitor_setting(pool, "monitor.last_backup_status", success ? "ok" : "failed");
    write_monitor_setting(pool, "monitor.last_backup_encrypted", encrypted ? "true" : "false");
}

void record_rejected_restore(Pool& pool, const std::string& file_name, const std::string& reason,
                             std::chrono::system_clock::time_point now) {
    constexpr const char* kDescription = "monitor: staged restore refused at start-up";
    write_monitor_setting(pool, "monitor.restore_rejected_at", format_rfc3339(now), kDescription);
    write_monitor_setting(pool, "monitor.restore_rejected_file", file_name, kDescription);
    write_monitor_setting(pool, "monitor.restore_rejected_reason", reason, kDescription);
}

}  // namespace vorandel::storage

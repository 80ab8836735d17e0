#include "vorandel/storage/backup_files.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <system_error>
#include <thread>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/migrations.hpp"
#include "vorandel/storage/sqlite_process.hpp"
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

using SysTime = std::chrono::system_clock::time_point;
using Minute = std::chrono::sys_time<std::chrono::minutes>;

// The names of the backups of one local minute, in the order they are taken:
// "vorandel_<stamp>", then "vorandel_<stamp>_02" to "_99". Each sorts after the one
// before it and before the next minute's, so name order stays the order of the moments.
constexpr int kNamesPerMinute = 99;

std::string backup_base_name(const std::string& stamp, int n) {
    if (n == 1) return "vorandel_" + stamp;
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%02d", n);
    return "vorandel_" + stamp + suffix;
}

std::atomic<BackupImageHook> image_hook{nullptr};

// The backup task and the backup made on request choose names and rename one at a time.
std::mutex naming_mutex;

// Gives a backup file the moment it holds as its modification time (so the file tells
// which moment that is) and makes its bytes durable.
std::expected<void, std::string> finish_backup_file(int fd, SysTime moment) {
    const auto since = moment.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    timespec times[2] = {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds.count());
    times[1].tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    if (::futimens(fd, times) != 0 || ::fsync(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

enum class NameUse : std::uint8_t { Free, SameMoment, OtherMoment };

// What a name of the backup folder holds for a backup of `minute`: nothing, a backup
// whose modification time lies in the same minute, or anything else (a backup of another
// moment, or what is no plain file or cannot be looked at), which is never replaced.
NameUse name_use(const fs::path& path, Minute minute) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? NameUse::Free : NameUse::OtherMoment;
    if (!S_ISREG(st.st_mode)) return NameUse::OtherMoment;
    const auto modified = SysTime(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return std::chrono::floor<std::chrono::minutes>(modified) == minute ? NameUse::SameMoment : NameUse::OtherMoment;
}

// Moves `temp` to `target` only while `target` is free, so a name another writer (also
// of another process) took meanwhile is never replaced. False when it was taken.
std::expected<bool, std::string> move_to_free_name(const fs::path& temp, const fs::path& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return std::unexpected(errno_text(errno));
    // A file system without that rename (a network share): a second name, which fails as
    // well when the name is taken, then the temporary one removed.
    if (::link(temp.c_str(), target.c_str()) == 0) {
        ::unlink(temp.c_str());
        return true;
    }
    if (errno == EEXIST) return false;
    if (errno != EPERM && errno != EOPNOTSUPP) return std::unexpected(errno_text(errno));
    // Nor links: the name was free a moment ago, and no writer of this process takes it
    // meanwhile.
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno_text(errno));
    return true;
}

// Gives a finished backup file `temp` of the backup folder its name and makes the rename
// durable: "vorandel_<stamp>" and the extension, or the first further name of that minute
// that no backup of another moment holds (of either kind, so name order stays write order
// across plain and encrypted files). A backup of the same minute under that name is
// replaced, as a second backup within a minute replaces the first. Gives the name.
std::expected<std::string, std::string> publish_backup(const fs::path& temp, const fs::path& folder,
                                                       const std::string& stamp, SysTime moment, bool encrypted) {
    const Minute minute = std::chrono::floor<std::chrono::minutes>(moment);
    const std::string extension = encrypted ? ".db.enc" : ".db";
    const std::string other_extension = encrypted ? ".db" : ".db.enc";
    const auto published = [&](std::string name) {
        (void)fsync_path(folder, true);
        return name;
    };
    std::lock_guard lock(naming_mutex);
    for (int n = 1; n <= kNamesPerMinute; ++n) {
        const std::string base = backup_base_name(stamp, n);
        if (name_use(folder / (base + other_extension), minute) == NameUse::OtherMoment) continue;
        const fs::path target = folder / (base + extension);
        NameUse use = name_use(target, minute);
        if (use == NameUse::Free) {
            auto moved = move_to_free_name(temp, target);
            if (!moved) return std::unexpected(moved.error());
            if (*moved) return published(target.filename().string());
            use = name_use(target, minute);  // taken meanwhile by a writer of another process
        }
        if (use != NameUse::SameMoment) continue;
        std::error_code ec;
        fs::rename(temp, target, ec);
        if (ec) return std::unexpected(os_error_text(ec));
        return published(target.filename().string());
    }
    return std::unexpected("every backup name of " + stamp + " holds a backup of another moment");
}

// Where the plain image of an encrypted backup is made: beside the database, where the
// books already lie in plain; in the temporary folder when the backups go to the database
// folder itself. Never the backup folder, which may be a share or a synced folder.
std::expected<fs::path, std::string> image_folder(const fs::path& database_file, const fs::path& backup_folder) {
    struct stat backups {};
    if (::stat(backup_folder.c_str(), &backups) != 0) return std::unexpected(errno_text(errno));
    const fs::path beside = database_file.parent_path().empty() ? fs::path(".") : database_file.parent_path();
    for (const fs::path& folder : {beside, temp_folder()}) {
        struct stat st {};
        if (::stat(folder.c_str(), &st) == 0 && (st.st_dev != backups.st_dev || st.st_ino != backups.st_ino)) {
            return folder;
        }
    }
    return std::unexpected(std::string("no folder for the image apart from the backup folder"));
}

std::expected<BackupFile, BackupWriteError> write_plain(const fs::path& database_file, const fs::path& folder,
                                                        const std::string& stamp, SysTime moment) {
    const fs::path temp = temp_path(folder, "vorandel_" + stamp + ".db");
    auto fail = [&](const std::string& detail) {
        remove_quietly(temp);
        return std::unexpected(BackupWriteError{BackupWriteError::Stage::Plain, detail});
    };
    if (auto created = create_private_file(temp); !created) return fail(created.error());
    if (auto copied = snapshot_database(database_file, temp); !copied) return fail(copied.error());
    OpenFile file(::open(temp.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return fail(errno_text(errno));
    if (auto finished = finish_backup_file(file.fd, moment); !finished) return fail(finished.error());
    if (auto closed = file.close(); !closed) return fail(closed.error());
    auto name = publish_backup(temp, folder, stamp, moment, false);
    if (!name) return fail(name.error());
    return BackupFile{std::move(*name), static_cast<std::uint64_t>(st.st_size)};
}

std::expected<BackupFile, BackupWriteError> write_encrypted(const fs::path& database_file, const fs::path& folder,
                                                            const std::string& stamp, SysTime moment,
                                                            const std::string& password) {
    using Stage = BackupWriteError::Stage;
    const auto fail = [](Stage stage, std::string detail) {
        return std::unexpected(BackupWriteError{stage, std::move(detail)});
    };

    // The plain image lies where the books already lie in plain, never in the backup
    // folder. It has a name only while SQLite writes it (removed at the next start when
    // the process is killed meanwhile), and is sealed in parts from its descriptor.
    auto beside = image_folder(database_file, folder);
    if (!beside) return fail(Stage::ReadImage, beside.error());
    const fs::path plain = *beside / temp_name(kBackupImagePrefix, ".db");
    struct RemoveNames {
        const fs::path& path;
        ~RemoveNames() { remove_quietly(path); }
    } remove_names{plain};
    OpenFile image(::open(plain.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (image.fd < 0) return fail(Stage::ReadImage, errno_text(errno));
    if (auto copied = snapshot_database(database_file, plain); !copied) return fail(Stage::ReadImage, copied.error());
    if (const BackupImageHook hook = image_hook.load()) hook(plain);
    remove_quietly(plain);
    struct stat st {};
    if (::fstat(image.fd, &st) != 0) return fail(Stage::ReadImage, errno_text(errno));

    // Sealed into a temporary name of the backup folder, which only ever holds sealed bytes.
    const fs::path temp = temp_path(folder, "vorandel_" + stamp + ".db.enc");
    auto fail_write = [&](std::string detail) {
        remove_quietly(temp);
        return fail(Stage::WriteEncrypted, std::move(detail));
    };
    OpenFile sealed(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (sealed.fd < 0) return fail_write(errno_text(errno));
    FileBackupSource source(image.fd, static_cast<std::uint64_t>(st.st_size));
    FileBackupSink sink(sealed.fd);
    auto written = seal_backup(source, sink, password);
    if (!written) {
        using Side = BackupStreamError::Side;
        auto& e = written.error();
        remove_quietly(temp);
        switch (e.side) {
            case Side::Format: return fail(Stage::Encrypt, e.format.message());
            case Side::Read: return fail(Stage::ReadImage, std::move(e.detail));
            case Side::Write: break;
        }
        return fail_write(std::move(e.detail));
    }
    if (auto finished = finish_backup_file(sealed.fd, moment); !finished) return fail_write(finished.error());
    if (auto closed = sealed.close(); !closed) return fail_write(closed.error());
    auto name = publish_backup(temp, folder, stamp, moment, true);
    if (!name) return fail_write(name.error());
    return BackupFile{std::move(*name), *written};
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
    (void)configure_sqlite_process();  // before SQLite's first use in the process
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
    (void)configure_sqlite_process();  // before SQLite's first use in the process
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
                                                              const fs::path& backup_folder,
                                                              std::chrono::system_clock::time_point moment,
                                                              const std::optional<std::string>& password) {
    std::error_code ec;
    fs::create_directories(backup_folder, ec);
    if (ec) return std::unexpected(BackupWriteError{BackupWriteError::Stage::CreateFolder, os_error_text(ec)});
    const std::string stamp = format_local_time(moment, "%Y-%m-%d_%H-%M");
    if (password && !password->empty()) return write_encrypted(database_file, backup_folder, stamp, moment, *password);
    return write_plain(database_file, backup_folder, stamp, moment);
}

void set_backup_image_hook(BackupImageHook hook) { image_hook.store(hook); }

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

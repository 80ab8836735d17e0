#include "vorandel/web/backup.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::web {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDefaultIntervalHours = 24;
constexpr std::uint64_t kMaxIntervalHours = 87'600;  // ten years
constexpr std::uint64_t kDefaultKeepCount = 7;
constexpr int kBusyRetries = 100;
constexpr auto kBusyPause = std::chrono::milliseconds(100);

std::atomic<std::uint64_t> temp_counter{0};

std::string os_error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string errno_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

// A name in the backup folder that never counts as a backup and is unique per write.
fs::path temp_path(const fs::path& folder, const std::string& final_name) {
    return folder / ("." + final_name + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(temp_counter.fetch_add(1)));
}

// Creates an empty file readable by the owner only; fails when the name is taken.
std::expected<void, std::string> create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    ::close(fd);
    return {};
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

// Moves a complete temporary file to its final name and makes the rename durable.
std::expected<void, std::string> publish(const fs::path& temp, const fs::path& target) {
    if (auto synced = fsync_path(temp, false); !synced) return synced;
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    (void)fsync_path(target.parent_path().empty() ? fs::path(".") : target.parent_path(), true);
    return {};
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    for (const char* suffix : {"-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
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

// Copies a consistent image of the database (write-ahead log included) into `temp`, an
// empty 0600 file. The image is left in rollback-journal mode so that it opens as a
// single self-contained file.
std::expected<void, std::string> snapshot_database(const fs::path& database_file, const fs::path& temp) {
    SqliteHandle source;
    int rc = sqlite3_open_v2(database_file.c_str(), &source.db, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_text(source.db, rc));
    sqlite3_busy_timeout(source.db, 10'000);

    SqliteHandle dest;
    rc = sqlite3_open_v2(temp.c_str(), &dest.db, SQLITE_OPEN_READWRITE, nullptr);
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

std::expected<std::vector<std::uint8_t>, std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(errno_text(errno));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    std::vector<std::uint8_t> bytes(size);
    if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size))) {
        return std::unexpected(std::string("short read"));
    }
    return bytes;
}

std::expected<void, std::string> write_private_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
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
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

std::unexpected<std::string> failure(std::string text) {
    spdlog::error("{}", text);
    return std::unexpected(std::move(text));
}

std::expected<BackupFile, std::string> write_plain(const fs::path& database_file, const fs::path& folder,
                                                   const std::string& stamp) {
    const std::string name = "vorandel_" + stamp + ".db";
    const fs::path target = folder / name;
    const fs::path temp = temp_path(folder, name);
    auto fail = [&](const std::string& detail) {
        remove_quietly(temp);
        return failure("Backup failed: " + detail);
    };
    if (auto created = create_private_file(temp); !created) return fail(created.error());
    if (auto copied = snapshot_database(database_file, temp); !copied) return fail(copied.error());
    std::error_code ec;
    const auto bytes = fs::file_size(temp, ec);
    if (ec) return fail(os_error_text(ec));
    if (auto published = publish(temp, target); !published) return fail(published.error());
    spdlog::info("Backup created: {}", target.string());
    return BackupFile{name, bytes};
}

std::expected<BackupFile, std::string> write_encrypted(const fs::path& database_file, const fs::path& folder,
                                                       const std::string& stamp, const std::string& password) {
    const std::string name = "vorandel_" + stamp + ".db.enc";
    const fs::path target = folder / name;

    // The plain image exists only as a private temporary file.
    std::vector<std::uint8_t> image;
    {
        const fs::path plain = temp_path(folder, "vorandel_" + stamp + ".db");
        auto take = [&]() -> std::expected<std::vector<std::uint8_t>, std::string> {
            if (auto created = create_private_file(plain); !created) return std::unexpected(created.error());
            if (auto copied = snapshot_database(database_file, plain); !copied) return std::unexpected(copied.error());
            return read_file(plain);
        };
        auto taken = take();
        remove_quietly(plain);
        if (!taken) return failure("Failed to read db: " + taken.error());
        image = std::move(*taken);
    }

    auto sealed = storage::encrypt_backup(image, password);
    std::fill(image.begin(), image.end(), std::uint8_t{0});
    if (!sealed) return failure("Failed to encrypt backup: " + sealed.error().message());

    const fs::path temp = temp_path(folder, name);
    auto written = write_private_file(temp, *sealed);
    if (written) written = publish(temp, target);
    if (!written) {
        remove_quietly(temp);
        return failure("Failed to write encrypted backup: " + written.error());
    }
    spdlog::info("Encrypted backup created: {}", target.string());
    return BackupFile{name, sealed->size()};
}

bool is_count_text(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void write_monitor_setting(storage::Pool& pool, const char* key, const std::string& value) {
    (void)storage::with_connection<void>(pool, [&](SQLite::Database& db) -> Result<void> {
        SQLite::Statement q(db,
                            "INSERT OR REPLACE INTO settings (company_id, key, value, description) "
                            "VALUES ('default', ?1, ?2, ?3)");
        q.bind(1, key);
        q.bind(2, value);
        q.bind(3, "v0.80.0 monitor-stats — auto-written by backup loop");
        q.exec();
        return {};
    });
}

std::expected<void, std::string> send(const TaskContext& context, const std::string& to, const std::string& subject,
                                      const std::string& body) {
    if (!context.send_mail) return std::unexpected(std::string("e-mail sending is not available"));
    try {
        return context.send_mail(*context.pool, to, subject, body);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

bool is_backup_file_name(std::string_view name) {
    return is_valid_utf8(name) && name.starts_with("vorandel_") && (name.ends_with(".db") || name.ends_with(".db.enc"));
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

std::chrono::seconds backup_pause(std::string_view interval_hours) {
    std::uint64_t hours = parse_backup_count(interval_hours, kDefaultIntervalHours);
    // 0 would write one backup after another; an enormous value would never back up again.
    if (hours == 0 || hours > kMaxIntervalHours) hours = kDefaultIntervalHours;
    return std::chrono::seconds(static_cast<std::int64_t>(hours) * 3600);
}

fs::path default_backup_folder(const fs::path& database_file) {
    const fs::path parent = database_file.parent_path();
    return (parent.empty() ? fs::path(".") : parent) / "backups";
}

void prune_old_backups(const fs::path& backup_folder, std::uint64_t keep, const fs::path& newest) {
    std::vector<fs::path> backups;
    std::error_code ec;
    fs::directory_iterator it(backup_folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        if (is_backup_file_name(path.filename().native())) backups.push_back(path);
    }
    std::sort(backups.begin(), backups.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });

    // The newest backup always stays, whatever the keep count or other names in the folder.
    const std::uint64_t kept = std::max<std::uint64_t>(keep, 1);
    if (backups.size() <= kept) return;
    std::uint64_t to_remove = backups.size() - kept;
    const fs::path& protect = !newest.empty() ? newest : backups.back();
    for (const auto& path : backups) {
        if (to_remove == 0) break;
        if (path.filename() == protect.filename()) continue;
        --to_remove;
        std::error_code remove_ec;
        fs::remove(path, remove_ec);
        if (remove_ec) {
            spdlog::warn("Failed to remove old backup {}: {}", path.string(), os_error_text(remove_ec));
        } else {
            spdlog::info("Removed old backup: {}", path.string());
        }
    }
}

std::expected<BackupFile, std::string> run_backup(const fs::path& database_file, const fs::path& backup_folder,
                                                  std::uint64_t keep, const std::optional<std::string>& password,
                                                  SystemTime now) {
    std::error_code ec;
    fs::create_directories(backup_folder, ec);
    if (ec) return failure("Failed to create backup directory: " + os_error_text(ec));

    const std::string stamp = format_local_time(now, "%Y-%m-%d_%H-%M");
    auto written = password && !password->empty() ? write_encrypted(database_file, backup_folder, stamp, *password)
                                                   : write_plain(database_file, backup_folder, stamp);
    if (written) prune_old_backups(backup_folder, keep, backup_folder / written->file_name);
    return written;
}

void record_backup_monitor_stats(storage::Pool& pool, std::uint64_t elapsed_ms, std::uint64_t bytes, bool success,
                                 bool encrypted, SystemTime now) {
    write_monitor_setting(pool, "monitor.last_backup_at", format_rfc3339(now));
    write_monitor_setting(pool, "monitor.last_backup_bytes", std::to_string(bytes));
    write_monitor_setting(pool, "monitor.last_backup_duration_ms", std::to_string(elapsed_ms));
    write_monitor_setting(pool, "monitor.last_backup_status", success ? "ok" : "failed");
    write_monitor_setting(pool, "monitor.last_backup_encrypted", encrypted ? "true" : "false");
}

BackupPassResult run_backup_pass(const TaskContext& context) {
    storage::Pool& pool = *context.pool;
    auto setting = [&](std::string_view key, std::string_view fallback) {
        return storage::load_setting_or_default(pool, "default", key, fallback);
    };

    BackupPassResult result;
    const bool enabled = setting("backup_enabled", "false") == "true";
    result.pause = backup_pause(setting("backup_interval_hours", "24"));
    if (!enabled) return result;

    const std::string folder_setting = setting("backup_path", "");
    const fs::path folder = folder_setting.empty() ? default_backup_folder(context.database_file) : fs::path(folder_setting);
    const std::uint64_t keep = parse_backup_count(setting("backup_keep_count", "7"), kDefaultKeepCount);
    std::optional<std::string> password = setting("backup_encryption_password", "");
    if (password->empty()) password.reset();
    const bool encrypted = password.has_value();

    const auto started = std::chrono::steady_clock::now();
    auto written = run_backup(context.database_file, folder, keep, password, context.clock->now());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (password) std::fill(password->begin(), password->end(), '\0');

    record_backup_monitor_stats(pool, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)),
                                written ? written->bytes : 0, written.has_value(), encrypted, context.clock->now());

    if (written) {
        if (setting("backup_notify_success", "false") == "true") {
            const std::string to = setting("notification_email", "");
            if (!to.empty()) {
                auto sent = send(context, to, "Vorandel - Backup geslaagd",
                                 "Backup aangemaakt: " + written->file_name + " (" + std::to_string(written->bytes) +
                                     " bytes)");
                if (!sent) spdlog::warn("Failed to send backup success email: {}", sent.error());
            }
        }
    } else {
        const std::string to = setting("notification_email", "");
        if (!to.empty()) {
            auto sent = send(context, to, "Vorandel - Backup mislukt",
                             "De automatische backup is mislukt: " + written.error() +
                                 "\n\nControleer de backup instellingen.");
            if (!sent) spdlog::warn("Failed to send backup failure email: {}", sent.error());
        }
    }
    result.backup = std::move(written);
    return result;
}

void backup_loop(std::stop_token stop, const TaskContext& context) {
    for (;;) {
        const auto pass = run_backup_pass(context);
        if (!wait_for(stop, pass.pause)) return;
    }
}

}  // namespace vorandel::web

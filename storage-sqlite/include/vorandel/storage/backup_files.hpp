#pragma once
// Backup files of the one database: the WAL-safe image, the writer of one backup file
// (plain or encrypted), the pruning of old ones, the backup-name rule and the monitor
// figures of the last backup. Shared by the backup task and the on-request backup.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "vorandel/storage/pool.hpp"

namespace vorandel::storage {

struct BackupFile {
    std::string file_name;  // without folder: vorandel_2025-03-31_02-00.db(.enc)
    std::uint64_t bytes = 0;
};

// Where a backup write failed; each caller words the failure in its own texts.
struct BackupWriteError {
    enum class Stage : std::uint8_t {
        CreateFolder,    // the backup folder could not be created
        Plain,           // the plain image could not be taken or written
        ReadImage,       // the image for encryption could not be taken
        Encrypt,         // the cipher refused
        WriteEncrypted,  // the encrypted file could not be written
    };
    Stage stage;
    std::string detail;
};

// Copies a consistent image of the database (committed data still in the write-ahead log
// included) into `target`, which must be an existing empty file. The image is left in
// rollback-journal mode so it opens as one self-contained file.
std::expected<void, std::string> snapshot_database(const std::filesystem::path& database_file,
                                                   const std::filesystem::path& target);

// An empty file readable by the owner only (0600); fails when the name is taken.
std::expected<void, std::string> create_private_file(const std::filesystem::path& path);

// Writes `bytes` to a new 0600 file; fails when the name is taken.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);
// The same for bytes given in pieces, written one after the other.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::span<const std::string_view> pieces);

// Moves a complete temporary file to its final name (replacing it) and makes the rename durable.
std::expected<void, std::string> publish_file(const std::filesystem::path& temp, const std::filesystem::path& target);

// Reads a whole file.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

// "message (os error N)".
std::string os_error_text(const std::error_code& ec);

// An open descriptor, closed when it goes.
struct OpenFile {
    int fd = -1;
    OpenFile() = default;
    explicit OpenFile(int d) : fd(d) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile(OpenFile&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            if (fd >= 0) ::close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~OpenFile() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; a failed close may mean bytes that never reached the disk.
    std::expected<void, std::string> close() {
        const int rc = ::close(fd);
        fd = -1;
        if (rc != 0) return std::unexpected(os_error_text(std::error_code(errno, std::generic_category())));
        return {};
    }
};

// A private folder (0700) below the system's temporary folder (TMPDIR, else /tmp), named
// by temp_name(prefix) (one of the prefixes of temp_names.hpp), removed with its contents
// when the object goes, or at the next start when the process was killed.
class PrivateTempDir {
public:
    static std::expected<PrivateTempDir, std::string> create(std::string_view prefix);
    PrivateTempDir(PrivateTempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    PrivateTempDir& operator=(PrivateTempDir&&) = delete;
    PrivateTempDir(const PrivateTempDir&) = delete;
    PrivateTempDir& operator=(const PrivateTempDir&) = delete;
    ~PrivateTempDir();
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit PrivateTempDir(std::filesystem::path p) : path_(std::move(p)) {}
    std::filesystem::path path_;
};

// Writes one backup of the database, as it is at `moment`, into `backup_folder` (created
// with its parents) as "vorandel_" + the local time of `moment` ("%Y-%m-%d_%H-%M") +
// ".db", or ".db.enc" in the encrypted backup format when a non-empty password is given.
// The file's modification time is `moment`. A backup never replaces one of another
// moment: when the name holds a backup whose modification time lies in another minute
// (the hour that repeats when summer time ends), the name gets a suffix before the
// extension, "_02" up to "_99", the first one free of other moments, so name order stays
// the order of the moments. A backup of the same minute under that name is replaced.
// The file is written under a temporary name with mode 0600 and renamed when complete,
// so a backup name never holds a partial file.
// An encrypted backup's plain image never lies in the backup folder: it is made beside
// the database (in the temporary folder when the backup folder is the database folder),
// has a name only while SQLite writes it, and is sealed from its descriptor into a
// temporary name of the backup folder that holds sealed bytes only. Nothing is logged here.
std::expected<BackupFile, BackupWriteError> write_backup_file(const std::filesystem::path& database_file,
                                                              const std::filesystem::path& backup_folder,
                                                              std::chrono::system_clock::time_point moment,
                                                              const std::optional<std::string>& password);

// For tests: called with the path of an encrypted backup's plain image once SQLite has
// written it, while it still has its name. None unless a test sets one.
using BackupImageHook = void (*)(const std::filesystem::path& image);
void set_backup_image_hook(BackupImageHook hook);

// Whether a file name counts as a backup: valid UTF-8, "vorandel_" + anything + ".db" or ".db.enc".
bool is_backup_file_name(std::string_view name);

// The entries of `folder` whose names count as backups, in the order listed; a folder
// that cannot be listed gives none.
std::vector<std::filesystem::path> list_backup_files(const std::filesystem::path& folder);

// Removes the oldest backups (by name) until `keep` remain. At least one is always kept,
// and `newest` (the backup just written) is never removed. A folder that cannot be
// listed is left alone. With `log_removals` each removal is logged.
void prune_old_backups(const std::filesystem::path& backup_folder, std::uint64_t keep,
                       const std::filesystem::path& newest = {}, bool log_removals = true);

// A count setting: decimal digits with at most one leading "+", no blanks; otherwise
// (or when it does not fit) `fallback`.
std::uint64_t parse_backup_count(std::string_view text, std::uint64_t fallback);

// The folder "backups" beside the database file ("./backups" for a bare file name).
std::filesystem::path default_backup_folder(const std::filesystem::path& database_file);

// Why a database file may not become the live database, or nothing when it may: the
// first findings of SQLite's integrity check (or the error that kept the check from
// running), else the tables of the first schema version it lacks. The file is opened
// read-only as immutable, so the check leaves no journal or lock files beside it.
std::optional<std::string> restore_image_fault(const std::filesystem::path& file);

// The five monitor.last_backup_* settings of company default; failures are dropped.
void record_backup_monitor_stats(Pool& pool, std::uint64_t elapsed_ms, std::uint64_t bytes, bool success,
                                 bool encrypted,
                                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A staged restore that start-up refused, on record for the monitor in company default
// (monitor.restore_rejected_at, _file and _reason); failures are dropped.
void record_rejected_restore(Pool& pool, const std::string& file_name, const std::string& reason,
                             std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace vorandel::storage

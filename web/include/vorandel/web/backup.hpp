#pragma once
// Scheduled backups: the writer of one backup file, the pruning of old ones, the
// monitor statistics and the backup task.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "vorandel/storage/backup_files.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/web/background.hpp"
#include "vorandel/web/clock.hpp"

namespace vorandel::web {

// The image, file, pruning and monitor code lives in storage (shared with the backup
// made on request); the task uses it under these names.
using storage::BackupFile;
using storage::default_backup_folder;
using storage::is_backup_file_name;
using storage::parse_backup_count;
using storage::prune_old_backups;
using storage::record_backup_monitor_stats;

// Writes one backup of the database as it is at `now` into `backup_folder` (created with
// its parents) as "vorandel_<local %Y-%m-%d_%H-%M of now>.db", or ".db.enc" in the
// encrypted backup format when a non-empty password is given, then prunes the folder to
// `keep` backups.
//
// The image is taken through SQLite's online backup, so committed data still in the
// write-ahead log is included and concurrent writers see no lock. Every file is written
// under a temporary name with mode 0600 and renamed when complete, so a backup name never
// holds a partial file; a backup of the same minute is replaced, one of another moment
// never (a repeated local minute gives "_02" before the extension; see
// storage::write_backup_file). The plain image of an encrypted backup never lies in the
// backup folder: it is made beside the database and sealed from there.
//
// Error texts: "Failed to create backup directory: ", "Backup failed: " (plain),
// "Failed to read db: ", "Failed to encrypt backup: ", "Failed to write encrypted backup: "
// followed by the detail. Every failure is logged at ERROR.
std::expected<BackupFile, std::string> run_backup(const std::filesystem::path& database_file,
                                                  const std::filesystem::path& backup_folder, std::uint64_t keep,
                                                  const std::optional<std::string>& password,
                                                  SystemTime now = std::chrono::system_clock::now());

// The pause after a backup pass for `backup_interval_hours`: hours × 3600 s; 24 h when the
// text does not parse, is 0, or is beyond ten years.
std::chrono::seconds backup_pause(std::string_view interval_hours);

struct BackupPassResult {
    std::chrono::seconds pause{0};
    // Set when backups are switched on: the writer's result.
    std::optional<std::expected<BackupFile, std::string>> backup;
};

// One pass of the backup task: reads the backup settings of company default, writes a
// backup when `backup_enabled` is exactly "true", records the monitor statistics and
// mails the outcome (a failure always, a success only when asked) to `notification_email`.
BackupPassResult run_backup_pass(const TaskContext& context);

// The task body: a pass at once, then a pass after every pause, until stopped.
void backup_loop(std::stop_token stop, const TaskContext& context);

}  // namespace vorandel::web

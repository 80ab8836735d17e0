#pragma once
// Temporary files and folders that hold company data: where they go, the names they get
// and their removal at start when the process that made them is gone.
//
// A file that needs no name has none (it goes with its process). Every named one starts
// with one of the prefixes below followed by its owner, "<pid>-<start time>-", where the
// start time is the process's start in clock ticks after boot (/proc/<pid>/stat). A
// name is stale when no process with that id runs or the one that does started at
// another time (the id was handed out again).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorandel::storage {

// In the temporary folder.
inline constexpr std::string_view kAnswerFilePrefix = "vorandel-answer-";    // a large answer (fallback name)
inline constexpr std::string_view kUploadFilePrefix = "vorandel-upload-";    // a large upload (fallback name)
inline constexpr std::string_view kSnapshotFolderPrefix = "vorandel-snapshot-";          // database download
inline constexpr std::string_view kBackupSnapshotFolderPrefix = "vorandel_snapshot_";    // live backup download
inline constexpr std::string_view kPreviewFolderPrefix = "vorandel_preview_";            // backup preview
inline constexpr std::string_view kScenarioFolderPrefix = "vorandel_restore_scn_";       // restore as scenario
inline constexpr std::string_view kOcrFolderPrefix = "vorandel-ocr-";                    // text recognition run
// In the database folder: a restore being staged, before it becomes pending_restore.db.
inline constexpr std::string_view kStagedRestorePrefix = ".pending_restore.db.tmp-";
// In the database folder (in the temporary folder when backups go to the database folder):
// the plain image of an encrypted backup while SQLite writes it, with SQLite's -journal,
// -wal and -shm beside it; sealed from its descriptor once its name is gone.
inline constexpr std::string_view kBackupImagePrefix = ".vorandel_backup_image.tmp-";
// In the backup folder: a backup being written, before it gets its own name.
inline constexpr std::string_view kBackupWritePrefix = ".vorandel_backup.tmp-";

// The temporary folder: $TMPDIR, else /tmp.
std::filesystem::path temp_folder();

// A name no other temporary file or folder has: `prefix`, this process as owner, a number
// counted up in this process, then `suffix`.
std::string temp_name(std::string_view prefix, std::string_view suffix = {});

// A new folder of this user only (0700) in `parent`, named by temp_name(prefix).
std::expected<std::filesystem::path, std::string> create_temp_folder(const std::filesystem::path& parent,
                                                                     std::string_view prefix);

// A new empty read-write file of this user only (0600) in `folder` that has no name: it
// goes with its last descriptor, also when the process is killed. Where the file system
// cannot make one, the file is made under temp_name(prefix) and its name removed at once.
// -1 with errno set when neither works.
int open_unnamed_file(const std::filesystem::path& folder, std::string_view prefix);

// Whether `name` has one of the prefixes above with an owner that no longer runs.
bool is_stale_temp_name(std::string_view name);

// Removes from each folder the files and folders of this user with stale names; a folder
// is removed with its contents, links inside it are removed, never followed. Anything
// else (other names, links, files of other users) stays. Gives the paths removed; a
// folder given twice is gone through once.
std::vector<std::filesystem::path> remove_stale_temp_files(std::span<const std::filesystem::path> folders);

}  // namespace vorandel::storage

#pragma once
// The settings area: the key/value settings of a company over those of company
// `default`, the installation file config.env, backups (list, download, on request,
// delete, restore staged for the next start, preview, restore as a scenario), the
// restart, the release check, the country profiles and the system monitor.
//
// Replies are built as ordered JSON; the route module only decodes, gates and encodes.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/ledger/core_error.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/storage/server_marks.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api {
class TempFile;
}

namespace vorandel::api::settings {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kVersion = "0.95.47";

// ---- settings ----

// What a read shows for a secret that is set; saving it back keeps the stored value.
inline constexpr std::string_view kSecretMask = "********";

// Keys that govern the whole installation: saving one needs `admin.settings` in company
// "default" (system-wide), whichever company the save names. Every other key is a
// company setting, saved with `admin.settings` in its company.
bool is_global_setting_key(std::string_view key);
// Keys whose values are never shown (the one rule of the settings store).
using storage::is_secret_setting_key;
// The integrations master key: never read or written through the API.
bool is_protected_setting_key(std::string_view key);
// What the server keeps for itself (its marks of the books and the records of its own
// runs, storage::is_server_kept_key): never written, changed, read or listed through the
// settings routes.
using storage::is_server_kept_key;
// The refusal of a save of such a key, whoever asks and before any other check:
// Validation "error.settings.server_mark|key=<key>" (400); nothing is saved.
Result<void> refuse_server_kept_key(std::string_view key);
// Keys that only a system-wide administrator (Admin of company "default") may save.
bool is_admin_only_setting_key(std::string_view key);

// The value a read answers: a secret as the mask when set and "" when not.
std::string displayed_setting_value(std::string_view key, std::string value);

// GET /api/v1/settings as a list: `{"items": [...]}` of the company's rows over those of
// `default`, in key order, secrets masked, the master key and what the server keeps for
// itself left out.
Result<Json> list_settings(storage::Pool& pool, const std::string& company);

// One value for display (masked), through the company-over-default lookup; "" for the
// master key and what the server keeps for itself.
std::string read_setting_for_display(storage::Pool& pool, std::string_view company, std::string_view key);

// Refuses a value that may not be stored under the key (an update address that is not
// http(s), a browser path with a line break or NUL, the master key), and a key of the
// small-business scheme, which only its own routes write: they check the start date and
// record the stretches the scheme covered ("error.settings.use_route" naming the key and
// the route: `kor_enabled` "true" the enable route, any other value the disable route,
// `kor_start_date` the enable route, `kor_history` the disable route).
Result<void> check_setting_value(std::string_view key, std::string_view value);

// INSERT OR REPLACE of the row, with its audit entry (`setting_save` on the key, naming
// `user` and the company; the value, or for a secret only "set" or "cleared") in the
// same write; the mask sent back for a secret leaves the row as it is and records
// nothing. A new base currency (`default_currency`) for a company that has bookings (for
// "default": or any company that reads its value) is refused, naming them; nothing is
// written.
Result<void> store_setting(storage::Pool& pool, const std::string& company, const std::string& key,
                           const std::string& value, const std::optional<std::string>& description,
                           const std::optional<std::string>& user);

// One line of config.env: `new_line` when `line`, its leading white space skipped,
// begins with `prefix`; otherwise `line`.
std::string replace_config_env_line(std::string_view line, std::string_view prefix, std::string_view new_line);
// The whole file text after saving key=value (lines joined with CR LF).
std::string rewrite_config_env_text(std::string_view text, std::string_view key, std::string_view value);
// Rewrites config.env beside the running executable for the key; a missing file is left missing.
std::expected<void, std::string> sync_setting_to_config_env(std::string_view key, std::string_view value);
// The same for a config.env at an explicit place.
std::expected<void, std::string> sync_setting_to_config_file(const std::filesystem::path& file, std::string_view key,
                                                             std::string_view value);

// ---- backup files ----

// DATABASE_URL (default "sqlite:./data/vorandel.db") without a leading "sqlite:".
std::filesystem::path database_file_path();
// `backup_path` of company default when not empty, else "backups" beside the database file.
std::filesystem::path backup_directory(storage::Pool& pool);
// The path of a backup file of the backup folder named by a request: backup names only
// (Validation "error.backup.invalid_filename"), no folder part, no "..", no symbolic link
// that leads out of the folder; NotFound ("Backup") when no such file exists.
Result<std::filesystem::path> resolve_backup_file(storage::Pool& pool, std::string_view name);

Result<Json> list_backups(storage::Pool& pool);

struct BackupDownload {
    std::string file_name;
    // The bytes to send, in a file without a name (sent in parts, gone with the answer).
    std::shared_ptr<const TempFile> file;
};
// A listed backup (`filename` given) or a fresh snapshot of the live database, encrypted
// when a backup password is set and the data is not yet in the encrypted format. The
// backup is read and written in parts, never held whole.
Result<BackupDownload> download_backup(storage::Pool& pool, const std::optional<std::string>& filename);

// A backup written at once, pruned like the task's; records the monitor figures.
Result<Json> backup_now(storage::Pool& pool);
Result<Json> delete_backup(storage::Pool& pool, const std::string& filename);

// Stages backup data as pending_restore.db beside the database, file to file in parts:
// decrypted when in the encrypted format (with `password` when not empty, else the
// configured password; the plain image is used only after its tag is checked), tested
// for the SQLite header and the schema version, written under a temporary name, checked
// as start-up checks it (integrity check, the schema's tables), then renamed. A failed
// write leaves nothing behind and is answered with the storage error. Answers the reply.
Result<Json> stage_restore(storage::Pool& pool, storage::BackupSource& data,
                           const std::optional<std::string>& password, const std::string& reported_name);

// The same for a file of the backup folder (Storage "read backup: ..." when unreadable).
Result<Json> restore_listed_backup(storage::Pool& pool, const std::string& filename,
                                   const std::optional<std::string>& password);

Result<Json> preview_backup(storage::Pool& pool, const std::string& filename,
                            const std::optional<std::string>& password);

Result<Json> restore_backup_as_scenario(const storage::PoolHandle& pool, const std::string& filename,
                                        const std::optional<std::string>& password,
                                        const std::string& source_company_id);

// The live table's columns (in their order) that the backup's table also has; exact,
// case-sensitive names.
std::vector<std::string> select_common_columns(const std::vector<std::string>& live_columns,
                                               const std::set<std::string>& backup_columns);

// The yearly debit totals (fiscal year, sum) of a database connection, ascending by year.
struct YearTotal {
    std::int32_t year;
    double total;
};

// ---- restart ----

// Starts the successor: a detached child (own session, descriptors closed) that waits
// 2 s and executes `executable` with no arguments. No shell is involved.
bool spawn_restart_helper(const std::string& executable);
// The path of the running executable, when the system tells it.
std::optional<std::string> current_executable_path();
// Runs the restart once per process: the helper, 500 ms, then the process ends with
// status 0. A repeated call while one is under way starts nothing. Returns whether this
// call started it.
bool request_restart(std::optional<std::string> executable);

// ---- release check ----

struct VersionTriple {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const VersionTriple&) const = default;
};
VersionTriple parse_version_triple(std::string_view text);
Json version_check_failed_reply(std::string_view current, std::string_view source, std::string_view reason);
// GET /api/v1/settings/version-check.
Json check_for_update(storage::Pool& pool);

// ---- country profile ----

Json build_country_profile(std::string_view code);
Json country_profile_reply(storage::Pool& pool, const std::string& company);

// ---- monitor ----

Json monitor_status(const AppState& state);

}  // namespace vorandel::api::settings

/*
 * Writes database backups at a configured interval and reports how each one went. backup_loop runs
 * a pass and then sleeps for the pause that the pass computed. A pass reads the settings of
 * company "default", has run_backup write the file and prune older ones, records the outcome for
 * monitoring and sends the mail that applies. A failed write comes back as text in the result and
 * a failed mail becomes a warning, so neither ends the loop.
 */
#include "vorandel/web/backup.hpp"

#include <spdlog/spdlog.h>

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

// The caller gets the same words as the log. The text must be logged first, since the return moves
// it away.
std::unexpected<std::string> failure(std::string text) {
    spdlog::error("{}", text);
    return std::unexpected(std::move(text));
}

// The task's wording of a failed write.
std::string backup_task_error_text(const storage::BackupWriteError& error) {
    using Stage = storage::BackupWriteError::Stage;
    // Without a default label, a compiler's switch warning can point out a newly added stage;
    // until it has a case, its detail is returned without a prefix.
    switch (error.stage) {
        case Stage::CreateFolder: return "Failed to create backup directory: " + error.detail;
        case Stage::Plain: return "Backup failed: " + error.detail;
        case Stage::ReadImage: return "Failed to read db: " + error.detail;
        case Stage::Encrypt: return "Failed to encrypt backup: " + error.detail;
        case Stage::WriteEncrypted: return "Failed to write encrypted backup: " + error.detail;
    }
    return error.detail;
}

std::expected<void, std::string> send(const TaskContext& context, const std::string& to, const std::string& subject,
                                      const std::string& body) {
    if (!context.send_mail) return std::unexpected(std::string("e-mail sending is not available"));
    // The mailer may report failure or throw; both become an error text here, so a mail problem
    // cannot abort the pass that sends it.
    try {
        return context.send_mail(*context.pool, to, subject, body);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace

std::chrono::seconds backup_pause(std::string_view interval_hours) {
    std::uint64_t hours = parse_backup_count(interval_hours, kDefaultIntervalHours);
    // 0 would write one backup after another; an enormous value would never back up again.
    if (hours == 0 || hours > kMaxIntervalHours) hours = kDefaultIntervalHours;
    // For example, 24 hours give 86,400 s. A setting of 87,601 falls back to 24 hours; it is not
    // cut to the maximum.
    return std::chrono::seconds(static_cast<std::int64_t>(hours) * 3600);
}

std::expected<BackupFile, std::string> run_backup(const fs::path& database_file, const fs::path& backup_folder,
                                                  std::uint64_t keep, const std::optional<std::string>& password,
                                                  SystemTime now) {
    auto written = storage::write_backup_file(database_file, backup_folder, now, password);
    // Returning here skips the pruning, so a failed write never costs an older backup.
    if (!written) return failure(backup_task_error_text(written.error()));
    spdlog::info("{} created: {}", password && !password->empty() ? "Encrypted backup" : "Backup",
                 (backup_folder / written->file_name).string());
    prune_old_backups(backup_folder, keep, backup_folder / written->file_name);
    return *written;
}

BackupPassResult run_backup_pass(const TaskContext& context) {
    storage::Pool& pool = *context.pool;
    auto setting = [&](std::string_view key, std::string_view fallback) {
        return storage::load_setting_or_default(pool, "default", key, fallback);
    };

    BackupPassResult result;
    // Only the exact text "true" switches backups on; "True" or "1" leaves them off.
    const bool enabled = setting("backup_enabled", "false") == "true";
    // Set before the early return, because the loop also sleeps on this value when backups are
    // off. Switching them on is noticed once that pause is over, at the default up to 24 hours
    // later.
    result.pause = backup_pause(setting("backup_interval_hours", "24"));
    if (!enabled) return result;

    const std::string folder_setting = setting("backup_path", "");
    const fs::path folder = folder_setting.empty() ? default_backup_folder(context.database_file) : fs::path(folder_setting);
    const std::uint64_t keep = parse_backup_count(setting("backup_keep_count", "7"), kDefaultKeepCount);
    std::optional<std::string> password = setting("backup_encryption_password", "");
    // An empty setting means no password, and the backup is written unencrypted.
    if (password->empty()) password.reset();
    const bool encrypted = password.has_value();

    // The duration comes from the steady clock, so a change of the system time cannot distort it;
    // the time given to run_backup comes from the context's clock, which tests can set.
    const auto started = std::chrono::steady_clock::now();
    auto written = run_backup(context.database_file, folder, keep, password, context.clock->now());
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The optional still holds a value afterwards, now made of zero characters, so it must not be
    // used as a password below this point.
    if (password) std::fill(password->begin(), password->end(), '\0');

    // Failed backups are recorded too, with 0 bytes. The lower bound keeps a negative duration
    // from becoming a huge unsigned number.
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
        // Unlike the success mail, this one has no switch: an address is enough.
        const std::string to = setting("notification_email", "");
        if (!to.empty()) {
            auto sent = send(context, to, "Vorandel - Backup mislukt",
                             "De automatische backup is mislukt: " + written.error() +
                                 "\n\nControleer de backup instellingen.");
            if (!sent) spdlog::warn("Failed to send backup failure email: {}", sent.error());
        }
    }
    // Moved only now, as both branches above still read it.
    result.backup = std::move(written);
    return result;
}

void backup_loop(std::stop_token stop, const TaskContext& context) {
    for (;;) {
        const auto pass = run_backup_pass(context);
        // The pause counts from the end of the pass: with 24 hours, a backup that took ten minutes
        // is followed by the next one 24 hours and ten minutes after it began.
        if (!wait_for(stop, pass.pause)) return;
    }
}

}  // namespace vorandel::web

// Scheduled backups: the writer, pruning, the monitor statistics and the backup task; the
// names of backups by the moment each holds (the hour that repeats when summer time ends).

#include "vorandel/web/backup.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "jobs_fixture.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/backup_crypto.hpp"

using namespace vorandel;
using namespace vorandel::web;
using jobs_testing::JobsDb;
using jobs_testing::LogCapture;
using test_support::eventually;
using test_support::LocalZone;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Fixed moment for the tests that need no particular night: 2025-03-31 02:05:09 UTC. The 9 seconds
// matter, because names stop at the minute: kNow + 30s is 02:05:39 and still gives the same name
// as kNow.
const SystemTime kNow = std::chrono::sys_days{std::chrono::year{2025} / 3 / 31} + 2h + 5min + 9s;

// Formats in local time, as the expected file names do, so the tests that use it hold in whatever
// zone the machine runs. The seconds are dropped, not rounded.
std::string stamp(SystemTime t) { return format_local_time(t, "%Y-%m-%d_%H-%M"); }

// Reads in binary up to end of file. A file that cannot be opened gives an empty vector rather
// than an error, so callers check the size before they index into the result.
std::vector<std::uint8_t> read_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Opens read-only, so a missing backup throws instead of being created as an empty database.
// COUNT(*) yields one row even without a match, which is why the step's result needs no check; 0
// then means that the booking is absent.
std::int64_t bookings_with_id(const fs::path& db, std::int64_t id) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(conn, "SELECT COUNT(*) FROM transactions WHERE company_id = 'acme' AND id = ?1");
    q.bind(1, id);
    q.executeStep();
    return q.getColumn(0).getInt64();
}

// The set makes comparisons independent of the order in which the directory is read, and it
// iterates in byte order, which the test on repeated nights uses as the order of names. A folder
// that does not exist throws.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
    return out;
}

// The modification time of a file.
SystemTime modified(const fs::path& file) {
    // stat gives seconds and nanoseconds since the Unix epoch, the same count as SystemTime, so no
    // conversion from the filesystem clock is needed. If stat fails, the expectation is recorded
    // and the zeroed struct yields the epoch.
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Builds a moment directly from UTC fields without consulting the local zone. That lets a test
// name both passes through a repeated local hour: utc(2026, 10, 25, 0, 30) and utc(2026, 10, 25,
// 1, 30) are different moments, though both read 02:30 in Amsterdam.
SystemTime utc(int y, unsigned month, unsigned day, int h, int min, int sec = 0) {
    return std::chrono::sys_days{std::chrono::year{y} / month / day} + std::chrono::hours{h} +
           std::chrono::minutes{min} + std::chrono::seconds{sec};
}

unsigned mode_of(const fs::path& file) {
    struct stat st{};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    // The mask drops the file type bits that st_mode also carries, so a regular file that only its
    // owner may read and write compares equal to 0600.
    return st.st_mode & 0777;
}

struct MailLog {
    struct Mail {
        std::string to, subject, body;
    };
    std::vector<Mail> sent;
    // When set, sending reports this text as its error; when empty, sending succeeds. It is read
    // at each call, so a test can set it after the sender was handed out.
    std::optional<std::string> fail_with;

    MailSender sender() {
        return [this](storage::Pool&, const std::string& to, const std::string& subject,
                      const std::string& body) -> std::expected<void, std::string> {
            // Recorded before the failure is decided, so sent counts attempts: a test with
            // fail_with set still finds its mail here.
            sent.push_back({to, subject, body});
            if (fail_with) return std::unexpected(*fail_with);
            return {};
        };
    }
};

// A database with backups switched on and one booking committed last, still in the
// write-ahead log (the log is emptied into the main file just before).
struct BackupFixture {
    BackupFixture() {
        db.set_setting("default", "backup_enabled", "true");
        db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
        // Must come after the checkpoint. Booked earlier, the row would be moved into the main
        // file, and the test that copies only that file could no longer show that a backup also
        // reads the log.
        db.book("acme", 42, {{"Debit", "150.00"}, {"Credit", "150.00"}});
    }
    TaskContext context() {
        // The context from JobsDb carries no mail operation; this adds the recording one. Contexts
        // made by repeated calls share the fixture's clock and mail log, so they must not outlive
        // the fixture.
        auto c = db.context(clock);
        c.send_mail = mail.sender();
        return c;
    }
    // The folder used when no backup_path is set. Nothing here creates it, so tests that place
    // files before a pass create it themselves.
    [[nodiscard]] fs::path backups() const { return db.data_dir() / "backups"; }

    JobsDb db;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
    MailLog mail;
};

}  // namespace

TEST(BackupPass, PlainBackupHoldsTheLatestCommitAndIsPrivate) {
    BackupFixture f;
    LogCapture log;
    // The booking is not yet in the main file: a copy of that file alone would miss it.
    const fs::path main_only = f.db.dir() / "main_only.db";
    fs::copy_file(f.db.db_file(), main_only);
    {
        // The copy was taken without its log, so finding no booking 42 proves the premise of the
        // test. If the row were already here, finding it in the backup further down would say
        // nothing about the log.
        SQLite::Database conn(main_only.string(), SQLite::OPEN_READWRITE);
        EXPECT_EQ(conn.execAndGet("SELECT COUNT(*) FROM transactions WHERE id = 42").getInt64(), 0);
    }

    // The result has two layers: the outer optional is empty when backups are switched off, and
    // the inner expected holds either the written file or an error text. Both are asserted before
    // the value is used.
    const auto pass = run_backup_pass(f.context());
    ASSERT_TRUE(pass.backup.has_value());
    ASSERT_TRUE(pass.backup->has_value()) << pass.backup->error();
    const std::string name = "vorandel_" + stamp(kNow) + ".db";
    EXPECT_EQ((*pass.backup)->file_name, name);
    // No interval was set in this fixture, so the pause falls back to 24 hours.
    EXPECT_EQ(pass.pause, 24h);

    const fs::path file = f.backups() / name;
    EXPECT_EQ((*pass.backup)->bytes, fs::file_size(file));
    EXPECT_EQ(names_in(f.backups()), std::set<std::string>{name});  // no temporary or journal files left
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(bookings_with_id(file, 42), 1);
    // A self-contained file: rollback-journal mode, so it opens without companion files.
    const auto bytes = read_bytes(file);
    // Guards the reads at offsets 18 and 19 below; a short or unreadable file stops the test here
    // instead of indexing past the end.
    ASSERT_GT(bytes.size(), 20u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 15), "SQLite format 3");
    // Bytes 18 and 19 of an SQLite header are the write and read versions: 1 stands for a rollback
    // journal, 2 for write-ahead logging. The source uses the log, so a copy of its header left as
    // it was would show 2 here.
    EXPECT_EQ(bytes[18], 1);
    EXPECT_EQ(bytes[19], 1);
    EXPECT_TRUE(log.has("info|Backup created: " + file.string()));

    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_status"), "ok");
    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_bytes"), std::to_string(fs::file_size(file)));
    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_encrypted"), "false");
    // The recorded time comes from the context's clock, so it can be compared exactly. The
    // duration below is measured and differs from run to run, so only the presence of its row is
    // checked.
    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_at"), format_rfc3339(kNow));
    EXPECT_NE(f.db.setting("default", "monitor.last_backup_duration_ms"), "<no row>");
    EXPECT_EQ(f.db.text("SELECT description FROM settings WHERE company_id = 'default' AND "
                        "key = 'monitor.last_backup_status'"),
              "v0.80.0 monitor-stats — auto-written by backup loop");
    EXPECT_TRUE(f.mail.sent.empty());  // no notification address
}

TEST(BackupPass, EncryptedBackupDecryptsToTheSameDatabase) {
    BackupFixture f;
    // Spaces and a non-ASCII letter make sure the password travels through the settings and the
    // key derivation as unchanged bytes.
    const std::string password = "geheim wachtwoord é";
    f.db.set_setting("default", "backup_encryption_password", password);
    f.db.set_setting("default", "backup_notify_success", "true");
    f.db.set_setting("default", "notification_email", "boekhouding@example.nl");
    LogCapture log;

    const auto pass = run_backup_pass(f.context());
    // The message picks its text by layer: reading error() through an empty optional would be
    // undefined, so a pass that made no backup prints "off".
    ASSERT_TRUE(pass.backup && pass.backup->has_value()) << (pass.backup ? pass.backup->error() : "off");
    const std::string name = "vorandel_" + stamp(kNow) + ".db.enc";
    EXPECT_EQ((*pass.backup)->file_name, name);
    const fs::path file = f.backups() / name;
    EXPECT_EQ(names_in(f.backups()), std::set<std::string>{name});  // the plain image is gone
    EXPECT_EQ(mode_of(file), 0600u);

    const auto sealed = read_bytes(file);
    EXPECT_EQ((*pass.backup)->bytes, sealed.size());
    ASSERT_GE(sealed.size(), 64u);
    EXPECT_EQ(std::string(sealed.begin(), sealed.begin() + 8), "BKHBAK02");
    auto image = storage::decrypt_backup(sealed, password);
    ASSERT_TRUE(image.has_value()) << image.error().message();
    // SQLite opens databases by path, so the decrypted bytes are first written to a file of their
    // own.
    const fs::path restored = f.db.dir() / "restored.db";
    write_bytes(restored, *image);
    EXPECT_EQ(bookings_with_id(restored, 42), 1);

    // Byte for byte the image a plain backup of the unchanged database holds.
    auto again = run_backup(f.db.db_file(), f.db.dir() / "sealed", 7, password, kNow);
    auto plain = run_backup(f.db.db_file(), f.db.dir() / "plain", 7, std::nullopt, kNow);
    ASSERT_TRUE(again.has_value() && plain.has_value());
    EXPECT_EQ(storage::decrypt_backup(read_bytes(f.db.dir() / "sealed" / again->file_name), password).value(),
              read_bytes(f.db.dir() / "plain" / plain->file_name));

    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_encrypted"), "true");
    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_bytes"), std::to_string(sealed.size()));
    ASSERT_EQ(f.mail.sent.size(), 1u);
    EXPECT_EQ(f.mail.sent[0].to, "boekhouding@example.nl");
    EXPECT_EQ(f.mail.sent[0].subject, "Vorandel - Backup geslaagd");
    EXPECT_EQ(f.mail.sent[0].body, "Backup aangemaakt: " + name + " (" + std::to_string(sealed.size()) + " bytes)");
    EXPECT_TRUE(log.has("info|Encrypted backup created: " + file.string()));
    // The password must not reach the log in any captured line.
    EXPECT_FALSE(log.has(password));
}

TEST(BackupPass, WritesNothingUnlessSwitchedOnWithExactlyTrue) {
    // The fixture sets the switch to "true"; each value here overwrites it in a fresh database, so
    // a backup left by one value cannot hide or imitate the result of the next. Other capitals, a
    // leading space and other words for yes all count as off.
    for (const char* value : {"TRUE", "True", "1", "yes", " true", "false"}) {
        BackupFixture f;
        f.db.set_setting("default", "backup_enabled", value);
        f.db.set_setting("default", "backup_interval_hours", "12");
        // An address is present, so the absence of mail below follows from the switch being off
        // and not from a missing recipient.
        f.db.set_setting("default", "notification_email", "boekhouding@example.nl");
        const auto pass = run_backup_pass(f.context());
        EXPECT_FALSE(pass.backup.has_value()) << value;
        // The interval is honoured even while backups are off: the task still waits 12 hours, not
        // the default 24, before it looks at the settings again.
        EXPECT_EQ(pass.pause, 12h) << value;
        EXPECT_FALSE(fs::exists(f.backups())) << value;
        EXPECT_EQ(f.db.setting("default", "monitor.last_backup_status"), "<no row>") << value;
        EXPECT_TRUE(f.mail.sent.empty()) << value;
    }
}

TEST(BackupSettings, IntervalAndKeepCountReadAsPlainCounts) {
    // Hours become a duration: 12 * 3,600 = 43,200 seconds. A single leading plus sign is
    // accepted.
    EXPECT_EQ(backup_pause("12"), 43'200s);
    EXPECT_EQ(backup_pause("+12"), 12h);
    EXPECT_EQ(backup_pause("1"), 1h);
    // The highest interval accepted: 87,600 hours is 3,650 days. One more, 87601, falls back to 24
    // hours in the list below. That list also holds the largest 64-bit value, which parses but is
    // over the limit, and a number too long for 64 bits.
    EXPECT_EQ(backup_pause("87600"), 87'600h);
    // Anything else, 0 (which would back up without pause) and absurdly long pauses: 24 hours.
    for (const char* bad : {"abc", "-1", " 12", "12 ", "", "+", "++12", "1.5", "0", "+0", "87601",
                            "18446744073709551615", "99999999999999999999999"}) {
        EXPECT_EQ(backup_pause(bad), 24h) << bad;
    }
    EXPECT_EQ(parse_backup_count("3", 7), 3u);
    // Zero is a valid count here, unlike in backup_pause, where it turns into the 24-hour default.
    // Text that is no count gives the second argument, and so does 2^64, which no longer fits 64
    // bits.
    EXPECT_EQ(parse_backup_count("+0", 7), 0u);
    EXPECT_EQ(parse_backup_count("007", 7), 7u);
    EXPECT_EQ(parse_backup_count("abc", 7), 7u);
    EXPECT_EQ(parse_backup_count("18446744073709551616", 7), 7u);

    EXPECT_EQ(default_backup_folder("./data/vorandel.db"), fs::path("./data/backups"));
    // A bare file name has no parent folder, so the current folder takes its place; without that
    // the result would be "backups" and not "./backups".
    EXPECT_EQ(default_backup_folder("vorandel.db"), fs::path("./backups"));
}

TEST(BackupNames, TheNameRuleAndTheFolderListing) {
    // The rule looks at the start "vorandel_" and the ending ".db" or ".db.enc", not at a date, so
    // a hand-made copy counts as a backup and even an empty middle passes.
    for (const char* name : {"vorandel_2026-12-12_03-00.db", "vorandel_2026-12-12_03-00.db.enc", "vorandel_copy.db",
                             "vorandel_.db"}) {
        EXPECT_TRUE(is_backup_file_name(name)) << name;
    }
    // Each of these breaks the rule in one way: capitals in the prefix or the extension, a wrong
    // ending, a missing prefix, or a byte that is not valid UTF-8.
    for (const char* name : {"Vorandel_x.db", "vorandel_x.DB", "vorandel_x.db.bak", "vorandel_x.enc",
                             "pending_restore.db", "vorandel_\xff.db"}) {
        EXPECT_FALSE(is_backup_file_name(name)) << name;
    }
    test_support::TempDir dir;
    // A folder that is not there lists as empty instead of failing, so a database that was never
    // backed up needs no special case.
    EXPECT_TRUE(storage::list_backup_files(dir.path() / "missing").empty());
    for (const char* name : {"vorandel_a.db", "notes.txt", "vorandel_b.db.enc"}) std::ofstream(dir.path() / name) << "x";
    std::set<std::string> listed;
    for (const auto& p : storage::list_backup_files(dir.path())) listed.insert(p.filename().string());
    EXPECT_EQ(listed, (std::set<std::string>{"vorandel_a.db", "vorandel_b.db.enc"}));
}

TEST(BackupPrune, KeepsTheNewestAndNeverTheOtherFiles) {
    BackupFixture f;
    f.db.set_setting("default", "backup_keep_count", "7");
    fs::create_directories(f.backups());
    std::set<std::string> older;
    // Eight old backups and the one from the pass make nine; keeping 7 removes two, those of 1 and
    // 2 January. The days stay below 10 because the name adds a fixed "0" in front. The three
    // bytes are no database, so pruning cannot depend on being able to open the files.
    for (int day = 1; day <= 8; ++day) {
        const std::string name = "vorandel_2020-01-0" + std::to_string(day) + "_00-00.db";
        write_bytes(f.backups() / name, {1, 2, 3});
        older.insert(name);
    }
    // Not backups by name: never touched.
    for (const char* other : {"notes.txt", "vorandel_2019-01-01_00-00.db-wal", "backup_2019.db", "vorandel_.txt"}) {
        write_bytes(f.backups() / other, {1});
    }
    LogCapture log;

    const auto pass = run_backup_pass(f.context());
    ASSERT_TRUE(pass.backup && pass.backup->has_value());
    const auto names = names_in(f.backups());
    std::set<std::string> expected = {"vorandel_" + stamp(kNow) + ".db",
                                      "vorandel_2020-01-03_00-00.db",
                                      "vorandel_2020-01-04_00-00.db",
                                      "vorandel_2020-01-05_00-00.db",
                                      "vorandel_2020-01-06_00-00.db",
                                      "vorandel_2020-01-07_00-00.db",
                                      "vorandel_2020-01-08_00-00.db",
                                      "notes.txt",
                                      "vorandel_2019-01-01_00-00.db-wal",
                                      "backup_2019.db",
                                      "vorandel_.txt"};
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(log.has("info|Removed old backup: " + (f.backups() / "vorandel_2020-01-01_00-00.db").string()));
    EXPECT_TRUE(log.has("info|Removed old backup: " + (f.backups() / "vorandel_2020-01-02_00-00.db").string()));
    // Together with the two lines above this rules out a third removal, or one file reported
    // twice.
    EXPECT_EQ(log.count("Removed old backup"), 2);
}

TEST(BackupPrune, TheBackupJustWrittenAlwaysStays) {
    BackupFixture f;
    fs::create_directories(f.backups());
    // Names that sort after every dated backup, and a plain and encrypted one of older dates.
    for (const char* name : {"vorandel_manual.db", "vorandel_zz.db.enc", "vorandel_2024-12-31_23-59.db.enc"}) {
        write_bytes(f.backups() / name, {1});
    }
    const std::string fresh = "vorandel_" + stamp(kNow) + ".db";
    // With 0 the pass clears the three others and still spares its own file. With 1 it runs in the
    // same minute, so it replaces that file under the same name, and again one backup is left.
    for (const char* keep : {"0", "1"}) {
        f.db.set_setting("default", "backup_keep_count", keep);
        const auto pass = run_backup_pass(f.context());
        ASSERT_TRUE(pass.backup && pass.backup->has_value()) << keep;
        EXPECT_EQ(names_in(f.backups()), std::set<std::string>{fresh}) << keep;
        EXPECT_EQ(bookings_with_id(f.backups() / fresh, 42), 1) << keep;
    }
    // A larger keep count than there are backups removes nothing.
    write_bytes(f.backups() / "vorandel_2020-01-01_00-00.db", {1});
    // The third argument names the file to spare. Two backups are present and three may stay, so
    // nothing is removed.
    prune_old_backups(f.backups(), 3, f.backups() / fresh);
    EXPECT_EQ(names_in(f.backups()).size(), 2u);
}

TEST(BackupPass, FailureIsRecordedLoggedAndMailed) {
    BackupFixture f;
    write_bytes(f.db.dir() / "a-file", {1});
    // The configured folder lies below a regular file, so creating it fails whatever rights the
    // test runs with; removing write permission would not stop root.
    f.db.set_setting("default", "backup_path", (f.db.dir() / "a-file" / "backups").string());
    f.db.set_setting("default", "notification_email", "boekhouding@example.nl");
    // Sending the failure notice fails as well, so one pass covers both reports: the backup error
    // and the warning about the mail.
    f.mail.fail_with = "Email not configured (smtp_host is empty)";
    LogCapture log;

    const auto pass = run_backup_pass(f.context());
    ASSERT_TRUE(pass.backup.has_value());
    ASSERT_FALSE(pass.backup->has_value());
    const std::string error = pass.backup->error();
    EXPECT_TRUE(error.starts_with("Failed to create backup directory: ")) << error;
    // The same text is returned, logged as an error and put in the mail body, so it is taken from
    // the result once and compared in all three places.
    EXPECT_TRUE(log.has("error|" + error));

    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_status"), "failed");
    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_bytes"), "0");
    ASSERT_EQ(f.mail.sent.size(), 1u);
    EXPECT_EQ(f.mail.sent[0].subject, "Vorandel - Backup mislukt");
    EXPECT_EQ(f.mail.sent[0].body,
              "De automatische backup is mislukt: " + error + "\n\nControleer de backup instellingen.");
    EXPECT_TRUE(log.has("warning|Failed to send backup failure email: Email not configured (smtp_host is empty)"));
}

TEST(BackupPass, SuccessMailOnlyWhenAskedAndItsFailureIsAWarning) {
    {
        BackupFixture f;
        f.db.set_setting("default", "notification_email", "boekhouding@example.nl");
        // Only the exact text "true" asks for a success mail. The three passes share a minute and
        // replace one file, and the address is set, so the switch alone explains why no mail is
        // sent.
        for (const char* notify : {"false", "TRUE", "yes"}) {
            f.db.set_setting("default", "backup_notify_success", notify);
            ASSERT_TRUE(run_backup_pass(f.context()).backup->has_value());
        }
        EXPECT_TRUE(f.mail.sent.empty());
    }
    {
        BackupFixture f;
        f.db.set_setting("default", "backup_notify_success", "true");
        f.db.set_setting("default", "notification_email", "boekhouding@example.nl");
        f.mail.fail_with = "Email not configured (smtp_host is empty)";
        LogCapture log;
        const auto pass = run_backup_pass(f.context());
        EXPECT_TRUE(pass.backup->has_value());  // the backup itself stands
        EXPECT_EQ(f.db.setting("default", "monitor.last_backup_status"), "ok");
        EXPECT_TRUE(log.has("warning|Failed to send backup success email: Email not configured (smtp_host is empty)"));
    }
    {
        // Without a mail operation wired in, a wanted mail fails with a warning.
        BackupFixture f;
        f.db.set_setting("default", "backup_notify_success", "true");
        f.db.set_setting("default", "notification_email", "boekhouding@example.nl");
        // Taken straight from JobsDb and not from the fixture, whose context() would add the
        // recording sender.
        auto context = f.db.context(f.clock);
        LogCapture log;
        EXPECT_TRUE(run_backup_pass(context).backup->has_value());
        EXPECT_TRUE(log.has("warning|Failed to send backup success email: "));
    }
}

TEST(RunBackup, MissingDatabaseFailsWithoutCreatingOneOrLeavingFiles) {
    test_support::TempDir dir;
    const fs::path missing = dir.path() / "missing.db";
    LogCapture log;

    // The plain and the sealed road are both tried because they report a missing source with
    // different texts: "Backup failed: " here and "Failed to read db: " below.
    auto plain = run_backup(missing, dir.path() / "b", 7, std::nullopt, kNow);
    ASSERT_FALSE(plain.has_value());
    EXPECT_TRUE(plain.error().starts_with("Backup failed: ")) << plain.error();
    auto sealed = run_backup(missing, dir.path() / "b", 7, std::string("pw"), kNow);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_TRUE(sealed.error().starts_with("Failed to read db: ")) << sealed.error();

    // SQLite creates a missing file when opened with its usual flags, which would turn a mistyped
    // path into an empty but valid backup; the source path must still be absent.
    EXPECT_FALSE(fs::exists(missing));
    // names_in throws on a missing folder, so this expects the backup folder to have been made,
    // with no partial or temporary file in it.
    EXPECT_TRUE(names_in(dir.path() / "b").empty());
    EXPECT_TRUE(log.has("error|" + plain.error()));
    EXPECT_TRUE(log.has("error|" + sealed.error()));

    // A file that is not a database fails the same way.
    write_bytes(missing, std::vector<std::uint8_t>(4096, 'x'));
    auto garbage = run_backup(missing, dir.path() / "b", 7, std::nullopt, kNow);
    ASSERT_FALSE(garbage.has_value());
    EXPECT_TRUE(garbage.error().starts_with("Backup failed: ")) << garbage.error();
    EXPECT_TRUE(names_in(dir.path() / "b").empty());
}

TEST(RunBackup, ADatabaseNobodyHasOpenIsCopiedToo) {
    test_support::TempDir dir;
    const fs::path db = dir.path() / "closed.db";
    {
        // The scope closes the last connection, at which SQLite folds the log into the main file
        // and removes the companion files. The backup therefore meets a database in WAL mode
        // without its -wal and -shm files.
        SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        conn.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('kept')");
    }
    auto written = run_backup(db, dir.path() / "b", 7, std::nullopt, kNow);
    ASSERT_TRUE(written.has_value()) << written.error();
    SQLite::Database copy((dir.path() / "b" / written->file_name).string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(copy.execAndGet("SELECT x FROM t").getString(), "kept");
}

TEST(RunBackup, ASecondBackupInTheSameMinuteReplacesTheFirst) {
    BackupFixture f;
    auto first = run_backup(f.db.db_file(), f.backups(), 7, std::nullopt, kNow);
    ASSERT_TRUE(first.has_value());
    f.db.book("acme", 43, {{"Debit", "1.00"}, {"Credit", "1.00"}});
    // 02:05:39 falls in the same minute as 02:05:09, so the name is the same. Booking 43 was made
    // in between, and finding it shows that the newer image won and not the older one.
    auto second = run_backup(f.db.db_file(), f.backups(), 7, std::nullopt, kNow + 30s);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(first->file_name, second->file_name);
    EXPECT_EQ(names_in(f.backups()).size(), 1u);
    EXPECT_EQ(bookings_with_id(f.backups() / second->file_name, 43), 1);
}

TEST(BackupTask, BacksUpAtStartAndStopsPromptly) {
    BackupFixture f;
    const fs::path file = f.backups() / ("vorandel_" + stamp(kNow) + ".db");
    {
        // The manual clock stays at kNow, so the file name is known beforehand even though the
        // tasks run on threads of their own.
        auto tasks = start_background_tasks(f.context(), SupervisorOptions{10ms});
        EXPECT_EQ(tasks->count(), 8u);  // all eight tasks: the mailbox and integrations tasks joined the earlier six
        ASSERT_TRUE(eventually([&] { return fs::exists(file); }, 30s));
        // Destroying the tasks interrupts their long waits.
    }
    EXPECT_EQ(bookings_with_id(file, 42), 1);
    // Read only after the scope has ended the tasks: the file appears before the statistics of its
    // pass are written, so checking right after it shows up could come too early.
    EXPECT_EQ(f.db.setting("default", "monitor.last_backup_status"), "ok");
}

// Europe/Amsterdam, 2026-10-25: 02:00 to 03:00 local time comes twice, first in summer time.
const SystemTime kSummerHalfPastTwo = utc(2026, 10, 25, 0, 30);  // 02:30 CEST
// Summer time is UTC+2 and winter time UTC+1, and the clocks go back at 01:00 UTC. So 00:30 UTC
// and 01:30 UTC both read 02:30 on the clock.
const SystemTime kWinterHalfPastTwo = utc(2026, 10, 25, 1, 30);  // 02:30 CET, an hour later

TEST(BackupMoments, TheHourThatRepeatsWhenSummerTimeEndsGivesTwoBackupsEachRestorable) {
    // Set before the server is started, so that the names made by its routes and by the passes
    // below follow the same zone rules.
    const LocalZone zone("Europe/Amsterdam");
    ASSERT_EQ(format_local_time(kSummerHalfPastTwo, "%H:%M %Z"), "02:30 CEST") << "the zone's rules (tzdata) are needed";
    ASSERT_EQ(format_local_time(kWinterHalfPastTwo, "%H:%M %Z"), "02:30 CET");

    const test_support::TestServer server;
    const auto admin = test_support::session_headers(test_support::create_user_with_session(server.db_file(), "boss"));
    const auto client = server.client();
    const auto post = [&](const std::string& path, const nlohmann::json& body) {
        return client.post(path, body.dump(), admin);
    };
    // ASSERT inside a lambda leaves only the lambda; a failed save is reported, but the test
    // itself runs on.
    const auto save = [&](const std::string& key, const std::string& value) {
        auto saved = post("/api/v1/settings", {{"key", key}, {"value", value}});
        ASSERT_EQ(saved.status, 200) << key << " " << saved.body;
    };
    save("backup_enabled", "true");
    save("backup_interval_hours", "1");
    // The backup task's passes, at the moments its clock gives.
    auto clock = std::make_shared<ManualClock>(kSummerHalfPastTwo);
    TaskContext context;
    context.database_file = server.db_file();
    // The passes share the server's pool, so settings saved over HTTP are the ones they read.
    context.pool = server.state().pool;
    context.clock = clock;
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed pass
    // gives an empty name, which the asserts on the names then catch.
    const auto pass_at = [&](SystemTime t) {
        clock->set(t);
        const auto pass = run_backup_pass(context);
        EXPECT_TRUE(pass.backup && pass.backup->has_value()) << (pass.backup ? pass.backup->error() : "off");
        return pass.backup && pass.backup->has_value() ? (*pass.backup)->file_name : std::string();
    };

    // Plain has to come first: once the password is saved it stays in force, and later backups
    // would come out sealed.
    for (const std::string kind : {"plain", "sealed"}) {
        SCOPED_TRACE(kind);
        const std::string extension = kind == "plain" ? ".db" : ".db.enc";
        const fs::path folder = server.dir() / kind;
        save("backup_path", folder.string());
        if (kind == "sealed") save("backup_encryption_password", "nacht-wachtwoord");

        const std::string earlier = pass_at(kSummerHalfPastTwo);
        // The id differs per kind because both rounds use one database, where the company of the
        // first round still exists. The earlier backup must hold 0 such companies and the later
        // one 1.
        const std::string between = "tussen-" + kind;  // written between the two backups
        test_support::create_company(server.db_file(), between, "Tussen BV");
        const std::string later = pass_at(kWinterHalfPastTwo);
        ASSERT_EQ(earlier, "vorandel_2026-10-25_02-30" + extension);
        ASSERT_EQ(later, "vorandel_2026-10-25_02-30_02" + extension);
        // Byte order carries the order in time: "." sorts before "_", so 02-30.db precedes
        // 02-30_02.db, and "0" before "1" puts both ahead of 02-31.db.
        EXPECT_LT(later, "vorandel_2026-10-25_02-31" + extension);  // and before the next minute's backup
        // Both files are written within moments of each other, yet each carries the moment it
        // stands for as its modification time. That tells the two 02:30s apart where the local
        // time in the name cannot.
        EXPECT_EQ(modified(folder / earlier), kSummerHalfPastTwo);
        EXPECT_EQ(modified(folder / later), kWinterHalfPastTwo);

        auto listed = client.get("/api/v1/settings/backup/list", admin);
        ASSERT_EQ(listed.status, 200) << listed.body;
        const auto list = nlohmann::json::parse(listed.body);
        std::vector<std::string> listed_names;
        for (const auto& item : list["items"]) listed_names.push_back(item["filename"]);
        // The list runs from newest to oldest, so the winter-time backup comes first.
        EXPECT_EQ(listed_names, (std::vector<std::string>{later, earlier}));

        // Each goes out as it lies and restores to its own moment.
        for (const auto& [name, holds_between] : {std::pair{earlier, 0}, std::pair{later, 1}}) {
            auto download = client.get("/api/v1/settings/backup/download?filename=" + name, admin);
            ASSERT_EQ(download.status, 200) << name << " " << download.body;
            EXPECT_EQ(download.body, test_support::read_text_file(folder / name)) << name;
            auto staged = post("/api/v1/settings/backup/restore-from-list", {{"filename", name}});
            ASSERT_EQ(staged.status, 200) << name << " " << staged.body;
            const fs::path pending = server.dir() / "pending_restore.db";
            EXPECT_EQ(test_support::db_scalar(pending, "SELECT COUNT(*) FROM companies WHERE id = '" + between + "'"),
                      holds_between)
                << name;
            // Without this the next round could find the staged file of the previous one and
            // compare against the wrong moment.
            fs::remove(pending);
        }

        // Pruning to one keeps the later; the delete route takes its name as well.
        prune_old_backups(folder, 1, {}, false);
        EXPECT_EQ(names_in(folder), std::set<std::string>{later});
        auto deleted = post("/api/v1/settings/backup/delete", {{"filename", later}});
        EXPECT_EQ(deleted.status, 200) << deleted.body;
        EXPECT_TRUE(names_in(folder).empty());
    }
}

TEST(BackupMoments, AnotherBackupWithinTheMinuteReplacesAndOtherNightsKeepTheirNames) {
    const LocalZone zone("Europe/Amsterdam");
    struct Step {
        SystemTime at;
        std::string name;
    };
    // In spring 01:00 UTC jumps from 02:00 to 03:00, so 01:30 UTC reads 03:30. In autumn the "_02"
    // appears only where the plain name belongs to another moment: winter 02:30 gets it, but a
    // minute later 02-31 is still free and has no suffix.
    const struct {
        std::string night;
        std::vector<Step> steps;
    } nights[] = {
        {"spring, 02:00 to 03:00 never comes",
         {{utc(2026, 3, 29, 0, 30), "vorandel_2026-03-29_01-30.db"},
          {utc(2026, 3, 29, 1, 30), "vorandel_2026-03-29_03-30.db"},
          {utc(2026, 3, 29, 1, 30, 40), "vorandel_2026-03-29_03-30.db"}}},
        {"autumn, 02:00 to 03:00 comes twice",
         {{kSummerHalfPastTwo, "vorandel_2026-10-25_02-30.db"},
          {kSummerHalfPastTwo + 30s, "vorandel_2026-10-25_02-30.db"},
          {kWinterHalfPastTwo, "vorandel_2026-10-25_02-30_02.db"},
          {kWinterHalfPastTwo + 59s, "vorandel_2026-10-25_02-30_02.db"},
          {kWinterHalfPastTwo + 1min, "vorandel_2026-10-25_02-31.db"}}},
    };
    for (const auto& night : nights) {
        SCOPED_TRACE(night.night);
        BackupFixture f;
        std::int64_t booking = 100;
        std::vector<std::string> moments;  // one name per moment, in order
        for (const auto& step : night.steps) {
            // A new booking goes in before each step, and its number is looked up in the file just
            // written. A step that shares a name with the one before passes only if it replaced
            // the older image.
            f.db.book("acme", ++booking, {{"Debit", "1.00"}, {"Credit", "1.00"}});
            auto written = run_backup(f.db.db_file(), f.backups(), 7, std::nullopt, step.at);
            ASSERT_TRUE(written.has_value()) << written.error();
            EXPECT_EQ(written->file_name, step.name);
            EXPECT_EQ(bookings_with_id(f.backups() / step.name, booking), 1) << step.name;  // the state of this moment
            // Steps of one moment follow each other directly in the table, so comparing with the
            // last name is enough to leave out repeats.
            if (moments.empty() || moments.back() != step.name) moments.push_back(step.name);
        }
        // One file per moment, and the order of the names is the order of the moments.
        const auto names = names_in(f.backups());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.end()), moments);
    }
}

TEST(BackupMoments, WritersAtOnceNeverReplaceABackupOfAnotherMoment) {
    const LocalZone zone("Europe/Amsterdam");
    BackupFixture f;
    // The task and a backup on request in each of the two 02:30s, all four at once.
    std::atomic<int> failed{0};
    {
        // jthread joins when the vector is destroyed, so the four writers are done before the
        // counter and the folder are read after this scope.
        std::vector<std::jthread> writers;
        for (const SystemTime at : {kSummerHalfPastTwo, kWinterHalfPastTwo, kSummerHalfPastTwo + 20s,
                                    kWinterHalfPastTwo + 20s}) {
            // The moment is captured by value, since the loop variable is gone by the time a
            // thread may read it. The rest can be captured by reference because the threads end
            // before those objects do.
            writers.emplace_back([&, at] {
                if (!storage::write_backup_file(f.db.db_file(), f.backups(), at, std::nullopt)) ++failed;
            });
        }
    }
    EXPECT_EQ(failed.load(), 0);
    const auto names = names_in(f.backups());
    ASSERT_EQ(names, (std::set<std::string>{"vorandel_2026-10-25_02-30.db", "vorandel_2026-10-25_02-30_02.db"}));
    std::set<SystemTime> minutes;
    // Two writers share each minute, 20 seconds apart, and either may finish last, so the seconds
    // are cut off. Which of the two moments gets the plain name also depends on the order of the
    // threads, so names and minutes are compared as two separate sets.
    for (const auto& name : names) minutes.insert(std::chrono::floor<std::chrono::minutes>(modified(f.backups() / name)));
    EXPECT_EQ(minutes, (std::set<SystemTime>{kSummerHalfPastTwo, kWinterHalfPastTwo}));
}

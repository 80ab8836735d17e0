// The settings area over HTTP: reading and saving settings with secrets masked, the
// config.env line rule, backup list/download/delete, staged restores (listed, uploaded,
// encrypted), the preview, restore as a scenario, the release check, the country
// profile, the test e-mail and the restart of the real server process.

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "fake_http_server.hpp"
#include "smtp_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/settings/settings.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace st = vorandel::api::settings;

namespace {

using Headers = std::multimap<std::string, std::string>;

// The members initialise in declaration order and depend on it: the server makes the database
// file, db names that file, and admin writes a user and session into it. A test that builds its
// own fixture therefore starts from a fresh server with boss signed in.
struct SettingsFixture {
    TestServer server;
    fs::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    HttpResult get(const std::string& path, const Headers& h) const { return server.client().get(path, h); }
    HttpResult get(const std::string& path) const { return get(path, admin); }
    HttpResult post(const std::string& path, const json& body, const Headers& h) const {
        return server.client().post(path, body.dump(), h);
    }
    HttpResult post(const std::string& path, const json& body) const { return post(path, body, admin); }
    // Builds the multipart body by hand so that a test controls the exact bytes. The password part
    // is left out entirely when none is given, which is a different request from sending an empty
    // one. The boundary XyZb in the body has to match the one in the content type, and content may
    // hold NUL bytes because it is appended as a std::string.
    HttpResult upload(const std::string& file_name, const std::string& content,
                      const std::optional<std::string>& password = std::nullopt) const {
        std::string body;
        if (password) {
            body += "--XyZb\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + *password + "\r\n";
        }
        body += "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--XyZb--\r\n";
        return server.client().request("POST", "/api/v1/settings/backup/restore", body, admin,
                                       "multipart/form-data; boundary=XyZb");
    }
    fs::path backups() const { return server.dir() / "backups"; }
    // Writes the row directly, past the save route, so neither its value checks nor the mask rule
    // play a part. Tests use it to bring about a state, not to test saving.
    void set(const std::string& key, const std::string& value) const {
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', '" + key + "', '" +
                        value + "')");
    }
    // Reads the raw column, so a secret comes back in clear here while the HTTP routes answer with
    // the mask.
    std::string stored(const std::string& key) const {
        return db_text(db, "SELECT value FROM settings WHERE company_id = 'default' AND key = '" + key + "'");
    }
};

// Throws on a body that is not JSON, which ends the test as a failure instead of letting it
// compare against an empty value.
json body_of(const HttpResult& r) { return json::parse(r.body); }

// The stream is a temporary, so it is flushed and closed at the end of the statement and the file
// is complete when the call returns. Binary mode keeps line ends and NUL bytes as given.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened gives an empty string, not an error.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// ---- settings ----

TEST(SettingsSave, SecretsAreMaskedOnReadAndTheMaskKeepsTheStoredValue) {
    SettingsFixture f;
    auto saved = f.post("/api/v1/settings", json{{"key", "smtp_password"}, {"value", "geheim"}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(body_of(saved), (json{{"status", "saved"}, {"key", "smtp_password"}}));

    // Both read forms, the get route and the list route with a key, have to mask; a change to one
    // of them alone would show here.
    auto read = f.get("/api/v1/settings/get?key=smtp_password");
    EXPECT_EQ(body_of(read), (json{{"key", "smtp_password"}, {"value", "********"}}));
    EXPECT_EQ(body_of(f.get("/api/v1/settings?key=smtp_password"))["value"], "********");

    // Saving the mask succeeds without writing. The check reads the table, because a read over
    // HTTP would show eight asterisks even if the mask had overwritten the password.
    ASSERT_EQ(f.post("/api/v1/settings", json{{"key", "smtp_password"}, {"value", "********"}}).status, 200);
    EXPECT_EQ(f.stored("smtp_password"), "geheim");

    // The list masks every secret and never shows the integrations master key.
    auto list = body_of(f.get("/api/v1/settings"));
    // Absence cannot be asserted inside the loop, so the flag gathers it and is tested afterwards.
    // The value checks in the loop work on rows that are present and say nothing when a key is
    // missing from the list.
    bool saw_master_key = false;
    for (const auto& item : list["items"]) {
        const std::string key = item["key"];
        if (key == "integrations_master_key") saw_master_key = true;
        if (key == "smtp_password") {
            EXPECT_EQ(item["value"], "********");
        }
        if (key == "backup_encryption_password") {
            EXPECT_EQ(item["value"], "");
        }
    }
    EXPECT_FALSE(saw_master_key);
    EXPECT_EQ(body_of(f.get("/api/v1/settings/get?key=integrations_master_key"))["value"], "");
    // The request is made as the administrator, so the refusal concerns the key itself and not a
    // missing right.
    EXPECT_EQ(f.post("/api/v1/settings", json{{"key", "integrations_master_key"}, {"value", "x"}}).status, 400);

    EXPECT_EQ(body_of(f.get("/api/v1/settings/get?key=nope")), (json{{"key", "nope"}, {"value", ""}}));
}

// Runs in two halves: value checks made as the administrator, who has the right to save these
// keys, and then right checks made as a clerk who holds admin.settings in one company.
TEST(SettingsSave, RefusesUnsafeValuesAndGatesInstallationKeys) {
    SettingsFixture f;
    struct Case {
        std::string key, value;
        int status;
    };
    // For the same key the refused values come before the accepted one. The length 12 keeps the
    // NUL inside the string: 10 characters of path, the NUL and the y; without it the value would
    // stop at /usr/bin/x. browser_path is also kept as a line in config.env, where a line break in
    // the value would begin a second entry.
    const std::vector<Case> cases = {
        {"update_check_url", "file:///x", 400},
        {"update_check_url", "ftp://example.org/m.json", 400},
        {"update_check_url", "https://example.org/m.json", 200},
        {"browser_path", "/usr/bin/x\nEVIL=1", 400},
        {"browser_path", std::string("/usr/bin/x\0y", 12), 400},
        {"browser_path", "/usr/bin/chromium", 200},
    };
    for (const auto& c : cases) {
        auto r = f.post("/api/v1/settings", json{{"key", c.key}, {"value", c.value}});
        EXPECT_EQ(r.status, c.status) << c.key << " " << r.body;
        if (c.status == 400) {
            EXPECT_EQ(body_of(r)["error_key"], "error.validation");
        }
    }
    EXPECT_EQ(f.stored("update_check_url"), "https://example.org/m.json");

    // A member of the company with admin.settings there (not system-wide) may save
    // company keys only.
    create_company(f.db, "acme", "Acme");
    // The group id is looked up by name because the test does not choose it. If acme had no group
    // Boekhouder, the statement would insert nothing without an error, and the 200 expected for
    // invoice_footer would then fail.
    db_exec(f.db, "INSERT INTO group_permissions (company_id, group_id, permission_key) SELECT 'acme', id, "
                  "'admin.settings' FROM groups WHERE company_id = 'acme' AND name = 'Boekhouder'");
    auto clerk = session_headers(create_user_with_session(f.db, "clerk", {{"acme", "Boekhouder"}}, {"acme"}));
    // This is the control for the loop that follows: it shows that the clerk's right works in
    // acme, so the 403s there come from the kind of key.
    auto own = f.post("/api/v1/settings?company_id=acme", json{{"key", "invoice_footer"}, {"value", "x"}}, clerk);
    EXPECT_EQ(own.status, 200) << own.body;
    // One value serves for keys of quite different types; the answer to expect is 403 for lack of
    // the right, not 400 for the value.
    for (const std::string key : {"smtp_host", "update_check_url", "single_user_mode", "session_duration_hours",
                                  "public_base_url", "ocr_enabled"}) {
        auto r = f.post("/api/v1/settings?company_id=acme", json{{"key", key}, {"value", "http://x"}}, clerk);
        EXPECT_EQ(r.status, 403) << key << " " << r.body;
    }
    // The backup monitor's figures are the server's own: no one saves them.
    auto monitor = f.post("/api/v1/settings?company_id=acme",
                          json{{"key", "monitor.last_backup_status"}, {"value", "ok"}}, clerk);
    // The answer is 400 although the clerk also lacks the system-wide right, so the refusal of the
    // server's own keys comes before the check that gives 403.
    EXPECT_EQ(monitor.status, 400) << monitor.body;
    EXPECT_EQ(body_of(monitor)["error_key"], "error.settings.server_mark");
}

// Pins how names are matched. Some families go by prefix, as browser_path_extra counts along with
// browser_path, while others need the exact name, as single_user_mode_x does not count. A new key
// that happens to begin with such a prefix becomes installation-wide by itself.
TEST(SettingsKeys, InstallationWideAndSecretKeys) {
    for (const char* key : {"smtp_host", "backup_keep_count", "browser_path_extra", "single_user_mode", "company_mode",
                            "update_check_enabled", "monitor.last_backup_at", "session_duration_hours",
                            "public_base_url", "ocr_languages", "ocr_engine", "account_suggestions_enabled"}) {
        EXPECT_TRUE(st::is_global_setting_key(key)) << key;
    }
    // These are near misses: smtp lacks the underscore of the family, SMTP_HOST shows that case
    // matters, and the names ending in _x show that the exact ones do not match as prefixes.
    for (const char* key : {"smtp", "SMTP_HOST", "single_user_mode_x", "country_code", "session_duration_hours_x",
                            "notification_email", "weekly_summary_recipient"}) {
        EXPECT_FALSE(st::is_global_setting_key(key)) << key;
    }
    // Whether a key is secret follows from its own name and not from its family: smtp_password is
    // secret, smtp_username in the same family is not.
    for (const char* key :
         {"smtp_password", "oidc_client_secret", "bank_token", "kvk_api_key", "integrations_master_key"}) {
        EXPECT_TRUE(st::is_secret_setting_key(key)) << key;
    }
    EXPECT_FALSE(st::is_secret_setting_key("smtp_username"));
}

// Goes from one line to the whole text to the file on disk, the three layers by which a saved
// setting reaches config.env.
TEST(ConfigEnv, LinesAreReplacedInPlaceOrAppended) {
    // Leading blanks are skipped when comparing and are lost in the replacement.
    EXPECT_EQ(st::replace_config_env_line("  PORT=8080", "PORT=", "PORT=9090"), "PORT=9090");
    // The equals sign belongs to the prefix; with PORT alone, PORT_EXTRA would be overwritten as
    // well.
    EXPECT_EQ(st::replace_config_env_line("PORT_EXTRA=1", "PORT=", "PORT=9090"), "PORT_EXTRA=1");
    EXPECT_EQ(st::replace_config_env_line("# PORT=8080", "PORT=", "PORT=9090"), "# PORT=8080");
    // Input lines may end in LF or CRLF, but the result is joined with CRLF and the closing line
    // break is dropped: three lines in, two separators out.
    EXPECT_EQ(st::rewrite_config_env_text("A=1\nbrowser_path=old\r\nB=2\n", "browser_path", "new"),
              "A=1\r\nbrowser_path=new\r\nB=2");
    // A missing key is added before the blank line at the end, not after it. The lines A=1 and an
    // empty one become A=1, browser_path=new and the empty one, and joining them leaves the
    // trailing CRLF.
    EXPECT_EQ(st::rewrite_config_env_text("A=1\n\n", "browser_path", "new"), "A=1\r\nbrowser_path=new\r\n");

    TempDir dir;
    // A missing file counts as success, so an installation without config.env can still save its
    // settings.
    EXPECT_TRUE(st::sync_setting_to_config_file(dir.path() / "config.env", "browser_path", "x").has_value());
    EXPECT_FALSE(fs::exists(dir.path() / "config.env"));  // never created
    write_file(dir.path() / "config.env", "browser_path=old\n");
    ASSERT_TRUE(st::sync_setting_to_config_file(dir.path() / "config.env", "browser_path", "new").has_value());
    // The line break that ended the file is gone, by the same joining rule as above.
    EXPECT_EQ(file_text(dir.path() / "config.env"), "browser_path=new");
}

// ---- backup files ----

TEST(BackupFiles, ListDeleteAndDownloadAcceptBackupNamesOnly) {
    // The names written here cover the rule from both sides: it needs the prefix vorandel_ in
    // lower case and the ending .db or .db.enc, and nothing is required between them, so
    // vorandel_.db passes while vorandel_x.db.bak does not.
    SettingsFixture f;
    for (const char* name : {"vorandel_2025-01-01_10-00.db", "vorandel_2025-02-01_10-00.db.enc", "vorandel_.db",
                             "notes.txt", "VORANDEL_2025.db", "vorandel_x.db.bak"}) {
        write_file(f.backups() / name, "x");
    }
    auto list = f.get("/api/v1/settings/backup/list");
    ASSERT_EQ(list.status, 200) << list.body;
    std::vector<std::string> names;
    // The parsed body needs a name of its own. Looping directly over body_of(list)["items"] would
    // leave the loop reading from a temporary that is already destroyed in C++ before C++23.
    const json listed = body_of(list);
    for (const auto& item : listed["items"]) {
        names.push_back(item["filename"]);
        EXPECT_TRUE(std::regex_match(item["modified"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
    }
    // The expected order is descending by name: February before January, and vorandel_.db last
    // because a full stop sorts below the digit 2. The files were written in another order,
    // January first, so modification time does not give this result.
    EXPECT_EQ(names, (std::vector<std::string>{"vorandel_2025-02-01_10-00.db.enc", "vorandel_2025-01-01_10-00.db",
                                               "vorandel_.db"}))
        << list.body;

    struct Case {
        std::string filename;
        int status;
        std::string key;
    };
    // The name is judged before the disk is consulted. notes.txt exists and still gets 400,
    // whereas a well-formed name without a file gets 404. vorandel_a/b.db has the right beginning
    // and ending and is refused for its separator.
    for (const auto& c : std::vector<Case>{{"notes.txt", 400, "error.backup.invalid_filename"},
                                           {"../v.db", 400, "error.backup.invalid_filename"},
                                           {"vorandel_a/b.db", 400, "error.backup.invalid_filename"},
                                           {"vorandel_x.db.bak", 400, "error.backup.invalid_filename"},
                                           {"vorandel_nope.db", 404, "error.not_found"}}) {
        auto del = f.post("/api/v1/settings/backup/delete", json{{"filename", c.filename}});
        EXPECT_EQ(del.status, c.status) << c.filename;
        EXPECT_EQ(body_of(del)["error_key"], c.key) << c.filename;
    }
    auto escape = f.get("/api/v1/settings/backup/download?filename=../v.db");
    EXPECT_EQ(escape.status, 400);
    EXPECT_EQ(body_of(escape)["error_key"], "error.backup.invalid_filename");

    // A link out of the backup folder is no backup of it.
    write_file(f.server.dir() / "outside.db", "secret");
    // The link's own name fits the pattern, so a check on the name alone would let the download
    // through and send the contents of outside.db.
    fs::create_symlink(f.server.dir() / "outside.db", f.backups() / "vorandel_link.db");
    EXPECT_EQ(f.get("/api/v1/settings/backup/download?filename=vorandel_link.db").status, 400);

    // With a filename the stored bytes are sent as they are; without one, as in the restore tests,
    // the route makes a snapshot of the live database.
    auto named = f.get("/api/v1/settings/backup/download?filename=vorandel_.db");
    EXPECT_EQ(named.status, 200);
    EXPECT_EQ(named.body, "x");
    EXPECT_EQ(named.header("content-disposition"), "attachment; filename=\"vorandel_.db\"");

    auto deleted = f.post("/api/v1/settings/backup/delete", json{{"filename", "vorandel_.db"}});
    EXPECT_EQ(body_of(deleted), (json{{"status", "deleted"}, {"filename", "vorandel_.db"}}));
    EXPECT_FALSE(fs::exists(f.backups() / "vorandel_.db"));
    // notes.txt was refused by the delete route earlier on, and this confirms that the refusal
    // left the file alone.
    EXPECT_TRUE(fs::exists(f.backups() / "notes.txt"));

    auto clerk = session_headers(create_user_with_session(f.db, "clerk", {{"default", "Boekhouder"}}));
    EXPECT_EQ(f.get("/api/v1/settings/backup/list", clerk).status, 403);
}

// Follows one backup through the whole round: a live snapshot is encrypted with the configured
// password, put in the backup folder, refused with a wrong password and staged with the right one.
TEST(BackupRestore, EncryptedDownloadIsStagedWithTheRightPasswordOnly) {
    // A temporary folder of this test's own: other tests make snapshots beside it.
    TempDir tmp;
    // Declared between the folder and the fixture on purpose. TMPDIR has to be set before the
    // server makes snapshots, and destruction runs in reverse, so the server goes first and the
    // folder last.
    ScopedEnv scoped;
    scoped.set("TMPDIR", tmp.path().string());
    SettingsFixture f;
    f.set("backup_encryption_password", "pw");
    db_exec(f.db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'marker', 'before')");
    auto download = f.get("/api/v1/settings/backup/download");
    ASSERT_EQ(download.status, 200) << download.body;
    // This has to stop the test on a short body: the size minus 96 is compared further down, and
    // with an unsigned size a shorter body would wrap round to a huge number.
    ASSERT_GE(download.body.size(), 96u);
    EXPECT_EQ(download.body.substr(0, 8), "BKHBAK02");
    // The length is given because the literal begins with a NUL; without it the string would be
    // empty and the comparison would be against nothing.
    EXPECT_EQ(download.body.substr(8, 12), std::string("\x00\x01\x00\x00\x00\x00\x00\x03\x00\x00\x00\x01", 12));
    // A missing header becomes an empty text, which fails the match instead of throwing.
    EXPECT_TRUE(std::regex_match(download.header("content-disposition").value_or(""),
                                 std::regex(R"(attachment; filename="vorandel_live_[\d_-]+\.db\.enc")")));
    // The snapshot lived in a private folder that is gone again.
    for (const auto& entry : fs::directory_iterator(tmp.path())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("vorandel_snapshot_")) << entry.path();
    }

    // The copy needs a name that the backup routes accept, or the restore would be refused for its
    // filename before the password is looked at.
    write_file(f.backups() / "vorandel_t.db.enc", download.body);
    // The wrong password has to be tried before the right one: once a restore is staged,
    // pending_restore.db exists and its absence can no longer be checked.
    auto wrong = f.post("/api/v1/settings/backup/restore-from-list",
                        json{{"filename", "vorandel_t.db.enc"}, {"password", "wrong"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(body_of(wrong)["error_key"], "error.backup.wrong_password");
    EXPECT_FALSE(fs::exists(f.server.dir() / "pending_restore.db"));

    auto staged = f.post("/api/v1/settings/backup/restore-from-list",
                         json{{"filename", "vorandel_t.db.enc"}, {"password", "pw"}});
    ASSERT_EQ(staged.status, 200) << staged.body;
    const json reply = body_of(staged);
    EXPECT_EQ(reply["status"], "pending");
    // The reply counts the bytes of the decrypted database, which is 96 less than the encrypted
    // file. For a plain upload the count equals the size sent.
    EXPECT_EQ(reply["bytes"], download.body.size() - 96);
    const fs::path pending = f.server.dir() / "pending_restore.db";
    EXPECT_EQ(reply["pending_path"], pending.string());
    // Opening the staged file as a database and finding the marker shows that it was really
    // decrypted, which the reply alone would not.
    EXPECT_EQ(db_text(pending, "SELECT value FROM settings WHERE key = 'marker'"), "before");
    // Read and write for the owner and nothing for others, mode 0600. The mask drops the bits
    // outside the ordinary permissions before comparing.
    EXPECT_EQ((fs::status(pending).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // The live data is untouched and the restore is on record with its administrator.
    EXPECT_EQ(
        db_scalar(f.db,
                  "SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restore_staged' AND user_id IS NOT NULL"),
        1);

    // Without a password in the request the configured one is used.
    EXPECT_EQ(f.post("/api/v1/settings/backup/restore-from-list", json{{"filename", "vorandel_t.db.enc"}}).status, 200);
}

// Each refusal has its own way of being nearly right, and the absence of a staged file is checked
// once after the whole series.
TEST(BackupRestore, UploadsAreCheckedBeforeAnythingIsStaged) {
    SettingsFixture f;
    struct Case {
        std::string content;
        std::string key;
        std::string text;  // error_params.msg or the error text
    };
    // The explicit length 16 keeps the closing NUL of the header, which is 15 visible characters
    // and that NUL. The 200 bytes after it are no database page.
    const std::string sqlite_like = std::string("SQLite format 3\0", 16) + std::string(200, 'x');
    // A sound SQLite file that is no database of ours: start-up would refuse it.
    std::string foreign;
    {
        TempDir dir;
        {
            // The inner block closes the connection before the file is read, so the bytes taken
            // are those of a finished database; the outer block then removes the folder.
            SQLite::Database other((dir.path() / "other.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
            other.exec("CREATE TABLE notes (x)");
        }
        foreign = file_text(dir.path() / "other.db");
    }
    // The first case is 8 bytes of mark and 32 of filler, 40 in total, and is treated as an
    // encrypted file that is too short. The second has 15 bytes, one less than the SQLite header.
    // The third has an x in place of the NUL that should be its sixteenth byte.
    const std::vector<Case> cases = {
        {"BKHBAK01" + std::string(32, 'a'), "error.backup.decrypt_failed",
         "Backup-bestand is te kort om geldig te zijn"},
        {std::string(15, 'a'), "error.validation", "Dit is geen geldig SQLite backup-bestand"},
        {std::string("SQLite format 3x") + "yyyy", "error.validation", "Dit is geen geldig SQLite backup-bestand"},
        // The header alone does not make a database: the integrity check refuses it.
        {sqlite_like, "error.validation", "Dit is geen geldig SQLite backup-bestand"},
        {foreign, "error.validation", "Dit is geen geldig SQLite backup-bestand"},
    };
    for (const auto& c : cases) {
        // The filename and password stay the same throughout, so the difference in the answers
        // comes from the content alone.
        auto r = f.upload("x.db", c.content, "pw");
        EXPECT_EQ(r.status, 400) << r.body;
        const json body = body_of(r);
        EXPECT_EQ(body["error_key"], c.key);
        // A decryption error carries its text as a parameter, a validation error inside the
        // message; the latter is searched because more text may surround it.
        if (c.key == "error.backup.decrypt_failed") {
            EXPECT_EQ(body["error_params"]["msg"], c.text);
        } else {
            EXPECT_NE(body["error"].get<std::string>().find(c.text), std::string::npos) << r.body;
        }
    }
    EXPECT_FALSE(fs::exists(f.server.dir() / "pending_restore.db"));

    // Written out by hand because upload() has no way to leave out the file part.
    auto only_password = f.server.client().request(
        "POST", "/api/v1/settings/backup/restore",
        "--XyZb\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\npw\r\n--XyZb--\r\n", f.admin,
        "multipart/form-data; boundary=XyZb");
    EXPECT_EQ(only_password.status, 400);
    EXPECT_NE(only_password.body.find("Geen bestand ontvangen"), std::string::npos);
    EXPECT_EQ(f.server.client().request("POST", "/api/v1/settings/backup/restore", "x", f.admin, "text/plain").status,
              400);

    // A real plain image uploaded with a password: staged unchanged.
    auto snapshot = f.get("/api/v1/settings/backup/download");
    // No backup password is configured in this fixture, so the download is a plain database. The
    // password sent along with it is not needed and does not lead to a refusal.
    auto staged = f.upload("mine.db", snapshot.body, "ignored");
    ASSERT_EQ(staged.status, 200) << staged.body;
    EXPECT_EQ(body_of(staged)["filename"], "mine.db");
    EXPECT_EQ(body_of(staged)["bytes"], snapshot.body.size());
}

// The steps build on each other: the preview has to run before the scenario is made, because the
// scenario adds rows to the live tables and the differences would no longer be zero.
TEST(BackupPreview, FreshBackupMatchesAndScenarioRestoreCopiesOneCompany) {
    SettingsFixture f;
    // The secret has to be in the database before the backup is made; otherwise its absence from
    // the scenario at the end would prove nothing.
    db_exec(f.db,
            "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'smtp_password', 'geheim')");
    auto made = f.post("/api/v1/settings/backup-now", json::object());
    ASSERT_EQ(made.status, 200) << made.body;
    // The reply gives a full path, while the routes called next take a bare filename.
    const std::string file = fs::path(body_of(made)["file"].get<std::string>()).filename();

    auto preview = f.post("/api/v1/settings/backup/preview", json{{"filename", file}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    const json p = body_of(preview);
    // The size is asserted first because the loop would also pass on an empty list. The number has
    // to change along with the set of tables the preview compares.
    ASSERT_EQ(p["tables"].size(), 10u);
    for (const auto& t : p["tables"])
        EXPECT_EQ(t["delta"], 0) << t.dump();
    EXPECT_EQ(p["bytes"], body_of(made)["bytes"]);

    auto missing =
        f.post("/api/v1/settings/backup/restore-as-scenario", json{{"filename", file}, {"source_company_id", "nope"}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(body_of(missing)["error_key"], "error.backup.source_company_not_in_backup");
    // Looks for both shapes a leftover could have: the source id itself and an id derived from it
    // in the scenario form.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM companies WHERE id = 'nope' OR id LIKE 'nope__bak_%'"), 0);

    auto restored = f.post("/api/v1/settings/backup/restore-as-scenario",
                           json{{"filename", file}, {"source_company_id", "default"}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    const json r = body_of(restored);
    const std::string id = r["scenario_id"];
    // The id is the source company, a date, a time and six hexadecimal digits, for example
    // default__bak_20250201_100000_a1b2c3.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(^default__bak_\d{8}_\d{6}_[0-9a-f]{6}$)"))) << id;
    // This counts tables, not rows: rows_copied has an entry for each table copied, keyed by table
    // name.
    EXPECT_EQ(r["rows_copied"].size(), 22u);
    // Shows that settings did come across, so the missing password below is due to leaving out
    // secrets and not to an empty copy.
    EXPECT_GT(r["rows_copied"]["settings"].get<int>(), 0);
    EXPECT_EQ(db_scalar(f.db, "SELECT is_scenario FROM companies WHERE id = '" + id + "'"), 1);
    // Secrets are not copied into the scenario.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM settings WHERE company_id = '" + id + "' AND key LIKE '%password'"),
              0);
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM audit_log WHERE action = 'backup_restore_as_scenario'"), 1);
}

// Makes the copy fail on a table by damaging the backup itself, and then checks that companies and
// settings count the same as before.
TEST(BackupPreview, AFailedScenarioCopyLeavesNothingBehind) {
    SettingsFixture f;
    auto made = f.post("/api/v1/settings/backup-now", json::object());
    ASSERT_EQ(made.status, 200) << made.body;
    // No backup password is set, so the file is a plain database and can be altered with ordinary
    // SQL.
    const fs::path file = body_of(made)["file"].get<std::string>();
    // A backup whose bookings cannot land: the live table needs columns this one lacks.
    db_exec(file,
            "DROP TABLE transactions; CREATE TABLE transactions (company_id TEXT, id INTEGER); "
            "INSERT INTO transactions VALUES ('default', 1)");
    // Taken after the backup and before the attempt. Comparing counts catches a company or
    // settings row that was written before the copy reached the failing table and not rolled back.
    const auto companies = db_scalar(f.db, "SELECT COUNT(*) FROM companies");
    const auto settings = db_scalar(f.db, "SELECT COUNT(*) FROM settings");

    auto r = f.post("/api/v1/settings/backup/restore-as-scenario", json{{"filename", file.filename().string()}});
    // Accepts a refusal as well as a server error, since the point is what remains in the database
    // and not the exact status.
    EXPECT_GE(r.status, 400) << r.body;
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM companies"), companies);
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM settings"), settings);
    // The connection went back without the backup attached: a second attempt gets as far again.
    EXPECT_EQ(
        f.post("/api/v1/settings/backup/restore-as-scenario", json{{"filename", file.filename().string()}}).status,
        r.status);
}

// The result follows the order of the first list: note is missing from the second list and legacy
// from the first, so id, company_id and name remain.
TEST(BackupPreview, ScenarioCopiesTakeTheColumnsBothTablesHave) {
    EXPECT_EQ(st::select_common_columns({"id", "company_id", "name", "note"}, {"name", "id", "company_id", "legacy"}),
              (std::vector<std::string>{"id", "company_id", "name"}));
    // Names are compared with their case, so Id and id are different columns here.
    EXPECT_TRUE(st::select_common_columns({"Id"}, {"id"}).empty());
}

// ---- release check, country, mail ----

TEST(VersionCheck, ComparesTheManifestAndReportsFailures) {
    SettingsFixture f;
    FakeHttpServer manifest;
    // Both odd fields are deliberate: notes is a number and download_url has a scheme other than a
    // web address. Neither may reach the reply as given.
    manifest.route("GET", "/release.json", [](const api::Request& req) {
        EXPECT_EQ(req.header("user-agent"), "Vorandel/0.95.47");
        return api::Response::json(200, R"j({"latest":"v0.95.48","notes":7,"download_url":"javascript:alert(1)"})j");
    });
    manifest.route("GET", "/broken.json", [](const api::Request&) { return api::Response::json(200, "not json"); });

    // Sent without session headers, so the plain version has to be readable without signing in.
    EXPECT_EQ(body_of(f.server.client().get("/api/v1/settings/version")), (json{{"current", "0.95.47"}}));

    f.set("update_check_url", manifest.base_url() + "/release.json");
    auto done = body_of(f.get("/api/v1/settings/version-check"));
    // 0.95.48 is compared with 0.95.47 as numbers; the leading v is ignored for that but stays in
    // the latest field of the reply.
    EXPECT_EQ(done["update_available"], true);
    EXPECT_EQ(done["latest"], "v0.95.48");
    // A field that is unusable becomes null and does not spoil the rest: the update is still
    // reported.
    EXPECT_TRUE(done["notes"].is_null());
    EXPECT_TRUE(done["download_url"].is_null());
    EXPECT_EQ(done["source"], manifest.base_url() + "/release.json");

    // No route was registered for this path, so the fake server answers 404. The check passes that
    // on as a reason in its reply.
    f.set("update_check_url", manifest.base_url() + "/missing.json");
    auto missing = body_of(f.get("/api/v1/settings/version-check"));
    EXPECT_EQ(missing["check_failed"], true);
    EXPECT_EQ(missing["reason"], "HTTP 404 Not Found");

    f.set("update_check_url", manifest.base_url() + "/broken.json");
    // Compares the beginning alone, because the rest of the reason is the parser's own wording.
    EXPECT_TRUE(body_of(f.get("/api/v1/settings/version-check"))["reason"].get<std::string>().starts_with("parse: "));

    // The address still points to the broken manifest, so a reply without a failure reason shows
    // that switching the check off comes before fetching.
    f.set("update_check_enabled", "false");
    EXPECT_EQ(body_of(f.get("/api/v1/settings/version-check")),
              (json{{"current", "0.95.47"}, {"enabled", false}, {"update_available", false}}));
}

TEST(VersionCheck, VersionTextsParseToTriples) {
    struct Case {
        const char* text;
        st::VersionTriple want;
    };
    // Text is trimmed, small v's in front are dropped, and what remains is split at non-digits.
    // V1.2.3 therefore starts with an empty part: 0, 1, 2, with the 3 falling outside the triple.
    // An empty or missing part counts as 0, and so does a number above 4294967295, the largest
    // that fits in 32 bits.
    for (const auto& c : std::vector<Case>{{"0.95.47", {0, 95, 47}},
                                           {"  v1.2.3 ", {1, 2, 3}},
                                           {"vv2", {2, 0, 0}},
                                           {"1..3", {1, 0, 3}},
                                           {"1.2.3-rc.4", {1, 2, 3}},
                                           {"V1.2.3", {0, 1, 2}},
                                           {"", {0, 0, 0}},
                                           {"4294967296.1.1", {0, 1, 1}},
                                           {"4294967295.0.0", {4294967295u, 0, 0}}}) {
        EXPECT_EQ(st::parse_version_triple(c.text), c.want) << c.text;
    }
    // The parts compare as numbers from left to right; as text 1.10.0 would come before 1.9.9.
    EXPECT_GT((st::VersionTriple{1, 10, 0}), (st::VersionTriple{1, 9, 9}));
}

TEST(CountryProfile, ActiveCountryAndTheOfferedList) {
    SettingsFixture f;
    auto reply = body_of(f.get("/api/v1/settings/country-profile"));
    EXPECT_EQ(reply["company_id"], "default");
    EXPECT_EQ(reply["active_country_code"], "NL");
    // The offered countries and the legal forms are pinned by number, so adding one of either
    // means changing the figure here.
    EXPECT_EQ(reply["available"].size(), 6u);
    EXPECT_EQ(reply["profile"]["legal_forms"].size(), 9u);

    // The code is trimmed, put in capitals and then mapped, as uk is an alias of GB.
    EXPECT_EQ(st::build_country_profile(" uk ")["country_code"], "GB");
    // A three-letter code is not mapped to its two-letter country. It gets the generic profile
    // with its own capitals as the name, still with ten fields.
    const json generic = st::build_country_profile("nld");
    EXPECT_EQ(generic["country_name"], "NLD");
    EXPECT_EQ(generic["account_code_preset"], "generic");
    EXPECT_EQ(generic.size(), 10u);
}

TEST(TestEmail, SendsTheFixedMessageOrReportsTheMailError) {
    SettingsFixture f;
    auto none = f.post("/api/v1/settings/send-test-email", json{{"to", ""}});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(body_of(none)["error_key"], "error.validation");

    f.set("smtp_host", "");
    auto unconfigured = body_of(f.post("/api/v1/settings/send-test-email", json{{"to", "a@example.org"}}));
    EXPECT_EQ(unconfigured["error_key"], "error.email_send_failed");
    EXPECT_EQ(unconfigured["error_params"]["reason"], "Email not configured (smtp_host is empty)");

    // The port is known once this server exists, so the settings are written after it; it also has
    // to live until the flood below is over.
    SmtpServer smtp;
    f.set("smtp_host", "127.0.0.1");
    f.set("smtp_port", std::to_string(smtp.port()));
    f.set("smtp_tls", "none");
    f.set("smtp_username", "boekhouder");
    f.set("smtp_password", "geheim");
    // No company x exists, and the send is expected to succeed all the same.
    auto sent = f.post("/api/v1/settings/send-test-email", json{{"to", "a@example.org"}, {"company_id", "x"}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(body_of(sent), (json{{"status", "ok"}, {"message", "Test email sent successfully"}}));
    // Stops the test before messages()[0] is read from an empty list.
    ASSERT_EQ(smtp.messages().size(), 1u);
    EXPECT_EQ(smtp.messages()[0].rcpt_to, std::vector<std::string>{"a@example.org"});
    EXPECT_NE(smtp.messages()[0].body().find("Als u dit bericht ontvangt"), std::string::npos);

    // The action limiter stops a flood: 20 attempts in five minutes.
    int limited = 0;
    // With a limit of 20, at least one of 25 quick attempts has to be turned away. The earlier
    // sends may count as well, so the test asks for more than zero and not for exactly five.
    for (int i = 0; i < 25; ++i) {
        if (f.post("/api/v1/settings/send-test-email", json{{"to", "a@example.org"}}).status == 429) ++limited;
    }
    EXPECT_GT(limited, 0);
}

// ---- restart ----

TEST(Restart, AStagedRestoreIsLiveInTheProcessThatFollows) {
    TempDir dir;
    const fs::path db = dir.path() / "v.db";
    // The database and both folders lie in the temporary directory and the server listens on the
    // loopback address, which keeps the process apart from an installation on the same machine.
    EnvOverrides env{{"DATABASE_URL", "sqlite:" + db.string()},
                     {"VORANDEL_BIND", "127.0.0.1"},
                     {"STATIC_DIR", (dir.path() / "static").string()},
                     {"DOCS_DIR", (dir.path() / "docs").string()},
                     {"VORANDEL_SINGLE_USER", std::nullopt},
                     {"ADMIN_PASSWORD", std::nullopt}};
    // A separate process is used because the restart ends the one it is asked of; the test has to
    // outlive it.
    ServerProcess server(env, dir.path());
    // Waiting comes before the test touches the database: the user and settings written below need
    // the tables that the server makes at start-up.
    ASSERT_TRUE(server.wait_listening()) << server.failure();
    const HttpClient client = server.client();
    ASSERT_EQ(client.get("/api/v1/settings/version").status, 200);

    // The session has to exist before the snapshot is taken. The restore replaces the sessions
    // along with the rest, and the same headers are used again on the successor.
    const Headers admin = session_headers(create_user_with_session(db, "boss"));
    db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'marker', 'restored')");
    auto snapshot = client.get("/api/v1/settings/backup/download", admin);
    ASSERT_EQ(snapshot.status, 200) << snapshot.body;
    // Makes the live data differ from the snapshot, so that finding restored at the end can come
    // from the restore alone.
    db_exec(db, "UPDATE settings SET value = 'later' WHERE key = 'marker'");
    auto staged = client.request("POST", "/api/v1/settings/backup/restore",
                                 "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.db\"\r\n\r\n" +
                                     snapshot.body + "\r\n--B--\r\n",
                                 admin, "multipart/form-data; boundary=B");
    ASSERT_EQ(staged.status, 200) << staged.body;

    auto restarting = client.post("/api/v1/settings/restart", "{}", admin);
    ASSERT_EQ(restarting.status, 200) << restarting.body;
    EXPECT_EQ(json::parse(restarting.body)["status"], "restarting");
    // The reply has to arrive before the process ends, and exit code 0 tells an orderly stop from
    // a crash.
    EXPECT_EQ(server.wait_for_exit(5s), 0);

    // The successor (on a port of its own: it was asked for any free one too) answers with
    // the restored data.
    const auto successor = server.wait_for_successor(30s);
    ASSERT_TRUE(successor) << read_text_file(server.log_file());
    // The first client is tied to the old port, so the successor needs a client of its own.
    const HttpClient next("127.0.0.1", successor->port);
    auto monitor = next.get("/api/v1/monitor/status", admin);
    ASSERT_EQ(monitor.status, 200) << monitor.body;
    // The process id from the monitor shows that the answer comes from the successor and not from
    // another server that happens to listen there.
    EXPECT_EQ(json::parse(monitor.body)["process"]["pid"], successor->pid);
    EXPECT_EQ(json::parse(next.get("/api/v1/settings/version").body), (json{{"current", "0.95.47"}}));
    EXPECT_EQ(db_text(db, "SELECT value FROM settings WHERE key = 'marker'"), "restored");
    // The staged file has to be gone after use; if it stayed, a later start would find it again
    // and put the old data back.
    EXPECT_FALSE(fs::exists(dir.path() / "pending_restore.db"));

    // The successor is no child of ours: it is ended by the process id it named.
    ASSERT_GT(successor->pid, 1);
    ::kill(successor->pid, SIGTERM);
    // A process that is not a child cannot be waited for in the usual way, so the test polls until
    // a request gets status 0, meaning no answer. This also keeps the temporary directory in place
    // until the server has stopped answering.
    EXPECT_TRUE(eventually([&] { return next.get("/api/v1/settings/version").status == 0; }, 10s));
}

// Whole-database downloads and restores over HTTP: the downloads sealed under the backup
// password, damaged sealed files named as damage (files of both layouts), and backups of a
// later schema version refused before anything is staged. A sealed backup never lays the
// books in plain in the backup folder, not even for a moment.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <string>
#include <thread>

#include "test_server.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/migrations.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using Headers = std::multimap<std::string, std::string>;

// The explicit length of 16 keeps the closing NUL in the view. Built from the literal alone it
// would stop after 15 characters, and the 16-byte comparisons below would fail on a real database.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
const std::string kPassword = "Zeer-Geheim-Wachtwoord-42";
// This value and the marker below are stored as settings before the downloads are made, so finding
// either in a response shows that the settings can be read in it.
const std::string kSmtpSecret = "smtp-geheim-7391";
const std::string kMarker = "markering-boeken-5528";

// The members initialise in the order declared: the server must exist before its database path is
// asked for, and the session in admin is created in that database. Moving one above what it uses
// would read an uninitialised member.
struct Fixture {
    TestServer server;
    fs::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    HttpResult get(const std::string& path) const { return server.client().get(path, admin); }
    HttpResult post(const std::string& path, const json& body) const {
        return server.client().post(path, body.dump(), admin);
    }
    // ASSERT_EQ needs a function returning void, and on failure it leaves only this helper. The
    // test itself runs on, so later failures may merely follow from a setting that was not saved.
    void save_setting(const std::string& key, const std::string& value) const {
        auto saved = post("/api/v1/settings", json{{"key", key}, {"value", value}});
        ASSERT_EQ(saved.status, 200) << key << " " << saved.body;
    }
    // Builds the multipart body by hand. With no password the part is left out altogether, which
    // is a different request from one with an empty password. The content may hold NUL bytes,
    // since the string carries its own length, but it must not contain the boundary line.
    HttpResult upload(const std::string& content, const std::optional<std::string>& password) const {
        std::string body;
        if (password) {
            body += "--XyZb\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + *password + "\r\n";
        }
        body += "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup.db.enc\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                content + "\r\n--XyZb--\r\n";
        return server.client().request("POST", "/api/v1/settings/backup/restore", body, admin,
                                       "multipart/form-data; boundary=XyZb");
    }
    // A restore is staged as this file while the live database stays in place. The tests take its
    // presence as proof of staging and its absence as proof of refusal. No test here removes it,
    // so checks for its absence must come before the first restore that succeeds.
    fs::path pending() const { return server.dir() / "pending_restore.db"; }
    fs::path backups() const { return server.dir() / "backups"; }
};

// Parsing throws on a body that is not JSON, so a reply of the wrong kind ends the test instead of
// passing for an empty object.
json body_of(const HttpResult& r) { return json::parse(r.body); }

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

void write_file(const fs::path& path, const std::string& content) {
    // The backup folder need not exist yet when a test plants a file in it. The stream below is a
    // temporary, closed at the end of its statement, so the content is written out before the
    // function returns.
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators take every byte as it stands, whitespace included, which a binary
    // image needs. A file that cannot be opened gives an empty string, not an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The span borrows the text's memory, so the text must outlive it. Pass a named string, not a
// temporary whose bytes are needed after the statement.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The newest migration script's number, read from the scripts the build carries.
int newest_script_number() {
    // Taking the maximum makes the result independent of the order of the scripts. Leading zeros
    // do no harm, as "007" reads as 7, and an empty list gives 0, which the schema test rejects
    // before using the number.
    int newest = 0;
    for (const auto& script : storage::migrations()) newest = std::max(newest, std::stoi(std::string(script.number)));
    return newest;
}

// user_version as the SQLite header stores it (bytes 60 to 63, big-endian).
std::int32_t header_user_version(std::string_view image) {
    // The bytes are gathered unsigned, so a byte of 0x80 or more is not sign-extended over the
    // others. The bytes 00 00 01 02 give 258, and FF FF FF FF becomes -1 in the final cast. The
    // image must hold at least 64 bytes; the caller checks that first.
    std::uint32_t v = 0;
    for (std::size_t i = 60; i < 64; ++i) v = (v << 8) | static_cast<unsigned char>(image[i]);
    return static_cast<std::int32_t>(v);
}

// A sealed file as builds before this one wrote it: the 48-byte header ("BKHBAK01", the
// Argon2id costs, salt, nonce), then the image under the derived key itself and the tag,
// the header as associated data. Low costs keep the test quick; readers take them from
// the header.
std::string seal_first_layout(std::string_view image, const std::string& password) {
    // The whole file is sized beforehand and filled by offset: 0 to 7 the mark, 8 to 19 the costs,
    // 20 to 35 the salt, 36 to 47 the nonce, then the image, then 16 bytes of tag. An image of
    // 4096 bytes gives a file of 4160.
    std::string file(48 + image.size() + 16, '\0');
    auto* b = reinterpret_cast<std::uint8_t*>(file.data());
    std::memcpy(b, "BKHBAK01", 8);
    // Three big-endian 32-bit numbers: 8, 1 and 1. They must equal the costs passed to
    // derive_backup_key below, or a reader that takes them from the header derives another key.
    const std::uint8_t costs[12] = {0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(b + 8, costs, sizeof costs);
    // One draw of 28 bytes fills both the salt (16) and the nonce (12), which lie next to each
    // other.
    EXPECT_EQ(RAND_bytes(b + 20, 28), 1);
    auto key = storage::derive_backup_key(password, std::span<const std::uint8_t, 16>(b + 20, 16), 8, 1, 1);
    EXPECT_TRUE(key.has_value());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key->data(), b + 36), 1);
    // A null output buffer marks these 48 bytes as associated data: authenticated, not encrypted.
    // This has to come after the header is complete and before the image, and it makes the tag
    // depend on every header byte.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, b, 48), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, b + 48, &len, bytes_of(image).data(), static_cast<int>(image.size())), 1);
    // GCM adds no padding, so the final call writes no further bytes. It completes the tag, which
    // can be fetched only after it.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx, b + 48 + image.size(), &len), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, b + 48 + image.size()), 1);
    EVP_CIPHER_CTX_free(ctx);
    return file;
}

// The books of a database as one text: companies, settings, relations and bookings.
std::string books_of(const fs::path& db) {
    // The inner query fixes the row order before group_concat joins the rows, so equal books give
    // equal text. Companies and settings are compared by content, but relations, transactions and
    // users by their number alone. Settings under "monitor." are left out, so a difference there
    // does not count.
    return db_text(db, "SELECT group_concat(id || '=' || name, ';') FROM (SELECT id, name FROM companies ORDER BY id)") +
           "|" +
           db_text(db,
                   "SELECT group_concat(company_id || '/' || key || '=' || value, ';') FROM (SELECT * FROM settings "
                   "WHERE key NOT LIKE 'monitor.%' ORDER BY company_id, key)") +
           "|" + std::to_string(db_scalar(db, "SELECT COUNT(*) FROM relations")) + "|" +
           std::to_string(db_scalar(db, "SELECT COUNT(*) FROM transactions")) + "|" +
           std::to_string(db_scalar(db, "SELECT COUNT(*) FROM users"));
}

// What appears in a folder while it is watched: every name created or moved into it (told
// by the kernel), and the names of the files that a listing loop, reading the first bytes
// of every file it finds, saw begin as a database in plain.
class FolderWatch {
public:
    explicit FolderWatch(const fs::path& folder)
        : folder_(folder), events_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        // The kernel watch is set before the thread starts and before the constructor returns, so
        // names that appear from then on are queued even while the thread is not running. The
        // folder must already exist, or watching() stays false.
        watching_ = events_ >= 0 && ::inotify_add_watch(events_, folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
        looker_ = std::jthread([this](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                look();
                std::this_thread::yield();
            }
        });
    }
    ~FolderWatch() {
        // The thread has to be joined before the descriptor is closed, or a last look could read
        // from a closed descriptor or from one already reused.
        stop();
        if (events_ >= 0) ::close(events_);
    }
    // The object owns a descriptor, and its thread holds a pointer to this very object, so a copy
    // would close the descriptor twice.
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // Ends the watch after a last look.
    void stop() {
        // Makes a second call harmless: the destructor calls stop() again after a test has already
        // done so.
        if (!looker_.joinable()) return;
        looker_.request_stop();
        looker_.join();
        // Collects events queued after the thread's last pass. With the thread joined, this runs
        // alone on the caller's thread.
        look();
    }
    // Tests assert this first, since a watch that failed to start would report no events and could
    // pass for a clean result.
    [[nodiscard]] bool watching() const { return watching_; }
    // The thread fills both sets without a lock, so read them only after stop().
    [[nodiscard]] const std::set<std::string>& names() const { return names_; }
    // This set comes from sampling: a file that comes and goes between two passes is missed here.
    // Its name still reaches names() through the kernel events, so a test should check both.
    [[nodiscard]] const std::set<std::string>& plain() const { return plain_; }

private:
    void look() {
        // The buffer is read as inotify_event records, so it needs their alignment.
        alignas(inotify_event) char buffer[16384];
        // The descriptor does not block: once the queue is empty, read returns -1 and the loop
        // ends.
        for (ssize_t n; (n = ::read(events_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) names_.insert(event->name);
                // Records vary in length: a fixed part, then len bytes of name with its NUL
                // padding. Stepping by the fixed size alone would land inside a name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        std::error_code ec;
        // Files vanish while the folder is listed. The error_code forms end the pass quietly where
        // the throwing ones would raise an exception in the thread and end the whole program.
        for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            names_.insert(name);
            const int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            // The file may have been renamed or removed since it was listed, and a symbolic link
            // is refused by O_NOFOLLOW. The name is recorded already, so only the look at its
            // content is skipped.
            if (fd < 0) continue;
            char head[16];
            // A file shorter than 16 bytes gives a short read and does not count as plain yet; a
            // later pass sees it once it has grown.
            if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                std::string_view(head, sizeof head) == kSqliteHeader) {
                plain_.insert(name);
            }
            ::close(fd);
        }
    }

    fs::path folder_;
    int events_;
    bool watching_ = false;
    std::set<std::string> names_;
    std::set<std::string> plain_;
    // Declared last, so it is destroyed first and the sets the thread writes to outlive it.
    std::jthread looker_;
};

}  // namespace

TEST(SealedBackups, NoPlainImageEverAppearsInTheBackupFolder) {
    Fixture f;
    TempDir share;
    // 4 << 20 is 4,194,304 bytes. An image of this size takes longer to write, which gives the
    // listing loop more chance to catch a plain file in passing.
    constexpr int kDocumentBytes = 4 << 20;
    db_exec(f.db, "INSERT INTO documents (id, company_id, filename, mime_type, size_bytes, data) VALUES ('bon-1', "
                  "'default', 'bon.pdf', 'application/pdf', " +
                      std::to_string(kDocumentBytes) + ", randomblob(" + std::to_string(kDocumentBytes) + "))");
    const fs::path backups = share.path() / "backups";
    fs::create_directories(backups);
    f.save_setting("backup_path", backups.string());
    f.save_setting("backup_encryption_password", kPassword);

    FolderWatch watch(backups);
    ASSERT_TRUE(watch.watching());
    auto made = f.post("/api/v1/settings/backup-now", json::object());
    // Stopped before the first assertion, so the sets are final and no longer shared with the
    // thread when they are read below.
    watch.stop();
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string name = fs::path(body_of(made)["file"].get<std::string>()).filename().string();
    ASSERT_TRUE(name.starts_with("vorandel_") && name.ends_with(".db.enc")) << name;

    // Only the sealed file and its temporary name ever appeared, and nothing there began
    // as a database.
    EXPECT_EQ(watch.plain(), std::set<std::string>{});
    EXPECT_TRUE(watch.names().contains(name));
    for (const auto& seen : watch.names()) {
        // The temporary name must end in ".db.enc" too: a plain ".db" name would fail here even if
        // it existed too briefly for its content to be read.
        EXPECT_TRUE(seen == name || (seen.starts_with(".vorandel_backup.tmp-") && seen.ends_with(".db.enc"))) << seen;
    }
    // Nothing is left: not among the backups, not beside the database.
    EXPECT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 1);
    for (const auto& e : fs::directory_iterator(f.server.dir())) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".vorandel_backup_image.tmp-")) << e.path();
    }
    // It holds the books: the document comes back whole.
    auto staged = f.post("/api/v1/settings/backup/restore-from-list", json{{"filename", name}});
    ASSERT_EQ(staged.status, 200) << staged.body;
    EXPECT_EQ(db_scalar(f.pending(), "SELECT length(data) FROM documents WHERE id = 'bon-1'"), kDocumentBytes);
}

TEST(DatabaseDownloads, SealedWhileABackupPasswordIsSetAndRestoredToTheSameBooks) {
    Fixture f;
    create_company(f.db, "acme", "Acme BV");
    f.save_setting("smtp_password", kSmtpSecret);
    f.save_setting("invoice_footer", kMarker);

    // Without a password: the plain image and the plain script, as ever.
    auto plain = f.get("/api/v1/companies/backup");
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(plain.body.substr(0, 16), kSqliteHeader);
    EXPECT_EQ(plain.header("content-type"), "application/x-sqlite3");
    EXPECT_TRUE(plain.header("content-disposition").value_or("").ends_with(".db\""));
    auto script = f.get("/api/v1/companies/backup-sql");
    ASSERT_EQ(script.status, 200) << script.body;
    EXPECT_TRUE(script.body.starts_with("-- Vorandel database SQL dump\n"));
    EXPECT_TRUE(contains(script.body, kMarker));
    EXPECT_TRUE(script.header("content-disposition").value_or("").ends_with(".sql\""));

    f.save_setting("backup_encryption_password", kPassword);
    // Taken after the backup password is saved, because that setting is itself part of the
    // compared text. Taken earlier, it would differ from the image downloaded below.
    const std::string live_books = books_of(f.db);

    struct Download {
        std::string path, suffix;
    };
    std::map<std::string, std::string> sealed;
    for (const auto& d : std::vector<Download>{{"/api/v1/companies/backup", ".db.enc\""},
                                               {"/api/v1/companies/backup-sql", ".sql.enc\""}}) {
        auto r = f.get(d.path);
        ASSERT_EQ(r.status, 200) << d.path << " " << r.body;
        EXPECT_TRUE(r.body.starts_with("BKHBAK02")) << d.path;
        EXPECT_EQ(r.header("content-type"), "application/octet-stream") << d.path;
        EXPECT_TRUE(r.header("content-disposition").value_or("").ends_with(d.suffix)) << d.path;
        // No clear text: no database header, no statement, no setting's value.
        for (const std::string_view clear :
             {kSqliteHeader, std::string_view("CREATE TABLE"), std::string_view("INSERT INTO"),
              std::string_view(kPassword), std::string_view(kSmtpSecret), std::string_view(kMarker),
              std::string_view("Acme BV")}) {
            // The needles are views with a length, so the database header is searched for with its
            // NUL included.
            EXPECT_FALSE(contains(r.body, clear)) << d.path << " holds " << clear;
        }
        sealed[d.path] = r.body;
    }

    // The sealed script opens with the password to the script itself.
    auto opened = storage::decrypt_backup(bytes_of(sealed["/api/v1/companies/backup-sql"]), kPassword);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    const std::string dump(opened->begin(), opened->end());
    EXPECT_TRUE(dump.starts_with("-- Vorandel database SQL dump\n"));
    EXPECT_TRUE(contains(dump, kMarker));
    // The script carries the settings table, the backup password among it, which is why the sealed
    // download must not show that value in clear.
    EXPECT_TRUE(contains(dump, kPassword));

    // The sealed image restores with the password to the same books.
    auto staged = f.upload(sealed["/api/v1/companies/backup"], kPassword);
    ASSERT_EQ(staged.status, 200) << staged.body;
    // The reply counts the bytes of the opened image, not of the upload. The current layout adds
    // 96 bytes, so an upload of 8288 reports 8192; the earlier layout adds 48 + 16 = 64.
    EXPECT_EQ(body_of(staged)["bytes"], sealed["/api/v1/companies/backup"].size() - 96);
    ASSERT_TRUE(fs::exists(f.pending()));
    EXPECT_EQ(books_of(f.pending()), live_books);
}

TEST(DamagedBackups, DamageIsNamedAsSuchAndAWrongPasswordWhereTheFileShowsIt) {
    Fixture f;
    // Fetched before the password is saved, since downloads are sealed from then on. This plain
    // image is what the earlier layout is built from.
    auto plain = f.get("/api/v1/companies/backup");
    ASSERT_EQ(plain.status, 200) << plain.body;
    ASSERT_EQ(plain.body.substr(0, 16), kSqliteHeader);
    f.save_setting("backup_encryption_password", kPassword);
    auto download = f.get("/api/v1/companies/backup");
    ASSERT_EQ(download.status, 200) << download.body;
    const std::string current = download.body;
    ASSERT_TRUE(current.starts_with("BKHBAK02"));
    const std::string earlier = seal_first_layout(plain.body, kPassword);

    const auto cut = [](const std::string& file) { return file.substr(0, file.size() * 2 / 3); };
    // Takes the file by value, so the original stays intact for the other cases. The XOR flips one
    // bit and therefore always changes the byte; the position must lie within the file.
    const auto changed = [](std::string file, std::size_t at) {
        file[at] = static_cast<char>(file[at] ^ 0x20);
        return file;
    };
    struct Case {
        std::string name, file, password, key, msg;
    };
    const std::string damaged = "Backupbestand is beschadigd of onvolledig";
    // A wrong password has its own key in the current layout, but in the earlier one it shares a
    // key with damage, as a failed tag looks the same for both. A changed salt also yields a
    // different key, yet with the right password it must be reported as damage.
    const std::vector<Case> refusals = {
        {"current, wrong password", current, "ander-wachtwoord", "error.backup.wrong_password", ""},
        {"current, cut off at two thirds", cut(current), kPassword, "error.backup.damaged", damaged},
        {"current, one byte of the body changed", changed(current, current.size() / 2), kPassword,
         "error.backup.damaged", damaged},
        {"current, one byte of the salt changed", changed(current, 25), kPassword, "error.backup.damaged", damaged},
        {"current, one byte of the tag changed", changed(current, current.size() - 3), kPassword,
         "error.backup.damaged", damaged},
        {"earlier, wrong password", earlier, "ander-wachtwoord", "error.backup.wrong_password_or_damaged",
         "Onjuist backup-wachtwoord of bestand beschadigd"},
        {"earlier, cut off at two thirds", cut(earlier), kPassword, "error.backup.damaged", damaged},
        {"earlier, one byte of the body changed", changed(earlier, earlier.size() / 2), kPassword,
         "error.backup.damaged", damaged},
    };
    for (const auto& c : refusals) {
        auto r = f.upload(c.file, c.password);
        EXPECT_EQ(r.status, 400) << c.name << " " << r.body;
        const json body = body_of(r);
        EXPECT_EQ(body["error_key"], c.key) << c.name;
        // An empty msg in a case means that the text is not compared, only the key.
        if (!c.msg.empty()) {
            EXPECT_EQ(body["error_params"]["msg"], c.msg) << c.name;
        }
        // Checked for every refusal, and possible only because the successful restores come after
        // this loop.
        EXPECT_FALSE(fs::exists(f.pending())) << c.name;
    }

    // Intact files of both layouts open with the right password, one from the list.
    write_file(f.backups() / "vorandel_earlier.db.enc", earlier);
    auto from_list = f.post("/api/v1/settings/backup/restore-from-list",
                            json{{"filename", "vorandel_earlier.db.enc"}, {"password", kPassword}});
    ASSERT_EQ(from_list.status, 200) << from_list.body;
    EXPECT_EQ(body_of(from_list)["bytes"], plain.body.size());
    auto uploaded = f.upload(current, kPassword);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_EQ(body_of(uploaded)["bytes"], current.size() - 96);
}

TEST(SchemaVersion, LiveDatabaseCarriesTheNewestMigrationAndALaterBackupIsRefused) {
    Fixture f;
    const int newest = newest_script_number();
    ASSERT_GT(newest, 0);
    EXPECT_EQ(db_scalar(f.db, "PRAGMA user_version"), newest);
    auto plain = f.get("/api/v1/companies/backup");
    ASSERT_EQ(plain.status, 200) << plain.body;
    // The SQLite header is 100 bytes long, so this covers the bytes 60 to 63 read next.
    ASSERT_GE(plain.body.size(), 100u);
    EXPECT_EQ(header_user_version(plain.body), newest);

    // A backup as a later build would write it.
    const fs::path later = f.backups() / "vorandel_later.db";
    write_file(later, plain.body);
    db_exec(later, "PRAGMA user_version = " + std::to_string(newest + 1000));
    const std::string later_image = file_text(later);
    const auto companies_before = db_scalar(f.db, "SELECT COUNT(*) FROM companies");

    struct Road {
        std::string name;
        std::function<HttpResult()> call;
    };
    // Every way into a backup file is tried with the same image, and each must give the same
    // refusal. The upload passes no password because the image is not sealed.
    const std::vector<Road> roads = {
        {"upload", [&] { return f.upload(later_image, std::nullopt); }},
        {"from the list",
         [&] { return f.post("/api/v1/settings/backup/restore-from-list", json{{"filename", "vorandel_later.db"}}); }},
        {"preview", [&] { return f.post("/api/v1/settings/backup/preview", json{{"filename", "vorandel_later.db"}}); }},
        {"as scenario",
         [&] {
             return f.post("/api/v1/settings/backup/restore-as-scenario",
                           json{{"filename", "vorandel_later.db"}, {"source_company_id", "default"}});
         }},
    };
    const std::string backup_version = std::to_string(newest + 1000);
    const std::string current_version = std::to_string(newest);
    for (const auto& road : roads) {
        auto r = road.call();
        EXPECT_EQ(r.status, 400) << road.name << " " << r.body;
        const json body = body_of(r);
        EXPECT_EQ(body["error_key"], "error.backup.newer_version") << road.name;
        EXPECT_EQ(body["error_params"]["backup_version"], backup_version) << road.name;
        EXPECT_EQ(body["error_params"]["current_version"], current_version) << road.name;
        const std::string msg = body["error_params"]["msg"];
        EXPECT_TRUE(contains(msg, backup_version) && contains(msg, current_version)) << msg;
    }
    // Must stay ahead of the loop below, whose accepted uploads leave a staged file behind.
    EXPECT_FALSE(fs::exists(f.pending()));
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM companies"), companies_before);

    // The same build's number, and the 0 (or less) of older builds, restore as before.
    for (const int version : {newest, 0, -1}) {
        db_exec(later, "PRAGMA user_version = " + std::to_string(version));
        auto r = f.upload(file_text(later), std::nullopt);
        EXPECT_EQ(r.status, 200) << version << " " << r.body;
        // The staged copy keeps the backup's own number, so staging does not migrate it. Each pass
        // uploads anew, and the number read must be that of this pass, not of the one before.
        EXPECT_EQ(db_scalar(f.pending(), "PRAGMA user_version"), version);
    }
}

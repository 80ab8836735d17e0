// Backups carried whole over HTTP: downloads (listed and live, plain and sealed), restores
// by upload and from the list, preview and restore as a scenario. The bytes pass through
// files in parts; every document comes back byte for byte, refusals leave no temporary
// file, and a restore that meets a full disk leaves the live books as they were.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <span>
#include <string>

#include "small_disk.hpp"
#include "test_server.hpp"
#include "vorandel/storage/backup_crypto.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

using Headers = std::multimap<std::string, std::string>;

// The length is given because the header includes the closing zero byte; a view made from the
// literal alone would stop after 15 characters.
constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
// The non-ASCII letter checks that the password means the same bytes in a JSON body, a form field
// and the direct call to decrypt_backup.
const std::string kPassword = "reçu-wachtwoord-81";

// Throws when the body is not JSON, so callers test the status first and print the raw body if it
// is wrong.
json body_of(const HttpResult& r) { return json::parse(r.body); }

// Creates missing parent folders and replaces earlier content. The stream is a temporary and
// closes at the end of the statement, so the file is complete when the function returns.
void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// An unreadable file gives an empty string, so comparing two files means something only where one
// side is known to have content.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Only a view: the text must live as long as the span is used, so do not pass a temporary that has
// to outlast the call.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A scanned receipt: a PDF signature, then bytes that do not compress.
std::string receipt(std::size_t n, unsigned seed) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated. The size
    // includes the signature.
    std::mt19937 gen(seed);
    std::string out = "%PDF-1.7\n";
    while (out.size() < n) out.push_back(static_cast<char>(gen()));
    return out;
}

// Every stored document of a database, by id, with its bytes.
std::string documents_of(const fs::path& db) {
    // Sorting in the subquery gives two databases with equal documents the same text. hex() keeps
    // zero bytes and binary data intact in the comparison, and the stored size is compared along
    // with the data.
    return db_text(db, "SELECT group_concat(id || ':' || size_bytes || ':' || hex(data), ';') FROM "
                       "(SELECT id, size_bytes, data FROM documents ORDER BY id)");
}

// Names in a folder that a request must not leave behind.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder counts as one without leftovers, where the plain
    // constructor would throw.
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        const std::string name = e.path().filename().string();
        // The list also holds pending_restore.db, the staged result itself. A folder with a staged
        // restore therefore reports that one name, and any further entry is a temporary file that
        // was not removed.
        if (name.starts_with(".pending_restore") || name.starts_with("vorandel_preview_") ||
            name.starts_with("vorandel_restore_scn_") || name.starts_with("vorandel_snapshot_") ||
            name == "pending_restore.db") {
            out.push_back(name);
        }
    }
    return out;
}

struct Fixture {
    // A test that moves the database through DATABASE_URL passes its path as well, so that the
    // session is created and the results are read in the database the server uses.
    explicit Fixture(EnvOverrides env = {}, std::optional<fs::path> database = std::nullopt)
        : server(std::move(env)), db(database.value_or(server.db_file())),
          admin(session_headers(create_user_with_session(db, "boss"))) {}

    HttpResult get(const std::string& path) const { return server.client().get(path, admin); }
    HttpResult post(const std::string& path, const json& body) const {
        return server.client().post(path, body.dump(), admin);
    }
    // Returns void because ASSERT needs that; a refused setting is reported but does not end the
    // calling test.
    void save_setting(const std::string& key, const std::string& value) const {
        auto saved = post("/api/v1/settings", json{{"key", key}, {"value", value}});
        ASSERT_EQ(saved.status, 200) << key << " " << saved.body;
    }
    // Builds the form by hand so that the backup's bytes go out unencoded between the boundaries.
    // Without a password the field is left out altogether, which is not the same as sending an
    // empty one.
    HttpResult upload(const std::string& content, const std::optional<std::string>& password) const {
        std::string body;
        if (password) {
            body += "--XyZb\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n" + *password + "\r\n";
        }
        body += "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"boeken.db\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n" +
                content + "\r\n--XyZb--\r\n";
        return server.client().request("POST", "/api/v1/settings/backup/restore", body, admin,
                                       "multipart/form-data; boundary=XyZb");
    }
    std::string store_document(const std::string& bytes) const {
        const std::string body = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bon.pdf\"\r\n"
                                 "Content-Type: application/pdf\r\n\r\n" +
                                 bytes + "\r\n--XyZb--\r\n";
        auto r = server.client().request("POST", "/api/v1/documents", body, admin, "multipart/form-data; boundary=XyZb");
        EXPECT_EQ(r.status, 200) << r.body;
        // An empty id stands for a refused upload; the expectation above has then already recorded
        // the reason, and store_receipts stops on it.
        return r.status == 200 ? body_of(r)["id"].get<std::string>() : std::string();
    }
    // A backup written now into the backup folder; its file name.
    std::string backup_now() const {
        auto made = post("/api/v1/settings/backup-now", json::object());
        EXPECT_EQ(made.status, 200) << made.body;
        // The route answers with a path, while the list, download and restore routes take a bare
        // file name, so only the last part is returned.
        return made.status == 200 ? fs::path(body_of(made)["file"].get<std::string>()).filename().string()
                                  : std::string();
    }
    // Restores are staged next to the database and not in the temporary folder, so the two places
    // are checked for leftovers separately.
    fs::path pending() const { return db.parent_path() / "pending_restore.db"; }
    fs::path backups() const { return db.parent_path() / "backups"; }

    // The order of these members matters: the path may come from the server, and the admin session
    // is created in the database at that path.
    TestServer server;
    fs::path db;
    Headers admin;
};

// A few receipts, one larger than a part of the copy so that it spans parts.
void store_receipts(const Fixture& f) {
    // The sizes run from 300 bytes to 1.6 million, each with its own seed, so documents that were
    // swapped or cut short would show up in the comparison.
    for (const auto& [size, seed] : std::vector<std::pair<std::size_t, unsigned>>{{300, 1}, {70'000, 2}, {1'600'000, 3}}) {
        ASSERT_FALSE(f.store_document(receipt(size, seed)).empty());
    }
    ASSERT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM documents"), 3);
}

// Covers the whole disposition header, so an ending added or lost during sealing is noticed.
void expect_download_headers(const HttpResult& r, const std::string& name) {
    EXPECT_EQ(r.header("content-type").value_or(""), "application/octet-stream");
    EXPECT_EQ(r.header("content-disposition").value_or(""), "attachment; filename=\"" + name + "\"");
}

}  // namespace

TEST(BackupTransfer, PlainBackupsDownloadAndRestoreEveryDocumentByteForByte) {
    TempDir tmp;
    // TMPDIR points the server at a folder of this test's own, so anything found there came from
    // its requests. The folder is declared first and so outlives the server.
    Fixture f({{"TMPDIR", tmp.path().string()}});
    store_receipts(f);
    // Taken before the first backup, this text is the reference for every copy in the test, and at
    // the end for the live database too.
    const std::string documents = documents_of(f.db);

    // The live backup: a plain SQLite image holding every document.
    auto live = f.get("/api/v1/settings/backup/download");
    ASSERT_EQ(live.status, 200) << live.body;
    ASSERT_EQ(live.body.substr(0, 16), kSqliteHeader);
    EXPECT_TRUE(live.header("content-disposition").value_or("").starts_with("attachment; filename=\"vorandel_live_"));
    const fs::path live_copy = tmp.path() / "copy" / "live.db";
    write_file(live_copy, live.body);
    EXPECT_EQ(documents_of(live_copy), documents);
    EXPECT_TRUE(leftovers(tmp.path()).empty());

    // A listed backup goes out exactly as it lies in the folder.
    const std::string name = f.backup_now();
    ASSERT_FALSE(name.empty());
    auto listed = f.get("/api/v1/settings/backup/download?filename=" + name);
    ASSERT_EQ(listed.status, 200) << listed.body;
    expect_download_headers(listed, name);
    // Compares the raw bytes and not just the documents: a listed plain file must not be rebuilt
    // on its way out while no password is set.
    EXPECT_EQ(listed.body, file_text(f.backups() / name));

    // Restored by upload (the body is spooled to a file) and from the list.
    auto uploaded = f.upload(live.body, std::nullopt);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    EXPECT_EQ(body_of(uploaded)["bytes"], live.body.size());
    EXPECT_EQ(body_of(uploaded)["filename"], "boeken.db");
    EXPECT_EQ(documents_of(f.pending()), documents);
    // Cleared so that the checks after the restore from the list cannot pass on the file staged by
    // the upload.
    fs::remove(f.pending());
    auto from_list = f.post("/api/v1/settings/backup/restore-from-list", json{{"filename", name}});
    ASSERT_EQ(from_list.status, 200) << from_list.body;
    EXPECT_EQ(body_of(from_list)["bytes"], fs::file_size(f.backups() / name));
    EXPECT_EQ(file_text(f.pending()), file_text(f.backups() / name));
    EXPECT_EQ(documents_of(f.pending()), documents);

    // Preview and restore as a scenario read the file; their copies are gone afterwards.
    auto preview = f.post("/api/v1/settings/backup/preview", json{{"filename", name}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(body_of(preview)["bytes"], fs::file_size(f.backups() / name));
    // Kept in a variable because body_of returns a temporary; looping straight over one of its
    // elements would leave a dangling reference before C++23. Nothing was booked since the backup,
    // so a delta other than 0 points to a misread copy.
    const json previewed = body_of(preview);
    for (const auto& t : previewed["tables"]) EXPECT_EQ(t["delta"], 0) << t.dump();
    auto scenario = f.post("/api/v1/settings/backup/restore-as-scenario",
                           json{{"filename", name}, {"source_company_id", "default"}});
    ASSERT_EQ(scenario.status, 200) << scenario.body;
    EXPECT_EQ(body_of(scenario)["rows_copied"].size(), 22u);
    EXPECT_TRUE(leftovers(tmp.path()).empty());
    // Staging, previewing and making a scenario must leave the documents in the live books as they
    // were.
    EXPECT_EQ(documents_of(f.db), documents);
}

TEST(BackupTransfer, SealedBackupsDownloadAndRestoreAndRefusalsLeaveNothing) {
    TempDir tmp;
    Fixture f({{"TMPDIR", tmp.path().string()}});
    store_receipts(f);
    const std::string documents = documents_of(f.db);
    // The order is needed: after the password is saved backup_now writes sealed files, and the
    // case of a plain file that is sealed on its way out could not be set up.
    const std::string plain_name = f.backup_now();  // written before the password: a plain file
    ASSERT_FALSE(plain_name.empty());
    f.save_setting("backup_encryption_password", kPassword);

    // The live backup and a plain listed file leave sealed; each opens to its image.
    auto live = f.get("/api/v1/settings/backup/download");
    ASSERT_EQ(live.status, 200) << live.body;
    ASSERT_TRUE(live.body.starts_with("BKHBAK02"));
    EXPECT_TRUE(live.header("content-disposition").value_or("").ends_with(".db.enc\""));
    auto live_image = storage::decrypt_backup(bytes_of(live.body), kPassword);
    ASSERT_TRUE(live_image.has_value());
    const fs::path live_copy = tmp.path() / "copy" / "live.db";
    write_file(live_copy, std::string(live_image->begin(), live_image->end()));
    EXPECT_EQ(documents_of(live_copy), documents);

    // The file in the folder stays plain and only the download is sealed, so the name gains
    // ".enc". Opened again, it must equal the file on disk byte for byte.
    auto sealed_plain = f.get("/api/v1/settings/backup/download?filename=" + plain_name);
    ASSERT_EQ(sealed_plain.status, 200) << sealed_plain.body;
    expect_download_headers(sealed_plain, plain_name + ".enc");
    auto plain_image = storage::decrypt_backup(bytes_of(sealed_plain.body), kPassword);
    ASSERT_TRUE(plain_image.has_value());
    EXPECT_EQ(std::string(plain_image->begin(), plain_image->end()), file_text(f.backups() / plain_name));

    // A sealed listed file goes out unchanged under its own name.
    const std::string sealed_name = f.backup_now();
    ASSERT_TRUE(sealed_name.ends_with(".db.enc"));
    auto listed = f.get("/api/v1/settings/backup/download?filename=" + sealed_name);
    ASSERT_EQ(listed.status, 200);
    expect_download_headers(listed, sealed_name);
    EXPECT_EQ(listed.body, file_text(f.backups() / sealed_name));

    // Restores of sealed data bring every document back.
    auto uploaded = f.upload(live.body, kPassword);
    ASSERT_EQ(uploaded.status, 200) << uploaded.body;
    // The reported size is that of the opened image. Sealing adds 96 bytes, so an image of 4,096
    // bytes travels as 4,192 and is reported as 4,096.
    EXPECT_EQ(body_of(uploaded)["bytes"], live.body.size() - 96);
    EXPECT_EQ(documents_of(f.pending()), documents);
    fs::remove(f.pending());
    // No password is sent along, so the one saved in the settings opens the file. The
    // wrong-password cases below send their own, which takes precedence over the saved one.
    auto from_list = f.post("/api/v1/settings/backup/restore-from-list", json{{"filename", sealed_name}});
    ASSERT_EQ(from_list.status, 200) << from_list.body;
    EXPECT_EQ(documents_of(f.pending()), documents);
    // Keeps the bytes of a good staged restore, so that each refusal below can be shown to leave
    // it untouched.
    const std::string staged = file_text(f.pending());
    auto preview = f.post("/api/v1/settings/backup/preview", json{{"filename", sealed_name}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(body_of(preview)["bytes"], fs::file_size(f.backups() / sealed_name) - 96);
    auto scenario = f.post("/api/v1/settings/backup/restore-as-scenario",
                           json{{"filename", sealed_name}, {"source_company_id", "default"}});
    ASSERT_EQ(scenario.status, 200) << scenario.body;

    // A wrong password and a changed byte near the end (found only by the tag, after the
    // image was written out): refused as before, nothing staged or left behind.
    std::string damaged = listed.body;
    // Flipping a bit with XOR always changes the byte, whatever it was; storing a fixed value
    // might by chance write back the same one.
    damaged[damaged.size() - 40] = static_cast<char>(damaged[damaged.size() - 40] ^ 0x10);
    // The name follows the rule for backup files, so the refusal comes from the content and not
    // from the name.
    write_file(f.backups() / "vorandel_damaged.db.enc", damaged);
    // The request is a stored function, so it runs inside the loop, right before its checks, and
    // not while the table is being built.
    struct Case {
        std::string what;
        std::function<HttpResult()> call;
        std::string key;
    };
    const std::vector<Case> refusals = {
        {"upload, wrong password", [&] { return f.upload(live.body, "ander"); }, "error.backup.wrong_password"},
        {"upload, damaged", [&] { return f.upload(damaged, kPassword); }, "error.backup.damaged"},
        {"from the list, wrong password",
         [&] {
             return f.post("/api/v1/settings/backup/restore-from-list",
                           json{{"filename", sealed_name}, {"password", "ander"}});
         },
         "error.backup.wrong_password"},
        {"from the list, damaged",
         [&] { return f.post("/api/v1/settings/backup/restore-from-list", json{{"filename", "vorandel_damaged.db.enc"}}); },
         "error.backup.damaged"},
        {"preview, damaged",
         [&] { return f.post("/api/v1/settings/backup/preview", json{{"filename", "vorandel_damaged.db.enc"}}); },
         "error.backup.damaged"},
        {"as scenario, wrong password",
         [&] {
             return f.post("/api/v1/settings/backup/restore-as-scenario",
                           json{{"filename", sealed_name}, {"password", "ander"}, {"source_company_id", "default"}});
         },
         "error.backup.wrong_password"},
    };
    for (const auto& c : refusals) {
        auto r = c.call();
        EXPECT_EQ(r.status, 400) << c.what << " " << r.body;
        EXPECT_EQ(body_of(r)["error_key"], c.key) << c.what;
        if (c.key == "error.backup.damaged") {
            EXPECT_EQ(body_of(r)["error_params"]["msg"], "Backupbestand is beschadigd of onvolledig") << c.what;
        }
        EXPECT_EQ(file_text(f.pending()), staged) << c.what;  // the staged restore stays as it was
        EXPECT_TRUE(leftovers(tmp.path()).empty()) << c.what;
        const auto in_db_folder = leftovers(f.db.parent_path());
        // An exact match: the earlier staged file must be there, and no .pending_restore temporary
        // beside it.
        EXPECT_EQ(in_db_folder, std::vector<std::string>{"pending_restore.db"}) << c.what;
    }
    EXPECT_EQ(documents_of(f.db), documents);
}

TEST(BackupTransfer, ARestoreOntoAFullDiskIsRefusedAndTheBooksStay) {
    VORANDEL_SMALL_DISK(disk, 24ull << 20);
    // Temporary files and backups go to a normal disk, so only the folder of the database can run
    // out of room.
    TempDir outside;
    const fs::path db = disk.path() / "v.db";
    Fixture f({{"DATABASE_URL", "sqlite:" + db.string()}, {"TMPDIR", outside.path().string()}}, db);
    store_receipts(f);
    f.save_setting("backup_path", (outside.path() / "backups").string());
    const std::string documents = documents_of(f.db);
    const auto companies = db_scalar(f.db, "SELECT COUNT(*) FROM companies");

    // A valid backup larger than the space left beside the database.
    auto live = f.get("/api/v1/settings/backup/download");
    ASSERT_EQ(live.status, 200) << live.body;
    const fs::path big = outside.path() / "backups" / "vorandel_groot.db";
    write_file(big, live.body);
    const std::uint64_t free_now = disk.free_bytes();
    // Filling a real backup keeps it valid, so size is the only ground for refusal. The blob alone
    // exceeds the free space by 2 MiB: with 10 MiB free it is 12 MiB, on top of the copied books.
    db_exec(big, "CREATE TABLE opvulling (b BLOB); INSERT INTO opvulling VALUES (randomblob(" +
                     std::to_string(free_now + (2u << 20)) + "))");
    // Measures the free space again, since it may have changed after the blob's size was worked
    // out.
    ASSERT_GT(fs::file_size(big), disk.free_bytes());
    const std::string big_image = file_text(big);

    for (const std::string road : {"upload", "from the list"}) {
        auto r = road == "upload"
                     ? f.upload(big_image, std::nullopt)
                     : f.post("/api/v1/settings/backup/restore-from-list", json{{"filename", "vorandel_groot.db"}});
        if (road == "upload") {
            // Refused from its length before a byte is read, naming the limit and the room left.
            EXPECT_EQ(r.status, 413) << r.body;
            EXPECT_NE(r.body.find("length limit exceeded (limit "), std::string::npos) << r.body;
            EXPECT_NE(r.body.find(disk.path().string()), std::string::npos) << r.body;
        } else {
            // Here the request carries only a name, so there is no body length to refuse; the lack
            // of room surfaces as a storage error.
            EXPECT_EQ(r.status, 500) << road << " " << r.body;
            EXPECT_EQ(body_of(r)["error_key"], "error.storage") << road;
        }
        // Neither a partial copy nor a staged file may remain: a cut-off pending_restore.db could
        // be taken for a complete restore.
        EXPECT_TRUE(leftovers(disk.path()).empty()) << road;
        EXPECT_EQ(documents_of(f.db), documents) << road;
        EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM companies"), companies) << road;
    }

    // With the space back, the same restore is staged whole.
    ASSERT_TRUE(disk.resize(96ull << 20));
    auto staged = f.post("/api/v1/settings/backup/restore-from-list", json{{"filename", "vorandel_groot.db"}});
    ASSERT_EQ(staged.status, 200) << staged.body;
    // Equality with the full image also shows that the refusals above came from the lack of space
    // and not from something in the file.
    EXPECT_EQ(file_text(f.pending()), big_image);
}

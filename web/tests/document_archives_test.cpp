// Stored documents in the archives (full export, accountant package, also by mail) and in
// the file store: every entry holds the stored bytes, a document is found by the path its
// own row holds whatever the folder setting says now, a row can only name its own file,
// and a full temporary folder answers the storage error.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "small_disk.hpp"
#include "smtp_server.hpp"
#include "test_server.hpp"
#include "validators.hpp"

namespace vorandel {
namespace {

using nlohmann::json;
using namespace test_support;
namespace fs = std::filesystem;

// Runs a test server, stores documents through its upload route or straight in its database, then
// downloads exports and unpacks them with the unzip program to compare entries with the original
// bytes. DocumentArchives supplies the server, an admin session and seeded bookings; its helpers
// upload, change settings and edit rows with direct SQL. Settings steer later uploads, so a test
// sets the storage mode and folder before the upload that should use them. FullTemporaryFolder
// starts its own server inside the test, because the server's environment must name a small disk
// that has to exist first.
const std::string kBoundary = "----archiveTestBoundary";

// Returns only what the command prints to standard output; the exit status is dropped. A command
// that cannot be started gives an empty string, so callers must compare with output they expect,
// not just look for the absence of something.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// A downloaded archive on disk, read with unzip.
class Archive {
public:
    // The path is built from dir_, so dir_ must stay declared before path_. The unnamed stream is
    // closed at the end of its statement, which puts the whole archive on disk before unzip opens
    // it.
    explicit Archive(const std::string& bytes) : path_(dir_.path() / "a.zip") {
        std::ofstream(path_, std::ios::binary) << bytes;
    }
    [[nodiscard]] std::string names() const { return run("unzip -Z1 '" + path_.string() + "'"); }
    // The name goes to unzip inside single quotes and is matched as a pattern, so it must hold no
    // quote and no wildcard characters. A name that is not in the archive yields an empty string.
    [[nodiscard]] std::string entry(const std::string& name) const {
        return run("unzip -p '" + path_.string() + "' '" + name + "'");
    }
    // Since run drops the exit status, the shell turns success into text: "ok" is printed only
    // when unzip's own test of the archive exits with zero.
    [[nodiscard]] bool intact() const {
        return run("unzip -tq '" + path_.string() + "' >/dev/null 2>&1 && echo ok") == "ok\n";
    }

private:
    TempDir dir_;
    fs::path path_;
};

// Content of every byte value behind a signature the store accepts.
std::string binary(std::string_view signature, int salt) {
    std::string out(signature);
    // 7 and 256 share no factor, so 256 successive values of i give each byte value once, and the
    // loop does this three times. With salt 1 the bytes start 1, 8, 15, and i = 37 wraps from 260
    // to 4. NUL, CR and LF are thus in the content, which shows up any text handling on the way.
    for (int i = 0; i < 256 * 3; ++i) out += static_cast<char>((i * 7 + salt) & 0xFF);
    return out;
}

// server_ is declared before admin_ because creating the admin needs the server's database file.
class DocumentArchives : public ::testing::Test {
protected:
    explicit DocumentArchives(EnvOverrides env = {})
        : server_(std::move(env)), admin_(create_user_with_session(server_.db_file(), "admin")) {
        // Two posted bookings of 2024 and one draft.
        seed_two_line_bookings(server_.db_file(), 2, "d");
        // Booking 3 stays unposted (is_posted 0). A document attached to it must appear in the
        // full export but not in the accountant package.
        db_exec(server_.db_file(),
                "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
                "is_posted) VALUES ('default', 3, 'EXP', 'c', 3, 2024, '2024-03-05', 0)");
    }

    HttpResult upload(const std::string& name, const std::string& bytes, int transaction) {
        // The part is declared as application/pdf whatever the bytes are, so JPEG and PNG content
        // is also sent under that type. Lengths come from std::string, so NUL bytes in the content
        // survive.
        const std::string body = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                                 name + "\"\r\nContent-Type: application/pdf\r\n\r\n" + bytes + "\r\n--" + kBoundary +
                                 "--\r\n";
        return server_.client().request("POST", "/api/v1/documents?transaction_id=" + std::to_string(transaction), body,
                                        session_headers(admin_), "multipart/form-data; boundary=" + kBoundary);
    }
    // Uploads and gives the new id an upload time of its own, so the archives' order is fixed.
    std::string stored(const std::string& name, const std::string& bytes, int transaction, const std::string& at) {
        auto r = upload(name, bytes, transaction);
        EXPECT_EQ(r.status, 200) << r.body;
        // GoogleTest's ASSERT macros need a function returning void, so this helper records the
        // failure and returns an empty id instead of reading an id from an error reply.
        if (r.status != 200) return {};
        const std::string id = json::parse(r.body)["id"];
        exec("UPDATE documents SET uploaded_at = '" + at + "' WHERE id = '" + id + "'");
        return id;
    }
    HttpResult get(const std::string& path) { return server_.client().get(path, session_headers(admin_)); }
    HttpResult remove(const std::string& id) {
        return server_.client().request("DELETE", "/api/v1/documents/delete?id=" + id, "", session_headers(admin_));
    }
    void exec(const std::string& sql) { db_exec(server_.db_file(), sql); }
    std::string text(const std::string& sql) { return db_text(server_.db_file(), sql); }
    void set(const std::string& key, const std::string& value) {
        // Replaces an existing row of the same key, so a test can set a key more than once, as
        // with document_storage_path. Values are pasted into the SQL text and must hold no single
        // quote.
        exec("INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', '" + key + "', '" + value +
             "')");
    }

    TestServer server_;
    TestUser admin_;
};

// Both storage modes side by side; the file store's folder does not exist before the first
// upload, and its setting changes half way.
TEST_F(DocumentArchives, EveryEntryHoldsTheStoredBytesInBothModes) {
    // The salts make the contents differ even where the lengths agree: a, c and e all have a
    // five-byte PDF signature plus 768 bytes, 773 in total. A swapped entry would therefore pass a
    // size check but fail the byte comparison.
    const std::string a = binary("%PDF-", 1), b = binary("\xFF\xD8\xFF", 2), c = binary("%PDF-", 3),
                      d = binary("\x89PNG\r\n\x1A\n", 4), e = binary("%PDF-", 5);
    const std::string in_db = stored("bon.pdf", a, 1, "2024-03-01 10:00:00");
    // The stored name gets both kinds of separator (the C++ literal holds one backslash). The
    // archives must flatten them, so scan/2024\bon.pdf becomes scan_2024_bon.pdf and creates no
    // folder.
    exec("UPDATE documents SET filename = 'scan/2024\\bon.pdf' WHERE id = '" + in_db + "'");
    const std::string in_db_draft = stored("concept.pdf", b, 3, "2024-03-01 10:00:01");

    // The empty last part gives the setting a trailing slash, while the second folder has none.
    // The storage_path check below expects a single slash before "default" all the same.
    const fs::path first = server_.dir() / "store" / "first" / "";
    ASSERT_FALSE(fs::exists(first));
    set("document_storage", "filesystem");
    set("document_storage_path", first.string());
    // From here uploads go to files. This one sits on booking 2 under a name that is used again
    // later, which sets up the name clash in the package.
    const std::string on_disk = stored("foto.png", c, 2, "2024-03-01 10:00:02");
    ASSERT_FALSE(on_disk.empty());
    EXPECT_TRUE(fs::exists(first / "default" / (on_disk + "_foto.png")));
    EXPECT_EQ(text("SELECT storage_path FROM documents WHERE id = '" + on_disk + "'"),
              (first / "default" / (on_disk + "_foto.png")).string());

    const fs::path second = server_.dir() / "store" / "second";
    set("document_storage_path", second.string());
    const std::string later = stored("foto.png", d, 1, "2024-03-01 10:00:03");
    // Same name and same booking as on_disk but other bytes. In the full export both survive
    // because entry names start with the document id.
    const std::string same_name = stored("foto.png", e, 2, "2024-03-01 10:00:04");
    ASSERT_TRUE(fs::exists(second / "default" / (later + "_foto.png")));

    // Downloads before and after the change, byte for byte.
    for (const auto& [id, bytes] : {std::pair{in_db, a}, {on_disk, c}, {later, d}}) {
        // The setting now names the second folder, yet on_disk must still come from the first, and
        // in_db from the database although the mode is now filesystem.
        const auto r = get("/api/v1/documents/download?id=" + id);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, bytes) << id;
    }

    const auto full = get("/api/v1/exports/full");
    ASSERT_EQ(full.status, 200) << full.body;
    EXPECT_EQ(full.header("content-type"), "application/zip");
    // Entries must come in upload-time order, which mixes database and file documents: in_db,
    // in_db_draft, on_disk, later, same_name. The draft's document is among them.
    Archive everything(full.body);
    ASSERT_TRUE(everything.intact());
    // The documents follow the last table file.
    EXPECT_TRUE(everything.names().ends_with(
        ".json\ndocuments/" + in_db + "__scan_2024_bon.pdf\ndocuments/" + in_db_draft +
                  "__concept.pdf\ndocuments/" + on_disk + "__foto.png\ndocuments/" + later + "__foto.png\ndocuments/" +
                  same_name + "__foto.png\nmanifest.json\nREADME.txt\n"))
        << everything.names();
    EXPECT_EQ(everything.entry("documents/" + in_db + "__scan_2024_bon.pdf"), a);
    EXPECT_EQ(everything.entry("documents/" + in_db_draft + "__concept.pdf"), b);
    EXPECT_EQ(everything.entry("documents/" + on_disk + "__foto.png"), c);
    EXPECT_EQ(everything.entry("documents/" + later + "__foto.png"), d);
    EXPECT_EQ(everything.entry("documents/" + same_name + "__foto.png"), e);
    // The manifest counts content bytes from both storage modes: 773 + 771 + 773 + 776 + 773 =
    // 3866.
    EXPECT_EQ(json::parse(everything.entry("manifest.json"))["attachments_total_bytes"],
              a.size() + b.size() + c.size() + d.size() + e.size());
    EXPECT_EQ(json::parse(everything.entry("documents.json")).size(), 5U);

    // The package: posted bookings only, by booking, the first of a name wins.
    const auto package = get("/api/v1/exports/accountant?year=2024");
    ASSERT_EQ(package.status, 200) << package.body;
    EXPECT_EQ(package.header("content-disposition"), "attachment; filename=\"accountant-bundle-default-2024.zip\"");
    Archive bundle(package.body);
    ASSERT_TRUE(bundle.intact());
    // Entry names here start with the booking number, not the document id. Booking order beats
    // upload time: later (booking 1, 10:00:03) comes before on_disk (booking 2, 10:00:02). Both
    // foto.png files on booking 2 would be documents/2__foto.png, so only the earlier one, with
    // bytes c, is packed and e is left out.
    EXPECT_EQ(bundle.names(),
              "xaf-2024.xml\nproefbalans-2024.csv\nREADME.txt\ndocuments/1__scan_2024_bon.pdf\ndocuments/1__foto.png\n"
              "documents/2__foto.png\n");
    EXPECT_EQ(bundle.entry("documents/1__scan_2024_bon.pdf"), a);
    EXPECT_EQ(bundle.entry("documents/1__foto.png"), d);
    EXPECT_EQ(bundle.entry("documents/2__foto.png"), c);
    EXPECT_TRUE(passes_xaf_schema(bundle.entry("xaf-2024.xml")));

    // By mail the attachment is an archive of the same entries.
    SmtpServer peer;
    set("smtp_host", "127.0.0.1");
    set("smtp_port", std::to_string(peer.port()));
    set("smtp_tls", "none");
    set("smtp_username", "u");
    set("smtp_password", "p");
    const auto mailed = server_.client().post("/api/v1/exports/accountant/email",
                                              R"({"year":2024,"to":"acc@example.test"})", session_headers(admin_));
    ASSERT_EQ(mailed.status, 200) << mailed.body;
    const auto mails = peer.messages();
    ASSERT_EQ(mails.size(), 1U);
    const std::string& data = mails[0].data;
    const auto part = data.find("Content-Disposition: attachment; filename=\"accountant-bundle-default-2024.zip\"");
    ASSERT_NE(part, std::string::npos);
    // The blank line ends the part's headers, and the four added characters skip it. The base64
    // alphabet has no hyphen, so the next "--" can only be the boundary after the attachment.
    const auto start = data.find("\r\n\r\n", part) + 4;
    const std::string encoded = data.substr(start, data.find("--", start) - start);
    // Lines of 76 characters, as before.
    EXPECT_EQ(encoded.find("\r\n"), 76U);
    const std::string attached = base64_decode(encoded);
    // The reply reports the size of the archive itself, not of its longer base64 form.
    EXPECT_EQ(attached.size(), json::parse(mailed.body)["size_bytes"].get<std::size_t>());
    Archive sent(attached);
    ASSERT_TRUE(sent.intact());
    // Names and document contents are compared rather than whole archives, so the two need not be
    // identical byte for byte.
    EXPECT_EQ(sent.names(), bundle.names());
    for (const auto& [name, bytes] :
         {std::pair{"documents/1__scan_2024_bon.pdf", a}, {"documents/1__foto.png", d}, {"documents/2__foto.png", c}}) {
        EXPECT_EQ(sent.entry(name), bytes) << name;
    }

    // Deletes before and after the change take the row and its own file.
    for (const auto& [id, file] :
         {std::pair{on_disk, first / "default" / (on_disk + "_foto.png")}, {later, second / "default" / (later + "_foto.png")}}) {
        // on_disk lies in the first folder while the setting names the second, so the delete has
        // to follow the row's path. The 404 afterwards shows the row no longer serves anything.
        const auto r = remove(id);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_FALSE(fs::exists(file)) << file;
        EXPECT_EQ(get("/api/v1/documents/download?id=" + id).status, 404);
    }
}

// A row can only name its own file: whatever its storage_path says, no other file is
// read, removed or exported.
TEST_F(DocumentArchives, RowsNamingAnotherFileAreRefused) {
    const fs::path base = server_.dir() / "docs";
    set("document_storage", "filesystem");
    set("document_storage_path", base.string());
    const std::string mine = binary("%PDF-", 9);
    const std::string id = stored("eigen.pdf", mine, 1, "2024-03-01 10:00:00");
    const std::string other_id = stored("ander.pdf", binary("%PDF-", 10), 2, "2024-03-01 10:00:01");
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(other_id.empty());
    // The form of a row's own file: the company's folder under the base, then the document id, an
    // underscore and the file name. The refused paths below each miss this in a different way.
    const fs::path own = base / "default" / (id + "_eigen.pdf");
    ASSERT_TRUE(fs::exists(own));

    // Files that are not this row's: in another company's folder, another document's, a
    // link from the company folder to a file outside, and a way out through "..".
    const std::string secret = "%PDF- secret of another";
    fs::create_directories(base / "other");
    // The same file name as the row's own file, so only the company folder tells them apart.
    const fs::path foreign = base / "other" / (id + "_eigen.pdf");
    std::ofstream(foreign, std::ios::binary) << secret;
    const fs::path outside = server_.dir() / "secret.pdf";
    std::ofstream(outside, std::ios::binary) << secret;
    // The link has the right folder and starts with the right id; only its target lies elsewhere.
    const fs::path link = base / "default" / (id + "_link.pdf");
    fs::create_symlink(outside, link);
    const fs::path linked_folder = server_.dir() / "linked" / "default";
    fs::create_directories(linked_folder.parent_path());
    // Here the path looks right at its end, with a folder called "default" and the expected file
    // name, but the folder is a link into the other company's files.
    fs::create_directory_symlink(base / "other", linked_folder);

    const std::string cases[] = {
        foreign.string(),
        (base / "default" / (other_id + "_ander.pdf")).string(),
        link.string(),
        (base / "default" / ".." / "other" / (id + "_eigen.pdf")).string(),
        (linked_folder / (id + "_eigen.pdf")).string(),
        outside.string(),
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        exec("UPDATE documents SET storage_path = '" + path + "' WHERE id = '" + id + "'");
        // The row is refused as if the document did not exist, and the error body must not carry
        // the file's content either.
        const auto down = get("/api/v1/documents/download?id=" + id);
        EXPECT_EQ(down.status, 404) << down.body;
        EXPECT_EQ(down.body.find("secret"), std::string::npos);
        const auto full = get("/api/v1/exports/full");
        ASSERT_EQ(full.status, 200) << full.body;
        EXPECT_EQ(full.body.find("secret of another"), std::string::npos);
        Archive zip(full.body);
        // The export still succeeds and just leaves this document out. Its entry name would begin
        // with the id, so the absence of the id proves that no entry was written, even when the
        // path names a file without the secret text.
        EXPECT_EQ(zip.names().find(id), std::string::npos) << zip.names();
        const auto package = get("/api/v1/exports/accountant?year=2024");
        ASSERT_EQ(package.status, 200) << package.body;
        // Package names carry the booking number instead of the id, so the search is for part of
        // the file name.
        EXPECT_EQ(Archive(package.body).names().find("eigen"), std::string::npos);
        // A refused delete keeps the row too: the next round updates the same row, and the valid
        // delete at the end still finds it.
        EXPECT_EQ(remove(id).status, 404);
    }
    // All six deletes are done by now, and the foreign file, the outside file, the link and the
    // other document must have outlived them.
    EXPECT_EQ(read_text_file(foreign), secret);
    EXPECT_EQ(read_text_file(outside), secret);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(base / "default" / (other_id + "_ander.pdf")));

    // Its own file, named with a "." step, is served, exported and removed.
    exec("UPDATE documents SET storage_path = '" + (base / "default" / "." / (id + "_eigen.pdf")).string() +
         "' WHERE id = '" + id + "'");
    // The path differs as text from the one first stored but leads to the same file, so a plain
    // string comparison would wrongly refuse it.
    EXPECT_EQ(get("/api/v1/documents/download?id=" + id).body, mine);
    EXPECT_EQ(Archive(get("/api/v1/exports/full").body).entry("documents/" + id + "__eigen.pdf"), mine);
    EXPECT_EQ(remove(id).status, 200);
    EXPECT_FALSE(fs::exists(own));
}

// Holds no state; the test needs the disk's path before it can start the server, so it creates
// both itself.
class FullTemporaryFolder : public ::testing::Test {};

// The archive cannot be written: the storage error, and the temporary folder is as empty
// as before; once space returns the same export succeeds.
TEST_F(FullTemporaryFolder, ExportsAnswerTheStorageErrorAndLeaveNothing) {
    // 256 KiB is 262,144 bytes. One document of 200,000 random bytes fits but two do not, and
    // random data does not compress, so the archive runs out of space part way.
    VORANDEL_SMALL_DISK(disk, 256 * 1024);
    TestServer server({{"TMPDIR", disk.path().string()}});
    const auto admin = create_user_with_session(server.db_file(), "admin");
    seed_two_line_bookings(server.db_file(), 1, "d");
    db_exec(server.db_file(),
            "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes, data) VALUES "
            "('d1', 'default', 1, 'a.pdf', 'application/pdf', 200000, randomblob(200000)),"
            "('d2', 'default', 1, 'b.pdf', 'application/pdf', 200000, randomblob(200000))");
    const auto listing = [&] {
        std::string names;
        for (const auto& entry : fs::directory_iterator(disk.path())) names += entry.path().filename().string() + "\n";
        return names;
    };
    // Taken after the server has started and the rows are in, so anything already on the disk
    // belongs to the baseline.
    const auto free_before = disk.free_bytes();
    const std::string files_before = listing();
    for (const std::string path : {"/api/v1/exports/full", "/api/v1/exports/accountant?year=2024"}) {
        SCOPED_TRACE(path);
        const auto r = server.client().get(path, session_headers(admin));
        EXPECT_EQ(r.status, 500) << r.body;
        EXPECT_EQ(json::parse(r.body, nullptr, false).value("error_key", ""), "error.storage") << r.body;
        // A deleted file that is still open vanishes from the listing but keeps its space, so free
        // bytes are checked as well. The wait allows for the reply arriving before the server has
        // let go of the file.
        EXPECT_TRUE(eventually([&] { return disk.free_bytes() == free_before; }, std::chrono::seconds(10)));
        EXPECT_EQ(listing(), files_before);
    }

    // 4 MiB holds both documents with room to spare. The same server is used on, so the earlier
    // failures must not have left it unable to export.
    ASSERT_TRUE(disk.resize(4 * 1024 * 1024));
    const auto r = server.client().get("/api/v1/exports/full", session_headers(admin));
    ASSERT_EQ(r.status, 200) << r.body;
    Archive zip(r.body);
    const std::string entry = zip.entry("documents/d1__a.pdf");
    ASSERT_EQ(entry.size(), 200000U);
    std::string hex;
    // Builds an SQL blob literal, two digits a byte: 0x2F gives "2" and "F". The unsigned type
    // matters, as a negative char would index outside the digit string.
    for (const unsigned char ch : entry) {
        hex += "0123456789ABCDEF"[ch >> 4U];
        hex += "0123456789ABCDEF"[ch & 15U];
    }
    // The random content exists only in the database, so the comparison is made there; a count of
    // 1 means that the entry equals the stored blob.
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT count(*) FROM documents WHERE id = 'd1' AND data = X'" + hex + "'"), 1);
}

}  // namespace
}  // namespace vorandel

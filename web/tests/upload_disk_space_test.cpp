// Uploads and the disk they are written to: a body the temporary folder cannot hold is
// answered with the storage error, leaves nothing behind and changes nothing; a backup to
// restore is taken up to what its folders have room for, judged from the request head.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "raw_connection.hpp"
#include "small_disk.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;
constexpr std::uint64_t GiB = 1024 * MiB;
constexpr const char* kFormType = "multipart/form-data; boundary=XyZb";

// A day's statement as a Dutch bank writes it: one credit and one debit line.
constexpr const char* kStatement =
    "ABNANL2A\n940\nABNANL2A\n:20:ABN AMRO BANK NV\n:25:NL91ABNA0417164300\n:28C:26070/1\n"
    ":60F:C260310EUR1000,00\n"
    ":61:2603100310C250,00N654NONREF\n"
    ":86:SEPA OVERBOEKING                 IBAN: NL02ABNA0123456789\nBIC: ABNANL2A                    NAAM: "
    "KLANT OOST BV\nOMSCHRIJVING: FACTUUR 2026-071\n"
    ":61:2603100310D40,00N422NONREF\n"
    ":86:SEPA INCASSO ALGEMEEN DOORLOPEND INCASSANT: NL11ZZZ300000000000\nNAAM: ENERGIE BV\n"
    "OMSCHRIJVING: VOORSCHOT MAART\n"
    ":62F:C260310EUR1210,00\n-\n";

// A form with a part the route reads past (`padding` bytes of it) before the file part.
std::string form(const std::string& file_name, const std::string& content, std::size_t padding = 0) {
    std::string body = "--XyZb\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n";
    body.append(padding, 'n');
    body += "\r\n--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    body += content;
    body += "\r\n--XyZb--\r\n";
    return body;
}

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}));
}

// A file of zeros that leaves `left` bytes of the disk free.
fs::path fill_disk(const SmallDisk& disk, std::uint64_t left) {
    const fs::path filler = disk.path() / "filler";
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, '\0');
    while (disk.free_bytes() > left + block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.flush();
    return filler;
}

// A backup of the server's database as backup-now makes it, with `padding` bytes of data
// in a table of its own so that it has a size to fill a disk with.
std::string backup_of(const fs::path& db, const fs::path& folder, std::uint64_t padding) {
    const fs::path copy = folder / "vorandel_upload.db";
    db_exec(db, "VACUUM INTO '" + copy.string() + "'");
    db_exec(copy, "CREATE TABLE padding (b BLOB); INSERT INTO padding VALUES (randomblob(" + std::to_string(padding) +
                      "))");
    return read_text_file(copy);
}

// The head of a restore upload of `length` bytes that waits for the server's go-ahead.
std::string restore_head(const TestUser& admin, std::uint64_t length) {
    return "POST /api/v1/settings/backup/restore HTTP/1.1\r\nHost: t\r\nx-session-id: " + admin.session +
           "\r\nContent-Type: " + kFormType + "\r\nContent-Length: " + std::to_string(length) +
           "\r\nExpect: 100-continue\r\n\r\n";
}

std::string error_key_of(const std::string& body) {
    const auto j = json::parse(body, nullptr, false);
    return j.is_object() && j.contains("error_key") ? j["error_key"].get<std::string>() : std::string();
}

}  // namespace

// A statement upload whose body does not fit in the temporary folder is answered with the
// storage error; the folder is left empty, nothing is staged, and the log names the
// folder. Once there is room, the same upload goes through.
TEST(UploadIntoAFullTemporaryFolder, AStatementUploadIsAnsweredWithTheStorageError) {
    VORANDEL_SMALL_DISK(disk, 8 * MiB);
    TestServer server({{"TMPDIR", disk.path().string()}});
    const auto admin = create_user_with_session(server.db_file(), "boss");
    // Past the ordinary upload size, as a year's statement file with its form.
    const std::string body = form("MT940_260310.STA", kStatement, 26 * MiB);
    const auto upload = [&] {
        return server.client().request("POST", "/api/v1/bank/parse?format=mt940", body, session_headers(admin),
                                       kFormType);
    };
    const auto staged = [&] { return db_scalar(server.db_file(), "SELECT COUNT(*) FROM bank_staging_lines"); };
    const std::int64_t bookings = db_scalar(server.db_file(), "SELECT COUNT(*) FROM transactions");
    const std::uint64_t empty_disk = disk.free_bytes();

    const auto refused = upload();
    ASSERT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(error_key_of(refused.body), "error.storage") << refused.body;
    EXPECT_EQ(entries_in(disk.path()), 0U);
    EXPECT_TRUE(eventually([&] { return disk.free_bytes() == empty_disk; }, 10s)) << "the spool file's space stays taken";
    EXPECT_NE(server.log_text().find("temporary folder " + disk.path().string() + ": No space left on device"),
              std::string::npos)
        << server.log_text();
    EXPECT_EQ(staged(), 0);
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT COUNT(*) FROM transactions"), bookings);
    // The server goes on answering.
    EXPECT_EQ(server.client().get("/api/v1/bank/staging", session_headers(admin)).status, 200);

    ASSERT_TRUE(disk.resize(128 * MiB));
    const auto taken = upload();
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(staged(), 2);
    EXPECT_EQ(entries_in(disk.path()), 0U);
}

// A restore upload whose temporary folder fills up while its body arrives (after the head
// was taken) is answered with the storage error, stages nothing and leaves the folder as it
// was; with room again the same backup is staged.
TEST(UploadIntoAFullTemporaryFolder, ARestoreUploadIsAnsweredWithTheStorageError) {
    VORANDEL_SMALL_DISK(disk, 64 * MiB);
    TempDir work;  // made before TMPDIR points at the disk
    TestServer server({{"TMPDIR", disk.path().string()}});
    const auto admin = create_user_with_session(server.db_file(), "boss");
    const std::string body = form("vorandel_upload.db", backup_of(server.db_file(), work.path(), 4 * MiB));
    const fs::path pending = server.dir() / "pending_restore.db";
    const std::int64_t users = db_scalar(server.db_file(), "SELECT COUNT(*) FROM users");
    const std::size_t database_folder = entries_in(server.dir());

    RawConnection client(server.port(), 30s);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(restore_head(admin, body.size())));
    const auto go_ahead = client.read_answer();
    ASSERT_TRUE(go_ahead);
    ASSERT_EQ(go_ahead->status, 100) << go_ahead->body;
    const std::uint64_t empty_disk = disk.free_bytes();
    const fs::path filler = fill_disk(disk, 512 * 1024);
    ASSERT_LT(disk.free_bytes(), body.size());
    client.send(body);  // the server may stop taking it once it has answered
    const auto refused = client.read_answer();
    ASSERT_TRUE(refused) << "no answer";
    EXPECT_EQ(refused->status, 500) << refused->body;
    EXPECT_EQ(error_key_of(refused->body), "error.storage") << refused->body;

    fs::remove(filler);
    EXPECT_EQ(entries_in(disk.path()), 0U);
    EXPECT_TRUE(eventually([&] { return disk.free_bytes() == empty_disk; }, 10s)) << "the spool file's space stays taken";
    EXPECT_NE(server.log_text().find("temporary folder " + disk.path().string() + ": No space left on device"),
              std::string::npos)
        << server.log_text();
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(entries_in(server.dir()), database_folder);
    EXPECT_EQ(db_scalar(server.db_file(), "SELECT COUNT(*) FROM users"), users);

    const auto taken =
        server.client().request("POST", "/api/v1/settings/backup/restore", body, session_headers(admin), kFormType);
    ASSERT_EQ(taken.status, 200) << taken.body;
    EXPECT_EQ(json::parse(taken.body)["status"], "pending");
    EXPECT_TRUE(fs::exists(pending));
    EXPECT_EQ(entries_in(disk.path()), 0U);
}

namespace {

struct Refusal {
    std::uint64_t limit = 0;
    std::uint64_t temp_free = 0;
    std::uint64_t database_free = 0;  // 0 where one disk holds both
    std::string temp_folder;
    std::string database_folder;
};

// The figures of a refusal of a restore upload for its size; nullopt when the text is not
// such a refusal.
std::optional<Refusal> refusal_figures(const std::string& text) {
    static const std::regex kOneDisk(
        R"(Failed to buffer the request body: length limit exceeded \(limit (\d+) bytes; free space (\d+) bytes in )"
        R"(the temporary folder (\S+) and the database folder (\S+), one disk holding both copies\))");
    static const std::regex kTwoDisks(
        R"(Failed to buffer the request body: length limit exceeded \(limit (\d+) bytes; free space (\d+) bytes in )"
        R"(the temporary folder (\S+), (\d+) bytes in the database folder (\S+)\))");
    std::smatch m;
    if (std::regex_match(text, m, kOneDisk)) {
        return Refusal{std::stoull(m[1].str()), std::stoull(m[2].str()), 0, m[3].str(), m[4].str()};
    }
    if (std::regex_match(text, m, kTwoDisks)) {
        return Refusal{std::stoull(m[1].str()), std::stoull(m[2].str()), std::stoull(m[4].str()), m[3].str(),
                       m[5].str()};
    }
    return std::nullopt;
}

// The server's first answer to the head of a restore upload of `length` bytes: 100 when it
// would take the body.
std::pair<int, std::string> restore_head_answer(std::uint16_t port, const TestUser& admin, std::uint64_t length) {
    RawConnection client(port, 30s);
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(restore_head(admin, length)));
    const auto answer = client.read_answer();
    return answer ? std::pair{answer->status, answer->body} : std::pair{0, std::string("no answer")};
}

// Free space figures seen by the server and by the test a moment apart: the database may
// have written a little in between.
bool about(std::uint64_t figure, std::uint64_t free) { return figure + 8 * MiB >= free && figure <= free + 8 * MiB; }

}  // namespace

// Where the temporary folder and the database share one disk, the upload may take half its
// free space (the spooled upload and the restored copy); a backup above the former fixed
// limit of 1 GiB is taken when it fits.
TEST(RestoreUploadSize, OneDiskHoldsTheUploadAndTheRestoredCopy) {
    VORANDEL_SMALL_DISK(disk, 3 * GiB);
    const fs::path db = disk.path() / "v.db";
    TestServer server({{"TMPDIR", disk.path().string()}, {"DATABASE_URL", "sqlite:" + db.string()}});
    const auto admin = create_user_with_session(db, "boss");

    const auto above_old_limit = restore_head_answer(server.port(), admin, GiB + GiB / 4);
    EXPECT_EQ(above_old_limit.first, 100) << above_old_limit.second;

    const auto refused = restore_head_answer(server.port(), admin, 2 * GiB);
    ASSERT_EQ(refused.first, 413) << refused.second;
    const auto figures = refusal_figures(refused.second);
    ASSERT_TRUE(figures) << refused.second;
    EXPECT_TRUE(about(figures->temp_free, disk.free_bytes())) << refused.second << " free " << disk.free_bytes();
    EXPECT_EQ(figures->limit, figures->temp_free / 2);
    EXPECT_EQ(figures->database_free, 0U);
    EXPECT_EQ(figures->temp_folder, disk.path().string());
    EXPECT_EQ(figures->database_folder, disk.path().string());

    const auto within = restore_head_answer(server.port(), admin, figures->limit - 16 * MiB);
    EXPECT_EQ(within.first, 100) << within.second;
}

// On two disks the upload takes what the smaller free space holds, and the refusal names
// both.
TEST(RestoreUploadSize, TwoDisksEachHoldOneCopy) {
    VORANDEL_SMALL_DISK(temp_disk, 3 * GiB);
    VORANDEL_SMALL_DISK(database_disk, 2 * GiB);
    const fs::path db = database_disk.path() / "v.db";
    TestServer server({{"TMPDIR", temp_disk.path().string()}, {"DATABASE_URL", "sqlite:" + db.string()}});
    const auto admin = create_user_with_session(db, "boss");

    const auto above_old_limit = restore_head_answer(server.port(), admin, GiB + GiB / 2);
    EXPECT_EQ(above_old_limit.first, 100) << above_old_limit.second;

    const auto refused = restore_head_answer(server.port(), admin, 2 * GiB + GiB / 2);
    ASSERT_EQ(refused.first, 413) << refused.second;
    const auto figures = refusal_figures(refused.second);
    ASSERT_TRUE(figures) << refused.second;
    EXPECT_TRUE(about(figures->temp_free, temp_disk.free_bytes())) << refused.second;
    EXPECT_TRUE(about(figures->database_free, database_disk.free_bytes())) << refused.second;
    EXPECT_EQ(figures->limit, figures->database_free);
    EXPECT_EQ(figures->temp_folder, temp_disk.path().string());
    EXPECT_EQ(figures->database_folder, database_disk.path().string());
}

// The plain image on the way to a sealed backup: made beside the database (in the
// temporary folder when the backups go to the database folder itself), never in the
// backup folder, and named only while SQLite writes it. A writer killed at that moment
// leaves no plain bytes among the backups, and the sweep of the next start removes what
// it left beside the database.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "vorandel/ledger/dates.hpp"
#include "test_folder.hpp"
#include "vorandel/storage/backup_crypto.hpp"
#include "vorandel/storage/backup_files.hpp"
#include "vorandel/storage/temp_names.hpp"

using namespace vorandel::storage;
namespace fs = std::filesystem;
using storage_testing::Folder;
using namespace std::chrono;

namespace {

constexpr std::string_view kSqliteHeader{"SQLite format 3\0", 16};
const std::string kPassword = "zegel-wachtwoord-3";
constexpr std::int64_t kDocumentBytes = 3 << 20;
const system_clock::time_point kMoment = sys_days{year{2026} / 3 / 2} + hours{9};

// TMPDIR pointed at `folder` while it lives, then as before.
class TemporaryFolderAt {
public:
    explicit TemporaryFolderAt(const fs::path& folder) {
        if (const char* old = std::getenv("TMPDIR")) saved_ = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolderAt() {
        if (saved_) {
            ::setenv("TMPDIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> saved_;
};

// The first 16 bytes of a file (fewer when it is shorter or cannot be read).
std::string head_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string head(16, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    return head;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

bool has_temp_name(const fs::path& folder) {
    for (const auto& name : names_in(folder)) {
        if (name.starts_with(kBackupImagePrefix) || name.starts_with(kBackupWritePrefix)) return true;
    }
    return false;
}

// Books in write-ahead-log mode holding one document of a few MiB, kept open so that the
// last commit still lies in the log.
std::unique_ptr<SQLite::Database> open_books(const fs::path& file) {
    auto db = std::make_unique<SQLite::Database>(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db->exec("PRAGMA journal_mode = WAL; CREATE TABLE documents (id INTEGER PRIMARY KEY, data BLOB); "
             "INSERT INTO documents (data) VALUES (randomblob(" +
             std::to_string(kDocumentBytes) + "))");
    return db;
}

std::int64_t document_bytes(const fs::path& db) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    return conn.execAndGet("SELECT COALESCE(SUM(length(data)), 0) FROM documents").getInt64();
}

// What the image hook saw: the image's path and its first bytes at that moment.
fs::path seen_image;
std::string seen_head;
void record_image(const fs::path& image) {
    seen_image = image;
    seen_head = head_of(image);
}
void kill_at_image(const fs::path&) { ::raise(SIGKILL); }

struct ImageHook {
    explicit ImageHook(BackupImageHook hook) { set_backup_image_hook(hook); }
    ~ImageHook() { set_backup_image_hook(nullptr); }
    ImageHook(const ImageHook&) = delete;
    ImageHook& operator=(const ImageHook&) = delete;
};

std::size_t threads_of_this_process() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

}  // namespace

TEST(SealedBackupImage, LiesBesideTheDatabaseOrInTheTemporaryFolderAndLosesItsNameWhenWritten) {
    Folder dir;
    const fs::path data = dir.path / "data";
    const fs::path tmp = dir.path / "tmp";
    fs::create_directories(data);
    fs::create_directories(tmp);
    const auto books = open_books(data / "v.db");
    TemporaryFolderAt temporary(tmp);
    ImageHook hook(record_image);

    const struct {
        std::string what;
        fs::path backups, image_folder;
    } cases[] = {
        {"backups in a folder of their own", dir.path / "share", data},
        {"backups in the database folder", data, tmp},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen_image.clear();
        auto written = write_backup_file(data / "v.db", c.backups, kMoment, kPassword);
        ASSERT_TRUE(written.has_value()) << written.error().detail;
        ASSERT_FALSE(seen_image.empty());
        EXPECT_EQ(seen_image.parent_path(), c.image_folder);
        EXPECT_TRUE(seen_image.filename().string().starts_with(kBackupImagePrefix)) << seen_image;
        EXPECT_EQ(seen_head, kSqliteHeader);
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            EXPECT_FALSE(fs::exists(seen_image.string() + suffix)) << suffix;
        }
        EXPECT_FALSE(has_temp_name(data));
        EXPECT_FALSE(has_temp_name(c.backups));
        EXPECT_TRUE(names_in(tmp).empty());

        // The backup is the sealed image of the books.
        const fs::path file = c.backups / written->file_name;
        EXPECT_EQ(written->file_name, "vorandel_" + vorandel::format_local_time(kMoment, "%Y-%m-%d_%H-%M") + ".db.enc");
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> sealed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(written->bytes, sealed.size());
        auto image = decrypt_backup(sealed, kPassword);
        ASSERT_TRUE(image.has_value()) << image.error().message();
        const fs::path opened = dir.path / "opened.db";
        std::ofstream(opened, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
        EXPECT_EQ(document_bytes(opened), kDocumentBytes);
        fs::remove(opened);
    }
}

TEST(SealedBackupImage, AWriterKilledAtTheImageLeavesNoPlainBytesAmongTheBackups) {
    Folder dir;
    const fs::path data = dir.path / "data";
    const fs::path backups = dir.path / "share";
    fs::create_directories(data);
    const auto books = open_books(data / "v.db");

    // The child writes the backup and is killed the moment its image is complete.
    ASSERT_EQ(threads_of_this_process(), 1u) << "a process with other threads cannot fork safely";
    const pid_t child = ::fork();
    if (child == 0) {
        set_backup_image_hook(kill_at_image);
        (void)write_backup_file(data / "v.db", backups, kMoment, kPassword);
        ::_exit(3);  // not reached
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;

    // Nothing plain among the backups: no image, no journal or log of one.
    for (const auto& name : names_in(backups)) {
        EXPECT_NE(head_of(backups / name), kSqliteHeader) << name;
        for (const char* companion : {"-journal", "-wal", "-shm"}) EXPECT_FALSE(name.ends_with(companion)) << name;
    }
    // The image lies beside the database, under the killed writer's temporary name.
    const std::string owned = std::string(kBackupImagePrefix) + std::to_string(child) + "-";
    std::vector<std::string> left;
    for (const auto& name : names_in(data)) {
        if (name.starts_with(owned)) left.push_back(name);
    }
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(head_of(data / left[0]), kSqliteHeader);
    // Killed a moment earlier, SQLite's files of the image would lie beside it as well.
    for (const char* companion : {"-journal", "-wal", "-shm"}) std::ofstream(data / (left[0] + companion)) << "x";

    // The sweep of the next start takes them all; the books stay.
    const fs::path folders[] = {data, backups};
    (void)remove_stale_temp_files(folders);
    for (const auto& name : names_in(data)) EXPECT_FALSE(name.starts_with(kBackupImagePrefix)) << name;
    EXPECT_EQ(books->execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(document_bytes(data / "v.db"), kDocumentBytes);
}

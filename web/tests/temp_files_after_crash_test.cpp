// Temporary files of company data after a crash: the server executable is killed with
// SIGKILL while it answers an audit-file export, a database download and a restore
// upload, and started again on the same folders. Afterwards nothing of the books is left
// in its temporary folder or beside the database, while the files of a process that still
// runs there (here: named for this test process) stay, and the books are as they were.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

#include "test_server.hpp"

using namespace vorandel::test_support;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kSeeded = 12000;  // two-line transactions in the books

// The start of a process in clock ticks after boot: field 22 of /proc/<pid>/stat.
std::string start_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) fields >> field;
    return field;
}

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

bool has_name_starting(const fs::path& folder, std::string_view prefix) {
    for (const auto& name : names_in(folder)) {
        if (name.starts_with(prefix)) return true;
    }
    return false;
}

// Whether the process holds an open file in `folder` (named or not).
bool holds_file_in(pid_t pid, const fs::path& folder) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const auto target = fs::read_symlink(fd.path(), ec);
        if (!ec && target.string().starts_with(folder.string() + "/")) return true;
    }
    return false;
}

// Polls at a short interval: some of the moments looked for last only a few milliseconds.
bool poll_until(const std::function<bool()>& condition, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return condition();
}

// A request sent on its own connection (all of it, or only the first `send_bytes`) whose
// answer is never read, so the server holds what it answers from as long as it can.
class PendingRequest {
public:
    PendingRequest(std::uint16_t port, std::string bytes, std::size_t send_bytes)
        : bytes_(std::move(bytes)), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        sender_ = std::thread([this, send_bytes] {
            std::size_t done = 0;
            while (connected_ && done < send_bytes) {
                const ssize_t n = ::send(fd_, bytes_.data() + done, send_bytes - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        });
    }
    ~PendingRequest() {
        ::shutdown(fd_, SHUT_RDWR);
        sender_.join();
        ::close(fd_);
    }
    PendingRequest(const PendingRequest&) = delete;
    PendingRequest& operator=(const PendingRequest&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }
    // Whether an answer (or the end of the connection) has come.
    [[nodiscard]] bool answered() const {
        char c = 0;
        return ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) >= 0;
    }

private:
    std::string bytes_;
    int fd_;
    bool connected_ = false;
    std::thread sender_;
};

std::string request_head(const std::string& method, const std::string& target, const TestUser& user,
                         const std::string& content_type = {}, std::size_t length = 0) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-session-id: " + user.session + "\r\n";
    if (!content_type.empty()) {
        head += "Content-Type: " + content_type + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    }
    return head + "\r\n";
}

std::string restore_upload(const TestUser& user, const std::string& file, std::size_t declared_size = 0) {
    const std::string boundary = "----crashtest";
    const std::string before = "--" + boundary +
                               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"v.db\"\r\n"
                               "Content-Type: application/octet-stream\r\n\r\n";
    const std::string after = "\r\n--" + boundary + "--\r\n";
    const std::size_t length = declared_size != 0 ? declared_size : before.size() + file.size() + after.size();
    return request_head("POST", "/api/v1/settings/backup/restore", user, "multipart/form-data; boundary=" + boundary,
                        length) +
           before + file + after;
}

class TempFilesAfterCrash : public ::testing::Test {
protected:
    TempFilesAfterCrash() {
        fs::create_directories(tmp_);
        fs::create_directories(data_);
        fs::create_directories(backups_);
    }

    void start() {
        server_ = std::make_unique<ServerProcess>(EnvOverrides{{"DATABASE_URL", "sqlite:" + db_.string()},
                                                               {"VORANDEL_BIND", "127.0.0.1"},
                                                               {"STATIC_DIR", (dir_.path() / "static").string()},
                                                               {"TMPDIR", tmp_.string()},
                                                               {"ADMIN_PASSWORD", std::nullopt},
                                                               {"VORANDEL_SINGLE_USER", std::nullopt},
                                                               {"SPDLOG_LEVEL", std::nullopt}},
                                                  dir_.path());
        ASSERT_TRUE(server_->wait_listening()) << server_->failure();
        port_ = server_->port();
        ASSERT_NE(server_->client().get("/").status, 0);
    }

    void crash() {
        server_->kill_now();
        ASSERT_EQ(server_->wait_for_exit(30s), std::optional<int>(128 + SIGKILL));
    }

    void seed() {
        user_ = create_user_with_session(db_, "boss");
        seed_two_line_bookings(db_, kSeeded, "Klant NL91ABNA0417164300");
        const fs::path image = dir_.path() / "image.db";
        db_exec(db_, "VACUUM INTO '" + image.string() + "'");
        image_ = read_text_file(image);
        ASSERT_FALSE(image_.empty());
    }

    // Names a process that runs (this test) gives its files: they must stay. And names
    // of processes that have ended, or of an id now used by a process started later:
    // they must go. Returns the names that must go.
    std::set<std::string> place_other_processes_files() {
        const std::string self = std::to_string(::getpid()) + "-" + start_ticks(::getpid()) + "-";
        const std::string earlier_self =
            std::to_string(::getpid()) + "-" + std::to_string(std::stoull(start_ticks(::getpid())) - 1) + "-";
        const std::string ended = std::to_string(ended_) + "-12345-";
        live_ = {tmp_ / ("vorandel-answer-" + self + "0"), tmp_ / ("vorandel-snapshot-" + self + "1"),
                 data_ / (".pending_restore.db.tmp-" + self + "2"),
                 backups_ / (".vorandel_backup.tmp-" + self + "3-vorandel_2024-03-05_02-00.db")};
        const std::vector<fs::path> stale = {
            tmp_ / ("vorandel-snapshot-" + earlier_self + "4"), tmp_ / ("vorandel_preview_" + ended + "5"),
            data_ / (".pending_restore.db.tmp-" + ended + "6"),
            data_ / (".pending_restore.db.tmp-" + ended + "6-journal"),
            backups_ / (".vorandel_backup.tmp-" + ended + "7-vorandel_2024-03-05_02-00.db")};
        // Not ours, whatever they look like: another name, and a link with a name of ours
        // leading out of the folder.
        foreign_ = {tmp_ / "vorandel-answer-x1Yz9Q", data_ / "notes.tmp", tmp_ / ("vorandel_restore_scn_" + ended + "8")};
        fs::create_directories(dir_.path() / "outside");
        std::ofstream(dir_.path() / "outside" / "keep.txt") << "elsewhere";

        std::set<std::string> must_go;
        for (const auto& path : live_) make(path);
        for (const auto& path : stale) {
            make(path);
            must_go.insert(path.string());
        }
        make(foreign_[0]);
        make(foreign_[1]);
        std::error_code ec;
        fs::create_directory_symlink(dir_.path() / "outside", foreign_[2], ec);
        return must_go;
    }

    static void make(const fs::path& path) {
        if (path.filename().string().starts_with("vorandel-snapshot-") ||
            path.filename().string().starts_with("vorandel_preview_")) {
            fs::create_directories(path);
            std::ofstream(path / "snapshot.db") << "books";
        } else {
            std::ofstream(path) << "books";
        }
    }

    // After a start: only the files of the live process and those not ours remain.
    void expect_only_others_left() {
        std::set<std::string> expected_tmp;
        // The books' lock file stays: the next start locks it anew.
    std::set<std::string> expected_data = {"v.db", "v.db.lock", "backups", "notes.tmp", "vorandel.log"};
        std::set<std::string> expected_backups;
        for (const auto& path : live_) {
            const std::string name = path.filename().string();
            if (path.parent_path() == tmp_) expected_tmp.insert(name);
            if (path.parent_path() == data_) expected_data.insert(name);
            if (path.parent_path() == backups_) expected_backups.insert(name);
        }
        expected_tmp.insert(foreign_[0].filename().string());
        expected_tmp.insert(foreign_[2].filename().string());
        std::set<std::string> data_names = names_in(data_);
        data_names.erase("v.db-wal");
        data_names.erase("v.db-shm");
        EXPECT_EQ(names_in(tmp_), expected_tmp);
        EXPECT_EQ(data_names, expected_data);
        EXPECT_EQ(names_in(backups_), expected_backups);
        EXPECT_EQ(read_text_file(dir_.path() / "outside" / "keep.txt"), "elsewhere");
        EXPECT_EQ(read_text_file(tmp_ / ("vorandel-snapshot-" + std::to_string(::getpid()) + "-" +
                                         start_ticks(::getpid()) + "-1") /
                                 "snapshot.db"),
                  "books");
    }

    TempDir dir_;
    fs::path tmp_ = dir_.path() / "tmp";
    fs::path data_ = dir_.path() / "data";
    fs::path backups_ = data_ / "backups";
    fs::path db_ = data_ / "v.db";
    pid_t ended_ = ended_process();
    std::uint16_t port_ = 0;
    std::unique_ptr<ServerProcess> server_;
    TestUser user_;
    std::string image_;
    std::vector<fs::path> live_;
    std::vector<fs::path> foreign_;
};

TEST_F(TempFilesAfterCrash, NothingOfTheBooksStaysBehindAKilledServer) {
    start();
    ASSERT_NO_FATAL_FAILURE(seed());

    struct Case {
        std::string name;
        std::function<std::string()> request;
        std::size_t send_part = 0;  // bytes of the request to send; 0: all of it
        // The moment the server holds a temporary file of the request.
        std::function<bool(pid_t)> under_way;
        // Where a named file of that moment lies, which is removed at the next start;
        // empty for a file without a name, which goes with the process.
        std::string named_prefix;
        fs::path named_folder;
    };
    const std::vector<Case> cases = {
        {"audit-file export, answer not yet read",
         [&] { return request_head("GET", "/api/v1/xaf/export?company_id=default&year=2024", user_); }, 0,
         [&](pid_t pid) { return holds_file_in(pid, tmp_); }, "", {}},
        {"database download",
         [&] { return request_head("GET", "/api/v1/companies/backup", user_); }, 0,
         [&](pid_t) { return has_name_starting(tmp_, "vorandel-snapshot-" + std::to_string(server_->pid())); },
         "vorandel-snapshot-", tmp_},
        {"restore upload, part of the body received",
         [&] { return restore_upload(user_, std::string(4 << 20, 'x'), 64 << 20); }, 3 << 20,
         [&](pid_t pid) { return holds_file_in(pid, tmp_); }, "", {}},
        {"restore upload being staged",
         [&] { return restore_upload(user_, image_); }, 0,
         [&](pid_t) { return has_name_starting(data_, ".pending_restore.db.tmp-" + std::to_string(server_->pid())); },
         ".pending_restore.db.tmp-", data_},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Some moments last only milliseconds: when the answer came first, ask again.
        bool caught = false;
        for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
            const auto tmp_before = names_in(tmp_);
            const auto data_before = names_in(data_);
            const std::string bytes = c.request();
            PendingRequest pending(port_, bytes, c.send_part != 0 ? c.send_part : bytes.size());
            ASSERT_TRUE(pending.connected());
            const pid_t pid = server_->pid();
            ASSERT_TRUE(poll_until([&] { return c.under_way(pid) || pending.answered(); }, 120s));
            if (!c.under_way(pid)) {
                // Answered: a restore staged meanwhile is not activated at the next start.
                std::error_code ec;
                fs::remove(data_ / "pending_restore.db", ec);
                continue;
            }
            ASSERT_NO_FATAL_FAILURE(crash());
            if (c.named_prefix.empty()) {
                // An unnamed file went with the process.
                caught = true;
                EXPECT_EQ(names_in(tmp_), tmp_before);
                EXPECT_EQ(names_in(data_), data_before);
            } else {
                // The named file of the killed process is still there (else the request
                // ended before the kill: again).
                caught = has_name_starting(c.named_folder, c.named_prefix + std::to_string(pid) + "-");
            }
            std::error_code ec;
            fs::remove(data_ / "pending_restore.db", ec);
            if (!caught) {
                ASSERT_NO_FATAL_FAILURE(start());
            }
        }
        ASSERT_TRUE(caught) << "the server was never killed while it held the file";

        // Another process's files beside them, then a start on the same folders.
        const auto must_go = place_other_processes_files();
        ASSERT_NO_FATAL_FAILURE(start());
        expect_only_others_left();
        // What the last start removed: beside the database and in the temporary folder
        // before it opens the books, in the backup folder after.
        const std::string log = read_text_file(data_ / "vorandel.log");
        const auto last_start = log.rfind(" starting...");
        ASSERT_NE(last_start, std::string::npos) << log;
        std::string removed;
        const std::string heading = "Removed temporary files left by stopped processes: ";
        for (auto line = log.find(heading, last_start); line != std::string::npos; line = log.find(heading, line + 1)) {
            removed += log.substr(line, log.find('\n', line) - line) + "\n";
        }
        ASSERT_FALSE(removed.empty()) << log;
        for (const auto& path : must_go) EXPECT_NE(removed.find(path), std::string::npos) << path << "\n" << removed;
        for (const auto& path : live_) EXPECT_EQ(removed.find(path.string()), std::string::npos) << path;
        if (!c.named_prefix.empty()) {
            EXPECT_NE(removed.find(c.named_prefix), std::string::npos) << removed;
        }

        // The books are as they were.
        EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transaction_lines WHERE company_id = 'default'"), 2 * kSeeded);
        EXPECT_EQ(db_text(db_, "PRAGMA integrity_check"), "ok");
        const auto books = HttpClient("127.0.0.1", port_).get("/api/v1/companies/backup", session_headers(user_));
        EXPECT_EQ(books.status, 200);
        if (HasFailure()) return;
    }
}

}  // namespace

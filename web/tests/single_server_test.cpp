// One set of books, one server: the server executable started a second time on books a
// live server holds stops before it touches anything of them, the first serves on, and
// the books go to the next start once their server has ended (a kill, a restart). Also:
// SQLite's process-wide settings are in force whatever the start reads first.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "test_server.hpp"

using namespace vorandel::test_support;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The environment of a server on the books in `dir`, its temporary files in dir/tmp; on
// any free port unless `port` is given.
EnvOverrides server_env(const TempDir& dir, std::optional<std::uint16_t> port = std::nullopt) {
    return {{"DATABASE_URL", "sqlite:" + (dir.path() / "v.db").string()},
            {"PORT", port ? std::optional(std::to_string(*port)) : std::nullopt},
            {"VORANDEL_BIND", "127.0.0.1"},
            {"STATIC_DIR", (dir.path() / "static").string()},
            {"TMPDIR", (dir.path() / "tmp").string()},
            {"ADMIN_PASSWORD", std::nullopt},
            {"VORANDEL_SINGLE_USER", std::nullopt},
            {"VORANDEL_RESTART_OF", std::nullopt},
            {"SPDLOG_LEVEL", std::nullopt}};
}

bool serves(std::uint16_t port) { return HttpClient("127.0.0.1", port).get("/api/v1/settings/version").status == 200; }

// The id of a process that has ended.
pid_t ended_process() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Every file and folder below `root` (the log left out) with its size and modification time.
using Listing = std::map<std::string, std::tuple<bool, std::uintmax_t, std::int64_t, std::int64_t>>;
Listing listing(const fs::path& root) {
    Listing out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.path().filename() == "vorandel.log") continue;
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        out[fs::relative(entry.path(), root).string()] = {S_ISDIR(st.st_mode), static_cast<std::uintmax_t>(st.st_size),
                                                          static_cast<std::int64_t>(st.st_mtim.tv_sec),
                                                          static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
    }
    return out;
}

std::string listing_text(const Listing& l) {
    std::string out;
    for (const auto& [name, entry] : l) {
        out += name + " " + std::to_string(std::get<1>(entry)) + " " + std::to_string(std::get<2>(entry)) + "." +
               std::to_string(std::get<3>(entry)) + "\n";
    }
    return out;
}

// A two-line entry of `amount` from 4000 (debit) to 1600 (credit).
std::string booking(const std::string& amount) {
    auto line = [&](int nr, const char* account, const char* side) {
        return json{{"line_nr", nr},          {"account_id", account},         {"doc_ref", nullptr},
                    {"effective_date", "2024-04-10"}, {"description", "regel"}, {"amount", amount},
                    {"debit_credit", side},   {"relation_id", nullptr},        {"invoice_ref", nullptr}};
    };
    return json{{"company_id", "default"}, {"id", 0},          {"journal_id", "MEMO"},
                {"description", "Huur"},   {"period_number", 4}, {"fiscal_year", 2024},
                {"date", "2024-04-10"},
                {"lines", json::array({line(1, "4000", "Debit"), line(2, "1600", "Credit")})}}
        .dump();
}

// Books one entry; its number when the server acknowledged it.
std::optional<std::int64_t> book(const HttpClient& client, const TestUser& user, const std::string& amount) {
    const auto r = client.post("/api/v1/journals/book?force=true", booking(amount), session_headers(user));
    const auto body = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !body.is_object() || body.value("status", "") != "created") return std::nullopt;
    return body["id"].get<std::int64_t>();
}

void add_accounts(const fs::path& db) {
    db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '4000', 'Huur', 'ProfitLoss'), ('default', '1600', 'Crediteuren', 'Balance');"
                "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
                "('default', 'MEMO', 'Memoriaal', 'Memorial')");
}

// The debit amount of every stored booking of company "default", by number.
std::map<std::int64_t, std::string> stored_amounts(const fs::path& db) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY, 10'000);
    SQLite::Statement q(conn,
                        "SELECT t.id, l.amount FROM transactions t JOIN transaction_lines l ON l.company_id = "
                        "t.company_id AND l.transaction_id = t.id AND l.debit_credit = 'Debit' WHERE t.company_id = "
                        "'default'");
    std::map<std::int64_t, std::string> out;
    while (q.executeStep()) out[q.getColumn(0).getInt64()] = q.getColumn(1).getString();
    return out;
}

// Clients that book one entry after another until stopped, keeping what was acknowledged.
class Bookers {
public:
    Bookers(std::uint16_t port, const TestUser& user, int clients) {
        for (int c = 0; c < clients; ++c) {
            threads_.emplace_back([this, port, &user, c] {
                const HttpClient client("127.0.0.1", port);
                for (int i = 0; !stop_; ++i) {
                    const std::string amount = std::to_string(100 + c * 10'000 + i) + "." + std::to_string(10 + c);
                    const auto id = book(client, user, amount);
                    std::lock_guard lock(mutex_);
                    if (!id) {
                        ++refused_;
                        continue;
                    }
                    if (!acknowledged_.emplace(*id, amount).second) ++reused_;
                }
            });
        }
    }
    ~Bookers() { stop(); }
    Bookers(const Bookers&) = delete;
    Bookers& operator=(const Bookers&) = delete;

    void stop() {
        stop_ = true;
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
    }
    std::size_t acknowledged_count() {
        std::lock_guard lock(mutex_);
        return acknowledged_.size();
    }
    // After stop().
    [[nodiscard]] const std::map<std::int64_t, std::string>& acknowledged() const { return acknowledged_; }
    [[nodiscard]] int refused() const { return refused_; }
    [[nodiscard]] int reused() const { return reused_; }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::map<std::int64_t, std::string> acknowledged_;
    int refused_ = 0;
    int reused_ = 0;
    std::vector<std::thread> threads_;
};

// A stopped process that goes on when this ends, whatever the test met meanwhile.
class Paused {
public:
    explicit Paused(int pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~Paused() { ::kill(pid_, SIGCONT); }
    Paused(const Paused&) = delete;
    Paused& operator=(const Paused&) = delete;

private:
    int pid_;
};

// Whether /proc shows the process stopped.
bool is_stopped(int pid) {
    const std::string stat = read_text_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] == 'T';
}

}  // namespace

// A second start on the books of a live server, on another port and on the same one, ends
// at once with a message naming the books and the server that holds them, and leaves the
// books, their log, the backups, a staged restore and the temporary files as they were.
// The first serves on throughout, and every booking it acknowledged is in the books; once
// it is killed, the next start takes the books over.
TEST(SingleServer, ASecondStartOnHeldBooksChangesNothingAndTheHolderServesOn) {
    TempDir dir;
    const fs::path db = dir.path() / "v.db";
    fs::create_directories(dir.path() / "tmp");

    // The books, their user and hourly backups, made by a server that was then killed.
    std::optional<TestUser> user;
    {
        ServerProcess setup(server_env(dir), dir.path());
        ASSERT_TRUE(setup.wait_listening()) << setup.failure();
        ASSERT_TRUE(serves(setup.port()));
        user = create_user_with_session(db, "boss");
        add_accounts(db);
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'backup_enabled', "
                    "'true'), ('default', 'backup_keep_count', '3'), ('default', 'backup_interval_hours', '1')");
        setup.kill_now();
        ASSERT_EQ(setup.wait_for_exit(30s), std::optional<int>(128 + SIGKILL));
    }

    ServerProcess holder(server_env(dir), dir.path());
    ASSERT_TRUE(holder.wait_listening()) << holder.failure();
    const std::uint16_t holder_port = holder.port();
    ASSERT_TRUE(serves(holder_port));
    // Its first backup pass is done.
    ASSERT_TRUE(eventually([&] { return read_text_file(dir.path() / "vorandel.log").find("Backup created: ") !=
                                        std::string::npos; },
                           60s));
    const HttpClient client("127.0.0.1", holder_port);
    ASSERT_TRUE(book(client, *user, "1.00"));
    EXPECT_EQ(read_text_file(dir.path() / "v.db.lock"), std::to_string(holder.pid()) + "\n");

    // A restore staged for the next start, and what ended processes left.
    db_exec(db, "VACUUM INTO '" + (dir.path() / "pending_restore.db").string() + "'");
    const std::string ended = std::to_string(ended_process()) + "-12345-";
    std::ofstream(dir.path() / "tmp" / ("vorandel_preview_" + ended + "1")) << "left";
    std::ofstream(dir.path() / (".pending_restore.db.tmp-" + ended + "2")) << "left";

    const std::string held = db.string() + ": process " + std::to_string(holder.pid()) + " holds it";
    // On any free port, or on the holder's own.
    const auto expect_refused = [&](std::optional<std::uint16_t> port, const char* what) {
        SCOPED_TRACE(what);
        ServerProcess second(server_env(dir, port), dir.path());
        ASSERT_FALSE(second.wait_listening());
        EXPECT_EQ(second.wait_for_exit(0ms), std::optional<int>(101));
        EXPECT_NE(second.stderr_text().find("Database in use by another server: " + held), std::string::npos)
            << second.stderr_text();
    };

    // While the holder books for its clients.
    {
        Bookers bookers(holder_port, *user, 4);
        ASSERT_TRUE(eventually([&] { return bookers.acknowledged_count() >= 5; }, 30s));
        const Listing before = listing(dir.path() / "tmp");
        expect_refused(std::nullopt, "another port, while booking");
        expect_refused(holder_port, "the same port, while booking");
        EXPECT_EQ(listing(dir.path() / "tmp"), before);
        EXPECT_TRUE(fs::exists(dir.path() / "pending_restore.db"));
        const std::size_t during = bookers.acknowledged_count();
        ASSERT_TRUE(eventually([&] { return bookers.acknowledged_count() >= during + 5; }, 30s))
            << "the holder serves on";
        bookers.stop();
        EXPECT_EQ(bookers.refused(), 0);
        EXPECT_EQ(bookers.reused(), 0);
        const auto stored = stored_amounts(db);
        for (const auto& [id, amount] : bookers.acknowledged()) {
            ASSERT_TRUE(stored.contains(id)) << "acknowledged booking " << id << " is not in the books";
            EXPECT_EQ(stored.at(id), amount) << id;
        }
    }

    // With the holder held still, nothing in the folder of the books changes: not the
    // books, their log, the backups, the staged restore, the lock file or the temporary files.
    {
        Paused paused(holder.pid());
        ASSERT_TRUE(eventually([&] { return is_stopped(holder.pid()); }, 10s));
        const Listing before = listing(dir.path());
        ASSERT_TRUE(before.contains("v.db-wal"));
        ASSERT_TRUE(before.contains("pending_restore.db"));
        ASSERT_TRUE(std::any_of(before.begin(), before.end(),
                                [](const auto& e) { return e.first.starts_with("backups/vorandel_"); }))
            << listing_text(before);
        expect_refused(std::nullopt, "another port, holder paused");
        expect_refused(holder_port, "the same port, holder paused");
        EXPECT_EQ(listing_text(listing(dir.path())), listing_text(before));
    }

    // The holder serves on; what it acknowledged is in the books once it is gone.
    std::map<std::int64_t, std::string> acknowledged;
    for (int i = 0; i < 5; ++i) {
        const std::string amount = "7" + std::to_string(i) + ".25";
        const auto id = book(client, *user, amount);
        ASSERT_TRUE(id) << "booking " << i << " after the refused starts";
        acknowledged.emplace(*id, amount);
    }
    holder.kill_now();
    ASSERT_EQ(holder.wait_for_exit(30s), std::optional<int>(128 + SIGKILL));
    const auto stored = stored_amounts(db);
    for (const auto& [id, amount] : acknowledged) {
        ASSERT_TRUE(stored.contains(id)) << "acknowledged booking " << id << " is not in the books";
        EXPECT_EQ(stored.at(id), amount);
    }

    // The start after the kill takes the books, and with them the restore staged for it.
    ServerProcess next(server_env(dir), dir.path());
    ASSERT_TRUE(next.wait_listening()) << next.failure();
    ASSERT_TRUE(serves(next.port()));
    EXPECT_EQ(read_text_file(dir.path() / "v.db.lock"), std::to_string(next.pid()) + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / "pending_restore.db"));
    EXPECT_FALSE(fs::exists(dir.path() / "tmp" / ("vorandel_preview_" + ended + "1")));
}

// The restart route's successor serves the same books: the lock passes from the process
// that ends to the one that follows it.
TEST(SingleServer, TheRestartsSuccessorServesTheSameBooks) {
    TempDir dir;
    const fs::path db = dir.path() / "v.db";
    ServerProcess first(server_env(dir), dir.path());
    ASSERT_TRUE(first.wait_listening()) << first.failure();
    const HttpClient client = first.client();
    ASSERT_TRUE(serves(first.port()));
    const TestUser admin = create_user_with_session(db, "boss");
    add_accounts(db);
    const auto before = book(client, admin, "12.34");
    ASSERT_TRUE(before);

    const auto restarting = client.post("/api/v1/settings/restart", "{}", session_headers(admin));
    ASSERT_EQ(restarting.status, 200) << restarting.body;
    EXPECT_EQ(first.wait_for_exit(10s), std::optional<int>(0));

    // The successor names the port it took (any free one, as its predecessor was told),
    // and answers there as the process it named, with the session it finds in the books.
    const auto named = first.wait_for_successor(30s);
    ASSERT_TRUE(named) << read_text_file(first.log_file());
    const HttpClient next("127.0.0.1", named->port);
    const auto monitor = next.get("/api/v1/monitor/status", session_headers(admin));
    ASSERT_EQ(monitor.status, 200) << monitor.body;
    const int successor = json::parse(monitor.body)["process"]["pid"].get<int>();
    EXPECT_EQ(successor, named->pid);
    ASSERT_GT(successor, 1);
    EXPECT_NE(successor, first.pid());
    EXPECT_EQ(read_text_file(dir.path() / "v.db.lock"), std::to_string(successor) + "\n");
    const auto after = book(next, admin, "56.78");
    EXPECT_TRUE(after);
    const auto stored = stored_amounts(db);
    EXPECT_EQ(stored.at(*before), "12.34");
    if (after) {
        EXPECT_EQ(stored.at(*after), "56.78");
    }

    // The successor is no child of ours: it is ended by its id.
    ::kill(successor, SIGKILL);
    EXPECT_TRUE(eventually([&] { return next.get("/api/v1/settings/version").status == 0; }, 10s));
}

// A successor started while its predecessor still holds the books waits for it to end,
// then takes them over.
TEST(SingleServer, ASuccessorWaitsForItsPredecessorToLetGo) {
    TempDir dir;
    ServerProcess first(server_env(dir), dir.path());
    ASSERT_TRUE(first.wait_listening()) << first.failure();
    ASSERT_TRUE(serves(first.port()));

    const auto starts = [&] {
        const std::string log = read_text_file(dir.path() / "vorandel.log");
        int n = 0;
        for (auto at = log.find("starting..."); at != std::string::npos; at = log.find("starting...", at + 1)) ++n;
        return n;
    };
    ASSERT_EQ(starts(), 1);
    auto env = server_env(dir);
    env["VORANDEL_RESTART_OF"] = std::to_string(first.pid());
    ServerProcess successor(env, dir.path());
    ASSERT_TRUE(eventually([&] { return starts() == 2; }, 30s));
    first.terminate();
    EXPECT_EQ(first.wait_for_exit(10s), std::optional<int>(128 + SIGTERM));

    ASSERT_TRUE(successor.wait_listening()) << successor.failure();
    EXPECT_TRUE(serves(successor.port()));
    EXPECT_FALSE(successor.wait_for_exit(10ms)) << successor.stderr_text();
    EXPECT_EQ(read_text_file(dir.path() / "v.db.lock"), std::to_string(successor.pid()) + "\n");
}

// SQLite's process-wide settings take effect however the start first reads the books:
// through a log a killed server left beside them (the schema version is read through it),
// or a staged restore's check. Neither the warning nor the former debug line appears.
TEST(SqliteProcessSettings, AreMadeWhateverTheStartReadsFirst) {
    struct Case {
        const char* name;
        bool stage_restore;
    };
    for (const Case& c : {Case{"a log left beside the books", false}, Case{"a staged restore", true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path db = dir.path() / "v.db";
        {
            ServerProcess first(server_env(dir), dir.path());
            ASSERT_TRUE(first.wait_listening()) << first.failure();
            ASSERT_TRUE(serves(first.port()));
            first.kill_now();
            ASSERT_EQ(first.wait_for_exit(30s), std::optional<int>(128 + SIGKILL));
        }
        std::error_code ec;
        ASSERT_GT(fs::file_size(dir.path() / "v.db-wal", ec), 0U) << "the killed server left its log";
        if (c.stage_restore) {
            db_exec(db, "VACUUM INTO '" + (dir.path() / "pending_restore.db").string() + "'");
            fs::remove(dir.path() / "v.db-wal");
            fs::remove(dir.path() / "v.db-shm");
        }
        fs::remove(dir.path() / "vorandel.log");

        auto env = server_env(dir);
        env["SPDLOG_LEVEL"] = "debug";
        ServerProcess second(env, dir.path());
        ASSERT_TRUE(second.wait_listening()) << second.failure();
        ASSERT_TRUE(serves(second.port()));
        const std::string log = read_text_file(dir.path() / "vorandel.log");
        ASSERT_NE(log.find("Migration statement skipped (already applied)"), std::string::npos) << "at debug level";
        if (c.stage_restore) {
            EXPECT_NE(log.find("Pending restore geactiveerd"), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("SQLite memory statistics left on"), std::string::npos) << log;
        EXPECT_EQ(log.find("SQLite statement journals spill at the default size"), std::string::npos) << log;
    }
}

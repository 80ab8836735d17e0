#pragma once
// Test support: a real server started in-process on an ephemeral loopback port with a
// temporary database folder, an HTTP client to talk to it, and a runner for the
// server executable as a child process.

#include <chrono>
#include <functional>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorandel/web/startup.hpp"

namespace vorandel::test_support {

// A fresh folder below the system's temporary folder, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets or unsets environment variables and restores them when destroyed.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    void set(const std::string& name, const std::optional<std::string>& value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// The local time zone set to `zone` (its rules come from tzdata) while it lives, then as
// before. Made before any thread of the test starts, gone after they end.
class LocalZone {
public:
    explicit LocalZone(const char* zone);
    ~LocalZone();
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

    // The moment the local clock shows `hour`:`minute` on `day` (year, month, day).
    static std::chrono::system_clock::time_point at(int year, unsigned month, unsigned day, int hour, int minute);

private:
    std::optional<std::string> saved_;
};

struct HttpResult {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    [[nodiscard]] std::optional<std::string> header(const std::string& lower_name) const;
};

class HttpClient {
public:
    HttpClient(std::string host, std::uint16_t port);
    HttpResult request(const std::string& method, const std::string& path, const std::string& body = {},
                       const std::multimap<std::string, std::string>& headers = {},
                       const std::string& content_type = "application/json") const;
    HttpResult get(const std::string& path, const std::multimap<std::string, std::string>& headers = {}) const {
        return request("GET", path, {}, headers);
    }
    HttpResult post(const std::string& path, const std::string& body,
                    const std::multimap<std::string, std::string>& headers = {}) const {
        return request("POST", path, body, headers);
    }
    // How long a request waits without an answer byte before it counts as unanswered
    // (30 seconds unless set): work on a year's file takes longer under the sanitizers.
    HttpClient& answer_wait(std::chrono::seconds wait) {
        answer_wait_ = wait;
        return *this;
    }

private:
    std::string host_;
    std::uint16_t port_;
    std::chrono::seconds answer_wait_{30};
};

// Environment for a server under test: DATABASE_URL in a temporary folder, PORT=0,
// loopback bind, STATIC_DIR and DOCS_DIR in the same folder, no administrator switches.
// Extra entries override these (nullopt unsets).
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

class TestServer {
public:
    explicit TestServer(EnvOverrides env = {}, std::function<void(api::Router&)> extra_routes = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return server_->port(); }
    [[nodiscard]] HttpClient client() const { return HttpClient("127.0.0.1", port()); }
    [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }
    [[nodiscard]] std::filesystem::path db_file() const { return dir_.path() / "v.db"; }
    [[nodiscard]] std::filesystem::path static_dir() const { return dir_.path() / "static"; }
    [[nodiscard]] std::filesystem::path docs_dir() const { return dir_.path() / "docs"; }
    [[nodiscard]] std::string log_text() const;
    [[nodiscard]] const api::AppState& state() const { return server_->state(); }

private:
    TempDir dir_;
    ScopedEnv env_;
    std::unique_ptr<web::RunningServer> server_;
    std::thread serving_;
};

// The server executable of this build.
std::filesystem::path server_executable();

// A loopback port that was free a moment ago. Another process may take it before whoever
// it is meant for binds it: a server child is started with ServerProcess on PORT=0 instead.
std::uint16_t free_port();

// Runs a program as a child process (argument vector, no shell) with extra environment
// entries, capturing standard output and error into files.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const EnvOverrides& env, const std::filesystem::path& cwd);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // The exit status when the process ended within the time-out (signals give 128 + n).
    std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
    void terminate();
    // Ends the process at once with SIGKILL, as a crash would: nothing of it runs on.
    void kill_now();
    [[nodiscard]] int pid() const { return pid_; }
    [[nodiscard]] std::string stdout_text() const;
    [[nodiscard]] std::string stderr_text() const;

private:
    int pid_ = -1;
    std::optional<int> status_;
    TempDir io_;
};

// A "Listening on <address> (process <pid>)" line of a server's log: the port a server
// process holds, written once it listens, and that process.
struct ListeningLine {
    std::uint16_t port = 0;
    int pid = 0;
};
// The listening lines of the log file `log`, oldest first, from byte `from` on (from the
// start when the file is shorter: it was replaced); a line still being written is left out.
std::vector<ListeningLine> listening_lines(const std::filesystem::path& log, std::uintmax_t from = 0);

// The server executable run as a child process whose port is its own: it is started with
// PORT=0 unless `env` gives PORT a value, and counts as listening once this very child has
// logged the port it holds (in the log beside its database, or in `cwd` when DATABASE_URL
// names no file). Until then, and when the child ends or names no port, port() is 0, so a
// test never talks to a port that another process holds.
class ServerProcess : public ChildProcess {
public:
    ServerProcess(const EnvOverrides& env, const std::filesystem::path& cwd,
                  const std::filesystem::path& program = server_executable());

    // Waits until the child names the port it listens on (true), or ends or names none
    // within three minutes (false; failure() then gives the process, its exit status and
    // its standard error). Asked again, it answers at once.
    bool wait_listening();
    [[nodiscard]] const std::string& failure() const { return failure_; }
    [[nodiscard]] std::uint16_t port() const { return port_; }
    // A client of the port the child holds (over loopback, also when it listens on all addresses).
    [[nodiscard]] HttpClient client() const { return HttpClient("127.0.0.1", port_); }
    [[nodiscard]] const std::filesystem::path& log_file() const { return log_; }

    // The successor a restart of this server starts: the first other process that names
    // the port it listens on in this server's log, waited for up to `timeout`.
    std::optional<ListeningLine> wait_for_successor(std::chrono::milliseconds timeout) const;

private:
    struct LogMark {
        std::filesystem::path file;
        std::uintmax_t from = 0;  // the log's size before the child started
    };
    static LogMark mark_log(const EnvOverrides& env, const std::filesystem::path& cwd);
    ServerProcess(LogMark mark, const EnvOverrides& env, const std::filesystem::path& cwd,
                  const std::filesystem::path& program);

    std::filesystem::path log_;
    std::uintmax_t log_from_ = 0;
    std::uint16_t port_ = 0;
    std::string failure_;
};

// One-value queries and statements on a database file, with a busy time-out so they
// can run beside a live server.
std::int64_t db_scalar(const std::filesystem::path& db, const std::string& sql);
std::string db_text(const std::filesystem::path& db, const std::string& sql);
void db_exec(const std::filesystem::path& db, const std::string& sql);

// A company row with its five system groups (as company creation makes them).
void create_company(const std::filesystem::path& db, const std::string& id, const std::string& name);

// A year of books in company `default`: `count` two-line bookings (1000 debit, 8000
// credit) numbered 1..count in journal EXP of 2024, dated 2024-03-05, the debit lines
// described as `debit_description`.
void seed_two_line_bookings(const std::filesystem::path& db, int count, const std::string& debit_description);

// An active user with a live, verified session. `groups` are (company, system group
// name) memberships; `companies` the user's company rows. The password is "secret".
struct TestUser {
    std::string id;
    std::string username;
    std::string session;  // send as x-session-id
};
TestUser create_user_with_session(const std::filesystem::path& db, const std::string& username,
                                  const std::vector<std::pair<std::string, std::string>>& groups = {{"default", "Admin"}},
                                  const std::vector<std::string>& companies = {"default"});
// The header list that carries a user's session.
std::multimap<std::string, std::string> session_headers(const TestUser& user);

// Reads a whole file as text ("" when missing).
std::string read_text_file(const std::filesystem::path& file);
// Waits until `predicate` holds or the time-out passes.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout);

// Noon of a local calendar day, so the local date is that day in any time zone.
std::chrono::system_clock::time_point local_noon(int y, int m, int d);

}  // namespace vorandel::test_support

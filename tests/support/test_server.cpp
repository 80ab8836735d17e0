/*
 * Runs the server for tests in two ways, on a thread of this process or as a spawned child, and
 * prepares the database rows, sessions and moments in time that tests need. TestServer passes its
 * settings by changing this process's environment while it lives; ChildProcess hands the child a
 * merged copy and leaves the test's own environment alone. ServerProcess learns its child's port
 * from the log, reading from the size measured before the child was started. The database helpers
 * open a connection of their own on each call and keep none between calls.
 */
#include "test_server.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vorandel/api/auth/session_ids.hpp"
#include "vorandel/api/passwords.hpp"
#include "vorandel/api/permission_catalogue.hpp"
#include "vorandel/ledger/dates.hpp"

extern char** environ;

namespace vorandel::test_support {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto candidate = fs::temp_directory_path() / ("vorandel-test-" + std::to_string(rd()) + std::to_string(rd()));
        std::error_code ec;
        // Gives false without an error when the folder exists already, so a name that is taken
        // leads to a new draw instead of a shared folder.
        if (fs::create_directory(candidate, ec)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("could not create a temporary folder");
}

TempDir::~TempDir() {
    // With an error code a failed removal does not throw, which would end the program when it
    // happens in a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
    // A saved nullopt means the variable did not exist, so it is unset again rather than left
    // behind as an empty text.
    for (const auto& [name, value] : saved_) {
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change of a name saves the old value. Setting PORT to 1 and then to 2
    // therefore still restores what was there before the 1.
    if (!saved_.contains(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::optional<std::string> HttpResult::header(const std::string& lower_name) const {
    // The lookup is exact, hence the lower-case name. When a header is repeated this gives one of
    // its values; the others are reached through the multimap.
    auto it = headers.find(lower_name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

std::int64_t db_scalar(const fs::path& db, const std::string& sql) {
    // Opened read-only, so a missing file throws and is not created. A locked database is waited
    // for up to 10,000 ms. A query without a row throws, and a NULL reads as 0.
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY, 10'000);
    return conn.execAndGet(sql).getInt64();
}

std::string db_text(const fs::path& db, const std::string& sql) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY, 10'000);
    return conn.execAndGet(sql).getString();
}

void db_exec(const fs::path& db, const std::string& sql) {
    // There is no create flag here, so a wrong path throws instead of leaving a new, empty
    // database behind.
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE, 10'000);
    conn.exec(sql);
}

void create_company(const fs::path& db, const std::string& id, const std::string& name) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE, 10'000);
    // For an id that is already there the row keeps its old name, and the call still goes on to
    // seed the groups.
    SQLite::Statement q(conn, "INSERT OR IGNORE INTO companies (id, name) VALUES (?1, ?2)");
    q.bind(1, id);
    q.bind(2, name);
    q.exec();
    auto seeded = api::seed_company_system_groups(conn, id);
    if (!seeded) throw std::runtime_error("could not seed groups: " + seeded.error().to_string());
}

void seed_two_line_bookings(const fs::path& db, int count, const std::string& debit_description) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE, 10'000);
    // The recursive query numbers the bookings from 1 up to `count`. Its first row does not depend
    // on the limit, so `count` has to be at least 1: a 0 would still make one booking.
    conn.exec(
        "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '1000', 'Kas', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss');"
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
        "('default', 'EXP', 'Export', 'Memorial');"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(count) +
        ") INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
        "fiscal_year, date) SELECT 'default', i, 'EXP', 'Boeking ' || i, 3, 2024, '2024-03-05' FROM n;");
    // Adds a line to every transaction of company `default`, not just those made above, so the
    // books should hold no others beforehand. The description is bound as a parameter and may
    // contain quotes.
    SQLite::Statement debit(conn,
                            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                            "effective_date, description, amount, debit_credit) SELECT 'default', id, 1, '1000', "
                            "'2024-03-05', ?1, printf('%d.%02d', id % 500, id % 100), 'Debit' FROM transactions "
                            "WHERE company_id = 'default'");
    debit.bind(1, debit_description);
    debit.exec();
    // The amount is worked out exactly as on the debit side, which keeps each booking in balance:
    // id 1234 gives 234.34 (1234 % 500 and 1234 % 100) on both lines.
    conn.exec(
        "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
        "description, amount, debit_credit) SELECT 'default', id, 2, '8000', '2024-03-05', 'c', "
        "printf('%d.%02d', id % 500, id % 100), 'Credit' FROM transactions WHERE company_id = 'default'");
}

TestUser create_user_with_session(const fs::path& db, const std::string& username,
                                  const std::vector<std::pair<std::string, std::string>>& groups,
                                  const std::vector<std::string>& companies) {
    // Hashed at the first call only; later users reuse the same text, so a test that makes many
    // users pays for one hashing.
    static const std::string hash = api::hash_password("secret").value();
    SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE, 10'000);
    // The user's id follows from the name (anna gets u-anna), while the session id ends in a
    // random number.
    TestUser user{"u-" + username, username, "s-" + username + "-" + std::to_string(std::random_device{}())};
    {
        SQLite::Statement q(conn, "INSERT INTO users (id, username, password_hash, display_name, role) "
                                  "VALUES (?1, ?2, ?3, ?4, 'Boekhouder')");
        q.bind(1, user.id);
        q.bind(2, username);
        q.bind(3, hash);
        q.bind(4, username);
        q.exec();
    }
    for (const auto& [company, group] : groups) {
        SQLite::Statement q(conn, "INSERT INTO user_groups (company_id, user_id, group_id) "
                                  "SELECT ?1, ?2, id FROM groups WHERE company_id = ?1 AND name = ?3");
        q.bind(1, company);
        q.bind(2, user.id);
        q.bind(3, group);
        // Selecting a group that does not exist inserts no row and raises no SQL error, so the row
        // count is what reveals a misspelt group or company.
        if (q.exec() != 1) throw std::runtime_error("no group " + group + " in company " + company);
    }
    for (const auto& company : companies) {
        SQLite::Statement q(conn, "INSERT INTO user_companies (user_id, company_id) VALUES (?1, ?2)");
        q.bind(1, user.id);
        q.bind(2, company);
        q.exec();
    }
    // Stored as the server stores sessions: under the digest; the client keeps the id.
    SQLite::Statement q(conn, "INSERT INTO sessions (id, user_id, expires_at, verified) VALUES (?1, ?2, ?3, 1)");
    q.bind(1, api::session_digest(user.session));
    q.bind(2, user.id);
    q.bind(3, format_rfc3339(std::chrono::system_clock::now() + std::chrono::hours(24)));
    q.exec();
    return user;
}

std::multimap<std::string, std::string> session_headers(const TestUser& user) {
    return {{"x-session-id", user.session}};
}

std::string read_text_file(const fs::path& file) {
    // Binary mode keeps line endings as they are in the file. If the file cannot be opened nothing
    // reaches the buffer, which gives the empty text.
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    return buf.str();
}

bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look after the deadline: a condition that came true during the final sleep still
    // counts, and a time-out of zero still checks once.
    return predicate();
}

TestServer::TestServer(EnvOverrides env, std::function<void(api::Router&)> extra_routes) {
    std::error_code ec;
    fs::create_directories(static_dir(), ec);
    fs::create_directories(docs_dir(), ec);
    EnvOverrides base = {
        {"DATABASE_URL", "sqlite:" + db_file().string()},
        {"PORT", "0"},
        {"VORANDEL_BIND", "127.0.0.1"},
        {"STATIC_DIR", static_dir().string()},
        {"DOCS_DIR", docs_dir().string()},
        {"ADMIN_PASSWORD", std::nullopt},
        {"VORANDEL_SINGLE_USER", std::nullopt},
        {"VORANDEL_CORS_ORIGINS", std::nullopt},
        {"SPDLOG_LEVEL", std::nullopt},
    };
    // The caller's entries replace the defaults name by name; a nullopt among them ends up
    // unsetting the variable.
    for (auto& [k, v] : env) base[k] = v;
    // Only the extra routes are handed to the server directly. The settings travel through the
    // environment of this process, so they must all be in place before start_server.
    for (const auto& [k, v] : base) env_.set(k, v);

    auto started = web::start_server(web::StartOptions{std::move(extra_routes)});
    if (!started) throw std::runtime_error("server did not start: " + started.error().text());
    server_ = std::move(*started);
    // The thread borrows a plain pointer while server_ keeps ownership, so the server may not be
    // destroyed before this thread is joined.
    serving_ = std::thread([s = server_.get()] { s->serve(); });
    const auto client = this->client();
    // Any status counts, a 404 too, since the request only has to show that something answers.
    // After ten seconds the constructor returns in either case.
    eventually([&] { return client.get("/__ready__").status != 0; }, std::chrono::seconds(10));
}

TestServer::~TestServer() {
    // The order matters: stop comes first because join waits for serve to return, and the server
    // is released once no thread uses it. After that the members go in reverse order, restoring
    // the environment before the folder is removed.
    server_->stop();
    if (serving_.joinable()) serving_.join();
    server_.reset();
}

std::string TestServer::log_text() const { return read_text_file(dir() / "vorandel.log"); }

fs::path server_executable() { return fs::path(VORANDEL_BINARY_DIR) / "bin" / "vorandel"; }

ChildProcess::ChildProcess(const fs::path& program, const EnvOverrides& env, const fs::path& cwd) {
    // Keyed by name, so an override replaces the inherited entry instead of standing beside it as
    // a second one.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // Split at the first equals sign, because a value may contain more of them: A=b=c is the
        // name A with the value b=c.
        const auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v) {
            merged[k] = *v;
        } else {
            merged.erase(k);
        }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    // Pointers are taken only now that env_strings is complete; adding to it later could move the
    // texts and leave these pointers dangling. The null at the end marks the end of the list for
    // posix_spawn.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::string program_text = program.string();
    std::vector<char*> argv = {program_text.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = (io_.path() / "stdout").string();
    const std::string err = (io_.path() / "stderr").string();
    // Standard input is empty, so the child cannot wait for a terminal. Its output goes to files,
    // not pipes, so it never blocks on a full pipe that the test is not reading.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in order, so the paths above are opened before the folder changes. The
    // program starts after all of them, so a relative program path is looked up from `cwd`.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = posix_spawn(&pid_, program_text.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("could not start " + program_text);
}

ChildProcess::~ChildProcess() {
    // Waiting also collects the exit status, so the ended child does not remain as a zombie. The
    // output folder is a member and is removed after this.
    if (!status_) {
        terminate();
        wait_for_exit(std::chrono::seconds(10));
    }
}

LocalZone::LocalZone(const char* zone) {
    // The text is copied before setenv replaces it. The tzset call is needed because functions
    // such as localtime_r need not look at TZ themselves.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
}

LocalZone::~LocalZone() {
    if (saved_) {
        ::setenv("TZ", saved_->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

std::chrono::system_clock::time_point LocalZone::at(int year, unsigned month, unsigned day, int hour, int minute) {
    std::tm tm{};
    // The C structure counts years from 1900 and months from 0, so March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = static_cast<int>(month) - 1;
    tm.tm_mday = static_cast<int>(day);
    tm.tm_hour = hour;
    tm.tm_min = minute;
    // With -1 mktime decides from the zone's rules whether summer time applies; a fixed 0 would
    // put summer moments an hour off.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose. getsockname reads the choice back, in network byte order,
    // before the socket is closed.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
    // waitpid reports an ended child only once, so the status is kept. It also stops terminate and
    // kill_now from signalling a process number that may by then belong to another process.
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // A normal exit keeps its own code; an end by SIGKILL, signal 9, gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Tested after waitpid, so a time-out of zero still looks once, which wait_listening
        // relies on.
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void ChildProcess::terminate() {
    if (!status_ && pid_ > 0) ::kill(pid_, SIGTERM);
}

void ChildProcess::kill_now() {
    if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

std::vector<ListeningLine> listening_lines(const fs::path& log, std::uintmax_t from) {
    std::ifstream in(log, std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    const auto size = static_cast<std::uintmax_t>(in.tellg());
    in.seekg(static_cast<std::streamoff>(from <= size ? from : 0));
    static constexpr std::string_view kHead = "vorandel: Listening on ";
    static constexpr std::string_view kProcess = " (process ";
    std::vector<ListeningLine> out;
    std::string line;
    while (std::getline(in, line)) {
        if (in.eof()) break;  // no line break yet: the line is still being written
        const auto head = line.find(kHead);
        const auto process = line.rfind(kProcess);
        if (head == std::string::npos || process == std::string::npos || !line.ends_with(")")) continue;
        const auto colon = line.rfind(':', process);
        // A colon this early belongs to the fixed text or to what precedes it, so the address
        // names no port.
        if (colon == std::string::npos || colon < head + kHead.size()) continue;
        ListeningLine found;
        const char* port_end = line.data() + process;
        const char* pid_end = line.data() + line.size() - 1;
        const auto port = std::from_chars(line.data() + colon + 1, port_end, found.port);
        const auto pid = std::from_chars(line.data() + process + kProcess.size(), pid_end, found.pid);
        // Both numbers must fill their field and fit their type: 80x0 stops at the x and 70000
        // exceeds 16 bits, so such lines are passed over.
        if (port.ec == std::errc{} && port.ptr == port_end && pid.ec == std::errc{} && pid.ptr == pid_end) {
            out.push_back(found);
        }
    }
    return out;
}

ServerProcess::LogMark ServerProcess::mark_log(const EnvOverrides& env, const fs::path& cwd) {
    // The server logs beside the file its DATABASE_URL names, else in its working folder.
    std::optional<std::string> url;
    // Follows the way ChildProcess merges the environment: an entry in `env` wins even when it is
    // nullopt, and then the inherited value is not used.
    if (const auto given = env.find("DATABASE_URL"); given != env.end()) {
        url = given->second;
    } else if (const char* inherited = std::getenv("DATABASE_URL")) {
        url = inherited;
    }
    fs::path folder = cwd;
    if (url && url->starts_with("sqlite:")) {
        // With sqlite:data/v.db and the working folder /tmp/x the log is expected in /tmp/x/data.
        const fs::path file = cwd / url->substr(7);  // an absolute path replaces cwd
        if (file.has_parent_path()) folder = file.parent_path();
    }
    LogMark mark{folder / "vorandel.log", 0};
    std::error_code ec;
    // Without a log file the size call fails and `from` stays 0, so a log created later is read
    // from its beginning.
    if (const auto size = fs::file_size(mark.file, ec); !ec) mark.from = size;
    return mark;
}

namespace {

EnvOverrides with_port(EnvOverrides env) {
    // Looking up PORT adds it as nullopt when absent, so a missing and an unset port both become 0
    // and an inherited PORT does not reach the child.
    if (auto& port = env["PORT"]; !port) port = "0";
    return env;
}

}  // namespace

// The base class starts the child before any member here is initialised. Delegating with the mark
// as an argument gets the log measured before that, so lines of earlier servers are left out.
ServerProcess::ServerProcess(const EnvOverrides& env, const fs::path& cwd, const fs::path& program)
    : ServerProcess(mark_log(env, cwd), env, cwd, program) {}

ServerProcess::ServerProcess(LogMark mark, const EnvOverrides& env, const fs::path& cwd, const fs::path& program)
    : ChildProcess(program, with_port(env), cwd), log_(std::move(mark.file)), log_from_(mark.from) {}

bool ServerProcess::wait_listening() {
    using namespace std::chrono_literals;
    if (port_ != 0) return true;
    if (!failure_.empty()) return false;
    // A start brings the books up to date first: long for large books under the sanitizers.
    constexpr auto kWait = 180s;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    const std::string who = "the server child (process " + std::to_string(pid()) + ")";
    for (;;) {
        // The exit is looked at before the log: a child that ended without a line named none.
        const auto ended = wait_for_exit(0ms);
        for (const auto& line : listening_lines(log_, log_from_)) {
            // The process number is compared because a successor may write to the same log.
            if (line.pid == pid()) {
                port_ = line.port;
                return true;
            }
        }
        // Comes after the log search, so a child that named its port and then ended still counts
        // as having listened.
        if (ended) {
            failure_ = who + " ended with status " + std::to_string(*ended) +
                       " before it listened; its standard error: " + stderr_text();
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            failure_ = who + " named no port it listens on in " + log_.string() + " within " +
                       std::to_string(kWait.count()) + " s; its standard error: " + stderr_text();
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

std::optional<ListeningLine> ServerProcess::wait_for_successor(std::chrono::milliseconds timeout) const {
    std::optional<ListeningLine> successor;
    // The result is not needed: `successor` is filled through the reference, and stays empty when
    // the time-out passes.
    eventually(
        [&] {
            for (const auto& line : listening_lines(log_, log_from_)) {
                if (line.pid != pid()) {
                    successor = line;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return successor;
}

std::string ChildProcess::stdout_text() const { return read_text_file(io_.path() / "stdout"); }
std::string ChildProcess::stderr_text() const { return read_text_file(io_.path() / "stderr"); }

std::chrono::system_clock::time_point local_noon(int y, int m, int d) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    // Summer time is left to mktime: in Europe/Amsterdam noon on 1 July 2024 is 10:00 UTC and on 1
    // January 11:00 UTC.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

}  // namespace vorandel::test_support

#pragma once
// Small tools of the ledger benchmark: a keep-alive HTTP/1.1 client on plain sockets,
// the server as a child process, readings from /proc, and latency statistics.

#include <sched.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorandel::bench {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;

double ms_since(Clock::time_point start);

// A date as the books store it, "YYYY-MM-DD".
std::string date_text(const std::chrono::year_month_day& d);

// A small deterministic generator, so every run writes the same books.
struct Lcg {
    std::uint64_t state;
    std::uint64_t next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    }
};

struct HttpReply {
    int status = 0;
    std::string body;             // empty when the body went to a sink
    std::uint64_t body_bytes = 0;  // the body's length, kept or not
};

// Where a reply's body goes, piece by piece as it arrives, when it is not kept whole: a
// download of a gigabyte is looked at in passing and never held by the client.
using BodySink = std::function<void(std::string_view)>;

// One piece of a request body sent in parts: the text, or (when `file` is set) the file's
// content, read as it is sent.
struct BodyPiece {
    std::string text;
    std::filesystem::path file;
};

// One keep-alive connection to 127.0.0.1:port. A request on a connection the server has
// closed meanwhile is sent again once on a fresh connection; every wait is bounded by
// the time-out.
class HttpClient {
public:
    explicit HttpClient(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    std::optional<HttpReply> request(std::string_view method, std::string_view target, std::string_view body = {},
                                     const Headers& headers = {});
    std::optional<HttpReply> get(std::string_view target, const Headers& headers = {}) {
        return request("GET", target, {}, headers);
    }
    // The same with a body sent in pieces (files streamed from disk) and a reply body given
    // to `sink` when one is set. A server that refuses the body before it has all of it and
    // closes the connection still has its answer read.
    std::optional<HttpReply> request_streamed(std::string_view method, std::string_view target,
                                              const std::vector<BodyPiece>& body, const Headers& headers,
                                              const BodySink& sink);
    void close();
    // The last failure in words (connect, send, read, time-out).
    [[nodiscard]] const std::string& last_error() const { return error_; }

private:
    enum class Outcome { Ok, RetryOnFreshConnection, Failed };
    Outcome attempt(const std::string& head, const std::vector<BodyPiece>& pieces, HttpReply& out, bool reused);
    bool send_all(std::string_view data);
    bool send_file(const std::filesystem::path& file);
    bool fill();
    // Hands the next `n` bytes of the stream to the reply (its body, or the sink).
    bool take(std::size_t n, HttpReply& out);
    bool read_reply(HttpReply& out, bool& close_after);

    std::uint16_t port_;
    std::chrono::milliseconds timeout_;
    int fd_ = -1;
    std::string buf_;
    std::string error_;
    const BodySink* sink_ = nullptr;  // set for the length of one streamed request
};

// One request on a connection of its own, timed from its sending to the end of its answer:
// the status (0 when it failed), the time and the body (the client's error when it failed).
struct TimedReply {
    int status = 0;
    double ms = 0;
    std::string body;
};
TimedReply timed_request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers, std::chrono::milliseconds timeout);

// A benchmark's command line, read one option at a time; a wrong one ends the program
// with status 2, the problem and the usage text.
class CommandLine {
public:
    CommandLine(int argc, char** argv, std::string usage) : argc_(argc), argv_(argv), usage_(std::move(usage)) {}
    // The next option's name, or none at the end.
    std::optional<std::string> next();
    // The value that follows the option just read.
    std::string value();
    [[noreturn]] void refuse(const std::string& problem) const;

private:
    int argc_;
    char** argv_;
    std::string usage_;
    int at_ = 0;
};

// Whole numbers separated by commas, each at least `least`, as the value of an option (a
// benchmark's sizes); a wrong one ends the program as CommandLine::refuse does.
std::vector<std::int64_t> whole_numbers(CommandLine& line, const std::string& list, std::int64_t least);

// The server executable beside the running benchmark.
std::filesystem::path server_beside_this_program();

// A TCP connection to 127.0.0.1:port within the time-out; -1 on failure.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

// Up to `count` TCP connections to 127.0.0.1:port, all begun at once (non-blocking) and
// waited for until the deadline; the ones established, in blocking mode.
std::vector<int> connect_many(std::uint16_t port, int count, Clock::time_point deadline);

// A port on the loopback address that nobody listens on right now.
std::uint16_t free_loopback_port();

// Raises the open-file limit to its hard maximum (the child inherits it).
void raise_file_limit();

// The server executable as a child process: argument vector, no shell; its output goes to
// files in the working folder.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::filesystem::path& cwd,
                 const std::vector<std::pair<std::string, std::string>>& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    [[nodiscard]] pid_t pid() const { return pid_; }
    [[nodiscard]] bool running();
    // SIGTERM, then SIGKILL when it has not ended within the grace time.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The server under measure, started on <workdir>/ledger.db with a free loopback port.
struct BenchServer {
    std::unique_ptr<ChildProcess> process;
    std::uint16_t port = 0;
    double startup_ms = 0;  // from spawning to its first answer
};

// Starts the server and waits, 180 s at most, for its first answer on a public route; none
// when it ends or stays silent. With `admin_password` the start creates the first
// administrator (only a database without users has one made). `extra_env` adds to or
// replaces the server's environment (for instance TMPDIR).
std::optional<BenchServer> start_bench_server(const std::filesystem::path& program,
                                              const std::filesystem::path& workdir,
                                              const std::string& admin_password = {},
                                              const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// Starts the server on <workdir>/ledger.db, waits for its first answer and stops it: the
// time to that answer and the server's peak resident memory (KiB). None when it did not
// answer.
struct StartFigures {
    double ms = 0;
    long peak_kib = 0;
};
std::optional<StartFigures> start_measured(const std::filesystem::path& program, const std::filesystem::path& workdir);

// The first column of the first row of a query on a database file, opened read-only.
std::int64_t file_scalar(const std::filesystem::path& db, const std::string& sql);

// Copies a database whose server has stopped: its write-ahead log is first folded into the
// file, then the file is copied over `to` (whose own log and shared-memory files go).
// False, after saying why on stderr, when either step fails.
bool copy_database(const std::filesystem::path& from, const std::filesystem::path& to);

// Logs in as the administrator made by start_bench_server and answers the headers that
// carry the session; none (after saying why on stderr) when the login fails.
std::optional<Headers> bench_login(HttpClient& client, const std::string& admin_password);

// A "VmRSS:"-style field of /proc/<pid>/status in KiB (0 when unreadable).
long proc_status_kib(pid_t pid, std::string_view field);
// User plus system CPU seconds of a process (/proc/<pid>/stat).
double proc_cpu_seconds(pid_t pid);
// User plus system CPU seconds of this process, all threads.
double self_cpu_seconds();

// How long the same fixed loop takes on each core this process may run on, one core at a
// time (ms; the cpu number and its time). A virtual machine's cores may run at different
// speeds, and which ones are slow can change from minute to minute.
std::vector<std::pair<int, double>> core_loop_ms();

// While it lives, this thread and every thread of process `pid` run on one core (the
// fastest of the moment), so that work done by the one and by the other, one after the
// other, meets the same core. Both get their former cores back at the end. Without a
// core to pin to (or the right to), it changes nothing.
class SameCore {
public:
    explicit SameCore(pid_t pid);
    ~SameCore();
    SameCore(const SameCore&) = delete;
    SameCore& operator=(const SameCore&) = delete;
    // The core, or -1 when nothing was pinned.
    [[nodiscard]] int core() const { return core_; }

private:
    pid_t pid_;
    int core_ = -1;
    cpu_set_t before_{};  // this thread's cores before
};

// Percentile (0..100) of a sample by the nearest-rank method; 0 for an empty sample.
double percentile(std::vector<double> sample, double p);
double median(const std::vector<double>& sample);

// Reads a JSON string value "key":"..." from a flat reply (enough for ids and tokens).
std::optional<std::string> json_string_field(std::string_view body, std::string_view key);
// Reads a JSON whole-number value "key":123 (the first of that key) from a reply.
std::optional<std::int64_t> json_integer_field(std::string_view body, std::string_view key);

// An amount of cents as the files write it: "-12.05".
std::string cents_text(std::int64_t cents);

// A form upload of one file in the field "file", as the import routes take it.
std::string multipart(const std::string& content, const std::string& file_name);
// That upload posted to `target` with the session headers `auth`, timed as timed_request
// times it (an hour at most).
TimedReply post_upload(std::uint16_t port, const Headers& auth, const std::string& target, const std::string& content,
                       const std::string& file_name);
// The same upload with the file's content streamed from disk: the text before it, the file,
// the text after it. The type header is "multipart/form-data; boundary=BenchBoundary".
std::vector<BodyPiece> multipart_file(const std::filesystem::path& file, const std::string& file_name);

}  // namespace vorandel::bench

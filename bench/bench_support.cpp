/*
 * Lets a benchmark start a server process, talk to it over loopback TCP and measure what it costs.
 * start_bench_server picks a port, spawns the program through ChildProcess and probes it with
 * short-lived HttpClient objects until one gets an answer. An HttpClient request builds the head,
 * hands it to attempt, and read_reply then parses the answer out of buf_, which fill extends from
 * the socket. CPU, memory and core readings come from /proc and system calls, while the SQLite
 * helpers open the database file directly. Most failures come back as an empty or false result,
 * with the reason in last_error or on stderr.
 */
#include "bench_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; ChildProcess reads it to build the child's
// environment.
extern char** environ;

namespace vorandel::bench {

std::string date_text(const std::chrono::year_month_day& d) {
    // Ten characters and the terminator need 11 bytes; snprintf would cut a longer text instead of
    // overrunning the array.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                  static_cast<unsigned>(d.day()));
    return text;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
    // above 127 have where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Returns a view into the caller's characters, valid as long as they live. '\r' is cut at the
// back, where a line ending may have left one.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Bounds each single recv and send, not a whole request: a reply that keeps trickling in can take
// longer than the time-out. A value of 0 means no limit to the kernel.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The remainder goes into microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Turns off Nagle's algorithm, which could hold back a small write until earlier data is
    // acknowledged and so add to the measured latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

// Connects in non-blocking mode so that poll can bound the wait, then puts the socket back into
// blocking mode. The caller owns the descriptor it gets.
int connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (rc != 0 && errno == EINPROGRESS) {
        // poll answers 1 when the attempt has ended, 0 when the time is up and -1 on an error; the
        // last two both count as failure.
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (rc == 1) {
            // Becoming writable tells that the attempt is over, not that it succeeded; SO_ERROR
            // holds its real result.
            int err = 0;
            socklen_t len = sizeof(err);
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
            rc = err == 0 ? 0 : -1;
        } else {
            rc = -1;
        }
    }
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, flags);
    // In blocking mode a silent peer would hold recv forever, so the socket time-outs take over
    // from poll here.
    set_timeouts(fd, timeout);
    return fd;
}

// Starts the connects first and then polls those still in progress, so the result is in order of
// completion and may hold fewer than `count`. The caller has to close the returned descriptors; no
// send or receive time-outs are set on them.
std::vector<int> connect_many(std::uint16_t port, int count, Clock::time_point deadline) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> done;
    std::vector<pollfd> pending;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Usually the open-file limit is reached here; the connections already begun are still
        // waited for.
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
            done.push_back(fd);
        } else if (errno == EINPROGRESS) {
            pending.push_back(pollfd{fd, POLLOUT, 0});
        } else {
            ::close(fd);
        }
    }
    while (!pending.empty() && Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The clamp keeps the wait between 1 and 100 ms: 30000 left gives 100, and 0 left gives 1.
        // Without the lower bound, a deadline that passes just after the loop test could give a
        // negative number, which poll takes as wait without end.
        if (::poll(pending.data(), pending.size(), static_cast<int>(std::clamp<long long>(left, 1, 100))) < 0 &&
            errno != EINTR) {
            break;
        }
        std::vector<pollfd> still;
        for (auto& p : pending) {
            // Nothing has happened on this socket yet, so it goes into the next round. Any event,
            // an error included, falls through to the SO_ERROR check.
            if (p.revents == 0) {
                still.push_back(p);
                continue;
            }
            int err = 0;
            socklen_t len = sizeof(err);
            ::getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0) {
                done.push_back(p.fd);
            } else {
                ::close(p.fd);
            }
        }
        pending = std::move(still);
    }
    // Attempts still open at the deadline are given up, so no descriptor outlives the call unless
    // it is returned.
    for (auto& p : pending) ::close(p.fd);
    for (int fd : done) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL, 0) & ~O_NONBLOCK);
    return done;
}

// Binding to port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed before the return, so the number is not reserved and should be used soon.
// Answers 0 when a step fails.
std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint16_t port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        socklen_t len = sizeof(addr);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    if (fd >= 0) ::close(fd);
    return port;
}

void raise_file_limit() {
    rlimit limit{};
    // Raising the soft limit up to the hard one needs no privilege. A failure is ignored and
    // leaves the limit as it was.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---------------------------------------------------------------- HTTP client

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

HttpClient::~HttpClient() { close(); }

// May be called repeatedly. The buffer has to go with the socket: bytes left from the old
// connection would otherwise be read as the start of the next reply.
void HttpClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
}

// Appends what one successful recv delivers to buf_, so true means at least one more byte is
// there. Callers loop on it until the buffer holds what they look for.
bool HttpClient::fill() {
    constexpr std::size_t kChunk = 256 * 1024;
    for (;;) {
        const std::size_t had = buf_.size();
        buf_.resize(had + kChunk);
        const ssize_t n = ::recv(fd_, buf_.data() + had, kChunk, 0);
        // Cuts the buffer back to the bytes really received: with 100 held and 500 read it ends at
        // 600, and after an error (-1) at 100 again.
        buf_.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (n > 0) return true;
        if (n == 0) {
            error_ = "connection closed by the server";
            return false;
        }
        if (errno == EINTR) continue;
        // EAGAIN on this blocking socket means that SO_RCVTIMEO ran out. attempt compares error_
        // with the text "read timed out", so both places have to change together.
        error_ = errno == EAGAIN || errno == EWOULDBLOCK ? "read timed out" : std::string("read: ") + std::strerror(errno);
        return false;
    }
}

// Moves the bytes in pieces of whatever the buffer holds, so a large body is not gathered in buf_
// first. With n = 300000 and 200000 buffered, it passes on 200000, calls fill and goes on with the
// remaining 100000. Bytes past n stay in buf_ for the next parsing step.
bool HttpClient::take(std::size_t n, HttpReply& out) {
    while (n > 0) {
        if (buf_.empty() && !fill()) return false;
        const std::size_t piece = std::min(n, buf_.size());
        if (sink_ != nullptr) {
            (*sink_)(std::string_view(buf_.data(), piece));
        } else {
            out.body.append(buf_, 0, piece);
        }
        out.body_bytes += piece;
        buf_.erase(0, piece);
        n -= piece;
    }
    return true;
}

// Reads up to the blank line, takes status and framing from the head, then reads the body as
// chunked, of known length, or up to the end of the connection, in that order of preference. On
// success close_after tells attempt whether the connection can serve another request.
bool HttpClient::read_reply(HttpReply& out, bool& close_after) {
    std::size_t head_end;
    while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return false;
    }
    // A view into buf_: nothing may fill or erase the buffer until the header loop is done with
    // it.
    const std::string_view head(buf_.data(), head_end);
    const std::size_t first_eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, first_eol);
    const std::size_t sp = status_line.find(' ');
    if (sp == std::string_view::npos) {
        error_ = "malformed status line";
        return false;
    }
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. The status
    // stays 0 until this point, which is how attempt recognises that no answer was read.
    out.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
    std::optional<std::size_t> content_length;
    bool chunked = false;
    // HTTP/1.0 closes after a reply unless told otherwise, HTTP/1.1 keeps the connection; a
    // Connection header below overrides either default.
    close_after = status_line.starts_with("HTTP/1.0");
    std::size_t pos = first_eol == std::string_view::npos ? head.size() : first_eol + 2;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = head.size();
        const std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 2;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Name and value are both lowered, so the comparisons below hold for any spelling a server
        // uses.
        const std::string name = lower(trim(line.substr(0, colon)));
        const std::string value = lower(trim(line.substr(colon + 1)));
        if (name == "content-length") content_length = std::strtoull(value.c_str(), nullptr, 10);
        if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
        if (name == "connection" && value.find("close") != std::string::npos) close_after = true;
        if (name == "connection" && value.find("keep-alive") != std::string::npos) close_after = false;
    }
    // Drops the head and its four-byte blank-line mark, so buf_ now starts with the first byte of
    // the body.
    buf_.erase(0, head_end + 4);
    out.body.clear();
    out.body_bytes = 0;
    if (chunked) {
        for (;;) {
            std::size_t eol;
            while ((eol = buf_.find("\r\n")) == std::string::npos) {
                if (!fill()) return false;
            }
            // The chunk size is hexadecimal, and strtoull stops at the first other character:
            // "1a;x=1" gives 26, leaving out the extension.
            const std::size_t size = std::strtoull(buf_.substr(0, eol).c_str(), nullptr, 16);
            buf_.erase(0, eol + 2);
            if (!take(size, out)) return false;
            // Each chunk's data is followed by a line end that its size does not count. After the
            // chunk of size 0, these two bytes are the blank line that closes the body.
            while (buf_.size() < 2) {
                if (!fill()) return false;
            }
            buf_.erase(0, 2);
            if (size == 0) break;
        }
    } else if (content_length) {
        if (!take(*content_length, out)) return false;
    } else {
        // The body runs to the end of the connection.
        while (!buf_.empty() || fill()) {
            if (!take(buf_.size(), out)) return false;
        }
        close_after = true;
    }
    return true;
}

// send may accept just part of the data, so the view shrinks by what was taken until it is empty.
// MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it SIGPIPE would
// by default end the benchmark.
bool HttpClient::send_all(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = std::string("send: ") + std::strerror(errno);
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Streams the file through a 1 MiB buffer, so its size does not show in the client's memory. The
// length was announced earlier by request_streamed, so the file must not change size in between.
bool HttpClient::send_file(const std::filesystem::path& file) {
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        error_ = "open " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    std::string chunk(1 << 20, '\0');
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error_ = "read " + file.string() + ": " + std::strerror(errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!send_all(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) {
            ok = false;
            break;
        }
    }
    ::close(in);
    return ok;
}

// Sends one request and reads its reply, then sorts a failure into final or worth a second try. A
// second try is proposed just for a reused connection on which no status was read, because a fresh
// one cannot have gone stale while idle.
HttpClient::Outcome HttpClient::attempt(const std::string& head, const std::vector<BodyPiece>& pieces, HttpReply& out,
                                        bool reused) {
    bool sent = send_all(head);
    for (const auto& piece : pieces) {
        if (!sent) break;
        sent = piece.file.empty() ? send_all(piece.text) : send_file(piece.file);
    }
    bool close_after = false;
    const std::size_t before = buf_.size();
    if (!sent) {
        // A server may refuse a body before it has all of it (a length limit) and close the
        // connection: its answer, when it sent one, is the outcome.
        const std::string send_error = error_;
        // Closes even when the reply would allow keep-alive: the server got a part of the body, so
        // the next request on this connection would be taken as the rest of it.
        if (read_reply(out, close_after)) {
            close();
            return Outcome::Ok;
        }
        // The failed read has overwritten error_; the send error is the earlier cause and is put
        // back.
        error_ = send_error;
        return reused && out.status == 0 ? Outcome::RetryOnFreshConnection : Outcome::Failed;
    }
    if (!read_reply(out, close_after)) {
        // Nothing at all came back on a connection the server may have dropped while idle.
        const bool nothing = before == 0 && buf_.empty() && out.status == 0;
        // After a time-out the request may well have arrived, so it is not sent a second time.
        return reused && nothing && error_ != "read timed out" ? Outcome::RetryOnFreshConnection : Outcome::Failed;
    }
    if (close_after) close();
    return Outcome::Ok;
}

std::optional<HttpReply> HttpClient::request(std::string_view method, std::string_view target, std::string_view body,
                                             const Headers& headers) {
    std::vector<BodyPiece> pieces;
    // An empty body adds no piece, so a plain GET ends up with neither a Content-Type nor a
    // Content-Length header.
    if (!body.empty()) pieces.push_back(BodyPiece{std::string(body), {}});
    return request_streamed(method, target, pieces, headers, nullptr);
}

// Adds up the body's length, builds the head, and tries the request at most twice. The connection
// stays open afterwards if the reply allows it, so the next call can reuse it.
std::optional<HttpReply> HttpClient::request_streamed(std::string_view method, std::string_view target,
                                                      const std::vector<BodyPiece>& body, const Headers& headers,
                                                      const BodySink& sink) {
    // Content-Length goes out before the body, so every file is measured here first; a file that
    // cannot be measured ends the call before anything is sent.
    std::uint64_t length = 0;
    for (const auto& piece : body) {
        if (piece.file.empty()) {
            length += piece.text.size();
            continue;
        }
        std::error_code ec;
        const auto size = std::filesystem::file_size(piece.file, ec);
        if (ec) {
            error_ = "size of " + piece.file.string() + ": " + ec.message();
            return std::nullopt;
        }
        length += size;
    }
    std::string head;
    head.reserve(512);
    head.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    head.append("Connection: keep-alive\r\n");
    bool typed = false;
    for (const auto& [name, value] : headers) {
        head.append(name).append(": ").append(value).append("\r\n");
        // The comparison is exact, so a caller who sets the type has to spell the name this way to
        // replace the JSON default.
        typed = typed || name == "Content-Type";
    }
    // A POST or PUT without a body still states a length of 0, so the server need not guess
    // whether one follows.
    if (length > 0 || method == "POST" || method == "PUT") {
        // JSON unless the caller names the type.
        if (!typed) head.append("Content-Type: application/json\r\n");
        head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
    }
    head.append("\r\n");
    // A small body goes out with the head, in one write.
    std::vector<BodyPiece> rest;
    for (const auto& piece : body) {
        // Testing rest.empty() keeps the pieces in order: once one is put off, all later ones
        // follow it. For text, file, text, the first text joins the head, and the file and the
        // last text are sent separately. The 64 KiB limit applies to each piece.
        if (rest.empty() && piece.file.empty() && piece.text.size() <= 64 * 1024) {
            head += piece.text;
        } else {
            rest.push_back(piece);
        }
    }

    // sink_ points at the caller's function object, which may be gone after this call; Reset
    // clears the pointer on every way out, exceptions included.
    sink_ = sink ? &sink : nullptr;
    struct Reset {
        const BodySink*& sink;
        ~Reset() { sink = nullptr; }
    } reset{sink_};
    // The second round is reached just when a reused connection turned out to be dead. close() has
    // then set fd_ to -1, so that round connects anew, and attempt cannot ask for another.
    for (int round = 0; round < 2; ++round) {
        const bool reused = fd_ >= 0;
        if (!reused) {
            fd_ = connect_loopback(port_, timeout_);
            if (fd_ < 0) {
                error_ = "connect failed";
                return std::nullopt;
            }
        }
        // A new reply for each round, since attempt relies on the status starting at 0.
        HttpReply reply;
        const Outcome outcome = attempt(head, rest, reply, reused);
        if (outcome == Outcome::Ok) return reply;
        close();
        if (outcome == Outcome::Failed) return std::nullopt;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- child process

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::filesystem::path& cwd,
                           const std::vector<std::pair<std::string, std::string>>& env) {
    // All strings and pointer arrays are made before fork: in a program with several threads, the
    // child may not allocate memory until it calls execve, because another thread might have held
    // the allocator's lock.
    std::vector<std::string> entries;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const std::string name(entry.substr(0, entry.find('=')));
        // Inherited variables that `env` sets are left out instead of being listed twice, since a
        // lookup would normally find the first entry.
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
        if (!replaced) entries.emplace_back(entry);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    // These pointers lead into the strings of `entries`, so that vector must not change from here
    // on.
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    // Absolute: the child changes its folder before it starts the program.
    std::string program_text = std::filesystem::absolute(program).string();
    std::vector<char*> argv{program_text.data(), nullptr};
    const std::string out_file = (cwd / "server-output.txt").string();

    // A failed fork leaves pid_ at -1, which running() reports as not running. A failed chdir or
    // execve shows as a child that ends at once, with status 126 or 127.
    pid_ = ::fork();
    if (pid_ == 0) {
        // _exit skips the exit handlers and the flushing of stdio buffers, which the child holds
        // as copies of the parent's.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        // O_APPEND keeps the output of earlier starts in the same folder, and lets stdout and
        // stderr share the file without overwriting each other.
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::close(out);
        }
        ::execve(program_text.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
}

// May block for the default grace time when the child is slow to end.
ChildProcess::~ChildProcess() { stop(); }

// Also collects the exit status of a child that has ended. From then on reaped_ keeps every method
// from waiting for or signalling this pid, which the system may give to another process.
bool ChildProcess::running() {
    if (pid_ <= 0 || reaped_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
    }
    return true;
}

// Asks running() every 10 ms, so a quick exit is noticed early and collected there. Does nothing
// when the child has already ended, so a second call, or the destructor after it, is harmless.
void ChildProcess::stop(std::chrono::milliseconds grace) {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + grace;
    while (Clock::now() < deadline) {
        if (!running()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait is expected to end soon; it collects the
    // child so that no zombie is left.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
}

// ---------------------------------------------------------------- /proc

long proc_status_kib(pid_t pid, std::string_view field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The field is matched as a prefix and should include its colon. For "VmHWM:   5120 kB",
        // strtol skips the blanks, stops at the unit and gives 5120.
        if (line.starts_with(field)) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return 0;
}

double proc_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it start past the last ')'.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips ") ", so the first word read is field 3, the process state.
    std::istringstream fields(text.substr(close + 2));
    std::string value;
    double ticks = 0;
    // Fields 3.. of stat; utime and stime are fields 14 and 15.
    for (int field = 3; field <= 15 && fields >> value; ++field) {
        if (field == 14 || field == 15) ticks += std::strtod(value.c_str(), nullptr);
    }
    // The kernel counts in clock ticks: with 100 ticks a second, 250 ticks are 2.5 s.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double self_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---------------------------------------------------------------- statistics

double percentile(std::vector<double> sample, double p) {
    // The sample is a copy, so the sorting below leaves the caller's order alone.
    if (sample.empty()) return 0;
    std::sort(sample.begin(), sample.end());
    // Ranks count from 1: the 50th percentile of 5 values gives ceil(2.5) = 3, the element at
    // index 2. For p = 0 the rank is 0, and the clamp makes it 1, the smallest value.
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sample.size())));
    return sample[std::clamp<std::size_t>(rank, 1, sample.size()) - 1];
}

// With an even count this is the lower of the two middle values, not their mean: of 4 values, the
// second smallest.
double median(const std::vector<double>& sample) { return percentile(sample, 50); }

// A text search, not a parser: it takes the first quoted occurrence of the key and copies up to
// the next quote, without decoding escapes. The key has to hold a string; with a number or null
// the search would run on to the next quoted text.
std::optional<std::string> json_string_field(std::string_view body, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\"";
    std::size_t pos = body.find(needle);
    if (pos == std::string_view::npos) return std::nullopt;
    pos = body.find(':', pos + needle.size());
    if (pos == std::string_view::npos) return std::nullopt;
    pos = body.find('"', pos);
    if (pos == std::string_view::npos) return std::nullopt;
    const std::size_t end = body.find('"', pos + 1);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(body.substr(pos + 1, end - pos - 1));
}

std::optional<std::int64_t> json_integer_field(std::string_view body, std::string_view key) {
    const std::string needle = "\"" + std::string(key) + "\"";
    std::size_t pos = body.find(needle);
    if (pos == std::string_view::npos) return std::nullopt;
    pos = body.find_first_not_of(" \t\r\n", pos + needle.size());
    // Insists on a colon right after the key, so a string value that merely equals the key gives
    // none instead of a number from further on.
    if (pos == std::string_view::npos || body[pos] != ':') return std::nullopt;
    pos = body.find_first_not_of(" \t\r\n", pos + 1);
    if (pos == std::string_view::npos) return std::nullopt;
    const std::size_t end = body.find_first_not_of("-0123456789", pos);
    const std::string digits(body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    // A value such as null or a quoted text yields no digits here, and so no result rather than 0.
    if (digits.empty() || digits == "-") return std::nullopt;
    return std::strtoll(digits.c_str(), nullptr, 10);
}

// Each probe is joined before the next starts, so the loops do not compete with one another. An
// empty result means that the allowed cores could not be read or that no thread could be pinned.
std::vector<std::pair<int, double>> core_loop_ms() {
    std::vector<std::pair<int, double>> out;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return out;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        // Stays negative when the thread cannot be pinned, and such a core is left out of the
        // result.
        double ms = -1;
        // A thread of its own, so that this thread's affinity stays as it was.
        std::thread probe([cpu, &ms] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            if (::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one) != 0) return;
            const auto start = Clock::now();
            // volatile forces a real load and store on each pass; otherwise the compiler could
            // drop the loop. The sum wraps around, which is well defined for unsigned numbers.
            volatile std::uint64_t sink = 0;
            for (std::uint64_t i = 0; i < 50'000'000; ++i) sink = sink + i * i;
            ms = ms_since(start);
        });
        probe.join();
        if (ms >= 0) out.emplace_back(cpu, ms);
    }
    return out;
}

namespace {

// Sets the cores of every thread of `pid` (threads that start meanwhile may be missed,
// and inherit the cores of the thread that starts them).
void set_process_cores(pid_t pid, const cpu_set_t& cores) {
    // With the error code, a process that has already ended gives an empty listing instead of an
    // exception.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const auto tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
        if (tid > 0) (void)::sched_setaffinity(tid, sizeof(cores), &cores);
    }
}

}  // namespace

// Saves this thread's cores, times the allowed ones, then pins first this thread and after it the
// process. Timing comes before pinning because core_loop_ms looks just at the cores this thread
// may use.
SameCore::SameCore(pid_t pid) : pid_(pid) {
    CPU_ZERO(&before_);
    if (::pthread_getaffinity_np(::pthread_self(), sizeof(before_), &before_) != 0) return;
    const auto speeds = core_loop_ms();
    if (speeds.empty()) return;
    const auto fastest = std::min_element(speeds.begin(), speeds.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(fastest->first, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one) != 0) return;
    // Set once this thread is really pinned: the destructor takes a negative core_ as nothing to
    // undo.
    core_ = fastest->first;
    set_process_cores(pid_, one);
}

// Must run on the thread that made the object, as it restores the affinity of the calling thread.
SameCore::~SameCore() {
    if (core_ < 0) return;
    (void)::pthread_setaffinity_np(::pthread_self(), sizeof(before_), &before_);
    // The process gets the set saved from this thread, which is also its own former set if it
    // inherited that from here.
    set_process_cores(pid_, before_);
}

std::optional<BenchServer> start_bench_server(const std::filesystem::path& program,
                                              const std::filesystem::path& workdir,
                                              const std::string& admin_password,
                                              const std::vector<std::pair<std::string, std::string>>& extra_env) {
    using namespace std::chrono_literals;
    BenchServer s;
    s.port = free_loopback_port();
    std::vector<std::pair<std::string, std::string>> env = {
        {"DATABASE_URL", "sqlite:" + (workdir / "ledger.db").string()},
        {"PORT", std::to_string(s.port)},
        {"VORANDEL_BIND", "127.0.0.1"},
        {"ADMIN_PASSWORD", admin_password},
        {"STATIC_DIR", (workdir / "static").string()},
        {"DOCS_DIR", (workdir / "docs").string()},
        {"VORANDEL_SINGLE_USER", "0"},
    };
    // A name already in the list is overwritten in place, so each variable is passed once. The
    // probes below go to s.port, which a PORT given here would not change.
    for (const auto& [name, value] : extra_env) {
        const auto same = std::find_if(env.begin(), env.end(), [&](const auto& kv) { return kv.first == name; });
        if (same != env.end()) {
            same->second = value;
        } else {
            env.emplace_back(name, value);
        }
    }
    // Taken before the fork, so startup_ms includes creating the process.
    const auto spawned = Clock::now();
    s.process = std::make_unique<ChildProcess>(program, workdir, env);
    const auto deadline = spawned + 180s;
    while (Clock::now() < deadline) {
        // Returning none destroys `s`, and with it the ChildProcess, whose destructor stops a
        // child that is still alive; the same holds after the deadline.
        if (!s.process->running()) return std::nullopt;
        // A new client each time, with 2 s for each wait. While nobody listens the connect is
        // refused at once, so the 2 ms pause below sets how finely the start is timed.
        HttpClient probe(s.port, 2s);
        if (auto r = probe.get("/api/v1/auth/mode"); r && r->status == 200) {
            s.startup_ms = ms_since(spawned);
            return s;
        }
        std::this_thread::sleep_for(2ms);
    }
    return std::nullopt;
}

std::optional<Headers> bench_login(HttpClient& client, const std::string& admin_password) {
    // The password goes into the JSON unchanged, so it must hold no character that JSON would need
    // escaped, such as a quote or a backslash.
    auto r = client.request("POST", "/api/v1/auth/login",
                            R"({"username":"admin","password":")" + admin_password + R"("})");
    std::string session;
    // A bad status, a missing field and an empty value all leave the session empty and share the
    // failure path below.
    if (r && r->status == 200) session = json_string_field(r->body, "session_id").value_or("");
    if (session.empty()) {
        std::fprintf(stderr, "login failed: %s\n", r ? r->body.c_str() : client.last_error().c_str());
        return std::nullopt;
    }
    return Headers{{"x-session-id", session}};
}

std::string cents_text(std::int64_t cents) {
    char text[32];
    // The sign is printed separately because division would lose it for small amounts: -5 / 100 is
    // 0, yet the text has to be "-0.05". For -1205 the parts are "-", 12 and 05.
    const std::int64_t size = cents < 0 ? -cents : cents;
    std::snprintf(text, sizeof text, "%s%lld.%02lld", cents < 0 ? "-" : "", static_cast<long long>(size / 100),
                  static_cast<long long>(size % 100));
    return text;
}

// The text around the file must stay the same as in multipart, and the boundary must match the
// Content-Type header the caller sends.
std::vector<BodyPiece> multipart_file(const std::filesystem::path& file, const std::string& file_name) {
    return {
        BodyPiece{"--BenchBoundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                      "\"\r\nContent-Type: application/octet-stream\r\n\r\n",
                  {}},
        BodyPiece{{}, file},
        BodyPiece{"\r\n--BenchBoundary--\r\n", {}},
    };
}

std::optional<StartFigures> start_measured(const std::filesystem::path& program, const std::filesystem::path& workdir) {
    auto server = start_bench_server(program, workdir);
    if (!server) return std::nullopt;
    // Read before the stop, because the /proc entry disappears with the process. VmHWM is the
    // highest resident size so far, not the current one.
    StartFigures figures{server->startup_ms, proc_status_kib(server->process->pid(), "VmHWM:")};
    server->process->stop();
    return figures;
}

// Answers 0 both for a stored 0 and for a failure or a query without rows; the latter two also
// print a line on stderr.
std::int64_t file_scalar(const std::filesystem::path& db, const std::string& sql) {
    sqlite3* handle = nullptr;
    sqlite3_stmt* q = nullptr;
    std::int64_t value = 0;
    // The steps run from left to right and stop at the first that fails, so no later call sees a
    // handle or statement that was not made.
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(handle, sql.c_str(), -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW) {
        value = sqlite3_column_int64(q, 0);
    } else {
        std::fprintf(stderr, "%s on %s: %s\n", sql.c_str(), db.c_str(), handle ? sqlite3_errmsg(handle) : "no memory");
    }
    // The statement goes first, since sqlite3_close refuses while one is open. Both calls accept
    // null, and a failed open can still leave a handle to close.
    sqlite3_finalize(q);
    sqlite3_close(handle);
    return value;
}

// Runs the checkpoint and closes the database before it looks at the file sizes, so that the plain
// file copy holds every committed page.
bool copy_database(const std::filesystem::path& from, const std::filesystem::path& to) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(from.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    int log = 0;
    int copied = 0;
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, 10'000);
        // A connection learns that the file is in write-ahead-log mode when it first reads
        // it; before that a checkpoint does nothing.
        rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    if (rc == SQLITE_OK) rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
    // Differing counts mean that some pages stayed in the log. For a database without a
    // write-ahead log, SQLite sets both to -1, so they are equal and the copy goes on.
    if (rc != SQLITE_OK || log != copied) {
        std::fprintf(stderr, "checkpoint of %s failed: %s (%d of %d pages copied back)\n", from.c_str(),
                     db ? sqlite3_errmsg(db) : "no memory", copied, log);
        sqlite3_close(db);
        return false;
    }
    sqlite3_close(db);
    std::error_code ec;
    const auto wal = std::filesystem::file_size(from.string() + "-wal", ec);
    // An error here normally means that the log file does not exist, which is the usual state
    // after the last connection has closed.
    if (!ec && wal > 0) {
        std::fprintf(stderr, "the log of %s still holds %ju bytes after its checkpoint\n", from.c_str(),
                     static_cast<std::uintmax_t>(wal));
        return false;
    }
    // These go before the copy: a leftover log beside the new file belongs to the old database,
    // and SQLite could try to apply it. A file that is not there is no error.
    for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(to.string() + suffix, ec);
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        std::fprintf(stderr, "copy of %s to %s failed: %s\n", from.c_str(), to.c_str(), ec.message().c_str());
        return false;
    }
    return true;
}

// Builds the whole body in memory; multipart_file is the variant for files too large for that. The
// content must not contain the boundary line itself.
std::string multipart(const std::string& content, const std::string& file_name) {
    std::string out = "--BenchBoundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + file_name +
                      "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    out.reserve(out.size() + content.size() + 32);
    out += content;
    out += "\r\n--BenchBoundary--\r\n";
    return out;
}

TimedReply post_upload(std::uint16_t port, const Headers& auth, const std::string& target, const std::string& content,
                       const std::string& file_name) {
    Headers headers = auth;
    // Names the boundary that multipart writes, and spelled this way it keeps request_streamed
    // from adding the JSON type.
    headers.emplace_back("Content-Type", "multipart/form-data; boundary=BenchBoundary");
    return timed_request(port, "POST", target, multipart(content, file_name), headers, std::chrono::hours(1));
}

TimedReply timed_request(std::uint16_t port, std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers, std::chrono::milliseconds timeout) {
    // The constructor does not connect; the request does, so the measured time includes setting up
    // the connection.
    HttpClient client(port, timeout);
    const auto started = Clock::now();
    auto r = client.request(method, target, body, headers);
    TimedReply out;
    out.ms = ms_since(started);
    if (r) {
        out.status = r->status;
        out.body = std::move(r->body);
    } else {
        out.body = client.last_error();
    }
    return out;
}

std::optional<std::string> CommandLine::next() {
    // at_ starts at 0, the program's name, so the first call moves on to argument 1.
    if (++at_ >= argc_) return std::nullopt;
    return std::string(argv_[at_]);
}

std::string CommandLine::value() {
    // Checks before moving, so the message can name the option that at_ still points to. Taking
    // the value moves at_ past it, and next() goes on with the following option.
    if (at_ + 1 >= argc_) refuse(std::string(argv_[at_]) + " needs a value");
    return argv_[++at_];
}

void CommandLine::refuse(const std::string& problem) const {
    std::fprintf(stderr, "%s\n%s", problem.c_str(), usage_.c_str());
    std::exit(2);
}

std::vector<std::int64_t> whole_numbers(CommandLine& line, const std::string& list, std::int64_t least) {
    std::vector<std::int64_t> out;
    // For "100,2000" the comma at 3 gives 100 and moves to 4; the end at 8 then gives 2000 and
    // moves to 9, which ends the loop. Because of the <=, an empty list or a trailing comma still
    // yields one empty item, which reads as 0.
    for (std::size_t at = 0; at <= list.size();) {
        const auto comma = std::min(list.find(',', at), list.size());
        // atoll gives 0 for text that does not start with a number, so a `least` of 1 or more also
        // turns away such items.
        const std::int64_t n = std::atoll(list.substr(at, comma - at).c_str());
        if (n < least) line.refuse("sizes need whole numbers of at least " + std::to_string(least));
        out.push_back(n);
        at = comma + 1;
    }
    return out;
}

std::filesystem::path server_beside_this_program() {
    // /proc/self/exe links to the running executable, so the result does not depend on the current
    // folder. canonical throws if the link cannot be resolved.
    return std::filesystem::canonical("/proc/self/exe").parent_path() / "vorandel";
}

}  // namespace vorandel::bench

#include "vorandel/web/http_shell.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "vorandel/api/error_response.hpp"
#include "vorandel/api/extract.hpp"
#include "vorandel/api/temp_file.hpp"
#include "vorandel/ledger/text.hpp"
#include "vorandel/storage/temp_names.hpp"

namespace vorandel::web {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr const char* kBodyTooLarge = "Failed to buffer the request body: length limit exceeded";
// How long, and how much, a refused request may go on sending before the connection is
// dropped, so that a client that sends its whole body before it reads (as many upload
// tools do) gets to read the refusal instead of a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = std::size_t{32} * 1024 * 1024;
// A request that made the process touch this much fresh memory is followed by handing
// the memory freed since back to the system: without that the allocator keeps the peak
// of every thread's arena, and the process grows with each large request.
constexpr std::size_t kReturnMemoryAfterBytes = std::size_t{16} * 1024 * 1024;
// The read buffer never holds more than this (bodies go straight into the request).
constexpr std::size_t kReadBufferLimit = 64 * 1024;
// The part of an answer's body file read and sent at a time.
constexpr std::uint64_t kFilePart = 256 * 1024;

std::string os_error_text(const boost::system::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Pages this thread touched for the first time so far (minor faults); 0 when unknown.
long thread_fresh_pages() {
    rusage usage{};
    if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
    return usage.ru_minflt;
}

long pages_for(std::size_t bytes) {
    const long page = ::sysconf(_SC_PAGESIZE);
    return static_cast<long>(bytes / static_cast<std::size_t>(page > 0 ? page : 4096));
}

// Listening and accepted sockets are not handed to child processes.
void close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Each connection holds a descriptor; idle ones cost nothing else, so allow as many as the
// system lets this process have.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

api::Request to_request(const http::request<http::string_body>& in) {
    api::Request out;
    out.method = std::string(in.method_string());
    const std::string_view target(in.target().data(), in.target().size());
    const std::size_t q = target.find('?');
    out.raw_path = std::string(target.substr(0, q));
    if (out.raw_path.empty()) out.raw_path = "/";
    out.path = api::percent_decode(out.raw_path, false);
    if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));
    out.query = api::parse_query_string(out.raw_query);
    for (const auto& field : in) {
        const auto name = field.name_string();
        const auto value = field.value();
        out.headers.emplace(ascii_lower(std::string_view(name.data(), name.size())),
                            std::string(value.data(), value.size()));
    }
    return out;
}

// A header that would end the line early is never written (it could forge headers or a body).
bool writable_field(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (const char c : name) {
        if (c == '\r' || c == '\n' || c == '\0' || c == ':' || c == ' ' || c == '\t') return false;
    }
    for (const char c : value) {
        if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
}

// Fields the listener writes itself.
bool framing_field(std::string_view name) {
    const std::string lower = ascii_lower(name);
    return lower == "content-length" || lower == "transfer-encoding" || lower == "connection" ||
           lower == "keep-alive";
}

bool is_parse_error(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// A body read into an unnamed file, mapped for the handler; unmapped with its last holder.
class MappedBody final : public api::SpooledBody {
public:
    MappedBody(void* data, std::size_t size) : data_(data), size_(size) {}
    ~MappedBody() override {
        if (data_ != nullptr) ::munmap(data_, size_);
    }
    MappedBody(const MappedBody&) = delete;
    MappedBody& operator=(const MappedBody&) = delete;
    [[nodiscard]] std::string_view bytes() const override {
        return data_ != nullptr ? std::string_view(static_cast<const char*>(data_), size_) : std::string_view();
    }

private:
    void* data_;
    std::size_t size_;
};

// The file a spooled body is written to, as the parser writes it; it keeps the first
// failed write, so that a temporary folder that is full (or failing) is told apart from
// a client that went away.
class SpoolFile {
public:
    using native_handle_type = beast::file::native_handle_type;

    SpoolFile() = default;
    [[nodiscard]] bool is_open() const { return file_.is_open(); }
    void close(beast::error_code& ec) { file_.close(ec); }
    void open(const char* path, beast::file_mode mode, beast::error_code& ec) { file_.open(path, mode, ec); }
    std::uint64_t size(beast::error_code& ec) const { return file_.size(ec); }
    std::uint64_t pos(beast::error_code& ec) const { return file_.pos(ec); }
    void seek(std::uint64_t offset, beast::error_code& ec) { file_.seek(offset, ec); }
    std::size_t read(void* buffer, std::size_t n, beast::error_code& ec) const { return file_.read(buffer, n, ec); }
    std::size_t write(const void* buffer, std::size_t n, beast::error_code& ec) {
        const std::size_t written = file_.write(buffer, n, ec);
        if (ec && !write_error_) write_error_ = ec;
        return written;
    }
    [[nodiscard]] native_handle_type native_handle() const { return file_.native_handle(); }
    void native_handle(native_handle_type fd) { file_.native_handle(fd); }
    [[nodiscard]] const beast::error_code& write_error() const { return write_error_; }

private:
    beast::file file_;
    beast::error_code write_error_;
};
using SpoolBody = http::basic_file_body<SpoolFile>;

// A file of this process's user only, without a name (it disappears with its last
// descriptor and mapping, and with the process), in the temporary folder; -1 when none
// can be made.
int open_spool_file() { return storage::open_unnamed_file(storage::temp_folder(), storage::kUploadFilePrefix); }

// The spooled file mapped read-only; null when it cannot be (the file is closed after).
std::shared_ptr<const api::SpooledBody> map_spooled(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0) return nullptr;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size == 0) return std::make_shared<MappedBody>(nullptr, 0);
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return nullptr;
    return std::make_shared<MappedBody>(data, size);
}

// Handlers spend most of a write request waiting for its group commit, not on a core:
// enough of them that every busy client can have its write in the next group.
unsigned default_worker_threads() {
    return std::max(32U, 4 * std::thread::hardware_concurrency());
}

// Two I/O threads: one runs a handler inline while the other serves the network. More
// would not serve more clients (handlers beyond the first go to the workers either way)
// but wake each other for every completion the strands post.
unsigned default_io_threads() { return 2; }

// Requests whose handler may wait on something slow never run on an I/O thread, where
// they would hold up every other connection of that thread: file uploads (a program or
// a web service reads them), and the areas and routes that talk to mail, mailbox and web
// services (the rate service, the company register, sign-in providers),
// hash passwords or build large files.
bool may_wait_long(const api::Request& request) {
    if (request.spooled_body) return true;
    if (const auto type = request.header("content-type"); type && type->starts_with("multipart/")) return true;
    static constexpr std::string_view kSlowAreas[] = {
        "/api/v1/ocr",          "/api/v1/mailbox", "/api/v1/email",     "/api/v1/integrations",
        "/api/v1/auth",         "/api/v1/admin",   "/api/v1/exports",   "/api/v1/workbench",
        "/api/v1/mobile-capture", "/api/v1/documents", "/api/v1/settings", "/api/v1/xaf",
        "/api/v1/currency",     "/api/v1/oauth",   "/api/v1/relations/lookup-kvk", "/api/v1/periods/close",
        "/api/v1/budgets/send-alerts",
    };
    for (const auto area : kSlowAreas) {
        if (request.path.starts_with(area)) return true;
    }
    return false;
}

// The listener's shared parts: the settings, the I/O context with its acceptor, and the
// worker pool.
struct Listener {
    HttpShell::Dispatch dispatch;
    HttpShellOptions options;
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    net::steady_timer accept_retry{ioc};
    // Declared after the I/O context: it is joined (and its queued work dropped) first,
    // while the connections its tasks hold can still be torn down.
    net::thread_pool workers;
    // I/O threads running, and those of them inside a handler.
    unsigned io_threads = 0;
    std::atomic<unsigned> inline_handlers{0};

    Listener(HttpShell::Dispatch d, HttpShellOptions o)
        : dispatch(std::move(d)), options(std::move(o)),
          workers(options.worker_threads != 0 ? options.worker_threads : default_worker_threads()) {}

    // A handler runs on the I/O thread that read its request as long as another I/O
    // thread stays free for the network: handing it to a worker and its answer back
    // costs two thread wake-ups, each a good part of a small request's time.
    bool take_inline_slot() {
        unsigned running = inline_handlers.load(std::memory_order_relaxed);
        while (running + 1 < io_threads) {
            if (inline_handlers.compare_exchange_weak(running, running + 1, std::memory_order_acq_rel)) return true;
        }
        return false;
    }
    void give_back_inline_slot() { inline_handlers.fetch_sub(1, std::memory_order_acq_rel); }

    // Hands the free memory of every allocator arena back to the system, on a worker so
    // no connection waits for it; requests that ask meanwhile share the one run queued.
    std::atomic<bool> memory_return_queued{false};
    const long return_memory_after_pages = pages_for(kReturnMemoryAfterBytes);
    void return_free_memory() {
        if (memory_return_queued.exchange(true, std::memory_order_acq_rel)) return;
        net::post(workers, [this] {
            memory_return_queued.store(false, std::memory_order_release);
            ::malloc_trim(0);
        });
    }

    void accept();

    [[nodiscard]] BodyLimit body_limit(const api::Request& head) const {
        return options.body_limit ? options.body_limit(head) : BodyLimit(api::kMaxJsonBody);
    }
};

// One client connection. Every step runs on the connection's strand; the dispatcher too,
// unless the I/O threads are all but one busy in handlers: then it runs on the worker
// pool and its answer is posted back to the strand.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Listener& shell, tcp::socket socket)
        : shell_(shell), stream_(std::move(socket)), buffer_(kReadBufferLimit) {
        beast::error_code ec;
        close_on_exec(stream_.socket().native_handle());
        // Each answer goes out in one write; without this a small one waits for the
        // peer's delayed acknowledgement.
        stream_.socket().set_option(tcp::no_delay(true), ec);
        const auto peer = stream_.socket().remote_endpoint(ec);
        if (!ec) {
            remote_addr_ = peer.address().to_string();
            remote_port_ = peer.port();
        }
    }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
    }

private:
    void read_head() {
        head_request_ = false;
        http10_ = false;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(shell_.options.max_head_bytes));
        // The declared length is judged against the route's limit once the head is in.
        parser_->body_limit(boost::none);
        beast::error_code ec;
        if (parse_buffered(ec, [this] { return parser_->is_header_done(); })) return on_head(ec);
        stream_.expires_after(shell_.options.head_timeout);
        http::async_read_header(stream_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
    }

    // Between requests: the idle deadline runs until the next request's first bytes, then
    // the head deadline.
    void wait_for_request() {
        // A request already read (sent right behind the one answered) is taken up from the
        // strand's queue, so a run of them does not nest calls without end.
        if (buffer_.size() > 0) {
            return net::post(stream_.get_executor(), [self = shared_from_this()] { self->read_head(); });
        }
        if (buffer_.capacity() > 4096) buffer_.shrink_to_fit();
        stream_.expires_after(shell_.options.idle_timeout);
        stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->buffer_.commit(n);
            self->read_head();
        });
    }

    void on_head(const beast::error_code& ec) {
        if (ec == http::error::header_limit) return refuse(api::Response::empty(431));
        if (is_parse_error(ec)) return refuse(api::Response::empty(400));
        if (ec) return close();  // time-out, end of stream, reset

        const auto& message = parser_->get();
        request_ = to_request(message);
        request_.remote_addr = remote_addr_;
        request_.remote_port = remote_port_;
        keep_alive_ = message.keep_alive();
        http10_ = message.version() < 11;
        head_request_ = message.method() == http::verb::head;

        BodyLimit body_limit = shell_.body_limit(request_);
        const std::size_t limit = body_limit.bytes;
        too_large_text_ = std::move(body_limit.refusal);
        if (const auto length = parser_->content_length(); length && *length > limit) return refuse_too_large();
        if (parser_->is_done()) return dispatch();
        // Read before the head moves into the spooling parser below.
        const auto expect = message.find(http::field::expect);
        const bool wants_continue =
            expect != message.end() && beast::iequals(expect->value(), "100-continue") && !http10_;
        if (limit > shell_.options.spool_bodies_above) {
            // A body that may be this large goes to a file, not into memory.
            spool_folder_ = storage::temp_folder().string();
            const int fd = open_spool_file();
            if (fd < 0) return refuse_unkept_body(std::strerror(errno));
            file_parser_.emplace(std::move(*parser_));
            parser_.reset();
            SpoolFile spool;
            spool.native_handle(fd);
            beast::error_code ec;
            file_parser_->get().body().reset(std::move(spool), ec);
            if (ec) {
                file_parser_.reset();
                return refuse_unkept_body(ec.message());
            }
            file_parser_->body_limit(limit);
        } else {
            parser_->body_limit(limit);
        }

        if (wants_continue) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            stream_.expires_after(shell_.options.write_timeout);
            net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                             [self = shared_from_this()](beast::error_code wec, std::size_t) {
                                 if (wec) return self->close();
                                 self->read_body();
                             });
            return;
        }
        read_body();
    }

    void read_body() {
        if (!file_parser_) {
            parser_->eager(true);  // as a whole-message read does
            beast::error_code ec;
            if (parse_buffered(ec, [this] { return parser_->is_done(); })) return on_body(ec);
        }
        stream_.expires_after(shell_.options.body_timeout);
        const auto done = [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_body(ec); };
        if (file_parser_) return http::async_read(stream_, buffer_, *file_parser_, done);
        http::async_read(stream_, buffer_, *parser_, done);
    }

    // Gives the parser what the read buffer holds, as the read operations do; true once
    // that brought it to `done` or to an error (in `ec`), false when it needs bytes still
    // to come. Only then does the request wait on the socket: a read that the buffer
    // alone completes would still hand its result over through the I/O context, waking
    // the other I/O thread and often moving the request to it.
    template <class Done>
    bool parse_buffered(beast::error_code& ec, const Done& done) {
        ec = {};
        while (buffer_.size() > 0) {
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                return false;
            }
            if (ec || done()) return true;
            if (used == 0) return false;
        }
        return false;
    }

    void on_body(const beast::error_code& ec) {
        if (ec && file_parser_) {
            const beast::error_code write_error = file_parser_->get().body().file().write_error();
            file_parser_.reset();  // closes (and so removes) the spool file
            if (write_error) return refuse_unkept_body(write_error.message());
        }
        if (ec == http::error::body_limit) return refuse_too_large();
        if (is_parse_error(ec)) return refuse(api::Response::empty(400));
        if (ec) return close();
        if (file_parser_) {
            request_.spooled_body = map_spooled(file_parser_->get().body().file().native_handle());
            file_parser_.reset();
            if (!request_.spooled_body) {
                spdlog::error("Request {} {}: its body could not be mapped", request_.method, request_.path);
                return refuse(api::Response::empty(500));
            }
            return dispatch();
        }
        request_.body = std::move(parser_->get().body());
        dispatch();
    }

    void dispatch() {
        parser_.reset();
        file_parser_.reset();
        stream_.expires_never();
        if (!may_wait_long(request_) && shell_.take_inline_slot()) {
            api::Response response = handle();
            shell_.give_back_inline_slot();
            return write(std::move(response), false);
        }
        net::post(shell_.workers, [self = shared_from_this()] { self->answer_from_worker(self->handle()); });
    }

    // On the worker that ran the handler. Nothing is pending on the socket meanwhile (the
    // request is read, the deadline is off), so the worker sends what the socket takes
    // at once itself: the client is not kept waiting for an I/O thread to wake up and
    // send it. The rest of the answer, if any, and what follows it run on the strand.
    void answer_from_worker(api::Response response) {
        prepare_answer(std::move(response));
        const std::size_t sent = send_without_waiting();
        net::post(stream_.get_executor(), [self = shared_from_this(), sent] { self->send_rest(sent, false); });
    }

    // One non-blocking send of the prepared answer; returns the bytes the socket took
    // (none on any failure: the strand's write then meets and handles it).
    std::size_t send_without_waiting() {
        std::array<iovec, 2> parts{iovec{out_head_.data(), out_head_.size()}, iovec{out_body_.data(), out_body_.size()}};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = out_body_.empty() ? 1 : 2;
        ssize_t sent = -1;
        do {
            sent = ::sendmsg(stream_.socket().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }

    api::Response handle() {
        const long fresh_before = thread_fresh_pages();
        api::Response response = dispatch_guarded();
        return_memory_after_write_ = thread_fresh_pages() - fresh_before >= shell_.return_memory_after_pages;
        return response;
    }

    api::Response dispatch_guarded() {
        try {
            return shell_.dispatch(request_);
        } catch (const std::exception& e) {
            spdlog::error("Request {} {} failed: {}", request_.method, request_.path, e.what());
        } catch (...) {
            spdlog::error("Request {} {} failed", request_.method, request_.path);
        }
        return refusal(api::Response::empty(500));
    }

    api::Response refusal(api::Response response) const {
        if (shell_.options.decorate_refusal) shell_.options.decorate_refusal(response);
        return response;
    }

    void refuse_too_large() {
        refuse(api::Response::text(413, too_large_text_.empty() ? std::string(kBodyTooLarge) : too_large_text_));
    }

    // A body that could not be kept in the temporary folder (it is full, or failing) is
    // answered with the storage error, as every request whose temporary file cannot be
    // written; the log names the folder. The spool file is closed already, so nothing of
    // the body stays behind, and the rest of it is drained as for any refusal.
    void refuse_unkept_body(const std::string& why) {
        refuse(api::core_error_into_response(CoreError::storage("Request " + request_.method + " " + request_.path +
                                                                ": its body could not be written to a file in the "
                                                                "temporary folder " +
                                                                spool_folder_ + ": " + why)));
    }

    // The listener's own answer; the connection ends after it, since the rest of the
    // request was not read.
    void refuse(api::Response response) {
        keep_alive_ = false;
        write(refusal(std::move(response)), true);
    }

    // On the strand, with nothing pending on the socket: what the socket takes goes out at
    // once, as from a worker; waiting for the socket would bring the answer back through
    // the I/O context like a read. The rest follows asynchronously.
    void write(api::Response response, bool unread_input) {
        prepare_answer(std::move(response));
        send_rest(send_without_waiting(), unread_input);
    }

    // The answer's head and body, ready to send.
    void prepare_answer(api::Response response) {
        out_file_.reset();
        out_file_sent_ = 0;
        out_file_ = std::move(response.body_file);
        int status = response.status;
        if (status < 200 || status > 999) status = 500;
        const bool no_body = status == 204 || status == 304;
        const auto reason = http::obsolete_reason(static_cast<http::status>(status));

        std::string head;
        head.reserve(512);
        head.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason.data(), reason.size());
        head.append("\r\n");
        for (const auto& [name, value] : response.headers) {
            if (!writable_field(name, value) || framing_field(name)) continue;
            head.append(name).append(": ").append(value).append("\r\n");
        }
        const std::uint64_t length = out_file_ ? out_file_->size() : response.body.size();
        if (!no_body) head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
        if (!keep_alive_) {
            head.append("Connection: close\r\n");
        } else if (http10_) {
            head.append("Connection: keep-alive\r\n");
        }
        head.append("\r\n");

        out_head_ = std::move(head);
        const bool send_body = !head_request_ && !no_body;
        if (!send_body) out_file_.reset();
        out_body_ = send_body && !out_file_ ? std::move(response.body) : std::string();
    }

    // Sends the prepared answer from byte `sent` on (the bytes before are out already),
    // then goes on with the connection.
    void send_rest(std::size_t sent, bool unread_input) {
        const std::size_t head_sent = std::min(sent, out_head_.size());
        const std::size_t body_sent = std::min(sent - head_sent, out_body_.size());
        if (head_sent == out_head_.size() && body_sent == out_body_.size()) return send_file_part(unread_input);
        const std::array<net::const_buffer, 2> buffers{net::buffer(out_head_) + head_sent,
                                                       net::buffer(out_body_) + body_sent};
        stream_.expires_after(shell_.options.write_timeout);
        net::async_write(stream_, buffers, [self = shared_from_this(), unread_input](beast::error_code ec, std::size_t) {
            if (ec) return self->answered(ec, unread_input);
            self->send_file_part(unread_input);
        });
    }

    // The answer's body file, one part after the other through a buffer of its own size,
    // so a download of any size costs the process that buffer.
    void send_file_part(bool unread_input) {
        if (!out_file_ || out_file_sent_ >= out_file_->size()) return answered({}, unread_input);
        const std::uint64_t left = out_file_->size() - out_file_sent_;
        out_body_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, kFilePart)));
        ssize_t n = -1;
        do {
            n = ::pread(out_file_->descriptor(), out_body_.data(), out_body_.size(), static_cast<off_t>(out_file_sent_));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // The head promised more than the file gives: the connection ends, so the client
            // sees a short answer, never a wrong one.
            spdlog::error("Answer to {} {}: its body file could not be read", request_.method, request_.path);
            return answered(make_error_code(net::error::broken_pipe), unread_input);
        }
        out_body_.resize(static_cast<std::size_t>(n));
        out_file_sent_ += static_cast<std::uint64_t>(n);
        stream_.expires_after(shell_.options.write_timeout);
        net::async_write(stream_, net::buffer(out_body_),
                         [self = shared_from_this(), unread_input](beast::error_code ec, std::size_t) {
                             if (ec) return self->answered(ec, unread_input);
                             self->send_file_part(unread_input);
                         });
    }

    void answered(const beast::error_code& ec, bool unread_input) {
        out_head_.clear();
        // The answer's and the request's memory go now, not with the next request of a
        // kept-alive connection.
        out_body_ = std::string();
        out_file_.reset();
        request_ = api::Request{};
        if (std::exchange(return_memory_after_write_, false)) shell_.return_free_memory();
        if (ec) return close();
        if (unread_input) return linger();
        if (!keep_alive_) return close();
        wait_for_request();
    }

    // Stops sending, then reads and drops what the client still sends for a moment, so the
    // answer is not destroyed by a reset.
    void linger() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        linger_until_ = std::chrono::steady_clock::now() + kLingerTime;
        lingered_bytes_ = 0;
        drain();
    }

    void drain() {
        buffer_.clear();
        stream_.expires_at(linger_until_);
        stream_.async_read_some(buffer_.prepare(kReadBufferLimit),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    if (ec) return self->close();
                                    self->lingered_bytes_ += n;
                                    if (self->lingered_bytes_ >= kLingerBytes) return self->close();
                                    self->drain();
                                });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    Listener& shell_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::request_parser<SpoolBody>> file_parser_;  // a body spooled to a file
    std::string spool_folder_;                                    // where file_parser_'s file is
    std::string too_large_text_;  // the 413 of this request's body limit; empty: kBodyTooLarge
    api::Request request_;
    std::string remote_addr_;
    int remote_port_ = 0;
    bool keep_alive_ = true;
    bool http10_ = false;
    bool head_request_ = false;
    std::string out_head_;
    std::string out_body_;
    std::shared_ptr<const api::TempFile> out_file_;  // sent after out_body_, in parts
    std::uint64_t out_file_sent_ = 0;
    std::chrono::steady_clock::time_point linger_until_;
    std::size_t lingered_bytes_ = 0;
    bool return_memory_after_write_ = false;
};

void Listener::accept() {
    acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
        if (ec) {
            // Out of descriptors or memory, a connection reset before it was taken: wait a
            // moment and go on accepting.
            spdlog::warn("Accepting a connection failed: {}", os_error_text(ec));
            accept_retry.expires_after(std::chrono::milliseconds(50));
            accept_retry.async_wait([this](beast::error_code) { accept(); });
            return;
        }
        std::make_shared<Connection>(*this, std::move(socket))->start();
        accept();
    });
}

}  // namespace

struct HttpShell::Impl : Listener {
    using Listener::Listener;
};

HttpShell::HttpShell(Dispatch dispatch, HttpShellOptions options)
    : impl_(std::make_unique<Impl>(std::move(dispatch), std::move(options))) {}

HttpShell::~HttpShell() {
    stop();
    // Handlers still running finish before the connections and the context go away.
    impl_->workers.join();
}

std::expected<std::uint16_t, std::string> HttpShell::bind(const BindAddress& address, std::uint16_t port) {
    boost::system::error_code ec;
    const auto ip = net::ip::make_address(address.ip, ec);
    if (ec) return std::unexpected(os_error_text(ec));
    const tcp::endpoint endpoint(ip, port);
    auto& acceptor = impl_->acceptor;
    const auto fail = [&](const boost::system::error_code& error) {
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return std::unexpected(os_error_text(error));
    };
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail(ec);
    close_on_exec(acceptor.native_handle());
    // Address reuse for quick restarts, but never port sharing: a second server on a
    // taken port must fail to bind instead of silently splitting the traffic.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return fail(ec);
    acceptor.bind(endpoint, ec);
    if (ec) return fail(ec);
    acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail(ec);
    const auto local = acceptor.local_endpoint(ec);
    if (ec) return fail(ec);
    raise_open_file_limit();
    return local.port();
}

bool HttpShell::serve() {
    Impl& s = *impl_;
    if (!s.acceptor.is_open()) return false;
    auto guard = net::make_work_guard(s.ioc);
    net::post(s.ioc, [&s] { s.accept(); });

    // A failure inside one connection's step must not end the server: log it and go on.
    const auto run = [&s] {
        for (;;) {
            try {
                s.ioc.run();
                return;
            } catch (const std::exception& e) {
                spdlog::error("HTTP listener: {}", e.what());
            } catch (...) {
                spdlog::error("HTTP listener: unknown failure");
            }
        }
    };
    s.io_threads = s.options.io_threads != 0 ? s.options.io_threads : default_io_threads();
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < s.io_threads; ++i) threads.emplace_back(run);
    run();
    for (auto& t : threads) t.join();
    boost::system::error_code ec;
    s.acceptor.close(ec);
    return true;
}

void HttpShell::stop() {
    if (impl_) impl_->ioc.stop();
}

}  // namespace vorandel::web

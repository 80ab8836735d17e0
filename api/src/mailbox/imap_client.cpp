// The IMAP conversation over OpenSSL: connect, TLS with certificate and host-name check,
// LOGIN, SELECT, UID SEARCH UNSEEN, UID FETCH in batches, UID STORE and LOGOUT.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <map>
#include <set>

#include "vorandel/api/mailbox/imap.hpp"

namespace vorandel::api::mailbox {
namespace {

using Clock = std::chrono::steady_clock;

// The longest wait for one step of the server (connecting, the handshake, one read or write).
constexpr std::chrono::seconds kStepTimeout{30};
constexpr std::size_t kMaxLineBytes = 1024 * 1024;
// While a stop can be asked for, a wait looks at it this often.
constexpr std::chrono::milliseconds kStopCheck{200};

std::atomic<std::int64_t> exchange_limit_for_tests_ms{0};

std::string openssl_error_text() {
    std::string out;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

// The exchange's time and its stop: every wait for the server ends at the earlier of its
// step's end and the exchange's deadline, or when a stop is asked for.
struct Bounds {
    Clock::time_point deadline;
    std::stop_token stop;
    std::string server;  // "host:port", for the messages
};

std::string seconds_text(std::chrono::milliseconds ms) {
    if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
    return std::to_string(ms.count()) + " ms";
}

// Why the exchange must end now (a stop asked for, its deadline passed); nullopt while it may go on.
std::optional<std::string> out_of_bounds(const Bounds& bounds) {
    if (bounds.stop.stop_requested()) return "stopped while waiting for " + bounds.server + ": the server is shutting down";
    if (Clock::now() >= bounds.deadline) {
        return "the exchange with " + bounds.server + " took longer than its limit of " +
               seconds_text(imap_exchange_limit());
    }
    return std::nullopt;
}

// Waits until `fd` is ready for `events`; the error text names what ended the wait.
std::expected<void, std::string> wait_ready(int fd, short events, Clock::time_point step_end, const Bounds& bounds) {
    for (;;) {
        if (auto out = out_of_bounds(bounds)) return std::unexpected(std::move(*out));
        const auto now = Clock::now();
        if (now >= step_end) {
            return std::unexpected("no answer from " + bounds.server + " within " +
                                   std::to_string(kStepTimeout.count()) + " s");
        }
        auto slice = std::min(step_end, bounds.deadline) - now;
        if (bounds.stop.stop_possible()) slice = std::min<Clock::duration>(slice, kStopCheck);
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
        pollfd p{fd, events, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(ms));
        if (rc > 0) return {};
        if (rc < 0 && errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
}

// One piece of a server response: the line's text, with each literal's bytes kept apart.
struct Response {
    std::string text;                   // the line(s), "{n}" markers where literals were
    std::vector<std::string> literals;  // in order; an oversized literal is left empty
    std::vector<bool> oversized;
};

enum class TokenKind : std::uint8_t { Atom, String, Open, Close, End };
struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;
    bool oversized = false;
};

// Reads the tokens of one response: atoms, quoted strings, literals and parentheses.
class Tokenizer {
public:
    explicit Tokenizer(Response& r) : r_(r) {}
    Token next() {
        const std::string& s = r_.text;
        while (pos_ < s.size() && s[pos_] == ' ') ++pos_;
        if (pos_ >= s.size()) return {};
        const char c = s[pos_];
        if (c == '(') {
            ++pos_;
            return {TokenKind::Open, "(", false};
        }
        if (c == ')') {
            ++pos_;
            return {TokenKind::Close, ")", false};
        }
        if (c == '"') {
            ++pos_;
            std::string out;
            while (pos_ < s.size() && s[pos_] != '"') {
                if (s[pos_] == '\\' && pos_ + 1 < s.size()) ++pos_;
                out += s[pos_++];
            }
            ++pos_;
            return {TokenKind::String, std::move(out), false};
        }
        if (c == '{') {
            const auto close = s.find('}', pos_);
            pos_ = close == std::string::npos ? s.size() : close + 1;
            Token t{TokenKind::String, {}, false};
            if (literal_ < r_.literals.size()) {
                t.text = std::move(r_.literals[literal_]);
                t.oversized = r_.oversized[literal_];
                ++literal_;
            }
            return t;
        }
        std::string out;
        int depth = 0;
        while (pos_ < s.size()) {
            const char d = s[pos_];
            if (d == '[') ++depth;
            if (d == ']') --depth;
            if (depth <= 0 && (d == ' ' || d == '(' || d == ')' || d == '"' || d == '{')) break;
            out += d;
            ++pos_;
        }
        return {TokenKind::Atom, std::move(out), false};
    }

private:
    Response& r_;
    std::size_t pos_ = 0;
    std::size_t literal_ = 0;
};

bool ascii_only(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

std::string uid_set(const std::vector<std::uint32_t>& uids) {
    std::string out;
    for (auto uid : uids) {
        if (!out.empty()) out += ',';
        out += std::to_string(uid);
    }
    return out;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    std::uint32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Reads the opening of an untagged FETCH answer (`* <seq> FETCH (`); false for any other answer.
bool open_fetch_answer(Tokenizer& t) {
    if (t.next().text != "*") return false;
    t.next();  // message sequence number
    if (upper(t.next().text) != "FETCH") return false;
    return t.next().kind == TokenKind::Open;
}

MailboxError err(MailboxError::Kind kind, std::string text) { return MailboxError{kind, std::move(text), false}; }

}  // namespace

std::string MailboxError::display() const {
    switch (kind) {
        case Kind::Connection: return "IMAP connection failed: " + text;
        case Kind::Login: return "IMAP login failed: " + text;
        case Kind::Select: return "IMAP folder select failed: " + text;
        case Kind::Search: return "IMAP search failed: " + text;
        case Kind::Fetch: return "IMAP fetch failed: " + text;
        case Kind::Parse: return "Mail parse failed: " + text;
    }
    return text;
}

struct ImapSession::Impl {
    int fd = -1;
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string buffer;  // bytes read but not used yet
    unsigned tag_counter = 0;
    std::uint32_t uid_validity = 0;  // of the selected folder, 0 when the server named none
    Bounds bounds;

    ~Impl() {
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
        if (fd >= 0) ::close(fd);
    }

    std::string next_tag() { return "A" + std::to_string(++tag_counter); }

    // Waits for the socket as OpenSSL asks (`code` is SSL_ERROR_WANT_READ or _WANT_WRITE).
    std::expected<void, std::string> wait_for_tls(int code, Clock::time_point step_end) const {
        return wait_ready(fd, code == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, step_end, bounds);
    }

    std::expected<void, std::string> write_all(std::string_view data) {
        std::size_t done = 0;
        auto step_end = Clock::now() + kStepTimeout;
        while (done < data.size()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 20));
            ERR_clear_error();
            const int n = SSL_write(ssl, data.data() + done, chunk);
            if (n <= 0) {
                const int code = SSL_get_error(ssl, n);
                if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                    if (auto w = wait_for_tls(code, step_end); !w) return w;
                    continue;
                }
                const std::string detail = openssl_error_text();
                return std::unexpected("connection write failed" + (detail.empty() ? "" : ": " + detail));
            }
            done += static_cast<std::size_t>(n);
            step_end = Clock::now() + kStepTimeout;
        }
        return {};
    }

    std::expected<void, std::string> fill() {
        char buf[16384];
        const auto step_end = Clock::now() + kStepTimeout;
        for (;;) {
            ERR_clear_error();
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                buffer.append(buf, static_cast<std::size_t>(n));
                return {};
            }
            const int code = SSL_get_error(ssl, n);
            if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
                if (auto w = wait_for_tls(code, step_end); !w) return w;
                continue;
            }
            if (code == SSL_ERROR_ZERO_RETURN) return std::unexpected(std::string("connection closed by the server"));
            const std::string detail = openssl_error_text();
            return std::unexpected("connection lost" + (detail.empty() ? "" : ": " + detail));
        }
    }

    std::expected<std::string, std::string> read_line() {
        for (;;) {
            const auto end = buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                return line;
            }
            if (buffer.size() > kMaxLineBytes) return std::unexpected(std::string("response line too long"));
            if (auto r = fill(); !r) return std::unexpected(r.error());
        }
    }

    // Reads `n` literal bytes; with `keep` false they are read and dropped.
    std::expected<std::string, std::string> read_literal(std::size_t n, bool keep) {
        std::string out;
        if (keep) out.reserve(n);
        while (n > 0) {
            if (buffer.empty()) {
                if (auto r = fill(); !r) return std::unexpected(r.error());
            }
            const std::size_t take = std::min(n, buffer.size());
            if (keep) out.append(buffer, 0, take);
            buffer.erase(0, take);
            n -= take;
        }
        return out;
    }

    // One whole response, with its literals read.
    std::expected<Response, std::string> read_response() {
        Response r;
        for (;;) {
            auto line = read_line();
            if (!line) return std::unexpected(line.error());
            r.text += *line;
            // A line ending in {n} announces n literal bytes, after which the line goes on.
            if (line->empty() || line->back() != '}') return r;
            const auto open = line->rfind('{');
            if (open == std::string::npos) return r;
            std::string_view digits(line->data() + open + 1, line->size() - open - 2);
            if (!digits.empty() && digits.back() == '+') digits.remove_suffix(1);
            std::uint64_t n = 0;
            const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (digits.empty() || ec != std::errc{} || p != digits.data() + digits.size()) return r;
            const bool keep = n <= kMaxMessageBytes;
            auto bytes = read_literal(static_cast<std::size_t>(n), keep);
            if (!bytes) return std::unexpected(bytes.error());
            r.literals.push_back(std::move(*bytes));
            r.oversized.push_back(!keep);
        }
    }

    // Sends a command made of pieces: plain text, and arguments that go as synchronising
    // literals (waiting for the server's "+" before the bytes).
    struct Piece {
        std::string text;
        bool literal = false;
    };

    // Why a command failed: the server's own answer (its tagged NO or BAD line; the session
    // goes on) or the transport's failure (lost, timed out, past the deadline, stopped).
    struct Failure {
        std::string text;
        bool answered = false;
    };

    // A response, unless the exchange is past its deadline or asked to stop: looked at
    // before every response, so a server that keeps sending untagged lines is no way round.
    std::expected<Response, std::string> next_response() {
        if (auto out = out_of_bounds(bounds)) return std::unexpected(std::move(*out));
        return read_response();
    }

    // Runs one tagged command; untagged responses go to `on_untagged`.
    std::expected<void, Failure> command(const std::vector<Piece>& pieces,
                                         const std::function<void(Response&)>& on_untagged = {}) {
        const auto lost = [](std::string text) { return std::unexpected(Failure{std::move(text), false}); };
        const std::string tag = next_tag();
        std::string pending = tag + " ";
        for (const auto& piece : pieces) {
            if (!piece.literal) {
                pending += piece.text;
                continue;
            }
            pending += "{" + std::to_string(piece.text.size()) + "}\r\n";
            if (auto w = write_all(pending); !w) return lost(w.error());
            pending.clear();
            // Wait for the continuation request.
            for (;;) {
                auto r = next_response();
                if (!r) return lost(r.error());
                if (r->text.starts_with("+")) break;
                if (r->text.starts_with(tag + " ")) {
                    return std::unexpected(Failure{r->text.substr(tag.size() + 1), true});
                }
                if (on_untagged) on_untagged(*r);
            }
            pending = piece.text;
        }
        pending += "\r\n";
        if (auto w = write_all(pending); !w) return lost(w.error());
        for (;;) {
            auto r = next_response();
            if (!r) return lost(r.error());
            if (r->text.starts_with(tag + " ")) {
                const std::string status = r->text.substr(tag.size() + 1);
                if (upper(status.substr(0, 3)) == "OK " || upper(status) == "OK") return {};
                return std::unexpected(Failure{status, true});
            }
            if (on_untagged) on_untagged(*r);
        }
    }
};

ImapSession::ImapSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() = default;

namespace {

MailboxError err(MailboxError::Kind kind, const ImapSession::Impl::Failure& failure) {
    return MailboxError{kind, failure.text, failure.answered};
}

// Connects to one resolved address within the step's time-out and the exchange's bounds;
// the socket (left non-blocking) or the error text.
std::expected<int, std::string> connect_address(const addrinfo* ai, const Bounds& bounds) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
        if (auto w = wait_ready(fd, POLLOUT, Clock::now() + kStepTimeout, bounds); !w) {
            ::close(fd);
            return std::unexpected(w.error());
        }
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
        if (so_error != 0) {
            ::close(fd);
            return std::unexpected(std::string(std::strerror(so_error)));
        }
    } else if (rc != 0) {
        const int e = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(e)));
    }
    return fd;
}

bool is_ip_literal(const std::string& host) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A login or select argument: quoted when ASCII, otherwise a literal.
ImapSession::Impl::Piece argument(std::string_view value) {
    if (ascii_only(value)) return {quoted(value), false};
    return {std::string(value), true};
}

}  // namespace

std::chrono::milliseconds imap_exchange_limit() {
    const std::int64_t ms = exchange_limit_for_tests_ms.load();
    if (ms > 0) return std::chrono::milliseconds(ms);
    return kImapExchangeLimit;
}

void set_imap_exchange_limit_for_tests(std::chrono::milliseconds limit) { exchange_limit_for_tests_ms = limit.count(); }

std::expected<ImapSession, MailboxError> connect_imap_session(const ImapSettings& settings, std::stop_token stop) {
    using K = MailboxError::Kind;
    if (!settings.tls) return std::unexpected(err(K::Connection, "error.mailbox.tls_required"));
    Bounds bounds{Clock::now() + imap_exchange_limit(), std::move(stop),
                  settings.host + ":" + std::to_string(settings.port)};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(settings.port);
    const int gai = ::getaddrinfo(settings.host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0 || found == nullptr) {
        const std::string text = gai != 0 && gai != EAI_NONAME ? ::gai_strerror(gai) : "could not resolve to any address";
        if (found) ::freeaddrinfo(found);
        return std::unexpected(err(K::Connection, "TCP: " + text));
    }
    auto impl = std::make_unique<ImapSession::Impl>();
    impl->bounds = std::move(bounds);
    std::string last_error = "could not resolve to any address";
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        auto fd = connect_address(ai, impl->bounds);
        if (fd) {
            impl->fd = *fd;
            break;
        }
        last_error = fd.error();
    }
    ::freeaddrinfo(found);
    if (impl->fd < 0) return std::unexpected(err(K::Connection, "TCP: " + last_error));

    ERR_clear_error();
    impl->ctx = SSL_CTX_new(TLS_client_method());
    if (!impl->ctx) return std::unexpected(err(K::Connection, "TLS: " + openssl_error_text()));
    SSL_CTX_set_min_proto_version(impl->ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(impl->ctx) != 1) {
        return std::unexpected(err(K::Connection, "TLS: " + openssl_error_text()));
    }
    impl->ssl = SSL_new(impl->ctx);
    if (!impl->ssl) return std::unexpected(err(K::Connection, "TLS: " + openssl_error_text()));
    if (is_ip_literal(settings.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(impl->ssl), settings.host.c_str());
    } else {
        SSL_set_tlsext_host_name(impl->ssl, settings.host.c_str());
        SSL_set1_host(impl->ssl, settings.host.c_str());
    }
    SSL_set_fd(impl->ssl, impl->fd);
    const auto handshake_end = Clock::now() + kStepTimeout;
    for (;;) {
        const int rc = SSL_connect(impl->ssl);
        if (rc == 1) break;
        const int code = SSL_get_error(impl->ssl, rc);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
            if (auto w = impl->wait_for_tls(code, handshake_end); !w) {
                return std::unexpected(err(K::Connection, "TLS: " + w.error()));
            }
            continue;
        }
        std::string text = openssl_error_text();
        const long verify = SSL_get_verify_result(impl->ssl);
        if (verify != X509_V_OK) {
            text = std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
        }
        if (text.empty()) text = "handshake failed";
        return std::unexpected(err(K::Connection, "TLS: " + text));
    }

    // The greeting.
    auto greeting = impl->read_response();
    if (!greeting) return std::unexpected(err(K::Login, greeting.error()));
    if (!greeting->text.starts_with("* OK") && !greeting->text.starts_with("* PREAUTH")) {
        return std::unexpected(err(K::Login, "unexpected greeting: " + greeting->text));
    }

    if (has_line_break(settings.username) || has_line_break(settings.password)) {
        return std::unexpected(err(K::Login, "user name or password holds a line break"));
    }
    if (auto r = impl->command({{"LOGIN ", false}, argument(settings.username), {" ", false},
                                argument(settings.password)});
        !r) {
        return std::unexpected(err(K::Login, r.error()));
    }
    if (has_line_break(settings.folder)) return std::unexpected(err(K::Select, "folder holds a line break"));
    std::uint32_t uid_validity = 0;
    auto selected = impl->command({{"SELECT ", false}, argument(settings.folder)}, [&](Response& resp) {
        // "* OK [UIDVALIDITY 3857529045] UIDs valid"
        const std::string line = upper(resp.text);
        const auto at = line.find("[UIDVALIDITY ");
        if (!line.starts_with("* OK") || at == std::string::npos) return;
        const auto start = at + 13;
        const auto end = line.find(']', start);
        if (end == std::string::npos) return;
        if (auto v = parse_u32(std::string_view(line).substr(start, end - start))) uid_validity = *v;
    });
    if (!selected) return std::unexpected(err(K::Select, selected.error()));
    impl->uid_validity = uid_validity;
    return ImapSession(std::move(impl));
}

std::uint32_t ImapSession::uid_validity() const { return impl_ ? impl_->uid_validity : 0; }

std::expected<std::map<std::uint32_t, std::uint64_t>, MailboxError> ImapSession::fetch_sizes(
    const std::vector<std::uint32_t>& uids) {
    std::map<std::uint32_t, std::uint64_t> sizes;
    if (uids.empty()) return sizes;
    auto r = impl_->command({{"UID FETCH " + uid_set(uids) + " (UID RFC822.SIZE)", false}}, [&](Response& resp) {
        Tokenizer t(resp);
        if (!open_fetch_answer(t)) return;
        std::optional<std::uint32_t> uid;
        std::optional<std::uint64_t> size;
        for (Token key = t.next(); key.kind == TokenKind::Atom || key.kind == TokenKind::String; key = t.next()) {
            const std::string name = upper(key.text);
            const Token value = t.next();
            if (name == "UID") uid = parse_u32(value.text);
            if (name == "RFC822.SIZE") {
                std::uint64_t v = 0;
                const auto [p, ec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), v);
                if (ec == std::errc{} && p == value.text.data() + value.text.size()) size = v;
            }
        }
        if (uid && size) sizes[*uid] = *size;
    });
    // A server that cannot read one message refuses the whole command after answering the
    // others: their sizes hold, and the message without one is judged when it is fetched.
    if (!r && !r.error().answered) return std::unexpected(err(MailboxError::Kind::Fetch, r.error()));
    return sizes;
}

std::expected<std::vector<std::uint32_t>, MailboxError> ImapSession::search_unseen() {
    std::set<std::uint32_t> uids;
    auto r = impl_->command({{"UID SEARCH UNSEEN", false}}, [&](Response& resp) {
        Tokenizer t(resp);
        if (t.next().text != "*") return;
        if (upper(t.next().text) != "SEARCH") return;
        for (Token tok = t.next(); tok.kind != TokenKind::End; tok = t.next()) {
            if (auto v = parse_u32(tok.text)) uids.insert(*v);
        }
    });
    if (!r) return std::unexpected(err(MailboxError::Kind::Search, r.error()));
    return std::vector<std::uint32_t>(uids.begin(), uids.end());
}

std::expected<void, MailboxError> ImapSession::fetch_bodies(
    const std::vector<std::uint32_t>& uids, const std::function<void(std::uint32_t, std::string&)>& on_message) {
    return fetch_sections(uids, "", on_message);
}

std::expected<void, MailboxError> ImapSession::fetch_headers(
    const std::vector<std::uint32_t>& uids, const std::function<void(std::uint32_t, std::string&)>& on_message) {
    return fetch_sections(uids, "HEADER", on_message);
}

std::expected<void, MailboxError> ImapSession::fetch_sections(
    const std::vector<std::uint32_t>& uids, const std::string& section,
    const std::function<void(std::uint32_t, std::string&)>& on_message) {
    if (uids.empty()) return {};
    const std::string item = "BODY[" + section + "]";
    auto r = impl_->command({{"UID FETCH " + uid_set(uids) + " (UID BODY.PEEK[" + section + "])", false}},
                            [&](Response& resp) {
        Tokenizer t(resp);
        if (!open_fetch_answer(t)) return;
        std::optional<std::uint32_t> uid;
        std::optional<std::string> body;
        bool oversized = false;
        int depth = 1;
        while (depth > 0) {
            Token key = t.next();
            if (key.kind == TokenKind::End) break;
            if (key.kind == TokenKind::Close) {
                --depth;
                continue;
            }
            if (key.kind == TokenKind::Open) {
                ++depth;
                continue;
            }
            const std::string name = upper(key.text);
            if (depth != 1) continue;
            if (name == "UID") {
                uid = parse_u32(t.next().text);
            } else if (name == item) {
                Token value = t.next();
                if (value.kind == TokenKind::String) {
                    oversized = value.oversized;
                    body = std::move(value.text);
                }
            } else {
                // Any other item: skip its value (an atom, a string or a list).
                Token value = t.next();
                if (value.kind == TokenKind::Open) {
                    int inner = 1;
                    while (inner > 0) {
                        Token v = t.next();
                        if (v.kind == TokenKind::End) break;
                        if (v.kind == TokenKind::Open) ++inner;
                        if (v.kind == TokenKind::Close) --inner;
                    }
                }
            }
        }
        if (!uid || !body) return;
        if (oversized) {
            spdlog::warn("mailbox: message uid {} is larger than {} bytes and is left unseen", *uid, kMaxMessageBytes);
            return;
        }
        on_message(*uid, *body);
    });
    if (!r) return std::unexpected(err(MailboxError::Kind::Fetch, r.error()));
    return {};
}

std::expected<void, MailboxError> ImapSession::mark_seen(const std::vector<std::uint32_t>& uids) {
    if (uids.empty()) return {};
    auto r = impl_->command({{"UID STORE " + uid_set(uids) + " +FLAGS (\\Seen)", false}});
    if (!r) return std::unexpected(err(MailboxError::Kind::Fetch, r.error()));
    return {};
}

void ImapSession::logout() {
    if (!impl_) return;
    (void)impl_->command({{"LOGOUT", false}});
}

std::expected<FetchOutcome, FetchError> fetch_unseen_messages(const ImapSettings& settings, const FilterSet& filters,
                                                              const MailSink& sink, std::stop_token stop) {
    auto session = connect_imap_session(settings, std::move(stop));
    if (!session) return std::unexpected(FetchError(session.error()));
    auto uids = session->search_unseen();
    if (!uids) return std::unexpected(FetchError(uids.error()));
    const std::uint32_t uid_validity = session->uid_validity();
    FetchOutcome outcome;
    std::vector<std::uint32_t> taken;         // stored by the sink, to be flagged \Seen
    std::optional<CoreError> sink_error;
    std::set<std::uint32_t> answered;          // the server sent the message (whatever became of it)

    const auto take = [&](const FetchedMail& mail, const FetchedMail& judged) {
        if (!message_passes_filters(filters, judged)) return;
        ++outcome.accepted;
        if (auto stored = sink(mail); !stored) {
            sink_error = stored.error();
            return;
        }
        taken.push_back(mail.uid);
    };
    // Sizes, then the bodies of the messages within the limit and the headers of the larger
    // ones; each message the server sends goes to `take` as it arrives.
    const auto fetch_group = [&](const std::vector<std::uint32_t>& group) -> std::expected<void, MailboxError> {
        auto sizes = session->fetch_sizes(group);
        if (!sizes) return std::unexpected(sizes.error());
        std::vector<std::uint32_t> small;
        std::vector<std::uint32_t> large;
        for (const auto uid : group) {
            const auto size = sizes->find(uid);
            if (size != sizes->end() && size->second > kMaxMessageBytes) {
                large.push_back(uid);
            } else {
                small.push_back(uid);
            }
        }
        auto fetched = session->fetch_bodies(small, [&](std::uint32_t uid, std::string& raw) {
            answered.insert(uid);
            if (sink_error) return;
            auto mail = parse_mail_message(uid, raw);
            raw.clear();
            raw.shrink_to_fit();
            if (!mail) return;
            mail->uid_validity = uid_validity;
            take(*mail, *mail);
        });
        if ((!fetched && !fetched.error().answered) || sink_error) return fetched;
        auto headers = session->fetch_headers(large, [&](std::uint32_t uid, std::string& raw) {
            answered.insert(uid);
            const auto size = sizes->find(uid);
            if (sink_error || size == sizes->end()) return;
            auto mail = parse_mail_message(uid, raw + "\r\n");
            if (!mail) return;
            mail->attachments.clear();
            mail->uid_validity = uid_validity;
            mail->refused_size = size->second;
            // Judged as the mail with attachments it is; none of them is read.
            FetchedMail judged = *mail;
            judged.attachments.push_back({"attachment", "application/octet-stream", ""});
            take(*mail, judged);
        });
        if (!headers && !headers.error().answered) return headers;
        if (!fetched) return fetched;
        return headers;
    };

    for (std::size_t start = 0; start < uids->size(); start += kFetchBatchSize) {
        const std::vector<std::uint32_t> batch(uids->begin() + static_cast<std::ptrdiff_t>(start),
                                               uids->begin() + static_cast<std::ptrdiff_t>(
                                                                   std::min(uids->size(), start + kFetchBatchSize)));
        taken.clear();
        answered.clear();
        auto fetched = fetch_group(batch);
        if (!fetched && fetched.error().answered && !sink_error) {
            // The server refused the batch over a message it cannot deliver, after sending the
            // others. Each message it did not send is asked for alone: the one that fails again
            // is left unseen and named, the rest are taken.
            const std::set<std::uint32_t> sent = answered;
            fetched = std::expected<void, MailboxError>();
            for (const auto uid : batch) {
                if (sent.contains(uid) || sink_error) continue;
                auto one = fetch_group({uid});
                if (one) continue;
                if (!one.error().answered) {
                    fetched = std::move(one);
                    break;
                }
                outcome.left.push_back({uid, one.error().display()});
            }
        }
        if (!fetched && !fetched.error().answered) {
            // The connection is no longer in a known state: nothing of this batch is flagged.
            return std::unexpected(FetchError(fetched.error()));
        }
        if (auto marked = session->mark_seen(taken); !marked) {
            spdlog::warn("Failed to mark IMAP messages as Seen: {}", marked.error().text);
        }
        if (sink_error) {
            session->logout();
            return std::unexpected(FetchError(*sink_error));
        }
    }
    session->logout();
    return outcome;
}

}  // namespace vorandel::api::mailbox

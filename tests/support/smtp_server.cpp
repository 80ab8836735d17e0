/*
 * Runs a small SMTP server on the loopback address in a thread of its own and keeps the mails it
 * receives, so a test can look at what a client really sent. The constructor opens the port and
 * starts the thread, which takes connections one after another and walks each through the SMTP
 * dialogue, with TLS and login where the options ask for them. Finished mails and the counters are
 * shared with the test under one mutex, and a pipe wakes the thread when the server is destroyed.
 * The rest takes received mails apart: headers, MIME parts, base64 and encoded header words.
 */
#include "smtp_server.hpp"

#include "line_connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <csignal>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace vorandel::test_support {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && lower(text.substr(0, prefix.size())) == lower(prefix);
}

// The address between angle brackets after "MAIL FROM:" or "RCPT TO:".
std::string path_argument(std::string_view line) {
    const auto open = line.find('<');
    const auto close = line.find('>', open == std::string_view::npos ? 0 : open);
    // Parameters after the closing bracket are left out: "MAIL FROM:<x> SIZE=12" gives "x".
    // Without brackets everything after the colon is returned, spaces included.
    if (open == std::string_view::npos || close == std::string_view::npos) {
        const auto colon = line.find(':');
        return colon == std::string_view::npos ? std::string() : std::string(line.substr(colon + 1));
    }
    return std::string(line.substr(open + 1, close - open - 1));
}

}  // namespace

// Returns the first header of that name, unfolded, or nullopt. A folded line is added with its
// leading white space, so "Subject: a" followed by " b" gives "a b". Data without a blank line is
// searched as headers throughout.
std::optional<std::string> ReceivedMail::header(const std::string& name) const {
    const auto end = data.find("\r\n\r\n");
    const std::string_view head = std::string_view(data).substr(0, end == std::string::npos ? data.size() : end);
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = head.size();
        const std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 2;
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            if (found) *found += std::string(line);  // continuation of a folded header
            continue;
        }
        // The value is complete only at the first line that is not a continuation, so the search
        // ends here and not where the name matched.
        if (found) break;
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && lower(line.substr(0, colon)) == lower(name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            found = std::string(value);
        }
    }
    return found;
}

std::string ReceivedMail::body() const {
    const auto end = data.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : data.substr(end + 4);
}

namespace {

// Headers and body of one entity: the header block (up to the blank line) and the rest.
std::pair<std::string_view, std::string_view> split_entity(std::string_view entity) {
    // The header block keeps the line end of its last header, while the blank line itself belongs
    // to neither half.
    const auto end = entity.find("\r\n\r\n");
    if (end == std::string_view::npos) return {entity, {}};
    return {entity.substr(0, end + 2), entity.substr(end + 4)};
}

// The value of a header in a header block (case-insensitive name, first line only).
std::string header_value(std::string_view head, std::string_view name) {
    std::size_t pos = 0;
    while (pos < head.size()) {
        auto eol = head.find("\r\n", pos);
        if (eol == std::string_view::npos) eol = head.size();
        const std::string_view line = head.substr(pos, eol - pos);
        pos = eol + 2;
        const auto colon = line.find(':');
        if (colon != std::string_view::npos && lower(line.substr(0, colon)) == lower(name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            return std::string(value);
        }
    }
    return {};
}

// Walks the MIME tree depth first and adds the plain text leaves to out in message order. A
// multipart calls this again for each of its parts, so nested multiparts need no case of their
// own.
void collect_text_parts(std::string_view entity, std::vector<std::string>& out) {
    const auto [head, body] = split_entity(entity);
    const std::string type = lower(header_value(head, "Content-Type"));
    if (type.starts_with("multipart/")) {
        const auto at = type.find("boundary=\"");
        if (at == std::string::npos) return;
        // The boundary as written (its letter case kept), from the original header.
        const std::string original = header_value(head, "Content-Type");
        // Lowering the text does not change its length, so the position found in the lowered copy
        // also fits the original. The 10 is the length of boundary=" with its opening quote.
        const auto close = original.find('"', at + 10);
        const std::string delimiter = "--" + original.substr(at + 10, close - at - 10);
        std::size_t pos = body.find(delimiter);
        while (pos != std::string_view::npos) {
            pos += delimiter.size();
            if (body.substr(pos, 2) == "--") break;  // the closing delimiter
            pos += 2;                                 // the CRLF after the delimiter
            // The search includes the line end before the delimiter, so the same characters in the
            // middle of a line do not end a part. The part handed on keeps that line end, and pos
            // then stands on the next delimiter, where the loop expects it. A part with no
            // delimiter after it is not collected.
            const auto next = body.find("\r\n" + delimiter, pos);
            if (next == std::string_view::npos) break;
            collect_text_parts(body.substr(pos, next + 2 - pos), out);
            pos = next + 2;
        }
        return;
    }
    // A part without a Content-Type counts as plain text, which is the MIME default. Matching the
    // start lets parameters such as a charset follow.
    if (!type.empty() && !type.starts_with("text/plain")) return;
    if (lower(header_value(head, "Content-Transfer-Encoding")) == "base64") {
        out.push_back(base64_decode(body));
    } else {
        out.emplace_back(body);
    }
}

}  // namespace

std::vector<std::string> ReceivedMail::text_parts() const {
    std::vector<std::string> out;
    collect_text_parts(data, out);
    return out;
}

SmtpServer::SmtpServer(SmtpServerOptions options) : options_(std::move(options)) {
    if (::pipe(wake_pipe_) != 0) throw std::runtime_error("pipe failed");
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, so servers can run side by side; getsockname reads
    // the chosen one back.
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0) {
        throw std::runtime_error("bind/listen on 127.0.0.1 failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (!options_.tls_certificate_file.empty()) {
        // This holds for the whole process, not just for this server. OpenSSL writes to the socket
        // without MSG_NOSIGNAL, so a closed peer would otherwise end the test program.
        std::signal(SIGPIPE, SIG_IGN);  // a client that gives up on the handshake hangs up
        tls_context_ = SSL_CTX_new(TLS_server_method());
        if (tls_context_ == nullptr ||
            SSL_CTX_use_certificate_chain_file(tls_context_, options_.tls_certificate_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(tls_context_, options_.tls_key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
            throw std::runtime_error("test SMTP server: cannot load the TLS certificate or key");
        }
    }
    // Started last, because the thread uses the sockets, the options and the TLS context as soon
    // as it runs.
    thread_ = std::thread([this] { run(); });
}

SmtpServer::~SmtpServer() {
    const char byte = 'x';
    // Both accept_connection and the LineConnection in serve are given the reading end of this
    // pipe, so the byte reaches the thread whether it waits for a client or for a line.
    [[maybe_unused]] const auto n = ::write(wake_pipe_[1], &byte, 1);
    // The join comes before the closing: the thread uses these descriptors and the TLS context,
    // and it fills held_ without the mutex.
    if (thread_.joinable()) thread_.join();
    for (const int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    if (tls_context_ != nullptr) SSL_CTX_free(tls_context_);
}

std::vector<ReceivedMail> SmtpServer::messages() const {
    // The caller gets a copy made under the lock, so it can go through the mails while the thread
    // adds more.
    std::lock_guard lock(mutex_);
    return messages_;
}

std::size_t SmtpServer::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

std::size_t SmtpServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void SmtpServer::run() {
    // Connections are served one at a time. While serve runs, a second client can connect through
    // the listen backlog but gets no greeting until the first session ends.
    while (const auto accepted = accept_connection(listen_fd_, wake_pipe_[0])) {
        const int fd = *accepted;
        {
            std::lock_guard lock(mutex_);
            ++connections_;
        }
        if (options_.hang) {
            // Such a connection is counted in connections_ but never in sessions_.
            held_.push_back(fd);  // never answered; closed when the server ends
            continue;
        }
        serve(fd);
        ::close(fd);
        // Taken only after serve has returned, as serve locks the same mutex to store a mail. Once
        // a session is counted, its mails are therefore already in messages_.
        std::lock_guard lock(mutex_);
        ++sessions_;
    }
}

// Runs one SMTP session until QUIT, a lost connection or a failed handshake. The mail being built
// lives in current, while the login is kept beside it and so outlasts a single mail.
void SmtpServer::serve(int fd) {
    LineConnection c(fd, wake_pipe_[0]);
    // With implicit TLS the handshake comes before the greeting, and without a loaded certificate
    // the session ends without a word.
    if (options_.implicit_tls && (tls_context_ == nullptr || !c.start_tls(tls_context_))) return;
    if (!c.send("220 127.0.0.1 test SMTP ready\r\n")) return;
    // STARTTLS can be advertised without a certificate; the command is then answered with 454 and
    // the session goes on unencrypted.
    const bool offer_starttls = !options_.implicit_tls && (options_.advertise_starttls || tls_context_ != nullptr);
    ReceivedMail current;
    std::optional<std::string> user;
    std::optional<std::string> password;
    // Clears the envelope and data between mails but keeps the greeting, since a client greets
    // once and may then send several mails.
    auto reset = [&] {
        const std::string greeting = current.greeting;
        current = ReceivedMail{};
        current.greeting = greeting;
    };
    for (;;) {
        auto line = c.read_line();
        if (!line) return;
        const std::string& l = *line;
        if (starts_with_ci(l, "EHLO ") || starts_with_ci(l, "HELO ")) {
            current = ReceivedMail{};
            current.greeting = l.substr(5);
            if (starts_with_ci(l, "HELO ")) {
                c.send("250 127.0.0.1\r\n");
                continue;
            }
            // In a reply of several lines a hyphen after the code announces another line and a
            // space marks the last. The SIZE line must stay at the end, or the client keeps
            // waiting.
            std::string reply = "250-127.0.0.1 hello\r\n250-8BITMIME\r\n";
            if (offer_starttls && !c.over_tls()) reply += "250-STARTTLS\r\n";
            if (options_.advertise_auth) reply += "250-AUTH PLAIN LOGIN\r\n";
            reply += "250 SIZE 10485760\r\n";
            c.send(reply);
        } else if (starts_with_ci(l, "STARTTLS")) {
            if (tls_context_ == nullptr || c.over_tls()) {
                c.send("454 4.7.0 TLS not available\r\n");
                continue;
            }
            c.send("220 2.0.0 Ready to start TLS\r\n");
            if (!c.start_tls(tls_context_)) return;
            current = ReceivedMail{};  // the client greets again over TLS
            // A login made before the handshake does not count after it, so with require_auth the
            // client has to log in again over TLS.
            user.reset();
            password.reset();
        } else if (starts_with_ci(l, "AUTH PLAIN")) {
            // "AUTH PLAIN " is 11 characters long. The credentials may follow on the same line; if
            // not, an empty challenge asks for them on the next.
            std::string payload = l.size() > 11 ? l.substr(11) : std::string();
            if (payload.empty()) {
                c.send("334 \r\n");
                auto next = c.read_line();
                if (!next) return;
                payload = *next;
            }
            const std::string decoded = base64_decode(payload);  // authzid \0 user \0 password
            // Two NUL bytes divide the three fields. For NUL, "u", NUL, "p" they stand at 0 and 2,
            // which gives the user "u" and the password "p". An empty first field is accepted.
            const auto first = decoded.find('\0');
            const auto second = first == std::string::npos ? std::string::npos : decoded.find('\0', first + 1);
            if (second == std::string::npos) {
                c.send("501 malformed PLAIN response\r\n");
                continue;
            }
            user = decoded.substr(first + 1, second - first - 1);
            password = decoded.substr(second + 1);
            // No pair is turned down: the server only records what was sent, and the test compares
            // it through auth_user and auth_password.
            c.send("235 2.7.0 Authentication successful\r\n");
        } else if (starts_with_ci(l, "AUTH LOGIN")) {
            std::string user_b64 = l.size() > 11 ? l.substr(11) : std::string();
            if (user_b64.empty()) {
                c.send("334 VXNlcm5hbWU6\r\n");
                auto next = c.read_line();
                if (!next) return;
                user_b64 = *next;
            }
            // The user name may come with the command, but the password is always asked for
            // separately. Both are stored only once both have arrived.
            c.send("334 UGFzc3dvcmQ6\r\n");
            auto pass_b64 = c.read_line();
            if (!pass_b64) return;
            user = base64_decode(user_b64);
            password = base64_decode(*pass_b64);
            c.send("235 2.7.0 Authentication successful\r\n");
        } else if (starts_with_ci(l, "MAIL FROM:")) {
            if (options_.require_auth && !user) {
                c.send("530 5.7.0 Authentication required\r\n");
                continue;
            }
            // A new MAIL FROM drops the recipients of a mail that was begun but not sent.
            reset();
            current.mail_from = path_argument(l);
            c.send("250 2.1.0 Ok\r\n");
        } else if (starts_with_ci(l, "RCPT TO:")) {
            const std::string to = path_argument(l);
            // The address is compared exactly, letter case included. A refused recipient is not
            // recorded, but the mail can still go to the others.
            if (options_.refuse_recipient && *options_.refuse_recipient == to) {
                c.send("550 5.1.1 Mailbox unavailable\r\n");
                continue;
            }
            current.rcpt_to.push_back(to);
            c.send("250 2.1.5 Ok\r\n");
        } else if (starts_with_ci(l, "DATA")) {
            // This also catches a client that goes on after its only recipient was refused.
            if (current.rcpt_to.empty()) {
                c.send("554 5.5.1 No valid recipients\r\n");
                continue;
            }
            c.send("354 End data with <CR><LF>.<CR><LF>\r\n");
            std::string data;
            for (;;) {
                auto d = c.read_line();
                if (!d) return;
                // The end is tested before a dot is removed. A text line holding a single dot
                // arrives as "..", is not taken for the end, and is stored as ".".
                if (*d == ".") break;
                std::string_view text = *d;
                if (!text.empty() && text.front() == '.') text.remove_prefix(1);  // dot-unstuffing
                data.append(text);
                data.append("\r\n");
            }
            current.data = std::move(data);
            current.auth_user = user;
            current.auth_password = password;
            current.over_tls = c.over_tls();
            {
                // The mail is stored before the 250 goes out, so a test whose client has seen the
                // reply will find it in messages(). A connection lost during the data leaves
                // nothing behind.
                std::lock_guard lock(mutex_);
                messages_.push_back(current);
            }
            reset();
            c.send("250 2.0.0 Ok: queued\r\n");
        } else if (starts_with_ci(l, "RSET")) {
            reset();
            c.send("250 2.0.0 Ok\r\n");
        } else if (starts_with_ci(l, "NOOP")) {
            c.send("250 2.0.0 Ok\r\n");
        } else if (starts_with_ci(l, "QUIT")) {
            c.send("221 2.0.0 Bye\r\n");
            return;
        } else {
            c.send("502 5.5.2 Command not recognized\r\n");
        }
    }
}

// Turns CRLF into LF, so a test can compare with ordinary string literals. A carriage return
// without a line feed after it is kept.
std::string with_line_feeds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

// Decodes the UTF-8 base64 words of a header and copies the text around them. "=?utf-8?B?QQ==?=
// =?utf-8?B?Qg==?=" gives "AB". The marker is matched in exactly this letter case, and words in
// another charset or encoding stay as they are.
std::string decode_header(std::string_view value) {
    std::string out;
    std::size_t pos = 0;
    while (pos < value.size()) {
        const auto start = value.find("=?utf-8?B?", pos);
        if (start == std::string_view::npos) {
            out += value.substr(pos);
            break;
        }
        const std::string_view between = value.substr(pos, start - pos);
        // White space that only separates two encoded words is not part of the text, as a long
        // value is split that way. With other characters in between, as in "Re: ", it is kept.
        if (between.find_first_not_of(" \t") != std::string_view::npos) out += between;
        const auto end = value.find("?=", start + 10);
        out += base64_decode(value.substr(start + 10, end - start - 10));
        pos = end + 2;
    }
    return out;
}

// Characters outside the alphabet, such as the line ends of a wrapped body, are skipped, and the
// first "=" ends the input.
std::string base64_decode(std::string_view in) {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned int buffer = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=') break;
        const auto pos = alphabet.find(c);
        if (pos == std::string_view::npos) continue;
        // Six bits come in per character and a byte goes out once eight are waiting. For "QQ=="
        // the buffer becomes 16, then 1040 with 12 bits; shifted right by 4 that is 65, "A", and
        // the last 4 bits are dropped. Older bits run off the top of the unsigned buffer without
        // harm, since at most 12 are in use.
        buffer = (buffer << 6U) | static_cast<unsigned int>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> static_cast<unsigned int>(bits)) & 0xFFU));
        }
    }
    return out;
}

}  // namespace vorandel::test_support

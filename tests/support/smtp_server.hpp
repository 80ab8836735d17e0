#pragma once
// Test support: a small SMTP server on 127.0.0.1 with an ephemeral port. It speaks plain
// SMTP (no TLS): EHLO/HELO, optional AUTH PLAIN and AUTH LOGIN (any credentials are
// accepted and recorded), MAIL FROM, RCPT TO, DATA with dot-unstuffing, RSET, NOOP and
// QUIT, and keeps every accepted message for assertions. Like a relay that accepts by
// address it takes mail without AUTH, unless told to require it. Connections are served
// one at a time on the server's own thread.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace vorandel::test_support {

struct ReceivedMail {
    std::string greeting;                // the argument of EHLO or HELO
    std::optional<std::string> auth_user;      // set when the client authenticated
    std::optional<std::string> auth_password;
    std::string mail_from;               // the reverse path without angle brackets
    std::vector<std::string> rcpt_to;    // forward paths without angle brackets
    std::string data;                    // the message as transferred, dot-unstuffed, CRLF kept
    bool over_tls = false;               // the message came over a TLS connection

    // The value of the first header of that name (case-insensitive), unfolded; nullopt
    // when the message has no such header.
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const;
    // Everything after the blank line that ends the headers.
    [[nodiscard]] std::string body() const;
    // The text/plain parts of the message (the message itself, or the parts of a
    // multipart/mixed one), each with its transfer encoding undone, line endings as sent.
    [[nodiscard]] std::vector<std::string> text_parts() const;
};

struct SmtpServerOptions {
    bool advertise_auth = true;          // "AUTH PLAIN LOGIN" in the EHLO reply
    bool require_auth = false;           // MAIL FROM before a login is refused with 530
    bool advertise_starttls = false;     // offers STARTTLS; refuses it unless TLS files are set
    // Certificate chain and key (PEM files) for TLS. With them STARTTLS is offered and
    // carried out; with implicit_tls as well, every connection begins with TLS instead.
    std::string tls_certificate_file;
    std::string tls_key_file;
    bool implicit_tls = false;
    // When set, RCPT TO for this address is refused with 550.
    std::optional<std::string> refuse_recipient;
    // A server that accepts every connection and then never answers, not even with its
    // greeting, until it ends (it holds each connection open, all at once).
    bool hang = false;
};

// The bytes of base64 text (characters outside the alphabet are skipped).
std::string base64_decode(std::string_view in);

// Text with each CRLF of the transfer read as a line feed, as the system composed it.
std::string with_line_feeds(std::string_view text);

// A header value with its UTF-8 base64 encoded words decoded (folding already removed);
// white space between two encoded words is dropped.
std::string decode_header(std::string_view value);

class SmtpServer {
public:
    explicit SmtpServer(SmtpServerOptions options = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // A copy of the messages accepted so far, in order.
    [[nodiscard]] std::vector<ReceivedMail> messages() const;
    // The number of connections that have been served to their end.
    [[nodiscard]] std::size_t sessions() const;
    // The number of connections accepted so far.
    [[nodiscard]] std::size_t connections() const;

private:
    void run();
    void serve(int fd);

    SmtpServerOptions options_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<ReceivedMail> messages_;
    std::size_t sessions_ = 0;
    std::size_t connections_ = 0;
    std::vector<int> held_;  // the connections a hanging server holds
    std::thread thread_;
    ssl_ctx_st* tls_context_ = nullptr;  // set when TLS files are given
};

}  // namespace vorandel::test_support

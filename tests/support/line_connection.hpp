#pragma once

// The connections of the test servers (mail, mailbox): accepted until the server's wake
// pipe is written, and read line by line, plain or over TLS; a read ends (nullopt) when
// the peer goes or the wake pipe is written.

#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel::test_support {

// The next connection of a listening socket; nullopt once the wake pipe is written (the
// server stops) or the socket fails.
inline std::optional<int> accept_connection(int listen_fd, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if ((fds[1].revents & POLLIN) != 0) return std::nullopt;
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return fd;
    }
}

class LineConnection {
public:
    LineConnection(int fd, int wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
    ~LineConnection() {
        if (ssl_ != nullptr) {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        ERR_clear_error();
    }
    LineConnection(const LineConnection&) = delete;
    LineConnection& operator=(const LineConnection&) = delete;

    // Turns the connection into a TLS connection (server side); false when the
    // handshake fails. Anything the client sent before the handshake is dropped.
    bool start_tls(SSL_CTX* context) {
        buffer_.clear();
        ssl_ = SSL_new(context);
        if (ssl_ == nullptr) return false;
        SSL_set_fd(ssl_, fd_);
        if (SSL_accept(ssl_) != 1) {
            ERR_clear_error();
            return false;
        }
        return true;
    }
    [[nodiscard]] bool over_tls() const { return ssl_ != nullptr; }

    bool send(std::string_view text) {
        while (!text.empty()) {
            const auto n = ssl_ != nullptr ? static_cast<long>(SSL_write(ssl_, text.data(), static_cast<int>(text.size())))
                                           : static_cast<long>(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL));
            if (n <= 0) {
                ERR_clear_error();
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // One line without its line ending; nullopt when the peer closed or the server stops.
    std::optional<std::string> read_line() {
        for (;;) {
            const auto lf = buffer_.find('\n');
            if (lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
                pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return std::nullopt;
                }
                if ((fds[1].revents & POLLIN) != 0) return std::nullopt;
            }
            char chunk[4096];
            const auto n = ssl_ != nullptr ? static_cast<long>(SSL_read(ssl_, chunk, sizeof chunk))
                                           : static_cast<long>(::recv(fd_, chunk, sizeof chunk, 0));
            if (n <= 0) {
                ERR_clear_error();
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_;
    int wake_fd_;
    SSL* ssl_ = nullptr;
    std::string buffer_;
};

}  // namespace vorandel::test_support

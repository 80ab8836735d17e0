#pragma once
// Test support: an HTTP client on a plain socket, for requests whose bytes the test sends
// one by one, later or never, and the answers it reads back as they come.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vorandel::test_support {

struct Answer {
    int status = 0;
    std::multimap<std::string, std::string> headers;  // names in lower case
    std::string body;
    [[nodiscard]] std::optional<std::string> header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// A client connection on a plain socket, so that the test decides byte by byte what the
// server gets. Reads, and sends the server does not take, give up after `wait`.
class RawConnection {
public:
    explicit RawConnection(std::uint16_t port, std::chrono::seconds wait = std::chrono::seconds(10))
        : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{static_cast<time_t>(wait.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    [[nodiscard]] bool connected() const { return connected_; }

    bool send(std::string_view data) const {
        while (!data.empty()) {
            const auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    [[nodiscard]] std::uint16_t local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // One answer; with `head_only` no body is expected whatever Content-Length says.
    std::optional<Answer> read_answer(bool head_only = false) {
        std::size_t end;
        while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return std::nullopt;
        }
        Answer answer;
        std::string_view head(pending_.data(), end);
        const auto first_line_end = head.find("\r\n");
        const std::string_view status_line = head.substr(0, first_line_end);
        if (!status_line.starts_with("HTTP/1.1 ")) return std::nullopt;
        answer.status = std::stoi(std::string(status_line.substr(9, 3)));
        std::size_t pos = first_line_end == std::string_view::npos ? head.size() : first_line_end + 2;
        while (pos < head.size()) {
            auto line_end = head.find("\r\n", pos);
            if (line_end == std::string_view::npos) line_end = head.size();
            const std::string_view line = head.substr(pos, line_end - pos);
            const auto colon = line.find(':');
            std::string name(line.substr(0, colon));
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string_view value = line.substr(colon + 1);
            while (value.starts_with(' ')) value.remove_prefix(1);
            answer.headers.emplace(name, std::string(value));
            pos = line_end + 2;
        }
        pending_.erase(0, end + 4);
        const auto length = answer.header("content-length");
        const std::size_t size = (head_only || !length) ? 0 : std::stoul(*length);
        while (pending_.size() < size) {
            if (!fill()) return std::nullopt;
        }
        answer.body = pending_.substr(0, size);
        pending_.erase(0, size);
        return answer;
    }

    // Whether the server ended the connection (end of stream or reset) within the wait.
    bool closed_by_server() {
        char buf[4096];
        for (;;) {
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
        }
    }

private:
    bool fill() {
        char buf[16384];
        const auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    bool connected_ = false;
    std::string pending_;
};

}  // namespace vorandel::test_support

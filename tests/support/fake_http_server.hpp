#pragma once
// A small HTTP server for tests that need a remote party (a register, an identity
// provider): it listens on an ephemeral loopback port, answers each request with the
// handler routed by method and exact path (404 when none is), and closes the
// connection after every answer.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "vorandel/api/http.hpp"

namespace vorandel::test_support {

class FakeHttpServer {
public:
    // The request carries the decoded path and query, headers (names in lower case) and body.
    using Handler = std::function<api::Response(const api::Request&)>;

    FakeHttpServer();
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    // Routes may be added at any time, also while requests are served.
    void route(const std::string& method, const std::string& path, Handler handler);

    // A fixed answer for (method, path), JSON unless the headers name another type.
    void reply(const std::string& method, const std::string& path, int status, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {});

    // Requests to (method, path) are read and recorded but never answered: each connection
    // stays open, without a byte of answer, until the server ends (a service that hangs).
    void hang(const std::string& method, const std::string& path);

    // Every request received so far in arrival order, also those without a route.
    [[nodiscard]] std::vector<api::Request> requests() const;
    // Those for one decoded path.
    [[nodiscard]] std::vector<api::Request> requests_to(const std::string& path) const;
    void clear_requests();

    [[nodiscard]] std::uint16_t port() const;
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorandel::test_support

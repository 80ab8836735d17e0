#pragma once
// The HTTP listener. This is the only place that knows the HTTP server library:
// it reads each request into our own record, hands it to the dispatcher on a worker
// thread, and writes the answer back.
//
// Reads are asynchronous and every one of them has a deadline, so an idle or slow
// connection holds no thread: the request head must arrive within `head_timeout`, each
// body within `body_timeout`, and a kept-alive connection that sends nothing for
// `idle_timeout` is closed. The dispatcher runs on a bounded pool of worker threads,
// never on the threads that do the network I/O.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "vorandel/api/http.hpp"
#include "vorandel/web/config.hpp"

namespace vorandel::web {

// The largest body a request may carry, and how a larger one is refused.
struct BodyLimit {
    BodyLimit(std::size_t limit) : bytes(limit) {}  // NOLINT(google-explicit-constructor): a size is a limit
    BodyLimit(std::size_t limit, std::string text) : bytes(limit), refusal(std::move(text)) {}
    std::size_t bytes;
    // The text of the 413 answer; empty: "Failed to buffer the request body: length limit
    // exceeded".
    std::string refusal;
};

struct HttpShellOptions {
    // The whole request head (request line and header fields), from the first byte.
    std::chrono::milliseconds head_timeout{std::chrono::seconds(10)};
    // Each request body, from the end of its head.
    std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
    // Writing one answer.
    std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
    // Request line plus header fields; a larger head is answered 431.
    std::size_t max_head_bytes = 16 * 1024;
    // The largest body a request may carry, decided from its head (method, path,
    // headers; the body is still empty). A declared length above it is answered 413
    // before any of the body is read; a chunked body is cut off at it. Unset: 2 MiB.
    std::function<BodyLimit(const api::Request& head)> body_limit;
    // A request whose body limit is above this has its body read into an unnamed
    // temporary file instead of memory (api::Request::spooled_body). Unset: never.
    // When that file cannot be made or written (the temporary folder is full), the
    // request is answered with the storage error (500 `error.storage`, the log naming
    // the folder) and what the client still sends is drained as for a 413.
    std::size_t spool_bodies_above = static_cast<std::size_t>(-1);
    // Applied to the answers the listener gives by itself (400, 413, 431, 500), so
    // that they carry the same fixed headers as every other answer.
    std::function<void(api::Response&)> decorate_refusal;
    // Handler threads for requests that find the I/O threads busy; 0 means max(32, 4 per
    // hardware core): handlers mostly wait on commits.
    unsigned worker_threads = 0;
    // Network I/O threads, which also run handlers as long as one of them stays free for
    // the network; 0 means 2.
    unsigned io_threads = 0;
};

class HttpShell {
public:
    using Dispatch = std::function<api::Response(api::Request&)>;

    explicit HttpShell(Dispatch dispatch, HttpShellOptions options = {});
    ~HttpShell();
    HttpShell(const HttpShell&) = delete;
    HttpShell& operator=(const HttpShell&) = delete;

    // Binds the listener; returns the bound port (useful with port 0) or the OS error text.
    std::expected<std::uint16_t, std::string> bind(const BindAddress& address, std::uint16_t port);
    // Serves until stop() is called or the loop fails; false on failure.
    bool serve();
    // Ends serve() promptly; may be called from any thread, also before serve().
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorandel::web

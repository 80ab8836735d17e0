#pragma once
// The HTTP listener. This is the only place that knows the HTTP server library:
// it turns each request into our own record, hands it to the dispatcher, and writes
// the answer back.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "vorandel/api/http.hpp"
#include "vorandel/web/config.hpp"

namespace vorandel::web {

class HttpShell {
public:
    using Dispatch = std::function<api::Response(api::Request&)>;

    explicit HttpShell(Dispatch dispatch);
    ~HttpShell();
    HttpShell(const HttpShell&) = delete;
    HttpShell& operator=(const HttpShell&) = delete;

    // Binds the listener; returns the bound port (useful with port 0) or the OS error text.
    std::expected<std::uint16_t, std::string> bind(const BindAddress& address, std::uint16_t port);
    // Serves until stop() is called or the loop fails; false on failure.
    bool serve();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vorandel::web

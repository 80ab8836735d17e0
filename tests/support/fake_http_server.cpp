/*
 * Serves HTTP/1.1 on a loopback port from one background thread that runs the Asio loop. Each
 * accepted connection goes through accept, serve and record, and is then either held open without
 * an answer or answered by the routed handler and shut down. The mutex guards the routes, the
 * hanging pairs and the recorded requests, which the test's thread and the server's thread share.
 * Routes are looked up when a request arrives, so they can be added after the constructor has
 * started the thread.
 */
#include "fake_http_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vorandel::test_support {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

struct FakeHttpServer::Impl {
    // Declared first and so destroyed last: the acceptor and the held streams need a living
    // io_context when they close.
    net::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::uint16_t port = 0;
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Handler> routes;
    std::set<std::pair<std::string, std::string>> hanging;
    // Touched only by the server thread until that is joined, hence without the mutex.
    std::vector<std::shared_ptr<beast::tcp_stream>> held;  // hanging requests' connections
    std::vector<api::Request> seen;
    std::thread thread;

    // Records the request; false when it is to hang.
    bool record(const api::Request& request) {
        std::lock_guard lock(mutex);
        seen.push_back(request);
        return hanging.count({request.method, request.path}) == 0;
    }

    api::Response answer(const api::Request& request) {
        // The handler is copied out and called without the lock, so it may itself call route() or
        // requests(); std::mutex is not recursive. A slow handler still holds up the other
        // connections, as they share one thread.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            const auto it = routes.find({request.method, request.path});
            if (it == routes.end()) return api::Response::text(404, "no route");
            handler = it->second;
        }
        return handler(request);
    }

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            // Any other accept error drops just that connection; the next accept is armed all the
            // same.
            if (ec == net::error::operation_aborted) return;
            if (!ec) serve(std::make_shared<beast::tcp_stream>(std::move(socket)));
            accept();
        });
    }

    void serve(const std::shared_ptr<beast::tcp_stream>& stream) {
        auto buffer = std::make_shared<beast::flat_buffer>();
        auto in = std::make_shared<http::request<http::string_body>>();
        // One limit of 30 seconds covers both the read and the later write, since it is not
        // renewed in between.
        stream->expires_after(std::chrono::seconds(30));
        // The captured shared pointers keep stream, buffer and message alive until the read ends.
        // On an error the last of them goes, and the connection closes without being recorded.
        http::async_read(*stream, *buffer, *in, [this, stream, buffer, in](beast::error_code ec, std::size_t) {
            if (ec) return;
            api::Request request;
            request.method = std::string(in->method_string());
            const std::string target(in->target().data(), in->target().size());
            const auto q = target.find('?');
            // "/a?x=1" splits into "/a" and "x=1"; without a "?" q is npos and substr takes the
            // whole target.
            request.raw_path = target.substr(0, q);
            request.path = api::percent_decode(request.raw_path, false);
            if (q != std::string::npos) request.raw_query = target.substr(q + 1);
            request.query = api::parse_query_string(request.raw_query);
            for (const auto& field : *in) {
                std::string name(field.name_string().data(), field.name_string().size());
                for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                request.headers.emplace(std::move(name), std::string(field.value().data(), field.value().size()));
            }
            request.body = std::move(in->body());

            if (!record(request)) {
                // No time limit on a connection without an operation: held until the end.
                stream->expires_never();
                held.push_back(stream);
                return;
            }
            api::Response answered = answer(request);
            auto out = std::make_shared<http::response<http::string_body>>(
                static_cast<http::status>(answered.status), 11);
            for (const auto& [name, value] : answered.headers) out->insert(name, value);
            out->body() = std::move(answered.body);
            out->keep_alive(false);
            // Sets Content-Length from the body, so it has to come after the body is in place.
            out->prepare_payload();
            http::async_write(*stream, *out, [stream, out](beast::error_code, std::size_t) {
                beast::error_code ignored;
                stream->socket().shutdown(tcp::socket::shutdown_both, ignored);
            });
        });
    }
};

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
    const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The first accept is queued before the thread starts; with no work pending, run() would
    // return at once.
    impl_->accept();
    impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

void FakeHttpServer::reply(const std::string& method, const std::string& path, int status, std::string body,
                           std::vector<std::pair<std::string, std::string>> headers) {
    route(method, path, [status, body = std::move(body), headers = std::move(headers)](const api::Request&) {
        api::Response r = api::Response::json(status, body);
        for (const auto& [name, value] : headers) r.set_header(name, value);
        return r;
    });
}

std::vector<api::Request> FakeHttpServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

std::vector<api::Request> FakeHttpServer::requests_to(const std::string& path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<api::Request> out;
    for (const auto& r : impl_->seen) {
        if (r.path == path) out.push_back(r);
    }
    return out;
}

void FakeHttpServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->seen.clear();
}

FakeHttpServer::~FakeHttpServer() {
    // A handler already running finishes before run() returns. The join has to come before impl_
    // is destroyed, since the thread works on it.
    impl_->ioc.stop();
    impl_->thread.join();
}

void FakeHttpServer::hang(const std::string& method, const std::string& path) {
    // record() is asked before answer(), so a hanging pair wins over a route for the same pair.
    std::lock_guard lock(impl_->mutex);
    impl_->hanging.insert({method, path});
}

void FakeHttpServer::route(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // A second route for the same pair replaces the first.
    impl_->routes[{method, path}] = std::move(handler);
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

}  // namespace vorandel::test_support

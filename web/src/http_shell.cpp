#include "vorandel/web/http_shell.hpp"

#include <httplib.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "vorandel/ledger/text.hpp"

namespace vorandel::web {

struct HttpShell::Impl {
    httplib::Server server;
    Dispatch dispatch;
};

namespace {

api::Request to_request(const httplib::Request& in) {
    api::Request out;
    out.method = in.method;
    std::string_view target = in.target;
    const std::size_t q = target.find('?');
    out.raw_path = std::string(target.substr(0, q));
    if (out.raw_path.empty()) out.raw_path = "/";
    out.path = api::percent_decode(out.raw_path, false);
    if (q != std::string_view::npos) out.raw_query = std::string(target.substr(q + 1));
    out.query = api::parse_query_string(out.raw_query);
    for (const auto& [name, value] : in.headers) out.headers.emplace(ascii_lower(name), value);
    out.body = in.body;
    out.remote_addr = in.remote_addr;
    out.remote_port = in.remote_port;
    return out;
}

}  // namespace

HttpShell::HttpShell(Dispatch dispatch) : impl_(std::make_unique<Impl>()) {
    impl_->dispatch = std::move(dispatch);
    const unsigned workers = std::max(8U, 2 * std::thread::hardware_concurrency());
    impl_->server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    impl_->server.set_keep_alive_max_count(100);
    // Bodies beyond the largest upload any route takes are refused by the listener.
    impl_->server.set_payload_max_length(64 * 1024 * 1024);
    // Address reuse for quick restarts, but never port sharing: a second server on a
    // taken port must fail to bind instead of silently splitting the traffic.
    impl_->server.set_socket_options([](int sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        api::Request request = to_request(req);
        api::Response response = impl_->dispatch(request);

        // We compress ourselves, and only where the file services choose to; the library
        // must neither compress nor cut the bodies we hand it.
        auto& mutable_req = const_cast<httplib::Request&>(req);
        mutable_req.headers.erase("Accept-Encoding");
        if (response.has_header("content-encoding") || !request.path_params.empty() || response.status != 200 ||
            !response.has_header("accept-ranges")) {
            mutable_req.ranges.clear();
        }

        res.status = response.status;
        for (const auto& [name, value] : response.headers) res.headers.emplace(name, value);
        res.body = std::move(response.body);
    };
    const std::string any = "(.*)";
    impl_->server.Get(any, handler);
    impl_->server.Post(any, handler);
    impl_->server.Put(any, handler);
    impl_->server.Patch(any, handler);
    impl_->server.Delete(any, handler);
    impl_->server.Options(any, handler);
}

HttpShell::~HttpShell() { stop(); }

std::expected<std::uint16_t, std::string> HttpShell::bind(const BindAddress& address, std::uint16_t port) {
    errno = 0;
    if (port == 0) {
        const int bound = impl_->server.bind_to_any_port(address.ip);
        if (bound > 0) return static_cast<std::uint16_t>(bound);
    } else if (impl_->server.bind_to_port(address.ip, port)) {
        return port;
    }
    const int err = errno;
    if (err == 0) return std::unexpected(std::string("could not bind the listening socket"));
    return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
}

bool HttpShell::serve() { return impl_->server.listen_after_bind(); }

void HttpShell::stop() {
    if (impl_ && impl_->server.is_running()) impl_->server.stop();
}

}  // namespace vorandel::web

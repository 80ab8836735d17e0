#include <httplib.h>

#include "test_server.hpp"

namespace vorandel::test_support {

HttpClient::HttpClient(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

HttpResult HttpClient::request(const std::string& method, const std::string& path, const std::string& body,
                               const std::multimap<std::string, std::string>& headers,
                               const std::string& content_type) const {
    httplib::Client client(host_, port_);
    client.set_decompress(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(30);

    httplib::Request req;
    req.method = method;
    req.path = path;
    for (const auto& [k, v] : headers) req.headers.emplace(k, v);
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
        req.body = body;
        if (!req.has_header("Content-Type") && !content_type.empty()) req.headers.emplace("Content-Type", content_type);
    }
    auto res = client.send(req);
    HttpResult out;
    if (!res) return out;  // status 0: no answer
    out.status = res->status;
    for (const auto& [k, v] : res->headers) {
        std::string lower = k;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.headers.emplace(lower, v);
    }
    out.body = res->body;
    return out;
}

}  // namespace vorandel::test_support

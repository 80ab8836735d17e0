#pragma once
// A small HTTP client for the OpenID Connect requests: one request, with time-outs, a
// size limit on the answer and no redirects followed.

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace vorandel::api::oidc {

struct HttpAnswer {
    long status = 0;
    std::string body;
};

// GET (body empty and method "GET") or POST with the given headers. The error is a
// description of the transport failure.
std::expected<HttpAnswer, std::string> http_request(const std::string& method, const std::string& url,
                                                    const std::vector<std::string>& headers,
                                                    const std::string& body);

}  // namespace vorandel::api::oidc

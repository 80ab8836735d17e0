/*
 * Offers each request to the API service first, then to the docs folder by path, and leaves the
 * rest to the front end. Whichever answers, the response then passes through the same header
 * steps, which fill in only what is still absent.
 */
#include "vorandel/web/server_router.hpp"

namespace vorandel::web {

void apply_security_headers(api::Response& response) {
    response.set_header_if_absent("content-security-policy", kContentSecurityPolicy);
    response.set_header_if_absent("x-frame-options", "DENY");
    response.set_header_if_absent("x-content-type-options", "nosniff");
    response.set_header_if_absent("referrer-policy", "strict-origin-when-cross-origin");
    response.set_header_if_absent("permissions-policy", kPermissionsPolicy);
}

ServerRouter::ServerRouter(std::shared_ptr<api::ApiService> api, FileService docs, FileService front_end)
    : api_(std::move(api)), docs_(std::move(docs)), front_end_(std::move(front_end)) {}

api::Response ServerRouter::handle(api::Request& request) {
    api::Response response;
    // Without an API service, or when it returns nullopt, the path decides. /docs-rawx lacks the
    // slash and goes to the front end.
    if (auto answered = api_ ? api_->handle(request) : std::nullopt) {
        response = std::move(*answered);
    } else if (request.path == "/docs-raw" || request.path.starts_with("/docs-raw/")) {
        response = docs_.handle(request);
    } else {
        response = front_end_.handle(request);
        // Must come before the default below, which then leaves it in place.
        response.set_header("cache-control", kStaticCacheControl);
    }
    response.set_header_if_absent("cache-control", kDefaultCacheControl);
    apply_security_headers(response);
    return response;
}

}  // namespace vorandel::web

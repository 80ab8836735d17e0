#pragma once
// The whole server's request handling: the API, the documentation folder and the
// static front end as fallback, wrapped in the fixed response-header layers.

#include <memory>

#include "vorandel/api/http.hpp"
#include "vorandel/api/router.hpp"
#include "vorandel/web/file_service.hpp"

namespace vorandel::web {

inline constexpr const char* kStaticCacheControl = "public, max-age=300, must-revalidate";
inline constexpr const char* kDefaultCacheControl = "no-cache, no-store, must-revalidate";
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
    "blob:; font-src 'self'; media-src 'self' blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; "
    "form-action 'self'";
inline constexpr const char* kPermissionsPolicy = "camera=(self), microphone=(), geolocation=(), payment=()";

// Sets each of the five security headers when the response has none.
void apply_security_headers(api::Response& response);

class ServerRouter {
public:
    ServerRouter(std::shared_ptr<api::ApiService> api, FileService docs, FileService front_end);

    api::Response handle(api::Request& request);

private:
    std::shared_ptr<api::ApiService> api_;
    FileService docs_;
    FileService front_end_;
};

}  // namespace vorandel::web

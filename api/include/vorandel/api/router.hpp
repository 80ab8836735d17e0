#pragma once
// The API's own router: dispatch by method and path segments with one lookup per
// request. Route modules add their routes under a prefix; "{name}" segments bind
// path parameters. Around the routes run the API's layers: security headers,
// tracing, CORS, authentication and the request audit trail.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorandel/api/app_state.hpp"
#include "vorandel/api/http.hpp"
#include "vorandel/ledger/core_error.hpp"

namespace vorandel::api {

using Handler = std::function<Result<Response>(AppState&, Request&)>;

class Router {
public:
    // Adds a route; `path` is absolute ("/api/v1/periods/close") or relative to the
    // prefix given to nest(). A root route "/" nested under a prefix answers at the
    // prefix itself and at the prefix followed by "/".
    Router& add(std::string method, std::string_view path, Handler handler);
    Router& get(std::string_view path, Handler h) { return add("GET", path, std::move(h)); }
    Router& post(std::string_view path, Handler h) { return add("POST", path, std::move(h)); }
    Router& put(std::string_view path, Handler h) { return add("PUT", path, std::move(h)); }
    Router& del(std::string_view path, Handler h) { return add("DELETE", path, std::move(h)); }

    // Adds every route of `module` below `prefix`.
    Router& nest(std::string_view prefix, const Router& module);

    struct Match {
        const Handler* handler = nullptr;  // null when the path is known but not for this method
        std::map<std::string, std::string> params;
    };
    // Looks the request up; nullopt when no route has this path (also for a path that is
    // not valid UTF-8: no handler ever sees one).
    [[nodiscard]] std::optional<Match> match(std::string_view method, std::string_view path) const;

    [[nodiscard]] bool empty() const { return routes_.empty(); }

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    void index_route(std::size_t position);
    std::vector<Route> routes_;
    // Literal paths index into routes_ for the common case of no parameters.
    std::multimap<std::string, std::size_t, std::less<>> literal_;
    std::vector<std::size_t> parameterised_;
};

// A request middleware: it may answer itself or call `next` and return (or adjust) its answer.
using Next = std::function<Response(Request&)>;
using Middleware = std::function<Response(AppState&, Request&, const Next&)>;

// Allowed cross-origin callers.
struct CorsConfig {
    bool any_origin = false;
    std::vector<std::string> origins;
};
// From VORANDEL_CORS_ORIGINS: "*", a comma-separated list, or the local front-end origins.
CorsConfig cors_config_from_env();
CorsConfig cors_config_from_value(std::optional<std::string_view> raw);

// The layered API: routes plus the state they are bound to. handle() answers requests
// whose path matches a route and returns nullopt for every other path, so the
// server's file services can answer them.
class ApiService {
public:
    ApiService(AppState state, Router router, CorsConfig cors, std::vector<Middleware> middlewares);
    std::optional<Response> handle(Request& request);
    [[nodiscard]] const AppState& state() const { return state_; }

private:
    Response dispatch(Request& request, const Router::Match& match);

    AppState state_;
    Router router_;
    CorsConfig cors_;
    std::vector<Middleware> middlewares_;  // outermost first
};

// Sets the API's own security headers when the response has none of that name.
void apply_api_security_headers(Response& response);

// Builds the whole JSON API under /api/v1 with its layers and the state bound.
// `extra_routes` lets a test harness mount a module of its own behind the same layers.
std::shared_ptr<ApiService> build_api_router(AppState state,
                                             const std::function<void(Router&)>& extra_routes = {});

}  // namespace vorandel::api

#pragma once
// The API's own router: dispatch by method and path segments with one lookup per
// request. Route modules add their routes under a prefix; "{name}" segments bind
// path parameters.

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
    // prefix given to nest(). A trailing "/" is a distinct route, as sent.
    Router& add(std::string method, std::string_view path, Handler handler);

    // Adds every route of `module` below `prefix`.
    Router& nest(std::string_view prefix, const Router& module);

    struct Match {
        const Handler* handler = nullptr;  // null when the path is known but not for this method
        std::map<std::string, std::string> params;
    };
    // Looks the request up; nullopt when no route has this path.
    [[nodiscard]] std::optional<Match> match(std::string_view method, std::string_view path) const;

    [[nodiscard]] bool empty() const { return routes_.empty(); }

private:
    struct Route {
        std::string method;
        std::vector<std::string> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
    // Literal paths index into routes_ for the common case of no parameters.
    std::multimap<std::string, std::size_t, std::less<>> literal_;
};

// The layered API: routes plus the state they are bound to. handle() answers requests
// whose path matches a route and returns nullopt for every other path, so the
// server's file services can answer them.
class ApiService {
public:
    ApiService(AppState state, Router router) : state_(std::move(state)), router_(std::move(router)) {}
    std::optional<Response> handle(Request& request);
    [[nodiscard]] const AppState& state() const { return state_; }

private:
    AppState state_;
    Router router_;
};

// Builds the whole JSON API under /api/v1 with its layers and the state bound.
std::shared_ptr<ApiService> build_api_router(AppState state);

}  // namespace vorandel::api

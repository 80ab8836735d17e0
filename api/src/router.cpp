/*
 * Finds the handler for a request's method and path and runs it behind the middlewares, adding
 * CORS and other headers to the response. Routes are collected first: add and nest store them in
 * routes_ and index each by position, either as a literal path or as one with parameters.
 * build_api_router then moves the filled router into an ApiService. For each request, handle asks
 * match for a route, answers OPTIONS itself or passes the request to dispatch, and finishes the
 * headers. A path that matches no route gives no response at all, which leaves the request to the
 * caller.
 */
#include "vorandel/api/router.hpp"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>

#include "vorandel/api/error_response.hpp"
#include "vorandel/api/query.hpp"
#include "vorandel/api/routes.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {
namespace {

// Empty segments are kept, so a trailing slash makes a different path: "/a" gives one segment,
// "/a/" gives "a" and an empty one, and "/" gives a single empty one.
std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t pos = path.starts_with('/') ? 1 : 0;
    while (true) {
        const std::size_t slash = path.find('/', pos);
        out.emplace_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

// The size test comes first because a root path or trailing slash yields an empty segment, on
// which front and back may not be called.
bool is_param(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Writes a slash before each segment, so a route added as "a/b" is indexed as "/a/b".
std::string join_segments(const std::vector<std::string>& segments) {
    std::string out;
    for (const auto& s : segments) out += "/" + s;
    return out;
}

}  // namespace

// Stores positions rather than pointers, because routes_ can move its elements as it grows. One
// parameter segment is enough to put the whole route in the parameterised list.
void Router::index_route(std::size_t position) {
    const auto& r = routes_[position];
    bool literal = true;
    for (const auto& s : r.segments) literal = literal && !is_param(s);
    if (literal) {
        literal_.emplace(join_segments(r.segments), position);
    } else {
        parameterised_.push_back(position);
    }
}

Router& Router::add(std::string method, std::string_view path, Handler handler) {
    routes_.push_back(Route{std::move(method), split_segments(path), std::move(handler)});
    index_route(routes_.size() - 1);
    return *this;
}

// Copies the module's routes under the prefix, so routes added to the module afterwards do not
// appear here. Prefix "/x/" with module path "/{id}" registers "/x/{id}".
Router& Router::nest(std::string_view prefix, const Router& module) {
    std::string base(prefix);
    while (base.ends_with('/')) base.pop_back();
    for (const auto& r : module.routes_) {
        const std::string path = join_segments(r.segments);
        if (path == "/") {
            // The module's root answers at the prefix itself and with a trailing slash.
            add(r.method, base, r.handler);
            add(r.method, base + "/", r.handler);
        } else {
            add(r.method, base + path, r.handler);
        }
    }
    return *this;
}

// Has three outcomes: a handler with its parameters, a Match with a null handler when the path
// exists but not for this method, and nullopt for an unknown path. The handler pointer refers into
// routes_, so it holds only while no routes are added.
std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
    // No route has such a path, and no handler may get such a path parameter.
    if (!is_valid_utf8(path)) return std::nullopt;
    bool path_known = false;
    auto [first, last] = literal_.equal_range(path);
    for (auto it = first; it != last; ++it) {
        path_known = true;
        const auto& r = routes_[it->second];
        if (r.method == method || (method == "HEAD" && r.method == "GET")) return Match{&r.handler, {}};
    }
    // Also reached when a literal path matched with another method. With GET /a/new and DELETE
    // /a/{id}, a DELETE of /a/new ends up here with id "new". Among parameterised routes the one
    // registered first wins.
    if (!parameterised_.empty()) {
        const auto segments = split_segments(path);
        for (std::size_t position : parameterised_) {
            const auto& r = routes_[position];
            if (r.segments.size() != segments.size()) continue;
            std::map<std::string, std::string> params;
            bool ok = true;
            for (std::size_t i = 0; i < segments.size() && ok; ++i) {
                if (is_param(r.segments[i])) {
                    // A parameter needs at least one character, so "/a/" does not match "/a/{id}"
                    // although both have two segments.
                    if (segments[i].empty()) {
                        ok = false;
                    } else {
                        params[r.segments[i].substr(1, r.segments[i].size() - 2)] = segments[i];
                    }
                } else {
                    ok = r.segments[i] == segments[i];
                }
            }
            if (!ok) continue;
            path_known = true;
            if (r.method == method || (method == "HEAD" && r.method == "GET")) return Match{&r.handler, std::move(params)};
        }
    }
    if (path_known) return Match{nullptr, {}};
    return std::nullopt;
}

// An unset or blank value gives the local defaults and a lone "*" admits any origin. Otherwise the
// value is a comma-separated list; one holding nothing but commas leaves no origins, not the
// defaults.
CorsConfig cors_config_from_value(std::optional<std::string_view> raw) {
    CorsConfig cfg;
    const std::string_view value = trim_unicode_space(raw.value_or(""));
    if (value == "*") {
        cfg.any_origin = true;
        return cfg;
    }
    if (value.empty()) {
        cfg.origins = {"http://localhost", "http://localhost:8080", "http://127.0.0.1", "http://127.0.0.1:8080"};
        return cfg;
    }
    std::size_t pos = 0;
    // The bound includes the end position, so a trailing comma yields one last empty piece, which
    // is skipped.
    while (pos <= value.size()) {
        const std::size_t comma = value.find(',', pos);
        const std::string_view piece =
            trim_unicode_space(value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        bool control = false;
        // An entry with a control character is dropped whole, since a matching origin is later
        // written into a response header. Reading bytes as unsigned keeps UTF-8 bytes above 0x7F
        // from counting as control characters.
        for (unsigned char c : piece) control = control || (c < 0x20 && c != '\t') || c == 0x7F;
        if (!piece.empty() && !control) cfg.origins.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return cfg;
}

CorsConfig cors_config_from_env() {
    const char* raw = std::getenv("VORANDEL_CORS_ORIGINS");
    return cors_config_from_value(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

void apply_api_security_headers(Response& response) {
    response.set_header_if_absent("x-content-type-options", "nosniff");
    response.set_header_if_absent("x-frame-options", "DENY");
    response.set_header_if_absent("x-xss-protection", "1; mode=block");
    response.set_header_if_absent("referrer-policy", "strict-origin-when-cross-origin");
    response.set_header_if_absent("permissions-policy", "camera=(), microphone=(), geolocation=()");
}

ApiService::ApiService(AppState state, Router router, CorsConfig cors, std::vector<Middleware> middlewares)
    : state_(std::move(state)), router_(std::move(router)), cors_(std::move(cors)),
      middlewares_(std::move(middlewares)) {}

Response ApiService::dispatch(Request& request, const Router::Match& match) {
    // The middlewares, outermost first, then the route's handler (405 for a known path
    // without this method).
    std::function<Response(std::size_t, Request&)> run = [&](std::size_t i, Request& req) -> Response {
        // Each middleware receives a function that runs the rest of the chain. One that returns
        // without calling it ends the request there, and the handler does not run.
        if (i < middlewares_.size()) {
            return middlewares_[i](state_, req, [&](Request& inner) { return run(i + 1, inner); });
        }
        // Decided after the middlewares, so they also see requests that will end in a 405.
        if (match.handler == nullptr) return Response::empty(405);
        // Every handler reads its query as valid UTF-8, whether through a query record or not.
        if (auto failure = query_utf8_failure(req.query)) return query_refusal(*failure);
        // Set on the request that came through the chain, which may be another object than the one
        // dispatch received. Middlewares run too early to read these values on the way in.
        req.path_params = match.params;
        try {
            auto r = (*match.handler)(state_, req);
            if (r) return std::move(*r);
            return core_error_into_response(r.error());
        } catch (const std::exception& e) {
            // A handler must never take the server down; its failure is an internal error.
            return core_error_into_response(CoreError::internal(std::string("handler failed: ") + e.what()));
        }
    };
    // The request's reads share one read transaction (see storage::ReadSnapshot).
    std::optional<storage::ReadSnapshot> snapshot;
    // Lives until dispatch returns, so it spans the middlewares as well as the handler.
    if (state_.pool) snapshot.emplace(*state_.pool);
    return run(0, request);
}

std::optional<Response> ApiService::handle(Request& request) {
    auto m = router_.match(request.method, request.path);
    if (!m) return std::nullopt;

    const auto started = std::chrono::steady_clock::now();
    spdlog::debug("started processing request {} {}", request.method, request.raw_path);

    const auto origin = request.header("origin");
    const auto allowed_origin = [&]() -> std::optional<std::string> {
        if (cors_.any_origin) return std::string("*");
        if (!origin) return std::nullopt;
        for (const auto& o : cors_.origins) {
            if (o == *origin) return o;
        }
        return std::nullopt;
    }();

    Response response;
    // match returns a null handler for a known path without an OPTIONS route, so preflights get
    // this far. A registered OPTIONS handler would not be called.
    if (request.method == "OPTIONS") {
        // CORS answers every preflight itself, before authentication.
        response = Response::empty(200);
        response.set_header("access-control-allow-methods", "*");
        response.set_header("access-control-allow-headers", "*");
    } else {
        response = dispatch(request, *m);
    }
    // An origin that is not listed still gets its response, only without this header; the browser
    // then withholds it from the calling page.
    if (allowed_origin) response.set_header("access-control-allow-origin", *allowed_origin);
    response.set_header("vary", "origin, access-control-request-method, access-control-request-headers");

    const auto latency =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    if (response.status >= 500) {
        spdlog::error("response failed: status {} after {} ms ({} {})", response.status, latency, request.method,
                      request.raw_path);
    } else {
        spdlog::debug("finished processing request: status {} in {} ms", response.status, latency);
    }
    // Applied last, so preflight and error responses get these headers too, while values a handler
    // set itself are kept.
    apply_api_security_headers(response);
    return response;
}

// Extra routes come after the built-in ones, so on a tie between parameterised routes the built-in
// one wins. The CORS setting is read once here; a later change of the environment does not reach
// the service.
std::shared_ptr<ApiService> build_api_router(AppState state, const std::function<void(Router&)>& extra_routes) {
    Router router;
    mount_routes(router);
    if (extra_routes) extra_routes(router);
    return std::make_shared<ApiService>(std::move(state), std::move(router), cors_config_from_env(),
                                        api_middlewares());
}

}  // namespace vorandel::api

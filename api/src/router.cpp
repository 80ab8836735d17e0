#include "vorandel/api/router.hpp"

#include "vorandel/api/error_response.hpp"

namespace vorandel::api {
namespace {

std::vector<std::string> split_segments(std::string_view path) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    if (path.starts_with('/')) pos = 1;
    while (true) {
        const std::size_t slash = path.find('/', pos);
        out.emplace_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    return out;
}

bool is_param(const std::string& seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

std::string join_path(std::string_view prefix, std::string_view path) {
    std::string p(prefix);
    while (p.ends_with('/')) p.pop_back();
    if (path.empty() || path == "/") return p + std::string(path);
    if (!path.starts_with('/')) p.push_back('/');
    return p + std::string(path);
}

}  // namespace

Router& Router::add(std::string method, std::string_view path, Handler handler) {
    Route r{std::move(method), split_segments(path), std::move(handler)};
    bool literal = true;
    for (const auto& s : r.segments) literal = literal && !is_param(s);
    routes_.push_back(std::move(r));
    if (literal) literal_.emplace(std::string(path), routes_.size() - 1);
    return *this;
}

Router& Router::nest(std::string_view prefix, const Router& module) {
    for (const auto& r : module.routes_) {
        std::string path;
        for (const auto& s : r.segments) path += "/" + s;
        add(r.method, join_path(prefix, path), r.handler);
    }
    return *this;
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
    bool path_known = false;
    auto [first, last] = literal_.equal_range(path);
    for (auto it = first; it != last; ++it) {
        path_known = true;
        const auto& r = routes_[it->second];
        if (r.method == method) return Match{&r.handler, {}};
    }
    const auto segments = split_segments(path);
    for (const auto& r : routes_) {
        if (r.segments.size() != segments.size()) continue;
        std::map<std::string, std::string> params;
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            if (is_param(r.segments[i])) {
                if (segments[i].empty()) ok = false;
                else params[r.segments[i].substr(1, r.segments[i].size() - 2)] = segments[i];
            } else {
                ok = r.segments[i] == segments[i];
            }
        }
        if (!ok) continue;
        path_known = true;
        if (r.method == method) return Match{&r.handler, std::move(params)};
    }
    if (path_known) return Match{nullptr, {}};
    return std::nullopt;
}

std::optional<Response> ApiService::handle(Request& request) {
    auto m = router_.match(request.method, request.path);
    if (!m) return std::nullopt;
    if (m->handler == nullptr) return Response::empty(405);
    request.path_params = std::move(m->params);
    auto r = (*m->handler)(state_, request);
    if (r) return std::move(*r);
    return core_error_into_response(r.error());
}

std::shared_ptr<ApiService> build_api_router(AppState state) {
    // Route modules are mounted here, behind authentication, as they land.
    Router router;
    return std::make_shared<ApiService>(std::move(state), std::move(router));
}

}  // namespace vorandel::api

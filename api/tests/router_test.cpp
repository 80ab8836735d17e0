/*
 * Sends requests through a service built on nested routers and checks which handler answers. Each
 * handler returns its own label plus the path parameters it was given, so the body shows both the
 * route chosen and the values bound.
 */
#include <gtest/gtest.h>

#include "vorandel/api/router.hpp"

using namespace vorandel;
using namespace vorandel::api;

namespace {
Handler answer(std::string text) {
    return [text](AppState&, Request& r) -> Result<Response> {
        std::string body = text;
        for (const auto& [k, v] : r.path_params) body += " " + k + "=" + v;
        return Response::text(200, body);
    };
}

// An unanswered request becomes status -1, which no handler here returns, so it stays distinct
// from an answered 405.
Response call(ApiService& api, std::string method, std::string path) {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    auto out = api.handle(r);
    return out ? *out : Response::empty(-1);
}
}  // namespace

TEST(Router, DispatchesByMethodAndSegmentsUnderNestedPrefixes) {
    Router periods;
    periods.add("GET", "/", answer("list"));
    periods.add("POST", "/", answer("generate"));
    periods.add("POST", "/close", answer("close"));
    Router items;
    items.add("GET", "/{id}/lines", answer("lines"));

    Router root;
    root.nest("/api/v1/periods", periods);
    root.nest("/api/v1/items", items);
    ApiService api(AppState{}, root, CorsConfig{}, {});

    EXPECT_EQ(call(api, "GET", "/api/v1/periods/").body, "list");
    EXPECT_EQ(call(api, "GET", "/api/v1/periods").body, "list");
    EXPECT_EQ(call(api, "POST", "/api/v1/periods/").body, "generate");
    EXPECT_EQ(call(api, "POST", "/api/v1/periods/close").body, "close");
    EXPECT_EQ(call(api, "GET", "/api/v1/items/42/lines").body, "lines id=42");
    // A known path with the wrong method is answered here, while an unknown path is not answered
    // at all.
    EXPECT_EQ(call(api, "DELETE", "/api/v1/periods/close").status, 405);
    EXPECT_EQ(call(api, "GET", "/api/v1/items//lines").status, -1) << "an empty segment binds no parameter";
    EXPECT_EQ(call(api, "GET", "/api/v1/unknown").status, -1) << "unknown paths are left to the file services";
    EXPECT_EQ(call(api, "GET", "/index.html").status, -1);
}

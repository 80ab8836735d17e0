#pragma once
// Request extraction shared by every handler: the JSON body into its record, with the
// plain-text refusals (415, 413, 400, 422) clients rely on.

#include <expected>
#include <string>
#include <string_view>

#include "vorandel/api/http.hpp"
#include "vorandel/ledger/json_decode.hpp"

namespace vorandel::api {

inline constexpr std::size_t kMaxJsonBody = 2 * 1024 * 1024;

// Whether a Content-Type names JSON: application/json or application/<x>+json, with any parameters.
bool is_json_content_type(std::string_view content_type);

// The refusal for a body that cannot be decoded: the plain-text 400 (syntax) or 422
// (data) form, or 400 error.amount_out_of_range naming the field of a decimal that
// cannot be kept exactly.
Response json_body_refusal(const json::DecodeError& error);

// Checks the content type and size, then decodes the body into T.
template <class T>
std::expected<T, Response> decode_json_body(const Request& request) {
    const auto type = request.header("content-type");
    if (!type || !is_json_content_type(*type)) {
        return std::unexpected(Response::text(415, "Expected request with `Content-Type: application/json`"));
    }
    if (request.body.size() > kMaxJsonBody) {
        return std::unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    }
    auto decoded = json::decode_request_text<T>(request.body);
    if (!decoded) return std::unexpected(json_body_refusal(decoded.error()));
    return std::move(*decoded);
}

}  // namespace vorandel::api

/*
 * Decides whether a content type counts as JSON, and turns a body that failed to decode into the
 * response for the client: a validation error for an amount out of range, 400 for broken syntax,
 * 422 for other decode errors.
 */
#include "vorandel/api/extract.hpp"

#include <spdlog/spdlog.h>

#include "vorandel/api/error_response.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api {

bool is_json_content_type(std::string_view content_type) {
    if (!is_visible_header_text(content_type)) return false;
    // Without a semicolon `find` gives npos and `substr` keeps the whole text. "Application/JSON;
    // charset=utf-8" is cut and lowered to "application/json".
    std::string_view media = content_type.substr(0, content_type.find(';'));
    media = trim_ascii_space(media);
    const std::string lower = ascii_lower(media);
    const auto slash = lower.find('/');
    if (slash == std::string::npos) return false;
    const std::string type = lower.substr(0, slash);
    const std::string subtype = lower.substr(slash + 1);
    // "application/problem+json" passes by its suffix; "text/json" fails on the type.
    return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

Response json_body_refusal(const json::DecodeError& error) {
    if (error.kind == json::DecodeErrorKind::AmountOutOfRange) {
        spdlog::trace("rejecting request: amount out of range at {}", error.path);
        return core_error_into_response(CoreError::validation("error.amount_out_of_range|field=" + error.path));
    }
    const bool syntax = error.kind == json::DecodeErrorKind::Syntax;
    const std::string text = syntax ? "Failed to parse the request body as JSON: " + error.to_string()
                                    : "Failed to deserialize the JSON body into the target type: " + error.to_string();
    spdlog::trace("rejecting request: status {} ({}) {}", syntax ? 400 : 422, syntax ? "syntax" : "data", text);
    return Response::text(syntax ? 400 : 422, text);
}

}  // namespace vorandel::api

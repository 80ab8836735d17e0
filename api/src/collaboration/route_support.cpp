/*
 * Turns a named path parameter into a 64-bit integer or a ready 400 response that quotes the
 * input. A missing parameter is read as empty text and refused. One leading '+' is skipped first,
 * because from_chars does not accept it.
 */
#include "vorandel/api/collaboration/route_support.hpp"

#include <charconv>
#include <string>

namespace vorandel::api::collaboration {

std::expected<std::int64_t, Response> path_i64(const Request& request, std::string_view name) {
    const auto it = request.path_params.find(std::string(name));
    const std::string text = it == request.path_params.end() ? std::string() : it->second;
    std::int64_t value = 0;
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (!text.empty() && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    // The ptr test refuses trailing characters: "12a" stops at 'a'. Overflow shows up in ec.
    if (text.empty() || ec != std::errc{} || ptr != end) {
        return std::unexpected(Response::text(400, "Invalid URL: Cannot parse `" + text + "` to a `i64`"));
    }
    return value;
}

}  // namespace vorandel::api::collaboration

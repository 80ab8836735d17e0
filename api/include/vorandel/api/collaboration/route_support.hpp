#pragma once
// Small request helpers shared by the collaboration routes.

#include <cstdint>
#include <expected>
#include <string_view>

#include "vorandel/api/http.hpp"

namespace vorandel::api::collaboration {

// The path's 64-bit id; a segment that is none is refused like a bad path (400).
std::expected<std::int64_t, Response> path_i64(const Request& request, std::string_view name = "id");

}  // namespace vorandel::api::collaboration

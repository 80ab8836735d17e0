#pragma once
// POST /api/v1/mobile-capture: a receipt photographed on a phone, filed as a pending
// message of the mailbox inbox (folder "MOBILE") with what the user typed.

#include <string_view>

#include "vorandel/api/router.hpp"

namespace vorandel::api {

// The largest request body the capture takes (one 10 MiB file with its form around it).
inline constexpr std::size_t kMaxMobileCaptureBody = 11 * 1024 * 1024;

// image/..., application/pdf or application/octet-stream (ASCII case ignored).
bool is_capture_content_type(std::string_view content_type);

Result<Response> capture_mobile_receipt(AppState& state, Request& request);

}  // namespace vorandel::api

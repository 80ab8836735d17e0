#pragma once
// The client of the separate OCR service: its calls go over http or https to the
// address the settings name, without following redirects, each with a time limit. A
// failure is one text made of a fixed step prefix and the underlying error.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/api/ocr/receipt.hpp"

namespace vorandel::api::ocr {

// One file sent to the service.
struct OcrUpload {
    std::string filename;
    std::string bytes;
};

// The batch call: POST <base without trailing "/">/v1/ocr/batch?profile=mobile, one
// multipart part "image" per file (content type application/octet-stream), 120 s in
// all. Answers the parsed reply of a 2xx status. Failures: "telvo batch: items leeg",
// "HTTP client build failed: ...", "mime: ...", "telvo batch call failed: ...",
// "telvo batch json: ..." and "telvo batch returned <code> <reason>: <body>".
std::expected<nlohmann::ordered_json, std::string> ocr_service_batch(std::string_view base_url,
                                                             const std::vector<OcrUpload>& files);

// What the single call read: the whole text as sent, and the positioned lines.
struct TelvoOcrResult {
    std::string text;
    std::vector<TelvoOcrLine> lines;
};

// The single call: POST <base without trailing "/">/v1/ocr?profile=mobile with one part
// "image" named `filename`, 60 s in all. Failures: "HTTP client build failed: ...",
// "mime: ...", "telvo call failed: ...", "telvo returned <code> <reason>: <body>",
// "telvo json: ..." and "telvo response missing 'text' field". Lines without a text are
// dropped; a box number that is no whole 64-bit number reads as 0.
std::expected<TelvoOcrResult, std::string> telvo_ocr_image(std::string_view base_url, const std::string& bytes,
                                                             const std::string& filename);


}  // namespace vorandel::api::ocr

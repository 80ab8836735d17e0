/*
 * Posts receipt images to an OCR service as a multipart form and hands back either the whole JSON
 * answer, for a batch, or a typed text with lines, for a single image. Both public calls go
 * through post_images, which returns the status and body without judging the status; the caller
 * then demands 2xx, parses the body and checks its shape. A failure travels as a string whose
 * prefix tells which step went wrong. Nothing is kept between calls: handle, form and reply buffer
 * live for one request.
 */
#include "vorandel/api/ocr/ocr_service.hpp"
#include "vorandel/api/http_status.hpp"
#include "vorandel/api/outside.hpp"
#include "vorandel/ledger/outside_json.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>

namespace vorandel::api::ocr {
namespace {

constexpr long kBatchTimeoutSeconds = 120;
constexpr long kSingleTimeoutSeconds = 60;
constexpr long kConnectTimeoutSeconds = 30;
// Upper bound on what one reply may hold in memory. A body of exactly this size still passes.
constexpr std::size_t kMaxReplyBytes = 64 * 1024 * 1024;

// Filled by collect during the transfer. The flag tells a stop at the size limit from a network
// failure, since curl reports both as a failed transfer.
struct Sink {
    std::string body;
    bool overflow = false;
};

// Curl calls this once per arriving piece, so the body grows over many calls. Returning less than
// it was given makes curl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t n = size * count;
    // Tested before the append, so the body never grows past the limit.
    if (sink->body.size() + n > kMaxReplyBytes) {
        sink->overflow = true;
        return 0;
    }
    sink->body.append(data, n);
    return n;
}

// The callers append a path that starts with "/", so a base with or without trailing slashes gives
// the same URL.
std::string trimmed_base(std::string_view base) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

}  // namespace

namespace {

// A status left at 0 fails the callers' 2xx test.
struct Reply {
    long status = 0;
    std::string body;
};

// One POST of a multipart form with a part "image" per file to `url`, within
// `timeout_seconds` in all. A failure of the send carries `call_failed` as its prefix.
std::expected<Reply, std::string> post_images(const std::string& url, const std::vector<OcrUpload>& files,
                                              long timeout_seconds, std::string_view call_failed) {
    // Declared before the form, so it is destroyed after it: the form goes while the handle it was
    // made for still exists.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("HTTP client build failed: the client could not be initialised"));
    CURL* c = curl.get();

    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(c), &curl_mime_free);
    if (!form) return std::unexpected(std::string("mime: the form could not be made"));
    for (const auto& file : files) {
        curl_mimepart* part = curl_mime_addpart(form.get());
        if (!part) return std::unexpected(std::string("mime: a part could not be added"));
        curl_mime_name(part, "image");
        curl_mime_filename(part, file.filename.c_str());
        if (const CURLcode rc = curl_mime_type(part, "application/octet-stream"); rc != CURLE_OK) {
            return std::unexpected("mime: " + std::string(curl_easy_strerror(rc)));
        }
        // Curl copies the bytes into the part. The explicit size keeps zero bytes inside an image
        // from ending it early.
        curl_mime_data(part, file.bytes.data(), file.bytes.size());
    }

    Sink sink;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Only the plain web protocols, and no redirects: the address is the setting's own.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Connecting never gets longer than the whole request may take: a total of 60 gives 30 here, a
    // total of 10 would give 10.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(kConnectTimeoutSeconds, timeout_seconds));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
    const auto sent =
        outside::perform(c, outside::name_server("the OCR service", url), std::chrono::seconds(timeout_seconds));
    if (!sent.ok()) {
        // After a stop by collect, curl could only speak of a failed write, so the size limit is
        // named instead.
        std::string text = sink.overflow ? std::string("the reply is too large") : sent.error;
        return std::unexpected(std::string(call_failed) + text);
    }
    Reply reply;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    reply.body = std::move(sink.body);
    return reply;
}

// A bounding-box number: a whole JSON number within 64 bits, kept as its low 32 bits;
// anything else is 0.
std::int32_t coordinate(const nlohmann::json& box, const char* key) {
    const auto it = box.find(key);
    if (it == box.end()) return 0;
    // The unsigned test must come first, because is_number_integer is also true for unsigned
    // numbers. 4294967297 comes out as 1; a fraction such as 1.5 matches neither test and gives 0.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return 0;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(v & 0xFFFFFFFFU));
    }
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) & 0xFFFFFFFFU));
    }
    return 0;
}

}  // namespace

std::expected<nlohmann::ordered_json, std::string> ocr_service_batch(std::string_view base_url,
                                                             const std::vector<OcrUpload>& files) {
    // Refused before a request is built, so an empty batch costs no network call.
    if (files.empty()) return std::unexpected(std::string("telvo batch: items leeg"));
    auto reply = post_images(trimmed_base(base_url) + "/v1/ocr/batch?profile=mobile", files, kBatchTimeoutSeconds,
                             "telvo batch call failed: ");
    if (!reply) return std::unexpected(std::move(reply.error()));
    // Tested before parsing, so an error page that is not JSON is reported with its status and
    // text instead of as a syntax error.
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected("telvo batch returned " + http_status_text(reply->status) + ": " + reply->body);
    }
    auto parsed = vorandel::json::parse_outside_ordered_json(reply->body);
    if (!parsed) return std::unexpected("telvo batch json: " + parsed.error());
    return std::move(*parsed);
}

// Only "text" is required. The line list is read leniently: what doesn't fit is dropped and the
// call still succeeds.
std::expected<TelvoOcrResult, std::string> telvo_ocr_image(std::string_view base_url, const std::string& bytes,
                                                             const std::string& filename) {
    auto reply = post_images(trimmed_base(base_url) + "/v1/ocr?profile=mobile", {OcrUpload{filename, bytes}},
                             kSingleTimeoutSeconds, "telvo call failed: ");
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (reply->status < 200 || reply->status > 299) {
        return std::unexpected("telvo returned " + http_status_text(reply->status) + ": " + reply->body);
    }
    auto parsed = vorandel::json::parse_outside_json(reply->body);
    if (!parsed) return std::unexpected("telvo json: " + parsed.error());
    nlohmann::json& value = *parsed;
    // The order matters: operator[] on a mutable value would insert a missing key, and would throw
    // on an array.
    if (!value.is_object() || !value.contains("text") || !value["text"].is_string()) {
        return std::unexpected(std::string("telvo response missing 'text' field"));
    }
    TelvoOcrResult result;
    result.text = value["text"].get<std::string>();
    if (const auto lines = value.find("lines"); lines != value.end() && lines->is_array()) {
        for (const auto& element : *lines) {
            if (!element.is_object()) continue;
            const auto text = element.find("text");
            // Skipped entries leave no gap, so positions in the result can differ from those in
            // the reply.
            if (text == element.end() || !text->is_string() || text->get_ref<const std::string&>().empty()) continue;
            TelvoOcrLine line;
            line.text = text->get<std::string>();
            if (const auto box = element.find("bbox"); box != element.end() && box->is_object()) {
                line.x = coordinate(*box, "x");
                line.y = coordinate(*box, "y");
                line.width = coordinate(*box, "width");
                line.height = coordinate(*box, "height");
            }
            result.lines.push_back(std::move(line));
        }
    }
    return result;
}

}  // namespace vorandel::api::ocr

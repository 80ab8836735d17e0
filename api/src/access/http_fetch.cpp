/*
 * Sends one HTTP request through libcurl and collects the answer in memory. http_request sets up
 * the handle, outside::perform runs it, and collect receives the body piece by piece and stops the
 * transfer once it grows too large.
 */
#include "access/http_fetch.hpp"

#include <curl/curl.h>

#include <memory>

#include "vorandel/api/outside.hpp"

namespace vorandel::api::oidc {
namespace {

// The error text in http_request names this limit as 1 MiB, so the two must change together.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kTotalTimeoutSeconds = 30;

struct Sink {
    std::string body;
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    // Tested before appending, so body never exceeds the limit: with 1,048,000 bytes held, a piece
    // of 600 is refused, while one of 576 just fits.
    if (sink->body.size() + bytes > kMaxAnswerBytes) {
        sink->too_large = true;
        return 0;  // aborts the transfer
    }
    sink->body.append(data, bytes);
    return bytes;
}

}  // namespace

std::expected<HttpAnswer, std::string> http_request(const std::string& method, const std::string& url,
                                                    const std::vector<std::string>& headers,
                                                    const std::string& body) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("HTTP client could not be initialised"));

    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);

    Sink sink;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    if (method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps this pointer and does not copy the data, so body must live until the
        // transfer ends.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }

    const auto sent = outside::perform(c, outside::name_server("the sign-in provider", url),
                                       std::chrono::seconds(kTotalTimeoutSeconds));
    // Comes before sent is examined, because the aborted transfer fails as well and its error
    // would hide the cause.
    if (sink.too_large) return std::unexpected(std::string("answer larger than 1 MiB"));
    if (!sent.ok()) return std::unexpected(sent.error);
    HttpAnswer answer;
    // Any HTTP status counts as an answer; callers judge it themselves.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.body);
    return answer;
}

}  // namespace vorandel::api::oidc

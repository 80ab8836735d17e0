// The running release and the release check against the manifest named by the settings.

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "vorandel/api/settings/settings.hpp"
#include "vorandel/api/outside.hpp"
#include "vorandel/storage/settings.hpp"
#include "vorandel/ledger/outside_json.hpp"

namespace vorandel::api::settings {

namespace {

// A body of exactly 1,048,576 bytes still passes; the chunk that would go past that ends the
// transfer.
constexpr std::size_t kMaxManifestBytes = 1024 * 1024;
constexpr long kTimeoutMs = 5'000;

// Filled by collect while the transfer runs and read by fetch_manifest afterwards. The flag is
// what tells an oversized body from any other failed transfer.
struct Sink {
    std::string body;
    bool too_large = false;
};

// libcurl write callback, called once per chunk, so the body grows over several calls. The chunk
// is size * count bytes and has no terminating NUL, hence the append by length. Returning a number
// other than the bytes offered makes libcurl abort.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const std::size_t bytes = size * count;
    if (sink->body.size() + bytes > kMaxManifestBytes) {
        sink->too_large = true;
        return 0;
    }
    sink->body.append(data, bytes);
    return bytes;
}

// Wording for the failure reason of an answer outside 2xx: status 404 ends up as "HTTP 404 Not
// Found". A code not listed gets the placeholder, so the reason text always has a phrase.
std::string_view reason_phrase(long code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 418:
            return "I'm a teapot";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "<unknown status code>";
    }
}

// The manifest comes from outside, so its shape is not assumed: a top level that is no object, a
// missing key and a value of another type, such as "latest": 3, all give null instead of an
// exception.
Json text_or_null(const Json& manifest, const char* key) {
    if (manifest.is_object()) {
        const auto it = manifest.find(key);
        if (it != manifest.end() && it->is_string()) return *it;
    }
    return nullptr;
}

// An answer with any HTTP status counts as fetched; judging the status is left to
// check_for_update.
struct Fetched {
    long status = 0;
    std::string body;
};

// One GET with the 5-second limit on the whole exchange; the error is the reason text.
std::expected<Fetched, std::string> fetch_manifest(const std::string& url) {
    // Owning the handle here releases it on every return path below.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(std::string("client build: HTTP client could not be initialised"));
    Sink sink;
    const std::string agent = "Vorandel/" + std::string(kVersion);
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: a 302 comes back as the status itself and the check reports it
    // as failed, so the configured address has to serve the manifest directly.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 makes libcurl require that the certificate names the host in the address.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    // libcurl keeps only this pointer, so the sink has to outlive the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    const auto sent = outside::perform(c, outside::name_server("the update server", url),
                                       std::chrono::milliseconds(kTimeoutMs));
    // Tested before the transfer result, because collect's abort also fails the transfer and the
    // reader would otherwise get a general fetch error instead of the size.
    if (sink.too_large) return std::unexpected(std::string("parse: manifest larger than 1 MiB"));
    if (!sent.ok()) return std::unexpected("fetch: " + sent.error);
    Fetched out;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(sink.body);
    return out;
}

}  // namespace

// Reads up to three numbers, split at any character that is not a digit; missing ones are 0. "
// v1.2.3\n" gives 1, 2, 3 and "2.5" gives 2, 5, 0. What follows the third number is ignored, so
// "1.2.3-beta" equals "1.2.3". Empty text gives 0, 0, 0.
VersionTriple parse_version_triple(std::string_view text) {
    const auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    while (text.starts_with('v'))
        text.remove_prefix(1);

    std::uint32_t parts[3] = {0, 0, 0};
    std::size_t index = 0;
    std::size_t start = 0;
    // The index runs one past the last character so that the end of the text closes the last piece
    // just as a separator does.
    for (std::size_t i = 0; i <= text.size() && index < 3; ++i) {
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') continue;
        const std::string_view piece = text.substr(start, i - start);
        std::uint64_t value = 0;
        bool ok = !piece.empty();
        for (char ch : piece) {
            value = value * 10 + static_cast<std::uint64_t>(ch - '0');
            // Checked after each digit, so the 64-bit value cannot wrap however long the piece is.
            if (value > 0xFFFFFFFFull) {
                ok = false;
                break;
            }
        }
        // An empty or too large piece becomes 0 but still takes its position: "1..3" gives 1, 0,
        // 3, and 4294967296 gives 0.
        parts[index++] = ok ? static_cast<std::uint32_t>(value) : 0;
        start = i + 1;
        if (i == text.size()) break;
    }
    return VersionTriple{parts[0], parts[1], parts[2]};
}

// With check_failed set, update_available = false means "not known" rather than "up to date". The
// reply carries no "latest" key.
Json version_check_failed_reply(std::string_view current, std::string_view source, std::string_view reason) {
    Json reply = Json::object();
    reply["current"] = current;
    reply["enabled"] = true;
    reply["update_available"] = false;
    reply["check_failed"] = true;
    reply["reason"] = reason;
    reply["source"] = source;
    return reply;
}

// Every outcome is a reply object: switched off, failed with a reason, or the manifest's data.
// Both settings are read from company "default", so one choice holds for the whole installation.
Json check_for_update(storage::Pool& pool) {
    const std::string current(kVersion);
    // Only the exact text "false" switches the check off; a missing setting, "0" or "False" leaves
    // it on.
    const bool enabled = storage::load_setting_or_default(pool, "default", "update_check_enabled", "true") != "false";
    const std::string url = storage::load_setting_or_default(pool, "default", "update_check_url",
                                                             "https://vorandel.nl/downloads/vorandel/release.json");
    // Returns before any network access.
    if (!enabled) {
        Json reply = Json::object();
        reply["current"] = current;
        reply["enabled"] = false;
        reply["update_available"] = false;
        return reply;
    }
    // Only the web address a setting names is fetched, never another scheme.
    if (!url.starts_with("http://") && !url.starts_with("https://") && !url.starts_with("HTTP://") &&
        !url.starts_with("HTTPS://")) {
        return version_check_failed_reply(current, url, "fetch: only http:// and https:// addresses are fetched");
    }
    auto fetched = fetch_manifest(url);
    if (!fetched) return version_check_failed_reply(current, url, fetched.error());
    if (fetched->status < 200 || fetched->status > 299) {
        return version_check_failed_reply(
            current, url,
            "HTTP " + std::to_string(fetched->status) + " " + std::string(reason_phrase(fetched->status)));
    }
    auto parsed = vorandel::json::parse_outside_json(fetched->body);
    if (!parsed) return version_check_failed_reply(current, url, "parse: " + parsed.error());
    const Json manifest = std::move(*parsed);
    const Json latest_json = text_or_null(manifest, "latest");
    // Without a usable "latest" this is empty, which parses as 0.0.0 and so is not reported as an
    // update.
    const std::string latest = latest_json.is_string() ? latest_json.get<std::string>() : std::string();

    Json reply = Json::object();
    reply["current"] = current;
    reply["latest"] = latest;
    reply["released_at"] = text_or_null(manifest, "released_at");
    // The link is shown to users: only a web address is passed on.
    Json download = text_or_null(manifest, "download_url");
    // A link with another scheme becomes null while the rest of the reply stays.
    if (download.is_string()) {
        const std::string link = download.get<std::string>();
        if (!link.starts_with("https://") && !link.starts_with("http://")) download = nullptr;
    }
    reply["download_url"] = std::move(download);
    reply["notes"] = text_or_null(manifest, "notes");
    // Comparing parsed numbers instead of text ranks 1.10.0 above 1.9.0.
    reply["update_available"] = parse_version_triple(latest) > parse_version_triple(current);
    reply["enabled"] = true;
    reply["source"] = url;
    return reply;
}

}  // namespace vorandel::api::settings

// The tests' HTTP client, on libcurl: one connection per request, bodies as received
// (never decompressed), header names in lower case, status 0 when no answer came.

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <mutex>

#include "test_server.hpp"

namespace vorandel::test_support {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// The request target as the tests write it, with the few characters escaped that cannot
// travel in a request line as they are (blanks, line breaks, non-ASCII bytes) or that a
// server would read differently ("+" as a blank); "%" escapes the tests wrote stay.
std::string encode_target(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case ' ': out += "%20"; break;
            case '+': out += "%2B"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            case '\'': out += "%27"; break;
            case ',': out += "%2C"; break;
            case ';': out += "%3B"; break;
            default:
                if (c >= 0x80) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%%%02X", c);
                    out += hex;
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

struct Received {
    HttpResult* result;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    r->result->body.append(data, size * count);
    return size * count;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* r = static_cast<Received*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new status line (after "100 Continue"): only the final answer's headers count.
        r->result->headers.clear();
        return size * count;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        r->result->headers.emplace(lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpClient::HttpClient(std::string host, std::uint16_t port) : host_(std::move(host)), port_(port) {}

HttpResult HttpClient::request(const std::string& method, const std::string& path, const std::string& body,
                               const std::multimap<std::string, std::string>& headers,
                               const std::string& content_type) const {
    init_curl_once();
    HttpResult out;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return out;

    const bool v6 = host_.find(':') != std::string::npos;
    const std::string origin = "http://" + (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
    const std::string target = encode_target(path.empty() ? "/" : path);
    const std::string url = origin + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_REQUEST_TARGET, target.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 5L);
    // No answer byte for answer_wait_ counts as no answer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(answer_wait_.count()));
    curl_easy_setopt(curl, CURLOPT_PROXY, "");

    bool has_content_type = false;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
        if (lower(name) == "content-type") has_content_type = true;
        // "Name;" is curl's way of sending a header with an empty value.
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        list = curl_slist_append(list, line.c_str());
    }

    const bool send_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (send_body) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!has_content_type) {
            // Without a type of our own curl would claim a form.
            const std::string line = content_type.empty() ? "Content-Type:" : "Content-Type: " + content_type;
            list = curl_slist_append(list, line.c_str());
        }
    } else if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);

    Received received{&out};
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &received);

    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return HttpResult{};
    out.status = static_cast<int>(status);
    return out;
}

}  // namespace vorandel::test_support

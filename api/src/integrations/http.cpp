// Outbound HTTP of the providers and the small text helpers they share.

#include <algorithm>
#include <set>
#include <sys/socket.h>

#include <cctype>

#include <curl/curl.h>

#include "vorandel/api/integrations/integrations.hpp"
#include "vorandel/api/integrations/public_address.hpp"
#include "vorandel/api/outside.hpp"
#include "vorandel/ledger/outside_json.hpp"

namespace vorandel::api::integrations {
namespace {

constexpr const char* kUserAgent = "Vorandel/0.95.47";

// The answer's body, refused once it grows beyond what any provider answer is read up to.
struct BodySink {
    std::string text;
    // Set when collect stops the transfer itself. libcurl reports that stop as a plain failure, so
    // send needs this flag to tell an oversized answer from a broken connection.
    bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * count;
    // The text never grows past the cap, so this subtraction cannot wrap below zero. With a cap of
    // 100 and 90 bytes held, a chunk of 10 still fits and one of 11 is refused whole.
    if (n > vorandel::json::kOutsideJsonMaxBytes - sink->text.size()) {
        sink->too_large = true;
        return 0;  // ends the transfer
    }
    sink->text.append(data, n);
    return n;
}

// Keeps the header fields of the last answer (a 100 Continue or the like starts over).
std::size_t collect_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A status line opens every header block, so fields gathered from an earlier block are
        // dropped here.
        headers->clear();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        // Names are stored in lower case because HttpAnswer::header lowers only the name it is
        // asked for. The cast to unsigned char is needed since tolower is undefined for negative
        // values.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        headers->emplace_back(std::move(name), std::string(value));
    }
    // libcurl aborts the transfer on any other count, so lines that were ignored must be reported
    // as taken too.
    return size * count;
}

// Opens the connection's socket only for a public address, so a name that resolves
// differently at connect time than when it was checked still reaches no inner host.
curl_socket_t open_public_socket(void*, curlsocktype, curl_sockaddr* address) {
    if (!is_public_socket_address(&address->addr)) return CURL_SOCKET_BAD;
    return ::socket(address->family, address->socktype, address->protocol);
}

// The static runs curl_global_init once, even with several threads arriving together. Its result
// is kept, so a failed start is reported again on each later call and not retried.
IntegrationResult<void> global_init() {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) return std::unexpected(IntegrationError::network(curl_easy_strerror(global)));
    return {};
}

}  // namespace

// Compares without regard to case and returns a copy of the first match, so of a repeated field
// only the first value is seen. Asking for "Link" finds the stored "link".
std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (n.size() != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < n.size() && same; ++i) {
            same = n[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        }
        if (same) return v;
    }
    return std::nullopt;
}

IntegrationResult<ProviderHttpClient> build_provider_http_client() {
    return build_provider_http_client_with_timeout(15);
}

// Must run before the first request, since it makes sure libcurl's global state is set up. The
// client itself only carries the timeout; each send opens a handle of its own.
IntegrationResult<ProviderHttpClient> build_provider_http_client_with_timeout(long timeout_seconds) {
    if (auto ok = global_init(); !ok) return std::unexpected(ok.error());
    return ProviderHttpClient{timeout_seconds};
}

// Performs one request and returns whatever the server answered, a 404 or 500 included, so callers
// must look at the status. Errors are left for a handle that could not be made, a body over the
// cap and a transfer that failed.
IntegrationResult<HttpAnswer> ProviderHttpClient::send(const ProviderHttpRequest& request) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return std::unexpected(IntegrationError::network("HTTP client could not be initialised"));
    curl_slist* list = nullptr;
    for (const auto& h : request.headers) list = curl_slist_append(list, h.c_str());
    // libcurl keeps only pointers to this list, the sink and the answer's headers, so all of them
    // have to live until the transfer is over.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(list, &curl_slist_free_all);
    HttpAnswer answer;
    BodySink sink;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    // Any other scheme in the URL, such as file, makes libcurl fail the request.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect comes back as a plain 3xx answer, so the request and its headers go to no address
    // but the one given.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer.headers);
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    if (request.public_targets_only) curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_public_socket);
    if (request.method == "GET") {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
        // This only replaces the method word. With a body the fields below make it an upload;
        // without one, a DELETE goes out with no body at all.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // libcurl does not copy these bytes; they stay valid because the request outlives the
        // transfer. The explicit size lets a body with zero bytes in it go out whole.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->c_str());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body->size()));
    } else if (request.method == "POST") {
        // A POST without fields would make libcurl read the body from its read callback, by
        // default standard input. Giving fields of size 0 sends an empty body instead.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    }
    const auto sent = outside::perform(c, outside::name_server("the service", request.url),
                                       std::chrono::seconds(timeout_seconds_));
    // Has to come before the check of the transfer, which has failed as well when collect refused
    // the body. The other way round, an oversized answer would be reported as a network error.
    if (sink.too_large) {
        return std::unexpected(IntegrationError::provider("the answer is larger than " +
                                                          std::to_string(vorandel::json::kOutsideJsonMaxBytes) + " bytes"));
    }
    if (!sent.ok()) return std::unexpected(IntegrationError::network(sent.error));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.body = std::move(sink.text);
    return answer;
}

// Takes no choice about public targets; a caller that needs to set public_targets_only builds the
// request itself and calls send.
IntegrationResult<HttpAnswer> ProviderHttpClient::get(const std::string& url,
                                                      const std::vector<std::string>& headers) const {
    return send(ProviderHttpRequest{"GET", url, headers, std::nullopt});
}

// The body is sent as given and no Content-Type is added, so the caller has to pass that header
// along with the others.
IntegrationResult<HttpAnswer> ProviderHttpClient::post_json(const std::string& url,
                                                            const std::vector<std::string>& headers,
                                                            const std::string& body) const {
    return send(ProviderHttpRequest{"POST", url, headers, body});
}

// Chains client, request, status check and parser, and returns the first error met. Only 200 to
// 299 reaches the parser; a 302 is an error here because send follows no redirects.
IntegrationResult<OrderedJson> get_provider_json(const std::string& url, const std::vector<std::string>& headers,
                                                 std::string_view what) {
    auto http = build_provider_http_client();
    if (!http) return std::unexpected(http.error());
    auto answer = http->get(url, headers);
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) return std::unexpected(provider_status_error(what, *answer));
    return parse_provider_json(answer->body);
}

IntegrationResult<OrderedJson> parse_provider_json(std::string_view body) {
    auto parsed = vorandel::json::parse_outside_ordered_json(body);
    if (!parsed) return std::unexpected(IntegrationError::provider("parse JSON: " + parsed.error()));
    return std::move(*parsed);
}

// Numbers count from 1, so page_name("orders", 2) gives "orders page 2".
std::string page_name(std::string_view what, std::size_t number) {
    return std::string(what) + " page " + std::to_string(number);
}

// Walks the body key by key and returns the list found there, or an error with an excerpt of the
// body. An empty pointer means that the body itself is the list. The result points into the body,
// which must outlive it. Keys are taken literally: there are no escapes and no array indexes.
IntegrationResult<const OrderedJson*> page_list(const OrderedJson& body, std::string_view pointer,
                                                std::string_view page) {
    const OrderedJson* at = &body;
    for (std::string_view rest = pointer; at != nullptr && !rest.empty();) {
        // The first character is dropped unseen, so a pointer that is not empty must start with a
        // slash.
        rest.remove_prefix(1);  // the "/" before each key
        const auto slash = rest.find('/');
        const std::string key(rest.substr(0, slash));
        // The slash stays at the front for the next round to remove. "/data/items" gives the key
        // "data" and leaves "/items", which then gives "items" and leaves nothing.
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        if (!at->is_object()) {
            at = nullptr;
        } else if (const auto found = at->find(key); found != at->end()) {
            at = &*found;
        } else {
            at = nullptr;
        }
    }
    if (at != nullptr && at->is_array()) return at;
    std::string text = page.empty() ? std::string() : std::string(page) + ": ";
    text += pointer.empty() ? "the answer is no list" : "the answer has no list at " + std::string(pointer);
    // The replace handler keeps dump from throwing on invalid UTF-8, which would otherwise lose
    // the error being reported.
    text += ": " + truncate_with_ellipsis(body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), 200);
    return std::unexpected(IntegrationError::provider(std::move(text)));
}

IntegrationError announced_page_empty(std::string_view page) {
    return IntegrationError::provider(std::string(page) + ": lists nothing where more was announced");
}

IntegrationError page_read_before(std::string_view page) {
    return IntegrationError::provider(std::string(page) + ": repeats a page already read");
}

// Reads pages from the newest item back until one holds last_cursor or no page follows, and
// returns the id to continue from next time. With last_cursor "c" and pages [f, e, d] and [c, b],
// it stops after the second and returns "f". An error on any page returns no cursor, even if
// earlier pages were read well.
IntegrationResult<std::optional<std::string>> read_newest_first(
    std::string_view what, const std::optional<std::string>& last_cursor,
    const std::function<IntegrationResult<NewestFirstPage>(const std::optional<std::string>& cursor,
                                                           std::size_t number)>& read_page) {
    std::optional<std::string> newest;
    std::optional<std::string> cursor;
    std::set<std::string> seen;
    for (std::size_t number = 1;; ++number) {
        auto page = read_page(cursor, number);
        if (!page) return std::unexpected(page.error());
        if (page->ids.empty()) {
            // Only a first page that announces nothing more is an empty list; any other
            // empty page leaves the items it should have held unread.
            if (number == 1 && !page->next) return last_cursor;
            return std::unexpected(announced_page_empty(page_name(what, number)));
        }
        // Set from the first page only, because its first id is the newest of the whole run.
        if (!newest) newest = page->ids.front();
        // Without a last_cursor, or when its item is no longer listed, this stays false and the
        // reading goes on to the last page.
        const bool reached_last =
            last_cursor && std::find(page->ids.begin(), page->ids.end(), *last_cursor) != page->ids.end();
        if (reached_last || !page->next) break;
        // A provider that hands out the same cursor twice would keep this loop running forever.
        // The error names the page that cursor would have fetched, hence number + 1.
        if (!seen.insert(*page->next).second) return std::unexpected(page_read_before(page_name(what, number + 1)));
        cursor = std::move(page->next);
    }
    return newest;
}

IntegrationError provider_status_error(std::string_view what, const HttpAnswer& answer, bool with_body) {
    std::string text = std::string(what) + " returned " + http_status_text(answer.status);
    if (with_body) text += ": " + truncate_with_ellipsis(answer.body, 200);
    return IntegrationError::provider(std::move(text));
}

// Joins both parts with a colon before encoding: "a" and "b" become "a:b" and then "Basic YTpi".
// The receiver splits at the first colon, so the id must not contain one.
std::string basic_auth_header_value(std::string_view application_id, std::string_view application_secret) {
    const std::string joined = std::string(application_id) + ":" + std::string(application_secret);
    return "Basic " + base64_encode(reinterpret_cast<const std::uint8_t*>(joined.data()), joined.size());
}

// The limit counts characters, not bytes, and the cut never falls inside a UTF-8 sequence. "héllo"
// with max 2 is cut at byte 3 and gives "hé…".
std::string truncate_with_ellipsis(std::string_view text, std::size_t max) {
    // Count code points: a continuation byte (10xxxxxx) never starts a character.
    std::size_t chars = 0;
    std::size_t cut = text.size();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0U) == 0x80U) continue;
        // Tested before counting, so the cut lands on the first character beyond the limit and a
        // text of exactly max characters stays whole.
        if (chars == max) {
            cut = i;
            break;
        }
        ++chars;
    }
    if (cut == text.size()) return std::string(text);
    // The ellipsis comes on top of max, so a shortened text is one character longer than the
    // limit.
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

// Meant for a single component, not a whole URL, since "/", "?" and "&" are encoded as well. It
// works byte by byte: "é" becomes "%C3%A9" and a space "%20".
std::string percent_encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, so that bytes from 0x80 up give an index from 0 to 15 in the hex table and not
        // a negative one.
        const auto b = static_cast<unsigned char>(ch);
        const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                                b == '-' || b == '.' || b == '_' || b == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0x0F]);
        }
    }
    return out;
}

}  // namespace vorandel::api::integrations

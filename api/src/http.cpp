/*
 * Supports HTTP requests and responses: header lookup and replacement, cookie extraction, and
 * query string decoding. Query text is split into pairs first and percent-decoded afterwards, and
 * lookups then scan the stored pairs. Lookups report a missing name as an empty optional, so
 * callers can tell it from a value that is present but empty. The response factories build on a
 * fresh object, and the header setters can adjust the result later.
 */
#include "vorandel/api/http.hpp"

#include <algorithm>
#include <cctype>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api {

// The casts to unsigned char matter: std::tolower has undefined behaviour for negative values,
// which a plain char can hold for bytes above 0x7F.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

// Tab and 0x20 to 0x7E pass; other control bytes, DEL and everything from 0x80 up fail. An empty
// value passes, which is why usable_header tests for emptiness itself.
bool is_visible_header_text(std::string_view value) {
    return std::all_of(value.begin(), value.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

std::optional<std::string> usable_header(const Headers& headers, std::string_view name) {
    auto it = headers.find(name);
    if (it == headers.end() || it->second.empty() || !is_visible_header_text(it->second)) return std::nullopt;
    return it->second;
}

// Collects matches from every cookie header in order, duplicates included. Names compare
// case-sensitively, and values are trimmed but not percent-decoded.
std::vector<std::string> cookie_values(const Headers& headers, std::string_view name) {
    std::vector<std::string> values;
    const auto [first, last] = headers.equal_range("cookie");
    for (auto it = first; it != last; ++it) {
        std::string_view rest = it->second;
        while (!rest.empty()) {
            const std::size_t end = std::min(rest.find(';'), rest.size());
            const std::string_view pair = rest.substr(0, end);
            // The last pair has no ';', so end + 1 would be one past the size; the clamp keeps
            // remove_prefix within bounds.
            rest.remove_prefix(std::min(end + 1, rest.size()));
            // Only the first '=' separates, so "sid=x=y" yields "x=y". A piece without '=' is
            // skipped.
            const std::size_t eq = pair.find('=');
            if (eq != std::string_view::npos && trim_ascii_space(pair.substr(0, eq)) == name) {
                values.emplace_back(trim_ascii_space(pair.substr(eq + 1)));
            }
        }
    }
    return values;
}

std::optional<std::string> Request::header(std::string_view name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

// The first match wins when a name is repeated; the comparison is case-sensitive.
std::optional<std::string> Request::query_param(std::string_view name) const {
    for (const auto& [k, v] : query) {
        if (k == name) return v;
    }
    return std::nullopt;
}

bool Response::has_header(std::string_view name) const { return headers.find(name) != headers.end(); }

std::optional<std::string> Response::header(std::string_view name) const {
    auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
}

void Response::set_header(std::string name, std::string value) {
    // Must run before the emplace, because name is moved from there.
    remove_header(name);
    headers.emplace(std::move(name), std::move(value));
}

void Response::set_header_if_absent(std::string name, std::string value) {
    // A header present with an empty value still counts as present and is kept.
    if (!has_header(name)) headers.emplace(std::move(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
    auto [first, last] = headers.equal_range(name);
    headers.erase(first, last);
}

Response Response::json(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace("content-type", "application/json");
    return r;
}

Response Response::text(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace("content-type", "text/plain; charset=utf-8");
    return r;
}

Response Response::empty(int status) {
    Response r;
    r.status = status;
    return r;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

// Malformed or truncated escapes such as "%zz" or "%4" are copied through literally, so decoding
// never fails.
std::string percent_decode(std::string_view s, bool plus_as_space) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // "%2F" gives 2 * 16 + 15 = 47, a '/'. The continue skips the plus rule, so "%2B"
                // stays a '+'.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
    return out;
}

// Splitting before decoding keeps an encoded "%26" or "%3D" inside its value. "a=1&&b" gives ("a",
// "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_query_string(std::string_view raw) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    // After a trailing '&', pos equals the size; substr accepts that and yields an empty part,
    // which is skipped.
    while (pos <= raw.size()) {
        std::size_t amp = raw.find('&', pos);
        std::string_view part = raw.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            // Bytes as sent: a pair that is not valid UTF-8 is refused before any handler
            // runs (see query_utf8_failure), never quietly altered.
            if (eq == std::string_view::npos) {
                out.emplace_back(percent_decode(part, true), std::string());
            } else {
                out.emplace_back(percent_decode(part.substr(0, eq), true), percent_decode(part.substr(eq + 1), true));
            }
        }
        if (amp == std::string_view::npos) break;
        pos = amp + 1;
    }
    return out;
}

}  // namespace vorandel::api

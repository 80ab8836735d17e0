#pragma once
// The request and response records that every handler and layer works with.
// They are our own, so that no route module depends on the HTTP server library.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorandel::api {

struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Header names compare without regard to case; a name may occur more than once.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

// A body the listener read into a file rather than into memory (large uploads): its
// bytes, mapped read-only; the file has no name and goes when the last holder lets go.
class SpooledBody {
public:
    virtual ~SpooledBody() = default;
    [[nodiscard]] virtual std::string_view bytes() const = 0;
};

struct Request {
    std::string method;        // "GET", "POST", ...
    std::string path;          // percent-decoded path, e.g. "/api/v1/periods"
    std::string raw_path;      // the path as received (percent-encoded), "/" when empty
    std::string raw_query;     // the text after "?" as sent, without the "?"
    std::vector<std::pair<std::string, std::string>> query;  // decoded pairs in order
    Headers headers;
    std::string body;          // empty when the body was spooled
    std::shared_ptr<const SpooledBody> spooled_body;
    std::string remote_addr;   // the socket peer's address
    int remote_port = 0;
    std::map<std::string, std::string> path_params;

    // First value of a header, if present.
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // First value of a query parameter, if present.
    [[nodiscard]] std::optional<std::string> query_param(std::string_view name) const;
    // The body's bytes, wherever the listener put them.
    [[nodiscard]] std::string_view body_view() const {
        return spooled_body ? spooled_body->bytes() : std::string_view(body);
    }
};

class TempFile;

struct Response {
    int status = 200;
    Headers headers;
    std::string body;
    // An answer too large to hold in memory: the listener sends this file in parts in place
    // of `body`; the file is removed when the last holder lets go of it.
    std::shared_ptr<const TempFile> body_file;

    [[nodiscard]] bool has_header(std::string_view name) const;
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // Replaces every value of the header with this one.
    void set_header(std::string name, std::string value);
    // Sets the header only when the response has none.
    void set_header_if_absent(std::string name, std::string value);
    void remove_header(std::string_view name);

    static Response json(int status, std::string body);
    static Response text(int status, std::string body);
    static Response empty(int status);
};

// Whether every byte of a header value is visible ASCII or a tab.
bool is_visible_header_text(std::string_view value);

// A header value counts only when it is non-empty and every byte is visible ASCII or a tab.
std::optional<std::string> usable_header(const Headers& headers, std::string_view name);

// The values of every cookie of this name in the request's Cookie headers, in the order
// sent: pairs separated by ";", blanks around name and value dropped, the name compared
// exactly (RFC 6265 section 5.4). A browser may send one name more than once.
std::vector<std::string> cookie_values(const Headers& headers, std::string_view name);

// Percent-decoding of a URL component; with plus_as_space a "+" becomes a blank
// (form and query encoding). Invalid escapes are kept as they are.
std::string percent_decode(std::string_view s, bool plus_as_space);

// Splits a raw query string into decoded key/value pairs, in order.
std::vector<std::pair<std::string, std::string>> parse_query_string(std::string_view raw);

}  // namespace vorandel::api

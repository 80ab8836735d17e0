// URL parsing and the address checks of the OpenID Connect relying party.

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "vorandel/api/access/oidc.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::oidc {
namespace {

// Parses absolute URLs into their parts and decides, from the text alone, whether a provider or
// issuer URL may be used. parse_absolute_url fills a Url that to_string can write back in
// normalised form. check_provider_url splits the authority itself, without the parser, and hands
// the lower-cased host to the refusal helpers for names, dotted IPv4, IPv6 literals and odd
// numeric spellings. validate_issuer_url wraps that check and turns its failures into one
// validation error. The two paths share has_forbidden_char, and the one piece of mutable state is
// an optional test origin, which is consulted before the other rules.
std::mutex g_test_origin_mutex;
// Read and written only while holding g_test_origin_mutex. Unset and empty both mean that no URL
// gets the exception.
std::optional<std::string> g_test_origin;

// Accepts digits and punctuation too, so parse_absolute_url checks separately that the first
// character is a letter.
bool is_scheme_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// Characters that never belong in a URL as sent (blanks, controls, non-ASCII bytes are
// accepted by browsers after encoding, but a configured URL must already be encoded).
bool has_forbidden_char(std::string_view s) {
    // Bytes are read as unsigned so that non-ASCII ones compare as 0x80 and above, not as negative
    // numbers. A percent sign is accepted, which lets already encoded URLs through.
    for (const unsigned char c : s) {
        if (c <= 0x20 || c == 0x7f || c >= 0x80 || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
            c == '`' || c == '{' || c == '|' || c == '}') {
            return true;
        }
    }
    return false;
}

// An empty result means no known default, so Url::to_string then writes whatever port is set.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

bool starts_with_number_in(std::string_view host, std::string_view prefix, int low, int high) {
    if (!host.starts_with(prefix)) return false;
    const std::string_view rest = host.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    if (part.empty()) return false;
    int value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check rejects a label that only begins with digits, such as "16a".
    return ec == std::errc() && end == part.data() + part.size() && value >= low && value <= high;
}

// The refused hosts of the issuer check, on a lower-cased host text.
bool is_refused_host(std::string_view host) {
    if (host.empty()) return true;
    if (host == "localhost" || host.ends_with(".localhost")) return true;
    if (host == "::1") return true;
    if (host.ends_with(".local") || host.ends_with(".internal")) return true;
    for (const std::string_view prefix : {"127.", "10.", "0.", "192.168.", "169.254."}) {
        if (host.starts_with(prefix)) return true;
    }
    // This range covers only part of the values after "172.", so it needs a numeric comparison
    // where the others manage with a prefix.
    return starts_with_number_in(host, "172.", 16, 31);
}

// An IPv6 literal that is unspecified, loopback, link-local, unique-local or an
// IPv4-mapped address of a refused IPv4 host.
bool is_refused_ipv6(const std::string& host) {
    unsigned char a[16];
    if (inet_pton(AF_INET6, host.c_str(), a) != 1) return true;  // not an address at all
    static constexpr unsigned char kZero[16] = {};
    // Fifteen zero bytes followed by 0 or 1 are "::" and "::1", in whatever spelling the literal
    // used.
    if (std::equal(a, a + 15, kZero) && (a[15] == 0 || a[15] == 1)) return true;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;  // fe80::/10
    if ((a[0] & 0xfe) == 0xfc) return true;                   // fc00::/7
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(a, a + 12, kMapped) || std::equal(a, a + 12, kZero)) {
        const std::string v4 = std::to_string(a[12]) + "." + std::to_string(a[13]) + "." + std::to_string(a[14]) +
                               "." + std::to_string(a[15]);
        return is_refused_host(v4);
    }
    return false;
}

// A host made of digits, dots and hexadecimal notation that is not a plain dotted quad
// ("2130706433", "0x7f.1", "0177.0.0.1"): resolvers read such forms as IPv4 addresses,
// so they could name a refused address in disguise.
bool is_odd_numeric_host(const std::string& host) {
    if (host.empty()) return false;
    const bool numeric_looking = std::ranges::all_of(host, [](char c) {
        return (c >= '0' && c <= '9') || c == '.' || c == 'x' || (c >= 'a' && c <= 'f');
    });
    const bool has_digit = std::ranges::any_of(host, [](char c) { return c >= '0' && c <= '9'; });
    // Names with a letter outside a-f and x, or without a digit, are ordinary names and leave
    // here.
    if (!numeric_looking || !has_digit) return false;
    // Only a canonical dotted quad (four decimal parts 0-255, no leading zeros) passes.
    unsigned char v4[4];
    if (inet_pton(AF_INET, host.c_str(), v4) != 1) {
        // Letters a-f only with digits and dots may still be a real name ("cafe.de1"), but
        // a name needs a letter outside a-f/x in its last label to be a top-level domain.
        const std::size_t dot = host.rfind('.');
        const std::string_view last = std::string_view(host).substr(dot == std::string::npos ? 0 : dot + 1);
        // An empty last label also counts as all digits, so "1.2.3.4." is reported as odd.
        // "cafe.de1" is not, because its last label holds letters and no "0x" starts it.
        return std::ranges::all_of(last, [](char c) { return c >= '0' && c <= '9'; }) || host.find("0x") == 0 ||
               last.starts_with("0x");
    }
    const std::string canonical = std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." +
                                  std::to_string(v4[2]) + "." + std::to_string(v4[3]);
    // Catches spellings that inet_pton accepts but that differ from the plain decimal form of the
    // same four bytes.
    return canonical != host;
}

bool allowed_by_test_origin(std::string_view url) {
    std::lock_guard lock(g_test_origin_mutex);
    if (!g_test_origin || g_test_origin->empty()) return false;
    if (!url.starts_with(*g_test_origin)) return false;
    const std::string_view rest = url.substr(g_test_origin->size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

std::string Url::to_string() const {
    std::string out = scheme + "://";
    if (!userinfo.empty()) out += userinfo + "@";
    // The parser stores IPv6 hosts without brackets, so a colon in the host is the sign that they
    // must be put back.
    out += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port && port != default_port(scheme)) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::expected<Url, std::string> parse_absolute_url(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return std::unexpected(std::string("empty URL"));
    if (has_forbidden_char(trimmed)) return std::unexpected(std::string("invalid character in URL"));

    const std::size_t colon = trimmed.find(':');
    // A colon further on, as in "/a:b", passes this test and fails in the scheme character checks
    // instead.
    if (colon == std::string_view::npos || colon == 0) {
        return std::unexpected(std::string("relative URL without a base"));
    }
    const std::string_view scheme_text = trimmed.substr(0, colon);
    if (!((scheme_text[0] >= 'a' && scheme_text[0] <= 'z') || (scheme_text[0] >= 'A' && scheme_text[0] <= 'Z'))) {
        return std::unexpected(std::string("relative URL without a base"));
    }
    for (const char c : scheme_text) {
        if (!is_scheme_char(c)) return std::unexpected(std::string("relative URL without a base"));
    }
    Url url;
    url.scheme = ascii_lower(scheme_text);
    std::string_view rest = trimmed.substr(colon + 1);
    // "localhost:8080" stops here, since "localhost" is read as a scheme with no "//" behind it.
    if (!rest.starts_with("//")) return std::unexpected(std::string("URL without an authority"));
    rest.remove_prefix(2);

    const std::size_t authority_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    // The last "@" separates the user information, so "a@b@host" yields "a@b" and "host".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        url.userinfo = std::string(authority.substr(0, at));
        authority.remove_prefix(at + 1);
    }
    std::string_view port_text;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        url.host = ascii_lower(authority.substr(1, close - 1));
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(std::string("invalid IPv6 address"));
            port_text = after.substr(1);
        }
    } else {
        const std::size_t port_colon = authority.rfind(':');
        url.host = ascii_lower(authority.substr(0, port_colon));
        if (port_colon != std::string_view::npos) port_text = authority.substr(port_colon + 1);
    }
    if (url.host.empty()) return std::unexpected(std::string("empty host"));
    // A bare colon, as in "host:", leaves the port unset and is not an error.
    if (!port_text.empty()) {
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // Trailing characters ("80a"), numbers too large for the type and values above 65535 share
        // one error. The check must precede the cast to 16 bits, which would wrap 65536 to 0.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) {
            return std::unexpected(std::string("invalid port number"));
        }
        url.port = static_cast<std::uint16_t>(value);
    }

    // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to
    // the fragment: "/p#a?b" has no query.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    url.path = rest.empty() ? "/" : std::string(rest);
    return url;
}

// The specific reason from check_provider_url is dropped; callers see a single message key.
Result<void> validate_issuer_url(std::string_view issuer_url) {
    if (check_provider_url(issuer_url)) return {};
    return fail(CoreError::validation("error.oauth.invalid_issuer_url"));
}

void set_test_allowed_origin(std::optional<std::string> origin) {
    std::lock_guard lock(g_test_origin_mutex);
    g_test_origin = std::move(origin);
}

std::expected<void, std::string> check_provider_url(std::string_view url) {
    // Must come first: a test origin may use plain http or a loopback host, which the rules below
    // refuse.
    if (allowed_by_test_origin(url)) return {};
    constexpr std::string_view kHttps = "https://";
    if (!url.starts_with(kHttps)) return std::unexpected(std::string("not an https:// URL"));
    if (has_forbidden_char(url)) return std::unexpected(std::string("invalid character in URL"));
    const std::string_view rest = url.substr(kHttps.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information would let "trusted@10.0.0.1" pass as a host name.
    if (authority.find('@') != std::string_view::npos) return std::unexpected(std::string("user information in URL"));
    std::string host;
    if (authority.starts_with("[")) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
        host = ascii_lower(authority.substr(1, close - 1));
        if (is_refused_ipv6(host)) return std::unexpected(std::string("host not allowed"));
    } else {
        host = ascii_lower(authority.substr(0, authority.find(':')));
        if (is_odd_numeric_host(host)) return std::unexpected(std::string("host not allowed"));
    }
    // Runs for both branches; for names and canonical dotted quads it is the deciding check.
    if (is_refused_host(host)) return std::unexpected(std::string("host not allowed"));
    return {};
}

}  // namespace vorandel::api::oidc

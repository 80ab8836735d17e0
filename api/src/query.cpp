/*
 * Turns the decoded name and value pairs of a query string into typed fields. Each expected field
 * is registered through add() with a rule and a converter; run() then matches the pairs against
 * them and treats the absent ones by their rule. The first problem ends the run with a message,
 * which query_refusal wraps in a 400 reply.
 */
#include "vorandel/api/query.hpp"

#include <spdlog/spdlog.h>

#include <limits>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api {
namespace {

// Accepts an optional sign followed by decimal digits only, so spaces and a lone sign are refused.
// An unsigned type takes "+5" but not "-0". `out` is written only after the whole text has been
// accepted.
template <class Int>
std::expected<void, std::string> convert_integer(std::string_view raw, Int& out) {
    if (raw.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
    bool negative = false;
    std::size_t i = 0;
    if (raw[0] == '+' || raw[0] == '-') {
        negative = raw[0] == '-';
        if (negative && !std::numeric_limits<Int>::is_signed) {
            return std::unexpected(std::string("invalid digit found in string"));
        }
        i = 1;
        if (raw.size() == 1) return std::unexpected(std::string("invalid digit found in string"));
    }
    // Accumulate toward the sign so the minimum of a signed width is reachable.
    Int value = 0;
    for (; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
        const Int digit = static_cast<Int>(c - '0');
        if (negative) {
            // The limit is tested before multiplying, because signed overflow is undefined. For 32
            // bits and the last digit 8, (min + 8) / 10 is -214748364, so -2147483648 still fits;
            // with a 9 the bound is -214748363 and the value is refused.
            if (value < (std::numeric_limits<Int>::min() + digit) / 10) {
                return std::unexpected(std::string("number too small to fit in target type"));
            }
            value = static_cast<Int>(value * 10 - digit);
        } else {
            // For 8 bits, "255" reaches value 25 with digit 5 and bound 25, which passes; "256"
            // has bound 24 and is refused.
            if (value > (std::numeric_limits<Int>::max() - digit) / 10) {
                return std::unexpected(std::string("number too large to fit in target type"));
            }
            value = static_cast<Int>(value * 10 + digit);
        }
    }
    out = value;
    return {};
}

}  // namespace

std::expected<void, std::string> convert_query_value(std::string_view raw, std::string& out) {
    out = std::string(raw);
    return {};
}
std::expected<void, std::string> convert_query_value(std::string_view raw, std::int64_t& out) {
    return convert_integer(raw, out);
}
std::expected<void, std::string> convert_query_value(std::string_view raw, std::int32_t& out) {
    return convert_integer(raw, out);
}
std::expected<void, std::string> convert_query_value(std::string_view raw, std::uint32_t& out) {
    return convert_integer(raw, out);
}
std::expected<void, std::string> convert_query_value(std::string_view raw, std::uint8_t& out) {
    return convert_integer(raw, out);
}
std::expected<void, std::string> convert_query_value(std::string_view raw, bool& out) {
    if (raw == "true") {
        out = true;
    } else if (raw == "false") {
        out = false;
    } else {
        return std::unexpected(std::string("provided string was not `true` or `false`"));
    }
    return {};
}

void QueryDecoder::add(std::string_view name, Rule rule,
                       std::function<std::expected<void, std::string>(std::string_view)> convert,
                       std::function<void()> on_absent) {
    fields_.push_back(Field{std::string(name), rule, std::move(convert), std::move(on_absent), false});
}

std::optional<std::string> query_utf8_failure(const std::vector<std::pair<std::string, std::string>>& pairs) {
    for (const auto& [key, value] : pairs) {
        if (!is_valid_utf8(key)) return "invalid UTF-8 in key `" + to_valid_utf8(key) + "`";
        if (!is_valid_utf8(value)) return "invalid UTF-8 in field `" + key + "`";
    }
    return std::nullopt;
}

// Pairs are handled in the order sent, so the first bad one decides the message. Unknown names are
// ignored, a repeated known name is refused, and fields converted before a failure keep their new
// values. Missing required fields are reported in the order of registration.
std::expected<void, std::string> QueryDecoder::run() {
    if (auto failure = query_utf8_failure(pairs_)) return std::unexpected(std::move(*failure));
    for (const auto& [key, value] : pairs_) {
        for (auto& f : fields_) {
            if (f.name != key) continue;
            if (f.filled) return std::unexpected("duplicate field `" + f.name + "`");
            if (auto r = f.convert(value); !r) return r;
            f.filled = true;
            break;
        }
    }
    for (auto& f : fields_) {
        if (f.filled) continue;
        if (f.rule == Rule::Required) return std::unexpected("missing field `" + f.name + "`");
        // An absent optional field is left as the record had it.
        if (f.rule == Rule::Default && f.on_absent) f.on_absent();
    }
    return {};
}

Response query_refusal(const std::string& message) {
    const std::string text = "Failed to deserialize query string: " + message;
    spdlog::trace("rejecting request: status 400 {}", text);
    return Response::text(400, text);
}

}  // namespace vorandel::api

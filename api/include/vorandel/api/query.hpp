#pragma once
// Query-string records: a flat list of named fields filled from the decoded query
// pairs, with the plain-text refusal "Failed to deserialize query string: ...".

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorandel/api/http.hpp"

namespace vorandel::api {

// Conversions of one query value; the error is the message clients see.
std::expected<void, std::string> convert_query_value(std::string_view raw, std::string& out);
std::expected<void, std::string> convert_query_value(std::string_view raw, std::int64_t& out);
std::expected<void, std::string> convert_query_value(std::string_view raw, std::int32_t& out);
std::expected<void, std::string> convert_query_value(std::string_view raw, std::uint32_t& out);
std::expected<void, std::string> convert_query_value(std::string_view raw, std::uint8_t& out);
std::expected<void, std::string> convert_query_value(std::string_view raw, bool& out);

class QueryDecoder {
public:
    explicit QueryDecoder(const std::vector<std::pair<std::string, std::string>>& pairs) : pairs_(pairs) {}

    template <class T>
    QueryDecoder& required(std::string_view name, T& target) {
        add(name, Rule::Required, [&target](std::string_view v) { return convert_query_value(v, target); }, {});
        return *this;
    }
    template <class T>
    QueryDecoder& optional(std::string_view name, std::optional<T>& target) {
        add(name, Rule::Optional,
            [&target](std::string_view v) -> std::expected<void, std::string> {
                T value{};
                auto r = convert_query_value(v, value);
                if (!r) return r;
                target = std::move(value);
                return {};
            },
            {});
        return *this;
    }
    template <class T, class V>
    QueryDecoder& with_default(std::string_view name, T& target, V fallback) {
        add(name, Rule::Default, [&target](std::string_view v) { return convert_query_value(v, target); },
            [&target, fallback = std::move(fallback)] { target = fallback; });
        return *this;
    }

    // Fills the fields; the error is the failure's message.
    std::expected<void, std::string> run();

private:
    enum class Rule : std::uint8_t { Required, Optional, Default };
    struct Field {
        std::string name;
        Rule rule;
        std::function<std::expected<void, std::string>(std::string_view)> convert;
        std::function<void()> on_absent;
        bool filled = false;
    };
    void add(std::string_view name, Rule rule, std::function<std::expected<void, std::string>(std::string_view)> convert,
             std::function<void()> on_absent);

    const std::vector<std::pair<std::string, std::string>>& pairs_;
    std::vector<Field> fields_;
};

Response query_refusal(const std::string& message);

// The refusal message for a query whose decoded keys or values are not all valid UTF-8
// ("invalid UTF-8 in field `name`", "invalid UTF-8 in key `...`"); nullopt when all are.
std::optional<std::string> query_utf8_failure(const std::vector<std::pair<std::string, std::string>>& pairs);

// Decodes the request's query into Q, which provides
// `void describe_query(QueryDecoder&, Q&)` (found by argument-dependent lookup).
template <class Q>
std::expected<Q, Response> decode_query(const Request& request) {
    Q out{};
    QueryDecoder decoder(request.query);
    describe_query(decoder, out);
    if (auto r = decoder.run(); !r) return std::unexpected(query_refusal(r.error()));
    return out;
}

}  // namespace vorandel::api

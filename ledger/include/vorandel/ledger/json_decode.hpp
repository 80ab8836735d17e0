#pragma once
// Strict, single-pass decoding of JSON text into records.
//
// Records declare their fields (name, kind, absence rule) with RecordDecoder; values are
// decoded as the text is read, so the first failure is reported with the path of the
// failing value ("lines[0].debit_credit") and its line and column. Syntax failures and
// failures of the data to fit the record are told apart (the HTTP layer answers them
// with 400 and 422).
//
// Outside input (Source::Request) must be valid UTF-8 and its decimals must be kept
// exactly; text this system stored earlier (Source::Stored) never fails on its bytes.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"
#include "vorandel/ledger/records.hpp"

namespace vorandel::json {

struct Position {
    std::uint32_t line = 1;
    std::uint32_t column = 0;  // characters of the line read so far
};

enum class DecodeErrorKind : std::uint8_t {
    Syntax,          // the text is not well-formed JSON (or too deep, or has trailing characters)
    Data,            // well-formed JSON that does not fit the record
    AmountOutOfRange,  // a decimal of a request that cannot be kept exactly (the path names it)
};

// Where a text comes from decides how strictly its strings and decimals are read.
enum class Source : std::uint8_t {
    Request,  // outside input: invalid UTF-8 is refused (naming the field), decimals are never rounded
    Stored,   // a text this system keeps: invalid UTF-8 reads as U+FFFD, decimals round as they always did
};

struct DecodeError {
    DecodeErrorKind kind = DecodeErrorKind::Data;
    std::string path;     // empty when the failure concerns the top-level value itself
    std::string message;  // "missing field `password`"
    Position position;

    // "<path>: <message> at line L column C" (no "<path>: " when the path is empty).
    [[nodiscard]] std::string to_string() const;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;
using Status = std::expected<void, DecodeError>;

// What a JSON token is, in the words that refusals use ("integer `5`", "string \"x\"").
std::string describe_found_string(std::string_view s);

class Reader {
public:
    explicit Reader(std::string_view text, Source source = Source::Stored, std::uint32_t max_depth = 127);

    [[nodiscard]] Source source() const { return source_; }

    enum class Kind : std::uint8_t { Object, Array, String, Number, True, False, Null, End, Invalid };

    // Skips white space and tells what comes next, without consuming it.
    Kind peek();
    [[nodiscard]] Position position() const { return pos_; }

    // Errors at the current position, with the current path.
    [[nodiscard]] DecodeError syntax_error(std::string message) const;
    [[nodiscard]] DecodeError data_error(std::string message) const;
    // A failure found at the key just read (a field given twice): positioned after the key.
    [[nodiscard]] DecodeError key_error(std::string message) const;
    // "invalid type: <found>, expected <expected>" for the value at hand; scalars are
    // consumed first so the position points past them.
    DecodeError invalid_type(std::string_view expected);

    // Scalars. Each expects the value to be of its kind (peek first). A string of a
    // request that is not valid UTF-8 is a Data failure at the field's path.
    Decoded<std::string> read_string();
    struct NumberToken {
        std::string text;
        bool is_integer = false;  // no fraction, no exponent
    };
    Decoded<NumberToken> read_number();
    Status read_literal();  // true / false / null, whichever comes

    // Containers. `on_key` is called after each key has been read, positioned before the
    // value; it must consume the value (or call skip_value()). The closing brace is read
    // before returning.
    Status read_object(const std::function<Status(std::string_view key)>& on_key);
    // `on_element` is called for each element with its index; it must consume the element.
    Status read_array(const std::function<Status(std::size_t index)>& on_element);
    // Reads any well-formed value and drops it; returns the raw text of the value.
    Decoded<std::string_view> skip_value();

    // Path bookkeeping while descending.
    void push_key(std::string_view key);
    void push_index(std::size_t index);
    void pop();
    [[nodiscard]] std::string path() const;

    // After the top-level value: only white space may follow.
    Status expect_end();

private:
    Status enter();
    void leave() { --depth_; }
    bool at_end() const { return i_ >= text_.size(); }
    char cur() const { return text_[i_]; }
    void advance();  // consumes one byte, tracking line and column (UTF-8 aware)
    void skip_ws();
    Status expect_char(char c, const char* what);
    Decoded<std::string> read_string_token(bool is_key);

    std::string_view text_;
    Source source_;
    std::size_t i_ = 0;
    Position pos_;
    Position key_end_;
    std::uint32_t depth_ = 0;
    std::uint32_t max_depth_;
    struct Segment {
        std::string key;
        std::size_t index = 0;
        bool is_index = false;
    };
    std::vector<Segment> path_;
};

// ---- value kinds ----
Status decode_value(Reader& r, std::string& out);
Status decode_value(Reader& r, std::int64_t& out);
Status decode_value(Reader& r, std::int32_t& out);
Status decode_value(Reader& r, std::uint32_t& out);
Status decode_value(Reader& r, std::uint8_t& out);
Status decode_value(Reader& r, bool& out);
Status decode_value(Reader& r, Date& out);
Status decode_value(Reader& r, Decimal& out);
Status decode_value(Reader& r, nlohmann::json& out);
Status decode_value(Reader& r, DebitCredit& out);
Status decode_value(Reader& r, JournalType& out);
Status decode_value(Reader& r, AccountType& out);

// An enumeration given by its names; a name that is none of them is refused with
// "unknown variant `x`, expected `A` or `B`" (or "expected one of `A`, `B`, `C`").
Status decode_enum_name(Reader& r, const std::vector<std::string_view>& names, std::size_t& index);

// "unknown variant `x`, expected ..." text for a list of names.
std::string unknown_variant_message(std::string_view given, const std::vector<std::string_view>& names);

template <class T>
Status decode_value(Reader& r, std::optional<T>& out);
template <class T>
Status decode_value(Reader& r, std::vector<T>& out);

// Records provide `Status decode_record(Reader&, T&)` found by argument-dependent lookup.
template <class T>
    requires requires(Reader& r, T& t) { decode_record(r, t); }
Status decode_value(Reader& r, T& out) {
    return decode_record(r, out);
}

template <class T>
Status decode_value(Reader& r, std::optional<T>& out) {
    if (r.peek() == Reader::Kind::Null) {
        auto s = r.read_literal();
        if (!s) return s;
        out.reset();
        return {};
    }
    T value{};
    auto s = decode_value(r, value);
    if (!s) return s;
    out = std::move(value);
    return {};
}

template <class T>
Status decode_value(Reader& r, std::vector<T>& out) {
    if (r.peek() != Reader::Kind::Array) return std::unexpected(r.invalid_type("a sequence"));
    out.clear();
    return r.read_array([&](std::size_t index) -> Status {
        r.push_index(index);
        T element{};
        auto s = decode_value(r, element);
        if (!s) return s;
        r.pop();
        out.push_back(std::move(element));
        return {};
    });
}

// Declares the fields of one record and decodes an object into them.
class RecordDecoder {
public:
    enum class Rule : std::uint8_t { Required, Optional, Default };

    RecordDecoder(Reader& reader, std::string struct_name);

    // A field that must be present (null is a value of the wrong kind).
    template <class T>
    RecordDecoder& required(std::string_view name, T& target) {
        add(name, Rule::Required, [&target](Reader& r) { return decode_value(r, target); }, {});
        return *this;
    }
    // A field that may be absent or null (std::optional target).
    template <class T>
    RecordDecoder& optional(std::string_view name, std::optional<T>& target) {
        add(name, Rule::Optional, [&target](Reader& r) { return decode_value(r, target); }, {});
        return *this;
    }
    // A field that takes `fallback` when absent (null is a value of the wrong kind).
    template <class T, class V>
    RecordDecoder& with_default(std::string_view name, T& target, V fallback) {
        add(name, Rule::Default, [&target](Reader& r) { return decode_value(r, target); },
            [&target, fallback = std::move(fallback)] { target = fallback; });
        return *this;
    }
    // A field decoded by a custom function.
    RecordDecoder& custom(std::string_view name, Rule rule, std::function<Status(Reader&)> decode,
                          std::function<void()> on_absent = {}) {
        add(name, rule, std::move(decode), std::move(on_absent));
        return *this;
    }

    // Reads the object: keys in any order, unknown keys parsed and dropped, a field given
    // twice refused, then absent fields checked in declaration order.
    Status run();

private:
    struct Field {
        std::string name;
        Rule rule;
        std::function<Status(Reader&)> decode;
        std::function<void()> on_absent;
        bool seen = false;
    };
    void add(std::string_view name, Rule rule, std::function<Status(Reader&)> decode, std::function<void()> on_absent);

    Reader& reader_;
    std::string struct_name_;
    std::vector<Field> fields_;
};

// Decodes a whole text as one value of T. Request bodies go through decode_request_text;
// plain decode_text is for texts the system keeps itself (stored lines, built-in files).
template <class T>
Decoded<T> decode_text(std::string_view text, Source source = Source::Stored) {
    Reader r(text, source);
    T out{};
    if (auto s = decode_value(r, out); !s) return std::unexpected(s.error());
    if (auto s = r.expect_end(); !s) return std::unexpected(s.error());
    return out;
}

// A request body: valid UTF-8 only, decimals kept exactly.
template <class T>
Decoded<T> decode_request_text(std::string_view text) {
    return decode_text<T>(text, Source::Request);
}

}  // namespace vorandel::json

/*
 * Decodes JSON text with one forward cursor, so that a refusal can name the field as well as the
 * line and column. Reader::peek() tells the kind of the next value without consuming it, and a
 * read method then consumes it. The decode_value overloads build on that pair, and RecordDecoder
 * drives such decoders for the fields of a struct. They share the cursor, position, path and
 * nesting depth, so values must be read in text order. Errors are returned as values, and the
 * first one ends the read. A request is held to stricter rules on invalid UTF-8 and inexact
 * decimals than stored text.
 */
#include "vorandel/ledger/json_decode.hpp"

#include <nlohmann/json.hpp>

#include "vorandel/ledger/text.hpp"

#include <charconv>
#include <cmath>
#include <limits>

namespace vorandel::json {

namespace {

// Shared by both refusals of the Decimal decoder, a value that is not a string and a string that
// does not parse, so that their wording agrees.
constexpr std::string_view kDecimalExpectation = "a Decimal type representing a fixed-point number";


// A floating point number as refusals show it: shortest fixed notation, always with a point.
std::string describe_float(std::string_view token) {
    const double v = std::strtod(std::string(token).c_str(), nullptr);
    // A token such as 1e400 overflows strtod to infinity. It is answered here because the step
    // below would otherwise turn "inf" into "inf.0".
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    // Fixed notation can be long: the largest double has 309 digits before the point, and the
    // tiniest ones need over 300 places after it. 400 characters hold them, which is why the
    // result code is not examined.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // The token 1e2 prints as "100" and becomes "100.0", so it cannot be mistaken for an integer
    // in a message. 12.50 comes out as "12.5", because the shortest form drops the zero.
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string describe_number(const Reader::NumberToken& n) {
    if (n.is_integer) {
        // Integers that do not fit 64 bits are floating point to the reader.
        std::int64_t s = 0;
        std::uint64_t u = 0;
        const char* b = n.text.data();
        const char* e = b + n.text.size();
        // Two ranges are tried, so whole numbers from the lowest int64 up to the highest uint64
        // are shown as integers. 18446744073709551616 fits neither and falls through to the
        // floating point wording.
        if (std::from_chars(b, e, s).ec == std::errc{} || std::from_chars(b, e, u).ec == std::errc{}) {
            return "integer `" + n.text + "`";
        }
    }
    return "floating point `" + describe_float(n.text) + "`";
}

}  // namespace

std::string describe_found_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string DecodeError::to_string() const {
    std::string out;
    if (!path.empty()) out = path + ": ";
    out += message;
    out += " at line " + std::to_string(position.line) + " column " + std::to_string(position.column);
    return out;
}

Reader::Reader(std::string_view text, Source source, std::uint32_t max_depth)
    : text_(text), source_(source), max_depth_(max_depth) {}

// Moves one byte, not one character, and needs at_end() to be false because the index is not
// checked. The column counts characters already consumed on the line: a newline sets it to 0, so
// the next character becomes column 1, and the two bytes of "é" raise it by one.
void Reader::advance() {
    const auto c = static_cast<unsigned char>(text_[i_]);
    ++i_;
    if (c == '\n') {
        ++pos_.line;
        pos_.column = 0;
    } else if ((c & 0xC0) != 0x80) {
        ++pos_.column;  // continuation bytes belong to the character already counted
    }
}

void Reader::skip_ws() {
    while (!at_end()) {
        const char c = cur();
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            advance();
        } else {
            break;
        }
    }
}

// Judges by the first character alone, so "tx" is reported as True and it is read_literal() that
// refuses it. Whitespace is skipped for good, but the value stays unread, so repeated calls give
// the same answer.
Reader::Kind Reader::peek() {
    skip_ws();
    if (at_end()) return Kind::End;
    switch (cur()) {
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case '"': return Kind::String;
        case 't': return Kind::True;
        case 'f': return Kind::False;
        case 'n': return Kind::Null;
        default:
            if (cur() == '-' || (cur() >= '0' && cur() <= '9')) return Kind::Number;
            return Kind::Invalid;
    }
}

// Leaves the path empty and takes the position from the cursor. That is why code refusing a
// character calls advance() first: the reported column is then that of the offending character.
DecodeError Reader::syntax_error(std::string message) const {
    return DecodeError{DecodeErrorKind::Syntax, {}, std::move(message), pos_};
}

DecodeError Reader::data_error(std::string message) const {
    return DecodeError{DecodeErrorKind::Data, path(), std::move(message), pos_};
}

// Points at the end of the key instead of the cursor. A nested object overwrites key_end_, so this
// must be called before the value belonging to the key is read.
DecodeError Reader::key_error(std::string message) const {
    return DecodeError{DecodeErrorKind::Data, path(), std::move(message), key_end_};
}

// Builds the refusal for a value of the wrong kind and consumes it if it is a string, number or
// literal, so the position falls just after it. If the value is itself malformed, that syntax
// error is returned instead. Arrays and objects are not entered, and the position stays before
// their bracket.
DecodeError Reader::invalid_type(std::string_view expected) {
    std::string found;
    switch (peek()) {
        case Kind::String: {
            auto s = read_string();
            if (!s) return s.error();
            found = describe_found_string(*s);
            break;
        }
        case Kind::Number: {
            auto n = read_number();
            if (!n) return n.error();
            found = describe_number(*n);
            break;
        }
        case Kind::True:
        case Kind::False:
        case Kind::Null: {
            // The kind must be taken before read_literal(), which consumes the word without
            // telling which one it was.
            const Kind k = peek();
            if (auto s = read_literal(); !s) return s.error();
            found = k == Kind::Null ? "null" : (k == Kind::True ? "boolean `true`" : "boolean `false`");
            break;
        }
        case Kind::Array: found = "sequence"; break;
        case Kind::Object: found = "map"; break;
        case Kind::End: return syntax_error("EOF while parsing a value");
        case Kind::Invalid:
            advance();
            return syntax_error("expected value");
    }
    return data_error("invalid type: " + found + ", expected " + std::string(expected));
}

Status Reader::expect_char(char c, const char* what) {
    skip_ws();
    if (at_end()) return std::unexpected(syntax_error(std::string("EOF while parsing ") + what));
    if (cur() != c) {
        advance();
        return std::unexpected(syntax_error(std::string("expected `") + c + "`"));
    }
    advance();
    return {};
}

Decoded<std::string> Reader::read_string() { return read_string_token(false); }

namespace {

// Length of the UTF-8 sequence a lead byte announces (0 for a byte that cannot lead).
std::size_t utf8_sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x6) return 2;
    if ((lead >> 4) == 0xE) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 0;
}

}  // namespace

// Reads a string and resolves its escapes. is_key affects just the report of invalid UTF-8: a key
// is not on the path yet, so it has to be added to the field name here.
Decoded<std::string> Reader::read_string_token(bool is_key) {
    skip_ws();
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
    if (cur() != '"') {
        advance();
        return std::unexpected(syntax_error("expected value"));
    }
    advance();
    std::string out;
    auto read_hex4 = [&]() -> std::expected<std::uint32_t, DecodeError> {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
            const char h = cur();
            advance();
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return std::unexpected(syntax_error("invalid escape"));
            }
        }
        return v;
    };
    // Where the first invalid UTF-8 sequence of a request's string was found.
    std::optional<Position> invalid_at;
    for (;;) {
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
        const auto c = static_cast<unsigned char>(cur());
        if (c == '"') {
            advance();
            // Invalid bytes in a request are refused only at the closing quote, so a syntax error
            // later in the same string is reported in their place.
            if (!invalid_at) return out;
            // The key itself names the field, as well as it can be shown.
            std::string field = path();
            if (is_key) field += (field.empty() ? "" : ".") + out;
            return std::unexpected(DecodeError{DecodeErrorKind::Data, std::move(field),
                                               is_key ? "invalid UTF-8 in key" : "invalid UTF-8 in string",
                                               *invalid_at});
        }
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(c);
            // The lead byte only announces a length. 0xC0 announces two bytes yet never begins
            // valid UTF-8, so the whole slice is validated, and the bounds test comes first
            // because substr would quietly shorten a slice that runs past the end.
            if (len != 0 && i_ + len <= text_.size() && is_valid_utf8(text_.substr(i_, len))) {
                out.append(text_.substr(i_, len));
                for (std::size_t k = 0; k < len; ++k) advance();
                continue;
            }
            // Stored text reads on with the replacement character; a request is refused
            // once the whole string is read (so that a key can still be named).
            out.append("\xEF\xBF\xBD");
            // One byte is consumed per replacement, so a truncated sequence cannot swallow the
            // closing quote: the bytes E2 82 followed by a quote give two U+FFFD and then the end
            // of the string.
            advance();
            // Only the first bad byte is remembered, and its position is taken after advance()
            // like those of the syntax errors.
            if (source_ == Source::Request && !invalid_at) invalid_at = pos_;
            continue;
        }
        // JSON requires control characters to be escaped, so a raw tab or line break inside a
        // string is refused.
        if (c < 0x20) {
            advance();
            return std::unexpected(syntax_error("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            advance();
            continue;
        }
        advance();
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a string"));
        const char e = cur();
        advance();
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto hi = read_hex4();
                if (!hi) return std::unexpected(hi.error());
                std::uint32_t cp = *hi;
                // A value from DC00 to DFFF is the second half of a surrogate pair and cannot
                // stand first.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u') {
                        return std::unexpected(syntax_error("unexpected end of hex escape"));
                    }
                    advance();
                    advance();
                    auto lo = read_hex4();
                    if (!lo) return std::unexpected(lo.error());
                    if (*lo < 0xDC00 || *lo > 0xDFFF) {
                        return std::unexpected(syntax_error("lone leading surrogate in hex escape"));
                    }
                    // Joins the two halves, each carrying ten bits. For D83D and DE00 this is
                    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*lo - 0xDC00);
                }
                append_utf8(out, static_cast<char32_t>(cp));
                break;
            }
            default: return std::unexpected(syntax_error("invalid escape"));
        }
    }
}

// Follows the JSON number grammar and keeps the text as written, so no precision is lost before
// the caller picks a type. is_integer describes the spelling, not the value: 1.0 and 1e5 both
// clear it. Reading stops at the first character that cannot continue the number, and whoever
// reads next has to deal with that character.
Decoded<Reader::NumberToken> Reader::read_number() {
    skip_ws();
    NumberToken n;
    n.is_integer = true;
    const std::size_t start = i_;
    auto digit = [&] { return !at_end() && cur() >= '0' && cur() <= '9'; };
    if (!at_end() && cur() == '-') advance();
    if (!digit()) {
        if (!at_end()) advance();
        return std::unexpected(syntax_error(at_end() ? "EOF while parsing a value" : "invalid number"));
    }
    // A leading zero must stand alone before the point or exponent: 0 and 0.5 pass, 01 is refused.
    if (cur() == '0') {
        advance();
        if (digit()) {
            advance();
            return std::unexpected(syntax_error("invalid number"));
        }
    } else {
        while (digit()) advance();
    }
    if (!at_end() && cur() == '.') {
        n.is_integer = false;
        advance();
        if (!digit()) {
            if (!at_end()) advance();
            return std::unexpected(syntax_error(at_end() ? "EOF while parsing a value" : "invalid number"));
        }
        while (digit()) advance();
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
        n.is_integer = false;
        advance();
        if (!at_end() && (cur() == '+' || cur() == '-')) advance();
        if (!digit()) {
            if (!at_end()) advance();
            return std::unexpected(syntax_error(at_end() ? "EOF while parsing a value" : "invalid number"));
        }
        while (digit()) advance();
    }
    n.text = std::string(text_.substr(start, i_ - start));
    return n;
}

Status Reader::read_literal() {
    skip_ws();
    // The three words start with different letters, so the first character settles which one must
    // follow in full. What comes after the word is left to the caller, as with numbers.
    for (std::string_view word : {"true", "false", "null"}) {
        if (!at_end() && cur() == word.front()) {
            for (char expected : word) {
                if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
                if (cur() != expected) {
                    advance();
                    return std::unexpected(syntax_error("expected ident"));
                }
                advance();
            }
            return {};
        }
    }
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a value"));
    advance();
    return std::unexpected(syntax_error("expected value"));
}

Status Reader::enter() {
    // The limit is inclusive: with max_depth_ at 2, two open brackets pass and a third is refused.
    // This also bounds the recursion of skip_value(), which goes through here for each nested
    // container.
    if (++depth_ > max_depth_) return std::unexpected(syntax_error("recursion limit exceeded"));
    return {};
}

// The caller must already have seen Kind::Object, because the opening brace is consumed unchecked.
// on_key has to consume exactly one value, or the search for a comma or brace afterwards fails.
// The key it receives is a view of a local string and is valid only during the call.
Status Reader::read_object(const std::function<Status(std::string_view key)>& on_key) {
    skip_ws();
    if (auto s = enter(); !s) {
        advance();
        return s;
    }
    advance();  // '{'
    skip_ws();
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
    if (cur() == '}') {
        advance();
        leave();
        return {};
    }
    for (;;) {
        skip_ws();
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
        if (cur() != '"') {
            advance();
            return std::unexpected(syntax_error("key must be a string"));
        }
        auto key = read_string_token(true);
        if (!key) return std::unexpected(key.error());
        skip_ws();
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
        if (cur() != ':') {
            advance();
            return std::unexpected(syntax_error("expected `:`"));
        }
        // Recorded before the colon is consumed and before on_key runs, so that key_error() can
        // point at this key.
        key_end_ = pos_;
        advance();
        auto s = on_key(*key);
        if (!s) return s;
        skip_ws();
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing an object"));
        if (cur() == ',') {
            advance();
            continue;
        }
        if (cur() == '}') {
            advance();
            leave();
            return {};
        }
        advance();
        return std::unexpected(syntax_error("expected `,` or `}`"));
    }
}

// Has the same contract as read_object(): the caller has seen the opening bracket, and on_element
// consumes exactly one value. An empty array never calls on_element.
Status Reader::read_array(const std::function<Status(std::size_t index)>& on_element) {
    skip_ws();
    if (auto s = enter(); !s) {
        advance();
        return s;
    }
    advance();  // '['
    skip_ws();
    if (at_end()) return std::unexpected(syntax_error("EOF while parsing a list"));
    if (cur() == ']') {
        advance();
        leave();
        return {};
    }
    for (std::size_t index = 0;; ++index) {
        if (auto s = on_element(index); !s) return s;
        skip_ws();
        if (at_end()) return std::unexpected(syntax_error("EOF while parsing a list"));
        if (cur() == ',') {
            advance();
            // A closing bracket right after a comma is caught here, since on_element would
            // otherwise see it as the start of a value. If the text ends instead, on_element is
            // left to report it.
            skip_ws();
            if (!at_end() && cur() == ']') {
                advance();
                return std::unexpected(syntax_error("trailing comma"));
            }
            continue;
        }
        if (cur() == ']') {
            advance();
            leave();
            return {};
        }
        advance();
        return std::unexpected(syntax_error("expected `,` or `]`"));
    }
}

// Reads a whole value for its syntax and returns the raw slice. The slice is a view into the
// reader's text, so it must not outlive that text.
Decoded<std::string_view> Reader::skip_value() {
    const Kind k = peek();
    // Taken after peek() has skipped the whitespace, so the slice begins at the value itself.
    const std::size_t start = i_;
    Status s;
    switch (k) {
        // Nested keys are not pushed onto the path, so an invalid string deep inside a skipped
        // value is reported under the field being skipped.
        case Kind::Object: s = read_object([this](std::string_view) -> Status {
                auto v = skip_value();
                if (!v) return std::unexpected(v.error());
                return {};
            });
            break;
        case Kind::Array: s = read_array([this](std::size_t) -> Status {
                auto v = skip_value();
                if (!v) return std::unexpected(v.error());
                return {};
            });
            break;
        case Kind::String: {
            auto v = read_string();
            if (!v) s = std::unexpected(v.error());
            break;
        }
        case Kind::Number: {
            auto v = read_number();
            if (!v) s = std::unexpected(v.error());
            break;
        }
        case Kind::True:
        case Kind::False:
        case Kind::Null: s = read_literal(); break;
        case Kind::End: return std::unexpected(syntax_error("EOF while parsing a value"));
        case Kind::Invalid:
            advance();
            return std::unexpected(syntax_error("expected value"));
    }
    if (!s) return std::unexpected(s.error());
    return text_.substr(start, i_ - start);
}

void Reader::push_key(std::string_view key) { path_.push_back(Segment{std::string(key), 0, false}); }
void Reader::push_index(std::size_t index) { path_.push_back(Segment{{}, index, true}); }
void Reader::pop() {
    if (!path_.empty()) path_.pop_back();
}

// Joins the segments from the outside in: key "lines", index 2 and key "amount" give
// "lines[2].amount". The dot goes before a key only, and not at the very start.
std::string Reader::path() const {
    std::string out;
    for (const auto& seg : path_) {
        if (seg.is_index) {
            out += "[" + std::to_string(seg.index) + "]";
        } else {
            if (!out.empty()) out += ".";
            out += seg.key;
        }
    }
    return out;
}

// The read methods stop right after their value, so this is what refuses leftovers such as the
// second number in "1 2". It belongs after the outermost value.
Status Reader::expect_end() {
    skip_ws();
    if (!at_end()) {
        advance();
        return std::unexpected(syntax_error("trailing characters"));
    }
    return {};
}

// ---- value kinds ----

Status decode_value(Reader& r, std::string& out) {
    if (r.peek() != Reader::Kind::String) return std::unexpected(r.invalid_type("a string"));
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    out = std::move(*s);
    return {};
}

namespace {

// Decodes any of the integer widths through a 64-bit value. Three refusals are kept apart: another
// kind of value, an integer outside the target's range, and a number beyond 64 bits, which is
// described as floating point. out is written only on success.
template <class Int>
Status decode_integer(Reader& r, Int& out, std::string_view expected) {
    if (r.peek() != Reader::Kind::Number) return std::unexpected(r.invalid_type(expected));
    auto n = r.read_number();
    if (!n) return std::unexpected(n.error());
    if (!n->is_integer) {
        return std::unexpected(r.data_error("invalid type: " + describe_number(*n) + ", expected " +
                                            std::string(expected)));
    }
    const char* b = n->text.data();
    const char* e = b + n->text.size();
    std::int64_t wide = 0;
    if (std::from_chars(b, e, wide).ec == std::errc{}) {
        // For u8, 300 fails the upper test and -1 the lower one. The upper limit is compared as
        // unsigned so that one expression serves signed and unsigned targets, and the wide > 0
        // guard keeps -5 from turning into a huge unsigned number there.
        if (wide < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            (wide > 0 && static_cast<std::uint64_t>(wide) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))) {
            return std::unexpected(r.data_error("invalid value: integer `" + n->text + "`, expected " +
                                                std::string(expected)));
        }
        out = static_cast<Int>(wide);
        return {};
    }
    std::uint64_t big = 0;
    // Reached by values above the int64 range. No supported target can hold them, but those that
    // fit uint64 are still reported as integers out of range: 18446744073709551615 ends here.
    if (std::from_chars(b, e, big).ec == std::errc{}) {
        return std::unexpected(r.data_error("invalid value: integer `" + n->text + "`, expected " +
                                            std::string(expected)));
    }
    return std::unexpected(r.data_error("invalid type: " + describe_number(*n) + ", expected " + std::string(expected)));
}

}  // namespace

Status decode_value(Reader& r, std::int64_t& out) { return decode_integer(r, out, "i64"); }
Status decode_value(Reader& r, std::int32_t& out) { return decode_integer(r, out, "i32"); }
Status decode_value(Reader& r, std::uint32_t& out) { return decode_integer(r, out, "u32"); }
Status decode_value(Reader& r, std::uint8_t& out) { return decode_integer(r, out, "u8"); }

Status decode_value(Reader& r, bool& out) {
    const auto k = r.peek();
    if (k != Reader::Kind::True && k != Reader::Kind::False) return std::unexpected(r.invalid_type("a boolean"));
    if (auto s = r.read_literal(); !s) return s;
    out = k == Reader::Kind::True;
    return {};
}

Status decode_value(Reader& r, Date& out) {
    if (r.peek() != Reader::Kind::String) return std::unexpected(r.invalid_type("a formatted date string"));
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    if (auto d = parse_date(*s)) {
        out = *d;
        return {};
    }
    return std::unexpected(r.data_error(date_fault(*s)));
}

// Decimals travel as strings: "12.50" is read, while a bare 12.50 is refused as the wrong type.
Status decode_value(Reader& r, Decimal& out) {
    if (r.peek() != Reader::Kind::String) return std::unexpected(r.invalid_type(kDecimalExpectation));
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    // A request's decimal is never rounded: one that cannot be kept exactly is out of range.
    const bool request = r.source() == Source::Request;
    auto d = request ? Decimal::parse_plain_or_scientific_exact(*s) : Decimal::parse_plain_or_scientific(*s);
    if (!d && request &&
        (d.error().kind == DecimalErrorKind::Inexact || d.error().kind == DecimalErrorKind::Overflow)) {
        // data_error() supplies the path and position, and the kind is then replaced so that
        // callers can tell a range problem from other bad data. Stored text that fails to parse
        // takes the general message below instead.
        DecodeError e = r.data_error("amount out of range");
        e.kind = DecodeErrorKind::AmountOutOfRange;
        return std::unexpected(std::move(e));
    }
    if (!d) {
        return std::unexpected(r.data_error("invalid value: " + describe_found_string(*s) + ", expected " +
                                            std::string(kDecimalExpectation)));
    }
    out = *d;
    return {};
}

Status decode_value(Reader& r, nlohmann::json& out) {
    // skip_value() goes first so that malformed input is refused with this reader's position and
    // depth limit, and so that the library is handed exactly one value.
    auto raw = r.skip_value();
    if (!raw) return std::unexpected(raw.error());
    // A request's strings were checked while reading; stored bytes read as U+FFFD.
    out = nlohmann::json::parse(to_valid_utf8(*raw), nullptr, false);
    return {};
}

// Words the list by its length: two names give "expected `Debit` or `Credit`", three or more give
// "expected one of" and a comma-separated list.
std::string unknown_variant_message(std::string_view given, const std::vector<std::string_view>& names) {
    std::string out = "unknown variant `" + std::string(given) + "`, expected ";
    if (names.size() == 1) return out + "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// Matches the name exactly, including case, and returns its place in the list. index is left
// untouched on failure.
Status decode_enum_name(Reader& r, const std::vector<std::string_view>& names, std::size_t& index) {
    if (r.peek() != Reader::Kind::String) {
        // An enumeration given as another kind of value is malformed input.
        if (r.peek() == Reader::Kind::Object) return std::unexpected(r.invalid_type("value"));
        // The value is read to its end before the refusal, so a fault inside it is reported first
        // and the position falls after it.
        auto skipped = r.skip_value();
        if (!skipped) return std::unexpected(skipped.error());
        return std::unexpected(r.syntax_error("expected value"));
    }
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == *s) {
            index = i;
            return {};
        }
    }
    return std::unexpected(r.data_error(unknown_variant_message(*s, names)));
}

namespace {
template <class E>
Status decode_enum(Reader& r, E& out, const std::vector<std::string_view>& names) {
    std::size_t index = 0;
    if (auto s = decode_enum_name(r, names, index); !s) return s;
    // The place in the list becomes the enumerator's value, so the names must be listed in the
    // numeric order of E, starting at 0. Reordering either side alone would decode names to the
    // wrong enumerators.
    out = static_cast<E>(index);
    return {};
}
}  // namespace

Status decode_value(Reader& r, DebitCredit& out) { return decode_enum(r, out, {"Debit", "Credit"}); }
Status decode_value(Reader& r, JournalType& out) {
    return decode_enum(r, out, {"Opening", "Purchase", "Sales", "Bank", "Cash", "Memorial"});
}
Status decode_value(Reader& r, AccountType& out) { return decode_enum(r, out, {"Balance", "ProfitLoss"}); }

// ---- records ----

RecordDecoder::RecordDecoder(Reader& reader, std::string struct_name)
    : reader_(reader), struct_name_(std::move(struct_name)) {}

// The order of the calls matters: it is the element order that run() expects in the array form,
// and the order in which absent fields are checked. on_absent is used by Rule::Default alone and
// may be empty.
void RecordDecoder::add(std::string_view name, Rule rule, std::function<Status(Reader&)> decode,
                        std::function<void()> on_absent) {
    fields_.push_back(Field{std::string(name), rule, std::move(decode), std::move(on_absent), false});
}

// Accepts a struct as an array or as an object and runs the decoder of each field found. Decoders
// run as their values are met, so some have already run when a later field is refused. The seen
// marks are not reset, so a second object would have its fields refused as duplicates.
Status RecordDecoder::run() {
    if (reader_.peek() == Reader::Kind::Array) {
        // The array form: one element per field, in declaration order, every field present
        // (an optional one as null); a shorter or longer array is refused with its length.
        std::size_t count = 0;
        auto s = reader_.read_array([this, &count](std::size_t index) -> Status {
            // Extra elements are still read and counted so that the refusal can give the true
            // length: five elements for three fields give "invalid length 5".
            count = index + 1;
            if (index >= fields_.size()) {
                auto skipped = reader_.skip_value();
                if (!skipped) return std::unexpected(skipped.error());
                return {};
            }
            reader_.push_index(index);
            auto st = fields_[index].decode(reader_);
            // Returns without pop(), which loses nothing, because the error already holds its own
            // copy of the path.
            if (!st) return st;
            reader_.pop();
            return {};
        });
        if (!s) return s;
        if (count != fields_.size()) {
            return std::unexpected(reader_.data_error("invalid length " + std::to_string(count) +
                                                      ", expected struct " + struct_name_ + " with " +
                                                      std::to_string(fields_.size()) + " elements"));
        }
        // The array form ends here: the rules for absent fields are not consulted, since the
        // length check has shown that each field had an element.
        return {};
    }
    if (reader_.peek() != Reader::Kind::Object) return std::unexpected(reader_.invalid_type("struct " + struct_name_));
    auto s = reader_.read_object([this](std::string_view key) -> Status {
        for (auto& f : fields_) {
            if (f.name.size() != key.size() || f.name != key) continue;
            // Checked before the second value is read, while key_end_ still belongs to this key.
            // Repeated unknown fields are not tracked and pass.
            if (f.seen) return std::unexpected(reader_.key_error("duplicate field `" + f.name + "`"));
            f.seen = true;
            reader_.push_key(key);
            auto st = f.decode(reader_);
            if (!st) return st;
            reader_.pop();
            return {};
        }
        // An unknown field is read and dropped, under its own name for the failures it may give.
        reader_.push_key(key);
        auto skipped = reader_.skip_value();
        if (!skipped) return std::unexpected(skipped.error());
        reader_.pop();
        return {};
    });
    if (!s) return s;
    // Goes through the absent fields in the order they were added, so the first missing required
    // one is named, and on_absent calls for earlier fields have already run by then. A field given
    // as null counts as seen and is left to its decoder.
    for (auto& f : fields_) {
        if (f.seen) continue;
        switch (f.rule) {
            case Rule::Required: return std::unexpected(reader_.data_error("missing field `" + f.name + "`"));
            case Rule::Optional: break;
            case Rule::Default:
                if (f.on_absent) f.on_absent();
                break;
        }
    }
    return {};
}

}  // namespace vorandel::json

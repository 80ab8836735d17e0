/*
 * Text helpers for trimming, case conversion, UTF-8 checking and repair, Windows-1252 decoding and
 * strict integer parsing. is_valid_utf8 is the base: to_valid_utf8 uses it to repair input, and
 * unicode_lower repairs its input that way before decoding it. append_utf8 is the shared encoder
 * for unicode_lower and windows_1252_to_utf8. The trim functions return views into the caller's
 * buffer, which must outlive them, while the converters return new strings.
 */
#include "vorandel/ledger/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <charconv>
#include <limits>

namespace vorandel {
namespace {

// Unicode White_Space characters that can appear in UTF-8 configuration values.
bool strip_space_prefix(std::string_view& s) {
    static constexpr std::string_view multi[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    // front() on an empty view is undefined, so this test comes first. Returning false also ends
    // the caller's loop.
    if (s.empty()) return false;
    const char c = s.front();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        s.remove_prefix(1);
        return true;
    }
    // Each of these takes two or three bytes and is removed whole; dropping a single byte would
    // leave a broken sequence behind.
    for (auto m : multi) {
        if (s.starts_with(m)) {
            s.remove_prefix(m.size());
            return true;
        }
    }
    return false;
}

// Strips at most one character from the end and tells whether it did, so the caller can loop until
// nothing matches.
bool strip_space_suffix(std::string_view& s) {
    static constexpr std::string_view multi[] = {
        "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
        "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    if (s.empty()) return false;
    const char c = s.back();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
        s.remove_suffix(1);
        return true;
    }
    for (auto m : multi) {
        if (s.ends_with(m)) {
            s.remove_suffix(m.size());
            return true;
        }
    }
    return false;
}

}  // namespace

// Text made up only of spaces is used up by the first loop, and the second then stops at once on
// the empty view.
std::string_view trim_unicode_space(std::string_view s) {
    while (strip_space_prefix(s)) {
    }
    while (strip_space_suffix(s)) {
    }
    return s;
}


std::string ascii_lower(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is required: passing a negative char to std::tolower is undefined.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string ascii_upper(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Removes six ASCII characters only; a no-break space stays, where trim_unicode_space would remove
// it.
std::string_view trim_ascii_space(std::string_view s) {
    const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// Decodes each sequence and checks its value, because correct bit patterns alone do not make valid
// UTF-8. Empty input is valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c >> 5) == 0x6) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c >> 4) == 0xE) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c >> 3) == 0x1E) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Guards the loop below from reading past the end when the last sequence is cut short.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc >> 6) != 0x2) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Refuses overlong forms, values above U+10FFFF and surrogates. For example, C0 80 decodes
        // to 0, which is below 0x80 and so must not take two bytes.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}


// Picks the length from the size of `cp` and does not check it: the caller must pass a code point
// no higher than U+10FFFF. U+20AC, for example, becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string unicode_lower(std::string_view text) {
    // Created once, on the first call, and kept for the life of the process. It stays null if
    // neither spelling of the locale name is available.
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    // The loop below takes each length from the lead byte without checking it, so the text must be
    // valid first.
    const std::string valid = to_valid_utf8(text);
    if (loc == static_cast<locale_t>(nullptr)) return ascii_lower(valid);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size();) {
        const auto lead = static_cast<unsigned char>(valid[i]);
        std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // Masks off the length bits of the lead byte. C3 89 gives 3, then (3 << 6) | 9 = U+00C9,
        // which is lowered to U+00E9 and written as C3 A9.
        char32_t cp = len == 4 ? (lead & 0x07U) : len == 3 ? (lead & 0x0FU) : len == 2 ? (lead & 0x1FU) : lead;
        for (std::size_t k = 1; k < len && i + k < valid.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3FU);
        }
        append_utf8(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc)));
        i += len;
    }
    return out;
}

// Bytes from 0x80 up are copied unchanged, so UTF-8 text stays readable and invalid UTF-8 is not
// repaired.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    static constexpr char hex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 0x10) out += hex[c >> 4];
                    out += hex[c & 0xF];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// Valid input is copied as it is. Otherwise each byte that does not start a valid sequence is
// replaced on its own, so a cut-off E2 82 gives two replacement characters.
std::string to_valid_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        // 0 marks a byte that cannot lead a sequence, such as a stray continuation byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len != 0 && i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");  // U+FFFD
            ++i;
        }
    }
    return out;
}

// Only 0x80 to 0x9F need the table; other bytes equal their code point. A 0 entry means the byte
// has no assigned character, so 0 is ambiguous only for byte 0 itself, which the converter below
// handles before calling.
char32_t windows_1252_code_point(unsigned char byte) {
    static constexpr char32_t kHigh[32] = {
        0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    return byte >= 0x80 && byte < 0xA0 ? kHigh[byte - 0x80] : static_cast<char32_t>(byte);
}

std::string windows_1252_to_utf8(std::string_view bytes, char32_t unassigned) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out += ch;
            continue;
        }
        const char32_t cp = windows_1252_code_point(b);
        // An unassigned byte becomes `unassigned`, or its own value if that is 0: 0x81 then gives
        // U+0081.
        append_utf8(out, cp != 0 ? cp : unassigned != 0 ? unassigned : static_cast<char32_t>(b));
    }
    return out;
}

// Accepts one optional sign followed by digits only, and gives nullopt for anything else,
// including blanks, a lone sign or a value outside 64 bits. "+007" gives 7.
std::optional<std::int64_t> whole_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Also rejects a second sign, as in "+-5".
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive. That one magnitude,
        // 9223372036854775808, does not fit std::int64_t before negation, so it is mapped straight
        // to min().
        if (magnitude > kMax + 1) return std::nullopt;
        return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                     : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace vorandel

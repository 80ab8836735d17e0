#pragma once
// Code points of UTF-8 text and their Unicode classes, by the C library's tables in the
// C.UTF-8 locale (independent of the process locale).

#include <locale.h>
#include <wctype.h>

#include <string>
#include <string_view>
#include <vector>

namespace vorandel::api::ocr::text {

inline locale_t utf8_locale() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

// Decodes the code point at i and moves i past it; a broken sequence reads as U+FFFD
// and advances one byte.
inline char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return lead < 0x80 ? lead : 0xFFFD;
    }
    char32_t cp = len == 1 ? lead : len == 2 ? (lead & 0x1FU) : len == 3 ? (lead & 0x0FU) : (lead & 0x07U);
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0U) != 0x80U) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3FU);
    }
    i += len;
    return cp;
}

inline bool is_alphabetic(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
    const locale_t loc = utf8_locale();
    return loc != static_cast<locale_t>(nullptr) && iswalpha_l(static_cast<wint_t>(cp), loc) != 0;
}

inline bool is_alphanumeric(char32_t cp) {
    if (cp < 0x80) return (cp >= '0' && cp <= '9') || is_alphabetic(cp);
    const locale_t loc = utf8_locale();
    return loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

inline bool is_white_space(char32_t cp) {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    if (cp == 0x85 || cp == 0xA0) return true;
    const locale_t loc = utf8_locale();
    return loc != static_cast<locale_t>(nullptr) && iswspace_l(static_cast<wint_t>(cp), loc) != 0;
}

// Lower case for matching words of receipts: ASCII letters and the capitals of Latin-1
// ("ZURÜCK" reads "zurück", "MÄRZ" "märz"); everything else as it is.
inline std::string fold_case(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c | 0x20);
        } else if (c == 0xC3 && i + 1 < out.size()) {
            const auto next = static_cast<unsigned char>(out[i + 1]);
            if (next >= 0x80 && next <= 0x9E && next != 0x97) out[i + 1] = static_cast<char>(next + 0x20);
            ++i;
        }
    }
    return out;
}

// Lines cut at "\n", a "\r" before it dropped; a final "\n" adds no empty line.
inline std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

}  // namespace vorandel::api::ocr::text

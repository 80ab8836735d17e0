#include "vorandel/api/mailbox/file_names.hpp"

#include <glib.h>

#include <vector>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api {
namespace {

std::vector<gunichar> code_points(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    std::vector<gunichar> out;
    const char* end = valid.c_str() + valid.size();
    for (const char* p = valid.c_str(); p < end; p = g_utf8_next_char(p)) out.push_back(g_utf8_get_char(p));
    return out;
}

bool is_alphabetic_or_numeric(gunichar c) {
    if (g_unichar_isalpha(c)) return true;
    switch (g_unichar_type(c)) {
        case G_UNICODE_DECIMAL_NUMBER:
        case G_UNICODE_LETTER_NUMBER:
        case G_UNICODE_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

bool is_control(gunichar c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string clean_download_filename(std::string_view name) {
    std::string cleaned;
    for (gunichar c : code_points(name)) {
        if (is_control(c)) continue;
        if (is_alphabetic_or_numeric(c) || c == ' ' || c == '-' || c == '.' || c == '_') {
            append_utf8(cleaned, static_cast<char32_t>(c));
        } else {
            cleaned += '_';
        }
    }
    const std::string trimmed(trim_unicode_space(cleaned));
    if (trimmed.empty()) return "document";
    std::string out;
    std::size_t count = 0;
    for (const char* p = trimmed.c_str(); p < trimmed.c_str() + trimmed.size() && count < 120; ++count) {
        const char* next = g_utf8_next_char(p);
        out.append(p, static_cast<std::size_t>(next - p));
        p = next;
    }
    return out;
}

std::string document_storage_file_name(std::string_view name) {
    std::string out;
    for (gunichar c : code_points(name)) {
        if (is_alphabetic_or_numeric(c) || c == '-' || c == '.' || c == '_') {
            append_utf8(out, static_cast<char32_t>(c));
        } else {
            out += '_';
        }
    }
    return out;
}

std::string unicode_upper(std::string_view text) {
    const std::string valid = to_valid_utf8(text);
    gchar* up = g_utf8_strup(valid.c_str(), static_cast<gssize>(valid.size()));
    std::string out = up ? up : "";
    g_free(up);
    return out;
}

bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if (c == '\t') continue;
        if (c < 32 || c == 127) return false;
    }
    return true;
}

}  // namespace vorandel::api

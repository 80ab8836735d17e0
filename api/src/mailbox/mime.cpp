// Reading one mail with GMime: sender address, subject, date, Message-ID and the
// attachments (every part that is not a text or HTML body, also those of attached
// messages), reduced to the supported ones. Header text (the subject, file names) is
// decoded here rather than by GMime, whose releases differ in how they read encoded
// words and undeclared 8-bit bytes.

#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "vorandel/api/mailbox/imap.hpp"
#include "vorandel/ledger/text.hpp"

namespace vorandel::api::mailbox {
namespace {

// How deep multiparts and attached messages are walked.
constexpr int kMaxPartDepth = 256;

// Header bytes that name no charset: UTF-8 when they are valid UTF-8, else Windows-1252
// (which older mail programs write without saying so).
std::string undeclared_text(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return windows_1252_to_utf8(bytes);
}

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Bytes in the named charset as UTF-8. Latin-1 labels are read as Windows-1252 (its
// superset, which is what such mail really holds); an unknown charset or bytes that do
// not convert are read as undeclared text.
std::string charset_to_utf8(std::string_view charset_label, std::string_view bytes) {
    std::string charset = ascii_lower(charset_label);
    if (const auto star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
    if (charset == "utf-8" || charset == "utf8" || charset == "us-ascii" || charset == "ascii") {
        return undeclared_text(bytes);
    }
    for (const char* latin : {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1", "windows-1252",
                              "cp1252", "x-cp1252"}) {
        if (charset == latin) return windows_1252_to_utf8(bytes);
    }
    ensure_gmime();  // its charset tables
    iconv_t cd = g_mime_iconv_open("UTF-8", charset.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return undeclared_text(bytes);
    char* converted = g_mime_iconv_strndup(cd, bytes.data(), bytes.size());
    g_mime_iconv_close(cd);
    if (!converted) return undeclared_text(bytes);
    std::string out = to_valid_utf8(converted);
    g_free(converted);
    return out;
}

// Base64 of an encoded word, read leniently: a word without its "=" padding is read as
// far as its characters go, and padding inside a word (two words run together) ends
// one group and starts the next.
std::string decode_b(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '+') v = 62;
        if (c == '/') v = 63;
        if (c == '=') {
            bits = 0;
            count = 0;
            continue;
        }
        if (v < 0) continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_q(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '_') {
            out.push_back(' ');
        } else if (c == '=' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

struct EncodedWord {
    std::string charset;  // lower case
    std::string bytes;    // decoded, still in the charset
    std::size_t end = 0;  // just past the closing "?="
};

// The encoded word "=?charset?B|Q?text?=" that starts at `pos`, if one does.
std::optional<EncodedWord> encoded_word_at(std::string_view s, std::size_t pos) {
    const auto q1 = s.find('?', pos + 2);
    if (q1 == std::string_view::npos || q1 == pos + 2 || q1 + 2 >= s.size() || s[q1 + 2] != '?') return std::nullopt;
    const std::string_view charset = s.substr(pos + 2, q1 - pos - 2);
    if (charset.find_first_of(" \t\"()<>@,;:/[]=") != std::string_view::npos) return std::nullopt;
    const char encoding = s[q1 + 1];
    const auto start = q1 + 3;
    const auto close = s.find("?=", start);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view text = s.substr(start, close - start);
    if (text.find_first_of(" \t") != std::string_view::npos) return std::nullopt;
    EncodedWord word;
    word.charset = ascii_lower(charset);
    if (const auto star = word.charset.find('*'); star != std::string::npos) word.charset.resize(star);
    if (encoding == 'B' || encoding == 'b') {
        word.bytes = decode_b(text);
    } else if (encoding == 'Q' || encoding == 'q') {
        word.bytes = decode_q(text);
    } else {
        return std::nullopt;
    }
    word.end = close + 2;
    return word;
}

bool all_blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t'; });
}

// The raw value of the last header of that name (ASCII case ignored), if there is one.
std::optional<std::string> raw_header(GMimeObject* object, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (!list) return std::nullopt;
    std::optional<std::string> found;
    const int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* header_name = h ? g_mime_header_get_name(h) : nullptr;
        if (!header_name || ascii_lower(header_name) != ascii_lower(name)) continue;
        const char* raw = g_mime_header_get_raw_value(h);
        found = raw ? raw : "";
    }
    return found;
}

// The parameters of a structured header's raw value (after the type or disposition
// token): lower-cased names with their values, quotes and escapes removed, the value
// otherwise as written.
std::vector<std::pair<std::string, std::string>> raw_parameters(std::string_view raw) {
    std::string s;
    for (const char c : raw) {
        if (c != '\r' && c != '\n') s.push_back(c);
    }
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    bool quoted = false;
    for (; i < s.size(); ++i) {  // past the type token
        if (s[i] == '"') quoted = !quoted;
        if (s[i] == ';' && !quoted) break;
    }
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ';' || s[i] == ' ' || s[i] == '\t')) ++i;
        const auto name_start = i;
        while (i < s.size() && s[i] != '=' && s[i] != ';') ++i;
        std::string name = ascii_lower(trim_ascii_space(std::string_view(s).substr(name_start, i - name_start)));
        if (i >= s.size() || s[i] == ';') continue;
        ++i;  // '='
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::string value;
        if (i < s.size() && s[i] == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value.push_back(s[i]);
            }
            if (i < s.size()) ++i;  // closing quote
            while (i < s.size() && s[i] != ';') ++i;
        } else {
            const auto start = i;
            while (i < s.size() && s[i] != ';') ++i;
            value = std::string(trim_ascii_space(std::string_view(s).substr(start, i - start)));
        }
        if (!name.empty()) out.emplace_back(std::move(name), std::move(value));
    }
    return out;
}

enum class ParamForm : std::uint8_t { Absent, Extended, Plain };

// Looks for the parameter in the raw header: in the RFC 2231 form (name*, name*0...)
// GMime's reading is used; a plain value is decoded here (encoded words, 8-bit bytes).
ParamForm find_parameter(GMimeObject* object, const char* header, const std::string& name, std::string& value) {
    const auto raw = raw_header(object, header);
    if (!raw) return ParamForm::Absent;
    const auto params = raw_parameters(*raw);
    for (const auto& [key, v] : params) {
        if (key.starts_with(name + "*")) return ParamForm::Extended;
    }
    for (const auto& [key, v] : params) {
        if (key == name) {
            value = decode_mail_header_text(v);
            return ParamForm::Plain;
        }
    }
    return ParamForm::Absent;
}

// The part's file name: Content-Disposition's filename, else Content-Type's name.
std::string part_filename(GMimeObject* object) {
    std::string value;
    switch (find_parameter(object, "Content-Disposition", "filename", value)) {
        case ParamForm::Plain: return value;
        case ParamForm::Extended: {
            const char* v = g_mime_object_get_content_disposition_parameter(object, "filename");
            return v ? to_valid_utf8(v) : std::string();
        }
        case ParamForm::Absent: break;
    }
    switch (find_parameter(object, "Content-Type", "name", value)) {
        case ParamForm::Plain: return value;
        case ParamForm::Extended: {
            const char* v = g_mime_object_get_content_type_parameter(object, "name");
            return v ? to_valid_utf8(v) : std::string();
        }
        case ParamForm::Absent: break;
    }
    return {};
}

template <class T>
struct GUnref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};

std::string rfc3339_of(GDateTime* dt) {
    gchar* base = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
    std::string out = base ? base : "";
    g_free(base);
    const GTimeSpan offset = g_date_time_get_utc_offset(dt);
    if (offset == 0) return out + "Z";
    const long long minutes_total = (offset < 0 ? -offset : offset) / G_TIME_SPAN_MINUTE;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset < 0 ? '-' : '+', minutes_total / 60, minutes_total % 60);
    return out + buf;
}

// The current UTC time with the fraction of a second it has (3, 6 or 9 digits) and +00:00.
std::string now_rfc3339() {
    const auto now = std::chrono::system_clock::now();
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    const std::time_t t = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    if (nanos != 0) {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%09lld", static_cast<long long>(nanos));
        std::string f = frac;
        if (nanos % 1'000'000 == 0) {
            f.resize(3);
        } else if (nanos % 1'000 == 0) {
            f.resize(6);
        }
        out += "." + f;
    }
    return out + "+00:00";
}

std::string first_mailbox_address(InternetAddressList* list) {
    if (!list) return {};
    const int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
            return addr ? addr : "";
        }
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a));
            if (members && internet_address_list_length(members) > 0) return first_mailbox_address(members);
        }
    }
    return {};
}

// Whether a leaf part is the message's text or HTML body rather than an attachment.
bool is_body_part(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    if (!type || !g_mime_content_type_is_type(type, "text", "*")) return false;
    if (!g_mime_content_type_is_type(type, "text", "plain") && !g_mime_content_type_is_type(type, "text", "html")) {
        return false;
    }
    GMimePart* part = GMIME_PART(object);
    if (g_mime_part_is_attachment(part)) return false;
    return g_mime_part_get_filename(part) == nullptr;
}

void collect_part(GMimeObject* object, std::vector<FetchedAttachment>& out) {
    if (is_body_part(object)) return;
    GMimePart* part = GMIME_PART(object);
    FetchedAttachment a;
    const std::string name = part_filename(object);
    a.filename = name.empty() ? "attachment" : name;
    if (g_mime_object_get_header(object, "Content-Type") != nullptr) {
        GMimeContentType* type = g_mime_object_get_content_type(object);
        const char* media = type ? g_mime_content_type_get_media_type(type) : nullptr;
        const char* sub = type ? g_mime_content_type_get_media_subtype(type) : nullptr;
        a.content_type = media ? media : "application";
        if (sub && *sub) a.content_type += std::string("/") + sub;
        if (!media) a.content_type = "application/octet-stream";
    } else {
        a.content_type = "application/octet-stream";
    }
    if (!is_supported_attachment(a.content_type, a.filename)) return;
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (content) {
        std::unique_ptr<GMimeStream, GUnref<GMimeStream>> mem(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(content, mem.get());
        GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
        if (bytes) a.bytes.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
    }
    out.push_back(std::move(a));
}

// Every leaf part in order, walking multiparts and attached messages (a forwarded
// invoice) without recursion, to kMaxPartDepth levels.
void collect_parts(GMimeMessage* message, std::vector<FetchedAttachment>& out) {
    struct Item {
        GMimeObject* object;
        int depth;
    };
    std::vector<Item> stack;
    if (GMimeObject* root = g_mime_message_get_mime_part(message)) stack.push_back({root, 0});
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (item.depth > kMaxPartDepth) continue;
        if (GMIME_IS_MULTIPART(item.object)) {
            GMimeMultipart* multipart = GMIME_MULTIPART(item.object);
            for (int i = g_mime_multipart_get_count(multipart) - 1; i >= 0; --i) {
                if (GMimeObject* child = g_mime_multipart_get_part(multipart, i)) stack.push_back({child, item.depth + 1});
            }
        } else if (GMIME_IS_MESSAGE_PART(item.object)) {
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(item.object));
            GMimeObject* root = inner ? g_mime_message_get_mime_part(inner) : nullptr;
            if (root) stack.push_back({root, item.depth + 1});
        } else if (GMIME_IS_PART(item.object)) {
            collect_part(item.object, out);
        }
    }
}

}  // namespace

std::string decode_mail_header_text(std::string_view raw) {
    std::string s;
    s.reserve(raw.size());
    for (const char c : raw) {
        if (c != '\r' && c != '\n') s.push_back(c);  // unfolded
    }
    std::string out;
    std::string literal;  // text since the last encoded word
    std::string run_charset;
    std::string run_bytes;  // adjacent encoded words of one charset, converted together
    bool in_run = false;
    bool after_word = false;
    const auto flush_run = [&] {
        if (in_run) out += charset_to_utf8(run_charset, run_bytes);
        run_bytes.clear();
        in_run = false;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '=' && i + 1 < s.size() && s[i + 1] == '?') {
            if (auto word = encoded_word_at(s, i)) {
                // White space between two encoded words is not part of the text.
                if (after_word && all_blank(literal)) literal.clear();
                if (!literal.empty()) {
                    flush_run();
                    out += undeclared_text(literal);
                    literal.clear();
                }
                if (in_run && run_charset != word->charset) flush_run();
                run_charset = word->charset;
                run_bytes += word->bytes;
                in_run = true;
                after_word = true;
                i = word->end;
                continue;
            }
        }
        literal.push_back(s[i]);
        ++i;
    }
    flush_run();
    out += undeclared_text(literal);
    return std::string(trim_ascii_space(out));
}

std::optional<FetchedMail> parse_mail_message(std::uint32_t uid, std::string_view raw) {
    ensure_gmime();
    std::unique_ptr<GMimeStream, GUnref<GMimeStream>> stream(
        g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    std::unique_ptr<GMimeParser, GUnref<GMimeParser>> parser(g_mime_parser_new_with_stream(stream.get()));
    // Undeclared 8-bit text in the headers GMime reads itself (addresses): UTF-8, else Windows-1252.
    GMimeParserOptions* options = g_mime_parser_options_new();
    const char* fallback[] = {"utf-8", "windows-1252", nullptr};
    g_mime_parser_options_set_fallback_charsets(options, fallback);
    std::unique_ptr<GMimeMessage, GUnref<GMimeMessage>> message(g_mime_parser_construct_message(parser.get(), options));
    g_mime_parser_options_free(options);
    if (!message) return std::nullopt;

    FetchedMail mail;
    mail.uid = uid;
    mail.sender = to_valid_utf8(first_mailbox_address(g_mime_message_get_from(message.get())));
    const auto subject = raw_header(GMIME_OBJECT(message.get()), "Subject");
    mail.subject = subject ? decode_mail_header_text(*subject) : "";
    GDateTime* date = g_mime_message_get_date(message.get());
    mail.received_at = date ? rfc3339_of(date) : now_rfc3339();
    const char* message_id = g_mime_message_get_message_id(message.get());
    mail.message_id = message_id ? to_valid_utf8(message_id) : "";
    collect_parts(message.get(), mail.attachments);
    return mail;
}

}  // namespace vorandel::api::mailbox

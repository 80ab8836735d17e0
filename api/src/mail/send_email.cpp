// Sending one plain-text mail over SMTP with libcurl.

#include <curl/curl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <functional>
#include <optional>
#include <string>

#include "mail_workers.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/api/outside.hpp"
#include "vorandel/storage/settings.hpp"

namespace vorandel::api {

namespace {

constexpr std::string_view kSettingsCompany = "default";

// The limits in force (see mail_time_limits), in seconds.
std::atomic<long> step_limit_seconds{60};
std::atomic<long> whole_limit_seconds{600};

// The environment variable naming a file of trusted certificates for the mail server
// (PEM); unset, the system's trust store is used.
constexpr const char* kCaFileVariable = "VORANDEL_SMTP_CA_FILE";
// Greeting name: the IPv4 loopback address as an address literal, never our host name.
constexpr const char* kGreetingPath = "/[127.0.0.1]";

// ---------------------------------------------------------------- text helpers

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool is_atext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+/=?^_`{|}~-").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_user(std::string_view user) {
    if (user.empty() || user.size() > 64 || user.front() == '.' || user.back() == '.') return false;
    char previous = 0;
    for (char c : user) {
        if (c == '.') {
            if (previous == '.') return false;
        } else if (!is_atext(static_cast<unsigned char>(c))) {
            return false;
        }
        previous = c;
    }
    return true;
}

bool valid_ipv4_literal(std::string_view s) {
    int parts = 0;
    while (true) {
        std::size_t digits = 0;
        int value = 0;
        while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
            value = value * 10 + (s[digits] - '0');
            ++digits;
            if (digits > 3) return false;
        }
        if (digits == 0 || value > 255) return false;
        ++parts;
        s.remove_prefix(digits);
        if (s.empty()) return parts == 4;
        if (s.front() != '.') return false;
        s.remove_prefix(1);
    }
}

bool valid_domain(std::string_view domain) {
    if (domain.size() >= 2 && domain.front() == '[' && domain.back() == ']') {
        return valid_ipv4_literal(domain.substr(1, domain.size() - 2));
    }
    if (domain.empty() || domain.size() > 253) return false;
    std::size_t start = 0;
    while (true) {
        const auto dot = domain.find('.', start);
        const std::string_view label = domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            const auto u = static_cast<unsigned char>(c);
            if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-')) {
                return false;
            }
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string base64(std::string_view in) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16U) | (static_cast<unsigned char>(in[i + 1]) << 8U) |
                           static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(v >> 18U) & 63U];
        out += alphabet[(v >> 12U) & 63U];
        out += alphabet[(v >> 6U) & 63U];
        out += alphabet[v & 63U];
    }
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16U;
        out += alphabet[(v >> 18U) & 63U];
        out += alphabet[(v >> 12U) & 63U];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16U) | (static_cast<unsigned char>(in[i + 1]) << 8U);
        out += alphabet[(v >> 18U) & 63U];
        out += alphabet[(v >> 12U) & 63U];
        out += alphabet[(v >> 6U) & 63U];
        out += '=';
    }
    return out;
}

bool plain_printable(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 0x20 && u <= 0x7E;
    });
}

// Header text as encoded words (RFC 2047, UTF-8, base64), folded so that no line grows
// long; a multi-byte character is never split across two words.
std::string encoded_words(std::string_view text) {
    constexpr std::size_t kMaxChunk = 45;  // 45 bytes -> 60 base64 characters per word
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = std::min(text.size(), pos + kMaxChunk);
        // Step back to the start of a UTF-8 sequence when cutting inside one.
        if (end < text.size()) {
            std::size_t cut = end;
            while (cut > pos && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) --cut;
            if (cut > pos) end = cut;
        }
        if (!out.empty()) out += "\r\n ";
        out += "=?utf-8?B?" + base64(text.substr(pos, end - pos)) + "?=";
        pos = end;
    }
    return out;
}

std::string header_text(std::string_view text) {
    if (plain_printable(text) && text.size() <= 900) return std::string(text);
    return encoded_words(text);
}

std::string format_mailbox(const Mailbox& m) {
    if (m.name.empty()) return m.address;
    if (plain_printable(m.name)) {
        std::string quoted = "\"";
        for (char c : m.name) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        return quoted + "\" <" + m.address + ">";
    }
    return encoded_words(m.name) + " <" + m.address + ">";
}

std::string rfc5322_date(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::array<char, 64> buffer{};
    const auto n = std::strftime(buffer.data(), buffer.size(), "%a, %d %b %Y %H:%M:%S +0000", &tm);
    return std::string(buffer.data(), n);
}

// Line endings made CRLF: a lone LF or a lone CR becomes CRLF.
std::string crlf_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 2);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r') {
            out += "\r\n";
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\r\n";
        } else {
            out += c;
        }
    }
    if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
    return out;
}

bool fits_seven_bit(std::string_view crlf_text) {
    std::size_t line_length = 0;
    for (char c : crlf_text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80 || u == 0) return false;
        if (c == '\n') {
            line_length = 0;
        } else if (++line_length > 998) {
            return false;
        }
    }
    return true;
}

// The headers every message starts with: the moment of building, its own identity, the
// two mailboxes and the subject.
std::string common_headers(const Mailbox& from, const Mailbox& to, std::string_view subject,
                           std::string_view message_id) {
    std::string m;
    m += "Date: " + rfc5322_date(std::chrono::system_clock::now()) + "\r\n";
    m += "Message-ID: " + std::string(message_id) + "\r\n";
    m += "From: " + format_mailbox(from) + "\r\n";
    m += "To: " + format_mailbox(to) + "\r\n";
    m += "Subject: " + header_text(subject) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    return m;
}

void append_base64_lines(std::string& m, std::string_view bytes) {
    const std::string encoded = base64(bytes);
    for (std::size_t i = 0; i < encoded.size(); i += 76) m += encoded.substr(i, 76) + "\r\n";
}

// A text part is written in its canonical form, every line ending CRLF, before any
// transfer encoding, so a reader decoding base64 gets the same lines as one reading 7bit.
std::string build_message(const Mailbox& from, const Mailbox& to, std::string_view subject, std::string_view body,
                          std::string_view message_id) {
    const std::string text = crlf_lines(body);
    const bool seven_bit = fits_seven_bit(text);
    std::string m = common_headers(from, to, subject, message_id);
    m += "Content-Type: text/plain; charset=utf-8\r\n";
    m += std::string("Content-Transfer-Encoding: ") + (seven_bit ? "7bit" : "base64") + "\r\n";
    m += "\r\n";
    if (seven_bit) {
        m += text;
    } else {
        append_base64_lines(m, text);
    }
    return m;
}

// Only A-Z a-z 0-9 . _ - stay in an attachment's file name.
std::string header_file_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) c = '_';
    }
    return out;
}

// A content type "type/subtype" of token characters, else application/octet-stream.
std::string safe_content_type(std::string_view type) {
    const auto token = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '+';
    };
    const auto slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return "application/octet-stream";
    for (std::size_t i = 0; i < type.size(); ++i) {
        if (i != slash && !token(type[i])) return "application/octet-stream";
    }
    return std::string(type);
}

// A message with one attachment: everything before the attachment's encoded bytes, and
// what closes the message after them.
struct AttachmentFrame {
    std::string head;
    std::string tail;
};

// The text part in canonical CRLF form; the attachment follows the head byte for byte.
AttachmentFrame attachment_frame(const Mailbox& from, const Mailbox& to, std::string_view subject,
                                 std::string_view body, std::string_view filename, std::string_view content_type,
                                 std::string_view message_id) {
    const std::string boundary = "=_vorandel_part_" + base64(rfc5322_date(std::chrono::system_clock::now())).substr(0, 16) +
                                 "_boundary";
    std::string m = common_headers(from, to, subject, message_id);
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    m += "--" + boundary + "\r\n";
    m += "Content-Type: text/plain; charset=utf-8\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    append_base64_lines(m, crlf_lines(body));
    const std::string file = header_file_name(filename);
    m += "--" + boundary + "\r\n";
    m += "Content-Type: " + safe_content_type(content_type) + "; name=\"" + file + "\"\r\n";
    m += "Content-Disposition: attachment; filename=\"" + file + "\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n\r\n";
    return {std::move(m), "--" + boundary + "--\r\n"};
}

std::string build_message(const Mailbox& from, const Mailbox& to, std::string_view subject, std::string_view body,
                          const MailAttachment& attachment, std::string_view message_id) {
    AttachmentFrame frame =
        attachment_frame(from, to, subject, body, attachment.filename, attachment.content_type, message_id);
    append_base64_lines(frame.head, attachment.bytes);
    return frame.head + frame.tail;
}

// The same message written into an unnamed temporary file, the attachment read from its
// file and encoded part by part: whole lines of 76 characters come from 57 bytes, so parts
// of a multiple of 57 bytes encode exactly as the whole does.
std::expected<std::shared_ptr<TempFile>, std::string> spool_message(const Mailbox& from, const Mailbox& to,
                                                                     std::string_view subject, std::string_view body,
                                                                     const MailFileAttachment& attachment,
                                                                     std::string_view message_id) {
    constexpr std::size_t kPart = 57 * 1024;
    auto out = TempFile::create();
    if (!out) return std::unexpected(out.error().to_string());
    const AttachmentFrame frame =
        attachment_frame(from, to, subject, body, attachment.filename, attachment.content_type, message_id);
    if (auto r = (*out)->append(frame.head); !r) return std::unexpected(r.error().to_string());
    std::string part(kPart, '\0');
    std::string lines;
    const std::uint64_t size = attachment.file->size();
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPart, size - at));
        const ssize_t n = ::pread(attachment.file->descriptor(), part.data(), want, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::string("attachment: ") + std::strerror(errno));
        if (static_cast<std::size_t>(n) != want) return std::unexpected(std::string("attachment: short read"));
        lines.clear();
        append_base64_lines(lines, std::string_view(part.data(), want));
        if (auto r = (*out)->append(lines); !r) return std::unexpected(r.error().to_string());
        at += want;
    }
    if (auto r = (*out)->append(frame.tail); !r) return std::unexpected(r.error().to_string());
    return std::move(*out);
}

// A message's own identity, "<random@domain>": 128 random bits in hex and the domain of the
// sender's address ("localhost" should the address have none). None when the random
// source fails.
std::optional<std::string> new_message_id(std::string_view from_address) {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    static constexpr char hex[] = "0123456789abcdef";
    std::string id = "<";
    for (const unsigned char b : bytes) {
        id += hex[b >> 4U];
        id += hex[b & 0x0FU];
    }
    const auto at = from_address.rfind('@');
    const std::string_view domain = at == std::string_view::npos ? std::string_view() : from_address.substr(at + 1);
    id += "@";
    id += domain.empty() ? std::string_view("localhost") : domain;
    id += ">";
    return id;
}

// ---------------------------------------------------------------- libcurl

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// What the exchange showed: the last reply of the server and whether the client
// authenticated. Only reply lines and the command verbs are looked at; nothing is
// kept of the commands' arguments (which hold the credentials).
struct Exchange {
    std::string message;
    std::shared_ptr<const TempFile> message_file;  // when set, the message, in place of `message`
    std::uint64_t sent = 0;
    std::string last_reply;
    bool login_required = false;  // a user is configured: no message without a login
    bool authenticated = false;
    bool refused_unauthenticated = false;
    bool quitting = false;
};

int on_debug(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    const std::string_view text(data, size);
    if (type == CURLINFO_HEADER_OUT && text.starts_with("QUIT")) {
        // The farewell after a failure: its reply says nothing about the failure.
        ex->quitting = true;
    } else if (type == CURLINFO_HEADER_IN && !ex->quitting) {
        std::string_view line = text;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        ex->last_reply = std::string(line);
        // "235" is the reply to a successful AUTH exchange.
        if (line.starts_with("235")) ex->authenticated = true;
    }
    return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    // With a user configured the message goes out only after the client authenticated;
    // a server that offered no usable mechanism gets nothing.
    if (ex->login_required && !ex->authenticated) {
        ex->refused_unauthenticated = true;
        return CURL_READFUNC_ABORT;
    }
    if (ex->message_file) {
        const std::uint64_t left = ex->message_file->size() - ex->sent;
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
        if (want == 0) return 0;
        ssize_t n = 0;
        do {
            n = ::pread(ex->message_file->descriptor(), buffer, want, static_cast<off_t>(ex->sent));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return CURL_READFUNC_ABORT;
        ex->sent += static_cast<std::uint64_t>(n);
        return static_cast<size_t>(n);
    }
    const std::size_t n = std::min<std::size_t>(size * count, ex->message.size() - ex->sent);
    std::copy_n(ex->message.data() + ex->sent, n, buffer);
    ex->sent += n;
    return n;
}

bool is_tls_failure(CURLcode code) {
    switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_USE_SSL_FAILED:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT:
            return true;
        default:
            return false;
    }
}

// The client's error text: the kind of failure, then the cause.
std::string client_error_text(CURLcode code, const std::string& detail, const Exchange& ex) {
    if (ex.refused_unauthenticated || (code == CURLE_LOGIN_DENIED && !ex.last_reply.starts_with('5') &&
                                       !ex.last_reply.starts_with('4'))) {
        return "internal client error: No compatible authentication mechanism was found";
    }
    // A refusal by the server: its reply code and text.
    if (ex.last_reply.size() >= 3 && (ex.last_reply[0] == '4' || ex.last_reply[0] == '5')) {
        const std::string reply_code = ex.last_reply.substr(0, 3);
        std::string_view reply_text = std::string_view(ex.last_reply).substr(3);
        if (!reply_text.empty() && (reply_text.front() == ' ' || reply_text.front() == '-')) reply_text.remove_prefix(1);
        const char* kind = ex.last_reply[0] == '4' ? "transient error (" : "permanent error (";
        return kind + reply_code + "): " + std::string(reply_text);
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return "Connection error: " + detail;
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            return "network error: " + detail;
        case CURLE_WEIRD_SERVER_REPLY:
            return "response error: " + detail;
        default:
            break;
    }
    if (is_tls_failure(code)) return "tls error: " + detail;
    return "internal client error: " + detail;
}

}  // namespace

std::uint16_t parse_smtp_port(std::string_view text) {
    constexpr std::uint16_t kDefault = 587;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return kDefault;
    unsigned long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return kDefault;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return kDefault;
    }
    return static_cast<std::uint16_t>(value);
}

std::expected<Mailbox, std::string> parse_mailbox(std::string_view text) {
    // Control characters (line breaks above all) never reach a header or a command.
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u == 0x7F) return std::unexpected(std::string("Invalid input"));
    }
    const std::string_view trimmed = trim_blanks(text);
    Mailbox out;
    std::string_view address = trimmed;
    const auto opens = std::count(trimmed.begin(), trimmed.end(), '<');
    const auto closes = std::count(trimmed.begin(), trimmed.end(), '>');
    if (opens != closes || opens > 1) return std::unexpected(std::string("Unbalanced angle bracket"));
    if (opens == 1) {
        const auto open = trimmed.find('<');
        const auto close = trimmed.find('>');
        if (close < open || close != trimmed.size() - 1) {
            return std::unexpected(std::string("Unbalanced angle bracket"));
        }
        address = trim_blanks(trimmed.substr(open + 1, close - open - 1));
        std::string_view name = trim_blanks(trimmed.substr(0, open));
        if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
            name = name.substr(1, name.size() - 2);
            std::string unquoted;
            for (std::size_t i = 0; i < name.size(); ++i) {
                if (name[i] == '\\' && i + 1 < name.size()) ++i;
                unquoted += name[i];
            }
            out.name = std::move(unquoted);
        } else {
            out.name = std::string(name);
        }
    }
    const auto at = address.rfind('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) {
        return std::unexpected(std::string("Missing domain or user"));
    }
    const std::string_view user = address.substr(0, at);
    const std::string_view domain = address.substr(at + 1);
    if (!valid_user(user)) return std::unexpected(std::string("Invalid email user"));
    if (!valid_domain(domain)) return std::unexpected(std::string("Invalid email domain"));
    out.address = std::string(address);
    return out;
}

namespace {

// A built message: its text, or the temporary file that holds it.
struct BuiltMessage {
    std::string text;
    std::shared_ptr<const TempFile> file;
};

// The SMTP exchange for one message that `build` writes from the parsed sender and
// recipient; a message that cannot be written is the reason.
using MessageBuilder = std::function<std::expected<BuiltMessage, std::string>(
    const Mailbox& from, const Mailbox& to, std::string_view message_id)>;

// A mail exchange: the server and the moment by which the whole send is over.
struct MailServer {
    std::string host;
    std::uint16_t port = 0;
    std::string name;  // "the mail server <host>:<port>", for texts
    std::chrono::steady_clock::time_point deadline;
};

MailResult transfer(const MailServer& server, const std::string& username, const std::string& password,
                    bool implicit_tls, bool plain, const std::string& from_address, const std::string& to_address,
                    BuiltMessage message);

MailResult send_message(storage::Pool& pool, std::string_view to, std::string_view subject,
                        const MessageBuilder& build) {
    auto setting = [&](std::string_view key, std::string_view fallback) {
        return storage::load_setting_or_default(pool, kSettingsCompany, key, fallback);
    };
    const std::string host = setting("smtp_host", "");
    if (host.empty()) return std::unexpected(std::string("Email not configured (smtp_host is empty)"));
    const std::uint16_t port = parse_smtp_port(setting("smtp_port", "587"));
    const std::string username = setting("smtp_username", "");
    const std::string password = setting("smtp_password", "");
    const std::string from_text = setting("smtp_from", kPlaceholderSender);
    const std::string tls = setting("smtp_tls", "starttls");

    auto from = parse_mailbox(from_text);
    if (!from) return std::unexpected("Invalid from address: " + from.error());
    auto recipient = parse_mailbox(to);
    if (!recipient) return std::unexpected("Invalid to address: " + recipient.error());
    // A line break in the subject would let the text add headers of its own.
    if (has_line_break(subject)) {
        return std::unexpected(std::string("Failed to build email: the subject contains a line break"));
    }

    const auto message_id = new_message_id(from->address);
    if (!message_id) return std::unexpected(std::string("Failed to build email: no random source for the Message-ID"));

    const bool implicit_tls = tls == "ssl";
    const bool plain = tls == "none";
    auto message = build(*from, *recipient, *message_id);
    if (!message) return std::unexpected("Failed to build email: " + message.error());
    MailServer server;
    server.host = host;
    server.port = port;
    const bool ipv6 = host.find(':') != std::string::npos && !host.starts_with('[');
    server.name = "the mail server " + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
    // The whole send is over by then, the wait for a free mail thread included.
    server.deadline = std::chrono::steady_clock::now() + mail_time_limits().whole;
    // The SMTP exchange runs on the mail threads; this thread waits for its outcome holding
    // no database connection.
    storage::ReleaseForOutside released(server.name);
    return mail_detail::mail_workers().run([&]() -> MailResult {
        return transfer(server, username, password, implicit_tls, plain, from->address, recipient->address,
                        std::move(*message));
    });
}

// Connects, greets, upgrades, authenticates and hands over one built message.
MailResult transfer(const MailServer& server, const std::string& username, const std::string& password,
                    bool implicit_tls, bool plain, const std::string& from_address, const std::string& to_address,
                    BuiltMessage message) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(server.deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        // Waited for a mail thread until the send's time was up.
        return std::unexpected("Failed to send email: network error: " + server.name +
                               " did not answer in time: the mails before this one took up its time");
    }
    const std::string& host = server.host;
    const std::uint16_t port = server.port;
    ensure_curl_initialised();
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!url || !curl) return std::unexpected(std::string("Failed to send email: internal client error: out of memory"));

    // The server address: a host name or address; an IPv6 address gets its brackets.
    std::string url_host = host;
    if (host.find(':') != std::string::npos && !host.starts_with('[')) url_host = "[" + host + "]";
    const std::string port_text = std::to_string(port);
    CURLUcode uc = curl_url_set(url.get(), CURLUPART_SCHEME, implicit_tls ? "smtps" : "smtp", 0);
    if (uc == CURLUE_OK) uc = curl_url_set(url.get(), CURLUPART_HOST, url_host.c_str(), 0);
    if (uc == CURLUE_OK) uc = curl_url_set(url.get(), CURLUPART_PORT, port_text.c_str(), 0);
    if (uc == CURLUE_OK) uc = curl_url_set(url.get(), CURLUPART_PATH, kGreetingPath, 0);
    if (uc != CURLUE_OK) {
        // The server name cannot be used: for the TLS modes that is the client's own
        // complaint about the name it must verify the certificate against.
        const std::string reason = std::string("invalid server name: ") + curl_url_strerror(uc);
        if (plain) return std::unexpected("Failed to send email: Connection error: " + reason);
        return std::unexpected("tls error: " + reason);
    }

    // A user name or a password configured means the server wants a login; with neither
    // the server is a relay that accepts the sender by its address, and no login is tried.
    const bool login = !username.empty() || !password.empty();
    Exchange ex;
    ex.message = std::move(message.text);
    ex.message_file = std::move(message.file);
    ex.login_required = login;
    const std::string envelope_from = "<" + from_address + ">";
    std::unique_ptr<curl_slist, ListDeleter> recipients(curl_slist_append(nullptr, ("<" + to_address + ">").c_str()));

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_CURLU, url.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Each step within its limit, the whole send within what is left of its time.
    const long step = step_limit_seconds.load();
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, step);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, step);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, step);
    curl_easy_setopt(c, CURLOPT_USE_SSL, plain ? static_cast<long>(CURLUSESSL_NONE) : static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // A mail server with a certificate of a private authority: its certificate file.
    if (const char* ca_file = std::getenv(kCaFileVariable); ca_file != nullptr && *ca_file != '\0') {
        curl_easy_setopt(c, CURLOPT_CAINFO, ca_file);
    }
    // Credentials are handed to the client only when configured: given, they make it log in
    // (after STARTTLS in that mode; in plain text only when smtp_tls is "none"), PLAIN
    // when offered, else LOGIN. Not given, it does not log in.
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    if (login) {
        curl_easy_setopt(c, CURLOPT_USERNAME, username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, envelope_from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &ex);
    // The debug hook only watches the server's replies; nothing is printed.
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &on_debug);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &ex);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);

    const auto sent = outside::perform(c, server.name, left);
    if (!sent.ok()) return std::unexpected("Failed to send email: " + client_error_text(sent.code, sent.error, ex));
    return {};
}

}  // namespace

MailTimeLimits mail_time_limits() {
    return MailTimeLimits{std::chrono::seconds(step_limit_seconds.load()),
                          std::chrono::seconds(whole_limit_seconds.load())};
}

void set_mail_time_limits_for_tests(MailTimeLimits limits) {
    step_limit_seconds = static_cast<long>(limits.step.count());
    whole_limit_seconds = static_cast<long>(limits.whole.count());
}

MailResult send_email(storage::Pool& pool, std::string_view to, std::string_view subject, std::string_view body) {
    return send_message(pool, to, subject,
                        [&](const Mailbox& from, const Mailbox& recipient,
                            std::string_view id) -> std::expected<BuiltMessage, std::string> {
                            return BuiltMessage{build_message(from, recipient, subject, body, id), nullptr};
                        });
}

MailResult send_email_with_attachment(storage::Pool& pool, std::string_view to, std::string_view subject,
                                      std::string_view body, const MailAttachment& attachment) {
    return send_message(pool, to, subject,
                        [&](const Mailbox& from, const Mailbox& recipient,
                            std::string_view id) -> std::expected<BuiltMessage, std::string> {
                            return BuiltMessage{build_message(from, recipient, subject, body, attachment, id), nullptr};
                        });
}

MailResult send_email_with_file_attachment(storage::Pool& pool, std::string_view to, std::string_view subject,
                                           std::string_view body, const MailFileAttachment& attachment) {
    return send_message(pool, to, subject,
                        [&](const Mailbox& from, const Mailbox& recipient,
                            std::string_view id) -> std::expected<BuiltMessage, std::string> {
                            auto file = spool_message(from, recipient, subject, body, attachment, id);
                            if (!file) return std::unexpected(file.error());
                            return BuiltMessage{std::string(), std::move(*file)};
                        });
}

}  // namespace vorandel::api

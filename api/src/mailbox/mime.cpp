// Reading one mail with GMime: sender address, decoded subject, date and the
// attachments (every part that is not a text or HTML body), reduced to the supported ones.

#include <gmime/gmime.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "vorandel/api/mailbox/imap.hpp"

namespace vorandel::api::mailbox {
namespace {

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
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

struct Collect {
    std::vector<FetchedAttachment>* out;
};

void collect_part(GMimeObject* /*parent*/, GMimeObject* object, gpointer data) {
    auto* c = static_cast<Collect*>(data);
    if (!GMIME_IS_PART(object)) return;  // containers and attached messages are not offered
    if (is_body_part(object)) return;
    GMimePart* part = GMIME_PART(object);
    FetchedAttachment a;
    const char* name = g_mime_part_get_filename(part);
    a.filename = name && *name ? name : "attachment";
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
    c->out->push_back(std::move(a));
}

}  // namespace

std::optional<FetchedMail> parse_mail_message(std::uint32_t uid, std::string_view raw) {
    ensure_gmime();
    std::unique_ptr<GMimeStream, GUnref<GMimeStream>> stream(
        g_mime_stream_mem_new_with_buffer(raw.data(), raw.size()));
    std::unique_ptr<GMimeParser, GUnref<GMimeParser>> parser(g_mime_parser_new_with_stream(stream.get()));
    std::unique_ptr<GMimeMessage, GUnref<GMimeMessage>> message(g_mime_parser_construct_message(parser.get(), nullptr));
    if (!message) return std::nullopt;

    FetchedMail mail;
    mail.uid = uid;
    mail.sender = first_mailbox_address(g_mime_message_get_from(message.get()));
    const char* subject = g_mime_message_get_subject(message.get());
    mail.subject = subject ? subject : "";
    GDateTime* date = g_mime_message_get_date(message.get());
    mail.received_at = date ? rfc3339_of(date) : now_rfc3339();
    Collect c{&mail.attachments};
    g_mime_message_foreach(message.get(), collect_part, &c);
    return mail;
}

}  // namespace vorandel::api::mailbox

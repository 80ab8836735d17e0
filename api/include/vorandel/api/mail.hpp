#pragma once
// Outbound mail: one plain-text message to one recipient through the SMTP server named
// by the settings of company `default`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vorandel/api/temp_file.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api {

// The sender used when `smtp_from` is not set; a reserved domain that reaches no one.
inline constexpr std::string_view kPlaceholderSender = "noreply@vorandel.local";

// Success, or an English error text for the caller to log or report. Never contains the
// SMTP password.
using MailResult = std::expected<void, std::string>;

// Sends one message. Reads smtp_host, smtp_port, smtp_username, smtp_password, smtp_from
// and smtp_tls of company `default` afresh on every call. smtp_tls "none" sends in plain
// text, "ssl" uses TLS from the first byte, any other value requires STARTTLS. With a
// user name or password set the client must log in (PLAIN, else LOGIN) before the message
// goes out; with both empty it sends without logging in. Every message carries its own
// Message-ID, and its text travels with CRLF line endings. A subject or address holding a
// line break is refused and nothing is sent. The SMTP exchange runs on the mail sender's own few
// threads while the calling thread waits for its outcome, holding no database connection (its
// request's connection goes back to the pool first, storage::ReleaseForOutside; call it outside
// any database body). Connecting and each server reply are limited to 60 seconds, the whole send
// to 600 seconds from the call on, a wait for a free mail thread included; past a limit the
// error names the server ("... the mail server <host>:<port> did not answer in time: ...").
// The server's certificate is checked against the host name and
// the system's trust store, or the PEM file named by VORANDEL_SMTP_CA_FILE when it is set.
MailResult send_email(storage::Pool& pool, std::string_view to, std::string_view subject, std::string_view body);

// The mail server's time limits (see send_email).
struct MailTimeLimits {
    std::chrono::seconds step{60};
    std::chrono::seconds whole{600};
};
MailTimeLimits mail_time_limits();
// For tests of a mail server that hangs, which must not wait minutes; never set otherwise.
void set_mail_time_limits_for_tests(MailTimeLimits limits);

// A file sent with a message.
struct MailAttachment {
    std::string filename;      // sanitised to A-Z a-z 0-9 . _ - in the headers
    std::string bytes;
    std::string content_type;  // "application/octet-stream" when it does not parse
};

// The same with the text as a text/plain UTF-8 part and the attachment as a second part
// (multipart/mixed); the same settings, checks and error texts.
MailResult send_email_with_attachment(storage::Pool& pool, std::string_view to, std::string_view subject,
                                      std::string_view body, const MailAttachment& attachment);

// A file sent with a message, read from an open temporary file (an export's archive).
struct MailFileAttachment {
    std::string filename;      // as for MailAttachment
    std::shared_ptr<const TempFile> file;
    std::string content_type;  // as for MailAttachment
};

// As send_email_with_attachment, the message byte for byte the same, but neither the file
// nor the message is ever held in memory whole: the message is written into an unnamed
// temporary file (the attachment encoded part by part) and handed to the mail server from
// there. A message that cannot be written fails with "Failed to build email: " and the
// reason.
MailResult send_email_with_file_attachment(storage::Pool& pool, std::string_view to, std::string_view subject,
                                           std::string_view body, const MailFileAttachment& attachment);

// One mailbox: a bare address or a display name followed by the address in angle brackets.
struct Mailbox {
    std::string name;     // empty when none was given
    std::string address;  // user@domain
};

// Parses one mailbox; the error is the reason ("Missing domain or user", "Unbalanced angle
// bracket", "Invalid email user", "Invalid email domain", "Invalid input").
std::expected<Mailbox, std::string> parse_mailbox(std::string_view text);

// The port of `smtp_port`: an optional "+" and decimal digits up to 65535; anything else 587.
std::uint16_t parse_smtp_port(std::string_view text);

}  // namespace vorandel::api

#pragma once
// Outbound mail with one file attached, through the same SMTP settings, address checks
// and transport rules as send_email (vorandel/api/mail.hpp).

#include <string>
#include <string_view>

#include "vorandel/api/mail.hpp"
#include "vorandel/storage/pool.hpp"

namespace vorandel::api::exports {

struct MailAttachment {
    std::string filename;      // sanitised to A-Z a-z 0-9 . _ - in the headers
    std::string bytes;
    std::string content_type;  // "application/octet-stream" when it does not parse
};

// Sends the text as a text/plain UTF-8 part and the attachment as a second part. The
// error texts are those of send_email ("Email not configured (smtp_host is empty)",
// "Invalid to address: ...", "Failed to build email: ...", "Failed to send email: ...").
MailResult send_email_with_attachment(storage::Pool& pool, std::string_view to, std::string_view subject,
                                      std::string_view body, const MailAttachment& attachment);

}  // namespace vorandel::api::exports

#pragma once
// Text rules of the account administration: address normalisation and the client
// invitation mail.

#include <string>
#include <string_view>

namespace vorandel::api::auth_admin {

// Leading and trailing Unicode white space removed, then every letter lower-cased
// (Unicode case mapping). Invalid UTF-8 bytes are kept as they are.
std::string normalise_email(std::string_view text);

// The text with every control character (CR and LF included) replaced by a blank, so
// that it can stand in a mail header.
std::string header_safe(std::string_view text);

struct MailText {
    std::string subject;
    std::string body;
};

// The Dutch invitation to the client portal: office name, the client's display name and
// the accept link. The subject is made header-safe; the body carries the texts as given.
MailText build_client_invite_mail(std::string_view office, std::string_view display_name, std::string_view link);

// The password-reset mail with its code.
MailText build_password_reset_mail(std::string_view username, std::string_view code);

}  // namespace vorandel::api::auth_admin

/*
 * Prepares text for mail: it brings addresses into one comparable form, cleans header values and
 * composes the invitation and the password reset message. The builders return subject and body and
 * leave the sending to their caller.
 */
#include "vorandel/api/auth_admin/texts.hpp"


#include "vorandel/ledger/text.hpp"

namespace vorandel::api::auth_admin {


std::string normalise_email(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    if (!is_valid_utf8(trimmed)) return ascii_lower(trimmed);
    return unicode_lower(trimmed);
}

std::string header_safe(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters, which would destroy UTF-8 letters.
        const auto b = static_cast<unsigned char>(c);
        // A line break in a subject could start a new header line; "A\r\nB" becomes "A", two
        // spaces, "B".
        if (b < 0x20 || b == 0x7F) c = ' ';
    }
    return out;
}

MailText build_client_invite_mail(std::string_view office, std::string_view display_name, std::string_view link) {
    const std::string o(office);
    const std::string d(display_name);
    MailText mail;
    // The office name is cleaned for the subject only; the body may hold line breaks.
    mail.subject = header_safe(office) + " \u2014 uitnodiging Vorandel klant-portal";
    mail.body = "Beste " + d + ",\n"
                "\n" +
                o + " heeft een klant-portal voor je klaargezet in Vorandel.\n"
                    "Via deze omgeving kun je:\n"
                    "- Bonnen en facturen uploaden zodat je accountant ze direct verwerkt\n"
                    "- Je administratie meekijken (read-only)\n"
                    "- Boekingen markeren als 'priv\u00e9' zodat ze niet zakelijk worden verwerkt\n"
                    "\n"
                    "Klik onderstaande link om een wachtwoord te kiezen en in te loggen:\n"
                    "\n" +
                std::string(link) +
                "\n"
                "\n"
                "De link is 7 dagen geldig. Zie 'm je niet? Check je spam-map.\n"
                "\n"
                "Vragen? Stuur ze rechtstreeks naar " +
                o + ".\n";
    return mail;
}

MailText build_password_reset_mail(std::string_view username, std::string_view code) {
    MailText mail;
    mail.subject = "Vorandel - Password Reset";
    mail.body = "Dear " + std::string(username) +
                ",\n\nA password reset was requested for your account.\n\nUse the following code to reset your "
                "password:\n\n" +
                std::string(code) +
                "\n\nThis code is valid for 1 hour.\n\nIf you did not request this, you can ignore this "
                "message.\n\nKind regards,\nVorandel";
    return mail;
}

}  // namespace vorandel::api::auth_admin

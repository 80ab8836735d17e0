#include "vorandel/api/auth_admin/texts.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "vorandel/ledger/text.hpp"

namespace vorandel::api::auth_admin {
namespace {

// The locale whose character classes carry the Unicode case mappings.
locale_t unicode_ctype() {
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
        return l;
    }();
    return loc;
}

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

char32_t lower_code_point(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    const locale_t loc = unicode_ctype();
    if (loc == static_cast<locale_t>(nullptr)) return cp;
    return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

}  // namespace

std::string normalise_email(std::string_view text) {
    const std::string_view trimmed = trim_unicode_space(text);
    if (!is_valid_utf8(trimmed)) return ascii_lower(trimmed);
    std::string out;
    out.reserve(trimmed.size());
    std::size_t i = 0;
    while (i < trimmed.size()) {
        const auto lead = static_cast<unsigned char>(trimmed[i]);
        std::size_t len = 1;
        char32_t cp = lead;
        if (lead >= 0xF0) {
            len = 4;
            cp = lead & 0x07U;
        } else if (lead >= 0xE0) {
            len = 3;
            cp = lead & 0x0FU;
        } else if (lead >= 0xC0) {
            len = 2;
            cp = lead & 0x1FU;
        }
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(trimmed[i + k]) & 0x3FU);
        append_utf8(out, lower_code_point(cp));
        i += len;
    }
    return out;
}

std::string header_safe(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) c = ' ';
    }
    return out;
}

MailText build_client_invite_mail(std::string_view office, std::string_view display_name, std::string_view link) {
    const std::string o(office);
    const std::string d(display_name);
    MailText mail;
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

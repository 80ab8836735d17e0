// One-time secrets, digests and mail texts of the account administration.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "vorandel/api/auth_admin/secrets.hpp"
#include "vorandel/api/auth_admin/texts.hpp"
#include "vorandel/api/digest.hpp"

using namespace vorandel::api::auth_admin;
using vorandel::api::sha256_hex;

namespace {

// Explicit ranges instead of isxdigit, which would also accept upper-case digits.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Published digests of "abc" and of the empty text. Empty input is hashed like any other and does
// not give an empty result.
TEST(AuthAdminSecrets, DigestIsSha256InLowerHex) {
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(AuthAdminSecrets, SecretsHaveTheirFormsAndDiffer) {
    // The key is two 36-character UUIDs joined by a hyphen, 36 + 1 + 36 = 73 characters. The first
    // has hyphens at 9, 14, 19 and 24, the joint is at 37, and the second repeats the first four
    // shifted by 37: 46, 51, 56 and 61.
    const std::set<std::size_t> hyphens = {9, 14, 19, 24, 37, 46, 51, 56, 61};  // 1-based positions
    std::set<std::string> seen;
    for (int round = 0; round < 50; ++round) {
        const std::string key = random_double_uuid();
        ASSERT_EQ(key.size(), 73U) << key;
        for (std::size_t i = 0; i < key.size(); ++i) {
            if (hyphens.contains(i + 1)) {
                EXPECT_EQ(key[i], '-') << key;
            } else {
                EXPECT_TRUE(is_lower_hex(key[i])) << key;
            }
        }
        // In a UUID the version digit has index 14, so the second half has it at 37 + 14 = 51. The
        // value 4 marks a random UUID.
        EXPECT_EQ(key[14], '4') << key;  // the version digits of both halves
        EXPECT_EQ(key[51], '4') << key;
        EXPECT_TRUE(std::string("89ab").find(key[19]) != std::string::npos) << key;  // variant

        const std::string token = random_simple_uuid();
        ASSERT_EQ(token.size(), 32U);
        for (char c : token) EXPECT_TRUE(is_lower_hex(c)) << token;
        // Without hyphens the version digit moves from index 14 to 12, as two hyphens come before
        // it.
        EXPECT_EQ(token[12], '4') << token;

        // Temporary passwords are checked for length and alphabet only; they do not go into the
        // set of seen values.
        const std::string temporary = random_temporary_password();
        ASSERT_EQ(temporary.size(), 12U);
        for (char c : temporary) EXPECT_TRUE(is_lower_hex(c)) << temporary;

        // insert reports false for a value already present, so a repeat in any of the 50 rounds
        // fails. Keys and tokens can share one set because their lengths differ.
        EXPECT_TRUE(seen.insert(key).second);
        EXPECT_TRUE(seen.insert(token).second);
    }
}

TEST(AuthAdminTexts, AddressesAreTrimmedAndLowerCased) {
    const struct {
        const char* given;
        const char* expected;
    } cases[] = {
        {"  Client@Example.COM \t\n", "client@example.com"},
        {"J\u00d6RG.\u00c9mile@Voorbeeld.NL", "j\u00f6rg.\u00e9mile@voorbeeld.nl"},
        {"\u00a0\u2003ANNA@X.NL\u3000", "anna@x.nl"},  // Unicode blanks at both ends
        {"   ", ""},
        {"MIX\xff@X.NL", "mix\xff@x.nl"},  // not UTF-8: letters still lowered, bytes kept
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_email(c.given), c.expected) << c.given;
}

TEST(AuthAdminTexts, InvitationMailHasItsFifteenLines) {
    const MailText mail = build_client_invite_mail("Kantoor Jansen", "Piet", "https://x.nl/klant-accept.html?token=ab");
    EXPECT_EQ(mail.subject, "Kantoor Jansen \u2014 uitnodiging Vorandel klant-portal");
    // The whole body is compared, including the final line break, so any change of wording or
    // spacing has to be made here as well.
    EXPECT_EQ(mail.body,
              "Beste Piet,\n"
              "\n"
              "Kantoor Jansen heeft een klant-portal voor je klaargezet in Vorandel.\n"
              "Via deze omgeving kun je:\n"
              "- Bonnen en facturen uploaden zodat je accountant ze direct verwerkt\n"
              "- Je administratie meekijken (read-only)\n"
              "- Boekingen markeren als 'priv\u00e9' zodat ze niet zakelijk worden verwerkt\n"
              "\n"
              "Klik onderstaande link om een wachtwoord te kiezen en in te loggen:\n"
              "\n"
              "https://x.nl/klant-accept.html?token=ab\n"
              "\n"
              "De link is 7 dagen geldig. Zie 'm je niet? Check je spam-map.\n"
              "\n"
              "Vragen? Stuur ze rechtstreeks naar Kantoor Jansen.\n");
}

TEST(AuthAdminTexts, NamesNeverBreakIntoMailHeaders) {
    // A line break inside the subject would end that header and let the rest of the name, here a
    // Bcc line, be read as a header of its own.
    const MailText mail = build_client_invite_mail("Evil\r\nBcc: x@y.z\n", "Piet", "/l");
    EXPECT_EQ(mail.subject.find_first_of("\r\n"), std::string::npos) << mail.subject;
    // Each control character becomes one space, DEL included, so the eight characters stay eight.
    // The literal is split after \x7f because the following c would otherwise be read as another
    // hex digit.
    EXPECT_EQ(header_safe(std::string("a\tb\x7f" "c\rd\n", 8)), "a b c d ");
}

TEST(AuthAdminTexts, ResetMailCarriesTheCode) {
    // The name and the code appear in the text as given. Unlike the invitation, this body ends
    // without a line break.
    const MailText mail = build_password_reset_mail("piet", "CODE-123");
    EXPECT_EQ(mail.subject, "Vorandel - Password Reset");
    EXPECT_EQ(mail.body,
              "Dear piet,\n\nA password reset was requested for your account.\n\nUse the following code to reset "
              "your password:\n\nCODE-123\n\nThis code is valid for 1 hour.\n\nIf you did not request this, you can "
              "ignore this message.\n\nKind regards,\nVorandel");
}

// Sending mail through the loopback SMTP server of the test support.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "smtp_server.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/seeds.hpp"

namespace {

using namespace vorandel;
using vorandel::test_support::SmtpServer;
using vorandel::test_support::SmtpServerOptions;

using vorandel::test_support::base64_decode;

using vorandel::test_support::decode_header;

// Gives each test a fresh database of its own with companies "default" and "acme". Tests change
// rows in settings and then call send_email, which takes its server, login, sender and TLS mode
// from that table at the time of the call; several tests rely on this by changing settings between
// two sends.
class MailTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = storage::open_database("sqlite:" + (dir_.path() / "m.db").string());
        ASSERT_TRUE(pool.has_value()) << pool.error().to_string();
        pool_ = *pool;
        EXPECT_TRUE(storage::migrate(*pool_));
        ASSERT_TRUE(storage::ensure_company_row(*pool_, "default", "Mijn Administratie").has_value());
        ASSERT_TRUE(storage::ensure_company_row(*pool_, "acme", "Acme").has_value());
    }

    // Replaces the value if the key is already there, so a test can call use_server first and then
    // override single keys. A failed assertion here returns from this helper only; the calling
    // test goes on.
    void set(const std::string& key, const std::string& value, const std::string& company = "default") {
        auto r = storage::with_connection<void>(*pool_, [&](SQLite::Database& db) -> Result<void> {
            SQLite::Statement q(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES (?1, ?2, ?3)");
            q.bind(1, company);
            q.bind(2, key);
            q.bind(3, value);
            q.exec();
            return {};
        });
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
    }

    // SMTP settings that point at the loopback server, in plain text.
    void use_server(const SmtpServer& server, const std::string& tls = "none") {
        set("smtp_host", "127.0.0.1");
        set("smtp_port", std::to_string(server.port()));
        set("smtp_username", "boekhouder");
        set("smtp_password", "geheim-wachtwoord");
        set("smtp_from", "Vorandel <boekhouding@example.nl>");
        set("smtp_tls", tls);
    }

    // Declared before pool_ and so destroyed after it: the pool handle is given up before the
    // directory with the database file goes.
    test_support::TempDir dir_;
    storage::PoolHandle pool_;
};

// The body covers both dot cases of SMTP: a line that begins with a dot, and a line of one dot,
// which would end the message early if it were sent as it stands.
TEST_F(MailTest, DeliversOnePlainTextMessageWithEnvelopeHeadersAndAuthentication) {
    SmtpServer server;
    use_server(server);
    auto sent = api::send_email(*pool_, "Jan de Vries <jan@example.nl>", "Maandoverzicht maart",
                                "Regel 1\nRegel 2\n.begint met een punt\n.\nslot");
    ASSERT_TRUE(sent.has_value()) << sent.error();

    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1U);
    const auto& m = mails[0];
    EXPECT_EQ(m.greeting, "[127.0.0.1]");
    EXPECT_EQ(m.auth_user, "boekhouder");
    EXPECT_EQ(m.auth_password, "geheim-wachtwoord");
    // The envelope takes the bare address out of smtp_from, while the From header keeps the
    // display name and gets quotes around it.
    EXPECT_EQ(m.mail_from, "boekhouding@example.nl");
    EXPECT_EQ(m.rcpt_to, std::vector<std::string>{"jan@example.nl"});
    EXPECT_EQ(m.header("From"), "\"Vorandel\" <boekhouding@example.nl>");
    EXPECT_EQ(m.header("To"), "\"Jan de Vries\" <jan@example.nl>");
    EXPECT_EQ(m.header("Subject"), "Maandoverzicht maart");
    EXPECT_EQ(m.header("MIME-Version"), "1.0");
    EXPECT_EQ(m.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(m.header("Date").has_value());
    // Only the shape can be checked, as the 32 hexadecimal digits are not known in advance; the
    // part after the @ comes from the sender's address, not from the server's host.
    EXPECT_TRUE(std::regex_match(m.header("Message-ID").value_or(""), std::regex("<[0-9a-f]{32}@example\\.nl>")))
        << m.header("Message-ID").value_or("(none)");
    EXPECT_FALSE(m.header("Cc").has_value());
    // Lines that start with a dot (and a line that is only a dot) survive the transfer.
    EXPECT_EQ(m.body(), "Regel 1\r\nRegel 2\r\n.begint met een punt\r\n.\r\nslot\r\n");
}

TEST_F(MailTest, NonAsciiSubjectAndBodyArriveUnchangedAfterDecoding) {
    SmtpServer server;
    use_server(server);
    // 98 bytes in UTF-8, or 132 characters in base64. An encoded word may hold at most 75
    // characters by RFC 2047, so this subject does not fit in one and the decoder has to join
    // several.
    const std::string subject = "Weekoverzicht 03-03 t/m 09-03-2025 — Bakkerij Ösel € " + std::string(40, 'x');
    const std::string body = "Omzet: € 1.250,00\nKosten: € 300,00\n";
    ASSERT_TRUE(api::send_email(*pool_, "jan@example.nl", subject, body).has_value());

    const auto mails = server.messages();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(decode_header(mails[0].header("Subject").value_or("")), subject);
    ASSERT_EQ(mails[0].header("Content-Transfer-Encoding"), "base64");
    // The text is encoded in its canonical form: every line ends in CRLF.
    EXPECT_EQ(base64_decode(mails[0].body()), "Omzet: € 1.250,00\r\nKosten: € 300,00\r\n");
}

// The domain is copied with its capitals, and an address literal keeps its square brackets.
TEST_F(MailTest, MessageIdTakesTheDomainOfTheSender) {
    SmtpServer server;
    use_server(server);
    for (const auto& [from, domain] : std::vector<std::pair<std::string, std::string>>{
             {"Vorandel <post@Kantoor.Example.nl>", "Kantoor.Example.nl"}, {"post@[192.0.2.7]", "[192.0.2.7]"}}) {
        set("smtp_from", from);
        ASSERT_TRUE(api::send_email(*pool_, "jan@example.nl", "s", "b").has_value()) << from;
        const std::string id = server.messages().back().header("Message-ID").value_or("");
        EXPECT_TRUE(id.starts_with("<") && id.ends_with("@" + domain + ">")) << from << ": " << id;
    }
}

// A message is checked in full before a connection is opened, so these refusals leave both the
// message list and the session count at zero. The error text is compared whole because it tells
// which part was refused.
TEST_F(MailTest, RefusalsSendNothing) {
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        std::string subject;
        std::string expected;  // the whole error text
    };
    // The line breaks would otherwise start a header or an SMTP command of their own. In the case
    // with both addresses invalid, the sender's error comes back, which pins the order of the
    // checks: sender first, then recipient.
    const std::vector<Case> cases = {
        {"line feed in subject", "a@example.nl", "jan@example.nl", "Hallo\nBcc: x@evil.example",
         "Failed to build email: the subject contains a line break"},
        {"carriage return in subject", "a@example.nl", "jan@example.nl", "Hallo\rX-Extra: 1",
         "Failed to build email: the subject contains a line break"},
        {"line break in recipient", "a@example.nl", "jan@example.nl\r\nRCPT TO:<x@evil.example>", "s",
         "Invalid to address: Invalid input"},
        {"line break in sender", "a@example.nl\nBcc: x@evil.example", "jan@example.nl", "s",
         "Invalid from address: Invalid input"},
        {"two recipients", "a@example.nl", "jan@example.nl, piet@example.nl", "s",
         "Invalid to address: Invalid email user"},
        {"invalid sender wins over invalid recipient", "geen-adres", "ook geen adres", "s",
         "Invalid from address: Missing domain or user"},
        {"unbalanced bracket", "a@example.nl", "Jan <jan@example.nl", "s",
         "Invalid to address: Unbalanced angle bracket"},
        {"bad domain", "a@example.nl", "jan@exa_mple.nl", "s", "Invalid to address: Invalid email domain"},
    };
    SmtpServer server;
    use_server(server);
    for (const auto& c : cases) {
        set("smtp_from", c.from);
        auto sent = api::send_email(*pool_, c.to, c.subject, "body");
        ASSERT_FALSE(sent.has_value()) << c.name;
        EXPECT_EQ(sent.error(), c.expected) << c.name;
    }
    EXPECT_TRUE(server.messages().empty());
    EXPECT_EQ(server.sessions(), 0U) << "no connection is opened for a refused message";
}

// Company acme has a usable host here, and the send still fails: the host is read from company
// default, where an empty value means that mail is not configured.
TEST_F(MailTest, NotConfiguredUsesOnlyTheHostOfCompanyDefault) {
    SmtpServer server;
    use_server(server);
    set("smtp_host", "");
    set("smtp_host", "127.0.0.1", "acme");  // a company's own host has no effect
    auto sent = api::send_email(*pool_, "jan@example.nl", "s", "b");
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error(), "Email not configured (smtp_host is empty)");
    EXPECT_EQ(server.sessions(), 0U);
}

// The cases break the exchange at different points: login, upgrade, handshake or recipient. The
// password is in the settings throughout, so the search for it in the error text shows that none
// of these failures copies it there.
TEST_F(MailTest, ConnectionFailuresAreReportedWithoutTheSecret) {
    struct Case {
        const char* name;
        SmtpServerOptions options;
        std::string tls;
        std::string expected_prefix;
    };
    SmtpServerOptions no_auth;
    no_auth.advertise_auth = false;
    SmtpServerOptions refusing_starttls;
    refusing_starttls.advertise_starttls = true;
    SmtpServerOptions refusing_recipient;
    refusing_recipient.refuse_recipient = "jan@example.nl";
    // The mode text "SSL" in capitals stands for any text besides the known ones: it must not lead
    // to a send in plain text, which this server would accept.
    const std::vector<Case> cases = {
        {"no authentication offered", no_auth, "none",
         "Failed to send email: internal client error: No compatible authentication mechanism was found"},
        {"STARTTLS required but not offered", {}, "starttls", "Failed to send email: "},
        {"STARTTLS required, any other mode text", {}, "SSL", "Failed to send email: "},
        {"STARTTLS offered then refused", refusing_starttls, "starttls",
         "Failed to send email: transient error (454): "},
        {"implicit TLS against a plain server", {}, "ssl", "Failed to send email: "},
        {"recipient refused", refusing_recipient, "none", "Failed to send email: permanent error (550): "},
    };
    for (const auto& c : cases) {
        SmtpServer server(c.options);
        use_server(server, c.tls);
        auto sent = api::send_email(*pool_, "jan@example.nl", "s", "b");
        ASSERT_FALSE(sent.has_value()) << c.name;
        EXPECT_TRUE(sent.error().starts_with(c.expected_prefix)) << c.name << ": " << sent.error();
        EXPECT_EQ(sent.error().find("geheim-wachtwoord"), std::string::npos) << c.name;
        EXPECT_TRUE(server.messages().empty()) << c.name;
    }
}

// The names cannot be used as they stand, and the session count of zero shows that the send stops
// before connecting. Where it stops depends on the mode: with "none" the error carries the prefix
// of a failed send, with a TLS mode it begins with "tls error: " directly.
TEST_F(MailTest, UnusableServerNamesFailBeforeConnecting) {
    struct Case {
        std::string host;
        std::string tls;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {"   ", "none", "Failed to send email: "},  // blanks are a host name, not an empty setting
        {"mail server.example", "none", "Failed to send email: "},
        {"mail server.example", "starttls", "tls error: "},
        {"mail/server", "ssl", "tls error: "},
    };
    SmtpServer server;
    use_server(server);
    for (const auto& c : cases) {
        set("smtp_host", c.host);
        set("smtp_tls", c.tls);
        auto sent = api::send_email(*pool_, "jan@example.nl", "s", "b");
        ASSERT_FALSE(sent.has_value()) << "'" << c.host << "'";
        EXPECT_TRUE(sent.error().starts_with(c.expected_prefix)) << "'" << c.host << "': " << sent.error();
    }
    EXPECT_EQ(server.sessions(), 0U);
}

// The login depends on the two settings together: with both empty none is attempted, even if the
// server offers it, while a password without a user name logs in under an empty name. A login that
// is wanted but not offered refuses the mail instead of sending it without one.
TEST_F(MailTest, LogsInOnlyWhenAUserIsConfigured) {
    struct Case {
        const char* name;
        std::string username;
        std::string password;
        SmtpServerOptions options;
        // An engaged but empty string differs from nullopt: "" means that a login took place with
        // an empty user name.
        std::optional<std::string> logged_in_as;  // nullopt: delivered without a login
        std::string refusal;                      // the start of the error text when refused
    };
    SmtpServerOptions no_auth;
    no_auth.advertise_auth = false;
    SmtpServerOptions requires_login;
    requires_login.require_auth = true;
    const std::vector<Case> cases = {
        {"relay, no user, server offers AUTH", "", "", {}, std::nullopt, ""},
        {"relay, no user, server offers no AUTH", "", "", no_auth, std::nullopt, ""},
        {"user configured", "boekhouder", "geheim-wachtwoord", {}, "boekhouder", ""},
        {"user configured, server needs a login", "boekhouder", "geheim-wachtwoord", requires_login, "boekhouder", ""},
        {"password alone still logs in", "", "geheim-wachtwoord", {}, "", ""},
        {"user configured, server offers no AUTH", "boekhouder", "geheim-wachtwoord", no_auth, std::nullopt,
         "Failed to send email: internal client error: No compatible authentication mechanism was found"},
        {"no user, server needs a login", "", "", requires_login, std::nullopt,
         "Failed to send email: permanent error (530): "},
    };
    for (const auto& c : cases) {
        SmtpServer server(c.options);
        use_server(server);
        set("smtp_username", c.username);
        set("smtp_password", c.password);
        auto sent = api::send_email(*pool_, "jan@example.nl", "s", "b");
        const auto mails = server.messages();
        if (!c.refusal.empty()) {
            ASSERT_FALSE(sent.has_value()) << c.name;
            EXPECT_TRUE(sent.error().starts_with(c.refusal)) << c.name << ": " << sent.error();
            EXPECT_TRUE(mails.empty()) << c.name;
            continue;
        }
        ASSERT_TRUE(sent.has_value()) << c.name << ": " << sent.error();
        ASSERT_EQ(mails.size(), 1U) << c.name;
        EXPECT_EQ(mails[0].auth_user, c.logged_in_as) << c.name;
        if (c.logged_in_as) {
            EXPECT_EQ(mails[0].auth_password, c.password) << c.name;
        }
    }
}

// The range is 0 to 65535 with an optional plus sign. Text outside it, such as 65536, a minus
// sign, a blank on either side or a number too long for the type, gives 587 rather than an error.
TEST(MailSettings, PortText) {
    const std::map<std::string, std::uint16_t> cases = {
        {"25", 25},   {"+465", 465}, {"65535", 65535}, {"0", 0},     {"65536", 587}, {"-25", 587},
        {" 25", 587}, {"25 ", 587},  {"abc", 587},     {"", 587},    {"+", 587},     {"99999999999999999999", 587},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(api::parse_smtp_port(text), port) << "'" << text << "'";
}

// Splits a mailbox text into display name and address. Blanks around it are dropped, quotes around
// the name are removed while the comma inside them is kept, and an address literal stays in its
// brackets.
TEST(MailSettings, Mailboxes) {
    struct Case {
        std::string text;
        std::string name;
        std::string address;
    };
    for (const Case& c : std::vector<Case>{
             {"jan@example.nl", "", "jan@example.nl"},
             {"  jan.de.vries+boekhouding@mail.example.nl ", "", "jan.de.vries+boekhouding@mail.example.nl"},
             {"Jan de Vries <jan@example.nl>", "Jan de Vries", "jan@example.nl"},
             {"\"de Vries, Jan\" <jan@example.nl>", "de Vries, Jan", "jan@example.nl"},
             {"<jan@[192.168.1.10]>", "", "jan@[192.168.1.10]"},
         }) {
        auto m = api::parse_mailbox(c.text);
        ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error();
        EXPECT_EQ(m->name, c.name) << c.text;
        EXPECT_EQ(m->address, c.address) << c.text;
    }
    // A line break at the end is refused and not trimmed like a blank, so a value with one is not
    // quietly accepted.
    const std::map<std::string, std::string> refused = {
        {"", "Missing domain or user"},
        {"jan@", "Missing domain or user"},
        {"@example.nl", "Missing domain or user"},
        {"jan@example.nl>", "Unbalanced angle bracket"},
        {"<jan@example.nl> extra", "Unbalanced angle bracket"},
        {"jan..vries@example.nl", "Invalid email user"},
        {"jan@-example.nl", "Invalid email domain"},
        {"jan@example..nl", "Invalid email domain"},
        {"jan@example.nl\n", "Invalid input"},
    };
    for (const auto& [text, reason] : refused) {
        auto m = api::parse_mailbox(text);
        ASSERT_FALSE(m.has_value()) << text;
        EXPECT_EQ(m.error(), reason) << text;
    }
}

// TLS against a loopback server whose certificate comes from a test authority.
class MailTlsTest : public MailTest {
protected:
    // The certificate names only "localhost", which the tests use to tell a matching host from
    // another one. Without the openssl tool the skip ends this method and the test body does not
    // run.
    void SetUp() override {
        MailTest::SetUp();
        auto certificates = test_support::make_test_certificates(dir_.path(), "DNS:localhost");
        if (!certificates) GTEST_SKIP() << "the openssl tool could not make test certificates";
        certificates_ = *certificates;
        options_.tls_certificate_file = certificates_.server_certificate.string();
        options_.tls_key_file = certificates_.server_key.string();
    }

    test_support::TestCertificates certificates_;
    SmtpServerOptions options_;
    test_support::ScopedEnv env_;
};

// With the test authority trusted and the host name matching, both ways into TLS must deliver:
// "ssl" encrypts from the first byte, "starttls" upgrades a plain connection.
TEST_F(MailTlsTest, StartTlsAndImplicitTlsDeliverWhenTheCertificateChecksOut) {
    env_.set("VORANDEL_SMTP_CA_FILE", certificates_.ca_certificate.string());
    for (const bool implicit : {false, true}) {
        SmtpServerOptions options = options_;
        options.implicit_tls = implicit;
        SmtpServer server(options);
        use_server(server, implicit ? "ssl" : "starttls");
        set("smtp_host", "localhost");
        auto sent = api::send_email(*pool_, "jan@example.nl", "Via TLS", "Beveiligd verstuurd.");
        ASSERT_TRUE(sent.has_value()) << (implicit ? "ssl: " : "starttls: ") << sent.error();
        const auto mails = server.messages();
        ASSERT_EQ(mails.size(), 1U);
        EXPECT_TRUE(mails[0].over_tls);
        // The credentials only travel after the upgrade.
        EXPECT_EQ(mails[0].auth_user, "boekhouder");
        EXPECT_EQ(mails[0].auth_password, "geheim-wachtwoord");
    }
}

TEST_F(MailTlsTest, UntrustedOrMisnamedCertificatesFailTheSend) {
    struct Case {
        std::string name;
        std::optional<std::string> ca_file;
        std::string host;
    };
    // Each case spoils one condition and keeps the other: first the name matches but the authority
    // is not configured, then the authority is trusted but the server is reached as 127.0.0.1. A
    // case that broke both could pass with one of the checks gone.
    const std::vector<Case> cases = {
        {"authority not trusted", std::nullopt, "localhost"},
        {"certificate names another host", certificates_.ca_certificate.string(), "127.0.0.1"},
    };
    for (const auto& c : cases) {
        env_.set("VORANDEL_SMTP_CA_FILE", c.ca_file);
        SmtpServer server(options_);
        use_server(server, "starttls");
        set("smtp_host", c.host);
        auto sent = api::send_email(*pool_, "jan@example.nl", "s", "b");
        ASSERT_FALSE(sent.has_value()) << c.name;
        EXPECT_TRUE(sent.error().starts_with("Failed to send email: tls error: ")) << c.name << ": " << sent.error();
        EXPECT_TRUE(server.messages().empty()) << c.name;
    }
}

// The twelve sends share one pool and may overlap, so arrival order is open and only the count is
// compared. The futures come from std::async and wait for their task when destroyed; being
// declared after the server, they are gone before it is.
TEST_F(MailTest, ManySendersAtOnceAreAllDelivered) {
    SmtpServer server;
    use_server(server);
    std::vector<std::future<api::MailResult>> sends;
    for (int i = 0; i < 12; ++i) {
        sends.push_back(std::async(std::launch::async, [this, i] {
            return api::send_email(*pool_, "jan@example.nl", "Bericht " + std::to_string(i), "b");
        }));
    }
    for (auto& s : sends) {
        const auto sent = s.get();
        EXPECT_TRUE(sent.has_value()) << sent.error();
    }
    EXPECT_EQ(server.messages().size(), 12U);
}

}  // namespace

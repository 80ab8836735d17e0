// The mailbox: the reader's pure rules, the inbox and filter routes, and the poll,
// connection test and OCR processing against a real dovecot and a stand-in OCR service.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_http_server.hpp"
#include "imap_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/integrations/store.hpp"
#include "vorandel/api/mailbox/file_names.hpp"
#include "vorandel/api/mailbox/imap.hpp"
#include "vorandel/api/mailbox/mailbox.hpp"
#include "vorandel/web/mailbox_job.hpp"

namespace vorandel {
namespace {

using nlohmann::json;
using test_support::HttpResult;
using test_support::TestServer;
namespace mb = api::mailbox;

json body_of(const HttpResult& r) { return json::parse(r.body); }

// A multipart mail with one attachment part.
std::string mail_with_part(const std::string& subject, const std::string& part_headers, const std::string& payload) {
    // The caller's part headers must each end in CRLF: the helper adds only the empty line that
    // closes them. The payload goes in as given, so it has to match any transfer encoding named in
    // those headers.
    return "From: Lev Supplier <Lev@Example.Test>\r\nTo: inbox@example.test\r\nSubject: " + subject +
           "\r\nDate: Tue, 02 Jan 2024 10:15:00 +0100\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
           "--XX\r\nContent-Type: text/plain\r\n\r\nSee attached.\r\n"
           "--XX\r\n" + part_headers + "\r\n" + payload + "\r\n--XX--\r\n";
}

// The declared type decides first: application/pdf in any case of letters, or an image type, needs
// no file extension. For other types the last extension counts, so "scan.PDF" passes under
// application/x-pdf, while "r.pdf.exe" and "sheet.xlsx" do not.
TEST(MailboxReaderRules, SupportedAttachmentsByTypeThenExtension) {
    const struct {
        const char* type;
        const char* name;
        bool ok;
    } cases[] = {
        {"APPLICATION/PDF", "x", true},      {"application/x-pdf", "scan.PDF", true},
        {"application/x-pdf", "scan", false}, {"image/anything", "attachment", true},
        {"application/octet-stream", "r.pdf.exe", false}, {"application/octet-stream", "photo.JPG", true},
        {"application/vnd.ms-excel", "sheet.xlsx", false}, {"text/plain", "a.webp", true},
    };
    for (const auto& c : cases) EXPECT_EQ(mb::is_supported_attachment(c.type, c.name), c.ok) << c.type << " " << c.name;
}

// A mailbox is in one of two states. Without the whitelist flag, a message needs an attachment to
// pass; with it, a rule must match, so an empty rule list lets nothing through.
TEST(MailboxReaderRules, FilterDecision) {
    mb::FetchedMail with{1, "lev@example.test", "Factuur maart", "", {{"a.pdf", "application/pdf", "x"}}, "", 0, {}};
    mb::FetchedMail without{2, "other@example.test", "Hello", "", {}, "", 0, {}};
    const mb::FilterRule by_sender{{"  LEV@EXAMPLE.test "}, {}, mb::AttachmentRequirement::Any};
    // An empty list sets no condition, but a list of blanks does not count as empty: its patterns
    // match no sender. Compare no_attachment, whose empty lists let any sender and subject pass.
    const mb::FilterRule blanks{{" ", ""}, {}, mb::AttachmentRequirement::Any};
    const mb::FilterRule no_attachment{{}, {}, mb::AttachmentRequirement::No};
    const mb::FilterRule subject_words{{}, mb::split_filter_patterns("maart, APRIL"), mb::AttachmentRequirement::Yes};

    EXPECT_TRUE(mb::message_passes_filters({{}, false}, with));      // permissive: attachment passes
    EXPECT_FALSE(mb::message_passes_filters({{}, false}, without));  // permissive: none, rejected
    EXPECT_FALSE(mb::message_passes_filters({{}, true}, with));      // whitelist without rules
    EXPECT_TRUE(mb::message_passes_filters({{by_sender}, true}, with));
    EXPECT_FALSE(mb::message_passes_filters({{blanks}, true}, with));
    EXPECT_TRUE(mb::message_passes_filters({{no_attachment}, true}, without));
    EXPECT_FALSE(mb::message_passes_filters({{no_attachment}, true}, with));
    EXPECT_TRUE(mb::message_passes_filters({{subject_words}, true}, with));
    EXPECT_EQ(mb::split_filter_patterns(" , ,"), std::vector<std::string>{});
}

TEST(MailboxReaderRules, ParsesSenderSubjectDateAndParts) {
    auto parsed = mb::parse_mail_message(
        7, mail_with_part("=?UTF-8?Q?Bon_caf=C3=A9?=",
                          "Content-Disposition: attachment; filename=\"photo.JPG\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n",
                          "aGVsbG8="));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uid, 7u);
    EXPECT_EQ(parsed->sender, "Lev@Example.Test");
    EXPECT_EQ(parsed->subject, "Bon café");
    // The offset of the Date header is kept and not converted to UTC: +0100 stays +01:00 and -0500
    // stays -05:00, while +0000 is written as Z.
    EXPECT_EQ(parsed->received_at, "2024-01-02T10:15:00+01:00");
    ASSERT_EQ(parsed->attachments.size(), 1u);  // the text body is no attachment
    EXPECT_EQ(parsed->attachments[0].filename, "photo.JPG");
    // This part has no Content-Type of its own, so a general type is filled in; the extension of
    // its name then decides whether it is supported.
    EXPECT_EQ(parsed->attachments[0].content_type, "application/octet-stream");
    EXPECT_EQ(parsed->attachments[0].bytes, "hello");

    auto west = mb::parse_mail_message(1, "Date: Tue, 02 Jan 2024 10:15:00 -0500\r\n\r\nx");
    ASSERT_TRUE(west);
    EXPECT_EQ(west->received_at, "2024-01-02T10:15:00-05:00");
    auto utc = mb::parse_mail_message(1, "Date: Tue, 02 Jan 2024 10:15:00 +0000\r\n\r\nx");
    EXPECT_EQ(utc->received_at, "2024-01-02T10:15:00Z");
    auto bare = mb::parse_mail_message(1, "\r\nno headers");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->sender, "");
    // Without a Date header a time is filled in. It ends in +00:00 where a parsed UTC date ends in
    // Z, so the two can be told apart here.
    EXPECT_TRUE(bare->received_at.ends_with("+00:00")) << bare->received_at;
}

TEST(MailboxReaderRules, HeaderTextDecodesEveryEncodedWordAndUndeclaredBytes) {
    // Blanks between two encoded words disappear, but those between a word and plain text stay. In
    // the split character, bcM= gives the bytes 6D C3 and pHJ6 gives A4 72 7A; C3 A4 is one
    // letter, so the bytes of neighbouring words must be joined before the charset is applied.
    // Undeclared bytes are taken as UTF-8 if they are valid and as Windows-1252 if not, where 80
    // is the euro sign. A word that is not closed is left as it stands.
    const struct {
        std::string raw;
        std::string text;
    } cases[] = {
        {" =?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?=", "Hello world"},  // padded first word
        {"=?UTF-8?B?SGVsbG8=?=\r\n =?UTF-8?B?IHdvcmxk?=\r\n", "Hello world"},  // folded
        {"=?utf-8?b?SGVsbG8?=", "Hello"},                                  // no padding
        {"=?UTF-8?B?bcM=?= =?UTF-8?B?pHJ6?=", "m\u00e4rz"},                 // a character split over two words
        {"Re: =?UTF-8?Q?Factuur_m=C3=A4rz?= (2)", "Re: Factuur m\u00e4rz (2)"},
        {"a =?UTF-8?Q?b?= c", "a b c"},
        {"=?ISO-8859-1?Q?Caf=E9?= =?windows-1252?Q?=80_10?=", "Caf\u00e9\u20ac 10"},
        {"=?ISO-8859-15?Q?=A4?=", "\u20ac"},
        {"=?UTF-7?Q?+AOQ-?=", "\u00e4"},
        {"=?x-unknown?Q?abc?=", "abc"},
        {"Factuur \x80 1.210,00 \x96 m\xe4rz", "Factuur \u20ac 1.210,00 \u2013 m\u00e4rz"},  // raw Windows-1252
        {"Factuur \u20ac m\u00e4rz", "Factuur \u20ac m\u00e4rz"},                          // raw UTF-8
        {"=?UTF-8?B?broken", "=?UTF-8?B?broken"},
    };
    for (const auto& c : cases) EXPECT_EQ(mb::decode_mail_header_text(c.raw), c.text) << c.raw;
}

// A message as a mail program writes it, with one attachment part under the headers given.
std::string mail_with_headers(const std::string& top_headers, const std::string& part_headers) {
    // Both arguments must end in CRLF, as they are placed directly before the next header. The
    // payload is base64 for "%PDF-1.4", which the tests compare in clear or as hexadecimal.
    return "From: Lev <lev@example.test>\r\n" + top_headers +
           "Date: Tue, 02 Jan 2024 10:15:00 +0100\r\nMIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
           "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nZie bijlage.\r\n"
           "--XX\r\n" + part_headers + "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--XX--\r\n";
}

TEST(MailboxReaderRules, FileNamesAndSubjectsAreReadWhole) {
    const std::string marz = "factuur m\u00e4rz.pdf";
    // Five rows spell the same name: as two encoded words in name or in a folded filename, as one
    // word without quotes, as a percent-encoded value, and as such a value cut in two. The cut
    // falls between %C3 and %A4, so the pieces have to be joined before the charset is applied. A
    // part without a name is called "attachment".
    const struct {
        std::string part_headers;
        std::string filename;
    } cases[] = {
        {"Content-Type: application/octet-stream;\r\n name=\"=?UTF-8?B?ZmFjdHV1ciBtw6Q=?= =?UTF-8?B?cnoucGRm?=\"\r\n", marz},
        {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
         " filename=\"=?UTF-8?B?ZmFjdHV1ciBtw6Q=?=\r\n =?UTF-8?B?cnoucGRm?=\"\r\n", marz},
        {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename==?UTF-8?Q?factuur_m=C3=A4rz.pdf?=\r\n", marz},
        {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename*=UTF-8''factuur%20m%C3%A4rz.pdf\r\n", marz},
        {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
         " filename*0*=UTF-8''factuur%20m%C3;\r\n filename*1*=%A4rz.pdf\r\n", marz},
        {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"Factuur \x80 m\xe4rz.pdf\"\r\n", "Factuur \u20ac m\u00e4rz.pdf"},
        {"Content-Type: application/pdf\r\n", "attachment"},
    };
    for (const auto& c : cases) {
        auto parsed = mb::parse_mail_message(1, mail_with_headers("Subject: x\r\n", c.part_headers));
        ASSERT_TRUE(parsed) << c.part_headers;
        ASSERT_EQ(parsed->attachments.size(), 1u) << c.part_headers;
        EXPECT_EQ(parsed->attachments[0].filename, c.filename) << c.part_headers;
        EXPECT_EQ(parsed->attachments[0].bytes, "%PDF-1.4");
    }

    // A long subject in eight folded words, each padded, some cutting a character in two;
    // display names of both kinds leave the sender's address as it is.
    std::string long_subject;
    // Each round adds 14 bytes for 13 characters, since ä takes two bytes: 16 x 14 + 4 = 228 bytes
    // and 16 x 13 + 4 = 212 characters.
    for (int i = 0; i < 16; ++i) long_subject += "Factuur m\u00e4rz ";
    long_subject += "2024";
    std::string folded;  // 7 words of 29 bytes and one of 25: every word padded
    // Cuts by bytes, not by characters. 29 bytes leave a remainder of 2 on division by 3 and the
    // last 25 leave 1, so each base64 word ends in one or two padding signs, and a reader that
    // stops at padding loses what follows.
    for (std::size_t at = 0; at < long_subject.size(); at += 29) {
        const std::string chunk = long_subject.substr(at, 29);
        folded += (folded.empty() ? "" : "\r\n ") + std::string("=?UTF-8?B?") +
                  api::integrations::base64_encode(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()) +
                  "?=";
    }
    const struct {
        std::string headers;
        std::string subject;
        std::string sender;
    } headers[] = {
        {"Subject: " + folded + "\r\n", long_subject, "lev@example.test"},
        {"Subject: Factuur \x80 1.210,00 \x96 m\xe4rz\r\nMessage-ID: <f-1@example.test>\r\n",
         "Factuur \u20ac 1.210,00 \u2013 m\u00e4rz", "lev@example.test"},
    };
    for (const auto& h : headers) {
        auto parsed = mb::parse_mail_message(1, mail_with_headers(h.headers, "Content-Type: application/pdf\r\n"));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->subject, h.subject);
        EXPECT_EQ(parsed->sender, h.sender);
    }
    EXPECT_EQ(long_subject.size(), 228u);  // 212 characters
    // The display name may hold encoded words or raw bytes that are not UTF-8; neither may spoil
    // the address after it. The Message-ID is returned without its angle brackets.
    for (const std::string from : {"=?UTF-8?B?SGVsbG8=?= =?UTF-8?B?IHdvcmxk?= <m@example.test>",
                                   "\"M\xfcller \x80\" <m@example.test>"}) {
        auto parsed = mb::parse_mail_message(1, "From: " + from + "\r\nMessage-ID: <a.1@example.test>\r\n\r\nx");
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->sender, "m@example.test") << from;
        EXPECT_EQ(parsed->message_id, "a.1@example.test");
    }
}

// A message forwarded as an attachment, `levels` deep, the innermost carrying the invoice.
std::string forwarded_mail(int levels) {
    std::string inner = "From: Supplier <s@example.test>\r\nSubject: Factuur 17\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: multipart/mixed; boundary=\"IN\"\r\n\r\n"
                        "--IN\r\nContent-Type: text/html\r\n\r\n<p>Factuur</p>\r\n"
                        "--IN\r\nContent-Type: application/pdf; name=\"f17.pdf\"\r\n"
                        "Content-Disposition: attachment; filename=\"f17.pdf\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--IN--\r\n";
    for (int i = 0; i < levels; ++i) {
        // Each layer needs a boundary of its own: with a shared one, the delimiter of the inner
        // message would end the part of the outer message that holds it.
        const std::string b = "FW" + std::to_string(i);
        inner = "From: Lev <lev@example.test>\r\nSubject: Fwd: Factuur 17\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n"
                "--" + b + "\r\nContent-Type: text/plain\r\n\r\nSee the forwarded mail.\r\n"
                "--" + b + "\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n" +
                inner + "\r\n--" + b + "--\r\n";
    }
    return inner;
}

TEST(MailboxReaderRules, AttachmentsOfForwardedMessagesAreOffered) {
    for (const int levels : {1, 3}) {
        auto parsed = mb::parse_mail_message(1, forwarded_mail(levels));
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->subject, "Fwd: Factuur 17");
        // The forwarded message is a container: the reader goes into it and offers the PDF, but
        // neither the message/rfc822 part nor the HTML body. The subject stays that of the outer
        // mail.
        ASSERT_EQ(parsed->attachments.size(), 1u) << levels;
        EXPECT_EQ(parsed->attachments[0].filename, "f17.pdf");
        EXPECT_EQ(parsed->attachments[0].content_type, "application/pdf");
        EXPECT_EQ(parsed->attachments[0].bytes, "%PDF-1.4");
    }
    // Nesting far beyond the limit is survived and offers nothing of the depths.
    auto deep = mb::parse_mail_message(1, forwarded_mail(300));
    // The parse must succeed and give an empty list: depth alone is no reason to lose the mail
    // itself, but the PDF lies 300 layers down, beyond what the reader follows.
    ASSERT_TRUE(deep);
    EXPECT_TRUE(deep->attachments.empty());
}

// Characters with a meaning in paths or headers become an underscore, which leaves
// "../../etc/passwd" without a slash, while a line break is dropped. A name of blanks becomes
// "document", but a name of two quotes does not, as these have turned into two underscores. Long
// names are cut at 120.
TEST(MailboxReaderRules, DownloadFileNames) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"../../etc/passwd", ".._.._etc_passwd"}, {"a\"b/c:d;e f.pdf", "a_b_c_d_e f.pdf"},
        {"line\nbreak.pdf", "linebreak.pdf"},     {"   ", "document"},
        {"\"\"", "__"},                           {"Façade.pdf", "Façade.pdf"},
        {std::string(200, 'x'), std::string(120, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(api::clean_download_filename(c.in), c.out) << c.in;
    EXPECT_EQ(api::document_storage_file_name("Factuur maart 2024 (2).pdf"), "Factuur_maart_2024__2_.pdf");
    // A port outside the range or not a number falls back to 993. The poll interval falls back to
    // 15, but a negative number passes the parser as it is, so callers must expect one.
    EXPECT_EQ(mb::parse_imap_port("+993"), 993);
    EXPECT_EQ(mb::parse_imap_port("143"), 143);
    EXPECT_EQ(mb::parse_imap_port("70000"), 993);
    EXPECT_EQ(mb::parse_imap_port("abc"), 993);
    EXPECT_EQ(web::parse_poll_interval("-3"), -3);
    EXPECT_EQ(web::parse_poll_interval("5 "), 15);
}

// Runs the routes against a live server with an admin session and a second company. The SQL
// helpers go to the same database file, which lets a test plant rows directly and read back what a
// request has left.
class MailboxRoutes : public ::testing::Test {
protected:
    MailboxRoutes() : admin_(test_support::create_user_with_session(server_.db_file(), "admin")) {
        test_support::create_company(server_.db_file(), "other", "Other BV");
    }

    HttpResult post(const std::string& path, const std::string& body) {
        return server_.client().post(path, body, test_support::session_headers(admin_));
    }
    HttpResult get(const std::string& path) { return server_.client().get(path, test_support::session_headers(admin_)); }
    std::int64_t scalar(const std::string& sql) { return test_support::db_scalar(server_.db_file(), sql); }
    std::string text(const std::string& sql) { return test_support::db_text(server_.db_file(), sql); }
    void exec(const std::string& sql) { test_support::db_exec(server_.db_file(), sql); }

    // Plants a message with one attachment, bypassing the poll. The arguments are spliced into the
    // SQL, so a quote in one of them ends the literal; the id is read back as the highest one,
    // which holds while no other writer is at work. uid_ gives each message another IMAP UID.
    std::int64_t seed_message(const std::string& company, const std::string& filename, const std::string& type,
                              const std::string& hex_bytes) {
        exec("INSERT INTO mailbox_messages (company_id, imap_uid, folder, sender, subject, received_at, "
             "attachment_count) VALUES ('" + company + "', " + std::to_string(++uid_) +
             ", 'INBOX', 's@x.test', 'Bon', '2024-01-02T10:15:00Z', 1)");
        const auto id = scalar("SELECT max(id) FROM mailbox_messages");
        exec("INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) VALUES (" +
             std::to_string(id) + ", '" + filename + "', '" + type + "', X'" + hex_bytes + "')");
        return id;
    }

    TestServer server_;
    test_support::TestUser admin_;
    int uid_ = 0;
};

TEST_F(MailboxRoutes, InboxListDownloadAndDismiss) {
    // The type closes its literal on purpose and joins char(10) to it, so the stored content type
    // is "text/plain", a line break and "x". The download below must not carry that into its
    // header.
    const auto id = seed_message("default", "../../etc/passwd", "text/plain' || char(10) || 'x", "00FF6869");
    const auto aid = scalar("SELECT max(id) FROM mailbox_attachments");
    // Belongs to another company. Its attachment is inserted right after the first, so its id is
    // aid + 1, as used further down.
    const auto foreign = seed_message("other", "o.pdf", "application/pdf", "25504446");

    auto list = get("/api/v1/mailbox/messages");
    ASSERT_EQ(list.status, 200) << list.body;
    auto items = body_of(list);
    EXPECT_EQ(items["status_filter"], "pending");
    ASSERT_EQ(items["items"].size(), 1u);
    EXPECT_EQ(items["items"][0].size(), 10u);
    EXPECT_EQ(items["items"][0]["id"], id);
    EXPECT_TRUE(items["items"][0]["error_message"].is_null());

    auto file = get("/api/v1/mailbox/attachments/" + std::to_string(aid));
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.header("content-type"), "application/octet-stream");
    EXPECT_EQ(file.header("content-disposition"), "attachment; filename=\".._.._etc_passwd\"");
    // The length is given because the first byte is NUL, where a plain C string would end.
    EXPECT_EQ(file.body, std::string("\x00\xFFhi", 4));

    for (int i = 0; i < 2; ++i) {
        auto dismissed = post("/api/v1/mailbox/messages/" + std::to_string(id) + "/dismiss", "");
        ASSERT_EQ(dismissed.status, 200) << dismissed.body;
        EXPECT_EQ(body_of(dismissed), (json{{"status", "dismissed"}, {"id", id}}));
    }
    EXPECT_EQ(text("SELECT status FROM mailbox_messages WHERE id = " + std::to_string(id)), "dismissed");

    auto other = post("/api/v1/mailbox/messages/" + std::to_string(foreign) + "/dismiss", "");
    // The row exists, yet the answer is 404 rather than 403: another company's id looks like one
    // that is not there.
    EXPECT_EQ(other.status, 404);
    EXPECT_EQ(body_of(other)["error_params"]["entity"], "MailboxMessage");
    EXPECT_EQ(text("SELECT status FROM mailbox_messages WHERE id = " + std::to_string(foreign)), "pending");
    auto foreign_file = get("/api/v1/mailbox/attachments/" + std::to_string(aid + 1));
    EXPECT_EQ(foreign_file.status, 404);
    EXPECT_EQ(body_of(foreign_file)["error_params"]["entity"], "MailboxAttachment");
    EXPECT_EQ(get("/api/v1/mailbox/attachments/abc").status, 400);

    auto all = body_of(get("/api/v1/mailbox/messages?status=all"));
    EXPECT_EQ(all["items"].size(), 1u);
    EXPECT_EQ(all["status_filter"], "all");
}

TEST_F(MailboxRoutes, FilterRulesAreCheckedScopedAndReportMissingRows) {
    // "Yes" with a capital is not among the accepted values, and the count below shows that
    // nothing was stored before the check.
    auto bad = post("/api/v1/mailbox/filters", R"({"name":"f","require_attachment":"Yes"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(body_of(bad)["error_key"], "error.invalid_attachment_req");
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_filters"), 0);

    auto created = post("/api/v1/mailbox/filters", R"({"name":"lev","sender_pattern":"lev@example.test"})");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(body_of(created), (json{{"id", 1}}));
    // ordered_json keeps the keys in the order received, so the comparison also pins the field
    // order and the defaults: enabled, any attachment, sort order 0.
    auto listed = nlohmann::ordered_json::parse(get("/api/v1/mailbox/filters").body);
    EXPECT_EQ(listed["items"][0].dump(),
              R"({"id":1,"name":"lev","enabled":true,"sender_pattern":"lev@example.test","subject_pattern":null,)"
              R"("require_attachment":"any","sort_order":0})");

    auto replaced = server_.client().request("PUT", "/api/v1/mailbox/filters/1", R"({"name":"lev2","sender_pattern":""})",
                                             test_support::session_headers(admin_));
    EXPECT_EQ(replaced.status, 200) << replaced.body;
    // An empty pattern is stored as NULL, the form for no condition.
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_filters WHERE name = 'lev2' AND sender_pattern IS NULL"), 1);

    auto missing = server_.client().request("PUT", "/api/v1/mailbox/filters/999", R"({"name":"x"})",
                                            test_support::session_headers(admin_));
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(body_of(missing)["error_params"]["entity"], "MailboxFilter");
    // A rule of the company is not reachable through another company.
    auto elsewhere = server_.client().request("DELETE", "/api/v1/mailbox/filters/1?company_id=other", "",
                                              test_support::session_headers(admin_));
    EXPECT_EQ(elsewhere.status, 404);
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_filters"), 1);

    // A book-keeper of company default only: refused for another company, and a client
    // without the inbox right is refused outright.
    const auto clerk = test_support::create_user_with_session(server_.db_file(), "clerk", {{"default", "Boekhouder"}});
    auto foreign = server_.client().post("/api/v1/mailbox/filters", R"({"company_id":"other","name":"x"})",
                                         test_support::session_headers(clerk));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(body_of(foreign)["error_key"], "error.access_denied");
    const auto client = test_support::create_user_with_session(server_.db_file(), "client", {{"default", "Klant"}});
    auto no_right = server_.client().post("/api/v1/mailbox/messages/1/dismiss", "", test_support::session_headers(client));
    EXPECT_EQ(body_of(no_right)["error_key"], "error.permission_denied");
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_filters"), 1);

    auto gone = server_.client().request("DELETE", "/api/v1/mailbox/filters/1", "", test_support::session_headers(admin_));
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_filters"), 0);
}

TEST_F(MailboxRoutes, ProcessSendsAttachmentsToTheOcrServiceAndRecordsTheOutcome) {
    test_support::FakeHttpServer ocr;
    std::vector<api::Request> seen;
    std::mutex seen_mutex;
    int reply_status = 200;
    // The handler runs on a thread of the fake server, so it takes the lock before it records the
    // request. Changing reply_status between two requests switches the same route from success to
    // failure.
    ocr.route("POST", "/v1/ocr/batch", [&](const api::Request& r) {
        std::lock_guard lock(seen_mutex);
        seen.push_back(r);
        if (reply_status != 200) return api::Response::text(reply_status, "busy");
        // The first item has no "parsed" entry, so the draft in the answer has to come from the
        // second.
        return api::Response::json(200, R"({"items":[{"x":1},{"parsed":{"total":"12.10"}}],"succeeded":2,"failed":0})");
    });
    // The address ends in slashes: they are dropped before the path is added.
    exec("UPDATE settings SET value = '" + ocr.base_url() + "//' WHERE company_id = 'default' AND key = 'telvo_service_url'");
    const auto id = seed_message("default", "b.pdf", "application/pdf", "255044462D");
    exec("INSERT INTO mailbox_attachments (message_id, filename, content_type, bytes) VALUES (" + std::to_string(id) +
         ", 'c.jpg', 'image/jpeg', X'FFD8FF')");

    auto done = post("/api/v1/mailbox/messages/" + std::to_string(id) + "/process", "");
    ASSERT_EQ(done.status, 200) << done.body;
    // Compared as text and not as JSON, which pins the order of the fields. Status and id come
    // first, the service's reply is passed on, and the draft is added at the end.
    EXPECT_EQ(done.body, R"({"status":"processed","id":)" + std::to_string(id) +
                             R"(,"items":[{"x":1},{"parsed":{"total":"12.10"}}],"succeeded":2,"failed":0,)"
                             R"("draft":{"total":"12.10"}})");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].query_param("profile"), "mobile");
    const std::string& form = seen[0].body;
    EXPECT_NE(form.find("name=\"image\"; filename=\"b.pdf\""), std::string::npos);
    EXPECT_LT(form.find("filename=\"b.pdf\""), form.find("filename=\"c.jpg\""));
    EXPECT_EQ(form.find("image/jpeg"), std::string::npos);  // every part goes as octet-stream

    // A message already processed may be sent again. The client gets a general storage error,
    // while the status and body of the service's reply are kept in the message's error_message.
    reply_status = 503;
    auto failed = post("/api/v1/mailbox/messages/" + std::to_string(id) + "/process", "");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(body_of(failed)["error_key"], "error.storage");
    EXPECT_EQ(text("SELECT status || '|' || error_message FROM mailbox_messages WHERE id = " + std::to_string(id)),
              "error|telvo batch returned 503 Service Unavailable: busy");

    // A message without attachments is processed without a call.
    exec("INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES ('default', 99, 'x')");
    const auto empty = scalar("SELECT max(id) FROM mailbox_messages");
    auto bare = post("/api/v1/mailbox/messages/" + std::to_string(empty) + "/process", "");
    EXPECT_EQ(bare.body, R"({"status":"processed","id":)" + std::to_string(empty) + R"(,"items":[],"draft":null})");
    // Still two, from the success and the 503: the empty message caused no request.
    EXPECT_EQ(seen.size(), 2u);
}

// A dovecot on loopback with the test CA trusted through SSL_CERT_FILE.
class MailboxImap : public MailboxRoutes {
protected:
    // Without dovecot the tests of this group are skipped and not failed. The authority must be in
    // the environment before the first connection, as the server's certificate is checked against
    // it.
    void SetUp() override {
        if (!imap_.available()) GTEST_SKIP() << "dovecot is not available: " << imap_.reason();
        env_.set("SSL_CERT_FILE", imap_.ca_file().string());
        configure(imap_.password());
    }
    void configure(const std::string& password) {
        // Old rows go first because the insert has no conflict clause. The pattern also covers
        // mailbox_imap_folder, so a test that picks a folder has to do so after this call.
        exec("DELETE FROM settings WHERE company_id = 'default' AND key LIKE 'mailbox_imap_%'");
        exec("INSERT INTO settings (company_id, key, value, description) VALUES "
             "('default', 'mailbox_imap_host', 'localhost', ''), ('default', 'mailbox_imap_username', '" +
             imap_.user() + "', ''), ('default', 'mailbox_imap_password', '" + password +
             "', ''), ('default', 'mailbox_imap_port', '" + std::to_string(imap_.port()) + "', '')");
    }

    test_support::ImapTestServer imap_;
    test_support::ScopedEnv env_;
};

// A wrong password is an error with a reason; an empty one counts as not configured. The two
// routes treat that last state differently: the connection test answers 400, while a poll reports
// "skipped" in a body without an error key.
TEST_F(MailboxImap, ConnectionTestReportsLoginFailureAndMissingSettings) {
    auto ok = post("/api/v1/mailbox/test-connection", "{}");
    ASSERT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(body_of(ok), (json{{"status", "ok"}}));

    configure("wrong");
    auto refused = post("/api/v1/mailbox/test-connection", "{}");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(body_of(refused)["error_key"], "error.mailbox.connection_failed");
    EXPECT_TRUE(body_of(refused)["error_params"]["reason"].get<std::string>().starts_with("IMAP login failed: "))
        << refused.body;

    configure("");
    auto unset = post("/api/v1/mailbox/test-connection", "{}");
    EXPECT_EQ(unset.status, 400);
    EXPECT_EQ(body_of(unset)["error_key"], "error.mailbox.not_configured");
    auto skipped = post("/api/v1/mailbox/poll-now", "{}");
    EXPECT_EQ(skipped.body, R"({"status":"skipped","reason":"mailbox_not_configured"})");

    // Another company does not borrow company default's mailbox account.
    configure(imap_.password());
    // Here company default is set up correctly again, so a fallback to its account would show as a
    // poll that runs.
    auto borrowed = post("/api/v1/mailbox/poll-now", R"({"company_id":"other"})");
    EXPECT_EQ(borrowed.body, R"({"status":"skipped","reason":"mailbox_not_configured"})");
}

// Three mails, two of them usable. No filter rules are set, so a supported attachment is what lets
// a mail in: m1 has a PDF, m3 a general type with the name photo.JPG, and m2 a spreadsheet that is
// refused. A refused mail keeps its unseen state, so its owner still finds it as new, and it is
// left out of the fetched count.
TEST_F(MailboxImap, PollStoresAcceptedMailOnceAndFlagsOnlyWhatItStored) {
    imap_.deliver("m1", mail_with_part("Factuur", "Content-Type: application/pdf; name=\"f.pdf\"\r\n"
                                                  "Content-Disposition: attachment; filename=\"f.pdf\"\r\n"
                                                  "Content-Transfer-Encoding: base64\r\n",
                                       "JVBERi0xLjQ="));
    imap_.deliver("m2", mail_with_part("Sheet", "Content-Type: application/vnd.openxmlformats-officedocument."
                                                "spreadsheetml.sheet\r\n"
                                                "Content-Disposition: attachment; filename=\"s.xlsx\"\r\n",
                                       "PK"));
    imap_.deliver("m3", mail_with_part("Bon", "Content-Disposition: attachment; filename=\"photo.JPG\"\r\n"
                                              "Content-Transfer-Encoding: base64\r\n",
                                       "/9j/"));

    auto first = post("/api/v1/mailbox/poll-now", "{}");
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, R"({"status":"ok","fetched":2,"saved":2,"skipped":0})");
    EXPECT_EQ(text("SELECT content_type FROM mailbox_attachments WHERE filename = 'photo.JPG'"),
              "application/octet-stream");
    EXPECT_EQ(text("SELECT hex(bytes) FROM mailbox_attachments WHERE filename = 'f.pdf'"), "255044462D312E34");
    EXPECT_EQ(text("SELECT sender || '|' || received_at || '|' || folder FROM mailbox_messages WHERE subject = "
                   "'Factuur'"),
              "Lev@Example.Test|2024-01-02T10:15:00+01:00|INBOX");
    EXPECT_TRUE(imap_.seen("m1"));
    EXPECT_FALSE(imap_.seen("m2"));
    EXPECT_TRUE(imap_.seen("m3"));

    auto second = post("/api/v1/mailbox/poll-now", "{}");
    EXPECT_EQ(second.body, R"({"status":"ok","fetched":0,"saved":0,"skipped":0})");
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_attachments"), 2);
}

TEST_F(MailboxImap, StoreFailureLeavesTheMessageUnseenAndUnstored) {
    // The attachment insert fails: the message row goes with it and the mail stays unseen.
    imap_.deliver("m1", mail_with_part("Factuur", "Content-Type: application/pdf\r\n", "%PDF-1"));
    // The trigger lets the message row in and refuses the attachment that follows, so the count of
    // 0 proves that both belong to one transaction. The flag on the server has to wait for the
    // store: were it set first, a failed store would lose the invoice.
    exec("CREATE TRIGGER test_refuse BEFORE INSERT ON mailbox_attachments BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    auto failed = post("/api/v1/mailbox/poll-now", "{}");
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_messages"), 0);
    EXPECT_FALSE(imap_.seen("m1"));

    exec("DROP TRIGGER test_refuse");
    auto retried = post("/api/v1/mailbox/poll-now", "{}");
    EXPECT_EQ(retried.body, R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");
    EXPECT_TRUE(imap_.seen("m1"));
}

TEST_F(MailboxImap, MailAsMailProgramsWriteItIsImportedWhole) {
    imap_.deliver("padded", mail_with_headers("Subject: =?UTF-8?B?RmFjdHV1ciBtw6Q=?=\r\n =?UTF-8?B?cnogMjAyNA==?=\r\n",
                                              "Content-Type: application/octet-stream;\r\n"
                                              " name=\"=?UTF-8?B?ZmFjdHV1ciBtw6Q=?= =?UTF-8?B?cnoucGRm?=\"\r\n"));
    imap_.deliver("outlook", mail_with_headers("Subject: Factuur \x80 1.210,00 \x96 m\xe4rz\r\n",
                                               "Content-Type: application/octet-stream\r\nContent-Disposition: "
                                               "attachment; filename=\"Factuur \x80 m\xe4rz.pdf\"\r\n"));
    imap_.deliver("forwarded", forwarded_mail(1));

    auto polled = post("/api/v1/mailbox/poll-now", "{}");
    ASSERT_EQ(polled.status, 200) << polled.body;
    EXPECT_EQ(polled.body, R"({"status":"ok","fetched":3,"saved":3,"skipped":0})");
    // One line per attachment, sorted by subject. SQLite compares bytes, so "Factuur m" comes
    // before "Factuur €" (6D before E2), and "Fwd" comes last. The hexadecimal is "%PDF-1.4" in
    // each line, so the transfer encoding was undone too.
    EXPECT_EQ(text("SELECT group_concat(line, '\n') FROM (SELECT m.subject || '|' || a.filename || '|' || "
                   "hex(a.bytes) AS line FROM mailbox_messages m JOIN mailbox_attachments a ON a.message_id = m.id "
                   "ORDER BY m.subject)"),
              "Factuur m\u00e4rz 2024|factuur m\u00e4rz.pdf|255044462D312E34\n"
              "Factuur \u20ac 1.210,00 \u2013 m\u00e4rz|Factuur \u20ac m\u00e4rz.pdf|255044462D312E34\n"
              "Fwd: Factuur 17|f17.pdf|255044462D312E34");
    for (const char* name : {"padded", "outlook", "forwarded"}) EXPECT_TRUE(imap_.seen(name)) << name;
}

// An invoice with its own Message-ID and bytes.
std::string invoice_mail(const std::string& number) {
    // A mail that is itself the attachment, with no multipart around it and no transfer encoding.
    // The stored bytes therefore include the closing CRLF. The number makes the Message-ID, the
    // file name and the bytes differ, so two invoices are not taken for the same one.
    return "From: Lev <lev@example.test>\r\nSubject: Factuur " + number + "\r\nMessage-ID: <" + number +
           "@example.test>\r\nDate: Tue, 02 Jan 2024 10:15:00 +0100\r\nMIME-Version: 1.0\r\n"
           "Content-Type: application/pdf; name=\"" + number + ".pdf\"\r\n\r\n%PDF-1.4 " + number + "\r\n";
}

// A UID identifies a message only together with the folder's UIDVALIDITY, which changes when a
// folder is deleted and made again. The test covers a row stored without that value, a UID used a
// second time, and a mail known by its content although its UID is new.
TEST_F(MailboxImap, AFolderMadeAgainHasItsMessagesReadAsNew) {
    exec("INSERT INTO settings (company_id, key, value, description) VALUES ('default', 'mailbox_imap_folder', "
         "'Facturen', '') ON CONFLICT(company_id, key) DO UPDATE SET value = excluded.value");
    ASSERT_TRUE(imap_.create_folder("Facturen"));
    // Stored before the UIDVALIDITY was kept, and marked unread again since: still known.
    exec("INSERT INTO mailbox_messages (company_id, imap_uid, folder, subject, received_at) VALUES ('default', 1, "
         "'Facturen', 'Factuur A', '2024-01-02T10:15:00+01:00')");
    imap_.deliver("a", invoice_mail("A"), "Facturen");
    // The mail gets UID 1 in the new folder and so meets the planted row, which has no
    // UIDVALIDITY: it is fetched but skipped as known.
    EXPECT_EQ(post("/api/v1/mailbox/poll-now", "{}").body, R"({"status":"ok","fetched":1,"saved":0,"skipped":1})");
    imap_.deliver("c", invoice_mail("C"), "Facturen");
    EXPECT_EQ(post("/api/v1/mailbox/poll-now", "{}").body, R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");
    const auto first_validity = scalar("SELECT imap_uidvalidity FROM mailbox_messages WHERE subject = 'Factuur C'");
    EXPECT_NE(first_validity, 0);
    // Two rows carry the value: invoice C, and the planted row for A, which took it over when its
    // mail was recognised.
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_messages WHERE imap_uidvalidity = " +
                     std::to_string(first_validity)),
              2);

    // The folder is deleted and made again: its UIDs start at 1 once more.
    ASSERT_TRUE(imap_.delete_folder("Facturen"));
    ASSERT_TRUE(imap_.create_folder("Facturen"));
    imap_.deliver("b", invoice_mail("B"), "Facturen");
    EXPECT_EQ(post("/api/v1/mailbox/poll-now", "{}").body, R"({"status":"ok","fetched":1,"saved":1,"skipped":0})");
    // UID 1 was already used for invoice A under this folder name. The new UIDVALIDITY is what
    // keeps B from being taken for A and skipped.
    EXPECT_EQ(scalar("SELECT imap_uid FROM mailbox_messages WHERE subject = 'Factuur B'"), 1);
    EXPECT_NE(scalar("SELECT imap_uidvalidity FROM mailbox_messages WHERE subject = 'Factuur B'"), first_validity);
    EXPECT_EQ(text("SELECT hex(a.bytes) FROM mailbox_attachments a JOIN mailbox_messages m ON m.id = a.message_id "
                   "WHERE m.subject = 'Factuur B'"),
              "255044462D312E3420420D0A");
    EXPECT_TRUE(imap_.seen("b", "Facturen"));

    // Invoice C arrives in the new folder too: recognised by its content, not stored twice.
    imap_.deliver("c-again", invoice_mail("C"), "Facturen");
    EXPECT_EQ(post("/api/v1/mailbox/poll-now", "{}").body, R"({"status":"ok","fetched":1,"saved":0,"skipped":1})");
    // Skipped as a duplicate but flagged seen all the same, or each later poll would fetch it
    // again.
    EXPECT_TRUE(imap_.seen("c-again", "Facturen"));
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_messages"), 3);
}

TEST_F(MailboxImap, AnOversizedMessageIsRecordedOnceWithItsReason) {
    std::string big = "From: Lev <lev@example.test>\r\nSubject: Scans maart\r\nMessage-ID: <big@example.test>\r\n"
                      "Date: Tue, 02 Jan 2024 10:15:00 +0100\r\nMIME-Version: 1.0\r\n"
                      "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
                      "Content-Type: application/pdf; name=\"scans.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n";
    // Lines of 76 characters are the longest that MIME allows for base64. They are added until the
    // mail is just over the limit, which keeps the test valid if the constant changes.
    const std::string line = std::string(76, 'A') + "\r\n";
    while (big.size() <= mb::kMaxMessageBytes) big += line;
    big += "--XX--\r\n";
    imap_.deliver("big", big);
    imap_.deliver("small", invoice_mail("S"));

    auto first = post("/api/v1/mailbox/poll-now", "{}");
    ASSERT_EQ(first.status, 200) << first.body;
    // The oversized mail counts as saved: it gets a row without attachments. Otherwise it would
    // stay unseen and be met again at every poll, or vanish from the owner's view without a word.
    EXPECT_EQ(first.body, R"({"status":"ok","fetched":2,"saved":2,"skipped":0})");
    EXPECT_TRUE(imap_.seen("big"));
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_attachments a JOIN mailbox_messages m ON m.id = a.message_id "
                     "WHERE m.subject = 'Scans maart'"),
              0);
    auto listed = body_of(get("/api/v1/mailbox/messages"));
    ASSERT_EQ(listed["items"].size(), 2u);
    bool shown = false;
    for (const auto& item : listed["items"]) {
        if (item["subject"] != "Scans maart") continue;
        shown = true;
        EXPECT_EQ(item["sender"], "lev@example.test");
        EXPECT_EQ(item["status"], "pending");
        EXPECT_EQ(item["attachment_count"], 0);
        // The reason names the size of the mail as delivered, so big must not be changed after the
        // delivery.
        EXPECT_EQ(item["error_message"], mb::too_large_text(big.size()));
    }
    EXPECT_TRUE(shown);
    EXPECT_EQ(post("/api/v1/mailbox/poll-now", "{}").body, R"({"status":"ok","fetched":0,"saved":0,"skipped":0})");
}

TEST_F(MailboxImap, BackgroundPassPollsEnabledCompaniesAndTakesTheShortestInterval) {
    imap_.deliver("m1", mail_with_part("Factuur", "Content-Type: application/pdf\r\n", "%PDF-1"));
    exec("INSERT INTO settings (company_id, key, value, description) VALUES ('default', 'mailbox_enabled', 'true', ''),"
         " ('default', 'mailbox_poll_interval_minutes', '4', '') ON CONFLICT(company_id, key) DO UPDATE SET value = "
         "excluded.value");
    web::MailboxPoller poller(*server_.state().pool);
    // The pass hands the polls to the poller and returns the shortest interval among the enabled
    // companies, in minutes. It does not wait for the polls, so the test waits until the poller is
    // idle before it counts.
    EXPECT_EQ(web::mailbox_poll_pass(*server_.state().pool, poller), 4);
    ASSERT_TRUE(test_support::eventually([&] { return poller.idle(); }, std::chrono::seconds(30)));
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_messages WHERE company_id = 'default'"), 1);
    EXPECT_TRUE(imap_.seen("m1"));
}

// A scenario copies its parent's settings, mailbox_enabled among them, but it never polls
// a mailbox: not even one whose account it was given, with a shorter interval.
TEST_F(MailboxImap, TheBackgroundPassNeverPollsAScenario) {
    imap_.deliver("m1", mail_with_part("Factuur", "Content-Type: application/pdf\r\n", "%PDF-1"));
    exec("INSERT INTO settings (company_id, key, value, description) VALUES ('other', 'mailbox_enabled', 'true', ''), "
         "('other', 'mailbox_poll_interval_minutes', '7', '')");
    const auto made = post("/api/v1/scenarios", R"({"company_id":"other","label":"Plan B"})");
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string scenario = body_of(made)["scenario_id"];
    // Makes sure the scenario did inherit the switch; if it had not, the test would pass without
    // showing anything.
    ASSERT_EQ(text("SELECT value FROM settings WHERE company_id = '" + scenario + "' AND key = 'mailbox_enabled'"),
              "true");
    // The scenario gets a working account and the interval 2, so a poll would store m1 and the
    // pass would return 2.
    exec("INSERT OR REPLACE INTO settings (company_id, key, value, description) VALUES "
         "('" + scenario + "', 'mailbox_imap_host', 'localhost', ''), ('" + scenario + "', 'mailbox_imap_username', '" +
         imap_.user() + "', ''), ('" + scenario + "', 'mailbox_imap_password', '" + imap_.password() + "', ''), ('" +
         scenario + "', 'mailbox_imap_port', '" + std::to_string(imap_.port()) + "', ''), ('" + scenario +
         "', 'mailbox_poll_interval_minutes', '2', '')");

    web::MailboxPoller poller(*server_.state().pool);
    // 7 is the interval of company other, which is enabled but has no account; the scenario's 2 is
    // left out of the minimum as well.
    EXPECT_EQ(web::mailbox_poll_pass(*server_.state().pool, poller), 7);
    ASSERT_TRUE(test_support::eventually([&] { return poller.idle(); }, std::chrono::seconds(30)));
    EXPECT_EQ(scalar("SELECT count(*) FROM mailbox_messages"), 0);
    EXPECT_FALSE(imap_.seen("m1"));
}

// A mailbox server of the test's own that misbehaves: company default reads the mailbox of
// user "slow", company other that of user "lev".
class MailboxTrouble : public MailboxRoutes {
protected:
    void SetUp() override {
        if (!imap_.available()) GTEST_SKIP() << imap_.reason();
        env_.set("SSL_CERT_FILE", imap_.ca_file().string());
        imap_.add_user("slow", "pw-slow");
        imap_.add_user("lev", "pw-lev");
        configure_company("default", "slow", "pw-slow");
        configure_company("other", "lev", "pw-lev");
    }
    // The two overrides are set by free functions and outlive the fixture, so they go back to 0
    // for the next test. The release frees sessions that still trickle. GoogleTest runs this after
    // a failed assertion or a skip too.
    void TearDown() override {
        mb::set_imap_exchange_limit_for_tests(std::chrono::milliseconds(0));
        web::set_mailbox_minute_for_tests(std::chrono::milliseconds(0));
        imap_.release();
    }
    // Clears every mailbox setting of the company, then writes a full set that is enabled with an
    // interval of 1, so that a pass is due after each kMinute.
    void configure_company(const std::string& company, const std::string& user, const std::string& password) {
        exec("DELETE FROM settings WHERE company_id = '" + company + "' AND key LIKE 'mailbox_%'");
        exec("INSERT INTO settings (company_id, key, value, description) VALUES ('" + company +
             "', 'mailbox_imap_host', 'localhost', ''), ('" + company + "', 'mailbox_imap_username', '" + user +
             "', ''), ('" + company + "', 'mailbox_imap_password', '" + password + "', ''), ('" + company +
             "', 'mailbox_imap_port', '" + std::to_string(imap_.port()) + "', ''), ('" + company +
             "', 'mailbox_enabled', 'true', ''), ('" + company + "', 'mailbox_poll_interval_minutes', '1', '')");
    }
    // The mailbox task as the server runs it, on a schedule whose minute lasts kMinute.
    std::jthread run_mailbox_task() {
        // Set before the thread starts, so the first pass already uses it. The context is copied
        // into the thread. Tests keep the jthread as a local variable: its destructor asks for a
        // stop and joins, which happens before the server and pool of the fixture go away.
        web::set_mailbox_minute_for_tests(kMinute);
        return std::jthread([context = web::TaskContext{server_.db_file(), server_.state().pool,
                                                        server_.state().integrations}](std::stop_token stop) {
            web::mailbox_loop(stop, context);
        });
    }
    std::int64_t stored(const std::string& company) {
        return scalar("SELECT count(*) FROM mailbox_messages WHERE company_id = '" + company + "'");
    }
    static double seconds_since(std::chrono::steady_clock::time_point start) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    // One scheduled minute lasts a second, so an interval of 1 gives about one pass a second.
    static constexpr std::chrono::milliseconds kMinute{1000};
    test_support::ScriptedImapServer imap_;
    test_support::ScopedEnv env_;
};

TEST_F(MailboxTrouble, AMessageTheServerCannotDeliverIsLeftUnseenAndEveryOtherIsTaken) {
    for (int i = 1; i <= 60; ++i) imap_.deliver("lev", invoice_mail("N" + std::to_string(i)));
    // One of 60 mails cannot be fetched. It must cost neither the other 59 nor the poll's status:
    // its UID and the server's reason are returned in left_unseen.
    imap_.fail_fetch("lev", 1);

    auto first = post("/api/v1/mailbox/poll-now", R"({"company_id":"other"})");
    ASSERT_EQ(first.status, 200) << first.body;
    const json polled = body_of(first);
    EXPECT_EQ(polled["status"], "ok");
    EXPECT_EQ(polled["fetched"], 59);
    EXPECT_EQ(polled["saved"], 59);
    EXPECT_EQ(polled["skipped"], 0);
    ASSERT_EQ(polled["left_unseen"].size(), 1u) << first.body;
    EXPECT_EQ(polled["left_unseen"][0]["uid"], 1);
    EXPECT_TRUE(polled["left_unseen"][0]["reason"].get<std::string>().starts_with("IMAP fetch failed: NO "))
        << first.body;
    EXPECT_EQ(stored("other"), 59);
    EXPECT_EQ(imap_.seen_count("lev"), 59u);  // every batch was flagged, the one left out stays unseen
    EXPECT_FALSE(imap_.seen("lev", 1));
    EXPECT_TRUE(imap_.seen("lev", 51));
    EXPECT_TRUE(imap_.seen("lev", 60));
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return server_.log_text().find("company=other message uid 1 of folder INBOX on localhost:" +
                                           std::to_string(imap_.port()) + " could not be fetched") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << server_.log_text();

    // The next message comes in with the next poll; the one left out is named again.
    const auto later = imap_.deliver("lev", invoice_mail("N61"));
    auto second = post("/api/v1/mailbox/poll-now", R"({"company_id":"other"})");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(body_of(second)["saved"], 1);
    // The poll tries UID 1 again, as nothing flagged it, and names it once more.
    EXPECT_EQ(body_of(second)["left_unseen"][0]["uid"], 1);
    EXPECT_TRUE(imap_.seen("lev", later));
    EXPECT_EQ(stored("other"), 60);
}

TEST_F(MailboxTrouble, OneCompanysTricklingMailboxHoldsUpNoOtherCompanysPoll) {
    imap_.deliver("slow", invoice_mail("S1"));
    imap_.trickle_search("slow", std::chrono::milliseconds(100));
    auto task = run_mailbox_task();
    ASSERT_TRUE(test_support::eventually([&] { return imap_.trickling() == 1; }, std::chrono::seconds(30)));
    const auto trickle_began = std::chrono::steady_clock::now();

    // Company other's mail comes in while company default's server trickles, over at
    // least five passes: each message is stored within about one interval.
    double slowest = 0;
    // Goes on until at least three messages were delivered and company other has logged in six
    // times, so five intervals lie between the first and last login. Each round waits until the
    // count equals i, which also shows that no message is stored twice.
    for (int i = 1; i <= 3 || imap_.logins("lev") < 6; ++i) {
        const auto arrived = std::chrono::steady_clock::now();
        imap_.deliver("lev", invoice_mail("T" + std::to_string(i)));
        ASSERT_TRUE(test_support::eventually([&] { return stored("other") == i; }, std::chrono::seconds(20)))
            << "message " << i << " of company other not stored";
        slowest = std::max(slowest, seconds_since(arrived));
        // If the slow poll had ended in the meantime, the measured time would say nothing about
        // waiting beside it.
        ASSERT_EQ(imap_.trickling(), 1u);
    }
    // An interval is 1 s here; the rest is room for a busy machine. A pass that waited for company
    // default would not end before release().
    EXPECT_LT(slowest, 4.0);
    const double trickled = seconds_since(trickle_began);
    const std::size_t passes = imap_.logins("lev");
    // Its poll still running, company default was passed over, never polled a second time.
    EXPECT_EQ(imap_.logins("slow"), 1u);
    EXPECT_TRUE(test_support::eventually(
        [&] { return server_.log_text().find("mailbox_loop: company=default passed over") != std::string::npos; },
        std::chrono::seconds(10)))
        << server_.log_text();

    // Once its server answers, its poll ends and a later pass polls it again. A poll takes
    // its exchange limit when it begins, so the shorter limit is set before any later poll
    // begins: the one the server never answers below ends at it.
    mb::set_imap_exchange_limit_for_tests(std::chrono::seconds(2));
    imap_.release();
    ASSERT_TRUE(test_support::eventually([&] { return stored("default") == 1; }, std::chrono::seconds(20)));
    ASSERT_TRUE(test_support::eventually([&] { return imap_.logins("slow") >= 2; }, std::chrono::seconds(20)));
    EXPECT_EQ(imap_.most_sessions_at_once("slow"), 1u);
    std::cout << "company other's mail stored at most " << slowest << " s after its arrival while company "
              << "default's server trickled for " << trickled << " s (" << passes
              << " passes); company default's polls at once: at most " << imap_.most_sessions_at_once("slow")
              << "\n";

    // A poll that its server never answers ends at the exchange limit by itself, named.
    imap_.trickle_search("slow", std::chrono::milliseconds(100));
    // The server keeps the search open, so it is the limit of 2 s for the whole exchange that ends
    // the poll. The log must name both the company and the server.
    EXPECT_TRUE(test_support::eventually(
        [&] {
            const std::string log = server_.log_text();
            return log.find("company=default poll failed") != std::string::npos &&
                   log.find("IMAP search failed: the exchange with localhost:" + std::to_string(imap_.port()) +
                            " took longer than its limit of 2 s") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << server_.log_text();
}

TEST_F(MailboxTrouble, AtMostFourMailboxesArePolledAtOnceAndAStopEndsEveryPoll) {
    // Five companies, one more than the number of polls allowed at once, and all of them read the
    // hanging mailbox, so no worker becomes free.
    const std::vector<std::string> companies = {"default", "other", "c3", "c4", "c5"};
    for (const auto& company : companies) {
        if (company.starts_with("c")) test_support::create_company(server_.db_file(), company, company + " BV");
        configure_company(company, "slow", "pw-slow");
    }
    imap_.trickle_search("slow", std::chrono::milliseconds(100));
    auto task = run_mailbox_task();
    ASSERT_TRUE(test_support::eventually([&] { return imap_.trickling() == web::kMailboxesAtOnce; },
                                         std::chrono::seconds(30)));
    // At a later pass every company is passed over: four polls run, the fifth waits for a worker.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            const std::string log = server_.log_text();
            return std::ranges::all_of(companies, [&](const std::string& company) {
                return log.find("mailbox_loop: company=" + company + " passed over") != std::string::npos;
            });
        },
        std::chrono::seconds(30)))
        << server_.log_text();
    EXPECT_EQ(imap_.trickling(), web::kMailboxesAtOnce);
    // The login count proves that the fifth poll did not even log in; the trickling count alone
    // could miss one that had not reached its search.
    EXPECT_EQ(imap_.logins("slow"), web::kMailboxesAtOnce);

    const auto asked = std::chrono::steady_clock::now();
    // The server is not released here, so the polls have to end by the stop itself. The join
    // returns once the task has wound up, and the server then sees its sessions close.
    task.request_stop();
    task.join();
    const double stopped = seconds_since(asked);
    EXPECT_LT(stopped, 5.0);
    std::cout << "the task and its " << web::kMailboxesAtOnce << " hanging polls stopped in " << stopped << " s\n";
    EXPECT_TRUE(test_support::eventually([&] { return imap_.trickling() == 0; }, std::chrono::seconds(10)));
}

TEST_F(MailboxTrouble, PollNowOfAHangingMailboxHoldsUpNoOtherRequest) {
    imap_.trickle_search("slow", std::chrono::milliseconds(100));
    // More polls waiting on the server than the pool has connections.
    constexpr std::size_t kPolls = 6;
    // Each thread writes its own element and the vector is not resized, so no lock is needed. It
    // is declared before the threads, which are joined before it is destroyed.
    std::vector<int> statuses(kPolls, 0);
    std::vector<std::jthread> polls;
    for (std::size_t i = 0; i < kPolls; ++i) {
        polls.emplace_back([&, i] {
            auto client = server_.client();
            client.answer_wait(std::chrono::seconds(120));
            statuses[i] = client.post("/api/v1/mailbox/poll-now", "{}", test_support::session_headers(admin_)).status;
        });
    }
    // Declared after polls and so destroyed before it. If an assertion leaves the test early, the
    // server is released first; otherwise the joins in the destructors of polls would wait for
    // answers that do not come.
    const struct ReleaseOnExit {
        test_support::ScriptedImapServer& server;
        ~ReleaseOnExit() { server.release(); }
    } release_on_exit{imap_};
    ASSERT_TRUE(test_support::eventually([&] { return imap_.trickling() == kPolls; }, std::chrono::seconds(30)));

    const auto start = std::chrono::steady_clock::now();
    // This request needs the database. If a waiting poll held on to its pool connection, the six
    // would use up the pool and this one would have to wait.
    auto ledger = get("/api/v1/ledger/?company_id=default");
    const double ledger_seconds = seconds_since(start);
    EXPECT_EQ(ledger.status, 200) << ledger.body;
    EXPECT_LT(ledger_seconds, 5.0);
    std::cout << "GET /api/v1/ledger/ beside " << kPolls << " hanging polls: " << ledger_seconds << " s\n";

    // Once the server answers, every poll is answered.
    imap_.release();
    // Destroys the threads and thereby joins them, so the statuses are complete before they are
    // read.
    polls.clear();
    for (const int status : statuses) EXPECT_EQ(status, 200);
}

TEST_F(MailboxTrouble, PollNowPastTheExchangeLimitFailsNamingTheServer) {
    imap_.trickle_search("slow", std::chrono::milliseconds(100));
    // Set before the request, as a poll takes its limit when it begins. The search goes on
    // trickling, so it is the limit on the whole exchange that has to end it.
    mb::set_imap_exchange_limit_for_tests(std::chrono::seconds(2));
    const auto start = std::chrono::steady_clock::now();
    auto polled = post("/api/v1/mailbox/poll-now", "{}");
    EXPECT_EQ(polled.status, 400) << polled.body;
    EXPECT_EQ(body_of(polled)["error_key"], "error.mailbox.connection_failed");
    EXPECT_EQ(body_of(polled)["error_params"]["reason"],
              "IMAP search failed: the exchange with localhost:" + std::to_string(imap_.port()) +
                  " took longer than its limit of 2 s")
        << polled.body;
    EXPECT_LT(seconds_since(start), 15.0);
}

}  // namespace
}  // namespace vorandel

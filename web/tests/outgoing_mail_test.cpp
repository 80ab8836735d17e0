// Every kind of mail the system sends, delivered to the loopback SMTP peer: each a
// well-formed message with its own Message-ID and its text in CRLF form.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mail_office.hpp"
#include "smtp_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/mail.hpp"
#include "vorandel/storage/pool.hpp"
#include "vorandel/web/backup.hpp"
#include "vorandel/web/background.hpp"
#include "vorandel/web/clock.hpp"
#include "vorandel/web/scheduled_jobs.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using Json = nlohmann::ordered_json;
using Headers = std::multimap<std::string, std::string>;

namespace {

// A line feed not preceded by a carriage return, or a carriage return not followed by a
// line feed.
bool has_bare_line_end(const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The i == 0 test comes first so that text[i - 1] is never read before the start; a line
        // feed opening the text counts as bare. In "a\r\nb" the line feed at index 2 finds the
        // carriage return at index 1 and passes, while "a\nb" returns true at index 1.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return true;
        // A carriage return as the last character is bare too, and the size test keeps text[i + 1]
        // inside the text. "\r\r\n" is caught at index 0, where another carriage return follows.
        if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
    }
    return false;
}

// Runs the kinds one after another against one Office and its database, so what one kind stores is
// still there for the next, and message i in the peer's list belongs to kind i. A new kind has to
// add exactly one mail, or the count goes wrong for those after it.
TEST(OutgoingMail, EveryKindIsAWellFormedMessage) {
    Office o;
    // A pool on the Office's own database file, for the last two kinds, which call the web
    // functions directly instead of sending a request.
    auto pool = storage::Pool::open(o.db.string());
    ASSERT_TRUE(pool.has_value());
    const auto expect_ok = [](const HttpResult& r) { EXPECT_EQ(r.status, 200) << r.body; };

    struct Kind {
        const char* name;
        std::string subject_part;  // a piece of the subject that names the kind
        std::function<void()> send;
    };
    // The lambdas hold o, pool and expect_ok by reference and run only in the loop below, while
    // all three are still in scope.
    const std::vector<Kind> kinds = {
        {"test mail", "Test Email",
         [&] { expect_ok(o.post("/api/v1/settings/send-test-email", {{"to", "jan@example.nl"}})); }},
        {"password reset", "Password Reset",
         [&] {
             // The reset is asked for by address, so the user has to have this one before the
             // request.
             db_exec(o.db, "UPDATE users SET email = 'boss@example.nl' WHERE id = 'u-boss'");
             expect_ok(o.post("/api/v1/auth/forgot-password", {{"email", "boss@example.nl"}}, {}));
         }},
        {"client invitation", "uitnodiging",
         [&] {
             expect_ok(o.post("/api/v1/auth/invite-client",
                              {{"company_id", "acme"}, {"email", "klant@example.nl"}, {"display_name", "Karel"}}));
         }},
        {"approval notice", "Goedkeuring gevraagd",
         [&] {
             // The rule has to exist before the booking that sets it off: the debit line of
             // 1500.00 lies over its amount of 1000.
             expect_ok(o.post("/api/v1/approvals/rules/create",
                              {{"name", "Groot"},
                               {"trigger", {{"type", "amount_over"}, {"amount", "1000"}, {"side", "debit"}}},
                               {"approver_group_id", "G"},
                               {"mode", "hard"}}));
             const Json line1 = {{"line_nr", 1},         {"account_id", "4000"}, {"doc_ref", nullptr},
                                 {"effective_date", "2024-04-10"}, {"description", "regel"}, {"amount", "1500.00"},
                                 {"debit_credit", "Debit"}, {"relation_id", nullptr}, {"invoice_ref", nullptr}};
             // The second line copies the first and changes only number, account and side, so
             // debit and credit are both 1500.00 and the entry balances.
             Json line2 = line1;
             line2["line_nr"] = 2;
             line2["account_id"] = "1100";
             line2["debit_credit"] = "Credit";
             expect_ok(o.post("/api/v1/journals/book?force=true",
                              {{"company_id", "default"}, {"id", 0}, {"journal_id", "MEMO"},
                               {"description", "Huur"}, {"period_number", 4}, {"fiscal_year", 2024},
                               {"date", "2024-04-10"}, {"lines", Json::array({line1, line2})}}));
         }},
        {"budget alert", "Budget-overschrijding",
         [&] {
             expect_ok(o.post("/api/v1/budgets",
                              {{"fiscal_year", 2024}, {"account_id", "4000"}, {"month", 3}, {"amount", "1000.00"}}));
             expect_ok(o.post("/api/v1/budgets/send-alerts",
                              {{"year", 2024}, {"through_month", 3}, {"to", "directie@example.nl"}}));
         }},
        {"accountant package", "Administratie 2024",
         [&] {
             expect_ok(o.post("/api/v1/exports/accountant/email",
                              {{"year", 2024}, {"to", "acc@example.nl"}, {"include_attachments", false}}));
         }},
        {"monthly profit and loss", "Winst & Verlies maart 2024",
         [&] {
             expect_ok(o.post("/api/v1/email/send-monthly-pl",
                              {{"year", 2024}, {"month", 3}, {"to", "acc@example.nl"}}));
         }},
        {"weekly summary", "Weekoverzicht",
         [&] { expect_ok(o.post("/api/v1/email/send-weekly-summary", {{"to", "acc@example.nl"}})); }},
        {"turnover-tax deadline notice", "OB-aangifte deadline",
         [&] {
             // A fixed date keeps the notice independent of the day the test runs. Nothing is
             // returned to check here, so the arriving mail is the only evidence.
             const web::ManualClock clock(local_noon(2025, 3, 31));
             web::check_ob_deadline(**pool, clock);
         }},
        {"backup notice", "Backup geslaagd",
         [&] {
             web::TaskContext context;
             context.database_file = o.db;
             context.pool = *pool;
             // The backup pass mails through this callback; handing it to api::send_email with the
             // same pool brings the notice to the loopback peer.
             context.send_mail = [](storage::Pool& p, const std::string& to, const std::string& subject,
                                    const std::string& body) { return api::send_email(p, to, subject, body); };
             const auto pass = web::run_backup_pass(context);
             // The outer value is tested before the inner one is reached through it. A failing
             // ASSERT leaves only this lambda, not the test, so the loop still goes on to wait for
             // the mail.
             ASSERT_TRUE(pass.backup.has_value() && pass.backup->has_value());
         }},
    };

    // Kept across all kinds, so an id repeated by a different kind is found as well.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        const Kind& kind = kinds[i];
        kind.send();
        // Invitations and reset codes are mailed after the reply.
        ASSERT_TRUE(eventually([&] { return o.smtp.messages().size() == i + 1; }, std::chrono::seconds(20)))
            << kind.name << ": " << o.smtp.messages().size() << " messages";
        const ReceivedMail mail = o.smtp.messages()[i];
        EXPECT_NE(decode_header(mail.header("Subject").value_or("")).find(kind.subject_part), std::string::npos)
            << kind.name << ": " << decode_header(mail.header("Subject").value_or(""));

        const std::string id = mail.header("Message-ID").value_or("");
        // regex_match tests the whole value, so a missing header, read as an empty string, fails
        // here too.
        EXPECT_TRUE(std::regex_match(id, std::regex("<[0-9a-f]{32}@kantoor\\.example\\.nl>"))) << kind.name << ": " << id;
        EXPECT_TRUE(ids.insert(id).second) << kind.name << ": Message-ID used before: " << id;

        const auto parts = mail.text_parts();
        // Stops the test unless there is exactly one text part, as parts[0] is read below.
        ASSERT_EQ(parts.size(), 1U) << kind.name;
        EXPECT_FALSE(parts[0].empty()) << kind.name;
        EXPECT_FALSE(has_bare_line_end(parts[0])) << kind.name << ":\n" << parts[0];
        // A text without a single line end would pass the bare line end check, so at least one
        // CRLF is required as well.
        EXPECT_NE(parts[0].find("\r\n"), std::string::npos) << kind.name;
    }
}

}  // namespace

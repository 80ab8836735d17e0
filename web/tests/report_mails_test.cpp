// Report mails over HTTP: the monthly profit-and-loss mail and the weekly summary,
// delivered to a loopback SMTP server, and the shared mail budget of a client.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>

#include <nlohmann/json.hpp>

#include "smtp_server.hpp"
#include "vorandel/api/report_mails.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/pool.hpp"
#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

using vorandel::test_support::base64_decode;

using vorandel::test_support::decode_header;

// The text part as composed: base64 undone when the transfer encoding says so, and the
// CRLF line endings of the transfer read as line feeds.
std::string body_text(const ReceivedMail& m) {
    const auto enc = m.header("Content-Transfer-Encoding").value_or("");
    std::string body = m.body();
    if (enc.find("base64") != std::string::npos) body = base64_decode(body);
    return with_line_feeds(body);
}

struct Mails {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));
    SmtpServer smtp;

    Mails() {
        setting("smtp_host", "127.0.0.1");
        setting("smtp_port", std::to_string(smtp.port()));
        setting("smtp_from", "boekhouding@example.nl");
        setting("smtp_tls", "none");
        setting("company_name", "Test BV");
        db_exec(db,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '80000', 'Omzet', 'ProfitLoss'), ('default', '43100', 'Kantoor', 'ProfitLoss'), "
                "('default', '11000', 'Bank', 'Balance')");
    }
    void setting(const std::string& key, const std::string& value) const {
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', '" + key + "', '" +
                        value + "')");
    }
    // The weekly summary of "default" on `day` to boss@example.test; other companies
    // inherit the settings of "default", so they are kept out of the passes.
    void weekly_summary_of_default_only(const std::string& day) const {
        setting("weekly_summary_enabled", "true");
        setting("weekly_summary_day", day);
        setting("weekly_summary_recipient", "boss@example.test");
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) SELECT id, 'weekly_summary_enabled', "
                    "'false' FROM companies WHERE id <> 'default'");
    }
    HttpResult post(const std::string& path, const json& body) const {
        return server.client().request("POST", "/api/v1/email" + path, body.dump(), admin);
    }
};

std::string error_key(const HttpResult& r) { return json::parse(r.body, nullptr, false).value("error_key", ""); }

TEST(ReportMails, MonthlyProfitAndLossIsComposedAndSent) {
    Mails t;
    db_exec(t.db,
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
            "is_posted) VALUES ('default', 1, 'MEMO', 'maart', 3, 2024, '2024-03-15', 1);"
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit) VALUES "
            "('default', 1, 1, '80000', '2024-03-15', 'omzet', '100.00', 'Credit'), "
            "('default', 1, 2, '43100', '2024-03-15', 'kosten', '30.00', 'Debit'), "
            "('default', 1, 3, '11000', '2024-03-15', 'bank', '70.00', 'Debit')");
    auto r = t.post("/send-monthly-pl", {{"year", 2024}, {"month", 3}, {"to", "acc@example.test"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"sent","to":"acc@example.test"})");
    auto mails = t.smtp.messages();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"acc@example.test"});
    EXPECT_EQ(decode_header(mails[0].header("Subject").value_or("")), "Winst & Verlies maart 2024 — Test BV");
    const std::string body = body_text(mails[0]);
    EXPECT_TRUE(body.starts_with("Beste,\n\nHierbij de Winst & Verliesrekening voor maart 2024.\n\nOPBRENGSTEN\n"
                                 "-----------\n"))
        << body;
    EXPECT_NE(body.find("  80000     Omzet"), std::string::npos) << body;
    EXPECT_NE(body.find("RESULTAAT (winst)"), std::string::npos) << body;
    EXPECT_NE(body.find("70,00\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("Bank"), std::string::npos) << "balance accounts stay out";
    EXPECT_TRUE(body.ends_with("Automatisch verzonden door Vorandel.\n")) << body;

    auto bad_month = t.post("/send-monthly-pl", {{"year", 2024}, {"month", 13}, {"to", "acc@example.test"}});
    EXPECT_EQ(bad_month.status, 500);
    EXPECT_EQ(error_key(bad_month), "error.storage");
    EXPECT_EQ(t.smtp.messages().size(), 1U);
}

TEST(ReportMails, WeeklySummaryRecipientStampAndRefusals) {
    Mails t;
    // No recipient anywhere: refused, nothing stamped.
    auto none = t.post("/send-weekly-summary", json::object());
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(db_scalar(t.db, "SELECT COUNT(*) FROM settings WHERE key = 'weekly_summary_last_sent_at'"), 0);

    // A header injected through the recipient never reaches the server.
    auto injected = t.post("/send-weekly-summary", {{"to", "a@example.test\r\nBcc: x@example.test"}});
    EXPECT_EQ(injected.status, 500);
    EXPECT_TRUE(t.smtp.messages().empty());

    t.setting("weekly_summary_recipient", "boss@example.test");
    auto r = t.post("/send-weekly-summary", json::object());
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"sent","to":"boss@example.test"})");
    auto mails = t.smtp.messages();
    ASSERT_EQ(mails.size(), 1U);
    const std::string subject = decode_header(mails[0].header("Subject").value_or(""));
    EXPECT_TRUE(std::regex_match(subject, std::regex(R"(Weekoverzicht \d\d-\d\d t/m \d\d-\d\d-\d{4} — Test BV)")))
        << subject;
    const std::string body = body_text(mails[0]);
    EXPECT_NE(body.find("  Aantal boekingen        : 0\n"), std::string::npos) << body;
    EXPECT_NE(body.find("Resultaat (winst)       : € 0,00\n"), std::string::npos) << body;
    const std::string stamp =
        db_text(t.db, "SELECT value FROM settings WHERE company_id = 'default' AND key = 'weekly_summary_last_sent_at'");
    EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
}

TEST(ReportMails, TwentyFirstMailRequestIsRateLimited) {
    Mails t;
    // Without a recipient each attempt fails after it has been counted.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(t.post("/send-weekly-summary", json::object()).status, 500);
    auto limited = t.post("/send-monthly-pl", {{"year", 2024}, {"month", 3}});
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(error_key(limited), "error.rate_limited");
    EXPECT_EQ(json::parse(limited.body).value("error", ""), "error.export.rate_limited");
}

TEST(ReportMails, WeeklyPassSendsOnTheChosenDayOnce) {
    Mails t;
    t.weekly_summary_of_default_only("Wednesday");
    auto pool = vorandel::storage::Pool::open(t.db.string());
    ASSERT_TRUE(pool.has_value());
    using namespace std::chrono;
    const vorandel::Date wednesday = year{2024} / May / day{15};
    const auto noon = sys_days{wednesday} + hours{12};
    namespace rm = vorandel::api::report_mails;

    const vorandel::Date thursday = year{2024} / May / day{16};
    EXPECT_TRUE(rm::run_weekly_summary_pass(**pool, noon, thursday).empty()) << "Thursday is not the chosen day";
    EXPECT_EQ(rm::run_weekly_summary_pass(**pool, noon, wednesday), std::vector<std::string>{"default"});
    auto mails = t.smtp.messages();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(decode_header(mails[0].header("Subject").value_or("")), "Weekoverzicht 06-05 t/m 12-05-2024 — Test BV");
    EXPECT_EQ(db_text(t.db, "SELECT value FROM settings WHERE company_id = 'default' AND key = "
                            "'weekly_summary_last_sent_at'"),
              "2024-05-15T12:00:00+00:00");
    // Within 23 hours of the last send nothing goes out again.
    EXPECT_TRUE(rm::run_weekly_summary_pass(**pool, noon + hours{10}, wednesday).empty());
    EXPECT_EQ(t.smtp.messages().size(), 1U);
}

TEST(ReportMails, WeeklyPassSendsEveryCompanyItsOwnSummary) {
    Mails t;
    create_company(t.db, "acme", "Acme");
    create_company(t.db, "bakker", "Bakker");
    // Three companies with the summary on Wednesday, each with its own recipient and name;
    // "system" inherits the settings of "default" but keeps no books.
    for (const std::string company : {"default", "acme", "bakker"}) {
        db_exec(t.db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('" + company +
                          "', 'weekly_summary_enabled', 'true'), ('" + company +
                          "', 'weekly_summary_day', 'wednesday'), ('" + company +
                          "', 'weekly_summary_recipient', '" + company + "@example.test'), ('" + company +
                          "', 'company_name', 'Boeken " + company + "')");
    }
    auto pool = vorandel::storage::Pool::open(t.db.string());
    ASSERT_TRUE(pool.has_value());
    using namespace std::chrono;
    namespace rm = vorandel::api::report_mails;
    const vorandel::Date wednesday = year{2024} / May / day{15};
    const auto noon = sys_days{wednesday} + hours{12};

    auto sent = rm::run_weekly_summary_pass(**pool, noon, wednesday);
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::string>{"acme", "bakker", "default"}));
    std::map<std::string, std::string> subjects;  // recipient -> subject
    for (const auto& m : t.smtp.messages()) {
        ASSERT_EQ(m.rcpt_to.size(), 1U);
        EXPECT_TRUE(subjects.emplace(m.rcpt_to[0], decode_header(m.header("Subject").value_or(""))).second)
            << "a second mail to " << m.rcpt_to[0];
    }
    EXPECT_EQ(subjects, (std::map<std::string, std::string>{
                            {"acme@example.test", "Weekoverzicht 06-05 t/m 12-05-2024 — Boeken acme"},
                            {"bakker@example.test", "Weekoverzicht 06-05 t/m 12-05-2024 — Boeken bakker"},
                            {"default@example.test", "Weekoverzicht 06-05 t/m 12-05-2024 — Boeken default"}}));
    // Each company's stamp is on its own row.
    EXPECT_EQ(db_text(t.db, "SELECT group_concat(company_id || '=' || value) FROM (SELECT company_id, value FROM "
                            "settings WHERE key = 'weekly_summary_last_sent_at' ORDER BY company_id)"),
              "acme=2024-05-15T12:00:00+00:00,bakker=2024-05-15T12:00:00+00:00,default=2024-05-15T12:00:00+00:00");

    // Later that day no one is sent again; the next Wednesday every one is.
    EXPECT_TRUE(rm::run_weekly_summary_pass(**pool, noon + hours{10}, wednesday).empty());
    EXPECT_EQ(t.smtp.messages().size(), 3U);
    const vorandel::Date next_wednesday = year{2024} / May / day{22};
    sent = rm::run_weekly_summary_pass(**pool, noon + days{7}, next_wednesday);
    EXPECT_EQ(sent.size(), 3U);
    EXPECT_EQ(t.smtp.messages().size(), 6U);
}

// A what-if scenario copies its parent's settings, the summary's day and recipient and
// the mail on a period's close among them, but it is never mailed: not by the weekly
// pass, not when one of its periods is closed.
TEST(ReportMails, AScenarioIsNeverMailed) {
    Mails t;
    auto made = t.server.client().request("POST", "/api/v1/companies", json{{"id", "acme"}, {"name", "Acme"}}.dump(),
                                          t.admin);
    ASSERT_EQ(made.status, 200) << made.body;
    db_exec(t.db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
                  "('acme', 'weekly_summary_enabled', 'true'), ('acme', 'weekly_summary_day', 'wednesday'), "
                  "('acme', 'weekly_summary_recipient', 'director@example.test'), ('acme', 'company_name', 'Acme'), "
                  "('acme', 'email_on_period_close', 'true'), ('acme', 'accountant_email', 'acc@example.test')");
    auto created = t.server.client().request("POST", "/api/v1/scenarios",
                                             json{{"company_id", "acme"}, {"label", "Plan B"}}.dump(), t.admin);
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string scenario = json::parse(created.body)["scenario_id"];
    ASSERT_EQ(db_text(t.db, "SELECT value FROM settings WHERE company_id = '" + scenario +
                                "' AND key = 'weekly_summary_recipient'"),
              "director@example.test");

    auto pool = vorandel::storage::Pool::open(t.db.string());
    ASSERT_TRUE(pool.has_value());
    using namespace std::chrono;
    namespace rm = vorandel::api::report_mails;
    const vorandel::Date wednesday = year{2024} / May / day{15};
    EXPECT_EQ(rm::run_weekly_summary_pass(**pool, sys_days{wednesday} + hours{12}, wednesday),
              std::vector<std::string>{"acme"});
    auto mails = t.smtp.messages();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"director@example.test"});
    EXPECT_EQ(decode_header(mails[0].header("Subject").value_or("")), "Weekoverzicht 06-05 t/m 12-05-2024 — Acme");
    EXPECT_EQ(db_scalar(t.db, "SELECT COUNT(*) FROM settings WHERE company_id = '" + scenario +
                                  "' AND key = 'weekly_summary_last_sent_at'"),
              0);

    // Closing a period: the company's close mails its accountant, the scenario's does not.
    const std::string this_year = std::to_string(static_cast<int>(vorandel::today_utc().year()));
    const auto close = [&](const std::string& company, int period) {
        auto r = t.server.client().request("POST", "/api/v1/periods/close?company_id=" + company + "&year=" + this_year +
                                                       "&period=" + std::to_string(period),
                                           "", t.admin);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    };
    EXPECT_EQ(close("acme", 1)["email_status"], "sent to acc@example.test");
    EXPECT_TRUE(close(scenario, 2)["email_status"].is_null());
    mails = t.smtp.messages();
    ASSERT_EQ(mails.size(), 2U);
    EXPECT_EQ(mails[1].rcpt_to, std::vector<std::string>{"acc@example.test"});
}

// The weekly task on its own schedule, in Amsterdam: its first pass of the chosen day at
// 00:06, then one an hour plus the pass's own length later, until the day is over; a
// week later the same. One mail a week, on a day of 24 hours, on the day summer time
// ends (25) and on the day it starts (23). The 24th pass of a day of 24 or 25 hours
// comes more than 23 hours after the first send: a rule of hours sent it a second time.
TEST(ReportMails, WeeklySummaryGoesOutOnceAWeekWhateverTheLengthOfTheDay) {
    LocalZone zone("Europe/Amsterdam");
    Mails t;
    t.weekly_summary_of_default_only("monday");
    auto pool = vorandel::storage::Pool::open(t.db.string());
    ASSERT_TRUE(pool.has_value());
    namespace rm = vorandel::api::report_mails;
    using namespace std::chrono;
    const auto local_at = [](vorandel::Date d, int hour, int minute) {
        return LocalZone::at(static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                             static_cast<unsigned>(d.day()), hour, minute);
    };

    struct Day {
        vorandel::Date date;
        const char* weekday;
        hours length;
    };
    const Day cases[] = {
        {year{2026} / December / 14, "monday", hours{24}},
        {year{2026} / October / 25, "sunday", hours{25}},
        {year{2026} / March / 29, "sunday", hours{23}},
    };
    std::size_t expected = 0;
    for (const Day& d : cases) {
        SCOPED_TRACE(vorandel::format_date(d.date));
        t.setting("weekly_summary_day", d.weekday);
        const vorandel::Date next_day{sys_days{d.date} + days{1}};
        const vorandel::Date next_week{sys_days{d.date} + days{7}};
        ASSERT_EQ(local_at(next_day, 0, 0) - local_at(d.date, 0, 0), d.length);
        for (const vorandel::Date date : {d.date, next_week}) {
            int passes = 0;
            for (auto now = local_at(date, 0, 6); rm::local_date_of(now) == date; now += seconds{3600 + 7}) {
                ASSERT_EQ(rm::local_date_of(now), date);
                rm::run_weekly_summary_pass(**pool, now, rm::local_date_of(now));
                ++passes;
            }
            EXPECT_GE(passes, 23);
            EXPECT_EQ(t.smtp.messages().size(), ++expected) << "on " << vorandel::format_date(date);
        }
    }
}

}  // namespace

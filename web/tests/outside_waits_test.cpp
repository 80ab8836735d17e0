// A server outside that hangs holds up only the requests that wait on it. While more
// requests than the pool has connections wait on a mail server or an exchange-rate service
// that never answers, the office's reads and bookings are answered as fast as without
// them, and each waiting request ends at its deadline with an error naming the server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fake_http_server.hpp"
#include "mail_office.hpp"
#include "smtp_server.hpp"
#include "test_server.hpp"
#include "vorandel/api/mail.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

namespace {

// Requests sent each on a thread of its own at once, answered in the background.
class InFlight {
public:
    struct Answer {
        HttpResult result;
        Clock::duration took{};
    };

    explicit InFlight(const std::vector<std::function<HttpResult()>>& calls) : answers_(calls.size()) {
        for (std::size_t i = 0; i < calls.size(); ++i) {
            threads_.emplace_back([this, i, call = calls[i]] {
                const auto start = Clock::now();
                HttpResult result = call();
                std::lock_guard lock(mutex_);
                answers_[i] = Answer{std::move(result), Clock::now() - start};
                ++answered_;
            });
        }
    }
    ~InFlight() { join(); }
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;

    [[nodiscard]] std::size_t answered() {
        std::lock_guard lock(mutex_);
        return answered_;
    }
    // Every answer, in the order of the calls, once all came.
    const std::vector<Answer>& join() {
        for (auto& t : threads_) {
            if (t.joinable()) t.join();
        }
        return answers_;
    }

private:
    std::mutex mutex_;
    std::vector<Answer> answers_;
    std::size_t answered_ = 0;
    std::vector<std::thread> threads_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The mail limits set for the life of the object, then those before.
class MailLimits {
public:
    explicit MailLimits(api::MailTimeLimits limits) { api::set_mail_time_limits_for_tests(limits); }
    ~MailLimits() { api::set_mail_time_limits_for_tests(saved_); }
    MailLimits(const MailLimits&) = delete;
    MailLimits& operator=(const MailLimits&) = delete;

private:
    api::MailTimeLimits saved_ = api::mail_time_limits();
};

Json booking() {
    auto line = [](int nr, const char* account, const char* side) {
        return Json{{"line_nr", nr},          {"account_id", account}, {"effective_date", "2024-04-10"},
                    {"description", "regel"}, {"amount", "150.00"},     {"debit_credit", side}};
    };
    return {{"company_id", "default"}, {"id", 0},            {"journal_id", "MEMO"},
            {"description", "Huur"},   {"period_number", 4}, {"fiscal_year", 2024},
            {"date", "2024-04-10"},    {"lines", Json::array({line(1, "4000", "Debit"), line(2, "1100", "Credit")})}};
}

// Reads of the ledger and a booking, beside the requests that wait on the outside: each is
// answered within a few seconds and before any of the waiting requests.
void expect_the_office_served(const Office& o, InFlight& waiting) {
    const auto who = session_headers(o.admin);
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        const auto read = o.server.client().get("/api/v1/ledger/?company_id=default", who);
        const auto took = Clock::now() - start;
        EXPECT_EQ(read.status, 200) << read.body;
        EXPECT_LT(seconds(took), 3.0) << "read " << i << " waited " << seconds(took) << " s";
    }
    const auto start = Clock::now();
    const auto booked = o.post("/api/v1/journals/book?force=true", booking());
    const auto took = Clock::now() - start;
    EXPECT_EQ(booked.status, 200) << booked.body;
    EXPECT_LT(seconds(took), 3.0) << "the booking waited " << seconds(took) << " s";
    EXPECT_EQ(db_scalar(o.db, "SELECT COUNT(*) FROM transactions WHERE description = 'Huur'"), 1);
    EXPECT_EQ(waiting.answered(), 0U) << "a request waiting on the outside ended before the office was served";
}

std::string text_of(const HttpResult& r) {
    const Json body = Json::parse(r.body, nullptr, false);
    return body.is_discarded() ? r.body : body.dump();
}

}  // namespace

TEST(OutsideWaits, MailWaitingOnAHangingServerLeavesTheBooksToTheRestOfTheOffice) {
    // A whole send ends 8 s after it began, well before the 60 s of one step.
    const MailLimits limits({std::chrono::seconds(60), std::chrono::seconds(8)});
    SmtpServerOptions hanging;
    hanging.hang = true;
    Office o(hanging);
    const std::string server = "the mail server 127.0.0.1:" + std::to_string(o.smtp.port());
    db_exec(o.db,
            "UPDATE users SET email = 'boss@example.nl' WHERE id = 'u-boss';"
            "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', 'accountant_email', "
            "'acc@example.nl'), ('default', 'email_on_period_close', 'true')");
    ASSERT_EQ(o.post("/api/v1/periods?company_id=default&year=2024", Json::object()).status, 200);
    ASSERT_EQ(o.post("/api/v1/budgets", {{"fiscal_year", 2024}, {"account_id", "4000"}, {"month", 3}, {"amount", "1000.00"}})
                  .status,
              200);

    // Every kind of mail a request sends, more of them than the pool has connections.
    const auto admin = session_headers(o.admin);
    const auto post = [&](std::string path, Json body, bool signed_in = true) -> std::function<HttpResult()> {
        return [&o, admin, signed_in, path = std::move(path), body = std::move(body)] {
            return o.server.client().answer_wait(std::chrono::seconds(60)).post(
                path, body.dump(), signed_in ? admin : std::multimap<std::string, std::string>{});
        };
    };
    InFlight mails({
        post("/api/v1/settings/send-test-email", {{"to", "jan@example.nl"}}),
        post("/api/v1/auth/forgot-password", {{"email", "boss@example.nl"}}, false),
        post("/api/v1/auth/invite-client", {{"company_id", "acme"}, {"email", "klant@example.nl"}, {"display_name", "Karel"}}),
        post("/api/v1/budgets/send-alerts", {{"year", 2024}, {"through_month", 3}, {"to", "directie@example.nl"}}),
        post("/api/v1/exports/accountant/email", {{"year", 2024}, {"to", "acc@example.nl"}, {"include_attachments", false}}),
        post("/api/v1/email/send-monthly-pl", {{"year", 2024}, {"month", 3}, {"to", "acc@example.nl"}}),
        post("/api/v1/email/send-weekly-summary", {{"to", "acc@example.nl"}}),
        post("/api/v1/periods/close?company_id=default&year=2024&period=1", Json::object()),
    });
    // Each of the mail sender's four threads waits on the server, the other mails for them.
    ASSERT_TRUE(eventually([&] { return o.smtp.connections() >= 4; }, std::chrono::seconds(20)))
        << o.smtp.connections() << " connections";
    expect_the_office_served(o, mails);

    const auto& answers = mails.join();
    for (const auto& [result, took] : answers) {
        // Ended by the deadline of the whole send, not by the 60 s of a step.
        EXPECT_LT(seconds(took), 30.0) << text_of(result);
    }
    // The refusals that show their reason name the server.
    for (const std::size_t i : {0U, 4U}) {
        EXPECT_EQ(answers[i].result.status, 400) << text_of(answers[i].result);
        EXPECT_NE(answers[i].result.body.find(server + " did not answer in time"), std::string::npos)
            << text_of(answers[i].result);
    }
    EXPECT_EQ(answers[1].result.status, 200) << text_of(answers[1].result);
    // The invitation is stored, its mail reported failed.
    EXPECT_EQ(answers[2].result.status, 200) << text_of(answers[2].result);
    EXPECT_EQ(Json::parse(answers[2].result.body).value("mail_status", ""), "failed");
    EXPECT_EQ(db_scalar(o.db, "SELECT COUNT(*) FROM user_invites WHERE email = 'klant@example.nl'"), 1);
    for (const std::size_t i : {3U, 5U, 6U}) EXPECT_EQ(answers[i].result.status, 500) << text_of(answers[i].result);
    // The period is closed, its mail reported failed naming the server.
    ASSERT_EQ(answers[7].result.status, 200) << text_of(answers[7].result);
    const std::string closed_mail = Json::parse(answers[7].result.body).value("email_status", "");
    EXPECT_TRUE(closed_mail.starts_with("failed: ")) << closed_mail;
    EXPECT_NE(closed_mail.find(server), std::string::npos) << closed_mail;
    EXPECT_EQ(db_text(o.db, "SELECT status FROM fiscal_periods WHERE company_id = 'default' AND fiscal_year = 2024 "
                            "AND period_number = 1"),
              "Closed");
    EXPECT_TRUE(o.smtp.messages().empty());
}

TEST(OutsideWaits, RateFetchesWaitingOnAHangingServiceLeaveTheBooksToTheRestOfTheOffice) {
    FakeHttpServer service;
    service.hang("GET", "/v1/latest");
    Office o({}, EnvOverrides{{"VORANDEL_FX_BASE_URL", service.base_url()}});
    const std::string server = "the exchange-rate service 127.0.0.1:" + std::to_string(service.port());

    const auto admin = session_headers(o.admin);
    constexpr std::size_t kFetches = 7;
    const std::vector<std::function<HttpResult()>> fetches(
        kFetches, [&] { return o.server.client().post("/api/v1/currency/fetch", "", admin); });
    InFlight waiting(fetches);
    // All reach the service at once, well within the 10 s a fetch may take: none waits for a
    // connection that another holds while it waits on the service.
    ASSERT_TRUE(eventually([&] { return service.requests_to("/v1/latest").size() == kFetches; }, std::chrono::seconds(6)))
        << service.requests_to("/v1/latest").size() << " fetches at the service";
    expect_the_office_served(o, waiting);

    for (const auto& [result, took] : waiting.join()) {
        // Each ends at the fetch's 10 s deadline as an import error naming the service.
        EXPECT_LT(seconds(took), 25.0) << text_of(result);
        EXPECT_EQ(result.status, 400) << text_of(result);
        const std::string error = Json::parse(result.body, nullptr, false).value("error", "");
        EXPECT_TRUE(error.starts_with("Could not fetch rates: " + server + " did not answer in time")) << error;
    }
    EXPECT_EQ(db_scalar(o.db, "SELECT COUNT(*) FROM exchange_rates"), 0);
}

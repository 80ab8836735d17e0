// A crowd of requests that each read the whole year (audit-file exports, accountant
// packages, the package by mail) sent at once, several times the pool's connections:
// each is served in turn and answered, and a plain read beside them is answered too.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "smtp_server.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Sales journal VK with `count` posted sales of 2024, each to a customer of its own.
void book_sales(const std::filesystem::path& db, int count) {
    std::string sql =
        "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
        "('default', '1300', 'Debiteuren', 'Balance'), ('default', '8000', 'Omzet', 'ProfitLoss'),"
        "('default', '1600', 'Te betalen btw', 'Balance');"
        "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'VK', 'Verkoop', "
        "'Sales');";
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        const std::string day = "2024-0" + std::to_string(1 + i % 9) + "-1" + std::to_string(i % 10);
        sql += "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R" + n + "', 'Klant " + n + "');"
               "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
               "date) VALUES ('default', " + n + ", 'VK', 'Verkoop " + n + "', " + std::to_string(1 + i % 9) +
               ", 2024, '" + day + "');"
               "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
               "description, amount, debit_credit, relation_id) VALUES "
               "('default', " + n + ", 1, '1300', '" + day + "', 'd', '121.00', 'Debit', 'R" + n + "'),"
               "('default', " + n + ", 2, '8000', '" + day + "', 'c', '100.00', 'Credit', NULL),"
               "('default', " + n + ", 3, '1600', '" + day + "', 'c', '21.00', 'Credit', NULL);";
    }
    db_exec(db, sql);
}

}  // namespace

TEST(RequestsAtOnce, ACrowdOfYearReadsIsServedInTurnBesideAPlainRead) {
    TestServer server;
    const auto db = server.db_file();
    // An office of four: each of them may export twenty times in five minutes.
    std::vector<TestUser> office;
    for (int i = 0; i < 4; ++i) office.push_back(create_user_with_session(db, "boss" + std::to_string(i)));
    const TestUser& admin = office[0];
    book_sales(db, 300);
    SmtpServer peer;
    db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES "
                "('default', 'smtp_host', '127.0.0.1'), ('default', 'smtp_port', '" + std::to_string(peer.port()) +
                    "'), ('default', 'smtp_tls', 'none'), ('default', 'company_name', 'Bakkerij')");

    // Four times the pool's five connections, in each of three rounds.
    struct Ask {
        const char* method;
        std::string path;
        std::string body;
    };
    const std::vector<Ask> kinds = {
        {"GET", "/api/v1/xaf/export?company_id=default&year=2024", ""},
        {"GET", "/api/v1/exports/accountant?year=2024&include_attachments=false", ""},
        {"POST", "/api/v1/exports/accountant/email", R"({"year":2024,"to":"acc@example.test","include_attachments":false})"},
    };
    constexpr int kRounds = 3;
    constexpr int kAtOnce = 20;
    std::size_t mails_asked = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<HttpResult> answers(kAtOnce);
        std::vector<std::thread> crowd;
        for (int i = 0; i < kAtOnce; ++i) {
            const Ask& ask = kinds[static_cast<std::size_t>(i) % kinds.size()];
            if (ask.method == std::string("POST")) ++mails_asked;
            crowd.emplace_back([&, i, ask] {
                answers[static_cast<std::size_t>(i)] =
                    server.client().answer_wait(std::chrono::seconds(120)).request(
                        ask.method, ask.path, ask.body, session_headers(office[static_cast<std::size_t>(i) % office.size()]));
            });
        }
        // A plain read while the crowd is in the server.
        const auto read = server.client().get("/api/v1/ledger/?company_id=default", session_headers(admin));
        for (auto& t : crowd) t.join();
        EXPECT_EQ(read.status, 200) << "round " << round << ": " << read.body;
        EXPECT_NE(read.body.find("Debiteuren"), std::string::npos) << read.body;
        for (int i = 0; i < kAtOnce; ++i) {
            const HttpResult& r = answers[static_cast<std::size_t>(i)];
            ASSERT_EQ(r.status, 200) << "round " << round << ", " << kinds[static_cast<std::size_t>(i) % kinds.size()].path
                                     << ": " << r.body.substr(0, 300);
            switch (i % 3) {
                case 0: EXPECT_NE(r.body.find("<auditfile"), std::string::npos); break;
                case 1: EXPECT_EQ(r.body.substr(0, 2), "PK"); break;
                default: EXPECT_EQ(json::parse(r.body, nullptr, false).value("status", ""), "sent") << r.body;
            }
        }
        // Every mail asked for so far reached the peer, once.
        ASSERT_EQ(peer.messages().size(), mails_asked);
    }
    EXPECT_EQ(server.log_text().find("pool timed out"), std::string::npos);
}

// Crash safety of the write path: the server executable is killed with SIGKILL while
// sixteen clients book, and started again on the same database, several times over.
// Every booking the server acknowledged must be there afterwards with all its lines,
// with its request audit entry committed beside it, and the file and chain intact.

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "test_server.hpp"
#include "vorandel/ledger/decimal.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr int kClients = 16;
constexpr int kCrashes = 5;
constexpr int kAcknowledgedPerRun = 40;  // bookings acknowledged before each kill

// A two-line entry of `amount` from 4000 (debit) to 1600 (credit).
std::string booking(const std::string& amount) {
    auto line = [&](int nr, const char* account, const char* side) {
        return json{{"line_nr", nr},         {"account_id", account},    {"doc_ref", nullptr},
                    {"effective_date", "2024-04-10"}, {"description", "regel"}, {"amount", amount},
                    {"debit_credit", side},  {"relation_id", nullptr},   {"invoice_ref", nullptr}};
    };
    return json{{"company_id", "default"},
                {"id", 0},
                {"journal_id", "MEMO"},
                {"description", "Huur"},
                {"period_number", 4},
                {"fiscal_year", 2024},
                {"date", "2024-04-10"},
                {"lines", json::array({line(1, "4000", "Debit"), line(2, "1600", "Credit")})}}
        .dump();
}

struct Line {
    std::string account, side, amount;
};

// Every stored line of company "default", by transaction number.
std::map<std::int64_t, std::vector<Line>> stored_lines(const fs::path& db) {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY, 10'000);
    SQLite::Statement q(conn,
                        "SELECT t.id, l.account_id, l.debit_credit, l.amount FROM transactions t "
                        "LEFT JOIN transaction_lines l ON l.company_id = t.company_id AND l.transaction_id = t.id "
                        "WHERE t.company_id = 'default' ORDER BY t.id, l.line_nr");
    std::map<std::int64_t, std::vector<Line>> out;
    while (q.executeStep()) {
        auto& lines = out[q.getColumn(0).getInt64()];
        if (!q.getColumn(1).isNull()) {
            lines.push_back(Line{q.getColumn(1).getString(), q.getColumn(2).getString(), q.getColumn(3).getString()});
        }
    }
    return out;
}

Decimal amount_of(const std::string& text) {
    auto d = Decimal::parse(text);
    EXPECT_TRUE(d.has_value()) << text;
    return d.value_or(Decimal{});
}

// What must hold after every start: each acknowledged booking stored as sent, every
// stored booking balanced and carrying its request's audit entry, the chain and the
// file sound.
void check_database(const fs::path& db, const HttpClient& client, const TestUser& user,
                    const std::map<std::int64_t, std::string>& acknowledged) {
    const auto lines = stored_lines(db);
    for (const auto& [id, amount] : acknowledged) {
        SCOPED_TRACE("booking " + std::to_string(id));
        auto found = lines.find(id);
        ASSERT_NE(found, lines.end()) << "an acknowledged booking is gone";
        ASSERT_EQ(found->second.size(), 2U);
        EXPECT_EQ(found->second[0].account, "4000");
        EXPECT_EQ(found->second[0].side, "Debit");
        EXPECT_EQ(amount_of(found->second[0].amount), amount_of(amount));
        EXPECT_EQ(found->second[1].account, "1600");
        EXPECT_EQ(found->second[1].side, "Credit");
        EXPECT_EQ(amount_of(found->second[1].amount), amount_of(amount));
    }
    for (const auto& [id, booked] : lines) {
        Decimal debit;
        Decimal credit;
        for (const auto& l : booked) {
            auto& side = l.side == "Debit" ? debit : credit;
            side = side.add(amount_of(l.amount)).value();
        }
        EXPECT_FALSE(booked.empty()) << "booking " << id << " without lines";
        EXPECT_EQ(debit, credit) << "booking " << id;
    }
    // The booking and its request's audit entry were committed together: no entry
    // without its booking, no booking without its entry.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM audit_log WHERE action = 'POST' AND entity_type = 'journals' "
                            "AND entity_id = 'book'"),
              static_cast<std::int64_t>(lines.size()));

    const auto verify = client.get("/api/v1/audit/verify", session_headers(user));
    ASSERT_EQ(verify.status, 200) << verify.body;
    EXPECT_EQ(json::parse(verify.body).value("ok", false), true) << verify.body;
    EXPECT_EQ(db_text(db, "PRAGMA integrity_check"), "ok");
}

}  // namespace

TEST(Durability, AcknowledgedBookingsSurviveKillNineUnderSixteenClients) {
    TempDir dir;
    const fs::path db = dir.path() / "v.db";
    std::optional<TestUser> user;
    std::map<std::int64_t, std::string> acknowledged;  // booking number -> amount sent

    for (int run = 0; run <= kCrashes; ++run) {
        SCOPED_TRACE("start " + std::to_string(run + 1));
        const EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()},
                                  {"VORANDEL_BIND", "127.0.0.1"},
                                  {"STATIC_DIR", (dir.path() / "static").string()},
                                  {"ADMIN_PASSWORD", std::nullopt},
                                  {"VORANDEL_SINGLE_USER", std::nullopt},
                                  {"SPDLOG_LEVEL", std::nullopt}};
        ServerProcess server(env, dir.path());
        ASSERT_TRUE(server.wait_listening()) << server.failure();
        const std::uint16_t port = server.port();
        const HttpClient client = server.client();
        if (!user) {
            user = create_user_with_session(db, "booker");
            db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                        "('default', '4000', 'Huur', 'ProfitLoss'), ('default', '1600', 'Crediteuren', 'Balance');"
                        "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
                        "('default', 'MEMO', 'Memoriaal', 'Memorial')");
        }

        check_database(db, client, *user, acknowledged);
        if (HasFailure() || run == kCrashes) break;

        // Sixteen clients book until enough bookings of this run were acknowledged; the
        // server is then killed under them, with bookings in flight.
        std::mutex mutex;
        std::atomic<int> acknowledged_now{0};
        std::atomic<int> refused{0};
        int reused_numbers = 0;  // under `mutex`
        std::string refusal;     // the first refusal, under `mutex`
        std::vector<std::thread> clients;
        for (int c = 0; c < kClients; ++c) {
            clients.emplace_back([&, c] {
                const HttpClient own("127.0.0.1", port);
                for (int i = 0;; ++i) {
                    // An amount no other booking of the test has.
                    const std::string amount =
                        std::to_string(1 + run * 100'000 + c * 1'000 + i) + "." + std::to_string(10 + c);
                    const auto r =
                        own.post("/api/v1/journals/book?force=true", booking(amount), session_headers(*user));
                    if (r.status == 0) return;  // the server is gone
                    const auto body = json::parse(r.body, nullptr, false);
                    if (r.status != 200 || !body.is_object() || body.value("status", "") != "created") {
                        std::lock_guard lock(mutex);
                        if (refused++ == 0) refusal = std::to_string(r.status) + " " + r.body;
                        return;
                    }
                    std::lock_guard lock(mutex);
                    if (!acknowledged.emplace(body["id"].get<std::int64_t>(), amount).second) ++reused_numbers;
                    ++acknowledged_now;
                }
            });
        }
        const bool enough = eventually([&] { return acknowledged_now >= kAcknowledgedPerRun || refused > 0; }, 60s);
        server.kill_now();
        const auto status = server.wait_for_exit(10s);
        for (auto& t : clients) t.join();
        ASSERT_TRUE(enough);
        ASSERT_EQ(refused.load(), 0) << "a booking was refused while the server ran: " << refusal;
        ASSERT_EQ(reused_numbers, 0) << "two acknowledged bookings share a number";
        ASSERT_EQ(status, std::optional<int>(128 + SIGKILL));
    }
    EXPECT_GE(acknowledged.size(), static_cast<std::size_t>(kCrashes * kAcknowledgedPerRun));
}

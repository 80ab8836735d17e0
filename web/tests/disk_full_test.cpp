// The database's disk fills while clients book over HTTP: every booking answered
// "created" is in the file after a restart, every refusal is an error that stored nothing,
// and once space returns booking and importing work again without a restart, with the file,
// the trial balance and the audit chain sound.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "small_disk.hpp"
#include "test_server.hpp"
#include "vorandel/ledger/decimal.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDiskBytes = 64 * 1024 * 1024;
constexpr std::uint64_t kRoomBytes = 512 * 1024;  // left free once the server has started
constexpr int kAttemptsPerClient = 600;           // far more than the room holds
constexpr int kRefusalsPerClient = 3;

json line(int nr, const char* account, const std::string& amount, const char* side) {
    return {{"line_nr", nr},         {"account_id", account},    {"doc_ref", nullptr},
            {"effective_date", "2024-04-10"}, {"description", "regel"}, {"amount", amount},
            {"debit_credit", side},  {"relation_id", nullptr},   {"invoice_ref", nullptr}};
}

// A two-line entry of `amount` from 4000 (debit) to 1600 (credit).
std::string booking(const std::string& amount) {
    return json{{"company_id", "default"},
                {"id", 0},
                {"journal_id", "MEMO"},
                {"description", "Huur"},
                {"period_number", 4},
                {"fiscal_year", 2024},
                {"date", "2024-04-10"},
                {"lines", json::array({line(1, "4000", amount, "Debit"), line(2, "1600", amount, "Credit")})}}
        .dump();
}

// An entry import of `count` entries of `amount`.
std::string entry_import(int count, const std::string& amount) {
    json entries = json::array();
    for (int i = 0; i < count; ++i) {
        entries.push_back({{"date", "2024-04-11"},
                           {"description", "Import"},
                           {"lines", json::array({{{"account_id", "4000"}, {"debit", amount}},
                                                  {{"account_id", "1600"}, {"credit", amount}}})}});
    }
    return json{{"entries", entries}}.dump();
}

bool same_amount(const std::string& stored, const std::string& sent) {
    const auto a = Decimal::parse(stored);
    const auto b = Decimal::parse(sent);
    return a.has_value() && b.has_value() && *a == *b;
}

bool created(const HttpResult& r) {
    const auto body = json::parse(r.body, nullptr, false);
    return r.status == 200 && body.is_object() && body.value("status", "") == "created";
}

// The stored amount of every booking, by number.
std::map<std::int64_t, std::string> stored_amounts(const fs::path& db) {
    std::map<std::int64_t, std::string> out;
    const auto count = db_scalar(db, "SELECT COUNT(*) FROM transactions WHERE company_id = 'default'");
    const auto text = db_text(db, "SELECT COALESCE(group_concat(t.id || '=' || l.amount, ';'), '') FROM transactions t "
                                  "JOIN transaction_lines l ON l.company_id = t.company_id AND "
                                  "l.transaction_id = t.id AND l.line_nr = 1 WHERE t.company_id = 'default'");
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        const auto item = text.substr(start, end - start);
        const auto eq = item.find('=');
        out[std::stoll(item.substr(0, eq))] = item.substr(eq + 1);
        start = end + 1;
    }
    EXPECT_EQ(static_cast<std::int64_t>(out.size()), count) << "a booking without its first line";
    return out;
}

// The books as a server reads them: audit chain, trial balance and the file itself.
void expect_sound_books(const HttpClient& client, const TestUser& user, const fs::path& db) {
    const auto verify = client.get("/api/v1/audit/verify", session_headers(user));
    ASSERT_EQ(verify.status, 200) << verify.body;
    EXPECT_TRUE(json::parse(verify.body).value("ok", false)) << verify.body;
    const auto balance = client.get("/api/v1/reports/trial-balance?fiscal_year=2024", session_headers(user));
    ASSERT_EQ(balance.status, 200) << balance.body;
    const auto tb = json::parse(balance.body);
    EXPECT_EQ(tb.value("total_debit", "?"), tb.value("total_credit", "!")) << balance.body;
    EXPECT_EQ(db_text(db, "PRAGMA integrity_check"), "ok");
}

void book_into_a_full_disk(SmallDisk& disk, int clients) {
    const fs::path db = disk.path() / "v.db";
    const EnvOverrides env = {{"DATABASE_URL", "sqlite:" + db.string()}};
    std::optional<TestUser> user;
    std::mutex mutex;
    std::map<std::int64_t, std::string> acknowledged;  // booking number -> amount
    std::set<std::string> refused;                      // amounts
    std::string refusal;                                // the first refusal's answer
    {
        TestServer server(env);
        user = create_user_with_session(db, "booker");
        db_exec(db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '4000', 'Huur', 'ProfitLoss'), ('default', '1600', 'Crediteuren', 'Balance');"
                    "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES "
                    "('default', 'MEMO', 'Memoriaal', 'Memorial')");
        ASSERT_TRUE(disk.resize(kDiskBytes - disk.free_bytes() + kRoomBytes));

        // Each client books until the disk has refused it a few times.
        std::atomic<int> unanswered{0};
        std::atomic<int> reused{0};  // confirmations that share a booking number
        std::atomic<int> not_errors{0};  // refusals answered without an error status
        std::vector<std::thread> threads;
        for (int c = 0; c < clients; ++c) {
            threads.emplace_back([&, c] {
                const HttpClient own("127.0.0.1", server.port());
                int refusals = 0;
                for (int i = 0; i < kAttemptsPerClient && refusals < kRefusalsPerClient; ++i) {
                    const std::string amount = std::to_string(1000 + c * 1000 + i) + ".25";
                    const auto r = own.post("/api/v1/journals/book?force=true", booking(amount), session_headers(*user));
                    if (r.status == 0) ++unanswered;
                    std::lock_guard lock(mutex);
                    if (created(r)) {
                        if (!acknowledged.emplace(json::parse(r.body)["id"].get<std::int64_t>(), amount).second) ++reused;
                    } else {
                        ++refusals;
                        refused.insert(amount);
                        if (r.status < 400) ++not_errors;
                        if (refusal.empty()) refusal = std::to_string(r.status) + " " + r.body;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        ASSERT_EQ(unanswered.load(), 0);
        ASSERT_EQ(reused.load(), 0);
        EXPECT_EQ(not_errors.load(), 0) << "a refusal answered as if it had worked: " << refusal;
        ASSERT_EQ(refused.size(), static_cast<std::size_t>(clients * kRefusalsPerClient)) << "the disk never filled";
        ASSERT_FALSE(acknowledged.empty());
        // A refusal is the storage error, as any failed write is answered.
        const auto answer = json::parse(refusal.substr(refusal.find(' ') + 1), nullptr, false);
        EXPECT_TRUE(refusal.starts_with("500 ")) << refusal;
        EXPECT_EQ(answer.is_object() ? answer.value("error_key", "") : "", "error.storage") << refusal;

        // What the server confirmed is there, while the disk is still full, and nothing else.
        auto stored = stored_amounts(db);
        for (const auto& [id, amount] : acknowledged) {
            auto found = stored.find(id);
            ASSERT_NE(found, stored.end()) << "booking " << id << " was confirmed but is not stored";
            EXPECT_TRUE(same_amount(found->second, amount)) << found->second << " " << amount;
        }
        EXPECT_EQ(stored.size(), acknowledged.size());

        // An import into the full disk is refused whole.
        // Entries of one amount: confirmed (force), so the disk is what refuses them.
        const auto too_much = server.client().post("/api/v1/journals/import-entries?force=true",
                                                   entry_import(200, "7.25"), session_headers(*user));
        EXPECT_FALSE(created(too_much)) << too_much.body;
        EXPECT_EQ(stored_amounts(db).size(), acknowledged.size());

        // Space returns: booking and importing work again at once, without a restart.
        ASSERT_TRUE(disk.resize(kDiskBytes));
        const auto again = server.client().post("/api/v1/journals/book?force=true", booking("4242.25"),
                                                session_headers(*user));
        ASSERT_TRUE(created(again)) << again.status << " " << again.body;
        acknowledged.emplace(json::parse(again.body)["id"].get<std::int64_t>(), "4242.25");
        const auto imported = server.client().post("/api/v1/journals/import-entries?force=true",
                                                   entry_import(20, "7.25"), session_headers(*user));
        ASSERT_TRUE(created(imported)) << imported.status << " " << imported.body;
        const json imported_ids = json::parse(imported.body)["ids"];
        for (const auto& id : imported_ids) acknowledged.emplace(id.get<std::int64_t>(), "7.25");
        expect_sound_books(server.client(), *user, db);
    }

    // After a restart: every confirmed booking as sent, no refused one, the books sound.
    TestServer restarted(env);
    const auto stored = stored_amounts(db);
    EXPECT_EQ(stored.size(), acknowledged.size());
    for (const auto& [id, amount] : acknowledged) {
        auto found = stored.find(id);
        ASSERT_NE(found, stored.end()) << "booking " << id << " was confirmed but is gone after a restart";
        EXPECT_TRUE(same_amount(found->second, amount)) << found->second << " " << amount;
    }
    for (const auto& [id, amount] : stored) {
        for (const auto& r : refused) EXPECT_FALSE(same_amount(amount, r)) << "refused, yet stored: " << id;
    }
    expect_sound_books(restarted.client(), *user, db);
}

}  // namespace

TEST(DiskFull, OneClientAtATime) {
    VORANDEL_SMALL_DISK(disk, kDiskBytes);
    book_into_a_full_disk(disk, 1);
}

TEST(DiskFull, EightClientsAtOnce) {
    VORANDEL_SMALL_DISK(disk, kDiskBytes);
    book_into_a_full_disk(disk, 8);
}

// The duplicate warning of a manual booking is read in one of two forms, chosen by how
// many lines the key account has against how many bookings lie around the date. Both
// forms must find the same candidates in the same order.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

json line(int nr, const std::string& account, const std::string& amount, const std::string& side,
          const std::string& date) {
    return {{"line_nr", nr},         {"account_id", account}, {"effective_date", date},
            {"description", "regel"}, {"amount", amount},     {"debit_credit", side}};
}

json entry(const std::string& date, const std::vector<json>& lines) {
    return {{"company_id", "default"}, {"id", 0},    {"journal_id", "MEMO"}, {"description", "Huur " + date},
            {"period_number", std::stoi(date.substr(5, 2))}, {"fiscal_year", std::stoi(date.substr(0, 4))},
            {"date", date},           {"lines", lines}};
}

// 4000 debit, 1600 credit.
json simple(const std::string& date, const std::string& amount) {
    return entry(date, {line(1, "4000", amount, "Debit", date), line(2, "1600", amount, "Credit", date)});
}

// The replies to `probes` on a ledger of a few May bookings, where account 4000 also
// carries `history` old lines of the very same amount (dated 2020, far outside any
// window).
std::vector<std::string> replies_with_history(int history, const std::vector<json>& probes) {
    TestServer server;
    const auto db = server.db_file();
    db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', 'm', "
                "'Memorial')");
    for (const char* account : {"1600", "4000", "4100"}) {
        db_exec(db, std::string("INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                                "('default', '") + account + "', 'r', 'Balance')");
    }
    const auto user = create_user_with_session(db, "boss");
    const auto client = server.client();
    auto book = [&](const json& body) {
        auto r = client.post("/api/v1/journals/book?force=true", body.dump(), session_headers(user));
        EXPECT_EQ(r.status, 200) << r.body;
    };
    // Bookings 1..6: four matches of 100.00 on 4000 around 10 May, one of another
    // amount, one of the amount on another account, and one a week away.
    book(simple("2024-05-08", "100.00"));
    book(simple("2024-05-09", "100.00"));
    book(simple("2024-05-12", "99.99"));
    book(entry("2024-05-10", {line(1, "4100", "100.00", "Debit", "2024-05-10"),
                              line(2, "1600", "100.00", "Credit", "2024-05-10")}));
    book(simple("2024-05-13", "100.00"));
    book(simple("2024-05-20", "100.00"));
    book(simple("2024-05-11", "100.00"));
    if (history > 0) {
        const std::string rows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(history) + ") ";
        db_exec(db, rows + "INSERT INTO transactions (company_id, id, journal_id, description, period_number, "
                           "fiscal_year, date) SELECT 'default', 1000 + i, 'MEMO', 'oud', 1, 2020, '2020-01-15' FROM n");
        db_exec(db, rows + "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                           "effective_date, description, amount, debit_credit) SELECT 'default', 1000 + i, 1, '4000', "
                           "'2020-01-15', 'oud', '100.00', 'Debit' FROM n");
    }
    std::vector<std::string> out;
    for (const auto& probe : probes) {
        out.push_back(client.post("/api/v1/journals/book", probe.dump(), session_headers(user)).body);
    }
    return out;
}

TEST(DuplicateLookup, BothFormsFindTheSameCandidates) {
    // Asked in turn on the same ledger; a probe that finds nothing is booked.
    const std::vector<json> probes = {
        simple("2024-05-10", "100.00"),  // four matches in the window: the newest three
        entry("2024-05-10", {line(1, "4000", "60.00", "Debit", "2024-05-10"),
                             line(2, "4000", "40.00", "Debit", "2024-05-10"),
                             line(3, "1600", "100.00", "Credit", "2024-05-10")}),  // key line 60.00: none
        simple("2024-05-17", "100.00"),  // only the booking of 20 May is near
        simple("2024-07-01", "100.00"),  // no booking around the date at all
    };
    // Six bookings lie around 10 May and one around 17 May. With 20 old lines the
    // account's lines are the cheaper way in; with 400 the bookings of the window are.
    const auto few = replies_with_history(20, probes);
    const auto many = replies_with_history(400, probes);
    ASSERT_EQ(few.size(), probes.size());
    EXPECT_EQ(few, many);

    auto ids = [](const std::string& reply) {
        const json r = json::parse(reply);
        json out = json::array();
        for (const auto& c : r.value("candidates", json::array())) out.push_back(c["id"]);
        return out;
    };
    EXPECT_EQ(ids(few[0]), json({5, 7, 2})) << few[0];
    EXPECT_EQ(json::parse(few[0])["candidates"][0],
              json({{"id", 5}, {"date", "2024-05-13"}, {"description", "Huur 2024-05-13"}, {"journal_id", "MEMO"},
                    {"amount", "100.00"}}));
    EXPECT_EQ(json::parse(few[1])["status"], "created") << few[1];
    EXPECT_EQ(ids(few[2]), json({6})) << few[2];
    EXPECT_EQ(json::parse(few[3])["status"], "created") << few[3];
}

}  // namespace

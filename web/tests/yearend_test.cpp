// Fiscal periods (list, close), the year-end close and reopen, the year overview and the
// year-end checklist, over HTTP.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "currency_books.hpp"
#include "test_server.hpp"
#include "validators.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

struct Line {
    std::string account;
    std::string amount;
    std::string side;
};

// Company "c1" with the chart "algemeen" and a system administrator signed in.
struct Books {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    Books() {
        create_company(db, "c1", "C1");
        auto applied = server.client().post("/api/v1/coa-templates/apply",
                                            json{{"company_id", "c1"}, {"template_id", "algemeen"}}.dump(), auth);
        EXPECT_EQ(applied.status, 200) << applied.body;
    }

    HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                    const Headers& headers = {}) const {
        return server.client().request(method, path, body, headers.empty() ? auth : headers);
    }
    json ok(const std::string& method, const std::string& path, const std::string& body = "") const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }

    // Books one memorial entry and returns the reply.
    HttpResult book(int year, int period, const std::string& date, const std::vector<Line>& lines,
                    const std::string& journal = "MEMO", const std::string& description = "boeking") const {
        json body_lines = json::array();
        int nr = 1;
        for (const auto& l : lines) {
            body_lines.push_back(json{{"line_nr", nr++},
                                      {"account_id", l.account},
                                      {"effective_date", date},
                                      {"description", "regel"},
                                      {"amount", l.amount},
                                      {"debit_credit", l.side}});
        }
        json t = {{"company_id", "c1"},
                  {"id", 0},
                  {"journal_id", journal},
                  {"description", description},
                  {"period_number", period},
                  {"fiscal_year", year},
                  {"date", date},
                  {"lines", body_lines}};
        return call("POST", "/api/v1/journals/book?force=true", t.dump());
    }

    // The year of the acceptance example: revenue 2000.00, costs 750.00, all through the bank.
    void book_2024_profit() const {
        ASSERT_EQ(book(2024, 2, "2024-02-10", {{"80000", "2000.00", "Credit"}, {"11000", "2000.00", "Debit"}}).status,
                  200);
        ASSERT_EQ(book(2024, 4, "2024-04-10", {{"43100", "750.00", "Debit"}, {"11000", "750.00", "Credit"}}).status,
                  200);
    }

    // "account side amount description" per line of a booking, in line order.
    std::string lines_of(std::int64_t id) const {
        return db_text(db,
                       "SELECT group_concat(l, ' | ') FROM (SELECT account_id || ' ' || debit_credit || ' ' || "
                       "amount || ' ' || description AS l FROM transaction_lines WHERE company_id = 'c1' AND "
                       "transaction_id = " +
                           std::to_string(id) + " ORDER BY line_nr)");
    }
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }

    // The booking with this description as "journal/period/date: lines".
    std::string booking(const std::string& description) const {
        const std::string id = std::to_string(
            count("SELECT id FROM transactions WHERE company_id = 'c1' AND description = '" + description + "'"));
        return db_text(db, "SELECT journal_id || '/' || period_number || '/' || date FROM transactions WHERE "
                           "company_id = 'c1' AND id = " + id) +
               ": " + lines_of(std::stoll(id));
    }

    // What a refused close must leave as it was: the bookings and lines, the closed
    // periods, the close's markers and its trail entries.
    std::string stored() const {
        std::string out;
        for (const char* sql : {"SELECT COUNT(*) FROM transactions", "SELECT COUNT(*) FROM transaction_lines",
                                "SELECT COUNT(*) FROM fiscal_periods WHERE status = 'Closed'",
                                "SELECT COUNT(*) FROM server_marks WHERE key LIKE 'yearend_generated_%'",
                                "SELECT COUNT(*) FROM audit_log WHERE action LIKE 'year_close%'"}) {
            out += std::to_string(count(sql)) + " ";
        }
        return out;
    }

    void close_periods_by_hand(int year) const {
        ok("POST", "/api/v1/periods?company_id=c1&year=" + std::to_string(year));
        for (int p = 1; p <= 12; ++p) {
            ok("POST", "/api/v1/periods/close?company_id=c1&year=" + std::to_string(year) +
                           "&period=" + std::to_string(p));
        }
    }
};

json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

std::string error_key(const HttpResult& r) { return body_of(r).value("error_key", std::string()); }

}  // namespace

TEST(FiscalPeriods, ListsAndClosesStoredPeriodsWithFollowUps) {
    Books b;
    b.ok("POST", "/api/v1/periods?company_id=c1&year=2024");
    const json list = b.ok("GET", "/api/v1/periods?company_id=c1&year=2024");
    ASSERT_EQ(list.size(), 12u);
    EXPECT_EQ(list[0].dump(), R"({"company_id":"c1","fiscal_year":2024,"period_number":1,"description":"Periode 1",)"
                              R"("start_date":"2024-01-01","end_date":"2024-01-31","status":"Open"})");
    EXPECT_EQ(b.ok("GET", "/api/v1/periods?company_id=c1&year=2019").dump(), "[]");

    EXPECT_EQ(b.ok("POST", "/api/v1/periods/close?company_id=c1&year=2024&period=3").dump(),
              R"({"status":"closed","year":2024,"period":3,"email_status":null,"budget_alert_status":null})");
    EXPECT_EQ(b.ok("GET", "/api/v1/periods?company_id=c1&year=2024")[2]["status"], "Closed");
    auto refused = b.book(2024, 3, "2024-03-15", {{"80000", "10.00", "Credit"}, {"11000", "10.00", "Debit"}});
    EXPECT_EQ(refused.status, 403) << refused.body;

    // A period that is not stored is not reported closed; year and period are both needed.
    auto missing = b.call("POST", "/api/v1/periods/close?company_id=c1&year=2024&period=13");
    EXPECT_EQ(missing.status, 404) << missing.body;
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'c1' AND period_number = 13"), 0);
    EXPECT_EQ(b.call("POST", "/api/v1/periods/close?company_id=c1&year=2024").status, 400);
    EXPECT_EQ(b.call("POST", "/api/v1/periods/close?company_id=c1&period=4").status, 400);

    // Follow-ups switched on (exactly "true") report their outcome; the close stands.
    db_exec(b.db,
            "INSERT INTO settings (company_id, key, value) VALUES ('c1', 'email_on_period_close', 'true'), "
            "('c1', 'budget_alert_enabled', 'true')");
    const json followed = b.ok("POST", "/api/v1/periods/close?company_id=c1&year=2024&period=4");
    EXPECT_EQ(followed["email_status"], "failed: accountant_email is not configured");
    EXPECT_EQ(followed["budget_alert_status"], "nothing_to_alert (0 within budget)");
    EXPECT_EQ(b.ok("GET", "/api/v1/periods?company_id=c1&year=2024")[3]["status"], "Closed");
    db_exec(b.db, "UPDATE settings SET value = 'True' WHERE company_id = 'c1' AND key = 'email_on_period_close'");
    EXPECT_TRUE(b.ok("POST", "/api/v1/periods/close?company_id=c1&year=2024&period=5")["email_status"].is_null());
}

TEST(FiscalPeriods, WritesNeedTheLedgerRightAndTheCompany) {
    Books b;
    b.ok("POST", "/api/v1/periods?company_id=c1&year=2024");
    create_company(b.db, "c2", "C2");
    const auto client = session_headers(create_user_with_session(b.db, "klant", {{"c1", "Klant"}}, {"c1"}));
    const auto other = session_headers(create_user_with_session(b.db, "other", {{"c2", "Boekhouder"}}, {"c2"}));
    EXPECT_EQ(b.call("POST", "/api/v1/periods/close?company_id=c1&year=2024&period=1", "", client).status, 400);
    EXPECT_EQ(b.call("POST", "/api/v1/periods/close?company_id=c1&year=2024&period=1", "", other).status, 403);
    EXPECT_EQ(b.call("GET", "/api/v1/periods?company_id=c1&year=2024", "", other).status, 403);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'c1' AND status = 'Closed'"), 0);
    EXPECT_EQ(b.call("GET", "/api/v1/periods?company_id=c1&year=2024", "", client).status, 200);
}

TEST(YearEnd, ClosesReusesAndReopensExactlyTheGeneratedBookings) {
    Books b;
    b.book_2024_profit();
    b.ok("POST", "/api/v1/periods?company_id=c1&year=2024");
    EXPECT_EQ(
        b.ok("GET", "/api/v1/yearend/status?company_id=c1").dump(),
        R"({"years":[{"year":2024,"open_periods":12,"closed_periods":0,"is_closed":false,"net_result":"1250.00"}]})");
    // A manual entry that merely looks like a generated one.
    ASSERT_EQ(b.book(2024, 6, "2024-06-30", {{"11000", "5.00", "Debit"}, {"11000", "5.00", "Credit"}}, "MEMO",
                     "Year-end closing 2024 by hand")
                  .status,
              200);

    const json closed = b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1");
    const std::int64_t n = closed["result_booking_id"];
    EXPECT_EQ(closed.dump(), R"({"status":"closed","year":2024,"reused_memo":false,"reused_opening":false,)"
                             R"("net_result":"1250.00","result_booking_id":)" +
                                 std::to_string(n) + R"(,"next_year":2025,"opening_balance_generated":true})");
    EXPECT_EQ(db_text(b.db,
                      "SELECT journal_id || '/' || period_number || '/' || date || '/' || description FROM "
                      "transactions WHERE company_id = 'c1' AND id = " +
                          std::to_string(n)),
              "MEMO/12/2024-12-31/Year-end closing 2024 - result to equity");
    EXPECT_EQ(b.lines_of(n), "99998 Debit 1250.00 Result 2024 | 99997 Credit 1250.00 Result 2024 to equity");
    const std::int64_t opening =
        b.count("SELECT id FROM transactions WHERE company_id = 'c1' AND description = 'Opening balance 2025'");
    EXPECT_EQ(db_text(b.db,
                      "SELECT journal_id || '/' || period_number || '/' || date || '/' || fiscal_year FROM "
                      "transactions WHERE company_id = 'c1' AND id = " +
                          std::to_string(opening)),
              "BEGIN/0/2025-01-01/2025");
    EXPECT_EQ(b.lines_of(opening), "11000 Debit 1250.00 Opening balance | 99997 Credit 1250.00 Opening balance");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM journals WHERE company_id = 'c1' AND id = 'BEGIN' AND "
                      "journal_type = 'Opening'"),
              1);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'c1' AND fiscal_year = 2024 AND "
                      "status = 'Closed'"),
              12);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'c1' AND fiscal_year = 2025 AND "
                      "status = 'Open'"),
              12);
    const json years = b.ok("GET", "/api/v1/yearend/status?company_id=c1")["years"];
    ASSERT_EQ(years.size(), 2u) << years.dump();
    EXPECT_EQ(years[0]["year"], 2024);
    EXPECT_EQ(years[0]["is_closed"], true);
    EXPECT_EQ(years[1]["year"], 2025);
    EXPECT_EQ(years[1]["is_closed"], false);
    EXPECT_EQ(db_text(b.db, "SELECT details FROM audit_log WHERE action = 'year_close' AND entity_id = '2024'"),
              "Result: 1250.00; memo-reused: false; opening-reused: false");

    const std::int64_t transactions = b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'c1'");
    const json again = b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1");
    EXPECT_EQ(again["status"], "already_closed");
    EXPECT_EQ(again["reused_memo"], true);
    EXPECT_EQ(again["reused_opening"], true);
    EXPECT_EQ(again["opening_balance_generated"], false);
    EXPECT_EQ(again["result_booking_id"], n);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'c1'"), transactions);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM audit_log WHERE action = 'year_close_rerun'"), 1);

    db_exec(b.db,
            "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number, filed_at) "
            "VALUES ('c1', 2024, 'quarter', 1, '2024-04-20 10:00:00')");
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/reopen?company_id=c1").dump(),
              R"({"status":"confirm_required","reason":"vat_filed","year":2024,"filed_periods":1})");
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/reopen?company_id=c1&confirm_filed=true").dump(),
              R"({"status":"reopened","year":2024,"periods_reopened":12,"bookings_removed":2})");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'c1'"), transactions - 2);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE description = 'Year-end closing 2024 by hand'"), 1);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM server_marks WHERE key = 'yearend_generated_2024'"), 0);
    EXPECT_EQ(db_text(b.db, "SELECT details FROM audit_log WHERE action = 'year_reopen'"),
              "periods reopened: 12; generated bookings removed: 2; vat_filed_periods: 1");
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/reopen?company_id=c1").dump(),
              R"({"status":"already_open","year":2024})");

    // A fresh close after the reopen is a first close again; a closed period of the next
    // year then keeps the year closed.
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1")["status"], "closed");
    b.ok("POST", "/api/v1/periods/close?company_id=c1&year=2025&period=1");
    auto blocked = b.call("POST", "/api/v1/yearend/2024/reopen?company_id=c1&confirm_filed=true");
    EXPECT_EQ(blocked.status, 400);
    EXPECT_EQ(error_key(blocked), "error.yearend.reopen_next_closed");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'c1' AND fiscal_year = 2024 AND "
                      "status = 'Closed'"),
              12);
}

TEST(YearEnd, LossSkippedOpeningAndAChangedResult) {
    Books b;
    ASSERT_EQ(b.book(2024, 5, "2024-05-01", {{"43100", "300.50", "Debit"}, {"11000", "300.50", "Credit"}}).status, 200);
    const json closed = b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1&skip_opening_balance=true");
    EXPECT_EQ(closed["net_result"], "-300.50");
    EXPECT_EQ(closed["opening_balance_generated"], false);
    const std::int64_t n = closed["result_booking_id"];
    EXPECT_EQ(b.lines_of(n), "99997 Debit 300.50 Loss 2024 | 99998 Credit 300.50 Loss 2024 to equity");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM journals WHERE company_id = 'c1' AND id = 'BEGIN'"), 0);

    // The later close adds the opening booking to the reused closing booking.
    const json completed = b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1");
    EXPECT_EQ(completed["status"], "already_closed");
    EXPECT_EQ(completed["reused_memo"], true);
    EXPECT_EQ(completed["reused_opening"], false);
    EXPECT_EQ(completed["opening_balance_generated"], true);
    const std::int64_t opening =
        b.count("SELECT id FROM transactions WHERE company_id = 'c1' AND description = 'Opening balance 2025'");
    EXPECT_EQ(b.lines_of(opening), "11000 Credit 300.50 Opening balance | 99997 Debit 300.50 Opening balance");

    // Books that changed under a closed year are not closed over: reopen first.
    db_exec(b.db,
            "UPDATE transaction_lines SET amount = '400.50' WHERE company_id = 'c1' AND account_id IN "
            "('43100', '11000') AND transaction_id <> " +
                std::to_string(opening));
    const std::int64_t before = b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'c1'");
    auto changed = b.call("POST", "/api/v1/yearend/2024/close?company_id=c1");
    EXPECT_EQ(changed.status, 409) << changed.body;
    EXPECT_EQ(error_key(changed), "error.yearend.result_changed");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'c1'"), before);
}

TEST(YearEnd, AFailedCloseStoresNothing) {
    Books b;
    b.book_2024_profit();
    b.ok("POST", "/api/v1/periods?company_id=c1&year=2024");
    const std::int64_t before = b.count("SELECT COUNT(*) FROM transactions");
    const struct {
        std::string query;
        int status;
        std::string key;
    } cases[] = {
        // an account the chart does not have
        {"&result_account_id=NOPE", 400, "error.account_not_found"},
        // a result moved to an account of the profit and loss: the opening no longer balances
        {"&capital_account_id=43100", 400, "error.not_balanced"},
    };
    for (const auto& c : cases) {
        auto r = b.call("POST", "/api/v1/yearend/2024/close?company_id=c1" + c.query);
        EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
        EXPECT_EQ(error_key(r), c.key) << c.query;
        EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions"), before) << c.query;
        EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE status = 'Closed'"), 0) << c.query;
        EXPECT_EQ(b.count("SELECT COUNT(*) FROM server_marks WHERE key LIKE 'yearend_generated_%'"), 0) << c.query;
    }
    auto far = b.call("POST", "/api/v1/yearend/300000/close?company_id=c1");
    EXPECT_EQ(far.status, 400);
    EXPECT_EQ(body_of(far)["error_params"].dump(), R"({"year":"300000","month":"12","day":"31"})");
    EXPECT_EQ(b.call("POST", "/api/v1/yearend/20x4/close?company_id=c1").status, 400);
    EXPECT_EQ(b.call("POST", "/api/v1/yearend/2024/close?company_id=c1&skip_opening_balance=yes").status, 400);
}

TEST(YearEnd, CloseAndReopenAreGated) {
    Books b;
    b.book_2024_profit();
    const auto klant = session_headers(create_user_with_session(b.db, "klant", {{"c1", "Klant"}}, {"c1"}));
    const auto bookkeeper = session_headers(create_user_with_session(b.db, "keeper", {{"c1", "Boekhouder"}}, {"c1"}));
    auto refused = b.call("POST", "/api/v1/yearend/2024/close?company_id=c1", "", klant);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_key(refused), "error.permission_denied");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE description LIKE 'Year-end%'"), 0);

    // The bookkeeper closes; reopening needs the system-wide right to delete bookings.
    ASSERT_EQ(b.call("POST", "/api/v1/yearend/2024/close?company_id=c1", "", bookkeeper).status, 200);
    auto reopen = b.call("POST", "/api/v1/yearend/2024/reopen?company_id=c1", "", bookkeeper);
    EXPECT_EQ(reopen.status, 403) << reopen.body;
    EXPECT_EQ(error_key(reopen), "error.access_denied");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE fiscal_year = 2024 AND status = 'Closed'"), 12);
    EXPECT_EQ(b.server.client().request("POST", "/api/v1/yearend/2024/reopen?company_id=c1").status, 401);
}

// The order most offices keep: each period closed after its VAT return, the year closed
// months later, after the next year's January was closed too. The close books into the
// periods it closes and ends with the books of the same year closed directly; its opening
// booking lies in the next year's period 0, which the closed January does not refuse, and
// January stays closed.
TEST(YearEnd, ClosesAYearWhosePeriodsWereClosedOneByOne) {
    Books direct;
    Books by_hand;
    for (const Books* b : {&direct, &by_hand}) {
        b->book_2024_profit();
        ASSERT_EQ(b->book(2024, 12, "2024-12-20",
                          {{"13000", "1210.00", "Debit"}, {"80000", "1000.00", "Credit"}, {"15010", "210.00", "Credit"}})
                      .status,
                  200);
        b->ok("POST", "/api/v1/periods?company_id=c1&year=2024");
    }
    by_hand.close_periods_by_hand(2024);
    by_hand.ok("POST", "/api/v1/periods?company_id=c1&year=2025");
    by_hand.ok("POST", "/api/v1/periods/close?company_id=c1&year=2025&period=1");

    const json closed_directly = direct.ok("POST", "/api/v1/yearend/2024/close?company_id=c1");
    const json closed_after = by_hand.ok("POST", "/api/v1/yearend/2024/close?company_id=c1");
    for (const json& closed : {closed_directly, closed_after}) {
        EXPECT_EQ(closed.value("status", json()), "closed");
        EXPECT_EQ(closed.value("net_result", json()), "2250.00");
        EXPECT_EQ(closed.value("opening_balance_generated", json()), true);
    }
    EXPECT_EQ(direct.booking("Year-end closing 2024 - result to equity"),
              "MEMO/12/2024-12-31: 99998 Debit 2250.00 Result 2024 | 99997 Credit 2250.00 Result 2024 to equity");
    EXPECT_EQ(direct.booking("Opening balance 2025"),
              "BEGIN/0/2025-01-01: 11000 Debit 1250.00 Opening balance | 13000 Debit 1210.00 Opening balance | "
              "15010 Credit 210.00 Opening balance | 99997 Credit 2250.00 Opening balance");
    for (const char* generated : {"Year-end closing 2024 - result to equity", "Opening balance 2025"}) {
        EXPECT_EQ(by_hand.booking(generated), direct.booking(generated)) << generated;
    }
    for (const Books* b : {&direct, &by_hand}) {
        EXPECT_EQ(b->count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'c1' AND fiscal_year = 2024 AND "
                           "status = 'Closed'"),
                  12);
    }
    EXPECT_EQ(db_text(by_hand.db, "SELECT group_concat(period_number) FROM fiscal_periods WHERE company_id = 'c1' "
                                  "AND fiscal_year = 2025 AND status = 'Closed'"),
              "1");
    // A rerun finds the same bookings.
    EXPECT_EQ(by_hand.ok("POST", "/api/v1/yearend/2024/close?company_id=c1")["status"], "already_closed");
}

// The figures of the issue: 2024 holds capital 20,000.00 and a sale of 1,210.00 open at its
// end; 2025 capital 5,000.00, a sale of 2,420.00 and the payment of the 2024 invoice. 2025
// does not close while 2024 is open, also when 2024's periods were closed by hand (that
// carries nothing); closed in order, 2026 opens with everything both years left.
TEST(YearEnd, ClosesYearsInOrder) {
    Books b;
    const struct {
        int year;
        int period;
        std::string date;
        std::vector<Line> lines;
    } bookings[] = {
        {2024, 1, "2024-01-02", {{"11000", "20000.00", "Debit"}, {"20000", "20000.00", "Credit"}}},
        {2024, 11, "2024-11-15",
         {{"13000", "1210.00", "Debit"}, {"80000", "1000.00", "Credit"}, {"15010", "210.00", "Credit"}}},
        {2025, 1, "2025-01-20", {{"11000", "1210.00", "Debit"}, {"13000", "1210.00", "Credit"}}},
        {2025, 3, "2025-03-01", {{"11000", "5000.00", "Debit"}, {"20000", "5000.00", "Credit"}}},
        {2025, 6, "2025-06-10",
         {{"13000", "2420.00", "Debit"}, {"80000", "2000.00", "Credit"}, {"15010", "420.00", "Credit"}}},
    };
    for (const auto& booked : bookings) {
        ASSERT_EQ(b.book(booked.year, booked.period, booked.date, booked.lines).status, 200) << booked.date;
    }
    b.close_periods_by_hand(2024);

    const std::string before = b.stored();
    auto refused = b.call("POST", "/api/v1/yearend/2025/close?company_id=c1");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_key(refused), "error.yearend.earlier_year_open");
    EXPECT_EQ(body_of(refused)["error_params"].dump(), R"({"fiscal_year":"2024"})");
    EXPECT_EQ(b.stored(), before);
    // A year after it, without bookings of its own, waits for 2025 in turn.
    EXPECT_EQ(body_of(b.call("POST", "/api/v1/yearend/2026/close?company_id=c1"))["error_params"].dump(),
              R"({"fiscal_year":"2025"})");
    EXPECT_EQ(b.stored(), before);

    // Closed in order, each year opens with what every year before it left. 2026: bank
    // 20,000.00 + 1,210.00 + 5,000.00; debtors 1,210.00 - 1,210.00 + 2,420.00; VAT 210.00 +
    // 420.00; capital 20,000.00 + 5,000.00; results 1,000.00 + 2,000.00.
    const struct {
        int year;
        std::string result;
        std::string opening;
    } in_order[] = {
        {2024, "1000.00",
         "BEGIN/0/2025-01-01: 11000 Debit 20000.00 Opening balance | 13000 Debit 1210.00 Opening balance | "
         "15010 Credit 210.00 Opening balance | 20000 Credit 20000.00 Opening balance | "
         "99997 Credit 1000.00 Opening balance"},
        {2025, "2000.00",
         "BEGIN/0/2026-01-01: 11000 Debit 26210.00 Opening balance | 13000 Debit 2420.00 Opening balance | "
         "15010 Credit 630.00 Opening balance | 20000 Credit 25000.00 Opening balance | "
         "99997 Credit 3000.00 Opening balance"},
    };
    for (const auto& c : in_order) {
        const json closed = b.ok("POST", "/api/v1/yearend/" + std::to_string(c.year) + "/close?company_id=c1");
        EXPECT_EQ(closed.value("status", json()), "closed") << c.year;
        EXPECT_EQ(closed.value("net_result", json()), c.result) << c.year;
        EXPECT_EQ(b.booking("Opening balance " + std::to_string(c.year + 1)), c.opening);
    }
}

namespace {

struct XafLine {
    std::string account;
    std::string amount;
    char side;  // 'D' or 'C'
};

// A small XAF 3.2 audit file of one fiscal year of a company whose chart has a bank,
// debtors, equity and revenue account: its bookings in one memorial journal and, when
// given, its opening balance.
std::string audit_file(int year, const std::vector<XafLine>& opening,
                       const std::vector<std::pair<std::string, std::vector<XafLine>>>& bookings) {
    const std::string y = std::to_string(year);
    std::string out = R"(<?xml version="1.0" encoding="UTF-8"?>
<auditfile xmlns="http://www.auditfiles.nl/XAF/3.2">
  <header><fiscalYear>)" + y + "</fiscalYear><startDate>" + y + "-01-01</startDate><endDate>" + y +
                      R"(-12-31</endDate>
    <curCode>EUR</curCode><dateCreated>2026-02-01</dateCreated><softwareDesc>Ander pakket</softwareDesc>
    <softwareVersion>7</softwareVersion></header>
  <company><companyIdent>groothandel</companyIdent><companyName>Groothandel BV</companyName>
    <taxRegistrationCountry>NL</taxRegistrationCountry><taxRegIdent>NL001234567B01</taxRegIdent>
    <streetAddress><streetname>Kade 1</streetname><city>Utrecht</city><postalCode>3511AA</postalCode>
      <country>NL</country></streetAddress>
    <generalLedger>
      <ledgerAccount><accID>0500</accID><accDesc>Eigen vermogen</accDesc><accTp>B</accTp></ledgerAccount>
      <ledgerAccount><accID>1100</accID><accDesc>Bank</accDesc><accTp>B</accTp></ledgerAccount>
      <ledgerAccount><accID>1300</accID><accDesc>Debiteuren</accDesc><accTp>B</accTp></ledgerAccount>
      <ledgerAccount><accID>8000</accID><accDesc>Omzet</accDesc><accTp>P</accTp></ledgerAccount>
    </generalLedger>
)";
    // Amounts are written with two decimals: their totals are summed in cents.
    const auto totals = [](const std::vector<XafLine>& lines, char side) {
        long long cents = 0;
        for (const auto& l : lines) {
            std::string digits = l.amount;
            digits.erase(digits.find('.'), 1);
            if (l.side == side) cents += std::stoll(digits);
        }
        return std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") + std::to_string(cents % 100);
    };
    if (!opening.empty()) {
        out += "    <openingBalance><opBalDate>" + y + "-01-01</opBalDate><opBalDesc>Beginbalans " + y +
               "</opBalDesc><linesCount>" + std::to_string(opening.size()) + "</linesCount><totalDebit>" +
               totals(opening, 'D') + "</totalDebit><totalCredit>" + totals(opening, 'C') + "</totalCredit>\n";
        int nr = 1;
        for (const auto& l : opening) {
            out += "      <obLine><nr>OB-" + std::to_string(nr++) + "</nr><accID>" + l.account + "</accID><amnt>" +
                   l.amount + "</amnt><amntTp>" + l.side + "</amntTp></obLine>\n";
        }
        out += "    </openingBalance>\n";
    }
    std::vector<XafLine> all;
    for (const auto& [date, lines] : bookings) all.insert(all.end(), lines.begin(), lines.end());
    out += "    <transactions><linesCount>" + std::to_string(all.size()) + "</linesCount><totalDebit>" +
           totals(all, 'D') + "</totalDebit><totalCredit>" + totals(all, 'C') +
           "</totalCredit>\n      <journal><jrnID>MEM</jrnID><desc>Memoriaal</desc><jrnTp>M</jrnTp>\n";
    int number = 1;
    for (const auto& [date, lines] : bookings) {
        out += "        <transaction><nr>" + y + "-" + std::to_string(number++) + "</nr><desc>Boeking</desc>"
               "<periodNumber>" + std::to_string(std::stoi(date.substr(5, 2))) + "</periodNumber><trDt>" + date +
               "</trDt>\n";
        int nr = 1;
        for (const auto& l : lines) {
            out += "          <trLine><nr>" + std::to_string(nr++) + "</nr><accID>" + l.account +
                   "</accID><docRef></docRef><effDate>" + date + "</effDate><desc>regel</desc><amnt>" + l.amount +
                   "</amnt><amntTp>" + l.side + "</amntTp></trLine>\n";
        }
        out += "        </transaction>\n";
    }
    out += "      </journal></transactions>\n  </company>\n</auditfile>\n";
    return out;
}

}  // namespace

// Books taken over from another package: 2024 came in without its close, 2025 with the
// opening balance the other package carried into it. 2025 closes while 2024 stays open.
// That close carried every year before it: closing 2024 afterwards is refused naming 2025's
// opening (period 0), storing nothing, until 2025 is reopened. Then closing 2024 would add a
// second opening booking beside the file's: it is refused naming that booking, and closes
// without an opening booking of its own when asked; 2025 closes again as before.
TEST(YearEnd, ClosesAYearWhoseOpeningCameFromAnAuditFile) {
    Books b;
    const std::string year_2024 = audit_file(2024, {},
                                             {{"2024-01-02", {{"1100", "20000.00", 'D'}, {"0500", "20000.00", 'C'}}},
                                              {"2024-11-15", {{"1300", "1000.00", 'D'}, {"8000", "1000.00", 'C'}}}});
    const std::string year_2025 = audit_file(
        2025, {{"1100", "20000.00", 'D'}, {"1300", "1000.00", 'D'}, {"0500", "21000.00", 'C'}},
        {{"2025-01-20", {{"1100", "1000.00", 'D'}, {"1300", "1000.00", 'C'}}},
         {"2025-06-10", {{"1300", "500.00", 'D'}, {"8000", "500.00", 'C'}}}});
    for (const std::string* file : {&year_2024, &year_2025}) {
        EXPECT_TRUE(passes_xaf_schema(*file));
        const std::string form = "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xaf\"\r\n"
                                 "Content-Type: application/xml\r\n\r\n" + *file + "\r\n--XyZb--\r\n";
        auto imported = b.server.client().request("POST", "/api/v1/xaf/import?company_id=c1", form, b.auth,
                                                  "multipart/form-data; boundary=XyZb");
        ASSERT_EQ(imported.status, 200) << imported.body;
    }
    const std::int64_t imported_opening =
        b.count("SELECT id FROM transactions WHERE company_id = 'c1' AND fiscal_year = 2025 AND period_number = 0");
    ASSERT_GT(imported_opening, 0);

    const json closed = b.ok("POST", "/api/v1/yearend/2025/close?company_id=c1");
    EXPECT_EQ(closed.value("status", json()), "closed");
    EXPECT_EQ(closed.value("net_result", json()), "500.00");
    EXPECT_EQ(b.booking("Opening balance 2026"),
              "BEGIN/0/2026-01-01: 0500 Credit 21000.00 Opening balance | 1100 Debit 21000.00 Opening balance | "
              "1300 Debit 500.00 Opening balance | 99997 Credit 500.00 Opening balance");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'c1' AND fiscal_year = 2024 AND "
                      "status = 'Closed'"),
              0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM server_marks WHERE key = 'yearend_generated_2024'"), 0);

    const std::string before_reopen = b.stored();
    for (const char* query : {"", "&skip_opening_balance=true"}) {
        auto carried = b.call("POST", std::string("/api/v1/yearend/2024/close?company_id=c1") + query);
        EXPECT_EQ(carried.status, 403) << query << ": " << carried.body;
        EXPECT_EQ(body_of(carried)["error_params"].dump(), R"({"year":2025,"period":0})") << query;
        EXPECT_EQ(b.stored(), before_reopen) << query;
    }
    ASSERT_EQ(b.ok("POST", "/api/v1/yearend/2025/reopen?company_id=c1")["status"], "reopened");

    const std::string before = b.stored();
    auto doubled = b.call("POST", "/api/v1/yearend/2024/close?company_id=c1");
    EXPECT_EQ(doubled.status, 400) << doubled.body;
    EXPECT_EQ(error_key(doubled), "error.yearend.next_year_has_opening");
    EXPECT_EQ(body_of(doubled)["error_params"].dump(),
              R"({"fiscal_year":"2025","transaction_id":")" + std::to_string(imported_opening) + R"("})");
    EXPECT_EQ(b.stored(), before);
    const json without_opening = b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1&skip_opening_balance=true");
    EXPECT_EQ(without_opening.value("status", json()), "closed");
    EXPECT_EQ(without_opening.value("opening_balance_generated", json()), false);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'c1' AND fiscal_year = 2025 AND "
                      "period_number = 0"),
              1);
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2025/close?company_id=c1").value("status", json()), "closed");
    EXPECT_EQ(b.booking("Opening balance 2026"),
              "BEGIN/0/2026-01-01: 0500 Credit 21000.00 Opening balance | 1100 Debit 21000.00 Opening balance | "
              "1300 Debit 500.00 Opening balance | 99997 Credit 500.00 Opening balance");
}

// A year whose own year-end close stands has its period 0 closed: a close of the year
// before it that would add an opening booking there now (it was closed without one) is
// refused naming that period, and stores nothing.
TEST(YearEnd, AStandingCloseOfTheNextYearRefusesTheOpening) {
    Books b;
    b.book_2024_profit();
    ASSERT_EQ(b.book(2025, 3, "2025-03-01", {{"11000", "100.00", "Debit"}, {"80000", "100.00", "Credit"}}).status, 200);
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1&skip_opening_balance=true")
                  .value("opening_balance_generated", json()),
              false);
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2025/close?company_id=c1").value("status", json()), "closed");

    const std::string before = b.stored();
    auto refused = b.call("POST", "/api/v1/yearend/2024/close?company_id=c1");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(error_key(refused), "error.period_closed");
    EXPECT_EQ(body_of(refused)["error_params"].dump(), R"({"year":2025,"period":0})");
    EXPECT_EQ(b.stored(), before);
}

namespace {

namespace cb = vorandel::test_support::currency_books;

// The wholesaler's 2025 on the chart "groothandel": the owner's capital of 20,000.00, sales
// of 3,190.00 at 21 % (one of 1,110.00 still open), purchases of 957.00 at 21 % (one of
// 333.00 still owed) and the year's rent of 2,250.00 (exempt). The year ends with the bank
// at 20,000.00 + 1,210.00 + 1,306.80 - 755.04 - 2,250.00 = 19,511.76, debtors 1,343.10,
// VAT due 669.90 and to claim 200.97, creditors 402.93, and a loss of 17.00.
const std::vector<std::pair<std::string, std::vector<EntryLine>>> kWholesaler2025 = {
    {"2025-01-02", {{"11000", "20000.00", "Debit"}, {"20000", "20000.00", "Credit"}}},
    {"2025-02-10", {{"40000", "624.00", "Debit"}, {"15200", "131.04", "Debit"}, {"16000", "755.04", "Credit"}}},
    {"2025-02-24", {{"16000", "755.04", "Debit"}, {"11000", "755.04", "Credit"}}},
    {"2025-03-14", {{"13000", "1210.00", "Debit"}, {"80000", "1000.00", "Credit"}, {"15010", "210.00", "Credit"}}},
    {"2025-03-28", {{"11000", "1210.00", "Debit"}, {"13000", "1210.00", "Credit"}}},
    {"2025-04-01", {{"43100", "2250.00", "Debit"}, {"11000", "2250.00", "Credit"}}},
    {"2025-06-12", {{"13000", "1306.80", "Debit"}, {"80000", "1080.00", "Credit"}, {"15010", "226.80", "Credit"}}},
    {"2025-06-30", {{"11000", "1306.80", "Debit"}, {"13000", "1306.80", "Credit"}}},
    {"2025-11-20", {{"13000", "1343.10", "Debit"}, {"80000", "1110.00", "Credit"}, {"15010", "233.10", "Credit"}}},
    {"2025-12-05", {{"40000", "333.00", "Debit"}, {"15200", "69.93", "Debit"}, {"16000", "402.93", "Credit"}}},
};

// The opening of 2026 the close carries from that 2025.
constexpr const char* kOpening2026 =
    "11000 Debit 19511.76 | 13000 Debit 1343.10 | 15010 Credit 669.90 | 15200 Debit 200.97 | "
    "16000 Credit 402.93 | 20000 Credit 20000.00 | 99997 Debit 17.00";

// The wholesaler with its 2025 booked and its owner a stakeholder on the capital account.
struct Wholesaler : cb::Books {
    std::string owner;

    Wholesaler() {
        for (const auto& [date, lines] : kWholesaler2025) book(date, lines);
        owner = ok(post("/api/v1/annual-report/stakeholders",
                        {{"name", "Eigenaar"}, {"capital_account_id", "20000"}}))
                    .value("id", std::string());
    }

    // The owner's capital at the start of `year` settled by the accountant at `target`,
    // against the result of earlier years.
    HttpResult correct(int year, const std::string& target) const {
        return post("/api/v1/annual-report/capital-mutations/book-correction",
                    {{"fiscal_year", year}, {"stakeholder_id", owner}, {"target_opening_balance", target},
                     {"offset_account_id", "99997"}});
    }
    HttpResult close(int year) const { return post("/api/v1/yearend/" + std::to_string(year) + "/close"); }

    // "account side amount" per line of the close's opening of `year`.
    std::string opening(int year) const {
        return db_text(db, "SELECT group_concat(l, ' | ') FROM (SELECT account_id || ' ' || debit_credit || ' ' || "
                           "amount AS l FROM transaction_lines WHERE transaction_id = (SELECT id FROM transactions "
                           "WHERE description = 'Opening balance " + std::to_string(year) + "') ORDER BY line_nr)");
    }
    // "account balance" per account of a year's trial balance that holds one.
    std::string trial_balance(int year) const {
        const json tb = ok(get(report("trial-balance", "fiscal_year=" + std::to_string(year))));
        std::string out;
        for (const auto& line : tb["lines"]) {
            out += line["account_id"].get<std::string>() + " " + line["balance"].get<std::string>() + "; ";
        }
        return out;
    }
    // What a refused request must leave as it was: bookings, lines, journals, marks, periods.
    std::string stored() const {
        std::string out;
        for (const char* sql : {"SELECT COUNT(*) FROM transactions", "SELECT COUNT(*) FROM transaction_lines",
                                "SELECT COUNT(*) FROM journals",
                                "SELECT COUNT(*) FROM server_marks WHERE key LIKE 'capital_correction_%'",
                                "SELECT COUNT(*) FROM server_marks WHERE key LIKE 'yearend_generated_%'",
                                "SELECT COUNT(*) FROM fiscal_periods WHERE status = 'Closed'"}) {
            out += std::to_string(db_scalar(db, sql)) + " ";
        }
        return out;
    }
};

}  // namespace

// The capital correction lies on top of its year's opening. Asked before 2025 is closed it
// is refused naming 2025 and stores nothing (it would measure 0.00 and book the whole
// 20,500.00 again); after the close it measures 20,000.00 and books 500.00. With 2025
// reopened, the correction standing in 2026's period 0 carries nothing of 2025: 2026 does
// not close, naming 2025, and another correction is refused the same way.
TEST(YearEnd, ACapitalCorrectionWaitsForTheEarlierYearsClose) {
    Wholesaler w;
    std::string before = w.stored();
    auto early = w.correct(2026, "20500.00");
    EXPECT_EQ(early.status, 400) << early.body;
    EXPECT_EQ(error_key(early), "error.capital_correction.earlier_year_open");
    EXPECT_EQ(body_of(early)["error_params"].dump(), R"({"fiscal_year":"2025"})");
    EXPECT_EQ(w.stored(), before);

    EXPECT_EQ(w.ok(w.close(2025)).value("status", json()), "closed");
    EXPECT_EQ(w.opening(2026), kOpening2026);
    const json booked = w.ok(w.correct(2026, "20500.00"));
    EXPECT_EQ(booked.value("current_opening_balance_before", json()), "20000.00");
    EXPECT_EQ(booked.value("correction_amount", json()), "500.00");
    const std::int64_t correction = booked.value("transaction_id", std::int64_t{0});
    EXPECT_EQ(w.lines_of(correction), "1 20000 Credit 500.00 - - -; 2 99997 Debit 500.00 - - -");
    EXPECT_EQ(db_text(w.db, "SELECT fiscal_year || '/' || period_number || '/' || date FROM transactions WHERE id = " +
                                std::to_string(correction)),
              "2026/0/2026-01-01");

    EXPECT_EQ(w.ok(w.post("/api/v1/yearend/2025/reopen")).value("bookings_removed", json()), 2);
    EXPECT_EQ(db_scalar(w.db, "SELECT COUNT(*) FROM transactions WHERE fiscal_year = 2026"), 1);
    before = w.stored();
    auto unclosed = w.close(2026);
    EXPECT_EQ(unclosed.status, 400) << unclosed.body;
    EXPECT_EQ(error_key(unclosed), "error.yearend.earlier_year_open");
    EXPECT_EQ(body_of(unclosed)["error_params"].dump(), R"({"fiscal_year":"2025"})");
    EXPECT_EQ(w.stored(), before);
    auto again = w.correct(2026, "21000.00");
    EXPECT_EQ(again.status, 400) << again.body;
    EXPECT_EQ(body_of(again)["error_params"].dump(), R"({"fiscal_year":"2025"})");
    EXPECT_EQ(w.stored(), before);
    // Nor does a report that starts from the latest opening take the correction for one:
    // 2026's cash opens with what 2025 left in the bank.
    const json trend = w.ok(w.get(w.report("liquidity-trend", "fiscal_year=2026")));
    EXPECT_EQ(trend.value("opening_balance", json()), "19511.76");
}

// The usual order: 2025 closed in May, the owner's capital of 2026 settled at 20,500.00
// (500.00 in 2026's period 0), then in June 2025 reopened for a forgotten purchase invoice
// of 500.00 + 105.00 VAT and closed again. The close books its opening beside the
// correction: 2026 holds 2025's closing balances (creditors 402.93 + 605.00, VAT to claim
// 200.97 + 105.00, a loss of 17.00 + 500.00) and the correction, each once.
TEST(YearEnd, TheCloseAgainCarriesTheYearBesideTheCapitalCorrection) {
    Wholesaler w;
    EXPECT_EQ(w.ok(w.close(2025)).value("net_result", json()), "-17.00");
    EXPECT_EQ(w.ok(w.correct(2026, "20500.00")).value("correction_amount", json()), "500.00");
    EXPECT_EQ(w.ok(w.post("/api/v1/yearend/2025/reopen")).value("status", json()), "reopened");
    w.book("2025-12-15", {{"40000", "500.00", "Debit"}, {"15200", "105.00", "Debit"}, {"16000", "605.00", "Credit"}});

    const json closed = w.ok(w.close(2025));
    EXPECT_EQ(closed.value("status", json()), "closed");
    EXPECT_EQ(closed.value("net_result", json()), "-517.00");
    EXPECT_EQ(closed.value("opening_balance_generated", json()), true);
    EXPECT_EQ(w.opening(2026),
              "11000 Debit 19511.76 | 13000 Debit 1343.10 | 15010 Credit 669.90 | 15200 Debit 305.97 | "
              "16000 Credit 1007.93 | 20000 Credit 20000.00 | 99997 Debit 517.00");
    EXPECT_EQ(db_scalar(w.db, "SELECT COUNT(*) FROM transactions WHERE fiscal_year = 2026 AND period_number = 0"), 2);
    // Capital 20,000.00 + 500.00; earlier results 517.00 + the correction's 500.00.
    EXPECT_EQ(w.trial_balance(2026),
              "11000 19511.76; 13000 1343.10; 15010 -669.90; 15200 305.97; 16000 -1007.93; 20000 -20500.00; "
              "99997 1017.00; ");
    // The owner's capital opens 2026 at the settled figure: asked again, nothing to book.
    EXPECT_EQ(w.ok(w.correct(2026, "20500.00")).value("status", json()), "no-op");
    // 2026's audit file opens with the close's opening, booked after the correction; the
    // correction goes out as a booking of its own beside it.
    const auto file = w.get("/api/v1/xaf/export?company_id=" + w.company + "&year=2026");
    ASSERT_EQ(file.status, 200) << file.body;
    EXPECT_TRUE(passes_xaf_schema(file.body));
    const std::string opening = file.body.substr(0, file.body.find("</openingBalance>"));
    EXPECT_NE(opening.find("<accID>11000</accID>"), std::string::npos) << file.body;
    EXPECT_EQ(opening.find("Kapitaal-correctie"), std::string::npos) << file.body;
    EXPECT_NE(file.body.find("Kapitaal-correctie", opening.size()), std::string::npos) << file.body;
}

// A year closed after the next year's first quarter was filed and its three periods closed,
// with no reopen: the close goes through, the opening of 2026 carries 2025 to the cent in
// period 0, and the quarter's worksheet, its filed snapshot and its closed periods stay as
// they were. The reopen of 2025 keeps its rule while 2026 holds closed periods.
TEST(YearEnd, ClosesAYearAfterTheNextYearsFiledQuarter) {
    Wholesaler w;
    // 2026's first quarter: the open 2025 invoice paid, a sale and a purchase at 21 %.
    w.book("2026-01-20", {{"11000", "1343.10", "Debit"}, {"13000", "1343.10", "Credit"}});
    w.book("2026-02-10", {{"13000", "605.00", "Debit"}, {"80000", "500.00", "Credit"}, {"15010", "105.00", "Credit"}});
    w.book("2026-03-05", {{"40000", "200.00", "Debit"}, {"15200", "42.00", "Debit"}, {"16000", "242.00", "Credit"}});
    const std::string q1 = "/api/v1/vat/ob-worksheet?company_id=default&fiscal_year=2026&from_period=1&to_period=3";
    const json worksheet = w.ok(w.get(q1));
    EXPECT_EQ(worksheet.value("r1a_vat", json()), 105);
    EXPECT_EQ(worksheet.value("r5b_vat", json()), 42);
    ASSERT_EQ(w.post("/api/v1/vat/return-status", {{"fiscal_year", 2026},
                                                   {"period_type", "quarter"},
                                                   {"period_number", 1},
                                                   {"reference", "OB-2026-Q1"},
                                                   {"rubrieken", worksheet}})
                  .status,
              200);
    const json filed = w.ok(w.get("/api/v1/vat/return-status?company_id=default&fiscal_year=2026"));
    ASSERT_EQ(filed["filed"].size(), 1U) << filed.dump();
    w.ok(w.post("/api/v1/periods?company_id=default&year=2026"));
    for (int period = 1; period <= 3; ++period) {
        w.ok(w.post("/api/v1/periods/close?company_id=default&year=2026&period=" + std::to_string(period)));
    }
    const std::string closed_2026 = "SELECT group_concat(period_number) FROM (SELECT period_number FROM fiscal_periods "
                                    "WHERE fiscal_year = 2026 AND status = 'Closed' ORDER BY period_number)";
    ASSERT_EQ(db_text(w.db, closed_2026), "1,2,3");

    const json closed = w.ok(w.close(2025));
    EXPECT_EQ(closed.value("status", json()), "closed");
    EXPECT_EQ(closed.value("opening_balance_generated", json()), true);
    EXPECT_EQ(w.opening(2026), kOpening2026);
    EXPECT_EQ(db_text(w.db, "SELECT period_number || '/' || date FROM transactions WHERE description = "
                            "'Opening balance 2026'"),
              "0/2026-01-01");
    EXPECT_EQ(w.ok(w.get(q1)), worksheet);
    EXPECT_EQ(w.ok(w.get("/api/v1/vat/return-status?company_id=default&fiscal_year=2026")), filed);
    EXPECT_EQ(db_text(w.db, closed_2026), "1,2,3");
    // 2026 after its first quarter: the bank 19,511.76 + 1,343.10; debtors 1,343.10 -
    // 1,343.10 + 605.00; VAT due 669.90 + 105.00, to claim 200.97 + 42.00; creditors 402.93 +
    // 242.00.
    EXPECT_EQ(w.balance(2026, "11000").to_string(), "20854.86");
    EXPECT_EQ(w.balance(2026, "13000").to_string(), "605.00");
    EXPECT_EQ(w.balance(2026, "15010").to_string(), "-774.90");
    EXPECT_EQ(w.balance(2026, "15200").to_string(), "242.97");
    EXPECT_EQ(w.balance(2026, "16000").to_string(), "-644.93");

    // The accountant settles the owner's capital on top of that opening, in period 0 as
    // well: the filed quarter does not refuse it either, and stays as it was.
    const json corrected = w.ok(w.correct(2026, "20500.00"));
    EXPECT_EQ(corrected.value("current_opening_balance_before", json()), "20000.00");
    EXPECT_EQ(corrected.value("correction_amount", json()), "500.00");
    EXPECT_EQ(w.balance(2026, "20000").to_string(), "-20500.00");
    EXPECT_EQ(w.ok(w.get(q1)), worksheet);
    EXPECT_EQ(db_text(w.db, closed_2026), "1,2,3");

    auto reopen = w.post("/api/v1/yearend/2025/reopen");
    EXPECT_EQ(reopen.status, 400) << reopen.body;
    EXPECT_EQ(error_key(reopen), "error.yearend.reopen_next_closed");
}

TEST(YearEndChecklist, ShowsNineStepsAndKeepsConfirmationsApartFromIndications) {
    Books b;
    const json empty = b.ok("GET", "/api/v1/yearend/2030/checklist?company_id=c1");
    EXPECT_EQ(empty["year"], 2030);
    std::vector<std::string> keys;
    for (const auto& step : empty["steps"]) keys.push_back(step["key"]);
    EXPECT_EQ(keys, (std::vector<std::string>{"bank_imported", "invoices_booked", "inventory", "private_drawings",
                                              "depreciation", "prepayments", "vat_returns_filed",
                                              "annual_report_approved", "periods_closed"}));
    EXPECT_EQ(empty["steps"][0].dump(),
              R"({"key":"bank_imported","completed_at":null,"completed_by":null,"completed_by_name":null,)"
              R"("marked_na":false,"notes":null,"auto_status":true,"auto_detail":{"pending":0}})");
    EXPECT_EQ(empty["steps"][3]["auto_detail"].dump(), R"({"account_balance":"0"})");
    EXPECT_EQ(empty["steps"][4]["auto_detail"].dump(), R"({"no_assets":true})");
    EXPECT_EQ(empty["steps"][8]["auto_status"], false);
    EXPECT_EQ(empty["steps"][8]["auto_detail"].dump(), R"({"closed":0,"total":0})");

    // Indications come from the live tables of the year.
    b.ok("POST", "/api/v1/periods?company_id=c1&year=2024");
    for (int p = 1; p <= 12; ++p) {
        b.ok("POST", "/api/v1/periods/close?company_id=c1&year=2024&period=" + std::to_string(p));
    }
    for (int q = 1; q <= 4; ++q) {
        db_exec(b.db,
                "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number, filed_at) "
                "VALUES ('c1', 2024, 'quarter', " +
                    std::to_string(q) + ", '2025-01-20 10:00:00')");
    }
    db_exec(b.db,
            "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
            "date) VALUES ('c1', 900, 'MEMO', 'opname', 6, 2024, '2024-06-01')");
    db_exec(b.db,
            "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
            "description, amount, debit_credit) VALUES ('c1', 900, 1, '21000', '2024-06-01', 'x', '120.50', "
            "'Debit'), ('c1', 900, 2, '11000', '2024-06-01', 'x', '120.50', 'Credit')");
    db_exec(b.db,
            "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price, "
            "expense_account_id) VALUES ('fa1', 'c1', 'Bus', '2024-02-01', '30000', '43100'), "
            "('fa2', 'c1', 'Oud', '2019-02-01', '100', '43100')");
    db_exec(b.db, "UPDATE fixed_assets SET disposed_date = '2020-01-01' WHERE id = 'fa2'");
    const json filled = b.ok("GET", "/api/v1/yearend/2024/checklist?company_id=c1");
    EXPECT_EQ(filled["steps"][4]["auto_status"], false);
    EXPECT_EQ(filled["steps"][4]["auto_detail"].dump(), R"({"assets_total":2,"assets_missing_depreciation":1})");
    EXPECT_EQ(filled["steps"][3]["auto_detail"].dump(), R"({"account_balance":"120.50"})");
    EXPECT_EQ(filled["steps"][6]["auto_status"], true);
    EXPECT_EQ(filled["steps"][6]["auto_detail"].dump(), R"({"quarters_filed":4,"months_filed":0})");
    EXPECT_EQ(filled["steps"][8]["auto_status"], true);
    EXPECT_EQ(filled["steps"][8]["auto_detail"].dump(), R"({"closed":12,"total":12})");

    // Each PUT applies marked_na, then completed, then notes to the stored state.
    const std::string step = "/api/v1/yearend/2030/checklist/inventory";
    const struct {
        std::string body;
        bool completed;
        bool marked_na;
        std::string notes;  // "null" for none
    } puts[] = {
        {R"({"company_id":"c1","completed":true})", true, false, "null"},
        {R"({"company_id":"c1","notes":"geteld"})", true, false, R"("geteld")"},
        {R"({"company_id":"c1","marked_na":true})", false, true, R"("geteld")"},
        {R"({"company_id":"c1","completed":false})", false, true, R"("geteld")"},
        {R"({"company_id":"c1","marked_na":true,"completed":true,"notes":""})", true, false, R"("")"},
    };
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
    for (const auto& c : puts) {
        const json r = b.ok("PUT", step, c.body);
        EXPECT_EQ(r["step_key"], "inventory");
        EXPECT_EQ(r["completed_at"].is_string(), c.completed) << c.body;
        if (c.completed) {
            EXPECT_TRUE(std::regex_match(r["completed_at"].get<std::string>(), stamp)) << r.dump();
            EXPECT_EQ(r["completed_by"], "u-boss");
            EXPECT_EQ(r["completed_by_name"], "boss");
        }
        EXPECT_EQ(r["marked_na"], c.marked_na) << c.body;
        EXPECT_EQ(r["notes"].dump(), c.notes) << c.body;
    }
    const json after = b.ok("GET", "/api/v1/yearend/2030/checklist?company_id=c1");
    EXPECT_EQ(after["steps"][2]["completed_by_name"], "boss");
    EXPECT_TRUE(after["steps"][2]["auto_status"].is_null());

    for (const char* bad : {"Inventory", "inv", "unknown"}) {
        auto r = b.call("PUT", std::string("/api/v1/yearend/2030/checklist/") + bad, R"({"company_id":"c1"})");
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(error_key(r), "error.invalid_step_key") << bad;
    }
    const auto klant = session_headers(create_user_with_session(b.db, "klant", {{"c1", "Klant"}}, {"c1"}));
    auto denied = b.call("PUT", step + "?company_id=c1", R"({"company_id":"c1","notes":"nee"})", klant);
    EXPECT_EQ(denied.status, 400) << denied.body;
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    EXPECT_EQ(b.ok("GET", "/api/v1/yearend/2030/checklist?company_id=c1")["steps"][2]["notes"], "");
    EXPECT_EQ(b.call("GET", "/api/v1/yearend/2030/checklist?company_id=c1", "", klant).status, 200);
}

// A date has one place and a year stands on the years before it, over HTTP, in the
// wholesaler's books: the start month changes only while no booking moves by it and no year
// is laid out over another year's bookings; a booking dated before a year whose close
// stands waits for the reopen; period 0, the year's opening, is closed by the year's own
// close alone; a year holds one opening; what the close booked changes only through its
// reopen; a date whose year can never have periods is refused; and an audit file's refused
// booking is named by the file's journal and number.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit_fixtures.hpp"
#include "currency_books.hpp"
#include "memorial_entry.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using currency_books::Books;
using json = nlohmann::ordered_json;

namespace {

json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// The wholesaler's books with two customers, and the readers these tests share.
struct Places : Books {
    Places() {
        db_exec(db,
                "INSERT INTO relations (company_id, id, name) VALUES ('default', 'D101', 'Bakkerij Jansen'), "
                "('default', 'D102', 'Hotel De Linde')");
    }

    HttpResult send(const std::string& method, const std::string& path, const json& body = json::object()) const {
        return server.client().request(method, path, body.dump(), auth);
    }
    // A memorial entry of the company, sent as is (period and year included).
    HttpResult enter(int year, int period, const std::string& date, const std::vector<EntryLine>& lines,
                     const std::string& journal = "MEMO") const {
        json t = memorial_entry("default", year, period, date, lines);
        t["journal_id"] = journal;
        return send("POST", "/api/v1/journals/book?force=true", t);
    }
    std::int64_t entered(int year, int period, const std::string& date, const std::vector<EntryLine>& lines,
                         const std::string& journal = "MEMO") const {
        const auto r = enter(year, period, date, lines, journal);
        EXPECT_EQ(r.status, 200) << date << ": " << r.body;
        return body_of(r).value("id", std::int64_t{0});
    }
    // A sale on the customer's invoice, 21% VAT.
    static std::vector<EntryLine> sale(const std::string& relation, const std::string& invoice, const std::string& net,
                                       const std::string& vat, const std::string& gross) {
        return {{"13000", gross, "Debit", relation, invoice}, {"80000", net, "Credit"}, {"15010", vat, "Credit"}};
    }
    std::int64_t bookings() const { return db_scalar(db, "SELECT COUNT(*) FROM transactions"); }
    // Everything the books hold of their bookings, to show that a refusal changed nothing.
    std::string books_text() const {
        return db_text(db,
                       "SELECT IFNULL(group_concat(r, ';'), '') FROM (SELECT t.id || ' ' || t.fiscal_year || '/' || "
                       "t.period_number || ' ' || t.date || ' ' || l.line_nr || ' ' || l.account_id || ' ' || "
                       "l.debit_credit || ' ' || l.amount AS r FROM transactions t JOIN transaction_lines l ON "
                       "l.company_id = t.company_id AND l.transaction_id = t.id ORDER BY t.id, l.line_nr)");
    }
    std::string start_month() const {
        return db_text(db,
                       "SELECT value FROM settings WHERE company_id = 'default' AND key = 'fiscal_year_start_month'");
    }
    HttpResult set_start_month(const std::string& company, const std::string& month) const {
        return send("POST", "/api/v1/settings?company_id=" + company,
                    json{{"key", "fiscal_year_start_month"}, {"value", month}});
    }
    std::string place_of(std::int64_t id) const {
        return db_text(db,
                       "SELECT fiscal_year || '/' || period_number FROM transactions WHERE id = " + std::to_string(id));
    }
    std::int64_t opening_of(int year) const {
        return db_scalar(db, "SELECT id FROM transactions WHERE company_id = 'default' AND fiscal_year = " +
                                 std::to_string(year) + " AND period_number = 0 ORDER BY id LIMIT 1");
    }
    std::string close(int year, const std::string& verb = "close") const {
        const auto r = send("POST", "/api/v1/yearend/" + std::to_string(year) + "/" + verb + "?company_id=default");
        return r.status == 200 ? body_of(r).value("status", std::string()) : r.body;
    }
    // The balance-sheet amount of an asset account at the end of a year.
    std::string asset(int year, const std::string& account) const {
        const std::string y = std::to_string(year);
        const json bs =
            ok(get("/api/v1/reports/balance-sheet?company_id=default&fiscal_year=" + y + "&date=" + y + "-12-31"));
        for (const auto& a : bs["assets"]) {
            if (a["account_id"] == account) return a["amount"];
        }
        return "-";
    }
};

// The reply of a refusal by closed books: its status and the year and period it names.
std::string closed_reply(const HttpResult& r) {
    const json b = body_of(r);
    return std::to_string(r.status) + " " + b.value("error_key", std::string()) + " " +
           (b.contains("error_params") ? b["error_params"].dump() : std::string());
}

}  // namespace

// A calendar company with 2026's periods and two bookings of 2027, whose periods are not
// laid out yet: a July start would put 15 March in fiscal year 2026 and 10 August in
// period 2, so the change is refused naming the year and a booking, and a booking of 20
// March still lands beside 15 March. Once 2027's periods hold them, 2026 (empty) would be
// laid out anew from July over 15 March: refused as well. A start month that reaches the
// store by another way lays out no year over those bookings, and places no new date in a
// period that does not hold it. An empty company changes its start month freely.
TEST(FiscalPlaces, TheStartMonthChangesOnlyWhileNoBookingMoves) {
    Places b;
    b.ok(b.post("/api/v1/periods?company_id=default&year=2026"));
    const std::int64_t march =
        b.entered(2027, 3, "2027-03-15", Places::sale("D101", "F27-001", "100.00", "21.00", "121.00"));
    b.entered(2027, 8, "2027-08-10", Places::sale("D102", "F27-002", "200.00", "42.00", "242.00"));
    ASSERT_EQ(b.start_month(), "1");

    const auto refused = b.set_start_month("default", "7");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error_key"], "error.validation");
    EXPECT_EQ(body_of(refused)["error"],
              "Cannot change the fiscal year start month from 1 to 7: fiscal year 2027 of "
              "company 'default' holds booking " +
                  std::to_string(march) + ", which would then lie in another fiscal year or period");
    EXPECT_EQ(b.start_month(), "1");
    const std::int64_t later =
        b.entered(2027, 3, "2027-03-20", {{"11000", "10.00", "Debit"}, {"80000", "10.00", "Credit"}});
    EXPECT_EQ(b.place_of(later), "2027/3");

    // The start month set by another road (an older version, a copy of the books).
    db_exec(b.db, "UPDATE settings SET value = '7' WHERE company_id = 'default' AND key = 'fiscal_year_start_month'");
    const std::string periods = db_text(b.db,
                                        "SELECT group_concat(fiscal_year || '/' || period_number || ' ' || "
                                        "start_date, ';') FROM fiscal_periods");
    const std::string before = b.books_text();
    const auto relaid = b.post("/api/v1/periods?company_id=default&year=2026");
    EXPECT_EQ(relaid.status, 400) << relaid.body;
    EXPECT_EQ(body_of(relaid)["error_key"], "error.period.booked_elsewhere");
    EXPECT_EQ(body_of(relaid)["error_params"], json({{"fiscal_year", "2026"},
                                                     {"period_number", "9"},
                                                     {"start_date", "2027-03-01"},
                                                     {"end_date", "2027-03-31"},
                                                     {"transaction_id", std::to_string(march)},
                                                     {"date", "2027-03-15"},
                                                     {"booked_fiscal_year", "2027"},
                                                     {"booked_period_number", "3"}}));
    const auto around = b.post("/api/v1/periods?company_id=default&year=2027");
    EXPECT_EQ(around.status, 400) << around.body;
    EXPECT_EQ(body_of(around)["error_key"], "error.period.booking_outside_year");
    EXPECT_EQ(body_of(around)["error_params"], json({{"fiscal_year", "2027"},
                                                     {"start_date", "2027-07-01"},
                                                     {"end_date", "2028-06-30"},
                                                     {"transaction_id", std::to_string(march)},
                                                     {"date", "2027-03-15"}}));
    // 2 April 2027 is period 10 of 2026 by a July start, but 2026's periods are laid out by
    // the calendar and none of them holds it.
    const json row = {{"date", "2027-04-02"},
                      {"journal_id", "MEMO"},
                      {"description", "Inkoop"},
                      {"expense_account_id", "40000"},
                      {"counter_account_id", "11000"},
                      {"amount", "50.00"},
                      {"vat_rate", 0}};
    for (const auto& r : {b.enter(2026, 10, "2027-04-02", {{"40000", "50.00", "Debit"}, {"11000", "50.00", "Credit"}}),
                          b.send("POST", "/api/v1/journals/book-batch",
                                 json{{"company_id", "default"}, {"items", json::array({row})}})}) {
        EXPECT_NE(r.body.find("error.period.no_period_holds_date|date=2027-04-02&fiscal_year=2026"), std::string::npos)
            << r.body;
    }
    EXPECT_EQ(b.books_text(), before);
    EXPECT_EQ(db_text(b.db,
                      "SELECT group_concat(fiscal_year || '/' || period_number || ' ' || start_date, ';') FROM "
                      "fiscal_periods"),
              periods);
    db_exec(b.db, "UPDATE settings SET value = '1' WHERE company_id = 'default' AND key = 'fiscal_year_start_month'");

    // 2027's periods laid out: its bookings stay where they are, but 2026 holds nothing and
    // a July start would lay it out anew over 15 March.
    b.ok(b.post("/api/v1/periods?company_id=default&year=2027"));
    const auto covered = b.set_start_month("default", "7");
    EXPECT_EQ(covered.status, 400) << covered.body;
    EXPECT_EQ(body_of(covered)["error"],
              "Cannot change the fiscal year start month from 1 to 7: fiscal year 2027 of "
              "company 'default' holds booking " +
                  std::to_string(march) +
                  ", whose date fiscal year 2026 would cover once its periods are laid out anew");
    EXPECT_EQ(b.start_month(), "1");
    EXPECT_EQ(b.set_start_month("default", "01").status, 200);  // the month that holds

    create_company(b.db, "leeg", "Leeg BV");
    ASSERT_EQ(b.set_start_month("leeg", "7").status, 200);
    b.ok(b.post("/api/v1/periods?company_id=leeg&year=2026"));
    EXPECT_EQ(
        db_text(b.db, "SELECT MIN(start_date) || '..' || MAX(end_date) FROM fiscal_periods WHERE company_id = 'leeg'"),
        "2026-07-01..2027-06-30");
}

// 2026 booked and closed: its close carried every year before it, so a sale of 10 June 2025
// and a bank line of 1 July 2025 are refused on every road, naming 2026's opening, and
// nothing is stored. After the reopen they are booked; 2025 closes first, then 2026, and
// 2027's balance sheet holds what the debtors report and the bank hold:
//   debtors 1,210.00 (F26-001) + 242.00 (F25-900) = 1,452.00;
//   bank    1,000.00 (capital 2026) + 500.00 (2025) = 1,500.00.
TEST(FiscalPlaces, ABookingBeforeAClosedYearWaitsForTheReopen) {
    Places b;
    b.entered(2026, 1, "2026-01-05", {{"11000", "1000.00", "Debit"}, {"20000", "1000.00", "Credit"}});
    b.entered(2026, 3, "2026-03-10", Places::sale("D101", "F26-001", "1000.00", "210.00", "1210.00"), "VERKOOP");
    ASSERT_EQ(b.close(2026), "closed");

    const json bank_line = {{"date", "2025-07-01"},
                            {"journal_id", "MEMO"},
                            {"description", "Storting"},
                            {"lines", json::array({{{"account_id", "11000"}, {"debit", "500.00"}},
                                                   {{"account_id", "20000"}, {"credit", "500.00"}}})}};
    const auto import_bank_line = [&] {
        return b.send("POST", "/api/v1/journals/import-entries?force=true",
                      json{{"company_id", "default"}, {"entries", json::array({bank_line})}});
    };
    const auto book_sale = [&] {
        return b.enter(2025, 6, "2025-06-10", Places::sale("D102", "F25-900", "200.00", "42.00", "242.00"), "VERKOOP");
    };
    struct Road {
        const char* name;
        std::function<HttpResult()> run;
    };
    const std::vector<Road> roads = {
        {"manual booking", book_sale},
        {"entry import", import_bank_line},
        {"batch row",
         [&] {
             const json row = {{"date", "2025-07-02"},
                               {"journal_id", "MEMO"},
                               {"description", "Inkoop"},
                               {"expense_account_id", "40000"},
                               {"counter_account_id", "11000"},
                               {"amount", "50.00"},
                               {"vat_rate", 0}};
             return b.send("POST", "/api/v1/journals/book-batch",
                           json{{"company_id", "default"}, {"items", json::array({row})}});
         }},
        {"quick booking",
         [&] {
             return b.send("POST", "/api/v1/transactions/quick-book?force=true",
                           {{"company_id", "default"},
                            {"kind", "expense"},
                            {"amount_inc_vat", "50.00"},
                            {"vat_rate", 0},
                            {"date", "2025-07-03"},
                            {"category_account_id", "40000"},
                            {"payment_account_id", "11000"}});
         }},
    };
    const std::string before = b.books_text();
    for (const auto& road : roads) {
        const auto r = road.run();
        const std::string name = road.name;
        // The roads of many rows answer per row, with the refusal's text.
        if (name == "batch row") {
            EXPECT_EQ(body_of(r)["items"][0]["error"], "Period 0 of year 2026 is closed - no mutations allowed")
                << r.body;
        } else if (name == "entry import") {
            EXPECT_EQ(body_of(r)["status"], "partial_success") << r.body;
            EXPECT_NE(r.body.find("Period 0 of year 2026 is closed"), std::string::npos) << r.body;
        } else {
            EXPECT_EQ(closed_reply(r), R"(403 error.period_closed {"year":2026,"period":0})") << name;
        }
        EXPECT_EQ(b.books_text(), before) << name;
    }

    ASSERT_EQ(b.close(2026, "reopen"), "reopened");
    ASSERT_EQ(book_sale().status, 200);
    const auto imported = import_bank_line();
    ASSERT_EQ(imported.status, 200) << imported.body;
    const auto out_of_order = b.send("POST", "/api/v1/yearend/2026/close?company_id=default");
    EXPECT_EQ(body_of(out_of_order)["error_key"], "error.yearend.earlier_year_open") << out_of_order.body;
    ASSERT_EQ(b.close(2025), "closed");
    ASSERT_EQ(b.close(2026), "closed");

    EXPECT_EQ(b.asset(2027, "13000"), "1452.00");
    EXPECT_EQ(b.owed("debtors", 2027), "D101 1210.00; D102 242.00; total 1452.00");
    EXPECT_EQ(b.asset(2027, "11000"), "1500.00");
    EXPECT_EQ(b.balance(2027, "11000").to_string(), "1500.00");
}

// An opening typed per invoice in period 0 of 2026; Q1 booked, filed and its periods closed
// by hand. Period 0 is no period a return covers or a period close closes: the opening is
// corrected (bank 5,000.00 → 5,100.00) and a forgotten invoice of the take-over (F25-102,
// 605.00) is added in it, while Q1's worksheet and its filed snapshot stay as they were and
// a booking in Q1 itself is still refused. Once 2026's own close stands, period 0 is closed:
// a change to the opening, its delete and a new booking in it are refused naming period 0.
TEST(FiscalPlaces, TheOpeningIsCorrectedInPeriodZeroWhileQ1IsFiledAndClosed) {
    Places b;
    db_exec(b.db, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'D103', 'Restaurant Zeezicht')");
    const std::vector<EntryLine> typed = {{"11000", "5000.00", "Debit"},
                                          {"13000", "1210.00", "Debit", "D101", "F25-101"},
                                          {"20000", "6210.00", "Credit"}};
    const std::int64_t opening = b.entered(2026, 0, "2026-01-01", typed);
    b.entered(2026, 2, "2026-02-10", Places::sale("D102", "F26-001", "100.00", "21.00", "121.00"), "VERKOOP");
    b.ok(b.post("/api/v1/periods?company_id=default&year=2026"));
    const std::string worksheet =
        "/api/v1/vat/ob-worksheet?company_id=default&fiscal_year=2026&from_period=1&to_period=3";
    const json q1 = b.ok(b.get(worksheet));
    ASSERT_EQ(b.ok(b.post("/api/v1/vat/return-status?company_id=default",
                          json{{"fiscal_year", 2026},
                               {"period_type", "quarter"},
                               {"period_number", 1},
                               {"reference", "Q1"},
                               {"rubrieken", {{"r1a_rev", 100}, {"r1a_vat", 21}, {"r5g", 21}}}}))["status"],
              "filed");
    const json filed = b.ok(b.get("/api/v1/vat/return-status?company_id=default&fiscal_year=2026"));
    for (int p = 1; p <= 3; ++p) {
        b.ok(b.post("/api/v1/periods/close?company_id=default&year=2026&period=" + std::to_string(p)));
    }

    json corrected = memorial_entry("default", 2026, 0, "2026-01-01",
                                    {{"11000", "5100.00", "Debit"},
                                     {"13000", "1210.00", "Debit", "D101", "F25-101"},
                                     {"20000", "6310.00", "Credit"}});
    corrected["id"] = opening;
    const auto updated = b.send("PUT", "/api/v1/transactions/update", corrected);
    EXPECT_EQ(updated.status, 200) << updated.body;
    const std::int64_t forgotten = b.entered(
        2026, 0, "2026-01-01", {{"13000", "605.00", "Debit", "D103", "F25-102"}, {"20000", "605.00", "Credit"}});
    EXPECT_EQ(b.place_of(forgotten), "2026/0");
    EXPECT_EQ(closed_reply(b.enter(2026, 2, "2026-02-15", {{"11000", "10.00", "Debit"}, {"80000", "10.00", "Credit"}})),
              R"(403 error.period_closed {"year":2026,"period":2})");

    EXPECT_EQ(b.ok(b.get(worksheet)), q1);
    EXPECT_EQ(b.ok(b.get("/api/v1/vat/return-status?company_id=default&fiscal_year=2026")), filed);
    EXPECT_EQ(b.balance(2026, "11000").to_string(), "5100.00");
    EXPECT_EQ(b.balance(2026, "13000").to_string(), "1936.00");  // 1,210.00 + 121.00 + 605.00
    EXPECT_EQ(b.owed("debtors", 2026), "D101 1210.00; D102 121.00; D103 605.00; total 1936.00");

    ASSERT_EQ(b.close(2026), "closed");
    const std::string before = b.books_text();
    corrected["lines"][0]["amount"] = "5200.00";
    corrected["lines"][2]["amount"] = "6410.00";
    const std::string period_zero = R"(403 error.period_closed {"year":2026,"period":0})";
    EXPECT_EQ(closed_reply(b.send("PUT", "/api/v1/transactions/update", corrected)), period_zero);
    EXPECT_EQ(closed_reply(currency_books::remove_booking(b, opening)), period_zero);
    EXPECT_EQ(closed_reply(b.enter(2026, 0, "2026-01-01", {{"11000", "1.00", "Debit"}, {"20000", "1.00", "Credit"}})),
              period_zero);
    EXPECT_EQ(b.books_text(), before);
}

// 2026 closed here: its opening of 2027 carries F26-001 per account, and the item stays the
// 2026 lines. A further opening typed in period 0 of 2027 with a line on that invoice would
// move the ledger and no item: refused naming the invoice and the close's opening, on a new
// booking and on an update alike, and nothing is stored. A period-0 booking naming no item
// (bank to cash) passes. The 2027 ledger and the debtors then agree at 1,210.00.
TEST(FiscalPlaces, AYearHoldsOneOpening) {
    Places b;
    b.entered(2026, 3, "2026-03-10", Places::sale("D101", "F26-001", "1000.00", "210.00", "1210.00"), "VERKOOP");
    ASSERT_EQ(b.close(2026), "closed");
    const std::int64_t opening = b.opening_of(2027);
    ASSERT_GT(opening, 0);

    const json second = {{"fiscal_year", "2027"},
                         {"invoice_ref", "F26-001"},
                         {"relation_id", "D101"},
                         {"account_id", "13000"},
                         {"transaction_id", std::to_string(opening)}};
    const std::string before = b.books_text();
    const auto refused = b.enter(2027, 0, "2027-01-01",
                                 {{"13000", "1210.00", "Debit", "D101", "F26-001"}, {"20000", "1210.00", "Credit"}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error_key"], "error.period.second_opening");
    EXPECT_EQ(body_of(refused)["error_params"], second);
    EXPECT_EQ(b.books_text(), before);

    const std::int64_t cash =
        b.entered(2027, 0, "2027-01-01", {{"10000", "100.00", "Debit"}, {"11000", "100.00", "Credit"}});
    json changed = memorial_entry("default", 2027, 0, "2027-01-01",
                                  {{"13000", "100.00", "Debit", "D101", "F26-001"}, {"11000", "100.00", "Credit"}});
    changed["id"] = cash;
    const std::string with_cash = b.books_text();
    const auto update = b.send("PUT", "/api/v1/transactions/update", changed);
    EXPECT_EQ(update.status, 400) << update.body;
    EXPECT_EQ(body_of(update)["error_params"], second);
    EXPECT_EQ(b.books_text(), with_cash);

    EXPECT_EQ(b.balance(2027, "13000").to_string(), "1210.00");
    EXPECT_EQ(b.owed("debtors", 2027), "D101 1210.00; total 1210.00");
    EXPECT_EQ(b.open_items(), "F26-001 1210.00; ");
}

// What the close of last year booked stands until its reopen: its opening of this year is
// refused to update, delete, reverse (a storno dated today), move to another account in bulk
// or delete in bulk (409, naming the close and the reopen), its closing booking by its closed
// period; a bulk delete over the range deletes only the booking beside them (30.00 out of
// the bank). This year keeps the bank the close carried, 1,121.00, and last year stays
// closed; the reopen then takes both away.
TEST(FiscalPlaces, WhatTheCloseBookedChangesOnlyThroughItsReopen) {
    Places b;
    const int last = currency_books::this_year() - 1;
    const std::string y = std::to_string(last);
    const std::string next = std::to_string(last + 1);
    b.entered(last, 1, y + "-01-05", {{"11000", "1000.00", "Debit"}, {"20000", "1000.00", "Credit"}});
    b.entered(last, 3, y + "-03-10",
              {{"11000", "121.00", "Debit"}, {"80000", "100.00", "Credit"}, {"15010", "21.00", "Credit"}});
    ASSERT_EQ(b.close(last), "closed");
    const std::int64_t closing = db_scalar(
        b.db, "SELECT json_extract(value, '$.closing_id') FROM server_marks WHERE key = 'yearend_generated_" + y + "'");
    const std::int64_t opening = b.opening_of(last + 1);
    ASSERT_GT(closing, 0);
    ASSERT_GT(opening, 0);
    const std::int64_t beside =
        b.entered(last + 1, 1, next + "-01-20", {{"40000", "30.00", "Debit"}, {"11000", "30.00", "Credit"}});

    const json refusal = {{"id", std::to_string(opening)},
                          {"fiscal_year", y},
                          {"booking", "opening"},
                          {"reopen", "/api/v1/yearend/" + y + "/reopen"}};
    json rewritten = memorial_entry("default", last + 1, 0, next + "-01-01",
                                    {{"11000", "2000.00", "Debit"}, {"20000", "2000.00", "Credit"}});
    rewritten["id"] = opening;
    rewritten["journal_id"] = "BEGIN";
    struct Road {
        const char* name;
        std::function<HttpResult()> run;
    };
    const std::vector<Road> roads = {
        {"update", [&] { return b.send("PUT", "/api/v1/transactions/update", rewritten); }},
        {"delete", [&] { return currency_books::remove_booking(b, opening); }},
        {"reversal",
         [&] {
             return b.send("POST", "/api/v1/transactions/reverse", {{"id", opening}});
         }},
        {"bulk edit",
         [&] {
             return b.send(
                 "POST", "/api/v1/bulk-edit/apply",
                 {{"company_id", "default"},
                  {"filter", {{"account_id", "11000"}, {"date_from", next + "-01-01"}, {"date_to", next + "-01-01"}}},
                  {"action", {{"type", "move_account"}, {"new_account_id", "10000"}}}});
         }},
    };
    const std::string before = b.books_text();
    for (const auto& road : roads) {
        const auto r = road.run();
        EXPECT_EQ(r.status, 409) << road.name << ": " << r.body;
        EXPECT_EQ(body_of(r)["error_key"], "error.transaction.year_end_close") << road.name;
        EXPECT_EQ(body_of(r)["error_params"], refusal) << road.name;
        EXPECT_EQ(b.books_text(), before) << road.name;
    }
    json closing_changed =
        memorial_entry("default", last, 12, y + "-12-31", {{"99998", "1.00", "Debit"}, {"99997", "1.00", "Credit"}});
    closing_changed["id"] = closing;
    EXPECT_EQ(closed_reply(b.send("PUT", "/api/v1/transactions/update", closing_changed)),
              R"(403 error.period_closed {"year":)" + y + R"(,"period":12})");
    EXPECT_EQ(b.books_text(), before);

    const json bulk =
        b.ok(b.send("POST", "/api/v1/transactions/bulk",
                    {{"company_id", "default"}, {"action", "delete"}, {"ids", {closing, opening, beside}}}));
    EXPECT_EQ(bulk["succeeded"], json::array({beside}));
    EXPECT_EQ(bulk["failed"],
              json::array({{{"id", closing}, {"error", "Period 12 of year " + y + " is closed - no mutations allowed"}},
                           {{"id", opening}, {"error", "error.transaction.year_end_close"}}}));
    EXPECT_EQ(b.balance(last + 1, "11000").to_string(), "1121.00");
    EXPECT_EQ(b.ok(b.get("/api/v1/yearend/status?company_id=default"))["years"][0]["is_closed"], true);

    const json reopened = b.ok(b.post("/api/v1/yearend/" + y + "/reopen?company_id=default"));
    EXPECT_EQ(reopened["bookings_removed"], 2);
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE id IN (" + std::to_string(closing) + ", " +
                                  std::to_string(opening) + ")"),
              0);
}

// A fiscal year that starts in July: 1 March of the year 1 lies in fiscal year 0 and 31
// December 9999 in fiscal year 9999, which would run into the year 10000. Neither year can
// have periods, and every road refuses a date in them as it refuses their periods.
TEST(FiscalPlaces, ADateWhoseYearCanNeverHavePeriodsIsRefused) {
    Places b;
    db_exec(b.db, "UPDATE settings SET value = '7' WHERE company_id = 'default' AND key = 'fiscal_year_start_month'");
    struct Case {
        const char* date;
        int year;
        int period;
    };
    for (const Case& c : {Case{"0001-03-01", 0, 9}, Case{"9999-12-31", 9999, 6}}) {
        SCOPED_TRACE(c.date);
        const auto periods = b.post("/api/v1/periods?company_id=default&year=" + std::to_string(c.year));
        EXPECT_EQ(body_of(periods)["error_key"], "error.period.invalid_year") << periods.body;
        const json row = {{"date", c.date},
                          {"journal_id", "MEMO"},
                          {"description", "Inkoop"},
                          {"expense_account_id", "40000"},
                          {"counter_account_id", "11000"},
                          {"amount", "50.00"},
                          {"vat_rate", 0}};
        const auto manual =
            b.enter(c.year, c.period, c.date, {{"40000", "50.00", "Debit"}, {"11000", "50.00", "Credit"}});
        EXPECT_EQ(manual.status, 400) << manual.body;
        EXPECT_EQ(body_of(manual)["error_key"], "error.period.invalid_year");
        const auto batch = b.send("POST", "/api/v1/journals/book-batch",
                                  json{{"company_id", "default"}, {"items", json::array({row})}});
        EXPECT_EQ(body_of(batch)["items"][0]["error"], "Validation error: error.period.invalid_year") << batch.body;
        const auto quick = b.send("POST", "/api/v1/transactions/quick-book?force=true",
                                  {{"company_id", "default"},
                                   {"kind", "expense"},
                                   {"amount_inc_vat", "50.00"},
                                   {"vat_rate", 0},
                                   {"date", c.date},
                                   {"category_account_id", "40000"},
                                   {"payment_account_id", "11000"}});
        EXPECT_EQ(body_of(quick)["error_key"], "error.period.invalid_year") << quick.body;
    }
    EXPECT_EQ(b.bookings(), 0);
}

// An audit file of 2024 whose transaction 42 in journal MEM is dated 10 January 2025 in
// period 12, and the same file while period 3 of 2024 is closed: each is refused whole with
// the key, status and parameters every road gives (the closed period 403), the answer
// naming the file's journal and number, and nothing of the file is stored.
TEST(FiscalPlaces, AnAuditFilesRefusedBookingIsNamedByJournalAndNumber) {
    Places b;
    const auto import = [&](const std::string& file) {
        return b.server.client().request(
            "POST", "/api/v1/xaf/import?company_id=default",
            "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xaf\"\r\nContent-Type: "
            "application/xml\r\n\r\n" +
                file + "\r\n--XyZb--\r\n",
            b.auth, "multipart/form-data; boundary=XyZb");
    };
    const std::string file = audit_fixture("minimal.xaf");
    const std::string misdated = replaced(file, "<periodNumber>3</periodNumber>\n          <trDt>2024-03-05</trDt>",
                                          "<periodNumber>12</periodNumber>\n          <trDt>2025-01-10</trDt>");
    const auto relations = [&] { return db_scalar(b.db, "SELECT COUNT(*) FROM relations"); };
    const std::int64_t held = relations();

    const auto refused = import(misdated);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error_key"], "error.period_mismatch");
    EXPECT_EQ(body_of(refused)["error_params"],
              json({{"fiscal_year", "2025"}, {"period_number", "1"}, {"journal_id", "MEM"}, {"transaction_nr", "42"}}));
    EXPECT_EQ(b.bookings(), 0);
    EXPECT_EQ(relations(), held);

    b.ok(b.post("/api/v1/periods?company_id=default&year=2024"));
    b.ok(b.post("/api/v1/periods/close?company_id=default&year=2024&period=3"));
    const auto closed = import(file);
    EXPECT_EQ(closed_reply(closed),
              R"(403 error.period_closed {"year":2024,"period":3,"journal_id":"MEM","transaction_nr":"42"})");
    EXPECT_EQ(b.bookings(), 0);
    EXPECT_EQ(relations(), held);
}

// The audit file's opening-balance mode `overwrite` replaces the company's opening rows of
// the file's year by the file's: not the opening of 2024 that the close of 2023 booked, which
// only the reopen takes away (409), and nothing of the file is stored.
TEST(FiscalPlaces, AnAuditFileReplacesNoOpeningTheCloseBooked) {
    Places b;
    b.entered(2023, 5, "2023-05-10", {{"11000", "1000.00", "Debit"}, {"20000", "1000.00", "Credit"}});
    ASSERT_EQ(b.close(2023), "closed");
    const std::int64_t opening = b.opening_of(2024);
    ASSERT_GT(opening, 0);
    const std::string before = b.books_text();
    const auto replaced_opening = b.server.client().request(
        "POST", "/api/v1/xaf/import?company_id=default&opening_balance_mode=overwrite",
        "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xaf\"\r\nContent-Type: "
        "application/xml\r\n\r\n" +
            audit_fixture("minimal.xaf") + "\r\n--XyZb--\r\n",
        b.auth, "multipart/form-data; boundary=XyZb");
    EXPECT_EQ(replaced_opening.status, 409) << replaced_opening.body;
    EXPECT_EQ(body_of(replaced_opening)["error_key"], "error.transaction.year_end_close");
    EXPECT_EQ(body_of(replaced_opening)["error_params"]["id"], std::to_string(opening));
    EXPECT_EQ(b.books_text(), before);
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM ledger_accounts WHERE id = '8000'"), 0);
}

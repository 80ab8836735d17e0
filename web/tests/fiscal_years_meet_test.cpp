// Every date lies in exactly one fiscal year, over HTTP: a company made on the calendar
// default and set to another start month gets that month's years from its first, booked and
// closed in order; a switch that would leave dates in no year or in two is refused and
// saves nothing; and no road lays out or books into a year that does not meet the years
// laid out before and after it.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "audit_fixtures.hpp"
#include "memorial_entry.hpp"
#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// An office's installation with an administrator signed in; its companies are made through
// the route, with the wholesaler's chart.
struct Office {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    HttpResult send(const std::string& method, const std::string& path, const json& body = json::object()) const {
        return server.client().request(method, path, body.dump(), auth);
    }
    json ok(const HttpResult& r) const {
        EXPECT_EQ(r.status, 200) << r.body;
        return body_of(r);
    }
    // A company as an office makes one: the route lays out the current year by the default
    // start month (January), and 2026 is laid out the same way.
    void make(const std::string& id) const {
        ok(send("POST", "/api/v1/companies", {{"id", id}, {"name", id + " BV"}}));
        ok(send("POST", "/api/v1/coa-templates/apply", {{"company_id", id}, {"template_id", "groothandel"}}));
        ok(send("POST", "/api/v1/periods?company_id=" + id + "&year=2026"));
    }
    HttpResult set_start_month(const std::string& company, const std::string& month) const {
        return send("POST", "/api/v1/settings",
                    {{"company_id", company}, {"key", "fiscal_year_start_month"}, {"value", month}});
    }
    std::string start_month(const std::string& company) const {
        return db_text(db, "SELECT IFNULL((SELECT value FROM settings WHERE company_id = '" + company +
                               "' AND key = 'fiscal_year_start_month'), '-')");
    }
    HttpResult enter(const std::string& company, int year, int period, const std::string& date,
                     const std::vector<EntryLine>& lines) const {
        return send("POST", "/api/v1/journals/book?force=true", memorial_entry(company, year, period, date, lines));
    }
    std::int64_t entered(const std::string& company, int year, int period, const std::string& date,
                         const std::vector<EntryLine>& lines) const {
        const auto r = enter(company, year, period, date, lines);
        EXPECT_EQ(r.status, 200) << date << ": " << r.body;
        return body_of(r).value("id", std::int64_t{0});
    }
    // "first..last/count" of a year's periods, "-" when none is laid out.
    std::string span(const std::string& company, int year) const {
        return db_text(db,
                       "SELECT IFNULL(MIN(start_date) || '..' || MAX(end_date) || '/' || COUNT(*), '-') FROM "
                       "fiscal_periods WHERE company_id = '" + company + "' AND fiscal_year = " + std::to_string(year));
    }
    std::string periods(const std::string& company) const {
        return db_text(db,
                       "SELECT IFNULL(group_concat(r, ';'), '') FROM (SELECT fiscal_year || '/' || period_number || "
                       "' ' || start_date || ' ' || end_date || ' ' || status AS r FROM fiscal_periods WHERE "
                       "company_id = '" + company + "' ORDER BY fiscal_year, period_number)");
    }
    // Pairs of consecutive laid-out years that do not meet, and pairs of periods that share
    // a day: both none while every date lies in one year.
    std::int64_t years_apart(const std::string& company) const {
        const std::string years = "(SELECT fiscal_year AS y, MIN(start_date) AS s, MAX(end_date) AS e FROM "
                                  "fiscal_periods WHERE company_id = '" + company + "' GROUP BY fiscal_year)";
        return db_scalar(db, "SELECT COUNT(*) FROM " + years + " a JOIN " + years +
                                 " b ON b.y = a.y + 1 WHERE date(a.e, '+1 day') <> b.s");
    }
    std::int64_t overlapping_periods(const std::string& company) const {
        return db_scalar(db,
                         "SELECT COUNT(*) FROM fiscal_periods a JOIN fiscal_periods b ON a.company_id = b.company_id "
                         "AND (a.fiscal_year, a.period_number) < (b.fiscal_year, b.period_number) AND a.start_date <= "
                         "b.end_date AND b.start_date <= a.end_date WHERE a.company_id = '" + company + "'");
    }
    std::string books(const std::string& company) const {
        return db_text(db,
                       "SELECT IFNULL(group_concat(r, ';'), '') FROM (SELECT t.id || ' ' || t.fiscal_year || '/' || "
                       "t.period_number || ' ' || t.date || ' ' || l.account_id || ' ' || l.debit_credit || ' ' || "
                       "l.amount AS r FROM transactions t JOIN transaction_lines l ON l.company_id = t.company_id AND "
                       "l.transaction_id = t.id WHERE t.company_id = '" + company + "' ORDER BY t.id, l.line_nr)");
    }
    // "year/period date" of a company's booking, and its lines as "account side amount; ...".
    std::string place_of(const std::string& company, std::int64_t id) const {
        return db_text(db, "SELECT fiscal_year || '/' || period_number || ' ' || date FROM transactions WHERE "
                           "company_id = '" + company + "' AND id = " + std::to_string(id));
    }
    std::string lines_of(const std::string& company, std::int64_t id) const {
        return db_text(db,
                       "SELECT group_concat(account_id || ' ' || debit_credit || ' ' || amount, '; ') FROM (SELECT * "
                       "FROM transaction_lines WHERE company_id = '" + company + "' AND transaction_id = " +
                           std::to_string(id) + " ORDER BY line_nr)");
    }
    std::int64_t opening_of(const std::string& company, int year) const {
        return db_scalar(db, "SELECT IFNULL((SELECT id FROM transactions WHERE company_id = '" + company +
                                 "' AND fiscal_year = " + std::to_string(year) + " AND period_number = 0), 0)");
    }
    HttpResult close(const std::string& company, int year) const {
        return send("POST", "/api/v1/yearend/" + std::to_string(year) + "/close?company_id=" + company);
    }
};

// A sale on an invoice with 21% VAT, and a purchase paid from the bank.
std::vector<EntryLine> sale(const std::string& net, const std::string& vat, const std::string& gross) {
    return {{"13000", gross, "Debit"}, {"80000", net, "Credit"}, {"15010", vat, "Credit"}};
}
std::vector<EntryLine> purchase(const std::string& amount) {
    return {{"40000", amount, "Debit"}, {"11000", amount, "Credit"}};
}

// The error key and parameters of a refusal.
std::string refusal(const HttpResult& r) {
    const json b = body_of(r);
    return std::to_string(r.status) + " " + b.value("error_key", std::string()) + " " +
           (b.contains("error_params") ? b["error_params"].dump() : std::string());
}

std::string apart(const char* key, int year, int other, const std::string& from, const std::string& to) {
    return "400 " + std::string(key) + " " +
           json({{"fiscal_year", std::to_string(year)},
                 {"other_fiscal_year", std::to_string(other)},
                 {"start_date", from},
                 {"end_date", to}})
               .dump();
}

}  // namespace

// A company made on the calendar default (its 2026 laid out January to December, empty) and
// set to April or July: the save lays 2026 out anew from the new month at once. Booked on a
// sale of 1,000.00 + 210.00 VAT in 2026's second month, a purchase of 400.00 on 10 February
// 2027 (still 2026) and a sale of 500.00 + 105.00 VAT in 2027's second month, and closed in
// order:
//   2026: result 1,000.00 − 400.00 = 600.00, on the last day of its twelfth month; the
//         opening of 2027 carries bank −400.00, debtors 1,210.00, VAT −210.00 and equity
//         −600.00 (debit 1,210.00 = credit 400.00 + 210.00 + 600.00);
//   2027: result 500.00; the opening of 2028 carries bank −400.00, debtors 1,210.00 + 605.00
//         = 1,815.00, VAT −210.00 − 105.00 = −315.00 and equity −600.00 − 500.00 = −1,100.00
//         (debit 1,815.00 = credit 400.00 + 315.00 + 1,100.00).
// No two laid-out years leave a day between them or share one.
TEST(FiscalYearsMeet, ACompanySetToAnotherStartMonthAfterItWasMadeKeepsThatMonthsYears) {
    struct Case {
        const char* company;
        const char* month;
        const char* first_sale;     // in period 2 of 2026
        int calendar_period;        // where the calendar layout put it
        int purchase_period;        // 10 February 2027, in 2026
        const char* second_sale;    // in period 2 of 2027
        const char* year_2026;
        const char* year_2027;
        const char* year_2028;
        const char* last_2026;
        const char* first_2027;
        const char* last_2027;
        const char* first_2028;
    };
    const Case cases[] = {
        {"apr", "4", "2026-05-10", 5, 11, "2027-05-10", "2026-04-01..2027-03-31/12", "2027-04-01..2028-03-31/12",
         "2028-04-01..2029-03-31/12", "2027-03-31", "2027-04-01", "2028-03-31", "2028-04-01"},
        {"jul", "7", "2026-08-10", 8, 8, "2027-08-10", "2026-07-01..2027-06-30/12", "2027-07-01..2028-06-30/12",
         "2028-07-01..2029-06-30/12", "2027-06-30", "2027-07-01", "2028-06-30", "2028-07-01"},
    };
    Office o;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.company);
        const std::string co = c.company;
        o.make(co);
        ASSERT_EQ(o.span(co, 2026), "2026-01-01..2026-12-31/12");

        const json saved = o.ok(o.set_start_month(co, c.month));
        EXPECT_EQ(saved, json({{"status", "saved"}, {"key", "fiscal_year_start_month"}}));
        EXPECT_EQ(o.span(co, 2026), c.year_2026);
        EXPECT_EQ(o.years_apart(co), 0);
        EXPECT_EQ(o.overlapping_periods(co), 0);

        // The calendar's place of the first sale is no place of it any more.
        EXPECT_EQ(refusal(o.enter(co, 2026, c.calendar_period, c.first_sale, sale("1000.00", "210.00", "1210.00"))),
                  R"(400 error.period_mismatch {"fiscal_year":"2026","period_number":"2"})");
        const std::int64_t first = o.entered(co, 2026, 2, c.first_sale, sale("1000.00", "210.00", "1210.00"));
        EXPECT_EQ(o.place_of(co, first), "2026/2 " + std::string(c.first_sale));
        o.ok(o.send("POST", "/api/v1/periods?company_id=" + co + "&year=2027"));
        EXPECT_EQ(o.span(co, 2027), c.year_2027);
        const std::int64_t bought = o.entered(co, 2026, c.purchase_period, "2027-02-10", purchase("400.00"));
        EXPECT_EQ(o.place_of(co, bought), "2026/" + std::to_string(c.purchase_period) + " 2027-02-10");
        const std::int64_t second = o.entered(co, 2027, 2, c.second_sale, sale("500.00", "105.00", "605.00"));
        EXPECT_EQ(o.place_of(co, second), "2027/2 " + std::string(c.second_sale));

        const json closed_2026 = o.ok(o.close(co, 2026));
        ASSERT_EQ(closed_2026["status"], "closed") << closed_2026.dump();
        EXPECT_EQ(closed_2026["net_result"], "600.00");
        const std::int64_t closing_2026 = closed_2026["result_booking_id"];
        EXPECT_EQ(o.place_of(co, closing_2026), "2026/12 " + std::string(c.last_2026));
        EXPECT_EQ(o.lines_of(co, closing_2026), "99998 Debit 600.00; 99997 Credit 600.00");
        const std::int64_t opening_2027 = o.opening_of(co, 2027);
        EXPECT_EQ(o.place_of(co, opening_2027), "2027/0 " + std::string(c.first_2027));
        EXPECT_EQ(o.lines_of(co, opening_2027),
                  "11000 Credit 400.00; 13000 Debit 1210.00; 15010 Credit 210.00; 99997 Credit 600.00");

        const json closed_2027 = o.ok(o.close(co, 2027));
        ASSERT_EQ(closed_2027["status"], "closed") << closed_2027.dump();
        EXPECT_EQ(closed_2027["net_result"], "500.00");
        const std::int64_t closing_2027 = closed_2027["result_booking_id"];
        EXPECT_EQ(o.place_of(co, closing_2027), "2027/12 " + std::string(c.last_2027));
        EXPECT_EQ(o.lines_of(co, closing_2027), "99998 Debit 500.00; 99997 Credit 500.00");
        EXPECT_EQ(o.span(co, 2028), c.year_2028);
        const std::int64_t opening_2028 = o.opening_of(co, 2028);
        EXPECT_EQ(o.place_of(co, opening_2028), "2028/0 " + std::string(c.first_2028));
        EXPECT_EQ(o.lines_of(co, opening_2028),
                  "11000 Credit 400.00; 13000 Debit 1815.00; 15010 Credit 315.00; 99997 Credit 1100.00");

        EXPECT_EQ(o.years_apart(co), 0);
        EXPECT_EQ(o.overlapping_periods(co), 0);
    }
}

// A year that keeps its periods (it holds a booking, or a closed period) and the years a new
// start month gives around it would not meet: the save is refused with 400, naming the year,
// its days and the days that would lie in no year or in two, and nothing is saved, laid out
// or moved. A save for company "default" counts for the companies that follow it.
//   calendar 2026 → April: 2025 would run to 31 March 2026, over 2026's first quarter, and
//   2027 start on 1 April 2027, three months after 2026 ends;
//   July 2026 (1 July 2026 .. 30 June 2027) → January: 2026's first half before it lies in no
//   year, and 2027 would start in the middle of it.
TEST(FiscalYearsMeet, ASwitchThatLeavesDatesInNoYearOrInTwoIsRefused) {
    const std::string transition = " (a changed fiscal year needs a transition year, which the system does not make)";
    const std::string calendar_to_april =
        "Cannot change the fiscal year start month from 1 to 4: fiscal year 2026 of company 'kal' holds bookings and "
        "runs from 2026-01-01 to 2026-12-31, so with fiscal years from April the dates 2026-01-01 to 2026-03-31 would "
        "lie in both fiscal years 2025 and 2026 and the dates 2027-01-01 to 2027-03-31 would lie in no fiscal year" +
        transition;
    struct Case {
        const char* name;
        const char* company;
        const char* made_with;  // the start month saved while the company was empty
        std::function<void(const Office&)> fill;
        const char* saved_for;
        const char* wanted;
        std::string error;
    };
    const auto sold = [](const char* co, int period, const char* date) {
        return [=](const Office& o) { o.entered(co, 2026, period, date, sale("100.00", "21.00", "121.00")); };
    };
    const std::vector<Case> cases = {
        {"a booked calendar company to April", "kal", nullptr, sold("kal", 5, "2026-05-10"), "kal", "4",
         calendar_to_april},
        {"the same through company default", "kal", nullptr, sold("kal", 5, "2026-05-10"), "default", "4",
         calendar_to_april},
        {"a booked July company to January", "jul", "7", sold("jul", 2, "2026-08-10"), "jul", "1",
         "Cannot change the fiscal year start month from 7 to 1: fiscal year 2026 of company 'jul' holds bookings and "
         "runs from 2026-07-01 to 2027-06-30, so with fiscal years from January the dates 2026-01-01 to 2026-06-30 "
         "would lie in no fiscal year and the dates 2027-01-01 to 2027-06-30 would lie in both fiscal years 2026 and "
         "2027" + transition},
        {"a calendar company with a closed period to April", "kal", nullptr,
         [](const Office& o) { o.ok(o.send("POST", "/api/v1/periods/close?company_id=kal&year=2026&period=1")); },
         "kal", "4",
         "Cannot change the fiscal year start month from 1 to 4: fiscal year 2026 of company 'kal' has closed "
         "periods and runs from 2026-01-01 to 2026-12-31, so with fiscal years from April the dates 2026-01-01 to "
         "2026-03-31 would lie in both fiscal years 2025 and 2026 and the dates 2027-01-01 to 2027-03-31 would lie "
         "in no fiscal year" + transition},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Office o;
        const std::string co = c.company;
        o.make(co);
        if (c.made_with) {
            ASSERT_EQ(o.set_start_month(co, c.made_with).status, 200);
        }
        c.fill(o);
        const std::string months = o.start_month(co) + " " + o.start_month("default");
        const std::string periods = o.periods(co);
        const std::string books = o.books(co);

        const auto r = o.set_start_month(c.saved_for, c.wanted);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(body_of(r)["error_key"], "error.validation");
        EXPECT_EQ(body_of(r)["error"], c.error);
        EXPECT_EQ(o.start_month(co) + " " + o.start_month("default"), months);
        EXPECT_EQ(o.periods(co), periods);
        EXPECT_EQ(o.books(co), books);
    }
}

// A calendar company whose 2026 holds a sale of 10 May 2026, with the start month set to
// April by another road (an older version, a copy of the books): 2026 keeps its calendar
// periods, and the April years around it would not meet it. Laying out 2027 (1 April 2027 ..)
// would leave January to March 2027 in no year; 2025 (.. 31 March 2026) would put 2026's
// first quarter in two. Every road that lays out a year or books into one not laid out is
// refused naming the years and the days between, and nothing changes: the periods route,
// the year-end close (its next year), the booking gate and an audit file's year. A year
// laid out by the old month that holds nothing gives way instead, and follows the start
// month: 10 February 2027 then lies in 2026, period 11.
TEST(FiscalYearsMeet, NoRoadLaysOutAYearThatDoesNotMeetItsNeighbours) {
    Office o;
    o.make("kal");
    o.entered("kal", 2026, 5, "2026-05-10", sale("100.00", "21.00", "121.00"));
    db_exec(o.db,
            "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('kal', 'fiscal_year_start_month', '4')");
    // The current year, laid out by the route, holds nothing and would give way: only 2026 stays.
    db_exec(o.db, "DELETE FROM fiscal_periods WHERE company_id = 'kal' AND fiscal_year <> 2026");

    const std::string gap_2027 = apart("error.period.gap_between_years", 2027, 2026, "2027-01-01", "2027-03-31");
    const std::string overlap_2025 = apart("error.period.years_overlap", 2025, 2026, "2026-01-01", "2026-03-31");
    std::string file_2025 = audit_fixture("minimal.xaf");
    for (std::size_t at; (at = file_2025.find("2024")) != std::string::npos;) file_2025.replace(at, 4, "2025");
    struct Road {
        const char* name;
        std::function<HttpResult()> run;
        std::string refused;
    };
    const std::vector<Road> roads = {
        {"periods of 2027", [&] { return o.send("POST", "/api/v1/periods?company_id=kal&year=2027"); }, gap_2027},
        {"periods of 2025", [&] { return o.send("POST", "/api/v1/periods?company_id=kal&year=2025"); }, overlap_2025},
        {"year-end close of 2026", [&] { return o.close("kal", 2026); }, gap_2027},
        {"booking of 10 May 2027",
         [&] { return o.enter("kal", 2027, 2, "2027-05-10", purchase("50.00")); }, gap_2027},
        {"booking of 10 December 2025",
         [&] { return o.enter("kal", 2025, 9, "2025-12-10", purchase("50.00")); }, overlap_2025},
        {"audit file of 2025",
         [&] {
             return o.server.client().request(
                 "POST", "/api/v1/xaf/import?company_id=kal",
                 "--XyZb\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.xaf\"\r\nContent-Type: "
                 "application/xml\r\n\r\n" +
                     file_2025 + "\r\n--XyZb--\r\n",
                 o.auth, "multipart/form-data; boundary=XyZb");
         },
         overlap_2025},
    };
    const std::string periods = o.periods("kal");
    const std::string books = o.books("kal");
    ASSERT_EQ(o.span("kal", 2026), "2026-01-01..2026-12-31/12");
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        EXPECT_EQ(refusal(road.run()), road.refused);
        EXPECT_EQ(o.periods("kal"), periods);
        EXPECT_EQ(o.books("kal"), books);
    }
    EXPECT_EQ(db_scalar(o.db, "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'kal' AND id = '8000'"), 0);

    // An empty calendar 2026 gives way to 2027's April periods instead.
    o.make("leeg");
    db_exec(o.db, "INSERT INTO settings (company_id, key, value) VALUES ('leeg', 'fiscal_year_start_month', '4')");
    db_exec(o.db, "DELETE FROM fiscal_periods WHERE company_id = 'leeg' AND fiscal_year <> 2026");
    o.ok(o.send("POST", "/api/v1/periods?company_id=leeg&year=2027"));
    EXPECT_EQ(o.span("leeg", 2027), "2027-04-01..2028-03-31/12");
    EXPECT_EQ(o.span("leeg", 2026), "-");
    const std::int64_t february = o.entered("leeg", 2026, 11, "2027-02-10", purchase("50.00"));
    EXPECT_EQ(o.place_of("leeg", february), "2026/11 2027-02-10");
    o.ok(o.send("POST", "/api/v1/periods?company_id=leeg&year=2026"));
    EXPECT_EQ(o.span("leeg", 2026), "2026-04-01..2027-03-31/12");
    EXPECT_EQ(o.years_apart("leeg"), 0);
    EXPECT_EQ(o.overlapping_periods("leeg"), 0);
}

// A company whose fiscal year starts in July, over HTTP: its periods, its close and reopen,
// its depreciation, its audit file, a start month set after the company was made, and the
// recurring run that one stuck template must not hold up.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "jobs_fixture.hpp"
#include "memorial_entry.hpp"
#include "test_server.hpp"
#include "validators.hpp"
#include "vorandel/api/fixed_assets/depreciation.hpp"
#include "vorandel/api/templates/booking_templates.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/web/clock.hpp"
#include "vorandel/web/scheduled_jobs.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// Company "july" with the chart "algemeen", the depreciation accounts and a fiscal year
// that starts in July; a system administrator signed in.
struct JulyBooks {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    JulyBooks() {
        create_company(db, "july", "Juli BV");
        db_exec(db, "INSERT INTO settings (company_id, key, value) VALUES ('july', 'fiscal_year_start_month', '7')");
        auto applied = server.client().post("/api/v1/coa-templates/apply",
                                            json{{"company_id", "july"}, {"template_id", "algemeen"}}.dump(), auth);
        EXPECT_EQ(applied.status, 200) << applied.body;
        db_exec(db,
                "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('july', '44400', 'Afschrijvingskosten', 'ProfitLoss'), "
                "('july', '00400', 'Cum. afschrijving', 'Balance')");
    }

    HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") const {
        return server.client().request(method, path, body, auth);
    }
    json ok(const std::string& method, const std::string& path, const std::string& body = "") const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return body_of(r);
    }

    // A memorial entry that names its year and period.
    HttpResult book(int year, int period, const std::string& date, const std::vector<EntryLine>& lines) const {
        return call("POST", "/api/v1/journals/book?force=true", memorial_entry("july", year, period, date, lines).dump());
    }

    // Revenue in August 2024 and costs in March 2025, both in fiscal year 2024.
    void book_fiscal_2024() const {
        ASSERT_EQ(book(2024, 2, "2024-08-10", {{"80000", "5000.00", "Credit"}, {"11000", "5000.00", "Debit"}}).status,
                  200);
        ASSERT_EQ(book(2024, 9, "2025-03-10", {{"43100", "1100.00", "Debit"}, {"11000", "1100.00", "Credit"}}).status,
                  200);
    }

    std::string text(const std::string& sql) const { return db_text(db, sql); }
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }

    // "journal/period/date/fiscal year" of a booking.
    std::string place_of(std::int64_t id) const {
        return text("SELECT journal_id || '/' || period_number || '/' || date || '/' || fiscal_year FROM transactions "
                    "WHERE company_id = 'july' AND id = " +
                    std::to_string(id));
    }

    // "account:signed balance" of the Balance accounts over the given lines, in account order.
    std::string balances(const std::string& condition) const {
        return text(
            "SELECT group_concat(a, ' | ') FROM (SELECT tl.account_id || ':' || printf('%.2f', SUM(CASE "
            "tl.debit_credit WHEN 'Debit' THEN CAST(tl.amount AS REAL) ELSE -CAST(tl.amount AS REAL) END)) AS a "
            "FROM transaction_lines tl JOIN transactions t ON t.company_id = tl.company_id AND t.id = "
            "tl.transaction_id JOIN ledger_accounts la ON la.company_id = tl.company_id AND la.id = tl.account_id "
            "WHERE tl.company_id = 'july' AND la.account_type = 'Balance' AND " +
            condition + " GROUP BY tl.account_id ORDER BY tl.account_id)");
    }
};

std::string periods_span(const JulyBooks& b, int year) {
    return b.text("SELECT MIN(start_date) || '..' || MAX(end_date) || '/' || COUNT(*) FROM fiscal_periods WHERE "
                  "company_id = 'july' AND fiscal_year = " +
                  std::to_string(year));
}

}  // namespace

TEST(FiscalYearFromJuly, ClosesDepreciatesExportsAndReopensItsOwnYear) {
    JulyBooks b;
    b.ok("POST", "/api/v1/periods?company_id=july&year=2024");
    EXPECT_EQ(periods_span(b, 2024), "2024-07-01..2025-06-30/12");
    b.book_fiscal_2024();

    // A machine bought in September: ten of its months lie in fiscal year 2024.
    const json asset = b.ok("POST", "/api/v1/annual-report/fixed-assets",
                            json{{"company_id", "july"},
                                 {"description", "Machine"},
                                 {"purchase_date", "2024-09-15"},
                                 {"purchase_price", "12000.00"},
                                 {"depreciation_method", "linear"},
                                 {"depreciation_years", 5}}
                                .dump());
    ASSERT_TRUE(asset.contains("id")) << asset.dump();
    const json schedule =
        b.ok("POST", "/api/v1/annual-report/fixed-assets/calculate-depreciation?company_id=july&year=2024");
    ASSERT_EQ(schedule["schedule"].size(), 1u) << schedule.dump();
    EXPECT_EQ(schedule["schedule"][0]["depreciation_this_year"], "2000.00");
    EXPECT_EQ(schedule["schedule"][0]["months_in_year"], 10);
    EXPECT_EQ(schedule["schedule"][0]["book_value_end_of_year"], "10000.00");
    const json next_year =
        b.ok("POST", "/api/v1/annual-report/fixed-assets/calculate-depreciation?company_id=july&year=2025");
    EXPECT_EQ(next_year["schedule"][0]["depreciation_this_year"], "2400.00");
    EXPECT_EQ(next_year["schedule"][0]["months_in_year"], 12);

    const json posted = b.ok("POST", "/api/v1/annual-report/fixed-assets/post-depreciation?company_id=july&year=2024");
    ASSERT_EQ(posted["status"], "posted") << posted.dump();
    EXPECT_EQ(posted["total_depreciation"], "2000.00");
    const std::int64_t depreciation = posted["transaction_id"];
    EXPECT_EQ(b.place_of(depreciation), "MEMO/12/2025-06-30/2024");

    // The annual report's asset schedule counts the same months: in fiscal 2024 the machine
    // is an addition with ten months' depreciation, in fiscal 2025 it opens with them.
    struct ScheduleCase {
        int year;
        const char* expected;  // opening cost, opening depreciation, additions, depreciation, closing book value
    };
    for (const ScheduleCase& c : {ScheduleCase{2024, "0 0 12000.00 -2000.00 10000.00"},
                                  ScheduleCase{2025, "12000.00 -2000.00 0 -2400.00 7600.00"}}) {
        const json report =
            b.ok("GET", "/api/v1/annual-report/generate?fiscal_year=" + std::to_string(c.year) + "&company_id=july");
        const json& categories = report["fixed_assets"]["categories"];
        ASSERT_EQ(categories.size(), 1u) << report["fixed_assets"].dump();
        const json& k = categories[0];
        EXPECT_EQ(k.value("opening_cost", "") + " " + k.value("opening_depreciation", "") + " " +
                      k.value("additions", "") + " " + k.value("depreciation_this_year", "") + " " +
                      k.value("closing_book_value", ""),
                  c.expected)
            << c.year << ": " << k.dump();
    }

    // The close: result 5000.00 - 1100.00 - 2000.00 on the year's last day, the opening
    // booking on the next year's first day.
    const json closed = b.ok("POST", "/api/v1/yearend/2024/close?company_id=july");
    ASSERT_EQ(closed["status"], "closed") << closed.dump();
    EXPECT_EQ(closed["net_result"], "1900.00");
    EXPECT_EQ(closed["opening_balance_generated"], true);
    const std::int64_t closing = closed["result_booking_id"];
    EXPECT_EQ(b.place_of(closing), "MEMO/12/2025-06-30/2024");
    const std::int64_t opening =
        b.count("SELECT id FROM transactions WHERE company_id = 'july' AND description = 'Opening balance 2025'");
    ASSERT_GT(opening, 0);
    EXPECT_EQ(b.place_of(opening), "BEGIN/0/2025-07-01/2025");
    EXPECT_EQ(periods_span(b, 2025), "2025-07-01..2026-06-30/12");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'july' AND fiscal_year = 2024 AND "
                      "status = 'Closed'"),
              12);
    // What fiscal 2024 ends with (its result moved to capital) is what fiscal 2025 opens with.
    const std::string year_end =
        b.balances("t.fiscal_year = 2024 AND t.is_posted = 1 AND NOT (t.id = " + std::to_string(closing) +
                   " AND tl.account_id = '99998')");
    EXPECT_EQ(year_end, "00400:-2000.00 | 11000:3900.00 | 99997:-1900.00");
    EXPECT_EQ(b.balances("t.id = " + std::to_string(opening)), year_end);

    // The audit file of fiscal 2024 is headed with the year's own first and last day.
    const auto xaf = b.server.client().get("/api/v1/xaf/export?company_id=july&year=2024", b.auth);
    ASSERT_EQ(xaf.status, 200) << xaf.body;
    EXPECT_TRUE(passes_xaf_schema(xaf.body));
    EXPECT_NE(xaf.body.find("<fiscalYear>2024</fiscalYear>"), std::string::npos);
    EXPECT_NE(xaf.body.find("<startDate>2024-07-01</startDate>"), std::string::npos) << xaf.body.substr(0, 600);
    EXPECT_NE(xaf.body.find("<endDate>2025-06-30</endDate>"), std::string::npos) << xaf.body.substr(0, 600);
    EXPECT_EQ(xaf.body.find("2024-12-31</endDate>"), std::string::npos);
    // A year without periods yet is headed by the start month.
    const auto later = b.server.client().get("/api/v1/xaf/export?company_id=july&year=2030", b.auth);
    ASSERT_EQ(later.status, 200) << later.body;
    EXPECT_TRUE(passes_xaf_schema(later.body));
    EXPECT_NE(later.body.find("<startDate>2030-07-01</startDate>"), std::string::npos);
    EXPECT_NE(later.body.find("<endDate>2031-06-30</endDate>"), std::string::npos);

    // The reopen finds and removes exactly the two generated bookings; a new close makes them again.
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/reopen?company_id=july").dump(),
              R"({"status":"reopened","year":2024,"periods_reopened":12,"bookings_removed":2})");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'july' AND id IN (" +
                      std::to_string(closing) + ", " + std::to_string(opening) + ")"),
              0);
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'july' AND id = " +
                      std::to_string(depreciation)),
              1);
    const json again = b.ok("POST", "/api/v1/yearend/2024/close?company_id=july");
    EXPECT_EQ(again["status"], "closed");
    EXPECT_EQ(b.place_of(again["result_booking_id"]), "MEMO/12/2025-06-30/2024");
}

// An oven bought on the first day of fiscal 2024 is sold on 10 March 2026, in fiscal 2025,
// once fiscal 2024 is booked and closed: the sale is recorded, and fiscal 2025 counts the
// nine months July to March it was held (1800.00 of 200.00 a month, not a year's 2400.00).
// A sale within the closed year is refused naming it.
TEST(FiscalYearFromJuly, AnAssetSoldInTheOpenYearAfterAClosedOneCountsItsMonths) {
    JulyBooks b;
    b.ok("POST", "/api/v1/periods?company_id=july&year=2024");
    const std::string oven = b.ok("POST", "/api/v1/annual-report/fixed-assets",
                                  json{{"company_id", "july"},
                                       {"description", "Oven"},
                                       {"category", "Machines"},
                                       {"purchase_date", "2024-07-01"},
                                       {"purchase_price", "12000.00"},
                                       {"depreciation_years", 5}}
                                      .dump())
                                 .value("id", "");
    ASSERT_FALSE(oven.empty());
    const auto post = [&](int year) {
        return b.ok("POST", "/api/v1/annual-report/fixed-assets/post-depreciation?company_id=july&year=" +
                                std::to_string(year));
    };
    ASSERT_EQ(post(2024)["total_depreciation"], "2400.00");
    ASSERT_EQ(b.ok("POST", "/api/v1/yearend/2024/close?company_id=july")["status"], "closed");

    const auto dispose = [&](const char* date) {
        return b.call("PUT", "/api/v1/annual-report/fixed-assets/update",
                      json{{"company_id", "july"}, {"id", oven}, {"disposed_date", date}}.dump());
    };
    auto in_closed = dispose("2025-05-31");
    EXPECT_EQ(in_closed.status, 400) << in_closed.body;
    EXPECT_NE(body_of(in_closed).value("error", "").find("closed fiscal year 2024 "), std::string::npos)
        << in_closed.body;
    auto sold = dispose("2026-03-10");
    ASSERT_EQ(sold.status, 200) << sold.body;

    const json line =
        b.ok("POST", "/api/v1/annual-report/fixed-assets/calculate-depreciation?company_id=july&year=2025")["schedule"][0];
    EXPECT_EQ(line["depreciation_this_year"], "1800.00");
    EXPECT_EQ(line["months_in_year"], 9);
    EXPECT_EQ(line["accumulated_depreciation"], "4200.00");
    const json posted = post(2025);
    EXPECT_EQ(posted["total_depreciation"], "1800.00");
    EXPECT_EQ(b.place_of(posted["transaction_id"]), "MEMO/12/2026-06-30/2025");
    EXPECT_EQ(b.balances("t.fiscal_year = 2025 AND t.period_number <> 0 AND tl.account_id = '00400'"),
              "00400:-1800.00");
    // The annual report: the oven opens with its cost and a year written off, and leaves
    // with both and the nine months.
    const json report = b.ok("GET", "/api/v1/annual-report/generate?fiscal_year=2025&company_id=july")["fixed_assets"];
    ASSERT_EQ(report["categories"].size(), 1u) << report.dump();
    const json& k = report["categories"][0];
    EXPECT_EQ(k.value("opening_cost", "") + " " + k.value("opening_depreciation", "") + " " +
                  k.value("disposals", "") + " " + k.value("depreciation_this_year", "") + " " +
                  k.value("closing_cost", "") + " " + k.value("closing_book_value", ""),
              "12000.00 -2400.00 12000.00 -1800.00 0 0.00");
    EXPECT_EQ(report["assets"][0]["depreciation_this_year"], "1800.00");
}

// What the accountant books on a year and the revaluation of a period lie in the July
// year: the capital correction on its first day, a stock mutation in its period's month,
// the revaluation at the end of its period's month. Where the year's periods exist, a
// calendar date would name another period and be refused.
TEST(FiscalYearFromJuly, CorrectionsAndRevaluationsAreDatedInItsOwnYear) {
    JulyBooks b;
    b.ok("POST", "/api/v1/periods?company_id=july&year=2024");
    db_exec(b.db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('july', '05100', 'Kapitaal Jan', 'Balance'), ('july', '30000', 'Voorraad', 'Balance'), "
                  "('july', '70000', 'Kostprijs', 'ProfitLoss'), ('july', '13000', 'Debiteuren', 'Balance'), "
                  "('july', '40090', 'Koersverlies', 'ProfitLoss'), ('july', '80090', 'Koerswinst', 'ProfitLoss')");
    const json jan = b.ok("POST", "/api/v1/annual-report/stakeholders?company_id=july",
                          json{{"company_id", "july"}, {"name", "Jan"}, {"capital_account_id", "05100"}}.dump());
    const json corrected =
        b.ok("POST", "/api/v1/annual-report/capital-mutations/book-correction?company_id=july",
             json{{"company_id", "july"}, {"fiscal_year", 2024}, {"stakeholder_id", jan.value("id", "")},
                  {"target_opening_balance", "5000.00"}, {"offset_account_id", "11000"}}
                 .dump());
    ASSERT_EQ(corrected.value("status", ""), "booked") << corrected.dump();
    const std::int64_t correction = corrected["transaction_id"].get<std::int64_t>();
    EXPECT_EQ(b.place_of(correction), "BEGIN/0/2024-07-01/2024");
    EXPECT_EQ(b.text("SELECT description FROM transaction_lines WHERE company_id = 'july' AND line_nr = 1 AND "
                     "transaction_id = " + std::to_string(correction)),
              "Correctie opening 1-7-2024");

    // Period 12 of fiscal 2024 is June 2025, booked on its last day; period 3 is September.
    for (const auto& [period, place] : {std::pair{json(nullptr), "MEMO/12/2025-06-30/2024"},
                                        std::pair{json(3), "MEMO/3/2024-09-28/2024"}}) {
        json body = {{"company_id", "july"},          {"fiscal_year", 2024},         {"voorraad_account_id", "30000"},
                     {"kostprijs_account_id", "70000"}, {"mutation_amount", "250.00"}, {"journal_id", "MEMO"}};
        if (!period.is_null()) body["period_number"] = period;
        const json mutated =
            b.ok("POST", "/api/v1/annual-report/capital-mutations/book-voorraadmutation?company_id=july", body.dump());
        ASSERT_EQ(mutated.value("status", ""), "booked") << mutated.dump();
        EXPECT_EQ(b.place_of(mutated["transaction_id"].get<std::int64_t>()), place);
    }

    // A dollar invoice of August 2024, valued at the end of period 6: 31 December 2024.
    db_exec(b.db, "INSERT INTO relations (company_id, id, name) VALUES ('july', 'R1', 'Klant');"
                  "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
                  "('USD', 'EUR', '0.90', '2024-08-01'), ('USD', 'EUR', '0.80', '2024-12-01')");
    const json invoice = {
        {"company_id", "july"}, {"id", 0}, {"journal_id", "MEMO"}, {"description", "Factuur"}, {"period_number", 2},
        {"fiscal_year", 2024}, {"date", "2024-08-10"}, {"currency", "USD"}, {"exchange_rate", "0.90"},
        {"lines", json::array({{{"line_nr", 1}, {"account_id", "13000"}, {"effective_date", "2024-08-10"},
                                {"description", "f"}, {"amount", "100.00"}, {"debit_credit", "Debit"},
                                {"relation_id", "R1"}, {"invoice_ref", "F1"}},
                               {{"line_nr", 2}, {"account_id", "80000"}, {"effective_date", "2024-08-10"},
                                {"description", "f"}, {"amount", "100.00"}, {"debit_credit", "Credit"}}})}};
    b.ok("POST", "/api/v1/journals/book?force=true", invoice.dump());
    const json preview = b.ok("GET", "/api/v1/currency/revalue/preview?company_id=july&year=2024&period=6");
    EXPECT_EQ(preview.value("as_of", ""), "2024-12-31") << preview.dump();
    EXPECT_EQ(preview.value("count", 0), 1) << preview.dump();
    const json applied = b.ok("POST", "/api/v1/currency/revalue/apply?company_id=july&year=2024&period=6");
    ASSERT_EQ(applied.value("status", ""), "posted") << applied.dump();
    const std::string revalued = b.place_of(applied["transaction_id"].get<std::int64_t>());
    EXPECT_EQ(revalued.substr(revalued.find('/')), "/6/2024-12-31/2024") << revalued;
}

TEST(FiscalYearFromJuly, DepreciationCountsTheMonthsOfTheFiscalYear) {
    namespace fa = vorandel::api::fixed_assets;
    const auto day = [](const char* text) { return vorandel::parse_date(text).value(); };
    const auto dec = [](const char* text) { return *vorandel::Decimal::parse(text); };
    struct Case {
        unsigned start_month;
        const char* purchased;
        const char* disposed;  // "" for none
        int target;
        const char* this_year;
        const char* accumulated;
        std::int64_t months;
    };
    // 12000.00 over five years: 200.00 a month.
    const std::vector<Case> cases = {
        {7, "2024-09-15", "", 2024, "2000.00", "2000.00", 10},  // September to June
        {7, "2024-09-15", "", 2025, "2400.00", "4400.00", 12},
        {7, "2024-09-15", "", 2023, "0", "0", 0},               // before the purchase
        {7, "2025-03-10", "", 2024, "800.00", "800.00", 4},     // March to June: period 9 onwards
        {7, "2024-07-01", "", 2024, "2400.00", "2400.00", 12},  // the year's first day
        {7, "2024-06-30", "", 2024, "2400.00", "2600.00", 12},  // bought in fiscal 2023's last month
        {7, "2024-09-15", "2025-02-05", 2024, "1200.00", "1200.00", 6},  // disposed in February
        {7, "2024-09-15", "2025-02-05", 2025, "0", "1200.00", 0},
        {1, "2024-09-15", "", 2024, "800.00", "800.00", 4},     // a calendar year as ever
        {4, "2024-09-15", "", 2024, "1400.00", "1400.00", 7},   // April to March
    };
    for (const auto& c : cases) {
        std::optional<vorandel::Date> disposed;
        if (*c.disposed != '\0') disposed = day(c.disposed);
        const auto r = fa::compute_linear_depreciation(dec("12000.00"), dec("0"), day(c.purchased), disposed, "linear",
                                                       5, c.target, c.start_month);
        const std::string label = std::to_string(c.start_month) + ": " + c.purchased + "/" + c.disposed + " in " +
                                  std::to_string(c.target);
        EXPECT_EQ(r.depreciation_this_year.to_string(), c.this_year) << label;
        EXPECT_EQ(r.accumulated_depreciation.to_string(), c.accumulated) << label;
        EXPECT_EQ(r.months_in_year, c.months) << label;
    }
}

TEST(FiscalYearFromJuly, AStartMonthSetLaterReachesItsJulyYearsAndNoDateLiesInTwo) {
    JulyBooks b;
    // A company made through the route gets the current year by the default start month.
    ASSERT_EQ(b.call("POST", "/api/v1/companies", json{{"id", "late"}, {"name", "Laat BV"}}.dump()).status, 200);
    const int y0 = static_cast<int>(
        b.count("SELECT MIN(fiscal_year) FROM fiscal_periods WHERE company_id = 'late'"));
    const std::string y = std::to_string(y0);
    ASSERT_EQ(b.text("SELECT MIN(start_date) || '..' || MAX(end_date) FROM fiscal_periods WHERE company_id = 'late'"),
              y + "-01-01.." + y + "-12-31");
    db_exec(b.db, "INSERT INTO settings (company_id, key, value) VALUES ('late', 'fiscal_year_start_month', '7')");
    auto applied = b.server.client().post("/api/v1/coa-templates/apply",
                                          json{{"company_id", "late"}, {"template_id", "algemeen"}}.dump(), b.auth);
    ASSERT_EQ(applied.status, 200) << applied.body;

    const auto span_of = [&](int year) {
        return b.text("SELECT IFNULL(MIN(start_date) || '..' || MAX(end_date) || '/' || COUNT(*), '-') FROM "
                      "fiscal_periods WHERE company_id = 'late' AND fiscal_year = " +
                      std::to_string(year));
    };
    const auto overlapping_pairs = [&] {
        return b.count("SELECT COUNT(*) FROM fiscal_periods a JOIN fiscal_periods b ON a.company_id = b.company_id "
                       "AND (a.fiscal_year, a.period_number) < (b.fiscal_year, b.period_number) AND a.start_date <= "
                       "b.end_date AND b.start_date <= a.end_date WHERE a.company_id = 'late'");
    };
    const std::string prev = std::to_string(y0 - 1);
    const std::string next = std::to_string(y0 + 1);

    // The fiscal year that began last July meets the calendar year, which holds nothing and
    // gives way; the current fiscal year then gets its July periods.
    b.ok("POST", "/api/v1/periods?company_id=late&year=" + prev);
    b.ok("POST", "/api/v1/periods?company_id=late&year=" + y);
    EXPECT_EQ(span_of(y0 - 1), prev + "-07-01.." + y + "-06-30/12");
    EXPECT_EQ(span_of(y0), y + "-07-01.." + next + "-06-30/12");
    EXPECT_EQ(overlapping_pairs(), 0);

    // One date, one fiscal year: 10 March is period 9 of the year that began last July.
    const std::string march = y + "-03-10";
    const auto book = [&](int year, int period, const std::string& date) {
        const auto entry =
            memorial_entry("late", year, period, date, {{"43100", "10.00", "Debit"}, {"11000", "10.00", "Credit"}});
        return b.call("POST", "/api/v1/journals/book?force=true", entry.dump());
    };
    auto calendar = book(y0, 3, march);
    EXPECT_EQ(calendar.status, 400) << calendar.body;
    EXPECT_EQ(body_of(calendar)["error_key"], "error.period_mismatch");
    EXPECT_EQ(body_of(calendar)["error_params"], json({{"fiscal_year", prev}, {"period_number", "9"}}));
    ASSERT_EQ(book(y0 - 1, 9, march).status, 200);
    EXPECT_EQ(b.text("SELECT group_concat(fiscal_year || '/' || period_number) FROM transactions WHERE company_id = "
                     "'late' AND date = '" +
                     march + "'"),
              prev + "/9");

    // A date whose year has no periods yet is placed by the start month, where that year's
    // periods will hold it.
    const std::string far = std::to_string(y0 + 3) + "-08-02";
    json row = {{"date", far},          {"journal_id", "MEMO"}, {"description", "Inkoop"},
                {"expense_account_id", "43100"}, {"counter_account_id", "11000"}, {"amount", "20.00"}};
    const json batch = b.ok("POST", "/api/v1/journals/book-batch",
                            json{{"company_id", "late"}, {"items", json::array({row})}}.dump());
    ASSERT_EQ(batch["success"], 1) << batch.dump();
    EXPECT_EQ(b.text("SELECT fiscal_year || '/' || period_number FROM transactions WHERE company_id = 'late' AND "
                     "date = '" +
                     far + "'"),
              std::to_string(y0 + 3) + "/2");
    b.ok("POST", "/api/v1/periods?company_id=late&year=" + std::to_string(y0 + 3));
    EXPECT_EQ(b.text("SELECT fiscal_year || '/' || period_number FROM fiscal_periods WHERE company_id = 'late' AND "
                     "start_date <= '" +
                     far + "' AND end_date >= '" + far + "'"),
              std::to_string(y0 + 3) + "/2");

    // Back to January: the next calendar year would meet the current fiscal year's first
    // half. That year is empty and gives way; a year that holds a booking does not, and the
    // refusal names both years and the days they would share, and changes nothing.
    ASSERT_EQ(book(y0, 2, y + "-08-02").status, 200);
    db_exec(b.db, "UPDATE settings SET value = '1' WHERE company_id = 'late' AND key = 'fiscal_year_start_month'");
    const auto periods_before = b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'late'");
    auto refused = b.call("POST", "/api/v1/periods?company_id=late&year=" + next);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error_key"], "error.period.years_overlap");
    EXPECT_EQ(body_of(refused)["error_params"], json({{"fiscal_year", next},
                                                      {"other_fiscal_year", y},
                                                      {"start_date", next + "-01-01"},
                                                      {"end_date", next + "-06-30"}}));
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM fiscal_periods WHERE company_id = 'late'"), periods_before);
    EXPECT_EQ(span_of(y0 + 1), "-");
    EXPECT_EQ(overlapping_pairs(), 0);
}

TEST(FiscalYearFromJuly, OneStuckRecurringTemplateHoldsUpNoOther) {
    JulyBooks b;
    b.ok("POST", "/api/v1/periods?company_id=july&year=2024");
    b.book_fiscal_2024();
    ASSERT_EQ(b.ok("POST", "/api/v1/yearend/2024/close?company_id=july")["status"], "closed");

    const auto save = [&](const std::string& id, const std::string& next_run_date, int day) {
        json lines = json::array({{{"account_id", "43100"}, {"description", "Huur"}, {"amount", "750.00"},
                                   {"debit_credit", "Debit"}},
                                  {{"account_id", "11000"}, {"description", "Bank"}, {"amount", "750.00"},
                                   {"debit_credit", "Credit"}}});
        json body = {{"company_id", "july"}, {"id", id},           {"name", id},
                     {"journal_id", "MEMO"}, {"lines", lines},     {"is_recurring", true},
                     {"recurring_day", day}, {"next_run_date", next_run_date}};
        ASSERT_EQ(b.call("POST", "/api/v1/templates", body.dump()).status, 200) << id;
    };
    // 28 December 2024 lies in period 6 of the closed fiscal year 2024.
    save("stuck", "2024-12-28", 28);
    const std::string today = vorandel::format_date(vorandel::local_today());
    save("lease", today, static_cast<int>(static_cast<unsigned>(vorandel::local_today().day())));
    const auto booked = [&](const std::string& id) {
        return b.text("SELECT IFNULL(group_concat(date || '/' || fiscal_year || '/' || period_number, ' '), '-') "
                      "FROM (SELECT * FROM transactions WHERE company_id = 'july' AND description = "
                      "'Vaste boeking — " +
                      id + "' ORDER BY date)");
    };
    const auto schedule = [&](const std::string& id) {
        return b.text("SELECT next_run_date || '|' || IFNULL(last_run_date, '-') FROM booking_templates WHERE id = '" +
                      id + "'");
    };

    // The run answers with the stuck template's refusal, naming it, and books the other.
    auto run = b.call("POST", "/api/v1/templates/run-recurring", json{{"company_id", "july"}}.dump());
    EXPECT_EQ(run.status, 403) << run.body;
    const json reply = body_of(run);
    EXPECT_EQ(reply["error_key"], "error.period_closed");
    EXPECT_EQ(reply["error_params"], json({{"year", 2024}, {"period", 6}}));
    EXPECT_EQ(reply["template_id"], "stuck");
    EXPECT_EQ(reply["next_run_date"], "2024-12-28");
    ASSERT_EQ(reply["items"].size(), 1u) << run.body;
    EXPECT_EQ(reply["items"][0]["template_id"], "lease");
    EXPECT_EQ(reply["items"][0]["created_transaction_ids"].size(), 1u);
    EXPECT_EQ(reply["count"], 1);
    ASSERT_EQ(reply["failed"].size(), 1u) << run.body;
    EXPECT_EQ(reply["failed"][0]["template_id"], "stuck");
    EXPECT_EQ(reply["failed"][0]["next_run_date"], "2024-12-28");
    EXPECT_EQ(reply["failed"][0]["error_key"], "error.period_closed");
    EXPECT_EQ(booked("stuck"), "-");
    EXPECT_EQ(schedule("stuck"), "2024-12-28|-");
    EXPECT_EQ(b.count("SELECT COUNT(*) FROM transactions WHERE company_id = 'july' AND date = '" + today +
                      "' AND description = 'Vaste boeking — lease'"),
              1);
    EXPECT_NE(schedule("lease"), today + "|-");

    // The hourly job: the lease, due again since August 2025, is booked into fiscal 2025;
    // the stuck template is named once at every pass.
    db_exec(b.db, "DELETE FROM transactions WHERE description = 'Vaste boeking — lease'");
    db_exec(b.db, "UPDATE booking_templates SET next_run_date = '2025-08-01', recurring_day = 1, last_run_date = NULL "
                  "WHERE id = 'lease'");
    vorandel::web::TaskContext context;
    context.database_file = b.db;
    context.pool = b.server.state().pool;
    const vorandel::web::ManualClock clock(std::chrono::sys_days{vorandel::parse_date("2025-09-15").value()} +
                                           std::chrono::hours{12});
    const std::string stuck_line =
        "Recurring sweep failed for company july, template stuck due 2024-12-28: PeriodClosed { year: 2024, period: 6 }";
    jobs_testing::LogCapture log;
    vorandel::web::run_recurring_pass(context, clock);
    EXPECT_EQ(booked("lease"), "2025-08-01/2025/2 2025-09-01/2025/3");
    EXPECT_EQ(schedule("lease"), "2025-10-01|2025-09-15");
    EXPECT_EQ(log.count(stuck_line), 1) << log.text();
    EXPECT_TRUE(log.has("Recurring sweep: 1 template(s) processed for company july")) << log.text();

    vorandel::web::run_recurring_pass(context, clock);
    EXPECT_EQ(log.count(stuck_line), 2) << log.text();
    EXPECT_EQ(booked("lease"), "2025-08-01/2025/2 2025-09-01/2025/3");
    EXPECT_EQ(booked("stuck"), "-");
    EXPECT_EQ(schedule("stuck"), "2024-12-28|-");
}

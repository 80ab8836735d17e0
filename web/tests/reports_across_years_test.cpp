// Reports whose figures reach across a year end, over HTTP: what relations owe after the
// year-end close (debtors, creditors, ageing), a foreign invoice counted in euros, a
// profit and loss over a span that crosses a year end, the labels of a fiscal year that
// starts in July, the cash carried over year ends in the liquidity trend and forecast, and
// a foreign line in euros in the custom reports and an account's entries.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "memorial_entry.hpp"
#include "test_server.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/ledger/decimal.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// A company with the chart "algemeen" and an administrator signed in.
struct Books {
    explicit Books(std::string company_id = "default") : company(std::move(company_id)) {
        if (company != "default") create_company(db, company, "Juli BV");
        apply_chart();
    }

    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));
    std::string company;

    void apply_chart() const {
        auto applied = server.client().post("/api/v1/coa-templates/apply",
                                            json{{"company_id", company}, {"template_id", "algemeen"}}.dump(), auth);
        ASSERT_EQ(applied.status, 200) << applied.body;
    }

    HttpResult get(const std::string& path) const { return server.client().get(path, auth); }
    json get_json(const std::string& path) const {
        auto r = get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    json post_json(const std::string& path, const json& body = json::object()) const {
        auto r = server.client().post(path, body.dump(), auth);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }

    // Books one entry dated `date` (in `currency` when given) in the fiscal year and period
    // that hold the date (by the calendar unless named) and returns its number.
    std::int64_t book(const std::string& date, const std::vector<EntryLine>& lines,
                      const std::optional<std::string>& currency = std::nullopt, int year = 0, int period = 0) const {
        if (year == 0) {
            year = std::stoi(date.substr(0, 4));
            period = std::stoi(date.substr(5, 2));
        }
        json t = memorial_entry(company, year, period, date, lines);
        if (currency) t["currency"] = *currency;
        auto r = server.client().post("/api/v1/journals/book?force=true", t.dump(), auth);
        EXPECT_EQ(r.status, 200) << date << ": " << r.body;
        return json::parse(r.body, nullptr, false).value("id", std::int64_t{0});
    }

    std::string report(const std::string& name, const std::string& query) const {
        return "/api/v1/reports/" + name + "?company_id=" + company + "&" + query;
    }

    // The balance of an account in the trial balance of a fiscal year ("0" when it did not move).
    std::string account_balance(int year, const std::string& account) const {
        const json tb = get_json(report("trial-balance", "fiscal_year=" + std::to_string(year)));
        for (const auto& line : tb["lines"]) {
            if (line["account_id"] == account) return line["balance"];
        }
        return "0";
    }
};

std::string year_text(int year) { return std::to_string(year); }

// "relation debit credit balance" per item of a debtors or creditors report, and its total.
std::string balances_of(const json& report) {
    std::string out;
    for (const auto& item : report["items"]) {
        out += item["relation_id"].get<std::string>() + " " + item["debit"].get<std::string>() + " " +
               item["credit"].get<std::string>() + " " + item["balance"].get<std::string>() + "; ";
    }
    return out + "total " + report["total_open"].get<std::string>();
}

// "relation 0-30 31-60 61-90 90+ total" per item of an ageing report, and its totals.
std::string bands_of(const json& report) {
    std::string out;
    auto row = [&](const json& sums) {
        for (const char* band : {"bucket_0_30", "bucket_31_60", "bucket_61_90", "bucket_90_plus", "total"}) {
            out += " " + sums[band].get<std::string>();
        }
    };
    for (const auto& item : report["items"]) {
        out += item["relation_id"].get<std::string>();
        row(item);
        out += "; ";
    }
    out += "totals";
    row(report["totals"]);
    return out;
}

}  // namespace

// A customer's invoice of one year stays owed after the year-end close (whose opening
// booking carries no relation) until it is paid in a later year; each line is aged by its
// own date; a USD invoice and its revaluation count in euros; the total open equals the
// debtors account's balance in every year.
TEST(ReportsAcrossYears, WhatRelationsOweSurvivesTwoYearEnds) {
    Books books;
    // The year of a recent invoice, the year before it and the year after it.
    const Date recent{std::chrono::sys_days{today_utc()} - std::chrono::days{10}};
    const int b = static_cast<int>(recent.year());
    const int a = b - 1;
    const int c = b + 1;
    const std::string A = year_text(a);
    const std::string B = year_text(b);
    const std::string C = year_text(c);
    db_exec(books.db,
            "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Bakkerij Jansen'), "
            "('default', 'R2', 'Acme Inc'), ('default', 'S1', 'Groothandel Pieters')");
    db_exec(books.db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                      "('default', '40090', 'Koersverschillen', 'ProfitLoss')");
    db_exec(books.db, "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
                      "('USD', 'EUR', '0.92', '" + A + "-01-01'), ('USD', 'EUR', '0.90', '" + A + "-03-01')");

    // Year A: an invoice to R1, a USD invoice to R2 revalued at the end of March, a
    // purchase from S1.
    books.book(A + "-03-10", {{"13000", "4840.00", "Debit", "R1", "F1"}, {"80000", "4840.00", "Credit"}});
    const auto usd = books.book(A + "-02-10", {{"13000", "5000.00", "Debit", "R2", "F2"}, {"80000", "5000.00", "Credit"}},
                                "USD");
    ASSERT_EQ(db_text(books.db, "SELECT base_amount FROM transaction_lines WHERE line_nr = 1 AND transaction_id = " +
                                    std::to_string(usd)),
              "4600.00");
    const json revalued = books.post_json("/api/v1/currency/revalue/apply?company_id=default&year=" + A + "&period=3");
    ASSERT_EQ(revalued["status"], "posted") << revalued.dump();
    ASSERT_EQ(revalued["total_loss"], "100.00") << revalued.dump();
    books.book(A + "-04-10", {{"43100", "1210.00", "Debit"}, {"16000", "1210.00", "Credit", "S1", "I1"}});

    EXPECT_EQ(balances_of(books.get_json(books.report("debtors", "fiscal_year=" + A))),
              "R1 4840.00 0 4840.00; R2 4600.00 100.00 4500.00; total 9340.00");
    EXPECT_EQ(books.account_balance(a, "13000"), "9340.00");

    // Year B: closed from A through the year-end route, then a recent invoice to R1.
    ASSERT_EQ(books.post_json("/api/v1/yearend/" + A + "/close?company_id=default")["status"], "closed");
    ASSERT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM transactions t JOIN journals j ON j.company_id = t.company_id "
                                  "AND j.id = t.journal_id WHERE j.journal_type = 'Opening' AND t.fiscal_year = " + B),
              1);
    books.book(format_date(recent), {{"13000", "1308.00", "Debit", "R1", "F3"}, {"80000", "1308.00", "Credit"}});

    const json debtors_b = books.get_json(books.report("debtors", "fiscal_year=" + B));
    EXPECT_EQ(debtors_b["fiscal_year"], b);
    EXPECT_EQ(balances_of(debtors_b), "R1 6148.00 0 6148.00; R2 4600.00 100.00 4500.00; total 10648.00");
    EXPECT_EQ(debtors_b["items"][0]["relation_name"], "Bakkerij Jansen");
    EXPECT_EQ(books.account_balance(b, "13000"), "10648.00");
    EXPECT_EQ(balances_of(books.get_json(books.report("creditors", "fiscal_year=" + B))), "S1 0 1210.00 1210.00; total 1210.00");
    EXPECT_EQ(bands_of(books.get_json(books.report("aging", "fiscal_year=" + B))),
              "R1 1308.00 0 0 4840.00 6148.00; R2 0 0 0 4500.00 4500.00; totals 1308.00 0 0 9340.00 10648.00");
    EXPECT_EQ(bands_of(books.get_json(books.report("aging", "type=creditors&fiscal_year=" + B))),
              "S1 0 0 0 1210.00 1210.00; totals 0 0 0 1210.00 1210.00");

    // Year C: closed from B, then R1 pays A's invoice and S1 is paid (both dated ahead of today).
    ASSERT_EQ(books.post_json("/api/v1/yearend/" + B + "/close?company_id=default")["status"], "closed");
    books.book(C + "-01-15", {{"11000", "4840.00", "Debit"}, {"13000", "4840.00", "Credit", "R1", "F1"}});
    books.book(C + "-01-20", {{"16000", "1210.00", "Debit", "S1", "I1"}, {"11000", "1210.00", "Credit"}});

    EXPECT_EQ(balances_of(books.get_json(books.report("debtors", "fiscal_year=" + C))),
              "R1 6148.00 4840.00 1308.00; R2 4600.00 100.00 4500.00; total 5808.00");
    EXPECT_EQ(books.account_balance(c, "13000"), "5808.00");
    EXPECT_EQ(balances_of(books.get_json(books.report("creditors", "fiscal_year=" + C))), "total 0");
    // The payment sits in the band of its own date; A's invoice stays in the oldest band.
    EXPECT_EQ(bands_of(books.get_json(books.report("aging", "fiscal_year=" + C))),
              "R1 -3532.00 0 0 4840.00 1308.00; R2 0 0 0 4500.00 4500.00; totals -3532.00 0 0 9340.00 5808.00");
    EXPECT_EQ(bands_of(books.get_json(books.report("aging", "type=creditors&fiscal_year=" + C))), "totals 0 0 0 0 0");

    // An earlier year's report does not see the later years.
    EXPECT_EQ(balances_of(books.get_json(books.report("debtors", "fiscal_year=" + A))),
              "R1 4840.00 0 4840.00; R2 4600.00 100.00 4500.00; total 9340.00");
    EXPECT_EQ(balances_of(books.get_json(books.report("creditors", "fiscal_year=" + B))), "S1 0 1210.00 1210.00; total 1210.00");
}

// A profit and loss over given dates counts exactly those dates, whatever fiscal years
// they touch, and never the year-end close's closing booking (here made on a
// profit-and-loss result account, where it would cancel the year's result).
TEST(ReportsAcrossYears, ProfitLossCountsExactlyTheDatesGiven) {
    Books books;
    books.book("2023-03-10", {{"11000", "1000.00", "Debit"}, {"80000", "1000.00", "Credit"}});
    books.book("2023-08-10", {{"11000", "2000.00", "Debit"}, {"80000", "2000.00", "Credit"}});
    books.book("2023-11-10", {{"43100", "450.00", "Debit"}, {"11000", "450.00", "Credit"}});
    books.book("2024-02-10", {{"11000", "4000.00", "Debit"}, {"80000", "4000.00", "Credit"}});
    books.book("2024-06-30", {{"43100", "800.00", "Debit"}, {"11000", "800.00", "Credit"}});
    books.book("2024-07-01", {{"11000", "16000.00", "Debit"}, {"80000", "16000.00", "Credit"}});
    books.book("2025-01-15", {{"43100", "30.00", "Debit"}, {"11000", "30.00", "Credit"}});
    const json closed = books.post_json("/api/v1/yearend/2023/close?company_id=default&result_account_id=49000");
    ASSERT_EQ(closed["net_result"], "2550.00") << closed.dump();

    struct Case {
        std::string query;
        std::string from;
        std::string to;
        std::string revenue;
        std::string expenses;
        std::string net;
    };
    const std::vector<Case> cases = {
        // Half of 2023 and half of 2024, asked as fiscal year 2024 or without a year.
        {"fiscal_year=2024&from=2023-07-01&to=2024-06-30", "2023-07-01", "2024-06-30", "6000.00", "1250.00", "4750.00"},
        {"from=2023-07-01&to=2024-06-30", "2023-07-01", "2024-06-30", "6000.00", "1250.00", "4750.00"},
        // Whole years by their own labels; 2023 after its close still shows its result.
        {"fiscal_year=2023", "2023-01-01", "2023-12-31", "3000.00", "450.00", "2550.00"},
        {"fiscal_year=2024", "2024-01-01", "2024-12-31", "20000.00", "800.00", "19200.00"},
        {"fiscal_year=2023&from=2023-01-01&to=2023-12-31", "2023-01-01", "2023-12-31", "3000.00", "450.00", "2550.00"},
        // Dates wholly outside the year asked.
        {"fiscal_year=2024&from=2025-01-01&to=2025-03-31", "2025-01-01", "2025-03-31", "0", "30.00", "-30.00"},
        // One bound given: the other is the fiscal year's own.
        {"fiscal_year=2024&from=2023-10-01", "2023-10-01", "2024-12-31", "20000.00", "1250.00", "18750.00"},
        {"fiscal_year=2023&to=2024-03-31", "2023-01-01", "2024-03-31", "7000.00", "450.00", "6550.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json pl = books.get_json(books.report("profit-loss", c.query));
        EXPECT_EQ(pl["from_date"], c.from);
        EXPECT_EQ(pl["to_date"], c.to);
        EXPECT_EQ(pl["total_revenue"], c.revenue);
        EXPECT_EQ(pl["total_expenses"], c.expenses);
        EXPECT_EQ(pl["net_result"], c.net);
    }
}

// A fiscal year that starts in July is labelled with its own first and last day, from its
// periods, else from its start month; its figures are its own lines.
TEST(ReportsAcrossYears, JulyCompanyReportsAreLabelledWithItsFiscalYear) {
    Books books("july");
    books.post_json("/api/v1/settings?company_id=july", json{{"key", "fiscal_year_start_month"}, {"value", "7"}});
    ASSERT_EQ(db_text(books.db, "SELECT value FROM settings WHERE company_id = 'july' AND key = 'fiscal_year_start_month'"),
              "7");
    for (const char* year : {"2023", "2024"}) {
        books.post_json(std::string("/api/v1/periods?company_id=july&year=") + year);
    }
    ASSERT_EQ(db_text(books.db, "SELECT MIN(start_date) || '/' || MAX(end_date) FROM fiscal_periods WHERE "
                                "company_id = 'july' AND fiscal_year = 2024"),
              "2024-07-01/2025-06-30");
    books.book("2024-03-10", {{"11000", "50.00", "Debit"}, {"80000", "50.00", "Credit"}}, std::nullopt, 2023, 9);
    books.book("2024-08-10", {{"11000", "1000.00", "Debit"}, {"80000", "1000.00", "Credit"}}, std::nullopt, 2024, 2);
    books.book("2025-03-10", {{"43100", "300.00", "Debit"}, {"11000", "300.00", "Credit"}}, std::nullopt, 2024, 9);
    ASSERT_EQ(db_text(books.db, "SELECT group_concat(fiscal_year || '/' || period_number, ' ') FROM (SELECT * FROM "
                                "transactions WHERE company_id = 'july' ORDER BY date)"),
              "2023/9 2024/2 2024/9");

    struct Case {
        std::string query;
        std::string from;
        std::string to;
        std::string net;
    };
    const std::vector<Case> cases = {
        {"fiscal_year=2024", "2024-07-01", "2025-06-30", "700.00"},
        {"fiscal_year=2023", "2023-07-01", "2024-06-30", "50.00"},
        // A year without periods yet: the days its start month gives.
        {"fiscal_year=2026", "2026-07-01", "2027-06-30", "0"},
        // The calendar year 2024 touches both fiscal years.
        {"fiscal_year=2024&from=2024-01-01&to=2024-12-31", "2024-01-01", "2024-12-31", "1050.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const json pl = books.get_json(books.report("profit-loss", c.query));
        EXPECT_EQ(pl["from_date"], c.from);
        EXPECT_EQ(pl["to_date"], c.to);
        EXPECT_EQ(pl["net_result"], c.net);
    }
    // The monthly trend names each period by its own month, from July.
    const json trend = books.get_json("/api/v1/reports/monthly-trend?company_id=july&fiscal_year=2024");
    EXPECT_EQ(trend["labels"], (json{"jul", "aug", "sep", "okt", "nov", "dec", "jan", "feb", "mrt", "apr", "mei", "jun"}));
    EXPECT_EQ(trend["series"][0]["values"][1], "1000.00");
    EXPECT_EQ(books.get_json("/api/v1/reports/liquidity-trend?company_id=july&fiscal_year=2026")["labels"][0], "jul");
    // The annual accounts carry the same label.
    const json bundle = books.get_json(books.report("annual-accounts", "fiscal_year=2024"));
    EXPECT_EQ(bundle["profit_loss"]["from_date"], "2024-07-01");
    EXPECT_EQ(bundle["profit_loss"]["to_date"], "2025-06-30");
    // A year that cannot be formed is refused naming the day the start month gives.
    auto far = books.get(books.report("profit-loss", "fiscal_year=300000"));
    ASSERT_EQ(far.status, 400) << far.body;
    EXPECT_EQ(json::parse(far.body)["error_params"], (json{{"year", "300000"}, {"month", "7"}, {"day", "1"}}));
}

// What the earlier years left in the bank counts once, whichever years are closed and
// whether the first year opened with a booking entered by hand: each year's liquidity
// trend opens where the year before ended, and the forecast starts from the cash in the
// bank today, with none closed, with one closed and the next open, and with two closed.
TEST(ReportsAcrossYears, CarriedCashCountsOnceWhicheverYearsAreClosed) {
    const int c = static_cast<int>(today_utc().year());
    const int b = c - 1;
    const int a = c - 2;
    const int d = c + 1;
    const std::string A = year_text(a);
    const std::string B = year_text(b);
    const std::string C = year_text(c);
    const std::string D = year_text(d);
    struct Variant {
        std::string name;
        bool opened_by_hand;
        std::string expected;  // the same before and after each close
    };
    const std::vector<Variant> variants = {
        {"no opening booking", false,
         A + " 0..1000.00; " + B + " 1000.00..1250.00; " + C + " 1250.00..1150.00; " + D +
             " 1150.00..1150.00; forecast 1150.00"},
        {"first year opened by hand", true,
         A + " 500.00..1500.00; " + B + " 1500.00..1750.00; " + C + " 1750.00..1650.00; " + D +
             " 1650.00..1650.00; forecast 1650.00"},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        Books books;
        if (v.opened_by_hand) {
            books.book(A + "-01-01", {{"11000", "500.00", "Debit"}, {"99997", "500.00", "Credit"}}, std::nullopt, a, 0);
            ASSERT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM transactions WHERE period_number = 0 AND fiscal_year = " + A),
                      1);
        }
        books.book(A + "-03-10", {{"11000", "1000.00", "Debit"}, {"80000", "1000.00", "Credit"}});
        books.book(B + "-05-10", {{"11000", "250.00", "Debit"}, {"80000", "250.00", "Credit"}});
        books.book(C + "-01-01", {{"43100", "100.00", "Debit"}, {"11000", "100.00", "Credit"}});

        // "year opening..december" per year, then the forecast's starting cash.
        const auto figures = [&] {
            std::string out;
            for (const int year : {a, b, c, d}) {
                const json trend = books.get_json(books.report("liquidity-trend", "fiscal_year=" + year_text(year)));
                out += year_text(year) + " " + trend["opening_balance"].get<std::string>() + ".." +
                       trend["series"][0]["values"][11].get<std::string>() + "; ";
            }
            const json forecast = books.get_json(books.report("liquidity-forecast", "weeks=1"));
            return out + "forecast " + forecast["starting_balance"].get<std::string>();
        };

        EXPECT_EQ(figures(), v.expected) << "none closed";
        ASSERT_EQ(books.post_json("/api/v1/yearend/" + A + "/close?company_id=default")["status"], "closed");
        ASSERT_EQ(db_text(books.db, "SELECT tl.amount FROM transaction_lines tl JOIN transactions t ON t.company_id = "
                                    "tl.company_id AND t.id = tl.transaction_id WHERE t.period_number = 0 AND "
                                    "t.fiscal_year = " + B + " AND tl.account_id = '11000'"),
                  v.opened_by_hand ? "1500.00" : "1000.00");
        EXPECT_EQ(figures(), v.expected) << A << " closed, " << B << " open";
        ASSERT_EQ(books.post_json("/api/v1/yearend/" + B + "/close?company_id=default")["status"], "closed");
        EXPECT_EQ(figures(), v.expected) << A << " and " << B << " closed";
    }
}

// A USD line counts in euros, by its base amount, in the custom report by account, by month
// and by a cost centre, in a dashboard widget, and in its account's entries, which name
// the currency beside the amount and whose base amounts add up to the account's balance.
TEST(ReportsAcrossYears, ForeignLineCountsInEurosInCustomReportsAndAccountEntries) {
    Books books;
    db_exec(books.db, "INSERT INTO exchange_rates (from_currency, to_currency, rate, date) VALUES "
                      "('USD', 'EUR', '0.90', '2024-01-01')");
    const auto usd = books.book("2024-02-10", {{"13000", "100.00", "Debit"}, {"80000", "100.00", "Credit"}}, "USD");
    ASSERT_EQ(db_text(books.db, "SELECT group_concat(amount || '/' || base_amount, ' ') FROM transaction_lines "
                                "WHERE transaction_id = " + std::to_string(usd)),
              "100.00/90.00 100.00/90.00");
    books.book("2024-03-05", {{"13000", "50.00", "Debit"}, {"80000", "50.00", "Credit"}});

    // The USD revenue line carries a cost centre.
    const std::string dimension =
        books.post_json("/api/v1/analysis/dimensions", {{"code", "KP"}, {"name", "Kostenplaats"}})["id"];
    const std::string project = books.post_json("/api/v1/analysis/values",
                                                {{"dimension_id", dimension}, {"code", "P1"}, {"name", "Project 1"}})["id"];
    books.post_json("/api/v1/analysis/lines/tag",
                    {{"transaction_id", usd}, {"line_nr", 2}, {"dimension_id", dimension}, {"value_id", project}});

    const json year_2024 = {{"date_range", {{"from", "2024-01-01"}, {"to", "2024-12-31"}}}};
    const auto preview = [&](const json& config) {
        return books.post_json("/api/v1/custom-reports/preview", {{"config", config}});
    };
    // "code cell cell ...; ..." of a result.
    const auto rows_of = [](const json& result) {
        std::string out;
        for (const auto& row : result["rows"]) {
            out += row["code"].get<std::string>();
            for (const auto& cell : row["cells"]) out += " " + cell.get<std::string>();
            out += "; ";
        }
        return out;
    };

    const json by_account = {{"rows", {{"type", "account"}}},
                             {"columns", {{"type", "total"}}},
                             {"measure", "debit_minus_credit"},
                             {"filter", year_2024}};
    EXPECT_EQ(rows_of(preview(by_account)), "13000 140.00; 80000 -140.00; ");
    // The same as the trial balance says.
    EXPECT_EQ(books.account_balance(2024, "13000"), "140.00");
    EXPECT_EQ(books.account_balance(2024, "80000"), "-140.00");

    json by_month = {{"rows", {{"type", "account"}}},
                     {"columns", {{"type", "period"}, {"granularity", "month"}}},
                     {"measure", "credit_minus_debit"},
                     {"filter", {{"date_range", {{"from", "2024-01-01"}, {"to", "2024-03-31"}}}, {"account_ids", {"80000"}}}}};
    EXPECT_EQ(rows_of(preview(by_month)), "80000 0.00 90.00 50.00; ");

    json by_cost_centre = {{"rows", {{"type", "dimension"}, {"dimension_id", dimension}}},
                           {"columns", {{"type", "total"}}},
                           {"measure", "credit_minus_debit"},
                           {"sort", {{"by", "code"}, {"direction", "asc"}}},
                           {"filter", {{"date_range", {{"from", "2024-01-01"}, {"to", "2024-12-31"}}},
                                       {"account_ids", {"80000"}}}}};
    EXPECT_EQ(rows_of(preview(by_cost_centre)), "(none) 50.00; P1 90.00; ");

    // A widget on the start screen runs the saved layout the same way.
    const std::string saved = books.post_json("/api/v1/custom-reports/create",
                                              {{"name", "Per rekening"}, {"config", by_account}, {"pinned_dashboard", true}})["id"];
    const json dashboard = books.get_json("/api/v1/custom-reports/dashboard?company_id=default");
    ASSERT_EQ(dashboard["items"].size(), 1U) << dashboard.dump();
    EXPECT_EQ(dashboard["items"][0]["id"], saved);
    EXPECT_EQ(rows_of(dashboard["items"][0]["result"]), "13000 140.00; 80000 -140.00; ");
    EXPECT_EQ(rows_of(books.post_json("/api/v1/custom-reports/run", {{"id", saved}})), "13000 140.00; 80000 -140.00; ");

    // The account's entries: the amount in its own currency, named, and in euros; the
    // euros add up to the balance.
    const json entries = books.get_json("/api/v1/ledger/entries?company_id=default&id=13000&fiscal_year=2024");
    std::string listed;
    Decimal sum;
    for (const auto& e : entries["items"]) {
        listed += e["debit_credit"].get<std::string>() + " " + e["amount"].get<std::string>() + " " +
                  e["currency"].get<std::string>() + " = " + e["base_amount"].get<std::string>() + "; ";
        const auto base = Decimal::parse(e["base_amount"].get<std::string>());
        ASSERT_TRUE(base.has_value()) << e.dump();
        sum = *(e["debit_credit"] == "Debit" ? sum.add(*base) : sum.sub(*base));
    }
    EXPECT_EQ(listed, "Debit 100.00 USD = 90.00; Debit 50.00 EUR = 50.00; ");
    const json balance = books.get_json("/api/v1/ledger/balance?company_id=default&id=13000&fiscal_year=2024");
    EXPECT_EQ(balance["balance"], "140.00");
    EXPECT_EQ(sum.to_string(), balance["balance"].get<std::string>());
}

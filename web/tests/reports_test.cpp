// The financial reports, the recap and the trial-balance workbook upload over HTTP.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>

#include "test_server.hpp"
#include "workbook_fixture.hpp"
#include "vorandel/ledger/dates.hpp"
#include "vorandel/storage/sqlite_ledger_stores.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using namespace vorandel::test_workbooks;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// One leg of an entry as a test writes it. The member order is what the brace lists rely on:
// {"13000", "100.00", "Debit", "R1", "F1"} fills all five, and a list of three leaves relation and
// invoice empty, which book() sends as JSON null. Amounts stay text, so no floating-point step
// comes between the test and the server.
struct Line {
    std::string account;
    std::string amount;
    std::string side;
    std::optional<std::string> relation = std::nullopt;
    std::optional<std::string> invoice = std::nullopt;
};

// Adding days on the sys_days count, not on the day field, lets the result cross month and year
// ends. Negative values give past dates. The base is the UTC day, the same one the ageing test
// expects back as its report date.
std::string days_from_today(int days) {
    return format_date(Date{std::chrono::sys_days{today_utc()} + std::chrono::days{days}});
}

// Company "default" with the chart "algemeen" and an administrator signed in.
struct Books {
    // These three are initialised in the order they are declared: db asks the running server for
    // its file, and auth writes a user and session into that file. Reordering them would read a
    // member before it exists.
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    // The chart has to be in place before a test books on its accounts. EXPECT is used because the
    // ASSERT macros return from the function, which a constructor does not allow; a failed apply
    // is therefore reported while the test runs on.
    Books() {
        auto applied = server.client().post("/api/v1/coa-templates/apply",
                                            json{{"company_id", "default"}, {"template_id", "algemeen"}}.dump(), auth);
        EXPECT_EQ(applied.status, 200) << applied.body;
    }

    // Leaves the status unchecked, so tests of refused requests can look at it themselves.
    HttpResult get(const std::string& path) const { return server.client().get(path, auth); }
    // For requests that are expected to succeed. Parsing runs without exceptions: a body that is
    // not JSON gives a discarded value next to the reported status. Because json is the ordered
    // kind, a dump() of the result keeps the server's key order, and the comparisons of whole
    // bodies check that order too.
    json get_json(const std::string& path) const {
        auto r = get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }

    // The month company "default"'s fiscal year begins in.
    unsigned start_month = 1;
    // Changes the stored setting and start_month together, since place_of() computes with the
    // member while the server works from its database. Call it before book_on(); entries made
    // earlier keep the year and period they were booked under.
    void start_years_in(unsigned month) {
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', "
                    "'fiscal_year_start_month', '" + std::to_string(month) + "')");
        start_month = month;
    }
    // The date must be a valid one: the parsed result is dereferenced without a check.
    storage::FiscalPlace place_of(const std::string& date) const {
        return storage::fiscal_place_of(*parse_date(date), start_month);
    }
    // Books one memorial entry in the fiscal year and period its date lies in.
    std::int64_t book_on(const std::string& date, const std::vector<Line>& lines) const {
        // Lets a test that counts back from today book without knowing which year or period that
        // day falls in.
        const storage::FiscalPlace place = place_of(date);
        return book(place.fiscal_year, place.period_number, date, lines);
    }

    // Books one entry (a memorial one unless another journal is named) on the given date
    // and returns its number.
    std::int64_t book(int year, int period, const std::string& date, const std::vector<Line>& lines,
                      const std::string& journal = "MEMO") const {
        // Lines are numbered from 1 in the order given, and each carries the date of the entry
        // itself, so a report that filters on line dates and one that filters on the entry see the
        // same day.
        json body_lines = json::array();
        int nr = 1;
        for (const auto& l : lines) {
            body_lines.push_back(json{{"line_nr", nr++},
                                      {"account_id", l.account},
                                      {"effective_date", date},
                                      {"description", "regel"},
                                      {"amount", l.amount},
                                      {"debit_credit", l.side},
                                      {"relation_id", l.relation ? json(*l.relation) : json(nullptr)},
                                      {"invoice_ref", l.invoice ? json(*l.invoice) : json(nullptr)}});
        }
        // Year and period are sent as given and not derived from the date, which lets a test book
        // an opening entry in period 0. The id goes out as 0; the real number comes from the
        // response.
        json t = {{"company_id", "default"}, {"id", 0},     {"journal_id", journal}, {"description", "boeking"},
                  {"period_number", period},  {"fiscal_year", year}, {"date", date}, {"lines", body_lines}};
        auto r = server.client().post("/api/v1/journals/book?force=true", t.dump(), auth);
        EXPECT_EQ(r.status, 200) << r.body;
        // Unlike get_json(), this parse throws when the body is not JSON, which ends the test
        // there. An object without an id yields 0.
        return json::parse(r.body).value("id", std::int64_t{0});
    }
};

// Does not look at the status, which the callers check themselves.
json error_body(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

// ---- tiny workbooks ----

// A one-sheet workbook of inline-string cells ("" leaves a cell out).
std::string workbook(const std::vector<std::vector<std::string>>& rows) {
    std::string sheet;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // An empty row still writes its row element, so the rows after it keep the number of their
        // place in the list.
        sheet += "<row r=\"" + std::to_string(r + 1) + "\">";
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            if (rows[r][c].empty()) continue;
            // Builds the cell reference from the indexes: c = 1 and r = 5 give "B6". The column is
            // a single letter counted from 'A', so a row can hold at most 26 cells.
            sheet += text_cell(std::string(1, static_cast<char>('A' + c)) + std::to_string(r + 1), rows[r][c]);
        }
        sheet += "</row>";
    }
    return one_sheet_workbook(sheet);
}

// One field of the upload form. With a filename it is sent as a file; with std::nullopt it is a
// plain field, as the config parts are.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string data;
};

// Writes the multipart body by hand: each part opens with "--" and the boundary, a blank line
// separates its header from the data, and the boundary with "--" on both sides closes the form.
// The data is copied in unescaped, workbook bytes included, so it must not contain the boundary
// line.
HttpResult post_form(const Books& books, const std::vector<FormPart>& parts) {
    const std::string boundary = "----vorandel-test-boundary";
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (p.filename) body += "; filename=\"" + *p.filename + "\"";
        body += "\r\n\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return books.server.client().request("POST", "/api/v1/journals/parse-saldibalans", body, books.auth,
                                         "multipart/form-data; boundary=" + boundary);
}

}  // namespace

// ---- query decoding and statements ----

TEST(ReportsApi, QueryRefusalsAndUnformableDates) {
    Books books;
    // The repeated field is refused even though both values agree. This answer is plain text and
    // not a JSON error, so the body is compared directly.
    auto dup = books.get("/api/v1/reports/trial-balance?fiscal_year=2024&fiscal_year=2024");
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(dup.body, "Failed to deserialize query string: duplicate field `fiscal_year`");
    // An empty value, a value with a letter in it and a negative count: each fails while the query
    // is decoded.
    for (const char* bad : {"/api/v1/reports/stats?fiscal_year=", "/api/v1/reports/stats?fiscal_year=20x4",
                            "/api/v1/reports/liquidity-forecast?weeks=-1"}) {
        EXPECT_EQ(books.get(bad).status, 400) << bad;
    }

    // 300000 reads as a number, so decoding passes; the failure comes when the first day of that
    // year has to be formed. The error parameters name that day, with its parts as text.
    auto far = books.get("/api/v1/reports/profit-loss?fiscal_year=300000");
    ASSERT_EQ(far.status, 400) << far.body;
    const json body = error_body(far);
    EXPECT_EQ(body["error_key"], "error.invalid_date");
    EXPECT_EQ(body["error_params"], (json{{"year", "300000"}, {"month", "1"}, {"day", "1"}}));

    // A given date that does not read is refused, never replaced by today.
    for (const char* bad : {"/api/v1/reports/trial-balance?fiscal_year=2024&date=2024-02-30",
                            "/api/v1/reports/balance-sheet?fiscal_year=2024&date=",
                            "/api/v1/reports/profit-loss?fiscal_year=2024&from=2024-13-01"}) {
        // 2024 is a leap year, yet February still ends on the 29th, so 2024-02-30 has the right
        // shape and no meaning. An empty date counts as given, and 2024-13-01 covers the from side
        // of a range.
        auto r = books.get(bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(error_body(r)["error_key"], "error.invalid_date") << r.body;
    }
}

TEST(ReportsApi, TrialBalanceProfitLossAndBalanceSheet) {
    Books books;
    books.book(2024, 3, "2024-03-15", {{"11000", "121.00", "Debit"}, {"80000", "121.00", "Credit"}});
    // Two decoys stand beside the 121.00 that counts: this entry, unposted directly in the
    // database, and one in 2023. Their amounts differ, so a wrong total tells which slipped in:
    // 126.00 with the unposted one, 128.00 with the earlier year.
    const auto unposted = books.book(2024, 3, "2024-03-16", {{"11000", "5.00", "Debit"}, {"80000", "5.00", "Credit"}});
    db_exec(books.db, "UPDATE transactions SET is_posted = 0 WHERE id = " + std::to_string(unposted));
    books.book(2023, 3, "2023-03-15", {{"11000", "7.00", "Debit"}, {"80000", "7.00", "Credit"}});

    const json tb = books.get_json("/api/v1/reports/trial-balance?fiscal_year=2024&date=2024-12-31");
    // The whole body is compared, so key order and number format are fixed as well: a balance is
    // debit minus credit, which makes the revenue account -121.00, and an empty sum prints as "0",
    // not "0.00".
    EXPECT_EQ(tb.dump(),
              R"({"company_id":"default","date":"2024-12-31","lines":[{"account_id":"11000","description":"Bank","account_type":"Balance","debit":"121.00","credit":"0","balance":"121.00"},{"account_id":"80000","description":"Omzet binnenland","account_type":"ProfitLoss","debit":"0","credit":"121.00","balance":"-121.00"}],"total_debit":"121.00","total_credit":"121.00"})");

    const json pl = books.get_json("/api/v1/reports/profit-loss?fiscal_year=2024");
    // Without from and to the range is the full fiscal year, here the calendar year because the
    // start month was left alone.
    EXPECT_EQ(pl["from_date"], "2024-01-01");
    EXPECT_EQ(pl["to_date"], "2024-12-31");
    // Revenue is shown with its sign turned: the credit of 121.00 gives a positive result here,
    // where the trial balance shows -121.00.
    EXPECT_EQ(pl["net_result"], "121.00");
    EXPECT_EQ(pl["total_expenses"], "0");
    ASSERT_EQ(pl["revenue"].size(), 1U);
    EXPECT_EQ(pl["expenses"], json::array());

    const json bs = books.get_json("/api/v1/reports/balance-sheet?fiscal_year=2024&date=2024-12-31");
    EXPECT_EQ(bs["assets"], (json::array({json{{"account_id", "11000"}, {"description", "Bank"}, {"amount", "121.00"}}})));
    // The year's result of 121.00 is not part of this total, although the assets side already
    // holds the bank's 121.00.
    EXPECT_EQ(bs["total_liabilities"], "0");
}

// A report date bounds the lines counted: lines of later transactions in the same year
// are left out of the trial balance, and a P&L range counts only the lines inside it.
TEST(ReportsApi, GivenDatesBoundTheLinesCounted) {
    Books books;
    books.book(2024, 3, "2024-03-15", {{"11000", "100.00", "Debit"}, {"80000", "100.00", "Credit"}});
    books.book(2024, 9, "2024-09-15", {{"11000", "50.00", "Debit"}, {"80000", "50.00", "Credit"}});

    const json june = books.get_json("/api/v1/reports/trial-balance?fiscal_year=2024&date=2024-06-30");
    EXPECT_EQ(june["total_debit"], "100.00");
    // Leaving the date out counts both entries, 100.00 + 50.00; the request before it stops at the
    // end of June and sees only the first.
    const json year = books.get_json("/api/v1/reports/trial-balance?fiscal_year=2024");
    EXPECT_EQ(year["total_debit"], "150.00");
    const json bs = books.get_json("/api/v1/reports/balance-sheet?fiscal_year=2024&date=2024-06-30");
    EXPECT_EQ(bs["total_assets"], "100.00");

    // The mirror of the June case: the lower bound drops the March entry, leaving the 50.00 of
    // September.
    const json autumn = books.get_json("/api/v1/reports/profit-loss?fiscal_year=2024&from=2024-07-01&to=2024-12-31");
    EXPECT_EQ(autumn["from_date"], "2024-07-01");
    EXPECT_EQ(autumn["net_result"], "50.00");
}

// ---- relations ----

TEST(ReportsApi, DebtorsAndAgeing) {
    Books books;
    db_exec(books.db, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Klant Een'), "
                      "('default', 'R0', 'Weg'), ('default', 'R2', 'Klant Twee')");
    // The year begins in the month of the oldest booking, so that every booking lies in
    // the year of today, whatever today is.
    const std::string oldest = days_from_today(-100);
    // With today at 2024-02-10 the oldest date is 2023-11-02, so years start in November and both
    // days fall in the same one. With years from January they would be split, and the 100.00 would
    // belong to another fiscal year than the one asked for.
    books.start_years_in(static_cast<unsigned>(parse_date(oldest)->month()));
    const int year = books.place_of(days_from_today(0)).fiscal_year;
    books.book_on(oldest, {{"13000", "100.00", "Debit", "R1"}, {"80000", "100.00", "Credit"}});
    // A payment without an invoice reference, so nothing links it to the older claim. It ages by
    // its own date.
    books.book_on(days_from_today(-5), {{"11000", "40.00", "Debit"}, {"13000", "40.00", "Credit", "R1"}});
    // A relation id without its row (as books of an earlier build may hold) is listed
    // with a null name; a settled relation drops out.
    books.book_on(days_from_today(-5), {{"13000", "10.00", "Debit", "R0"}, {"80000", "10.00", "Credit"}});
    // The row goes only after the booking has been accepted, which leaves a posted line that
    // points to a relation no longer there.
    db_exec(books.db, "DELETE FROM relations WHERE company_id = 'default' AND id = 'R0'");
    books.book_on(days_from_today(-5), {{"13000", "3.00", "Debit", "R2"}, {"80000", "3.00", "Credit"}});
    // Brings R2 to 3.00 - 3.00 = 0, which is why two items and not three are expected below.
    books.book_on(days_from_today(-4), {{"11000", "3.00", "Debit"}, {"13000", "3.00", "Credit", "R2"}});

    const json aging = books.get_json("/api/v1/reports/aging?fiscal_year=" + std::to_string(year));
    EXPECT_EQ(aging["type"], "debtors");
    EXPECT_EQ(aging["date"], format_date(today_utc()));
    ASSERT_EQ(aging["items"].size(), 2U) << aging.dump();
    EXPECT_EQ(aging["items"][0]["relation_id"], "R0");
    EXPECT_EQ(aging["items"][0]["relation_name"], nullptr);
    // The payment is not set off against the old claim: 100.00 stays in the bucket over 90 days,
    // and the payment of five days ago stands as -40.00 in the first. Only the total nets them to
    // 60.00; with the 10.00 of R0 the report comes to 70.00.
    const json& r1 = aging["items"][1];
    EXPECT_EQ(r1["bucket_0_30"], "-40.00");
    EXPECT_EQ(r1["bucket_31_60"], "0");
    EXPECT_EQ(r1["bucket_90_plus"], "100.00");
    EXPECT_EQ(r1["total"], "60.00");
    EXPECT_EQ(aging["totals"]["total"], "70.00");

    const json debtors = books.get_json("/api/v1/reports/debtors?fiscal_year=" + std::to_string(year));
    EXPECT_EQ(debtors["items"][1].dump(),
              R"({"relation_id":"R1","relation_name":"Klant Een","debit":"100.00","credit":"40.00","balance":"60.00"})");
    EXPECT_EQ(debtors["total_open"], "70.00");

    // The type is matched by exact case. "Creditors" is not recognised and falls back to the
    // debtors side, while the lower-case word further down selects the creditors.
    const json creditors = books.get_json("/api/v1/reports/aging?type=Creditors&fiscal_year=" + std::to_string(year));
    EXPECT_EQ(creditors["type"], "debtors");  // the side computed, not the text asked
    EXPECT_EQ(creditors["items"].size(), 2U);
    // No line was booked on a creditor account, so the side that is really computed comes out as
    // an empty list and not as null.
    EXPECT_EQ(books.get_json("/api/v1/reports/creditors?fiscal_year=" + std::to_string(year))["items"], json::array());
    const json payables = books.get_json("/api/v1/reports/aging?type=creditors&fiscal_year=" + std::to_string(year));
    EXPECT_EQ(payables["type"], "creditors");
    EXPECT_EQ(payables["items"], json::array());
}

// ---- comparison, forecast, stats, trends ----

TEST(ReportsApi, ComparisonAndForecastBounds) {
    Books books;
    books.book(2023, 2, "2023-02-01", {{"43100", "100.00", "Debit"}, {"11000", "100.00", "Credit"}});
    books.book(2024, 2, "2024-02-01", {{"43100", "112.39", "Debit"}, {"11000", "112.39", "Credit"}});
    const json cmp = books.get_json("/api/v1/reports/comparison?year1=2023&year2=2024");
    // The line is looked up by account, since the bank account 11000 comes first in the list. The
    // pointer refers into cmp, which has to stay alive and unchanged while it is used.
    const json* rent = nullptr;
    for (const auto& line : cmp["lines"]) {
        if (line["account_id"] == "43100") rent = &line;
    }
    ASSERT_NE(rent, nullptr) << cmp.dump();
    // 112.39 - 100.00 = 12.39, which is 12.39 % of 100.00. The expected 12.3 shows that the
    // percentage is cut to one decimal; rounding would give 12.4.
    EXPECT_EQ((*rent)["difference"], "12.39");
    EXPECT_EQ((*rent)["percentage_change"], "12.3");
    // The bank's credit balance grew from -100.00 to -112.39: the divisor keeps its sign.
    EXPECT_EQ(cmp["lines"][0]["account_id"], "11000");
    // (-112.39 + 100.00) / -100.00 is +12.39 %, so a larger overdraft reads as growth. Dividing by
    // the absolute value would give -12.3.
    EXPECT_EQ(cmp["lines"][0]["percentage_change"], "12.3");
    EXPECT_EQ(cmp["totals"]["year2_debit"], "112.39");

    // The week count is brought into range instead of being refused: 0 becomes 1 and 1000 becomes
    // 52. Only a value that does not decode, such as -1, is an error.
    EXPECT_EQ(books.get_json("/api/v1/reports/liquidity-forecast?weeks=0")["items"].size(), 1U);
    EXPECT_EQ(books.get_json("/api/v1/reports/liquidity-forecast?weeks=1000")["weeks"], 52);
}

// Open items flow by the sign of their balance: a customer's credit is paid out, a
// supplier's debit balance comes back in.
TEST(ReportsApi, ForecastDirectionFollowsTheBalance) {
    Books books;
    db_exec(books.db, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R1', 'Klant'), "
                      "('default', 'S1', 'Leverancier')");
    const std::string date = days_from_today(-40);
    books.book_on(date, {{"11000", "500.00", "Debit"}, {"80000", "500.00", "Credit"}});
    books.book_on(date, {{"13000", "100.00", "Debit", "R1", "F1"}, {"80000", "100.00", "Credit"}});
    // The credit note has its own reference, so it stays an open item apart from F1. Netting the
    // two would leave the final balance the same but give 90.00 in and nothing out, which is why
    // both flows are checked below.
    books.book_on(date, {{"80000", "30.00", "Debit"}, {"13000", "30.00", "Credit", "R1", "CN1"}});
    books.book_on(date, {{"16000", "20.00", "Debit", "S1", "B1"}, {"11000", "20.00", "Credit"}});
    const json f = books.get_json("/api/v1/reports/liquidity-forecast?weeks=4");
    // The bank holds 500.00 - 20.00 = 480.00. In the first week 100.00 from the customer and 20.00
    // back from the supplier come in and 30.00 goes out, giving 570.00.
    EXPECT_EQ(f["starting_balance"], "480.00");
    const json& week1 = f["items"][0];
    EXPECT_EQ(week1["inflow"], "120.00");
    EXPECT_EQ(week1["outflow"], "30.00");
    EXPECT_EQ(week1["balance"], "570.00");
    // All open items are 40 days old and fall in the first week. The later weeks have no flow of
    // their own and carry the balance on.
    EXPECT_EQ(f["items"][3]["balance"], "570.00");
}

TEST(ReportsApi, StatsAndTrends) {
    Books books;
    books.book(2024, 1, "2024-01-10", {{"11000", "1000.00", "Debit"}, {"80000", "1000.00", "Credit"}});
    books.book(2024, 1, "2024-01-11", {{"43100", "250.50", "Debit"}, {"11000", "250.50", "Credit"}});
    // Profit is 1000.00 - 250.50 = 749.50. The mailbox is empty in this test, hence no unbooked
    // transactions.
    EXPECT_EQ(books.get_json("/api/v1/reports/stats?fiscal_year=2024").dump(),
              R"({"fiscal_year":2024,"revenue":"1000.00","expenses":"250.50","profit":"749.50","unbooked_transactions":0})");

    const json monthly = books.get_json("/api/v1/reports/monthly-trend?fiscal_year=2024");
    // The labels run from January at index 0, so index 2 is March. The first series holds revenue
    // and the second expenses, both as positive amounts.
    EXPECT_EQ(monthly["labels"][2], "mrt");
    EXPECT_EQ(monthly["series"][0]["values"][0], "1000.00");
    EXPECT_EQ(monthly["series"][1]["values"][0], "250.50");
    // The kind is matched by exact case too, but here an unknown one gives no series at all
    // instead of a default.
    EXPECT_EQ(books.get_json("/api/v1/reports/monthly-trend?fiscal_year=2024&kind=Revenue")["series"], json::array());

    // A second server with its own books, so that the January entries above do not enter the
    // opening balance checked next.
    Books fresh;
    fresh.book(2023, 5, "2023-05-01", {{"11000", "500.00", "Debit"}, {"80000", "500.00", "Credit"}});
    fresh.book(2024, 2, "2024-02-01", {{"43100", "100.00", "Debit"}, {"11000", "100.00", "Credit"}});
    json trend = fresh.get_json("/api/v1/reports/liquidity-trend?fiscal_year=2024");
    // The 500.00 comes from the 2023 booking. January has no movement and stays at 500.00,
    // February's rent brings it to 400.00, and the months after it repeat that up to December.
    EXPECT_EQ(trend["opening_balance"], "500.00");
    const json& values = trend["series"][0]["values"];
    EXPECT_EQ(values[0], "500.00");
    EXPECT_EQ(values[1], "400.00");
    EXPECT_EQ(values[11], "400.00");

    // Once the year has its own opening entry, the earlier years no longer count as well.
    fresh.book(2024, 0, "2024-01-01", {{"11000", "500.00", "Debit"}, {"20000", "500.00", "Credit"}});
    // Period 0 now holds the same 500.00 that 2023 left behind. Adding both would open at 1000.00
    // and end at 900.00.
    trend = fresh.get_json("/api/v1/reports/liquidity-trend?fiscal_year=2024");
    EXPECT_EQ(trend["opening_balance"], "500.00");
    EXPECT_EQ(trend["series"][0]["values"][11], "400.00");
}

// The liquidity per period counts the posted lines of the year's periods 1 to 12 on the
// cash and bank accounts (10…, 11…) only, in the base currency when the line has it; the
// year-end corrections of period 13 count in the last period, so it ends with the cash at
// the year end.
TEST(ReportsApi, LiquidityTrendCountsThePostedCashAndBankLinesOfTheYear) {
    Books books;
    // Only the 20.00 on account 10000 reaches the opening balance of 2024. The 7.00 booked next
    // lies on 12000, outside the two account groups, and would make it 27.00.
    books.book(2023, 5, "2023-05-01", {{"10000", "20.00", "Debit"}, {"80000", "20.00", "Credit"}});
    books.book(2023, 5, "2023-05-02", {{"12000", "7.00", "Debit"}, {"80000", "7.00", "Credit"}});
    books.book(2024, 1, "2024-01-05", {{"11000", "100.00", "Debit"}, {"80000", "100.00", "Credit"}});
    // Uses 11100 and not 11000, so the accounts must be matched by their first digits: 120.00 -
    // 30.50 = 89.50 from March on.
    books.book(2024, 3, "2024-03-05", {{"43100", "30.50", "Debit"}, {"11100", "30.50", "Credit"}});
    const auto unposted = books.book(2024, 3, "2024-03-06", {{"11000", "999.00", "Debit"}, {"80000", "999.00", "Credit"}});
    db_exec(books.db, "UPDATE transactions SET is_posted = 0 WHERE id = " + std::to_string(unposted));
    const auto foreign = books.book(2024, 6, "2024-06-05", {{"11000", "50.00", "Debit"}, {"80000", "50.00", "Credit"}});
    // Both lines of the entry get the base amount, so it still balances. The trend adds 45.10 in
    // June and not 50.00: 89.50 + 45.10 = 134.60.
    db_exec(books.db, "UPDATE transaction_lines SET base_amount = '45.10' WHERE transaction_id = " +
                          std::to_string(foreign));
    const auto closing = books.book(2024, 12, "2024-12-31", {{"11000", "5.00", "Debit"}, {"80000", "5.00", "Credit"}});
    // The entry is made in period 12 and then moved in the database. Its 5.00 lifts the twelfth
    // value to 139.60; the list keeps twelve values.
    db_exec(books.db, "UPDATE transactions SET period_number = 13 WHERE id = " + std::to_string(closing));
    books.book(2025, 1, "2025-01-05", {{"11000", "1000.00", "Debit"}, {"80000", "1000.00", "Credit"}});

    const json trend = books.get_json("/api/v1/reports/liquidity-trend?fiscal_year=2024");
    EXPECT_EQ(trend.dump(),
              R"({"fiscal_year":2024,"opening_balance":"20.00",)"
              R"("labels":["jan","feb","mrt","apr","mei","jun","jul","aug","sep","okt","nov","dec"],)"
              R"("series":[{"name":"Liquiditeit","values":["120.00","120.00","89.50","89.50","89.50","134.60",)"
              R"("134.60","134.60","134.60","134.60","134.60","139.60"]}]})");
    // The next year opens where this one ended.
    EXPECT_EQ(books.get_json("/api/v1/reports/liquidity-trend?fiscal_year=2025")["opening_balance"], "139.60");
}

// A past year's missing bookings: the months without a posted booking of each bank,
// purchase, sales or cash journal that has some, latest first, then the journals of those
// types without any, by type.
TEST(ReportsApi, MissingBookingsOfAPastYear) {
    Books books;
    books.book(2023, 2, "2023-02-01", {{"11000", "1.00", "Debit"}, {"80000", "1.00", "Credit"}}, "BANK");
    books.book(2023, 11, "2023-11-01", {{"11000", "1.00", "Debit"}, {"80000", "1.00", "Credit"}}, "BANK");
    // Gives May a booking that does not count once it is unposted, so period 5 is still expected
    // among the empty months.
    const auto unposted =
        books.book(2023, 5, "2023-05-01", {{"11000", "1.00", "Debit"}, {"80000", "1.00", "Credit"}}, "BANK");
    db_exec(books.db, "UPDATE transactions SET is_posted = 0 WHERE id = " + std::to_string(unposted));
    // The sales journal has a booking, but in another year. For 2023 it is as empty as the
    // purchase journal and is listed as dormant.
    books.book(2024, 12, "2024-12-01", {{"13000", "1.00", "Debit"}, {"80000", "1.00", "Credit"}}, "VERKOOP");

    const json missing = books.get_json("/api/v1/reports/missing-bookings?fiscal_year=2023");
    // Each item becomes one short text, so a single comparison checks type, journal, period and
    // order together. An item without a period gets "-".
    std::vector<std::string> items;
    for (const auto& item : missing["items"]) {
        items.push_back(item["type"].get<std::string>() + " " + item["journal_id"].get<std::string>() + " " +
                        (item.contains("period_number") ? item["period_number"].dump() : "-"));
    }
    EXPECT_EQ(items, (std::vector<std::string>{"empty_month BANK 12", "empty_month BANK 10", "empty_month BANK 9",
                                               "empty_month BANK 8", "empty_month BANK 7", "empty_month BANK 6",
                                               "empty_month BANK 5", "empty_month BANK 4", "empty_month BANK 3",
                                               "empty_month BANK 1", "dormant_journal INKOOP -",
                                               "dormant_journal VERKOOP -"}))
        << missing.dump();
    // Ten months without a posted booking, twelve less February and November, plus the two dormant
    // journals. The latter count once each and not per month.
    EXPECT_EQ(missing["count"], 12);
}

TEST(ReportsApi, AnnualAccountsAndMissingBookings) {
    Books books;
    // Nothing has been booked here, so this also shows that the bundle is complete for a year
    // without entries.
    const json bundle = books.get_json("/api/v1/reports/annual-accounts?fiscal_year=2024");
    std::vector<std::string> keys;
    // The keys come out in the order the server wrote them because json is the ordered kind; the
    // default kind would sort them by name.
    for (const auto& [key, value] : bundle.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "company_id", "company_name", "fiscal_year", "generated_at",
                                              "trial_balance", "balance_sheet", "profit_loss", "debtors", "creditors"}));
    EXPECT_EQ(bundle["type"], "annual_accounts");
    // The pattern must match the whole text: fractions of a second may be absent, but a numeric
    // offset such as +00:00 is required and a plain "Z" would fail.
    EXPECT_TRUE(std::regex_match(bundle["generated_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?[+-]\d\d:\d\d)")))
        << bundle["generated_at"];
    EXPECT_EQ(bundle["debtors"]["type"], "debtors");

    // Taken from the clock and not fixed, so it stays a year that has not begun. Months still to
    // come do not count as missing, even though the company has no bookings at all.
    const int next = static_cast<int>(today_utc().year()) + 1;
    EXPECT_EQ(books.get_json("/api/v1/reports/missing-bookings?fiscal_year=" + std::to_string(next)).dump(),
              R"({"year":)" + std::to_string(next) + R"(,"count":0,"items":[]})");
}

// ---- recap ----

TEST(ReportsApi, RecapMarkerLifecycle) {
    Books books;
    // Asking for the changes only reads: the count after it shows that no marker was stored, so
    // the recap call that follows is still a first visit.
    EXPECT_EQ(books.get_json("/api/v1/recap/changes").dump(), R"({"items":[]})");
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM user_recap_state"), 0);

    // The first recap call stores the marker, and the second finds it and reports since. The two
    // calls look alike but cannot be swapped or merged.
    EXPECT_EQ(books.get_json("/api/v1/recap").dump(), R"({"first_visit":true,"items":[]})");
    const json again = books.get_json("/api/v1/recap");
    EXPECT_EQ(again["first_visit"], false);
    EXPECT_TRUE(again.contains("since"));

    // Setting the marker far back puts the booking made next clearly after it, without waiting for
    // the clock to move on.
    db_exec(books.db, "UPDATE user_recap_state SET last_seen_at = '2000-01-01 00:00:00'");
    books.book(2024, 1, "2024-01-10", {{"11000", "1.00", "Debit"}, {"80000", "1.00", "Credit"}});
    const json later = books.get_json("/api/v1/recap");
    ASSERT_FALSE(later["items"].empty()) << later.dump();
    EXPECT_EQ(later["items"][0]["type"], "bookings_created");

    auto seen = books.server.client().post("/api/v1/recap/seen", "", books.auth);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.body, R"({"status":"seen"})");
    // The marker had been set to exactly this moment, so a row above it proves that it was moved
    // forward. Timestamps in this form sort as text in time order.
    EXPECT_NE(db_scalar(books.db, "SELECT COUNT(*) FROM user_recap_state WHERE last_seen_at > '2000-01-01 00:00:00'"), 0);
}

// ---- trial-balance workbook ----

TEST(ReportsApi, ParseSaldibalansProposesCorrectionEntry) {
    Books books;
    // The heading spans two rows, "Correctie" with "beginbalans" beneath it, and together they
    // name the column. Account number and name share one cell, amounts use a decimal comma, and
    // the year 2024 stands only in the title row.
    const std::string xlsx = workbook({{"Brugstaat boekjaar 2024"},
                                       {},
                                       {"Rekening", "Correctie"},
                                       {"", "beginbalans"},
                                       {"1000 Kas", "100,00"},
                                       {"1300 Debiteuren", "-40,00"}});
    auto r = post_form(books, {{"file", "brugstaat.xlsx", xlsx}});
    ASSERT_EQ(r.status, 200) << r.body;
    const json body = json::parse(r.body);
    ASSERT_EQ(body["status"], "ok") << r.body;
    EXPECT_EQ(body["fiscal_year"], 2024);
    ASSERT_EQ(body["proposal"]["entries"].size(), 1U) << r.body;
    const json& entry = body["proposal"]["entries"][0];
    EXPECT_EQ(entry["description"], "Correctie beginbalans 2024");
    EXPECT_EQ(entry["date"], "2024-01-01");
    // A positive amount becomes a debit and a negative one a credit without its sign. The two
    // leave 100.00 - 40.00 = 60.00 in debit, so a closing credit of 60.00 on the default counter
    // account makes the entry balance.
    EXPECT_EQ(entry["lines"].dump(),
              R"x([{"account_id":"1000","debit":"100.00","credit":null,"description":"Correctie beginbalans 2024 (Kas)"},)x"
              R"x({"account_id":"1300","debit":null,"credit":"40.00","description":"Correctie beginbalans 2024 (Debiteuren)"},)x"
              R"x({"account_id":"99997","debit":null,"credit":"60.00","description":"Correctie beginbalans 2024 (sluitpost)"}])x");
    EXPECT_EQ(body["config"]["tegen_rek_correctie"], "99997");

    // Options replace the defaults; a config without fiscal_year is a parse error.
    auto with_config = post_form(books, {{"file", "b.xlsx", xlsx}, {"config", std::nullopt, R"({"fiscal_year":2023})"}});
    // The year from the config wins over the 2024 in the title: the same workbook now gives an
    // entry dated 2023-01-01.
    EXPECT_EQ(json::parse(with_config.body)["proposal"]["entries"][0]["date"], "2023-01-01");
    auto bad_config = post_form(books, {{"file", "b.xlsx", xlsx}, {"config", std::nullopt, R"({"journal_id":"X"})"}});
    EXPECT_EQ(json::parse(bad_config.body)["status"], "parse_error");
    EXPECT_TRUE(json::parse(bad_config.body)["error"].get<std::string>().starts_with("invalid config json: "));
}

TEST(ReportsApi, ParseSaldibalansRefusals) {
    Books books;
    auto text = post_form(books, {{"file", "notes.txt", "just some text"}});
    // A file that is not a workbook is still answered with 200; the failure is told by the status
    // inside the body. A form without a file, below, gets a real 400.
    ASSERT_EQ(text.status, 200);
    const json body = json::parse(text.body);
    EXPECT_EQ(body["status"], "parse_error");
    EXPECT_TRUE(body["error"].get<std::string>().starts_with("kan xlsx niet openen: ")) << text.body;

    // This config lacks fiscal_year as well, but the missing file is what gets reported.
    auto none = post_form(books, {{"config", std::nullopt, "{}"}});
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(error_body(none)["error_key"], "error.no_file_uploaded") << none.body;

    // Goes around post_form(), which supplies a boundary in the content type. The refusal is plain
    // text and not a JSON error.
    auto not_form = books.server.client().request("POST", "/api/v1/journals/parse-saldibalans", "x", books.auth,
                                                  "multipart/form-data");
    EXPECT_EQ(not_form.status, 400);
    EXPECT_EQ(not_form.body, "Invalid `boundary` for `multipart/form-data` request");

    // Nothing is stored.
    EXPECT_EQ(db_scalar(books.db, "SELECT COUNT(*) FROM transactions"), 0);
}

// Workbooks beyond the reader's limits are refused with the reason (before, the first
// brought the server down and the second took gigabytes); a huge declared range that
// holds few cells is read as usual.
TEST(ReportsApi, ParseSaldibalansRefusesWorkbooksBeyondTheLimits) {
    Books books;
    std::string shared_rows;
    // Each of the 500 cells points to the same shared string. Stored once it takes 4 MiB; written
    // out per cell it would be 2000 MiB. The fifth cell already passes the limit of 16 MiB.
    for (int i = 0; i < 500; ++i) shared_rows += "<row><c t=\"s\"><v>0</v></c></row>";
    // The first workbook uses the largest 64-bit row number, 2^64 - 1, followed by a row without a
    // number. Counting on from there would wrap round to 0, so the number has to be refused before
    // the next row is reached.
    const std::pair<std::string, std::string> refused[] = {
        {one_sheet_workbook("<row r=\"1\">" + text_cell("A1", "a") + "</row><row r=\"18446744073709551615\">" +
                       "<c t=\"inlineStr\"><is><t>x</t></is></c></row><row><c><v>1</v></c></row>",
                   ""),
         "row 18446744073709551615 lies beyond the last row of a sheet (1048576)"},
        {one_sheet_workbook(shared_rows, "<si><t>" + std::string(4 * 1024 * 1024, 'a') + "</t></si>"),
         "the cells hold more than 16 MiB of text"},
    };
    for (const auto& [xlsx, reason] : refused) {
        auto r = post_form(books, {{"file", "b.xlsx", xlsx}});
        // Breaking a limit is a 400 with an error key, unlike the unreadable file above, which
        // gets 200 and parse_error. The body is cut to 300 characters to keep a failure message
        // readable.
        EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
        EXPECT_EQ(error_body(r)["error_key"], "error.import");
        EXPECT_EQ(error_body(r)["error"], "kan sheet niet lezen: xl/worksheets/sheet1.xml: " + reason);
    }

    // Row 1000000 lies inside the limit of 1048576, and only three cells exist in the range up to
    // column T. The account stands to the right of its amount, so its column has to be found and
    // cannot be assumed to come first.
    auto wide = post_form(books, {{"file", "b.xlsx",
                                   one_sheet_workbook("<row r=\"1\">" + text_cell("A1", "VJP") + "</row><row r=\"1000000\">" +
                                                 text_cell("A1000000", "12,50") + text_cell("T1000000", "1000 Kas") +
                                                 "</row>",
                                             "")}});
    ASSERT_EQ(wide.status, 200) << wide.body;
    const json body = json::parse(wide.body);
    EXPECT_EQ(body["status"], "ok") << wide.body;
    // The row keeps its number from the sheet, and the columns the sheet does not have are null
    // and not zero.
    EXPECT_EQ(body["rows"].dump(),
              R"([{"source_row":1000000,"account_id":"1000","description":"Kas","interne":null,)"
              R"("correctie_begin":null,"vjp":"12.50","jaarrekening":null}])");
}

// ---- action items ----

TEST(ReportsApi, ActionItemsSortedByUrgencyThenCount) {
    Books books;
    EXPECT_EQ(books.get_json("/api/v1/action-items").dump(), R"({"items":[],"total":0})");

    const int year = static_cast<int>(today_utc().year());
    for (int i = 0; i < 3; ++i) {
        // The loop counter supplies the last digit of the day, giving the 10th, 11th and 12th of
        // January: three separate entries, each then marked as a question in the database.
        const auto id = books.book(year - 3, 1, std::to_string(year - 3) + "-01-1" + std::to_string(i),
                                   {{"43100", "1.00", "Debit"}, {"11000", "1.00", "Credit"}});
        db_exec(books.db, "UPDATE transactions SET review_status = 'question' WHERE id = " + std::to_string(id));
    }
    for (int uid = 1; uid <= 2; ++uid) {
        db_exec(books.db, "INSERT INTO mailbox_messages (company_id, imap_uid, received_at) VALUES ('default', " +
                              std::to_string(uid) + ", '2024-01-01 00:00:00')");
    }
    // The stats report counts the same pending mail.
    EXPECT_EQ(books.get_json("/api/v1/reports/stats?fiscal_year=2024")["unbooked_transactions"], 2);

    const json items = books.get_json("/api/v1/action-items");
    // The total counts the groups listed, not what is in them: 2 here, and not 3 + 2 = 5.
    EXPECT_EQ(items["total"], 2);
    ASSERT_EQ(items["items"].size(), 2U) << items.dump();
    // The three questioned bookings form one item with count 3, placed before the mailbox with its
    // two messages.
    EXPECT_EQ(items["items"][0].dump(),
              R"({"type":"review","severity":"attention","count":3,"title_key":"action.review.title","title_params":{"count":3},"action_url":"/boekingen.html","expandable":false})");
    EXPECT_EQ(items["items"][1]["type"], "mailbox");
}

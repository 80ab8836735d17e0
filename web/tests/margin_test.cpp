// The margin scheme: goods bought, sold and written off, their bookings with VAT on the
// margin, and the margin report and monthly totals, over HTTP.

#include "vorandel/api/margin/margin.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <chrono>
#include <optional>
#include <regex>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Company "c1" with the chart "algemeen", the accounts and journal of the margin scheme
// it lacks, and a system administrator signed in.
struct Shop {
    // The three members are initialised in this order and depend on it: the database path comes
    // from the running server, and the session of "boss" is written into that database.
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    // Passing false leaves out account 15030, which the booking of a margin sale needs. A test
    // uses that to provoke a refused sale and adds the account itself later.
    explicit Shop(bool with_vat_account = true) {
        create_company(db, "c1", "C1");
        auto applied = server.client().post("/api/v1/coa-templates/apply",
                                            json{{"company_id", "c1"}, {"template_id", "algemeen"}}.dump(), auth);
        // A constructor cannot hold a fatal googletest assertion, since those return from the
        // function. A failed template is therefore recorded and the set-up carries on.
        EXPECT_EQ(applied.status, 200) << applied.body;
        db_exec(db,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('c1', '30000', 'Voorraad margegoederen', 'Balance'), "
                "('c1', '30100', 'Kostprijs margegoederen', 'ProfitLoss')");
        if (with_vat_account) {
            db_exec(db,
                    "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('c1', '15030', 'BTW margeregeling', 'Balance')");
        }
        db_exec(db,
                "INSERT INTO journals (company_id, id, description, journal_type) VALUES "
                "('c1', 'VERKAE', 'Verkoop marge', 'Sales')");
    }

    // Empty headers stand for the administrator's session, so a request without any session cannot
    // be made through this helper. Pass another user's headers to test rights.
    HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                    const Headers& headers = {}) const {
        return server.client().request(method, path, body, headers.empty() ? auth : headers);
    }
    // For requests that have to succeed. A status other than 200 is recorded with the reply's
    // body, and parsing without exceptions yields a discarded value instead of throwing on a body
    // that is not JSON.
    json ok(const std::string& method, const std::string& path, const std::string& body = "") const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Without auto_book the good is registered but nothing is booked, so neither the ledger nor
    // account 30000 knows of it. Tests that compare the register with the ledger use buy_booked
    // instead.
    std::string buy(const std::string& price, const std::string& date, bool auto_book = false,
                    const std::string& company = "c1") const {
        json body = {{"company_id", company},
                     {"description", "Stoel"},
                     {"purchase_date", date},
                     {"purchase_price", price},
                     {"auto_book", auto_book}};
        return ok("POST", "/api/v1/margin/goods", body.dump()).value("id", std::string());
    }
    // A purchase with its booking: the reply with the good's id and the booking's number.
    json buy_booked(const std::string& description, const std::string& price, const std::string& date) const {
        return ok("POST", "/api/v1/margin/goods",
                  json{{"company_id", "c1"},
                       {"description", description},
                       {"purchase_date", date},
                       {"purchase_price", price},
                       {"auto_book", true}}
                      .dump());
    }
    // Hands back the raw reply rather than parsed JSON, because many callers expect the sale to be
    // refused and look at the status and the error key.
    HttpResult sell(const std::string& id, const std::string& price, const std::string& date,
                    const std::string& company = "c1") const {
        return call("POST", "/api/v1/margin/goods/sell",
                    json{{"company_id", company}, {"good_id", id}, {"sale_date", date}, {"sale_price", price}}.dump());
    }
    std::string status_of(const std::string& id) const {
        return db_text(db, "SELECT status FROM margin_goods WHERE id = '" + id + "'");
    }
    // Puts a booking of c1 on one line, such as "30000 Debit 75.00 | 11000 Credit 75.00", so that
    // accounts, sides, amounts and order are compared at once. The inner query sorts by line
    // number before the rows are joined. The company is fixed, so bookings of other companies
    // cannot be read with it.
    std::string lines_of(std::int64_t id) const {
        return db_text(db,
                       "SELECT group_concat(l, ' | ') FROM (SELECT account_id || ' ' || debit_credit || ' ' || "
                       "amount AS l FROM transaction_lines WHERE company_id = 'c1' AND transaction_id = " +
                           std::to_string(id) + " ORDER BY line_nr)");
    }
};

// A JSON object without the key gives an empty string, which then fails the comparison in the
// test. A reply that is not an object makes value() throw, which also ends the test as failed.
std::string error_key(const HttpResult& r) {
    return json::parse(r.body, nullptr, false).value("error_key", std::string());
}

}  // namespace

TEST(MarginVat, IsTakenOnThePositiveMarginOnly) {
    const struct {
        const char* purchase;
        const char* sale;
        const char* margin;
        const char* vat;
    } cases[] = {
        {"200.00", "250.00", "50.00", "8.68"}, {"0", "100.00", "100.00", "17.36"},    {"0", "20.00", "20.00", "3.47"},
        {"0", "1000.00", "1000.00", "173.55"}, {"0", "12.13025", "12.13025", "2.11"},  // net 10.025 goes to the
                                                                                       // even 10.02
        {"99.99", "100.00", "0.01", "0.00"},   {"300.00", "250.00", "-50.00", "0"},   {"100", "100", "0", "0"},
    };
    for (const auto& c : cases) {
        auto figures = vorandel::compute_margin_and_vat(*Decimal::parse(c.purchase), *Decimal::parse(c.sale));
        ASSERT_TRUE(figures) << c.sale;
        EXPECT_EQ(figures->first.to_string(), c.margin) << c.purchase << " -> " << c.sale;
        EXPECT_EQ(figures->second.to_string(), c.vat) << c.purchase << " -> " << c.sale;
    }
}

TEST(MarginGoods, PurchaseSaleAndReport) {
    Shop s;
    const json created = s.ok("POST", "/api/v1/margin/goods",
                              R"({"company_id":"c1","description":"Stoel","purchase_date":"2024-03-01",)"
                              R"("purchase_price":"200.00"})");
    EXPECT_EQ(created["status"], "created");
    // auto_book was not given, so the purchase is registered without a booking and the reply says
    // so with null.
    EXPECT_TRUE(created["transaction_id"].is_null());
    const std::string id = created["id"];
    // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;

    auto sold = s.sell(id, "250.00", "2024-03-15");
    ASSERT_EQ(sold.status, 200) << sold.body;
    const json reply = json::parse(sold.body);
    EXPECT_EQ(reply["status"], "sold");
    EXPECT_EQ(reply["margin"], "50.00");
    EXPECT_EQ(reply["vat_on_margin"], "8.68");
    const std::int64_t booking = reply["transaction_id"];
    // Fiscal year and period follow from the sale date, 15 March 2024, and not from the day on
    // which the request is made.
    EXPECT_EQ(db_text(s.db,
                      "SELECT journal_id || '/' || fiscal_year || '/' || period_number FROM transactions "
                      "WHERE company_id = 'c1' AND id = " +
                          std::to_string(booking)),
              "VERKAE/2024/3");
    // Revenue is the sale price less the margin VAT, 250.00 - 8.68 = 241.32. The last two lines
    // move the purchase price of 200.00 from stock to cost of sales. Both sides add up to 450.00.
    EXPECT_EQ(
        s.lines_of(booking),
        "13000 Debit 250.00 | 80000 Credit 241.32 | 15030 Credit 8.68 | 30000 Credit 200.00 | 30100 Debit 200.00");

    // A good can be sold once while it is in stock. The second attempt is refused on its status,
    // which the message names, and not on the different price or date.
    auto twice = s.sell(id, "260.00", "2024-03-16");
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(error_key(twice), "error.validation");
    EXPECT_NE(twice.body.find("Good is not in stock (status: sold)"), std::string::npos) << twice.body;

    const json good = s.ok("GET", "/api/v1/margin/goods/get?company_id=c1&id=" + id);
    EXPECT_EQ(good["sale_transaction_id"], booking);
    EXPECT_EQ(good["margin"], "50.00");
    EXPECT_EQ(good["vat_on_margin"], "8.68");
    // Bought in May and left unsold, this good serves three checks: the filter on status, the null
    // margin of an unsold good, and the stock count in the report.
    const std::string in_stock = s.buy("80.00", "2024-05-01");
    const json listed = s.ok("GET", "/api/v1/margin/goods?company_id=c1&status=in_stock");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], in_stock);
    EXPECT_TRUE(listed[0]["margin"].is_null());

    const json report = s.ok("GET", "/api/v1/margin/report?company_id=c1&fiscal_year=2024&quarter=1");
    EXPECT_EQ(report["period"], "Q1 2024");
    EXPECT_EQ(report["method"], "per_article");
    EXPECT_EQ(report["total_margin"], "50.00");
    EXPECT_EQ(report["total_vat"], "8.68");
    EXPECT_EQ(report["goods_sold"], 1);
    // The stock count is not tied to the quarter asked for: the good bought in May is counted in
    // the report on the first quarter. The sales figures do follow the quarter, as the empty
    // second quarter shows.
    EXPECT_EQ(report["goods_in_stock"], 1);
    EXPECT_EQ(s.ok("GET", "/api/v1/margin/report?company_id=c1&fiscal_year=2024&quarter=2")["total_sales"], "0");
    auto bad_quarter = s.call("GET", "/api/v1/margin/report?company_id=c1&fiscal_year=2024&quarter=5");
    EXPECT_EQ(bad_quarter.status, 400);
    EXPECT_EQ(error_key(bad_quarter), "error.validation");

    const json totals = s.ok("GET", "/api/v1/margin/period-totals?company_id=c1&fiscal_year=2024");
    // A year gives twelve rows, months without goods included, so the index is the month minus
    // one. Comparing the dumped text also fixes the names and the order of the fields, because
    // ordered_json keeps the order of the reply.
    ASSERT_EQ(totals.size(), 12u);
    EXPECT_EQ(totals[2].dump(), R"({"fiscal_year":2024,"period_number":3,"total_purchases":"200.00",)"
                                R"("total_sales":"250.00","margin":"50.00","vat_on_margin":"8.68"})");
    EXPECT_EQ(totals[4]["total_purchases"], "80.00");
}

// A dealer's margin sales reach box 1a of the return, on the chart of a shop and without
// any chart template: 1a's VAT is what the ledger holds on the margin VAT account (the one
// the company's setting names), its turnover per sale the margin less that VAT, a sale at
// a loss adding nothing; the report's VAT agrees, an ordinary sale in 1a stays as it is,
// the revenue line of a margin sale reaches no other box, and a reversed sale takes back
// both.
TEST(MarginVat, ReachesBox1aWithTheMarginLessItsVatAsTurnover) {
    Shop s;
    struct Dealer {
        std::string company;
        // Without a value no template is applied and the company has just the accounts inserted
        // below.
        std::optional<std::string> chart;
        // The account that should receive the margin VAT. Where it differs from 15030 the
        // company's setting has to name it, otherwise the sale would look for 15030.
        std::string vat_account;
        std::string ordinary_revenue;  // a sale at 21 % in box 1a of the company's mapping
        std::string ordinary_vat;
    };
    const Dealer dealers[] = {{"winkel", "detailhandel", "15030", "80000", "15010"},
                              {"kaal", std::nullopt, "15030", "80002", "15020"},
                              {"eigen", "detailhandel", "15035", "80000", "15010"}};
    for (const auto& d : dealers) {
        SCOPED_TRACE(d.company);
        create_company(s.db, d.company, d.company);
        if (d.chart) {
            s.ok("POST", "/api/v1/coa-templates/apply",
                 json{{"company_id", d.company}, {"template_id", *d.chart}}.dump());
        }
        // The start of one VALUES row, for example "('winkel', ", so that the inserts below can
        // give several rows for the same company.
        const std::string c = "('" + d.company + "', ";
        // OR IGNORE covers both kinds of company: an account the template already brought keeps
        // its definition, and one without a chart gets them all.
        db_exec(s.db, "INSERT OR IGNORE INTO ledger_accounts (company_id, id, description, account_type) VALUES " + c +
                          "'13000', 'Debiteuren', 'Balance'), " + c + "'80000', 'Omzet', 'ProfitLoss'), " + c +
                          "'80002', 'Omzet hoog', 'ProfitLoss'), " + c + "'15010', 'BTW hoog', 'Balance'), " + c +
                          "'15020', 'BTW', 'Balance'), " + c + "'" + d.vat_account + "', 'BTW marge', 'Balance'), " +
                          c + "'30000', 'Voorraad marge', 'Balance'), " + c + "'30100', 'Kostprijs marge', 'ProfitLoss')");
        db_exec(s.db, "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) VALUES " + c +
                          "'VERKAE', 'Verkoop marge', 'Sales'), " + c + "'MEMO', 'Memoriaal', 'Memorial')");
        // The setting is written just for the company that departs from 15030. The other two
        // thereby test the default.
        if (d.vat_account != "15030") {
            db_exec(s.db, "INSERT INTO settings (company_id, key, value) VALUES " + c + "'margin_vat_account', '" +
                              d.vat_account + "')");
        }
        // Margins 50.00 and 121.00 owe 8.68 and 21.00; a sale at a loss owes nothing.
        std::vector<std::int64_t> sales;
        // The VAT comes to 8.68 + 21.00 + 0 = 29.68. The middle sale divides evenly, 121.00 / 1.21
        // = 100.00. The third has a margin of -50.00, and its VAT must be zero rather than a
        // negative amount that lowers the others. The sales fall in February, inside the quarter
        // read below.
        for (const auto& [purchase, sale] : std::vector<std::pair<const char*, const char*>>{
                 {"200.00", "250.00"}, {"100.00", "221.00"}, {"300.00", "250.00"}}) {
            const std::string id = s.buy(purchase, "2025-01-10", false, d.company);
            auto sold = s.sell(id, sale, "2025-02-14", d.company);
            ASSERT_EQ(sold.status, 200) << sold.body;
            // The booking numbers are kept in the order of the sales, so index 1 is the one with
            // the margin of 121.00 that is reversed further down.
            sales.push_back(json::parse(sold.body)["transaction_id"]);
        }
        // An ordinary sale of 1000.00 plus 210.00 VAT in March. It shares the quarter with the
        // margin sales, so box 1a has to add the two kinds without disturbing either.
        const json ordinary = {{"company_id", d.company}, {"id", 0}, {"journal_id", "MEMO"}, {"description", "Verkoop"},
                               {"period_number", 3}, {"fiscal_year", 2025}, {"date", "2025-03-03"},
                               {"lines", json::array({
                                   {{"line_nr", 1}, {"account_id", "13000"}, {"effective_date", "2025-03-03"},
                                    {"description", "v"}, {"amount", "1210.00"}, {"debit_credit", "Debit"}},
                                   {{"line_nr", 2}, {"account_id", d.ordinary_revenue}, {"effective_date", "2025-03-03"},
                                    {"description", "v"}, {"amount", "1000.00"}, {"debit_credit", "Credit"}},
                                   {{"line_nr", 3}, {"account_id", d.ordinary_vat}, {"effective_date", "2025-03-03"},
                                    {"description", "v"}, {"amount", "210.00"}, {"debit_credit", "Credit"}}})}};
        s.ok("POST", "/api/v1/journals/book?force=true", ordinary.dump());

        const json ledger =
            s.ok("GET", "/api/v1/ledger/balance?company_id=" + d.company + "&id=" + d.vat_account + "&fiscal_year=2025");
        // The ledger gives the VAT independently of the margin report, so the two assertions
        // together show that register and bookings agree on 29.68.
        EXPECT_EQ(ledger["credit"], "29.68");
        const json report = s.ok("GET", "/api/v1/margin/report?company_id=" + d.company + "&fiscal_year=2025&quarter=1");
        EXPECT_EQ(report["total_vat"], "29.68");
        const std::string q1 = "/api/v1/vat/ob-worksheet?company_id=" + d.company + "&fiscal_year=2025&from_period=1&to_period=3";
        const json w = s.ok("GET", q1);
        // 210.00 of the ordinary sale plus 29.68 on the margins. The worksheet answers with JSON
        // numbers, unlike the margin report, whose amounts are strings.
        EXPECT_EQ(w["r1a_vat"], 239.68);
        EXPECT_EQ(w["r1a_rev"], 1141.32);  // 1000.00 + 41.32 + 100.00 + 0
        // A margin sale in c1 credits 80000 with the price less VAT, here 241.32, 200.00 and
        // 250.00 for the three sales. Those amounts must not surface as turnover in another box.
        // Nor may they be added to 1a, where the ordinary sale of two of these companies uses that
        // same account.
        for (const char* other : {"r1b_rev", "r1e_rev", "r3a_rev", "r3b_rev"}) EXPECT_EQ(w[other], 0.0) << other;
        // No VAT on purchases was booked, so the final amount equals the VAT of box 1a.
        EXPECT_EQ(w["r5g"], 239.68);

        // The reversal is tried on one company, since the others would follow the same road.
        if (d.company != "winkel") continue;
        // The reversal of the 121.00 margin, booked today, takes back its VAT and turnover.
        s.ok("POST", "/api/v1/transactions/reverse", json{{"company_id", d.company}, {"id", sales[1]}}.dump());
        const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
        const std::string month = std::to_string(static_cast<unsigned>(today.month()));
        // The worksheet is asked for the current month alone. The sales above lie in February
        // 2025, so the figures are those of the reversal by itself: -21.00 VAT and -(121.00 -
        // 21.00) = -100.00 turnover.
        const json reversed = s.ok("GET", "/api/v1/vat/ob-worksheet?company_id=winkel&fiscal_year=" +
                                              std::to_string(static_cast<int>(today.year())) + "&from_period=" + month +
                                              "&to_period=" + month);
        EXPECT_EQ(reversed["r1a_vat"], -21.0);
        EXPECT_EQ(reversed["r1a_rev"], -100.0);
    }
}

TEST(MarginGoods, ASaleThatCannotBeBookedLeavesTheGoodInStock) {
    // Built without account 15030, so the first sale fails on a missing account before a closed
    // period comes into play.
    Shop s(false);
    const std::string id = s.buy("200.00", "2024-03-01");
    auto refused = s.sell(id, "250.00", "2024-03-15");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_key(refused), "error.margin.accounts_missing");
    // The parameter names the setting together with the account it led to, so the user can either
    // create 15030 or point the setting elsewhere.
    EXPECT_EQ(json::parse(refused.body)["error_params"].dump(), R"({"accounts":"margin_vat_account=15030"})");
    EXPECT_EQ(s.status_of(id), "in_stock");

    // A closed period refuses the booking, and so the sale as a whole.
    db_exec(s.db,
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('c1', '15030', 'BTW margeregeling', 'Balance')");
    s.ok("POST", "/api/v1/periods?company_id=c1&year=2024");
    s.ok("POST", "/api/v1/periods/close?company_id=c1&year=2024&period=3");
    auto closed = s.sell(id, "250.00", "2024-03-15");
    EXPECT_EQ(closed.status, 403) << closed.body;
    EXPECT_EQ(s.status_of(id), "in_stock");
    // The good was bought without a booking, so any transaction found here would be left over from
    // one of the two refused sales.
    EXPECT_EQ(db_scalar(s.db, "SELECT COUNT(*) FROM transactions WHERE company_id = 'c1'"), 0);

    // A purchase booked into the closed period is not registered either.
    const std::int64_t goods = db_scalar(s.db, "SELECT COUNT(*) FROM margin_goods");
    auto booked = s.call("POST", "/api/v1/margin/goods",
                         json{{"company_id", "c1"},
                              {"description", "Kast"},
                              {"purchase_date", "2024-03-02"},
                              {"purchase_price", "75.00"},
                              {"auto_book", true}}
                             .dump());
    EXPECT_EQ(booked.status, 403) << booked.body;
    EXPECT_EQ(db_scalar(s.db, "SELECT COUNT(*) FROM margin_goods"), goods);

    // A year without goods is not an error: it still gives twelve rows, with the plain "0" for
    // each amount.
    const json empty = s.ok("GET", "/api/v1/margin/period-totals?company_id=c1&fiscal_year=2023");
    ASSERT_EQ(empty.size(), 12u);
    for (const auto& row : empty) {
        EXPECT_EQ(row["total_purchases"], "0");
        EXPECT_EQ(row["total_sales"], "0");
        EXPECT_EQ(row["margin"], "0");
        EXPECT_EQ(row["vat_on_margin"], "0");
    }
}

TEST(MarginGoods, BookedPurchaseWriteOffAndAccess) {
    Shop s;
    const json created = s.buy_booked("Kast", "75.00", "2024-06-02");
    const std::int64_t booking = created["transaction_id"];
    // A booked purchase debits stock and credits 11000 for the full price. No VAT line appears,
    // since the VAT is taken later, on the margin of the sale.
    EXPECT_EQ(s.lines_of(booking), "30000 Debit 75.00 | 11000 Credit 75.00");
    const std::string id = created["id"];
    // The good itself stores the number of its purchase booking. That link is what later guards
    // the booking against deletion.
    EXPECT_EQ(db_scalar(s.db, "SELECT purchase_transaction_id FROM margin_goods WHERE id = '" + id + "'"), booking);

    const auto write_off = [&](const std::string& good) {
        return s.call("POST", "/api/v1/margin/goods/write-off", json{{"company_id", "c1"}, {"good_id", good}}.dump());
    };
    // Writing off ends the good's life in stock, so the sale attempted afterwards is refused and
    // the message gives the status it found.
    EXPECT_EQ(write_off(id).status, 200);
    EXPECT_EQ(s.status_of(id), "written_off");
    auto again = s.sell(id, "100.00", "2024-07-01");
    EXPECT_EQ(again.status, 400);
    EXPECT_NE(again.body.find("status: written_off"), std::string::npos) << again.body;
    // An unknown good answers 404, while a request that leaves out the id altogether answers 400.
    EXPECT_EQ(write_off("no-such-good").status, 404);
    EXPECT_EQ(s.call("GET", "/api/v1/margin/goods/get?company_id=c1&id=no-such-good").status, 404);
    EXPECT_EQ(s.call("GET", "/api/v1/margin/goods/get?company_id=c1").status, 400);
    // 30 February has the right shape but is no calendar day, so the date must be checked against
    // the calendar and not merely for its form.
    auto bad_date =
        s.call("POST", "/api/v1/margin/goods",
               R"({"company_id":"c1","description":"x","purchase_date":"2024-02-30","purchase_price":"1"})");
    EXPECT_EQ(error_key(bad_date), "error.margin.invalid_date");
    // An amount takes a point as its decimal separator. "1,5" is refused rather than read as 1 or
    // 15.
    auto bad_price =
        s.call("POST", "/api/v1/margin/goods",
               R"({"company_id":"c1","description":"x","purchase_date":"2024-02-03","purchase_price":"1,5"})");
    EXPECT_EQ(error_key(bad_price), "error.validation");

    // Readers see the goods and the monthly totals but store nothing; writers need the ledger right.
    const auto reader = session_headers(create_user_with_session(s.db, "reader", {{"c1", "Readonly"}}, {"c1"}));
    const auto klant = session_headers(create_user_with_session(s.db, "klant", {{"c1", "Klant"}}, {"c1"}));
    EXPECT_EQ(s.call("GET", "/api/v1/margin/goods?company_id=c1", "", reader).status, 200);
    EXPECT_EQ(s.call("GET", "/api/v1/margin/period-totals?company_id=c1&fiscal_year=2024", "", klant).status, 200);
    // Reading the monthly totals must compute them without storing them, even though a table for
    // them exists. Otherwise a user with reading rights would change the database by looking.
    EXPECT_EQ(db_scalar(s.db, "SELECT COUNT(*) FROM margin_period_totals"), 0);
    const std::int64_t goods = db_scalar(s.db, "SELECT COUNT(*) FROM margin_goods");
    auto denied =
        s.call("POST", "/api/v1/margin/goods?company_id=c1",
               R"({"company_id":"c1","description":"x","purchase_date":"2024-02-03","purchase_price":"1"})", klant);
    // Lacking the right within a company one belongs to answers 400 with a permission key. Asking
    // for a company one has no access to answers 403, as the last assertion shows.
    EXPECT_EQ(denied.status, 400) << denied.body;
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    EXPECT_EQ(db_scalar(s.db, "SELECT COUNT(*) FROM margin_goods"), goods);
    create_company(s.db, "c2", "C2");
    const auto other = session_headers(create_user_with_session(s.db, "other", {{"c2", "Admin"}}, {"c2"}));
    EXPECT_EQ(s.call("GET", "/api/v1/margin/goods/get?company_id=c1&id=" + id, "", other).status, 403);
}

// A booking that a good names as its purchase or sale stays, alone or in a bulk delete, and
// the margin report keeps agreeing with the VAT the ledger holds.
TEST(MarginGoods, TheBookingsOfAGoodAreNotDeletedFromUnderIt) {
    Shop s;
    const json bought = s.buy_booked("Kast", "100.00", "2024-03-01");
    const std::string good = bought["id"];
    const std::int64_t purchase = bought["transaction_id"];
    auto sold = s.sell(good, "150.00", "2024-03-15");
    ASSERT_EQ(sold.status, 200) << sold.body;
    const std::int64_t sale = json::parse(sold.body)["transaction_id"];
    // Credit less debit on 15030 over all years, printed with two decimals so that it can be
    // compared directly with the text in the margin report.
    const auto ledger_vat = [&] {
        return db_text(s.db, "SELECT printf('%.2f', SUM(CASE debit_credit WHEN 'Credit' THEN CAST(amount AS REAL) "
                             "ELSE -CAST(amount AS REAL) END)) FROM transaction_lines WHERE company_id = 'c1' AND "
                             "account_id = '15030'");
    };
    ASSERT_EQ(ledger_vat(), "8.68");

    // Both links are guarded. The refusal tells which good is in the way and in which role it uses
    // the booking, and the transaction must still be in the table afterwards.
    for (const auto& [id, role] : {std::pair{sale, "sale"}, std::pair{purchase, "purchase"}}) {
        auto refused = s.call("DELETE", "/api/v1/transactions/delete?company_id=c1&id=" + std::to_string(id));
        EXPECT_EQ(refused.status, 409) << refused.body;
        const json error = json::parse(refused.body, nullptr, false);
        EXPECT_EQ(error["error_key"], "error.transaction.margin_good");
        EXPECT_EQ(error["error_params"]["good_id"], good);
        EXPECT_EQ(error["error_params"]["booking"], role);
        EXPECT_NE(error.value("error", "").find(good), std::string::npos) << refused.body;
        EXPECT_EQ(db_scalar(s.db, "SELECT COUNT(*) FROM transactions WHERE company_id = 'c1' AND id = " +
                                      std::to_string(id)),
                  1);
    }

    // In a bulk delete the good's booking is named and stays; another booking goes.
    const std::int64_t other = s.buy_booked("Stoel", "10.00", "2024-03-02")["transaction_id"];
    // Cutting the link turns this purchase into a booking that no good names. It is then an
    // ordinary transaction that a bulk delete may remove, in contrast to the sale sent along with
    // it.
    db_exec(s.db, "UPDATE margin_goods SET purchase_transaction_id = NULL WHERE description = 'Stoel'");
    // A bulk delete does not stop at a refusal. The request as a whole succeeds and lists per
    // booking what went and what stayed, with the error key as the reason.
    const json bulk = s.ok("POST", "/api/v1/transactions/bulk",
                           json{{"company_id", "c1"}, {"action", "delete"}, {"ids", {sale, other}}}.dump());
    EXPECT_EQ(bulk["succeeded"].dump(), "[" + std::to_string(other) + "]");
    EXPECT_EQ(bulk["failed"].dump(),
              R"([{"id":)" + std::to_string(sale) + R"(,"error":"error.transaction.margin_good"}])");

    EXPECT_EQ(s.status_of(good), "sold");
    // Had the sale booking gone, the register would still report 8.68 while 15030 held nothing.
    // Their equality shows that the refusals kept the two together.
    const json report = s.ok("GET", "/api/v1/margin/report?company_id=c1&fiscal_year=2024");
    EXPECT_EQ(report["total_vat"], ledger_vat());
    EXPECT_EQ(report["goods_sold"], 1);
}

// A good follows its bookings. Bought for 100.00 and sold for 150.00 (margin VAT 8.68) in
// 2024; the sale reversed today puts it back in stock, and it is sold again for 160.00
// (margin 60.00: net 49.59, VAT 10.41). A change of the amounts it carries, on any road, is
// refused naming it; a change of text is not. Its purchase goes back only once it is no
// longer sold, and then takes it out of stock. After every step the goods in stock are
// what 30000 holds, and the margin report of each year has the VAT 15030 holds in it: the
// reversed sale in 2024, its storno in this year.
TEST(MarginGoods, AGoodFollowsTheReversalOfItsBookingsAndKeepsTheAmountsTheyCarry) {
    Shop s;
    const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    const std::string year = std::to_string(static_cast<int>(today.year()));
    // Reversals are booked on the current date. If the clock stood in 2024, sale and reversal
    // would land in the same year and the separate figures per year below would have no meaning.
    ASSERT_NE(year, "2024");
    // An unreadable amount is recorded as a failure and replaced by an empty Decimal, because a
    // lambda that returns a value cannot hold a fatal assertion.
    const auto dec = [](const std::string& text) {
        auto value = Decimal::parse(text);
        EXPECT_TRUE(value) << text;
        return value ? *value : Decimal{};
    };
    // Debit less credit of the account in a fiscal year, as the ledger answers it.
    const auto net = [&](const std::string& account, const std::string& fiscal_year) {
        const json b = s.ok("GET", "/api/v1/ledger/balance?company_id=c1&id=" + account + "&fiscal_year=" + fiscal_year);
        return *dec(b.value("debit", "x")).sub(dec(b.value("credit", "x")));
    };
    const auto report = [&](const std::string& fiscal_year) {
        return s.ok("GET", "/api/v1/margin/report?company_id=c1&fiscal_year=" + fiscal_year);
    };
    // The register, 30000, the report and 15030 agree: `stock` in stock, the VAT of 2024
    // and of this year.
    const auto agree = [&](const char* stock, const char* vat_2024, const char* vat_now) {
        Decimal held;
        for (const auto& good : s.ok("GET", "/api/v1/margin/goods?company_id=c1&status=in_stock")) {
            held = *held.add(dec(good["purchase_price"]));
        }
        EXPECT_EQ(held, dec(stock));
        // Stock has to be added over both years, because a reversal lands in the current one.
        // After the first reversal 2024 holds 100.00 - 100.00 = 0 and this year 100.00, together
        // the good in stock.
        EXPECT_EQ(*net("30000", "2024").add(net("30000", year)), dec(stock));
        EXPECT_EQ(dec(report("2024")["total_vat"]), dec(vat_2024));
        // VAT owed stands on the credit side, so debit less credit is negative and is turned round
        // before it is compared with the report.
        EXPECT_EQ(net("15030", "2024").negated(), dec(vat_2024));
        EXPECT_EQ(dec(report(year)["total_vat"]), dec(vat_now));
        EXPECT_EQ(net("15030", year).negated(), dec(vat_now));
    };
    const auto reverse = [&](std::int64_t id) {
        return s.call("POST", "/api/v1/transactions/reverse", json{{"company_id", "c1"}, {"id", id}}.dump());
    };
    // The good and the role are checked besides the status, since a 409 for another reason would
    // not show that the margin guard was at work.
    const auto refused_for_good = [&](const HttpResult& r, const std::string& good, const char* role) {
        EXPECT_EQ(r.status, 409) << r.body;
        const json error = json::parse(r.body, nullptr, false);
        EXPECT_EQ(error.value("error_key", ""), "error.transaction.margin_good") << r.body;
        EXPECT_EQ(error["error_params"].value("good_id", ""), good) << r.body;
        EXPECT_EQ(error["error_params"].value("booking", ""), role) << r.body;
    };
    const auto bookings = [&] { return db_scalar(s.db, "SELECT COUNT(*) FROM transactions WHERE company_id = 'c1'"); };

    const json bought = s.buy_booked("Kast", "100.00", "2024-03-01");
    const std::string good = bought["id"];
    const std::int64_t purchase = bought["transaction_id"];
    agree("100.00", "0", "0");
    auto sold = s.sell(good, "150.00", "2024-03-15");
    ASSERT_EQ(sold.status, 200) << sold.body;
    const std::int64_t sale = json::parse(sold.body)["transaction_id"];
    agree("0", "8.68", "0");

    // A bulk edit that moves the stock lines off 30000 changes what the good's bookings
    // carry there: refused naming the good, nothing moved.
    const std::string lines_before = s.lines_of(purchase) + " / " + s.lines_of(sale);
    // Both bookings have a line on 30000 and would be touched by this filter. The reply names the
    // purchase, and the lines of both must be unchanged, so the edit is refused as a whole.
    auto moved = s.call("POST", "/api/v1/bulk-edit/apply",
                        json{{"company_id", "c1"},
                             {"filter", {{"account_id", "30000"}}},
                             {"action", {{"type", "move_account"}, {"new_account_id", "30100"}}}}
                            .dump());
    refused_for_good(moved, good, "purchase");
    EXPECT_EQ(s.lines_of(purchase) + " / " + s.lines_of(sale), lines_before);

    // The reversed sale: the good is in stock with no sale, the sale still counts in 2024
    // (report and VAT return), its storno this year.
    const json storno = json::parse(reverse(sale).body, nullptr, false);
    // Fatal, because the number of the reversal is needed in nearly everything that follows.
    ASSERT_TRUE(storno.contains("reversal_id")) << storno.dump();
    const std::int64_t storno_id = storno["reversal_id"];
    json g = s.ok("GET", "/api/v1/margin/goods/get?company_id=c1&id=" + good);
    EXPECT_EQ(g["status"], "in_stock");
    // The sale's details must be cleared for the good to be sold anew. The object is not const, so
    // a key absent from the reply would read as null here as well.
    for (const char* key : {"sale_date", "sale_price", "sale_relation_id", "sale_transaction_id", "margin"}) {
        EXPECT_TRUE(g[key].is_null()) << key;
    }
    agree("100.00", "8.68", "-8.68");
    const json now = report(year);
    // This year's report holds one item, the reversal, with the signs of the sale turned round. It
    // counts as -1 good sold, so sale and reversal cancel out over the years while 2024 keeps its
    // own figures.
    ASSERT_EQ(now["items"].size(), 1U);
    EXPECT_EQ(now["items"][0]["sale_transaction_id"], storno_id);
    EXPECT_EQ(now["items"][0]["sale_price"], "-150.00");
    EXPECT_EQ(now["items"][0]["margin"], "-50.00");
    EXPECT_EQ(now["total_sales"], "-150.00");
    EXPECT_EQ(now["goods_sold"], -1);
    EXPECT_EQ(now["goods_in_stock"], 1);
    const json q1 = s.ok("GET", "/api/v1/vat/ob-worksheet?company_id=c1&fiscal_year=2024&from_period=1&to_period=3");
    EXPECT_EQ(q1["r1a_vat"], 8.68);
    // The month totals count the sale in March 2024 and take it back in the storno's month,
    // on the route and in the bulk recompute alike.
    const unsigned storno_month = static_cast<unsigned>(today.month());
    EXPECT_EQ(s.ok("GET", "/api/v1/margin/period-totals?company_id=c1&fiscal_year=2024")[2].dump(),
              R"({"fiscal_year":2024,"period_number":3,"total_purchases":"100.00",)"
              R"("total_sales":"150.00","margin":"50.00","vat_on_margin":"8.68"})");
    // The rows start at January, hence the month minus one. The fallback "x" makes a missing field
    // differ from the expected amount.
    EXPECT_EQ(s.ok("GET", "/api/v1/margin/period-totals?company_id=c1&fiscal_year=" + year)[storno_month - 1]
                  .value("total_sales", "x"),
              "-150.00");
    // Unlike the route above, this action writes the totals to margin_period_totals. The stored
    // row is read straight from the table, so both ways of computing the month are compared with
    // the same -150.00.
    const auto recomputed = s.call("POST", "/api/v1/bulk-edit/apply",
                                   json{{"company_id", "c1"},
                                        {"filter", {{"fiscal_year", std::stoi(year)}}},
                                        {"action", {{"type", "recompute_margin"}}}}
                                       .dump());
    ASSERT_EQ(recomputed.status, 200) << recomputed.body;
    EXPECT_EQ(db_text(s.db, "SELECT total_sales FROM margin_period_totals WHERE company_id = 'c1' AND fiscal_year = " +
                                year + " AND period_number = " + std::to_string(storno_month)),
              "-150.00");

    auto again = s.sell(good, "160.00", "2024-04-10");
    ASSERT_EQ(again.status, 200) << again.body;
    const std::int64_t second = json::parse(again.body)["transaction_id"];
    // Revenue is 160.00 - 10.41 = 149.59, and cost is again the 100.00 of the purchase. The
    // earlier sale and its reversal leave no trace in the new booking.
    EXPECT_EQ(s.lines_of(second),
              "13000 Debit 160.00 | 80000 Credit 149.59 | 15030 Credit 10.41 | 30000 Credit 100.00 | 30100 Debit 100.00");
    // 2024 now owes 8.68 + 10.41 = 19.09, and this year still has just the first reversal. Account
    // 30000 stands at -100.00 in 2024 and 100.00 this year, which is the empty stock expected.
    agree("0", "19.09", "-8.68");
    const json y2024 = report("2024");
    // Sales are counted here, not goods: one good sold twice gives 2. The amounts add up likewise,
    // 150.00 + 160.00 = 310.00 and 50.00 + 60.00 = 110.00.
    EXPECT_EQ(y2024["goods_sold"], 2);
    EXPECT_EQ(y2024["total_sales"], "310.00");
    EXPECT_EQ(y2024["total_margin"], "110.00");
    ASSERT_EQ(y2024["items"].size(), 2U);
    EXPECT_EQ(y2024["items"][0]["sale_transaction_id"], sale);
    EXPECT_EQ(y2024["items"][1]["sale_transaction_id"], second);

    // Updates: one that changes an amount the good carries is refused naming it; one of
    // its texts passes.
    const auto line = [](int nr, const char* account, const char* amount, const char* side, const char* date) {
        return json{{"line_nr", nr},          {"account_id", account}, {"effective_date", date},
                    {"description", "regel"}, {"amount", amount},      {"debit_credit", side}};
    };
    // An update sends the whole transaction. The same amount is put on both lines so that the
    // booking balances whatever price is given, and a refusal cannot be due to an imbalance.
    const auto purchase_body = [&](const char* amount, const char* text) {
        return json{{"company_id", "c1"}, {"id", purchase}, {"journal_id", "INKOOP"}, {"description", text},
                    {"period_number", 3}, {"fiscal_year", 2024}, {"date", "2024-03-01"},
                    {"lines", json::array({line(1, "30000", amount, "Debit", "2024-03-01"),
                                           line(2, "11000", amount, "Credit", "2024-03-01")})}};
    };
    // The caller must choose paid equal to revenue plus VAT, as in 170.00 = 159.59 + 10.41, to
    // keep the booking balanced. The stock and cost lines stay at the purchase price.
    const auto sale_body = [&](const char* paid, const char* revenue, const char* vat, const char* text) {
        return json{{"company_id", "c1"}, {"id", second}, {"journal_id", "VERKAE"}, {"description", text},
                    {"period_number", 4}, {"fiscal_year", 2024}, {"date", "2024-04-10"},
                    {"lines", json::array({line(1, "13000", paid, "Debit", "2024-04-10"),
                                           line(2, "80000", revenue, "Credit", "2024-04-10"),
                                           line(3, "15030", vat, "Credit", "2024-04-10"),
                                           line(4, "30000", "100.00", "Credit", "2024-04-10"),
                                           line(5, "30100", "100.00", "Debit", "2024-04-10")})}};
    };
    const struct {
        const char* what;
        json body;
        const char* role;
    } changes[] = {
        {"purchase price 80.00", purchase_body("80.00", "Inkoop margegoed: Kast"), "purchase"},
        {"sale price 170.00", sale_body("170.00", "159.59", "10.41", "Verkoop margegoed: Kast"), "sale"},
        {"margin VAT moved to revenue", sale_body("160.00", "150.00", "10.00", "Verkoop margegoed: Kast"), "sale"},
    };
    const std::string stored = s.lines_of(purchase) + " / " + s.lines_of(second);
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        refused_for_good(s.call("PUT", "/api/v1/transactions/update", c.body.dump()), good, c.role);
        EXPECT_EQ(s.lines_of(purchase) + " / " + s.lines_of(second), stored);
    }
    // The same amounts with other descriptions. These updates must pass, which shows that the
    // guard compares what the good carries and does not lock the booking altogether.
    for (const json& body : {purchase_body("100.00", "Inkoop kast (hersteld)"),
                             sale_body("160.00", "149.59", "10.41", "Verkoop kast (hersteld)")}) {
        auto updated = s.call("PUT", "/api/v1/transactions/update", body.dump());
        EXPECT_EQ(updated.status, 200) << updated.body;
    }
    EXPECT_EQ(s.status_of(good), "sold");
    agree("0", "19.09", "-8.68");

    // The purchase of a sold good is not reversed while the sale stands, and the storno
    // of its earlier sale is not deleted from under it (alone or in a bulk delete).
    const std::int64_t count = bookings();
    // The good is sold again, so taking back its purchase would leave a sale without anything
    // bought.
    refused_for_good(reverse(purchase), good, "purchase");
    // The good now names its second sale, yet the first reversal stays guarded in the role of a
    // sale. Without it this year's -8.68 would vanish from 15030 while the report still depended
    // on it.
    refused_for_good(s.call("DELETE", "/api/v1/transactions/delete?company_id=c1&id=" + std::to_string(storno_id)),
                     good, "sale");
    const json bulk = s.ok("POST", "/api/v1/transactions/bulk",
                           json{{"company_id", "c1"}, {"action", "delete"}, {"ids", {storno_id}}}.dump());
    EXPECT_EQ(bulk["failed"].dump(),
              R"([{"id":)" + std::to_string(storno_id) + R"(,"error":"error.transaction.margin_good"}])");
    EXPECT_EQ(bookings(), count);
    EXPECT_EQ(s.status_of(good), "sold");

    // Once its second sale is reversed too, the purchase goes back and with it the good.
    ASSERT_EQ(reverse(second).status, 200);
    // The second reversal adds -10.41 to the -8.68 already booked this year, making -19.09. The
    // figures for 2024 do not move.
    agree("100.00", "19.09", "-19.09");
    ASSERT_EQ(reverse(purchase).status, 200);
    // The reversed purchase takes the good out of stock as written_off, the same status a
    // write-off gives. It credits 30000 with 100.00 this year, so both years together come to zero
    // again.
    EXPECT_EQ(s.status_of(good), "written_off");
    agree("0", "19.09", "-19.09");
    EXPECT_EQ(report(year)["goods_in_stock"], 0);
    // After its purchase is reversed the good cannot be sold, unlike after a reversed sale, which
    // had put it back in stock.
    auto not_held = s.sell(good, "170.00", "2024-05-01");
    EXPECT_EQ(not_held.status, 400);
    EXPECT_NE(not_held.body.find("status: written_off"), std::string::npos) << not_held.body;
}

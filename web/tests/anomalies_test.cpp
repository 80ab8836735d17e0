// The anomaly list and its dismissals over HTTP: bookings made through the API and
// settled history written straight into the tables.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Yields "" when the reply is a JSON object without the key. An empty or non-JSON body makes
// json::parse throw, so it suits only refusals that carry a JSON body.
std::string error_key(const HttpResult& r) { return json::parse(r.body).value("error_key", ""); }

struct Fixture {
    // Members initialise in order of declaration: the server is built before db_file() is called,
    // and the path is known before a user is written to that database. Reordering these three
    // breaks the fixture.
    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser admin = create_user_with_session(db, "boss");

    // Master data that the bookings refer to. Lines written by store() carry no VAT code, so V21's
    // to_pay_account_id is the value that ties account 1500 to VAT.
    Fixture() {
        db_exec(db, "INSERT INTO journals (company_id, id, description, journal_type) VALUES ('default', 'MEMO', "
                    "'Memoriaal', 'Memorial')");
        db_exec(db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                    "('default', '1300', 'Debiteuren', 'Balance'), ('default', '1500', 'Af te dragen btw', 'Balance'), "
                    "('default', '8000', 'Omzet', 'ProfitLoss')");
        db_exec(db, "INSERT INTO relations (company_id, id, name) VALUES ('default', 'R', 'Jansen BV')");
        db_exec(db, "INSERT INTO vat_codes (company_id, id, description, rate, to_pay_account_id) VALUES "
                    "('default', 'V21', 'Hoog', '21', '1500')");
    }

    HttpResult list(const TestUser& user) const { return server.client().get("/api/v1/anomalies", session_headers(user)); }
    HttpResult dismiss(const TestUser& user, const std::string& body) const {
        return server.client().post("/api/v1/anomalies/dismiss", body, session_headers(user));
    }

    // Books 50 debit on 1300 for relation R against 50 credit on 8000 and returns the number from
    // the reply. The fiscal year is cut from the first four characters of the date, "2025-03-01"
    // giving 2025, while the period is fixed at 3, so pass ISO dates in March.
    std::int64_t book_invoice(const std::string& date, const std::string& ref) const {
        const json lines = json::array(
            {{{"line_nr", 1}, {"account_id", "1300"}, {"doc_ref", nullptr}, {"effective_date", date},
              {"description", "regel"}, {"amount", "50"}, {"debit_credit", "Debit"}, {"relation_id", "R"},
              {"invoice_ref", ref}},
             {{"line_nr", 2}, {"account_id", "8000"}, {"doc_ref", nullptr}, {"effective_date", date},
              {"description", "regel"}, {"amount", "50"}, {"debit_credit", "Credit"}, {"relation_id", nullptr},
              {"invoice_ref", nullptr}}});
        const json body = {{"company_id", "default"}, {"id", 0}, {"journal_id", "MEMO"}, {"description", "Factuur " + ref},
                           {"period_number", 3}, {"fiscal_year", std::stoi(date.substr(0, 4))}, {"date", date},
                           {"lines", lines}};
        auto r = server.client().post("/api/v1/journals/book?company_id=default&force=true", body.dump(),
                                      session_headers(admin));
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body).value("id", std::int64_t{0});
    }

    // A transaction with lines (account, amount, relation, invoice) written straight into the tables.
    struct Line {
        std::string account;
        std::string amount;
        // Both defaults are the SQL keyword, pasted into the statement unquoted. A real value
        // therefore brings its own quotes, as in "'R'".
        std::string relation = "NULL";
        std::string invoice = "NULL";
    };
    // Writes the rows without the booking route. Every line goes in as Credit, so entries stored
    // here need not balance, and `reverses` is pasted as raw SQL: "NULL" or a transaction number.
    // The caller picks an id that is still unused.
    void store(int id, int year, int period, const std::string& date, const std::vector<Line>& lines,
               const std::string& reverses = "NULL") const {
        db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date, reverses_id) VALUES ('default', " + std::to_string(id) + ", 'MEMO', 'Boeking " +
                        std::to_string(id) + "', " + std::to_string(period) + ", " + std::to_string(year) + ", '" +
                        date + "', " + reverses + ")");
        int nr = 0;
        for (const auto& l : lines) {
            db_exec(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, "
                        "effective_date, description, amount, debit_credit, relation_id, invoice_ref) VALUES "
                        "('default', " + std::to_string(id) + ", " + std::to_string(++nr) + ", '" + l.account +
                            "', '" + date + "', 'regel', '" + l.amount + "', 'Credit', " + l.relation + ", " +
                            l.invoice + ")");
        }
    }
};

}  // namespace

TEST(Anomalies, DuplicateInvoicesListedNewestFirstAndDismissed) {
    Fixture f;
    EXPECT_EQ(f.list(f.admin).body, R"({"items":[],"total":0})");

    const auto t1 = f.book_invoice("2025-03-01", "INV-1");
    // Differs from the first reference in case and in outer spaces. Both are expected to be
    // matched as "inv-1", while the description keeps the reference as typed.
    const auto t2 = f.book_invoice("2025-03-05", " inv-1 ");
    // Expected text of one group. `ref` goes only into the description; the anomaly's invoice_ref
    // is the normalised "inv-1" for both bookings.
    const auto group = [](std::int64_t id, const std::string& date, const std::string& ref, std::int64_t other) {
        return R"({"transaction_id":)" + std::to_string(id) + R"(,"date":")" + date + R"(","description":"Factuur )" +
               ref + R"(","journal_id":"MEMO","anomalies":[{"type":"duplicate_invoice","relation_id":"R",)"
               R"("relation_name":"Jansen BV","invoice_ref":"inv-1","other_transaction_id":)" +
               std::to_string(other) + "}]}";
    };
    auto listed = f.list(f.admin);
    ASSERT_EQ(listed.status, 200);
    // The booking of 5 March comes first although it was made last. Each of the two names the
    // other, and total counts bookings, so one pair gives 2.
    EXPECT_EQ(listed.body, R"({"items":[)" + group(t2, "2025-03-05", " inv-1 ", t1) + "," +
                               group(t1, "2025-03-01", "INV-1", t2) + R"(],"total":2})");

    // Writers without the review right are refused, and nothing is stored: a read-only
    // user by the request layer, a client user by the permission gate.
    const std::string body = R"({"transaction_id":)" + std::to_string(t1) + R"(,"anomaly_type":"duplicate_invoice"})";
    const auto viewer = create_user_with_session(f.db, "viewer", {{"default", "Readonly"}});
    const auto client = create_user_with_session(f.db, "klant", {{"default", "Klant"}});
    EXPECT_EQ(f.dismiss(viewer, body).status, 403);
    auto denied = f.dismiss(client, body);
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM anomaly_dismissals"), 0);
    EXPECT_EQ(json::parse(f.list(viewer).body)["total"], 2);  // reading stays open to every member

    struct Refusal {
        std::string body;
        std::string key;
    };
    // The kind is matched exactly: a capital letter or a leading space is refused, where invoice
    // references are folded. The last case has a valid kind and fails on the unknown transaction.
    const Refusal refusals[] = {
        {R"({"transaction_id":)" + std::to_string(t1) + R"(,"anomaly_type":"Duplicate_invoice"})", "error.invalid_anomaly_type"},
        {R"({"transaction_id":)" + std::to_string(t1) + R"(,"anomaly_type":" duplicate_invoice"})", "error.invalid_anomaly_type"},
        // The kind is judged before the company.
        {R"({"company_id":"elders","transaction_id":1,"anomaly_type":"DUPLICATE_INVOICE"})", "error.invalid_anomaly_type"},
        {R"({"transaction_id":999999,"anomaly_type":"duplicate_invoice"})", "error.invalid_reference"},
    };
    for (const auto& r : refusals) {
        auto refused = f.dismiss(f.admin, r.body);
        EXPECT_EQ(refused.status, 400) << r.body;
        EXPECT_EQ(error_key(refused), r.key) << r.body;
    }
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM anomaly_dismissals"), 0);

    // Dismissing twice gives the same reply, and the single row counted after the loop shows that
    // the repeat adds nothing.
    for (int i = 0; i < 2; ++i) {
        auto dismissed = f.dismiss(f.admin, body);
        EXPECT_EQ(dismissed.status, 200);
        EXPECT_EQ(dismissed.body, R"({"status":"dismissed"})");
    }
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM anomaly_dismissals"), 1);
    EXPECT_EQ(db_text(f.db, "SELECT company_id || ' ' || transaction_id || ' ' || dismissed_by FROM anomaly_dismissals"),
              "default " + std::to_string(t1) + " " + f.admin.id);
    // t2 stays and still names t1 as its counterpart: a dismissal belongs to one booking and does
    // not settle the pair.
    EXPECT_EQ(f.list(f.admin).body, R"({"items":[)" + group(t2, "2025-03-05", " inv-1 ", t1) + R"(],"total":1})");

}

TEST(Anomalies, OpenBookingsAgainstTheFiledHistory) {
    Fixture f;
    // Bookings are dated relative to the current year because the history window is counted back
    // from it; fixed years would drop out of the window in time.
    const int this_year = static_cast<int>(db_scalar(f.db, "SELECT CAST(strftime('%Y', 'now', 'localtime') AS INTEGER)"));
    const int year = this_year - 1;
    const std::string y = std::to_string(year);
    // Twelve settled sales in the filed first quarter, each with VAT on 1500.
    db_exec(f.db, "INSERT INTO vat_return_status (company_id, fiscal_year, period_type, period_number) VALUES "
                  "('default', " + y + ", 'quarter', 1), ('default', " + y + ", 'month', 4)");
    // Periods run 2, 3, 1 and repeat, so each month of the quarter gets four sales, with 100 to
    // 111 on 8000. A filed row for month 4 stands beside the quarter, yet booking 20 in period 4
    // is still expected in the list.
    for (int i = 1; i <= 12; ++i) {
        f.store(i, year, 1 + i % 3, y + "-02-01", {{"8000", std::to_string(99 + i)}, {"1500", "21"}, {"1300", "121"}});
    }
    // Open: a sale far outside the band and without VAT (two anomalies, one group).
    f.store(20, year, 4, y + "-04-10", {{"8000", "500"}, {"1300", "500"}});
    // A reversed sale and its reversal are both left out.
    f.store(21, year, 5, y + "-05-01", {{"8000", "900"}});
    // Both have 900 on 8000 without VAT in an open period, so either would show up in the list
    // below if the reversal link, here "21", were ignored.
    f.store(22, year, 5, y + "-05-02", {{"8000", "900"}}, "21");
    // Bookings older than five fiscal years are neither history nor reported.
    f.store(30, this_year - 5, 1, std::to_string(this_year - 5) + "-01-10", {{"1300", "5", "'R'", "'OUD'"}});
    // Shares relation and invoice reference with booking 30. That one lies outside the window, so
    // no duplicate is expected here.
    f.store(31, year, 6, y + "-06-10", {{"1300", "5", "'R'", "'OUD'"}});

    // Settled sales run from 100 to 111 with 105.5 in the middle; the bounds 87.70 and 123.29 lie
    // about 17.80 to either side, so 500 is far outside. Booking 20 also has 500 on 1300 against a
    // usual 121, and no outlier is expected for that account.
    const std::string outlier = R"({"type":"amount_outlier","account_id":"8000","account_description":"Omzet",)"
                                R"("amount":"500.00","typical_low":"87.70","typical_high":"123.29"})";
    const std::string combo = R"({"type":"account_vat_combo","account_id":"8000","account_description":"Omzet",)"
                              R"("vat_accounts":[],"usual_vat_accounts":["1500 — Af te dragen btw"]})";
    const auto listing = [&](const std::string& anomalies) {
        return R"({"items":[{"transaction_id":20,"date":")" + y + R"(-04-10","description":"Boeking 20",)"
               R"("journal_id":"MEMO","anomalies":[)" + anomalies + R"(]}],"total":1})";
    };
    EXPECT_EQ(f.list(f.admin).body, listing(outlier + "," + combo));
    // The start screen counts the same bookings.
    const auto anomaly_item = [&] {
        // A missing item is read as 0, so the lambda does not tell an absent entry from one with
        // count 0.
        const auto items = json::parse(f.server.client().get("/api/v1/action-items", session_headers(f.admin)).body);
        for (const auto& item : items["items"]) {
            if (item["type"] == "anomaly_check") return item["count"].get<int>();
        }
        return 0;
    };
    // Booking 20 has two anomalies but counts once.
    EXPECT_EQ(anomaly_item(), 1);

    // A dismissal hides one kind only; dismissing the last kind removes the group.
    ASSERT_EQ(f.dismiss(f.admin, R"({"company_id":"default","transaction_id":20,"anomaly_type":"amount_outlier"})").status, 200);
    EXPECT_EQ(f.list(f.admin).body, listing(combo));
    ASSERT_EQ(f.dismiss(f.admin, R"({"transaction_id":20,"anomaly_type":"account_vat_combo"})").status, 200);
    EXPECT_EQ(f.list(f.admin).body, R"({"items":[],"total":0})");
    EXPECT_EQ(anomaly_item(), 0);
}

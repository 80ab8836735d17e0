// The ledger account routes over HTTP: list, get, create, update, delete, and the
// balance and posted lines of one account.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"
#include "vorandel/ledger/dates.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

// Each test starts its own server, creates users straight in its database and then calls the
// ledger routes with a session. Accounts are mostly made through the API, while transactions are
// written directly into the tables by a helper, so a test can set up unposted, one-sided or old
// bookings at will. Replies are compared partly as exact text, and parsing into ordered JSON keeps
// the key order for that. Checks on the database follow where a reply alone would not prove that a
// row changed or stayed as it was.
std::string account_body(const std::string& company, const std::string& id, const std::string& description,
                         const std::string& type = "Balance") {
    // Category and rgs_code are left out on purpose of the basic body; a test that needs them adds
    // them through with_extra.
    return json{{"company_id", company}, {"id", id}, {"description", description}, {"account_type", type}}.dump();
}

// Drops the closing brace and puts it back after the added text. The body must therefore be a JSON
// object that is not empty, and extra must start with a comma, as in ,"category":"Cat".
std::string with_extra(std::string body, const std::string& extra) {
    body.pop_back();
    return body + extra + "}";
}

// Keeps the order of the reply, so comparing the result checks sorting and paging as well as
// content.
std::vector<std::string> item_ids(const json& page) {
    std::vector<std::string> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    return ids;
}

// A transaction with its lines, written straight into the tables.
struct Line {
    // Amounts are kept as text and go into the table exactly as written, "7.5" as well as
    // "100.00".
    std::string account;
    std::string amount;
    std::string side;
    // Left empty it is stored as NULL. The default lets most tests give just account, amount and
    // side.
    std::optional<std::string> base_amount = std::nullopt;
};
// Nothing here checks that debit equals credit or that the accounts exist in the API's view. Year
// and period are given apart from the date, so a booking can be placed in a fiscal year other than
// its calendar year.
void book(const std::filesystem::path& db, const std::string& company, int id, const std::string& date, int year,
          int period, const std::vector<Line>& lines, bool posted = true) {
    db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
                "is_posted) VALUES ('" + company + "', " + std::to_string(id) + ", 'MEMO', 'Boeking " +
                    std::to_string(id) + "', " + std::to_string(period) + ", " + std::to_string(year) + ", '" + date +
                    "', " + (posted ? "1" : "0") + ")");
    // Lines are numbered from 1 in the order given, and only the first gets relation R1; the
    // others get NULL. Expectations on line_nr and relation_id rest on this.
    int nr = 1;
    for (const auto& l : lines) {
        db_exec(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit, base_amount, relation_id) VALUES ('" + company + "', " +
                        std::to_string(id) + ", " + std::to_string(nr) + ", '" + l.account + "', '" + date +
                        "', 'regel " + std::to_string(nr) + "', '" + l.amount + "', '" + l.side + "', " +
                        (l.base_amount ? "'" + *l.base_amount + "'" : "NULL") + ", " + (nr == 1 ? "'R1'" : "NULL") + ")");
        ++nr;
    }
}

int this_year() { return static_cast<int>(today_utc().year()); }

}  // namespace

TEST(LedgerRoutes, CreateListAndRefusals) {
    TestServer server;
    const auto db = server.db_file();
    const auto admin = create_user_with_session(db, "boss");
    const auto h = session_headers(admin);
    const auto client = server.client();

    auto created = client.post("/api/v1/ledger/", account_body("default", "11000", "Bank"), h);
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"status":"created","id":"11000"})");
    // The same body a second time must be refused as a conflict, not overwrite the first account.
    auto again = client.post("/api/v1/ledger/", account_body("default", "11000", "Bank"), h);
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json::parse(again.body)["error_key"], "error.already_exists");

    struct Refusal {
        std::string id;
        std::string description;
        std::string error;
    };
    // Blank text counts as empty, be it spaces or a tab. The last case leaves both fields empty
    // and expects the message about the ID, which fixes the order of the two checks.
    for (const auto& r : std::vector<Refusal>{{"  ", "Kas", "Account ID cannot be empty"},
                                              {"10000", " \t", "Account description cannot be empty"},
                                              {"", "", "Account ID cannot be empty"}}) {
        // Posts without the trailing slash, where the calls above have one; both forms reach the
        // same route.
        auto res = client.post("/api/v1/ledger", account_body("default", r.id, r.description), h);
        EXPECT_EQ(res.status, 400) << r.id;
        EXPECT_EQ(json::parse(res.body)["error"], r.error);
        EXPECT_EQ(json::parse(res.body)["error_key"], "error.validation");
    }
    // Texts are stored as received.
    auto spaced = client.post("/api/v1/ledger/", account_body("default", " 12000 ", "Kruisposten"), h);
    // The surrounding spaces survive, though an ID of nothing but spaces is refused. This account
    // sorts first in the lists below.
    EXPECT_EQ(json::parse(spaced.body)["id"], " 12000 ");
    // A body that is not a ledger account never reaches the handler.
    EXPECT_EQ(client.post("/api/v1/ledger/", R"({"id":"1","description":"x","account_type":"Balance"})", h).status, 422);
    // The account type in a body is case-sensitive, unlike the list filter further down, which
    // accepts "balance".
    EXPECT_EQ(client.post("/api/v1/ledger/", account_body("default", "1", "x", "balance"), h).status, 422);

    // Created out of order, so the sorted list below can't come from insertion order. With 11000
    // and " 12000 " this makes six accounts.
    for (const auto& [id, description, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"80000", "Omzet", "ProfitLoss"}, {"02000", "Inventaris", "Balance"}, {"45100", "Telefoon KA", "ProfitLoss"},
             {"13000", "Debiteuren", "Balance"}}) {
        ASSERT_EQ(client.post("/api/v1/ledger", with_extra(account_body("default", id, description, type), R"(,"category":"Cat")"), h).status, 200);
    }

    auto list = client.get("/api/v1/ledger/", h);
    ASSERT_EQ(list.status, 200);
    const auto page = json::parse(list.body);
    EXPECT_EQ(page["per_page"], 100);
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["total"], 6);
    // IDs sort as text: the leading space comes before any digit, and "02000" before "11000".
    EXPECT_EQ(item_ids(page), (std::vector<std::string>{" 12000 ", "02000", "11000", "13000", "45100", "80000"}));
    // Compares the whole item as text, which fixes key order too and shows that unset fields are
    // sent as null, not left out.
    EXPECT_EQ(page["items"][2].dump(),
              R"({"company_id":"default","id":"11000","description":"Bank","account_type":"Balance","category":null,"rgs_code":null})");

    struct ListCase {
        std::string query;
        std::vector<std::string> ids;
    };
    // Several cases pin down less obvious behaviour. "search=ka" finds "Telefoon KA", so case does
    // not matter. "%25" decodes to a percent sign that matches everything, and upper-case DESC
    // sorts ascending, so the first hit is " 12000 ". An unknown sort column falls back to the ID
    // order. An empty category matches nothing, not even accounts without one.
    const std::vector<ListCase> cases = {
        {"account_type=P", {"45100", "80000"}},
        {"account_type=Balance&sort_dir=desc", {"13000", "11000", "02000", " 12000 "}},
        {"account_type=balance&per_page=2", {" 12000 ", "02000"}},
        {"search=ka", {"45100"}},
        {"search=%25&sort_dir=DESC&per_page=1", {" 12000 "}},
        {"sort_by=description&per_page=2", {"11000", "13000"}},
        {"category=Cat&sort_by=bogus", {"02000", "13000", "45100", "80000"}},
        {"category=", {}},
        {"page=2&per_page=4", {"45100", "80000"}},
        {"per_page=0", {}},
    };
    for (const auto& c : cases) {
        auto res = client.get("/api/v1/ledger?" + c.query, h);
        ASSERT_EQ(res.status, 200) << c.query;
        EXPECT_EQ(item_ids(json::parse(res.body)), c.ids) << c.query;
    }
    // A page of no items still reports the full count.
    EXPECT_EQ(json::parse(client.get("/api/v1/ledger?per_page=0", h).body)["total"], 6);
    EXPECT_EQ(client.get("/api/v1/ledger?page=x", h).status, 400);

    auto got = client.get("/api/v1/ledger/get?id=80000", h);
    EXPECT_EQ(json::parse(got.body)["description"], "Omzet");
    auto missing = client.get("/api/v1/ledger/get", h);
    // Leaving out the ID is answered as an account not found, not as a bad request.
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::parse(missing.body)["error_params"]["entity"], "LedgerAccount");
}

TEST(LedgerRoutes, UpdateAndDelete) {
    TestServer server;
    const auto db = server.db_file();
    const auto h = session_headers(create_user_with_session(db, "boss"));
    const auto client = server.client();
    // Starts with both optional fields filled, so that the update below can show what happens to
    // them when its body omits them.
    ASSERT_EQ(client.post("/api/v1/ledger", with_extra(account_body("default", "40000", "Inkoop", "ProfitLoss"),
                                                       R"(,"category":"Inkoop","rgs_code":"WKos")"), h).status, 200);
    ASSERT_EQ(client.post("/api/v1/ledger", account_body("default", "10000", "Kas"), h).status, 200);

    auto updated = client.request("PUT", "/api/v1/ledger/update", account_body("default", "40000", "Inkoop goederen", "ProfitLoss"), h);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.body, R"({"status":"updated"})");
    // The update replaces the whole account: fields missing from the body become NULL and don't
    // keep their old value. IFNULL turns them into "none", because joining a NULL with || would
    // make the entire result NULL.
    EXPECT_EQ(db_text(db, "SELECT description || '|' || IFNULL(category, 'none') || '|' || IFNULL(rgs_code, 'none') "
                          "FROM ledger_accounts WHERE id = '40000'"),
              "Inkoop goederen|none|none");
    // A change of an account that does not exist is not reported as done.
    auto absent = client.request("PUT", "/api/v1/ledger/update", account_body("default", "99999", "Niets"), h);
    EXPECT_EQ(absent.status, 404);
    // The update must not create the account on the way either.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ledger_accounts WHERE id = '99999'"), 0);

    // Account 10000 gets one line here and two in the next booking. The refusal must therefore
    // speak of 3 lines, a count of lines and not of the two transactions.
    book(db, "default", 1, "2025-01-10", 2025, 1, {{"10000", "5.00", "Debit"}, {"40000", "5.00", "Credit"}});
    book(db, "default", 2, "2025-01-11", 2025, 1, {{"10000", "1.00", "Debit"}, {"10000", "1.00", "Credit"}});
    auto used = client.request("DELETE", "/api/v1/ledger/delete?id=10000", "", h);
    EXPECT_EQ(used.status, 400);
    EXPECT_EQ(json::parse(used.body)["error"], "Cannot delete account '10000': 3 transaction lines reference it");
    EXPECT_EQ(client.request("DELETE", "/api/v1/ledger/delete?id=nope", "", h).status, 404);

    // An account without lines can be deleted, in contrast with the one above.
    ASSERT_EQ(client.post("/api/v1/ledger", account_body("default", "17000", "Nog te betalen"), h).status, 200);
    auto removed = client.request("DELETE", "/api/v1/ledger/delete?id=17000", "", h);
    EXPECT_EQ(removed.body, R"({"status":"deleted"})");
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ledger_accounts WHERE id = '17000'"), 0);
}

TEST(LedgerRoutes, CompanyGuardAndPermission) {
    TestServer server;
    const auto db = server.db_file();
    create_company(db, "acme", "Acme BV");
    create_company(db, "beta", "Beta BV");
    const auto admin = create_user_with_session(db, "boss");
    // Two members of the same company with different roles: the clerk's role lets them write, the
    // role of klant only read.
    const auto clerk = create_user_with_session(db, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    const auto klant = create_user_with_session(db, "klant", {{"acme", "Klant"}}, {"acme"});
    const auto client = server.client();
    // Puts an account in beta first, so that the refused update below has a real row it could have
    // changed.
    ASSERT_EQ(client.post("/api/v1/ledger", account_body("beta", "10000", "Kas"), session_headers(admin)).status, 200);

    // The clerk works in acme; a body naming beta is refused by the guard.
    auto own = client.post("/api/v1/ledger?company_id=acme", account_body("acme", "10000", "Kas"), session_headers(clerk));
    EXPECT_EQ(own.status, 200) << own.body;
    // The company in the query is one the clerk may use; only the body names another. The guard
    // has to look at both.
    auto other = client.post("/api/v1/ledger?company_id=acme", account_body("beta", "20000", "EV"), session_headers(clerk));
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(json::parse(other.body)["error"], "error.access_denied.company");
    auto put_other = client.request("PUT", "/api/v1/ledger/update?company_id=acme", account_body("beta", "10000", "Weg"),
                                    session_headers(clerk));
    EXPECT_EQ(put_other.status, 403);
    // The description is unchanged, so the request was stopped before it wrote and not just
    // answered with an error.
    EXPECT_EQ(db_text(db, "SELECT description FROM ledger_accounts WHERE company_id = 'beta' AND id = '10000'"), "Kas");

    // A member without "ledger.manage" reads but does not write.
    EXPECT_EQ(client.get("/api/v1/ledger?company_id=acme", session_headers(klant)).status, 200);
    auto denied = client.post("/api/v1/ledger?company_id=acme", account_body("acme", "11000", "Bank"), session_headers(klant));
    // A missing permission is answered with 400 and its own error key, while a foreign company
    // gives 403.
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(json::parse(denied.body)["error_key"], "error.permission_denied");
    EXPECT_EQ(client.request("DELETE", "/api/v1/ledger/delete?company_id=acme&id=10000", "", session_headers(klant)).status, 400);
    // Only the account made by the clerk is left: the refused create added nothing and the refused
    // delete removed nothing.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 1);

    // The account lists of each company stay apart.
    auto acme_list = json::parse(client.get("/api/v1/ledger?company_id=acme", session_headers(admin)).body);
    // Both companies hold an account 10000, so an ID is unique within its company only, and the
    // list must not mix them.
    EXPECT_EQ(acme_list["total"], 1);
    EXPECT_EQ(acme_list["items"][0]["company_id"], "acme");
}

TEST(LedgerRoutes, BalanceCountsPostedLinesOfTheCurrentFiscalYear) {
    TestServer server;
    const auto db = server.db_file();
    const auto h = session_headers(create_user_with_session(db, "boss"));
    const auto client = server.client();
    ASSERT_EQ(client.post("/api/v1/ledger", account_body("default", "13000", "Debiteuren"), h).status, 200);
    ASSERT_EQ(client.post("/api/v1/ledger", account_body("default", "10000", "Kas"), h).status, 200);
    const int y = this_year();
    const std::string d = std::to_string(y) + "-01-15";

    // Four bookings, each testing one rule: period 1 and period 4 of this year count, the unposted
    // 999.00 must not, and the one from 2019 belongs to another year and has a base amount of its
    // own.
    book(db, "default", 1, d, y, 1, {{"10000", "100.00", "Debit"}, {"13000", "100.00", "Credit"}});
    book(db, "default", 2, d, y, 4, {{"10000", "50.00", "Debit"}, {"13000", "50.00", "Credit"}});
    book(db, "default", 3, d, y, 1, {{"13000", "999.00", "Credit"}}, /*posted=*/false);
    book(db, "default", 4, "2019-03-01", 2019, 3, {{"13000", "7.5", "Debit", "8.25"}});

    auto balance = client.get("/api/v1/ledger/balance?id=13000", h);
    ASSERT_EQ(balance.status, 200) << balance.body;
    // Credit is 100.00 + 50.00, and the balance is debit less credit, hence negative. A side
    // without any lines is written "0", without decimals.
    EXPECT_EQ(balance.body, R"({"account_id":"13000","description":"Debiteuren","account_type":"Balance","debit":"0",)"
                            R"("credit":"150.00","balance":"-150.00"})");
    // The limit is inclusive and cuts off the booking of period 4, leaving 100.00.
    EXPECT_EQ(json::parse(client.get("/api/v1/ledger/balance?id=13000&up_to_period=3", h).body)["credit"], "100.00");
    // Zero is a real limit that lets no period through; it does not mean "no limit".
    EXPECT_EQ(json::parse(client.get("/api/v1/ledger/balance?id=13000&up_to_period=0", h).body)["credit"], "0");
    // A foreign-currency line counts with its base amount.
    EXPECT_EQ(json::parse(client.get("/api/v1/ledger/balance?id=13000&fiscal_year=2019", h).body)["balance"], "8.25");
    // An absent ID gives 404 here, whereas the entries route answers with an empty list.
    EXPECT_EQ(client.get("/api/v1/ledger/balance", h).status, 404);
    // A period number out of range is refused, not cut down to a smaller one.
    EXPECT_EQ(client.get("/api/v1/ledger/balance?id=13000&up_to_period=256", h).status, 400);

    // A fiscal year from July: before July the current one began last calendar year.
    db_exec(db, "INSERT INTO settings (company_id, key, value) VALUES ('default', 'fiscal_year_start_month', '7') "
                "ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value");
    const int month = static_cast<int>(static_cast<unsigned>(today_utc().month()));
    // Run in March of year y this gives y - 1, run in October it gives y, so the test holds
    // whenever it is run.
    const int fiscal = month < 7 ? y - 1 : y;
    // The date stays in January; what places the booking is the fiscal year column.
    book(db, "default", 5, d, fiscal, 2, {{"13000", "1.00", "Debit"}});
    const auto shifted = json::parse(client.get("/api/v1/ledger/balance?id=13000", h).body);
    // Only the debit is checked, because the credit depends on the day of the run. From July on,
    // the 150.00 booked under year y is part of the same fiscal year; before July it is not.
    EXPECT_EQ(shifted["debit"], "1.00");
}

TEST(LedgerRoutes, EntriesListPostedLinesOldestFirst) {
    TestServer server;
    const auto db = server.db_file();
    const auto h = session_headers(create_user_with_session(db, "boss"));
    const auto client = server.client();
    const int y = this_year();
    const std::string ys = std::to_string(y);
    // Booked in the order 7, 5, 9, so that neither insertion order nor transaction number alone
    // gives the expected result.
    book(db, "default", 7, ys + "-02-01", y, 2, {{"10000", "3.00", "Debit"}, {"10000", "1.00", "Credit"}});
    book(db, "default", 5, ys + "-02-01", y, 2, {{"80000", "2.00", "Credit"}, {"10000", "2.00", "Debit"}});
    book(db, "default", 9, ys + "-01-20", y, 1, {{"10000", "9.00", "Debit", "10.00"}});
    book(db, "default", 11, ys + "-01-01", y, 1, {{"10000", "4.00", "Debit"}}, /*posted=*/false);
    book(db, "default", 12, "2001-01-01", 2001, 1, {{"10000", "4.00", "Debit"}});

    auto res = client.get("/api/v1/ledger/entries?id=10000", h);
    ASSERT_EQ(res.status, 200) << res.body;
    const auto page = json::parse(res.body);
    // Three transactions give four lines on 10000. The line on 80000, the unposted booking and the
    // one from 2001 are left out.
    EXPECT_EQ(page["total"], 4);
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["per_page"], 100);
    std::vector<std::pair<int, int>> order;
    for (const auto& e : page["items"]) order.emplace_back(e["transaction_id"], e["line_nr"]);
    EXPECT_EQ(order, (std::vector<std::pair<int, int>>{{9, 1}, {5, 2}, {7, 1}, {7, 2}}));
    // The item keeps both amounts, 9.00 as booked and 10.00 in the base currency. The year is
    // spliced into the expected text because the bookings use the current one.
    EXPECT_EQ(page["items"][0].dump(),
              R"({"transaction_id":9,"line_nr":1,"journal_id":"MEMO","date":")" + ys +
                  R"(-01-20","tx_description":"Boeking 9","description":"regel 1","amount":"9.00",)"
                  R"("currency":"EUR","base_amount":"10.00","debit_credit":"Debit","relation_id":"R1","doc_ref":null})");
    // A line without a base amount is in the base currency: its amount is its base amount.
    EXPECT_EQ(page["items"][1]["base_amount"], "2.00");

    auto second = json::parse(client.get("/api/v1/ledger/entries?id=10000&page=2&per_page=3", h).body);
    ASSERT_EQ(second["items"].size(), 1U);
    EXPECT_EQ(second["items"][0]["line_nr"], 2);
    auto none = json::parse(client.get("/api/v1/ledger/entries?id=10000&per_page=0", h).body);
    EXPECT_TRUE(none["items"].empty());
    EXPECT_EQ(none["total"], 4);
    auto older = json::parse(client.get("/api/v1/ledger/entries?id=10000&fiscal_year=2001", h).body);
    EXPECT_EQ(older["total"], 1);
    auto unknown = client.get("/api/v1/ledger/entries?id=nope", h);
    // An unknown account is not an error on this route; it simply has no lines. The same goes for
    // a request without an ID below.
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(json::parse(unknown.body)["total"], 0);
    EXPECT_EQ(json::parse(client.get("/api/v1/ledger/entries", h).body)["items"].size(), 0U);
}

// What a closed year's books say stays as it was: an account's type once a closed year
// has posted lines on it, and a company's base currency once it has bookings, over HTTP.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memorial_entry.hpp"
#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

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

    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr,
                    const Headers& headers = {}) const {
        return server.client().request(method, path, body.is_null() ? std::string() : body.dump(),
                                       headers.empty() ? auth : headers);
    }
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return body_of(r);
    }

    // Books one memorial entry of `company` in the period of the date's month.
    void book(const std::string& date, const std::vector<EntryLine>& lines, const std::string& company = "c1") const {
        auto r = call("POST", "/api/v1/journals/book?force=true",
                      memorial_entry(company, std::stoi(date.substr(0, 4)), std::stoi(date.substr(5, 2)), date, lines));
        ASSERT_EQ(r.status, 200) << r.body;
    }

    json account(const std::string& id) const { return ok("GET", "/api/v1/ledger/get?company_id=c1&id=" + id); }
    HttpResult update(json account) const { return call("PUT", "/api/v1/ledger/update", account); }
    json year_status() const { return ok("GET", "/api/v1/yearend/status?company_id=c1"); }

    // "account side amount" per line of every booking of the year, in number and line order.
    std::string lines_of_year(int year) const {
        return db_text(db,
                       "SELECT group_concat(l, ' | ') FROM (SELECT tl.account_id || ' ' || tl.debit_credit || ' ' || "
                       "tl.amount AS l FROM transaction_lines tl JOIN transactions t ON t.company_id = "
                       "tl.company_id AND t.id = tl.transaction_id WHERE t.company_id = 'c1' AND t.fiscal_year = " +
                           std::to_string(year) + " ORDER BY t.id, tl.line_nr)");
    }

    // 2023 (closed): revenue 620.00 on 80000 and rent 200.00 on 43100, through the bank.
    // 2024 (open): revenue 1000.00 on 80001, which no closed year uses.
    void two_years() const {
        book("2023-03-10", {{"80000", "620.00", "Credit"}, {"11000", "620.00", "Debit"}});
        book("2023-05-10", {{"43100", "200.00", "Debit"}, {"11000", "200.00", "Credit"}});
        book("2024-02-10", {{"80001", "1000.00", "Credit"}, {"11000", "1000.00", "Debit"}});
        EXPECT_EQ(ok("POST", "/api/v1/yearend/2023/close?company_id=c1")["status"], "closed");
    }
};

json with(json account, const std::string& key, const json& value) {
    account[key] = value;
    return account;
}

std::string other_type(const json& account) {
    return account["account_type"] == "Balance" ? "ProfitLoss" : "Balance";
}

}  // namespace

TEST(FixedPast, AccountTypeHeldByAClosedYearIsRefusedAndChangesNothing) {
    Books b;
    b.two_years();
    const json status = b.year_status();
    ASSERT_EQ(status.dump(),
              R"({"years":[{"year":2023,"open_periods":0,"closed_periods":12,"is_closed":true,"net_result":"420.00"},)"
              R"({"year":2024,"open_periods":12,"closed_periods":0,"is_closed":false,"net_result":"1000.00"}]})");
    const std::string closed_lines = b.lines_of_year(2023);
    const std::string open_lines = b.lines_of_year(2024);

    // Revenue and rent become balance accounts, the bank a result account, the result
    // account of the close a result account: each would rewrite 2023's result.
    for (const char* id : {"80000", "43100", "11000", "99998"}) {
        const json before = b.account(id);
        auto refused = b.update(with(before, "account_type", other_type(before)));
        EXPECT_EQ(refused.status, 400) << id << ": " << refused.body;
        EXPECT_EQ(body_of(refused)["error_key"], "error.validation") << id;
        EXPECT_EQ(body_of(refused)["error"],
                  std::string("Cannot change the type of account '") + id +
                      "': it has posted lines in closed fiscal year 2023; book its balance over to a new account "
                      "of the other type")
            << id;
        EXPECT_EQ(b.account(id), before) << id;
    }
    EXPECT_EQ(b.year_status(), status);
    EXPECT_EQ(b.lines_of_year(2023), closed_lines);
    EXPECT_EQ(b.lines_of_year(2024), open_lines);
    // The close still agrees with the year's result: a second close reuses its bookings.
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2023/close?company_id=c1")["status"], "already_closed");

    // The rest of a held account stays editable, its type given as it is.
    const json renamed = {{"company_id", "c1"},          {"id", "80000"},     {"description", "Omzet NL"},
                          {"account_type", "ProfitLoss"}, {"category", "Omzet"}, {"rgs_code", "WOmzNop"}};
    EXPECT_EQ(b.update(renamed).body, R"({"status":"updated"})");
    EXPECT_EQ(b.account("80000"), renamed);

    // An account only the open year uses, and one nobody uses, change type; the open
    // year's result follows, the closed year's stays.
    const json open_only = b.account("80001");
    EXPECT_EQ(b.update(with(open_only, "account_type", "Balance")).body, R"({"status":"updated"})");
    EXPECT_EQ(b.account("80001")["account_type"], "Balance");
    const json unused = b.account("85000");
    EXPECT_EQ(b.update(with(unused, "account_type", "Balance")).body, R"({"status":"updated"})");
    EXPECT_EQ(b.account("85000")["account_type"], "Balance");
    json years = b.year_status()["years"];
    EXPECT_EQ(years[0]["net_result"], "420.00");
    EXPECT_EQ(years[1]["net_result"], "0");
    EXPECT_EQ(b.update(open_only).body, R"({"status":"updated"})");
    EXPECT_EQ(b.year_status(), status);

    // Once 2024 is closed as well, both years hold its accounts and are named; reopened,
    // 2024 holds nothing any more.
    b.book("2024-06-10", {{"80000", "30.00", "Credit"}, {"11000", "30.00", "Debit"}});
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1")["status"], "closed");
    auto both = b.update(with(b.account("80000"), "account_type", "Balance"));
    EXPECT_EQ(both.status, 400) << both.body;
    EXPECT_EQ(body_of(both)["error"],
              "Cannot change the type of account '80000': it has posted lines in closed fiscal years 2023, 2024; "
              "book its balance over to a new account of the other type");
    auto held = b.update(with(open_only, "account_type", "Balance"));
    EXPECT_EQ(held.status, 400) << held.body;
    EXPECT_NE(body_of(held)["error"].get<std::string>().find("closed fiscal year 2024;"), std::string::npos);
    EXPECT_EQ(b.account("80001"), open_only);

    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/reopen?company_id=c1")["status"], "reopened");
    EXPECT_EQ(b.update(with(open_only, "account_type", "Balance")).body, R"({"status":"updated"})");
    EXPECT_EQ(b.account("80001")["account_type"], "Balance");
}

TEST(FixedPast, ApprovalNeitherHoldsNorLaterAppliesATypeChangeAClosedYearHolds) {
    Books b;
    const TestUser approver = create_user_with_session(b.db, "u", {}, {"c1"});
    db_exec(b.db, "INSERT INTO groups (id, company_id, name) VALUES ('G', 'c1', 'Goedkeurders')");
    db_exec(b.db, "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('c1', '" + approver.id + "', 'G')");
    b.two_years();
    const json rule = b.ok("POST", "/api/v1/approvals/rules/create",
                           json{{"company_id", "c1"},
                                {"name", "Rekeningschema"},
                                {"trigger", {{"type", "entity_change"}, {"entity_type", "ledger_account"},
                                             {"operation", "update"}}},
                                {"approver_group_id", "G"},
                                {"mode", "hard"}});
    ASSERT_TRUE(rule.contains("id")) << rule.dump();

    // A change the closed year refuses is not held for approval.
    const json revenue = b.account("80000");
    auto refused = b.update(with(revenue, "account_type", "Balance"));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM pending_changes"), 0);

    // One held while the year was open, approved after its close: the approval fails with
    // the refusal and the account keeps its type.
    const json open_only = b.account("80001");
    const json pending = body_of(b.update(with(open_only, "account_type", "Balance")));
    ASSERT_EQ(pending["status"], "pending_approval") << pending.dump();
    const std::string change = pending["pending_change_id"];
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1")["status"], "closed");
    const json status = b.year_status();

    const std::string request = db_text(b.db, "SELECT id FROM approval_requests WHERE status = 'pending'");
    auto decided = b.call("POST", "/api/v1/approvals/decide?company_id=c1",
                          json{{"company_id", "c1"}, {"id", request}, {"decision", "approve"}},
                          session_headers(approver));
    EXPECT_EQ(decided.status, 200) << decided.body;
    EXPECT_EQ(db_text(b.db, "SELECT status || '|' || decision_reason FROM pending_changes WHERE id = '" + change + "'"),
              "rejected|update ledger: Validation error: Cannot change the type of account '80001': it has posted lines in "
              "closed fiscal year 2024; book its balance over to a new account of the other type");
    EXPECT_EQ(b.account("80001"), open_only);
    EXPECT_EQ(b.year_status(), status);
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2024/close?company_id=c1")["status"], "already_closed");
}

TEST(FixedPast, BaseCurrencyIsFixedOnceTheCompanyHasBookings) {
    Books b;
    create_company(b.db, "c2", "C2");
    b.ok("POST", "/api/v1/coa-templates/apply", json{{"company_id", "c2"}, {"template_id", "algemeen"}});
    const auto save = [&](const std::string& company, const std::string& key, const std::string& value) {
        return b.call("POST", "/api/v1/settings", json{{"company_id", company}, {"key", key}, {"value", value}});
    };
    const auto currency_of = [&](const std::string& company) {
        return b.ok("GET", "/api/v1/settings/get?company_id=" + company + "&key=default_currency")["value"];
    };

    // Without bookings the base currency is free.
    EXPECT_EQ(save("c1", "default_currency", "USD").status, 200);
    EXPECT_EQ(currency_of("c1"), "USD");
    EXPECT_EQ(save("c1", "default_currency", "EUR").status, 200);

    b.book("2023-03-10", {{"80000", "620.00", "Credit"}, {"11000", "620.00", "Debit"}});
    b.book("2024-02-10", {{"80001", "1000.00", "Credit"}, {"11000", "1000.00", "Debit"}});
    EXPECT_EQ(b.ok("POST", "/api/v1/yearend/2023/close?company_id=c1")["status"], "closed");
    const std::int64_t bookings = db_scalar(b.db, "SELECT COUNT(*) FROM transactions WHERE company_id = 'c1'");

    auto refused = save("c1", "default_currency", "USD");
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(body_of(refused)["error_key"], "error.validation");
    EXPECT_EQ(body_of(refused)["error"], "Cannot change the base currency from EUR to USD: company 'c1' has " +
                                             std::to_string(bookings) + " bookings");
    EXPECT_EQ(currency_of("c1"), "EUR");
    auto xaf = b.call("GET", "/api/v1/xaf/export?company_id=c1&year=2023");
    ASSERT_EQ(xaf.status, 200) << xaf.body;
    EXPECT_NE(xaf.body.find("<curCode>EUR</curCode>"), std::string::npos);
    // The currency foreign amounts were converted into is held the same way.
    auto converted_into = save("c1", "base_currency", "USD");
    EXPECT_EQ(converted_into.status, 400) << converted_into.body;
    EXPECT_EQ(body_of(converted_into)["error"], "Cannot change the base currency from EUR to USD: company 'c1' has " +
                                                    std::to_string(bookings) + " bookings");
    EXPECT_EQ(b.ok("GET", "/api/v1/settings/get?company_id=c1&key=base_currency")["value"], "EUR");
    // Saving the currency that holds, and any other setting, goes on as before.
    EXPECT_EQ(save("c1", "default_currency", "EUR").status, 200);
    EXPECT_EQ(save("c1", "memo_journal", "MEMO").status, 200);

    // Company default's value is the currency of every company without one of its own:
    // c2 (one booking, no value) holds it, c1 (its own value) does not.
    b.book("2024-02-10", {{"11000", "5.00", "Debit"}, {"80000", "5.00", "Credit"}}, "c2");
    auto through_default = save("default", "default_currency", "USD");
    EXPECT_EQ(through_default.status, 400) << through_default.body;
    EXPECT_EQ(body_of(through_default)["error"],
              "Cannot change the base currency from EUR to USD: company 'c2' has 1 booking");
    EXPECT_EQ(currency_of("default"), "EUR");
    EXPECT_EQ(currency_of("c2"), "EUR");

    // With c2's own value in place, default's bookless books may change currency.
    EXPECT_EQ(save("c2", "default_currency", "EUR").status, 200);
    EXPECT_EQ(save("default", "default_currency", "USD").status, 200);
    EXPECT_EQ(currency_of("default"), "USD");
    EXPECT_EQ(currency_of("c1"), "EUR");
    EXPECT_EQ(currency_of("c2"), "EUR");
}

// Budgets over HTTP: the grid of monthly cells, the variance against posted figures,
// the copy into another year and the overrun alert mail (through a loopback SMTP server).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "smtp_server.hpp"
#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Company "default" with accounts 1100, 4000 (Huur) and 8000 and a system administrator.
struct Budgets {
    // The order of these three members matters: members are initialised as declared, so the server
    // must exist before its database path can be taken, and that path before the user is made in
    // it.
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    // Runs after the member initialisers, so db is already set. Tests may still budget accounts
    // that are not inserted here, such as 200, 1000 and 9999.
    Budgets() {
        db_exec(db,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '1100', 'Bank', 'Balance'), ('default', '4000', 'Huur', 'ProfitLoss'), "
                "('default', '8000', 'Omzet', 'ProfitLoss')");
    }

    // Sends one request and leaves judging the status to the caller. A null body goes out as an
    // empty string, and empty headers mean the administrator, so this helper cannot send a request
    // without a session.
    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr,
                    const Headers& who = {}) const {
        return server.client().request(method, path, body.is_null() ? "" : body.dump(), who.empty() ? admin : who);
    }
    // For requests that must succeed, as administrator. EXPECT lets the test run on after a wrong
    // status, and parsing has exceptions off, so a body that is not JSON gives a discarded value
    // instead of throwing here.
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto r = call(method, path, body);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Saves through the API, so the amount passes the same validation as a user's. Saving the same
    // year, account and month again replaces the amount, which the copy test relies on.
    void cell(int year, const std::string& account, int month, const std::string& amount) const {
        ok("POST", "/api/v1/budgets",
           {{"fiscal_year", year}, {"account_id", account}, {"month", month}, {"amount", amount}});
    }
    // Reads the stored text straight from the table, so tests compare digits and decimals exactly:
    // "1050.00" and "1050" would differ.
    std::string amount(int year, const std::string& account, int month) const {
        // "" when the cell does not exist.
        return db_text(db, "SELECT COALESCE((SELECT amount FROM budgets WHERE company_id = 'default' AND "
                           "fiscal_year = " + std::to_string(year) + " AND account_id = '" + account +
                               "' AND month = " + std::to_string(month) + "), '')");
    }
    std::int64_t cells(int year) const {
        return db_scalar(db, "SELECT COUNT(*) FROM budgets WHERE fiscal_year = " + std::to_string(year));
    }
    // Posted in 2025 period 3: rent 1125.00 paid, revenue 1000.00; a draft of 50.00 rent.
    void book_march() const {
        // Written directly to the tables, so the posted flag is set by hand. Both bookings
        // balance: 1125.00 debit against 1000.00 + 125.00 credit, and 50.00 against 50.00. If the
        // draft counted, rent would come out at 1175.00.
        db_exec(db,
                "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date, "
                "is_posted) VALUES ('default', 1, 'MEMO', 'maart', 3, 2025, '2025-03-15', 1), "
                "('default', 2, 'MEMO', 'concept', 3, 2025, '2025-03-20', 0);"
                "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit) VALUES "
                "('default', 1, 1, '4000', '2025-03-15', 'huur', '1125.00', 'Debit'), "
                "('default', 1, 2, '8000', '2025-03-15', 'omzet', '1000.00', 'Credit'), "
                "('default', 1, 3, '1100', '2025-03-15', 'bank', '125.00', 'Credit'), "
                "('default', 2, 1, '4000', '2025-03-20', 'huur', '50.00', 'Debit'), "
                "('default', 2, 2, '1100', '2025-03-20', 'bank', '50.00', 'Credit')");
    }
    // Replaces an existing value, so a test can change a setting halfway, as the alert tests do
    // with the threshold and the SMTP port.
    void setting(const std::string& key, const std::string& value) const {
        db_exec(db, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', '" + key + "', '" +
                        value + "')");
    }
    // Points the mailer at the loopback server. It leaves notification_email unset on purpose of
    // the tests: the missing-recipient check needs it absent, and the period close test sets it
    // itself.
    void use_smtp(std::uint16_t port) const {
        setting("smtp_host", "127.0.0.1");
        setting("smtp_port", std::to_string(port));
        setting("smtp_username", "boekhouder");
        setting("smtp_password", "geheim");
        setting("smtp_from", "boekhouding@example.nl");
        setting("smtp_tls", "none");
    }
};

// The mail body arrives base64 encoded (it holds the euro sign).
using vorandel::test_support::base64_decode;

// An object without the key gives "". A body that is not a JSON object makes value() throw, which
// fails the test.
std::string error_key(const HttpResult& r) { return json::parse(r.body, nullptr, false).value("error_key", ""); }

// The steps build on each other: the three cells saved after the refusals are what the bulk,
// delete and permission checks count and change.
TEST(BudgetCells, AreValidatedSavedListedAndRemoved) {
    Budgets b;
    auto month13 = b.call("POST", "/api/v1/budgets",
                          {{"fiscal_year", 2025}, {"account_id", "4000"}, {"month", 13}, {"amount", "10"}});
    EXPECT_EQ(month13.status, 400);
    // Compared as raw text, so the order of the fields counts too. The month comes back in
    // error_params as a string, although it was sent as a number.
    EXPECT_EQ(month13.body,
              R"({"error":"error.invalid_month|month=13","error_key":"error.invalid_month","error_params":{"month":"13"}})");
    // An amount sent as a JSON number is refused for its type with 422, while text that cannot be
    // read as an amount gets 400 below.
    EXPECT_EQ(b.call("POST", "/api/v1/budgets",
                     {{"fiscal_year", 2025}, {"account_id", "4000"}, {"month", 1}, {"amount", 100}})
                  .status,
              422);
    // Letters, nothing, a decimal comma and a sixteen-digit number. The limit lies just under the
    // last one: the copy test saves 999999999999999, with fifteen digits. An empty amount is an
    // error here, whereas in a bulk save a blank one removes the cell.
    for (const std::string bad : {"abc", "", "12,50", "1000000000000000"}) {
        auto r = b.call("POST", "/api/v1/budgets",
                        {{"fiscal_year", 2025}, {"account_id", "4000"}, {"month", 1}, {"amount", bad}});
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(error_key(r), "error.validation") << bad;
        EXPECT_NE(r.body.find("invalid amount: "), std::string::npos) << r.body;
    }
    EXPECT_EQ(b.cells(2025), 0);

    b.cell(2025, "4000", 2, "1250.5");
    b.cell(2025, "200", 1, "-75");
    // Zero is a value like any other: the cell is kept and listed, not removed.
    b.cell(2025, "1000", 12, "0");
    const json listed = b.ok("GET", "/api/v1/budgets?year=2025");
    // Accounts sort as text, so 1000 comes before 200, and the order of saving (4000, 200, 1000)
    // does not show. Amounts return as typed: "1250.5" gains no second decimal.
    EXPECT_EQ(listed.dump(), R"({"year":2025,"items":[{"account_id":"1000","month":12,"amount":"0","note":null},)"
                             R"({"account_id":"200","month":1,"amount":"-75","note":null},)"
                             R"({"account_id":"4000","month":2,"amount":"1250.5","note":null}]})");

    // Bulk: one transaction; a bad amount keeps all of it out, a blank amount removes the cell.
    auto refused = b.call("POST", "/api/v1/budgets/bulk",
                          {{"fiscal_year", 2025},
                           {"items",
                            {{{"account_id", "4000"}, {"month", 3}, {"amount", "1"}},
                             {{"account_id", "4000"}, {"month", 4}, {"amount", "2"}},
                             {{"account_id", "4000"}, {"month", 5}, {"amount", "12,50"}}}}});
    EXPECT_EQ(refused.status, 400);
    // Still the three cells saved one by one. Months 3 and 4 were valid and came before the bad
    // amount, so a partial save would give 5.
    EXPECT_EQ(b.cells(2025), 3);
    // Month 13 does not fail the request here, as it does in a single save. Two items name month
    // 3, and the later one wins: 20, not 10.
    EXPECT_EQ(b.ok("POST", "/api/v1/budgets/bulk",
                   {{"fiscal_year", 2025},
                    {"items",
                     {{{"account_id", "4000"}, {"month", 2}, {"amount", "  "}},
                      {{"account_id", "4000"}, {"month", 13}, {"amount", "5"}},
                      {{"account_id", "4000"}, {"month", 3}, {"amount", "10"}, {"note", "eerst"}},
                      {{"account_id", "4000"}, {"month", 3}, {"amount", "20"}}}}})
                  .dump(),
              R"({"status":"saved","count":2})");
    EXPECT_EQ(b.amount(2025, "4000", 2), "");
    EXPECT_EQ(b.amount(2025, "4000", 3), "20");

    // Delete: guarded and gated like the other writes.
    const Headers api_user = session_headers(create_user_with_session(b.db, "koppeling", {{"default", "Api"}}));
    // The cell exists and the parameters are complete, so only the user's Api role can be the
    // ground for refusal. The answer is 400 with a permission key, not 403.
    auto denied = b.call("DELETE", "/api/v1/budgets/delete?fiscal_year=2025&account_id=4000&month=3", nullptr, api_user);
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(error_key(denied), "error.permission_denied");
    EXPECT_EQ(b.amount(2025, "4000", 3), "20");
    EXPECT_EQ(b.ok("DELETE", "/api/v1/budgets/delete?fiscal_year=2025&account_id=4000&month=3").dump(),
              R"({"status":"deleted"})");
    EXPECT_EQ(b.amount(2025, "4000", 3), "");
    // Without account_id the request is refused rather than taken as a wider delete.
    EXPECT_EQ(b.call("DELETE", "/api/v1/budgets/delete?fiscal_year=2025&month=3").status, 400);
    EXPECT_EQ(error_key(b.call("POST", "/api/v1/budgets",
                               {{"fiscal_year", 2025}, {"account_id", "4000"}, {"month", 1}, {"amount", "1"}},
                               api_user)),
              "error.permission_denied");
}

TEST(BudgetVariance, ComparesBudgetsWithPostedActualsOnly) {
    Budgets b;
    b.book_march();
    b.cell(2025, "4000", 3, "1000.00");
    b.cell(2025, "9999", 1, "5");  // made unreadable below, as an older version may have stored it: counts as 0
    // Set directly in the table, because the API refuses such an amount.
    db_exec(b.db, "UPDATE budgets SET amount = 'n/a' WHERE account_id = '9999'");

    const json rent = b.ok("GET", "/api/v1/budgets/variance?year=2025&account_id=4000");
    ASSERT_EQ(rent["items"].size(), 1U);
    const json& item = rent["items"][0];
    EXPECT_EQ(item["description"], "Huur");
    EXPECT_EQ(item["months"].size(), 12U);
    // Index 2 is March. Variance is budget minus actual, 1000.00 - 1125.00 = -125.00, so
    // overspending is negative. The draft's 50.00 is not in the actual.
    EXPECT_EQ(item["months"][2].dump(), R"({"month":3,"budget":"1000.00","actual":"1125.00","variance":"-125.00"})");
    // All twelve months are present, and one without a cell or booking shows a plain "0" without
    // decimals.
    EXPECT_EQ(item["months"][0].dump(), R"({"month":1,"budget":"0","actual":"0","variance":"0"})");
    EXPECT_EQ(item["budget_total"], "1000.00");
    EXPECT_EQ(item["actual_total"], "1125.00");
    EXPECT_EQ(item["variance_total"], "-125.00");

    // Without an account filter the list joins both sides: 8000 and 1100 have bookings but no
    // budget, 9999 a budget but no bookings.
    const json all = b.ok("GET", "/api/v1/budgets/variance?year=2025");
    std::map<std::string, json> by_account;
    for (const auto& i : all["items"]) by_account[i["account_id"]] = i;
    // Accounts 4000 and 8000 are both ProfitLoss, yet a debit counts up on the first and a credit
    // on the second, so the account type alone does not decide the sign.
    EXPECT_EQ(by_account["8000"]["actual_total"], "1000.00");  // revenue: credit counts up
    // On the bank account a credit counts down, so 125.00 paid out gives -125.00.
    EXPECT_EQ(by_account["1100"]["actual_total"], "-125.00");
    EXPECT_EQ(by_account["9999"]["budget_total"], "0");
    EXPECT_EQ(by_account["9999"]["description"], "");
    EXPECT_EQ(b.ok("GET", "/api/v1/budgets/variance?year=2024").dump(), R"({"year":2024,"items":[]})");
}

TEST(BudgetCopy, ScalesRoundsHalfEvenAndKeepsOrReplacesTargetCells) {
    Budgets b;
    b.cell(2025, "4000", 3, "1000.00");
    EXPECT_EQ(b.ok("POST", "/api/v1/budgets/copy-from",
                   {{"source_year", 2025}, {"target_year", 2026}, {"multiplier", "1.05"}})
                  .dump(),
              R"({"status":"copied","source_year":2025,"target_year":2026,"source_count":1,"copied":1,"multiplier":"1.05"})");
    EXPECT_EQ(b.amount(2026, "4000", 3), "1050.00");
    // No overwrite, so the existing target cell stays and nothing counts as copied. Without a
    // multiplier a replacement would have shown 1000.00 instead of 1050.00.
    EXPECT_EQ(b.ok("POST", "/api/v1/budgets/copy-from", {{"source_year", 2025}, {"target_year", 2026}})["copied"], 0);
    EXPECT_EQ(b.amount(2026, "4000", 3), "1050.00");
    auto same = b.call("POST", "/api/v1/budgets/copy-from", {{"source_year", 2025}, {"target_year", 2025}});
    EXPECT_EQ(same.status, 400);
    EXPECT_NE(same.body.find("source_year and target_year must differ"), std::string::npos) << same.body;
    // A leading space makes the multiplier invalid, while an empty one, in the cases below, leaves
    // the amount unchanged.
    EXPECT_NE(b.call("POST", "/api/v1/budgets/copy-from",
                     {{"source_year", 2025}, {"target_year", 2026}, {"multiplier", " 1.1"}})
                  .body.find("invalid multiplier: "),
              std::string::npos);

    struct Case {
        std::string amount;
        std::string multiplier;
        std::string copied;
    };
    // Results keep the product's decimals up to two: 100 x 1.5 gives 150.0 and 10 x -1 gives -10.
    // Beyond two they are rounded: 33.33 x 1.1 = 36.663 becomes 36.66. Ties go to the even digit,
    // so 0.125 becomes 0.12 and 0.135 becomes 0.14.
    const std::vector<Case> cases = {{"100.00", "1.05", "105.00"}, {"33.33", "1.1", "36.66"}, {"0.125", "1", "0.12"},
                                     {"0.135", "1", "0.14"},       {"10", "-1", "-10"},       {"100", "1.5", "150.0"},
                                     {"100.00", "", "100.00"}};
    // The rounds share one source and one target cell, so overwrite is needed: without it 2031
    // would keep the first round's 105.00.
    for (const auto& c : cases) {
        b.cell(2030, "4000", 1, c.amount);
        b.ok("POST", "/api/v1/budgets/copy-from",
             {{"source_year", 2030}, {"target_year", 2031}, {"multiplier", c.multiplier}, {"overwrite", true}});
        EXPECT_EQ(b.amount(2031, "4000", 1), c.copied) << c.amount << " x " << c.multiplier;
    }

    // Overwrite clears the whole target year; an amount out of range rolls everything back.
    b.cell(2031, "7000", 5, "1");
    b.ok("POST", "/api/v1/budgets/copy-from", {{"source_year", 2025}, {"target_year", 2031}, {"overwrite", true}});
    // Before the copy 2031 held 4000 in month 1 and 7000 in month 5. Neither is in 2025, and both
    // are gone; only the copied month 3 remains.
    EXPECT_EQ(b.cells(2031), 1);
    EXPECT_EQ(b.amount(2031, "4000", 3), "1000.00");
    b.cell(2032, "4000", 1, "999999999999999");
    auto overflow = b.call("POST", "/api/v1/budgets/copy-from",
                           {{"source_year", 2032}, {"target_year", 2031}, {"multiplier", "1000000"}, {"overwrite", true}});
    EXPECT_EQ(overflow.status, 400) << overflow.body;
    EXPECT_EQ(error_key(overflow), "error.validation");
    // The clearing of the target year is undone along with the copy, so the cell from the previous
    // copy is still there.
    EXPECT_EQ(b.cells(2031), 1);
    EXPECT_EQ(b.amount(2031, "4000", 3), "1000.00");
}

TEST(BudgetAlerts, PreviewMailAndStayQuietBelowTheThreshold) {
    Budgets b;
    SmtpServer smtp;
    b.use_smtp(smtp.port());
    b.book_march();
    b.cell(2025, "4000", 3, "1000.00");

    const json preview = b.ok("POST", "/api/v1/budgets/send-alerts", {{"year", 2025}, {"through_month", 3}, {"dry_run", true}});
    // 1125.00 of 1000.00 is 112.5 percent. Accounts 1100 and 8000 have bookings but no budget, and
    // are not listed. The preview works although no recipient is known yet.
    EXPECT_EQ(preview.dump(), R"({"status":"preview","count":1,"items":[{"account_id":"4000","description":"Huur",)"
                              R"("budget":"1000.00","actual":"1125.00","pct_used":"112.5"}]})");
    EXPECT_TRUE(smtp.messages().empty());

    auto missing = b.call("POST", "/api/v1/budgets/send-alerts", {{"year", 2025}, {"through_month", 3}});
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(error_key(missing), "error.notification_email_missing");

    const json sent = b.ok("POST", "/api/v1/budgets/send-alerts",
                           {{"year", 2025}, {"through_month", 3}, {"to", "directie@example.nl"}});
    EXPECT_EQ(sent["status"], "sent");
    EXPECT_EQ(sent["to"], "directie@example.nl");
    const auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"directie@example.nl"});
    EXPECT_EQ(mails[0].header("Subject"), "Vorandel - Budget-overschrijding t/m maart 2025");
    // The text is matched to the space: the account number fills 10 positions and the description
    // 40, so "Huur" is followed by 36 spaces of padding.
    EXPECT_EQ(with_line_feeds(base64_decode(mails[0].body())),
              "Beste,\n\nHieronder staan de rekeningen die YTD t/m maart 2025 over de ingestelde budget-drempel "
              "zijn:\n\n  4000      Huur" +
                  std::string(36, ' ') +
                  "  112.5% gebruikt  (begroot €    1000.00, werkelijk €    1125.00)\n\n\nBekijk de volledige "
                  "variantie-tabel op /budget.html in je Vorandel-installatie.\n");

    // A recipient with a line break is refused by the mailer: nothing is sent.
    auto injected = b.call("POST", "/api/v1/budgets/send-alerts",
                           {{"year", 2025}, {"through_month", 3}, {"to", "a@example.nl\r\nBcc: x@example.nl"}});
    EXPECT_EQ(injected.status, 500);
    EXPECT_EQ(error_key(injected), "error.storage");
    EXPECT_EQ(smtp.messages().size(), 1U);

    // 112.5 percent now lies below the threshold. The reply has a null recipient even though the
    // request named one, and the server still holds just the first mail.
    b.setting("budget_alert_threshold_pct", "200");
    EXPECT_EQ(b.ok("POST", "/api/v1/budgets/send-alerts", {{"year", 2025}, {"through_month", 3}, {"to", "x@example.nl"}})
                  .dump(),
              R"({"status":"nothing_to_alert","count":0,"to":null,"items":[]})");
    EXPECT_EQ(smtp.messages().size(), 1U);
}

TEST(BudgetAlerts, PeriodCloseMailsOverrunsAndSurvivesAFailingServer) {
    Budgets b;
    SmtpServer smtp;
    b.use_smtp(smtp.port());
    b.book_march();
    b.cell(2025, "4000", 3, "1000.00");
    b.ok("POST", "/api/v1/periods?year=2025");
    b.setting("budget_alert_enabled", "true");
    // The close request carries no recipient, so the mail goes to this setting.
    b.setting("notification_email", "eigenaar@example.nl");

    const json closed = b.ok("POST", "/api/v1/periods/close?year=2025&period=3");
    EXPECT_EQ(closed["budget_alert_status"], "sent 1 to eigenaar@example.nl");
    ASSERT_EQ(smtp.messages().size(), 1U);
    // Looks only through the closed period: up to January there is no budget or booking, so the
    // March overrun does not count.
    EXPECT_EQ(b.ok("POST", "/api/v1/periods/close?year=2025&period=1")["budget_alert_status"],
              "nothing_to_alert (0 within budget)");

    b.setting("smtp_port", "1");  // nothing listens there
    // April itself has no bookings, but the year to date still includes March's overrun, so a mail
    // is attempted and fails.
    const json failed = b.ok("POST", "/api/v1/periods/close?year=2025&period=4");
    EXPECT_TRUE(failed["budget_alert_status"].get<std::string>().starts_with("failed: ")) << failed.dump();
    // The mail failure shows only in budget_alert_status; the period is closed all the same.
    EXPECT_EQ(failed["status"], "closed");
}

TEST(BudgetAlerts, ShareTheMailLimitAndCountPreviews) {
    Budgets b;
    // No budgets, bookings or SMTP settings are needed: an empty preview still answers 200 and
    // uses up one of the allowed calls.
    const json body = {{"year", 2025}, {"through_month", 3}, {"dry_run", true}};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(b.call("POST", "/api/v1/budgets/send-alerts", body).status, 200) << i;
    // Twenty calls pass and the twenty-first is refused, though none of them sent a mail.
    auto limited = b.call("POST", "/api/v1/budgets/send-alerts", body);
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(error_key(limited), "error.rate_limited");
}

}  // namespace

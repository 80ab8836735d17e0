// The ledger integrity check over HTTP: the check on demand, its limit, and the status of
// the last check per company.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "test_server.hpp"
#include "vorandel/api/app_state.hpp"
#include "vorandel/storage/integrity_check.hpp"

using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// GoogleTest builds a new fixture for each test, so the tests share no ledger, settings or spent
// request limit. They corrupt or repair the two seeded lines by SQL, run a check over HTTP and
// read the outcome back through the status route.
class IntegrityRoutes : public ::testing::Test {
protected:
    IntegrityRoutes() {
        create_company(db(), "acme", "Acme BV");
        root = create_user_with_session(db(), "root");
        // A balanced booking: 100.00 debit, 100.00 credit.
        db_exec(db(),
                "INSERT INTO journals (company_id, id, description, journal_type) "
                "VALUES ('acme', 'MEMO', 'Memoriaal', 'Memorial');"
                "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                "VALUES ('acme', 1, 'MEMO', 'Boeking', 1, 2025, '2025-01-15');"
                "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit) VALUES "
                "('acme', 1, 1, '1000', '2025-01-15', 'regel', '100.00', 'Debit'),"
                "('acme', 1, 2, '8000', '2025-01-15', 'regel', '100.00', 'Credit');");
    }

    [[nodiscard]] std::filesystem::path db() const { return server.db_file(); }
    // Takes the user as a parameter so that a refusal can be tested too, and returns the raw
    // result for the caller to judge. The company id goes into the URL unescaped, so pass only ids
    // that need no escaping.
    HttpResult check(const std::string& company, const TestUser& user) const {
        return server.client().post("/api/v1/integrity/check-now?company_id=" + company, "", session_headers(user));
    }
    // Reads as root whoever ran the check, so a test on status never depends on a clerk's rights.
    HttpResult status(const std::string& company) const {
        return server.client().get("/api/v1/integrity/status?company_id=" + company, session_headers(root));
    }

    TestServer server;
    TestUser root;
};

TEST_F(IntegrityRoutes, CheckNowReportsTheDifferenceAndLogsIt) {
    auto r = check("acme", root);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"company_id":"acme","off_amount":"0.00","balanced":true})");

    // Only the debit moves, so the totals become 125.00 against 100.00 and the difference 25.00.
    db_exec(db(), "UPDATE transaction_lines SET amount = '125.00' WHERE company_id = 'acme' AND line_nr = 1");
    r = check("acme", root);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"company_id":"acme","off_amount":"25.00","balanced":false})");
    // Waits up to ten seconds instead of looking once, so the test does not rely on the log line
    // being readable the moment the response arrives.
    EXPECT_TRUE(eventually(
        [&] {
            return server.log_text().find("DB-integrity check: company 'acme' off by 25.00 (debit 125.00 vs credit "
                                          "100.00)") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << server.log_text();

    const json s = json::parse(status("acme").body);
    EXPECT_EQ(s["company_id"], "acme");
    EXPECT_FALSE(s["last_check"].get<std::string>().empty());
    EXPECT_EQ(s["off_amount"], "25.00");
    EXPECT_EQ(s["balanced"], false);
    // The check also fills in the description of the settings row, not just its value.
    EXPECT_EQ(db_text(db(), "SELECT description FROM settings WHERE company_id = 'acme' AND key = "
                            "'integrity_off_amount'"),
              "Imbalance debit-credit over all transaction lines (0 = balanced)");
}

TEST_F(IntegrityRoutes, AnUnreadableAmountIsAnErrorNotZero) {
    // A good check first, so that there is a stored 0.00 which the failing check could wrongly
    // replace.
    ASSERT_EQ(check("acme", root).status, 200);
    // Read as zero, this credit would give 100.00 off with status 200. The test wants a refusal
    // that counts the one unreadable line instead.
    db_exec(db(), "UPDATE transaction_lines SET amount = 'honderd' WHERE company_id = 'acme' AND line_nr = 2");
    const auto r = check("acme", root);
    EXPECT_EQ(r.status, 400) << r.body;
    const json body = json::parse(r.body);
    EXPECT_EQ(body["error_key"], "error.integrity.unreadable_lines");
    EXPECT_EQ(body["error_params"]["count"], "1");
    // The last good figures stay; the faulty check is not recorded as a balance.
    EXPECT_EQ(json::parse(status("acme").body)["off_amount"], "0.00");
}

// A corrupted ledger is never shown as balanced: a failed check, on demand or by the
// daily task, stays in the status until a later check succeeds.
TEST_F(IntegrityRoutes, AFailedCheckIsReportedByTheStatusUntilAGoodOne) {
    ASSERT_EQ(check("acme", root).status, 200);
    const json good = json::parse(status("acme").body);
    ASSERT_EQ(good["balanced"], true);
    db_exec(db(), "UPDATE transaction_lines SET amount = 'honderd' WHERE company_id = 'acme' AND line_nr = 2");

    // Takes the last good status as a parameter because it is used twice with different baselines:
    // first the check before the corruption, later the one after the repair.
    const auto failed_status = [&](const json& last_good) {
        const json s = json::parse(status("acme").body);
        EXPECT_EQ(s["balanced"], false) << s.dump();
        // The status gives the error as one string, key and parameter joined by a bar, whereas the
        // check response splits them into error_key and error_params.
        EXPECT_EQ(s["error"], "error.integrity.unreadable_lines|count=1") << s.dump();
        // value() with a default turns a missing failed_at into an empty string, so the test fails
        // with the dump. Indexing a const json with an absent key is not allowed.
        EXPECT_FALSE(s.value("failed_at", "").empty()) << s.dump();
        // The figures of the last good check stay for what they are.
        EXPECT_EQ(s["off_amount"], "0.00");
        EXPECT_EQ(s["last_check"], last_good["last_check"]);
    };
    ASSERT_EQ(check("acme", root).status, 400);
    failed_status(good);

    // A good check ends the report.
    db_exec(db(), "UPDATE transaction_lines SET amount = '100.00' WHERE company_id = 'acme' AND line_nr = 2");
    ASSERT_EQ(check("acme", root).status, 200);
    const json mended = json::parse(status("acme").body);
    EXPECT_EQ(mended["balanced"], true) << mended.dump();
    // The key has to be gone, not merely empty.
    EXPECT_FALSE(mended.contains("error"));
    // Counts over all companies, and the trailing % catches each key that starts with this prefix.
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM settings WHERE key LIKE 'integrity_last_error%'"), 0);

    // The daily task records its failures the same way.
    db_exec(db(), "UPDATE transaction_lines SET amount = '1,00' WHERE company_id = 'acme' AND line_nr = 1");
    (void)vorandel::storage::run_balance_check(*server.state().pool, std::chrono::system_clock::now());
    failed_status(mended);
}

TEST_F(IntegrityRoutes, StatusShowsEachCompanysOwnCheck) {
    create_company(db(), "beta", "Beta BV");
    ASSERT_EQ(check("default", root).status, 200);
    // A check of company default must leave beta untouched. A company without a check reports an
    // empty last_check, "0" rather than "0.00", and balanced.
    EXPECT_EQ(status("beta").body, R"({"company_id":"beta","last_check":"","off_amount":"0","balanced":true})");
    db_exec(db(), "INSERT INTO settings (company_id, key, value) VALUES ('beta', 'integrity_off_amount', 'kapot')");
    // A stored difference that is not a number counts as unbalanced, although no check of beta has
    // run.
    EXPECT_EQ(json::parse(status("beta").body)["balanced"], false);
}

TEST_F(IntegrityRoutes, CheckNowNeedsTheSystemWideGrantAndIsLimited) {
    // The clerk has both a role in acme and access to it, so the 403 below shows that rights
    // within one company are not enough.
    const auto clerk = create_user_with_session(db(), "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    auto r = check("acme", clerk);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.access_denied");
    // The refusal has to come before the check stores anything.
    EXPECT_EQ(db_scalar(db(), "SELECT COUNT(*) FROM settings WHERE company_id = 'acme' AND key LIKE 'integrity_%'"), 0);

    r = check("nope", root);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.invalid_company_id");

    // Root has already made one call, for the unknown company. After these 19 the next call is the
    // first to get 429, so adding checks by root above can move that point.
    for (int i = 0; i < 19; ++i) ASSERT_EQ(check("acme", root).status, 200) << i;
    r = check("acme", root);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(json::parse(r.body)["error_key"], "error.rate_limited");
}

}  // namespace

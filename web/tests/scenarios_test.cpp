// What-if scenarios over HTTP: a copy of a demo company, its comparison with the parent,
// the list, the deletion of every row it carries, and the refusals.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

#include "test_server.hpp"
#include "vorandel/api/companies/scenarios.hpp"
#include "vorandel/api/exports/full_export.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using Json = nlohmann::ordered_json;

namespace {

using HeaderList = std::multimap<std::string, std::string>;

// Parsing runs with exceptions off, so a reply that is not JSON gives a discarded value instead of
// a parse exception.
Json body_of(const HttpResult& r) { return Json::parse(r.body, nullptr, false); }

// Member order matters here: the database path comes from the server, the user is made in that
// database and the headers come from the user's session, so each initialiser needs the ones above
// it. The tests get a server of their own each, which lets them use the same company id and count
// rows exactly.
struct ScenarioFixture : ::testing::Test {
    TestServer server;
    std::filesystem::path db = server.db_file();
    TestUser root = create_user_with_session(db, "root");
    HeaderList auth = session_headers(root);

    // The demo company is made through the API, as root. A fatal assertion in SetUp keeps the test
    // body from running, so a failed seed is reported once, here, and not as a row of wrong
    // figures.
    void SetUp() override {
        auto seeded = call("POST", "/api/v1/demo/seed", Json{{"company_id", "demo2"}});
        ASSERT_EQ(seeded.status, 200) << seeded.body;
    }

    // A null body is sent as an empty string; without that test dump() would send the text "null".
    HttpResult call(const std::string& method, const std::string& path, const Json& body, const HeaderList& h) const {
        return server.client().request(method, path, body.is_null() ? std::string() : body.dump(), h);
    }
    HttpResult call(const std::string& method, const std::string& path, const Json& body = nullptr) const {
        return call(method, path, body, auth);
    }
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }

    // Rows carrying `id` as company in every table that has a company_id column (the audit
    // log only when asked), plus its companies row.
    std::int64_t rows_carrying(const std::string& id, bool with_audit_log = true) const {
        // The companies table is counted apart because its row is found by id, where the other
        // tables are searched by company_id.
        std::int64_t total = count("SELECT COUNT(*) FROM companies WHERE id = '" + id + "'");
        // The table names are read from the live schema, so a table added later with a company_id
        // column is counted without a change here.
        const std::string tables = db_text(db,
                                           "SELECT group_concat(m.name, ',') FROM sqlite_master m WHERE m.type = 'table' "
                                           "AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE name = 'company_id')");
        std::size_t start = 0;
        // Splits the comma-joined names. At the last name find() gives npos, which min() cuts to
        // the length, and the next start then lies past the end. With "a,bc" the ends are 1 and 4
        // and the starts 0, 2 and 5, and 5 > 4 stops the loop. An empty list makes one round with
        // an empty name, which the test below skips.
        while (start <= tables.size()) {
            const std::size_t end = std::min(tables.find(',', start), tables.size());
            const std::string table = tables.substr(start, end - start);
            if (!table.empty() && (with_audit_log || table != "audit_log")) total += count("SELECT COUNT(*) FROM \"" + table + "\" WHERE company_id = '" + id + "'");
            start = end + 1;
        }
        return total;
    }
};

// Follows one scenario through its whole life. The steps lean on each other: the id from the
// create reply is used in the later calls, and the parent's figures and row count are checked
// again after the scenario was changed and deleted.
TEST_F(ScenarioFixture, CopyCompareListAndDeleteAScenario) {
    // Two settings go in but only smtp_host may be copied, which is why the reply below must count
    // one settings row.
    db_exec(db, "INSERT INTO settings (company_id, key, value) VALUES ('demo2', 'smtp_host', 'mail.demo2'), "
                "('demo2', 'smtp_password', 'hunter2')");

    // The blanks around the label must be gone in the reply, both in the label itself and in the
    // name built from the parent's name, a dash and the label.
    auto r = call("POST", "/api/v1/scenarios", Json{{"company_id", "demo2"}, {"label", "  Plan B "}});
    ASSERT_EQ(r.status, 200) << r.body;
    const Json created = body_of(r);
    EXPECT_EQ(created["status"], "created");
    EXPECT_EQ(created["label"], "Plan B");
    EXPECT_EQ(created["name"], "Demo Administratie VOF \u2014 Plan B");
    const std::string id = created["scenario_id"];
    // The id cannot be known beforehand, so only its shape is checked: the parent's id, "__scn_",
    // eight digits, six digits and six hexadecimal digits.
    EXPECT_TRUE(std::regex_match(id, std::regex(R"(^demo2__scn_\d{8}_\d{6}_[0-9a-f]{6}$)"))) << id;
    // rows_copied is an object keyed by table name, so its size is a number of tables and not of
    // rows.
    EXPECT_EQ(created["rows_copied"].size(), 22U);
    EXPECT_EQ(created["rows_copied"]["transaction_lines"], 21);
    EXPECT_EQ(created["rows_copied"]["settings"], 1);
    // Secrets stay with their company.
    EXPECT_EQ(count("SELECT COUNT(*) FROM settings WHERE company_id = '" + id + "' AND key = 'smtp_password'"), 0);
    // In SQL a NULL makes the whole joined text NULL, so this one comparison also fails when one
    // of the three columns was left unset.
    EXPECT_EQ(db_text(db, "SELECT parent_company_id || '|' || is_scenario || '|' || scenario_created_by FROM companies "
                          "WHERE id = '" + id + "'"),
              "demo2|1|u-root");
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'scenario_create' AND entity_id = '" + id + "'"), 1);

    // A hypothetical booking in the scenario moves its figures only.
    db_exec(db, "UPDATE transaction_lines SET amount = '10.00' WHERE company_id = '" + id +
                    "' AND account_id = '40200' AND transaction_id = (SELECT MIN(transaction_id) FROM transaction_lines "
                    "WHERE company_id = '" + id + "' AND account_id = '40200')");

    r = call("GET", "/api/v1/scenarios/" + id + "/compare");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json cmp = body_of(r);
    // The whole object is compared, and ordered_json counts the order of the keys too. The parent
    // must still show the figures from before the booking was changed, and they agree with each
    // other: 2867.36 + 276.00 = 3143.36.
    EXPECT_EQ(cmp["parent"], Json::parse(R"({"company_id":"demo2","name":"Demo Administratie VOF",)"
                                         R"("net_result":"2867.36","total_assets":"3143.36",)"
                                         R"("total_liabilities":"276.00","transaction_count":9})"));
    // Lowering one line on account 40200 to 10.00 raises the result by 2907.36 - 2867.36 = 40.00.
    // Assets and the number of transactions stay equal to the parent's, as one amount changed and
    // no row was added.
    EXPECT_EQ(cmp["scenario"]["net_result"], "2907.36");
    EXPECT_EQ(cmp["scenario"]["total_assets"], "3143.36");
    EXPECT_EQ(cmp["scenario"]["transaction_count"], 9);

    r = call("GET", "/api/v1/scenarios?parent_company_id=demo2");
    ASSERT_EQ(r.status, 200) << r.body;
    const Json list = body_of(r);
    ASSERT_EQ(list.size(), 1U);
    EXPECT_EQ(list[0]["id"], id);
    EXPECT_EQ(list[0]["label"], "Plan B");
    // The companies row holds the user's id, "u-root"; the list has to give the name that belongs
    // to it.
    EXPECT_EQ(list[0]["created_by_name"], "root");
    // Leaving out parent_company_id does not widen the list to all parents: the scenario of demo2
    // is not in it.
    EXPECT_EQ(body_of(call("GET", "/api/v1/scenarios")), Json::array());

    // Rows made while working in the scenario, outside the copied tables, go with it too.
    db_exec(db, "INSERT INTO time_entries (company_id, action, minutes, entry_date) VALUES ('" + id +
                    "', 'overig', 5, '2025-01-01')");
    // Taken just before the deletion and without the audit log, because the deletion itself writes
    // an audit row under the parent and would make the two counts differ.
    const std::int64_t parent_rows = rows_carrying("demo2", false);

    r = call("DELETE", "/api/v1/scenarios/" + id);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"status":"deleted","scenario_id":")" + id + R"("})");
    // Here the audit log is counted as well, so rows logged under the scenario's own id must also
    // be gone.
    EXPECT_EQ(rows_carrying(id), 0);
    EXPECT_EQ(rows_carrying("demo2", false), parent_rows);
    // The deletion is logged under the parent's id, so the entry outlives the scenario whose rows
    // were all removed.
    EXPECT_EQ(db_text(db, "SELECT company_id || '|' || details FROM audit_log WHERE action = 'scenario_delete'"),
              "demo2|user=Some(\"u-root\")");
    // A scenario that is gone gives 404, while a company that exists but is no scenario gives 400
    // with a key of its own. The last count shows that the refused deletion left demo2 in place.
    EXPECT_EQ(call("DELETE", "/api/v1/scenarios/" + id).status, 404);
    r = call("DELETE", "/api/v1/scenarios/demo2");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(body_of(r)["error_key"], "error.scenario.not_a_scenario");
    EXPECT_EQ(body_of(call("GET", "/api/v1/scenarios/demo2/compare"))["error_key"], "error.scenario.not_a_scenario");
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id = 'demo2'"), 1);
}

// The number of scenario rows is the measure: one is put in by hand, and after both groups of
// refusals it must still be the only one.
TEST_F(ScenarioFixture, RefusalsWriteNothing) {
    struct Case {
        Json body;
        int status;
        std::string key;
    };
    // Written straight into the table, this scenario has no copied rows. It serves as the
    // forbidden parent below and as the target of the refused deletion.
    db_exec(db, "INSERT INTO companies (id, name, is_scenario, parent_company_id) VALUES ('demo2__old', 'Old', 1, 'demo2')");
    for (const Case& c : std::vector<Case>{{Json{{"company_id", "demo2"}, {"label", "   "}}, 400, "error.scenario.empty_label"},
                                           {Json{{"company_id", "demo2__old"}, {"label", "x"}}, 400,
                                            "error.scenario.parent_is_scenario"},
                                           {Json{{"company_id", "ghost"}, {"label", "x"}}, 404, "error.not_found"}}) {
        auto r = call("POST", "/api/v1/scenarios", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << r.body;
        EXPECT_EQ(body_of(r)["error_key"], c.key) << r.body;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 1);

    // A member of the parent without ledger.manage may compare but not create or delete.
    create_company(db, "demo2", "Demo");
    const auto client = create_user_with_session(db, "client", {{"demo2", "Klant"}}, {"demo2"});
    auto r = call("POST", "/api/v1/scenarios?company_id=demo2", Json{{"company_id", "demo2"}, {"label", "x"}},
                  session_headers(client));
    EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << r.body;
    r = call("DELETE", "/api/v1/scenarios/demo2__old?company_id=demo2", nullptr, session_headers(client));
    EXPECT_EQ(body_of(r)["error_key"], "error.permission_denied") << r.body;
    // The same user and the same scenario as in the refused deletion, so the difference lies in
    // the action asked for and not in access to the company.
    EXPECT_EQ(call("GET", "/api/v1/scenarios/demo2__old/compare?company_id=demo2", nullptr, session_headers(client)).status,
              200);
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE is_scenario = 1"), 1);
}

TEST_F(ScenarioFixture, AFailingCopyLeavesNoPartOfTheScenario) {
    // A row trigger fires only when a row is inserted, so the parent needs a budget row to copy.
    // It has to be stored before the trigger exists, or this insert would be refused as well.
    db_exec(db, "INSERT INTO budgets (company_id, fiscal_year, account_id, month, amount) "
                "VALUES ('demo2', 2025, '40200', 1, '10.00')");
    // The message holds '|' and '&' on purpose: the detail in the reply must come back as
    // "blocked;x+y".
    db_exec(db, "CREATE TRIGGER zz_block BEFORE INSERT ON budgets BEGIN SELECT RAISE(ABORT, 'blocked|x&y'); END");

    auto r = call("POST", "/api/v1/scenarios", Json{{"company_id", "demo2"}, {"label", "x"}});
    EXPECT_EQ(r.status, 400);
    const Json reply = body_of(r);
    EXPECT_EQ(reply["error_key"], "error.scenario.copy_failed") << r.body;
    EXPECT_EQ(reply["error_params"]["table"], "budgets");
    EXPECT_EQ(reply["error_params"]["detail"], "blocked;x+y");
    // The company row, the lines and the audit entry are looked for separately, since a copy that
    // was only partly undone could leave one of them without the others.
    EXPECT_EQ(count("SELECT COUNT(*) FROM companies WHERE id LIKE 'demo2__scn_%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM transaction_lines WHERE company_id LIKE 'demo2__scn_%'"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'scenario_create'"), 0);
}

TEST(ScenarioCopy, SecretSettingKeysAndErrorDetails) {
    // The upper-case key is there to show that the match does not depend on lower case.
    for (const char* key : {"smtp_password", "backup_encryption_password", "integrations_master_key", "OIDC_CLIENT_SECRET",
                            "api_key", "bank_token"}) {
        EXPECT_TRUE(api::companies::is_secret_setting_key(key)) << key;
    }
    // These must go along with a copy; a rule that matched too widely would drop them from the
    // scenario without an error.
    for (const char* key : {"smtp_host", "fiscal_year_start_month", "company_kvk"}) {
        EXPECT_FALSE(api::companies::is_secret_setting_key(key)) << key;
    }
    // A '|' parts an error key from its parameters, as in
    // "error.account_not_found|account_id=4399", so a raw one inside a detail could be taken for
    // that separator.
    EXPECT_EQ(api::companies::sanitize_error_detail("a|b&c"), "a;b+c");
}

}  // namespace

// Every table that holds a company's rows is either carried by a copy of its books (the
// what-if scenario and the restore of a backup as a scenario read one list) or named with
// the reason it stays behind, so that a table added later cannot be forgotten. What the
// copy carries comes before what refers to it, keeps the company as the first column of
// its key, and is carried by the full export as well.
TEST(ScenarioCopy, EveryTableOfTheCompanyIsCopiedOrLeftBehindForAReason) {
    TestServer server;
    const auto db = server.db_file();
    const std::string tables = db_text(db,
                                       "SELECT group_concat(name, ',') FROM (SELECT m.name FROM sqlite_master m WHERE "
                                       "m.type = 'table' AND EXISTS (SELECT 1 FROM pragma_table_info(m.name) WHERE "
                                       "name = 'company_id') ORDER BY m.name)");
    const auto& copied = api::companies::SCENARIO_TABLE_WHITELIST;
    const auto& behind = api::companies::SCENARIO_TABLES_LEFT_BEHIND;
    // A table that is not in the list gets the position copied.size(), one past the last. Both
    // uses below count on that.
    const auto position = [&](std::string_view table) {
        return std::find(copied.begin(), copied.end(), table) - copied.begin();
    };
    const auto left_behind = [&](std::string_view table) {
        return std::any_of(behind.begin(), behind.end(), [&](const auto& b) { return b.table == table; });
    };
    std::size_t company_tables = 0;
    for (std::size_t start = 0; start < tables.size();) {
        const std::size_t end = std::min(tables.find(',', start), tables.size());
        const std::string table = tables.substr(start, end - start);
        start = end + 1;
        ++company_tables;
        const bool copy = position(table) < static_cast<std::ptrdiff_t>(copied.size());
        // Unequal means that exactly one of the two holds. A table in both lists gives true and
        // true, one in neither gives false and false, and both fail.
        EXPECT_NE(copy, left_behind(table)) << table << ": copied and left behind, or neither";
    }
    // With each schema table in exactly one list, the sums can differ only when a list names a
    // table that the schema lacks or names one twice.
    EXPECT_EQ(company_tables, copied.size() + behind.size()) << "a listed table the schema does not hold";

    const auto& export_left_out = api::exports::full_export_left_out();
    for (std::size_t i = 0; i < copied.size(); ++i) {
        const std::string table(copied[i]);
        SCOPED_TRACE(table);
        EXPECT_EQ(db_text(db, "SELECT name FROM pragma_table_info('" + table + "') WHERE pk = 1"), "company_id");
        EXPECT_TRUE(std::none_of(export_left_out.begin(), export_left_out.end(),
                                 [&](const auto& l) { return l.table == table; }));
        const std::string parents =
            db_text(db, "SELECT group_concat(\"table\", ',') FROM pragma_foreign_key_list('" + table + "')");
        for (std::size_t p = 0; p < parents.size();) {
            const std::size_t end = std::min(parents.find(',', p), parents.size());
            const std::string parent = parents.substr(p, end - p);
            p = end + 1;
            // A table that refers to itself cannot come before itself, and companies is left out
            // of the order check.
            if (parent == "companies" || parent == table) continue;
            // A parent that is not copied has the position copied.size(), which is not below i, so
            // a reference to a table left behind fails here too and not only a wrong order.
            EXPECT_LT(position(parent), static_cast<std::ptrdiff_t>(i)) << "refers to " << parent;
        }
    }
}

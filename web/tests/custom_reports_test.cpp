// Custom reports over HTTP: saved layouts, the reading rules of a layout, the engine's
// exact sums, comparisons with insights, run windows and the dashboard widgets.

#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Each test builds its own instance, so every test starts from a fresh server and data. Members
// are initialised in declaration order and each needs the one before it: db comes from server, and
// admin needs db to store the session of the user it creates.
struct Reports {
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    // The tests rely on these exact codes. 80000 and 80001 share their first two digits, so they
    // fall into one group at level 2, while 43100 falls into another.
    Reports() {
        db_exec(db,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                "('default', '80000', 'Omzet hoog', 'ProfitLoss'), ('default', '80001', 'Omzet laag', 'ProfitLoss'), "
                "('default', '43100', 'Kantoor', 'ProfitLoss'), ('default', '11000', 'Bank', 'Balance')");
    }

    HttpResult post(const std::string& path, const json& body) const {
        return server.client().request("POST", "/api/v1/custom-reports" + path, body.dump(), admin);
    }
    HttpResult get(const std::string& path) const {
        return server.client().request("GET", "/api/v1/custom-reports" + path, "", admin);
    }
    // EXPECT_EQ records a wrong status with the reply body but does not stop the test, and the
    // parse does not throw on a body that is not JSON. The caller then goes on with whatever was
    // read.
    json ok(const HttpResult& r) const {
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // One transaction with one line (the other side is left out: the engine reads lines).
    void line(int id, const std::string& date, const std::string& account, const std::string& amount,
              const std::string& side, bool posted = true) const {
        // The fiscal year is the first four characters of the date, so dates must be written as
        // YYYY-MM-DD. The period number stays 1 whatever the month is.
        const std::string year = date.substr(0, 4);
        db_exec(db, "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                    "date, is_posted) VALUES ('default', " + std::to_string(id) + ", 'MEMO', 't', 1, " + year + ", '" +
                        date + "', " + (posted ? "1" : "0") + ");"
                    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit) VALUES ('default', " + std::to_string(id) + ", 1, '" +
                        account + "', '" + date + "', 'r', '" + amount + "', '" + side + "')");
    }
};

// A JSON object without the key gives an empty text, which equals none of the expected keys, so
// the comparison fails with a readable message.
std::string error_key(const HttpResult& r) { return json::parse(r.body, nullptr, false).value("error_key", ""); }

// In these initialisers a list made only of pairs that start with a string becomes an object, and
// other lists become arrays. The inner double braces are therefore needed to get
// {"type":"account"}.
const json kAccountTotal = {{"rows", {{"type", "account"}}}, {"columns", {{"type", "total"}}}};

TEST(CustomReports, CreateStoresTrimmedNameAndFullWrittenForm) {
    Reports t;
    auto created = t.ok(t.post("/create", {{"name", "  Omzet  "}, {"config", kAccountTotal}}));
    EXPECT_EQ(created["status"], "created");
    const std::string id = created["id"];
    // regex_match must cover the whole id, so extra characters before or after the 32 lowercase
    // hex digits fail too.
    EXPECT_TRUE(std::regex_match(id, std::regex("rep_[0-9a-f]{32}"))) << id;

    auto got = t.ok(t.get("/get?id=" + id));
    EXPECT_EQ(got["name"], "Omzet");
    EXPECT_EQ(got["report_type"], "ledger");
    EXPECT_EQ(got["visibility"], "private");
    EXPECT_EQ(got["chart_type"], "none");
    EXPECT_EQ(got["pinned_dashboard"], false);
    // Only rows and columns were sent, so the other members here are defaults filled in on the
    // server. Comparing the dumped text also fixes the member order, which ordered_json keeps from
    // the reply, and the number form, such as 20.0 rather than 20.
    EXPECT_EQ(got["config"].dump(),
              R"({"rows":{"type":"account"},"columns":{"type":"total"},"measure":"debit_minus_credit",)"
              R"("filter":{"account_range":null,"account_ids":null,"journal_ids":null,"date_range":null,)"
              R"("relation_ids":null,"dimension_filters":[]},"sort":{"by":"label","direction":"asc"},)"
              R"("insights":{"enabled":false,"percent_threshold":20.0,"amount_threshold":100.0,"top_n":5}})");

    // The first report was sent as "  Omzet  ", so this clash shows that names are compared in
    // their trimmed form.
    auto dup = t.post("/create", {{"name", "Omzet"}, {"config", kAccountTotal}});
    EXPECT_EQ(dup.status, 409);
    EXPECT_EQ(error_key(dup), "error.already_exists");

    struct Case {
        json body;
        int status;
        std::string key;
    };
    const std::vector<Case> refusals = {
        {{{"name", "A"}, {"config", kAccountTotal}, {"chart_type", "Bar"}}, 400, "error.report.invalid_chart_type"},
        {{{"name", "B"}, {"config", kAccountTotal}, {"visibility", "public"}}, 400, "error.check_constraint"},
        {{{"name", "   "}, {"config", kAccountTotal}}, 400, "error.report.name_required"},
    };
    for (const auto& c : refusals) {
        auto r = t.post("/create", c.body);
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
        EXPECT_EQ(error_key(r), c.key) << c.body.dump();
    }
    // Neither the duplicate nor one of the three refusals may leave a row behind, so only the
    // first report is counted.
    EXPECT_EQ(db_scalar(t.db, "SELECT COUNT(*) FROM saved_reports"), 1);
}

TEST(CustomReports, LayoutReadingRulesAndChecks) {
    Reports t;
    // The table separates two kinds of refusal. A layout that cannot be read, through a missing
    // member, a wrong letter case or a null, answers 422. One that reads but breaks a rule answers
    // 400 with an error key.
    struct Case {
        json config;
        int status;
        std::string key;  // for 400 replies
    };
    auto cfg = [](json rows, json columns) { return json{{"rows", rows}, {"columns", columns}}; };
    const json total = {{"type", "total"}};
    const json account = {{"type", "account"}};
    // Neighbouring values can fail in different ways: level 6 and level 0 are read and then
    // refused with 400, while level 256 already fails with 422. In the same way top_n 0 gives 400
    // and top_n -1 gives 422. The last case asks for a column per month from 1990 through 2099,
    // which is 110 years times 12, or 1320 columns.
    const std::vector<Case> cases = {
        {cfg({{"type", "account_group"}, {"level", 6}}, total), 400, "error.report.invalid_account_group_level"},
        {cfg({{"type", "account_group"}, {"level", 0}}, total), 400, "error.report.invalid_account_group_level"},
        {cfg({{"level", 256}, {"type", "account_group"}}, total), 422, ""},
        {cfg({{"type", "account_group"}}, total), 422, ""},
        {cfg({{"type", "dimension"}, {"dimension_id", "   "}}, total), 400, "error.report.empty_dimension_id"},
        {cfg(account, {{"type", "comparison"}, {"current_year", 2024}, {"previous_year", 2024}}), 400,
         "error.report.comparison_years_equal"},
        {cfg(account, {{"type", "comparison"}, {"current_year", 2024}, {"previous_year", 1899}}), 400,
         "error.report.invalid_comparison_year"},
        {cfg(account, {{"type", "period"}, {"granularity", "Month"}}), 422, ""},
        {cfg(account, {{"type", "Total"}}), 422, ""},
        {json{{"rows", account}}, 422, ""},
        {json{{"rows", account}, {"columns", total}, {"measure", nullptr}}, 422, ""},
        {json{{"rows", account}, {"columns", total}, {"sort", {{"by", "Label"}}}}, 422, ""},
        {json{{"rows", account}, {"columns", total}, {"insights", {{"top_n", -1}}}}, 422, ""},
        {json{{"rows", account}, {"columns", total}, {"filter", {{"account_range", {"1"}}}}}, 422, ""},
        {json{{"rows", account}, {"columns", total}, {"filter", {{"date_range", {{"from", "2024-01-01"}}}}}}, 422, ""},
        {json{{"rows", account}, {"columns", total}, {"filter", {{"dimension_filters", nullptr}}}}, 422, ""},
        {json{{"rows", account}, {"columns", total}, {"insights", {{"enabled", true}, {"top_n", 0}}}}, 400,
         "error.report.insight_top_n_zero"},
        {json{{"rows", account},
              {"columns", {{"type", "period"}, {"granularity", "month"}}},
              {"filter", {{"date_range", {{"from", "1990-01-01"}, {"to", "2099-12-31"}}}}}},
         400, "error.report.too_many_columns"},
    };
    for (const auto& c : cases) {
        const json& config = c.config;
        auto r = t.post("/preview", {{"config", config}});
        EXPECT_EQ(r.status, c.status) << config.dump() << " " << r.body;
        // The 422 cases carry an empty key, so only their status is checked and their body is
        // never parsed.
        if (!c.key.empty()) {
            EXPECT_EQ(error_key(r), c.key) << config.dump();
        }
    }
    // Over 1,000 filter values is refused rather than bound.
    json ids = json::array();
    // The values "0" to "1000" make 1001 entries, one more than the limit.
    for (int i = 0; i < 1001; ++i) ids.push_back(std::to_string(i));
    auto many = t.post("/preview", {{"config", {{"rows", account}, {"columns", total}, {"filter", {{"account_ids", ids}}}}}});
    EXPECT_EQ(many.status, 400);
    EXPECT_EQ(error_key(many), "error.report.too_many_filter_values");
}

TEST(CustomReports, ComparisonSumsExactlyWithInsight) {
    Reports t;
    t.line(1, "2024-05-01", "80000", "100.00", "Credit");
    t.line(2, "2023-05-01", "80001", "40.00", "Credit");
    t.line(3, "2024-06-01", "80000", "999.00", "Credit", /*posted=*/false);
    t.line(4, "2024-07-01", "43100", "0.125", "Debit");
    t.line(5, "2024-07-02", "43100", "0.125", "Debit");
    const json config = {
        {"rows", {{"type", "account_group"}, {"level", 2}}},
        {"columns", {{"type", "comparison"}, {"current_year", 2024}, {"previous_year", 2023}, {"include_variance", true}}},
        {"measure", "credit_minus_debit"},
        {"insights", {{"enabled", true}, {"amount_threshold", 10}}}};
    auto res = t.ok(t.post("/preview", {{"config", config}}));
    EXPECT_EQ(res["columns"], json({"2024", "2023", "Δ", "%"}));
    json row80;
    // The row is looked up by its code because group 43 also has lines in 2024. If no row matches,
    // row80 stays null and the ASSERT below stops the test before its cells are read.
    for (const auto& row : res["rows"]) {
        if (row["code"] == "80") row80 = row;
    }
    ASSERT_FALSE(row80.is_null()) << res.dump();
    // The variance is 100.00 - 40.00 = 60.00, and the percentage is 60 / 40 = 150. The amounts are
    // positive because the measure is credit minus debit.
    EXPECT_EQ(row80["cells"], json({"100.00", "40.00", "60.00", "150"}));
    // Only row 80 passes the amount threshold of 10. Group 43 changes by just 0.26, so it must not
    // produce a second insight.
    ASSERT_EQ(res["insights"].size(), 1U) << res.dump();
    EXPECT_EQ(res["insights"][0]["sentence_nl"],
              "80 is in jaar €60,00 (150%) hoger dan vorig jaar (nu €100,00, was €40,00).");
    EXPECT_EQ(res["insights"][0]["direction"], "increase");

    // Each line counts in whole cents: two 0.125 debits make 0.26, never a float sum.
    auto debits = t.ok(t.post("/preview", {{"config",
                                            {{"rows", {{"type", "account"}}},
                                             {"columns", {{"type", "total"}}},
                                             {"measure", "debit_total"},
                                             {"filter", {{"date_range", {{"from", "2024-01-01"}, {"to", "2024-12-31"}}},
                                                         {"account_ids", {"43100"}}}}}}}));
    ASSERT_EQ(debits["rows"].size(), 1U) << debits.dump();
    EXPECT_EQ(debits["rows"][0]["label"], "Kantoor");
    // Each 0.125 is rounded to 0.13 before adding, which gives 0.26. Adding first would give 0.25.
    EXPECT_EQ(debits["rows"][0]["cells"][0], "0.26");
    EXPECT_EQ(debits["totals"][0], "0.26");
}

// The steps share one saved report and build on each other, so their order matters: the layout is
// read back before the updates that must preserve it, and it is overwritten with an unreadable one
// only after the dashboard checks that need a result.
TEST(CustomReports, RunWindowUpdateAndDashboard) {
    Reports t;
    // This date lies outside the stored window of January to March 2024, so the amount can only
    // appear when /run replaces that window.
    t.line(1, "2024-12-03", "80000", "10.00", "Credit");
    const json monthly = {{"rows", {{"type", "account"}}},
                          {"columns", {{"type", "period"}, {"granularity", "month"}}},
                          {"filter", {{"date_range", {{"from", "2024-01-01"}, {"to", "2024-03-31"}}}}}};
    const std::string id =
        t.ok(t.post("/create", {{"name", "Maanden"}, {"config", monthly}, {"pinned_dashboard", true}}))["id"];

    auto run = t.ok(t.post("/run", {{"id", id}, {"date_from", "2024-11-15"}, {"date_to", "2025-02-10"}}));
    // A month that the window only partly covers still gets its column, so 15 November to 10
    // February gives four. The layout names no measure, so the default debit minus credit turns
    // the credit of 10.00 into -10.00, and months without lines show 0.00.
    EXPECT_EQ(run["columns"], json({"nov-2024", "dec-2024", "jan-2025", "feb-2025"}));
    ASSERT_EQ(run["rows"].size(), 1U);
    EXPECT_EQ(run["rows"][0]["cells"], json({"0.00", "-10.00", "0.00", "0.00"}));
    // The stored layout keeps its own window.
    auto stored = t.ok(t.get("/get?id=" + id));
    EXPECT_EQ(stored["config"]["filter"]["date_range"]["from"], "2024-01-01");

    // An empty date is refused as invalid and is not treated as if it had been left out.
    auto empty_from = t.post("/run", {{"id", id}, {"date_from", ""}});
    EXPECT_EQ(error_key(empty_from), "error.report.invalid_date_range");
    EXPECT_EQ(t.post("/run", {{"id", "rep_nope"}}).status, 404);

    auto missing = t.post("/update", {{"id", "rep_nope"}});
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(error_key(missing), "error.not_found");
    EXPECT_EQ(error_key(t.post("/update", {{"id", id}, {"name", "  "}})), "error.report.name_required");
    // A null config keeps the stored one; a description null clears it.
    t.ok(t.post("/update", {{"id", id}, {"config", nullptr}, {"description", "x"}}));
    t.ok(t.post("/update", {{"id", id}, {"description", nullptr}}));
    auto after = t.ok(t.get("/get?id=" + id));
    // The layout must come through the run and both updates unchanged, including the update that
    // did not mention config at all.
    EXPECT_EQ(after["config"], stored["config"]);
    EXPECT_TRUE(after["description"].is_null());
    EXPECT_TRUE(std::string(after["updated_at"]).ends_with("+00:00"));

    auto dash = t.ok(t.get("/dashboard"));
    ASSERT_EQ(dash["items"].size(), 1U);
    std::vector<std::string> keys;
    for (const auto& [k, v] : dash["items"][0].items()) keys.push_back(k);
    // The exact list also fixes the order of the members, and shows that a widget that could be
    // computed carries no error member.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "description", "chart_type", "result"}));

    // Decoded, the list holds the id padded with spaces, an empty piece, the id again and an
    // unknown id. Four pieces go in and two items come back, without failing the request.
    auto data = t.ok(t.get("/dashboard-data?ids=%20" + id + "%20,," + id + ",nope"));
    EXPECT_EQ(data["items"].size(), 2U);
    std::string ids;
    // r0 to r50 make 51 ids. None of them exists, but they still count towards the limit.
    for (int i = 0; i < 51; ++i) ids += "r" + std::to_string(i) + ",";
    auto too_many = t.get("/dashboard-data?ids=" + ids);
    EXPECT_EQ(too_many.status, 400);
    EXPECT_EQ(error_key(too_many), "error.report.too_many_ids");

    // A stored text that does not read shows as the widget's error; /run refuses it.
    db_exec(t.db, "UPDATE saved_reports SET config_json = '{}' WHERE id = '" + id + "'");
    // The text '{}' is valid JSON but lacks rows and columns. The dashboard still answers 200, so
    // one unreadable report does not take the page down.
    auto broken = t.ok(t.get("/dashboard"));
    EXPECT_TRUE(std::string(broken["items"][0].value("error", "")).starts_with("config JSON parse: "));
    auto broken_run = t.post("/run", {{"id", id}});
    EXPECT_EQ(broken_run.status, 400);
    EXPECT_NE(broken_run.body.find("config JSON: "), std::string::npos);

    // Deleting works even though the stored layout cannot be read. A second delete of the same id
    // answers 404 rather than repeating the success.
    EXPECT_EQ(t.ok(t.post("/delete", {{"id", id}}))["status"], "deleted");
    EXPECT_EQ(t.post("/delete", {{"id", id}}).status, 404);
}

}  // namespace

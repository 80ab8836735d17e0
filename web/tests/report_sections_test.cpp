// Annual-report sections and their account mappings over HTTP: the section routes, the
// one-section-per-account mappings, mapping and reclassification suggestions, the
// automatic assignment, the keyword table, and the start-up clean-up of duplicates.

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "test_server.hpp"
#include "vorandel/api/report_sections/reclassify.hpp"
#include "vorandel/api/report_sections/rules.hpp"
#include "vorandel/api/report_sections/sections.hpp"
#include "vorandel/storage/database.hpp"
#include "vorandel/storage/pool.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;
namespace report_sections = vorandel::api::report_sections;

namespace {

using Headers = std::multimap<std::string, std::string>;

// Books::call puts this in front of the path it is given, so the paths in the tests start at the
// route itself, such as "/sections".
const std::string kBase = "/api/v1/annual-report";

// Company "c1" and a system administrator signed in.
struct Books {
    // The order of these three members matters, because C++ initialises members in declaration
    // order: db asks server for its file, and auth creates a user in that file. Moving server down
    // would make the other two use an object that is not built yet.
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    // Runs after the members are initialised, so the database file and the user "boss" are there
    // before the company is added.
    Books() { create_company(db, "c1", "C1"); }

    // An empty header map stands for "use the administrator", so a request without any session
    // cannot be made through this method. Tests for other users pass the headers of their own
    // session.
    HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                    const Headers& headers = {}) const {
        return server.client().request(method, kBase + path, body, headers.empty() ? auth : headers);
    }
    // For requests that must succeed. A null body is sent as an empty string, not as the text
    // "null", while an empty array or object is sent as JSON. A wrong status is recorded without
    // stopping the test, and the reply is still parsed and returned.
    json ok(const std::string& method, const std::string& path, const json& body = nullptr) const {
        auto r = call(method, path, body.is_null() ? "" : body.dump());
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Goes through the HTTP route, so the section passes the same checks as one sent by a client.
    // If the request is refused, the reply has no numeric id and the JSON conversion throws, which
    // ends the test here instead of letting it go on with a made-up id.
    std::int64_t section(const std::string& parent, const std::string& label, const std::string& company = "c1") const {
        return ok("POST", "/sections", {{"company_id", company}, {"parent", parent}, {"label", label}})["id"];
    }
    // The sections a company gets from the built-in template, as far as these tests need them.
    std::map<std::string, std::int64_t> template_sections() const {
        // Keyed by label alone, which works because the labels in the list below differ from each
        // other. A second section with the same label under another parent would overwrite the
        // first id.
        std::map<std::string, std::int64_t> ids;
        for (const auto& [parent, label] :
             std::vector<std::pair<std::string, std::string>>{{"balance_assets", "Liquide middelen"},
                                                              {"pl_revenue", "Netto-omzet"},
                                                              {"pl_expenses", "Huisvestingskosten"},
                                                              {"pl_expenses", "Vervoerskosten"},
                                                              {"pl_expenses", "Verkoopkosten"},
                                                              {"pl_expenses", "Kantoorkosten"},
                                                              {"pl_expenses", "Algemene kosten"},
                                                              {"pl_expenses", "Overige bedrijfskosten"}}) {
            ids[label] = section(parent, label);
        }
        return ids;
    }
    // The id, description and type are put between quotes here, but category and rgs are pasted in
    // as SQL. A caller therefore writes NULL, or a value with its own quotes such as "' BLimBan01
    // '", which lets a test store surrounding spaces. An apostrophe in the description would break
    // the statement.
    void account(const std::string& id, const std::string& description, const std::string& type = "ProfitLoss",
                 const std::string& category = "NULL", const std::string& rgs = "NULL") const {
        db_exec(db,
                "INSERT INTO ledger_accounts (company_id, id, description, account_type, category, rgs_code) "
                "VALUES ('c1', '" +
                    id + "', '" + description + "', '" + type + "', " + category + ", " + rgs + ")");
    }
    // The condition is pasted into the query. The default "1" is true for any row, so a call
    // without an argument counts the whole table, over all companies and sections.
    std::int64_t mappings(const std::string& where = "1") const {
        return db_scalar(db, "SELECT COUNT(*) FROM annual_report_section_accounts WHERE " + where);
    }
    // One transaction of the year with the given lines (account, side, amount), posted or not.
    void lines(std::int64_t id, int year, const std::vector<std::tuple<std::string, std::string, std::string>>& ls,
               bool posted = true) const {
        // Writes straight to the tables, so nothing here requires debits and credits to be equal,
        // and a test may post a lone debit line. The date is always 15 January of the given year,
        // in period 1.
        db_exec(db,
                "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, "
                "date, is_posted) VALUES ('c1', " +
                    std::to_string(id) + ", 'MEMO', 't', 1, " + std::to_string(year) + ", '" + std::to_string(year) +
                    "-01-15', " + (posted ? "1" : "0") + ")");
        // Line numbers start again at 1 for each transaction and follow the order of the given
        // list.
        int nr = 1;
        for (const auto& [acc, side, amount] : ls) {
            db_exec(db,
                    "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                    "description, amount, debit_credit) VALUES ('c1', " +
                        std::to_string(id) + ", " + std::to_string(nr++) + ", '" + acc + "', '" + std::to_string(year) +
                        "-01-15', 'r', '" + amount + "', '" + side + "')");
        }
    }
};

// Parses without exceptions, so a reply that is not JSON gives a discarded value. Looking up a key
// in that value is what then throws and fails the test.
json body_of(const HttpResult& r) { return json::parse(r.body, nullptr, false); }

TEST(ReportSections, CreateUpdateListDeleteAndReorder) {
    Books b;
    const auto created =
        b.ok("POST", "/sections", {{"company_id", "c1"}, {"parent", "pl_tax"}, {"label", "Belastingen"}});
    // Fatal on failure, since the id read on the next line is used throughout the rest of the
    // test.
    ASSERT_EQ(created["status"], "created");
    const std::int64_t tax = created["id"];
    // Comparing the dumped text checks the order of the keys as well as their values, because the
    // json alias is ordered_json, which keeps keys in the order they were added. Many checks below
    // rely on this.
    EXPECT_EQ(created.dump(), json({{"status", "created"}, {"id", tax}}).dump());

    // Parents are compared byte for byte; the refusal names all seven.
    for (const std::string parent : {"Pl_tax", " pl_tax", "pl_tax "}) {
        auto r = b.call("POST", "/sections", json{{"company_id", "c1"}, {"parent", parent}, {"label", "X"}}.dump());
        EXPECT_EQ(r.status, 400) << parent;
        EXPECT_EQ(body_of(r)["error"],
                  "Invalid parent '" + parent +
                      "' (must be one of: balance_assets, balance_liabilities, pl_revenue, pl_cost_of_sales, "
                      "pl_expenses, pl_financial, pl_tax)");
    }
    // A label of only spaces counts as missing. Labels with other text keep their spaces, as the
    // section " A " below shows.
    auto blank = b.call("POST", "/sections", json{{"company_id", "c1"}, {"parent", "pl_tax"}, {"label", "  "}}.dump());
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(body_of(blank)["error_key"], "error.annual_report.label_required");

    // Unfiltered list: parents by text (pl_cost_of_sales before pl_revenue), then sort_order, then id.
    const auto revenue = b.section("pl_revenue", "Netto-omzet");
    const auto cost_b = b.section("pl_cost_of_sales", "B");
    // Sets each optional column to a value that can be recognised in the list. The sort order of
    // -1 must bring this section before "B", which was created earlier under the same parent
    // without a sort order.
    const std::int64_t cost_a = b.ok("POST", "/sections",
                                     {{"company_id", "c1"},
                                      {"parent", "pl_cost_of_sales"},
                                      {"label", " A "},
                                      {"sort_order", -1},
                                      {"show_detail", false},
                                      {"calculated", true},
                                      {"calculated_formula", "pl_revenue"}})["id"];
    const auto list = b.ok("GET", "/sections?company_id=c1");
    std::vector<std::int64_t> order;
    for (const auto& s : list) order.push_back(s["id"]);
    // The expected order is the exact reverse of the order of creation (tax, revenue, B, A), so a
    // list sorted by id alone would fail here. Within pl_cost_of_sales the sort order decides;
    // between parents the text does.
    EXPECT_EQ(order, (std::vector<std::int64_t>{cost_a, cost_b, revenue, tax}));
    EXPECT_EQ(list[0].dump(), json({{"id", cost_a},
                                    {"company_id", "c1"},
                                    {"parent", "pl_cost_of_sales"},
                                    {"sort_order", -1},
                                    {"label", " A "},
                                    {"show_detail", false},
                                    {"calculated", true},
                                    {"calculated_formula", "pl_revenue"}})
                                  .dump());
    EXPECT_EQ(b.ok("GET", "/sections?company_id=c1&parent=pl_tax").size(), 1U);
    // An unknown parent is refused when a section is created, but as a filter it simply matches
    // nothing and gives an empty list with status 200.
    EXPECT_EQ(b.ok("GET", "/sections?company_id=c1&parent=nothing"), json::array());

    // An update naming only the id keeps every column; a null formula keeps the formula.
    EXPECT_EQ(
        b.ok("PUT", "/sections/update", {{"id", cost_a}, {"company_id", "c1"}, {"calculated_formula", nullptr}}).dump(),
        json({{"status", "updated"}, {"id", cost_a}}).dump());
    // Compares the whole row with the copy read before the update, so a column that was reset to a
    // default would show up here.
    EXPECT_EQ(b.ok("GET", "/sections?company_id=c1")[0], list[0]);
    b.ok("PUT", "/sections/update",
         {{"id", cost_a}, {"company_id", "c1"}, {"label", "Inkoop"}, {"parent", "pl_expenses"}});
    EXPECT_EQ(
        db_text(b.db, "SELECT parent || '|' || label FROM annual_report_sections WHERE id = " + std::to_string(cost_a)),
        "pl_expenses|Inkoop");
    auto bad_label =
        b.call("PUT", "/sections/update", json{{"id", cost_a}, {"company_id", "c1"}, {"label", " "}}.dump());
    EXPECT_EQ(bad_label.status, 400);
    EXPECT_EQ(body_of(bad_label)["error"], "label is required");
    // The row is read before the parent is tested; another company's section is not found.
    auto missing = b.call("PUT", "/sections/update", json{{"id", 999999}, {"parent", "bad"}}.dump());
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(body_of(missing)["error"], "AnnualReportSection '999999' not found");
    EXPECT_EQ(b.call("PUT", "/sections/update", json{{"id", tax}}.dump()).status, 404);  // company "default"

    // Reorder: one transaction, count = items sent, the later item for one id wins.
    EXPECT_EQ(b.ok("POST", "/sections/reorder", {{"company_id", "c1"}, {"items", json::array()}}).dump(),
              json({{"status", "reordered"}, {"count", 0}}).dump());
    // The unknown id 424242 does not fail the request, and it is included in the count. The count
    // of 3 is therefore the number of items sent, not the number of rows changed, which is one.
    // Section revenue is first set to 5 and then to 7.
    const auto reordered = b.ok("POST", "/sections/reorder",
                                {{"company_id", "c1"},
                                 {"items",
                                  {{{"id", revenue}, {"sort_order", 5}},
                                   {{"id", 424242}, {"sort_order", 1}},
                                   {{"id", revenue}, {"sort_order", 7}}}}});
    EXPECT_EQ(reordered["count"], 3);
    EXPECT_EQ(db_scalar(b.db, "SELECT sort_order FROM annual_report_sections WHERE id = " + std::to_string(revenue)),
              7);

    // Delete takes the section's mappings with it; a second delete finds nothing.
    b.ok("POST", "/sections/accounts", {{"company_id", "c1"}, {"section_id", revenue}, {"account_id", "8000"}});
    const std::string del = "/sections/delete?company_id=c1&id=" + std::to_string(revenue);
    EXPECT_EQ(b.ok("DELETE", del).dump(), json({{"status", "deleted"}, {"id", revenue}}).dump());
    // Counts the whole table: the mapping of 8000 made just above was the only one, so zero means
    // that it went together with its section.
    EXPECT_EQ(b.mappings(), 0);
    EXPECT_EQ(b.call("DELETE", del).status, 404);
    // An id that is not a number is a malformed request (400), unlike a well-formed id without a
    // row (404).
    EXPECT_EQ(b.call("DELETE", "/sections/delete?id=abc").status, 400);
}

TEST(ReportSections, FormulasAreSumsAndDifferencesOfParents) {
    Books b;
    // Returns the raw result instead of going through Books::ok, because the same request is used
    // for formulas that must be accepted and for formulas that must be refused.
    const auto create = [&](const std::string& formula) {
        return b.call("POST", "/sections",
                      json{{"company_id", "c1"},
                           {"parent", "pl_expenses"},
                           {"label", "Berekend"},
                           {"calculated", true},
                           {"calculated_formula", formula}}
                          .dump());
    };
    // Accepted, and stored as sent; a blank formula is no formula.
    for (const std::string formula : {"pl_revenue - pl_cost_of_sales", "pl_revenue-pl_cost_of_sales",
                                      " -pl_tax\t+ balance_assets ", "balance_liabilities", ""}) {
        // The accepted forms show that spaces around operators are optional, that a tab counts as
        // white space, that a leading minus is allowed and that a single parent is a formula by
        // itself. The text is read back from the table to prove that it was not normalised.
        auto r = create(formula);
        ASSERT_EQ(r.status, 200) << formula << ": " << r.body;
        EXPECT_EQ(db_text(b.db, "SELECT calculated_formula FROM annual_report_sections WHERE id = " +
                                    body_of(r)["id"].dump()),
                  formula);
    }
    // Taken after the accepted formulas, so that the same count after the loop proves that none of
    // the refused requests left a row behind.
    const std::int64_t before = db_scalar(b.db, "SELECT COUNT(*) FROM annual_report_sections");
    for (const std::string formula : {"pl_revenue * 2", "pl_revenue - 100", "Pl_revenue", "pl_revenue pl_tax",
                                      "pl_revenue -", "omzet", "pl_revenue \u2212 pl_cost_of_sales",
                                      "(pl_revenue)", "+"}) {
        auto r = create(formula);
        EXPECT_EQ(r.status, 400) << formula;
        EXPECT_EQ(body_of(r)["error_key"], "error.validation") << formula;
        EXPECT_EQ(body_of(r)["error"],
                  "Invalid calculated_formula '" + formula +
                      "' (sums and differences of: balance_assets, balance_liabilities, pl_revenue, pl_cost_of_sales, "
                      "pl_expenses, pl_financial, pl_tax)");
    }
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM annual_report_sections"), before);

    // An update that names a formula is refused the same way and changes nothing.
    const std::int64_t id = body_of(create("pl_revenue"))["id"];
    // Sends a valid new label together with the bad formula. The label must stay "Berekend" too,
    // so an update is refused as a whole and not column by column.
    auto bad = b.call("PUT", "/sections/update",
                      json{{"id", id}, {"company_id", "c1"}, {"label", "Nieuw"}, {"calculated_formula", "pl_revenu"}}
                          .dump());
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(db_text(b.db, "SELECT label || '|' || calculated_formula FROM annual_report_sections WHERE id = " +
                                std::to_string(id)),
              "Berekend|pl_revenue");
    // The same parent may appear twice. The weights checked below show that the terms are added up
    // and not merged into one.
    b.ok("PUT", "/sections/update", {{"id", id}, {"company_id", "c1"}, {"calculated_formula", "pl_tax + pl_tax"}});

    // The weights the report computes with, in the order of the parents.
    using W = report_sections::SectionFormula;
    // The seven positions follow the order in the error text above: balance_assets,
    // balance_liabilities, pl_revenue, pl_cost_of_sales, pl_expenses, pl_financial, pl_tax.
    // Revenue minus cost of sales thus gives 1 at index 2 and -1 at index 3, with zero elsewhere.
    EXPECT_EQ(report_sections::parse_section_formula("pl_revenue - pl_cost_of_sales"), (W{0, 0, 1, -1, 0, 0, 0}));
    // Each term adds +1 or -1 to the weight of its parent, so pl_tax named twice gives 2 in the
    // last position and the subtracted balance_assets gives -1 in the first.
    EXPECT_EQ(report_sections::parse_section_formula("pl_tax + pl_tax - balance_assets"), (W{-1, 0, 0, 0, 0, 0, 2}));
    // No formula is told apart from a formula whose weights are all zero: an empty text gives no
    // value at all.
    EXPECT_EQ(report_sections::parse_section_formula(""), std::nullopt);
}

TEST(ReportSections, GuardAndPermissionOnEveryRoute) {
    Books b;
    // Created by the administrator. The write cases below need a real section to name, and it is
    // also the single row that must be left at the end.
    const auto c1_section = b.section("pl_tax", "Belastingen");
    create_company(b.db, "c2", "C2");
    // A user of c1 who may book but holds no ledger.manage, and a user of c2 only.
    const Headers clerk = session_headers(create_user_with_session(b.db, "clerk", {{"c1", "Api"}}, {"c1"}));
    const Headers other = session_headers(create_user_with_session(b.db, "other", {{"c2", "Boekhouder"}}, {"c2"}));

    // The body is judged before the gates: an invalid parent is refused as such.
    auto invalid = b.call("POST", "/sections?company_id=c1",
                          json{{"company_id", "c1"}, {"parent", "x"}, {"label", "L"}}.dump(), clerk);
    EXPECT_EQ(invalid.status, 400);
    // The clerk may not write sections at all, yet the answer is about the parent and not about
    // the permission, which is how the order of the checks becomes visible.
    EXPECT_EQ(body_of(invalid)["error_key"], "error.validation");

    const std::string id = std::to_string(c1_section);
    struct Case {
        std::string method, path, body;
    };
    // These bodies have to be valid. Because the body is judged first, a mistake in one of them
    // would give a 400 for validation and the permission check would not be reached. The company
    // stands in the query as well as in the body, and both name the clerk's own company.
    const std::vector<Case> writes = {
        {"POST", "/sections?company_id=c1", json{{"company_id", "c1"}, {"parent", "pl_tax"}, {"label", "L"}}.dump()},
        {"PUT", "/sections/update?company_id=c1", json{{"company_id", "c1"}, {"id", c1_section}}.dump()},
        {"DELETE", "/sections/delete?company_id=c1&id=" + id, ""},
        {"POST", "/sections/reorder?company_id=c1", json{{"company_id", "c1"}, {"items", json::array()}}.dump()},
        {"POST", "/sections/accounts?company_id=c1",
         json{{"company_id", "c1"}, {"section_id", c1_section}, {"account_id", "1"}}.dump()},
        {"DELETE", "/sections/accounts/delete?company_id=c1&section_id=" + id + "&account_id=1", ""},
        {"POST", "/sections/accounts/bulk?company_id=c1",
         json{{"company_id", "c1"}, {"mappings", json::array()}}.dump()},
        {"POST", "/auto-assign-mappings?company_id=c1", json{{"company_id", "c1"}}.dump()},
    };
    for (const auto& c : writes) {
        auto denied = b.call(c.method, c.path, c.body, clerk);
        // A missing permission is answered with 400 here, the same status as a validation error.
        // Only the error_key on the next line tells the two apart.
        EXPECT_EQ(denied.status, 400) << c.method << " " << c.path << ": " << denied.body;
        EXPECT_EQ(body_of(denied)["error_key"], "error.permission_denied") << c.path;
    }
    // Reads and writes of another company's data are refused by the company guard.
    for (const std::string& path :
         std::vector<std::string>{"/sections?company_id=c1", "/sections/accounts?company_id=c1&section_id=" + id,
                                  "/suggest-mappings?company_id=c1", "/reclassify-suggestions?company_id=c1"}) {
        // The company guard answers with 403, unlike the missing permission above.
        EXPECT_EQ(b.call("GET", path, "", other).status, 403) << path;
    }
    // The query names the caller's own company; the body names c1.
    auto foreign = b.call("POST", "/sections/reorder?company_id=c2",
                          json{{"company_id", "c1"}, {"items", json::array()}}.dump(), other);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(body_of(foreign)["error"], "error.access_denied.company");
    // Only the section from the start of the test is left, so none of the refused requests created
    // or deleted one.
    EXPECT_EQ(db_scalar(b.db, "SELECT COUNT(*) FROM annual_report_sections"), 1);
}

TEST(ReportSections, AnAccountLivesInOneSection) {
    Books b;
    const auto a = b.section("pl_revenue", "Netto-omzet");
    const auto bb = b.section("pl_revenue", "Overige omzet");
    const std::string sa = std::to_string(a), sb = std::to_string(bb);

    EXPECT_EQ(b.ok("POST", "/sections/accounts",
                   {{"company_id", "c1"}, {"section_id", a}, {"account_id", "8000"}, {"sub_label", "x"}})
                  .dump(),
              json({{"status", "added"}, {"section_id", a}, {"account_id", "8000"}}).dump());
    // Adding the account to a second section moves it: the list of the first section is empty
    // afterwards. The sub_label "x" does not move along, and the new row has null because this
    // request did not name one.
    b.ok("POST", "/sections/accounts", {{"company_id", "c1"}, {"section_id", bb}, {"account_id", "8000"}});
    EXPECT_EQ(b.ok("GET", "/sections/accounts?company_id=c1&section_id=" + sa), json::array());
    EXPECT_EQ(b.ok("GET", "/sections/accounts?company_id=c1&section_id=" + sb).dump(),
              json::array({{{"section_id", bb},
                            {"company_id", "c1"},
                            {"account_id", "8000"},
                            {"sub_label", nullptr},
                            {"sort_order", 0}}})
                  .dump());
    // Re-adding to the same section rewrites the row; numbers are kept exactly as sent.
    b.ok("POST", "/sections/accounts",
         {{"company_id", "c1"}, {"section_id", bb}, {"account_id", "8000"}, {"sort_order", 3}});
    // The leading space makes this another account number, so it does not replace the mapping of
    // "8000". That is why two mappings are expected next, and why " 8000" is the one left at the
    // end.
    b.ok("POST", "/sections/accounts", {{"company_id", "c1"}, {"section_id", a}, {"account_id", " 8000"}});
    EXPECT_EQ(b.mappings(), 2);
    // The second request for the same section and account changed the existing row to sort order 3
    // instead of adding a row.
    EXPECT_EQ(b.mappings("account_id = '8000' AND section_id = " + sb + " AND sort_order = 3"), 1);

    // Spaces are only looked at to decide whether the number is empty. "   " is refused, while "
    // 8000" above was stored as it came.
    auto blank = b.call("POST", "/sections/accounts",
                        json{{"company_id", "c1"}, {"section_id", a}, {"account_id", "   "}}.dump());
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(body_of(blank)["error"], "account_id is required");
    auto no_section = b.call("POST", "/sections/accounts",
                             json{{"company_id", "c1"}, {"section_id", 999}, {"account_id", "1"}}.dump());
    EXPECT_EQ(no_section.status, 404);
    EXPECT_EQ(body_of(no_section)["error"], "AnnualReportSection '999' not found");

    // A mapping is found by section and account together. Account 8000 does have a mapping at this
    // point, but not in section 12, so the request gives 404 and the error names the pair.
    auto gone = b.call("DELETE", "/sections/accounts/delete?company_id=c1&section_id=12&account_id=8000");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(body_of(gone)["error"], "AnnualReportSectionAccount '12/8000' not found");
    EXPECT_EQ(b.ok("DELETE", "/sections/accounts/delete?company_id=c1&section_id=" + sb + "&account_id=8000").dump(),
              json({{"status", "removed"}}).dump());
    EXPECT_EQ(b.mappings(), 1);
}

TEST(ReportSections, BulkMappingsLandWholeOrNotAtAll) {
    Books b;
    const auto a = b.section("pl_revenue", "Netto-omzet");
    const auto bb = b.section("pl_expenses", "Algemene kosten");
    // Returns the raw result, so the same helper serves the refused and the accepted lists. The
    // outer company_id is c1; single items may carry their own.
    auto bulk = [&](const json& mappings) {
        return b.call("POST", "/sections/accounts/bulk", json{{"company_id", "c1"}, {"mappings", mappings}}.dump());
    };
    // An empty list is a valid request that applies nothing, not an error.
    EXPECT_EQ(body_of(bulk(json::array())).dump(), json({{"status", "applied"}, {"count", 0}}).dump());

    struct Case {
        const char* name;
        json third;
        int status;
        std::string error;
    };
    // Each entry is only the last of three mappings; the loop puts two valid ones before it. The
    // three failures come from different checks: the section, the company of the item and the
    // account number.
    const std::vector<Case> failures = {
        {"unknown section",
         {{"section_id", 999999}, {"account_id", "3"}},
         404,
         "AnnualReportSection '999999' not found"},
        {"other company",
         {{"section_id", a}, {"company_id", "c2"}, {"account_id", "3"}},
         403,
         "error.access_denied.company"},
        {"blank account", {{"section_id", a}, {"account_id", " "}}, 400, "account_id is required"},
    };
    for (const auto& c : failures) {
        // The bad mapping comes last on purpose. Code that stored the items one by one without
        // undoing them would leave accounts 1 and 2 behind, and the count of zero would fail.
        // Because each refused list leaves nothing, the next case starts from an empty table
        // again.
        auto r = bulk(json::array(
            {{{"section_id", a}, {"account_id", "1"}}, {{"section_id", bb}, {"account_id", "2"}}, c.third}));
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
        EXPECT_EQ(body_of(r)["error"], c.error) << c.name;
        EXPECT_EQ(b.mappings(), 0) << c.name;
    }

    // An empty item company counts as absent; one account twice ends in the later section.
    auto applied = bulk(json::array({{{"section_id", a}, {"company_id", ""}, {"account_id", "1"}},
                                     {{"section_id", a}, {"company_id", "c1"}, {"account_id", "2"}, {"sub_label", "s"}},
                                     {{"section_id", bb}, {"account_id", "1"}}}));
    ASSERT_EQ(applied.status, 200) << applied.body;
    // The count is the number of items sent. Account 1 goes to the first section, account 2
    // follows, then account 1 moves to the second section, so three items leave two rows.
    EXPECT_EQ(body_of(applied)["count"], 3);
    EXPECT_EQ(b.mappings(), 2);
    EXPECT_EQ(b.mappings("account_id = '1' AND section_id = " + std::to_string(bb)), 1);
}

TEST(ReportSections, SuggestMappingsByRgsCategoryAndRules) {
    Books b;
    // A company without suggestions gets an empty object, not an array, because the reply is keyed
    // by account number.
    EXPECT_EQ(b.ok("GET", "/suggest-mappings?company_id=c1"), json::object());
    // The spaces around the code are stored on purpose. The reason expected below shows "RGS
    // BLimBan01" without them, so this route trims the code before it looks it up; the category of
    // account 4500 is treated likewise.
    b.account("1100", "Bank", "Balance", "NULL", "' BLimBan01 '");
    b.account("4500", "Reclame", "ProfitLoss", "' Verkoopkosten '");
    EXPECT_EQ(b.ok("GET", "/suggest-mappings?company_id=c1"), json::object());  // no sections, no suggestions

    const auto sections = b.template_sections();
    // The unusual capitals are part of the test: the suggestion for 4400 must give back the label
    // as the section carries it.
    const auto advice = b.section("pl_expenses", "administratie- EN advieskosten");
    // A company rule of prefix 4 loses to the global rule of prefix 44 (longer); a company
    // rule of prefix 48 beats the global rule of the same prefix.
    db_exec(b.db,
            "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label, priority) "
            "VALUES ('company', 'c1', '4', 'any', 'Algemene kosten', 0), "
            "('company', 'c1', '48', 'ProfitLoss', 'Verkoopkosten', -5)");
    b.account("4400", "Advies");
    b.account("4800", "Diversen");
    b.account("4900", "Afschrijving");     // global 49 names a section the company lacks: nothing
    b.account("0100", "Inventaris");       // Balance rule, no section: nothing
    b.account("9999", "Iets", "Balance");  // only ProfitLoss rules for 99

    const auto got = b.ok("GET", "/suggest-mappings?company_id=c1");
    // The keys are in order of account number, although 4500 was added before 4400. An RGS match
    // gives high confidence, a category or a company rule medium, and a global rule low. Accounts
    // without a usable suggestion (4900, 0100 and 9999) are left out instead of being listed with
    // null.
    const json expected = {
        {"1100",
         {{"section_id", sections.at("Liquide middelen")},
          {"section_label", "Liquide middelen"},
          {"confidence", "high"},
          {"reason", "RGS BLimBan01 \u2192 Liquide middelen"}}},
        {"4400",
         {{"section_id", advice},
          {"section_label", "administratie- EN advieskosten"},
          {"confidence", "low"},
          {"reason", "Prefix '44' \u2192 administratie- EN advieskosten (global)"}}},
        {"4500",
         {{"section_id", sections.at("Verkoopkosten")},
          {"section_label", "Verkoopkosten"},
          {"confidence", "medium"},
          {"reason", "Categorie 'Verkoopkosten'"}}},
        {"4800",
         {{"section_id", sections.at("Verkoopkosten")},
          {"section_label", "Verkoopkosten"},
          {"confidence", "medium"},
          {"reason", "Prefix '48' \u2192 Verkoopkosten (company)"}}},
    };
    EXPECT_EQ(got.dump(), expected.dump());
}

TEST(ReportSections, BestSuggestionRuleKeys) {
    using report_sections::SuggestionRule;
    // The fields are scope, prefix, account type, section label and priority. The high priority of
    // 999 sits on the rule with the empty prefix, which matches any account number, to show that
    // priority cannot make up for a shorter prefix.
    const std::vector<SuggestionRule> rules = {
        {"global", "44", "ProfitLoss", "A", 100},
        {"global", "44", "ProfitLoss", "B", 50},
        {"global", "", "any", "C", 999},
        {"global", "44", "ProfitLoss", "D", 100},  // full tie with A: the later rule wins
        {"company", "4", "Balance", "E", 0},
    };
    // For 4400 as ProfitLoss, E drops out by type. A, B and D beat C on prefix length, 50 takes B
    // out, and A and D are left with 100 each, of which the later one is chosen.
    const auto* best = report_sections::best_suggestion_rule(rules, "4400", "ProfitLoss");
    // Fatal on failure, because the pointer is read on the next line and no matching rule gives a
    // null pointer.
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->section_label, "D");
    // As Balance, the three '44' rules no longer apply. E with prefix '4' beats the empty prefix
    // of C, although its priority is 0 against 999.
    EXPECT_EQ(report_sections::best_suggestion_rule(rules, "4400", "Balance")->section_label, "E");
    // Neither '44' nor '4' fits 1000, which leaves the rule with the empty prefix as the fallback.
    EXPECT_EQ(report_sections::best_suggestion_rule(rules, "1000", "Balance")->section_label, "C");
    EXPECT_EQ(report_sections::best_suggestion_rule({}, "1000", "Balance"), nullptr);
}

TEST(ReportSections, RuleReadersTakeGlobalAndOwnRowsOnly) {
    Books b;
    // Counted from the table instead of written as a number, so a change in the global rules does
    // not break this test.
    const auto globals = db_scalar(b.db, "SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global'");
    db_exec(b.db,
            "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope) VALUES "
            "('company', 'c1', 'prefix', '999', 'all'), ('company', 'c2', 'keyword', 'privé', 'pl_all')");
    db_exec(b.db,
            "INSERT INTO account_suggestion_rules (scope, company_id, prefix, account_type, section_label) VALUES "
            "('company', 'c2', '4', 'any', 'Elders')");
    // A second pool on the file that the test server uses, so that the readers can be called
    // directly and not through a route.
    auto pool = storage::Pool::open(b.db.string());
    ASSERT_TRUE(pool.has_value());
    const auto exclusions = report_sections::load_exclusion_rules(**pool, "c1");
    ASSERT_TRUE(exclusions.has_value());
    // One more than the global rules: the rule of c1 is added and that of c2 is not.
    EXPECT_EQ(static_cast<std::int64_t>(exclusions->size()), globals + 1);
    EXPECT_EQ(std::ranges::count_if(*exclusions, [](const auto& r) { return r.pattern == "privé"; }), 0);
    const auto rules = report_sections::load_suggestion_rules(**pool, "c1");
    ASSERT_TRUE(rules.has_value());
    // Without this check an empty result would also pass the next line, which only looks for the
    // absence of the rule of c2.
    EXPECT_FALSE(rules->empty());
    EXPECT_EQ(std::ranges::count_if(*rules, [](const auto& r) { return r.section_label == "Elders"; }), 0);
}

TEST(ReportSections, ReclassifySuggestionsByKeywordWeightedByAmount) {
    Books b;
    b.account("4100", "Huur kantoor");
    const auto sections = b.template_sections();
    const std::string general = std::to_string(sections.at("Algemene kosten"));
    // Puts the account in a section other than the one its description points to. That difference
    // is what the first request below must report.
    b.ok("POST", "/sections/accounts",
         {{"company_id", "c1"}, {"section_id", sections.at("Algemene kosten")}, {"account_id", "4100"}});

    auto reply = b.ok("GET", "/reclassify-suggestions?company_id=c1&fiscal_year=2024");
    EXPECT_EQ(reply["fiscal_year"], 2024);
    ASSERT_EQ(reply["count"], 1);
    // No lines are booked yet, so both amounts are "0". The account is still reported, which means
    // that a suggestion does not depend on having a balance.
    EXPECT_EQ(reply["items"][0].dump(), json({{"account_id", "4100"},
                                              {"description", "Huur kantoor"},
                                              {"account_type", "ProfitLoss"},
                                              {"net_balance", "0"},
                                              {"net_abs", "0"},
                                              {"current_section_id", sections.at("Algemene kosten")},
                                              {"current_section_label", "Algemene kosten"},
                                              {"suggested_section_id", sections.at("Huisvestingskosten")},
                                              {"suggested_section_label", "Huisvestingskosten"},
                                              {"suggested_section_parent", "pl_expenses"},
                                              {"matched_keyword", "huur"}})
                                            .dump());
    // Moves the account to the section that was suggested. Once the current and the suggested
    // section are the same, nothing is left to report.
    b.ok("POST", "/sections/accounts",
         {{"company_id", "c1"}, {"section_id", sections.at("Huisvestingskosten")}, {"account_id", "4100"}});
    EXPECT_EQ(b.ok("GET", "/reclassify-suggestions?company_id=c1&fiscal_year=2024")["count"], 0);
    // Without a year, the current UTC year (read on both sides of the call, for the turn of a year).
    auto utc_year = [] {
        return static_cast<int>(
            std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())}
                .year());
    };
    const int before = utc_year();
    const int used = b.ok("GET", "/reclassify-suggestions?company_id=c1")["fiscal_year"];
    // Either year is accepted: if the year turns between the two readings, the server may have
    // used the old or the new one.
    EXPECT_TRUE(used == before || used == utc_year()) << used;
    auto bad_year = b.call("GET", "/reclassify-suggestions?company_id=c1&fiscal_year=abc");
    EXPECT_EQ(bad_year.status, 400);
    EXPECT_TRUE(bad_year.body.starts_with("Failed to deserialize query string: ")) << bad_year.body;

    // Amounts of the year only, posted or not, ordered by size; equal sizes by account number as text.
    b.account("200", "Brandstof");
    // A balance account with a keyword in its description. It is expected in the result below, so
    // the keyword search is not limited to profit and loss accounts.
    b.account("1000", "Benzine", "Balance");
    b.account("4200", "Reclame");
    b.account("4300", "Telefoon");
    // Debits count as positive and credits as negative: 100.00 - 250.50 = -150.50. The list is
    // ordered by the absolute value, which puts this account first.
    b.lines(1, 2024, {{"4200", "Debit", "100.00"}, {"4200", "Credit", "250.50"}});
    // This transaction is not posted, yet its amounts must appear in the result. The two amounts
    // of 40 on opposite sides create the tie that the account number has to settle.
    b.lines(2, 2024, {{"4300", "Debit", "5"}, {"200", "Debit", "40"}, {"1000", "Credit", "40"}}, false);
    // Belongs to another year. If it were included, account 4300 would stand at 1005 and come
    // first instead of last.
    b.lines(3, 2023, {{"4300", "Debit", "1000"}});
    const auto items = b.ok("GET", "/reclassify-suggestions?company_id=c1&fiscal_year=2024")["items"];
    std::vector<std::string> order;
    for (const auto& item : items)
        order.push_back(item["account_id"].get<std::string>() + " " + item["net_balance"].get<std::string>() + " " +
                        item["net_abs"].get<std::string>());
    // The tie at 40 shows the text order: "1000" comes before "200", where a numeric order would
    // give the reverse. Account 4100 is absent because it is already in its suggested section.
    EXPECT_EQ(order, (std::vector<std::string>{"4200 -150.50 150.50", "1000 -40 40", "200 40 40", "4300 5 5"}));
    // The four accounts were never mapped, so the current section is null; an account without a
    // section can still get a suggestion.
    EXPECT_EQ(items[1]["current_section_id"], nullptr);
    EXPECT_EQ(items[1]["suggested_section_label"], "Vervoerskosten");
}

TEST(ReportSections, NetAmountsOfMoreAccountsThanOneStatementMayBind) {
    Books b;
    // The recursive query counts from 1 to 1500 and makes one account for each number, with the id
    // padded to four digits. The loop further down builds the same ids, so the two formats must
    // stay equal.
    db_exec(b.db,
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500) "
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) "
            "SELECT 'c1', printf('%04d', i), 'Diversen', 'ProfitLoss' FROM n");
    // The amounts sit at both ends of the range. Accounts 1499 and 1500 lie beyond the first 999
    // ids, so a sum that only covered the first batch of bound values would miss them.
    b.lines(1, 2024, {{"0001", "Debit", "1.10"}, {"1499", "Debit", "12.50"}, {"1500", "Credit", "13.60"}});
    std::vector<std::string> ids;
    for (int i = 1; i <= 1500; ++i) {
        // Room for four digits and the closing zero, with some to spare.
        char id[8];
        std::snprintf(id, sizeof id, "%04d", i);
        ids.emplace_back(id);
    }
    // One connection of our own, limited to the smallest variable count SQLite builds allow.
    auto pool = storage::Pool::open(b.db.string());
    ASSERT_TRUE(pool.has_value());
    // The limit belongs to a single SQLite connection, not to the file. It affects the calls below
    // only when the pool hands out this same connection again, so opening another pool after this
    // point would lose it.
    ASSERT_TRUE(storage::with_connection<void>(**pool, [](SQLite::Database& db) -> Result<void> {
        sqlite3_limit(db.getHandle(), SQLITE_LIMIT_VARIABLE_NUMBER, 999);
        return {};
    }));
    // Asks for 1500 accounts under a limit of 999 variables, so a statement that bound each id as
    // its own variable would be refused by SQLite.
    auto sums = report_sections::load_net_amounts_by_account(**pool, "c1", 2024, ids);
    ASSERT_TRUE(sums.has_value()) << sums.error().to_string();
    // Each requested account gets an entry, also without any lines; account 0700 below stands at
    // "0".
    EXPECT_EQ(sums->size(), 1500U);
    EXPECT_EQ(sums->at("0001").to_string(), "1.10");
    EXPECT_EQ(sums->at("1499").to_string(), "12.50");
    EXPECT_EQ(sums->at("1500").to_string(), "-13.60");
    EXPECT_EQ(sums->at("0700").to_string(), "0");
    // An empty list and no list mean different things. An empty list asks for no accounts and
    // gives an empty result, while nullopt removes the filter and gives just the three accounts
    // that have lines in the year.
    EXPECT_TRUE(report_sections::load_net_amounts_by_account(**pool, "c1", 2024, std::vector<std::string>{})->empty());
    EXPECT_EQ(report_sections::load_net_amounts_by_account(**pool, "c1", 2024, std::nullopt)->size(), 3U);
}

TEST(ReportSections, AutoAssignMapsUnmappedAccountsOnce) {
    Books b;
    // Without any section there is nothing to assign to, and the route answers with an error
    // instead of a success with zero mappings.
    auto none = b.call("POST", "/auto-assign-mappings", json{{"company_id", "c1"}}.dump());
    EXPECT_EQ(none.status, 400);
    EXPECT_EQ(body_of(none)["error_key"], "error.annual_report.no_sections");

    const auto sections = b.template_sections();
    b.account("4100", "Huur kantoor");
    b.account("8000", "Omzet");
    // Neither the description nor the first character, a letter, leads to a section, so this
    // account is counted under skipped_no_match in each of the three runs.
    b.account("A100", "Diversen");
    EXPECT_EQ(b.ok("POST", "/auto-assign-mappings", {{"company_id", "c1"}}).dump(),
              json({{"status", "ok"}, {"added", 2}, {"skipped_already_mapped", 0}, {"skipped_no_match", 1}}).dump());
    // Running it again changes nothing: the two accounts from the first run now count as already
    // mapped, and A100 is tried again without a match.
    EXPECT_EQ(b.ok("POST", "/auto-assign-mappings", {{"company_id", "c1"}}).dump(),
              json({{"status", "ok"}, {"added", 0}, {"skipped_already_mapped", 2}, {"skipped_no_match", 1}}).dump());
    EXPECT_EQ(b.mappings("account_id = '4100' AND sub_label IS NULL AND sort_order = 0 AND section_id = " +
                         std::to_string(sections.at("Huisvestingskosten"))),
              1);
    EXPECT_EQ(b.mappings("account_id = '8000' AND section_id = " + std::to_string(sections.at("Netto-omzet"))), 1);

    // Stages in order, a stage's label without a section ends the search for that account.
    b.account("4200", "Huur auto", "ProfitLoss", "NULL", "'WBedAut'");  // RGS first: Vervoerskosten
    // The suggestion route trims the code of an account, but this route compares it as stored. The
    // spaces thus make the RGS stage fail, and the keyword "huur" decides.
    b.account("4300", "huur", "ProfitLoss", "NULL", "' WBed'");         // untrimmed code matches nothing: keyword
    b.account("4310", "diversen");                                      // first digit: Overige bedrijfskosten
    b.account("6100", "");                                              // empty description: first digit
    b.account("5000", "Lonen");                                         // "Lonen en salarissen" is no section
    // Of the seven accounts, 4100 and 8000 were mapped before, and 4200, 4300, 4310 and 6100 are
    // added now. A100 matches nothing, and 5000 gets a label that is no section of this company,
    // which also counts as no match.
    const auto third = b.ok("POST", "/auto-assign-mappings", {{"company_id", "c1"}});
    EXPECT_EQ(third.dump(),
              json({{"status", "ok"}, {"added", 4}, {"skipped_already_mapped", 2}, {"skipped_no_match", 2}}).dump());
    const std::map<std::string, std::string> expected = {{"4200", "Vervoerskosten"},
                                                         {"4300", "Huisvestingskosten"},
                                                         {"4310", "Overige bedrijfskosten"},
                                                         {"6100", "Overige bedrijfskosten"}};
    // Looks up each account by section as well, since the totals above would also be right if the
    // accounts had landed in the wrong sections.
    for (const auto& [account, label] : expected) {
        EXPECT_EQ(b.mappings("account_id = '" + account + "' AND section_id = " + std::to_string(sections.at(label))),
                  1)
            << account;
    }
}

TEST(ReportSections, ClassifyByKeywords) {
    struct Case {
        // The expected pair is the section label and the keyword that was found; no value means
        // that nothing may match.
        std::string description;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    // The keyword may stand anywhere in the text and capitals are ignored, so "gas" is found in
    // "gasten" and "auto" in "Automatisering". "Huur auto" contains two keywords, and the housing
    // one is returned. "rente  ontvangen" has two spaces and matches nothing, so the word "rente"
    // alone is not enough.
    const std::vector<Case> cases = {
        {"RENTEBATEN", std::pair{"Financiele baten", "rentebaten"}},
        {"Representatie gasten", std::pair{"Huisvestingskosten", "gas"}},
        {"Leaseauto's", std::pair{"Vervoerskosten", "auto"}},
        {"Huur auto", std::pair{"Huisvestingskosten", "huur"}},
        {"kilometers woon-werk", std::pair{"Vervoerskosten", "kilometer"}},
        {"Bankrente", std::pair{"Financiele lasten", "bankrente"}},
        {"Automatisering", std::pair{"Vervoerskosten", "auto"}},
        {"Kantoorkosten", std::nullopt},
        {"rente  ontvangen", std::nullopt},
        {"", std::nullopt},
    };
    // Adds up the keywords of all rules. The fixed total makes an accidental loss or addition in
    // the table visible, and it has to be changed along with the table.
    std::size_t keywords = 0;
    for (const auto& rule : report_sections::SECTION_KEYWORD_RULES) keywords += rule.keywords.size();
    EXPECT_EQ(keywords, 53U);
    for (const auto& c : cases) {
        const auto got = report_sections::classify_by_keywords(c.description);
        // A case without an expected match ends here, because there is no label or keyword to
        // compare.
        if (!c.expected) {
            EXPECT_FALSE(got.has_value()) << c.description;
            continue;
        }
        // Fatal on failure, because the lines below read the value. It ends the whole test, so the
        // cases after a failing one are not tried.
        ASSERT_TRUE(got.has_value()) << c.description;
        EXPECT_EQ(got->label, c.expected->first) << c.description;
        EXPECT_EQ(got->keyword, c.expected->second) << c.description;
    }
}

TEST(ReportSections, StartUpKeepsTheNewestMappingPerAccount) {
    Books b;
    const auto a = b.section("pl_revenue", "Netto-omzet");
    const auto bb = b.section("pl_revenue", "Overige omzet");
    // Duplicates that reached the table around the routes.
    db_exec(b.db, "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id) VALUES (" +
                      std::to_string(a) + ", 'c1', '8000'), (" + std::to_string(bb) + ", 'c1', '8000'), (" +
                      std::to_string(a) + ", 'c1', '8100')");
    // Opened after the rows are in, on the same file as the server, so that the start-up step can
    // be run again over a table that already holds duplicates.
    auto pool = storage::Pool::open(b.db.string());
    ASSERT_TRUE(pool.has_value());
    // Runs on a database whose tables already exist, so this also shows that migrating twice
    // succeeds.
    EXPECT_TRUE(storage::migrate(**pool));
    // Three rows become two: one of the two for 8000 goes, and the single row for 8100 stays.
    EXPECT_EQ(b.mappings(), 2);
    // The row for the second section was inserted after the other one for 8000, so it is the one
    // to keep. That is the same result as adding the account through the routes one after the
    // other.
    EXPECT_EQ(b.mappings("account_id = '8000' AND section_id = " + std::to_string(bb)), 1);
}

}  // namespace

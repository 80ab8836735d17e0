// The annual-report frame over HTTP: the route table, report texts and their defaults,
// the multi-year overview and the configuration document (export and import); and the
// two pure helpers the report code shares, the decimal check and the exclusion filter.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_server.hpp"
#include "vorandel/api/annual_report/annual_report.hpp"

using namespace vorandel::test_support;
namespace ar = vorandel::api::annual_report;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// The prefix that Reports::call puts before each path. The booking route lies outside it, so
// book() goes to the server's client with its full path.
constexpr const char* kBase = "/api/v1/annual-report";

// A server with a system administrator signed in, and company "c2" beside "default".
struct Reports {
    // The order of these three members matters: db takes its path from server, and admin creates
    // its user in db. C++ initialises members in declaration order, so moving one up would make it
    // read a member that is not yet built.
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers admin = session_headers(create_user_with_session(db, "boss"));

    // The members are complete by the time this body runs, so the second company goes into the
    // same database that the server uses.
    Reports() { create_company(db, "c2", "C2"); }

    // Sends one request under kBase and returns the raw result, for tests that expect a refusal.
    // Empty headers stand for the administrator, so this helper cannot send a request without a
    // session.
    HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                    const Headers& headers = {}) const {
        return server.client().request(method, kBase + path, body, headers.empty() ? admin : headers);
    }
    // For requests that should succeed: a status other than 200 is recorded as a failure with the
    // body, but the test runs on. Parsing is told not to throw, so a body that is not JSON comes
    // back as a discarded value and makes the caller's comparison fail.
    json ok(const std::string& method, const std::string& path, const std::string& body = "",
            const Headers& headers = {}) const {
        auto r = call(method, path, body, headers);
        EXPECT_EQ(r.status, 200) << method << " " << path << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Expects an object as the body: value() throws on anything else, a discarded parse included.
    // An object without the member gives the empty string, which then fails the comparison with
    // the expected key.
    std::string error_key(const HttpResult& r) const {
        return json::parse(r.body, nullptr, false).value("error_key", std::string());
    }
    // Asks the database directly, so a test can check what was stored independently of what the
    // routes report.
    std::int64_t count(const std::string& sql) const { return db_scalar(db, sql); }

    // A journal entry of two lines through the booking route.
    void book(const std::string& company, int year, int period, const std::string& date, const std::string& debit,
              const std::string& credit, const std::string& amount, int posted = 1) const {
        // Both lines carry the same amount, one as debit and one as credit, so the entry balances.
        // The amount travels as a string, which keeps its decimals exactly as the test wrote them.
        json t = {{"company_id", company},
                  {"id", 0},
                  {"journal_id", "MEMO"},
                  {"description", "boeking"},
                  {"period_number", period},
                  {"fiscal_year", year},
                  {"date", date},
                  {"lines",
                   json::array({json{{"line_nr", 1},
                                     {"account_id", debit},
                                     {"effective_date", date},
                                     {"description", "regel"},
                                     {"amount", amount},
                                     {"debit_credit", "Debit"}},
                                json{{"line_nr", 2},
                                     {"account_id", credit},
                                     {"effective_date", date},
                                     {"description", "regel"},
                                     {"amount", amount},
                                     {"debit_credit", "Credit"}}})}};
        // Goes through the booking route instead of inserting rows, so the figures tested later
        // rest on entries as the program itself stores them.
        auto r = server.client().request("POST", "/api/v1/journals/book?force=true", t.dump(), admin);
        // A failed ASSERT leaves only book(), not the calling test, which then goes on with an
        // entry missing; look for this failure first when later figures are off.
        ASSERT_EQ(r.status, 200) << r.body;
        // Unposting is done in SQL after the booking. It finds the entry by the highest
        // transaction id, so nothing else may be booked between the request and this update.
        if (posted == 0) db_exec(db, "UPDATE transactions SET is_posted = 0 WHERE id = (SELECT MAX(id) FROM transactions)");
    }
};

TEST(AnnualReportRoutes, KnownPathsRefuseOtherMethodsAndLaterRoutesAnswerNotFound) {
    Reports books;
    struct Case {
        const char* method;
        const char* path;
        int status;
    };
    // Each pair joins a known path with a method it does not serve. Status 405 rather than 404
    // shows that the path itself was recognised.
    for (const Case& c : std::vector<Case>{{"DELETE", "/texts", 405},
                                           {"PUT", "/stakeholders", 405},
                                           {"POST", "/multi-year", 405},
                                           {"GET", "/config/import", 405},
                                           {"DELETE", "/fixed-assets", 405},
                                           {"POST", "/fixed-assets/kia?year=2024", 405},
                                           {"GET", "/apply-template?legal_form=bv", 405},
                                           {"POST", "/generate?fiscal_year=2024", 405},
                                           {"POST", "/pdf?fiscal_year=2024", 405}}) {
        EXPECT_EQ(books.call(c.method, c.path).status, c.status) << c.method << " " << c.path;
    }
}

TEST(AnnualReportTexts, DefaultsFollowTheLegalForm) {
    Reports books;
    const json vof = books.ok("GET", "/text-defaults?legal_form=vof");
    std::vector<std::string> keys;
    // The ordered JSON type keeps members in the order of the response text, so this list checks
    // the order of the members as well as their names.
    for (const auto& [key, value] : vof.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"legal_form", "business_activity", "valuation_principles",
                                              "result_principles", "off_balance_obligations", "profit_destination",
                                              "continuity_statement"}));
    EXPECT_EQ(vof["legal_form"], "Vennootschap onder firma");
    EXPECT_EQ(vof["off_balance_obligations"], "");
    // size() counts bytes, not characters: an accented letter in UTF-8 counts as two. Any edit to
    // the default wording, even a single space, has to be matched in these two numbers.
    EXPECT_EQ(vof["valuation_principles"].get<std::string>().size(), 857U);
    EXPECT_EQ(vof["result_principles"].get<std::string>().size(), 669U);

    struct Form {
        const char* code;
        const char* name;
        const char* continuity_start;
    };
    // Each code is answered with its display name, and the opening of the continuity statement
    // names who declares it: the owner, the management or the board. Only the opening is compared,
    // so the rest of the wording may change without touching this table.
    for (const Form& f : std::vector<Form>{{"eenmanszaak", "Eenmanszaak", "De ondernemer verklaart"},
                                           {"bv", "Besloten vennootschap", "De directie verklaart"},
                                           {"stichting", "Stichting", "Het bestuur verklaart dat de continu\u00efteit "
                                                                      "van de stichting"},
                                           {"cooperatie", "Cooperatie", "De directie verklaart"}}) {
        const json texts = books.ok("GET", std::string("/text-defaults?legal_form=") + f.code);
        EXPECT_EQ(texts["legal_form"], f.name) << f.code;
        EXPECT_TRUE(texts["continuity_statement"].get<std::string>().starts_with(f.continuity_start)) << f.code;
    }

    // Codes are matched case-sensitively: "bv" was accepted above and "BV" is refused, with the
    // value quoted as it was sent.
    auto upper = books.call("GET", "/text-defaults?legal_form=BV");
    EXPECT_EQ(upper.status, 400);
    EXPECT_EQ(json::parse(upper.body)["error"], "Invalid legal_form 'BV'");
    auto missing = books.call("GET", "/text-defaults");
    EXPECT_EQ(missing.status, 400);
    // This refusal is plain text, not a JSON object with an "error" member, so the body is
    // compared directly instead of being parsed.
    EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string: ")) << missing.body;
}

TEST(AnnualReportTexts, SavedTextsAreListedByKeyAndOnlyForTheirCompany) {
    Reports books;
    // A key of nothing but spaces counts as missing, although spaces around a real key are kept,
    // as the saves below show.
    auto blank = books.call("POST", "/texts", R"({"key":"  ","value":"x"})");
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(json::parse(blank.body)["error"], "key is required");

    // Equality of ordered JSON objects also compares the order of their members, so "status" must
    // come before "key" in the answer.
    EXPECT_EQ(books.ok("POST", "/texts", R"({"key":"business_activity","value":"Handel"})"),
              json::parse(R"({"status":"saved","key":"business_activity"})"));
    EXPECT_EQ(books.ok("GET", "/texts"), json::parse(R"({"business_activity":"Handel"})"));

    // The key is stored as sent; a second save replaces the value; keys come sorted.
    books.ok("POST", "/texts", R"({"key":" business_activity","value":""})");
    // The key with the leading space is a different key, so this save replaces "Handel" and leaves
    // the other row alone. That row's empty value is stored as a text like any other and does not
    // remove the key.
    books.ok("POST", "/texts", R"({"key":"business_activity","value":"Groothandel"})");
    books.ok("POST", "/texts", R"({"key":"employees_note","value":"3 fte"})");
    // Comparing the dumped text fixes the order too: a space sorts before letters, so "
    // business_activity" comes first.
    EXPECT_EQ(books.ok("GET", "/texts").dump(),
              R"({" business_activity":"","business_activity":"Groothandel","employees_note":"3 fte"})");
    EXPECT_EQ(books.ok("GET", "/texts?company_id=c2"), json::object());

    // A user of c2 only may not write the texts of "default".
    const Headers outsider = session_headers(create_user_with_session(books.db, "outsider", {{"c2", "Admin"}}, {"c2"}));
    auto refused = books.call("POST", "/texts", R"({"company_id":"default","key":"k","value":"v"})", outsider);
    EXPECT_EQ(refused.status, 403) << refused.body;
    // Counts the key over all companies, so the refused request is shown to have written nothing
    // anywhere.
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM annual_report_texts WHERE key = 'k'"), 0);
}

TEST(AnnualReportMultiYear, RunsAreClampedToTwoToTenYears) {
    Reports books;
    // The requested year is the last of the run and the years ascend: 3 years ending in 2020 give
    // 2018, 2019 and 2020.
    EXPECT_EQ(books.ok("GET", "/multi-year?fiscal_year=2020&years=3")["fiscal_years"], json::parse("[2018,2019,2020]"));
    struct Case {
        const char* years;
        std::size_t expected;
    };
    // Values outside the range are pulled to the nearest bound instead of being refused: -4, 0 and
    // 1 become 2, and 25 becomes 10. The value 10 checks that the upper bound itself is allowed.
    for (const Case& c : std::vector<Case>{{"-4", 2}, {"0", 2}, {"1", 2}, {"25", 10}, {"10", 10}}) {
        const json body = books.ok("GET", std::string("/multi-year?fiscal_year=2024&years=") + c.years);
        EXPECT_EQ(body["fiscal_years"].size(), c.expected) << c.years;
        // Clamping changes how far back the run reaches, not where it ends.
        EXPECT_EQ(body["fiscal_years"].back(), 2024);
    }
    EXPECT_EQ(books.call("GET", "/multi-year?years=two").status, 400);
}

TEST(AnnualReportMultiYear, FiguresFollowTheSectionMappingAndTheGroupSign) {
    Reports books;
    // The sections get fixed ids so that the account rows can refer to them. Accounts 8000, 1600
    // and 7000 are each mapped to a section; 1000 is deliberately left out, and sections 3, 4 and
    // 6 have no accounts. The journal insert ignores a conflict because MEMO may already exist.
    db_exec(books.db,
            "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
            "('default','8000','Omzet','ProfitLoss'),('default','1000','Bank','Balance'),"
            "('default','1600','Crediteuren','Balance'),('default','7000','Inkoop','ProfitLoss');"
            "INSERT OR IGNORE INTO journals (company_id, id, description, journal_type) "
            "VALUES ('default','MEMO','Memoriaal','Memorial');"
            "INSERT INTO annual_report_sections (id, company_id, parent, sort_order, label, calculated) VALUES "
            "(1,'default','pl_revenue',10,'Omzet',0),(2,'default','balance_liabilities',10,'Schulden',0),"
            "(3,'default','pl_expenses',5,'Bruto-marge',1),(4,'default','pl_tax',10,'Belasting',0),"
            "(5,'default','pl_cost_of_sales',10,'Inkoop',0),(6,'default','pl_expenses',20,'Leeg',0);"
            "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sort_order) VALUES "
            "(1,'default','8000',0),(2,'default','1600',0),(5,'default','7000',0)");
    // Revenue for 2024 adds up as 600.00 + 400.00 - 50.00 = 950.00; the 50.00 is subtracted
    // because that entry debits 8000 instead of crediting it.
    books.book("default", 2024, 3, "2024-03-01", "1000", "8000", "600.00");
    books.book("default", 2024, 4, "2024-04-01", "1000", "8000", "400.00", /*posted=*/0);  // unposted counts
    books.book("default", 2024, 5, "2024-05-01", "8000", "1000", "50.00");
    books.book("default", 2024, 5, "2024-05-02", "7000", "1600", "200.00");
    // An amount finer than the euro, as an older version stored it (no booking takes it now).
    books.book("default", 2023, 5, "2023-05-02", "1000", "8000", "10.00");
    // The filter is on the transaction, so both of its lines get the new amount and the entry
    // stays balanced. The newest transaction is the 2023 one booked just above. Its 10.005 must
    // appear as 10.00 below; rounding halves upwards would give 10.01.
    db_exec(books.db, "UPDATE transaction_lines SET amount = '10.005' WHERE transaction_id = (SELECT MAX(id) FROM "
                      "transactions)");

    // Two years ending in 2024, so in each pair of values below the first is 2023 and the second
    // 2024.
    const json body = books.ok("GET", "/multi-year?fiscal_year=2024&years=2");
    std::vector<std::string> labels;
    for (const auto& g : body["parents"]) labels.push_back(g["label"]);
    // The checks below pick groups by their position in this list, so a change to the order or
    // number of groups shifts those indexes as well.
    EXPECT_EQ(labels, (std::vector<std::string>{"Activa", "Passiva", "Netto-omzet", "Kostprijs van de omzet",
                                                "Bedrijfskosten", "Financiele baten en lasten"}));
    const json& revenue = body["parents"][2];
    // The section's only account is 8000, so these are its figures. The group total in the next
    // check equals them because this is the group's only section.
    EXPECT_EQ(revenue["sections"], json::parse(R"([{"label":"Omzet","values":["10.00","950.00"]}])"));
    EXPECT_EQ(revenue["totals_per_year"], json::parse(R"(["10.00","950.00"])"));
    // The 200.00 entry credits 1600 and debits 7000. Passiva show the credit as positive, while
    // the cost account comes out as -200.00, since a debit lowers the result. A year without
    // entries gives "0", not "0.00".
    EXPECT_EQ(body["parents"][1]["sections"][0]["values"], json::parse(R"(["0","200.00"])"));  // credit shows positive
    EXPECT_EQ(body["parents"][3]["sections"][0]["values"], json::parse(R"(["0","-200.00"])"));  // reversed like revenue
    // The computed row is never listed; a section without accounts shows zeros; tax is not shown.
    EXPECT_EQ(body["parents"][4]["sections"], json::parse(R"([{"label":"Leeg","values":["0","0"]}])"));
    // Account 1000 does have entries in both years, but no section maps it, so it adds nothing to
    // Activa: the totals come from the sections, not from the ledger as a whole.
    EXPECT_EQ(body["parents"][0]["totals_per_year"], json::parse(R"(["0","0"])"));
}

TEST(AnnualReportConfig, ExportWritesTheTwelveMembersWithOrWithoutGlobalRules) {
    Reports books;
    // One rule for each company: pattern 48 has to appear in the export of "default", and pattern
    // 49 of "c2" must stay out of it.
    db_exec(books.db,
            "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope) VALUES "
            "('company','default','prefix','48','pl_all'),('company','c2','prefix','49','pl_all')");
    const json doc = books.ok("GET", "/config/export");
    std::vector<std::string> keys;
    for (const auto& [key, value] : doc.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "exported_at", "source_company_id", "include_global_rules",
                                              "sections", "section_accounts", "texts", "stakeholders",
                                              "profit_shares", "fixed_assets", "suggestion_rules",
                                              "exclusion_rules"}));
    EXPECT_EQ(doc["version"], 1);
    // The time of export changes with each run, so only its UTC offset is checked.
    EXPECT_TRUE(doc["exported_at"].get<std::string>().ends_with("+00:00")) << doc["exported_at"];
    EXPECT_EQ(doc["source_company_id"], "default");
    // The exported rule carries no company_id, which lets an import attach it to another company.
    // Notes were not set in the insert and are written as an explicit null instead of being left
    // out.
    EXPECT_EQ(doc["exclusion_rules"],
              json::parse(R"([{"scope":"company","match_type":"prefix","pattern":"48","target_scope":"pl_all",
                              "notes":null}])"));

    const json with_global = books.ok("GET", "/config/export?include_global_rules=true");
    EXPECT_EQ(with_global["include_global_rules"], true);
    bool found = false;
    for (const auto& rule : with_global["exclusion_rules"]) {
        EXPECT_NE(rule["pattern"], "49");  // never another company's rule
        // This test inserts no global rule, so the one for 999 has to be present in the database
        // from the start. The flag remembers that it was seen, because its position in the list is
        // not fixed.
        found = found || (rule["scope"] == "global" && rule["pattern"] == "999" && rule["target_scope"] == "all");
    }
    EXPECT_TRUE(found);
    EXPECT_FALSE(with_global["suggestion_rules"].empty());
    // The flag is read case-sensitively: "true" works above, while "TRUE" is an error and is not
    // silently taken as false.
    EXPECT_EQ(books.call("GET", "/config/export?include_global_rules=TRUE").status, 400);
}

// A configuration of company "default" to export and import.
void configure(const Reports& books) {
    // The order of the statements counts: the account row finds its section by label, and the
    // SELECT would insert nothing if the section were not there yet. The share of 60 for 2024
    // differs from the stakeholder's own 50, so a mix-up of the two would show. A show_detail of 2
    // tests how a value other than 0 or 1 is exported.
    db_exec(books.db,
            "INSERT INTO annual_report_sections (company_id, parent, sort_order, label, show_detail) VALUES "
            "('default','pl_revenue',10,'Omzet',2);"
            "INSERT INTO annual_report_section_accounts (section_id, company_id, account_id, sub_label, sort_order) "
            "SELECT id, 'default', '8000', NULL, 1 FROM annual_report_sections WHERE label = 'Omzet';"
            "INSERT INTO stakeholders (id, company_id, name, share_pct) VALUES ('s-jan','default','Jan','50');"
            "INSERT INTO partner_profit_shares (company_id, stakeholder_id, fiscal_year, share_pct) VALUES "
            "('default','s-jan',2024,'60');"
            "INSERT INTO fixed_assets (id, company_id, description, purchase_date, purchase_price) VALUES "
            "('fa-1','default','Bus','2024-01-01','30000.00');"
            "INSERT INTO account_exclusion_rules (scope, company_id, match_type, pattern, target_scope) VALUES "
            "('company','default','keyword','prive','pl_all')");
    // The text goes through the route without a company_id, which stores it for "default".
    books.ok("POST", "/texts", R"({"key":"business_activity","value":"Handel"})");
}

TEST(AnnualReportConfig, ReplaceWithAnExportGivesTheSameConfigurationBack) {
    Reports books;
    configure(books);
    const json before = books.ok("GET", "/config/export");
    // The exported document is passed on unchanged, which shows that the export is a valid import
    // as it stands.
    const json body = {{"mode", "replace"}, {"data", before}};
    EXPECT_EQ(books.ok("POST", "/config/import", body.dump()),
              json::parse(R"({"status":"imported","target_company_id":"default","mode":"replace"})"));

    json after = books.ok("GET", "/config/export");
    // Sections get new row ids and stakeholders new ids; the profit shares follow them.
    const std::string new_id = after["stakeholders"][0]["id"];
    EXPECT_NE(new_id, "s-jan");
    // 36 characters is the length of a UUID in its usual written form; the value itself differs
    // from run to run.
    EXPECT_EQ(new_id.size(), 36U);
    EXPECT_EQ(after["profit_shares"][0]["stakeholder_id"], new_id);
    // Sections and their accounts are tied together by a local id inside the document. Comparing
    // the two members with each other, not with the earlier export, leaves room for new row ids.
    EXPECT_EQ(after["section_accounts"][0]["section_local_id"], after["sections"][0]["local_id"]);
    // These parts hold no reference to a renumbered row, so they can be compared whole. Sections,
    // stakeholders and shares are checked field by field instead.
    for (const char* key : {"texts", "fixed_assets", "exclusion_rules"}) EXPECT_EQ(after[key], before[key]) << key;
    EXPECT_EQ(after["sections"][0]["label"], "Omzet");
    // The stored 2 was exported as true and is still true after the round trip.
    EXPECT_EQ(after["sections"][0]["show_detail"], true);
    EXPECT_EQ(after["stakeholders"][0]["share_pct"], "50");

    // Merging the same document again adds no second section, stakeholder, text or share.
    books.ok("POST", "/config/import", json{{"data", after}}.dump());
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM annual_report_sections WHERE company_id = 'default'"), 1);
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM stakeholders WHERE company_id = 'default'"), 1);
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM partner_profit_shares WHERE company_id = 'default'"), 1);
}

TEST(AnnualReportConfig, FailedOrEmptyImportsLeaveTheConfigurationAsItWas) {
    Reports books;
    configure(books);
    const std::string texts = "SELECT COUNT(*) FROM annual_report_texts WHERE company_id = 'default'";

    // The scope "x" breaks a check constraint of the table. The document has no texts or
    // stakeholders, so a replace that took effect would have removed both; the counts of 1 below
    // show that the whole import was undone and not just the failing rule.
    auto bad_rule = books.call("POST", "/config/import",
                               R"({"mode":"replace","data":{"exclusion_rules":[{"scope":"x","pattern":"a"}]}})");
    EXPECT_EQ(bad_rule.status, 400);
    EXPECT_EQ(books.error_key(bad_rule), "error.check_constraint");
    EXPECT_EQ(books.count(texts), 1);
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM stakeholders WHERE company_id = 'default'"), 1);

    // A section whose formula the report cannot compute is refused like any save of one.
    auto bad_formula = books.call("POST", "/config/import",
                                  R"({"mode":"replace","data":{"sections":[{"local_id":1,"parent":"pl_expenses",)"
                                  R"("label":"Marge","calculated":true,"calculated_formula":"omzet - inkoop"}]}})");
    EXPECT_EQ(bad_formula.status, 400) << bad_formula.body;
    EXPECT_EQ(books.error_key(bad_formula), "error.validation");
    // Looks for the label in any company, so a row written under another company would be noticed
    // too.
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM annual_report_sections WHERE label = 'Marge'"), 0);
    EXPECT_EQ(books.count(texts), 1);

    // The data must be a JSON object: an array, a string and null are refused before the replace
    // removes anything. The empty object further down is valid and does clear the configuration.
    for (const char* data : {"[]", "\"x\"", "null"}) {
        auto r = books.call("POST", "/config/import", std::string(R"({"mode":"replace","data":)") + data + "}");
        EXPECT_EQ(r.status, 400) << data;
        EXPECT_EQ(books.error_key(r), "error.validation") << data;
    }
    EXPECT_EQ(books.count(texts), 1);

    // An empty document in replace mode empties the company's configuration, not the global rules.
    const auto global_rules = books.count("SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global'");
    books.ok("POST", "/config/import", R"({"mode":"replace","data":{}})");
    EXPECT_EQ(books.count(texts), 0);
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM fixed_assets"), 0);
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM account_exclusion_rules WHERE scope = 'global'"), global_rules);
}

TEST(AnnualReportConfig, ImportWritesOnlyTheGuardedCompanyAndGlobalRulesOnlyForSettingsAdmins) {
    Reports books;
    // Gives the share in the document a stakeholder that really exists, but in c2, so that the
    // share is passed over because of its company and not because the id is unknown.
    db_exec(books.db, "INSERT INTO stakeholders (id, company_id, name) VALUES ('s-c2','c2','Piet')");
    // The two rules differ in scope, so one import shows both outcomes. Neither gives a
    // target_scope, which the import accepts.
    const json document = json::parse(R"({
        "source_company_id": "c2",
        "profit_shares": [{"stakeholder_id": "s-c2", "fiscal_year": 2024, "share_pct": "10"}],
        "exclusion_rules": [{"scope": "global", "match_type": "keyword", "pattern": "nieuw-globaal"},
                            {"scope": "company", "match_type": "keyword", "pattern": "eigen"}]})");

    // A bookkeeper of "default": may write its configuration, not the installation's global rules.
    const Headers bookkeeper =
        session_headers(create_user_with_session(books.db, "bookkeeper", {{"default", "Boekhouder"}}, {"default"}));
    // Without a company_id in the request the document's source company, c2, comes into play, and
    // the bookkeeper has no access to it.
    auto into_c2 = books.call("POST", "/config/import", json{{"data", document}}.dump(), bookkeeper);
    EXPECT_EQ(into_c2.status, 403) << into_c2.body;  // the document's source company is guarded too

    // Naming the company explicitly makes the same document importable, although its source is
    // still c2.
    const json into_default = {{"company_id", "default"}, {"data", document}};
    // The import answers 200 even though the global rule is left out for this user; the caller is
    // not refused for including it.
    books.ok("POST", "/config/import", into_default.dump(), bookkeeper);
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM account_exclusion_rules WHERE pattern = 'nieuw-globaal'"), 0);
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM account_exclusion_rules WHERE pattern = 'eigen' "
                          "AND company_id = 'default'"),
              1);
    // A share that names another company's stakeholder is passed over.
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM partner_profit_shares"), 0);

    // The same document again, now with the right to write global rules. The stored rule has a
    // NULL company, which marks it as belonging to no single one.
    books.ok("POST", "/config/import", into_default.dump());  // the system administrator
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM account_exclusion_rules WHERE pattern = 'nieuw-globaal' "
                          "AND scope = 'global' AND company_id IS NULL"),
              1);
    // A repeated import recognises the global rule that is already there, so the count stays at 1.
    books.ok("POST", "/config/import", into_default.dump());
    EXPECT_EQ(books.count("SELECT COUNT(*) FROM account_exclusion_rules WHERE pattern = 'nieuw-globaal'"), 1);
}

TEST(AnnualReportHelpers, DecimalFieldsMustBeExactDecimals) {
    // Only the form is checked, not the range: -3.25 and 150 pass even though the field is named
    // as a percentage.
    for (const char* good : {"-3.25", "100.00", "0", "150"}) EXPECT_TRUE(ar::parse_decimal_field(good, "share_pct")) << good;
    struct Case {
        const char* value;
        const char* message;
    };
    // The message repeats the value untouched, so " 5" leaves two spaces after the colon and an
    // empty value leaves the colon and a space. Spaces are not trimmed, a decimal comma is not
    // converted and an exponent as in 1e3 is refused.
    for (const Case& c : std::vector<Case>{{"12,5", "Invalid decimal for 'share_pct': 12,5"},
                                           {"", "Invalid decimal for 'share_pct': "},
                                           {" 5", "Invalid decimal for 'share_pct':  5"},
                                           {"1e3", "Invalid decimal for 'share_pct': 1e3"},
                                           {"1.2.3", "Invalid decimal for 'share_pct': 1.2.3"},
                                           {"abc", "Invalid decimal for 'share_pct': abc"}}) {
        auto r = ar::parse_decimal_field(c.value, "share_pct");
        // ASSERT rather than EXPECT, because the next line reads the error and a successful result
        // has none to read.
        ASSERT_FALSE(r) << c.value;
        const auto* invalid = r.error().get<vorandel::error_case::Validation>();
        // The pointer is null when the error is of another kind, so it has to be checked before
        // the message is read through it.
        ASSERT_NE(invalid, nullptr) << c.value;
        EXPECT_EQ(invalid->message, c.message);
    }
}

TEST(AnnualReportHelpers, ExclusionRulesRemoveProfitAndLossRowsTheyMatch) {
    // The last two entries test odd input: a numeric account id with a null description, and an
    // element that is not an object. Both must survive without an exception.
    const json rows = json::parse(R"([
        {"account_id": "99900", "description": "Tussenrekening", "amount": "1"},
        {"account_id": "8000", "description": "WINST HUIDIG BOEKJAAR"},
        {"account_id": "4000", "description": "Huur"},
        {"account_id": 7, "description": null},
        "no object"])");
    // The helper removes rows in place, so each case works on its own copy. Ids are compared as
    // dumped JSON, which keeps the number 7 distinct from the string "7" and would show a row
    // whose type was changed.
    auto kept_after = [&](const std::vector<ar::ExclusionRule>& rules) {
        json copy = rows;
        ar::remove_excluded_account_rows(copy, rules);
        std::vector<std::string> ids;
        for (const auto& row : copy) ids.push_back(row.is_object() ? row["account_id"].dump() : row.dump());
        return ids;
    };
    const std::vector<std::string> all = {"\"99900\"", "\"8000\"", "\"4000\"", "7", "\"no object\""};
    struct Case {
        const char* name;
        std::vector<ar::ExclusionRule> rules;
        std::vector<std::string> kept;
    };
    // Prefix 999 matches account 99900 and the keyword, lower-cased to "winst huidig", is found in
    // the lower-cased description of 8000. Lower-casing covers the keyword text alone: "Prefix"
    // and "PL_ALL" are not recognised, and such a rule removes nothing. Empty patterns need their
    // own case, because an empty string is a prefix and a part of every text and would otherwise
    // remove every row that has one.
    for (const Case& c : std::vector<Case>{
             {"prefix for all", {{"prefix", "999", "all"}}, {"\"8000\"", "\"4000\"", "7", "\"no object\""}},
             {"prefix for the balance only", {{"prefix", "999", "balance_all"}}, all},
             {"keyword, both sides lower-cased", {{"keyword", "Winst Huidig", "pl_all"}},
              {"\"99900\"", "\"4000\"", "7", "\"no object\""}},
             {"capitalised match type", {{"Prefix", "999", "all"}}, all},
             {"capitalised scope", {{"prefix", "999", "PL_ALL"}}, all},
             {"empty patterns match nothing", {{"prefix", "", "all"}, {"keyword", "", "pl_all"}}, all},
             {"no rules", {}, all},
         }) {
        EXPECT_EQ(kept_after(c.rules), c.kept) << c.name;
    }
}

}  // namespace

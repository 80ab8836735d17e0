// Account suggestion and exclusion rules over HTTP: lists, edits, promotion, copy,
// export, import and restoring the defaults, with who may do what.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

// Requests append to this prefix, so a suffix brings its own leading slash and its own query
// string.
const std::string kRules = "/api/v1/account-rules";

// A JSON reply without "items" gives null here, because operator[] on the non-const temporary
// inserts the missing key; null has size 0, so size checks fail instead of throwing. A body that
// is not JSON makes parse throw.
json items(const HttpResult& r) { return json::parse(r.body)["items"]; }

// Reads the database file directly, past the API, so it sees the rows of every company whoever is
// signed in. Table and condition are pasted into the SQL as they are: callers pass literals, and
// "1" as the condition counts the whole table.
std::int64_t count_rules(const std::filesystem::path& db, const std::string& table, const std::string& where) {
    return db_scalar(db, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
}

// Each test builds its own, so ids are predictable: the server starts with 35 suggestion rules and
// 8 exclusion rules, and the first ones added get ids 36 and 9. Members initialise in declaration
// order, which is why server stands before db and client, both taken from it.
struct Fixture {
    TestServer server;
    std::filesystem::path db = server.db_file();
    HttpClient client = server.client();
    // Gets no company role in the constructor; the tests still expect this user to reach acme,
    // beta and the global rules.
    TestUser admin;
    TestUser clerk;  // Boekhouder of acme: "ledger.manage" but no "admin.settings"
    Fixture() {
        // beta exists so that a company without a role for the clerk is there to be refused; the
        // refusals then concern access, not a missing company.
        create_company(db, "acme", "Acme BV");
        create_company(db, "beta", "Beta BV");
        admin = create_user_with_session(db, "boss");
        clerk = create_user_with_session(db, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    }
    // One client serves both users: who is calling is decided per request by the session headers.
    // The path is the full one, kRules included, and GET and DELETE calls leave the body empty.
    HttpResult as(const TestUser& u, const std::string& method, const std::string& path, const std::string& body = "") {
        return client.request(method, path, body, session_headers(u));
    }
    // Posted as admin without a company in the query, so the rule lands in the company the body
    // names. account_type and priority are left out on purpose of the defaults: the list test
    // reads them back as "any" and 0.
    std::int64_t add_suggestion(const std::string& company, const std::string& prefix) {
        auto r = as(admin, "POST", kRules + "/suggestions",
                    json{{"scope", "company"}, {"company_id", company}, {"prefix", prefix}, {"section_label", "Sectie " + prefix}}.dump());
        // EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
        // function that returns one. After a refusal the missing id is null, and converting that
        // to an integer throws, so the test still ends there.
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body)["id"];
    }
    std::int64_t add_exclusion(const std::string& company, const std::string& pattern) {
        auto r = as(admin, "POST", kRules + "/exclusions",
                    json{{"scope", "company"}, {"company_id", company}, {"match_type", "keyword"}, {"pattern", pattern}}.dump());
        // Creating an exclusion answers 201, where creating a suggestion answers 200; both reply
        // with the new id.
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body)["id"];
    }
};

}  // namespace

// The order of steps matters: the seeded lists are checked first, then a restore with nothing to
// do, then rows are damaged in different ways and restored, and last a second restore must find
// nothing left.
TEST(AccountRules, SeededListsAndRestoringTheDefaults) {
    Fixture f;
    auto suggestions = f.as(f.admin, "GET", kRules + "/suggestions?scope=global");
    ASSERT_EQ(suggestions.status, 200) << suggestions.body;
    const auto s = items(suggestions);
    EXPECT_EQ(s.size(), 35U);
    // The delimiter j is needed because the notes end in a bracket followed by a quote, which
    // would close a plain raw string. Comparing the dump also fixes the key order, kept by
    // ordered_json, and shows that a global rule carries no company_id key.
    EXPECT_EQ(s[0].dump(), R"j({"id":1,"scope":"global","prefix":"00","account_type":"Balance","section_label":"Materiele vaste activa","priority":100,"notes":"Vaste activa (inventaris, apparatuur, etc.)"})j");
    EXPECT_EQ(s.back()["prefix"], "99");
    EXPECT_EQ(s.back()["priority"], 50);
    const auto e = items(f.as(f.admin, "GET", kRules + "/exclusions?scope=global"));
    EXPECT_EQ(e.size(), 8U);
    EXPECT_EQ(e[0]["match_type"], "keyword");  // keyword rows sort before prefix rows
    EXPECT_EQ(e.back()["pattern"], "999");

    // With the seeds untouched both counts are 0, so a restore adds what is missing and does not
    // insert the whole set again.
    auto nothing = f.as(f.admin, "POST", kRules + "/restore-defaults?company_id=acme");
    ASSERT_EQ(nothing.status, 200) << nothing.body;
    EXPECT_EQ(nothing.body, R"({"restored_suggestions":0,"restored_exclusions":0})");

    // Rule 1 is global, so the delete needs allow_global=true; without it the rule would be
    // reported as not found, as the update and delete test shows.
    auto removed = f.as(f.admin, "DELETE", kRules + "/exclusions/1?allow_global=true");
    EXPECT_EQ(removed.body, R"({"deleted":true})");
    // Three kinds of change, made directly in the database: '99' is gone, '10' has another label,
    // and '11' keeps its label but has another priority and no notes. Only the first two count as
    // missing defaults, hence 2 restored suggestions.
    db_exec(f.db, "DELETE FROM account_suggestion_rules WHERE prefix = '99'");
    db_exec(f.db, "UPDATE account_suggestion_rules SET section_label = 'Kas en bank' WHERE prefix = '10'");
    db_exec(f.db, "UPDATE account_suggestion_rules SET priority = 7, notes = NULL WHERE prefix = '11'");
    auto restored = f.as(f.admin, "POST", kRules + "/restore-defaults");
    EXPECT_EQ(restored.body, R"({"restored_suggestions":2,"restored_exclusions":1})");
    // In SQL a NULL operand makes the whole concatenation NULL, so this text also proves that the
    // notes came back with the row.
    EXPECT_EQ(db_text(f.db, "SELECT priority || '|' || notes FROM account_suggestion_rules WHERE prefix = '99'"), "50|Fallback");
    EXPECT_EQ(db_text(f.db, "SELECT notes FROM account_exclusion_rules WHERE pattern = '999'"), "Technische/afsluitrekeningen");
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "prefix = '10'"), 2);  // the edited one stays beside it
    // Priority 7 survives: a default whose prefix and label are still there is left as edited.
    EXPECT_EQ(db_text(f.db, "SELECT priority FROM account_suggestion_rules WHERE prefix = '11'"), "7");
    // Restoring is repeatable. The edited '10' does not trigger a third copy, because the default
    // put back beside it now counts as present.
    EXPECT_EQ(f.as(f.admin, "POST", kRules + "/restore-defaults").body, R"({"restored_suggestions":0,"restored_exclusions":0})");

    // Global rules are everybody's: only holders of "admin.settings" restore them.
    auto refused = f.as(f.clerk, "POST", kRules + "/restore-defaults?company_id=acme");
    // The clerk is refused although the query names acme, the company where they do have a role.
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json::parse(refused.body)["error_key"], "error.access_denied");
}

// acme and beta each get one suggestion, so a list that leaked beta's rule would hold 37 items
// instead of 36.
TEST(AccountRules, ListsCombineGlobalAndOwnCompanyRules) {
    Fixture f;
    f.add_suggestion("acme", "71");
    f.add_suggestion("beta", "72");
    f.add_exclusion("acme", "kruispost");

    const auto all = items(f.as(f.admin, "GET", kRules + "/suggestions?company_id=acme"));
    // 35 global rules plus acme's own "71". ASSERT, because the lines below index into the list.
    ASSERT_EQ(all.size(), 36U);
    EXPECT_EQ(all[0]["scope"], "company");  // company rules first
    EXPECT_EQ(all[0]["company_id"], "acme");
    EXPECT_EQ(all[0]["account_type"], "any");
    EXPECT_EQ(all[0]["priority"], 0);
    // Empty optional fields are left out of the reply rather than sent as null: no notes here, and
    // no company_id on the first global rule in the next line.
    EXPECT_FALSE(all[0].contains("notes"));
    EXPECT_FALSE(all[1].contains("company_id"));
    // The scope filter narrows the same list to the single company rule.
    EXPECT_EQ(items(f.as(f.admin, "GET", kRules + "/suggestions?company_id=acme&scope=company")).size(), 1U);
    // The filter is case-sensitive: "Global" matches no known scope and filters nothing, so all 36
    // come back, not the 35 that "global" would leave.
    EXPECT_EQ(items(f.as(f.admin, "GET", kRules + "/suggestions?company_id=acme&scope=Global")).size(), 36U);
    EXPECT_EQ(items(f.as(f.admin, "GET", kRules + "/suggestions")).size(), 35U);  // company "default"
    EXPECT_EQ(items(f.as(f.admin, "GET", kRules + "/exclusions?company_id=acme&scope=company"))[0]["pattern"], "kruispost");

    // A member of acme sees acme's rules, never beta's.
    EXPECT_EQ(items(f.as(f.clerk, "GET", kRules + "/suggestions?company_id=acme")).size(), 36U);
    // Refused outright with 403, not answered with an empty list or with the global rules alone.
    EXPECT_EQ(f.as(f.clerk, "GET", kRules + "/suggestions?company_id=beta").status, 403);
}

// Runs in stages on the same two rules: refused creations, then suggestion 36 and exclusion 9 are
// created, updated and deleted. Later checks rely on those ids still existing, so the successful
// delete of 36 has to come after the attempts that must miss it.
TEST(AccountRules, CreateUpdateDeleteAndTheirChecks) {
    Fixture f;
    const std::string acme = "?company_id=acme";
    // One refused creation. The text is compared with the reply's "error" field, which holds
    // either a message or a key. Rows that leave out as_admin run as the clerk.
    struct Case {
        std::string path;
        json body;
        int status;
        std::string error;
        bool as_admin = false;
    };
    // The query names acme for each row, so a refusal over another company comes from the body.
    // The two rows with a blank company send the same body: the admin passes the access guard and
    // gets the scope error, the clerk is stopped by the guard first. The values are case-sensitive
    // too, since "Global", "balance" and "Prefix" are all refused.
    const std::vector<Case> cases = {
        {"/suggestions", {{"scope", "company"}, {"company_id", "acme"}, {"prefix", "  "}, {"section_label", "X"}}, 400,
         "prefix en section_label zijn verplicht"},
        // A blank company is the guard's "default"; the scope check then refuses it.
        {"/suggestions", {{"scope", "company"}, {"company_id", ""}, {"prefix", "1"}, {"section_label", "X"}}, 400,
         "scope='company' vereist company_id", true},
        {"/suggestions", {{"scope", "company"}, {"company_id", ""}, {"prefix", "1"}, {"section_label", "X"}}, 403,
         "error.access_denied.company"},
        {"/suggestions", {{"scope", "Global"}, {"company_id", "acme"}, {"prefix", "1"}, {"section_label", "X"}}, 400,
         "scope moet 'global' of 'company' zijn"},
        {"/suggestions", {{"scope", "company"}, {"company_id", "acme"}, {"prefix", "1"}, {"section_label", "X"}, {"account_type", "balance"}},
         400, "Value not allowed"},
        {"/suggestions", {{"scope", "company"}, {"company_id", "beta"}, {"prefix", "1"}, {"section_label", "X"}}, 403,
         "error.access_denied.company"},
        {"/suggestions", {{"scope", "global"}, {"company_id", "acme"}, {"prefix", "1"}, {"section_label", "X"}}, 403,
         "error.access_denied.admin_only"},
        {"/exclusions", {{"scope", "company"}, {"company_id", "acme"}, {"match_type", "Prefix"}, {"pattern", "9"}}, 400,
         "error.account_rules.match_type_invalid"},
        {"/exclusions", {{"scope", "company"}, {"company_id", "acme"}, {"match_type", "prefix"}, {"pattern", " "}}, 400,
         "error.account_rules.pattern_required"},
        {"/exclusions", {{"scope", "company"}, {"company_id", "acme"}, {"match_type", "prefix"}, {"pattern", "9"}, {"target_scope", "pl"}},
         400, "Value not allowed"},
    };
    // Counted over both tables, so that one comparison after the loop shows that no refused
    // request left a row behind.
    const auto before = count_rules(f.db, "account_suggestion_rules", "1") + count_rules(f.db, "account_exclusion_rules", "1");
    for (const auto& c : cases) {
        auto r = f.as(c.as_admin ? f.admin : f.clerk, "POST", kRules + c.path + acme, c.body.dump());
        EXPECT_EQ(r.status, c.status) << c.body.dump() << " " << r.body;
        EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.body.dump();
    }
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "1") + count_rules(f.db, "account_exclusion_rules", "1"), before);

    // Two things are tried at once: the spaces around prefix and label are trimmed before storing,
    // and the id 999 in the body is ignored in favour of the next free one, 35 + 1 = 36.
    auto created = f.as(f.clerk, "POST", kRules + "/suggestions" + acme,
                        R"({"scope":"company","company_id":"acme","prefix":" 71 ","section_label":" Overig ","id":999})");
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"id":36})");
    // Neither account_type nor priority was sent, so this shows the stored defaults "any" and 0.
    EXPECT_EQ(db_text(f.db, "SELECT prefix || '|' || section_label || '|' || account_type || '|' || priority FROM "
                            "account_suggestion_rules WHERE id = 36"),
              "71|Overig|any|0");
    auto excl = f.as(f.clerk, "POST", kRules + "/exclusions" + acme,
                     R"({"scope":"company","company_id":"acme","match_type":"keyword","pattern":" tussen "})");
    EXPECT_EQ(excl.status, 201);
    EXPECT_EQ(excl.body, R"({"id":9})");

    // Update: found through the query's company; a global rule only with allow_global.
    const std::string upd = R"({"scope":"company","company_id":"acme","prefix":"72","section_label":"Ander","priority":5})";
    EXPECT_EQ(f.as(f.clerk, "PUT", kRules + "/suggestions/36" + acme, upd).body, R"({"updated":true})");
    EXPECT_EQ(db_text(f.db, "SELECT prefix || '|' || priority FROM account_suggestion_rules WHERE id = 36"), "72|5");
    // The query's company decides which rule is found: 36 belongs to acme, so asking through beta
    // gives 404 even for the admin and even though the body names acme.
    EXPECT_EQ(f.as(f.admin, "PUT", kRules + "/suggestions/36?company_id=beta", upd).status, 404);
    // Without allow_global a global rule looks as if it did not exist, also to the admin.
    EXPECT_EQ(f.as(f.admin, "PUT", kRules + "/suggestions/1", upd).status, 404);
    // "yes" is not read as false or ignored: a flag that is no valid boolean is a bad request.
    EXPECT_EQ(f.as(f.admin, "PUT", kRules + "/suggestions/1?allow_global=yes", upd).status, 400);
    // Reaching a global rule needs "admin.settings", also for a member with "ledger.manage".
    auto clerk_global = f.as(f.clerk, "PUT", kRules + "/suggestions/1?company_id=acme&allow_global=true", upd);
    EXPECT_EQ(clerk_global.status, 403);
    // Had the refused update been applied, the scope in its body would have turned this into a
    // company rule.
    EXPECT_EQ(db_text(f.db, "SELECT scope FROM account_suggestion_rules WHERE id = 1"), "global");
    // ... but allow_global does not stand in the way of the member's own company rules.
    EXPECT_EQ(f.as(f.clerk, "PUT", kRules + "/suggestions/36?company_id=acme&allow_global=true", upd).status, 200);
    EXPECT_EQ(f.as(f.clerk, "PUT", kRules + "/exclusions/9" + acme,
                   R"({"scope":"company","company_id":"acme","match_type":"keyword","pattern":"   "})").body,
              R"({"updated":true})");
    // The brackets make an empty text visible: the three spaces were trimmed to nothing instead of
    // being stored.
    EXPECT_EQ(db_text(f.db, "SELECT '[' || pattern || ']' FROM account_exclusion_rules WHERE id = 9"), "[]");

    // Delete.
    EXPECT_EQ(f.as(f.clerk, "DELETE", kRules + "/suggestions/abc" + acme).status, 400);
    // Exclusion 2 is tried three ways: the clerk may not reach it, the admin misses it without
    // allow_global, and with the flag the admin deletes it. The company in that last query does
    // not matter, as a global rule belongs to none.
    EXPECT_EQ(f.as(f.clerk, "DELETE", kRules + "/exclusions/2?company_id=acme&allow_global=true").status, 403);
    EXPECT_EQ(f.as(f.admin, "DELETE", kRules + "/exclusions/2").status, 404);
    EXPECT_EQ(f.as(f.admin, "DELETE", kRules + "/exclusions/2?company_id=beta&allow_global=true").body, R"({"deleted":true})");
    // Must run while rule 36 still exists, so that the 404 comes from the wrong company and not
    // from an earlier delete.
    EXPECT_EQ(f.as(f.admin, "DELETE", kRules + "/suggestions/36?company_id=beta").status, 404);
    EXPECT_EQ(f.as(f.clerk, "DELETE", kRules + "/suggestions/36" + acme).body, R"({"deleted":true})");
    // Deleting twice is not silently accepted: the second call finds nothing and names the kind of
    // thing it missed in error_params.
    auto again = f.as(f.clerk, "DELETE", kRules + "/suggestions/36" + acme);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(json::parse(again.body)["error_params"]["entity"], "rule");
}

TEST(AccountRules, PromoteAndCopy) {
    Fixture f;
    // In a new fixture these ids are 36, 37 and 38, and x1 is 9. Suggestions and exclusions are
    // numbered separately, so one number can exist in both tables, which the copy by rule_ids
    // below makes use of.
    const auto a1 = f.add_suggestion("acme", "71");
    const auto a2 = f.add_suggestion("acme", "72");
    const auto b1 = f.add_suggestion("beta", "73");
    const auto x1 = f.add_exclusion("acme", "kruispost");

    auto denied = f.as(f.clerk, "POST", kRules + "/promote-to-global?company_id=acme",
                       json{{"kind", "suggestion"}, {"rule_ids", {a1}}, {"company_id", "acme"}}.dump());
    // "ledger.manage" in acme is enough to edit acme's rules but not to make one global for all
    // companies.
    EXPECT_EQ(denied.status, 403);
    // With an empty id list the answer is 0 whatever the kind says; with an id in the list, an
    // unknown kind is an error, as the next request shows.
    EXPECT_EQ(f.as(f.admin, "POST", kRules + "/promote-to-global", R"({"kind":"x","rule_ids":[]})").body, R"({"promoted":0})");
    auto unknown = f.as(f.admin, "POST", kRules + "/promote-to-global", json{{"kind", "suggestions"}, {"rule_ids", {a1}}}.dump());
    EXPECT_EQ(json::parse(unknown.body)["error"], "onbekende rule-kind 'suggestions'");
    // Three ids, one promotion: the repeated a1 counts once, and b1 is passed over because it
    // belongs to beta while the request names acme.
    auto promoted = f.as(f.admin, "POST", kRules + "/promote-to-global",
                         json{{"kind", "suggestion"}, {"rule_ids", {a1, a1, b1}}, {"company_id", "acme"}}.dump());
    EXPECT_EQ(promoted.body, R"({"promoted":1})");
    // Promotion also clears the company. IFNULL is needed because a NULL company_id would make the
    // whole concatenated text NULL.
    EXPECT_EQ(db_text(f.db, "SELECT scope || '|' || IFNULL(company_id, '-') FROM account_suggestion_rules WHERE id = " +
                                std::to_string(a1)),
              "global|-");

    // Copy: the target needs "ledger.manage"; only company rules of the source go.
    auto copy = f.as(f.admin, "POST", kRules + "/copy-from-company",
                     json{{"source_company_id", "acme"}, {"target_company_id", "beta"}}.dump());
    ASSERT_EQ(copy.status, 200) << copy.body;
    EXPECT_EQ(copy.body, R"({"copied_suggestions":1,"copied_exclusions":1})");
    // beta's own b1 plus the copy of a2.
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'beta' AND scope = 'company'"), 2);
    // Picks by id, with source and target the same company. The list is 37, 1 and 9: suggestions 1
    // and 9 are global and stay out, leaving a2, and exclusion 9 is x1 while exclusion 1 is
    // global.
    auto picked = f.as(f.admin, "POST", kRules + "/copy-from-company",
                       json{{"source_company_id", "acme"}, {"target_company_id", "acme"}, {"rule_ids", {a2, 1, x1}}}.dump());
    EXPECT_EQ(json::parse(picked.body)["copied_suggestions"], 1);
    EXPECT_EQ(json::parse(picked.body)["copied_exclusions"], 1);  // exclusion rule x1 is listed too
    // An empty list of kinds copies nothing, whereas leaving "kinds" out copies both.
    // json::array() is spelled out because plain braces would send null.
    EXPECT_EQ(f.as(f.admin, "POST", kRules + "/copy-from-company",
                   json{{"source_company_id", "acme"}, {"target_company_id", "beta"}, {"kinds", json::array()}}.dump()).body,
              R"({"copied_suggestions":0,"copied_exclusions":0})");

    // An unknown kind stops the whole copy: nothing of it lands.
    const auto beta_before = count_rules(f.db, "account_suggestion_rules", "company_id = 'beta'");
    // The valid kind comes first in the list, so a copy that handled kinds one by one and stopped
    // at the bad one would leave extra suggestions in beta.
    auto bad_kind = f.as(f.admin, "POST", kRules + "/copy-from-company",
                         json{{"source_company_id", "acme"}, {"target_company_id", "beta"}, {"kinds", {"suggestion", "Exclusion"}}}.dump());
    EXPECT_EQ(bad_kind.status, 400);
    EXPECT_EQ(json::parse(bad_kind.body)["error"], "onbekende kind 'Exclusion'");
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'beta'"), beta_before);

    // A member of acme may copy within acme, not into or out of beta.
    EXPECT_EQ(f.as(f.clerk, "POST", kRules + "/copy-from-company?company_id=acme",
                   json{{"source_company_id", "acme"}, {"target_company_id", "beta"}}.dump()).status, 403);
    EXPECT_EQ(f.as(f.clerk, "POST", kRules + "/copy-from-company?company_id=acme",
                   json{{"source_company_id", "beta"}, {"target_company_id", "acme"}}.dump()).status, 403);
    EXPECT_EQ(f.as(f.clerk, "POST", kRules + "/copy-from-company?company_id=acme",
                   json{{"source_company_id", "acme"}, {"target_company_id", "acme"}}.dump()).status, 200);
}

// acme is the source and beta the target throughout. beta's suggestions are followed through the
// steps: 2 after two imports, still 2 after two refusals, 3 after a merge and 0 after a replace.
TEST(AccountRules, ExportAndImport) {
    Fixture f;
    f.add_suggestion("acme", "71");
    f.add_exclusion("acme", "kruispost");

    auto exported = f.as(f.admin, "GET", kRules + "/export?company_id=acme");
    ASSERT_EQ(exported.status, 200) << exported.body;
    const auto doc = json::parse(exported.body);
    // The first 30 characters end just after "20", the century; the rest of the timestamp differs
    // per run and cannot be compared.
    EXPECT_EQ(exported.body.substr(0, 30), R"({"version":1,"exported_at":"20)");
    // Searched in the raw text, so key order counts as well. The id is exported as null, which
    // keeps the document independent of this database's numbering.
    EXPECT_NE(exported.body.find(R"(,"exported_from_company":"acme","include_global":false,"suggestions":[{"id":null,"scope":"company","company_id":"acme","prefix":"71")"),
              std::string::npos);
    EXPECT_EQ(doc["suggestions"].size(), 1U);
    EXPECT_EQ(doc["exclusions"].size(), 1U);
    EXPECT_FALSE(exported.header("content-disposition"));
    const auto with_global = json::parse(f.as(f.admin, "GET", kRules + "/export?company_id=acme&include_global=true").body);
    // 35 global plus 1 of acme; for the exclusions 8 plus 1.
    EXPECT_EQ(with_global["suggestions"].size(), 36U);
    EXPECT_EQ(with_global["exclusions"].size(), 9U);
    // No company in the query, so "default" is exported, which has no rules of its own.
    const auto odd_kind = json::parse(f.as(f.admin, "GET", kRules + "/export?kind=Both").body);
    EXPECT_EQ(odd_kind["exported_from_company"], "default");
    EXPECT_TRUE(odd_kind["suggestions"].empty() && odd_kind["exclusions"].empty());
    EXPECT_EQ(f.as(f.clerk, "GET", kRules + "/export?company_id=beta").status, 403);

    // The same document imported twice doubles the company's rules, not the global ones.
    const std::string body = json{{"company_id", "beta"}, {"data", with_global}}.dump();
    for (int i = 1; i <= 2; ++i) {
        auto r = f.as(f.admin, "POST", kRules + "/import", body);
        ASSERT_EQ(r.status, 200) << r.body;
        // Only 1 of each is counted: the global rules are already there and are skipped. The
        // second round reports the same, because company rules are inserted without looking for an
        // equal one.
        EXPECT_EQ(r.body, R"({"imported_suggestions":1,"imported_exclusions":1,"mode":"merge"})");
    }
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "scope = 'global'"), 35);
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'beta'"), 2);
    EXPECT_EQ(count_rules(f.db, "account_exclusion_rules", "company_id = 'beta'"), 2);

    // A replace has to know whose rules to delete, so without a company it is refused before
    // anything goes; beta's two rows are still there afterwards.
    auto no_company = f.as(f.admin, "POST", kRules + "/import", R"({"mode":"replace","data":{}})");
    EXPECT_EQ(no_company.status, 400);
    EXPECT_EQ(json::parse(no_company.body)["error_key"], "error.account_rules.replace_needs_company");
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'beta'"), 2);

    // One bad element undoes the whole import, the deletions of a replace included.
    auto bad = f.as(f.admin, "POST", kRules + "/import",
                    R"({"company_id":"beta","mode":"replace","data":{"suggestions":[{"scope":"company","prefix":"1","section_label":"A"},)"
                    R"({"scope":"company","prefix":"2","section_label":"B","account_type":"balance"}]}})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["error_key"], "error.check_constraint");
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'beta'"), 2);

    // "Replace" is not "replace": it merges. Company elements go to the import's company.
    auto merged = f.as(f.admin, "POST", kRules + "/import",
                       R"({"company_id":"beta","mode":"Replace","data":{"suggestions":[{"scope":"company","company_id":"acme","prefix":"3","section_label":"C"}]}})");
    // The reply repeats the mode as it was sent, capital included, though it was handled as a
    // merge.
    EXPECT_EQ(merged.body, R"({"imported_suggestions":1,"imported_exclusions":0,"mode":"Replace"})");
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'beta'"), 3);
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'acme'"), 1);

    // Empty data is a valid replacement: it clears beta's suggestions and exclusions alike, while
    // acme's rule stays.
    auto replaced = f.as(f.admin, "POST", kRules + "/import", R"({"company_id":"beta","mode":"replace","data":{}})");
    EXPECT_EQ(replaced.body, R"({"imported_suggestions":0,"imported_exclusions":0,"mode":"replace"})");
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'beta'"), 0);
    EXPECT_EQ(count_rules(f.db, "account_exclusion_rules", "company_id = 'beta'"), 0);
    EXPECT_EQ(count_rules(f.db, "account_suggestion_rules", "company_id = 'acme'"), 1);

    // A member imports into their own company only, and global rules not at all.
    EXPECT_EQ(f.as(f.clerk, "POST", kRules + "/import?company_id=acme", R"({"company_id":"beta","mode":"replace","data":{}})").status, 403);
    // The import's company is the clerk's own, so only the element's global scope can be the
    // ground for refusal. The admin then sends the same text and it is accepted, which rules out a
    // fault in the document.
    const std::string global_doc =
        R"({"company_id":"acme","data":{"exclusions":[{"scope":"global","match_type":"keyword","pattern":"nieuw"}]}})";
    EXPECT_EQ(f.as(f.clerk, "POST", kRules + "/import?company_id=acme", global_doc).status, 403);
    EXPECT_EQ(count_rules(f.db, "account_exclusion_rules", "pattern = 'nieuw'"), 0);
    // This pattern is not among the global exclusions yet, so it is stored and counted, unlike the
    // known global rules in the import above.
    EXPECT_EQ(f.as(f.admin, "POST", kRules + "/import", global_doc).body,
              R"({"imported_suggestions":0,"imported_exclusions":1,"mode":"merge"})");
    EXPECT_EQ(f.as(f.clerk, "POST", kRules + "/import?company_id=acme",
                   R"({"company_id":"acme","data":{"suggestions":[{"scope":"company","prefix":"4","section_label":"D"}]}})").status,
              200);
}

// Twenty exports pass and the 21st is refused. This needs a server of its own, since exports made
// earlier in the same fixture would use up part of the allowance.
TEST(AccountRules, ExportIsRateLimitedPerClient) {
    Fixture f;
    // ASSERT stops at the first refusal, and the printed index tells how many exports had passed
    // before it.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(f.as(f.admin, "GET", kRules + "/export").status, 200) << i;
    auto limited = f.as(f.admin, "GET", kRules + "/export");
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(json::parse(limited.body)["error"], "error.export.rate_limited");
    // Another client is counted on its own.
    EXPECT_EQ(f.as(f.clerk, "GET", kRules + "/export?company_id=acme").status, 200);
}

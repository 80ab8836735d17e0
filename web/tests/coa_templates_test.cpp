// Chart-of-accounts templates over HTTP: the catalogue, one template, and applying a
// template to a company.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "test_server.hpp"

using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

// Builds the body of the apply request. A missing `selection` leaves the key out, while an empty
// vector sends an empty array, and the tests rely on that difference: without the key all 47
// accounts of `algemeen` are created, with `[]` none are.
std::string apply_body(const std::string& company, const std::string& template_id,
                       const std::optional<std::vector<std::string>>& selection = std::nullopt) {
    json body{{"company_id", company}, {"template_id", template_id}};
    if (selection) body["selected_account_ids"] = *selection;
    return body.dump();
}

// Puts a template document in the `templates` folder of the server's own directory while the
// server is already running. The tests expect the next request to see it without a restart. The
// stream is a temporary, so the file is flushed and closed before this returns.
void write_local_template(const TestServer& server, const std::string& file, const std::string& text) {
    const auto folder = server.dir() / "templates";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / file, std::ios::binary) << text;
}

// `accounts` is pasted in as raw JSON, one or more objects separated by commas, and nothing is
// escaped. The document has no icon and no tax year, and it holds exactly one journal, so applying
// it also has a journal to store or roll back.
std::string local_doc(const std::string& id, const std::string& accounts) {
    return R"({"schema_version":"1.0","id":")" + id +
           R"(","name":{"nl":"Lokaal"},"description":{"nl":"Eigen"},"country":"NL","accounts":[)" + accounts +
           R"(],"journals":[{"id":"MEMO","description":"Memoriaal","journal_type":"Memorial"}]})";
}

}  // namespace

TEST(CoaTemplates, CatalogueAndOneTemplate) {
    TestServer server;
    const auto h = session_headers(create_user_with_session(server.db_file(), "boss"));
    const auto client = server.client();

    auto list = client.get("/api/v1/coa-templates", h);
    ASSERT_EQ(list.status, 200) << list.body;
    const auto items = json::parse(list.body)["items"];
    std::vector<std::string> ids;
    std::vector<int> accounts;
    std::vector<int> journals;
    // The three vectors are filled in response order, so the comparisons below check the order of
    // the catalogue as well as its contents. Entries at the same index belong together:
    // `zzp-dienst` is last, with 39 accounts and 4 journals.
    for (const auto& t : items) {
        ids.push_back(t["id"]);
        accounts.push_back(t["account_count"]);
        journals.push_back(t["journal_count"]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"algemeen", "bouw", "creatief", "detailhandel", "groothandel", "horeca",
                                             "transport", "verhuur", "zorg", "zzp-dienst"}));
    EXPECT_EQ(accounts, (std::vector<int>{47, 46, 40, 45, 56, 49, 42, 40, 36, 39}));
    EXPECT_EQ(journals, (std::vector<int>{4, 4, 4, 5, 4, 5, 4, 4, 4, 4}));
    // `ordered_json` keeps the keys as they arrived, so comparing the dump also fixes the order of
    // the keys, not just their values.
    EXPECT_EQ(items[0].dump(),
              R"({"id":"algemeen","name":{"nl":"Algemeen","en":"General","de":"Allgemein","fr":"Général"},)"
              R"("description":{"nl":"Generiek MKB-rekeningschema. Goed startpunt als geen branche-template precies past — kies een specifiekere template als die bestaat.",)"
              R"("en":"Generic SME chart of accounts. Good starting point when no industry template fits — pick a more specific template if available."},)"
              R"("icon":"📦","country":"NL","tax_year_min":2024,"branches":["algemeen","overig","general"],)"
              R"("account_count":47,"journal_count":4})");

    // The country is compared without regard to case but as a whole, so `NLD` finds nothing. An
    // empty value is a filter that matches no template; it does not mean unfiltered.
    for (const auto& [country, count] : std::vector<std::pair<std::string, std::size_t>>{
             {"NL", 10}, {"nl", 10}, {"Nl", 10}, {"DE", 0}, {"NLD", 0}, {"", 0}}) {
        auto res = client.get("/api/v1/coa-templates?country=" + country, h);
        EXPECT_EQ(json::parse(res.body)["items"].size(), count) << country;
    }

    auto one = client.get("/api/v1/coa-templates/zzp-dienst", h);
    ASSERT_EQ(one.status, 200);
    const auto doc = json::parse(one.body);
    // The detail must agree with the `account_count` of 39 that the catalogue gave for the same
    // id.
    EXPECT_EQ(doc["accounts"].size(), 39U);
    EXPECT_FALSE(doc.contains("extends"));
    // This account has no `default_vat_code` key at all, while account 80003 below does: a field
    // without a value is left out of the detail instead of being sent as null.
    EXPECT_EQ(doc["accounts"][0].dump(),
              R"({"id":"02000","description":{"nl":"Inventaris en hardware"},"account_type":"Balance","category":"Vaste activa"})");
    // The raw string needs the `j` delimiter because `(verlegd)"` contains a parenthesis followed
    // by a quote, which would end a plain raw string. Searching the body text checks the key order
    // too.
    EXPECT_NE(one.body.find(R"j({"id":"80003","description":{"nl":"Omzet diensten EU (verlegd)"},"account_type":"ProfitLoss","default_vat_code":"0uit","category":"Omzet"})j"),
              std::string::npos);
    // Position 1 is directly after the opening brace, so these two must be the first keys of the
    // document.
    EXPECT_EQ(one.body.find("\"schema_version\":\"1.0\",\"id\":\"zzp-dienst\""), 1U);

    // Ids are matched exactly, unlike the country filter: `Algemeen` is not `algemeen`.
    for (const std::string id : {"Algemeen", "schema", "nope"}) {
        auto res = client.get("/api/v1/coa-templates/" + id, h);
        EXPECT_EQ(res.status, 404) << id;
        EXPECT_EQ(json::parse(res.body)["error_params"]["entity"], "coa-template");
    }

    // A local document replaces a built-in one by id and adds new ids in order.
    write_local_template(server, "mijn.json", local_doc("algemeen", R"({"id":"1000","description":{"nl":"Kas","en":"Cash"},"account_type":"Balance"})"));
    write_local_template(server, "bakkerij.json", local_doc("bakkerij", R"({"id":"1000","description":{"nl":"Kas"},"account_type":"Balance"})"));
    auto with_local = json::parse(client.get("/api/v1/coa-templates", h).body)["items"];
    // Ten built-in templates plus one new id make 11; the local `algemeen` takes an existing place
    // and adds nothing to the count.
    ASSERT_EQ(with_local.size(), 11U);
    // The local document replaces the built-in one as a whole. Merging the two would give more
    // than this single account.
    EXPECT_EQ(with_local[0]["account_count"], 1);
    EXPECT_EQ(with_local[1]["id"], "bakkerij");
    // The catalogue sends null for a field the template lacks, whereas the detail of the same
    // template, checked below, omits the key. A client has to handle both forms.
    EXPECT_TRUE(with_local[1]["icon"].is_null());
    EXPECT_TRUE(with_local[1]["tax_year_min"].is_null());
    const auto local_one = json::parse(client.get("/api/v1/coa-templates/bakkerij", h).body);
    EXPECT_FALSE(local_one.contains("icon"));
    EXPECT_FALSE(local_one.contains("tax_year_min"));
}

// The steps share one database and build on each other: `acme` collects the result of three
// applications, so their order matters. The other companies start empty, which keeps their counts
// independent.
TEST(CoaTemplates, ApplyCreatesWhatTheCompanyLacksInOneTransaction) {
    TestServer server;
    const auto db = server.db_file();
    create_company(db, "acme", "Acme BV");
    create_company(db, "beta", "Beta BV");
    create_company(db, "gamma", "Gamma BV");
    const auto h = session_headers(create_user_with_session(db, "boss"));
    const auto client = server.client();

    auto first = client.post("/api/v1/coa-templates/apply", apply_body("acme", "algemeen"), h);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body,
              R"({"status":"applied","template_id":"algemeen","result":{"accounts_created":47,"accounts_skipped_existing":0,)"
              R"("journals_created":4,"journals_skipped_existing":0,"default_widgets":["stats","missing-bookings",)"
              R"("liquidity-forecast","monthly-trend","quick-actions","shortcuts"]}})");
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 47);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM journals WHERE company_id = 'acme'"), 4);
    // In SQLite `||` gives NULL as soon as one operand is NULL, so `IFNULL` keeps an absent
    // `rgs_code` from wiping out the whole text. The `-` at the end therefore stands for no code.
    EXPECT_EQ(db_text(db, "SELECT description || '|' || account_type || '|' || category || '|' || IFNULL(rgs_code, '-') "
                          "FROM ledger_accounts WHERE company_id = 'acme' AND id = '44200'"),
              "Wegenbelasting / verzekering voertuig|ProfitLoss|Kosten — Voertuig|-");

    // Applying the same template again is harmless to the books: it succeeds and reports all 47
    // accounts and 4 journals as skipped.
    auto second = json::parse(client.post("/api/v1/coa-templates/apply", apply_body("acme", "algemeen"), h).body);
    EXPECT_EQ(second["result"]["accounts_created"], 0);
    EXPECT_EQ(second["result"]["accounts_skipped_existing"], 47);
    EXPECT_EQ(second["result"]["journals_created"], 0);
    EXPECT_EQ(second["result"]["journals_skipped_existing"], 4);

    // A second template adds only what is missing and leaves existing accounts alone.
    auto retail = json::parse(client.post("/api/v1/coa-templates/apply", apply_body("acme", "detailhandel"), h).body);
    // 17 created and 28 skipped add up to the 45 accounts of `detailhandel`. Four of its five
    // journals exist already, which leaves `KAS` as the new one.
    EXPECT_EQ(retail["result"]["accounts_created"], 17);
    EXPECT_EQ(retail["result"]["accounts_skipped_existing"], 28);
    EXPECT_EQ(retail["result"]["journals_created"], 1);
    EXPECT_EQ(db_text(db, "SELECT description FROM ledger_accounts WHERE company_id = 'acme' AND id = '02000'"), "Inventaris");
    EXPECT_EQ(db_text(db, "SELECT journal_type FROM journals WHERE company_id = 'acme' AND id = 'KAS'"), "Cash");

    auto some = json::parse(client.post("/api/v1/coa-templates/apply",
                                        apply_body("beta", "algemeen", std::vector<std::string>{"10000", "11000", "99999", "10000"}), h)
                                .body);
    // Four ids are sent but two accounts result: the unknown `99999` is ignored and the repeated
    // `10000` counts once. Neither shows up as skipped.
    EXPECT_EQ(some["result"]["accounts_created"], 2);
    EXPECT_EQ(some["result"]["accounts_skipped_existing"], 0);
    // The selection applies to accounts alone; the journals are created whatever was selected, as
    // the empty selection below shows as well.
    EXPECT_EQ(some["result"]["journals_created"], 4);
    auto none = json::parse(client.post("/api/v1/coa-templates/apply",
                                        apply_body("gamma", "zorg", std::vector<std::string>{}), h).body);
    EXPECT_EQ(none["result"]["accounts_created"], 0);
    EXPECT_EQ(none["result"]["journals_created"], 4);

    auto unknown = client.post("/api/v1/coa-templates/apply", apply_body("gamma", "Algemeen"), h);
    EXPECT_EQ(unknown.status, 404);

    // A template whose account cannot be stored leaves nothing behind, also not the
    // journals and accounts before it; the Dutch text is what a company gets.
    write_local_template(server, "fout.json",
                         local_doc("fout", R"({"id":"1000","description":{"nl":"Kas","en":"Cash"},"account_type":"Balance"},)"
                                           R"({"id":"1100","description":{"nl":"Bezit"},"account_type":"Asset"})"));
    create_company(db, "delta", "Delta BV");
    auto bad = client.post("/api/v1/coa-templates/apply", apply_body("delta", "fout"), h);
    EXPECT_EQ(bad.status, 400);
    // The account type `Asset` is refused by a check constraint of the database, and that comes
    // back as a 400 with its own key.
    EXPECT_EQ(json::parse(bad.body)["error_key"], "error.check_constraint");
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'delta'"), 0);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM journals WHERE company_id = 'delta'"), 0);
    // Selecting just account 1000 leaves the refused one out, so the same template now goes
    // through. The stored text is `Kas`, not the English `Cash`.
    auto good = client.post("/api/v1/coa-templates/apply", apply_body("delta", "fout", std::vector<std::string>{"1000"}), h);
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(db_text(db, "SELECT description FROM ledger_accounts WHERE company_id = 'delta' AND id = '1000'"), "Kas");

    // A built-in template's VAT-return mapping lands in the same transaction: when it
    // cannot be stored, neither can the accounts and journals.
    create_company(db, "epsilon", "Epsilon BV");
    // The trigger makes the mapping insert fail for `epsilon` alone, after the template itself has
    // proved valid for `acme`. That isolates the rollback of the mapping step.
    db_exec(db, "CREATE TRIGGER test_refuse_mapping BEFORE INSERT ON ob_rubriek_mapping "
                "WHEN NEW.company_id = 'epsilon' BEGIN SELECT RAISE(ABORT, 'mapping refused'); END");
    auto refused = client.post("/api/v1/coa-templates/apply", apply_body("epsilon", "algemeen"), h);
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'epsilon'"), 0);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM journals WHERE company_id = 'epsilon'"), 0);
    db_exec(db, "DROP TRIGGER test_refuse_mapping");
    // The retry succeeds once the trigger is gone, so the refused attempt left nothing that stands
    // in its way.
    EXPECT_EQ(client.post("/api/v1/coa-templates/apply", apply_body("epsilon", "algemeen"), h).status, 200);
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ob_rubriek_mapping WHERE company_id = 'epsilon'"), 13);
    // `delta` used a local template, and no VAT-return mapping was written for it.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ob_rubriek_mapping WHERE company_id = 'delta'"), 0);
}

TEST(CoaTemplates, ApplyNeedsTheCompanyAndTheRightToManageIt) {
    TestServer server;
    const auto db = server.db_file();
    create_company(db, "acme", "Acme BV");
    create_company(db, "beta", "Beta BV");
    const auto clerk = create_user_with_session(db, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    const auto klant = create_user_with_session(db, "klant", {{"acme", "Klant"}}, {"acme"});
    const auto client = server.client();

    // The company in the body decides, not the one in the query. The clerk belongs to `acme`, yet
    // naming `beta` in the body is refused.
    auto other = client.post("/api/v1/coa-templates/apply?company_id=acme", apply_body("beta", "algemeen"), session_headers(clerk));
    EXPECT_EQ(other.status, 403);
    auto denied = client.post("/api/v1/coa-templates/apply?company_id=acme", apply_body("acme", "algemeen"), session_headers(klant));
    // Two refusals with different codes: 403 when the company is out of reach, 400 with
    // `error.permission_denied` when the company is reachable but the role lacks the right.
    EXPECT_EQ(denied.status, 400);
    EXPECT_EQ(json::parse(denied.body)["error_key"], "error.permission_denied");
    // Counted over all companies, so neither refusal may have written to `acme` or `beta`.
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ledger_accounts"), 0);

    auto own = client.post("/api/v1/coa-templates/apply?company_id=acme", apply_body("acme", "bouw"), session_headers(clerk));
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(db_scalar(db, "SELECT COUNT(*) FROM ledger_accounts WHERE company_id = 'acme'"), 46);
    // The catalogue needs no company: any signed-in user may read it.
    EXPECT_EQ(client.get("/api/v1/coa-templates?company_id=acme", session_headers(klant)).status, 200);
}

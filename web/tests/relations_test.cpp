// Relations over HTTP: the JSON form, list and get, create, update and delete with their
// access checks, the Chamber of Commerce look-up against a local stand-in register, and
// the privacy export and erasure.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

#include "fake_http_server.hpp"
#include "test_server.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using nlohmann::json;

namespace {

// Every address built here has all four keys and shares one postal code and country. The server
// refuses an address object with a key missing, so a test that wants an incomplete one builds it
// by hand instead.
json address(const std::string& street, const std::string& city) {
    return json{{"street", street}, {"city", city}, {"postal_code", "1234AB"}, {"country", "NL"}};
}

// The shortest body the tests send that the create route accepts. The bank_accounts key has to be
// there even when the list is empty, as the 422 for the body without it shows. Tests change the
// returned copy to add optional fields or to break it.
json relation_body(const std::string& company, const std::string& id, const std::string& name) {
    return json{{"company_id", company},
                {"id", id},
                {"name", name},
                {"tax_registration_country", "NL"},
                {"street_address", address("Dorpsstraat 1", "Ergens")},
                {"bank_accounts", json::array()}};
}

// Writes straight into the database, past the routes and their checks. The transaction goes in
// with INSERT OR IGNORE, so several calls with the same tx and a different line_nr give one
// transaction with several lines. The arguments are spliced into the SQL as they stand, so none
// may hold a single quote.
void book_line_for(const std::filesystem::path& db, const std::string& company, int tx, const std::string& date,
                   const std::string& relation, const std::string& invoice_ref, int line_nr = 1) {
    db_exec(db, "INSERT OR IGNORE INTO transactions (company_id, id, journal_id, description, period_number, "
                "fiscal_year, date) VALUES ('" + company + "', " + std::to_string(tx) + ", 'VRK', 'Factuur " +
                    std::to_string(tx) + "', 3, 2024, '" + date + "')");
    // An empty invoice_ref is stored as SQL NULL, not as empty text, which is why the export test
    // expects null for a line booked without one.
    db_exec(db, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                "description, amount, debit_credit, relation_id, invoice_ref) VALUES ('" + company + "', " +
                    std::to_string(tx) + ", " + std::to_string(line_nr) + ", '1300', '" + date +
                    "', 'Debiteur', '100.00', 'Debit', '" + relation + "', " +
                    (invoice_ref.empty() ? std::string("NULL") : "'" + invoice_ref + "'") + ")");
}

// Google Test builds a new fixture object for each test, and with it a new server and
// administrator. The tests depend on that: many count the rows of a whole table and would fail on
// relations left by another test.
class Relations : public ::testing::Test {
protected:
    Relations() : db_(server_.db_file()), admin_(create_user_with_session(db_, "boss")) {}

    // Requests go out in the administrator's session, so tests of other users call the client
    // directly. A null body, the default, is sent as an empty request body; without that check
    // dump() would send the four letters "null".
    HttpResult call(const std::string& method, const std::string& path, const json& body = nullptr) const {
        return server_.client().request(method, path, body.is_null() ? std::string() : body.dump(),
                                        session_headers(admin_));
    }

    // The order of these three members matters. C++ initialises members in the order they are
    // declared, and db_ is taken from server_ while admin_ is created in db_, so moving one up
    // would use a member before it exists.
    TestServer server_;
    std::filesystem::path db_;
    TestUser admin_;
};

TEST_F(Relations, CreateGetAndTheJsonForm) {
    auto created = call("POST", "/api/v1/relations", relation_body("default", "C042", "Klant BV"));
    ASSERT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(created.body, R"({"status":"created","id":"C042"})");

    // A create on an id in use is a conflict and does not turn into an update: the stored name
    // must still be the one from the first call.
    auto again = call("POST", "/api/v1/relations", relation_body("default", "C042", "Andere naam"));
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(json::parse(again.body)["error_key"], "error.already_exists");
    EXPECT_EQ(db_text(db_, "SELECT name FROM relations WHERE id = 'C042'"), "Klant BV");

    auto got = call("GET", "/api/v1/relations/get?id=C042");
    ASSERT_EQ(got.status, 200);
    // Compared as text, because this also fixes the order of the keys and that a missing value is
    // written as null instead of left out. Parsing into nlohmann::json first would lose the order,
    // as that type sorts its keys. The query names no company and the answer comes from "default".
    EXPECT_EQ(got.body,
              R"({"company_id":"default","id":"C042","name":"Klant BV","contact":null,"telephone":null,"fax":null,)"
              R"("email":null,"website":null,"commerce_nr":null,"tax_registration_country":"NL","tax_ident":null,)"
              R"("street_address":{"street":"Dorpsstraat 1","city":"Ergens","postal_code":"1234AB","country":"NL"},)"
              R"("postal_address":null,"bank_accounts":[],"buyer_reference":null,"oin":null})");

    // Bodies that do not fit are refused before anything is written.
    struct Refusal {
        json body;
        std::string names;
    };
    json no_banks = relation_body("default", "C043", "X");
    no_banks.erase("bank_accounts");
    json postal_without_country = relation_body("default", "C044", "X");
    postal_without_country["postal_address"] = json{{"street", "a"}, {"city", "b"}, {"postal_code", "c"}};
    json numeric_phone = relation_body("default", "C045", "X");
    numeric_phone["telephone"] = 612345678;
    // Each body breaks one thing: a required list is missing, a nested address lacks a key, a
    // number stands where text belongs. The message has to name the field at fault, so the caller
    // can tell which one it was.
    for (const auto& c : std::vector<Refusal>{{no_banks, "bank_accounts"}, {postal_without_country, "country"},
                                              {numeric_phone, "telephone"}}) {
        auto r = call("POST", "/api/v1/relations", c.body);
        EXPECT_EQ(r.status, 422) << c.names;
        EXPECT_NE(r.body.find("Failed to deserialize the JSON body into the target type: "), std::string::npos);
        EXPECT_NE(r.body.find(c.names), std::string::npos) << r.body;
    }
    // Only C042 from the start of the test may be there; C043 to C045 must have left nothing.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations"), 1);

    // Unknown keys are dropped; blank names and ids are refused by name first.
    json extra = relation_body("default", "C046", "Extra");
    // An unknown key is put both on the relation itself and inside its postal address, since both
    // levels have to ignore it.
    extra["kind"] = "customer";
    extra["postal_address"] = address("Postbus 9", "Elders");
    extra["postal_address"]["unknown"] = true;
    EXPECT_EQ(call("POST", "/api/v1/relations", extra).status, 200);
    // Id and name are both blank here, and the error speaks of the name, which shows the order of
    // the two checks. The body has the right shape, so the answer is 400 and not the 422 of a body
    // that cannot be read.
    auto blank = call("POST", "/api/v1/relations", relation_body("default", " ", "   "));
    EXPECT_EQ(blank.status, 400);
    EXPECT_EQ(json::parse(blank.body)["error"], "Relation name cannot be empty");
    // Two bank accounts with the same number: nothing of the relation is stored.
    json twice = relation_body("default", "C047", "Dubbel");
    // The second account also has a bank_id, so the two entries differ and only the number is the
    // same: the number alone decides what counts as a duplicate. The relation itself would be
    // valid, hence the check below that no row of it stays behind.
    twice["bank_accounts"] = json::array({{{"account_nr", "NL01"}}, {{"account_nr", "NL01"}, {"bank_id", "B"}}});
    EXPECT_EQ(call("POST", "/api/v1/relations", twice).status, 409);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations WHERE id = 'C047'"), 0);

    // A missing id is treated as an empty one: the answer is "not found" with an empty id in its
    // parameters, not a complaint about the request.
    auto missing = call("GET", "/api/v1/relations/get");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(json::parse(missing.body)["error_params"], (json{{"entity", "Relation"}, {"id", ""}}));
}

// The two forms may be mixed in one body: the relation, its address and the first bank account are
// arrays here, while the second account is an object. In an array the position alone says which
// field is meant, so a null has to hold the place of each value left out.
TEST_F(Relations, RecordsAlsoComeAsArraysOfTheirFieldValues) {
    // A relation as its 14 values in field order, with an address and a bank account as arrays.
    const json as_array = json::parse(
        R"(["default","C050","Array BV","Jan",null,null,"info@array.test",null,null,"NL","NL001",)"
        R"(["Laan 2","Delft","2611AA","NL"],null,[["NL91ABNA0417164300",null],{"account_nr":"NL02"}]])");
    auto created = call("POST", "/api/v1/relations", as_array);
    ASSERT_EQ(created.status, 200) << created.body;
    auto got = json::parse(call("GET", "/api/v1/relations/get?id=C050").body);
    EXPECT_EQ(got["contact"], "Jan");
    EXPECT_EQ(got["street_address"]["postal_code"], "2611AA");
    // Bank accounts come back sorted by number, not in the order sent: NL91 went in first and NL02
    // is returned first.
    EXPECT_EQ(got["bank_accounts"],
              json::parse(R"([{"account_nr":"NL02","bank_id":null},{"account_nr":"NL91ABNA0417164300","bank_id":null}])"));

    // Every element must be there: a short array names the record and its length.
    struct Refusal {
        std::string body;
        std::string names;
    };
    // The first array is itself too short. The other two have all 14 relation values and fall
    // short one level down, in the address and in the bank account, so the error must name the
    // inner record and the inner length.
    for (const auto& c : std::vector<Refusal>{
             {R"(["default","C051","Kort"])", "invalid length 3, expected struct Relation with 14 elements"},
             {R"(["default","C052","X",null,null,null,null,null,null,"NL",null,["a","b","c"],null,[]])",
              "invalid length 3, expected struct Address with 4 elements"},
             {R"(["default","C053","X",null,null,null,null,null,null,"NL",null,["a","b","c","NL"],null,[["NL01"]]])",
              "invalid length 1, expected struct BankAccount with 2 elements"}}) {
        auto r = server_.client().request("POST", "/api/v1/relations", c.body, session_headers(admin_));
        EXPECT_EQ(r.status, 422) << c.body;
        EXPECT_NE(r.body.find(c.names), std::string::npos) << r.body;
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations"), 1);
}

// What a customer's e-invoices need: the reference its buyer asks for and a government
// body's OIN, kept with the relation through create, update, list, export and erasure.
TEST_F(Relations, KeepTheBuyerReferenceAndOinForInvoices) {
    json body = relation_body("default", "GEM", "Gemeente Delft");
    body["buyer_reference"] = "Afdeling Inkoop 12";
    body["oin"] = "00000001001234567000";
    ASSERT_EQ(call("POST", "/api/v1/relations", body).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/relations", relation_body("default", "PLAIN", "Zonder")).status, 200);
    auto got = json::parse(call("GET", "/api/v1/relations/get?id=GEM").body);
    EXPECT_EQ(got["buyer_reference"], "Afdeling Inkoop 12");
    EXPECT_EQ(got["oin"], "00000001001234567000");
    // The checks by position below rely on the list's default order, which is by id: GEM comes
    // before PLAIN.
    const auto listed = json::parse(call("GET", "/api/v1/relations").body)["items"];
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0]["oin"], "00000001001234567000");
    EXPECT_TRUE(listed[1]["oin"].is_null());
    EXPECT_TRUE(listed[1]["buyer_reference"].is_null());

    // An update replaces them like every other field.
    body["buyer_reference"] = "PO per order";
    // Leaving the key out of an update clears the stored value. The update is no merge, so a
    // client that sends only the changed fields would lose the rest.
    body.erase("oin");
    ASSERT_EQ(call("PUT", "/api/v1/relations/update", body).status, 200);
    // In SQL, joining text with NULL gives NULL, so COALESCE is needed to see an empty oin next to
    // the reference.
    EXPECT_EQ(db_text(db_, "SELECT buyer_reference || '|' || COALESCE(oin, 'none') FROM relations WHERE id = 'GEM'"),
              "PO per order|none");

    // A value that is no text refuses the body; nothing changes.
    body["oin"] = 190;
    auto refused = call("PUT", "/api/v1/relations/update", body);
    EXPECT_EQ(refused.status, 422);
    EXPECT_NE(refused.body.find("oin"), std::string::npos) << refused.body;
    json other = relation_body("default", "NEW", "Nieuw");
    other["buyer_reference"] = json::array();
    EXPECT_EQ(call("POST", "/api/v1/relations", other).status, 422);
    // One count covers both refusals: a stored NEW would add a row, and so would GEM if the
    // refused update had written its oin, which the update before it had cleared.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations WHERE id = 'NEW' OR oin IS NOT NULL"), 0);

    // The privacy export shows them; the erasure removes the reference with the rest.
    EXPECT_EQ(json::parse(call("GET", "/api/v1/relations/gdpr-export?id=GEM").body)["relation"]["buyer_reference"],
              "PO per order");
    ASSERT_EQ(call("POST", "/api/v1/relations/gdpr-erase?id=GEM").status, 200);
    // Erasing keeps the row and empties its fields, so the id must still be found, now without a
    // reference.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations WHERE id = 'GEM' AND buyer_reference IS NULL"), 1);
}

TEST_F(Relations, ListSearchesSortsAndPages) {
    for (const auto& [id, name, city] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"R1", "Acme", "Utrecht"}, {"R2", "abc handel", "Amsterdam"}, {"R3", "Zeta", "Zwolle"}}) {
        json body = relation_body("default", id, name);
        body["street_address"]["city"] = city;
        ASSERT_EQ(call("POST", "/api/v1/relations", body).status, 200);
    }
    // Puts a page into one string, the total and then the ids in order: "3:R1,R2,R3,". The total
    // counts all matches and not those on the page, so a page past the end reads "3:".
    const auto ids = [&](const std::string& query) {
        auto r = call("GET", "/api/v1/relations" + query);
        EXPECT_EQ(r.status, 200) << query << " " << r.body;
        const json page = json::parse(r.body);
        std::string out = std::to_string(page["total"].get<int>()) + ":";
        for (const auto& item : page["items"]) out += item["id"].get<std::string>() + ",";
        return out;
    };
    // Without sort_by the order is by id. By name it would differ: "abc handel" would come first
    // when case is ignored, and last when it is not.
    EXPECT_EQ(ids(""), "3:R1,R2,R3,");
    EXPECT_EQ(ids("?search=ACME"), "1:R1,");
    // The pattern asks for an "a", any one character and a "c". That fits "abc handel" but not
    // "Acme", where the "c" follows the "a" directly.
    EXPECT_EQ(ids("?search=a_c"), "1:R2,");  // "_" is a wildcard
    EXPECT_EQ(ids("?search="), "3:R1,R2,R3,");
    // Descending by city: Zwolle, Utrecht, Amsterdam.
    EXPECT_EQ(ids("?sort_by=city&sort_dir=desc"), "3:R3,R1,R2,");
    // Only the lower-case "desc" turns the order round. "DESC" is not refused but sorts ascending:
    // Amsterdam, Utrecht, Zwolle.
    EXPECT_EQ(ids("?sort_by=city&sort_dir=DESC"), "3:R2,R1,R3,");
    // All three relations have country NL, so the order seen here is that of the id, and it is
    // reversed along with the direction.
    EXPECT_EQ(ids("?sort_by=country&sort_dir=desc"), "3:R3,R2,R1,");
    // Pages count from 1: with two on a page, the second holds just the third relation.
    EXPECT_EQ(ids("?per_page=2&page=2"), "3:R3,");
    // A page size of zero is accepted and gives no items, while the total stays complete.
    EXPECT_EQ(ids("?per_page=0"), "3:");
    EXPECT_EQ(ids("?page=9"), "3:");
    // A page number below zero and a parameter given twice are errors of the caller. Neither is
    // silently replaced by a default.
    EXPECT_EQ(call("GET", "/api/v1/relations?page=-1").status, 400);
    EXPECT_EQ(call("GET", "/api/v1/relations?page=1&page=2").status, 400);
}

TEST_F(Relations, UpdateReplacesAnExistingRelationOnly) {
    json body = relation_body("default", "C042", "Klant BV");
    // Mind the braces: the outer pair is the array, the next an object and the innermost a key
    // with its value. nlohmann::json reads a list made up of pairs that start with a string as an
    // object, so one level fewer gives another shape.
    body["bank_accounts"] = json::array({{{"account_nr", "NL01BANK"}, {"bank_id", nullptr}}});
    ASSERT_EQ(call("POST", "/api/v1/relations", body).status, 200);

    body["name"] = "Klant Nieuw BV";
    body["email"] = "info@klant.nl";
    body["bank_accounts"] = json::array({{{"account_nr", "NL02BANK"}}});
    // The route takes the id from the body, not from the URL.
    auto updated = call("PUT", "/api/v1/relations/update", body);
    ASSERT_EQ(updated.status, 200) << updated.body;
    EXPECT_EQ(updated.body, R"({"status":"updated"})");
    EXPECT_EQ(db_text(db_, "SELECT name || '|' || email FROM relations WHERE id = 'C042'"), "Klant Nieuw BV|info@klant.nl");
    // The list of accounts is replaced as a whole: NL01BANK was not in the update, so it is gone
    // and not kept beside the new one.
    EXPECT_EQ(db_text(db_, "SELECT group_concat(account_nr) FROM relation_bank_accounts WHERE relation_id = 'C042'"),
              "NL02BANK");

    // An empty list is an instruction too: it removes the last account. Were it read as "no
    // change", a user could never clear the list.
    body["bank_accounts"] = json::array();
    ASSERT_EQ(call("PUT", "/api/v1/relations/update", body).status, 200);
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relation_bank_accounts"), 0);

    // A relation that does not exist is not found, with or without bank accounts, and
    // nothing is written.
    for (const json& banks : {json::array(), json::array({{{"account_nr", "NL03"}}})}) {
        // An update never creates. With a bank account in the body there is a second table to
        // write to, so the missing relation has to be noticed on that path as well.
        json ghost = relation_body("default", "GHOST", "Niemand");
        ghost["bank_accounts"] = banks;
        auto r = call("PUT", "/api/v1/relations/update", ghost);
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(json::parse(r.body)["error_params"], (json{{"entity", "Relation"}, {"id", "GHOST"}}));
    }
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations"), 1);
}

TEST_F(Relations, DeleteRefusesARelationThatBookingLinesName) {
    ASSERT_EQ(call("POST", "/api/v1/relations", relation_body("default", "C042", "Klant BV")).status, 200);
    ASSERT_EQ(call("POST", "/api/v1/relations", relation_body("default", "C050", "Los")).status, 200);
    // One line on C042 is enough to hold it, even without an invoice reference. C050 has no lines
    // and shows that the refusal depends on the lines and not on the route.
    book_line_for(db_, "default", 1, "2024-03-01", "C042", "");

    auto refused = call("DELETE", "/api/v1/relations/delete?id=C042");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json::parse(refused.body)["error"], "Cannot delete relation 'C042': 1 transaction lines reference it");
    EXPECT_EQ(json::parse(refused.body)["error_key"], "error.validation");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations WHERE id = 'C042'"), 1);

    auto deleted = call("DELETE", "/api/v1/relations/delete?id=C050");
    EXPECT_EQ(deleted.body, R"({"status":"deleted"})");
    // Deleting is not repeatable: the second call finds nothing and answers 404, and so does a
    // call without an id.
    EXPECT_EQ(call("DELETE", "/api/v1/relations/delete?id=C050").status, 404);
    EXPECT_EQ(call("DELETE", "/api/v1/relations/delete").status, 404);
}

// What keeps acting on a relation holds it: a booking template (by its own relation or a
// line's), a recurring one, a bank match rule, a draft not yet booked and a held change of
// the relation. The delete is refused naming them, and goes once the last lets go; what
// no longer acts (a booked or rejected draft, a decided change, another company's
// template) holds nothing.
TEST_F(Relations, DeleteRefusesARelationThatASettingStillNames) {
    ASSERT_EQ(call("POST", "/api/v1/relations", relation_body("default", "L002", "Jan de Vries")).status, 200);
    create_company(db_, "acme", "Acme BV");
    // Holds L002 only inside the JSON text of a template's lines. The template 'huur' uses it with
    // its own relation_id NULL, so a check of the column alone would miss this holder.
    const std::string line = R"([{"account_id":"4000","description":"Huur","amount":"10.00","debit_credit":"Debit",)"
                             R"("relation_id":"L002"}])";
    // The lines of 'kapot' are no JSON at all; the search for holders has to get past them and
    // still answer. 'elders' names L002 in both places but belongs to acme, and 'pc0' is already
    // rejected, so neither may turn up in a message.
    db_exec(db_, "INSERT INTO booking_templates (id, company_id, name, journal_id, lines, relation_id, is_recurring) "
                 "VALUES ('huur', 'default', 'Huur', 'MEM', '" + line + "', NULL, 0), "
                 "('tpl', 'default', 'T', 'MEM', '[]', 'L002', 0), "
                 "('abon', 'default', 'Abonnement', 'MEM', '[]', 'L002', 1), "
                 "('elders', 'acme', 'Elders', 'MEM', '" + line + "', 'L002', 1), "
                 "('kapot', 'default', 'Kapot', 'MEM', 'geen json', NULL, 0);"
                 "INSERT INTO pending_changes (id, company_id, entity_type, operation, entity_id, payload_json, status) "
                 "VALUES ('pc1', 'default', 'relation', 'update', 'L002', '{}', 'pending'), "
                 "('pc0', 'default', 'relation', 'update', 'L002', '{}', 'rejected')");
    // The matched argument goes into the SQL without added quotes, so callers pass NULL or a value
    // with its own quotes, such as 'L002' in single quotes. The other arguments are quoted here.
    const auto draft = [&](const std::string& id, const std::string& status, const std::string& matched,
                           const std::string& line_relation) {
        db_exec(db_, "INSERT INTO integration_events (id, integration_id, company_id, provider, external_id, event_type, "
                     "payload_json, processed_at, match_status, matched_relation_id, suggested_lines_json) VALUES ('" +
                         id + "', 'I1', 'default', 'mollie', 'x-" + id + "', 'payment.paid', '{}', '2024-03-15', '" +
                         status + "', " + matched + ", '{\"date\":\"2024-03-15\",\"lines\":[{\"account_id\":\"1100\","
                         "\"relation_id\":\"" + line_relation + "\"}]}')");
    };
    // E1 names the relation only in its suggested line and E2 only as its matched relation, which
    // gives "'E1' and 1 more" in the messages. E3 and E4 name it too but are already settled, so
    // the count must not reach 3 or 4.
    draft("E1", "pending_review", "NULL", "L002");
    draft("E2", "pending_review", "'L002'", "X");
    draft("E3", "confirmed", "'L002'", "L002");
    draft("E4", "rejected", "NULL", "L002");
    auto rule = call("POST", "/api/v1/bank/match-rules",
                     {{"name", "Jan"}, {"counterparty_name_pattern", "%vries%"}, {"target_account_id", "8000"},
                      {"target_relation_id", "L002"}});
    ASSERT_EQ(rule.status, 200) << rule.body;
    // The id comes from the reply because the delete route, used further down to let this holder
    // go, needs it.
    const std::string rule_id = json::parse(rule.body)["id"];

    // Each holder let go in turn; the message names those that are left.
    struct Step {
        std::string holders;  // what the refusal names
        std::string release;  // the SQL that lets the first of them go
    };
    // The kinds of holder come in a fixed order, each with its first name and the number of
    // others: 'huur' and 'tpl' read as "'huur' and 1 more". 'abon' is recurring and forms a kind
    // of its own. Each release clears one whole kind, so every next message is the one before
    // without its first part.
    const std::vector<Step> steps = {
        {"booking template 'huur' and 1 more, recurring booking template 'abon', bank match rule 'Jan', "
         "integration draft 'E1' and 1 more, pending change 'pc1'",
         "DELETE FROM booking_templates WHERE id IN ('huur', 'tpl')"},
        {"recurring booking template 'abon', bank match rule 'Jan', integration draft 'E1' and 1 more, "
         "pending change 'pc1'",
         "UPDATE booking_templates SET relation_id = NULL WHERE id = 'abon'"},
        {"bank match rule 'Jan', integration draft 'E1' and 1 more, pending change 'pc1'", ""},
        {"integration draft 'E1' and 1 more, pending change 'pc1'",
         "UPDATE integration_events SET match_status = 'rejected' WHERE id IN ('E1', 'E2')"},
        {"pending change 'pc1'", "UPDATE pending_changes SET status = 'cancelled' WHERE id = 'pc1'"},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.holders);
        auto refused = call("DELETE", "/api/v1/relations/delete?id=L002");
        ASSERT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(json::parse(refused.body)["error"], "Cannot delete relation 'L002': it is named by " + step.holders);
        // A refused delete must leave the relation in place; the following rounds need it there.
        EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations WHERE id = 'L002'"), 1);
        // An empty release marks the step for the match rule, which is removed through its own
        // route instead of by SQL.
        if (step.release.empty()) {
            ASSERT_EQ(call("DELETE", "/api/v1/bank/match-rules/" + rule_id).status, 200);
        } else {
            db_exec(db_, step.release);
        }
    }
    // At this point the confirmed and rejected drafts, the rejected change, acme's template and
    // the unreadable one still exist, and the delete goes through all the same.
    EXPECT_EQ(call("DELETE", "/api/v1/relations/delete?id=L002").body, R"({"status":"deleted"})");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations WHERE id = 'L002'"), 0);
}

TEST_F(Relations, WritesPassTheCompanyGuardAndThePermission) {
    create_company(db_, "acme", "Acme BV");
    create_company(db_, "other", "Other BV");
    // All three users have access to acme and differ only in their group there, so a difference in
    // the answers below comes from the permission and not from the company.
    const auto clerk = create_user_with_session(db_, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    const auto client_user = create_user_with_session(db_, "klant", {{"acme", "Klant"}}, {"acme"});
    const auto reader = create_user_with_session(db_, "reader", {{"acme", "Readonly"}}, {"acme"});
    const auto client = server_.client();

    // A clerk works in acme; a body naming another company is refused by the guard even
    // when the query names acme.
    EXPECT_EQ(client.post("/api/v1/relations?company_id=acme", relation_body("acme", "A1", "Een").dump(),
                          session_headers(clerk)).status,
              200);
    // The query passes for this clerk but the body names "other". Checking the query alone would
    // let a user write into a company he has no access to.
    auto foreign = client.post("/api/v1/relations?company_id=acme", relation_body("other", "O1", "Twee").dump(),
                               session_headers(clerk));
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(json::parse(foreign.body)["error_key"], "error.access_denied");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM relations WHERE company_id = 'other'"), 0);

    // Without relations.manage: create, update and delete are refused.
    struct Case {
        std::string method;
        std::string path;
        json body;
    };
    for (const auto& c : std::vector<Case>{{"POST", "/api/v1/relations?company_id=acme", relation_body("acme", "A2", "X")},
                                           {"PUT", "/api/v1/relations/update?company_id=acme", relation_body("acme", "A1", "X")},
                                           {"DELETE", "/api/v1/relations/delete?company_id=acme&id=A1", nullptr}}) {
        // Both users are refused, but not in the same way: the one in Klant gets 400 with
        // error.permission_denied, the one in Readonly gets 403. Code that looks at the status
        // alone will not treat them alike.
        auto r = client.request(c.method, c.path, c.body.is_null() ? "" : c.body.dump(), session_headers(client_user));
        EXPECT_EQ(r.status, 400) << c.method;
        EXPECT_EQ(json::parse(r.body)["error_key"], "error.permission_denied") << c.method;
        EXPECT_EQ(client.request(c.method, c.path, c.body.is_null() ? "" : c.body.dump(), session_headers(reader)).status,
                  403);
    }
    // The refused update would have made the name "X" and the refused delete would have removed
    // the row, so this one value rules out both.
    EXPECT_EQ(db_text(db_, "SELECT name FROM relations WHERE id = 'A1'"), "Een");
    EXPECT_EQ(client.get("/api/v1/relations/get?company_id=acme&id=A1", session_headers(reader)).status, 200);
    // A1 does not exist in "other", yet the answer is 403 and not 404: access is decided before
    // the look-up, so the reply does not tell whether an id exists there.
    EXPECT_EQ(client.get("/api/v1/relations/get?company_id=other&id=A1", session_headers(reader)).status, 403);
}

// ---------------------------------------------------------------- Chamber of Commerce

// A local stand-in for the register: answers every search with the set status and body
// and records what it was asked.
class StandInRegister {
public:
    StandInRegister() {
        // The handler captures this, so the object must stay where it is for as long as its server
        // runs. The mutex guards the three fields that both the handler and the test use.
        server_.route("GET", "/api/v1/zoeken", [this](const api::Request& req) {
            std::lock_guard lock(mutex_);
            // Stored as number and key with a bar between them, such as "12345678|geheim". A
            // missing parameter or header becomes empty text, so a request without a key is still
            // recorded.
            requests_.push_back(req.query_param("kvkNummer").value_or("") + "|" + req.header("apikey").value_or(""));
            return api::Response::json(status_, body_);
        });
    }
    // Stays in force for every later request until it is called again. Status and body change
    // under one lock, so no request can get the new status with the old body.
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    // Returns a copy made under the lock, so the caller can go through it while further requests
    // come in.
    std::vector<std::string> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    [[nodiscard]] int port() const { return server_.port(); }

private:
    FakeHttpServer server_;
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = "{}";
    std::vector<std::string> requests_;
};

TEST_F(Relations, ChamberOfCommerceLookupAgainstALocalRegister) {
    StandInRegister kvk;
    // INSERT OR REPLACE lets the test change the same key again and again. A new value has to work
    // from the next look-up on, as the server is not restarted in between.
    const auto set = [&](const std::string& key, const std::string& value) {
        db_exec(db_, "INSERT OR REPLACE INTO settings (company_id, key, value) VALUES ('default', '" + key + "', '" +
                         value + "')");
    };
    const std::string base = "http://127.0.0.1:" + std::to_string(kvk.port()) + "/api/v1/zoeken";
    set("kvk_api_url", base + "//");
    set("kvk_api_key", "");

    // Bad numbers are refused before anything is read or sent; so is a missing key.
    for (const std::string nr : {"", "1234567", "123456789", "1234567a", "%D9%A1%D9%A2%D9%A3%D9%A4%D9%A5%D9%A6%D9%A7%D9%A8"}) {
        // Tried are an empty number, one of seven digits, one of nine and one that ends in a
        // letter. The last is eight characters outside ASCII, percent-encoded, so counting eight
        // characters is not enough: each has to be a plain digit.
        auto r = call("GET", "/api/v1/relations/lookup-kvk?nr=" + nr);
        EXPECT_EQ(r.status, 400) << nr;
        EXPECT_EQ(json::parse(r.body)["error_key"], "error.kvk.invalid_number") << nr;
    }
    EXPECT_EQ(json::parse(call("GET", "/api/v1/relations/lookup-kvk?nr=12345678").body)["error_key"],
              "error.kvk.api_key_missing");
    EXPECT_TRUE(kvk.requests().empty());

    set("kvk_api_key", "geheim");
    kvk.answer(200, R"({"resultaten":[{"kvkNummer":"12345678","handelsnaam":"X BV","naam":"X Holding",
        "rechtsvorm":"BV","adressen":[{"type":"postadres","straatnaam":"Postbus","huisnummer":1},
        {"type":"bezoekadres","straatnaam":"Dorpsstraat","huisnummer":12,"postcode":"1234AB","plaats":"Ergens",
        "land":"Nederland"}]}]})");
    // The number has an encoded space before it and a tab after it. Both are trimmed before the
    // check on eight digits, and the register is asked for the bare number.
    auto found = call("GET", "/api/v1/relations/lookup-kvk?nr=%2012345678%09");
    ASSERT_EQ(found.status, 200) << found.body;
    // The trade name wins over "naam", so "X BV" and not "X Holding". Of the two addresses the
    // visiting address is taken although the postal one comes first, and street and house number
    // are joined: "Dorpsstraat" and 12 give "Dorpsstraat 12".
    EXPECT_EQ(found.body, R"({"kvk_number":"12345678","naam":"X BV","rechtsvorm":"BV","straat":"Dorpsstraat 12",)"
                          R"("postcode":"1234AB","plaats":"Ergens","land":"Nederland"})");
    // The whole record is compared, so this also shows that one look-up sends exactly one request.
    EXPECT_EQ(kvk.requests(), std::vector<std::string>{"12345678|geheim"});

    // The shape of other answers.
    struct Shape {
        std::string answer;
        std::string reply;
    };
    // An empty list of results falls through to the one under "_embedded". A null trade name falls
    // back to "naam". The house number "12a" is used as text, but 12.5 is dropped and the street
    // stands alone. Without a visiting address the listed address is used. An answer with no
    // result, or of another shape, still gives the number asked for.
    for (const auto& s : std::vector<Shape>{
             {R"({"resultaten":[],"_embedded":{"resultaten":[{"naam":"Y","adressen":[{"type":"x","straatnaam":"Laan","huisnummer":"12a"}]}]}})",
              R"({"kvk_number":"12345678","naam":"Y","straat":"Laan 12a"})"},
             {R"({"resultaten":[{"handelsnaam":null,"naam":"Z","adressen":[{"straatnaam":"Weg","huisnummer":12.5,"plaats":"P"}]}]})",
              R"({"kvk_number":"12345678","naam":"Z","straat":"Weg","plaats":"P"})"},
             {R"({"resultaten":[{"adressen":[{"postcode":"9999ZZ","plaats":"Q"}]}]})",
              R"({"kvk_number":"12345678","postcode":"9999ZZ","plaats":"Q"})"},
             {R"({"resultaten":[]})", R"({"kvk_number":"12345678"})"},
             {R"([1,2,3])", R"({"kvk_number":"12345678"})"},
         }) {
        kvk.answer(200, s.answer);
        auto r = call("GET", "/api/v1/relations/lookup-kvk?nr=12345678");
        EXPECT_EQ(r.status, 200);
        // Compared as text to show that an unknown value is left out of the reply here, where a
        // stored relation would show it as null.
        EXPECT_EQ(r.body, s.reply) << s.answer;
    }

    // The search answers of the register's two versions, with a main establishment among
    // several results: each address value read where the answer writes it.
    for (const auto& s : std::vector<Shape>{
             {R"({"pagina":1,"resultatenPerPagina":10,"totaal":2,"resultaten":[
                 {"kvkNummer":"12345678","vestigingsnummer":"000000000002","handelsnaam":"Filiaal Noord",
                  "adresType":"bezoekadres","straatnaam":"Noordweg","huisnummer":3,"postcode":"9711AA",
                  "plaats":"Groningen","type":"nevenvestiging","actief":"Ja"},
                 {"kvkNummer":"12345678","vestigingsnummer":"000000000001","handelsnaam":"Bakkerij Jansen",
                  "adresType":"bezoekadres","straatnaam":"Oudegracht","huisnummer":231,"postcode":"3511NK",
                  "plaats":"Utrecht","type":"hoofdvestiging","actief":"Ja"}]})",
              R"({"kvk_number":"12345678","naam":"Bakkerij Jansen","straat":"Oudegracht 231","postcode":"3511NK",)"
              R"("plaats":"Utrecht"})"},
             {R"({"resultaten":[{"kvkNummer":"12345678","handelsnaam":"Alleen Straat","straatnaam":"Markt",
                  "plaats":"Gouda","type":"hoofdvestiging"}]})",
              R"({"kvk_number":"12345678","naam":"Alleen Straat","straat":"Markt","plaats":"Gouda"})"},
             {R"({"pagina":1,"totaal":1,"resultaten":[{"kvkNummer":"12345678","vestigingsnummer":"000000000001",
                  "naam":"Jansen Holding B.V.","adres":{"binnenlandsAdres":{"type":"bezoekadres",
                  "straatnaam":"Kerkstraat","huisnummer":12,"huisletter":"a","postcode":"1234AB","plaats":"Ergens"}},
                  "type":"hoofdvestiging","actief":"Ja"}]})",
              R"({"kvk_number":"12345678","naam":"Jansen Holding B.V.","straat":"Kerkstraat 12a","postcode":"1234AB",)"
              R"("plaats":"Ergens"})"},
             {R"({"resultaten":[{"kvkNummer":"12345678","naam":"Postbus BV","type":"rechtspersoon",
                  "adres":{"binnenlandsAdres":{"type":"postadres","postbusnummer":100,"postcode":"1000AA",
                  "plaats":"Amsterdam"}}}]})",
              R"({"kvk_number":"12345678","naam":"Postbus BV","postcode":"1000AA","plaats":"Amsterdam"})"},
         }) {
        kvk.answer(200, s.answer);
        // In the first answer the branch "Filiaal Noord" comes first, yet the main establishment
        // has to be chosen. Address values are read from the result itself or from the nested
        // "binnenlandsAdres", and a house letter is joined to its number: 12 and "a" give
        // "Kerkstraat 12a". A post office box has no street, so that key is missing from the
        // reply.
        auto r = call("GET", "/api/v1/relations/lookup-kvk?nr=12345678");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, s.reply) << s.answer;
    }

    // Refusals of the register keep the reason, the status line and an excerpt of its body.
    struct Failure {
        int status;
        std::string key;
        std::string status_line;
    };
    // 401 and 403 both point to the key and 404 to the number; the other two statuses share one
    // general error. The caller gets 400 in each case, so the register's own status is found only
    // in the parameters.
    for (const auto& f : std::vector<Failure>{{401, "error.kvk.api_key_invalid", "401 Unauthorized"},
                                              {403, "error.kvk.api_key_invalid", "403 Forbidden"},
                                              {404, "error.kvk.not_found", "404 Not Found"},
                                              {402, "error.kvk.lookup_failed", "402 Payment Required"},
                                              {500, "error.kvk.lookup_failed", "500 Internal Server Error"}}) {
        // The body is 250 characters, 150 times x and then 100 times y. The excerpt expected below
        // has 150 and 50, so it is cut after 200 characters; the change of letter shows where the
        // cut falls.
        kvk.answer(f.status, std::string(150, 'x') + std::string(100, 'y'));
        auto r = call("GET", "/api/v1/relations/lookup-kvk?nr=12345678");
        EXPECT_EQ(r.status, 400);
        const json body = json::parse(r.body);
        EXPECT_EQ(body["error_key"], f.key);
        EXPECT_EQ(body["error_params"]["status"], f.status_line + "|body=" + std::string(150, 'x') + std::string(50, 'y'));
    }
    // An answer cut off, or no JSON at all, is the register's fault and named as such.
    for (const std::string body : {"<html>no json</html>", R"({"resultaten":[{"kvkNummer":"12345678","naam":"X)"}) {
        // Both answers arrive with status 200, so only reading the body can reveal them. The
        // second breaks off in the middle of a string and must not be used for the part that did
        // arrive.
        kvk.answer(200, body);
        auto r = call("GET", "/api/v1/relations/lookup-kvk?nr=12345678");
        EXPECT_EQ(r.status, 400) << body;
        EXPECT_EQ(json::parse(r.body)["error_key"], "error.kvk.invalid_answer") << body;
    }

    // Plain http only to a loopback stand-in: any other host must be reached over https.
    const auto before = kvk.requests().size();
    set("kvk_api_url", "http://register.invalid/api/v1/zoeken");
    // Names under ".invalid" are reserved and never resolve, so a failed connection would also end
    // in an error. The log text checked below shows that the scheme was the reason.
    auto insecure = call("GET", "/api/v1/relations/lookup-kvk?nr=12345678");
    EXPECT_EQ(insecure.status, 500);
    // The caller sees only a 500; the reason goes to the log.
    EXPECT_NE(server_.log_text().find("kvk lookup failed: the register must be reached over https"), std::string::npos);
    // The log may explain the failure but must not contain the key that is set at this moment.
    EXPECT_EQ(server_.log_text().find("geheim"), std::string::npos);
    EXPECT_EQ(kvk.requests().size(), before);
}

// ---------------------------------------------------------------- privacy

TEST_F(Relations, PrivacyEraseKeepsTheBookingsAndExportIsComplete) {
    json body = relation_body("default", "C042", "Jan Jansen");
    body["email"] = "jan@example.nl";
    body["telephone"] = "0612345678";
    body["street_address"]["country"] = "BE";
    body["postal_address"] = address("Postbus 1", "Gent");
    body["bank_accounts"] = json::array({{{"account_nr", "BE01"}}});
    ASSERT_EQ(call("POST", "/api/v1/relations", body).status, 200);
    // Transaction 7 gets three lines, two of them with invoice F-2. Transaction 3 is entered last
    // but has the earlier date, so the export cannot pass by following the order of entry.
    book_line_for(db_, "default", 7, "2024-03-02", "C042", "F-1", 1);
    book_line_for(db_, "default", 7, "2024-03-02", "C042", "F-2", 2);
    book_line_for(db_, "default", 7, "2024-03-02", "C042", "F-2", 3);
    book_line_for(db_, "default", 3, "2024-03-01", "C042", "");

    auto exported = call("GET", "/api/v1/relations/gdpr-export?id=C042");
    ASSERT_EQ(exported.status, 200) << exported.body;
    // ordered_json keeps the keys as they were sent, so the dump below can be compared with text.
    // The plain json type would sort them.
    const auto e = nlohmann::ordered_json::parse(exported.body);
    EXPECT_EQ(e["relation"]["email"], "jan@example.nl");
    // Four lines become three entries: a booking appears once for each different invoice
    // reference, so the two F-2 lines count once. The earliest date comes first.
    EXPECT_EQ(e["transactions"].dump(),
              R"([{"id":3,"date":"2024-03-01","description":"Factuur 3","journal_id":"VRK","invoice_ref":null},)"
              R"({"id":7,"date":"2024-03-02","description":"Factuur 7","journal_id":"VRK","invoice_ref":"F-1"},)"
              R"({"id":7,"date":"2024-03-02","description":"Factuur 7","journal_id":"VRK","invoice_ref":"F-2"}])");
    EXPECT_TRUE(e["exported_at"].get<std::string>().ends_with("+00:00"));

    auto erased = call("POST", "/api/v1/relations/gdpr-erase?id=C042");
    ASSERT_EQ(erased.status, 200) << erased.body;
    // Bookings are counted as transactions: 3 and 7 make 2, although four lines name the relation
    // and the export shows three entries.
    EXPECT_EQ(erased.body, R"({"status":"erased","id":"C042","kept":{"bookings":2,"bank_lines":0,"receipts":0}})");
    auto after = nlohmann::ordered_json::parse(call("GET", "/api/v1/relations/get?id=C042").body);
    // The name is not emptied but replaced by a pseudonym with the id in it. The street address
    // stays an object with empty texts, because its fields are required. Both countries stay: BE
    // in the address and NL for tax.
    EXPECT_EQ(after.dump(),
              R"({"company_id":"default","id":"C042","name":"[AVG-verwijderd C042]","contact":null,"telephone":null,)"
              R"("fax":null,"email":null,"website":null,"commerce_nr":null,"tax_registration_country":"NL",)"
              R"("tax_ident":null,"street_address":{"street":"","city":"","postal_code":"","country":"BE"},)"
              R"("postal_address":null,"bank_accounts":[],"buyer_reference":null,"oin":null})");
    // All four lines still point to C042, which is why the erased relation keeps its id and its
    // row.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM transaction_lines WHERE relation_id = 'C042'"), 4);
    EXPECT_EQ(db_text(db_, "SELECT details FROM audit_log WHERE action = 'gdpr_erase' AND entity_id = 'C042'"),
              "persoonsgegevens gepseudonimiseerd; transactieregels behouden (bewaarplicht)");
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM audit_log WHERE action = 'gdpr_export' AND entity_type = 'relation'"),
              1);
    // Erasing again stores the same values.
    EXPECT_EQ(call("POST", "/api/v1/relations/gdpr-erase?id=C042").status, 200);

    // Unknown ids: not found, no audit entry.
    EXPECT_EQ(call("POST", "/api/v1/relations/gdpr-erase?id=NOPE").status, 404);
    EXPECT_EQ(call("GET", "/api/v1/relations/gdpr-export?id=NOPE").status, 404);
    // The audit trail records what was done to a relation; a request for an id that does not exist
    // leaves no trace under that id.
    EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM audit_log WHERE entity_id = 'NOPE'"), 0);

    // Every booking is exported, however many there are.
    db_exec(db_, "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 5200) "
                 "INSERT INTO transactions (company_id, id, journal_id, description, period_number, fiscal_year, date) "
                 "SELECT 'default', i, 'VRK', 'Bulk', 4, 2024, '2024-04-01' FROM n");
    // Gives every bulk transaction one line on C042. The relation has already been erased at this
    // point, and its bookings must still be found through the id.
    db_exec(db_, "INSERT INTO transaction_lines (company_id, transaction_id, line_nr, account_id, effective_date, "
                 "description, amount, debit_credit, relation_id) SELECT company_id, id, 1, '1300', date, 'D', '1', "
                 "'Debit', 'C042' FROM transactions WHERE description = 'Bulk'");
    auto big = call("GET", "/api/v1/relations/gdpr-export?id=C042");
    ASSERT_EQ(big.status, 200);
    // The ids run from 100 up to and including 5200, so 5200 - 100 + 1 = 5101 bookings, on top of
    // the three entries from before. A limit on the number of rows would show up here as a smaller
    // count.
    EXPECT_EQ(json::parse(big.body)["transactions"].size(), 3U + 5101U);
}

// The erasure reaches what keeps acting on the person: his held change is cancelled and
// emptied of his data, and the match rules and templates that target him hold the
// pseudonym where they held his name and bank account; the books stay as they were.
TEST_F(Relations, PrivacyEraseReachesHeldChangesRulesAndTemplatesAndKeepsTheBooks) {
    const std::string iban = "NL91ABNA0417164300";
    json body = relation_body("default", "R200", "Jan de Vries");
    body["email"] = "jan@devries.nl";
    body["telephone"] = "0612345678";
    body["contact"] = "Jan";
    body["bank_accounts"] = json::array({{{"account_nr", iban}, {"bank_id", "ABNA"}}});
    ASSERT_EQ(call("POST", "/api/v1/relations", body).status, 200);
    book_line_for(db_, "default", 9, "2024-03-05", "R200", "F-9");
    // A bank line and a document both hang on transaction 9; they are the 1 bank line and 1
    // receipt that the erasure reports as kept.
    db_exec(db_, "INSERT INTO bank_staging_lines (company_id, statement_date, amount, debit_credit, description, "
                 "counterparty_name, counterparty_iban, status, booked_transaction_id, dedup_hash) VALUES ('default', "
                 "'2024-03-20', '100.00', 'Credit', 'F-9', 'Jan de Vries', '" + iban + "', 'booked', 9, 'h1')");
    db_exec(db_, "INSERT INTO documents (id, company_id, transaction_id, filename, mime_type, size_bytes) VALUES "
                 "('doc1', 'default', 9, 'bon.pdf', 'application/pdf', 3)");
    // Two rules that target him (by bank account and name pattern; by relation, as a
    // regular expression), one that does not; a recurring template of his, and one for a
    // company whose name holds his.
    db_exec(db_, "INSERT INTO bank_match_rules (id, company_id, name, counterparty_iban_pattern, "
                 "counterparty_name_pattern, target_account_id, match_mode, note) VALUES "
                 "('r1', 'default', 'Huur Jan de Vries', '" + iban + "', '%jan de vries%', '8000', 'like', "
                 "'Jan de Vries betaalt huur'), "
                 "('r2', 'default', 'Abonnement', NULL, '^jan de vries$', '8000', 'regex', NULL), "
                 "('r3', 'default', 'Piet Jansen', NULL, '%Piet Jansen%', '8000', 'like', NULL)");
    // r2 holds no bank account, so this sets its direct link to the relation. r1 gets no such link
    // and has to be found by the bank account and name in its patterns.
    db_exec(db_, "UPDATE bank_match_rules SET target_relation_id = 'R200' WHERE id = 'r2'");
    // The line holds both the name, in its description, and the relation's id. The erasure has to
    // change the first and leave the second.
    const std::string lines = R"([{"account_id":"8000","description":"Abonnement Jan de Vries","debit_credit":"Credit",)"
                              R"("amount":"10.00","relation_id":"R200"}])";
    db_exec(db_, "INSERT INTO booking_templates (id, company_id, name, description, journal_id, lines, is_recurring, "
                 "relation_id, match_iban) VALUES ('t1', 'default', 'Abonnement Jan de Vries', 'Jan de Vries maandelijks', "
                 "'VRK', '" + lines + "', 1, 'R200', '" + iban + "'), ('t2', 'default', 'Huur', NULL, 'VRK', '[]', 0, "
                 "NULL, NULL)");
    // "Jan de Vries Holding" contains the person's whole name but means another party. Replacing
    // the name wherever it occurs would damage this template.
    db_exec(db_, "UPDATE booking_templates SET match_name_contains = 'Jan de Vries Holding' WHERE id = 't2'");

    // His update is held for approval; the administrator approves.
    db_exec(db_, "INSERT INTO groups (id, company_id, name) VALUES ('G', 'default', 'Goedkeurders')");
    // The administrator joins the approving group, so the later refusal of his approval comes from
    // the request being closed and not from a missing right.
    db_exec(db_, "INSERT INTO user_groups (company_id, user_id, group_id) VALUES ('default', '" + admin_.id + "', 'G')");
    ASSERT_EQ(call("POST", "/api/v1/approvals/rules/create",
                   {{"name", "Relaties"},
                    {"trigger", {{"type", "entity_change"}, {"entity_type", "relation"}, {"operation", "update"}}},
                    {"approver_group_id", "G"},
                    {"mode", "hard"}})
                  .status,
              200);
    // This address is only in the held change and not in the relation's row, so the erasure cannot
    // clear it by emptying the relation alone.
    body["email"] = "prive@devries.nl";
    ASSERT_EQ(json::parse(call("PUT", "/api/v1/relations/update", body).body)["status"], "pending_approval");
    // The id is kept now because the test tries to approve this same request after the erasure.
    const std::string request = db_text(db_, "SELECT id FROM approval_requests WHERE status = 'pending'");
    ASSERT_EQ(call("GET", "/api/v1/approvals/pending-count").body, R"({"count":1,"in_app":true})");

    // Takes four tables into one string, so a single comparison covers them all. json_array writes
    // a NULL as null; joining the columns directly would turn the whole result into NULL.
    const auto books = [&] {
        return db_text(db_, "SELECT (SELECT json_group_array(json_array(id, date, description, is_posted)) FROM "
                            "transactions) || (SELECT json_group_array(json_array(transaction_id, line_nr, amount, "
                            "relation_id, invoice_ref)) FROM transaction_lines) || (SELECT json_group_array("
                            "json_array(id, counterparty_name, counterparty_iban, booked_transaction_id)) FROM "
                            "bank_staging_lines) || (SELECT json_group_array(json_array(id, transaction_id, filename)) "
                            "FROM documents)");
    };
    // These snapshots have to be taken before the erasure: the books, the rule and the template
    // that must all come through unchanged.
    const std::string before = books();
    const std::string r3_before = db_text(db_, "SELECT name || counterparty_name_pattern FROM bank_match_rules WHERE id = 'r3'");
    const std::string t2_before = db_text(db_, "SELECT name || match_name_contains FROM booking_templates WHERE id = 't2'");

    auto erased = call("POST", "/api/v1/relations/gdpr-erase?id=R200");
    ASSERT_EQ(erased.status, 200) << erased.body;
    EXPECT_EQ(erased.body, R"({"status":"erased","id":"R200","kept":{"bookings":1,"bank_lines":1,"receipts":1}})");
    EXPECT_EQ(books(), before);

    // The held change: cancelled, off the list, and no approval writes it back.
    EXPECT_EQ(call("GET", "/api/v1/approvals/pending-count").body, R"({"count":0,"in_app":true})");
    // Were the request still open, approving it would write the name and the private address back
    // into the erased relation.
    auto approved = call("POST", "/api/v1/approvals/decide", {{"id", request}, {"decision", "approve"}});
    EXPECT_EQ(json::parse(approved.body)["error_key"], "error.approval.already_decided") << approved.body;
    EXPECT_EQ(db_text(db_, "SELECT name || '|' || COALESCE(email, '') FROM relations WHERE id = 'R200'"),
              "[AVG-verwijderd R200]|");
    EXPECT_EQ(db_text(db_, "SELECT status || '|' || decision_reason FROM pending_changes"),
              "cancelled|auto: relatie gepseudonimiseerd");

    // Nothing that acts on him holds his name, e-mail or bank account any more.
    for (const std::string& text : {std::string("Jan de Vries"), std::string("devries"), iban}) {
        SCOPED_TRACE(text);
        // Both sides are lowered, so spelling in other capitals is found too. COALESCE is needed
        // because a NULL in the joined text makes all of it NULL, and a row that still held the
        // name would then go uncounted.
        EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM pending_changes WHERE instr(lower(payload_json || "
                                 "COALESCE(changed_from, '')), lower('" + text + "')) > 0"),
                  0);
        EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM bank_match_rules WHERE id <> 'r3' AND instr(lower(name || "
                                 "COALESCE(counterparty_iban_pattern, '') || COALESCE(counterparty_name_pattern, '') || "
                                 "COALESCE(note, '')), lower('" + text + "')) > 0"),
                  0);
        // t2 is left out of the search because it rightly keeps "Jan de Vries Holding", which
        // would match.
        EXPECT_EQ(db_scalar(db_, "SELECT COUNT(*) FROM booking_templates WHERE id <> 't2' AND instr(lower(name || "
                                 "COALESCE(description, '') || lines || COALESCE(match_iban, '')), lower('" + text +
                                 "')) > 0"),
                  0);
    }
    // Only the person's name is replaced inside each text: "Huur" and "betaalt huur" stay, and so
    // do the wildcards round the name pattern. The bank account is replaced by the same pseudonym.
    EXPECT_EQ(db_text(db_, "SELECT name || '|' || counterparty_iban_pattern || '|' || counterparty_name_pattern || '|' || "
                           "note FROM bank_match_rules WHERE id = 'r1'"),
              "Huur [AVG-verwijderd R200]|[AVG-verwijderd R200]|%[AVG-verwijderd R200]%|[AVG-verwijderd R200] betaalt huur");
    // r2 is matched as a regular expression, so the brackets and the hyphen of the pseudonym are
    // escaped. Unescaped brackets would make it a set of single characters instead of that literal
    // text. The anchors at both ends stay.
    EXPECT_EQ(db_text(db_, "SELECT counterparty_name_pattern FROM bank_match_rules WHERE id = 'r2'"),
              "^\\[AVG\\-verwijderd R200\\]$");
    EXPECT_EQ(db_text(db_, "SELECT name || counterparty_name_pattern FROM bank_match_rules WHERE id = 'r3'"), r3_before);
    EXPECT_EQ(db_text(db_, "SELECT name || match_name_contains FROM booking_templates WHERE id = 't2'"), t2_before);
    // The relation's id in the line is still R200, so the template goes on booking to the same
    // relation while its texts no longer name the person.
    EXPECT_EQ(db_text(db_, "SELECT name || '|' || match_iban || '|' || json_extract(lines, '$[0].description') || '|' || "
                           "json_extract(lines, '$[0].relation_id') FROM booking_templates WHERE id = 't1'"),
              "Abonnement [AVG-verwijderd R200]|[AVG-verwijderd R200]|Abonnement [AVG-verwijderd R200]|R200");
    // Asks with the old bank account, as a new bank line of this person would. Whatever the route
    // finds, its answer may not show the name.
    auto found = call("GET", "/api/v1/templates/for-match?iban=" + iban);
    ASSERT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.body.find("Vries"), std::string::npos) << found.body;
}

TEST_F(Relations, PrivacyRoutesNeedTheSystemWidePermission) {
    create_company(db_, "acme", "Acme BV");
    ASSERT_EQ(call("POST", "/api/v1/relations?company_id=acme", relation_body("acme", "C1", "Piet")).status, 200);
    // relations.manage through acme's group does not count: the gate looks at "default".
    const auto clerk = create_user_with_session(db_, "clerk", {{"acme", "Boekhouder"}}, {"acme"});
    const auto client = server_.client();
    // The clerk can read this relation the ordinary way, so the refusals that follow come from the
    // privacy gate and not from a lack of access to acme.
    EXPECT_EQ(client.get("/api/v1/relations/get?company_id=acme&id=C1", session_headers(clerk)).status, 200);
    auto exported = client.get("/api/v1/relations/gdpr-export?company_id=acme&id=C1", session_headers(clerk));
    EXPECT_EQ(exported.status, 403);
    EXPECT_EQ(json::parse(exported.body)["error_key"], "error.access_denied");
    EXPECT_EQ(client.post("/api/v1/relations/gdpr-erase?company_id=acme&id=C1", "", session_headers(clerk)).status, 403);
    // Checks the row itself, as the status alone would not show that the refusal came before the
    // erasure.
    EXPECT_EQ(db_text(db_, "SELECT name FROM relations WHERE id = 'C1'"), "Piet");
}

}  // namespace

// The turnover-tax return over HTTP: box mapping and worksheet, VAT codes and dated
// rates, filing status, the intra-community listing, the small-business scheme and the
// supplementary return PDF; and the batched balance queries behind the reports.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

#include "test_server.hpp"
#include "validators.hpp"
#include "vorandel/api/perf/balances.hpp"

using namespace vorandel;
using namespace vorandel::test_support;
using json = nlohmann::ordered_json;

namespace {

using Headers = std::multimap<std::string, std::string>;

// One booking line as a test writes it. The amount stays text all the way into the request body,
// so a test decides the exact spelling the server gets, such as "10.5" or "4.00". A line without a
// relation is sent with a JSON null.
struct Line {
    std::string account;
    std::string amount;
    std::string side;
    std::optional<std::string> relation = std::nullopt;
};

// Company "default" with the chart "algemeen" applied and an administrator signed in.
// Applying the template stores the box mapping that fits it; with BuiltInDefault those
// rows are removed again (through the mapping route), so the company works with the
// built-in default mapping as one without a template does.
struct VatFixture {
    enum class Mapping { FromTemplate, BuiltInDefault };

    // Members are initialised in the order they are declared, and each one here uses the one
    // before it: the database path comes from the server, and the session headers come from a user
    // created in that database. Reordering them would read a member before it exists.
    TestServer server;
    std::filesystem::path db = server.db_file();
    Headers auth = session_headers(create_user_with_session(db, "boss"));

    // The checks are EXPECT and not ASSERT because a fatal assertion returns from the function,
    // which a constructor cannot do. A failed setup is therefore recorded while the test body
    // still runs, so the first failure reported is the one to read.
    explicit VatFixture(Mapping mapping = Mapping::FromTemplate) {
        auto applied = post("/api/v1/coa-templates/apply", json{{"company_id", "default"}, {"template_id", "algemeen"}});
        EXPECT_EQ(applied.status, 200) << applied.body;
        if (mapping == Mapping::BuiltInDefault) {
            const json stored = json::parse(get("/api/v1/vat/ob-mapping").body)["items"];
            EXPECT_FALSE(stored.empty());
            // The loop walks a parsed copy of the list, so removing rubrieken on the server does
            // not disturb it. Sending a rubriek with an empty account list is how the route
            // removes its rows.
            for (const auto& item : stored) {
                auto removed =
                    post("/api/v1/vat/ob-mapping", json{{"rubriek", item["rubriek"]}, {"account_ids", json::array()}});
                EXPECT_EQ(removed.status, 200) << removed.body;
            }
            // An empty list is the state in which the built-in mapping applies. Tests built on it
            // would compare against the wrong boxes if a single row stayed behind.
            EXPECT_EQ(get("/api/v1/vat/ob-mapping").body, R"({"items":[]})");
        }
    }

    // Each verb has a form that takes headers, for calling as another user, and a short form that
    // sends the administrator's session.
    HttpResult get(const std::string& path, const Headers& h) const { return server.client().get(path, h); }
    HttpResult get(const std::string& path) const { return get(path, auth); }
    HttpResult post(const std::string& path, const json& body, const Headers& h) const {
        return server.client().post(path, body.dump(), h);
    }
    HttpResult post(const std::string& path, const json& body) const { return post(path, body, auth); }
    HttpResult post_text(const std::string& path, const std::string& body) const {
        return server.client().post(path, body, auth);
    }
    HttpResult put(const std::string& path, const json& body) const {
        return server.client().request("PUT", path, body.dump(), auth);
    }
    HttpResult del(const std::string& path, const Headers& h) const { return server.client().request("DELETE", path, "", h); }
    HttpResult del(const std::string& path) const { return del(path, auth); }

    // Books one memorial entry and returns its number.
    std::int64_t book(int year, int period, const std::vector<Line>& lines) const {
        // Every entry is dated on the 15th of the month with the period's number, so period 2 of
        // 2024 becomes "2024-02-15". The period has to be 1 to 12 for this to be a real date.
        const std::string date = std::to_string(year) + "-" + (period < 10 ? "0" : "") + std::to_string(period) + "-15";
        json body_lines = json::array();
        int nr = 1;
        for (const auto& l : lines) {
            // Line numbers start at 1 and follow the order of the vector.
            body_lines.push_back(json{{"line_nr", nr++},
                                      {"account_id", l.account},
                                      {"effective_date", date},
                                      {"description", "regel"},
                                      {"amount", l.amount},
                                      {"debit_credit", l.side},
                                      {"relation_id", l.relation ? json(*l.relation) : json(nullptr)}});
        }
        // The id is sent as 0; the number of the entry is the one read from the answer below.
        json t = {{"company_id", "default"}, {"id", 0},           {"journal_id", "MEMO"},
                  {"description", "boeking"}, {"period_number", period}, {"fiscal_year", year},
                  {"date", date},             {"lines", body_lines}};
        auto r = post("/api/v1/journals/book?force=true", t);
        EXPECT_EQ(r.status, 200) << r.body;
        // Tests use this number to change the entry directly in the database. An answer without an
        // id gives 0, while a body that is not JSON throws and ends the test.
        return json::parse(r.body).value("id", std::int64_t{0});
    }

    // Takes the query without its question mark. A status other than 200 is recorded as a failure,
    // and the body is parsed all the same.
    json worksheet(const std::string& query) const {
        auto r = get("/api/v1/vat/ob-worksheet?" + query);
        EXPECT_EQ(r.status, 200) << r.body;
        return json::parse(r.body);
    }
};

// Parsing runs with exceptions off, so a body that is not JSON gives a discarded value and then an
// empty key. The comparison in the test then fails with a readable message instead of an
// exception.
std::string error_key(const HttpResult& r) {
    auto body = json::parse(r.body, nullptr, false);
    return body.is_object() ? body.value("error_key", "") : "";
}

// The json alias is the ordered variant, which keeps members as they arrived. Comparing this list
// therefore checks the order of the fields in an answer as well as their names.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : object.items()) keys.push_back(k);
    return keys;
}

}  // namespace

// Builds up one quarter step by step and reads the same worksheet after each booking, so every
// expected figure below rests on the entries made before it. Inserting or moving a booking changes
// the later numbers.
TEST(VatWorksheet, BoxesFromTheDefaultMappingWithSettlementsLeftOut) {
    VatFixture f(VatFixture::Mapping::BuiltInDefault);
    auto missing = f.get("/api/v1/vat/ob-worksheet?from_period=1&to_period=3");
    EXPECT_EQ(missing.status, 400);
    EXPECT_TRUE(missing.body.starts_with("Failed to deserialize query string: ")) << missing.body;
    EXPECT_NE(missing.body.find("fiscal_year"), std::string::npos) << missing.body;

    // A sale of 100.00 with 21.00 VAT. Under the built-in mapping the revenue on 80000 lands in
    // r1e_rev and the VAT on 15010 in r1b_vat.
    f.book(2024, 2, {{"13000", "121.00", "Debit"}, {"80000", "100.00", "Credit"}, {"15010", "21.00", "Credit"}});
    const std::string q1 = "fiscal_year=2024&from_period=1&to_period=3";
    const json w = f.worksheet(q1);
    EXPECT_EQ(keys_of(w), (std::vector<std::string>{"r1a_rev", "r1a_vat", "r1b_rev", "r1b_vat", "r1e_rev", "r2a_vat",
                                                    "r3a_rev", "r3b_rev", "r3c_vat", "r3d_vat", "r4a_rev", "r4a_vat",
                                                    "r4b_rev", "r4b_vat", "r5b_vat", "r5d_kor", "r5ef", "r5a", "r5c",
                                                    "r5g", "rc", "afdracht", "kor_enabled"}));
    // Every box is checked, including those that must be zero, so an amount that leaks into a
    // second box is caught. The flag is a boolean and is checked separately after the loop.
    for (const auto& [key, value] : w.items()) {
        if (key == "kor_enabled") continue;
        ASSERT_TRUE(value.is_number()) << key;
        // The 21.00 of r1b_vat runs on through the totals: r5a is the VAT owed, nothing is
        // deducted, so r5c and r5g are 21 as well.
        const double expected = key == "r1e_rev" ? 100.0 : (key == "r1b_vat" || key == "r5a" || key == "r5c" || key == "r5g") ? 21.0 : 0.0;
        EXPECT_EQ(value.get<double>(), expected) << key;
    }
    EXPECT_EQ(w["kor_enabled"], false);

    // Paying the VAT over (a line on the afdracht account) changes no box but afdracht.
    f.book(2024, 3, {{"15010", "21.00", "Debit"}, {"15690", "21.00", "Credit"}});
    json settled = f.worksheet(q1);
    // A credit on 15690 counts as negative. The entry also debits 15010 by 21.00, which would have
    // brought r1b_vat down to 0 if the transaction were not left out of the boxes.
    EXPECT_EQ(settled["afdracht"], -21.0);
    // The one box that may differ is set to the same value on both sides, so that the rest can be
    // compared as a whole.
    settled["afdracht"] = 0.0;
    json before = w;
    before["afdracht"] = 0.0;
    EXPECT_EQ(settled, before);

    // A settlement transaction with revenue lines: left out of every box, counted in afdracht.
    f.book(2024, 1, {{"13000", "60.50", "Debit"}, {"80000", "50.00", "Credit"}, {"15690", "10.50", "Credit"}});
    const json mixed = f.worksheet(q1);
    // The 50.00 of revenue would have made this 150. One line on the settlement account takes the
    // whole transaction out of the boxes, while its 10.50 joins the earlier 21.00 in afdracht:
    // -21.00 - 10.50 = -31.50.
    EXPECT_EQ(mixed["r1e_rev"], 100.0);
    EXPECT_EQ(mixed["afdracht"], -31.5);

    // Outside the range, unposted, or booked in another year: never counted. A base
    // amount counts instead of the amount.
    f.book(2024, 4, {{"13000", "10.00", "Debit"}, {"80000", "10.00", "Credit"}});
    const auto held = f.book(2024, 2, {{"13000", "7.00", "Debit"}, {"80000", "7.00", "Credit"}});
    // The entry is made unposted in the database, after it was booked through the normal route.
    db_exec(f.db, "UPDATE transactions SET is_posted = 0 WHERE id = " + std::to_string(held));
    f.book(2023, 2, {{"13000", "5.00", "Debit"}, {"80000", "5.00", "Credit"}});
    const auto foreign = f.book(2024, 2, {{"13000", "3.00", "Debit"}, {"80000", "3.00", "Credit"}});
    db_exec(f.db, "UPDATE transaction_lines SET base_amount = '2.75' WHERE transaction_id = " + std::to_string(foreign));
    // Of the four entries just booked one counts, and with its base amount: 100.00 + 2.75 =
    // 102.75. Using its amount of 3.00 would give 103.00.
    EXPECT_EQ(f.worksheet(q1)["r1e_rev"], 102.75);
    // A range that ends before it starts is answered as an empty one, with zeros and status 200,
    // not as an error.
    EXPECT_EQ(f.worksheet("fiscal_year=2024&from_period=3&to_period=1")["r1e_rev"], 0.0);

    // The scheme on for the range: r5d_kor counts its accounts and is subtracted from r5g.
    db_exec(f.db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('default', '15500', 'KOR', 'Balance')");
    f.book(2024, 2, {{"15500", "4.00", "Debit"}, {"13000", "4.00", "Credit"}});
    // The entry on 15500 is already there, but without the scheme the box stays 0.
    EXPECT_EQ(f.worksheet(q1)["r5d_kor"], 0.0);
    ASSERT_EQ(f.post("/api/v1/kor/enable", json{{"start_date", "2024-01-01"}}).status, 200);
    const json kor = f.worksheet(q1);
    EXPECT_EQ(kor["kor_enabled"], true);
    // The box counts credit minus debit, so a debit of 4.00 gives -4. Subtracting that from 21
    // raises r5g to 25, which also shows that the sign is carried through.
    EXPECT_EQ(kor["r5d_kor"], -4.0);
    EXPECT_EQ(kor["r5g"], 25.0);
}

// Two kinds of damage are tried one after the other, an amount that is not a number and a mapping
// table that cannot be read. Both have to end in a storage error, since a return with a silent
// zero or a different mapping would look correct.
TEST(VatWorksheet, UnreadableStoredDataFailsInsteadOfCountingAsZeroOrDefault) {
    VatFixture f(VatFixture::Mapping::BuiltInDefault);
    const auto id = f.book(2024, 2, {{"13000", "121.00", "Debit"}, {"80000", "100.00", "Credit"}, {"15010", "21.00", "Credit"}});
    db_exec(f.db, "UPDATE transaction_lines SET amount = 'honderd' WHERE account_id = '80000' AND transaction_id = " +
                      std::to_string(id));
    auto bad_amount = f.get("/api/v1/vat/ob-worksheet?fiscal_year=2024&from_period=1&to_period=3");
    EXPECT_EQ(bad_amount.status, 500);
    EXPECT_EQ(error_key(bad_amount), "error.storage");
    // The balance query behind the reports reads the same line and must fail as well, instead of
    // returning totals without it.
    auto balances = api::perf::load_balances_by_account(*f.server.state().pool, "default", 2024, std::nullopt);
    EXPECT_FALSE(balances.has_value());

    // A mapping that cannot be read is an error, not the default mapping.
    db_exec(f.db, "UPDATE transaction_lines SET amount = '100.00' WHERE account_id = '80000'");
    // Renaming the table makes the read itself fail. That is different from a table without rows,
    // which is the normal way to get the built-in mapping.
    db_exec(f.db, "ALTER TABLE ob_rubriek_mapping RENAME TO ob_rubriek_mapping_gone");
    auto no_mapping = f.get("/api/v1/vat/ob-worksheet?fiscal_year=2024&from_period=1&to_period=3");
    EXPECT_EQ(no_mapping.status, 500);
    EXPECT_EQ(error_key(no_mapping), "error.storage");
}

// Follows a mapping from empty to saved, refused, extended and empty again, with one booked sale
// to show which mapping the worksheet used at the start and at the end.
TEST(VatMapping, SavedRubriekReplacesTheDefaultAndDuplicatesChangeNothing) {
    VatFixture f(VatFixture::Mapping::BuiltInDefault);
    f.book(2024, 2, {{"13000", "121.00", "Debit"}, {"80000", "100.00", "Credit"}, {"15010", "21.00", "Credit"}});
    EXPECT_EQ(f.get("/api/v1/vat/ob-mapping").body, R"({"items":[]})");

    // The mapping knows the box as r1a_revenue, while the worksheet reports it as r1a_rev; the two
    // names are not interchangeable.
    auto saved = f.post("/api/v1/vat/ob-mapping", json{{"rubriek", "r1a_revenue"}, {"account_ids", {"80000"}}});
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"status":"saved","rubriek":"r1a_revenue","accounts":1})");
    const json w = f.worksheet("fiscal_year=2024&from_period=1&to_period=3");
    EXPECT_EQ(w["r1a_rev"], 100.0);
    // Saving one rubriek switches off the built-in mapping as a whole, not just for the account
    // that was saved. The 21.00 on 15010 is still booked, yet r1b_vat is 0 because no stored row
    // names that account.
    for (const char* zero : {"r1e_rev", "r1b_vat", "r5g"}) EXPECT_EQ(w[zero], 0.0) << zero;
    EXPECT_EQ(f.get("/api/v1/vat/ob-mapping").body,
              R"({"items":[{"rubriek":"r1a_revenue","account_ids":["80000"],"description":""}]})");

    // An account given twice: refused as a whole, the rubriek keeps its rows.
    auto twice = f.post("/api/v1/vat/ob-mapping", json{{"rubriek", "r1a_revenue"}, {"account_ids", {"1", "1"}}});
    EXPECT_EQ(twice.status, 409);
    EXPECT_EQ(error_key(twice), "error.already_exists");
    // The earlier row is still present, so a save that fails halfway must not have removed the old
    // rows for good.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM ob_rubriek_mapping WHERE account_id = '80000'"), 1);

    // Several accounts listed in byte order with the first row's description; an empty
    // list removes the rubriek and brings the default back.
    ASSERT_EQ(f.post("/api/v1/vat/ob-mapping",
                     json{{"rubriek", "eigen"}, {"account_ids", {"9", "10"}}, {"description", "Eigen"}})
                  .status,
              200);
    // In byte order "10" comes before "9", as the first character decides. The rubriek "eigen" is
    // also listed ahead of "r1a_revenue", so the first item is the new one.
    EXPECT_EQ(json::parse(f.get("/api/v1/vat/ob-mapping").body)["items"][0].dump(),
              R"({"rubriek":"eigen","account_ids":["10","9"],"description":"Eigen"})");
    // Both rubrieken have to go, because the built-in mapping returns when no rows are left.
    for (const char* rubriek : {"r1a_revenue", "eigen"}) {
        auto removed = f.post("/api/v1/vat/ob-mapping", json{{"rubriek", rubriek}, {"account_ids", json::array()}});
        EXPECT_EQ(json::parse(removed.body)["accounts"], 0);
    }
    EXPECT_EQ(f.worksheet("fiscal_year=2024&from_period=1&to_period=3")["r1e_rev"], 100.0);

    // Writes need "ledger.manage" in the company; reading does not.
    const auto api_user = session_headers(create_user_with_session(f.db, "machine", {{"default", "Api"}}));
    EXPECT_EQ(f.get("/api/v1/vat/ob-worksheet?fiscal_year=2024&from_period=1&to_period=3", api_user).status, 200);
    auto denied = f.post("/api/v1/vat/ob-mapping", json{{"rubriek", "rc"}, {"account_ids", {"1"}}}, api_user);
    EXPECT_EQ(error_key(denied), "error.permission_denied");
}

// Uses the mapping stored by the template and adds two rubrieken to it. With an empty table these
// two saves would replace the built-in mapping entirely, and 15200 would no longer count as
// deductible VAT.
TEST(VatMapping, OwnBox4aAccountsCountInTheVatOwed) {
    // A service bought from outside the EU: the company owes its VAT (4a) and deducts it.
    VatFixture f;
    // Account 15640 is added to the ledger before anything maps to it or books on it.
    db_exec(f.db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('default', '15640', 'BTW diensten buiten EU', 'Balance')");
    for (const auto& [rubriek, account] : std::vector<std::pair<std::string, std::string>>{
             {"r4a_revenue", "40100"}, {"r4a_vat", "15640"}}) {
        auto saved = f.post("/api/v1/vat/ob-mapping", json{{"rubriek", rubriek}, {"account_ids", {account}}});
        ASSERT_EQ(saved.status, 200) << saved.body;
    }
    // The VAT is booked twice, 210.00 owed on 15640 and 210.00 deductible on 15200, so the
    // supplier is still paid just the 1000.00.
    f.book(2024, 2, {{"40100", "1000.00", "Debit"}, {"15200", "210.00", "Debit"},
                     {"15640", "210.00", "Credit"}, {"16000", "1000.00", "Credit"}});
    // A credit note lowers both; paying the VAT over is left out of the boxes.
    f.book(2024, 3, {{"16000", "100.00", "Debit"}, {"40100", "100.00", "Credit"},
                     {"15640", "21.00", "Debit"}, {"15200", "21.00", "Credit"}});
    // This settles the remaining 210.00 - 21.00 = 189.00. If its debit on 15640 were counted,
    // r4a_vat would drop to 0.
    f.book(2024, 3, {{"15640", "189.00", "Debit"}, {"15690", "189.00", "Credit"}});
    const json w = f.worksheet("fiscal_year=2024&from_period=1&to_period=3");
    // Revenue is 1000 - 100 = 900 and the VAT 210 - 21 = 189 on both sides. The VAT owed therefore
    // shows in r5a, but after deduction r5c and r5g are 0. The r4b boxes stay 0, which shows that
    // nothing spilled into the neighbouring box.
    const std::vector<std::pair<const char*, double>> expected = {
        {"r4a_rev", 900.0}, {"r4a_vat", 189.0}, {"r4b_rev", 0.0}, {"r4b_vat", 0.0}, {"r5b_vat", 189.0},
        {"r5a", 189.0},     {"r5c", 0.0},       {"r5g", 0.0},     {"afdracht", -189.0}};
    for (const auto& [key, value] : expected) EXPECT_EQ(w[key], value) << key;
}

// Takes one VAT code through its life. The steps build on each other: the update needs the code
// that was created, and the delete is checked against a rate period added just before it.
TEST(VatCodes, CreateListUpdateAndDeleteWithTheirRatePeriods) {
    VatFixture f;
    const json code = {{"company_id", "default"}, {"id", "21uit"}, {"description", "BTW hoog"}, {"rate", "21.00"},
                       {"to_pay_account_id", "15010"}};
    auto created = f.post("/api/v1/vat/codes", code);
    EXPECT_EQ(created.body, R"({"status":"created","id":"21uit"})");
    auto again = f.post("/api/v1/vat/codes", code);
    EXPECT_EQ(again.status, 409);
    json numeric = code;
    // A new id is used so that the refusal can only come from the rate being a JSON number; with
    // the old id a duplicate could be the cause.
    numeric["id"] = "x";
    numeric["rate"] = 21;
    EXPECT_EQ(f.post("/api/v1/vat/codes", numeric).status, 422);
    // The listing holds exactly one code, so neither the duplicate nor the refused request left a
    // row. The rate comes back in the spelling it was sent in, and the account that was not given
    // is null.
    EXPECT_EQ(f.get("/api/v1/vat/codes").body,
              R"([{"company_id":"default","id":"21uit","description":"BTW hoog","rate":"21.00",)"
              R"("to_pay_account_id":"15010","to_claim_account_id":null}])");

    json changed = code;
    changed["rate"] = "9";
    EXPECT_EQ(f.put("/api/v1/vat/codes/update", changed).body, R"({"status":"updated"})");
    // The rate is stored as "9", without being padded to two decimals.
    EXPECT_EQ(json::parse(f.get("/api/v1/vat/codes").body)[0]["rate"], "9");
    changed["id"] = "onbekend";
    auto unknown = f.put("/api/v1/vat/codes/update", changed);
    EXPECT_EQ(unknown.status, 404);
    // An update of an unknown code must not create it.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM vat_codes WHERE id = 'onbekend'"), 0);

    // Gives the code a dated rate, so that the delete below has something to take along.
    ASSERT_EQ(f.post("/api/v1/vat/rates", json{{"company_id", "default"}, {"vat_code_id", "21uit"}, {"rate", "21"},
                                                {"valid_from", "2024-01-01"}})
                  .status,
              200);
    // An unknown id and no id at all get the same answer, and neither removes a code.
    for (const char* path : {"/api/v1/vat/codes/delete?id=onbekend", "/api/v1/vat/codes/delete"}) {
        EXPECT_EQ(f.del(path).status, 404) << path;
    }
    EXPECT_EQ(f.del("/api/v1/vat/codes/delete?id=21uit").body, R"({"status":"deleted"})");
    // No rate period may outlive its code.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM vat_rate_periods"), 0);

    const auto api_user = session_headers(create_user_with_session(f.db, "machine", {{"default", "Api"}}));
    EXPECT_EQ(f.get("/api/v1/vat/codes", api_user).status, 200);
    // The code was deleted above, so sending it again is not a duplicate; the refusal comes from
    // the missing permission.
    EXPECT_EQ(error_key(f.post("/api/v1/vat/codes", code, api_user)), "error.permission_denied");
}

// Two rate periods overlap on purpose, an open one from January and a shorter one for the summer,
// to show which of them is in force on a given day.
TEST(VatRates, DatedRatesAndTheRateInForce) {
    VatFixture f;
    // The code's own rate is written "21.00" and the open period's rate "21". The difference in
    // spelling shows below which of the two an answer came from.
    ASSERT_EQ(f.post("/api/v1/vat/codes", json{{"company_id", "default"}, {"id", "21uit"}, {"description", "BTW hoog"},
                                                {"rate", "21.00"}})
                  .status,
              200);
    const json open = {{"company_id", "default"}, {"vat_code_id", "21uit"}, {"rate", "21"}, {"valid_from", "2024-01-01"}};
    // The id of 999 is sent to show that the server picks its own number; the listing further down
    // checks that it was not used.
    const json summer = {{"company_id", "default"}, {"vat_code_id", "21uit"}, {"rate", "19"},
                         {"valid_from", "2024-07-01"}, {"valid_to", "2024-09-30"}, {"id", 999}};
    EXPECT_EQ(f.post("/api/v1/vat/rates", open).body, R"({"status":"saved"})");
    EXPECT_EQ(f.post("/api/v1/vat/rates", summer).body, R"({"status":"saved"})");

    // Both periods contain 15 August, and the one with the later start wins.
    EXPECT_EQ(f.get("/api/v1/vat/rates/effective?vat_code_id=21uit&date=2024-08-15").body,
              R"({"vat_code_id":"21uit","date":"2024-08-15","rate":"19","valid_from":"2024-07-01","valid_to":"2024-09-30"})");
    // The last day of the summer period is 30 September, so on 1 October the open period applies
    // again.
    EXPECT_EQ(f.get("/api/v1/vat/rates/effective?vat_code_id=21uit&date=2024-10-01").body,
              R"({"vat_code_id":"21uit","date":"2024-10-01","rate":"21","valid_from":"2024-01-01","valid_to":null})");
    // Before the first period the code's own rate is used. The answer then has the word "fallback"
    // as its start and no end field at all, so a reader of this answer must not expect a date
    // there.
    EXPECT_EQ(f.get("/api/v1/vat/rates/effective?vat_code_id=21uit&date=2023-12-31").body,
              R"({"vat_code_id":"21uit","date":"2023-12-31","rate":"21.00","valid_from":"fallback"})");
    // A month without its leading zero, a day that does not exist and a day-first date are each
    // refused; none is corrected to a nearby date.
    for (const char* date : {"2024-8-15", "2024-02-30", "15-08-2024"}) {
        auto bad = f.get(std::string("/api/v1/vat/rates/effective?vat_code_id=21uit&date=") + date);
        EXPECT_EQ(bad.status, 400) << date;
        EXPECT_EQ(error_key(bad), "error.invalid_date") << date;
    }
    // Asking for the rate of an unknown code is a 404, whereas storing a rate for one is a 400
    // about a wrong reference.
    EXPECT_EQ(f.get("/api/v1/vat/rates/effective?vat_code_id=geen&date=2024-01-01").status, 404);

    json unknown_code = open;
    unknown_code["vat_code_id"] = "geen";
    auto refused = f.post("/api/v1/vat/rates", unknown_code);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(error_key(refused), "error.invalid_reference");

    const json listed = json::parse(f.get("/api/v1/vat/rates?vat_code_id=21uit").body)["items"];
    ASSERT_EQ(listed.size(), 2U);
    EXPECT_EQ(listed[0]["valid_from"], "2024-07-01");  // newest first
    EXPECT_NE(listed[0]["id"], 999);
    EXPECT_EQ(listed[1]["valid_to"], nullptr);
    EXPECT_EQ(json::parse(f.get("/api/v1/vat/rates?vat_code_id=").body)["items"].size(), 0U);

    // The first item is the summer period, since the list is ordered with the newest start first.
    const std::string id = std::to_string(listed[0]["id"].get<std::int64_t>());
    for (const std::string path : {"/api/v1/vat/rates/delete", "/api/v1/vat/rates/delete?id=123456"}) {
        auto missing = f.del(path);
        EXPECT_EQ(missing.status, 404) << path;
        EXPECT_EQ(error_key(missing), "error.not_found");
    }
    EXPECT_EQ(f.del("/api/v1/vat/rates/delete?id=" + id).body, R"({"status":"deleted"})");
    // A second delete finds nothing, so a repeated request is reported and not quietly accepted.
    EXPECT_EQ(f.del("/api/v1/vat/rates/delete?id=" + id).status, 404);
    // With the summer period gone, the same day in August falls to the open period.
    EXPECT_EQ(json::parse(f.get("/api/v1/vat/rates/effective?vat_code_id=21uit&date=2024-08-15").body)["rate"], "21");
}

// A filing is one row per year, kind and number of period. The test replaces and withdraws that
// row and keeps a second one beside it, to see that it is left alone.
TEST(VatReturnStatus, MarkListReplaceAndWithdraw) {
    VatFixture f;
    // The snapshot mixes a whole number and a fraction, with the boxes out of their usual order,
    // so that any rewriting of it would show in the text compared below.
    const json filing = {{"fiscal_year", 2024}, {"period_type", "quarter"}, {"period_number", 1},
                         {"reference", "X"},    {"rubrieken", {{"r5g", 21}, {"r1a_rev", 100.5}}}};
    EXPECT_EQ(f.post("/api/v1/vat/return-status", filing).body, R"({"status":"filed"})");
    // Month 13 is accepted, so the route does not hold a month to the calendar's twelve.
    ASSERT_EQ(f.post("/api/v1/vat/return-status",
                     json{{"fiscal_year", 2024}, {"period_type", "month"}, {"period_number", 13}})
                  .status,
              200);

    const json listed = json::parse(f.get("/api/v1/vat/return-status?fiscal_year=2024").body);
    EXPECT_EQ(listed["fiscal_year"], 2024);
    ASSERT_EQ(listed["filed"].size(), 2U);
    // The month is listed before the quarter although it was filed later; the order does not
    // follow the time of filing. Later checks rely on these two positions.
    EXPECT_EQ(listed["filed"][0]["period_type"], "month");
    const json quarter = listed["filed"][1];
    EXPECT_EQ(keys_of(quarter), (std::vector<std::string>{"period_type", "period_number", "filed_at", "filed_by",
                                                          "reference", "rubrieken"}));
    EXPECT_EQ(quarter["period_number"], 1);
    const std::string filed_at = quarter["filed_at"];
    // Date and time take 19 characters with a space between them, as in "2024-04-30 12:00:00". The
    // value itself depends on the clock, so just its shape is checked.
    EXPECT_EQ(filed_at.size(), 19U);
    EXPECT_EQ(filed_at[10], ' ');
    EXPECT_TRUE(quarter["filed_by"].is_string());
    EXPECT_EQ(quarter["reference"], "X");
    EXPECT_EQ(quarter["rubrieken"].dump(), R"({"r5g":21,"r1a_rev":100.5})");  // keys as sent

    // The kind has to match exactly: capitals, a leading space and unknown words are refused and
    // not tidied up.
    for (const char* kind : {"Quarter", " quarter", "week"}) {
        json wrong = filing;
        wrong["period_type"] = kind;
        auto refused = f.post("/api/v1/vat/return-status", wrong);
        EXPECT_EQ(refused.status, 400) << kind;
        EXPECT_EQ(error_key(refused), "error.invalid_period_type") << kind;
    }

    // Marking again replaces the row: no reference and no snapshot carried over.
    ASSERT_EQ(f.post("/api/v1/vat/return-status",
                     json{{"fiscal_year", 2024}, {"period_type", "quarter"}, {"period_number", 1}})
                  .status,
              200);
    const json replaced = json::parse(f.get("/api/v1/vat/return-status?fiscal_year=2024").body)["filed"][1];
    EXPECT_EQ(replaced["reference"], nullptr);
    EXPECT_EQ(replaced["rubrieken"], nullptr);
    // Damages the snapshot text of the month in the database. Unlike an unreadable amount, it does
    // not fail the request; the snapshot reads as null and the filing itself stays listed.
    db_exec(f.db, "UPDATE vat_return_status SET rubrieken_json = '{kapot' WHERE period_type = 'month'");
    EXPECT_EQ(json::parse(f.get("/api/v1/vat/return-status?fiscal_year=2024").body)["filed"][0]["rubrieken"], nullptr);

    const std::string path = "/api/v1/vat/return-status?fiscal_year=2024&period_type=quarter&period_number=1";
    const auto api_user = session_headers(create_user_with_session(f.db, "machine", {{"default", "Api"}}));
    // The refused attempt comes first, while the row still exists. The successful withdrawal after
    // it then proves that the refusal removed nothing.
    EXPECT_EQ(error_key(f.del(path, api_user)), "error.permission_denied");
    EXPECT_EQ(f.del(path).body, R"({"status":"unmarked"})");
    auto again = f.del(path);
    EXPECT_EQ(again.status, 404);
    EXPECT_EQ(error_key(again), "error.not_found");
    EXPECT_EQ(json::parse(f.get("/api/v1/vat/return-status?fiscal_year=2024").body)["filed"].size(), 1U);
    // A year without filings gives an empty array, not null, so a caller can loop over it without
    // a check.
    EXPECT_EQ(json::parse(f.get("/api/v1/vat/return-status?fiscal_year=2023").body)["filed"], json::array());
}

TEST(VatIcp, QuarterListingAsJsonAndCsv) {
    VatFixture f;
    // Each relation stands for one case: R1 has a lower-case country and spaces in its number, R2
    // is Greek with the prefix EL and a name that is awkward in CSV, R3 has no number, R4 lies
    // outside the listing, and R5 has a number with the wrong prefix.
    db_exec(f.db,
            "INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident) VALUES "
            "('default', 'R1', 'Acme', 'be', 'be 0123 456 789'), "
            "('default', 'R2', 'Grieks \"Huis\"; =1+1', 'GR', 'EL 123 456 789'), "
            "('default', 'R3', 'Zonder nummer', 'DE', NULL), "
            "('default', 'R4', 'Brits', 'GB', 'GB123'), "
            "('default', 'R5', 'Verkeerd', 'GR', 'GR999')");
    f.book(2025, 2, {{"13000", "100.00", "Debit"}, {"80003", "100.00", "Credit", "R1"}});
    f.book(2025, 3, {{"13000", "50.00", "Debit"}, {"80003", "50.00", "Credit", "R2"}});
    // A credit note finer than the euro, as an older version stored it (no booking takes it now).
    const auto note = f.book(2025, 3, {{"80003", "20.00", "Debit", "R2"}, {"13000", "20.00", "Credit"}});
    // The update reaches both lines of the credit note, so it stays in balance. R2 is left with
    // 50.00 - 20.005 = 29.995.
    db_exec(f.db, "UPDATE transaction_lines SET amount = '20.005' WHERE transaction_id = " + std::to_string(note));
    f.book(2025, 1, {{"13000", "9.00", "Debit"}, {"80003", "9.00", "Credit", "R3"}});
    f.book(2025, 1, {{"13000", "8.00", "Debit"}, {"80003", "8.00", "Credit", "R4"}});
    f.book(2025, 1, {{"13000", "7.00", "Debit"}, {"80003", "7.00", "Credit", "R5"}});
    // A supply without any customer, which can only appear as a warning.
    f.book(2025, 1, {{"13000", "6.00", "Debit"}, {"80003", "6.00", "Credit"}});
    f.book(2025, 4, {{"13000", "5.00", "Debit"}, {"80003", "5.00", "Credit", "R1"}});  // next quarter

    auto r = f.get("/api/v1/vat/icp?year=2025&quarter=1");
    ASSERT_EQ(r.status, 200) << r.body;
    const json listing = json::parse(r.body);
    EXPECT_EQ(keys_of(listing),
              (std::vector<std::string>{"year", "quarter", "period_from", "period_to", "items", "warnings", "total_goods",
                                        "total_services", "grand_total", "box_3b", "difference_to_3b", "unplaced"}));
    EXPECT_EQ(listing["period_from"], "2025-01-01");
    EXPECT_EQ(listing["period_to"], "2025-03-31");
    // R1, R2 and R5 remain. R3 is left out for want of a number and R4 for its country, while the
    // wrong prefix of R5 leads to a warning but not to removal.
    ASSERT_EQ(listing["items"].size(), 3U);
    // Country and number come back in capitals and without spaces.
    EXPECT_EQ(listing["items"][0].dump(),
              R"({"relation_id":"R1","relation_name":"Acme","country_code":"BE","vat_number":"BE0123456789",)"
              R"("amount_goods":"100.00","amount_services":"0.00","total":"100.00"})");
    EXPECT_EQ(listing["items"][1]["vat_number"], "EL123456789");
    // The 29.995 is shown as 29.99 and not as 30.00. The grand total adds up the amounts as shown:
    // 100.00 + 29.99 + 7.00 = 136.99.
    EXPECT_EQ(listing["items"][1]["amount_goods"], "29.99");
    EXPECT_EQ(listing["items"][2]["relation_id"], "R5");
    EXPECT_EQ(listing["grand_total"], "136.99");

    std::vector<std::string> issues;
    for (const auto& w : listing["warnings"]) issues.push_back(w.dump());
    // Sorting makes the comparison independent of the order in which the warnings are given.
    std::sort(issues.begin(), issues.end());
    // There is no warning for R4, so a customer outside the listed countries drops out without
    // one. For Greece the expected prefix is EL, although the country code is GR.
    EXPECT_EQ(issues, (std::vector<std::string>{
                          R"({"account_id":"80003","issue":"no_relation"})",
                          R"({"relation_id":"R3","issue":"missing_vat_number"})",
                          R"({"relation_id":"R5","issue":"vat_prefix_mismatch","expected":"EL","got":"GR999"})"}));

    auto csv = f.get("/api/v1/vat/icp/csv?year=2025&quarter=1");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
    EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"icp-2025-Q1.csv\"");
    // Columns are separated by semicolons and amounts have a decimal comma. In the name, quotes
    // are doubled and the semicolon becomes a comma, so even a reader that ignores quotes finds
    // the same number of columns.
    EXPECT_EQ(csv.body,
              "Land;BTW-nummer;Relatie;Leveringen (EUR);Diensten (EUR);Totaal (EUR)\n"
              "BE;BE0123456789;\"Acme\";100,00;0,00;100,00\n"
              "GR;EL123456789;\"Grieks \"\"Huis\"\", =1+1\";29,99;0,00;29,99\n"
              "GR;GR999;\"Verkeerd\";7,00;0,00;7,00\n"
              "TOTAAL;;;136,99;0,00;136,99\n");

    // Services come from their own accounts; an account in both settings counts as goods.
    db_exec(f.db, "INSERT INTO settings (company_id, key, value) VALUES ('default', 'icp_services_accounts', "
                  "'80004, 80003') ON CONFLICT (company_id, key) DO UPDATE SET value = excluded.value");
    f.book(2025, 2, {{"13000", "40.00", "Debit"}, {"80004", "40.00", "Credit", "R1"}});
    const json services = json::parse(f.get("/api/v1/vat/icp?year=2025&quarter=1").body);
    // The goods stay at 100.00 although 80003 is now in the services setting as well. Only the
    // 40.00 booked on 80004 is new, which makes the total 140.00; counting 80003 twice would give
    // 240.00.
    EXPECT_EQ(services["items"][0]["amount_goods"], "100.00");
    EXPECT_EQ(services["items"][0]["amount_services"], "40.00");
    EXPECT_EQ(services["items"][0]["total"], "140.00");
    EXPECT_EQ(services["total_services"], "40.00");

    // The values just outside 1 to 4 are tried on both routes, so the CSV cannot accept a quarter
    // that the JSON listing refuses. The parameter in the error is text.
    for (const char* quarter : {"5", "0"}) {
        for (const char* route : {"/api/v1/vat/icp", "/api/v1/vat/icp/csv"}) {
            auto bad = f.get(std::string(route) + "?year=2025&quarter=" + quarter);
            EXPECT_EQ(bad.status, 400);
            EXPECT_EQ(error_key(bad), "error.invalid_quarter");
            EXPECT_EQ(json::parse(bad.body)["error_params"], (json{{"quarter", quarter}}));
        }
    }
}

// A filed quarter's listing names its customers as they were filed: after one moved to
// the Netherlands and another's VAT number changed, it is as filed and its total is still
// box 3b. A supply box 3b counts that the listing cannot place is named, with the
// difference to 3b.
TEST(VatIcp, AFiledQuarterKeepsItsCustomersAndUnplacedSuppliesAreNamed) {
    VatFixture f;
    db_exec(f.db, "INSERT INTO relations (company_id, id, name, tax_registration_country, tax_ident) VALUES "
                  "('default', 'R1', 'Acme', 'BE', 'BE0123456789'), ('default', 'R2', 'Bauer', 'DE', 'DE111111111')");
    f.book(2024, 1, {{"13000", "1000.00", "Debit"}, {"80003", "1000.00", "Credit", "R1"}});
    f.book(2024, 3, {{"13000", "500.31", "Debit"}, {"80003", "500.31", "Credit", "R2"}});
    const std::string q1 = "/api/v1/vat/icp?year=2024&quarter=1";
    // Taken before the quarter is filed and before any customer changes; this copy is the
    // yardstick for the listing after filing. Its total is 1000.00 + 500.31 = 1500.31.
    const json filed = json::parse(f.get(q1).body);
    EXPECT_EQ(filed["grand_total"], "1500.31");
    EXPECT_EQ(filed["box_3b"], "1500.31");
    EXPECT_EQ(filed["difference_to_3b"], "0.00");
    EXPECT_EQ(filed["unplaced"], json::array());
    ASSERT_EQ(f.post("/api/v1/vat/return-status", json{{"fiscal_year", 2024}, {"period_type", "quarter"},
                                                      {"period_number", 1}})
                  .status,
              200);

    // The customers change afterwards; a supply booked later into Q2 sees them as they are.
    db_exec(f.db, "UPDATE relations SET tax_registration_country = 'NL', tax_ident = 'NL001' WHERE id = 'R1'");
    db_exec(f.db, "UPDATE relations SET name = 'Bauer GmbH', tax_ident = 'DE999999999' WHERE id = 'R2'");
    // The whole answer is compared, so names, numbers, totals and warnings all have to be as they
    // were, not just the amounts.
    EXPECT_EQ(json::parse(f.get(q1).body), filed);
    EXPECT_EQ(f.worksheet("fiscal_year=2024&from_period=1&to_period=3")["r3b_rev"], 1500.31);

    // Q2, not filed: R1 is Dutch now and one supply has no customer; both are named.
    const auto moved = f.book(2024, 4, {{"13000", "300.00", "Debit"}, {"80003", "300.00", "Credit", "R1"}});
    const auto anonymous = f.book(2024, 5, {{"13000", "25.00", "Debit"}, {"80003", "25.00", "Credit"}});
    f.book(2024, 6, {{"13000", "40.00", "Debit"}, {"80003", "40.00", "Credit", "R2"}});
    const json q2 = json::parse(f.get("/api/v1/vat/icp?year=2024&quarter=2").body);
    ASSERT_EQ(q2["items"].size(), 1U) << q2.dump();
    // Q2 is not filed, so R2 appears with its new number.
    EXPECT_EQ(q2["items"][0]["vat_number"], "DE999999999");
    EXPECT_EQ(q2["grand_total"], "40.00");
    // Box 3b counts the supplies by account, whoever the customer is: 300.00 + 25.00 + 40.00 =
    // 365.00. The listing places 40.00 of it, and the difference of 325.00 is exactly the two
    // supplies named below.
    EXPECT_EQ(q2["box_3b"], "365.00");
    EXPECT_EQ(q2["difference_to_3b"], "325.00");
    EXPECT_EQ(q2["unplaced"].dump(),
              R"([{"transaction_id":)" + std::to_string(moved) +
                  R"(,"account_id":"80003","relation_id":"R1","amount":"300.00","reason":"country_not_listed"},)"
                  R"({"transaction_id":)" + std::to_string(anonymous) +
                  R"(,"account_id":"80003","relation_id":null,"amount":"25.00","reason":"no_relation"}])");

    // Withdrawn, Q1 is listed with the customers as they are now.
    ASSERT_EQ(f.del("/api/v1/vat/return-status?fiscal_year=2024&period_type=quarter&period_number=1").status, 200);
    const json withdrawn = json::parse(f.get(q1).body);
    // Without the filing, R1 is Dutch for Q1 too. Its 1000.00 drops out of the listing and becomes
    // the difference, which leaves the 500.31 of R2.
    EXPECT_EQ(withdrawn["grand_total"], "500.31");
    EXPECT_EQ(withdrawn["difference_to_3b"], "1000.00");
    EXPECT_EQ(withdrawn["unplaced"][0]["reason"], "country_not_listed");
}

TEST(VatKor, StatusEnableAndDisable) {
    VatFixture f;
    // A company that never touched the scheme still gets a full answer, with the default threshold
    // and "0" for revenue. That "0" has no decimals, unlike a sum of booked amounts.
    EXPECT_EQ(f.get("/api/v1/kor/status?year=2025").body,
              R"({"enabled":false,"start_date":null,"threshold":"20000.00","year":2025,"ytd_revenue":"0",)"
              R"("pct_of_threshold":"0","remaining":"20000.00","warning_level":"none"})");

    // An empty body is enough to switch the scheme on. The start date depends on the day the test
    // runs, so only the presence of the field is checked.
    auto enabled = f.post("/api/v1/kor/enable", json::object());
    ASSERT_EQ(enabled.status, 200) << enabled.body;
    const json e = json::parse(enabled.body);
    EXPECT_EQ(keys_of(e), (std::vector<std::string>{"status", "start_date", "threshold"}));
    EXPECT_EQ(e["status"], "enabled");
    EXPECT_EQ(e["threshold"], "20000.00");
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM audit_log WHERE action = 'kor_enable' AND entity_id = 'kor'"), 1);

    f.book(2025, 2, {{"13000", "15990.00", "Debit"}, {"80000", "15990.00", "Credit"}});
    f.book(2024, 2, {{"13000", "1000.00", "Debit"}, {"80000", "1000.00", "Credit"}});
    const json status = json::parse(f.get("/api/v1/kor/status?year=2025").body);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["ytd_revenue"], "15990.00");
    // 15990.00 of 20000.00 is 79.95 percent, shown as 80.0. The 1000.00 booked in 2024 belongs to
    // another year and is not in it.
    EXPECT_EQ(status["pct_of_threshold"], "80.0");
    EXPECT_EQ(status["remaining"], "4010.00");
    EXPECT_EQ(status["warning_level"], "warning");

    struct Case {
        json body;
        const char* key;
    };
    // The second case has both fields wrong and must name the date, which fixes the order of the
    // checks.
    const std::vector<Case> refused = {{json{{"start_date", "2024-02-30"}}, "error.kor.invalid_date"},
                                       {json{{"start_date", "01-02-2024"}, {"threshold", "abc"}}, "error.kor.invalid_date"},
                                       {json{{"threshold", "abc"}}, "error.kor.invalid_threshold"}};
    for (const auto& c : refused) {
        auto r = f.post("/api/v1/kor/enable", c.body);
        EXPECT_EQ(r.status, 400) << c.body;
        EXPECT_EQ(error_key(r), c.key) << c.body;
    }
    // A threshold sent as a number has the wrong type and gives 422, while text that is not an
    // amount gives 400 with its own key.
    EXPECT_EQ(f.post("/api/v1/kor/enable", json{{"threshold", 25000}}).status, 422);

    // Switching on a scheme that is already on replaces its start date and threshold.
    auto custom = f.post("/api/v1/kor/enable", json{{"start_date", "2025-01-01"}, {"threshold", "10000.00"}});
    EXPECT_EQ(custom.body, R"({"status":"enabled","start_date":"2025-01-01","threshold":"10000.00"})");
    const json over = json::parse(f.get("/api/v1/kor/status?year=2025").body);
    EXPECT_EQ(over["pct_of_threshold"], "159.9");
    // Against the lower threshold the revenue is 159.9 percent. The remainder stops at 0 and does
    // not become -5990.00.
    EXPECT_EQ(over["remaining"], "0");
    EXPECT_EQ(over["warning_level"], "exceeded");

    EXPECT_EQ(f.post("/api/v1/kor/disable", json{{"reason", "omzet te hoog"}}).body, R"({"status":"disabled"})");
    const json off = json::parse(f.get("/api/v1/kor/status?year=2025").body);
    EXPECT_EQ(off["enabled"], false);
    // Switching off leaves the start date and threshold in place and clears only the flag and the
    // warning.
    EXPECT_EQ(off["start_date"], "2025-01-01");
    EXPECT_EQ(off["threshold"], "10000.00");
    EXPECT_EQ(off["warning_level"], "none");
    // The reason is kept in the audit log as it was sent.
    EXPECT_EQ(db_text(f.db, "SELECT details FROM audit_log WHERE action = 'kor_disable'"), "omzet te hoog");

    // Switching needs "admin.settings": a bookkeeper may read the status but not switch.
    const auto clerk = session_headers(create_user_with_session(f.db, "clerk", {{"default", "Boekhouder"}}));
    EXPECT_EQ(f.get("/api/v1/kor/status?year=2025", clerk).status, 200);
    EXPECT_EQ(error_key(f.post("/api/v1/kor/enable", json::object(), clerk)), "error.permission_denied");
}

// Box 5d counts the days the scheme covered, whatever it is set to today: a quarter
// filed under it keeps its 5d after the scheme is switched off and on again from a later
// day, while a quarter before its start and the days between off and on again get none.
TEST(VatKor, Box5dCountsTheDaysTheSchemeCovered) {
    VatFixture f(VatFixture::Mapping::BuiltInDefault);
    db_exec(f.db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('default', '15500', 'KOR', 'Balance')");
    // The scheme can only be switched off as of today, so the later part of the test has to be
    // built around the actual date and not around fixed months.
    const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    // The month after today's lies between switching off (today) and on again (two
    // months after that); the month after that again is under the scheme once more.
    const std::chrono::year_month this_month{today.year(), today.month()};
    // Month arithmetic carries over the year: run in November, the gap is December and the month
    // after it under the scheme is February of the next year. That is why each later call takes
    // the year from the same value.
    const auto gap = this_month + std::chrono::months{1};
    const auto again = this_month + std::chrono::months{3};
    // Gives the first day of a month as text, with a leading zero for months below 10: February
    // 2026 becomes "2026-02-01".
    const auto first_of = [](std::chrono::year_month m) {
        const unsigned month = static_cast<unsigned>(m.month());
        return std::to_string(static_cast<int>(m.year())) + (month < 10 ? "-0" : "-") + std::to_string(month) + "-01";
    };
    const auto box_5d = [&](int year, int from, int to) {
        return f.worksheet("fiscal_year=" + std::to_string(year) + "&from_period=" + std::to_string(from) +
                           "&to_period=" + std::to_string(to))["r5d_kor"];
    };
    // A credit on 15500 counts as positive, so each covered booking adds 150 to the box.
    const auto book_5d = [&](int year, int period) {
        f.book(year, period, {{"13000", "150.00", "Debit"}, {"15500", "150.00", "Credit"}});
    };
    // Four bookings, one for each situation: before the start, under the scheme, between off and
    // on, and after switching on again. They are the same in amount, so the days covered are what
    // decides the figures.
    book_5d(2024, 11);
    book_5d(2025, 2);
    book_5d(static_cast<int>(gap.year()), static_cast<int>(static_cast<unsigned>(gap.month())));
    book_5d(static_cast<int>(again.year()), static_cast<int>(static_cast<unsigned>(again.month())));

    ASSERT_EQ(f.post("/api/v1/kor/enable", json{{"start_date", "2025-01-01"}}).status, 200);
    EXPECT_EQ(box_5d(2025, 1, 3), 150.0);
    // The full worksheet is kept both as the snapshot that is filed and as the yardstick for the
    // comparison after switching off.
    const json q1 = f.worksheet("fiscal_year=2025&from_period=1&to_period=3");
    ASSERT_EQ(f.post("/api/v1/vat/return-status",
                     json{{"fiscal_year", 2025}, {"period_type", "quarter"}, {"period_number", 1}, {"rubrieken", q1}})
                  .status,
              200);

    // Switched off, the filed quarter's return is what it was: the scheme covered it.
    ASSERT_EQ(f.post("/api/v1/kor/disable", json::object()).status, 200);
    // Comparing the whole worksheet includes the flag: kor_enabled tells whether the scheme
    // covered the range asked for, not whether it is on now.
    EXPECT_EQ(f.worksheet("fiscal_year=2025&from_period=1&to_period=3"), q1);
    EXPECT_EQ(f.worksheet("fiscal_year=2024&from_period=10&to_period=12")["kor_enabled"], false);
    EXPECT_EQ(box_5d(2024, 10, 12), 0.0);
    // Both later bookings are dated after the switch-off, so neither counts at this point.
    EXPECT_EQ(box_5d(static_cast<int>(again.year()), 1, 12), 0.0);

    auto on_again = f.post("/api/v1/kor/enable", json{{"start_date", first_of(this_month + std::chrono::months{2})}});
    ASSERT_EQ(on_again.status, 200) << on_again.body;
    // The new start date must not overwrite the earlier stretch; if only the latest start were
    // remembered, this quarter would lose its 150.
    EXPECT_EQ(box_5d(2025, 1, 3), 150.0);
    EXPECT_EQ(box_5d(2024, 10, 12), 0.0);
    const int gap_month = static_cast<int>(static_cast<unsigned>(gap.month()));
    // The gap is asked for as a single month, so that the covered month after it cannot add its
    // own 150.
    EXPECT_EQ(box_5d(static_cast<int>(gap.year()), gap_month, gap_month), 0.0);
    const int again_month = static_cast<int>(static_cast<unsigned>(again.month()));
    EXPECT_EQ(box_5d(static_cast<int>(again.year()), again_month, again_month), 150.0);
}

// The scheme never reaches into a closed period: with 2024 and the first quarter of 2025
// closed, a start date inside them, or before them, is refused naming the first closed
// period it would change, and their returns (box 5d and the flag alike) stay as they were;
// a start after them is taken. Moved back into them later, or switched off while a closed
// period still lies ahead, it is refused the same way.
TEST(VatKor, TheSchemeNeverChangesWhatAClosedPeriodDeclared) {
    VatFixture f(VatFixture::Mapping::BuiltInDefault);
    db_exec(f.db, "INSERT INTO ledger_accounts (company_id, id, description, account_type) VALUES "
                  "('default', '15500', 'KOR', 'Balance')");
    // The periods of a year are created before they can be closed one by one.
    for (int year : {2024, 2025}) {
        ASSERT_EQ(f.post("/api/v1/periods?year=" + std::to_string(year), json::object()).status, 200);
    }
    const auto book_5d = [&](int year, int period) {
        f.book(year, period, {{"13000", "150.00", "Debit"}, {"15500", "150.00", "Credit"}});
    };
    // The entries go in while the periods are open. Two lie in periods that are closed next, and
    // the one in May 2025 stays in an open one.
    book_5d(2024, 11);
    book_5d(2025, 2);
    book_5d(2025, 5);
    const auto close = [&](int year, int period) {
        auto r = f.post("/api/v1/periods/close?year=" + std::to_string(year) + "&period=" + std::to_string(period),
                        json::object());
        // A fatal assertion inside a lambda only leaves the lambda, so the test itself would go on
        // after a failed close.
        ASSERT_EQ(r.status, 200) << r.body;
    };
    for (int period = 1; period <= 12; ++period) close(2024, period);
    for (int period = 1; period <= 3; ++period) close(2025, period);
    const std::string q4_2024 = "fiscal_year=2024&from_period=10&to_period=12";
    const std::string q1_2025 = "fiscal_year=2025&from_period=1&to_period=3";
    // The closed quarters hold 150.00 each on 15500, but are declared without the scheme. Any
    // change of the scheme that reached them would therefore show as 150 in r5d_kor and as a
    // changed flag.
    const json closed_q4 = f.worksheet(q4_2024);
    const json closed_q1 = f.worksheet(q1_2025);
    ASSERT_EQ(closed_q1["r5d_kor"], 0.0);
    ASSERT_EQ(closed_q1["kor_enabled"], false);

    // Year and period are text because the error parameters carry them as text.
    struct Refused {
        const char* start_date;
        const char* year;
        const char* period;
    };
    const Refused refused[] = {
        {"2024-10-01", "2024", "10"},  // inside a closed period
        {"2025-03-31", "2025", "3"},   // the last day of the last closed one
        {"2023-06-01", "2024", "1"},   // before them: the first it would reach
    };
    for (const Refused& c : refused) {
        // Adds the start date to every failure message in this round, since all cases run through
        // the same checks.
        SCOPED_TRACE(c.start_date);
        auto r = f.post("/api/v1/kor/enable", json{{"start_date", c.start_date}});
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_EQ(error_key(r), "error.kor.period_closed");
        EXPECT_EQ(json::parse(r.body)["error_params"], (json{{"year", c.year}, {"period", c.period}}));
        // Reading the worksheets again after each refusal shows that nothing was applied before
        // the check failed.
        EXPECT_EQ(f.worksheet(q4_2024), closed_q4);
        EXPECT_EQ(f.worksheet(q1_2025), closed_q1);
        EXPECT_EQ(json::parse(f.get("/api/v1/kor/status?year=2025").body)["enabled"], false);
    }
    // A refused request leaves no trace: no setting is written, and the audit log does not claim
    // that the scheme was enabled.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM settings WHERE key LIKE 'kor%'"), 0);
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM audit_log WHERE action = 'kor_enable'"), 0);

    // From the first open day on: the closed quarters declare what they did; the second
    // quarter counts its 150.00 in box 5d.
    auto taken = f.post("/api/v1/kor/enable", json{{"start_date", "2025-04-01"}});
    ASSERT_EQ(taken.status, 200) << taken.body;
    for (const auto& [query, before] : {std::pair{q4_2024, closed_q4}, {q1_2025, closed_q1}}) {
        EXPECT_EQ(f.worksheet(query), before) << query;
    }
    // The entry of May 2025 lies after the new start, so its 150.00 now counts.
    const json q2_2025 = f.worksheet("fiscal_year=2025&from_period=4&to_period=6");
    EXPECT_EQ(q2_2025["r5d_kor"], 150.0);
    EXPECT_EQ(q2_2025["kor_enabled"], true);

    // Moved back into a closed period while on: refused, the start stays.
    auto moved = f.post("/api/v1/kor/enable", json{{"start_date", "2025-01-01"}});
    EXPECT_EQ(moved.status, 400) << moved.body;
    // Moving the start from April back to January would newly cover January to March, and the
    // first of these is the one named.
    EXPECT_EQ(json::parse(moved.body)["error_params"], (json{{"year", "2025"}, {"period", "1"}}));
    EXPECT_EQ(json::parse(f.get("/api/v1/kor/status?year=2025").body)["start_date"], "2025-04-01");

    // Switched off while the period of today is closed: that period's days from today on
    // would lose the scheme, so it stays on.
    const auto today = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
    const int this_year = static_cast<int>(today.year());
    const int this_month = static_cast<int>(static_cast<unsigned>(today.month()));
    // The closed periods set up above end in March 2025 and the periods of 2025 already exist. The
    // rest of the test adds the periods of the current year, which has to be a later one.
    ASSERT_GE(this_year, 2026);
    ASSERT_EQ(f.post("/api/v1/periods?year=" + std::to_string(this_year), json::object()).status, 200);
    // Only the current month is closed, which is enough to block switching off as of today.
    close(this_year, this_month);
    auto off = f.post("/api/v1/kor/disable", json::object());
    EXPECT_EQ(off.status, 400) << off.body;
    EXPECT_EQ(json::parse(off.body)["error_params"],
              (json{{"year", std::to_string(this_year)}, {"period", std::to_string(this_month)}}));
    EXPECT_EQ(json::parse(f.get("/api/v1/kor/status?year=2025").body)["enabled"], true);
    // Neither the history of the scheme nor the audit log may record a switch-off that was
    // refused.
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM settings WHERE key = 'kor_history'"), 0);
    EXPECT_EQ(db_scalar(f.db, "SELECT COUNT(*) FROM audit_log WHERE action = 'kor_disable'"), 0);
}

TEST(VatSuppletie, PdfWithVerdictAndAdvice) {
    VatFixture f;
    // No rows at all is a valid request. The difference of "12.345" is printed as 12,34, and
    // because it is positive the document speaks of an amount still to pay.
    auto pdf = f.post("/api/v1/vat/suppletie/pdf",
                      json{{"fiscal_year", 2024}, {"rows", json::array()}, {"total_verschil", "12.345"}});
    ASSERT_EQ(pdf.status, 200) << pdf.body;
    EXPECT_EQ(pdf.header("content-type"), "application/pdf");
    EXPECT_EQ(pdf.header("content-disposition"), "attachment; filename=\"suppletie-ob-2024.pdf\"");
    const std::string text = pdf_text(pdf.body);
    for (const char* expected : {"Suppletie omzetbelasting", "Boekjaar 2024", "Aangegeven", "Totaal", "12,34",
                                 "Nog te betalen aan de Belastingdienst: EUR 12,34",
                                 "Het verschil is kleiner dan EUR 1.000."}) {
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    }

    // The amounts test lenient reading: surrounding spaces and a decimal comma are accepted, and
    // an empty amount is not an error. The last character of the label is one the document shows
    // as a replacement character.
    const json rows = json::array({json{{"rubriek", "1a"}, {"label", "Leveringen \xe2\x80\x94 hoog \xe4\xb8\xad"},
                                        {"aangegeven", "100"}, {"correct", " 75,25 "}, {"verschil", ""}}});
    auto refund = f.post("/api/v1/vat/suppletie/pdf",
                         json{{"fiscal_year", 2024}, {"company_name", "Voorbeeld BV"}, {"kvk", "12345678"},
                              {"rows", rows}, {"total_verschil", "-1000"}});
    ASSERT_EQ(refund.status, 200);
    const std::string refund_text = pdf_text(refund.body);
    // The minus sign selects the refund wording and is not printed with the amount. A difference
    // of exactly 1000 already belongs to "of meer", so the limit itself falls on the higher side.
    // The printed amount has no thousands separator.
    for (const char* expected : {"Voorbeeld BV", "KvK: 12345678", "100,00", "75,25", "0,00", "hoog \uFFFD",
                                 "Terug te ontvangen van de Belastingdienst: EUR 1000,00",
                                 "Het verschil is EUR 1.000 of meer."}) {
        EXPECT_NE(refund_text.find(expected), std::string::npos) << expected << "\n" << refund_text;
    }

    // Enough rows to pass the bottom of the page continue on a second page.
    json many = json::array();
    for (int i = 0; i < 60; ++i) many.push_back(json{{"rubriek", std::to_string(i)}, {"label", "regel"}});
    auto long_doc = f.post("/api/v1/vat/suppletie/pdf", json{{"fiscal_year", 2024}, {"rows", many}});
    ASSERT_EQ(long_doc.status, 200);
    // The extracted text has a form feed between pages, so finding one proves that a second page
    // exists. The 60 rows have no amounts, which also shows that these may be left out.
    EXPECT_NE(pdf_text(long_doc.body).find('\f'), std::string::npos);

    // An amount that does not read is refused, never shown or judged as 0: a difference
    // written with a thousands separator would otherwise read "no difference".
    for (const auto& [body, field] : std::vector<std::pair<json, std::string>>{
             {json{{"fiscal_year", 2024}, {"rows", json::array()}, {"total_verschil", "1.000,00"}}, "total_verschil"},
             {json{{"fiscal_year", 2024}, {"rows", rows}, {"total_correct", "woord"}}, "total_correct"},
             {json{{"fiscal_year", 2024},
                   {"rows", json::array({json{{"rubriek", "1a"}, {"label", "x"}}, json{{"rubriek", "1b"}, {"label", "y"},
                                                                                       {"verschil", "1.234,56"}}})}},
              "rows[1].verschil"}}) {
        // The error has to point at the exact field. Rows are counted from 0, so
        // "rows[1].verschil" is the second row; the first one has no amounts and must not be
        // blamed.
        auto refused = f.post("/api/v1/vat/suppletie/pdf", body);
        EXPECT_EQ(refused.status, 400) << refused.body;
        EXPECT_EQ(error_key(refused), "error.vat.invalid_amount");
        EXPECT_EQ(json::parse(refused.body)["error_params"]["field"], field) << refused.body;
    }

    // A missing list of rows or a number where text is expected is a malformed request and gives
    // 422; the 400 above is for text of the right type that is not an amount.
    EXPECT_EQ(f.post("/api/v1/vat/suppletie/pdf", json{{"fiscal_year", 2024}}).status, 422);
    EXPECT_EQ(f.post("/api/v1/vat/suppletie/pdf", json{{"fiscal_year", 2024}, {"rows", json::array()},
                                                       {"total_verschil", 12}})
                  .status,
              422);
}

// Calls the balance queries directly on the server's pool, with entries that were booked over
// HTTP. The sums must leave out unposted entries and use the base amount where there is one.
TEST(BatchedBalances, TotalsPerAccountAndYearOfPostedLines) {
    VatFixture f;
    f.book(2023, 1, {{"13000", "4.00", "Debit"}, {"80000", "4.00", "Credit"}});
    f.book(2024, 1, {{"13000", "10.5", "Debit"}, {"80000", "10.5", "Credit"}});
    f.book(2024, 2, {{"13000", "2.25", "Debit"}, {"80000", "2.25", "Credit"}});
    const auto held = f.book(2024, 3, {{"13000", "100.00", "Debit"}, {"80000", "100.00", "Credit"}});
    db_exec(f.db, "UPDATE transactions SET is_posted = 0 WHERE id = " + std::to_string(held));
    const auto foreign = f.book(2024, 3, {{"13000", "100.00", "Debit"}, {"80000", "100.00", "Credit"}});
    // The update sets the base amount on both lines, so debit and credit change together.
    db_exec(f.db, "UPDATE transaction_lines SET base_amount = '121.00' WHERE transaction_id = " + std::to_string(foreign));
    auto& pool = *f.server.state().pool;

    auto all = api::perf::load_balances_by_account(pool, "default", 2024, std::nullopt);
    ASSERT_TRUE(all.has_value()) << all.error().to_string();
    ASSERT_EQ(all->size(), 2U);
    // 10.5 + 2.25 + 121.00 = 133.75. The unposted 100.00 and the 4.00 of 2023 are not in it, and
    // the last entry counts with its base amount instead of 100.00.
    EXPECT_EQ(all->at("13000").debit.to_string(), "133.75");
    EXPECT_EQ(all->at("13000").credit.to_string(), "0");
    EXPECT_EQ(all->at("80000").credit.to_string(), "133.75");

    auto listed = api::perf::load_balances_by_account(pool, "default", 2024,
                                                      std::vector<std::string>{"80000", "99999", "80000"});
    ASSERT_TRUE(listed.has_value());
    // Three names give two entries, as a repeated account is merged and its amount is not doubled.
    // An account that was asked for but has no postings is present with zeros, so a caller may use
    // at() for any name it passed in.
    EXPECT_EQ(listed->size(), 2U);
    EXPECT_TRUE(listed->at("99999").debit.is_zero() && listed->at("99999").credit.is_zero());
    // An empty list means no accounts, while no list at all means every account with postings.
    // Mixing up the two would turn an empty selection into a full report.
    EXPECT_TRUE(api::perf::load_balances_by_account(pool, "default", 2024, std::vector<std::string>{})->empty());

    auto years = api::perf::load_balances_by_account_and_year(pool, "default", {2023, 2024, 2025},
                                                              std::vector<std::string>{"80000"});
    ASSERT_TRUE(years.has_value());
    const auto& per_year = years->at("80000");
    // With a list of accounts, each requested year is filled in, so 2025 is present with zeros
    // although nothing was booked in it.
    EXPECT_EQ(per_year.size(), 3U);
    EXPECT_EQ(per_year.at(2023).credit.to_string(), "4.00");
    EXPECT_EQ(per_year.at(2024).credit.to_string(), "133.75");
    EXPECT_TRUE(per_year.at(2025).credit.is_zero());
    auto open = api::perf::load_balances_by_account_and_year(pool, "default", {2024, 2025}, std::nullopt);
    ASSERT_TRUE(open.has_value());
    // Without a list the result holds just what was found: 2025 is missing here, and calling
    // at(2025) would throw.
    EXPECT_EQ(open->at("13000").size(), 1U);
    EXPECT_TRUE(api::perf::load_balances_by_account_and_year(pool, "default", {}, std::nullopt)->empty());

    // The argument is the number of placeholders and the name gives the first position. Two from 3
    // are ?3 and ?4, which leaves the lower positions for fixed parameters of the query.
    EXPECT_EQ(api::perf::join_placeholders(api::perf::build_placeholder_list_from_3(2)), "?3, ?4");
    EXPECT_EQ(api::perf::join_placeholders(api::perf::build_placeholder_list_from_2(3), ","), "?2,?3,?4");
    // The plain form stops before its second number, so equal bounds give nothing. The inclusive
    // form counts the last number too, so 7 to 8 gives two placeholders, and reversed bounds give
    // an empty list.
    EXPECT_TRUE(api::perf::build_placeholder_list(5, 5).empty());
    EXPECT_EQ(api::perf::build_placeholder_list_inclusive(7, 8), (std::vector<std::string>{"?7", "?8"}));
    EXPECT_TRUE(api::perf::build_placeholder_list_inclusive(8, 7).empty());
}
